#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need
# (the browsers too: the report is tested in chromium and firefox-esr),
# only when one is missing, then the report page's npm packages (the charting
# library and the browser-test driver) from report/package-lock.json when
# report/node_modules is missing or older than the lock file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

packages=(
    cmake ninja-build g++ make
    libgtest-dev libbenchmark-dev
    libsimdjson-dev libcli11-dev nlohmann-json3-dev
    zlib1g-dev libzstd-dev
    clang-format clang libclang-rt-14-dev
    protobuf-compiler
    chromium firefox-esr
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
# A machine may bring its own Node.js and npm; Debian's otherwise.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
fi

if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}" >&2
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo_cmd=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The packages come from the registry at the locked versions; none of them
# may fetch a browser (the tests drive Debian's chromium).
report="$top/report"
if [ ! -f "$report/node_modules/.package-lock.json" ] ||
    [ "$report/package-lock.json" -nt "$report/node_modules/.package-lock.json" ]; then
    echo "installing the report page's npm packages (npm ci in report/)" >&2
    (cd "$report" && PUPPETEER_SKIP_DOWNLOAD=1 PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
        npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
