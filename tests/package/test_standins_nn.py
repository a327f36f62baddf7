"""`viravev.nn` modules: names, modes, saving and loading, and a small
network trained with `viravev.optim.SGD`, checked against torch."""
from collections import OrderedDict

import numpy as np
import pytest

from viravev import config, nn, optim, tensor
from viravev.tensor import VUzedud
from viravev.utils import initializer, to_2tuple


class Block(nn.Module):
    def __init__(self):
        super().__init__("block")
        self.bias_first = None
        self.fc = nn.Linear(3, 4)
        self.norm = nn.LayerNormNd([4], epsilon=1e-6)
        self.scale = nn.Parameter((4,), initializer.ones)
        self.drop = nn.Dropout(0.1)

    def forward(self, x):
        return self.drop(self.norm(self.fc(x)) * self.scale)


def make_model():
    return nn.Sequential(OrderedDict([
        ("stem", nn.Conv2D(input_channels=1, output_channels=2, kernel_size=(2, 2),
                           stride=(2, 2), padding=(0, 0), dilation_rate=(1, 1),
                           use_bias=False)),
        ("layers", nn.ModuleList([Block(), nn.Sequential(nn.Linear(4, 4), nn.ReLu())])),
        ("head", nn.Linear(4, 2)),
    ]))


def test_parameter_names_of_nested_containers():
    names = [n for n, _ in make_model().named_parameters()]
    assert names == [
        "stem.weights",
        "layers.0.scale", "layers.0.fc.weights", "layers.0.fc.bias",
        "layers.0.norm.gamma", "layers.0.norm.beta",
        "layers.1.0.weights", "layers.1.0.bias",
        "head.weights", "head.bias",
    ]


def test_sequential_children_by_key_index_and_attribute():
    m = make_model()
    assert m.head is m[2]
    assert isinstance(m.layers[1], nn.Sequential) and len(m.layers) == 2
    assert getattr(m.layers[1], "0") is m.layers[1][0]


def test_parameter_shapes_and_defaults():
    m = make_model()
    shapes = {n: p.shape for n, p in m.named_parameters()}
    assert shapes["stem.weights"] == [2, 1, 2, 2]
    assert shapes["head.weights"] == [2, 4] and shapes["head.bias"] == [2]
    p = nn.Parameter((2, 3))
    assert int(p.dtype) == tensor.kfloat32 and p.requires_grad and not p.numpy().any()
    ln = m.layers[0].norm
    assert (ln.gamma.numpy() == 1).all() and (ln.beta.numpy() == 0).all()


def test_train_and_eval_are_recursive():
    m = make_model()
    m.eval()
    assert not any(mod.train_mode for mod in m.modules())
    m.train()
    assert all(mod.train_mode for mod in m.modules())


def test_reassigning_an_attribute_unregisters_it():
    m = nn.Linear(2, 2)
    m.bias = None
    assert [n for n, _ in m.named_parameters()] == ["weights"]


@pytest.mark.parametrize("value, shown", [
    (lambda m: m.weights * 1.0, "viravev.tensor.VUzedud"),
    (lambda m: nn.Linear(2, 2), "viravev.nn.Linear"),
    (lambda m: 3, "int"),
])
def test_a_parameter_name_takes_a_parameter_or_none_only(value, shown):
    # torch's rule and text: anything else over a registered parameter would
    # take it out of the module silently
    m = nn.Linear(2, 2)
    w = m.weights
    with pytest.raises(TypeError) as info:
        m.weights = value(m)
    assert str(info.value) == (f"cannot assign '{shown}' as parameter 'weights' "
                               "(Parameter or None expected)")
    assert m.weights is w and [p for p in m.parameters()] == [w, m.bias]


def test_none_over_a_parameter_keeps_its_name_registered():
    m = nn.Linear(2, 2)
    m.bias = None
    assert m.bias is None and list(m.state_dict()) == ["weights"]
    with pytest.raises(TypeError, match="as parameter 'bias'"):
        m.bias = VUzedud(np.zeros(2, dtype=np.float32))
    m.bias = nn.Parameter((2,))
    assert [n for n, _ in m.named_parameters()] == ["weights", "bias"]


