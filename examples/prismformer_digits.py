"""Trains the quantum vision transformer `prismformer_cls` on the 8x8 digits
that scikit-learn ships, under the statistical error of sampled state
estimates, and plots loss and accuracy.

The images are scaled to [0, 1], blown up to 32x32 by pixel repetition and
repeated into 3 channels, so the backbone's 16x16 patches cut each image into
4 tokens (plus the class token). The base architecture is shrunk in place to
embedding 64, 4 heads, feed-forward 128 and 2 layers.

    python examples/prismformer_digits.py --epochs 20 --sampling-error 0.005
"""
import signal
import sys


class _Interrupt:
    """Ctrl-C (SIGINT) ends the run, whenever it comes, and so does SIGTERM
    (a `kill`, a system stopping its services): the same ending, said with
    its own word and status. The handler notes the signal before raising
    KeyboardInterrupt, so that one raised where Python drops exceptions
    (inside a `__del__`, such as a progress bar's, or a callback) still ends
    the run at the next `check`; it raises once, so that a second signal does
    not cut short the ending of the run, except where `armed` lets it (the
    save of a partial plot)."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self):
        self.signum = None
        self._raise = True
        self.installed = False

    @property
    def seen(self):
        return self.signum is not None

    def word(self):
        """How the run's last line says it was stopped."""
        return "terminated" if self.signum == signal.SIGTERM else "interrupted"

    def status(self):
        """The shell's status for the signal: 130 for SIGINT, 143 for SIGTERM."""
        return 128 + (self.signum or signal.SIGINT)

    def handle(self, signum, frame):
        if self.signum is None:
            self.signum = signum
        if self._raise:
            self._raise = False
            raise KeyboardInterrupt

    def check(self):
        if self.seen:
            self.disarm()
            raise KeyboardInterrupt

    def disarm(self):
        self._raise = False

    def done(self):
        """The run has ended: from here on a Ctrl-C changes nothing. Python
        puts the default action back while it shuts down (unless the signal
        is ignored), where a Ctrl-C would kill the process after its last
        line."""
        self.disarm()
        if self.installed:
            for signum in self.SIGNALS:
                signal.signal(signum, signal.SIG_IGN)

    def armed(self):
        """A context in which the next Ctrl-C raises again."""
        return _Armed(self)

    def install(self):
        self.installed = True
        for signum in self.SIGNALS:
            signal.signal(signum, self.handle)
        default_hook = sys.unraisablehook

        def hook(unraisable):
            # an interrupt Python could not raise: noted above, ended at the
            # next check, not printed as an error
            if not isinstance(unraisable.exc_value, KeyboardInterrupt):
                default_hook(unraisable)

        sys.unraisablehook = hook


class _Armed:
    def __init__(self, interrupt):
        self.interrupt = interrupt

    def __enter__(self):
        self.interrupt._raise = True

    def __exit__(self, *exc):
        self.interrupt.disarm()


INTERRUPT = _Interrupt()


def nothing_saved():
    """The line of a run stopped before its first step."""
    return f"{INTERRUPT.word()} before the first step; no plot saved"


if __name__ == "__main__":
    # before the libraries load: a Ctrl-C while they do ends the run as well
    INTERRUPT.install()

try:
    if INTERRUPT.installed:
        # scripts/demo.sh starts the interpreter with SIGINT and SIGTERM
        # blocked: one sent during its start waited for the handlers above
        # and is taken here
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _Interrupt.SIGNALS)
    import argparse
    import gzip
    import importlib.util
    import math
    import os
    import re
    import secrets
    import textwrap
    import time

    import numpy as np

    from viravev import _core, config, nn, optim, tensor
    from viravev.transformer.prismformer import prismformer as pf
except BaseException:
    # numpy's import, for one, turns an interrupt inside it into an ImportError
    if not INTERRUPT.seen:
        raise
    INTERRUPT.done()
    print(nothing_saved(), flush=True)
    sys.exit(INTERRUPT.status())

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_NAME = "prismformer_digits.png"
DEFAULT_OUTPUT = os.path.join(ROOT, "examples", "output", DEFAULT_NAME)

