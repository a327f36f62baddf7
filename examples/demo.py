"""A tour of viravev's core module `_core`: dtypes, numpy interchange, kernels,
autograd and small fits. The main demonstration is examples/prismformer_digits.py."""
import copy
import pickle

import numpy as np

import viravev
from viravev import _core


def main():
    print("viravev", viravev.__version__)
    print("module:", _core.__doc__)
    print("namespaces:", _core.korvi.__doc__, "|", _core.korvi.autograd.__doc__)
    print("custom-function base type:", _core.korvi.autograd._Function)

    print("\ndtypes:")
    for code in range(12):
        d = _core.VUzedudDtype(code)
        print(f"  {code:2d} -> {d}")
    f32 = _core.VUzedudDtype(6)
    print("float32 + 1 =", f32 + 1, "| == 6:", f32 == 6, "| round trip through pickle:",
          pickle.loads(pickle.dumps(f32)))

    t = _core.Tensor()
    print("\nan empty Tensor:", type(t).__name__)
    print("complex128(1.5, -2):", _core.complex128(1.5, -2))

    numpy_interchange()
    kernels()
    linear_fit_with_autograd()
    custom_function_fit()
    digits_network_fit()


def describe(name, t):
    print(f"  {name}: dtype {t.dtype}, shape {t.shape}, strides {t.stride}, device {t.device}")


def numpy_interchange():
    print("\ntensors from numpy and back:")
    a = np.arange(12, dtype=np.float32).reshape(3, 4)
    t = _core.Tensor(a)
    describe("Tensor(a)", t)

    # A column-major input keeps its layout; numpy sees the transposed strides
    # through the buffer, without a copy.
    ft = _core.Tensor(np.asfortranarray(a))
    view = np.asarray(ft)
    describe("Tensor(column-major a)", ft)
    print("  np.asarray of it: strides", view.strides, "C-contiguous:", view.flags.c_contiguous)

    # Writes through the view land in the tensor.
    view[0, :] = -1
    print("  after writing -1 into row 0 of the view:\n", np.asarray(ft))

    # Casts on construction, lists and widened types.
    print("  Tensor(a, 0, float64).dtype:", _core.Tensor(a, 0, _core.VUzedudDtype(7)).dtype)
    print("  Tensor([0.5, 1.5]).dtype:", _core.Tensor([0.5, 1.5]).dtype,
          "| Tensor(float16 array).dtype:", _core.Tensor(np.ones(2, np.float16)).dtype)
    neg = _core.Tensor(np.arange(6)[::-2])
    print("  Tensor(np.arange(6)[::-2]) ->", np.asarray(neg), "strides", neg.stride)

    # Pickling and copies give tensors with memory of their own.
    restored = pickle.loads(pickle.dumps(ft))
    describe("pickled and restored", restored)
    deep = copy.deepcopy(t)
    np.asarray(deep)[:] = 0
    print("  deepcopy zeroed, original row 1:", np.asarray(t)[1], "| copy row 1:", np.asarray(deep)[1])



def kernels():
    print("\nkernels (checked against numpy):")
    rng = np.random.default_rng(0)
    a = rng.standard_normal((64, 32)).astype(np.float32)
    b = rng.standard_normal((32, 16)).astype(np.float32)
    prod = _core.Tensor.dot(_core.Tensor(a), _core.Tensor(b))
    print("  dot (64x32 @ 32x16) max |diff| vs numpy:", float(np.abs(np.asarray(prod) - a @ b).max()))
    t = _core.Tensor(a)
    print("  sum over axis 0, first 3:", np.asarray(t.sum([0], False))[:3], "| numpy:", a.sum(0)[:3])
    print("  transpose is a view sharing memory:", t.transpose().data_ptr() == t.data_ptr())


def linear_fit_with_autograd():
    """Fits y = 2x - 1 by gradient descent: the operators record a graph and
    the core engine fills .grad of the two leaves."""
    print("\nautograd: fitting y = 2x - 1 by gradient descent")
    backward = _core.korvi.autograd.backward
    x = np.linspace(-1, 1, 32)
    y = _core.Tensor(2 * x - 1)
    xt = _core.Tensor(x)
    w = _core.Tensor(np.zeros(1))
    b = _core.Tensor(np.zeros(1))
    for p in (w, b):
        p.requires_grad = True
    for step in range(200):
        err = w * xt + b - y
        loss = err * err
        backward([loss], [_core.Tensor(np.full(32, 1 / 32))], False, False, [])
        for p in (w, b):
            np.asarray(p)[...] -= 0.1 * np.asarray(p.grad())  # update in place through the buffer
            p.zero_grad()
        if step % 50 == 0:
            print(f"  step {step:3d}: mean squared error {np.asarray(loss).mean():.6f}")
    print(f"  w = {np.asarray(w)[0]:.4f}, b = {np.asarray(b)[0]:.4f}")


