#!/usr/bin/env bash
# Builds viravev and runs the main demonstration.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
# The demonstration's data set comes with scikit-learn; the pin lives in the
# test requirements.
grep -E '^scikit-learn==' "$ROOT/requirements-test.txt" | xargs "$ROOT/.venv/bin/python" -m pip install -q --disable-pip-version-check
exec "$ROOT/.venv/bin/python" "$ROOT/examples/demo.py"
