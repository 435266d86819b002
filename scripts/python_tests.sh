#!/usr/bin/env bash
# Builds the Python package into the project's virtual environment (.venv)
# and runs its tests against the tool built in build/. The package's C++ build
# lives in build-python/ and is reused from one run to the next.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r python/requirements-dev.txt
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -Cbuild-dir=build-python .
QUARN_TOOL="$PWD/build/bin/quarn-profile" "$venv/bin/python" -m pytest -q python/tests
