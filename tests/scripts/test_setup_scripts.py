"""The set-up scripts (scripts/*.sh) on small fake checkouts: the scripts are
copied into a temporary directory with a venv and a build directory whose
python and cmake are stand-ins, so nothing is built or installed here."""
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(REPO, "scripts")
COPIED = ["pyproject.toml", "requirements-build.txt", "requirements-test.txt", "requirements-demo.txt"]

pytestmark = pytest.mark.skipif(shutil.which("bash") is None or not os.path.isfile(os.path.join(SCRIPTS, "env.sh")),
                                reason="needs bash and the checkout's scripts")

# The sanitizer settings of the run that executes these tests must not pick
# the fake checkout's venv and build directory.
CLEAN_ENV = {k: v for k, v in os.environ.items()
             if k not in ("VIRAVEV_SANITIZE", "VIRAVEV_FULL_INSTALL", "VIRAVEV_CTEST", "LD_PRELOAD")}


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def fake_venv(venv, made_for, with_pip=True):
    """A venv as `python -m venv` leaves it, made at `made_for`."""
    write(os.path.join(venv, "pyvenv.cfg"),
          f"home = /usr/bin\nversion = 3.11.7\ncommand = /usr/bin/python3.11 -m venv {made_for}\n")
    if with_pip:
        write(os.path.join(venv, "bin", "pip"), f"#!{made_for}/bin/python3.11\nimport sys\n", 0o755)


def fake_build(build, source, binary):
    write(os.path.join(build, "CMakeCache.txt"),
          f"CMAKE_CACHEFILE_DIR:INTERNAL={binary}\nCMAKE_HOME_DIRECTORY:INTERNAL={source}\n")
    write(os.path.join(build, "deruzudo", "unit.cpp.o"), "")


def bash(root, script, *args, cwd=None, env=None):
    """Runs `script` in bash with the checkout's env.sh sourced for `root`."""
    return subprocess.run(["bash", "-c", f'set -euo pipefail; ROOT="$1"; shift; . "$ROOT/scripts/env.sh"; {script}',
                           "bash", str(root), *args],
                          cwd=cwd or root, env=env or CLEAN_ENV, capture_output=True, text=True)


@pytest.fixture
def checkout(tmp_path):
    root = tmp_path / "checkout"
    shutil.copytree(SCRIPTS, root / "scripts")
    for name in COPIED:
        shutil.copy(os.path.join(REPO, name), root / name)
    return root


# --- a checkout moved or copied after set-up ---------------------------------

@pytest.mark.parametrize("venv_from, venv_pip, build_from, redone", [
    # (where the venv was made, whether it has pip's console script, where
    # the build directory was configured, what is made anew)
    ("old", True, "old", "a new .venv and a fresh build/cp311"),
    ("old", False, None, "a new .venv"),          # the venv's own configuration alone tells
    (None, True, "old", "a fresh build/cp311"),
    ("copy", True, "copy", "a new .venv and a fresh build/cp311"),   # the old checkout is still there
    ("here", True, "here", None),
    ("link", True, "link", None),                 # set up through a symbolic link to this checkout
    ("here", True, None, None),
])
def test_moved_checkout_is_noticed_in_one_line_and_made_anew(tmp_path, checkout, venv_from, venv_pip, build_from, redone):
    (tmp_path / "copy").mkdir()
    os.symlink(checkout, tmp_path / "link")
    places = {"old": str(tmp_path / "gone"), "copy": str(tmp_path / "copy"), "here": str(checkout),
              "link": str(tmp_path / "link")}
    venv, build = checkout / ".venv", checkout / "build" / "cp311"
    if venv_from:
        fake_venv(venv, places[venv_from] + "/.venv", with_pip=venv_pip)
    if build_from:
        fake_build(build, places[build_from], places[build_from] + "/build/cp311")
    r = bash(checkout, "recover_moved_checkout")
    assert r.returncode == 0, r.stderr
    if redone is None:
        assert r.stderr == ""
        assert venv.exists() == bool(venv_from) and build.exists() == bool(build_from)
        return
    assert len(r.stderr.splitlines()) == 1, r.stderr
    assert places[venv_from or build_from] in r.stderr
    assert r.stderr.rstrip().endswith("making " + redone)
    assert venv.exists() == (venv_from is not None and ".venv" not in redone)
    assert build.exists() == (build_from is not None and "build/cp311" not in redone)


