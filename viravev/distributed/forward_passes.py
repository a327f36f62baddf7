"""The data-parallel layers' share of the agreement: what a reverse pass
reached of them (VQCs, parameters, forward passes and their batches'
digests) as the gradients' reduction carries it, and the texts that say how
two ranks' passes differ.

Uses the standard library alone; the agreement uses it.
"""

import hashlib as _hashlib


class _ForwardPasses:
    """What one reverse pass reached of the data-parallel layers, as the
    reductions of their parameters' gradients carry it: `entries`, one
    (layer's number, the pass's number among that layer's forward passes,
    rows of its whole batch, digest of the batch) per forward pass the
    reverse pass went through, by layer and number; `vqcs`, one (VQC's
    number, numbers of its parameters reached) per VQC whose parameters the
    reverse pass reached, in the order built; `texts`, what names a layer
    ("layer N") or a VQC ("VQC N": its text and its parameters' names) in
    an error. The ranks compare a 64-bit digest of it (`digest`, never 0)
    with the rest of the reduction's descriptor; only when they differ do
    they exchange the rest, for the error. Within one layer the digest takes
    the passes' numbers and their batches each as a set: the order in which
    one loss ran a layer's forward passes does not change the gradient."""
    __slots__ = ("entries", "vqcs", "texts", "digest")

    def __init__(self, entries, vqcs=((1, (0,)),), texts=None):
        self.entries = tuple((int(l), int(n), int(r), int(d)) for l, n, r, d in entries)
        self.vqcs = tuple((int(k), tuple(int(i) for i in idx)) for k, idx in vqcs)
        self.texts = texts or {}
        data = repr((self.vqcs, _canonical(self.entries))).encode()
        digest = int.from_bytes(_hashlib.blake2b(data, digest_size=8, person=b"forwards").digest(),
                                "little", signed=True)
        self.digest = digest or 1

    def shown(self):
        """What the error's exchange carries of it: the first entries, their
        count, the VQCs and the texts of what those name (JSON)."""
        entries = self.entries[:_ENTRIES_SHOWN]
        layers = {l for l, _, _, _ in entries}
        texts = {}
        for (kind, n), text in self.texts.items():
            if kind == "VQC" or n in layers:
                texts[f"{kind} {n}"] = text
        return {"entries": entries, "count": len(self.entries), "vqcs": self.vqcs, "texts": texts}


# Entries the error's exchange carries per rank (a reverse pass through more
# forward passes shows the first ones and the count).
_ENTRIES_SHOWN = 64
_NOTHING = {"entries": (), "count": 0, "vqcs": (), "texts": {}}


def _canonical(entries):
    """Per layer (in order): its passes' numbers and their batches, each
    sorted."""
    layers = {}
    for layer, number, rows, digest in entries:
        numbers, batches = layers.setdefault(layer, ([], []))
        numbers.append(number)
        batches.append((rows, digest))
    return tuple((layer, tuple(sorted(n)), tuple(sorted(b))) for layer, (n, b) in sorted(layers.items()))


def _forward_digest(forward):
    """The descriptor's field for `forward`: a `_ForwardPasses`, or 0 for none."""
    return forward.digest if isinstance(forward, _ForwardPasses) else int(forward)


def _listed(items):
    items = [str(i) for i in items]
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def _passes_text(entries, count, digests=False):
    """The forward passes of `entries` ((number, rows, digest), `count` in
    all), for an error: "forward 3 (a batch of 5 rows)", "forwards 3 and 4
    (batches of 5 and 3 rows)", "no forward pass of a layer"."""
    if count == 0:
        return "no forward pass of a layer"
    numbers = _listed(n for n, _, _ in entries)
    more = f", the first {len(entries)} of {count}" if count > len(entries) else ""
    rows = [r for _, r, _ in entries]
    if count == 1:
        text = f"forward {numbers}"
        if rows[0] >= 0:
            text += f" (a batch of {rows[0]} row{'' if rows[0] == 1 else 's'}"
            text += f", digest {entries[0][2]:016x})" if digests else ")"
        return text
    text = f"forwards {numbers}"
    if all(r >= 0 for r in rows):
        text += f" (batches of {_listed(rows)} rows"
        if digests:
            text += f", digests {_listed(f'{d:016x}' for _, _, d in entries)}"
        text += more + ")"
    elif more:
        text += f" ({more[2:]})"
    return text


