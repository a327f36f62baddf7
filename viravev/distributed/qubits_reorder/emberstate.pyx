"""The distributed state-vector machines for the torch backend: the torch
machine classes stand in front of the plain ones, and these constructors
decide which initialisers run, in which order."""

from viravev import kcomplex64
from viravev.qnn.vqc.torch.qmachine import QMachine as TorchQMachine, TorchModule
from viravev.distributed.qubits_reorder.statemesh import (
    QubitReorderLocalQmachine as NQubitReorderLocalQmachine,
    DistributeQMachine as NDistributeQMachine,
)
from viravev.qnn.vqc.torch.qmachine import add_params_infos


class TorchQubitReorderLocalQmachine(TorchQMachine, NQubitReorderLocalQmachine):
    """The local machine with qubit reordering, torch-backed."""

    def __init__(self, q_machine):
        # The torch machine's own initialiser would build a fresh state; the
        # local machine must take over its source's.
        TorchModule.__init__(self)
        NQubitReorderLocalQmachine.__init__(self, q_machine)


class TorchDistributeQMachine(TorchModule, NDistributeQMachine):
    """The distributed state-vector machine, torch-backed."""

    def __init__(self, num_wires, dtype=kcomplex64, grad_mode=""):
        TorchModule.__init__(self)
        NDistributeQMachine.__init__(self, num_wires, dtype, grad_mode)

    def add_params_infos(self, params):
        return add_params_infos(self, params)
