"""The benchmarks' command lines: a parser and argparse types that refuse a
value which would measure nothing (one error line naming the option, exit
status 2, before anything is built and before torch is imported),
`import_window` for a bench's imports and `run_main` for its main guard
(Ctrl-C ends a bench with one line on standard error and status 130, from
its first import on), and `child_result` for the benches that measure in
other processes (their results come back as JSON, never through eval)."""
import os
import sys

# The signal module's own import (its enums) takes milliseconds before any
# handler could be set; the window below needs only the functions beneath it.
import _signal


def _say_interrupted():
    """The end of an interrupted bench: one line, status 130. Ctrl-C is
    ignored from here: Python would otherwise put the default action back
    while it shuts down and die of the signal after the line."""
    _signal.signal(_signal.SIGINT, _signal.SIG_IGN)
    print(f"{os.path.basename(sys.argv[0])}: interrupted", file=sys.stderr, flush=True)
    sys.exit(130)


class import_window:
    """A context for imports that run before `run_main` (a bench's own, a
    library's once the options are read): Ctrl-C meanwhile ends the bench as
    `run_main` does. The handler notes the interrupt before raising it, since
    a library may turn it into an error of its own (numpy's import gives an
    ImportError) or drop it (inside a `__del__`); it raises once, so that a
    second Ctrl-C does not cut the ending short. Where Ctrl-C is ignored, or
    outside the main thread, the imports run as they would."""

    def __enter__(self):
        self.seen = self.installed = False
        if _main_thread() and _signal.getsignal(_signal.SIGINT) != _signal.SIG_IGN:
            self.installed = True
            self.previous = _signal.signal(_signal.SIGINT, self._handle)
            self.unraisable = sys.unraisablehook
            sys.unraisablehook = self._unraisable
        return self

    def _handle(self, signum, frame):
        if not self.seen:
            self.seen = True
            raise KeyboardInterrupt

    def _unraisable(self, unraisable):
        # an interrupt Python could not raise: noted, and ended below
        if not isinstance(unraisable.exc_value, KeyboardInterrupt):
            self.unraisable(unraisable)

    def __exit__(self, kind, value, traceback):
        if not self.installed:
            return False
        sys.unraisablehook = self.unraisable
        if self.seen:
            _say_interrupted()
        # None: a handler set outside Python, which cannot be put back
        _signal.signal(_signal.SIGINT, _signal.default_int_handler if self.previous is None else self.previous)
        return False


def _main_thread():
    """Whether this is the main thread (the only one signal handlers may be
    set in), without importing threading for it."""
    threading = sys.modules.get("threading")
    return threading is None or threading.current_thread() is threading.main_thread()


with import_window():
    import argparse
    import json
    import math
    import re
    import signal
    import subprocess
    import time


class Parser(argparse.ArgumentParser):
    """The bench's whole docstring as its description, shown as written, and
    any number after an option read as the option's value: argparse's own
    rule takes "-1" and "-1.5" for numbers but "-1e-3" or "-1,2" for unknown
    options ("expected one argument"). No option of a bench looks like a
    number."""

    def __init__(self, description, **kwargs):
        kwargs.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        super().__init__(description=description, **kwargs)
        self._negative_number_matcher = re.compile(r"-(\.?\d|inf|nan)", re.IGNORECASE)


def integer(low, high=None, what=""):
    """An int from `low` to `high` (None: no upper bound); `what` names the
    bound in the message, e.g. "the CPUs this process may use"."""
    def convert(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {text}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"must be at most {high}{f' ({what})' if what else ''}, got {text}")
        return value

    convert.__name__ = "int"
    return convert


