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

The reverse pass hands every parameter it reached to one call of the hooks'
`together` function: the parameters of all the layers built over a
communicator are reduced together, in the order the layers were built (a
collective, so the same order on every rank), never in the order the pass
reached them, which follows the order of the loss's terms.
"""

import hashlib

import numpy as np

from ... import config as _config
from ..forward_passes import _ForwardPasses, _listed
from ..tensors import _unwrap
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
    (the layer's number, the pass's number among that layer's passes that
    built a graph). Filled by the gradient functions of those passes' nodes
    when the reverse pass reaches them, never by a forward pass; emptied by
    the reduction at the end of the reverse pass.

    `index` is the VQC's number among those of the layers built over the
    same communicator (`registry`), in the order they were built; `names`
    its parameters' names. A share made without a registry (outside a built
    layer) keeps counts and records only. It holds no parameter: a VQC
    dropped goes as in a single process."""
    __slots__ = ("counts", "reached", "index", "names", "registry", "text")

    def __init__(self, registry=None, names=(), index=0, text=""):
        self.counts = {}       # layer number -> forward passes of that layer that built a graph
        self.reached = {}      # (layer number, forward number) -> (whole batch's rows, digest)
        self.registry = registry
        self.names = tuple(names)
        self.index = index
        self.text = text

    def count(self, layer):
        number = self.counts.get(layer, 0) + 1
        self.counts[layer] = number
        return number

    def reach(self, layer, forward, rows, digest):
        key = (layer, forward)
        if key not in self.reached:
            if not self.reached and self.registry is not None:
                self.registry.reached.append(self)
            self.reached[key] = (rows, digest)


def _ordinal(n):
    """"1st", "2nd", "11th", "23rd"."""
    if 10 <= n % 100 <= 20:
        return f"{n}th"
    return f"{n}{ {1: 'st', 2: 'nd', 3: 'rd'}.get(n % 10, 'th')}"


class _Layers:
    """The data-parallel layers built over one communicator and their VQCs,
    in the order they were built. Building a layer is a collective of every
    rank, so the order is the same on every rank: the reductions of the
    gradients take the VQCs' parameters in it, whatever the order in which a
    reverse pass reached them."""
    __slots__ = ("comm", "key", "vqcs", "layers", "texts", "labels", "reached")

    def __init__(self, comm, key):
        self.comm = comm
        self.key = key
        self.vqcs = 0        # VQCs built over
        self.layers = 0      # layers built
        self.texts = {}      # layer number -> (what names it in an error, its VQC's number)
        self.labels = {}     # what was reduced -> the reductions' labels
        self.reached = []    # the shares with forward passes recorded since the last reduction

    def share_of(self, vqc_module, named):
        """The VQC's share: the one its parameters' hooks already hold when a
        layer over it was built over this communicator, else a new one."""
        for _, p in named:
            old = (p._post_accumulate_grad_hooks or {}).get(_HOOK_KEY)
            share = getattr(old, "share", None)
            if share is not None and share.registry is self:
                return share, False
        self.vqcs += 1
        index = self.vqcs
        shapes = ", ".join(f"{name!r} {tuple(np.asarray(p.data).shape)}" for name, p in named)
        text = (f"VQC {index} (the {_ordinal(index)} VQC of a data-parallel layer built, "
                f"{type(vqc_module).__name__} with {shapes or 'no parameters'})")
        return _Share(self, [name for name, _ in named], index, text), True

    def add_layer(self, share):
        """The number of a new layer over `share`'s VQC."""
        self.layers += 1
        number = self.layers
        self.texts[number] = (f"layer {number} (the {_ordinal(number)} data-parallel layer built, "
                              f"over {share.text})", share.index)
        return number

    def label(self, key, reached):
        """The reductions' label for the parameters `reached` ((share, index)
        in order)."""
        text = self.labels.get(key)
        if text is None:
            vqcs = []
            for share, i in reached:
                if not vqcs or vqcs[-1][0] is not share:
                    vqcs.append((share, []))
                vqcs[-1][1].append(share.names[i])
            if len(vqcs) == 1:
                names = vqcs[0][1]
                text = (f"allreduce of the gradient of parameter {names[0]!r}" if len(names) == 1
                        else "allreduce of the gradients of parameters "
                        + _listed([repr(n) for n in names]))
            else:
                text = "allreduce of the gradients of VQCs " + _listed([s.index for s, _ in vqcs])
            if len(self.labels) > 4096:
                self.labels.clear()
            self.labels[key] = text
        return text

    def reduce(self, leaves):
        """Set the gradients of `leaves` (parameters of this communicator's
        layers that one reverse pass reached) to their mean over the ranks,
        in one reduction per dtype, the parameters in the order their VQCs
        were built; the reductions carry which VQCs and parameters the pass
        reached and the forward passes it went through."""
        reached = {}
        for leaf in leaves:
            hook = (leaf._post_accumulate_grad_hooks or {}).get(_HOOK_KEY)
            share = getattr(hook, "share", None)
            if share is None or share.registry is not self or leaf.grad is None:
                continue
            i = hook.index
            reached[(share.index, i)] = (share, i, leaf)
        order = sorted(reached)
        if not order:
            return
        items = [reached[k] for k in order]
        vqcs, entries, texts = [], [], {}
        for share, i, _ in items:
            if not vqcs or vqcs[-1][0] != share.index:
                vqcs.append((share.index, []))
                texts[("VQC", share.index)] = (share.text, share.names)
                for (layer, number), (rows, digest) in sorted(share.reached.items()):
                    entries.append((layer, number, rows, digest))
            vqcs[-1][1].append(i)
        for layer, _, _, _ in entries:
            texts.setdefault(("layer", layer), self.texts.get(layer, (f"layer {layer}", 0)))
        passes = _ForwardPasses(entries, [(k, tuple(i)) for k, i in vqcs], texts)
        # the pass is over: the next one starts a new record
        for share in self.reached:
            share.reached = {}
        self.reached = []
        what = self.label(tuple(order), [(s, i) for s, i, _ in items])
        comm = self.comm
        size = comm.size
        carried = getattr(comm, "_allreduce", None)
        groups = {}
        for share, i, leaf in items:
            local = np.asarray(leaf.grad.data)
            groups.setdefault(local.dtype.str, []).append((leaf, local))
        for parts in groups.values():
            if len(parts) == 1:
                send = parts[0][1]
            else:
                send = np.concatenate([local.reshape(-1) for _, local in parts])
            if carried is not None:
                total = carried(send, "sum", what, passes)
            else:
                # a controller of the caller's own with only the public
                # operations: its reductions cannot carry the forward passes
                total = comm.allreduce(send, what=what)
            # The parts that came through a layer's forward pass are weighted
            # already (size * rows / batch, in that pass's own graph): the mean
            # over the ranks is the whole batch's gradient, and a part that came
            # another way weighs the same on every rank.
            mean = np.asarray(total / size).astype(send.dtype, copy=False).reshape(-1)
            at = 0
            for leaf, local in parts:
                n = local.size
                core = leaf.grad.data
                leaf.grad.data = type(core)(np.array(mean[at:at + n].reshape(local.shape)),
                                            core.device, core.dtype)
                at += n


