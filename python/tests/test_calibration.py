"""Calibration databases compared from Python: the tool's calibrate-diff
document, and frames of it."""

from __future__ import annotations

import pytest

import quarn_profile as qp
from conftest import DATA


def _database(paths, run_tool, tmp_path, name):
    document = run_tool("calibrate", *map(str, paths), "--target", "t", "--build-id", "b", "--format", "json")
    path = tmp_path / name
    path.write_text(document)
    return path


def test_comparison_gives_the_tools_document(run_tool, tmp_path):
    old = _database([DATA / "runs_a.json"], run_tool, tmp_path, "old.json")
    new = _database([DATA / "runs_a.json", DATA / "runs_b.json"], run_tool, tmp_path, "new.json")
    for threshold, option in ((0.02, "2"), (1.0, "100"), (0.0, "0")):
        expected = run_tool("calibrate-diff", str(old), str(new), "--threshold", option, "--format", "json")
        assert qp.compare_calibrations(old, new, threshold=threshold).to_json() == expected
    # A database computed in Python, its bytes, or a path: the same answer.
    computed = qp.calibrate([qp.read(DATA / "runs_a.json")], target="t", build_id="b")
    result = qp.compare_calibrations(computed, new.read_bytes())
    assert result.to_json() == run_tool("calibrate-diff", str(old), str(new), "--format", "json")
    assert (result.slower, result.added, result.drifted) == (1, 2, True)
    keys = result.keys
    assert list(keys["verdict"]) == ["added", "added", "unchanged", "slower", "unchanged"]
    assert list(keys["dim.block"].fillna("-")) == ["-", "-", "0", "1", "2"]
    assert keys["median_change"].isna().sum() == 2


def test_refusals(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text('{"schema_version": 2}')
    with pytest.raises(qp.ProfileError) as refused:
        qp.compare_calibrations(broken, broken)
    assert refused.value.pointer == "/schema_version"
    # A refusal names the input it came from, as the tool names the file.
    good = qp.calibrate([qp.read(DATA / "runs_a.json")], target="t", build_id="b")
    for call, name in [
        (lambda: qp.compare_calibrations(good, broken), str(broken)),
        (lambda: qp.compare_calibrations(broken.read_bytes(), good), "base"),
        (lambda: qp.merge_calibration_partials([qp.calibration_partial(DATA / "runs_a.json"), b"x"]), "parts[1]"),
        (lambda: qp.calibration_partial(broken), str(broken)),
    ]:
        with pytest.raises(qp.ProfileError) as refused:
            call()
        assert str(refused.value).startswith(name + ": "), str(refused.value)
    with pytest.raises(qp.ProfileError, match="^cannot read"):
        qp.calibration_partial(tmp_path / "missing.json")
    profile = qp.read(DATA / "runs_a.json")
    for call, error, fragment in [
        (lambda: qp.calibrate([profile], target=None, build_id="b"), TypeError, "target: expected a str"),
        (lambda: qp.synth(seed=2**64), ValueError, "seed: expected at most"),
        (lambda: qp.synth(tiles=2**32), ValueError, "tiles: expected at most 4294967295"),
        (lambda: qp.compare(profile, profile, group_by=None), TypeError, "group_by: expected a str"),
    ]:
        with pytest.raises(error, match=fragment):
            call()
    with pytest.raises(ValueError, match="threshold"):
        qp.compare_calibrations(broken, broken, threshold=-1.0)
    with pytest.raises(TypeError, match="base"):
        qp.compare_calibrations(3, broken)
