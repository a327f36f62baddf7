"""`AngleEncodedVQC`: features as RY angles, then trainable layers of RX and
RZ on every wire and a CNOT ring, measured as Pauli expectations.

Gradients come from the adjoint method by default (the machine's grad_mode
"adjoint"): the forward pass keeps its final state and gates, and the
reverse pass asks the core for one reverse sweep that gives the derivative
by every angle of every row at once, the weights' (summed over rows) and the
encoded inputs' (one per row) alike.

With grad_mode "" they come from the parameter-shift rule: every angle
enters one rotation exp(-i θ/2 P), so d<O>/dθ = (<O>(θ + π/2) - <O>(θ - π/2)) / 2,
exactly. The shifted circuits run as one batch, one row per (shift, angle,
sample), when the reverse pass asks for a gradient, on a machine of their own
so the record of the forward run (`qm.op_history`) is left as it was. Both
give the same numbers; the sweep costs about two forward passes where
parameter shift costs two per angle.
"""

import math

import numpy as np

from ... import _core
from ... import config as _config
from ... import tensor as _tensor
from ...nn import Module, Parameter
from .qmachine import QMachine

__all__ = ["AngleEncodedVQC"]

_SHIFT = math.pi / 2
# rows of shifted circuits run at once, so a state batch stays near 64 MiB
_ROW_AMPLITUDES = 1 << 22


def _node(tensor, df, name):
    from ...native.gradwalk import AutoGradNode

    return AutoGradNode(tensor=tensor, df=df, name=name)


def _real_dtype(machine_dtype):
    return (_tensor.kfloat64 if _tensor._dtype_code(machine_dtype) == _tensor.kcomplex128
            else _tensor.kfloat32)


class _Sweep:
    """One forward run's adjoint record, swept once per upstream gradient: the
    weights' and the inputs' gradient functions get the same g in one
    backward pass and share the sweep."""

    def __init__(self, record, observables):
        self.record = record
        self.observables = observables
        self.last = None

    def __call__(self, g):
        g = np.array(g, dtype=np.float64)
        if self.last is not None and self.last[0].shape == g.shape and np.array_equal(self.last[0], g):
            return self.last[1]
        # The VQC's output is [B, 1] for one dict; the record takes g in the
        # shape of expval, [B] for one dict.
        out = self.record.gradients(self.observables,
                                    g[:, 0] if isinstance(self.observables, dict) else g)
        self.last = (g, out)
        return out


