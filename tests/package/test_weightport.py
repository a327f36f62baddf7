"""Conversion of torch checkpoints into the classifier's parameter dictionary.

Every checkpoint here is written by torch itself into tmp_path, in both of its
file formats, so the tests exercise the real loader rather than a stand-in."""
import argparse
import hashlib
import inspect
import json
import os
import pickle
import subprocess
import sys
import textwrap
import traceback
import warnings
import zipfile
from collections import OrderedDict

import numpy as np
import pytest

torch = pytest.importorskip("torch")
nn = torch.nn

from viravev.transformer.prismformer import weightport as W  # noqa: E402

FORMATS = ["zip", "legacy"]


def save(obj, path, fmt):
    torch.save(obj, path, _use_new_zipfile_serialization=(fmt == "zip"))
    return path


@pytest.fixture(params=FORMATS)
def fmt(request):
    return request.param


# A tiny torch model with the classifier's attribute tree: backbone with patch
# projection, class token, position embedding, encoder layers (two layer
# norms, attention projections, feed-forward stack) and final norm; a head
# whose linear layer sits in a Sequential under the key "head".
class Attention(nn.Module):
    def __init__(self, e):
        super().__init__()
        self.qkv = nn.Linear(e, 3 * e)
        self.proj = nn.Linear(e, e)


class FFN(nn.Module):
    def __init__(self, e, hidden):
        super().__init__()
        self.layers = nn.Sequential(
            nn.Sequential(nn.Linear(e, hidden), nn.GELU(), nn.Dropout(0.0)),
            nn.Linear(hidden, e), nn.Dropout(0.0))


class EncoderLayer(nn.Module):
    def __init__(self, e, hidden):
        super().__init__()
        self.ln1 = nn.LayerNorm(e)
        self.attn = Attention(e)
        self.ln2 = nn.LayerNorm(e)
        self.ffn = FFN(e, hidden)


