# Sourced by the scripts: the venv and build directory of this checkout.
# VIRAVEV_SANITIZE=address (AddressSanitizer with UndefinedBehaviorSanitizer)
# or thread selects an instrumented build with a venv and build directory of
# its own (docs/sanitizers.md), so the normal build is never touched by it.
VIRAVEV_SANITIZE="${VIRAVEV_SANITIZE:-}"
case "$VIRAVEV_SANITIZE" in
  "") VENV="$ROOT/.venv"; BUILD_DIR="$ROOT/build/cp311" ;;
  address | thread) VENV="$ROOT/.venv-$VIRAVEV_SANITIZE"; BUILD_DIR="$ROOT/build/cp311-$VIRAVEV_SANITIZE" ;;
  *) echo "VIRAVEV_SANITIZE must be address, thread or empty, not '$VIRAVEV_SANITIZE'" >&2; exit 2 ;;
esac
VPY="$VENV/bin/python"

# Everything that decides what pip would install, beside the sources CMake
# tracks: setup.sh goes through pip again when it changes.
stamp_key() {
  cat "$ROOT/pyproject.toml" "$ROOT/requirements-build.txt" "$ROOT/scripts/setup.sh" "$ROOT/scripts/env.sh" | cksum
  echo "$BUILD_DIR $VIRAVEV_SANITIZE"
}

# Whether two paths name one directory (a path through a symbolic link, or the
# physical path CMake records, names the same one as the path the scripts use).
same_dir() {
  [ "$1" = "$2" ] || { [ -d "$1" ] && [ "$1" -ef "$2" ]; }
}

# The directory a venv was made in: the interpreter that its console scripts
# start (pip's first line), else the target of the command that made it.
# Prints nothing when neither says.
venv_made_for() {
  local line=""
  if [ -f "$1/bin/pip" ]; then
    IFS= read -r line < "$1/bin/pip" || true
    case "$line" in
      "#!"/*/bin/python*) line="${line#\#!}"; echo "${line%/bin/*}"; return ;;
    esac
  fi
  # A path with spaces or too long for a "#!" line gets a shell trampoline
  # instead; the configuration still ends with the venv's path.
  [ -f "$1/pyvenv.cfg" ] && sed -n 's/^command = .* -m venv \(--*[a-z-]* \)*//p' "$1/pyvenv.cfg"
  return 0
}

# A checkout moved or copied after set-up keeps a venv whose console scripts
# (cython, cmake, pip) start the old path's interpreter, and a build directory
# whose cache names the old source and build paths, which CMake refuses. Both
# are made anew, said in one line on stderr. The build directory goes whole:
# every compile command in it carries the old absolute paths, so ninja would
# run all of them again anyway; ccache, keyed relative to the checkout
# (CCACHE_BASEDIR), is what keeps the compiled units.
recover_moved_checkout() {
  local old_venv="" old_src="" old_bin="" redo=() old=""
  if [ -d "$VENV" ]; then
    old_venv="$(venv_made_for "$VENV")"
    if [ -n "$old_venv" ] && ! same_dir "$old_venv" "$VENV"; then
      redo+=("a new ${VENV#"$ROOT"/}")
      old="${old_venv%/*}"
    else
      old_venv=""
    fi
  fi
  if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
    old_src="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")"
    old_bin="$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")"
    if { [ -n "$old_src" ] && ! same_dir "$old_src" "$ROOT"; } || { [ -n "$old_bin" ] && ! same_dir "$old_bin" "$BUILD_DIR"; }; then
      redo+=("a fresh ${BUILD_DIR#"$ROOT"/}")
      old="${old_src:-${old_bin%/build/*}}"
    else
      old_src=""; old_bin=""
    fi
  fi
  [ "${#redo[@]}" -gt 0 ] || return 0
  local what="${redo[0]}"
  [ "${#redo[@]}" -eq 1 ] || what="$what and ${redo[1]}"
  echo "viravev: the set-up in this checkout was made for $old (moved or copied since): making $what" >&2
  [ -z "$old_venv" ] || rm -rf "$VENV"
  [ -z "$old_src$old_bin" ] || rm -rf "$BUILD_DIR"
}

