#!/usr/bin/env bash
# Builds the fuzzers (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS (default 60) from
# its seeds: the tool's test documents for the reader, fuzz/corpus/operations
# for the analyses, fuzz/corpus/calibration and fuzz/corpus/calibration_partial
# for the calibration readers. Inputs that add coverage are kept in
# $FUZZ_BUILD_DIR/fuzz-corpus for the next run (the critical path and
# comparison fuzzers decode profiles as fuzz_operations does, so they start
# from the same seeds); a crashing input is written to
# $FUZZ_BUILD_DIR/fuzz-crashes and ends the script with a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DQUARN_BUILD_FUZZERS=ON -DQUARN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzzers

corpus="$build/fuzz-corpus"
crashes="$build/fuzz-crashes"
mkdir -p "$corpus/reader" "$corpus/operations" "$corpus/critical_path" "$corpus/compare" \
    "$corpus/calibration_reader" "$corpus/calibration_partial" "$crashes"
common=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
        -artifact_prefix="$crashes/")

echo "== fuzz_reader, ${seconds}s"
"$build/bin/fuzz_reader" "${common[@]}" -max_len=4096 -dict=fuzz/reader.dict \
    "$corpus/reader" tests/cli/data tests/data
echo "== fuzz_operations, ${seconds}s"
"$build/bin/fuzz_operations" "${common[@]}" -max_len=2048 \
    "$corpus/operations" fuzz/corpus/operations
echo "== fuzz_critical_path, ${seconds}s"
"$build/bin/fuzz_critical_path" "${common[@]}" -max_len=2048 \
    "$corpus/critical_path" fuzz/corpus/operations
echo "== fuzz_compare, ${seconds}s"
"$build/bin/fuzz_compare" "${common[@]}" -max_len=2048 \
    "$corpus/compare" fuzz/corpus/operations
echo "== fuzz_calibration_reader, ${seconds}s"
"$build/bin/fuzz_calibration_reader" "${common[@]}" -max_len=2048 \
    "$corpus/calibration_reader" fuzz/corpus/calibration
echo "== fuzz_calibration_partial, ${seconds}s"
"$build/bin/fuzz_calibration_partial" "${common[@]}" -max_len=2048 \
    "$corpus/calibration_partial" fuzz/corpus/calibration_partial
