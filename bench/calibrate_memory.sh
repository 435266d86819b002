#!/usr/bin/env bash
# Peak memory and time of `quarn-profile calibrate` against the number of
# profiles it is given: one synthetic profile document, named N times on the
# command line (each name is read anew), for N in COUNTS. With profiles held
# one at a time the peak stays flat; were they all held it would grow with N.
#
#   bench/calibrate_memory.sh [SAMPLES] [BIN_DIR]
#
# SAMPLES per profile defaults to 200000 (over 64 tiles), BIN_DIR to
# build-bench/bin. Environment: COUNTS (default "1 10 100 1000"), WORK_DIR
# (where the document goes, default a temporary directory).
set -euo pipefail

samples=${1:-200000}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${2:-$root/build-bench/bin}
counts=${COUNTS:-1 10 100 1000}
work=${WORK_DIR:-$(mktemp -d)}
tool=$bin/quarn-profile
if [ ! -x "$tool" ]; then
    echo "error: $tool not found; build the bench preset first (make bench)" >&2
    exit 1
fi

profile=$work/calibrate-memory.json
"$tool" synth --seed 3 --tiles 64 --samples "$samples" -o "$profile"
echo "profile: $samples samples, $(($(stat -c %s "$profile") >> 10)) KiB"
printf '%8s %14s %10s\n' profiles "peak RSS MiB" seconds
for n in $counts; do
    python3 - "$tool" "$n" "$profile" <<'PYTHON'
import resource, subprocess, sys, time
tool, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
started = time.perf_counter()
subprocess.run([tool, "calibrate", *([path] * n), "--target", "t", "--build-id", "b",
                "--format", "json"], stdout=subprocess.DEVNULL, check=True)
took = time.perf_counter() - started
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{n:8d} {peak:14.1f} {took:10.2f}")
PYTHON
done
