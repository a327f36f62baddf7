"""State-vector machines whose amplitudes are spread over the processes of an
MPI job: `DistributeQMachine` keeps this process's share, and
`QubitReorderLocalQmachine` drives it, exchanging global qubits into local
axes as gates need them."""

import math

from viravev.distributed import get_rank, get_size
from viravev import tensor, kcomplex64
from viravev.qnn.vqc.qmachine import AbstractQMachine
from viravev.distributed.qubits_reorder.swap_qubits import QubitReorder


# The package's dtype codes, named in the error of ranks that disagree.
_DTYPE_NAMES = {6: "float32", 7: "float64", 8: "complex64", 9: "complex128"}


class QubitReorderLocalQmachine(AbstractQMachine):
    """The per-process machine over a configured `DistributeQMachine`'s local
    qubits. It works on the very "states" tensor of its source and owns the
    qubit-reorder executor of the whole state."""

    def __init__(self, q_machine):
        global_qubit = q_machine.qr_config["global_qubit"]
        shape = q_machine.states.shape
        world_size = get_size()
        # Every later exchange sends amplitudes by this layout: ranks that
        # disagree on it would fail in the middle of a swap, or wait there.
        # Checked once, the same error on every rank.
        from viravev.distributed import CommController
        CommController().agree(
            {"num_wires": q_machine.num_wires, "global_qubit": global_qubit, "batch": shape[0],
             "dtype": _DTYPE_NAMES.get(q_machine.dtype, q_machine.dtype),
             "state shape": list(shape)},
            "the distributed state differs between ranks")
        assert 2 ** global_qubit == world_size, (
            "2 ** global_qubit must equal the number of processes, but get global_qubit "
            + str(global_qubit) + " and " + str(world_size) + " processes")
        batch_size = shape[0]
        backend = q_machine.backend
        AbstractQMachine.__init__(self, q_machine.num_wires - global_qubit, q_machine.dtype,
                                  q_machine.save_ir, use_tn=False)
        self.to(backend)
        self.set_grad_mode(q_machine.grad_mode)
        self.set_just_defined(True)
        self.set_save_op_history_flag(True)
        self.set_in_qadjoint(True)
        self.use_qr = True
        self._enable_decompose = self._grad_mode == "adjoint"
        self.local_qubit = q_machine.num_wires - global_qubit
        self.all_qubit = q_machine.num_wires
        self.register_buffer("states", q_machine.states)
        self.batch_size = batch_size
        self.global_qubit = global_qubit
        self.qr_exec = QubitReorder(q_machine.num_wires, world_size, self.states)
        # Every rank is here, just past the check above: the exchanges'
        # collective set-up (a communicator duplicate, a shared window) runs
        # now, never later inside a gate, where it would pair with whatever
        # collective another rank is in.
        self.qr_exec._set_up()


def _gen_dist_init_state(local_qubit, dtype, device, rank, repeat_times):
    """This process's share of |0...0> for `repeat_times` rows: rank 0 holds
    the amplitude 1 at local index 0, every other amplitude is 0."""
    states = tensor.zeros(shape=(repeat_times, int(2 ** local_qubit)), device=device, dtype=dtype)
    if rank == 0:
        one = tensor.VUzedud([1 + 0j], device=device)
        states[:, 0] = one.broadcast_to([repeat_times])
    return states.reshape([repeat_times] + [2] * local_qubit)


class DistributeQMachine(AbstractQMachine):
    """A state vector of `num_wires` qubits over a power-of-two number of
    processes: each keeps 2 ** (num_wires - log2(processes)) amplitudes of
    every batch row."""

    def __init__(self, num_wires, dtype=kcomplex64, grad_mode=""):
        super(DistributeQMachine, self).__init__(num_wires, dtype)
        self.world_size = get_size()
        self.rank = get_rank()
        assert grad_mode == "adjoint" or grad_mode == ""
        assert self.world_size > 0 and self.world_size & (self.world_size - 1) == 0, (
            "The number of launched processes must be a power of 2, but get "
            + str(self.world_size))
        self.log_world_size = int(math.log2(self.world_size))
        self.local_qubit = num_wires - self.log_world_size
        if self.local_qubit < 0:
            # A share of 2 ** negative amplitudes does not exist.
            raise ValueError(
                "num_wires must be at least the number of global qubits, but get num_wires "
                + str(num_wires) + " for " + str(self.log_world_size) + " global qubits")
        self.reset_states(self.batch_size)
        self.grad_mode = grad_mode
        self.set_in_qadjoint(False)
        self._enable_decompose = self._grad_mode == "adjoint"

    def set_qr_config(self, qr_config):
        assert self.just_defined and self._save_op_history, (
            "Set self.set_just_defined(True) and self.save_op_history(True) first.")
        assert isinstance(qr_config, dict), (
            "qr_config type must be dict, but get " + str(type(qr_config)))
        for key in qr_config:
            if key != "qubit" and key != "global_qubit":
                raise ValueError("qr_config keys must be ['qubit', 'global_qubit'], but get "
                                 + str(qr_config.keys()))
        assert qr_config["global_qubit"] >= 1, (
            "global_qubit must be greater than 0, but get " + str(qr_config["global_qubit"]) + ".")
        self.qr_config = qr_config
        self.use_qr = True

    def _reset_states(self):
        states = _gen_dist_init_state(self.local_qubit, self.dtype, self.backend, self.rank,
                                      self.batch_size)
        self.register_buffer("states", states)