def test_moved_build_directory_of_a_sanitizer_build(checkout, tmp_path):
    # Each sanitizer has a venv and build directory of its own; they are
    # checked under the same rule.
    fake_build(checkout / "build" / "cp311-address", str(tmp_path / "gone"), str(tmp_path / "gone/build/cp311-address"))
    fake_build(checkout / "build" / "cp311", str(checkout), str(checkout / "build/cp311"))
    env = dict(CLEAN_ENV, VIRAVEV_SANITIZE="address")
    r = bash(checkout, "recover_moved_checkout", env=env)
    assert r.returncode == 0 and "build/cp311-address" in r.stderr
    assert not (checkout / "build" / "cp311-address").exists()
    assert (checkout / "build" / "cp311" / "CMakeCache.txt").exists()


# --- paths given from a subfolder ----------------------------------------------

@pytest.mark.parametrize("where, args, expected", [
    ("tests", ["package/test_x.py"], ["tests/package/test_x.py"]),
    ("tests/package", ["test_x.py::test_a[1::2]", "-x"], ["tests/package/test_x.py::test_a[1::2]", "-x"]),
    ("tests/package", ["../core", "."], ["tests/core", "tests/package"]),
    ("tests", ["dir with space/test_y.py"], ["tests/dir with space/test_y.py"]),
    # option values that happen to name a folder here stay as given
    ("tests", ["-k", "core", "-m", "core", "-p", "no:cacheprovider", "-rA", "-xk", "core"],
     ["-k", "core", "-m", "core", "-p", "no:cacheprovider", "-rA", "-xk", "core"]),
    # path options, separate or joined; --deselect is matched against node
    # ids, which pytest writes from the root
    ("tests", ["--ignore=core", "--deselect", "package/test_x.py::test_a", "--basetemp", "tmp"],
     ["--ignore=tests/core", "--deselect", "tests/package/test_x.py::test_a", "--basetemp", "tests/tmp"]),
    ("tests", ["--", "core"], ["--", "tests/core"]),
    ("tests", ["/abs/test_z.py", "missing.py"], ["/abs/test_z.py", "missing.py"]),
    # from the root everything passes through as typed
    (".", ["./tests/core", "-k", "tests"], ["./tests/core", "-k", "tests"]),
])
def test_pytest_paths_are_taken_from_where_the_user_stands(checkout, where, args, expected):
    for d in ("tests/core", "tests/package", "tests/dir with space"):
        (checkout / d).mkdir(parents=True)
    (checkout / "tests/package/test_x.py").write_text("")
    (checkout / "tests/dir with space/test_y.py").write_text("")
    r = bash(checkout, 'pytest_args_from_here "$@"', *args, cwd=checkout / where)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\0")[:-1] == expected


# --- pytest's closing line ------------------------------------------------------

# (PYTEST_ADDOPTS, the user's arguments, what pytest is given): the script's
# own -q, one step quieter than pytest's default, stays unless the user's
# arguments would take pytest below -1, where it drops its closing
# "N passed" line; then the -q goes, a -v... takes its place, or the user's
# last --verbosity is raised.
QUIET_ROWS = [
    ("", [], ["-q"]),
    ("", ["-q"], ["-q"]),
    ("", ["--quiet", "-x"], ["--quiet", "-x"]),
    ("", ["-xq"], ["-xq"]),
    ("", ["-qq"], ["-v", "-qq"]),
    ("", ["-q", "-q", "-q", "-q"], ["-vvv", "-q", "-q", "-q", "-q"]),
    ("", ["-v"], ["-q", "-v"]),
    ("", ["-vq"], ["-q", "-vq"]),
    # option values are no flags: -kq selects "q", -rq reports "q"
    ("", ["-kq", "-rq", "--junit-prefix=-q"], ["-q", "-kq", "-rq", "--junit-prefix=-q"]),
    ("", ["--verbosity=-2"], ["-q", "--verbosity=-1"]),
    ("", ["--verbosity", "-3", "-q"], ["-q", "--verbosity", "0", "-q"]),
    ("", ["-qq", "--verbosity=1"], ["-q", "-qq", "--verbosity=1"]),
    ("", ["--", "-q"], ["-q", "--", "-q"]),           # a path after --
    ("-q", [], []),
    ("-q", ["-x"], ["-x"]),
    ("--verbosity=-5", ["-x"], ["-vvvv", "-x"]),
    ("-v", ["-q"], ["-q", "-q"]),
]


