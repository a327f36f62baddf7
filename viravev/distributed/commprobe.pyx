"""Checks that this machine's MPI is the implementation and version the
distributed support was built against, and tells how to install it if not.
Run the check with `commprobe()`; importing the module runs nothing."""

import shutil
import subprocess
import sys

import os as _os
import re as _re
import select as _select
import signal as _signal
import sysconfig as _sysconfig
import time as _time

EXPECTED_MPI_VERSION = "4.1.2"
EXPECTED_MPI_IMPL = "mpich"


def detect_mpi_version():
    """The stripped version text of the first launcher that answers, or None.
    Launchers on the search path come first, then those beside the running
    interpreter (a venv's own launcher, with the venv not activated)."""
    tried = set()
    for path in _candidates():
        key = _os.path.normpath(path)
        if key in tried:
            continue
        tried.add(key)
        text = _launcher_version(path)
        if text is not None:
            return text.strip()
    return None


# A launcher is given this long to answer "--version", and at most this much
# of its output is read: one that hangs or prints without end counts as
# absent instead of hanging the check or filling memory.
_LAUNCHER_TIMEOUT = 30.0
_OUTPUT_LIMIT = 64 * 1024


def _interpreter_dirs():
    """Where the running interpreter's own scripts live."""
    dirs = []
    for d in (_sysconfig.get_path("scripts"), _os.path.dirname(sys.executable)):
        if d and d not in dirs:
            dirs.append(d)
    return dirs


def _candidates():
    """Launcher paths in the order they are tried: "mpirun" then "mpiexec" on
    the search path, then the same beside the interpreter."""
    for cmd in ("mpirun", "mpiexec"):
        path = shutil.which(cmd)
        if path:
            yield path
    beside = _os.pathsep.join(_interpreter_dirs())
    if beside:
        for cmd in ("mpirun", "mpiexec"):
            path = shutil.which(cmd, path=beside)
            if path:
                yield path


def _launcher_version(path):
    """What `path --version` prints on standard output, with control
    characters removed, or None when it cannot start, fails, outlives the
    time limit or prints more than the limit. Standard error is left to the
    console."""
    try:
        proc = subprocess.Popen([path, "--version"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, start_new_session=True)
    except Exception:
        return None
    deadline = _time.monotonic() + _LAUNCHER_TIMEOUT
    chunks = []
    size = 0
    ok = False
    try:
        fd = proc.stdout.fileno()
        while True:
            left = deadline - _time.monotonic()
            if left <= 0 or not _select.select([fd], [], [], left)[0]:
                break
            data = _os.read(fd, 65536)
            if not data:
                # Output closed: the launcher itself still has to exit, in time.
                ok = _exited_by(proc.pid, deadline)
                break
            size += len(data)
            if size > _OUTPUT_LIMIT:
                break
            chunks.append(data)
    except Exception:
        ok = False
    finally:
        # Whatever the launcher started lives in its session: end all of it
        # before the launcher is reaped (its id names the group until then),
        # so nothing is left holding our output streams.
        try:
            _os.killpg(proc.pid, _signal.SIGKILL)
        except OSError:
            pass
        proc.stdout.close()
        proc.wait()
    if not ok or proc.returncode != 0:
        return None
    return _printable(b"".join(chunks).decode("utf-8", "replace"))


def _exited_by(pid, deadline):
    """True once the child `pid` has exited (not reaped), False at the deadline."""
    while True:
        if _os.waitid(_os.P_PID, pid, _os.WEXITED | _os.WNOHANG | _os.WNOWAIT) is not None:
            return True
        if _time.monotonic() >= deadline:
            return False
        _time.sleep(0.005)


_LINE_BREAKS = _re.compile(r"\r\n?")
# C0 and C1 controls except tab and line feed, and the format characters
# that reorder or hide text on a terminal.
_CONTROLS = _re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u200b-\u200f\u202a-\u202e\u2066-\u2069]")


def _printable(text):
    return _CONTROLS.sub("", _LINE_BREAKS.sub("\n", text))


def verify_mpi_compatibility():
    """None when the MPI installation passes; otherwise prints what is wrong
    and how to install the expected MPI, and ends with exit status 1."""
    version = detect_mpi_version()
    if not version:
        print("No MPI environment detected. Please install MPICH first. "
              + str(EXPECTED_MPI_VERSION) + "。")
        print_install_help()
        sys.exit(1)
    if str(EXPECTED_MPI_IMPL).lower() not in version.lower():
        print("Warning: The detected MPI implementation is incompatible with the version used "
              "for compilation.：\n" + version)
        print("Expected：" + str(EXPECTED_MPI_IMPL) + " (version " + str(EXPECTED_MPI_VERSION)
              + ")")
        print_install_help()
        sys.exit(1)
    if str(EXPECTED_MPI_VERSION) not in version:
        print("MPI version mismatch (Detected: " + version + ", but required: "
              + str(EXPECTED_MPI_VERSION) + "）")
        print_install_help()
        sys.exit(1)
    return None


def print_install_help():
    """Prints how to install the expected MPI."""
    v = str(EXPECTED_MPI_VERSION)
    rule = "-" * 49
    print("\n"
          + "Please install MPICH " + v + " using one of the following methods:\n"
          + rule + "\n"
          + "Option 1 (Build from source):\n"
          + "wget https://www.mpich.org/static/downloads/" + v + "/mpich-" + v + ".tar.gz\n"
          + "tar -zxvf mpich-" + v + ".tar.gz\n"
          + "cd mpich-" + v + "\n"
          + "./configure --prefix=/usr/local/mpich\n"
          + "make -j$(nproc)\n"
          + "sudo make install\n"
          + "echo 'export PATH=\"/usr/local/mpich/bin:$PATH\"' >> ~/.bashrc\n"
          + "source ~/.bashrc\n"
          + "\n"
          + "Option 2 (Conda installation):\n"
          + "conda install -c conda-forge mpich=" + v + "\n"
          + rule + "\n")


def commprobe():
    """Runs the MPI check; any error inside it ends the process with exit
    status 1 after saying why."""
    try:
        verify_mpi_compatibility()
    except Exception as e:
        print("MPI not avaiable：", e)
        sys.exit(1)
    return None
