#!/usr/bin/env bash
# Runs two builds of quarn-profile over the same inputs and reports every
# difference in what they write (standard output, standard error) and in their
# exit statuses. Used to show that a change which should not alter behaviour
# does not: build the old commit's tool, then
#
#   bash scripts/compare_tools.sh OLD/quarn-profile NEW/quarn-profile [PROFILES]
#
# PROFILES (default 40) synthetic profiles of varied sizes go through every
# sub-command with a range of options and all three formats, and are each
# compared with a candidate run made from them; rejected
# documents, usage errors and the test documents of tests/ are run too.
# Exits 0 when the two tools agree everywhere, 1 otherwise.
set -uo pipefail

if (($# < 2)); then
    echo "usage: $0 OLD_TOOL NEW_TOOL [PROFILES]" >&2
    exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
profiles=${3:-40}
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

runs=0
differences=0

# Runs one command line (the tool's arguments) with both tools, standard
# input from $stdin_file when set, and compares everything they produce.
compare() {
    local input=${stdin_file:-/dev/null}
    runs=$((runs + 1))
    (cd "$work" && "$old" "$@" <"$input" >old.out 2>old.err)
    local old_status=$?
    (cd "$work" && "$new" "$@" <"$input" >new.out 2>new.err)
    local new_status=$?
    if ((old_status != new_status)) || ! cmp -s "$work/old.out" "$work/new.out" ||
        ! cmp -s "$work/old.err" "$work/new.err"; then
        differences=$((differences + 1))
        echo "DIFFERENT: quarn-profile $* (status $old_status -> $new_status)"
        diff <(head -c 4000 "$work/old.out") <(head -c 4000 "$work/new.out") | head -n 10
        diff "$work/old.err" "$work/new.err" | head -n 10
    fi
}

# Every analysis sub-command with options over one profile document.
analyse() {
    local doc=$1
    for format in table json csv; do
        compare boundaries "$doc" --format "$format" --all
        compare exchange-summary "$doc" --format "$format"
        compare phases "$doc" --format "$format" --all
        compare phases "$doc" --format "$format" --shared-clock --kernels --all
        compare phases "$doc" --format "$format" --kernels
        compare critical-path "$doc" --format "$format"
        compare calibrate "$doc" "$doc" --target t --build-id b --format "$format" --all
        compare query "$doc" --format "$format" --all
        for group in kind kernel operation phase tile; do
            compare query "$doc" --format "$format" --group-by "$group" --sample-limit 3 --all
        done
        compare query "$doc" --format "$format" --group-by metadata --metadata-key invocations --sort-by name
        compare query "$doc" --format "$format" --kind compute --sort-by samples --limit 5 --sample-limit 7
        compare query "$doc" --format "$format" --kind exchange --sort-by work-cycles --shared-clock
        compare query "$doc" --format "$format" --tile 0 --tile 3 --phase 1 --sort-by maximum-cycles
        compare query "$doc" --format "$format" --metadata usefulCycles --operation-contains a
        compare query "$doc" --format "$format" --metadata reason=ExchangeBarrier --group-by tile
        compare query "$doc" --format "$format" --at-offset 5000 --group-by tile --all
        compare query "$doc" --format "$format" --kernel gemm_block --group-by phase --all
    done
    compare critical-path "$doc" --per-barrier --per-tile --arrivals --top 3 --shared-clock --all
    compare critical-path "$doc" --format csv --per-barrier
    compare critical-path "$doc" --format csv --arrivals
    compare critical-path "$doc" --format json --arrivals
    compare critical-path "$doc" --format json --epoch 1 --shared-clock
    compare critical-path "$doc" --arrivals --from-cycle 5000 --to-cycle 900000 --all
}

echo "== synthetic profiles"
for ((i = 0; i < profiles; i++)); do
    tiles=$((1 + (i * 7) % 97))
    samples=$((50 + (i * 977) % 6000))
    "$new" synth --seed "$i" --tiles "$tiles" --samples "$samples" -o "$work/p$i.json" || {
        echo "synth failed for seed $i" >&2
        differences=$((differences + 1))
        continue
    }
    compare synth --seed "$i" --tiles "$tiles" --samples "$samples"
    analyse "p$i.json"
    # A candidate run of it, and the comparisons of the two. A small profile
    # may not run every kernel, and synth refuses one it does not: slow its
    # costliest.
    kernel=$("$new" query "$work/p$i.json" --kind compute --format csv --columns name --limit 1 |
        sed -n 2p)
    "$new" synth --from "$work/p$i.json" --seed "$i" ${kernel:+--slow-kernel "$kernel=$((i % 15))"} \
        --late-tile $((i % tiles))=$((i * 131)) -o "$work/c$i.json" || {
        echo "synth --from failed for seed $i" >&2
        differences=$((differences + 1))
        continue
    }
    for format in table json csv; do
        compare diff "p$i.json" "c$i.json" --format "$format" --all
    done
    for group in kind operation phase tile; do
        compare diff "p$i.json" "c$i.json" --format json --group-by "$group"
    done
    compare diff "p$i.json" "c$i.json" --format csv --table supersteps --shared-clock --all
    compare diff "c$i.json" "p$i.json" --format json --alpha 0.2 --threshold 0 --fail-on-regression
    compare diff "p$i.json" "p$i.json" --format json --epoch 1 --from-cycle 5000
    if ((i > 0)); then
        compare diff "p$((i - 1)).json" "p$i.json" --format json --group-by metadata \
            --metadata-key invocations
    fi
done
compare demo --tiles 16 --samples 3000
compare demo

echo "== documents of the tests"
while IFS= read -r -d '' doc; do
    cp "$doc" "$work/doc.json"
    analyse doc.json
    stdin_file="$doc" compare boundaries - --format json
done < <(find "$top/tests" -name '*.json' -print0)

echo "== rejected documents"
rejected=(
    '' '{' '[]' '{}' '1' 'nul' '{"clockHz":1}' '[1,]' $'\xef\xbb\xbf{}'
    '{"clockHz":1330000000,"steps":[],"tiles":[]}'
    '{"clockHz":1330000000,"steps":[{"kind":"Compute","name":"k"}],"tiles":[{"tile":0,"samples":[[0,1,2]]}]}'
    '{"clockHz":1330000000,"steps":[{"kind":"Compute","kernel":"k","phsae":1}],"tiles":[]}'
    '{"clockHz":1330000000,"steps":[{"kind":"Compute","kernel":"k\ud800"}],"tiles":[]}'
    '{"clockHz":1330000000,"steps":[],"tiles":[{"tile":0,"samples":[[5,1,2]]}]}'
    '{"clockHz":1330000000,"steps":[],"tiles":[{"tile":0,"samples":[[0,1.0,2]]}]}'
    '{"clockHz":-1,"steps":[],"tiles":[]}'
)
n=0
for text in "${rejected[@]}"; do
    printf '%s' "$text" >"$work/bad$n.json"
    for command in boundaries exchange-summary phases query; do
        compare "$command" "bad$n.json"
        compare "$command" "bad$n.json" --format json
    done
    compare calibrate "p0.json" "bad$n.json" --target t --build-id b
    n=$((n + 1))
done
# A valid document mutated byte by byte: whatever the tools say, they say alike.
if [ -f "$work/p1.json" ]; then
    size=$(stat -c %s "$work/p1.json")
    for ((k = 0; k < 60; k++)); do
        offset=$(((k * 7919) % size))
        cp "$work/p1.json" "$work/m.json"
        printf '\x22' | dd of="$work/m.json" bs=1 seek="$offset" conv=notrunc status=none
        compare query m.json
        compare phases m.json --format json
    done
fi

echo "== usage"
compare
compare --help
compare nosuch
compare query
compare query p0.json --limit x
compare query p0.json --limit -1
compare query p0.json --tile 99999999999999999999
compare query p0.json --group-by nothing
compare query p0.json --format xml
compare query missing.json
compare calibrate p0.json
compare calibrate --target t --build-id b
for command in synth query boundaries exchange-summary phases calibrate demo; do
    compare "$command" --help
done

echo "runs: $runs, differences: $differences"
((differences == 0))
