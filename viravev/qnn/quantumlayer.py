"""The base of the quantum layers and the helpers their forward passes share.

`__all__` lists the underscore helpers too: the layers bind them by a star
import.
"""

import numpy as np

from .. import _core
from ..nn import Module
from .fx_utils import _weighted_sums

__all__ = [
    "QuantumLayerBase",
    "_check_bsz_of_qlayer_input",
    "_validate_korvi_input",
    "_postprocess_multi_type_outputs",
]

_FLOAT32, _FLOAT64, _COMPLEX64, _COMPLEX128 = 6, 7, 8, 9
# outputs are real: a complex input gives the float type of its precision
_OUTPUT_DTYPE = {_FLOAT32: _FLOAT32, _FLOAT64: _FLOAT64, _COMPLEX64: _FLOAT32, _COMPLEX128: _FLOAT64}


def _core_of(x):
    data = getattr(x, "data", x)
    if not isinstance(data, _core.Tensor):
        raise TypeError(f"a quantum layer takes a VUzedud, got {type(x).__name__}")
    return data


def _check_bsz_of_qlayer_input(x):
    """The batch size of a [batch, features] input."""
    shape = _core_of(x).shape
    if len(shape) != 2:
        raise ValueError(f"a quantum layer takes input of shape [batch, features], got {list(shape)}")
    return shape[0]


def _validate_korvi_input(x):
    """The form of the layer's output for input `x`: (float dtype code, device)."""
    data = _core_of(x)
    if len(data.shape) != 2:
        raise ValueError(f"a quantum layer takes input of shape [batch, features], got {list(data.shape)}")
    return (_OUTPUT_DTYPE.get(int(data.dtype), _FLOAT32), data.device)


def _postprocess_multi_type_outputs(layer, qcir_offset, raw, coffs):
    """[samples, n_obs] float64: each sample's raw Pauli values weighted by
    the coefficients of each observable, in sample order."""
    return _weighted_sums(qcir_offset, raw, coffs)


class QuantumLayerBase(Module):
    """Base of the layers whose values come from running circuits."""

    def __init__(self, name=""):
        super().__init__(name)
        self.reset_jac_exp()

    def reset_jac_exp(self):
        """Forget the Jacobian and expectations cached by an earlier run."""
        self._jacobian = None
        self._expectation = None

    def _post_process_output(self, form, outs, batched=False):
        """The outputs as a core tensor [samples, n_obs] of the input's float
        dtype on its device; a single-sample run (`batched` false) has one row."""
        dtype, device = form
        outs = np.asarray(outs, dtype=np.float64)
        if outs.ndim == 1:
            outs = outs.reshape(1, -1) if not batched else outs.reshape(-1, 1)
        if outs.ndim != 2:
            raise ValueError(f"outputs must be [samples, n_obs], got shape {outs.shape}")
        if not batched and outs.shape[0] != 1:
            raise ValueError(f"a single-sample run gives one row of outputs, got {outs.shape[0]}")
        return _core.Tensor(np.ascontiguousarray(outs), device, dtype)
