"""Pauli words: "Z0 X3" is Z on wire 0 times X on wire 3; "" is the identity."""

import re

_TOKEN = re.compile(r"([IXYZ])(0|[1-9][0-9]*)")


def parse_pauli_word(word):
    """The word as a tuple of (wire, letter) pairs sorted by wire, identity
    factors left out. A repeated wire or a malformed token is ValueError."""
    if not isinstance(word, str):
        raise TypeError(f"a Pauli word is a str, got {type(word).__name__}")
    factors = {}
    for token in word.split():
        m = _TOKEN.fullmatch(token)
        if m is None:
            raise ValueError(f"bad Pauli factor {token!r} in {word!r}: expected a letter of IXYZ and a wire, as in 'Z0'")
        wire = int(m.group(2))
        if wire in factors:
            raise ValueError(f"wire {wire} appears twice in the Pauli word {word!r}")
        factors[wire] = m.group(1)
    return tuple(sorted((w, p) for w, p in factors.items() if p != "I"))