def test_a_manual_step_by_operator_keeps_the_parameter_trained():
    # `lin.weights -= lr * lin.weights.grad` under no_grad rebound the name to
    # a plain tensor: the module lost the parameter and an optimizer made
    # earlier trained the old object, which no forward used
    torch = pytest.importorskip("torch")
    x = np.linspace(-1.0, 1.0, 10).reshape(2, 5)
    lin = nn.Linear(5, 3, dtype=tensor.kfloat64)
    tlin = torch.nn.Linear(5, 3, dtype=torch.float64)
    with torch.no_grad():
        tlin.weight.copy_(torch.from_numpy(lin.weights.numpy()))
        tlin.bias.copy_(torch.from_numpy(lin.bias.numpy()))
    w = lin.weights
    opt, topt = optim.SGD(lin.parameters(), lr=0.5), torch.optim.SGD(tlin.parameters(), lr=0.5)
    outs = []
    for model, opt_, no_grad, wrap, total in (
            (lin, opt, config.no_grad, VUzedud, tensor.sums),
            (tlin, topt, torch.no_grad, torch.from_numpy, torch.sum)):
        total(model(wrap(x.copy())) ** 2).backward()
        with no_grad():
            if model is lin:
                model.weights -= 0.25 * model.weights.grad
                model.bias /= 2.0
            else:
                model.weight -= 0.25 * model.weight.grad
                model.bias /= 2.0
        opt_.zero_grad()
        total(model(wrap(x.copy())) ** 2).backward()
        opt_.step()
        out = model(wrap(x.copy()))
        outs.append(out.numpy() if model is lin else out.detach().numpy())
    assert lin.weights is w and len(list(lin.parameters())) == 2 and w.requires_grad
    np.testing.assert_allclose(outs[0], outs[1], rtol=1e-12, atol=1e-12)


def test_state_dict_round_trip_in_place():
    a, b = make_model(), make_model()
    w_before = b.head.weights
    b.load_state_dict(a.state_dict())
    assert b.head.weights is w_before  # loaded in place
    for (na, pa), (nb, pb) in zip(a.named_parameters(), b.named_parameters()):
        assert na == nb
        np.testing.assert_array_equal(pa.numpy(), pb.numpy())
    # numpy arrays load as well
    b.load_state_dict({k: v.numpy() * 0 for k, v in a.state_dict().items()})
    assert not b.head.weights.numpy().any()


@pytest.mark.parametrize("edit, error", [
    (lambda sd: sd.update({"head.extra": np.zeros(1)}), KeyError),
    (lambda sd: sd.pop("head.bias"), KeyError),
    (lambda sd: sd.update({"head.bias": np.zeros(3)}), ValueError),
    (lambda sd: sd.update({"stem.weights": np.zeros((2, 1, 2))}), ValueError),
])
def test_load_state_dict_refusals_change_nothing(edit, error):
    m = make_model()
    sd = {k: v.numpy() + 1.0 for k, v in m.state_dict().items()}
    edit(sd)
    before = {k: v.numpy().copy() for k, v in m.state_dict().items()}
    with pytest.raises(error):
        m.load_state_dict(sd)
    for k, v in m.state_dict().items():
        np.testing.assert_array_equal(v.numpy(), before[k])


@pytest.mark.parametrize("edit, missing, unexpected", [
    (lambda sd: None, [], []),
    (lambda sd: sd.update({"head.extra": np.zeros(1), "extra": np.zeros((9, 9))}), [], ["head.extra", "extra"]),
    (lambda sd: sd.pop("head.bias"), ["head.bias"], []),
    (lambda sd: (sd.pop("stem.weights"), sd.pop("head.bias"), sd.update({"stem.w": np.zeros(1)})),
     ["stem.weights", "head.bias"], ["stem.w"]),
    (lambda sd: sd.clear(), "all", []),
])
def test_load_state_dict_not_strict_skips_and_reports_keys(edit, missing, unexpected):
    m = make_model()
    before = {k: v.numpy().copy() for k, v in m.state_dict().items()}
    sd = {k: v + 1.0 for k, v in before.items()}
    edit(sd)
    result = m.load_state_dict(sd, strict=False)
    missing = list(before) if missing == "all" else missing
    assert result == (missing, unexpected)
    assert (result.missing_keys, result.unexpected_keys) == (missing, unexpected)
    for k, v in m.state_dict().items():
        # loaded where the dict had the key, left as it was where not
        np.testing.assert_array_equal(v.numpy(), before[k] + (0.0 if k in missing else 1.0))
    if (missing, unexpected) == ([], []):
        assert m.load_state_dict(sd) == ([], [])  # strict returns the same, empty
        assert repr(result) == "<All keys matched successfully>"


