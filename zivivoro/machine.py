"""The framework's cloud machine class.

Only the local simulator is available here: the cloud service cannot be
reached from this installation. A cloud token given to `init_qvm` is refused
and dropped at once; it is never kept, printed or put into a message.
"""

import enum
import operator

import numpy as np

from . import statevector as _sv
from .circuit import QProg
from .pauli import parse_pauli_word

MAX_LOCAL_QUBITS = 20
MAX_SHOTS = 2**63 - 1
LOCAL = "local"


class CloudUnreachableError(ConnectionError):
    """The cloud service cannot be reached from this installation."""


class real_chip_type(enum.Enum):
    """Chips of the maker's cloud; the local simulator stands in for them."""

    halden_72 = "halden_72"


class _Address:
    """A numbered place on the machine, shown as its register letter and number."""

    __slots__ = ("addr",)
    _register = ""

    def __init__(self, addr):
        self.addr = addr

    def __repr__(self):
        return f"{self._register}[{self.addr}]"


class Qubit(_Address):
    __slots__ = ()
    _register = "q"


class CBit(_Address):
    __slots__ = ()
    _register = "c"


def _count(value, what):
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an int, got {type(value).__name__}") from None
    if n < 0:
        raise ValueError(f"{what} must not be negative, got {n}")
    return n


class Nimbra:
    """The cloud machine. Call `init_qvm("local")` to run programs on the local
    simulator; `set_configure` bounds the allocations (the simulator holds at
    most 20 qubits in any case)."""

    def __init__(self):
        self._url = ""
        self._max_qubits = MAX_LOCAL_QUBITS
        self._max_cbits = MAX_LOCAL_QUBITS
        self._mode = None
        self._is_async = False
        self._qubits = []
        self._cbits = []

    # -- set-up ---------------------------------------------------------------

    def set_nimbra_url(self, url):
        """Store the server address. Nothing is contacted."""
        if not isinstance(url, str):
            raise TypeError(f"the server address must be a str, got {type(url).__name__}")
        self._url = url

    def set_configure(self, max_qubits, max_cbits):
        """The most qubits and classical bits that may be allocated."""
        self._max_qubits = _count(max_qubits, "max_qubits")
        self._max_cbits = _count(max_cbits, "max_cbits")

    def init_qvm(self, machine_type_or_token, is_async=False):
        """"local" selects the local simulator. Any other text is a cloud token:
        the cloud is unreachable from here, so CloudUnreachableError."""
        if not isinstance(machine_type_or_token, str):
            raise TypeError("init_qvm takes the machine type \"local\" or a cloud token as a str, got "
                            + type(machine_type_or_token).__name__)
        is_local = machine_type_or_token == LOCAL
        # Drop the caller's text before anything can be raised, so a traceback
        # of this frame does not carry a token either.
        del machine_type_or_token
        if not is_local:
            raise CloudUnreachableError(
                "the maker's cloud cannot be reached from this installation; "
                "use init_qvm(\"local\") to run on the local simulator")
        self._mode = LOCAL
        self._is_async = bool(is_async)

    def qAlloc_many(self, count):
        """`count` new qubit handles."""
        return self._alloc(count, self._qubits, min(self._max_qubits, MAX_LOCAL_QUBITS), Qubit, "qubit")

    def cAlloc_many(self, count):
        """`count` new classical-bit handles."""
        return self._alloc(count, self._cbits, self._max_cbits, CBit, "classical bit")

    def _alloc(self, count, pool, limit, kind, what):
        count = _count(count, "count")
        if self._mode is None:
            raise RuntimeError(f"allocate {what}s after init_qvm(\"local\")")
        if len(pool) + count > limit:
            raise ValueError(f"cannot allocate {count} {what}(s): {len(pool)} allocated, at most {limit} "
                             f"(the local simulator holds at most {MAX_LOCAL_QUBITS} qubits)")
        new = [kind(len(pool) + i) for i in range(count)]
        pool.extend(new)
        return new

    def _allocations(self):
        if self._mode is None:
            raise RuntimeError("the machine is not initialised: call init_qvm(\"local\") first")
        return self._qubits, self._cbits

    def finalize(self):
        self._mode = None
        self._qubits = []
        self._cbits = []

    def __repr__(self):
        mode = self._mode or "uninitialised"
        return f"<zivivoro.Nimbra {mode}: {len(self._qubits)} qubits, {len(self._cbits)} cbits>"

    # -- running programs -----------------------------------------------------

    def _check_run(self, progs, shots):
        self._allocations()
        progs = list(progs)
        for i, p in enumerate(progs):
            if not isinstance(p, QProg):
                raise TypeError(f"program {i} is not a QProg (got {type(p).__name__})")
        shots = _count(shots, "shots")
        if shots > MAX_SHOTS:
            # The draws count outcomes in 64-bit integers.
            shown = shots if shots.bit_length() <= 128 else f"an int of {shots.bit_length()} bits"
            raise ValueError(f"shots must be at most 2**63 - 1, got {shown}")
        return progs, shots

    def pauli_expectations_batch(self, progs, words, shots=0, seed=None):
        """[len(progs), len(words)] float64: each Pauli word's expectation in each
        program's final state; exact when `shots` is 0, else each word estimated
        from `shots` outcomes drawn by a generator seeded with `seed`."""
        progs, shots = self._check_run(progs, shots)
        parsed = [parse_pauli_word(w) for w in words]
        for p in progs:
            for word in parsed:
                if word and word[-1][0] >= p.num_qubits:
                    raise ValueError(f"Pauli wire {word[-1][0]} outside the program's {p.num_qubits} qubit(s)")
        rng = np.random.default_rng(seed) if shots else None
        out = np.empty((len(progs), len(parsed)), dtype=np.float64)
        for structure, members in _sv.grouped(progs):
            n, ops = structure[0], structure[1:]
            for part in _sv.chunks(members, n):
                angles = np.array([progs[i].angles() for i in part], dtype=np.float64).reshape(len(part), -1)
                st = _sv.run(ops, n, angles)
                if shots:
                    out[part] = _sv.sampled_expectations(st, n, parsed, shots, rng)
                else:
                    out[part] = _sv.exact_expectations(st, n, parsed)
        return out

    def probabilities_batch(self, progs, wires, shots=0, seed=None):
        """[len(progs), 2**len(wires)]: outcome probabilities of measuring `wires`
        (first wire the most significant bit); frequencies of `shots` draws when
        `shots` is not 0."""
        progs, shots = self._check_run(progs, shots)
        wires = [_count(w, "wire") for w in wires]
        if len(set(wires)) != len(wires):
            raise ValueError("a measured wire is repeated")
        rng = np.random.default_rng(seed) if shots else None
        out = np.empty((len(progs), 1 << len(wires)), dtype=np.float64)
        for structure, members in _sv.grouped(progs):
            n, ops = structure[0], structure[1:]
            if wires and max(wires) >= n:
                raise ValueError(f"measured wire {max(wires)} outside the program's {n} qubit(s)")
            for part in _sv.chunks(members, n):
                angles = np.array([progs[i].angles() for i in part], dtype=np.float64).reshape(len(part), -1)
                out[part] = _sv.sampled_probabilities(_sv.run(ops, n, angles), n, wires, shots, rng)
        return out
