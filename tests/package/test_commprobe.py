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
    """launchers(mpirun=(text, status, to_stderr), mpiexec=...): fake
    launchers, alone on the search path, that leave a marker file when run."""
    def make(**specs):
        for name, (text, status, to_stderr) in specs.items():
            script = tmp_path / name
            redirect = " >&2" if to_stderr else ""
            # Shell built-ins only: the search path holds nothing else.
            script.write_text(f"#!/bin/sh\n: > '{tmp_path}/{name}.ran'\n"
                              f"printf '%s\\n' '{text}'{redirect}\nexit {status}\n")
            script.chmod(0o755)
        monkeypatch.setenv("PATH", str(tmp_path))
        return lambda name: (tmp_path / f"{name}.ran").exists()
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


def test_timeouts_are_failed_candidates(launchers, capsys, monkeypatch):
    launchers(mpirun=("unused", 0, False), mpiexec=("unused", 0, False))
    calls = []

    def check_output(args, **kwargs):
        calls.append((args, kwargs))
        if os.path.basename(args[0]) == "mpirun":
            raise subprocess.TimeoutExpired(args, kwargs["timeout"])
        return "mpich 4.1.2\n"

    monkeypatch.setattr(C.subprocess, "check_output", check_output)
    assert run_check(C.commprobe, capsys) == (None, "")
    path = os.environ["PATH"]
    assert calls == [([os.path.join(path, "mpirun"), "--version"], {"text": True, "timeout": 30}),
                     ([os.path.join(path, "mpiexec"), "--version"], {"text": True, "timeout": 30})]

    def hang(args, **kwargs):
        raise subprocess.TimeoutExpired(args, kwargs["timeout"])

    monkeypatch.setattr(C.subprocess, "check_output", hang)
    assert run_check(C.commprobe, capsys) == (1, ABSENT + HELP.format(v="4.1.2"))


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


def test_real_process_without_launcher_exits_1():
    r = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                       env=dict(os.environ, PATH=""))
    assert r.returncode == 1
    assert r.stdout == ABSENT + HELP.format(v="4.1.2")


def test_real_check_passes_with_this_environments_launcher():
    scripts = sysconfig.get_path("scripts")
    if not os.path.exists(os.path.join(scripts, "mpiexec")):
        if os.environ.get("CI"):
            pytest.fail(f"no mpiexec in {scripts}")
        pytest.skip(f"no mpiexec in {scripts}")
    r = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                       env=dict(os.environ, PATH=scripts))
    assert (r.returncode, r.stdout) == (0, ""), r.stderr
