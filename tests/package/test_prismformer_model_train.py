"""prismformer_cls end to end: backprop against central differences at
sampling_error 0, sampled gradients equal to exact ones under a spy draw,
real draws, training on real digits, the demonstration's smoke run."""
import importlib.util
import os
import subprocess
import sys

import numpy as np
import pytest

from viravev import _core, nn, optim, tensor
from viravev.native import gradwalk
from viravev.tensor import VUzedud
from viravev.transformer.prismformer import prismformer as P

from gradcheck import central_differences
from prismformer_np import arr, randomize, shrunk_arch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "examples", "prismformer_digits.py")
TINY = {"base": dict(embed_dims=8, num_layers=2, num_heads=2, feedforward_channels=16)}


def build(eps, seed=0, dtype=np.float64, classes=3):
    with shrunk_arch(**TINY):
        m = P.prismformer_cls(img_size=32, sampling_error=eps, num_classes=classes, in_channels=8,
                              drop_rate=0.0, loss_func=nn.SoftmaxCrossEntropy())
    # random class token, position embedding and norms keep the layer norms
    # away from the all-zero rows of a fresh model
    return randomize(m, np.random.default_rng(seed), dtype=dtype)


def batch(dtype=np.float64, n=2, classes=3):
    rng = np.random.default_rng(5)
    x = VUzedud(rng.random((n, 3, 32, 32)).astype(dtype))
    return x, VUzedud(np.arange(n) % classes)


def gradients(model, x, y):
    model.zero_grad()
    loss = model(x, y)
    loss.backward()
    return float(loss.item()), {n: arr(p.grad) for n, p in model.named_parameters()}


def test_backprop_matches_central_differences():
    model = build(0.0)
    x, y = batch()
    _, grads = gradients(model, x, y)
    checked = set()
    for name, p in model.named_parameters():
        flat = np.asarray(p.data).reshape(-1)  # a view of the memory the forward reads
        g = grads[name].reshape(-1)
        largest = [(i,) for i in np.argsort(-np.abs(g))[:2]]
        (fd,) = central_differences(lambda _: float(model(x, y).item()), [flat], [0], at=largest)
        for (i,) in largest:
            assert abs(fd[i] - g[i]) <= 1e-5 + 1e-4 * abs(fd[i]), (name, i, fd[i], g[i])
        checked.add(name.split(".")[-2] if "layers" in name else name.split(".")[1])
    for kind in ("patch_embed", "cls_token", "pos_embed", "qkv", "proj", "0", "1", "ln1",
                 "ln2", "head"):
        assert kind in checked


def test_image_of_another_dtype_is_refused_at_the_patch_embedding():
    model = build(0.0, dtype=np.float32)
    x, y = batch(np.float64)
    with pytest.raises(TypeError, match="PatchEmbed: the image is float64 but the model's parameters are "
                                        "float32; convert the image to float32"):
        model(x, y)


def test_nan_pixel_gives_a_nan_loss():
    # A NaN reaching a sampled estimate used to come out as zeros: a loss of
    # exactly ln(classes) while every gradient was NaN.
    tensor.manual_seed(0)
    model = build(0.005)
    x, y = batch()
    x.numpy()[0, 0, 3, 5] = np.nan
    loss, grads = gradients(model, x, y)
    assert np.isnan(loss)
    assert np.isnan(grads["head.layers.head.weights"]).all()


def test_sampled_gradients_equal_exact_ones_under_spy(monkeypatch):
    draws = []

    def spy(sampling_times, probs):
        draws.append(sampling_times)
        return probs * sampling_times

    monkeypatch.setattr(P, "binomial_prob_sample", spy)
    exact, sampled = build(0.0), build(0.01)
    x, y = batch()
    loss0, g0 = gradients(exact, x, y)
    assert draws == []
    loss1, g1 = gradients(sampled, x, y)
    # forward: head and two encoder blocks; backward: those three, the
    # position embedding, and weights and biases of four sampled projections
    assert len(draws) == 3 + 3 + 1 + 8
    assert loss1 == pytest.approx(loss0, rel=1e-12)
    assert list(g1) == list(g0)
    for name in g0:
        np.testing.assert_allclose(g1[name], g0[name], rtol=1e-9, atol=1e-12, err_msg=name)


def test_negative_error_draws_as_its_absolute_value(monkeypatch):
    # -eps takes the sampled path everywhere (sampling blocks, the encoder's
    # attention projections, the position embedding) with eps's shot counts,
    # so under one seed it gives eps's loss and gradients bit for bit
    counts = []
    real = P.binomial_prob_sample

    def recorded(sampling_times, probs):
        counts.append(sampling_times)
        return real(sampling_times, probs)

    monkeypatch.setattr(P, "binomial_prob_sample", recorded)
    x, y = batch()
    runs = []
    for eps in (0.01, -0.01):
        counts.clear()
        tensor.manual_seed(8)
        runs.append((gradients(build(eps), x, y), list(counts)))
    ((loss_pos, g_pos), counts_pos), ((loss_neg, g_neg), counts_neg) = runs
    assert len(counts_pos) == 3 + 3 + 1 + 8 and counts_neg == counts_pos
    assert loss_neg == loss_pos
    for name in g_pos:
        np.testing.assert_array_equal(g_neg[name], g_pos[name], err_msg=name)
    _, g_exact = gradients(build(0.0), x, y)
    assert not np.array_equal(g_pos["head.layers.head.weights"], g_exact["head.layers.head.weights"])


