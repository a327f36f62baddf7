"""The batch split of the data-parallel hybrid layers.

`init_helper` ties a layer to its VQC module and communicator. With several
processes it checks that every rank built the same VQC (names, shapes and
dtypes of the parameters), makes the parameters equal on every rank (rank
0's values) and hooks each parameter so that after every reverse pass its
gradient is the average over the ranks, each forward pass through a layer
weighted by the ranks' shares of that pass's batch: with a mean loss per
rank and per batch that is exactly the gradient of the whole batches' mean
losses, also when the ranks' shares differ in size and when one reverse pass
runs through several batches split differently, and the ranks stay in step
under any optimizer.
"""

import numpy as np

from ... import config as _config
from ...tensor import VUzedud

__all__ = ["init_helper", "split_data", "gather_data"]

_HOOK_KEY = "batchshard_grad_mean"


class _Share:
    """What the parameters' hooks need of the reverse pass, shared by every
    layer built over a VQC and by its parameters' hooks: the number of the
    forward pass whose graph the pass ran through last (`forwards` counts
    the passes that built a graph through any layer over the VQC). Set by
    the gradient functions of that graph's nodes when the pass reaches them,
    never by a forward pass.

    The ranks' reductions carry the pass's number, so a rank that alone
    skipped a backward (or alone ran a forward that built a graph) is caught
    at its next reduction instead of pairing its gradient with another
    step's."""
    __slots__ = ("forward", "forwards")

    def __init__(self):
        self.forward = 0  # no reverse pass through a layer yet: no forward pass to name
        self.forwards = 0


def _named_parameters(module):
    if hasattr(module, "named_parameters"):
        return list(module.named_parameters())
    params = module.parameters() if hasattr(module, "parameters") else []
    if isinstance(params, dict):
        return list(params.items())
    return [(f"#{i}", p) for i, p in enumerate(params)]


def _weighted_mean_hook(comm, name, share):
    size = comm.size
    what = f"allreduce of the gradient of parameter {name!r}"
    carried = getattr(comm, "_allreduce", None)
    if carried is not None:
        def reduce(send):
            return carried(send, "sum", what, share.forward)
    else:
        # a controller of the caller's own with only the public operations:
        # its reductions cannot carry the forward pass
        def reduce(send):
            return comm.allreduce(send, what=what)

    def hook(leaf):
        grad = leaf.grad
        if grad is None:
            return
        core = grad.data
        local = np.asarray(core)
        # The parts that came through a layer's forward pass are weighted
        # already (size * rows / batch, in that pass's own graph): the mean
        # over the ranks is the whole batch's gradient, and a part that came
        # another way weighs the same on every rank.
        total = reduce(local)
        mean = (total / size).astype(local.dtype, copy=False).reshape(local.shape)
        grad.data = type(core)(np.ascontiguousarray(mean), core.device, core.dtype)

    hook.share = share
    return hook


def init_helper(layer, Comm_OP=None, vqc_module=None, name=""):
    """Set the layer's `vqc_module`, `comm`, `rank` and `world_size`; with
    several processes, check that the ranks' VQCs agree, broadcast the VQC's
    parameters from rank 0 and, after each reverse pass, set their gradients
    to the average over the ranks weighted by each rank's share of the
    batch."""
    if Comm_OP is None:
        raise ValueError("the hybrid layer needs a CommController (Comm_OP)")
    layer.vqc_module = vqc_module
    layer.comm = Comm_OP
    layer.rank = Comm_OP.rank
    layer.world_size = Comm_OP.size
    layer._share = _Share()
    if layer.world_size > 1 and vqc_module is not None:
        named = _named_parameters(vqc_module)
        described = {"the number of parameters": len(named)}
        for pname, p in named:
            arr = np.asarray(p.data)
            described[f"the shape of parameter {pname!r}"] = tuple(arr.shape)
            described[f"the dtype of parameter {pname!r}"] = arr.dtype.name
        # The same error on every rank, before anything is sent by shape.
        Comm_OP.agree(described, "the hybrid layer's VQC differs between ranks")
        values = Comm_OP.bcast([np.array(p.data) for _, p in named] if layer.rank == 0 else None,
                               root=0, what="bcast of the VQC's parameters")
        # Layers over the same VQC share one count of rows, the one its
        # parameters' hooks read.
        for _, p in named:
            old = (p._post_accumulate_grad_hooks or {}).get(_HOOK_KEY)
            if getattr(old, "share", None) is not None:
                layer._share = old.share
                break
        for (pname, p), v in zip(named, values):
            core = p.data
            # in place: an optimizer holding the parameter keeps seeing its memory
            core.copy_(type(core)(np.ascontiguousarray(v), core.device, core.dtype))
            hooks = dict(p._post_accumulate_grad_hooks or {})
            hooks[_HOOK_KEY] = _weighted_mean_hook(Comm_OP, pname, layer._share)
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
    if n < layer.world_size:
        # Refused on every rank alike, not only on the ranks left empty.
        raise ValueError(f"a batch of {n} sample(s) for {layer.world_size} process(es): "
                         "give every process at least one sample")
    start, stop = _share_bounds(n, layer.rank, layer.world_size)
    if start == 0 and stop == n:
        return x
    return x[start:stop]


def _keep_rows_with_graph(layer, nodes, rows, batch=None, inputs=None):
    """Tie this rank's share of a forward pass (`rows` of the `batch` rows
    all ranks split), and the pass's number, to that pass's graph: each node
    of `nodes` (the VQC output's, moving to the layer's output) with a
    gradient function gets one that names the pass to the parameters' hooks
    and weighs what it computes by size * rows / batch. Each rank's
    gradient of a mean over its own rows thus becomes its share of the
    gradient of the mean over the whole batch, in the pass's own part of the
    graph, however many forward passes of whatever split one reverse pass
    runs through; the hooks' mean over the ranks is then the whole batches'
    gradient. A node whose input is one of `inputs` (the rows themselves)
    is not weighted: the gradient of a rank's rows stays that of its own
    loss. Only a pass that built a graph takes a number (none under
    no_grad). The nodes stay the same objects."""
    share = getattr(layer, "_share", None)
    if share is None:
        return
    graph = [node for node in nodes if getattr(node, "df", None) is not None]
    if not graph:
        return
    share.forwards += 1
    forward = share.forwards
    size = getattr(layer, "world_size", 1)
    # exactly 1 when the ranks split the batch equally
    weight = 1.0 if batch is None else (size * rows) / batch
    kept = () if inputs is None else tuple(inputs)
    for node in graph:
        own = weight
        if any(getattr(node, "tensor", None) is t for t in kept):
            own = 1.0
        node.df = _weighted_first(share, own, forward, node.df)


def _weighted_first(share, weight, forward, df):
    if weight == 1.0:
        def named_then_df(*grads):
            share.forward = forward
            return df(*grads)

        return named_then_df

    def weighted_df(*grads):
        share.forward = forward
        return df(*grads) * weight

    return weighted_df


def gather_data(layer, y):
    """A new tensor on every rank: the rows of each rank's `y`, in rank order."""
    core = y.data if isinstance(y, VUzedud) else y
    rows = layer.comm.allgather_rows(np.asarray(core), what="allgather of the layer's rows")
    return VUzedud(data=type(core)(np.ascontiguousarray(rows), core.device, core.dtype))
