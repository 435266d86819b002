#!/usr/bin/env bash
# Builds a wheel and an sdist with `python -m build`, installs the wheel into a
# fresh virtual environment and runs the package's tests there.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv
bash scripts/python_tests.sh >/dev/null
out=build-python/dist
rm -rf "$out"
"$venv/bin/python" -m build --no-isolation --outdir "$out" . >/dev/null
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
python3 -m venv "$fresh/venv"
"$fresh/venv/bin/python" -m pip install -q --disable-pip-version-check "$out"/*.whl pytest pandas pyarrow duckdb matplotlib
QUARN_TOOL="$PWD/build/bin/quarn-profile" "$fresh/venv/bin/python" -m pytest -q -p no:cacheprovider \
    --rootdir python python/tests
ls -l "$out"