# The shrunken architecture; `arch_zoo` is shared module state, so the demo
# writes these numbers into the "base" entry that the classifier reads.
SMALL_ARCH = {"embed_dims": 64, "num_layers": 2, "num_heads": 4, "feedforward_channels": 128}


def load_digits():
    """The 1,797 8x8 digit images (values 0..16) and their labels, read from
    the data file inside the installed scikit-learn. Importing scikit-learn
    would bring scipy and its own BLAS into the process; the file is all we
    need."""
    sklearn_found = importlib.util.find_spec("sklearn")
    if sklearn_found is None or not sklearn_found.submodule_search_locations:
        sys.exit("the demonstration needs scikit-learn's digits: pip install -r requirements-demo.txt")
    path = os.path.join(sklearn_found.submodule_search_locations[0], "datasets", "data", "digits.csv.gz")
    with gzip.open(path, "rt") as f:
        table = np.loadtxt(f, delimiter=",", dtype=np.float64)
    images = table[:, :-1].reshape(-1, 8, 8)
    labels = table[:, -1].astype(np.int64)
    return images, labels


def stratified_split(labels, test_fraction, seed):
    """Index arrays (train, test) holding `test_fraction` of every class in
    the test part."""
    rng = np.random.default_rng(seed)
    train, test = [], []
    for c in np.unique(labels):
        idx = rng.permutation(np.flatnonzero(labels == c))
        n_test = int(round(test_fraction * len(idx)))
        test.append(idx[:n_test])
        train.append(idx[n_test:])
    return rng.permutation(np.concatenate(train)), rng.permutation(np.concatenate(test))


def to_model_input(images, img_size):
    """(N, 8, 8) values 0..16 -> (N, 3, img_size, img_size) float32 in [0, 1]."""
    k = img_size // 8
    x = images.astype(np.float32) / 16.0
    x = np.repeat(np.repeat(x, k, axis=1), k, axis=2)
    return np.ascontiguousarray(np.repeat(x[:, None], 3, axis=1))


def build_model(img_size, sampling_error):
    pf.arch_zoo["base"].update(SMALL_ARCH)
    return pf.prismformer_cls(img_size=img_size, sampling_error=sampling_error, num_classes=10,
                              in_channels=SMALL_ARCH["embed_dims"], drop_rate=0.0,
                              loss_func=nn.SoftmaxCrossEntropy())


def accuracy(model, x, y, batch_size=256):
    model.eval()
    correct = 0
    try:
        # evaluation needs no graph: nothing is kept for a backward pass
        with config.no_grad():
            for i in range(0, len(x), batch_size):
                scores = model.predict(tensor.to_tensor(x[i:i + batch_size])).numpy()
                correct += int((scores.argmax(axis=1) == y[i:i + batch_size]).sum())
                INTERRUPT.check()
    finally:
        model.train()
    return correct / len(x)


def counted(n, word):
    """"1 epoch", "2 epochs", "0 epochs"."""
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def plot_title(sampling_error, seed, epochs_done, epochs, interrupted=False):
    done = counted(epochs, "epoch") if epochs_done == epochs else f"{epochs_done} of {counted(epochs, 'epoch')}"
    return (f"prismformer_cls on digits: sampling error {sampling_error}, seed {seed}, {done}"
            + (" (interrupted)" if interrupted else ""))


def save_plot(path, step_losses, epoch_stats, title=None):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(10, 4))
    if title:
        fig.suptitle(title)
    ax1.plot(np.arange(1, len(step_losses) + 1), step_losses, lw=0.8, color="tab:blue")
    ax1.set_xlabel("step")
    ax1.set_ylabel("training loss")
    if step_losses:
        ax1.set_yscale("log")
    ax1.set_title("loss")
    if epoch_stats:
        epochs = [e for e, _, _ in epoch_stats]
        ax2.plot(epochs, [a for _, a, _ in epoch_stats], "o-", label="train (running)")
        ax2.plot(epochs, [a for _, _, a in epoch_stats], "s-", label="held-out")
        ax2.legend(loc="lower right")
    ax2.set_xlabel("epoch")
    # steps and epochs are whole: a short run would otherwise get ticks at 1.25, 1.5, ...
    for ax in (ax1, ax2):
        ax.xaxis.set_major_locator(MaxNLocator(integer=True, min_n_ticks=1))
    ax2.set_ylabel("accuracy")
    # room above 1.0: markers at a perfect score stay whole
    ax2.set_ylim(0.0, 1.05)
    ax2.set_title("accuracy")
    fig.tight_layout()

    def write(f):
        try:
            fig.savefig(f, format=plot_format(path), dpi=100)
        finally:
            plt.close(fig)

    # the file is moved into place last: once this returns, it is there
    replace_atomically(path, write)


