"""The benchmarks' command lines (bench/bench_*.py): --help, and bad values
refused with one argparse line and status 2 before anything is measured;
Ctrl-C ends a bench with one line and status 130. Nothing is measured here.

Each bench's cases run in one child process that executes the script as
`__main__` once per command line (the imports stay loaded in between), with
torch kept out: --help and a refused value must not need it."""
import glob
import json
import os
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(REPO, "bench")
BENCHES = sorted(os.path.basename(p) for p in glob.glob(os.path.join(BENCH, "bench_*.py")))

# torch, when something imports it, is refused and the attempt noted
NO_TORCH = r"""
import sys


class NoTorch:
    tried = False

    def find_spec(self, name, path=None, target=None):
        if name == "torch" or name.startswith("torch."):
            NoTorch.tried = True
            raise ImportError("torch is kept out of the command-line checks")
        return None


sys.meta_path.insert(0, NoTorch())
"""

EACH_COMMAND_LINE = NO_TORCH + r"""
import contextlib, io, json, os, runpy, traceback

bench, commands = sys.argv[1], json.loads(sys.argv[2])
sys.path.insert(0, os.path.dirname(bench))  # as `python bench/NAME.py` has it
results = []
for argv in commands:
    out, err = io.StringIO(), io.StringIO()
    sys.argv = [bench, *argv]
    NoTorch.tried = False
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            runpy.run_path(bench, run_name="__main__")
            status = 0
        except SystemExit as e:
            status = e.code if isinstance(e.code, int) else 0 if e.code is None else 1
        except BaseException:
            traceback.print_exc()
            status = None
    results.append({"status": status, "stdout": out.getvalue(), "stderr": err.getvalue(),
                    "torch": NoTorch.tried})
print(json.dumps(results))
"""

