#!/usr/bin/env python3
"""The Python package against the C++ tool and against plain pandas.

    python bench/python_bench.py [SAMPLES] [BIN_DIR]

SAMPLES is 100000, 1000000 or 10000000 (the sizes quarn-bench measures;
default 1000000), BIN_DIR the Release build's programs (default
build-bench/bin: make bench). Run with the interpreter of the environment the
package is installed in (.venv/bin/python after make test). Prints, each the
median of RUNS runs (default 5):

- reading the document: seconds and peak memory above the process's resident
  size before reading, in a fresh process, from Python (`qp.read`) and from
  C++ (`quarn-bench --measure-read compact`, the reader alone);
- the default query on the read profile: `Profile.query()` against quarn-bench's
  `compact/query_default` on the same profile;
- the default query end to end (read and query) with the package, against
  bench/pandas_query.py, the same query in plain pandas.
"""

from __future__ import annotations

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
RUNS = int(os.environ.get("RUNS", "5"))
LABELS = {100_000: "100K", 1_000_000: "1M", 10_000_000: "10M"}

READ_IN_PYTHON = """
import json, resource, sys, time
def status(name):
    for line in open('/proc/self/status'):
        if line.startswith(name + ':'):
            return int(line.split()[1]) * 1024
import quarn_profile as qp
before = status('VmRSS')
start = time.perf_counter()
profile = qp.read(sys.argv[1])
seconds = time.perf_counter() - start
print(json.dumps({'seconds': seconds, 'peak': status('VmHWM') - before}))
"""


def median_of(runs, measure):
    return statistics.median(measure() for _ in range(runs))


def main() -> int:
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    bin_dir = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "build-bench" / "bin"
    if samples not in LABELS:
        print(f"SAMPLES must be one of {sorted(LABELS)}", file=sys.stderr)
        return 2
    import quarn_profile as qp

    with tempfile.TemporaryDirectory() as work:
        document = pathlib.Path(work) / "profile.json"
        subprocess.run(
            [bin_dir / "quarn-profile", "synth", "--seed", "1", "--tiles", "1472", "--samples",
             str(samples), "-o", document], check=True)
        print(f"document: {samples} samples, {document.stat().st_size / 1e6:.0f} MB")

        python_reads = [json.loads(subprocess.run(
            [sys.executable, "-c", READ_IN_PYTHON, document], check=True,
            capture_output=True, text=True).stdout) for _ in range(RUNS)]
        cxx_reads = []
        for _ in range(RUNS):
            start = time.perf_counter()
            out = subprocess.run([bin_dir / "quarn-bench", "--measure-read", "compact", document],
                                 check=True, capture_output=True, text=True).stdout.split()
            cxx_reads.append({"seconds": time.perf_counter() - start,
                              "peak": int(out[1]) - int(out[0])})
        for name, reads in (("python", python_reads), ("c++", cxx_reads)):
            print(f"read {name:6}: {statistics.median(r['seconds'] for r in reads):.3f} s, "
                  f"peak {min(r['peak'] for r in reads) / 2**20:.0f} MiB")
        ratio_time = (statistics.median(r["seconds"] for r in python_reads)
                      / statistics.median(r["seconds"] for r in cxx_reads))
        ratio_memory = (min(r["peak"] for r in python_reads) / min(r["peak"] for r in cxx_reads))
        print(f"read python/c++: {ratio_time:.2f}x time, {ratio_memory:.2f}x peak memory "
              "(target at most 1.1x)")

        profile = qp.read(document)
        python_query = median_of(RUNS, lambda: timed(profile.query))
        bench = subprocess.run(
            [bin_dir / "quarn-bench", f"--benchmark_filter=^compact/query_default/{LABELS[samples]}$",
             f"--benchmark_repetitions={RUNS}", "--benchmark_report_aggregates_only=true",
             "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
        cxx_query = next(b["real_time"] for b in json.loads(bench)["benchmarks"]
                         if b["aggregate_name"] == "median") / 1000.0
        print(f"query: python {python_query * 1000:.1f} ms, c++ {cxx_query * 1000:.1f} ms, "
              f"{python_query / cxx_query:.2f}x (target at most 1.1x)")

        package = median_of(RUNS, lambda: timed(lambda: qp.read(document).query()))
        pandas_runs = []
        for _ in range(max(1, RUNS // 2)):
            start = time.perf_counter()
            subprocess.run([sys.executable, ROOT / "bench" / "pandas_query.py", document],
                           check=True, capture_output=True)
            pandas_runs.append(time.perf_counter() - start)
        plain = statistics.median(pandas_runs)
        print(f"default query end to end: package {package:.3f} s, plain pandas {plain:.3f} s, "
              f"{plain / package:.1f}x faster (target at least 20x)")
    return 0


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


if __name__ == "__main__":
    sys.exit(main())
