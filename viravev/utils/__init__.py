"""Small helpers of the package's layers."""

import collections.abc as _abc


def to_2tuple(x):
    """A pair from one value (repeated) or from an iterable of two values
    (returned as a tuple). Strings count as one value."""
    if isinstance(x, _abc.Iterable) and not isinstance(x, (str, bytes)):
        t = tuple(x)
        if len(t) != 2:
            raise ValueError(f"to_2tuple: expected one value or two, got {len(t)}")
        return t
    return (x, x)


__all__ = ["to_2tuple"]