# bench: [(argv, the option named, the start of its message)]; {tmp} is a
# folder of the test's. A size is refused where what it asks for would not
# fit in this machine's memory (a thousand billion of anything does not).
MISSING = "{tmp}/no-such-python"
TERA = "1000000000000"
BAD = {
    "bench_batchshard.py": [(["--rounds", "0"], "--rounds", "must be at least 1, got 0"),
                            (["--rounds", "-1"], "--rounds", "must be at least 1, got -1")],
    "bench_call_overhead.py": [(["--number", "0"], "--number", "must be at least 1, got 0"),
                               (["--rounds", "2.5"], "--rounds", "invalid int value: '2.5'")],
    "bench_collectives.py": [(["--launches", "0"], "--launches", "must be at least 1, got 0"),
                             (["--baseline", MISSING], "--baseline", "no such file: " + MISSING),
                             # a revision that git would read as an option
                             (["--baseline-ref=--output=x"], "--baseline-ref", "not a revision: '--output=x'"),
                             (["--baseline-ref", "no-such-revision"], "--baseline-ref",
                              "no commit 'no-such-revision' in ")],
    "bench_copy.py": [(["--ops", "clone", "bogus"], "--ops", "invalid choice: 'bogus'"),
                      (["--cases", "t0"], "--cases", "invalid choice: 't0'"),
                      (["--dtypes", "int8"], "--dtypes", "invalid choice: 'int8'")],
    "bench_custom_function.py": [(["--nodes", "10", "0"], "--nodes", "must be at least 1, got 0"),
                                 (["--min-time", "nan"], "--min-time", "must be a finite number, got nan"),
                                 (["--nodes", "10", TERA], "--nodes", "a graph of 1,000,000,000,000 nodes needs ")],
    "bench_elementwise.py": [(["--sizes", "99"], "--sizes", "must be at least 100, got 99"),
                             (["--ops", "softmax", "--layouts", "broadcast"], "--ops",
                              "softmax is not measured on the broadcast layout"),
                             (["--dtypes", "float16"], "--dtypes", "invalid choice: 'float16'"),
                             (["--sizes", TERA], "--sizes", "1,000,000,000,000 elements needs ")],
    "bench_first_calls.py": [(["--libs", "bogus"], "--libs", "invalid choice: 'bogus'"),
                             (["--settle", "200"], "--settle", "must be less than --calls (200), got 200"),
                             (["--calls", "20"], "--calls", "must be at least 21, got 20"),
                             (["--sizes", "10", TERA], "--sizes", "two operands of 1,000,000,000,000 float64 needs ")],
    "bench_functional.py": [(["--only", "bogus"], "--only", "no case name contains 'bogus'"),
                            (["--rounds", "0"], "--rounds", "must be at least 1, got 0")],
    "bench_gates.py": [(["--dtypes", "bogus"], "--dtypes", "invalid choice: 'bogus'"),
                       (["--dtypes", "complex64,"], "--dtypes", "expected a comma-separated list"),
                       (["--qubits", "20,1"], "--qubits", "must be at least 2, got 1"),
                       (["--gates", "H,bogus"], "--gates", "invalid choice: 'bogus'"),
                       (["--threads", "100000"], "--threads", "must be at most "),
                       (["--qubits", "60"], "--qubits", "a state of 60 wires needs "),
                       # a count of amplitudes too large to build as a number
                       (["--qubits", TERA], "--qubits", f"a state of {TERA} wires needs ")],
    "bench_gradwalk.py": [(["--gc-rounds", "0"], "--gc-rounds", "must be at least 1, got 0"),
                          (["--baseline", MISSING], "--baseline", "no such file: " + MISSING),
                          (["--min-time", "-1e-3"], "--min-time", "must be at least 0, got -1e-3"),
                          (["--chain", "10000000000000"], "--chain", "a chain of 10,000,000,000,000 steps needs "),
                          (["--gc-chain", TERA], "--gc-chain", "a chain of 1,000,000,000,000 steps needs "),
                          (["--batch", TERA], "--batch", "an mlp step on a batch of 1,000,000,000,000 needs ")],
    "bench_matmul.py": [(["--dtypes", "complex128"], "--dtypes", "invalid choice: 'complex128'"),
                        (["--mixed-only", "--no-mixed"], "--no-mixed", "not allowed with argument --mixed-only"),
                        (["--mixed-rounds", "0"], "--mixed-rounds", "must be at least 1, got 0"),
                        (["--sizes", "64", "10000000"], "--sizes", "4 products of 10,000,000 x 10,000,000 needs "),
                        (["--mixed-sizes", "10000000"], "--mixed-sizes", "products of 10,000,000 x 10,000,000 needs ")],
    "bench_nn.py": [(["--only", "bogus"], "--only", "no case name contains 'bogus'"),
                    (["--rounds", "0"], "--rounds", "must be at least 1, got 0")],
    "bench_optim.py": [(["--n", "0"], "--n", "must be at least 1, got 0"),
                       (["--dtypes", "bogus"], "--dtypes", "invalid choice: 'bogus'"),
                       (["--n", TERA], "--n", "a parameter of 1,000,000,000,000 elements needs ")],
    "bench_order.py": [(["--only", "bogus"], "--only", "no case name contains 'bogus'"),
                       (["--pause", "inf"], "--pause", "must be a finite number, got inf")],
    "bench_prismformer_layers.py": [(["--rounds", "0"], "--rounds", "must be at least 1, got 0"),
                                    (["--pause", "-1"], "--pause", "must be at least 0, got -1")],
    "bench_prismformer_step.py": [(["--profile", "bogus"], "--profile", "invalid choice: 'bogus'"),
                                  (["--rounds", "0"], "--rounds", "must be at least 1, got 0")],
    "bench_reductions.py": [(["--only", "sum", "bogus"], "--only", "no case name contains 'bogus'"),
                            (["--rounds", "0"], "--rounds", "must be at least 1, got 0")],
    "bench_runtime.py": [(["--rounds", "0"], "--rounds", "must be at least 1, got 0"),
                         (["--rounds", "x"], "--rounds", "invalid int value: 'x'")],
    "bench_scaling.py": [(["--threads", "100000"], "--threads", "every count is above the "),
                         (["--sizes", "0"], "--sizes", "must be at least 1, got 0"),
                         (["--sizes", TERA], "--sizes", "1,000,000,000,000 float32 elements needs ")],
    "bench_softmax.py": [(["--layouts", "diagonal"], "--layouts", "invalid choice: 'diagonal'"),
                         (["--min-time", "-0.5"], "--min-time", "must be at least 0, got -0.5")],
    "bench_statemesh.py": [(["--sizes", "1", "3"], "--sizes", "must be a power of two (1, 2, 4, ...), got 3"),
                           (["--local", "1"], "--local", "must be at least 2, got 1"),
                           (["--reps", "0"], "--reps", "must be at least 1, got 0"),
                           (["--local", "60"], "--local", "60 local wires on 4 ranks needs "),
                           (["--local", TERA], "--local", f"{TERA} local wires on 4 ranks needs ")],
    "bench_subscript_write.py": [(["--sizes", "10"], "--sizes", "must be at least 50, got 10"),
                                 (["--rows", "3y4"], "--rows", "expected R x D such as 64x256, got '3y4'"),
                                 (["--rounds", "0"], "--rounds", "must be at least 1, got 0"),
                                 (["--sizes", "1e12"], "--sizes", "a tensor of 1,000,000,000,000 float64 needs "),
                                 (["--rows", "1000000000x1"], "--rows", "a row loop of 1,000,000,000 x 1 float64 needs ")],
    "bench_training.py": [(["--only", "bogus"], "--only", "no case name contains 'bogus'"),
                          (["--threads", "-1"], "--threads", "must be at least 0, got -1")],
    "bench_vqc.py": [(["--dtypes", "bogus"], "--dtypes", "invalid choice: 'bogus'"),
                     (["--qubits", TERA], "--qubits", f"a batch of 32 states of {TERA} wires needs "),
                     (["--qubits", "3"], "--qubits", "must be at least 4, got 3"),
                     (["--batches", "1,,2"], "--batches", "expected a comma-separated list with no empty entry")],
    "bench_weightport.py": [(["--rounds", "0"], "--rounds", "must be at least 1, got 0")],
}
# bench_matmul.py imports torch (when installed) with the module; the
# others only once their options are read
TORCH_WITH_THE_MODULE = {"bench_matmul.py"}


