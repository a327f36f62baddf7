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

# Compile jobs: one per CPU this process may use (nproc follows the affinity
# mask; the OpenMP variables it would also read are about threads at run
# time, not the build), but no more than one per GiB of available memory: a
# unit of the pybind11 bindings takes about 1 GB to compile.
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is used as given.
default_jobs() {
  local cpus mem_kib by_mem
  cpus="$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc 2>/dev/null || echo 2)"
  mem_kib="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)"
  if [ -n "$mem_kib" ]; then
    by_mem=$(( mem_kib / 1048576 ))
    [ "$by_mem" -ge 1 ] || by_mem=1
    [ "$by_mem" -ge "$cpus" ] || cpus="$by_mem"
  fi
  echo "$cpus"
}
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(default_jobs)}"

STAMP="$VENV/.viravev-installed"

# Build output goes to stderr: standard output belongs to the program the
# demo and test commands run (./scripts/demo.sh --help > flags.txt). Shown:
# ninja's "[k/N]" lines, rewritten in place on a terminal as ninja itself does
# there, and, with "all", everything else the build says (warnings, errors),
# or, with "steps", the steps scikit-build-core names in pip's verbose output.
# Dropped: what a build with nothing to do prints.
show_build() {
  local what="$1" line cols=0 open=0
  if [ -t 2 ]; then
    cols="$(stty size 0<&2 2>/dev/null | cut -d' ' -f2)"
    cols="${cols:-80}"
  fi
  while IFS= read -r line; do
    # pip indents what the build backend prints.
    [ "$what" = all ] || line="${line#  }"
    case "$line" in
      *"] Re-checking globbed directories..." | "ninja: no work to do.") ;;
      "["[0-9]*/[0-9]*"] "*)
        if [ "$cols" -gt 0 ]; then
          printf '\r\033[K%s' "${line:0:$((cols - 1))}" >&2
          open=1
        else
          printf '%s\n' "$line" >&2
        fi ;;
      *)
        if [ "$what" = all ] || case "$line" in "*** scikit-build-core"* | "*** Created"*) false ;; "*** "*) true ;; *) false ;; esac; then
          [ "$open" = 0 ] || printf '\n' >&2
          open=0
          printf '%s\n' "$line" >&2
        fi ;;
    esac
  done
  [ "$open" = 0 ] || printf '\n' >&2
}

recover_moved_checkout

if [ "${VIRAVEV_FULL_INSTALL:-0}" != 1 ] && [ -f "$STAMP" ] && [ -f "$BUILD_DIR/build.ninja" ] \
   && [ "$(cat "$STAMP")" = "$(stamp_key)" ]; then
  CMAKE="$(sed -n 's/^CMAKE_COMMAND:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")"
  "$CMAKE" --build "$BUILD_DIR" 2>&1 | show_build all
  "$CMAKE" --install "$BUILD_DIR" --strip --prefix "$(cat "$BUILD_DIR/.viravev-platlib")" >/dev/null
  exit 0
fi

PY="${PYTHON:-}"
if [ -z "$PY" ]; then
  if command -v python3.11 >/dev/null 2>&1; then PY=python3.11; else PY=python3; fi
fi
"$PY" -c 'import sys; assert sys.version_info[:2] == (3, 11), "viravev needs Python 3.11, found " + sys.version' 

# ccache (CMakeLists.txt uses it when it is on the search path) makes builds in
# fresh clones cheap; installing it is the user's choice (README.md).
if ! command -v ccache >/dev/null 2>&1; then
  echo "note: ccache not found; every unit is compiled from scratch (README.md: Quick start)" >&2
fi

if [ ! -x "$VPY" ]; then
  echo "viravev: making ${VENV#"$ROOT"/} with $("$PY" -c 'import sys; print(sys.executable)')" >&2
  "$PY" -m venv "$VENV"
fi
rm -f "$STAMP"
# The editable install passes CMake settings with pip's -C, which pip 23.1
# brought; a venv of a distribution's Python may start with an older pip.
if ! "$VPY" -c 'import sys, pip; sys.exit(tuple(int(p) for p in pip.__version__.split(".")[:2]) < (23, 1))' 2>/dev/null; then
  "$VPY" -m pip install -q --disable-pip-version-check --upgrade "pip>=23.1"
fi
echo "viravev: installing the build requirements (requirements-build.txt)" >&2
"$VPY" -m pip install -q --disable-pip-version-check -r requirements-build.txt

# pip shows a build's output only when verbose, and then among its own: the
# log keeps all of it, the terminal gets the build's steps and "[k/N]" lines
# (a first build compiles a few hundred units), and the part that matters
# when it fails.
mkdir -p "$BUILD_DIR"
LOG="$BUILD_DIR/pip-install.log"
if [ -f "$BUILD_DIR/build.ninja" ]; then
  echo "viravev: building and installing into ${VENV#"$ROOT"/} (what changed; full output: ${LOG#"$ROOT"/})" >&2
else
  echo "viravev: first build, every unit (ccache keeps them for later clones; full output: ${LOG#"$ROOT"/})" >&2
fi
if ! "$VPY" -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
       -Cbuild-dir="$BUILD_DIR" -Ccmake.define.VIRAVEV_SANITIZE="$VIRAVEV_SANITIZE" -e . 2>&1 \
     | tee "$LOG" | show_build steps; then
  # The first error onwards (a compiler's, CMake's or pip's), else the end.
  awk '/^ *FAILED: |CMake Error|: (fatal )?error: |^ *error: / { f = 1 } f { sub(/^  /, ""); print }' "$LOG" \
    | head -n 150 > "$LOG.err"
  [ -s "$LOG.err" ] || tail -n 60 "$LOG" > "$LOG.err"
  cat "$LOG.err" >&2
  rm -f "$LOG.err"
  echo "viravev: the build failed; its full output: $LOG" >&2
  exit 1
fi
"$VPY" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])' > "$BUILD_DIR/.viravev-platlib"
stamp_key > "$STAMP"
