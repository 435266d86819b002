"""Calibration on a local Dask cluster of two worker processes: the same
database as the tool's, byte for byte, even when a worker dies mid-run."""

from __future__ import annotations

import os
import signal
import subprocess
import time

import pytest

import quarn_profile as qp

distributed = pytest.importorskip("distributed")
import dask.bag  # noqa: E402

from quarn_profile import dask as qp_dask  # noqa: E402

PROFILES = 50


@pytest.fixture(scope="module")
def synthetic(tmp_path_factory, tool):
    """50 synthetic profiles (counters that wrap, merged invocations stated
    uniform or not), plus copies of three at other clocks."""
    folder = tmp_path_factory.mktemp("dask")
    paths = []
    for seed in range(1, PROFILES + 1):
        path = folder / f"p{seed:02d}.json"
        subprocess.run(
            [str(tool), "synth", "--seed", str(seed), "--tiles", str(8 + seed % 9),
             "--samples", str(4000 + 311 * seed), "-o", str(path)],
            check=True,
        )
        paths.append(path)
    clocks = []
    for index, clock in ((3, 1_000_000_000), (17, 1_600_000_000), (40, 1_000_000_000)):
        path = folder / f"clock{index}.json"
        path.write_text(paths[index].read_text().replace('"clock_hz": 1330000000', f'"clock_hz": {clock}', 1))
        clocks.append(path)
    return paths, clocks


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, protocol="tcp",
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def _tool_database(run_tool, paths):
    return run_tool("calibrate", *map(str, paths), "--target", "board-a", "--build-id", "4f2a",
                    "--format", "json")


def test_the_cluster_builds_the_tools_database(synthetic, client, run_tool):
    paths, _ = synthetic
    expected = _tool_database(run_tool, paths)
    on_cluster = qp_dask.calibrate(paths, target="board-a", build_id="4f2a", client=client)
    assert on_cluster.to_json() == expected
    # From a bag of paths, a bag of the documents' bytes, and on local threads.
    bag = dask.bag.from_sequence([str(p) for p in paths], npartitions=7)
    assert qp_dask.calibrate(bag, target="board-a", build_id="4f2a", client=client).to_json() == expected
    documents = dask.bag.from_sequence([p.read_bytes() for p in paths[:10]], npartitions=3)
    assert qp_dask.calibrate(documents, target="board-a", build_id="4f2a", client=client).to_json() == (
        _tool_database(run_tool, paths[:10])
    )
    assert qp_dask.calibrate(paths, target="board-a", build_id="4f2a", split_every=2).to_json() == expected


def test_refusals_carry_the_tools_texts(synthetic, client, tool):
    paths, clocks = synthetic
    mixed = paths[:20] + clocks
    with pytest.raises(qp.CalibrationError, match="^profile clock frequencies differ$"):
        qp_dask.calibrate(mixed, target="t", build_id="b", client=client)
    refused = subprocess.run(
        [str(tool), "calibrate", *map(str, mixed), "--target", "t", "--build-id", "b"],
        capture_output=True, text=True,
    )
    assert refused.stderr.startswith("error: profile clock frequencies differ: ")
    with pytest.raises(qp.CalibrationError, match="^at least one profile is required$"):
        qp_dask.calibrate([], target="t", build_id="b", client=client)


def test_a_worker_killed_mid_run_changes_nothing(synthetic, client, run_tool):
    paths, _ = synthetic
    expected = _tool_database(run_tool, paths)
    # Kill the worker that holds the first partial, while others are still
    # to be computed: its tasks and the data it held are computed again.
    for _attempt in range(5):
        future = client.compute(
            dask.bag.from_sequence([str(p) for p in paths], npartitions=len(paths))
            .map(qp_dask._partial)
            .reduction(qp_dask._merge, qp_dask._merge, split_every=8)
        )
        deadline = time.monotonic() + 30
        holder = None
        while holder is None and not future.done() and time.monotonic() < deadline:
            holding = [w for w, keys in client.has_what().items() if keys]
            holder = holding[0] if holding else None
            if holder is None:
                time.sleep(0.002)
        killed = False
        if holder is not None and not future.done():
            pid = client.run(os.getpid, workers=[holder])[holder]
            os.kill(pid, signal.SIGKILL)
            killed = not future.done()
        partial = future.result(timeout=120)
        assert qp.finish_calibration(partial, target="board-a", build_id="4f2a").to_json() == expected
        if killed:
            break
        client.wait_for_workers(2, timeout=60)
    else:
        pytest.fail("the run finished each time before a worker could be killed")
    client.wait_for_workers(2, timeout=60)