@pytest.mark.parametrize("addopts, args, expected", QUIET_ROWS,
                         ids=[f"{a} | {' '.join(u)}" for a, u, _ in QUIET_ROWS])
def test_pytest_keeps_its_closing_line_whatever_the_user_adds(checkout, tmp_path, addopts, args, expected):
    env = dict(CLEAN_ENV, PYTEST_ADDOPTS=addopts)
    r = bash(checkout, 'pytest_args_keeping_summary "$@"', *args, env=env)
    assert r.returncode == 0, r.stderr
    given = r.stdout.split("\0")[:-1]
    assert given == expected
    if "--" in args:
        return
    # and pytest itself, given these arguments, closes with the count
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    (tmp_path / "test_quiet.py").write_text("def test_quiet():\n    pass\n")
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *given, "test_quiet.py"],
                         cwd=tmp_path, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(r"\b1 passed\b", run.stdout.strip().splitlines()[-1]), run.stdout


# --- warm runs: standard output belongs to the program ------------------------

FAKE_PYTHON = textwrap.dedent("""\
    #!/usr/bin/env bash
    # Stands in for the venv's python: pytest reports where it runs and its
    # arguments; pip installs nothing; a script run (the demonstration)
    # reports the signals it starts with blocked; the other checks find
    # nothing to do.
    case "$1" in
      -m) [ "$2" = pytest ] || exit 0; shift 2; { pwd; printf '%s\\n' "$@"; } > "$FAKE_OUT"; echo "1 passed" ;;
      *.py) grep '^SigBlk:' /proc/$$/status > "$FAKE_OUT"; exit 0 ;;
      *) exit 1 ;;
    esac
""")

FAKE_CMAKE = textwrap.dedent("""\
    #!/usr/bin/env bash
    # Stands in for the build's cmake: --build prints $FAKE_BUILD as ninja
    # would and exits with $FAKE_BUILD_RC; with $FAKE_SIGNAL set, it first
    # sends that signal to its whole process group, as a terminal's Ctrl-C.
    [ "$1" = --build ] || exit 0
    [ -z "${FAKE_SIGNAL:-}" ] || kill -s "$FAKE_SIGNAL" 0
    printf '%b' "$FAKE_BUILD"
    exit "${FAKE_BUILD_RC:-0}"
""")


@pytest.fixture
def set_up(checkout):
    """The fake checkout as the scripts leave it after a first run."""
    venv, build = checkout / ".venv", checkout / "build" / "cp311"
    fake_venv(venv, str(venv))
    write(str(venv / "bin" / "python"), FAKE_PYTHON, 0o755)
    write(str(checkout / "fake-cmake"), FAKE_CMAKE, 0o755)
    write(str(build / "CMakeCache.txt"),
          f"CMAKE_CACHEFILE_DIR:INTERNAL={build}\nCMAKE_HOME_DIRECTORY:INTERNAL={checkout}\n"
          f"CMAKE_COMMAND:INTERNAL={checkout}/fake-cmake\n")
    write(str(build / "build.ninja"), "")
    write(str(build / ".viravev-platlib"), str(venv / "lib"))
    r = bash(checkout, 'stamp_key > "$VENV/.viravev-installed"')
    assert r.returncode == 0, r.stderr
    return checkout


NO_WORK = r"[0/2] Re-checking globbed directories...\nninja: no work to do.\n"
REBUILT = (r"[0/3] Re-checking globbed directories...\n[1/3] Building CXX object deruzudo/a.cpp.o\n"
           r"a.cpp:1:2: warning: unused variable 'x'\n[2/3] Linking CXX shared library deruzudo/libderuzudo.so\n")
FAILED = r"[1/2] Building CXX object deruzudo/a.cpp.o\nFAILED: deruzudo/a.cpp.o\na.cpp:1:2: error: 'y' was not declared\n"


