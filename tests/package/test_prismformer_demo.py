"""The demonstration's command line (examples/prismformer_digits.py): every
flag refused before the data and the model are touched, the plot's file,
an interrupted run, and what a short run reports."""
import os
import signal
import subprocess
import sys
import types

import numpy as np
import pytest

from viravev import config, tensor
from viravev.transformer.prismformer import prismformer as P

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "examples", "prismformer_digits.py")


@pytest.fixture(scope="module")
def demo():
    # the script as a module, without running its main
    mod = types.ModuleType("prismformer_digits")
    mod.__file__ = DEMO
    with open(DEMO) as f:
        exec(compile(f.read(), DEMO, "exec"), mod.__dict__)
    return mod


def run_demo(*argv, **kwargs):
    return subprocess.run([sys.executable, DEMO, *argv], capture_output=True, text=True,
                          timeout=300, **kwargs)


def a_file(tmp_path):
    f = tmp_path / "taken"
    f.write_text("")
    return f


# (argv, the flag, text of its message); {tmp} is the test's directory
BAD_FLAGS = [
    (["--epochs", "0"], "--epochs", "must be at least 1, got 0"),
    (["--epochs", "2.5"], "--epochs", "invalid int value: '2.5'"),
    (["--sampling-error", "-1"], "--sampling-error", "must be at least 0.0, got -1"),
    (["--sampling-error", "nan"], "--sampling-error", "must be a finite number, got nan"),
    (["--sampling-error", "1e-9"], "--sampling-error", "must be 0 (exact) or at least 1e-07, got 1e-9"),
    (["--batch-size", "0"], "--batch-size", "must be at least 1, got 0"),
    (["--lr", "0"], "--lr", "must be greater than 0.0, got 0"),
    (["--lr", "inf"], "--lr", "must be a finite number, got inf"),
    # a leading '-' is a number's sign, not a flag
    (["--lr", "-1e-3"], "--lr", "must be greater than 0.0, got -1e-3"),
    (["--lr", "-inf"], "--lr", "must be a finite number, got -inf"),
    (["--epochs", "-.5"], "--epochs", "invalid int value: '-.5'"),
    (["--seed", "-1"], "--seed", "must be at least 0, got -1"),
    (["--seed", str(2 ** 32)], "--seed", f"must be at most {2 ** 32 - 1}, got {2 ** 32}"),
    (["--max-steps", "-2"], "--max-steps", "must be at least 0, got -2"),
    (["--img-size", "48"], "--img-size", "invalid choice: 48 (choose from 32, 64)"),
    (["--output", ""], "--output", "must not be empty"),
    (["--output", "{tmp}/plot.txt"], "--output", "matplotlib cannot write 'txt' files ({tmp}/plot.txt)"),
    (["--output", "{tmp}/taken/plot.png"], "--output",
     "cannot write {tmp}/taken/plot.png: {tmp}/taken is a file, not a directory"),
]


@pytest.mark.parametrize("argv, flag, message", BAD_FLAGS, ids=[" ".join(a) for a, _, _ in BAD_FLAGS])
def test_bad_flag_is_one_line_and_status_2_before_any_work(tmp_path, argv, flag, message):
    a_file(tmp_path)
    argv = [a.format(tmp=tmp_path) for a in argv]
    r = run_demo(*argv)
    assert r.returncode == 2, r.stderr[-2000:]
    errors = [line for line in r.stderr.splitlines() if "error:" in line]
    assert errors == [f"prismformer_digits.py: error: argument {flag}: {message.format(tmp=tmp_path)}"]
    assert "Traceback" not in r.stderr
    # neither the data nor the model was touched
    assert r.stdout == ""
    assert sorted(os.listdir(tmp_path)) == ["taken"]


@pytest.mark.parametrize("columns", ["40", "200"])
def test_help_names_every_flag_with_its_default(demo, columns):
    # argparse wraps to $COLUMNS; a long default path must stay whole on one line
    r = run_demo("--help", env={**os.environ, "COLUMNS": columns})
    assert r.returncode == 0
    assert any(demo.DEFAULT_OUTPUT + ")" in line for line in r.stdout.splitlines())
    text = " ".join(r.stdout.split())
    for action in demo.build_parser()._actions:
        if action.dest == "help":
            continue
        flag = action.option_strings[0]
        assert flag in text
        assert action.help
        assert " ".join(action.help.split()) in text
    for default in ("(default: 20)", "(default: 0.005)", "(default: 0)", "(default: 32)",
                    "(default: 0.002)", "(default: " + demo.DEFAULT_OUTPUT + ")"):
        assert default in text


