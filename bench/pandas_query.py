#!/usr/bin/env python3
"""The default query of quarn-profile, done the way an analyst would in pandas.

Loads a profile document, flattens every sample into a DataFrame, places the
samples on the cropped timeline and summarises them per kernel: sample count,
distinct tiles, phase cycles (union of the sample intervals), work cycles,
mean, p50, p95 and maximum of the cropped durations. Groups come largest
phase cycles first, as the tool lists them.

    pandas_query.py PROFILE.json                 print the groups as JSON
    pandas_query.py PROFILE.json --check Q.json  also compare with the output of
                                                 `quarn-profile query PROFILE.json --format json`

Needs pandas (Debian: python3-pandas). Timings of the phases go to stderr.
"""

import argparse
import json
import sys
import time

import numpy as np
import pandas as pd

WRAP = 1 << 32
NO_KERNEL = "(no kernel)"


def load_samples(path):
    """Returns (steps, first reading of every tile with samples in document
    order, DataFrame of tile, step, start, end in document order)."""
    with open(path, "rb") as handle:
        document = json.load(handle)
    steps = list(document.get("steps", []))
    tiles, step_indices, starts, ends, firsts = [], [], [], [], []
    for tile in document["tiles"]:
        physical = tile["physical_tile"]
        samples = tile["samples"]
        tiles.append(np.full(len(samples), physical, dtype=np.int64))
        try:
            # The common case, every sample a [step, start, end] triple, in one
            # conversion; objects make this fail and take the loop below.
            triples = np.array(samples, dtype=np.int64).reshape(len(samples), 3)
        except (TypeError, ValueError):
            triples = None
        if triples is not None:
            column_step, column_start, column_end = triples[:, 0], triples[:, 1], triples[:, 2]
            samples = ()
        else:
            column_step = np.empty(len(samples), dtype=np.int64)
            column_start = np.empty(len(samples), dtype=np.int64)
            column_end = np.empty(len(samples), dtype=np.int64)
        for i, sample in enumerate(samples):
            if isinstance(sample, list):
                step, start, end = sample
            else:
                step = sample["step"]
                if isinstance(step, dict):
                    # A step written inline joins the end of the table.
                    steps.append(step)
                    step = len(steps) - 1
                start, end = sample["start_cycle"], sample["end_cycle"]
            column_step[i] = step
            column_start[i] = start
            column_end[i] = end
        if len(column_start) > 0:
            firsts.append(int(column_start[0]))
        step_indices.append(column_step)
        starts.append(column_start)
        ends.append(column_end)

    def joined(parts):
        return np.concatenate(parts) if parts else np.empty(0, dtype=np.int64)

    frame = pd.DataFrame(
        {
            "tile": joined(tiles),
            "step": joined(step_indices),
            "start": joined(starts),
            "end": joined(ends),
        }
    )
    return steps, firsts, frame


def cropped_timeline(frame, firsts):
    """Adds the cropped offset and duration of every sample (default query:
    the initial entry span is cut from the front)."""
    duration = (frame["end"] - frame["start"]) % WRAP
    if not firsts:
        frame["offset"] = frame["start"]
        frame["duration"] = duration
        return frame
    # The origin is the earliest first reading, judged within 2^31 of the
    # first tile that has samples so that readings across a wrap order right.
    firsts = np.array(firsts, dtype=np.int64)
    reference = int(firsts[0])
    delta = (firsts - reference) % WRAP
    delta = np.where(delta >= 1 << 31, delta - WRAP, delta)
    origin = (reference + min(0, int(delta.min()))) % WRAP
    crop = int(((firsts - origin) % WRAP).max())
    raw_offset = (frame["start"] - origin) % WRAP
    raw_end = raw_offset + duration
    offset = (raw_offset - crop).clip(lower=0)
    end = (raw_end - crop).clip(lower=0)
    frame["offset"] = offset
    frame["duration"] = end - offset
    return frame