class Backbone(nn.Module):
    def __init__(self, e=8, hidden=12, patch=4, img=8, layers=2):
        super().__init__()
        self.patch_embed = nn.Module()
        self.patch_embed.projection = nn.Conv2d(3, e, patch, patch)
        self.cls_token = nn.Parameter(torch.randn(1, 1, e))
        self.pos_embed = nn.Parameter(torch.randn(1, (img // patch) ** 2 + 1, e))
        self.layers = nn.ModuleList(EncoderLayer(e, hidden) for _ in range(layers))
        self.ln1 = nn.LayerNorm(e)


class Head(nn.Module):
    def __init__(self, e, classes):
        super().__init__()
        self.layers = nn.Sequential(OrderedDict(head=nn.Linear(e, classes)))


class Classifier(nn.Module):
    def __init__(self, e=8, classes=5):
        super().__init__()
        self.backbone = Backbone(e)
        self.head = Head(e, classes)


def layer_names(i):
    p = f"backbone.layers.{i}."
    return [p + "ln1.gamma", p + "ln1.beta",
            p + "attn.qkv.weights", p + "attn.qkv.bias",
            p + "attn.proj.weights", p + "attn.proj.bias",
            p + "ln2.gamma", p + "ln2.beta",
            p + "ffn.layers.0.0.weights", p + "ffn.layers.0.0.bias",
            p + "ffn.layers.1.weights", p + "ffn.layers.1.bias"]


# Written out by hand, in torch's state_dict order, as the classifier names them.
MIRROR_NAMES = (["backbone.cls_token", "backbone.pos_embed",
                 "backbone.patch_embed.projection.weights",
                 "backbone.patch_embed.projection.bias"]
                + layer_names(0) + layer_names(1)
                + ["backbone.ln1.gamma", "backbone.ln1.beta",
                   "head.layers.head.weights", "head.layers.head.bias"])


def randn(*shape, dtype=torch.float32):
    return torch.randn(*shape, dtype=dtype)


def test_namespace_and_signature():
    public = [k for k in vars(W) if not k.startswith("__")]
    assert public == ["np", "torch", "get_para_from_torch_pretrain"]
    assert W.np is np and W.torch is torch
    params = inspect.signature(W.get_para_from_torch_pretrain).parameters
    assert list(params) == ["model_path", "new_head_dim"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params.values())
    assert params["new_head_dim"].default is None
    with pytest.raises(TypeError):
        W.get_para_from_torch_pretrain("a.pth", None, None)


def test_five_key_example(tmp_path, fmt):
    src = OrderedDict([
        ("backbone.layers.0.ln1.weight", randn(6)),
        ("backbone.layers.0.ln1.bias", randn(6, dtype=torch.float64)),
        ("backbone.layers.0.attn.qkv.weight", randn(18, 6, dtype=torch.float16)),
        ("backbone.layers.0.attn.qkv.bias", randn(18)),
        ("backbone.cls_token", randn(1, 1, 6)),
    ])
    out = W.get_para_from_torch_pretrain(save(src, tmp_path / "c.pth", fmt))
    assert type(out) is dict
    assert list(out) == ["backbone.layers.0.ln1.gamma", "backbone.layers.0.ln1.beta",
                         "backbone.layers.0.attn.qkv.weights",
                         "backbone.layers.0.attn.qkv.bias", "backbone.cls_token"]
    for arr, t in zip(out.values(), src.values()):
        assert type(arr) is np.ndarray
        assert arr.dtype == t.numpy().dtype and arr.shape == tuple(t.shape)
        np.testing.assert_array_equal(arr, t.numpy())


def test_mirror_model_converts_to_the_classifier_names(tmp_path, fmt):
    model = Classifier()
    sd = model.state_dict()
    out = W.get_para_from_torch_pretrain(save(sd, tmp_path / "m.pth", fmt))
    assert list(out) == MIRROR_NAMES
    for arr, t in zip(out.values(), sd.values()):
        np.testing.assert_array_equal(arr, t.numpy())
    # Conv weight keeps its (out, in, kh, kw) layout, linear weights stay
    # output-major like the package's layers: nothing is transposed.
    assert out["backbone.patch_embed.projection.weights"].shape == (8, 3, 4, 4)
    assert out["backbone.layers.0.attn.qkv.weights"].shape == (24, 8)


# (source key, converted key): the first rule that holds wins, and every
# occurrence is replaced.
RULE_ROWS = [
    ("blocks.0.fc.weights", "blocks.0.fc.weightss"),       # saved under our names already
    ("vulnerable.weight", "vulnerable.gamma"),             # "ln" inside another word
    ("kiln.bias", "kiln.beta"),
    ("backbone.layers.0.attn.proj.bias", "backbone.layers.0.attn.proj.bias"),
    ("backbone.cls_token", "backbone.cls_token"),
    ("backbone.pos_embed", "backbone.pos_embed"),
    ("weight.weight", "weights.weights"),
    ("ln.weight_bias", "ln.gamma_bias"),                   # rule 1 before rule 2
    ("x.ln2.running", "x.ln2.running"),                    # "ln" alone changes nothing
]
DTYPES = [torch.float16, torch.float32, torch.float64]


def test_rule_rows(tmp_path, fmt):
    src = OrderedDict((k, randn(2, 3, dtype=DTYPES[i % 3])) for i, (k, _) in enumerate(RULE_ROWS))
    out = W.get_para_from_torch_pretrain(save(src, tmp_path / "r.pth", fmt))
    assert list(out) == [new for _, new in RULE_ROWS]
    for (k, new) in RULE_ROWS:
        assert out[new].dtype == src[k].numpy().dtype
        np.testing.assert_array_equal(out[new], src[k].numpy())


def head_checkpoint():
    return OrderedDict([
        ("backbone.ln1.weight", randn(6)),
        ("head.layers.head.weight", randn(7, 6)),
        ("head.layers.head.bias", randn(7, dtype=torch.float64)),
        ("backbone.cls_token", randn(1, 1, 6)),
    ])


@pytest.mark.parametrize("new_head_dim, w_shape, b_shape", [
    (None, (7, 6), (7,)),
    (0, (0, 6), (0,)),
    (10, (10, 6), (10,)),
])
def test_head_replacement(tmp_path, fmt, new_head_dim, w_shape, b_shape):
    src = head_checkpoint()
    out = W.get_para_from_torch_pretrain(save(src, tmp_path / "h.pth", fmt), new_head_dim)
    assert list(out) == ["backbone.ln1.gamma", "head.layers.head.weights",
                         "head.layers.head.bias", "backbone.cls_token"]
    w, b = out["head.layers.head.weights"], out["head.layers.head.bias"]
    assert (w.shape, w.dtype, b.shape, b.dtype) == (w_shape, np.float32, b_shape, np.float64)
    if new_head_dim is None:
        np.testing.assert_array_equal(w, src["head.layers.head.weight"].numpy())
        np.testing.assert_array_equal(b, src["head.layers.head.bias"].numpy())
    else:
        assert not w.any() and not b.any()
    np.testing.assert_array_equal(out["backbone.ln1.gamma"], src["backbone.ln1.weight"].numpy())


def test_head_dim_without_head_keys_changes_nothing(tmp_path, fmt):
    src = head_checkpoint()
    del src["head.layers.head.weight"], src["head.layers.head.bias"]
    path = save(src, tmp_path / "n.pth", fmt)
    plain = W.get_para_from_torch_pretrain(path)
    with_dim = W.get_para_from_torch_pretrain(path, new_head_dim=10)
    assert list(with_dim) == list(plain)
    for k in plain:
        np.testing.assert_array_equal(with_dim[k], plain[k])


@pytest.fixture
def load_spy(monkeypatch):
    calls = []
    real = torch.load

    def spy(*args, **kwargs):
        result = real(*args, **kwargs)
        calls.append((args, kwargs, result))
        return result

    monkeypatch.setattr(torch, "load", spy)
    return calls


def test_arrays_share_the_loaded_tensors_memory(tmp_path, fmt, load_spy):
    path = save(Classifier().state_dict(), tmp_path / "s.pth", fmt)
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    out = W.get_para_from_torch_pretrain(path)
    [(args, kwargs, loaded)] = load_spy
    assert args == (path,)
    assert kwargs == {"map_location": "cpu", "weights_only": True}
    assert len(out) == len(loaded)
    for arr, t in zip(out.values(), loaded.values()):
        assert np.shares_memory(arr, t.numpy())
        assert arr.ctypes.data == t.data_ptr()
    assert hashlib.sha256(path.read_bytes()).hexdigest() == digest


def test_checkpoint_saved_from_a_gpu_loads_on_the_cpu(tmp_path):
    # This host has no GPU: save on the CPU, then retag the storage's location
    # in the pickle the way a CUDA save writes it.
    path = save(OrderedDict(a=torch.arange(4.0)), tmp_path / "g.pth", "zip")
    with zipfile.ZipFile(path) as z:
        entries = [(info, z.read(info)) for info in z.infolist()]
    cuda_path = tmp_path / "cuda.pth"
    with zipfile.ZipFile(cuda_path, "w", zipfile.ZIP_STORED) as z:
        for info, data in entries:
            if info.filename.endswith("/data.pkl"):
                assert data.count(b"X\x03\x00\x00\x00cpu") == 1
                data = data.replace(b"X\x03\x00\x00\x00cpu", b"X\x06\x00\x00\x00cuda:0")
            z.writestr(info, data)
    with pytest.raises(RuntimeError, match="CUDA"):
        torch.load(cuda_path, weights_only=True)
    out = W.get_para_from_torch_pretrain(cuda_path)
    np.testing.assert_array_equal(out["a"], np.arange(4.0, dtype=np.float32))


def written(obj, fmt="zip"):
    return lambda tmp_path: save(obj, tmp_path / "c.pth", fmt)


def cut(path, keep):
    path.write_bytes(path.read_bytes()[:keep])
    return path


def empty(tmp_path):
    p = tmp_path / "empty.pth"
    p.write_bytes(b"")
    return p


LAYOUT = r"expected a flat mapping of parameter names \(str\) to tensors, as model.state_dict\(\) gives"

# (checkpoint maker, new_head_dim, error, text in the message): the loader's
# and numpy()'s own error types, with the offending key and the layout named
FAILURES = {
    "missing file": (lambda p: p / "absent.pth", None, FileNotFoundError, "absent.pth"),
    "empty file": (empty, None, EOFError, r"empty\.pth' is empty: there is nothing to load"),
    "file cut short": (lambda p: cut(written({"a": torch.ones(2)}, "legacy")(p), 60), None, EOFError,
                       r"c\.pth' is cut short: the loader reached its end after 60 bytes"),
    "loaded None": (written(None), None, AttributeError, r"holds NoneType, which has no keys\(\); " + LAYOUT),
    "loaded list": (written([torch.ones(2)]), None, AttributeError, "holds list, which has no keys"),
    "value without numpy()": (written({"a.bias": torch.ones(2), "b": 3}), None, AttributeError,
                              r"checkpoint entry 'b' holds int, which has no numpy\(\); " + LAYOUT),
    "nested checkpoint": (written({"state_dict": {"a.weight": torch.ones(2)}}), None, AttributeError,
                          r"checkpoint entry 'state_dict' holds dict, which has no numpy\(\); " + LAYOUT
                          + r"; this entry is itself a mapping: a checkpoint wrapped as "
                            r"\{'state_dict': state_dict\} must be unwrapped"),
    "bfloat16": (written({"a": torch.ones(2), "blk.weight": torch.ones(2, dtype=torch.bfloat16)}), None,
                 TypeError, "checkpoint entry 'blk.weight': Got unsupported ScalarType BFloat16; "
                            r"convert the tensor to a numpy dtype"),
    "requires grad": (written({"p": torch.ones(2, requires_grad=True)}), None, RuntimeError,
                      "checkpoint entry 'p': .*requires grad"),
    "key not a string": (written({1: torch.ones(2)}), None, TypeError,
                         "checkpoint key 1 is int, not a str; " + LAYOUT),
    # a tuple would pass the substring tests as a membership test
    "tuple key": (written({("x", "ln", "weight"): torch.ones(2)}), None, TypeError,
                  r"checkpoint key \('x', 'ln', 'weight'\) is tuple, not a str"),
    "1-D head weights": (written({"head.layers.head.weight": torch.ones(3)}), 4, IndexError, "out of range"),
}


@pytest.mark.parametrize("make, new_head_dim, error, text", FAILURES.values(), ids=FAILURES.keys())
def test_failures_name_what_is_wrong(tmp_path, make, new_head_dim, error, text):
    with pytest.raises(error, match=text):
        W.get_para_from_torch_pretrain(make(tmp_path), new_head_dim)


# Files that are no checkpoint: the loader's error type (a KeyError, an
# IndexError, a RuntimeError, an UnpicklingError, whatever its unpickler meets
# first), with one line that names the file, what was expected and how the
# file begins, and the loader's error as its cause. A pickle of protocol 4 or
# 5 drew torch's two-line warning about the protocol and "Unsupported operand
# 149" before; the warning is no part of that one line.
NOT_CHECKPOINTS = {
    "text": b"hello world\n",
    "text without a newline": b"this is not a checkpoint",
    "csv": b"epoch,loss\n1,0.5\n",
    "a plain pickle": pickle.dumps({"a": 1}, protocol=2),
    "a plain pickle, protocol 4": pickle.dumps({"a": 1}, protocol=4),
    "a plain pickle, protocol 5": pickle.dumps({"a": np.ones(2)}, protocol=5),
    "a pickled class, protocol 2": pickle.dumps(argparse.Namespace(lr=0.1), protocol=2),
}


@pytest.mark.parametrize("content", NOT_CHECKPOINTS.values(), ids=NOT_CHECKPOINTS.keys())
def test_a_file_that_is_no_checkpoint_is_named(tmp_path, content):
    path = tmp_path / "notes.pth"
    path.write_bytes(content)
    with pytest.raises(Exception) as theirs, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.load(path, map_location="cpu", weights_only=True)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(type(theirs.value)) as ours:
            W.get_para_from_torch_pretrain(path)
    assert [str(w.message) for w in seen] == []
    text = ours.value.args[0]
    assert text == (f"model_path {str(path)!r} is not a torch checkpoint: expected a file written by "
                    f"torch.save (a zip archive or torch's older pickle format), got one that begins "
                    f"{content[:16]!r}")
    assert "\n" not in text
    cause = ours.value.__cause__
    assert type(cause) is type(theirs.value) and str(cause) == str(theirs.value)


def test_a_torch_file_of_protocol_4_keeps_torchs_warning(tmp_path):
    # torch's own file in its older format, pickled at protocol 4: the
    # warning is about this very file, so it stays
    path = tmp_path / "p4.pth"
    torch.save({"a": torch.ones(2)}, path, _use_new_zipfile_serialization=False, pickle_protocol=4)
    with pytest.warns(UserWarning, match="Detected pickle protocol 4"):
        with pytest.raises(pickle.UnpicklingError) as e:
            W.get_para_from_torch_pretrain(path)
    assert str(e.value) == (f"model_path {str(path)!r} cannot be loaded weights-only: Unsupported operand 149; "
                            "expected a flat mapping of parameter names (str) to tensors, as model.state_dict() gives")


def test_an_npz_file_is_no_checkpoint(tmp_path):
    path = tmp_path / "model.npz"
    np.savez(path, **{"backbone.cls_token": np.zeros((1, 1, 8)), "head.bias": np.zeros(3)})
    with pytest.raises(Exception) as theirs:
        torch.load(path, map_location="cpu", weights_only=True)
    with pytest.raises(type(theirs.value)) as ours:
        W.get_para_from_torch_pretrain(path)
    assert str(ours.value) == (f"model_path {str(path)!r} is not a torch checkpoint: expected a file written "
                               "by torch.save (a zip archive or torch's older pickle format), got a zip "
                               "archive without data.pkl, holding 'backbone.cls_token.npy', 'head.bias.npy'")
    assert type(ours.value.__cause__) is type(theirs.value)


class Config:
    pass


# A checkpoint that pickles a class: the unpickler's error type, one plain line
# naming the file and the refused class (torch's own text spans several lines
# with terminal colour codes and advises weights_only=False).
@pytest.mark.parametrize("obj, refused", [
    ({"a": torch.ones(2), "config": Config()}, f"{__name__}.Config"),
    (argparse.Namespace(lr=0.1), "argparse.Namespace"),
], ids=["a class of the saving script", "a whole Namespace"])
def test_a_pickled_class_is_named_in_one_line(tmp_path, fmt, obj, refused):
    path = save(obj, tmp_path / "cfg.pth", fmt)
    with pytest.raises(pickle.UnpicklingError) as e:
        W.get_para_from_torch_pretrain(path)
    assert str(e.value) == (f"model_path {str(path)!r} is not a plain state dict: it pickles {refused}, "
                            "which a weights-only load refuses; expected a flat mapping of parameter "
                            "names (str) to tensors, as model.state_dict() gives")
    # torch's own text, advice and all, stays in the traceback as the cause
    cause = e.value.__cause__
    assert type(cause) is pickle.UnpicklingError and refused in str(cause)
    shown = "".join(traceback.format_exception(e.value))
    assert "The above exception was the direct cause of the following exception" in shown
    assert "Weights only load failed" in shown


def test_other_weights_only_refusals_take_one_line(tmp_path):
    # a torch zip whose pickle holds an opcode the weights-only unpickler refuses (EXT1)
    path = save(OrderedDict(a=torch.ones(2)), tmp_path / "g.pth", "zip")
    with zipfile.ZipFile(path) as z:
        entries = [(info, z.read(info)) for info in z.infolist()]
    odd = tmp_path / "odd.pth"
    with zipfile.ZipFile(odd, "w", zipfile.ZIP_STORED) as z:
        for info, data in entries:
            z.writestr(info, b"\x80\x02\x82\x01." if info.filename.endswith("/data.pkl") else data)
    with pytest.raises(pickle.UnpicklingError) as e:
        W.get_para_from_torch_pretrain(odd)
    assert str(e.value) == (f"model_path {str(odd)!r} cannot be loaded weights-only: Unsupported operand 130; "
                            "expected a flat mapping of parameter names (str) to tensors, as model.state_dict() gives")
    cause = e.value.__cause__
    assert type(cause) is pickle.UnpicklingError and "Unsupported operand 130" in str(cause)


@pytest.mark.parametrize("fmt, keep", [("zip", 60), ("legacy", 200)])
def test_a_damaged_torch_file_keeps_the_loaders_error(tmp_path, fmt, keep):
    path = save({"a": torch.ones(2)}, tmp_path / "cut.pth", fmt)
    path.write_bytes(path.read_bytes()[:keep])
    with pytest.raises(Exception) as theirs:
        torch.load(path, map_location="cpu", weights_only=True)
    with pytest.raises(type(theirs.value)) as ours:
        W.get_para_from_torch_pretrain(path)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("first, second, converted", [
    ("a.ln1.weight", "a.ln1.gamma", "a.ln1.gamma"),
    ("a.ln1.beta", "a.ln1.bias", "a.ln1.beta"),
    ("fc.weight", "fc.weights", None),        # no collision: weights -> weightss
])
def test_key_collision_is_refused(tmp_path, first, second, converted):
    path = save(OrderedDict([(first, torch.ones(2)), (second, torch.zeros(2))]), tmp_path / "k.pth", "zip")
    if converted is None:
        assert len(W.get_para_from_torch_pretrain(path)) == 2
        return
    with pytest.raises(ValueError) as e:
        W.get_para_from_torch_pretrain(path)
    for key in (first, second, converted):
        assert repr(key) in str(e.value)


def test_default_path_is_inside_the_installed_package():
    default = W.get_para_from_torch_pretrain.__defaults__[0]
    assert os.path.isabs(default) and default.endswith(".pth")
    here = os.path.dirname(os.path.abspath(W.__file__))
    assert os.path.dirname(default) == os.path.join(here, "pretrained")
    if os.path.exists(default):
        pytest.skip("a pretrained checkpoint is installed")
    with pytest.raises(FileNotFoundError) as e:
        W.get_para_from_torch_pretrain()
    assert default in str(e.value)


class MakesMarker:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def test_code_in_a_checkpoint_never_runs(tmp_path):
    marker = tmp_path / "marker"
    path = save({"a": torch.ones(2), "evil": MakesMarker(str(marker))}, tmp_path / "e.pth", "zip")
    with pytest.raises(pickle.UnpicklingError):
        W.get_para_from_torch_pretrain(path)
    assert not marker.exists()
    # The payload is real: an unrestricted load does create the marker.
    torch.load(path, weights_only=False)
    assert marker.exists()


NO_TORCH = textwrap.dedent("""
    import json, sys
    {setup}
    from viravev.transformer.prismformer import weightport as W
    names = [k for k in vars(W) if not k.startswith("__")]
    try:
        W.get_para_from_torch_pretrain("x.pth")
        error = None
    except NameError as e:
        error = [str(e), e.name, type(e.__cause__).__name__, str(e.__cause__)]
    print(json.dumps([names, error]))
""")


@pytest.mark.parametrize("setup", [
    'sys.modules["torch"] = None',
    'sys.path.insert(0, sys.argv[1])',
], ids=["torch absent", "torch import raises RuntimeError"])
def test_module_loads_without_torch(tmp_path, setup):
    (tmp_path / "torch").mkdir()
    (tmp_path / "torch" / "__init__.py").write_text('raise RuntimeError("broken torch")\n')
    code = NO_TORCH.format(setup=setup)
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path)],
                       capture_output=True, text=True, check=True)
    names, error = json.loads(r.stdout.strip().splitlines()[-1])
    assert names == ["np", "get_para_from_torch_pretrain"]
    # a NameError for the name torch that says what it is for and how to
    # install it (README.md, "torch": the CPU build from torch's CPU index)
    assert error == [
        "converting a torch checkpoint needs torch, which could not be imported when "
        "viravev.transformer.prismformer.weightport was loaded: install it with 'pip install torch' "
        "(the CPU build, about 200 MB instead of several GB: "
        "'pip install torch --extra-index-url https://download.pytorch.org/whl/cpu')",
        "torch", "NameError", "name 'torch' is not defined"]


