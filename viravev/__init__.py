"""viravev: quantum machine learning with tensors, automatic differentiation,
network layers, variational quantum circuits and distributed training.

The native part lives in extension modules; `viravev._core` holds the tensor
class and the core library bindings.
"""

import os as _os

# OpenBLAS's idle threads spin for about 2**28 cycles after each call before
# they sleep, taking cores from the core library's own pool. Keep them close
# to the pool's short spin unless the user chose otherwise; OpenBLAS reads this
# once, when the library loads (below).
_os.environ.setdefault("OPENBLAS_THREAD_TIMEOUT", "18")

# Load the BLAS library before the extension modules that link it, so it
# resolves in editable installs too.
import scipy_openblas32 as _scipy_openblas32  # noqa: F401

from . import _core
from ._core import Tensor, VUzedudDtype, complex64, complex128

from . import backends, config

# The CPU's device code, the device of the layers' parameters.
DEV_CPU = _core.korvi.DEV_CPU

# dtype codes, for the `dtype` arguments of the package's tensors and layers
kbool, kuint8, kint8, kint16, kint32, kint64 = 0, 1, 2, 3, 4, 5
kfloat32, kfloat64, kcomplex64, kcomplex128, kbfloat16 = 6, 7, 8, 9, 10

__version__ = "0.1.0"

__all__ = ["Tensor", "VUzedudDtype", "complex64", "complex128", "_core", "DEV_CPU", "config",
           "backends", "kcomplex64", "kcomplex128", "kfloat32", "kfloat64"]
