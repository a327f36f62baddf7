"""viravev: quantum machine learning with tensors, automatic differentiation,
network layers, variational quantum circuits and distributed training.

The native part lives in extension modules; `viravev._core` holds the tensor
class and the core library bindings.
"""

# Load the BLAS library before the extension modules that link it, so it
# resolves in editable installs too.
import scipy_openblas32 as _scipy_openblas32  # noqa: F401

from . import _core
from ._core import Tensor, VUzedudDtype, complex64, complex128

__version__ = "0.1.0"

__all__ = ["Tensor", "VUzedudDtype", "complex64", "complex128", "_core"]