# The test command runs pytest from the checkout's root; the paths in its
# arguments are meant from where the user stands ($PWD). Rewritten, relative
# to the root: an argument that is an existing path or a node id of one
# (tests/x.py::test_a[1]), and the value of a path option (--ignore,
# --deselect, --basetemp, ...; "--opt value" or "--opt=value"). The values of
# pytest's other options stay as given (-k core, -m mpi, -p no:cacheprovider,
# -rA), and so does everything when the user stands at the root. Prints the
# arguments separated by NUL bytes.
PYTEST_PATH_OPTIONS=" --ignore --ignore-glob --deselect --basetemp --rootdir --confcutdir --junitxml --junit-xml --log-file --config-file -c "
PYTEST_VALUE_OPTIONS=" -k -m -p -o -W -r --tb --maxfail --durations --durations-min --color --code-highlight --capture --import-mode --log-level --log-format --log-date-format --log-cli-level --log-cli-format --log-cli-date-format --log-file-level --log-file-format --log-file-date-format --log-file-mode --assert --show-capture --junit-prefix --override-ini --pythonwarnings --verbosity --doctest-glob --doctest-report --pastebin --report-log "
pytest_args_from_here() {
  local arg next="" opt flags i
  if same_dir "$PWD" "$ROOT"; then
    [ "$#" -eq 0 ] || printf '%s\0' "$@"
    return 0
  fi
  for arg in "$@"; do
    case "$next" in
      path) printf '%s\0' "$(path_from_here "$arg")"; next=""; continue ;;
      value) printf '%s\0' "$arg"; next=""; continue ;;
      rest) ;;
      *)
        case "$arg" in
          --) next=rest ;;
          --*=*)
            opt="${arg%%=*}"
            if [ "${PYTEST_PATH_OPTIONS#* "$opt" }" != "$PYTEST_PATH_OPTIONS" ]; then
              arg="$opt=$(path_from_here "${arg#*=}")"
            fi ;;
          --*)
            if [ "${PYTEST_PATH_OPTIONS#* "$arg" }" != "$PYTEST_PATH_OPTIONS" ]; then next=path
            elif [ "${PYTEST_VALUE_OPTIONS#* "$arg" }" != "$PYTEST_VALUE_OPTIONS" ]; then next=value
            fi ;;
          -?*)
            # Short options cluster (-xk name): the first one that takes a
            # value takes the rest of the cluster, or the next argument.
            flags="${arg#-}"
            for (( i = 0; i < ${#flags}; i++ )); do
              opt="-${flags:i:1}"
              if [ "${PYTEST_PATH_OPTIONS#* "$opt" }" != "$PYTEST_PATH_OPTIONS" ] \
                 || [ "${PYTEST_VALUE_OPTIONS#* "$opt" }" != "$PYTEST_VALUE_OPTIONS" ]; then
                if [ "$i" -eq $(( ${#flags} - 1 )) ]; then
                  if [ "${PYTEST_PATH_OPTIONS#* "$opt" }" != "$PYTEST_PATH_OPTIONS" ]; then next=path; else next=value; fi
                fi
                break
              fi
            done
            printf '%s\0' "$arg"; continue ;;
        esac ;;
    esac
    if [ "${arg#-}" = "$arg" ] || [ "$next" = rest ]; then
      [ ! -e "${arg%%::*}" ] || arg="$(path_from_here "$arg")"
    fi
    printf '%s\0' "$arg"
  done
}

# pytest runs quiet (-q): a dot a test, then the closing "N passed" line that
# a reader of the run, and CI, look for. One -q more (the user's own -q on top
# of this script's) and pytest drops that line, so the verbosity never ends
# below -1, whatever the user adds: given the arguments meant for pytest,
# prints them NUL-separated behind this script's -q, except that where -q,
# -qq, --quiet or --verbosity=N would end below -1, the script's -q is left
# out, a -v... is put first in its place, or the user's last --verbosity
# value is raised, by as much as it takes. PYTEST_ADDOPTS, which pytest reads
# before the command line, is counted as well. More verbose is left alone.
pytest_args_keeping_summary() {
  local addopts=() tokens=() first i arg next="" rest="" flags j opt value level=0 set_at=-1 set_joined=0 short
  [ -z "${PYTEST_ADDOPTS:-}" ] || read -ra addopts <<< "$PYTEST_ADDOPTS"
  tokens=("${addopts[@]}" -q "$@")
  first=$(( ${#addopts[@]} + 1 ))   # the first of the user's arguments
  for (( i = 0; i < ${#tokens[@]}; i++ )); do
    arg="${tokens[i]}"
    if [ -n "$rest" ]; then continue; fi
    case "$next" in
      value) next=""; continue ;;
      verbosity) next=""
        if value="$(verbosity_number "$arg")"; then level="$value"; set_at=$i; set_joined=0; fi
        continue ;;
    esac
    case "$arg" in
      --) rest=1 ;;
      --verbose) level=$(( level + 1 )) ;;
      --quiet) level=$(( level - 1 )) ;;
      --verbosity=*)
        if value="$(verbosity_number "${arg#*=}")"; then level="$value"; set_at=$i; set_joined=1; fi ;;
      --verbosity) next=verbosity ;;
      --*=*) ;;
      --*)
        if [ "${PYTEST_PATH_OPTIONS#* "$arg" }" != "$PYTEST_PATH_OPTIONS" ] \
           || [ "${PYTEST_VALUE_OPTIONS#* "$arg" }" != "$PYTEST_VALUE_OPTIONS" ]; then next=value; fi ;;
      -?*)
        # a cluster (-xq, -vvq): the first option that takes a value takes
        # the rest of it (-kq selects "q"), or the next argument
        flags="${arg#-}"
        for (( j = 0; j < ${#flags}; j++ )); do
          opt="-${flags:j:1}"
          case "$opt" in
            -q) level=$(( level - 1 )) ;;
            -v) level=$(( level + 1 )) ;;
            *)
              if [ "${PYTEST_PATH_OPTIONS#* "$opt" }" != "$PYTEST_PATH_OPTIONS" ] \
                 || [ "${PYTEST_VALUE_OPTIONS#* "$opt" }" != "$PYTEST_VALUE_OPTIONS" ]; then
                [ "$j" -lt $(( ${#flags} - 1 )) ] || next=value
                break
              fi ;;
          esac
        done ;;
    esac
  done
  short=$(( -1 - level ))   # how far the run would end below -1
  if [ "$short" -gt 0 ] && [ "$set_at" -ge "$first" ]; then
    # the user's own --verbosity sets the level last: raise its value
    value="$(verbosity_number "${tokens[set_at]#--verbosity=}")"
    if [ "$set_joined" = 1 ]; then tokens[set_at]="--verbosity=$(( value + short ))"
    else tokens[set_at]="$(( value + short ))"; fi
    short=0
  fi
  if [ "$short" -le 0 ]; then
    printf '%s\0' "${tokens[@]:first-1}"
  else
    # in the script's -q's place (after PYTEST_ADDOPTS), short - 1 steps up
    if [ "$short" -gt 1 ]; then
      flags="-"
      for (( j = 1; j < short; j++ )); do flags="${flags}v"; done
      printf '%s\0' "$flags"
    fi
    [ "$#" -eq 0 ] || printf '%s\0' "${tokens[@]:first}"
  fi
}

# The integer pytest reads from a --verbosity value (int(): an optional sign,
# decimal digits, surrounding blanks); fails for anything else, which pytest
# refuses itself.
verbosity_number() {
  local text="${1#"${1%%[![:space:]]*}"}" sign=""
  text="${text%"${text##*[![:space:]]}"}"
  case "$text" in -*) sign=-; text="${text#-}" ;; +*) text="${text#+}" ;; esac
  [[ "$text" =~ ^[0-9]{1,9}$ ]] || return 1
  echo "$sign$(( 10#$text ))"
}

# A path or node id given from $PWD, relative to the checkout's root (node ids
# in --deselect are matched as pytest writes them, from the root). Absolute
# paths stay as they are.
path_from_here() {
  local path="${1%%::*}" rest=""
  [ "$path" = "$1" ] || rest="::${1#*::}"
  case "$path" in
    /*) printf '%s' "$1" ;;
    *) printf '%s%s' "$(realpath -ms --relative-to="$ROOT" "$PWD/$path")" "$rest" ;;
  esac
}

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
      # Findings of UndefinedBehaviorSanitizer end the process (the build
      # makes them fatal); where they came from is worth the stack.
      echo "UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}"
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
    address) echo "ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1}"; echo "UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}" ;;
    thread) echo "TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$ROOT/scripts/tsan.supp:die_after_fork=0:allocator_may_return_null=1}" ;;
  esac
}
