"""Post-accumulate-grad hooks run on the engine's worker after each
accumulation: order, the checks on returned values and their messages."""
import numpy as np
import pytest


def leaf(core, values, dtype=np.float32):
    t = core.Tensor(np.array(values, dtype=dtype))
    t.requires_grad = True
    return t


def run(core, y):
    core.korvi.autograd.backward([y], [core.Tensor(np.ones(np.asarray(y).shape, np.asarray(y).dtype))], False, False, [])


def test_hooks_run_in_order_and_see_the_gradient(core):
    x = leaf(core, [1.0, 2.0])
    calls = []
    hooks = {
        "first": lambda t: calls.append(("first", np.asarray(t.grad()).tolist())),
        "second": lambda t: calls.append(("second", np.asarray(t.grad()).tolist())) or t,  # its argument: fine
    }
    x.set_post_accumulate_grad_hooks(hooks)
    run(core, x * 3)
    assert calls == [("first", [3.0, 3.0]), ("second", [3.0, 3.0])]
    # Hooks added or removed later take effect at the next call; a hook that
    # removes another while running does not stop this call.
    calls.clear()
    hooks["first"] = lambda t: hooks.pop("second") and calls.append("first")
    run(core, x * 3)
    assert calls[0] == "first" and calls[1][0] == "second" and list(hooks) == ["first"]


def test_empty_dict_and_clearing(core):
    x = leaf(core, [1.0])
    x.set_post_accumulate_grad_hooks({})
    run(core, x * 2)
    calls = []
    x.set_post_accumulate_grad_hooks({"h": lambda t: calls.append(1)})
    x.set_post_accumulate_grad_hooks(None)  # releases the stored dict and the installed hook
    assert x.get_post_accumulate_grad_hooks() is None
    run(core, x * 2)
    assert calls == []


def test_returning_a_replacement(core):
    x = leaf(core, [1.0])
    received = []
    x.set_post_accumulate_grad_hooks(
        {"a": lambda t: x.detach() * 5.0, "b": lambda t: received.append(np.asarray(t).tolist())}
    )
    with pytest.raises(RuntimeError, match=r"^Tensor post accumulate grad hooks should return None\.$"):
        run(core, x * 2)
    assert received == [[5.0]]  # the second hook got the replacement


class Nameless:
    def __init__(self, result):
        self.result = result

    def __call__(self, t):
        return self.result


@pytest.mark.parametrize(
    "make_hook, message",
    [
        (lambda core: (lambda t: core.Tensor(np.ones(1))), "hook '<lambda>' has changed the type of value "),
        (lambda core: Nameless(core.Tensor(np.ones(2, np.float32))), "hook '<unknown>' has changed the size of value"),
    ],
)
def test_checked_replacements(core, make_hook, message):
    x = leaf(core, [1.0])
    x.set_post_accumulate_grad_hooks({"h": make_hook(core)})
    with pytest.raises(RuntimeError) as info:
        run(core, x * 2)
    assert str(info.value) == message


def test_non_tensor_result_is_a_type_error(core):
    x = leaf(core, [1.0])
    x.set_post_accumulate_grad_hooks({"h": lambda t: 3})
    with pytest.raises(RuntimeError) as info:
        run(core, x * 2)
    cause = info.value.__cause__
    assert isinstance(cause, TypeError) and str(cause) == "expected Variable, but hook returned 'int'"
