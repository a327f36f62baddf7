"""The MPI installation check with fake launchers on a private search path,
and once for real against this environment's launcher."""
import os
import subprocess
import sys
import sysconfig

import pytest

from viravev.distributed import commprobe as C

HELP = """
Please install MPICH {v} using one of the following methods:
-------------------------------------------------
Option 1 (Build from source):
wget https://www.mpich.org/static/downloads/{v}/mpich-{v}.tar.gz
tar -zxvf mpich-{v}.tar.gz
cd mpich-{v}
./configure --prefix=/usr/local/mpich
make -j$(nproc)
sudo make install
echo 'export PATH="/usr/local/mpich/bin:$PATH"' >> ~/.bashrc
source ~/.bashrc

Option 2 (Conda installation):
conda install -c conda-forge mpich={v}
-------------------------------------------------

"""

ABSENT = "No MPI environment detected. Please install MPICH first. 4.1.2。\n"
HYDRA = "HYDRA build details:\n    Version:  4.1.2\n    Configure options: '--prefix=/mpich'"


@pytest.fixture
def launchers(tmp_path, monkeypatch):
    """launchers(mpirun=(text, status, to_stderr), mpiexec=..., beside=...):
    fake launchers that leave a marker file when run. Those named by
    `beside` (a dict of the same form) stand beside the interpreter, the
    others alone on the search path; the real interpreter's directory is
    never searched."""
    def write(folder, specs):
        folder.mkdir(exist_ok=True)
        for name, (text, status, to_stderr) in specs.items():
            script = folder / name
            redirect = " >&2" if to_stderr else ""
            # Shell built-ins only: the search path holds nothing else.
            script.write_text(f"#!/bin/sh\n: > '{tmp_path}/{folder.name}-{name}.ran'\n"
                              f"printf '%s\\n' '{text}'{redirect}\nexit {status}\n")
            script.chmod(0o755)

    def make(beside=None, **specs):
        write(tmp_path / "path", specs)
        write(tmp_path / "beside", beside or {})
        monkeypatch.setenv("PATH", str(tmp_path / "path"))
        monkeypatch.setattr(C, "_interpreter_dirs", lambda: [str(tmp_path / "beside")])
        return lambda name, where="path": (tmp_path / f"{where}-{name}.ran").exists()
    return make


def run_check(fn, capsys):
    try:
        fn()
        code = None
    except SystemExit as e:
        code = e.code
    return code, capsys.readouterr().out


@pytest.mark.parametrize("specs, ran, code, out", [
    # mpirun answers: mpiexec is never run.
    (dict(mpirun=("MPICH Version: 4.1.2", 0, False), mpiexec=("x", 0, False)), ["mpirun"], None, ""),
    (dict(mpirun=(HYDRA, 0, False)), ["mpirun"], None, ""),
    (dict(mpiexec=("mpich 4.1.2", 0, False)), ["mpiexec"], None, ""),
    # A failing mpirun moves on to mpiexec.
    (dict(mpirun=("MPICH 4.1.2", 1, False), mpiexec=("Mpich 4.1.2", 0, False)),
     ["mpirun", "mpiexec"], None, ""),
    (dict(mpirun=("mpich 4.1.20", 0, False)), ["mpirun"], None, ""),
    # Only standard error: an empty answer decides, mpiexec is not tried.
    (dict(mpirun=("MPICH 4.1.2", 0, True), mpiexec=("MPICH 4.1.2", 0, False)), ["mpirun"], 1,
     ABSENT + HELP.format(v="4.1.2")),
    (dict(mpirun=("x", 2, False), mpiexec=("x", 3, False)), ["mpirun", "mpiexec"], 1,
     ABSENT + HELP.format(v="4.1.2")),
    ({}, [], 1, ABSENT + HELP.format(v="4.1.2")),
    (dict(mpirun=("Open MPI 4.1.2", 0, False)), ["mpirun"], 1,
     "Warning: The detected MPI implementation is incompatible with the version used for "
     "compilation.：\nOpen MPI 4.1.2\nExpected：mpich (version 4.1.2)\n" + HELP.format(v="4.1.2")),
    (dict(mpirun=("MPICH Version: 4.0.2", 0, False)), ["mpirun"], 1,
     "MPI version mismatch (Detected: MPICH Version: 4.0.2, but required: 4.1.2）\n"
     + HELP.format(v="4.1.2")),
])
@pytest.mark.parametrize("entry", ["verify_mpi_compatibility", "commprobe"])
def test_fake_launchers(launchers, capsys, specs, ran, code, out, entry):
    was_run = launchers(**specs)
    got_code, got_out = run_check(getattr(C, entry), capsys)
    assert (got_code, got_out) == (code, out)
    assert [n for n in ("mpirun", "mpiexec") if was_run(n)] == ran


