#!/usr/bin/env bash
# Uses the library as another project would, twice: installed into a scratch
# prefix and found with find_package, then added as a subproject with
# add_subdirectory. Each time a tiny consumer (tests/consumer) is built and run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "== install into a scratch prefix"
cmake -S "$top" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUARN_BUILD_TESTS=OFF >/dev/null
cmake --build "$scratch/build"
cmake --install "$scratch/build" --prefix "$scratch/prefix" >/dev/null
"$scratch/prefix/bin/quarn-profile" --version

echo "== a consumer of the installed package"
cmake -S "$top/tests/consumer" -B "$scratch/installed" -G Ninja \
    -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/installed"
"$scratch/installed/consumer"

echo "== a consumer that adds the source tree"
cmake -S "$top/tests/consumer" -B "$scratch/subproject" -G Ninja \
    -DQUARN_SOURCE_DIR="$top" >/dev/null
cmake --build "$scratch/subproject"
"$scratch/subproject/consumer"
