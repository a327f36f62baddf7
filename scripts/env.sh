# Sourced by the scripts: the venv and build directory of this checkout.
# VIRAVEV_SANITIZE=address or thread selects an instrumented build with a venv
# and build directory of its own (docs/sanitizers.md), so the normal build is
# never touched by it.
VIRAVEV_SANITIZE="${VIRAVEV_SANITIZE:-}"
case "$VIRAVEV_SANITIZE" in
  "") VENV="$ROOT/.venv"; BUILD_DIR="$ROOT/build/cp311" ;;
  address | thread) VENV="$ROOT/.venv-$VIRAVEV_SANITIZE"; BUILD_DIR="$ROOT/build/cp311-$VIRAVEV_SANITIZE" ;;
  *) echo "VIRAVEV_SANITIZE must be address, thread or empty, not '$VIRAVEV_SANITIZE'" >&2; exit 2 ;;
esac
VPY="$VENV/bin/python"

# The runtime a Python process needs preloaded to load instrumented modules
# (the interpreter itself is not instrumented), and its options. libstdc++ is
# preloaded with it: the runtime looks up the C++ exception entry points once
# at start-up, and the interpreter does not link libstdc++ itself.
sanitizer_env() {
  case "$VIRAVEV_SANITIZE" in
    address)
      echo "LD_PRELOAD=$(${CXX:-c++} -print-file-name=libasan.so):$(${CXX:-c++} -print-file-name=libstdc++.so)"
      # Python's allocator keeps memory until exit by design: leak reports of
      # the interpreter say nothing about the core library. A refused
      # allocation must come back as a null pointer (the core turns it into
      # "cannot allocate N bytes"), not end the process.
      echo "ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1}"
      ;;
    thread)
      echo "LD_PRELOAD=$(${CXX:-c++} -print-file-name=libtsan.so):$(${CXX:-c++} -print-file-name=libstdc++.so)"
      echo "TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$ROOT/scripts/tsan.supp:die_after_fork=0:allocator_may_return_null=1}"
      echo "VIRAVEV_TSAN=1"
      ;;
  esac
}

# The same for the C++ tests, which are instrumented executables themselves:
# leak detection stays on.
ctest_sanitizer_env() {
  case "$VIRAVEV_SANITIZE" in
    address) echo "ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1}" ;;
    thread) echo "TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$ROOT/scripts/tsan.supp:die_after_fork=0:allocator_may_return_null=1}" ;;
  esac
}
