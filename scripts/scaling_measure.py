"""Measures what docs/scaling.md reports about calibration over many
profiles: the size of a partial against a profile's size, the bytes the Dask
calibration moves, and the wall time of 200 profiles in one process of the
tool against quarn_profile.dask on local threads and on a local cluster of two
worker processes.

Run from the repository with the package built into .venv
(`bash scripts/python_tests.sh` builds it) and the tool in build/:

    .venv/bin/python scripts/scaling_measure.py [--profiles 200] [--samples 100000]

Profiles are written to a temporary directory (--workdir keeps them) and every
timing is repeated (--repeat). Prints Markdown tables; the machine's load
(`uptime`) is printed before and after each timed group, since the figures
mean little without it.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import quarn_profile as qp
import quarn_profile.dask as qpd
from quarn_profile._calibration import calibration_partial, merge_calibration_partials


def varint(data: bytes, at: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def partial_shape(data: bytes) -> dict:
    """Keys, distinct cycle counts, runs and the bytes the cycle lists take in
    a partial file (the form in docs/results.md). Trusts its input: the tool
    wrote it."""
    assert data[:8] == b"QCALPART"
    at = 8
    _version, at = varint(data, at)
    _profiles, at = varint(data, at)
    flags = data[at]
    at += 1
    if flags & 1:
        _clock, at = varint(data, at)
    keys, at = varint(data, at)
    distinct = runs = cycle_bytes = 0
    for _ in range(keys):
        length, at = varint(data, at)
        at += length
        dims, at = varint(data, at)
        for _ in range(2 * dims):
            length, at = varint(data, at)
            at += length
        start = at
        count, at = varint(data, at)
        for _ in range(count):
            _delta, at = varint(data, at)
            n, at = varint(data, at)
            runs += n
        distinct += count
        cycle_bytes += at - start
    return {"bytes": len(data), "keys": keys, "distinct": distinct, "runs": runs,
            "cycle_bytes": cycle_bytes}


def uptime() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def run(cmd: list[str]) -> None:
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def timed(label: str, repeat: int, fn) -> list[float]:
    print(f"\n{label}: {uptime()}", file=sys.stderr)
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    print(f"  {', '.join(f'{t:.2f}' for t in times)} s; after: {uptime()}", file=sys.stderr)
    return times


def tree_levels(parts: list[bytes], split_every: int) -> list[list[bytes]]:
    """The partials at each level of the reduction quarn_profile.dask builds:
    consecutive groups of split_every merged, until one is left."""
    levels = [parts]
    while len(levels[-1]) > 1:
        below = levels[-1]
        levels.append([merge_calibration_partials(below[i:i + split_every])
                       for i in range(0, len(below), split_every)])
    return levels


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", default="build/bin/quarn-profile")
    ap.add_argument("--workdir")
    ap.add_argument("--profiles", type=int, default=200)
    ap.add_argument("--samples", type=int, default=100_000)
    ap.add_argument("--tiles", type=int, default=64)
    ap.add_argument("--sizes", default="10000,50000,200000,1000000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--split-every", type=int, default=8)
    args = ap.parse_args()
    tool = os.path.abspath(args.tool)
    tmp = None
    if args.workdir:
        work = Path(args.workdir)
        work.mkdir(parents=True, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="quarn-scaling-")
        work = Path(tmp.name)

    # A partial against the size of one profile, and against many runs merged.
    print("| samples | profile (bytes) | keys | distinct cycle counts | runs "
          "| partial (bytes) | cycle lists, bytes per distinct count |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for n in [int(s) for s in args.sizes.split(",")]:
        profile = work / f"size-{n}.json"
        part = work / f"size-{n}.part"
        run([tool, "synth", "--seed", "3", "--tiles", str(args.tiles), "--samples", str(n),
             "-o", str(profile)])
        run([tool, "calibrate", str(profile), "--target", "t", "--build-id", "b",
             "--partial-out", str(part)])
        s = partial_shape(part.read_bytes())
        print(f"| {n:,} | {profile.stat().st_size:,} | {s['keys']} | {s['distinct']:,} "
              f"| {s['runs']:,} | {s['bytes']:,} | {s['cycle_bytes'] / s['distinct']:.2f} |")

    # The profiles of the timed runs: runs of one program, fresh timing each.
    paths = []
    for i in range(args.profiles):
        p = work / f"run-{i:04d}.json"
        if not p.exists():
            run([tool, "synth", "--seed", "5", "--run", str(i), "--tiles", str(args.tiles),
                 "--samples", str(args.samples), "-o", str(p)])
        paths.append(str(p))
    total_in = sum(os.path.getsize(p) for p in paths)

    # Per-profile cost of a task's work (read and reduce), serially, in-process.
    per_profile = timed("serial partials in one thread", args.repeat,
                        lambda: [calibration_partial(p) for p in paths])
    parts = [calibration_partial(p) for p in paths]
    levels = tree_levels(parts, args.split_every)

    print(f"\n{args.profiles} profiles of {args.samples:,} samples, {total_in:,} bytes of JSON")
    print("\n| tree level | partials | bytes, total | bytes, largest | distinct counts, largest |")
    print("|---:|---:|---:|---:|---:|")
    for depth, level in enumerate(levels):
        shapes = [partial_shape(p) for p in level]
        big = max(shapes, key=lambda s: s["bytes"])
        print(f"| {depth} | {len(level)} | {sum(len(p) for p in level):,} | {big['bytes']:,} "
              f"| {big['distinct']:,} |")

    out = work / "tool.json"
    tool_cmd = [tool, "calibrate", *paths, "--target", "t", "--build-id", "b",
                "--format", "json"]

    def tool_run():
        with open(out, "wb") as f:
            subprocess.run(tool_cmd, check=True, stdout=f)

    t_tool = timed("tool calibrate, one process", args.repeat, tool_run)
    expected = out.read_text()
    database_bytes = len(expected.encode())

    def dask_threads():
        got = qpd.calibrate(paths, target="t", build_id="b", split_every=args.split_every)
        assert got.to_json() == expected, "threads: database differs from the tool's"

    t_threads = timed("dask, local threads", args.repeat, dask_threads)

    from distributed import Client, LocalCluster

    start = time.perf_counter()
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None)
    client = Client(cluster)
    t_start = time.perf_counter() - start

    def dask_cluster():
        got = qpd.calibrate(paths, target="t", build_id="b", client=client,
                            split_every=args.split_every)
        assert got.to_json() == expected, "cluster: database differs from the tool's"

    t_cluster = timed("dask, LocalCluster of 2 worker processes", args.repeat, dask_cluster)
    client.close()
    cluster.close()

    print("\n| run | wall seconds (each repeat) | median | ms per profile |")
    print("|---|---|---:|---:|")
    for label, ts in [("serial partials, one thread (no merge, no finish)", per_profile),
                      ("`quarn-profile calibrate`, one process", t_tool),
                      ("`quarn_profile.dask.calibrate`, no client (local threads)", t_threads),
                      ("`quarn_profile.dask.calibrate`, LocalCluster, 2 processes", t_cluster)]:
        m = statistics.median(ts)
        print(f"| {label} | {', '.join(f'{t:.2f}' for t in ts)} | {m:.2f} "
              f"| {1000 * m / args.profiles:.1f} |")
    print(f"\nLocalCluster start-up: {t_start:.2f} s (not in the times above)")
    print(f"database (JSON): {database_bytes:,} bytes; identical across all runs")
    print(json.dumps({"uptime_end": uptime()}))
    if tmp:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