def custom_function_fit():
    """Fits y = 0.5 x^3 + 0.25 through a differentiable function written in
    Python: its backward runs on the core engine's worker thread, mixed with
    the operators' own nodes."""
    from viravev.autograd import Function

    class Cubic(Function):
        """w * x^3 + b; backward gives one gradient per argument."""

        @staticmethod
        def forward(ctx, x, w, b):
            cube = x * x * x
            ctx.save_for_backward(x, cube, w)
            return w * cube + b

        @staticmethod
        def backward(ctx, g):
            x, cube, w = ctx.saved_tensors
            # The engine sums the gradients of w and b over the broadcast batch.
            grad_x = g * w * 3.0 * x * x if ctx.needs_input_grad[0] else None
            return grad_x, g * cube, g

    print("\ncustom function: fitting y = 0.5 x^3 + 0.25 through a Python-defined Cubic")
    backward = _core.korvi.autograd.backward
    x = np.linspace(-1, 1, 64)
    xt = _core.Tensor(x)
    target = _core.Tensor(0.5 * x**3 + 0.25)
    w = _core.Tensor(np.zeros(1))
    b = _core.Tensor(np.zeros(1))
    for p in (w, b):
        p.requires_grad = True
    for step in range(300):
        err = Cubic.apply(xt, w, b) - target
        loss = err * err
        backward([loss], [_core.Tensor(np.full(64, 1 / 64))], False, False, [])
        for p in (w, b):
            np.asarray(p)[...] -= 0.5 * np.asarray(p.grad())
            p.zero_grad()
        if step % 100 == 0:
            print(f"  step {step:3d}: mean squared error {np.asarray(loss).mean():.6f}")
    print(f"  w = {np.asarray(w)[0]:.4f}, b = {np.asarray(b)[0]:.4f}")


def digits_network_fit():
    """A small convolutional network of core layers fitted to scikit-learn's
    handwritten digits (8x8 images, 10 classes) with plain gradient steps:
    Conv2D 3x3 -> BatchNormalization -> relu -> MaxPool2D -> Linear -> softmax
    cross-entropy. Every gradient comes from the layers' own backward."""
    from sklearn.datasets import load_digits

    K = _core.korvi
    print("\na network of core layers on scikit-learn's digits:")
    digits = load_digits()
    images = (digits.images / 16.0).astype(np.float32)[:, None]  # (N, 1, 8, 8)
    labels = digits.target
    rng = np.random.default_rng(0)
    order = rng.permutation(len(labels))
    train, test = order[:1500], order[1500:]

    conv, norm, relu = K._Conv2D(8, [3, 3], name="conv"), K._BatchNormalization(True, 0.9), K._Activation("relu")
    pool, head, loss = K._MaxPool2D(), K._Linear(10, name="head"), K.getLoss("sce")
    params = {
        "conv_w": rng.normal(0, 1 / 3, (8, 1, 3, 3)), "conv_b": np.zeros(8),
        "gamma": np.ones(8), "beta": np.zeros(8),
        "head_w": rng.normal(0, 1 / np.sqrt(128), (10, 128)), "head_b": np.zeros(10),
    }
    P = {k: _core.Tensor(v.astype(np.float32)) for k, v in params.items()}
    running_mean, running_var = _core.Tensor(np.zeros(8, np.float32)), _core.Tensor(np.ones(8, np.float32))

    def forward(x, training):
        h1 = conv._forward(P["conv_w"], P["conv_b"], x)
        h2 = norm._forward(P["gamma"], P["beta"], h1, training, running_mean, running_var)
        h3 = relu._forward(h2)
        h4 = pool._forward(h3)
        flat = _core.Tensor(np.asarray(h4).reshape(len(np.asarray(x)), -1))
        return (h1, h2, h3, h4, flat), head._forward(P["head_w"], P["head_b"], flat)

    def accuracy(idx):
        _, logits = forward(_core.Tensor(images[idx]), False)
        return float((np.asarray(logits).argmax(1) == labels[idx]).mean())

    lr, batch = 0.2, 100
    onehot = np.eye(10, dtype=np.float32)
    for epoch in range(8):
        rng.shuffle(train)
        losses = []
        for start in range(0, len(train), batch):
            idx = train[start:start + batch]
            x, t = _core.Tensor(images[idx]), _core.Tensor(onehot[labels[idx]])
            (h1, h2, h3, h4, flat), logits = forward(x, True)
            losses.append(float(np.asarray(loss._forward(t, logits))))
            g = loss._backward(t, logits, None)
            grads = {"head_w": head._backward(P["head_w"], P["head_b"], flat, g, 1),
                     "head_b": head._backward(P["head_w"], P["head_b"], flat, g, 2)}
            g = head._backward(P["head_w"], P["head_b"], flat, g, 0)
            g = pool._backward(_core.Tensor(np.asarray(g).reshape(np.asarray(h4).shape)), h3, pool._get_fwd_cache())
            g = relu._backward(g, h3, h2)
            cache = norm._get_fwd_cache()
            grads["gamma"] = norm._backward(P["gamma"], P["beta"], h1, g, cache, 1)
            grads["beta"] = norm._backward(P["gamma"], P["beta"], h1, g, cache, 2)
            g = norm._backward(P["gamma"], P["beta"], h1, g, cache, 0)
            grads["conv_w"] = conv._backward(P["conv_w"], P["conv_b"], x, g, 1)
            grads["conv_b"] = conv._backward(P["conv_w"], P["conv_b"], x, g, 2)
            for k, grad in grads.items():  # plain gradient steps, in place through the buffers
                np.asarray(P[k])[...] -= lr * np.asarray(grad)
        print(f"  epoch {epoch + 1}: mean training loss {np.mean(losses):.4f}")
    print(f"  accuracy on {len(test)} held-out digits: {accuracy(test):.3f} (training: {accuracy(train):.3f})")


if __name__ == "__main__":
    main()
