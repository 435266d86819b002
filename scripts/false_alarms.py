#!/usr/bin/env python3
"""How often `diff` calls something significant that did not change.

Runs the built tool over pairs of generated runs of one program (`synth
--seed S --run 1` against `--run 2`, independent draws of the same timing),
the candidate with nothing injected or with kernels slowed or sped up and
tiles made late, and counts at the default thresholds:

- false alarms: groups called slower or faster that were not injected, on
  kernels and on the "(no kernel)" group apart (that group holds the barrier
  samples, whose lengths are waits for a barrier's slowest tile; it counts as
  injected when a tile was made late: the others do wait longer);
- misses: injected kernels not called slower or faster as injected, and
  "(no kernel)" not called slower when a tile was made late;
- stragglers: barriers whose last arriving tile in the candidate is not one
  of the late tiles, when tiles were made late.

    python3 scripts/false_alarms.py build/bin/quarn-profile [--pairs 300]

Outside the regular test run (it takes minutes); `tests/compare_injected_test.cpp`
runs the same scenarios on a few seeds.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

NO_KERNEL = "(no kernel)"

# name: (slowed {kernel: percent}, sped up {kernel: percent}, late {tile: cycles})
SCENARIOS = {
    "nothing": ({}, {}, {}),
    "gemm_block +10 %": ({"gemm_block": 10}, {}, {}),
    "reduce_sum -10 %": ({}, {"reduce_sum": 10}, {}),
    "tile 5 late": ({}, {}, {5: 30_000}),
    "mixed": ({"softmax_rows": 5}, {"transpose_tile": 8}, {3: 30_000, 17: 35_000}),
}


def synth(tool, path, seed, run, tiles, samples, slow=None, fast=None, late=None):
    command = [tool, "synth", "--seed", str(seed), "--run", str(run), "--tiles", str(tiles),
               "--samples", str(samples), "-o", path]
    for kernel, percent in (slow or {}).items():
        command += ["--slow-kernel", f"{kernel}={percent}"]
    for kernel, percent in (fast or {}).items():
        command += ["--fast-kernel", f"{kernel}={percent}"]
    for tile, cycles in (late or {}).items():
        command += ["--late-tile", f"{tile}={cycles}"]
    subprocess.run(command, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tool")
    parser.add_argument("--pairs", type=int, default=300, help="seed pairs per scenario")
    parser.add_argument("--tiles", type=int, default=64)
    parser.add_argument("--samples", type=int, default=40_000)
    arguments = parser.parse_args()
    tool = os.path.realpath(arguments.tool)

    totals = {name: {"tested": 0, "false": 0, "no_kernel": 0, "missed": 0, "barriers": 0, "stragglers": 0,
                     "alarmed_pairs": 0, "names": {}} for name in SCENARIOS}
    with tempfile.TemporaryDirectory(prefix="quarn-false-alarms-") as work:
        base = os.path.join(work, "base.json")
        candidate = os.path.join(work, "candidate.json")
        for seed in range(1, arguments.pairs + 1):
            synth(tool, base, seed, 1, arguments.tiles, arguments.samples)
            for name, (slow, fast, late) in SCENARIOS.items():
                synth(tool, candidate, seed, 2, arguments.tiles, arguments.samples, slow, fast,
                      late)
                result = json.loads(subprocess.run(
                    [tool, "diff", base, candidate, "--format", "json"], check=True,
                    capture_output=True, text=True).stdout)
                t = totals[name]
                expected = {k: "slower" for k in slow} | {k: "faster" for k in fast}
                if late:
                    expected[NO_KERNEL] = "slower"
                alarmed = False
                for group in result["groups"]:
                    verdict = group["verdict"]
                    if group["name"] == NO_KERNEL:
                        t["no_kernel"] += verdict in ("slower", "faster") and not late
                    elif group["name"] not in expected:
                        t["tested"] += group["p_value"] is not None
                    if verdict in ("slower", "faster") and expected.get(group["name"]) != verdict:
                        t["false"] += 1
                        alarmed = True
                        key = f"{group['name']} {verdict}"
                        t["names"][key] = t["names"].get(key, 0) + 1
                    if group["name"] in slow or group["name"] in fast or (
                            late and group["name"] == NO_KERNEL):
                        t["missed"] += expected[group["name"]] != verdict
                t["alarmed_pairs"] += alarmed
                if late:
                    for step in result["supersteps"]:
                        last = step["candidate_last_arriving_tile"]
                        if last is None or not step["in_base"]:
                            continue
                        t["barriers"] += 1
                        t["stragglers"] += last not in late
            if seed % 50 == 0:
                print(f"{seed} pairs done", file=sys.stderr)

    print(f"{arguments.pairs} seed pairs per scenario, {arguments.tiles} tiles, "
          f"{arguments.samples} samples, defaults (alpha 0.01, threshold 2 %)")
    print("| injected | kernels not injected, tested | false alarms | of them on kernels | "
          "on (no kernel), tiles on time | misses | barriers won by another tile |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, t in totals.items():
        on_kernels = t["false"] - t["no_kernel"]
        stragglers = f"{t['stragglers']} of {t['barriers']}" if t["barriers"] else ""
        no_kernel = f"{t['no_kernel']} of {arguments.pairs}"
        print(f"| {name} | {t['tested']} | {t['false']} | {on_kernels} | "
              f"{no_kernel if not SCENARIOS[name][2] else ''} | {t['missed']} | {stragglers} |")
    for name, t in totals.items():
        for key, count in sorted(t["names"].items()):
            print(f"  {name}: {key} x{count}")


if __name__ == "__main__":
    main()
