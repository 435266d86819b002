"""The walkthrough of docs/python.md runs as written."""

from __future__ import annotations

import re

from conftest import ROOT


def test_the_walkthrough_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the picture it saves lands here
    text = (ROOT / "docs" / "python.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", text, flags=re.S)
    assert blocks, "the walkthrough has code"
    for block in blocks:
        exec(compile(block, "docs/python.md", "exec"), {})
    assert (tmp_path / "work_per_superstep.png").stat().st_size > 0
