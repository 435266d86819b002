#!/usr/bin/env python3
"""Turns quarn-bench's JSON output into the tables of docs/performance.md.

    summarize.py BENCH.json

Uses the median of the repetitions when the run had several
(--benchmark_repetitions), the single run otherwise. Times are CPU times, as
Google Benchmark's rates are: on a machine shared with other work they move
less than wall time. Each figure is set against the project's targets; a miss
says by how much.
"""

import json
import sys

SIZES = ["100k", "1M", "10M"]
LARGEST, SMALLEST = "10M", "100k"

# Most cycles an analysis may take per sample against the floor pass of its
# own form, at the largest size.
TARGETS = {
    ("compact", "exchange_boundaries"): 4,
    ("compact", "exchange_activity_summary"): 4,
    ("compact", "phase_work"): 4,
    ("compact", "phase_work_shared_clock"): 4,
    ("compact", "query_default"): 8,
    ("compact", "query_metadata"): 8,
    ("compact", "query_filtered"): 8,
    ("compact", "calibrate_profiles"): 8,
}
REPORT_TARGET = 10
SCALING_TARGET = 1.3
READ_MB_PER_S_TARGET = 600
READ_MEMORY_TARGET = 1.10
OPERATIONS = [
    "query_default",
    "query_metadata",
    "query_filtered",
    "query_group_by_kind",
    "query_group_by_operation",
    "query_group_by_phase",
    "query_group_by_tile",
    "exchange_boundaries",
    "exchange_activity_summary",
    "phase_work",
    "phase_work_shared_clock",
    "calibrate_profiles",
]


def load(path):
    """{(form, operation, size): benchmark record}, medians preferred."""
    with open(path) as handle:
        benchmarks = json.load(handle)["benchmarks"]
    medians, singles = {}, {}
    for record in benchmarks:
        key = tuple(record["run_name"].split("/"))
        if record.get("run_type") == "aggregate":
            if record.get("aggregate_name") == "median":
                medians[key] = record
        else:
            singles.setdefault(key, record)
    return {**singles, **medians}


def ns_per_sample(record):
    return record["ns_per_sample"] * 1e9


def verdict(value, target, higher_is_better=False):
    met = value >= target if higher_is_better else value <= target
    if met:
        return "met"
    missed_by = target / value if higher_is_better else value / target
    return f"**missed by {missed_by:.2f}x**"