def test_detect_returns_stripped_text(launchers):
    launchers(mpirun=("  MPICH 4.1.2  ", 0, False))
    assert C.detect_mpi_version() == "MPICH 4.1.2"
    launchers(mpirun=("", 0, False))
    assert C.detect_mpi_version() == ""


def test_expected_version_read_at_each_use(launchers, capsys, monkeypatch):
    launchers(mpirun=("MPICH 4.1.2", 0, False))
    monkeypatch.setattr(C, "EXPECTED_MPI_VERSION", "4.2.0")
    code, out = run_check(C.verify_mpi_compatibility, capsys)
    assert code == 1
    assert out == ("MPI version mismatch (Detected: MPICH 4.1.2, but required: 4.2.0）\n"
                   + HELP.format(v="4.2.0"))
    assert out.count("4.2.0") == 7
    monkeypatch.setattr(C, "EXPECTED_MPI_IMPL", "openmpi")
    code, out = run_check(C.verify_mpi_compatibility, capsys)
    assert out.splitlines()[2] == "Expected：openmpi (version 4.2.0)"


def test_help_alone(capsys):
    assert C.print_install_help() is None
    assert capsys.readouterr().out == HELP.format(v="4.1.2")


@pytest.mark.parametrize("specs, beside, ran, code", [
    # The search path decides before the interpreter's directory is looked at.
    (dict(mpirun=("MPICH 4.1.2", 0, False)), dict(mpiexec=("Open MPI", 0, False)),
     [("mpirun", "path")], None),
    (dict(mpirun=("Open MPI 4.1.2", 0, False)), dict(mpiexec=("MPICH 4.1.2", 0, False)),
     [("mpirun", "path")], 1),
    # Nothing on the search path answers: the launcher beside the interpreter does.
    ({}, dict(mpiexec=("MPICH 4.1.2", 0, False)), [("mpiexec", "beside")], None),
    (dict(mpirun=("x", 1, False)), dict(mpirun=("x", 1, False), mpiexec=("MPICH 4.1.2", 0, False)),
     [("mpirun", "path"), ("mpirun", "beside"), ("mpiexec", "beside")], None),
    ({}, dict(mpiexec=("MPICH 4.0.2", 0, False)), [("mpiexec", "beside")], 1),
])
def test_launchers_beside_the_interpreter_come_after_the_search_path(launchers, capsys, specs,
                                                                       beside, ran, code):
    was_run = launchers(beside=beside, **specs)
    assert run_check(C.commprobe, capsys)[0] == code
    assert [(n, w) for w in ("path", "beside") for n in ("mpirun", "mpiexec") if was_run(n, w)] == ran


def write_launcher(folder, name, body):
    folder.mkdir(exist_ok=True)
    script = folder / name
    script.write_text("#!/bin/sh\n" + body)
    script.chmod(0o755)
    return script


@pytest.fixture
def search_path(tmp_path, monkeypatch):
    """The fake launchers' folder as the only search path, nothing beside the
    interpreter."""
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", str(folder))
    monkeypatch.setattr(C, "_interpreter_dirs", lambda: [])
    return folder


@pytest.mark.parametrize("size, found", [
    (64 * 1024, True),          # the most that is read
    (64 * 1024 + 1, False),     # one byte more: not a version answer
    (4 * 1024 * 1024, False),
])
def test_output_is_read_up_to_64_kib(search_path, size, found):
    data = search_path / "answer"
    data.write_bytes(b"MPICH Version: 4.1.2\n" + b"x" * (size - 21))
    write_launcher(search_path, "mpirun", f"exec /bin/cat '{data}'\n")
    got = C.detect_mpi_version()
    assert (got == data.read_text().strip()) if found else got is None


