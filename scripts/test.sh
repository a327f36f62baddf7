#!/usr/bin/env bash
# Builds viravev and runs every test: the core library's C++ tests, then pytest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
cd "$ROOT"
"$ROOT/.venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-test.txt
ctest --test-dir build/cp311 --output-on-failure
exec "$ROOT/.venv/bin/python" -m pytest -q "$@"