def run_each(bench, commands):
    r = subprocess.run([sys.executable, "-c", EACH_COMMAND_LINE, os.path.join(BENCH, bench), json.dumps(commands)],
                       capture_output=True, text=True, timeout=120, cwd=REPO)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.splitlines()[-1])


def test_every_bench_has_bad_values_here():
    assert sorted(BAD) == BENCHES


@pytest.mark.parametrize("bench", BENCHES)
def test_help_and_bad_values(bench, tmp_path):
    cases = [[a.format(tmp=tmp_path) for a in argv] for argv, _, _ in BAD[bench]]
    help_result, *results = run_each(bench, [["--help"]] + cases)

    assert help_result["status"] == 0, help_result["stderr"]
    with open(os.path.join(BENCH, bench)) as f:
        first_line = f.read().split('"""')[1].splitlines()[0]
    assert first_line in help_result["stdout"]
    assert help_result["stderr"] == ""

    for (argv, option, message), got in zip(BAD[bench], results):
        message = message.format(tmp=tmp_path)
        assert got["status"] == 2, (argv, got)
        errors = [line for line in got["stderr"].splitlines() if "error:" in line]
        assert len(errors) == 1, (argv, got["stderr"])
        assert errors[0].startswith(f"{bench}: error: argument {option}: {message}"), (argv, errors[0])
        assert "Traceback" not in got["stderr"]
        assert got["stdout"] == ""
        if bench not in TORCH_WITH_THE_MODULE:
            assert not got["torch"], (argv, "imported torch")
    if bench not in TORCH_WITH_THE_MODULE:
        assert not help_result["torch"]


# Ctrl-C at a chosen point: the patch raises SIGINT inside the bench's own
# call, after noting the pid of the child it is about to wait for (if any)
INTERRUPTED = NO_TORCH + r"""
import os, runpy, signal, subprocess, timeit

where, bench, *argv = sys.argv[1:]
sys.path.insert(0, os.path.dirname(bench))  # as `python bench/NAME.py` has it


def ctrl_c(real):
    def patched(self, *args, **kwargs):
        if isinstance(self, subprocess.Popen):
            print("CHILD", self.pid, flush=True)
        signal.raise_signal(signal.SIGINT)
        return real(self, *args, **kwargs)
    return patched


if where == "measuring":
    timeit.Timer.timeit = ctrl_c(timeit.Timer.timeit)
else:
    subprocess.Popen.communicate = ctrl_c(subprocess.Popen.communicate)
sys.argv = [bench, *argv]
runpy.run_path(bench, run_name="__main__")
"""


@pytest.mark.parametrize("where, bench, argv", [
    ("measuring", "bench_call_overhead.py", ["--rounds", "1", "--number", "10"]),
    ("waiting for a child", "bench_first_calls.py", ["--sizes", "10", "--libs", "numpy", "--calls", "30",
                                                     "--settle", "25", "--rounds", "1"]),
])
def test_ctrl_c_ends_a_bench_with_one_line(where, bench, argv):
    r = subprocess.run([sys.executable, "-c", INTERRUPTED, where, os.path.join(BENCH, bench), *argv],
                       capture_output=True, text=True, timeout=120, cwd=REPO)
    assert r.returncode == 130, r.stderr[-3000:]
    assert r.stderr.splitlines() == [f"{bench}: interrupted"]
    for line in r.stdout.splitlines():
        if line.startswith("CHILD "):
            # the child was ended and reaped, not left running
            with pytest.raises(ProcessLookupError):
                os.kill(int(line.split()[1]), 0)


