#!/usr/bin/env bash
# Builds viravev and runs the main demonstration: the quantum vision
# transformer trained on scikit-learn's digits (examples/prismformer_digits.py;
# its flags pass through, e.g. ./scripts/demo.sh --epochs 5 --sampling-error 0).
set -euo pipefail
# Stopped before the demonstration starts (while the set-up checks that the
# install is current, builds, or installs the demonstration's requirements):
# the line and status the demonstration gives when stopped before its first
# step.
trap 'echo "interrupted before the first step; no plot saved"; exit 130' INT
trap 'echo "terminated before the first step; no plot saved"; exit 143' TERM
# Runs a step of the set-up with its own standard error, and bash's on
# /dev/null meanwhile: bash would say "Terminated" of a step that SIGTERM
# ended, before the line above.
step() { "$@" 2>&3 3>&-; } 3>&2 2>/dev/null
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
step "$ROOT/scripts/setup.sh"
. "$ROOT/scripts/env.sh"
DEMO_STAMP="$VENV/.viravev-demo-requirements"
if [ ! -f "$DEMO_STAMP" ] || [ "$(cat "$DEMO_STAMP")" != "$(cksum < "$ROOT/requirements-demo.txt")" ]; then
  echo "viravev: installing the demonstration's requirements (requirements-demo.txt)" >&2
  step "$VPY" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-demo.txt"
  cksum < "$ROOT/requirements-demo.txt" > "$DEMO_STAMP"
fi
trap - INT TERM
exec env $(sanitizer_env) "$VPY" "$ROOT/examples/prismformer_digits.py" "$@"
