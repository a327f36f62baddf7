"""Data-loader worker supervision with real child processes. The signal
handlers are only ever installed in children; this process only keeps the
registry and polls its own children without reaping them."""
import itertools
import os
import signal
import subprocess
import sys

import pytest

SEGV = b"ERROR: Unexpected segmentation fault encountered in worker.\n"
BUS = (b"ERROR: Unexpected bus error encountered in worker. This might be caused by insufficient shared "
       b"memory (shm).\n")
FPE = b"ERROR: Unexpected floating-point exception encountered in worker.\n"

WORKER_PRELUDE = (
    "import os, signal, sys\n"
    "from viravev import _core\n"
    "_core.korvi._set_worker_signal_handlers()\n"
)


def child_env():
    env = dict(os.environ)
    env.pop("PYTHONFAULTHANDLER", None)  # its own report would join ours on stderr
    return env


def run_worker(body, **kwargs):
    return subprocess.Popen([sys.executable, "-c", WORKER_PRELUDE + body], env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


# ---- handlers in the worker --------------------------------------------------


@pytest.mark.parametrize(
    "body, signum, expected",
    [
        ("os.kill(os.getpid(), signal.SIGSEGV)", signal.SIGSEGV, SEGV),
        ("import ctypes; ctypes.string_at(0)", signal.SIGSEGV, SEGV),  # a real fault
        ("os.kill(os.getpid(), signal.SIGBUS)", signal.SIGBUS, BUS),
        ("os.kill(os.getpid(), signal.SIGFPE)", signal.SIGFPE, FPE),
        # SIGTERM that does not come from the parent: the default action, silently.
        ("os.kill(os.getpid(), signal.SIGTERM)", signal.SIGTERM, b""),
    ],
)
def test_fatal_signal_in_worker(body, signum, expected):
    proc = run_worker(body + "\nprint('survived')")
    out, err = proc.communicate(timeout=60)
    assert err == expected
    assert proc.returncode == -signum
    assert out == b""


def test_segfault_message_is_sixty_bytes():
    assert len(SEGV) == 60


def test_sigterm_from_parent_ends_worker_quietly():
    proc = run_worker("print('ready', flush=True)\nimport time\ntime.sleep(60)\n")
    assert proc.stdout.readline() == b"ready\n"
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0 and err == b"" and out == b""


def test_sigterm_from_another_process_kills_worker():
    proc = run_worker("print('ready', flush=True)\nimport time\ntime.sleep(60)\n")
    assert proc.stdout.readline() == b"ready\n"
    subprocess.run([sys.executable, "-c", f"import os, signal; os.kill({proc.pid}, signal.SIGTERM)"], check=True)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == -signal.SIGTERM and err == b""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads glibc's struct sigaction")
def test_handler_flags_and_mask():
    # glibc's struct sigaction: handler, 128-byte mask (the kernel fills its first
    # 8 bytes, 64 signals), int flags, restorer.
    body = (
        "import ctypes\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "for s in (signal.SIGBUS, signal.SIGSEGV, signal.SIGTERM, signal.SIGFPE):\n"
        "    buf = ctypes.create_string_buffer(256)\n"
        "    assert libc.sigaction(int(s), None, buf) == 0\n"
        "    flags = int.from_bytes(buf.raw[136:140], 'little')\n"
        "    print(hex(flags & 0xF8000005), buf.raw[8:16] == bytes(8), buf.raw[:8] != bytes(8))\n"
    )
    out, err = run_worker(body).communicate(timeout=60)
    assert err == b""
    # SA_RESTART | SA_NODEFER | SA_NOCLDSTOP | SA_SIGINFO, nothing else of those
    # bits (no SA_RESETHAND, no SA_ONSTACK); an empty mask; a handler set.
    assert out.decode().splitlines() == ["0x50000005 True True"] * 4


# ---- registry and poll in the parent -----------------------------------------

_keys = itertools.count(900_000)


@pytest.fixture
def registry(core):
    """Registers worker pids under fresh loader ids and removes them again."""
    k = core.korvi
    used = []

    def register(pids):
        key = next(_keys)
        k._set_worker_pids(key, tuple(pids))
        used.append(key)
        return key

    register.korvi = k
    yield register
    for key in used:
        try:
            k._remove_worker_pids(key)
        except ValueError:
            pass


def spawn_dead(script):
    """A child of this process, dead but not reaped: nothing here waits for it
    (no subprocess object), and waitid with WNOWAIT only watches it die. The
    shell runs without a preloaded sanitizer runtime, whose own signal handlers
    would turn the signal into an exit status."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    pid = os.posix_spawn("/bin/sh", ["/bin/sh", "-c", script], env)
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    return pid


def reap(pid):
    got, status = os.waitpid(pid, 0)
    assert got == pid
    return os.waitstatus_to_exitcode(status)


@pytest.mark.parametrize(
    "script, code, message",
    [
        ("exit 3", 3,
         "DataLoader worker (pid {pid}) exited unexpectedly with exit code 3. Details are lost due to "
         "multiprocessing. Rerunning with num_workers=0 may give better error trace."),
        ("kill -KILL $$", -signal.SIGKILL,
         "DataLoader worker (pid {pid}) is killed by signal: " + signal.strsignal(signal.SIGKILL) + ". "),
        ("kill -BUS $$", -signal.SIGBUS,
         "DataLoader worker (pid {pid}) is killed by signal: " + signal.strsignal(signal.SIGBUS) + ". "
         "It is possible that dataloader's workers are out of shared memory. "
         "Please try to raise your shared memory limit."),
    ],
)
def test_poll_reports_a_failed_worker_once_and_reaps_nothing(registry, script, code, message):
    k = registry.korvi
    pid = spawn_dead(script)
    registry([pid])
    with pytest.raises(RuntimeError) as info:
        k._error_if_any_worker_fails()
    assert str(info.value) == message.format(pid=pid)
    k._error_if_any_worker_fails()  # that iterator's workers are no longer polled
    assert reap(pid) == code  # the poll left the child to its owner


def test_poll_is_quiet_for_healthy_and_foreign_processes(registry):
    k = registry.korvi
    assert k._error_if_any_worker_fails() is None
    ok = spawn_dead("exit 0")
    running = os.posix_spawn("/bin/sh", ["/bin/sh", "-c", "sleep 60"], os.environ)
    try:
        registry([ok, running, 1])  # pid 1 is no child of ours
        assert k._error_if_any_worker_fails() is None
    finally:
        os.kill(running, signal.SIGKILL)
        reap(running)
    assert reap(ok) == 0


def test_poll_visits_loader_ids_in_order(registry):
    k = registry.korvi
    first = spawn_dead("exit 5")
    second = spawn_dead("exit 6")
    registry([first])
    registry([second])
    with pytest.raises(RuntimeError, match=rf"pid {first}\) exited unexpectedly with exit code 5\."):
        k._error_if_any_worker_fails()
    with pytest.raises(RuntimeError, match=rf"pid {second}\) exited unexpectedly with exit code 6\."):
        k._error_if_any_worker_fails()
    k._error_if_any_worker_fails()
    assert reap(first) == 5 and reap(second) == 6


# ---- registry errors -----------------------------------------------------------


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((1,), TypeError, "_set_worker_pids expects exactly 2 arguments."),
        ((1, (), 2), TypeError, "_set_worker_pids expects exactly 2 arguments."),
        (("x", ()), ValueError, ""),
        ((1.5, ()), ValueError, ""),
        ((2**70, ()), RuntimeError, "Overflow when unpacking long"),
        ((None, (100, "a")), ValueError, ""),
        ((None, (2**64,)), RuntimeError, "Overflow when unpacking long"),
        # Pids outside 1..2**31-1 are refused rather than cut to 32 bits.
        ((None, (0,)), ValueError, "_set_worker_pids expects process ids from 1 to 2147483647, but got: 0"),
        ((None, (100, -5)), ValueError, "_set_worker_pids expects process ids from 1 to 2147483647, but got: -5"),
        ((None, (2**31,)), ValueError,
         "_set_worker_pids expects process ids from 1 to 2147483647, but got: 2147483648"),
        ((None, (2**32 + 100,)), ValueError,
         "_set_worker_pids expects process ids from 1 to 2147483647, but got: 4294967396"),
    ],
)
def test_set_worker_pids_refusals(core, capsys, args, exc, message):
    k = core.korvi
    key = next(_keys)
    args = tuple(key if a is None else a for a in args)
    with pytest.raises(exc) as info:
        k._set_worker_pids(*args)
    assert str(info.value) == message
    assert capsys.readouterr().out == ""
    # Nothing was registered.
    with pytest.raises(ValueError):
        k._remove_worker_pids(key)


def test_set_worker_pids_needs_a_tuple(core, capsys):
    k = core.korvi
    key = next(_keys)
    with pytest.raises(TypeError, match="^_set_worker_pids expects a tuple for child_pids$"):
        k._set_worker_pids(key, [100])
    assert capsys.readouterr().out == "_set_worker_pids expects a tuple for child_pids, but got:  list\n"
    with pytest.raises(ValueError):
        k._remove_worker_pids(key)


def test_set_worker_pids_only_once(registry, capsys):
    k = registry.korvi
    key = registry((100, 101, 100))
    for second in ((102,), [102]):  # the id is checked before the second argument
        with pytest.raises(ValueError) as info:
            k._set_worker_pids(key, second)
        assert str(info.value) == "_set_worker_pids should be called only once for each _BaseDataLoaderIter."
    assert capsys.readouterr().out == ""
    k._remove_worker_pids(key)
    k._set_worker_pids(key, (103,))  # absent again after removal


def test_remove_worker_pids_errors(core, capsys):
    k = core.korvi
    with pytest.raises(TypeError):
        k._remove_worker_pids()
    with pytest.raises(ValueError) as info:
        k._remove_worker_pids(5)
    assert str(info.value) == "Cannot find worker information for _BaseDataLoaderIter"
    assert capsys.readouterr().out == "Cannot find worker information for _BaseDataLoaderIter with id : 5\n"
    with pytest.raises(ValueError) as info:
        k._remove_worker_pids("x")
    assert str(info.value) == ""


def test_worker_functions_take_no_keywords(core):
    k = core.korvi
    for call in (lambda: k._set_worker_pids(a=1), lambda: k._error_if_any_worker_fails(x=1),
                 lambda: k._set_worker_signal_handlers(1)):
        with pytest.raises(TypeError):
            call()
