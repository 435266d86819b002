"""Shared fixtures: the built tool, for comparing documents with it."""

from __future__ import annotations

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "cli" / "data"


@pytest.fixture(scope="session")
def tool() -> pathlib.Path:
    path = pathlib.Path(os.environ.get("QUARN_TOOL", ROOT / "build" / "bin" / "quarn-profile"))
    if not path.exists():
        if os.environ.get("CI"):
            pytest.fail(f"the tool is not built at {path}")
        pytest.skip(f"the tool is not built at {path}")
    return path


@pytest.fixture(scope="session")
def run_tool(tool):
    def run(*arguments: str) -> str:
        done = subprocess.run([str(tool), *arguments], capture_output=True, check=True)
        return done.stdout.decode("utf-8")

    return run
