#!/usr/bin/env bash
# Builds viravev and runs the main demonstration: the quantum vision
# transformer trained on scikit-learn's digits (examples/prismformer_digits.py;
# its flags pass through, e.g. ./scripts/demo.sh --epochs 5 --sampling-error 0).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
. "$ROOT/scripts/env.sh"
DEMO_STAMP="$VENV/.viravev-demo-requirements"
if [ ! -f "$DEMO_STAMP" ] || [ "$(cat "$DEMO_STAMP")" != "$(cksum < "$ROOT/requirements-demo.txt")" ]; then
  echo "viravev: installing the demonstration's requirements (requirements-demo.txt)" >&2
  "$VPY" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-demo.txt"
  cksum < "$ROOT/requirements-demo.txt" > "$DEMO_STAMP"
fi
exec env $(sanitizer_env) "$VPY" "$ROOT/examples/prismformer_digits.py" "$@"
