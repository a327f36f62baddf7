"""What the compiled package modules rely on from Cython, pinned against a
probe module built exactly like them."""
import subprocess
import sys

import pytest

from viravev import _cyprobe as P


def test_module_is_compiled_under_its_dotted_name():
    assert P.__name__ == "viravev._cyprobe"
    assert P.__file__.endswith(".so")
    assert P.annotated.__module__ == "viravev._cyprobe"


class StrSub(str):
    pass


class DictSub(dict):
    pass


GOOD = dict(s="a", d={}, t=(), i=1, f=1.0)


@pytest.mark.parametrize("name, value, expected, got", [
    ("s", None, "str", "NoneType"),
    ("s", 1, "str", "int"),
    ("d", None, "dict", "NoneType"),
    ("t", [1], "tuple", "list"),
    ("t", None, "tuple", "NoneType"),
])
def test_wrong_types_refused_with_interpreter_wording(name, value, expected, got):
    kwargs = dict(GOOD, **{name: value})
    with pytest.raises(TypeError) as e:
        P.annotated(**kwargs)
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("name, value, expected, got", [
    ("s", StrSub("a"), "str", "StrSub"),
    ("d", DictSub(), "dict", "DictSub"),
    ("t", type("TupleSub", (tuple,), {})(), "tuple", "TupleSub"),
])
def test_subclasses_refused_message_starts_with_interpreter_wording(name, value, expected, got):
    # Cython refuses subclasses of the builtin types too, and appends a note
    # of its own to the same first sentence.
    with pytest.raises(TypeError) as e:
        P.annotated(**dict(GOOD, **{name: value}))
    assert str(e.value).startswith(f"Argument '{name}' has incorrect type (expected {expected}, got {got}).")


@pytest.mark.parametrize("i, f, out", [
    (True, 2, (1, 2.0)),
    (3.9, 1, (3, 1.0)),
    (__import__("numpy").int64(7), __import__("numpy").float32(0.5), (7, 0.5)),
])
def test_int_and_float_convert_any_number(i, f, out):
    r = P.annotated("s", {}, (), i, f)
    assert (r[3], r[4]) == out
    assert type(r[3]) is int and type(r[4]) is float


def test_non_numbers_for_int_refused():
    with pytest.raises(TypeError):
        P.annotated("s", {}, (), "3", 1.0)


def test_annotations_are_their_source_text():
    assert P.annotated.__annotations__ == {"s": "str", "d": "dict", "t": "tuple", "i": "int", "f": "float"}
    # with annotation typing off nothing is checked or converted
    assert P.loose.__annotations__ == {"x": "tensor.VUzedud", "flag": "bool", "return": "None"}
    assert P.loose(object(), flag=0)[1] == 0
    # a quoted annotation keeps its quotes
    assert P.quoted.__annotations__ == {"x": "'tensor.VUzedud'"}
    assert P.quoted(1) == 1


def test_binding_functions_have_defaults_and_locals_qualnames():
    assert P.loose.__defaults__ == (False,)
    inner = P.make_inner()
    assert inner.__qualname__ == "make_inner.<locals>.inner"
    assert inner.__defaults__ == (2,)
    assert inner(a=1) == 3  # keywords everywhere
    assert P.Holder.method.__qualname__ == "Holder.method"


def test_dict_default_created_once_and_shared():
    P.shared_default.__defaults__[0].clear()
    P.shared_default("k")
    assert P.shared_default("k") == {"k": 2}
    assert P.Holder().cfg is P.Holder().cfg


def test_globals_looked_up_at_call_time_defaults_at_definition(monkeypatch):
    monkeypatch.setattr(P, "GLOBAL_VALUE", 42)
    assert P.read_global() == 42
    original = P.read_global
    monkeypatch.setattr(P, "read_global", lambda: 0)
    assert P.default_bound_at_definition() is original


def test_assert_runs_normally():
    with pytest.raises(AssertionError, match="^x must be positive, got -1$"):
        P.checked(-1)


def test_assert_skipped_under_optimisation():
    code = "from viravev import _cyprobe as P; print(P.checked(-1))"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "-1"