def seconds(text):
    """A finite float, at least 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid float value: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, got {text}")
    return value


def power_of_two(text):
    """An int 1, 2, 4, 8, ..."""
    value = integer(1)(text)
    if value & (value - 1):
        raise argparse.ArgumentTypeError(f"must be a power of two (1, 2, 4, ...), got {text}")
    return value


def one_of(choices):
    """One of the names `choices` (for the items of a comma list; a plain
    option takes argparse's own `choices`)."""
    def convert(text):
        if text not in choices:
            raise argparse.ArgumentTypeError(
                f"invalid choice: {text!r} (choose from {', '.join(map(str, choices))})")
        return text

    convert.__name__ = "name"
    return convert


def comma_list(item):
    """A comma-separated list, "20,23,26", each entry through `item`; an
    empty list or entry is refused."""
    def convert(text):
        parts = text.split(",")
        if not all(p.strip() for p in parts):
            raise argparse.ArgumentTypeError(f"expected a comma-separated list with no empty entry, got {text!r}")
        return [item(p.strip()) for p in parts]

    convert.__name__ = "list"
    return convert


def executable(text):
    """An existing file this process may run (another build's interpreter)."""
    if not os.path.isfile(text):
        raise argparse.ArgumentTypeError(f"no such file: {text}")
    if not os.access(text, os.X_OK):
        raise argparse.ArgumentTypeError(f"not executable: {text}")
    return text


def matching(names):
    """Text that is part of at least one of the case names `names` (the
    cases an --only runs); text that names none would run nothing."""
    def convert(text):
        if not any(text in name for name in names):
            raise argparse.ArgumentTypeError(
                f"no case name contains {text!r} (the cases: {'; '.join(names)})")
        return text

    convert.__name__ = "text"
    return convert


def cpus():
    """The CPUs this process may use."""
    return len(os.sched_getaffinity(0))


def thread_count(text):
    """A thread count from 0 to the CPUs this process may use (the core's
    pool never runs more); each option says what its 0 means."""
    return integer(0, cpus(), "the CPUs this process may use")(text)


def memory_bytes():
    """The machine's physical memory."""
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def check_fits(parser, option, nbytes, what):
    """parser.error naming `option` when `nbytes` (for `what`) exceed the
    machine's memory: the run would end in a MemoryError, or take the swap."""
    have = memory_bytes()
    if nbytes > have:
        try:
            need = nbytes / 2**30
        except OverflowError:  # an int past any float
            need = math.inf
        need = f"{need:.1f}" if need < 1e9 else f"{need:.3g}"
        parser.error(f"argument {option}: {what} needs {need} GiB; this machine has {have / 2**30:.1f} GiB")


def amplitudes(wires):
    """The amplitudes of a state of `wires` wires, 2 ** wires, for a memory
    estimate: beyond 200 wires no memory holds one, and the exact number
    would itself take memory and time to build (a billion wires' takes
    125 MB)."""
    return 2.0 ** min(wires, 200)


def run_main(main):
    """Runs main(). Ctrl-C ends the bench with one line on standard error and
    status 130, never a traceback (a second Ctrl-C meanwhile is ignored).
    Once main() is done, Ctrl-C is ignored: Python would otherwise put the
    default action back while it shuts down and die of the signal after
    the bench's last line."""
    try:
        main()
    except KeyboardInterrupt:
        _say_interrupted()
    signal.signal(signal.SIGINT, signal.SIG_IGN)


RESULT = "RESULT "


def print_result(value):
    """The child's side of `child_result`: one line of JSON."""
    print(RESULT + json.dumps(value), flush=True)


def child_result(cmd, timeout, env=None):
    """Runs `cmd` (a child of this bench, or a launcher and its ranks) with
    `in_session` and returns the JSON value of its line starting with RESULT
    (the last one). A failed child ends the bench with its output."""
    status, out, err = in_session(cmd, timeout, env)
    for line in reversed(out.splitlines()):
        if line.startswith(RESULT):
            if status == 0:
                return json.loads(line[len(RESULT):])
            break
    raise SystemExit(f"{' '.join(map(str, cmd))} failed (status {status}):\n{out}\n{err}")


def in_session(cmd, timeout, env=None):
    """Runs `cmd` in a session of its own and returns its exit status, standard
    output and standard error. On Ctrl-C or a timeout every process of that
    session is ended first (a launcher's proxies and ranks as well), so that
    none is left running; the timeout then ends the bench with one line."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        _end_session(proc)
        raise SystemExit(f"{' '.join(map(str, cmd))} did not finish in {timeout} s") from None
    except BaseException:
        # Ctrl-C: the session's processes do not get the terminal's signal
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        _end_session(proc)
        raise
    return proc.returncode, out, err


def _end_session(proc):
    """SIGTERM to the child's session and to every process below the child,
    SIGKILL to those still there after 2 s. Below the child, not only its
    session: MPICH's launcher starts its proxy, and the proxy each rank, in
    a session of its own. The processes are found before any is signalled:
    a process whose parent has died no longer shows where it came from."""
    members = _below(proc.pid)
    _send(members, signal.SIGTERM)
    deadline = time.monotonic() + 2.0
    while members and time.monotonic() < deadline:
        time.sleep(0.02)
        if proc.poll() is None:
            members.update(_below(proc.pid))
        members = _running(members)
    _send(_running(members), signal.SIGKILL)
    proc.wait()


def _processes():
    """{pid: (parent's pid, session, start time, state)} of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                # the fields after the command's name, which is in parentheses
                fields = f.read().rpartition(b")")[2].split()
        except OSError:
            continue
        table[int(name)] = (int(fields[1]), int(fields[3]), fields[19], fields[0])
    return table


def _below(root):
    """The running processes of session `root` and below process `root`, as
    {pid: start time} (the start time tells a reused pid)."""
    table = _processes()
    children = {}
    for pid, (parent, _, _, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found = {pid for pid, (_, session, _, _) in table.items() if session == root}
    found.add(root)
    todo = list(found)
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    return {pid: table[pid][2] for pid in found if pid in table and table[pid][3] not in (b"Z", b"X")}


def _running(members):
    """Those of `members` ({pid: start time}) still running."""
    table = _processes()
    return {pid: start for pid, start in members.items()
            if pid in table and table[pid][2] == start and table[pid][3] not in (b"Z", b"X")}


def _send(members, sig):
    for pid in members:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def optional_torch():
    """torch, or None where it is not installed. The benches import it once
    their options are read: it takes a second or two, which --help and a
    refused value do without. Ctrl-C during the import ends the bench, even
    where torch turns it into an ImportError."""
    with import_window():
        try:
            import torch
        except ImportError:
            return None
    return torch


def git_revision(root):
    """A revision of the git checkout at `root` that names a commit, given
    back as the commit's full hash (so that what reaches git later is never
    read as an option)."""
    def convert(text):
        if not text or text.startswith("-"):
            raise argparse.ArgumentTypeError(f"not a revision: {text!r}")
        found = subprocess.run(["git", "-C", root, "rev-parse", "--verify", "--quiet", f"{text}^{{commit}}"],
                               capture_output=True, text=True)
        if found.returncode != 0:
            raise argparse.ArgumentTypeError(f"no commit {text!r} in {root}")
        return found.stdout.strip()

    convert.__name__ = "revision"
    return convert


def required_torch():
    """torch, for the benches that measure against it alone; without it the
    bench ends with one line saying so."""
    torch = optional_torch()
    if torch is None:
        raise SystemExit(f"{os.path.basename(sys.argv[0])}: needs torch, the reference it measures against "
                         "(./scripts/test.sh installs it)")
    return torch
