"""Circuits of a VQC module's last run as circuit text (docs/circuit-text.md)."""

__all__ = ["vqc_to_haldenir_list"]


def vqc_to_haldenir_list(module):
    """One circuit text per sample of the module's last run, from the record
    of its machine `qm` (created with save_ir=True); angles as repr(float), so
    the text gives back the exact float."""
    qm = module.qm
    if not getattr(qm, "save_ir", False):
        raise ValueError("the VQC's machine keeps no circuit record: create its QMachine with save_ir=True")
    batch = qm.batch_size
    columns = []
    for name, wires, angles in qm.op_history:
        head = name + " " + ",".join("q[%d]" % w for w in wires)
        if angles is None:
            columns.append((head,) * batch)
        else:
            head += ",("
            columns.append([head + repr(a) + ")" for a in angles.tolist()])
    if not columns:
        return [""] * batch
    return ["\n".join(lines) for lines in zip(*columns)]
