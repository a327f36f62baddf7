#!/usr/bin/env bash
# Builds and installs viravev into ./.venv (created on first use). Run by the
# demo and test commands; safe to run again: rebuilds incrementally.
#
# The first run (and any run after pyproject.toml, the build requirements or
# this script changed) goes through pip's editable install; later runs only
# build the changed units with CMake and copy the built modules over the
# installed ones, which is all pip would do, without its fixed cost.
# VIRAVEV_FULL_INSTALL=1 forces the pip route; VIRAVEV_SANITIZE: see env.sh.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
. "$ROOT/scripts/env.sh"

export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

# Everything that decides what pip would install, beside the sources CMake tracks.
STAMP="$VENV/.viravev-installed"
stamp_key() {
  cat pyproject.toml requirements-build.txt scripts/setup.sh scripts/env.sh | cksum
  echo "$BUILD_DIR $VIRAVEV_SANITIZE"
}

if [ "${VIRAVEV_FULL_INSTALL:-0}" != 1 ] && [ -f "$STAMP" ] && [ -f "$BUILD_DIR/build.ninja" ] \
   && [ "$(cat "$STAMP")" = "$(stamp_key)" ]; then
  CMAKE="$(sed -n 's/^CMAKE_COMMAND:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")"
  "$CMAKE" --build "$BUILD_DIR"
  "$CMAKE" --install "$BUILD_DIR" --strip --prefix "$(cat "$BUILD_DIR/.viravev-platlib")" >/dev/null
  exit 0
fi

PY="${PYTHON:-}"
if [ -z "$PY" ]; then
  if command -v python3.11 >/dev/null 2>&1; then PY=python3.11; else PY=python3; fi
fi
"$PY" -c 'import sys; assert sys.version_info[:2] == (3, 11), "viravev needs Python 3.11, found " + sys.version' 

# ccache makes rebuilds in fresh clones cheap; install it when we can.
if ! command -v ccache >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  (apt-get install -y -qq ccache >/dev/null 2>&1 || (apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq ccache >/dev/null 2>&1)) || true
fi

if [ ! -x "$VPY" ]; then
  "$PY" -m venv "$VENV"
fi
rm -f "$STAMP"
"$VPY" -m pip install -q --disable-pip-version-check -r requirements-build.txt
"$VPY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -Cbuild-dir="$BUILD_DIR" -Ccmake.define.VIRAVEV_SANITIZE="$VIRAVEV_SANITIZE" -e .
"$VPY" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])' > "$BUILD_DIR/.viravev-platlib"
stamp_key > "$STAMP"