def test_a_launcher_printing_forever_counts_as_absent(search_path, monkeypatch):
    # Timed out, it would also count as absent: the limit must stop it first.
    monkeypatch.setattr(C, "_LAUNCHER_TIMEOUT", 600)
    write_launcher(search_path, "mpirun", "while :; do echo MPICH 4.1.2 MPICH 4.1.2 MPICH 4.1.2; done\n")
    write_launcher(search_path, "mpiexec", "echo 'HYDRA 4.1.2'\n")
    assert C.detect_mpi_version() == "HYDRA 4.1.2"


HANG = """
import sys
import viravev.distributed.commprobe as C
C._LAUNCHER_TIMEOUT = 0.5
C._interpreter_dirs = lambda: []
print(repr(C.detect_mpi_version()), flush=True)
"""


@pytest.mark.parametrize("answer, result", [
    ("echo 'mpich 4.1.2'", "'mpich 4.1.2'"),
    ("exit 1", "None"),
])
def test_a_hanging_launcher_is_ended_with_its_children(search_path, answer, result):
    # The hung launcher's child holds the launcher's standard output and the
    # caller's standard error; the caller reads both to their end, which
    # comes only when every holder is gone.
    pids = search_path / "pids"
    write_launcher(search_path, "mpirun",
                   f"/bin/sleep 300 & echo $! >> '{pids}'\necho $$ >> '{pids}'\nexec /bin/sleep 300\n")
    write_launcher(search_path, "mpiexec", answer + "\n")
    try:
        r = subprocess.run([sys.executable, "-c", HANG], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, PATH=str(search_path)))
        assert r.stdout == result + "\n", r.stderr
        # (a launcher ended before it wrote them leaves nothing to check here,
        # but would still have held the streams above)
        for pid in map(int, pids.read_text().split() if pids.exists() else ()):
            assert not alive(pid)
    finally:
        for pid in map(int, pids.read_text().split()) if pids.exists() else ():
            if alive(pid):
                os.kill(pid, 9)


def alive(pid):
    """True while `pid` runs (a zombie that nobody reaps counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


CONTROLS = b"MPICH\x1b]0;title\x07 Ver\x00sion:\r\n\t\xc2\x9b\xe2\x80\xae 4.0.2\x1b[2J\r\n"


def test_control_characters_never_reach_the_console(search_path, capsys):
    data = search_path / "answer"
    data.write_bytes(CONTROLS)
    write_launcher(search_path, "mpirun", f"exec /bin/cat '{data}'\n")
    assert C.detect_mpi_version() == "MPICH]0;title Version:\n\t 4.0.2[2J"
    code, out = run_check(C.commprobe, capsys)
    assert code == 1
    assert out.startswith("MPI version mismatch (Detected: MPICH]0;title Version:\n\t 4.0.2[2J, but")
    assert not [c for c in out if (ord(c) < 32 and c not in "\n\t") or 0x7f <= ord(c) <= 0x9f
                or c == "\u202e"]


def test_other_errors_reported_by_commprobe(monkeypatch, capsys):
    def boom():
        raise RuntimeError("boom")

    monkeypatch.setattr(C, "verify_mpi_compatibility", boom)
    assert run_check(C.commprobe, capsys) == (1, "MPI not avaiable： boom\n")

    def leave():
        raise SystemExit(1)

    monkeypatch.setattr(C, "verify_mpi_compatibility", leave)
    assert run_check(C.commprobe, capsys) == (1, "")


PROBE = "from viravev.distributed.commprobe import commprobe; commprobe()"
PROBE_NOTHING_BESIDE = ("import viravev.distributed.commprobe as C; C._interpreter_dirs = lambda: []; "
                        "C.commprobe()")


def test_real_process_without_launcher_exits_1():
    r = subprocess.run([sys.executable, "-c", PROBE_NOTHING_BESIDE], capture_output=True, text=True,
                       env=dict(os.environ, PATH=""))
    assert r.returncode == 1
    assert r.stdout == ABSENT + HELP.format(v="4.1.2")


@pytest.mark.parametrize("path", [None, ""])
def test_real_check_passes_with_this_environments_launcher(path):
    """On the search path, and found beside the interpreter of a venv that is
    not activated (an empty search path)."""
    scripts = sysconfig.get_path("scripts")
    if not os.path.exists(os.path.join(scripts, "mpiexec")):
        if os.environ.get("CI"):
            pytest.fail(f"no mpiexec in {scripts}")
        pytest.skip(f"no mpiexec in {scripts}")
    r = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                       env=dict(os.environ, PATH=scripts if path is None else path))
    assert (r.returncode, r.stdout) == (0, ""), r.stderr