@pytest.mark.parametrize("columns", ["40", "200"])
def test_help_keeps_a_default_path_with_spaces_whole(demo, monkeypatch, columns):
    path = "/a checkout/with  two spaces/" + "x" * 60 + "/" + demo.DEFAULT_NAME
    monkeypatch.setattr(demo, "DEFAULT_OUTPUT", path)
    monkeypatch.setenv("COLUMNS", columns)
    lines = demo.build_parser().format_help().splitlines()
    assert any(line.strip() == f"(default: {path})" or line.endswith(f" (default: {path})")
               for line in lines)


@pytest.mark.parametrize("given, written", [
    ("noext", "noext.png"),
    ("plot.png", "plot.png"),
    ("plot.svg", "plot.svg"),
    ("sub/", "sub/prismformer_digits.png"),
    ("existing", "existing/prismformer_digits.png"),       # a directory, named without a slash
    ("new/deeper/plot.png", "new/deeper/plot.png"),
])
def test_output_names_the_file_that_is_written(demo, tmp_path, given, written):
    (tmp_path / "existing").mkdir()
    args = demo.parse_args(["--output", str(tmp_path / given) + ("/" if given.endswith("/") else "")])
    assert args.output == str(tmp_path / written)
    # the check leaves no probe file behind
    assert not os.path.exists(args.output)
    demo.save_plot(args.output, [1.0, 0.5], [(1, 0.5, 0.6)], "t")
    assert os.path.getsize(args.output) > 0
    hidden = [f for _, _, files in os.walk(tmp_path) for f in files if f.startswith(".")]
    assert hidden == []


def test_existing_output_is_kept_until_the_plot_replaces_it(demo, tmp_path):
    out = tmp_path / "plot.png"
    out.write_bytes(b"previous")
    assert demo.parse_args(["--output", str(out)]).output == str(out)
    assert out.read_bytes() == b"previous"


