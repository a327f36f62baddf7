#!/usr/bin/env bash
# Builds viravev and runs the main demonstration: the quantum vision
# transformer trained on scikit-learn's digits (examples/prismformer_digits.py;
# its flags pass through, e.g. ./scripts/demo.sh --epochs 5 --sampling-error 0).
set -euo pipefail
# Stopped before the demonstration starts (while the set-up checks that the
# install is current, builds, or installs the demonstration's requirements):
# the line and status the demonstration gives when stopped before its first
# step. No command substitution runs while these traps are set (but for
# an instrumented build's settings): a signal that comes during one can be
# lost by bash, or break the parsing of the trap.
trap 'echo "interrupted before the first step; no plot saved"; exit 130' INT
trap 'echo "terminated before the first step; no plot saved"; exit 143' TERM
case "${BASH_SOURCE[0]}" in */*) ROOT="${BASH_SOURCE[0]%/*}/.." ;; *) ROOT=.. ;; esac
CDPATH='' cd -- "$ROOT"
ROOT="$PWD"
CDPATH='' cd -- "$OLDPWD"
# Runs a step of the set-up with its own standard error, and bash's on
# /dev/null meanwhile: bash would say "Terminated" of a step that SIGTERM
# ended, before the line above.
step() { "$@" 2>&3 3>&-; } 3>&2 2>/dev/null
step "$ROOT/scripts/setup.sh"
. "$ROOT/scripts/env.sh"
DEMO_STAMP="$VENV/.viravev-demo-requirements"
if ! { cksum < "$ROOT/requirements-demo.txt" | cmp -s - "$DEMO_STAMP"; } 2>/dev/null; then
  echo "viravev: installing the demonstration's requirements (requirements-demo.txt)" >&2
  step "$VPY" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-demo.txt"
  cksum < "$ROOT/requirements-demo.txt" > "$DEMO_STAMP"
fi
# The demonstration sets its own handlers first thing; until then (the
# interpreter's start, the site hooks of the editable install) the two
# signals wait, blocked, so that one sent meanwhile still ends the run with
# its line. GNU env blocks them from coreutils 8.31 on; with another env the
# start stays open to them. The traps stay set up to the exec, which puts
# the default actions back.
BLOCKED=()
if step env --block-signal=INT,TERM true 2>/dev/null; then BLOCKED=(--block-signal=INT,TERM); fi
SANITIZER=()
if [ -n "$VIRAVEV_SANITIZE" ]; then SANITIZER=($(sanitizer_env)); fi
exec env "${BLOCKED[@]}" "${SANITIZER[@]}" "$VPY" "$ROOT/examples/prismformer_digits.py" "$@"
