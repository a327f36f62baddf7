"""Circuit text (docs/circuit-text.md) to programs.

One gate per line, `NAME q[i]` or `NAME q[i],q[j]`, with `,(angle)` after the
wires for the rotations. The parser is strict: anything it does not know is
refused with the line's number, and an angle is read by float() from a matched
numeric literal only, so a text can never run code.
"""

import math
import re

# name -> (number of wires, number of angles)
GATES = {
    "H": (1, 0), "X": (1, 0), "Y": (1, 0), "Z": (1, 0), "S": (1, 0), "T": (1, 0),
    "RX": (1, 1), "RY": (1, 1), "RZ": (1, 1),
    "CNOT": (2, 0), "CZ": (2, 0), "SWAP": (2, 0),
}

_LINE = re.compile(
    r"(?P<name>[A-Z][A-Z0-9]*) "
    r"(?P<wires>q\[(?:0|[1-9][0-9]*)\](?:,q\[(?:0|[1-9][0-9]*)\])*)"
    r"(?:,\((?P<angle>[+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|nan))\))?")
_WIRE = re.compile(r"q\[([0-9]+)\]")


class QProg:
    """A program: gates in order, each (name, wires, angle or None), over the
    `num_qubits` qubits its machine had allocated when it was converted."""

    __slots__ = ("ops", "num_qubits")

    def __init__(self, ops, num_qubits):
        self.ops = tuple(ops)
        self.num_qubits = int(num_qubits)

    def structure(self):
        """The gates without their angles: programs of equal structure can be
        simulated together."""
        return (self.num_qubits,) + tuple((name, wires) for name, wires, _ in self.ops)

    def angles(self):
        return [a for _, _, a in self.ops if a is not None]

    def __len__(self):
        return len(self.ops)

    def __repr__(self):
        return f"<zivivoro.QProg: {len(self.ops)} gates on {self.num_qubits} qubits>"


def _shown(line):
    return repr(line if len(line) <= 80 else line[:77] + "...")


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
        wires = tuple(int(w) for w in _WIRE.findall(m.group("wires")))
        literal = m.group("angle")
        if len(wires) != shape[0] or (literal is not None) != bool(shape[1]):
            raise ValueError(
                f"line {number}: {name} takes {shape[0]} wire(s) and {shape[1]} angle(s), got "
                f"{len(wires)} and {int(literal is not None)}: {_shown(line)}")
        for w in wires:
            if w >= num_qubits:
                raise ValueError(
                    f"line {number}: wire {w} outside the {num_qubits} allocated qubit(s): {_shown(line)}")
        if len(set(wires)) != len(wires):
            raise ValueError(f"line {number}: a wire is repeated: {_shown(line)}")
        angle = None
        if literal is not None:
            angle = float(literal)
            if not math.isfinite(angle):
                raise ValueError(f"line {number}: the angle is not finite: {_shown(line)}")
        ops.append((name, wires, angle))
    return ops


def convert_haldenir_str_to_qprog(text, machine):
    """(program, qubit list, cbit list): `text` converted for `machine`, whose
    allocated qubits bound the wire indices."""
    qubits, cbits = machine._allocations()
    prog = QProg(parse_circuit_text(text, len(qubits)), len(qubits))
    return prog, list(qubits), list(cbits)
