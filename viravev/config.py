"""Process-wide switches of the package: gradient recording and whether a
distributed job has been initialised."""

import contextlib as _contextlib

# An int rather than a bool: callers compare it with 0.
_if_grad_enabled = 1
_is_dist_init = False


def get_if_grad_enabled():
    """1 while operations record the graph for backprop, 0 when they don't."""
    return _if_grad_enabled


def set_if_grad_enabled(flag):
    """Switch graph recording on (a true value) or off (a false value)."""
    global _if_grad_enabled
    _if_grad_enabled = 1 if flag else 0


@_contextlib.contextmanager
def no_grad():
    """Run a block without recording the graph; the previous setting comes
    back afterwards, also when the block raises."""
    global _if_grad_enabled
    previous = _if_grad_enabled
    _if_grad_enabled = 0
    try:
        yield
    finally:
        _if_grad_enabled = previous


def get_is_dist_init():
    """True once a distributed job has set itself up in this process."""
    return _is_dist_init


def set_is_dist_init(flag):
    global _is_dist_init
    _is_dist_init = bool(flag)


__all__ = ["get_if_grad_enabled", "set_if_grad_enabled", "no_grad",
           "get_is_dist_init", "set_is_dist_init"]