def test_load_state_dict_not_strict_still_checks_shapes():
    m = make_model()
    before = {k: v.numpy().copy() for k, v in m.state_dict().items()}
    with pytest.raises(ValueError, match="size mismatch for head.bias"):
        m.load_state_dict({"extra": np.zeros(1), "stem.weights": before["stem.weights"] + 1,
                           "head.bias": np.zeros(3)}, strict=False)
    for k, v in m.state_dict().items():
        np.testing.assert_array_equal(v.numpy(), before[k])


def test_strict_refusal_names_both_kinds_of_key():
    m = make_model()
    sd = {k: v.numpy() for k, v in m.state_dict().items()}
    sd.pop("head.bias")
    sd["head.extra"] = np.zeros(1)
    with pytest.raises(KeyError, match=r"unexpected key\(s\) in state_dict: \['head.extra'\]; "
                                       r"missing key\(s\) in state_dict: \['head.bias'\]"):
        m.load_state_dict(sd)


def tied_model(torch=None):
    """A head that shares the stem's layer, and one parameter under two names;
    with `torch`, the same model in torch."""
    if torch is None:
        m, lin, p = nn.Module(), nn.Linear(2, 3), nn.Parameter((3,), initializer.ones)
    else:
        m, lin, p = torch.nn.Module(), torch.nn.Linear(2, 3), torch.nn.Parameter(torch.ones(3))
    m.stem, m.scale, m.head, m.gain = lin, p, lin, p
    return m


def test_state_dict_lists_tied_weights_under_every_name():
    torch = pytest.importorskip("torch")
    m, tm = tied_model(), tied_model(torch)
    rename = {"weight": "weights"}
    theirs = [".".join(rename.get(part, part) for part in k.split("."))
              for k in tm.state_dict()]
    assert list(m.state_dict()) == theirs
    # named_parameters still gives each parameter once, as torch's does
    assert [n for n, _ in m.named_parameters()] == ["scale", "stem.weights", "stem.bias"]
    # torch's dict, renamed, loads strictly; both names of a tied weight land in one parameter
    sd = {k: v.detach().numpy() + 1.0 for k, v in zip(theirs, tm.state_dict().values())}
    assert m.load_state_dict(sd) == ([], [])
    np.testing.assert_array_equal(m.head.weights.numpy(), sd["head.weights"])
    assert m.head.weights is m.stem.weights
    # a dict that names each tied parameter once (as this module's earlier
    # state_dict wrote it) still loads strictly
    once = {k: v for k, v in sd.items() if k in ("scale", "stem.weights", "stem.bias")}
    assert m.load_state_dict(once) == ([], [])
    # a tied parameter named nowhere is missing under every name
    assert m.load_state_dict({"scale": sd["scale"]}, strict=False).missing_keys == \
        ["stem.weights", "stem.bias", "head.weights", "head.bias"]


@pytest.mark.parametrize("param_dtype, value, warns, expected", [
    (np.float32, np.array([1 + 2j, 3 - 1j], np.complex64), True, [1, 3]),
    (np.float64, np.array([1 + 2j, 3 - 1j]), True, [1, 3]),
    (np.complex64, np.array([1 + 2j, 3 - 1j]), False, [1 + 2j, 3 - 1j]),
    (np.float32, np.array([1.5, 2.5]), False, [1.5, 2.5]),
])
def test_load_state_dict_warns_when_dropping_imaginary_parts(param_dtype, value, warns, expected):
    import warnings

    m = nn.Module()
    m.p = nn.Parameter((2,), dtype=tensor._dtype_code(param_dtype))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.load_state_dict({"p": value})
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert bool(texts) == warns
    if warns:
        assert texts == ["Casting complex values to real discards the imaginary part "
                         "(state_dict key 'p')"]
    np.testing.assert_array_equal(m.p.numpy(), np.array(expected, param_dtype))


