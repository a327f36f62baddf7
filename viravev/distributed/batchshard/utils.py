"""The batch split of the data-parallel hybrid layers.

`init_helper` ties a layer to its VQC module and communicator. With several
processes it makes the VQC's parameters equal on every rank (rank 0's values)
and hooks each parameter so that after every reverse pass its gradient is the
mean over the ranks: with equal shares and a mean loss per rank that is the
gradient of the whole batch, and the ranks stay in step under any optimizer.
"""

import numpy as np

from ... import config as _config
from ...tensor import VUzedud

__all__ = ["init_helper", "split_data", "gather_data"]

_HOOK_KEY = "batchshard_grad_mean"


def _parameters(module):
    params = module.parameters() if hasattr(module, "parameters") else []
    return list(params.values()) if isinstance(params, dict) else list(params)


def _mean_over_ranks_hook(comm):
    size = comm.size

    def hook(leaf):
        grad = leaf.grad
        if grad is None:
            return
        core = grad.data
        mean = comm.allreduce(np.asarray(core)) / size
        grad.data = type(core)(np.ascontiguousarray(mean, dtype=np.asarray(core).dtype),
                               core.device, core.dtype)

    return hook


def init_helper(layer, Comm_OP=None, vqc_module=None, name=""):
    """Set the layer's `vqc_module`, `comm`, `rank` and `world_size`; with
    several processes, broadcast the VQC's parameters from rank 0 and average
    their gradients over the ranks after each reverse pass."""
    if Comm_OP is None:
        raise ValueError("the hybrid layer needs a CommController (Comm_OP)")
    layer.vqc_module = vqc_module
    layer.comm = Comm_OP
    layer.rank = Comm_OP.rank
    layer.world_size = Comm_OP.size
    if layer.world_size > 1 and vqc_module is not None:
        params = _parameters(vqc_module)
        values = Comm_OP.bcast([np.array(p.data) for p in params] if layer.rank == 0 else None, root=0)
        if len(values) != len(params):
            raise ValueError(f"rank 0's VQC has {len(values)} parameters, rank {layer.rank}'s {len(params)}")
        hook = _mean_over_ranks_hook(Comm_OP)
        for p, v in zip(params, values):
            core = p.data
            # in place: an optimizer holding the parameter keeps seeing its memory
            core.copy_(type(core)(np.ascontiguousarray(v), core.device, core.dtype))
            hooks = dict(p._post_accumulate_grad_hooks or {})
            hooks[_HOOK_KEY] = hook
            p._post_accumulate_grad_hooks = hooks
        _config.set_is_dist_init(True)


def _share_bounds(n, rank, size):
    # the bounds numpy.array_split gives: the first n % size shares one row longer
    q, r = divmod(n, size)
    start = rank * q + min(rank, r)
    return start, start + q + (1 if rank < r else 0)


def split_data(layer, x):
    """This rank's rows of the batch `x`, on x's device (x itself in a single
    process)."""
    n = x.shape[0]
    start, stop = _share_bounds(n, layer.rank, layer.world_size)
    if stop <= start:
        raise ValueError(f"a batch of {n} sample(s) leaves rank {layer.rank} of {layer.world_size} "
                         "without any: give every process at least one sample")
    if start == 0 and stop == n:
        return x
    return x[start:stop]


def gather_data(layer, y):
    """A new tensor on every rank: the rows of each rank's `y`, in rank order."""
    core = y.data if isinstance(y, VUzedud) else y
    rows = layer.comm.allgather_rows(np.asarray(core))
    return VUzedud(data=type(core)(np.ascontiguousarray(rows), core.device, core.dtype))
