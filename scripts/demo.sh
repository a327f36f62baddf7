#!/usr/bin/env bash
# Builds viravev and runs the main demonstration.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
. "$ROOT/scripts/env.sh"
exec env $(sanitizer_env) "$VPY" "$ROOT/examples/demo.py"
