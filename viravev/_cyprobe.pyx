"""Test-only module: pins the Cython behaviours the package's compiled modules
rely on (argument annotations, binding functions, defaults, global lookup,
asserts). The package never imports it."""

cimport cython



def annotated(s: str, d: dict, t: tuple, i: int, f: float):
    return s, d, t, i, f


@cython.annotation_typing(False)
def loose(x: tensor.VUzedud, flag: bool = False) -> None:
    return x, flag


def quoted(x: "tensor.VUzedud"):
    return x


def shared_default(key, table: dict = {}):
    table[key] = table.get(key, 0) + 1
    return table


def make_inner():
    def inner(a, b=2):
        return a + b
    return inner


GLOBAL_VALUE = 1


def read_global():
    return GLOBAL_VALUE


def default_bound_at_definition(fn=read_global):
    return fn


def checked(x):
    assert x > 0, "x must be positive, got " + str(x)
    return x


class Holder:
    def __init__(self, cfg: dict = {}, name: str = ""):
        self.cfg = cfg
        self.name = name

    def method(self, n: int = 3):
        return n