def plot_format(path):
    """The format matplotlib writes for `path`: its extension's, PNG without one."""
    ext = os.path.splitext(path)[1]
    return ext[1:].lower() if ext else "png"


def replace_atomically(path, write):
    """Calls write(f) on a new file beside `path`, then moves it to `path`:
    whatever stops the writing (an error, Ctrl-C), `path` holds either its
    old file or the whole new one, never a part. The new file gets the old
    one's permissions, or those of a file made there afresh."""
    path = os.path.abspath(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = temporary_beside(path)
    try:
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        with open(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        try:
            os.chmod(temporary, os.stat(path).st_mode & 0o7777)
        except FileNotFoundError:
            pass
        os.replace(temporary, path)
    finally:
        if os.path.lexists(temporary):
            os.remove(temporary)


def temporary_beside(path):
    """A new hidden name in `path`'s folder."""
    folder, name = os.path.split(path)
    return os.path.join(folder, f".{name}.{secrets.token_hex(6)}.part")


# -- the flags, all checked before the data and the model are touched


def _number(kind, low=None, low_open=False, high=None):
    """An argparse type: `kind` (int or float), finite, within the bounds."""
    def convert(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid {kind.__name__} value: {text!r}") from None
        if kind is float and not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
        if low is not None and (value <= low if low_open else value < low):
            raise argparse.ArgumentTypeError(
                f"must be {'greater than' if low_open else 'at least'} {low}, got {text}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"must be at most {high}, got {text}")
        return value

    convert.__name__ = kind.__name__
    return convert


def _sampling_error(text):
    value = _number(float, 0.0)(text)
    # smaller errors ask for more shots than an int64 count holds
    # (36 * log2(N) / eps^2 shots for a tensor of N entries)
    if 0.0 < value < 1e-7:
        raise argparse.ArgumentTypeError(f"must be 0 (exact) or at least 1e-07, got {text}")
    return value


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Shows defaults, and wraps help text between words only; the
    "(default: ...)" is never broken, so that a default path stays whole
    (spaces in it included) and can be copied."""

    def _split_lines(self, text, width):
        cut = text.rfind(" (default: ")
        head, tail = (text, "") if cut < 0 else (text[:cut], text[cut + 1:])
        lines = textwrap.wrap(" ".join(head.split()), width,
                              break_long_words=False, break_on_hyphens=False)
        if tail:
            if lines and len(lines[-1]) + 1 + len(tail) <= width:
                lines[-1] += " " + tail
            else:
                lines.append(tail)
        return lines


class _Parser(argparse.ArgumentParser):
    """Reads any number after a flag as the flag's value: argparse's own rule
    takes "-1" and "-1.5" for numbers but "-1e-3" for an unknown flag, so
    "--lr -1e-3" said "expected one argument" instead of the range. No flag
    here looks like a number."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = re.compile(r"-(\.?\d|inf|nan)", re.IGNORECASE)


def build_parser():
    p = _Parser(description=__doc__.split("\n\n")[0], formatter_class=_HelpFormatter)
    p.add_argument("--epochs", type=_number(int, 1), default=20, help="passes over the training images")
    p.add_argument("--sampling-error", type=_sampling_error, default=0.005,
                   help="error of the sampled state estimates; 0 trains the exact model")
    p.add_argument("--seed", type=_number(int, 0, high=2 ** 32 - 1), default=0,
                   help="seeds the data split, the batch order, the parameters and the sampled estimates")
    p.add_argument("--output", default=DEFAULT_OUTPUT,
                   help="where the plot is saved (PNG unless the name ends in another format "
                        "matplotlib writes); a directory gets " + DEFAULT_NAME + " inside it")
    p.add_argument("--batch-size", type=_number(int, 1), default=32, help="images per training step")
    p.add_argument("--lr", type=_number(float, 0.0, low_open=True), default=2e-3,
                   help="Adam's learning rate at the start; it follows a cosine down to 0")
    p.add_argument("--img-size", type=int, default=32, choices=(32, 64),
                   help="32 gives 4 patch tokens, 64 gives 16")
    p.add_argument("--max-steps", type=_number(int, 0), default=0,
                   help="stop after this many steps (0: run every epoch)")
    return p


def resolve_output(parser, output):
    """The file the plot goes to, made sure to be writable now rather than
    after all the training."""
    if not output:
        parser.error("argument --output: must not be empty")
    path = output
    if path.endswith(("/", os.sep)) or os.path.isdir(path):
        path = os.path.join(path, DEFAULT_NAME)
    ext = os.path.splitext(path)[1]
    if not ext:
        # matplotlib would write "name.png" for "name"; say the file it is
        path += ".png"
    else:
        try:
            from matplotlib.backend_bases import FigureCanvasBase
        except ImportError:
            parser.exit(1, "the demonstration needs matplotlib: pip install -r requirements-demo.txt\n")
        if ext[1:].lower() not in FigureCanvasBase.get_supported_filetypes():
            parser.error(f"argument --output: matplotlib cannot write {ext[1:]!r} files ({output})")
    path = os.path.abspath(path)
    try:
        # the plot is written beside the path and moved onto it: the folder
        # must take a new file, and a file already there must be writable
        os.makedirs(os.path.dirname(path), exist_ok=True)
        probe = temporary_beside(path)
        try:
            os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        finally:
            if os.path.lexists(probe):
                os.remove(probe)
        if os.path.exists(path):
            with open(path, "ab"):
                pass
    except OSError as e:
        reason = e.strerror or str(e)
        ancestor = os.path.dirname(path)
        while ancestor and not os.path.exists(ancestor):
            ancestor = os.path.dirname(ancestor)
        if ancestor and not os.path.isdir(ancestor):
            reason = f"{ancestor} is a file, not a directory"
        parser.error(f"argument --output: cannot write {path}: {reason}")
    return path


def parse_args(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    args.output = resolve_output(parser, args.output)
    return args


# -- training


class Run:
    """What the training has done so far; an interrupted run plots it."""

    def __init__(self):
        self.step_losses = []
        self.epoch_stats = []
        self.steps = 0
        self.trained = False  # every step done: what is left is the final plot
        self.saved = False  # the final plot is at its path


def train(args, run):
    from tqdm import tqdm

    # every generator: the core's (parameter initialisation, dropout) and the
    # package's (the sampled estimates)
    _core.korvi.set_random_seed(args.seed)
    tensor.manual_seed(args.seed)
    images, labels = load_digits()
    train_idx, test_idx = stratified_split(labels, 0.2, args.seed)
    x_train, y_train = to_model_input(images[train_idx], args.img_size), labels[train_idx]
    x_test, y_test = to_model_input(images[test_idx], args.img_size), labels[test_idx]
    print(f"digits: {len(x_train)} training and {len(x_test)} held-out images, "
          f"{args.img_size}x{args.img_size}x3; sampling error {args.sampling_error}")

    model = build_model(args.img_size, args.sampling_error)
    n_params = sum(int(np.prod(p.shape)) for p in model.parameters())
    print(f"prismformer_cls: {SMALL_ARCH}, {n_params} parameters", flush=True)
    opt = optim.Adam(model.parameters(), lr=args.lr)
    rng = np.random.default_rng(args.seed + 1)

    total_steps = args.epochs * -(-len(x_train) // args.batch_size)
    if args.max_steps:
        total_steps = min(total_steps, args.max_steps)
    for epoch in range(1, args.epochs + 1):
        order = rng.permutation(len(x_train))
        batches = [order[i:i + args.batch_size] for i in range(0, len(order), args.batch_size)]
        seen = correct = 0
        epoch_losses = []
        # A Ctrl-C inside tqdm's set-up leaves a half-built bar whose __del__
        # then prints an error: the signal waits until the bar exists, and
        # whichever way the epoch ends, the bar is closed here. The bar is
        # moved on by hand after each step: a bar that wraps the batches
        # counts a step only when the next one is asked for, so a run that
        # --max-steps stops would show one step short.
        bar = None
        try:
            blocked = signal.pthread_sigmask(signal.SIG_BLOCK, set(INTERRUPT.SIGNALS))
            try:
                bar = tqdm(total=len(batches), desc=f"epoch {epoch}/{args.epochs}", leave=True,
                           dynamic_ncols=True)
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            for b in batches:
                xb = tensor.to_tensor(x_train[b])
                yb = tensor.to_tensor(y_train[b])
                # cosine decay: the late epochs settle instead of hopping between minima
                opt.lr = args.lr * 0.5 * (1.0 + np.cos(np.pi * run.steps / total_steps))
                opt.zero_grad()
                feats = model.backbone(xb)
                scores = model.head.forward(feats)
                loss = model.loss(scores, yb)
                loss.backward()
                opt.step()
                value = float(loss.item())
                run.step_losses.append(value)
                run.steps += 1
                epoch_losses.append(value)
                seen += len(b)
                correct += int((scores.numpy().argmax(axis=1) == y_train[b]).sum())
                bar.set_postfix(loss=f"{value:.4f}", acc=f"{correct / seen:.3f}", refresh=False)
                bar.update(1)
                INTERRUPT.check()
                if args.max_steps and run.steps >= args.max_steps:
                    break
        finally:
            if bar is not None:
                bar.close()
        INTERRUPT.check()
        held_out = accuracy(model, x_test, y_test)
        run.epoch_stats.append((epoch, correct / seen, held_out))
        # the mean of this epoch's own steps, however many --max-steps left it
        print(f"epoch {epoch}: mean loss {np.mean(epoch_losses):.4f}, "
              f"train accuracy {correct / seen:.3f}, held-out accuracy {held_out:.3f}", flush=True)
        INTERRUPT.check()
        if args.max_steps and run.steps >= args.max_steps:
            break
    return run.epoch_stats[-1][2]


def main(argv=None):
    run = Run()
    args = None
    try:
        args = parse_args(argv)
        INTERRUPT.check()
        start = time.perf_counter()
        final = train(args, run)
        elapsed = time.perf_counter() - start
        INTERRUPT.check()
        run.trained = True
        save_plot(args.output, run.step_losses, run.epoch_stats,
                  plot_title(args.sampling_error, args.seed, len(run.epoch_stats), args.epochs))
        run.saved = True
        INTERRUPT.check()
        print(f"held-out accuracy {final:.3f} after {counted(run.steps, 'step')} in {elapsed:.1f} s")
        print(f"plot saved to {args.output}", flush=True)
        INTERRUPT.check()
    except Exception:
        # a library may turn an interrupt inside it into an error of its own
        if not INTERRUPT.seen:
            raise
        stop(args, run)
    except KeyboardInterrupt:
        stop(args, run)
    INTERRUPT.done()
    return final


def stop(args, run):
    """The end of an interrupted run: the plot of what was done (unless the
    interrupt came while the final plot was being saved: the run stops there,
    and the file at the path stays as it was), one line, and the shell's
    status for the signal."""
    done = len(run.epoch_stats)
    if not run.steps:
        INTERRUPT.done()
        print(nothing_saved(), flush=True)
        sys.exit(INTERRUPT.status())
    kept = f"the plot was not saved ({args.output} is as it was)"
    if run.saved:
        kept = f"plot saved to {args.output}"
    elif not run.trained:
        try:
            # a second Ctrl-C gives the partial plot up
            with INTERRUPT.armed():
                save_plot(args.output, run.step_losses, run.epoch_stats,
                          plot_title(args.sampling_error, args.seed, done, args.epochs, interrupted=True))
                kept = f"plot saved to {args.output}"
        except KeyboardInterrupt:
            pass
    INTERRUPT.done()
    print(f"{INTERRUPT.word()} after {counted(run.steps, 'step')} and {counted(done, 'finished epoch')}; "
          f"{kept}", flush=True)
    sys.exit(INTERRUPT.status())


if __name__ == "__main__":
    main()