# Round trip through the classifier (its smallest architecture).
def classifier_class():
    mod = pytest.importorskip("viravev.transformer.prismformer.prismformer")
    cls = getattr(mod, "prismformer_cls", None)
    if cls is None:
        pytest.skip("the classifier is not built yet")
    return cls


def build_classifier(cls, num_classes):
    return cls(img_size=32, sampling_error=0.0, num_classes=num_classes,
               in_channels=768, drop_rate=0.0, loss_func=lambda label, pred: None)


def torch_name(name):
    parts = name.split(".")
    parts[-1] = {"gamma": "weight", "beta": "bias", "weights": "weight"}.get(parts[-1], parts[-1])
    return ".".join(parts)


def as_array(p):
    return np.asarray(getattr(p, "data", p))


@pytest.mark.parametrize("new_head_dim", [None, 3])
def test_round_trip_through_the_classifier(tmp_path, new_head_dim):
    cls = classifier_class()
    model = build_classifier(cls, 5)
    shapes = OrderedDict((n, tuple(p.shape)) for n, p in model.named_parameters())
    gen = torch.Generator().manual_seed(0)
    src = OrderedDict((torch_name(n), torch.randn(s, generator=gen)) for n, s in shapes.items())
    out = W.get_para_from_torch_pretrain(save(src, tmp_path / "rt.pth", "zip"), new_head_dim)
    assert list(out) == list(shapes)
    target = model if new_head_dim is None else build_classifier(cls, new_head_dim)
    target_shapes = {n: tuple(p.shape) for n, p in target.named_parameters()}
    assert {n: a.shape for n, a in out.items()} == target_shapes
    target.load_state_dict(out)
    for n, p in target.named_parameters():
        expected = out[n] if n.startswith("head.layers.head.") and new_head_dim is not None \
            else src[torch_name(n)].numpy()
        np.testing.assert_array_equal(as_array(p), expected)
