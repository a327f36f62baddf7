"""Circuit text (docs/circuit-text.md) to programs.

One gate per line, `NAME q[i]` or `NAME q[i],q[j]`, with `,(angle)` after the
wires for the rotations. The parser is strict: anything it does not know is
refused with the line's number, and an angle is read by float() from a matched
numeric literal only, so a text can never run code.
"""

import math
import re
import sys
import threading

import numpy as np

# name -> (number of wires, number of angles)
GATES = {
    "H": (1, 0), "X": (1, 0), "Y": (1, 0), "Z": (1, 0), "S": (1, 0), "T": (1, 0),
    "RX": (1, 1), "RY": (1, 1), "RZ": (1, 1),
    "CNOT": (2, 0), "CZ": (2, 0), "SWAP": (2, 0),
}

_GATE_NAMES = {name: name for name in GATES}

_LINE = re.compile(
    r"(?P<name>[A-Z][A-Z0-9]*) "
    r"(?P<wires>q\[(?:0|[1-9][0-9]*)\](?:,q\[(?:0|[1-9][0-9]*)\])*)"
    r"(?:,\((?P<angle>[+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|nan))\))?")
_WIRE = re.compile(r"q\[([0-9]+)\]")


class QProg:
    """A program: gates in order, each (name, wires, angle or None), over the
    `num_qubits` qubits its machine had allocated when it was converted.

    Held as its structure (the gates without angles) and the angles in gate
    order, so programs of one structure are simulated together."""

    __slots__ = ("_structure", "_angles", "num_qubits")

    def __init__(self, ops, num_qubits):
        ops = tuple(ops)
        self._structure = tuple((name, tuple(wires)) for name, wires, _ in ops)
        self._angles = np.array([a for _, _, a in ops if a is not None], dtype=np.float64)
        self.num_qubits = int(num_qubits)

    @classmethod
    def _from_parts(cls, structure, angles, num_qubits):
        prog = cls.__new__(cls)
        prog._structure = structure
        prog._angles = angles
        prog.num_qubits = num_qubits
        return prog

    @property
    def ops(self):
        out, col = [], 0
        for name, wires in self._structure:
            angle = None
            if GATES[name][1]:
                angle = float(self._angles[col])
                col += 1
            out.append((name, wires, angle))
        return tuple(out)

    def structure(self):
        """The gates without their angles."""
        return (self.num_qubits,) + self._structure

    def angles(self):
        return self._angles

    def __len__(self):
        return len(self._structure)

    def __repr__(self):
        return f"<zivivoro.QProg: {len(self._structure)} gates on {self.num_qubits} qubits>"


def _shown(line):
    return repr(line if len(line) <= 80 else line[:77] + "...")


def _shown_digits(digits):
    return digits if len(digits) <= 20 else f"{digits[:10]}... ({len(digits)} digits)"


def parse_circuit_text(text, num_qubits):
    """The gates of `text` as (name, wires, angle) tuples; ValueError naming
    the line for anything malformed or outside `num_qubits` wires."""
    if not isinstance(text, str):
        raise TypeError(f"circuit text must be a str, got {type(text).__name__}")
    ops = []
    for number, line in enumerate(text.split("\n"), 1):
        if not line:
            continue
        m = _LINE.fullmatch(line)
        if m is None:
            raise ValueError(f"line {number}: not a gate line: {_shown(line)}")
        name = m.group("name")
        shape = GATES.get(name)
        if shape is None:
            raise ValueError(f"line {number}: unknown gate {name!r}: {_shown(line)}")
        name = _GATE_NAMES[name]  # one string object per gate kind, not per line
        digits = _WIRE.findall(m.group("wires"))
        literal = m.group("angle")
        if len(digits) != shape[0] or (literal is not None) != bool(shape[1]):
            raise ValueError(
                f"line {number}: {name} takes {shape[0]} wire(s) and {shape[1]} angle(s), got "
                f"{len(digits)} and {int(literal is not None)}: {_shown(line)}")
        for d in digits:
            # Compared by length first: int() of thousands of digits is
            # refused by the interpreter itself, with no line to show.
            if len(d) > len(str(num_qubits)) or int(d) >= num_qubits:
                raise ValueError(
                    f"line {number}: wire {_shown_digits(d)} outside the {num_qubits} allocated "
                    f"qubit(s): {_shown(line)}")
        wires = tuple(int(d) for d in digits)
        if len(set(wires)) != len(wires):
            raise ValueError(f"line {number}: a wire is repeated: {_shown(line)}")
        angle = None
        if literal is not None:
            angle = float(literal)
            if not math.isfinite(angle):
                raise ValueError(f"line {number}: the angle is not finite: {_shown(line)}")
        ops.append((name, wires, angle))
    return ops