@pytest.mark.parametrize("build_output, rc, shown", [
    (NO_WORK, 0, []),
    (REBUILT, 0, ["[1/3] Building CXX object deruzudo/a.cpp.o", "a.cpp:1:2: warning: unused variable 'x'",
                  "[2/3] Linking CXX shared library deruzudo/libderuzudo.so"]),
    (FAILED, 1, ["[1/2] Building CXX object deruzudo/a.cpp.o", "FAILED: deruzudo/a.cpp.o",
                 "a.cpp:1:2: error: 'y' was not declared"]),
], ids=["nothing to do", "rebuilt", "failed"])
def test_warm_build_keeps_standard_output_clean(set_up, build_output, rc, shown):
    env = dict(CLEAN_ENV, FAKE_BUILD=build_output, FAKE_BUILD_RC=str(rc))
    r = subprocess.run([str(set_up / "scripts" / "setup.sh")], cwd=set_up, env=env, capture_output=True, text=True)
    assert (r.returncode != 0) == bool(rc)
    assert r.stdout == ""
    assert r.stderr.splitlines() == shown


@pytest.mark.parametrize("signame, status, line", [
    ("INT", 130, "interrupted before the first step; no plot saved"),
    ("TERM", 143, "terminated before the first step; no plot saved"),
])
def test_demo_stopped_while_the_install_is_checked_says_so_in_one_line(set_up, signame, status, line):
    env = dict(CLEAN_ENV, FAKE_BUILD=NO_WORK, FAKE_SIGNAL=signame)
    # a process group of its own, as a terminal's foreground job, with
    # SIGINT's default action (a test run may have been started without)
    r = subprocess.run([str(set_up / "scripts" / "demo.sh")], cwd=set_up, env=env, capture_output=True, text=True,
                       timeout=60, start_new_session=True,
                       preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert r.returncode == status, r.stderr
    assert r.stdout == line + "\n"
    assert r.stderr == ""


def test_demo_starts_the_interpreter_with_its_signals_blocked(set_up, tmp_path):
    # until the demonstration's own handlers are set, a signal waits
    if subprocess.run(["env", "--block-signal=INT", "true"], capture_output=True).returncode != 0:
        pytest.skip("this env cannot block signals")
    out = tmp_path / "mask"
    env = dict(CLEAN_ENV, FAKE_BUILD=NO_WORK, FAKE_OUT=str(out))
    r = subprocess.run([str(set_up / "scripts" / "demo.sh")], cwd=set_up, env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    mask = int(out.read_text().split()[1], 16)
    assert mask & (1 << (signal.SIGINT - 1)) and mask & (1 << (signal.SIGTERM - 1))


def test_test_command_from_a_subfolder_runs_pytest_at_the_root_on_the_named_file(set_up, tmp_path):
    (set_up / "tests" / "package").mkdir(parents=True)
    (set_up / "tests" / "package" / "test_x.py").write_text("")
    out = tmp_path / "pytest-call"
    env = dict(CLEAN_ENV, FAKE_BUILD=NO_WORK, FAKE_OUT=str(out), VIRAVEV_CTEST="0")
    r = subprocess.run(["../../scripts/test.sh", "test_x.py::test_a", "-k", "package"],
                       cwd=set_up / "tests" / "package", env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "1 passed\n"
    assert out.read_text().splitlines() == [str(set_up), "-q", "tests/package/test_x.py::test_a", "-k", "package"]


def test_test_command_adds_no_quiet_level_to_the_users(set_up, tmp_path):
    out = tmp_path / "pytest-call"
    env = dict(CLEAN_ENV, FAKE_BUILD=NO_WORK, FAKE_OUT=str(out), VIRAVEV_CTEST="0", PYTEST_ADDOPTS="")
    r = subprocess.run(["scripts/test.sh", "-q", "-k", "q"], cwd=set_up, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert out.read_text().splitlines() == [str(set_up), "-q", "-k", "q"]


@pytest.mark.parametrize("script", ["setup.sh", "test.sh", "demo.sh"])
def test_unknown_sanitizer_is_refused_in_one_line_before_anything_is_made(checkout, script):
    env = dict(CLEAN_ENV, VIRAVEV_SANITIZE="memory")
    r = subprocess.run([str(checkout / "scripts" / script)], cwd=checkout, env=env, capture_output=True, text=True)
    assert r.returncode == 2
    assert r.stderr.splitlines() == ["VIRAVEV_SANITIZE must be address, thread or empty, not 'memory'"]
    assert r.stdout == ""
    assert sorted(os.listdir(checkout)) == sorted(["scripts", *COPIED])