# the communicators' layers, in the order their first layer was built
_BUILT = []


def _layers_of(comm):
    """The layers of `comm`'s communicator: controllers of one class over
    one mpi4py communicator reduce alike, so their layers reduce together
    (the first one's reductions carry them)."""
    key = getattr(comm, "comm", None)
    if key is None:
        key = comm
    for layers in _BUILT:
        if layers.key is key and type(layers.comm) is type(comm):
            return layers
    layers = _Layers(comm, key)
    _BUILT.append(layers)
    return layers


def _reduce_reached(leaves):
    """The data-parallel reduction of one reverse pass: `leaves` are every
    parameter with a layer's hook that the pass reached. Each communicator's
    parameters reduce together, the communicators in the order their first
    layer was built."""
    found = set()
    for leaf in leaves:
        share = getattr((leaf._post_accumulate_grad_hooks or {}).get(_HOOK_KEY), "share", None)
        if share is not None and share.registry is not None:
            found.add(share.registry)
    for layers in _BUILT:
        if layers in found:
            layers.reduce(leaves)


def _named_parameters(module):
    if hasattr(module, "named_parameters"):
        return list(module.named_parameters())
    params = module.parameters() if hasattr(module, "parameters") else []
    if isinstance(params, dict):
        return list(params.items())
    return [(f"#{i}", p) for i, p in enumerate(params)]


def _mean_hook(share, index):
    def hook(leaf):
        # called alone (not by the reverse pass, which calls `together` once
        # with every such leaf it reached)
        _reduce_reached([leaf])

    hook.share = share
    hook.index = index
    hook.together = _reduce_reached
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
    layer._dp_number = 0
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
        # Layers over the same VQC share one record of the forward passes,
        # the one its parameters' hooks read; each layer counts its own.
        registry = _layers_of(Comm_OP)
        share, new = registry.share_of(vqc_module, named)
        layer._share = share
        layer._dp_number = registry.add_layer(share)
        for i, ((pname, p), v) in enumerate(zip(named, values)):
            core = p.data
            # in place: an optimizer holding the parameter keeps seeing its memory
            core.copy_(type(core)(np.ascontiguousarray(v), core.device, core.dtype))
            if new:
                hooks = dict(p._post_accumulate_grad_hooks or {})
                hooks[_HOOK_KEY] = _mean_hook(share, i)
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
    records the pass for the parameters' hooks (the layer's number, the
    pass's number among the layer's own, `batch` and a digest of `whole`)
    and weighs what it computes by size * rows / batch.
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
    number = getattr(layer, "_dp_number", 0)
    forward = share.count(number)
    # exactly 1 when the ranks split the batch equally
    weight = 1.0 if batch is None else (size * rows) / batch
    total = -1 if batch is None else batch
    digest = 0 if whole is None else _batch_digest(whole)
    for node in graph:
        node.df = _weighted_first(share, weight, number, forward, total, digest, node.df)


def _weighted_first(share, weight, layer, forward, rows, digest, df):
    if weight == 1.0:
        def named_then_df(*grads):
            share.reach(layer, forward, rows, digest)
            return df(*grads)

        return named_then_df

    def weighted_df(*grads):
        share.reach(layer, forward, rows, digest)
        return df(*grads) * weight

    return weighted_df


def gather_data(layer, y):
    """A new tensor on every rank: the rows of each rank's `y`, in rank order."""
    core = y.data if isinstance(y, VUzedud) else y
    rows = layer.comm.allgather_rows(np.asarray(core), what="allgather of the layer's rows")
    return VUzedud(data=type(core)(np.ascontiguousarray(rows), core.device, core.dtype))
