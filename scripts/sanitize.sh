#!/usr/bin/env bash
# Runs the engine's C++ tests and the Python autograd tests (custom functions,
# backward, post-accumulate hooks) under a sanitizer:
#   scripts/sanitize.sh address|thread
# Only the engine, the autograd bridge, the thread pool and the tensor core are
# instrumented (every other object comes from ccache of the normal build); the
# runtime is preloaded into the uninstrumented interpreter. Needs ./scripts/setup.sh first.
set -euo pipefail
KIND=${1:?address or thread}
case "$KIND" in address | thread) ;; *) echo "address or thread" >&2; exit 2 ;; esac
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
B="$ROOT/build/san-$KIND"
LAUNCHER="$B.launcher.sh"
mkdir -p "$B"
cat > "$LAUNCHER" <<LAUNCH
#!/bin/bash
extra=()
for a in "\$@"; do
  case "\$a" in
    */src/autograd/*.cpp|*/autograd_bridge/*.cpp|*/tests/test_autograd.cpp|*/src/parallel.cpp|*/src/tensor.cpp)
      extra=(-fsanitize=$KIND -g -fno-omit-frame-pointer);;
  esac
done
exec ccache "\$@" "\${extra[@]}"
LAUNCH
chmod +x "$LAUNCHER"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
cmake -S "$ROOT" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$ROOT/.venv/bin/python" \
  -Dpybind11_DIR="$("$ROOT/.venv/bin/python" -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
  -DCCACHE_PROGRAM="$LAUNCHER" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=$KIND" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$KIND" -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=$KIND" >/dev/null
ninja -C "$B" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-2}" deruzudo_test_autograd _core _testing >/dev/null

PKG="$B/pkg"
rm -rf "$PKG" && mkdir -p "$PKG/viravev"
cp -r "$ROOT"/viravev/*.py "$ROOT/viravev/autograd" "$PKG/viravev/"
ln -s "$B"/core/_core*.so "$B"/core/_testing*.so "$B/deruzudo/libderuzudo.so" "$PKG/viravev/"
# libstdc++ is preloaded too, so that the runtime can intercept C++ throws.
if [ "$KIND" = address ]; then RUNTIME=libasan.so; else RUNTIME=libtsan.so; fi
PRELOAD="$(g++ -print-file-name=$RUNTIME) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS="die_after_fork=0"
"$B/deruzudo/deruzudo_test_autograd"
cd "$ROOT/tests"
LD_PRELOAD="$PRELOAD" PYTHONPATH="$PKG:$ROOT/.venv/lib/python3.11/site-packages" python3.11 -m pytest -q \
  -p no:cacheprovider test_custom_function.py test_autograd_backward.py test_post_accumulate_hooks.py -k "not colour"