def test_real_draws_give_every_parameter_a_finite_gradient():
    tensor.manual_seed(3)
    model = build(0.01, dtype=np.float32)
    x, y = batch(np.float32, n=3)
    _, grads = gradients(model, x, y)
    for name, p in model.named_parameters():
        assert list(grads[name].shape) == p.shape, name
        assert np.isfinite(grads[name]).all() and np.abs(grads[name]).sum() > 0, name
    assert len(gradwalk.global_cache_map) == 0


# --------------------------------------------------------------------------
# training on real digits


def load_demo():
    demo_module = importlib.util.spec_from_file_location("prismformer_digits", DEMO)
    mod = importlib.util.module_from_spec(demo_module)
    demo_module.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="module")
def demo():
    pytest.importorskip("sklearn")  # only its data file is read
    return load_demo()


@pytest.fixture(scope="module")
def digits64(demo):
    images, labels = demo.load_digits()
    train, _ = demo.stratified_split(labels, 0.2, seed=0)
    idx = train[:64]
    return demo.to_model_input(images[idx], 32), labels[idx]


def train_losses(demo, data, eps, steps=20, seed=0):
    _core.korvi.set_random_seed(seed)
    tensor.manual_seed(seed)
    saved = dict(P.arch_zoo["base"])
    try:
        model = demo.build_model(32, eps)
    finally:
        P.arch_zoo["base"].clear()
        P.arch_zoo["base"].update(saved)
    opt = optim.Adam(model.parameters(), lr=2e-3)
    x, y = VUzedud(data[0]), VUzedud(data[1])
    losses = []
    for _ in range(steps):
        opt.zero_grad()
        loss = model(x, y)
        loss.backward()
        opt.step()
        losses.append(float(loss.item()))
    return losses


def test_loader_reads_what_scikit_learn_loads(demo):
    images, labels = demo.load_digits()
    assert images.shape == (1797, 8, 8) and labels.shape == (1797,)
    # the same numbers load_digits gives, asked in a process of its own so
    # scipy's BLAS never enters this one
    code = ("from sklearn.datasets import load_digits; d = load_digits(); "
            "print(d.images.sum(), (d.target * d.images.sum(axis=(1, 2))).sum(), d.target.sum())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    ours = (images.sum(), (labels * images.sum(axis=(1, 2))).sum(), labels.sum())
    np.testing.assert_allclose([float(v) for v in out.stdout.split()], ours)


def test_split_is_stratified_and_input_scaled(demo):
    labels = np.repeat(np.arange(10), 20)
    train, test = demo.stratified_split(labels, 0.2, seed=1)
    assert sorted(np.concatenate([train, test])) == list(range(200))
    assert np.bincount(labels[test]).tolist() == [4] * 10
    x = demo.to_model_input(np.arange(64, dtype=float).reshape(1, 8, 8) % 17, 32)
    assert x.shape == (1, 3, 32, 32) and x.dtype == np.float32 and x.max() <= 1.0
    np.testing.assert_array_equal(x[0, 2, 4:8, 0:4], np.full((4, 4), 8 / 16, np.float32))


@pytest.mark.parametrize("eps, margin", [(0.0, 0.5), (0.005, 0.5)])
def test_twenty_adam_steps_on_64_digits(demo, digits64, eps, margin):
    losses = train_losses(demo, digits64, eps)
    # recorded: first 3.82, mean of the last five 1.40 (exact) and 1.36 (0.005)
    assert np.mean(losses[-5:]) < margin * losses[0], losses
    assert np.isfinite(losses).all()


def test_exact_training_is_repeatable(demo, digits64):
    assert train_losses(demo, digits64, 0.0, steps=5) == train_losses(demo, digits64, 0.0, steps=5)


def test_demo_smoke_run(tmp_path, demo):
    pytest.importorskip("tqdm")
    pytest.importorskip("matplotlib")
    out = tmp_path / "plot.png"
    r = subprocess.run([sys.executable, DEMO, "--epochs", "1", "--max-steps", "2", "--seed", "3",
                        "--sampling-error", "0.01", "--output", str(out)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    assert out.stat().st_size > 0
    assert f"plot saved to {out}" in r.stdout
    assert "held-out accuracy" in r.stdout
    # the demo leaves the shared table shrunk in its own process only
    assert P.arch_zoo["base"]["embed_dims"] == 768
