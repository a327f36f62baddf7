"""The main demonstration of viravev's native part (it grows with the project)."""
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


if __name__ == "__main__":
    main()
