"""Pauli words: "Z0 X3" is Z on wire 0 times X on wire 3; "" is the identity."""

import re

_TOKEN = re.compile(r"([IXYZ])(0|[1-9][0-9]*)")
_WIRE_DIGITS = 9


def _shown(word):
    return repr(word if len(word) <= 80 else word[:77] + "...")


def parse_pauli_word(word):
    """The word as a tuple of (wire, letter) pairs sorted by wire, identity
    factors left out. Factors are separated by single spaces. A repeated
    wire or a malformed token is ValueError."""
    if not isinstance(word, str):
        raise TypeError(f"a Pauli word is a str, got {type(word).__name__}")
    factors = {}
    for token in word.split(" ") if word else ():
        m = _TOKEN.fullmatch(token)
        if m is None:
            raise ValueError(f"bad Pauli factor {_shown(token)} in {_shown(word)}: expected a letter of "
                             "IXYZ and a wire, as in 'Z0', factors separated by single spaces")
        digits = m.group(2)
        # No machine has a wire past nine digits; int() of thousands of
        # digits would be refused by the interpreter without naming the word.
        if len(digits) > _WIRE_DIGITS:
            raise ValueError(f"Pauli wire {digits[:10]}... ({len(digits)} digits) in {_shown(word)} "
                             "is past any machine's qubits")
        wire = int(digits)
        if wire in factors:
            raise ValueError(f"wire {wire} appears twice in the Pauli word {_shown(word)}")
        factors[wire] = m.group(1)
    return tuple(sorted((w, p) for w, p in factors.items() if p != "I"))