def _passes_difference(first, other):
    """What differs between two ranks' forward passes of one layer, each
    (entries, count)."""
    (entries0, count0), (entries, count) = first, other
    if count0 != count:
        return f"their reverse passes went through {count0} and {count} forward passes of the layer"
    if sorted(e[0] for e in entries0) != sorted(e[0] for e in entries):
        return ("the forward passes' numbers differ: some ranks ran a forward pass in grad mode, "
                "or a reverse pass, that the others did not")
    if sorted(e[1] for e in entries0) != sorted(e[1] for e in entries):
        return "the forward passes' batches differ in size"
    if sorted(entries0) == sorted(entries) or sorted(e[1:] for e in entries0) == sorted(e[1:] for e in entries):
        return f"they differ past the first {len(entries)} forward passes"
    return "the forward passes' batches hold different values"


def _by_layer(shown):
    """{layer: [(number, rows, digest), ...]} of a rank's shown entries."""
    layers = {}
    for layer, number, rows, digest in shown["entries"]:
        layers.setdefault(layer, []).append((number, rows, digest))
    return layers


def _vqcs_text(vqcs):
    """"VQC 1", "VQCs 1 and 2", "no VQC"."""
    if not vqcs:
        return "no VQC"
    return ("VQC " if len(vqcs) == 1 else "VQCs ") + _listed(sorted(vqcs))


def _named(shown0, shown, key):
    """(text, detail) of "layer N" or "VQC N" as rank 0 or the other rank
    tells it: every rank holds both, so every rank says the same."""
    found = shown0["texts"].get(key) or shown["texts"].get(key)
    return tuple(found) if found else (key, None)


def _passes_error(shown0, shown, rank, described):
    """What rank 0's and rank `rank`'s reductions reached differently
    (`shown0`, `shown`: `_ForwardPasses.shown()` of each, as exchanged), the
    same text on every rank: "rank 0 reduces the gradient of ..., rank r
    of ... (the collective): what differs"."""
    vqcs0, vqcs = dict(shown0["vqcs"]), dict(shown["vqcs"])
    layers0, layers = _by_layer(shown0), _by_layer(shown)
    if vqcs0 == vqcs and len(vqcs0) <= 1 and len(set(layers0) | set(layers)) <= 1:
        # one layer: its forward passes, as the counts tell them
        layer = next(iter(layers0 or layers), None)
        first = (layers0.get(layer, []), shown0["count"])
        theirs = (layers.get(layer, []), shown["count"])
        reason = _passes_difference(first, theirs)
        digests = reason.endswith("different values")
        return (f"{_passes_text(*first, digests)}, rank {rank} of {_passes_text(*theirs, digests)} "
                f"({described}): {reason}")
    # Several layers or VQCs: the first VQC, then the first layer, that differs.
    for k in sorted(set(vqcs0) | set(vqcs)):
        if vqcs0.get(k) == vqcs.get(k):
            continue
        vqc, names = _named(shown0, shown, f"VQC {k}")
        if k in vqcs0 and k in vqcs:
            def params(indices):
                return _listed(repr(names[i]) if names and i < len(names) else f"#{i}"
                               for i in indices)
            return (f"parameters {params(vqcs0[k])} of VQC {k}, rank {rank} of {params(vqcs[k])} "
                    f"({described}): the reverse passes reached different parameters of {vqc}")
        reached, missed = (0, rank) if k in vqcs0 else (rank, 0)
        side = layers0 if k in vqcs0 else layers
        through = [f"{_passes_text(e, len(e))} of layer {l}" for l, e in sorted(side.items())
                   if _named(shown0, shown, f"layer {l}")[1] == k]
        how = _listed(through) if through else "no forward pass of a layer"
        return (f"{_vqcs_text(vqcs0)}, rank {rank} of {_vqcs_text(vqcs)} ({described}): "
                f"rank {reached}'s reverse pass reached {vqc} through {how}, rank {missed}'s "
                f"did not reach it (a layer left out of the loss on some ranks)")
    for layer in sorted(set(layers0) | set(layers)):
        e0, e = layers0.get(layer, []), layers.get(layer, [])
        if _canonical((layer,) + x for x in e0) == _canonical((layer,) + x for x in e):
            continue
        first, theirs = (e0, len(e0)), (e, len(e))
        reason = _passes_difference(first, theirs).replace("of the layer", "of that layer")
        digests = reason.endswith("different values")
        name = _named(shown0, shown, f"layer {layer}")[0]

        def of(side):
            if not side[1]:
                return f"no forward pass of layer {layer}"
            return f"{_passes_text(*side, digests)} of layer {layer}"

        return f"{of(first)}, rank {rank} of {of(theirs)} ({described}): {reason}, at {name}"
    return (f"{shown0['count']} forward passes, rank {rank} of {shown['count']} ({described}): "
            f"they differ past the first {_ENTRIES_SHOWN} forward passes")