def _vqc(form):
    from viravev.qnn.vqc import AngleEncodedVQC
    return AngleEncodedVQC(2, 1, {"Z0": 1.0}, dtype=form(np.complex128)).weights


def _sampling_linear(form):
    from viravev.transformer.prismformer import prismformer
    return prismformer.LinearFunctionSamplingAutoGrad(3, 2, dtype=form(np.float64)).bias


# Each layer's dtype argument takes what VUzedud and tensor.zeros take: a
# numpy type or dtype, a code, a VUzedudDtype.
@pytest.mark.parametrize("make", [
    lambda form: nn.Linear(5, 4, dtype=form(np.float64)).weights,
    lambda form: nn.Linear(5, 4, dtype=form(np.float64)).bias,
    lambda form: nn.Conv2D(1, 2, 2, dtype=form(np.float64)).weights,
    lambda form: nn.LayerNormNd(3, dtype=form(np.float64)).gamma,
    lambda form: nn.Parameter((2, 2), initializer.he_uniform, dtype=form(np.float64)),
    lambda form: VUzedud(initializer.uniform((2,), 0, form(np.float64))),
    _sampling_linear,
    _vqc,
], ids=["linear", "linear_bias", "conv2d", "layer_norm", "parameter", "initializer",
        "sampling_linear", "vqc"])
@pytest.mark.parametrize("form", [
    lambda t: t, np.dtype, tensor._dtype_code, lambda t: VUzedud(np.zeros(1, t)).dtype,
], ids=["numpy_type", "numpy_dtype", "code", "dtype_object"])
def test_layers_take_the_dtype_as_tensors_do(make, form):
    assert make(form).numpy().dtype == np.float64


def test_init_from_tensor_and_uniform_fill():
    p = nn.Parameter((3,))
    p.init_from_tensor(tensor.ones_like(p) * 0.25)
    np.testing.assert_array_equal(p.numpy(), [0.25] * 3)
    p.fill_rand_uniform_with_bound_(-0.5, 0.5)
    v = p.numpy()
    assert ((v >= -0.5) & (v < 0.5)).all() and len(set(v.tolist())) == 3


@pytest.mark.parametrize("shape, fans", [((5, 3), (3, 5)), ((4, 2, 3, 3), (18, 36))])
def test_fan_in_and_out(shape, fans):
    assert initializer._calculate_fan_in_and_fan_out(shape) == fans


def test_he_uniform_bound():
    w = np.asarray(initializer.he_uniform((200, 6)))
    assert np.abs(w).max() <= 1.0 and np.abs(w).max() > 0.9  # sqrt(6 / 6) = 1


@pytest.mark.parametrize("value, expected", [(3, (3, 3)), ((1, 2), (1, 2)), ([4, 5], (4, 5))])
def test_to_2tuple(value, expected):
    assert to_2tuple(value) == expected


# -- training ---------------------------------------------------------------


def two_class_data():
    r = np.random.default_rng(3)
    x = np.concatenate([r.normal(-1.0, 0.7, (16, 2)), r.normal(1.0, 0.7, (16, 2))])
    y = np.array([0] * 16 + [1] * 16, dtype=np.int64)
    return x.astype(np.float32), y


def make_net():
    tensor.manual_seed(0)
    from viravev import _core
    _core.korvi.set_random_seed(5)
    return nn.Sequential(nn.Linear(2, 16), nn.Gelu(), nn.Linear(16, 2))


