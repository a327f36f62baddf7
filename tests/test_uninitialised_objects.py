"""Objects of the bound classes made by __new__ alone, never initialised: every
method and property refuses them with TypeError instead of reading memory that
holds no object. The probes run in a child process so that a crash fails the
test with its output instead of ending the run."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# Calls an audit found ending the process, and the same calls on a properly
# made object (which must not be refused for their arguments).
CALLS = [
    ("Layer", "_forward", "C.Tensor(np.ones(3))", "C.korvi._Activation('relu')"),
    ("Layer", "_backward", "C.Tensor(np.ones(3))", "C.korvi._Activation('relu')"),
    ("Layer", "_get_fwd_cache", "", "C.korvi._Activation('relu')"),
    ("Loss", "assign", "C.korvi.getLoss('mse')", "C.Loss('mse')"),
    ("Loss", "_forward", "C.Tensor(np.ones(3)), C.Tensor(np.ones(3))", "C.Loss('mse')"),
    ("Loss", "_backward", "C.Tensor(np.ones(3)), C.Tensor(np.ones(3)), C.Tensor(np.ones(3))", "C.Loss('mse')"),
    ("LSTM_CELL", "forward", "None, None, None, None, None", None),
]


@pytest.mark.parametrize("cls, method, args, made", CALLS, ids=[f"{c[0]}.{c[1]}" for c in CALLS])
def test_audited_calls_refuse_an_uninitialised_object(core, cls, method, args, made):
    C = core
    ns = {"C": C, "np": np}
    obj = getattr(C, cls).__new__(getattr(C, cls))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        eval(f"obj.{method}({args})", ns | {"obj": obj})
    if made is not None:
        # The arguments fit: a made object is not refused for them.
        try:
            eval(f"obj.{method}({args})", ns | {"obj": eval(made, ns)})
        except TypeError as e:
            pytest.fail(f"{method} refused the arguments themselves: {e}")
        except Exception:
            pass


@pytest.mark.parametrize("cls", ["Layer", "Loss"])
def test_name_property_refuses_an_uninitialised_object(core, cls):
    obj = getattr(core, cls).__new__(getattr(core, cls))
    with pytest.raises(TypeError):
        obj.name
    with pytest.raises(TypeError):
        obj.name = "x"


PROBE = textwrap.dedent(
    r'''
    import inspect, re, numpy as np
    from viravev import _core as C

    def sample(tp):
        tp = tp.strip()
        if tp.startswith("Optional["):
            tp = tp[9:-1]
        if "Tensor" in tp and tp.lower().startswith("list"):
            return [C.Tensor(np.ones(3))]
        if tp.endswith("Tensor"):
            return C.Tensor(np.ones(3))
        return {"int": 0, "float": 0.5, "bool": False, "str": "mse"}.get(tp, [] if tp.lower().startswith("list") else None)

    def signatures(fn):
        for line in (fn.__doc__ or "").splitlines():
            m = re.match(r"^(?:\d+\. )?[\w.]+\((.*)\) -> ", line.strip())
            if m:
                yield m.group(1)

    def args_of(sig):
        parts, depth, cur = [], 0, ""
        for ch in sig:
            if ch == "," and depth == 0:
                parts.append(cur)
                cur = ""
                continue
            depth += (ch in "[(") - (ch in "])")
            cur += ch
        parts.append(cur)
        return [sample(p.split("=")[0].split(":", 1)[1]) for p in parts[1:] if ":" in p]

    keep = {"__call__", "__getitem__", "__setitem__", "__len__", "__iter__", "__bool__", "__float__", "__int__",
            "__index__", "__copy__", "__deepcopy__", "__array__", "__buffer__"}
    refused = problems = 0
    for cls in (C.Layer, C.Loss, C.LSTM_CELL, C.VUzedudDtype, C.complex64, C.complex128, C.Tensor):
        for name, attr in inspect.getmembers(cls):
            if name.startswith("__") and name not in keep and not re.match(r"__[ir]?(add|sub|mul|truediv|neg|pow|and|or|xor|invert|matmul)__", name):
                continue
            if isinstance(attr, property):
                calls = [lambda o, name=name: getattr(o, name)]
            elif type(attr).__name__ == "instancemethod":
                calls = [lambda o, name=name, a=args_of(s): getattr(o, name)(*a) for s in signatures(attr)] or \
                        [lambda o, name=name: getattr(o, name)()]
            else:
                continue
            for call in calls:
                try:
                    call(cls.__new__(cls))
                except TypeError:
                    refused += 1
                except Exception as e:
                    problems += 1
                    print("not TypeError:", cls.__name__, name, type(e).__name__, e)
                else:
                    problems += 1
                    print("accepted:", cls.__name__, name)
    print("refused", refused)
    raise SystemExit(1 if problems else 0)
    '''
)


def test_every_method_and_property_refuses_an_uninitialised_object():
    run = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"rc={run.returncode}\n{run.stdout[-4000:]}\n{run.stderr[-4000:]}"
    assert int(run.stdout.split("refused")[-1]) > 300  # the probe reached the classes' members