class AngleEncodedVQC(Module):
    """Variational circuit over `num_wires` wires and `num_layers` layers.

    forward(x): x [B, num_wires] gives a tensor [B, n_obs] of the
    observables `pauli_str_dict` (a dict gives one column, a list of dicts
    one each). `qm` is a `QMachine(num_wires, save_ir=True)`, so the circuit
    of the last run can be written out (`vqc_to_haldenir_list`).
    Parameters: `weights` [num_layers, num_wires, 2], the RX and RZ angles.
    `grad_mode` is the machine's: "adjoint" (the default) or "" for
    parameter shift; `qm.grad_mode` may be changed later.
    """

    def __init__(self, num_wires, num_layers, pauli_str_dict, name="", dtype=_tensor.kcomplex64,
                 grad_mode="adjoint"):
        super().__init__(name)
        num_wires, num_layers = int(num_wires), int(num_layers)
        if num_wires < 1 or num_layers < 0:
            raise ValueError(f"need at least one wire and no negative layer count, got {num_wires}, {num_layers}")
        if pauli_str_dict is None or (isinstance(pauli_str_dict, dict) and not pauli_str_dict):
            raise ValueError("pauli_str_dict must name the observables to measure")
        self.num_wires = num_wires
        self.num_layers = num_layers
        self.pauli_str_dict = pauli_str_dict
        if grad_mode not in ("adjoint", ""):
            raise ValueError(f"grad_mode must be \"adjoint\" or \"\" (parameter shift), not {grad_mode!r}")
        self.qm = QMachine(num_wires, dtype=dtype, grad_mode=grad_mode, save_ir=True)
        self.weights = Parameter(shape=(num_layers, num_wires, 2), dtype=_real_dtype(dtype))
        self.weights.fill_rand_uniform_with_bound_(0.0, 2 * math.pi)
        self.__dict__["_shift_qm"] = None

    def _circuit(self, qm, features, theta):
        """Run on `qm` (reset to the rows of `features` [R, W]); `theta` is
        [L, W, 2] for all rows or [R, L, W, 2] one set per row.
        Returns numpy [R, n_obs]."""
        rows, W = features.shape
        qm.reset_states(rows)
        per_row = theta.ndim == 4
        for w in range(W):
            qm.apply("RY", [w], features[:, w])
        for layer in range(self.num_layers):
            for w in range(W):
                a = theta[:, layer, w, 0] if per_row else float(theta[layer, w, 0])
                b = theta[:, layer, w, 1] if per_row else float(theta[layer, w, 1])
                qm.apply("RX", [w], a)
                qm.apply("RZ", [w], b)
            if W > 1:
                for w in range(W):
                    qm.apply("CNOT", [w, (w + 1) % W])
        return np.asarray(qm.expval(self.pauli_str_dict), dtype=np.float64).reshape(rows, -1)

    def _shifted(self, features, theta):
        """_circuit over many rows, in pieces of bounded memory, on the
        machine kept for gradients."""
        qm = self.__dict__["_shift_qm"]
        if qm is None:
            qm = QMachine(self.num_wires, dtype=self.qm.dtype)
            self.__dict__["_shift_qm"] = qm
        step = max(1, _ROW_AMPLITUDES >> self.num_wires)
        parts = [self._circuit(qm, features[i:i + step], theta[i:i + step] if theta.ndim == 4 else theta)
                 for i in range(0, features.shape[0], step)]
        return np.concatenate(parts, axis=0)

    def forward(self, x):
        data = x.data if isinstance(x, _tensor.VUzedud) else x
        features = np.array(data, dtype=np.float64)
        if features.ndim != 2 or features.shape[1] != self.num_wires:
            raise ValueError(f"AngleEncodedVQC expects input [batch, {self.num_wires}], got {list(features.shape)}")
        theta = np.array(self.weights.data, dtype=np.float64)
        values = self._circuit(self.qm, features, theta)
        out_dtype = _real_dtype(self.qm.dtype)
        device = self.weights.device
        core = _core.Tensor(np.ascontiguousarray(values), device, out_dtype)

        weights = self.weights
        want_w = _config.get_if_grad_enabled() != 0 and bool(weights.requires_grad)
        want_x = (_config.get_if_grad_enabled() != 0 and isinstance(x, _tensor.VUzedud)
                  and bool(x.requires_grad))
        if not (want_w or want_x):
            return _tensor.VUzedud(data=core, device=device)
        nodes = []
        label = type(self).__name__
        if self.qm.grad_mode == "adjoint":
            sweep = _Sweep(self.qm.adjoint_record(), self.pauli_str_dict)
            if want_w:
                nodes.append(_node(weights, self._adjoint_weights_df(sweep, weights.dtype, device),
                                   label + "_weights"))
            if want_x:
                nodes.append(_node(x, self._adjoint_input_df(sweep, x.dtype, x.device), label + "_input"))
            return _tensor.VUzedud(data=core, requires_grad=True, nodes=nodes, device=device)
        if want_w:
            nodes.append(_node(weights, self._weights_df(features, theta, weights.dtype, device), label + "_weights"))
        if want_x:
            nodes.append(_node(x, self._input_df(features, theta, x.dtype, x.device), label + "_input"))
        return _tensor.VUzedud(data=core, requires_grad=True, nodes=nodes, device=device)

    def _positions(self):
        """Where the angles sit among the gates of `_circuit`: the RY of
        feature w is gate w; weights[l, w, k] is gate rx_rz[l, w, k]."""
        W, L = self.num_wires, self.num_layers
        per_layer = 2 * W + (W if W > 1 else 0)
        rx_rz = W + per_layer * np.arange(L)[:, None, None] + 2 * np.arange(W)[None, :, None] + np.arange(2)
        return np.arange(W), rx_rz

    def _adjoint_weights_df(self, sweep, dtype, device):
        _, rx_rz = self._positions()

        def df(g):
            per_gate = sweep(g)                                       # [B, gates]
            grad = per_gate.sum(axis=0)[rx_rz]
            return _core.Tensor(np.ascontiguousarray(grad), device, dtype)

        return df

    def _adjoint_input_df(self, sweep, dtype, device):
        features, _ = self._positions()

        def df(g):
            grad = sweep(g)[:, features]                              # [B, W]
            return _core.Tensor(np.ascontiguousarray(grad), device, dtype)

        return df

    def _weights_df(self, features, theta, dtype, device):
        def df(g):
            g = np.asarray(g, dtype=np.float64)                       # [B, O]
            B, P = features.shape[0], theta.size
            if P == 0:
                # no layers, no angles: nothing to shift
                return _core.Tensor(np.zeros(theta.shape), device, dtype)
            shifts = np.zeros((2, P, P))
            idx = np.arange(P)
            shifts[0, idx, idx] = _SHIFT
            shifts[1, idx, idx] = -_SHIFT
            rows_theta = theta.reshape(1, 1, 1, P) + shifts[:, :, None, :]   # [2, P, 1, P]
            rows_theta = np.broadcast_to(rows_theta, (2, P, B, P)).reshape((2 * P * B,) + theta.shape)
            rows_x = np.broadcast_to(features, (2, P) + features.shape).reshape(2 * P * B, -1)
            vals = self._shifted(rows_x, rows_theta).reshape(2, P, B, -1)
            jac = (vals[0] - vals[1]) * 0.5                           # [P, B, O]
            grad = np.einsum("bo,pbo->p", g, jac).reshape(theta.shape)
            return _core.Tensor(np.ascontiguousarray(grad), device, dtype)

        return df

    def _input_df(self, features, theta, dtype, device):
        def df(g):
            g = np.asarray(g, dtype=np.float64)                       # [B, O]
            B, W = features.shape
            shifts = np.zeros((2, W, 1, W))
            shifts[0, np.arange(W), 0, np.arange(W)] = _SHIFT
            shifts[1, np.arange(W), 0, np.arange(W)] = -_SHIFT
            rows_x = (features[None, None] + shifts).reshape(2 * W * B, W)  # [2, W, B, W]
            vals = self._shifted(rows_x, theta).reshape(2, W, B, -1)
            jac = (vals[0] - vals[1]) * 0.5                           # [W, B, O]
            grad = np.einsum("bo,wbo->bw", g, jac)
            return _core.Tensor(np.ascontiguousarray(grad), device, dtype)

        return df