def test_first_step_gradients_match_torch():
    torch = pytest.importorskip("torch")
    x, y = two_class_data()
    net = make_net()
    loss = nn.SoftmaxCrossEntropy()(VUzedud(y), net(VUzedud(x)))
    loss.backward()

    tnet = torch.nn.Sequential(torch.nn.Linear(2, 16), torch.nn.GELU(), torch.nn.Linear(16, 2))
    with torch.no_grad():
        for tp, (_, p) in zip(tnet.parameters(), net.named_parameters()):
            tp.copy_(torch.from_numpy(p.numpy().copy()))
    tloss = torch.nn.functional.cross_entropy(tnet(torch.from_numpy(x)), torch.from_numpy(y))
    tloss.backward()
    np.testing.assert_allclose(loss.numpy(), tloss.detach().numpy(), rtol=1e-5)
    for tp, (name, p) in zip(tnet.parameters(), net.named_parameters()):
        np.testing.assert_allclose(p.grad.numpy(), tp.grad.numpy(), rtol=1e-4, atol=1e-6,
                                   err_msg=name)


def test_loss_halves_within_100_sgd_steps():
    x, y = two_class_data()
    net = make_net()
    opt = optim.SGD(net.parameters(), lr=0.1)
    lossfn = nn.SoftmaxCrossEntropy()
    xs, ys = VUzedud(x), VUzedud(y)
    first = None
    for step in range(100):
        opt.zero_grad()
        loss = lossfn(ys, net(xs))
        loss.backward()
        opt.step()
        value = float(loss)
        first = value if first is None else first
        if value <= first / 2:
            break
    assert value <= first / 2, (first, value)


def test_sgd_step_is_p_minus_lr_g():
    p = nn.Parameter((3,), initializer.ones)
    (p * VUzedud(np.array([1.0, 2.0, 3.0], dtype=np.float32))).backward()
    optim.SGD([p], lr=0.5).step()
    np.testing.assert_allclose(p.numpy(), [0.5, 0.0, -0.5])


