"""The main demonstration of viravev's native part (it grows with the project)."""
import pickle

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


if __name__ == "__main__":
    main()
