"""Every analysis through Python gives the tool's --format json document,
byte for byte (so floats agree bit for bit)."""

from __future__ import annotations

import pytest

import quarn_profile as qp

from conftest import DATA

QUERIES = [
    ({}, []),
    ({"group_by": "tile", "sort_by": "name", "sample_limit": 5}, ["--group-by", "tile", "--sort-by", "name", "--sample-limit", "5"]),
    ({"group_by": "phase", "shared_clock": True, "limit": 3}, ["--group-by", "phase", "--shared-clock", "--limit", "3"]),
    ({"kind": "compute", "operation": "matmul", "tiles": [1, 2, 3]}, ["--kind", "compute", "--operation-contains", "matmul", "--tile", "1", "--tile", "2", "--tile", "3"]),
    ({"group_by": "metadata", "metadata_key": "rows", "metadata": {"cols": None}}, ["--group-by", "metadata", "--metadata-key", "rows", "--metadata", "cols"]),
    ({"kernel": "gemm_block", "phases": 2, "at_offset": 20000, "sort_by": "execution"}, ["--kernel", "gemm_block", "--phase", "2", "--at-offset", "20000", "--sort-by", "execution"]),
]


def profiles(tmp_path_factory, run_tool):
    """Synthetic profiles of several shapes, and the tests' hand-made ones."""
    paths = []
    folder = tmp_path_factory.mktemp("profiles")
    for seed, tiles, samples in [(1, 8, 3000), (7, 64, 20000), (11, 3, 500)]:
        path = folder / f"synth_{seed}.json"
        run_tool("synth", "--seed", str(seed), "--tiles", str(tiles), "--samples", str(samples), "-o", str(path))
        paths.append(path)
    paths += [DATA / name for name in ("wrap_epochs.json", "three_tiles.json", "overlap.json", "clock_6.json")]
    return paths


@pytest.fixture(scope="module")
def profile_paths(tmp_path_factory, run_tool):
    return profiles(tmp_path_factory, run_tool)


def test_every_analysis_gives_the_tools_document(profile_paths, run_tool):
    for path in profile_paths:
        profile = qp.read(path)
        for keywords, options in QUERIES:
            assert profile.query(**keywords).to_json() == run_tool(
                "query", str(path), "--format", "json", *options
            ), (path, keywords)
        assert profile.exchange_boundaries().to_json() == run_tool("boundaries", str(path), "--format", "json")
        assert profile.exchange_activity_summary().to_json() == run_tool(
            "exchange-summary", str(path), "--format", "json"
        )
        for shared in (False, True):
            options = ["--shared-clock"] if shared else []
            assert profile.phase_work(shared_clock=shared).to_json() == run_tool(
                "phases", str(path), "--format", "json", *options
            ), path
            assert profile.critical_path(shared_clock=shared, arrivals=True).to_json() == run_tool(
                "critical-path", str(path), "--format", "json", "--arrivals", *options
            ), path


def test_calibration_and_its_errors_match_the_tool(profile_paths, run_tool, tool):
    import subprocess

    same_clock = [p for p in profile_paths if p.name.startswith("synth")]
    database = qp.calibrate([qp.read(p) for p in same_clock], target="board", build_id="4f2a")
    assert database.to_json() == run_tool(
        "calibrate", *map(str, same_clock), "--target", "board", "--build-id", "4f2a", "--format", "json"
    )
    with pytest.raises(qp.CalibrationError, match="^profile clock frequencies differ$"):
        qp.calibrate([qp.read(p) for p in profile_paths], target="t", build_id="b")
    with pytest.raises(qp.CalibrationError, match="^at least one profile is required$"):
        qp.calibrate([], target="t", build_id="b")
    refused = subprocess.run([str(tool), "calibrate", "--target", "t", "--build-id", "b"], capture_output=True)
    assert b"at least one profile is required" in refused.stderr


def test_comparison_gives_the_tools_document(profile_paths, run_tool):
    first, second = [p for p in profile_paths if p.name.startswith("synth")][:2]
    for keywords, options in [
        ({}, []),
        ({"group_by": "tile", "alpha": 0.05, "threshold": 0.1}, ["--group-by", "tile", "--alpha", "0.05", "--threshold", "10"]),
    ]:
        result = qp.compare(qp.read(first), qp.read(second), **keywords)
        assert result.to_json() == run_tool("diff", str(first), str(second), "--format", "json", *options)
    same = qp.compare(qp.read(first), qp.read(first))
    assert set(same.groups["verdict"]) == {"unchanged"}
    assert same.span_cycles["relative"] == 0
    assert "p50_cycles.relative" in same.groups.columns
