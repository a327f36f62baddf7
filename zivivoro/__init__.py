"""zivivoro: a local stand-in for the maker's quantum framework.

`Nimbra` is the framework's cloud machine class. In this installation the
cloud service cannot be reached: `init_qvm("local")` selects the local
state-vector simulator, and any other text is taken as a cloud token and
refused with `CloudUnreachableError` (the token is neither kept nor shown).

Programs are built from the circuit text of docs/circuit-text.md by
`convert_haldenir_str_to_qprog`.
"""

from .circuit import QProg, convert_haldenir_str_to_qprog
from .machine import CBit, CloudUnreachableError, Nimbra, Qubit, real_chip_type
from .pauli import parse_pauli_word

__all__ = [
    "Nimbra", "CloudUnreachableError", "real_chip_type", "Qubit", "CBit",
    "QProg", "convert_haldenir_str_to_qprog", "parse_pauli_word",
]