def lower_ranks(frame, percentages):
    """Nearest rank below per group: element (n - 1) * p / 100 of the group's
    sorted durations, for one sort of the whole frame."""
    ordered = frame.sort_values(["kernel", "duration"], kind="stable")
    sizes = ordered.groupby("kernel", sort=True).size()
    firsts = np.concatenate(([0], np.cumsum(sizes.to_numpy())[:-1]))
    durations = ordered["duration"].to_numpy()
    return {
        percentage: pd.Series(
            durations[firsts + (sizes.to_numpy() - 1) * percentage // 100], index=sizes.index
        )
        for percentage in percentages
    }


def union_cycles(frame):
    """Cycles covered by at least one [offset, offset + duration) per group."""
    ordered = frame.sort_values(["kernel", "offset"], kind="stable")
    ends = ordered["offset"] + ordered["duration"]
    reach = ends.groupby(ordered["kernel"], sort=True).cummax()
    previous = reach.groupby(ordered["kernel"], sort=True).shift(1).fillna(0).astype(np.int64)
    covered = (ends - np.maximum(ordered["offset"], previous)).clip(lower=0)
    return covered.groupby(ordered["kernel"], sort=True).sum()


def default_query(steps, firsts, frame):
    # Kernels are grouped by a small integer code per distinct name, which
    # pandas groups far faster than the name strings themselves.
    names = sorted({step.get("kernel", "") or NO_KERNEL for step in steps})
    code_of_name = {name: code for code, name in enumerate(names)}
    step_codes = np.array(
        [code_of_name[step.get("kernel", "") or NO_KERNEL] for step in steps], dtype=np.int64
    )
    frame = cropped_timeline(frame, firsts)
    matched = frame[frame["duration"] > 0].copy()
    matched["kernel"] = step_codes[matched["step"].to_numpy()]
    by_kernel = matched.groupby("kernel", sort=True)
    grouped = by_kernel["duration"]
    ranks = lower_ranks(matched, (50, 95))
    table = pd.DataFrame(
        {
            "sample_count": grouped.count(),
            "tile_count": by_kernel["tile"].nunique(),
            "work_cycles": grouped.sum(),
            "mean_cycles": grouped.mean(),
            "p50_cycles": ranks[50],
            "p95_cycles": ranks[95],
            "maximum_cycles": grouped.max(),
            "first_offset": by_kernel["offset"].min(),
        }
    )
    table["phase_cycles"] = union_cycles(matched)
    table["name"] = [names[code] for code in table.index]
    table = table.sort_values(
        ["phase_cycles", "first_offset", "name"], ascending=[False, True, True], kind="stable"
    )
    return int(len(frame)), int(len(matched)), table


def groups_as_records(table):
    records = []
    for row in table.itertuples(index=False):
        records.append(
            {
                "name": row.name,
                "sample_count": int(row.sample_count),
                "tile_count": int(row.tile_count),
                "phase_cycles": int(row.phase_cycles),
                "work_cycles": int(row.work_cycles),
                "mean_cycles": float(row.mean_cycles),
                "p50_cycles": int(row.p50_cycles),
                "p95_cycles": int(row.p95_cycles),
                "maximum_cycles": int(row.maximum_cycles),
            }
        )
    return records


def check(records, matched, tool_path):
    """Compares every figure computed here with the tool's result; returns the
    list of differences."""
    with open(tool_path, "rb") as handle:
        tool = json.load(handle)
    problems = []
    if tool["matched_sample_count"] != matched:
        problems.append(f"matched samples: tool {tool['matched_sample_count']}, pandas {matched}")
    tool_groups = tool["groups"]
    if [g["name"] for g in tool_groups] != [r["name"] for r in records]:
        problems.append(
            f"group order: tool {[g['name'] for g in tool_groups]}, "
            f"pandas {[r['name'] for r in records]}"
        )
    by_name = {g["name"]: g for g in tool_groups}
    for record in records:
        theirs = by_name.get(record["name"])
        if theirs is None:
            problems.append(f"group {record['name']!r} missing from the tool's result")
            continue
        for field, value in record.items():
            if field == "name":
                continue
            expected = theirs[field]
            same = abs(expected - value) <= 1e-9 * max(1.0, abs(expected)) if field == "mean_cycles" else expected == value
            if not same:
                problems.append(f"{record['name']} {field}: tool {expected}, pandas {value}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("profile")
    parser.add_argument("--check", metavar="TOOL_JSON")
    arguments = parser.parse_args()

    began = time.perf_counter()
    steps, firsts, frame = load_samples(arguments.profile)
    loaded = time.perf_counter()
    total, matched, table = default_query(steps, firsts, frame)
    done = time.perf_counter()
    print(
        f"pandas: {total} samples, load {loaded - began:.3f} s, query {done - loaded:.3f} s",
        file=sys.stderr,
    )
    records = groups_as_records(table)
    json.dump(
        {"sample_count": total, "matched_sample_count": matched, "groups": records},
        sys.stdout,
        indent=2,
    )
    sys.stdout.write("\n")
    if arguments.check:
        problems = check(records, matched, arguments.check)
        for problem in problems:
            print(f"MISMATCH {problem}", file=sys.stderr)
        if problems:
            return 1
        print(f"pandas agrees with the tool on {len(records)} groups", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
