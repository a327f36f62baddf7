import subprocess
import sys
import textwrap

import pytest


def test_docstrings_and_submodules(core):
    assert core.__doc__ == "_core module"
    assert core.korvi.__doc__ == "Bindings for ::korvi namespace"
    assert core.korvi.autograd.__doc__ == "Bindings for korvi::autograd namespace"
    assert sys.modules[core.__name__ + ".korvi"] is core.korvi
    assert sys.modules[core.__name__ + ".korvi.autograd"] is core.korvi.autograd


def test_function_type_is_published(core):
    fn = core.korvi.autograd._Function
    assert isinstance(fn, type)
    assert fn.__name__ == "korvi::autograd::_Function"

    class Sub(fn):  # a base type
        pass

    assert isinstance(Sub(), fn)


def test_every_class_has_the_conduit_method(core):
    for cls in (core.Tensor, core.VUzedudDtype, core.complex64, core.complex128):
        assert "_pybind11_conduit_v1_" in cls.__dict__, cls


def test_existing_module_table_entry_is_reused():
    code = textwrap.dedent(
        """
        import sys, types
        pre = types.ModuleType("viravev._core.korvi")
        pre.marker = 42
        sys.modules["viravev._core.korvi"] = pre
        from viravev import _core
        assert _core.korvi is pre and _core.korvi.marker == 42
        assert pre.__doc__ == "Bindings for ::korvi namespace"
        assert _core.korvi.autograd.__doc__ == "Bindings for korvi::autograd namespace"
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize(
    "text, accepted",
    [
        ("3.11.9 (main, Jan 1 2026) [GCC 12]", True),
        ("3.11", True),
        ("3.11.0rc1", True),
        ("3.12.1 (main)", False),
        ("3.1 (main)", False),
        ("3.110", False),
        ("3.10.4", False),
        ("", False),
    ],
)
def test_version_gate(testing, text, accepted):
    assert testing.version_text_accepted(text) is accepted


def test_namespace_lookup(testing):
    keys = ["", "korvi", "korvi::autograd", "Korvi", "autograd", "korvi::", "KORVI::autograd"]
    found = testing.namespace_lookup("probe_root", keys)
    assert [m.__name__ for m in found[:3]] == ["probe_root", "probe_root.korvi", "probe_root.korvi.autograd"]
    for key, err in zip(keys[3:], found[3:]):
        assert err == f"Attempt to access pybind11::module for namespace {key} before it was created!!!"


def test_publishing_function_type_fails_on_any_pending_error(testing):
    testing.publish_function_type("succeeds")
    with pytest.raises(AttributeError, match="cannot add _Function"):
        testing.publish_function_type("add_fails")
    with pytest.raises(RuntimeError, match="Failed to initialize THPFunctionType"):
        testing.publish_function_type("ready_fails")


def test_generated_docstrings_share_one_label(core):
    """Every docstring that names a core signature (a line with " --> ") uses the one label.

    The layer factories' generated form is another one: a four-character marker
    before the quoted text, which may itself hold an arrow."""
    objects = [core.Tensor, core.VUzedudDtype, core.korvi, core.korvi.autograd]
    docs = {}
    for owner in objects:
        for name, member in vars(owner).items():
            doc = getattr(member, "__doc__", None) or ""
            for line in doc.splitlines():
                if line.startswith("Gen: "):
                    continue
                if " --> " in line and not line.lstrip().startswith(name + "("):
                    docs.setdefault(line.split(":")[0], []).append(name)
    assert set(docs) == {"Core signature"}, docs
    assert "operation.\n\nCore signature: korvi::Tensor::sqrt_inplace() --> void\n" in core.Tensor.sqrt_.__doc__
    assert "Test whether all elements evaluate to True.\n\n  \n    bool\n\nCore signature: korvi::all(" in core.Tensor.all.__doc__