# Texts of one circuit with other angles share their skeleton (every angle
# literal at a line's end replaced by nothing): the skeleton is checked by the
# strict parser once, then each text only has its angles read.
_ANGLE_AT_END = re.compile(
    r",\(([+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|nan))\)$", re.M)
_SKELETON_PLACE = ",(0)"
# The cache of checked skeletons is bounded by an estimate of the memory it
# holds (a long circuit's skeleton and structure take megabytes): the least
# recently used skeletons go first, and one that would take more than a
# quarter of the budget is not kept at all.
_skeletons = {}  # (skeleton, num_qubits) -> (structure, estimated bytes)
_SKELETON_BUDGET = 32 * 1024 * 1024
_skeleton_bytes = 0
_skeleton_lock = threading.Lock()
_GATE_BYTES = 200  # a gate's two tuples, as held in a structure


def _skeleton_structure(skeleton, num_qubits):
    global _skeleton_bytes
    key = (skeleton, num_qubits)
    with _skeleton_lock:
        entry = _skeletons.get(key)
        if entry is not None:
            _skeletons[key] = _skeletons.pop(key)  # now the most recently used
            return entry[0]
    ops = parse_circuit_text(skeleton, num_qubits)
    structure = tuple((name, wires) for name, wires, _ in ops)
    cost = sys.getsizeof(skeleton) + _GATE_BYTES * len(structure)
    if cost > _SKELETON_BUDGET // 4:
        return structure
    with _skeleton_lock:
        old = _skeletons.pop(key, None)
        if old is not None:  # another thread parsed it meanwhile
            _skeleton_bytes -= old[1]
        _skeletons[key] = (structure, cost)
        _skeleton_bytes += cost
        while _skeleton_bytes > _SKELETON_BUDGET:
            _skeleton_bytes -= _skeletons.pop(next(iter(_skeletons)))[1]
    return structure


def _fast_parse(text, num_qubits):
    """(structure, angles), or None when the text needs the line-by-line
    parser (which then names what is wrong)."""
    pieces = _ANGLE_AT_END.split(text)  # text, literal, text, literal, ..., text
    literals = pieces[1::2]
    skeleton = _SKELETON_PLACE.join(pieces[0::2])
    if skeleton.count(_SKELETON_PLACE) != len(literals):
        return None  # a place-holder was in the text itself
    try:
        structure = _skeleton_structure(skeleton, num_qubits)
    except ValueError:
        return None
    angles = np.array(list(map(float, literals)), dtype=np.float64)
    if not np.isfinite(angles).all():
        return None
    return structure, angles


def convert_haldenir_str_to_qprog(text, machine):
    """(program, qubit list, cbit list): `text` converted for `machine`, whose
    allocated qubits bound the wire indices."""
    qubits, cbits = machine._allocations()
    n = len(qubits)
    if not isinstance(text, str):
        raise TypeError(f"circuit text must be a str, got {type(text).__name__}")
    parsed = _fast_parse(text, n)
    if parsed is None:
        prog = QProg(parse_circuit_text(text, n), n)
    else:
        prog = QProg._from_parts(parsed[0], parsed[1], n)
    return prog, list(qubits), list(cbits)