def analyses_table(results):
    lines = [
        "| form | operation | ns/sample 100k | 1M | 10M | x floor at 10M | target | "
        "10M / 100k | verdict |",
        "|---|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for form in ("compact", "report"):
        for operation in ["floor"] + OPERATIONS:
            cells = [results.get((form, operation, size)) for size in SIZES]
            if all(cell is None for cell in cells):
                continue
            figures = [f"{ns_per_sample(c):.1f}" if c else "-" for c in cells]
            largest = results.get((form, operation, LARGEST))
            smallest = results.get((form, operation, SMALLEST))
            floor = results.get((form, "floor", LARGEST))
            ratio = target = scaling = ""
            verdicts = []
            if operation != "floor" and largest and floor:
                value = ns_per_sample(largest) / ns_per_sample(floor)
                limit = TARGETS.get((form, operation), REPORT_TARGET if form == "report" else None)
                ratio = f"{value:.1f}"
                if limit is not None:
                    target = f"<= {limit}"
                    verdicts.append(f"floor: {verdict(value, limit)}")
            if largest and smallest:
                value = ns_per_sample(largest) / ns_per_sample(smallest)
                scaling = f"{value:.2f}"
                if operation != "floor":
                    verdicts.append(f"scaling: {verdict(value, SCALING_TARGET)}")
            lines.append(
                f"| {form} | {operation} | {' | '.join(figures)} | {ratio} | {target} | "
                f"{scaling} | {'; '.join(verdicts)} |"
            )
    return "\n".join(lines)


# Every grouping of the query against the default query (grouped by kernel)
# of the same form at the largest size: time and peak memory within this
# factor. Memory is the whole run's (the profile's records and the query's
# peak above them) and, apart, the query's own peak.
GROUPINGS = [
    ("kind", "query_group_by_kind"),
    ("kernel", "query_default"),
    ("operation", "query_group_by_operation"),
    ("phase", "query_group_by_phase"),
    ("tile", "query_group_by_tile"),
    ("metadata", "query_metadata"),
]
GROUPING_TARGET = 1.5


def groupings_table(results):
    lines = [
        "| form | group_by | ms at 10M | x default | query peak MB | x default | "
        "profile + peak MB | x default | verdict |",
        "|---|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for form in ("compact", "report"):
        default = results.get((form, "query_default", LARGEST))
        if default is None:
            continue
        for grouping, operation in GROUPINGS:
            record = results.get((form, operation, LARGEST))
            if record is None:
                continue
            ms = cpu_ms(record)
            time_ratio = ns_per_sample(record) / ns_per_sample(default)
            cells = [f"{ms:.0f}", f"{time_ratio:.2f}"]
            verdicts = []
            if form == "compact":
                verdicts.append(f"time: {verdict(time_ratio, GROUPING_TARGET)}")
            if "peak_bytes" in record and "peak_bytes" in default:
                peak, default_peak = record["peak_bytes"], default["peak_bytes"]
                cells += [f"{peak / 1e6:.1f}", f"{peak / default_peak:.2f}"]
                if "profile_bytes" in record:
                    profile = record["profile_bytes"]
                    whole = (profile + peak) / (profile + default_peak)
                    cells += [f"{(profile + peak) / 1e6:.0f}", f"{whole:.2f}"]
                    if form == "compact":
                        verdicts.append(f"memory: {verdict(whole, GROUPING_TARGET)}")
                else:
                    cells += ["-", "-"]
                if form == "compact":
                    verdicts.append(
                        f"query's own memory: {verdict(peak / default_peak, GROUPING_TARGET)}")
            else:
                cells += ["-", "-", "-", "-"]
            lines.append(f"| {form} | {grouping} | {' | '.join(cells)} | {'; '.join(verdicts)} |")
    return "\n".join(lines)


def cpu_ms(record):
    """CPU milliseconds per iteration."""
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[record.get("time_unit", "ns")]
    return record["cpu_time"] * scale


def reading_table(results):
    lines = [
        "| form | size | MB/s | M samples/s | ns/sample | file B/sample | "
        "records B/sample | peak B/sample | peak / (file + compact records) | verdict |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for form in ("compact", "report"):
        for size in SIZES:
            record = results.get((form, "read_json", size))
            if record is None:
                continue
            mb_per_s = record["bytes_per_second"] / 1e6
            over_budget = record["peak_over_budget"]
            verdicts = []
            if form == "compact":
                verdicts.append(f"speed: {verdict(mb_per_s, READ_MB_PER_S_TARGET, True)}")
                verdicts.append(f"memory: {verdict(over_budget, READ_MEMORY_TARGET)}")
            lines.append(
                f"| {form} | {size} | {mb_per_s:.0f} | {record['items_per_second'] / 1e6:.2f} | "
                f"{ns_per_sample(record):.1f} | {record['file_B_per_sample']:.1f} | "
                f"{record['records_B_per_sample']:.1f} | {record['peak_B_per_sample']:.1f} | "
                f"{over_budget:.2f} | {'; '.join(verdicts)} |"
            )
    return "\n".join(lines)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    results = load(sys.argv[1])
    print("Analyses (CPU time per sample; floor = one pass summing every sample's duration)\n")
    print(analyses_table(results))
    print("\nEvery grouping against the default query (10M; memory in 10^6 bytes)\n")
    print(groupings_table(results))
    print("\nReading a profile document\n")
    print(reading_table(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
