#!/usr/bin/env bash
# Builds viravev and runs every test: the core library's C++ tests, then pytest.
# VIRAVEV_SANITIZE=address or thread runs them on an instrumented build
# (docs/sanitizers.md).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
cd "$ROOT"
. "$ROOT/scripts/env.sh"
TEST_STAMP="$VENV/.viravev-test-requirements"
if [ ! -f "$TEST_STAMP" ] || [ "$(cat "$TEST_STAMP")" != "$(cksum < requirements-test.txt)" ]; then
  "$VPY" -m pip install -q --disable-pip-version-check -r requirements-test.txt
  cksum < requirements-test.txt > "$TEST_STAMP"
fi
env $(ctest_sanitizer_env) ctest --test-dir "$BUILD_DIR" --output-on-failure
exec env $(sanitizer_env) "$VPY" -m pytest -q "$@"
