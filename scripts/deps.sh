#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# only when one is missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ make
    libgtest-dev libbenchmark-dev
    libsimdjson-dev libcli11-dev nlohmann-json3-dev
    zlib1g-dev libzstd-dev
    clang-format clang libclang-rt-14-dev
    protobuf-compiler
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
