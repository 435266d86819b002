#!/usr/bin/env bash
# Times `quarn-profile query FILE --format json` against the same default query
# done in pandas (bench/pandas_query.py) on one synthetic profile document,
# after checking that both give the same groups.
#
#   bench/compare_pandas.sh [SAMPLES] [BIN_DIR]
#
# SAMPLES defaults to 1000000 (over 1472 tiles), BIN_DIR to build-bench/bin.
# Environment: RUNS (timed runs of each, default 5), PYTHON (an interpreter
# with pandas, default /usr/bin/python3, where Debian's python3-pandas lives),
# WORK_DIR (where the document goes, default a temporary directory).
# Uses hyperfine when it is installed (and TIMER is not "bash"), the shell's
# clock otherwise.
set -euo pipefail

samples=${1:-1000000}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${2:-$root/build-bench/bin}
runs=${RUNS:-5}
python=${PYTHON:-/usr/bin/python3}
script=$root/bench/pandas_query.py

if ! "$python" -c 'import pandas' 2>/dev/null; then
    echo "error: $python has no pandas (Debian: apt-get install python3-pandas)" >&2
    exit 1
fi
for tool in quarn-profile quarn-bench-profile; do
    if [ ! -x "$bin/$tool" ]; then
        echo "error: $bin/$tool not found; build the bench preset first (make bench)" >&2
        exit 1
    fi
done

work=${WORK_DIR:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
profile=$work/profile-$samples.json

# The tool's own generator when it has one, the bench helper otherwise; both
# write the same document for the same shape.
if ! "$bin/quarn-profile" synth --seed 1 --tiles 1472 --samples "$samples" -o "$profile" \
    2>/dev/null; then
    "$bin/quarn-bench-profile" --seed 1 --tiles 1472 --samples "$samples" -o "$profile"
fi
echo "document: $samples samples, $(stat -c %s "$profile") bytes"

tool_command="$bin/quarn-profile query $profile --format json"
pandas_command="$python $script $profile"

# Agreement first: a fast wrong answer is no answer.
$tool_command >"$work/tool.json"
$pandas_command --check "$work/tool.json" >/dev/null

if [ "${TIMER:-}" != bash ] && command -v hyperfine >/dev/null 2>&1; then
    hyperfine --warmup 1 --runs "$runs" --style basic --export-json "$work/times.json" \
        -n quarn-profile "$tool_command >/dev/null" \
        -n pandas "$pandas_command >/dev/null 2>&1"
    "$python" - "$work/times.json" <<'EOF'
import json
import sys

results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
tool, pandas = results["quarn-profile"], results["pandas"]
wall = pandas["median"] / tool["median"]
cpu = (pandas["user"] + pandas["system"]) / (tool["user"] + tool["system"])
print(f"quarn-profile query: median {tool['median']:.3f} s wall, "
      f"{tool['user'] + tool['system']:.3f} s cpu")
print(f"pandas:              median {pandas['median']:.3f} s wall, "
      f"{pandas['user'] + pandas['system']:.3f} s cpu")
print(f"ratio pandas/quarn-profile: {wall:.1f}x wall (medians), {cpu:.1f}x cpu (means)")
EOF
else
    # Median wall time of RUNS runs, after one warm-up run each.
    median_seconds() {
        "$@" >/dev/null 2>&1
        for ((i = 0; i < runs; i++)); do
            local start end
            start=$(date +%s%N)
            "$@" >/dev/null 2>&1
            end=$(date +%s%N)
            echo $((end - start))
        done | sort -n | awk '{a[NR]=$1} END {printf "%.3f\n", a[int((NR+1)/2)] / 1e9}'
    }
    # shellcheck disable=SC2086
    tool_time=$(median_seconds $tool_command)
    # shellcheck disable=SC2086
    pandas_time=$(median_seconds $pandas_command)
    echo "quarn-profile query: median $tool_time s wall"
    echo "pandas:              median $pandas_time s wall"
    awk -v p="$pandas_time" -v t="$tool_time" \
        'BEGIN {printf "ratio pandas/quarn-profile: %.1fx wall (medians)\n", p / t}'
fi