# Class indices with masked logits (-inf, as attention masks and constrained
# decoders make them): each row's loss reads only its label's own
# log-probability, finite whenever that logit is. Probability rows keep
# torch's rule, where a zero target meets -inf as 0 * -inf (NaN) and a
# positive target at -inf gives inf.
_MASKED = np.array([[1.0, 2.0, -np.inf], [0.5, -1.0, 3.0]])
CROSS_ENTROPY_MASKED = {
    "class indices, the masked logit not a label": (_MASKED, np.array([0, 2])),
    "one row, label 0": (_MASKED[:1], np.array([0])),
    "one row, label 1": (_MASKED[:1], np.array([1])),
    "one row, its label masked": (_MASKED[:1], np.array([2])),
    "int32 indices, every row masked twice": (
        np.array([[-np.inf, 0.5, -np.inf], [2.0, -np.inf, -np.inf]]), np.array([1, 0], np.int32)),
    "one-hot rows": (_MASKED, np.eye(3)[[0, 2]]),
    "probability rows, weight on the masked logit": (_MASKED, np.array([[0.5, 0.0, 0.5], [0.0, 0.0, 1.0]])),
    "probability rows, none on it": (_MASKED, np.array([[0.25, 0.75, 0.0], [0.0, 0.5, 0.5]])),
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("logits, label", CROSS_ENTROPY_MASKED.values(), ids=CROSS_ENTROPY_MASKED.keys())
def test_cross_entropy_with_masked_logits_matches_torch(logits, label, dtype):
    torch = pytest.importorskip("torch")
    target = label if label.ndim == 1 else label.astype(dtype)
    x = VUzedud(logits.astype(dtype), requires_grad=True)
    loss = nn.SoftmaxCrossEntropy()(VUzedud(target), x)
    loss.backward()
    tx = torch.tensor(logits.astype(dtype), requires_grad=True)
    tloss = torch.nn.functional.cross_entropy(
        tx, torch.from_numpy(target.astype(np.int64) if label.ndim == 1 else target))
    tloss.backward()
    assert loss.dtype == x.dtype
    rtol = 1e-6 if dtype == np.float32 else 1e-14
    np.testing.assert_allclose(loss.numpy(), tloss.detach().numpy(), rtol=rtol)
    np.testing.assert_allclose(x.grad.numpy(), tx.grad.numpy(), rtol=rtol, atol=rtol)
    # the same value without a graph
    with config.no_grad():
        again = nn.SoftmaxCrossEntropy()(VUzedud(target), VUzedud(logits.astype(dtype)))
    np.testing.assert_array_equal(again.numpy(), loss.numpy())


# One sample (logits (C,), a 0-d index or a probability row (C,)), and
# probability targets that require grad: torch's values and gradients.
@pytest.mark.parametrize("logits, label, label_grad", [
    (np.array([1.0, 2.0, 0.5]), np.array(1), False),
    (np.array([1.0, 2.0, 0.5]), np.array([0.2, 0.3, 0.5]), True),
    (np.array([[1.0, 2.0, 0.5], [0.5, -1.0, 3.0]]), np.array([[0.2, 0.8, 0.0], [0.1, 0.1, 0.8]]),
     True),
    (np.array([[1.0, 2.0, -np.inf], [0.5, -1.0, 3.0]]),
     np.array([[0.25, 0.75, 0.0], [0.0, 0.5, 0.5]]), True),
], ids=["one sample, index", "one sample, probabilities", "trained targets",
        "trained targets, a masked logit"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_cross_entropy_one_sample_and_trained_targets_match_torch(logits, label, label_grad, dtype):
    torch = pytest.importorskip("torch")
    probs = label.dtype.kind == "f"
    target = label.astype(dtype) if probs else label
    x = VUzedud(logits.astype(dtype), requires_grad=True)
    t = VUzedud(target, requires_grad=label_grad)
    loss = nn.SoftmaxCrossEntropy()(t, x)
    loss.backward()
    tx = torch.tensor(logits.astype(dtype), requires_grad=True)
    tt = torch.tensor(target, requires_grad=label_grad)
    tloss = torch.nn.functional.cross_entropy(tx, tt)
    tloss.backward()
    rtol = 1e-6 if dtype == np.float32 else 1e-14
    np.testing.assert_allclose(loss.numpy(), tloss.detach().numpy(), rtol=rtol)
    np.testing.assert_allclose(x.grad.numpy(), tx.grad.numpy(), rtol=rtol, atol=rtol)
    if label_grad:
        assert t.grad.numpy().dtype == dtype
        np.testing.assert_allclose(t.grad.numpy(), tt.grad.numpy(), rtol=rtol, atol=rtol)


def test_cross_entropy_reproduces_torchs_one_sample_and_target_gradient():
    # torch 2.13: 0.4644 for [1, 2, 0.5] under label 1; the targets'
    # gradient -log_softmax / N
    ce = nn.SoftmaxCrossEntropy()
    np.testing.assert_allclose(
        float(ce(VUzedud(np.array(1)), VUzedud(np.array([1.0, 2.0, 0.5], np.float32)))), 0.4643688,
        rtol=1e-6)
    t = VUzedud(np.array([[0.2, 0.8, 0.0], [0.1, 0.1, 0.8]], np.float32), requires_grad=True)
    lg = VUzedud(np.array([[1.0, 2.0, 0.5], [0.5, -1.0, 3.0]], np.float32), requires_grad=True)
    ce(t, lg).backward()
    np.testing.assert_allclose(t.grad.numpy(), [[0.7322, 0.2322, 0.9822], [1.2978, 2.0478, 0.0478]],
                               atol=5e-5)


def test_cross_entropy_reproduces_torchs_masked_row_values():
    # torch 2.13: 0.7044680 for both rows, 1.3133 / 0.3133 / inf for the first
    # row alone under each label
    x = _MASKED.astype(np.float32)
    ce = nn.SoftmaxCrossEntropy()
    np.testing.assert_allclose(float(ce(VUzedud(np.array([0, 2])), VUzedud(x))), 0.7044680, rtol=1e-6)
    single = [float(ce(VUzedud(np.array([k])), VUzedud(x[:1]))) for k in range(3)]
    np.testing.assert_allclose(single[:2], [1.3132616, 0.3132617], rtol=1e-6)
    assert single[2] == np.inf


@pytest.mark.parametrize("label, logits, error, match", [
    (np.array([0, 3]), np.zeros((2, 3), np.float32), IndexError, r"class index out of range \[0, 3\)"),
    (np.array([0, -1]), np.zeros((2, 3), np.float32), IndexError, r"class index out of range \[0, 3\)"),
    (np.array([0, 1, 2]), np.zeros((2, 3), np.float32), ValueError, r"needs logits \(N, C\) and class indices \(N\)"),
    (np.array([0, 1]), np.zeros((2, 3, 1), np.float32), ValueError, r"got shapes \[2, 3, 1\] and \[2\]"),
    (np.array([0, 1]), np.zeros(3, np.float32), ValueError, r"got shapes \[3\] and \[2\]"),
    (np.array([0, 1]), np.zeros((2, 3), np.int64), TypeError, "the logits must be a floating tensor, got int64"),
    (np.array([0, 1]), np.zeros((2, 3), np.complex64), TypeError, "must be a floating tensor, got complex64"),
    (np.array([True, False]), np.zeros((2, 3), np.float32), TypeError,
     "the class indices must be an integer tensor, got bool"),
    (np.array(True), np.zeros(3, np.float32), TypeError, "must be an integer tensor, got bool"),
    (np.array([0]), np.zeros(3, np.float32), ValueError, r"got shapes \[3\] and \[1\]"),
], ids=["index past C", "negative index", "more labels than rows", "3-D logits", "1-D logits",
        "integer logits", "complex logits", "bool labels", "0-d bool label", "one sample, 1-D label"])
def test_cross_entropy_class_indices_refusals(label, logits, error, match):
    with pytest.raises(error, match=match):
        nn.SoftmaxCrossEntropy()(VUzedud(label), VUzedud(logits))


@pytest.mark.parametrize("shape", [(3, 0), (0, 0), (0, 3)], ids=["no classes", "nothing", "no rows"])
@pytest.mark.parametrize("code", [tensor.kfloat32, tensor.kfloat64, tensor.kbfloat16],
                         ids=["float32", "float64", "bfloat16"])
def test_cross_entropy_of_an_empty_batch_is_nan(shape, code):
    # torch: the mean over no elements; a sum over no classes alone gave -0
    torch = pytest.importorskip("torch")
    want = torch.nn.functional.cross_entropy(torch.zeros(shape), torch.zeros(shape))
    got = nn.SoftmaxCrossEntropy()(VUzedud(np.zeros(shape), dtype=code),
                                   VUzedud(np.zeros(shape), dtype=code))
    assert np.isnan(want.item()) and np.isnan(got.item())
    assert int(got.dtype) == code


def _bfloat16(a):
    """`a` rounded to bfloat16, as float32 values."""
    return np.asarray(VUzedud(np.asarray(a, np.float32), dtype=tensor.kbfloat16).astype(
        tensor.kfloat32).data)


@pytest.mark.parametrize("targets", ["indices", "probabilities"])
@pytest.mark.parametrize("seed", range(6))
def test_bfloat16_cross_entropy_rounds_once(seed, targets):
    # worked out in float32 and rounded once; torch rounds each
    # log-probability, product and the mean on the way, so it may be one
    # bfloat16 step off
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(seed)
    n, c = 2 + seed, 3 + seed % 3
    logits = _bfloat16(rng.standard_normal((n, c)) * 2)
    if targets == "indices":
        idx = rng.integers(0, c, n)
        label, tlabel = VUzedud(idx), torch.from_numpy(idx.astype(np.int64))
    else:
        p = rng.random((n, c))
        p = _bfloat16(p / p.sum(1, keepdims=True))
        label, tlabel = VUzedud(p, dtype=tensor.kbfloat16), torch.from_numpy(p)
    x = VUzedud(logits, dtype=tensor.kbfloat16, requires_grad=True)
    loss = nn.SoftmaxCrossEntropy()(label, x)
    assert loss.dtype == tensor.kbfloat16
    once = torch.nn.functional.cross_entropy(torch.from_numpy(logits), tlabel).numpy()
    assert loss.item() == _bfloat16(once)
    theirs = torch.nn.functional.cross_entropy(torch.from_numpy(logits).bfloat16(),
                                               tlabel if targets == "indices" else tlabel.bfloat16())
    np.testing.assert_allclose(loss.item(), theirs.float().item(), rtol=2.0 ** -7)
    loss.backward()
    assert x.grad.dtype == tensor.kbfloat16 and x.grad.shape == [n, c]
