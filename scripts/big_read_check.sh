#!/usr/bin/env bash
# Reads a profile document larger than 4 GiB with the tool: generates one
# (`synth` builds the profile's records, twelve bytes a sample, about twice
# that at its peak, and writes the document from them), reads it with `query`
# on one thread and on two, checks the sample and tile counts against what
# was generated and the result against a reading of the same text through
# another path (zstd-compressed, decompressed as it is read), places a fault
# past 4 GiB, and prints the time and peak memory of every step. Not part of
# the regular tests: it needs about 7 GB of disk under BIG_READ_TMPDIR
# (default /tmp), about 5 GB of memory and a few minutes.
#
# Usage: bash scripts/big_read_check.sh [TOOL]   (default build-bench/bin/quarn-profile)
set -euo pipefail

tool=${1:-build-bench/bin/quarn-profile}
samples=${BIG_READ_SAMPLES:-180000000}
tiles=1472
dir=$(mktemp -d "${BIG_READ_TMPDIR:-/tmp}/quarn-big-read.XXXXXX")
trap 'rm -rf "$dir"' EXIT
# The figures go to the script's standard output, whatever the command's
# own output is redirected to.
exec 3>&1

# Runs a command under /usr/bin/time, prints its wall, user and system time
# and peak resident memory, and returns its status.
measured() {
    local label=$1 status=0
    shift
    /usr/bin/time -v -o "$dir/time" "$@" || status=$?
    local wall user system rss
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time")
    user=$(sed -n 's/.*User time (seconds): //p' "$dir/time")
    system=$(sed -n 's/.*System time (seconds): //p' "$dir/time")
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time")
    printf '%-48s wall %8s  user %7ss  system %6ss  peak RSS %6d MiB\n' \
        "$label" "$wall" "$user" "$system" $((rss / 1024)) >&3
    return $status
}

doc="$dir/big.json"
measured "synth ($samples samples, $tiles tiles)" \
    "$tool" synth --seed 1 --tiles "$tiles" --samples "$samples" -o "$doc"
bytes=$(stat -c %s "$doc")
echo "document: $bytes bytes ($((bytes >> 20)) MiB)"
if ((bytes <= 4294967295)); then
    echo "error: the document is not past 4 GiB; raise BIG_READ_SAMPLES" >&2
    exit 1
fi

query=("$tool" query --group-by kind --format json)
measured "query, one thread" "${query[@]}" --threads 1 "$doc" >"$dir/one.json"
measured "query, two threads" "${query[@]}" --threads 2 "$doc" >"$dir/two.json"
python3 - "$dir/one.json" "$samples" "$tiles" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))
samples, tiles = int(sys.argv[2]), int(sys.argv[3])
assert result["matched_sample_count"] == samples, (result["matched_sample_count"], samples)
assert result["tile_count"] == tiles, (result["tile_count"], tiles)
assert sum(group["sample_count"] for group in result["groups"]) == samples
print(f"checked: {samples} samples over {tiles} tiles, {len(result['groups'])} groups")
PY
cmp "$dir/one.json" "$dir/two.json"
echo "checked: two threads give the same result as one"

measured "zstd -1 -T2" zstd -q -1 -T2 "$doc" -o "$doc.zst"
measured "query of the zstd-compressed document" "${query[@]}" "$doc.zst" >"$dir/zstd.json"
rm "$doc.zst"
cmp "$dir/one.json" "$dir/zstd.json"
echo "checked: the compressed document gives the same result"

# A fault past 4 GiB: a minus sign in a sample near the end. The one-pass
# reader stops at that sample's opening bracket; the message must give its
# byte offset, line and column, counted here independently.
expected=$(python3 - "$doc" <<'PY'
import sys
path = sys.argv[1]
with open(path, "r+b") as f:
    f.seek(0, 2)
    near = f.tell() - 100_000
    f.seek(near)
    window = f.read(4096)
    sample = near + window.index(b"],[") + 2
    f.seek(sample + 1)
    f.write(b"-")
    f.seek(0)
    lines, last_newline, done = 1, -1, 0
    while done < sample:
        chunk = f.read(min(1 << 26, sample - done))
        lines += chunk.count(b"\n")
        found = chunk.rfind(b"\n")
        if found >= 0:
            last_newline = done + found
        done += len(chunk)
print(f"at byte {sample} ", f"(line {lines}, column {sample - last_newline})")
PY
)
status=0
measured "query of the document with a fault past 4 GiB" "${query[@]}" "$doc" \
    2>"$dir/fault.txt" || status=$?
cat "$dir/fault.txt"
if [[ $status -ne 1 ]] || ! grep -qF "${expected%% (*}" "$dir/fault.txt" ||
    ! grep -qF "(${expected#*(}" "$dir/fault.txt"; then
    echo "error: expected status 1 and a message with '$expected'" >&2
    exit 1
fi
echo "checked: the fault is placed at the right byte, line and column"
echo "big read check passed"
