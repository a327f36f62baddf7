#!/usr/bin/env bash
# Builds viravev and runs the main demonstration.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
. "$ROOT/scripts/env.sh"
# The demonstration's data set comes with scikit-learn; the pin lives in the
# test requirements.
if ! "$VPY" -c 'import sklearn' >/dev/null 2>&1; then
  grep -E '^scikit-learn==' "$ROOT/requirements-test.txt" | xargs "$VPY" -m pip install -q --disable-pip-version-check
fi
exec env $(sanitizer_env) "$VPY" "$ROOT/examples/demo.py"