# Ctrl-C while a bench imports (before its run_main): raised when the import
# of `name` starts, as a KeyboardInterrupt or, as numpy's import makes of
# one, as an ImportError
IMPORTING = NO_TORCH + r"""
import os, runpy, signal

name, converted, bench, *argv = sys.argv[1:]


class OnImport:
    def find_spec(self, fullname, path=None, target=None):
        if fullname == name:
            sys.meta_path.remove(self)
            print("SIGNALLED", flush=True)
            if converted == "converted":
                try:
                    signal.raise_signal(signal.SIGINT)
                except KeyboardInterrupt:
                    raise ImportError("cannot import " + fullname) from None
            signal.raise_signal(signal.SIGINT)
        return None


sys.meta_path.insert(0, OnImport())
sys.path.insert(0, os.path.dirname(bench))  # as `python bench/NAME.py` has it
sys.argv = [bench, *argv]
runpy.run_path(bench, run_name="__main__")
"""
# the first import of each bench that the harness and bench/cli.py have not made
FIRST_OWN_IMPORT = {"bench_first_calls.py": "statistics", "bench_weightport.py": "tempfile"}
QUICK_ELEMENTWISE = ["--sizes", "100", "--ops", "add", "--layouts", "contiguous", "--dtypes", "float32",
                     "--rounds", "1", "--min-time", "0", "--pause", "0"]
IMPORT_CASES = ([(bench, FIRST_OWN_IMPORT.get(bench, "numpy"), "raised", ["--help"]) for bench in BENCHES]
                + [("bench_nn.py", "viravev", "converted", ["--help"]),
                   # torch, imported once the options are read
                   ("bench_elementwise.py", "torch", "converted", QUICK_ELEMENTWISE)])


@pytest.mark.parametrize("bench, name, how, argv", IMPORT_CASES,
                         ids=[f"{b}, {n} {h}" for b, n, h, _ in IMPORT_CASES])
def test_ctrl_c_while_a_bench_imports_ends_it_with_one_line(bench, name, how, argv):
    r = subprocess.run([sys.executable, "-c", IMPORTING, name, how, os.path.join(BENCH, bench), *argv],
                       capture_output=True, text=True, timeout=120, cwd=REPO)
    assert r.stdout == "SIGNALLED\n", (r.stdout, r.stderr[-3000:])
    assert r.returncode == 130, r.stderr[-3000:]
    assert r.stderr == f"{bench}: interrupted\n"


# bench_collectives.py's launcher started, and its two ranks up: the pids
# below the launcher (its proxy and the ranks start sessions of their own),
# then Ctrl-C, or the launcher's time up
COLLECTIVES = r"""
import os, runpy, signal, subprocess, sys, time

how, bench = sys.argv[1:3]
real = subprocess.Popen.communicate


def below(root):
    parents, commands = {}, {}
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                parents[int(name)] = int(f.read().rpartition(b")")[2].split()[1])
            with open(f"/proc/{name}/cmdline", "rb") as f:
                commands[int(name)] = f.read()
        except (OSError, ValueError):
            pass
    found, todo = set(), [root]
    while todo:
        pid = todo.pop()
        found.add(pid)
        todo += [child for child, parent in parents.items() if parent == pid and child not in found]
    return {pid: commands.get(pid, b"") for pid in found}


def patched(self, input=None, timeout=None):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        found = below(self.pid)
        # the ranks: `python -m mpi4py bench_collectives.py --worker ...`
        ranks = [pid for pid, command in found.items() if command.split(b"\0")[1:3] == [b"-m", b"mpi4py"]]
        if len(ranks) == 2:
            break
        time.sleep(0.05)
    print("RANKS", *ranks, flush=True)
    print("PIDS", *found, flush=True)
    if how == "ctrl-c":
        signal.raise_signal(signal.SIGINT)
        return real(self, input, timeout)
    return real(self, input, 0.01)


subprocess.Popen.communicate = patched
sys.argv = [bench, "--rounds", "1000", "--launches", "1"]
runpy.run_path(bench, run_name="__main__")
"""


def running(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rpartition(b")")[2].split()[0] not in (b"Z", b"X")
    except FileNotFoundError:
        return False


@pytest.mark.skipif(not os.path.exists(os.path.join(os.path.dirname(sys.executable), "mpiexec")),
                    reason="needs MPI's launcher beside this interpreter")
@pytest.mark.parametrize("how, status, last_line", [
    ("ctrl-c", 130, "bench_collectives.py: interrupted"),
    ("timeout", 1, " did not finish in 900 s"),
])
def test_collectives_bench_ends_its_launcher_and_ranks(how, status, last_line):
    r = subprocess.run([sys.executable, "-c", COLLECTIVES, how, os.path.join(BENCH, "bench_collectives.py")],
                       capture_output=True, text=True, timeout=180, cwd=REPO)
    assert r.returncode == status, r.stderr[-3000:]
    assert r.stderr.splitlines()[-1].endswith(last_line), r.stderr[-3000:]
    [ranks] = [line.split()[1:] for line in r.stdout.splitlines() if line.startswith("RANKS ")]
    [pids] = [line.split()[1:] for line in r.stdout.splitlines() if line.startswith("PIDS ")]
    assert len(ranks) == 2 and set(ranks) < set(pids)
    assert [pid for pid in pids if running(pid)] == []
