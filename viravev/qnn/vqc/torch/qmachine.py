"""Quantum machines for the torch backend.

`TorchModule` is the module half of a torch-backed machine: its buffers, its
training flag and device moves, in plain Python (torch itself is not needed
to build or drive a machine). It stands first among a machine's bases, so its
methods are found before the plain machine's.
"""

from viravev import kcomplex64
from viravev.qnn.vqc.qmachine import AbstractQMachine, QMachine as _PlainQMachine
from viravev import tensor as _tensor


class TorchModule:
    """Buffers and modes of a torch-style module. `__init__` must run before
    a buffer is registered."""

    def __init__(self):
        d = self.__dict__
        d.setdefault("_buffers", {})
        d["training"] = True
        d["_params_infos"] = []

    def register_buffer(self, name, tensor):
        """Keep `tensor` as the buffer `name`, readable as an attribute."""
        buffers = self.__dict__.get("_buffers")
        if buffers is None or "training" not in self.__dict__:
            raise AttributeError("cannot assign buffer before TorchModule.__init__() call")
        buffers[name] = tensor

    def to(self, device):
        buffers = self.__dict__["_buffers"]
        for name, t in buffers.items():
            if t is not None and getattr(t, "device", device) != device:
                buffers[name] = _tensor.to_tensor(t, device=device)
        parent = getattr(super(), "to", None)
        if parent is not None:
            parent(device)
        return self

    def train(self, mode=True):
        self.__dict__["training"] = bool(mode)
        return self

    def eval(self):
        return self.train(False)


def add_params_infos(machine, params):
    """Record the description `params` of the parameters that drive
    `machine` (a mapping of name to shape, or any object) in its
    `_params_infos` list. Returns None."""
    infos = machine.__dict__.setdefault("_params_infos", [])
    infos.append(params)


class QMachine(TorchModule, AbstractQMachine):
    """A single-process state-vector machine for the torch backend, starting
    in |0...0>."""

    def __init__(self, num_wires, dtype=kcomplex64, grad_mode="", save_ir=False, use_tn=False):
        TorchModule.__init__(self)
        AbstractQMachine.__init__(self, num_wires, dtype, save_ir, use_tn)
        self.grad_mode = grad_mode
        self.reset_states(self.batch_size)

    # the plain machine's |0...0>, registered through this module's buffers
    _reset_states = _PlainQMachine._reset_states


__all__ = ["TorchModule", "QMachine", "add_params_infos"]