def test_plot_title_and_accuracy_axis(demo, tmp_path, monkeypatch):
    from matplotlib.figure import Figure

    seen = []
    real = Figure.savefig

    def spy(fig, *args, **kwargs):
        seen.append((fig._suptitle.get_text(), fig.axes[1].get_ylim(),
                     [*fig.axes[0].get_xticks(), *fig.axes[1].get_xticks()]))
        return real(fig, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", spy)
    title = demo.plot_title(0.005, 7, 3, 20, interrupted=True)
    assert title == "prismformer_cls on digits: sampling error 0.005, seed 7, 3 of 20 epochs (interrupted)"
    assert demo.plot_title(0.0, 0, 20, 20) == "prismformer_cls on digits: sampling error 0.0, seed 0, 20 epochs"
    assert demo.plot_title(0.0, 0, 1, 1).endswith(", 1 epoch")
    assert demo.plot_title(0.0, 0, 0, 1, interrupted=True).endswith(", 0 of 1 epoch (interrupted)")
    for stats in ([(1, 1.0, 1.0)], [(1, 0.5, 0.4), (2, 1.0, 1.0)]):
        demo.save_plot(str(tmp_path / "p.png"), [2.0, 1.0], stats, title)
    for suptitle, (low, high), ticks in seen:
        assert suptitle == title
        assert low == 0.0 and high > 1.0  # a perfect score is not drawn on the frame
        assert len(ticks) and all(t == int(t) for t in ticks)  # no step or epoch 1.5


class RecordingModel:
    """Stands in for the classifier in `accuracy`: records the grad mode of
    every prediction and the mode switches."""

    def __init__(self):
        self.calls = []

    def eval(self):
        self.calls.append("eval")

    def train(self):
        self.calls.append("train")

    def predict(self, x):
        self.calls.append(config.get_if_grad_enabled())
        n = x.shape[0]
        return tensor.to_tensor(np.eye(3)[np.arange(n) % 3])


def test_accuracy_runs_without_the_graph(demo):
    model = RecordingModel()
    y = np.array([0, 1, 2, 1, 1])
    assert demo.accuracy(model, np.zeros((5, 3, 4, 4), np.float32), y, batch_size=2) == 0.6
    assert model.calls == ["eval", 0, 0, 0, "train"]
    assert config.get_if_grad_enabled() == 1


def test_short_run_reports_its_own_steps(demo, monkeypatch, capsys, tmp_path):
    pytest.importorskip("sklearn")
    pytest.importorskip("tqdm")
    seeds, plots = [], []
    real_seed = tensor.manual_seed

    def seed_spy(s):
        seeds.append(s)
        real_seed(s)

    monkeypatch.setattr(tensor, "manual_seed", seed_spy)
    monkeypatch.setattr(demo, "save_plot", lambda *a: plots.append(a))
    saved = dict(P.arch_zoo["base"])
    try:
        # 1438 training images in batches of 500: 3 steps an epoch, so the
        # second epoch is cut after its first step
        demo.main(["--epochs", "5", "--max-steps", "4", "--batch-size", "500", "--seed", "3",
                   "--sampling-error", "0.01", "--output", str(tmp_path / "plot")])
    finally:
        P.arch_zoo["base"].clear()
        P.arch_zoo["base"].update(saved)
    assert seeds == [3]
    [(path, step_losses, epoch_stats, title)] = plots
    assert path == str(tmp_path / "plot.png")
    assert len(step_losses) == 4 and [e for e, _, _ in epoch_stats] == [1, 2]
    assert title == "prismformer_cls on digits: sampling error 0.01, seed 3, 2 of 5 epochs"
    captured = capsys.readouterr()
    out = captured.out
    # each epoch's progress bar ends on the steps it ran, the last one included
    bars = captured.err.replace("\r", "\n").splitlines()
    for epoch, steps in ((1, "3/3"), (2, "1/3")):
        assert f"| {steps} [" in [bar for bar in bars if bar.startswith(f"epoch {epoch}/5:")][-1]
    means = [float(line.split("mean loss ")[1].split(",")[0]) for line in out.splitlines()
             if line.startswith("epoch ")]
    assert means == [round(np.mean(step_losses[:3]), 4), round(step_losses[3], 4)]
    assert f"plot saved to {tmp_path / 'plot.png'}" in out


def test_ctrl_c_keeps_the_finished_epochs(tmp_path):
    pytest.importorskip("sklearn")
    pytest.importorskip("tqdm")
    out = tmp_path / "plot.png"
    proc = subprocess.Popen([sys.executable, "-u", DEMO, "--epochs", "100", "--batch-size", "256",
                             "--output", str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            # a pytest started with SIGINT ignored passes that on
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("epoch 1:"):
                proc.send_signal(signal.SIGINT)
                break
        rest, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines += rest.splitlines()
    assert proc.returncode == 130, err[-2000:]
    assert "Traceback" not in err and "KeyboardInterrupt" not in err
    last = lines[-1]
    assert last.startswith("interrupted after ") and last.endswith(f"; plot saved to {out}")
    finished = int(last.split(" and ")[1].split(" finished")[0])
    assert finished >= 1
    assert f" and {finished} finished epoch{'s' if finished > 1 else ''}; " in last
    assert sum(line.startswith("epoch ") for line in lines) == finished
    assert out.stat().st_size > 0


@pytest.mark.parametrize("signame, word", [("SIGINT", "interrupted"), ("SIGTERM", "terminated")])
def test_a_signal_while_the_interpreter_starts_ends_the_run_with_one_line(tmp_path, signame, word):
    # scripts/demo.sh starts the interpreter with both signals blocked: one
    # sent before the demonstration's handlers are set waits for them
    sig = getattr(signal, signame)

    def blocked():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})

    # a short run, should the signal never be taken
    proc = subprocess.Popen([sys.executable, DEMO, "--epochs", "1", "--max-steps", "1", "--batch-size", "720",
                             "--sampling-error", "0", "--output", str(tmp_path / "plot.png")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=blocked)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 128 + sig, err[-3000:]
    assert out == f"{word} before the first step; no plot saved\n"
    assert err == ""
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("failure", [RuntimeError("disk full"), KeyboardInterrupt()],
                         ids=["error", "ctrl-c"])
def test_a_failed_write_keeps_the_old_file(demo, tmp_path, failure):
    out = tmp_path / "plot.png"
    out.write_bytes(b"previous")

    def write(f):
        f.write(b"half a plot")
        raise failure

    with pytest.raises(type(failure)):
        demo.replace_atomically(str(out), write)
    assert os.listdir(tmp_path) == ["plot.png"]
    assert out.read_bytes() == b"previous"


def test_a_replaced_file_keeps_its_permissions(demo, tmp_path):
    out = tmp_path / "plot.png"
    out.write_bytes(b"previous")
    os.chmod(out, 0o640)
    demo.replace_atomically(str(out), lambda f: f.write(b"new"))
    assert out.read_bytes() == b"new"
    assert os.stat(out).st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["plot.png"]


# Runs the demo as a script whose Ctrl-C (or SIGTERM) comes at a chosen
# point: the patches below raise the signal in the process from inside the
# demo's own calls, so each interrupt lands where the case says, every time.
INTERRUPTING_RUN = r"""
import os, runpy, signal, sys

where, signame, demo, *argv = sys.argv[1:]
calls = {}


def ctrl_c():
    signal.raise_signal(getattr(signal, signame))


def on_call(owner, name, at, before=None):
    real = getattr(owner, name)
    before = before or (lambda *args, **kwargs: ctrl_c())

    def patched(*args, **kwargs):
        calls[name] = calls.get(name, 0) + 1
        if calls[name] == at:
            before(*args, **kwargs)
        return real(*args, **kwargs)

    setattr(owner, name, patched)


class OnImport:
    # a Ctrl-C when `name` is first imported (raised as a KeyboardInterrupt,
    # or, for a case named "... as an ImportError", turned into one)
    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            sys.meta_path.remove(self)
            if converted:
                try:
                    ctrl_c()
                except KeyboardInterrupt:
                    # what numpy's import makes of an interrupt inside it
                    raise ImportError("cannot import " + fullname) from None
            ctrl_c()
        return None


class InDel:
    # a Ctrl-C raised inside a __del__, where Python drops exceptions
    def __del__(self):
        ctrl_c()


def half_a_plot(fig, f, **kwargs):
    f.write(b"\x89PNG half")
    ctrl_c()


converted = where.endswith(" as an ImportError")
if where.startswith("import "):
    sys.meta_path.insert(0, OnImport(where.split()[1]))
if where in ("step", "second ctrl-c"):
    import viravev.optim
    on_call(viravev.optim.Adam, "step", 2)
if where in ("epoch end", "del at epoch end"):
    import tqdm
    on_call(tqdm.tqdm, "close", 1, None if where == "epoch end" else lambda *args: InDel())
if where in ("second ctrl-c", "final save"):
    import matplotlib.figure
    on_call(matplotlib.figure.Figure, "savefig", 1, half_a_plot)
sys.argv = [demo, *argv]
runpy.run_path(demo, run_name="__main__")
"""

# (where the Ctrl-C comes, the line the run ends with, the plot at the path
# afterwards: "old" (the previous file, untouched) or "new" (a whole plot));
# the run is one epoch of 2 steps
STOPPED = "interrupted after {}; "
SAVED = "plot saved to {out}"
NOT_SAVED = "the plot was not saved ({out} is as it was)"
INTERRUPTS = [
    ("import viravev", "interrupted before the first step; no plot saved", "old"),
    ("import numpy as an ImportError", "interrupted before the first step; no plot saved", "old"),
    ("import matplotlib.backend_bases", "interrupted before the first step; no plot saved", "old"),
    ("step", STOPPED.format("1 step and 0 finished epochs") + SAVED, "new"),
    ("epoch end", STOPPED.format("2 steps and 0 finished epochs") + SAVED, "new"),
    ("del at epoch end", STOPPED.format("2 steps and 0 finished epochs") + SAVED, "new"),
    ("second ctrl-c", STOPPED.format("1 step and 0 finished epochs") + NOT_SAVED, "old"),
    ("import matplotlib.pyplot", STOPPED.format("2 steps and 1 finished epoch") + NOT_SAVED, "old"),
    ("final save", STOPPED.format("2 steps and 1 finished epoch") + NOT_SAVED, "old"),
]
# SIGTERM ends a run as Ctrl-C does, saying "terminated", with status 143
TERMINATED = {"import viravev", "step", "second ctrl-c", "final save"}
SIGNALLED = ([(where, "SIGINT", line, plot) for where, line, plot in INTERRUPTS]
             + [(where, "SIGTERM", line.replace("interrupted", "terminated", 1), plot)
                for where, line, plot in INTERRUPTS if where in TERMINATED])


@pytest.mark.parametrize("where, signame, last_line, plot", SIGNALLED,
                         ids=[f"{w}, {s}" for w, s, _, _ in SIGNALLED])
def test_ctrl_c_anywhere_ends_the_run_with_one_line(tmp_path, where, signame, last_line, plot):
    pytest.importorskip("sklearn")
    pytest.importorskip("tqdm")
    from matplotlib import image

    out = tmp_path / "plot.png"
    image.imsave(out, np.zeros((3, 5)))
    old = out.read_bytes()
    r = subprocess.run([sys.executable, "-c", INTERRUPTING_RUN, where, signame, DEMO, "--epochs", "1",
                        "--batch-size", "720", "--sampling-error", "0", "--output", str(out)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 128 + getattr(signal, signame), r.stderr[-3000:]
    for word in ("Traceback", "KeyboardInterrupt", "Exception ignored", "Error"):
        assert word not in r.stderr, r.stderr[-3000:]
    lines = r.stdout.splitlines()
    assert lines[-1] == last_line.format(out=out)
    assert sum(line.startswith(last_line.split()[0]) for line in lines) == 1
    # the run went no further
    finished = "1 finished epoch" in last_line
    assert [line for line in lines if line.startswith("epoch ")] == lines[-2:-1] * finished
    assert not any(line.startswith(("held-out", "plot saved")) for line in lines)
    assert os.listdir(tmp_path) == ["plot.png"]
    if plot == "old":
        assert out.read_bytes() == old
    else:
        assert out.read_bytes() != old
        assert image.imread(out).shape == (400, 1000, 4)
