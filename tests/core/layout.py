"""Layout helpers shared by the tests."""


def row_major(shape):
    """Element strides of a contiguous row-major tensor of `shape`."""
    strides, acc = [], 1
    for e in reversed(shape):
        strides.insert(0, acc)
        acc *= max(e, 1)
    return strides
