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

import hashlib

import numpy as np

from ... import config as _config
from .. import _ForwardPasses, _unwrap
from ...tensor import _DTYPE_OBJECTS, VUzedud, kbfloat16

__all__ = ["init_helper", "split_data", "gather_data"]

_HOOK_KEY = "batchshard_grad_mean"
# (numpy has no bfloat16: such a batch's values are digested as float32)
_BFLOAT16 = _DTYPE_OBJECTS[kbfloat16]


class _Share:
    """What the parameters' hooks need of the reverse pass, shared by every
    layer built over a VQC and by its parameters' hooks: the forward passes
    (through any layer over the VQC) that the reverse pass now running went
    through, each as (rows of its whole batch, digest of that batch) under
    its number (`forwards` counts the passes that built a graph). Filled by
    the gradient functions of those passes' nodes when the reverse pass
    reaches them, never by a forward pass.

    The ranks' reductions carry all of it (`_ForwardPasses`), so ranks whose
    reverse passes went through different forward passes (one more, one
    fewer, another step's, a batch of another size or other values) raise
    the same error at that reduction, instead of pairing their gradients.

    No call marks the start of a reverse pass: the first gradient function
    after the hooks ran starts a new record, and a hook that runs a second
    time on the same parameter with nothing reached in between belongs to a
    reverse pass that went through no forward pass of a layer."""
    __slots__ = ("forwards", "reached", "reduced", "passes")

    def __init__(self):
        self.forwards = 0
        self.reached = {}      # forward number -> (whole batch's rows, digest of the batch)
        self.reduced = set()   # ids of the parameters whose hooks carried `reached`
        self.passes = None     # `reached` as the reductions carry it, once made

    def reach(self, forward, rows, digest):
        if self.reduced:
            self.reduced = set()
            self.reached = {}
            self.passes = None
        if forward not in self.reached:
            self.reached[forward] = (rows, digest)
            self.passes = None

    def close(self, leaf):
        """What the reduction of `leaf`'s gradient carries."""
        key = id(leaf)
        if key in self.reduced:
            self.reduced = set()
            self.reached = {}
            self.passes = None
        self.reduced.add(key)
        if self.passes is None:
            self.passes = _ForwardPasses((n, rows, digest)
                                        for n, (rows, digest) in sorted(self.reached.items()))
        return self.passes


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
        def reduce(send, passes):
            return carried(send, "sum", what, passes)
    else:
        # a controller of the caller's own with only the public operations:
        # its reductions cannot carry the forward passes
        def reduce(send, passes):
            return comm.allreduce(send, what=what)

    def hook(leaf):
        grad = leaf.grad
        if grad is None:
            return
        passes = share.close(leaf)
        core = grad.data
        local = np.asarray(core)
        # The parts that came through a layer's forward pass are weighted
        # already (size * rows / batch, in that pass's own graph): the mean
        # over the ranks is the whole batch's gradient, and a part that came
        # another way weighs the same on every rank.
        total = reduce(local, passes)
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


def _batch_digest(batch):
    """A 64-bit digest of the values, dtype and shape of `batch` (a tensor
    or an array): the ranks pass the same whole batch to the layer."""
    if type(batch) is VUzedud and batch.dtype is not _BFLOAT16:
        values = np.asarray(batch.data)
    else:
        values = np.asarray(_unwrap(batch)[0])
    if not values.flags.c_contiguous:
        values = np.ascontiguousarray(values)
    h = hashlib.blake2b(values.data if values.ndim else values.tobytes(), digest_size=8)
    h.update(repr((values.dtype.char, values.shape)).encode())
    return int.from_bytes(h.digest(), "little")


def _keep_rows_with_graph(layer, nodes, rows, batch=None, whole=None):
    """Tie this rank's share of a forward pass (`rows` of the `batch` rows
    all ranks split; `whole`, that batch itself), and what identifies the
    pass, to that pass's graph: each node of `nodes` (the VQC output's,
    moving to the layer's output) with a gradient function gets one that
    records the pass for the parameters' hooks (its number, `batch` and a
    digest of `whole`) and weighs what it computes by size * rows / batch.
    Each rank's gradient of a mean over its own rows thus becomes its share
    of the gradient of the mean over the whole batch, in the pass's own part
    of the graph, however many forward passes of whatever split one reverse
    pass runs through; the hooks' mean over the ranks is then the whole
    batches' gradient. The gradient that reaches the rows themselves (an
    input that requires grad) is weighed alike: size * rows / batch times
    that of the rank's own loss, so that the ranks' mean of it is the whole
    batch's. Only a pass that built a graph takes a number (none under
    no_grad), and only with several processes (with one, nothing reads it
    and the weight is 1). The nodes stay the same objects."""
    share = getattr(layer, "_share", None)
    size = getattr(layer, "world_size", 1)
    if share is None or size <= 1:
        return
    graph = [node for node in nodes if getattr(node, "df", None) is not None]
    if not graph:
        return
    share.forwards += 1
    forward = share.forwards
    # exactly 1 when the ranks split the batch equally
    weight = 1.0 if batch is None else (size * rows) / batch
    total = -1 if batch is None else batch
    digest = 0 if whole is None else _batch_digest(whole)
    for node in graph:
        node.df = _weighted_first(share, weight, forward, total, digest, node.df)


def _weighted_first(share, weight, forward, rows, digest, df):
    if weight == 1.0:
        def named_then_df(*grads):
            share.reach(forward, rows, digest)
            return df(*grads)

        return named_then_df

    def weighted_df(*grads):
        share.reach(forward, rows, digest)
        return df(*grads) * weight

    return weighted_df


def gather_data(layer, y):
    """A new tensor on every rank: the rows of each rank's `y`, in rank order."""
    core = y.data if isinstance(y, VUzedud) else y
    rows = layer.comm.allgather_rows(np.asarray(core), what="allgather of the layer's rows")
    return VUzedud(data=type(core)(np.ascontiguousarray(rows), core.device, core.dtype))
