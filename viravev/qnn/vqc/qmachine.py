"""State-vector machines.

A machine keeps its state in the buffer "states", a tensor of shape
[B, 2, ..., 2] (one axis per wire it holds, B the batch size). Wire 0 is the
most significant bit of the basis index (docs/quantum.md). Gates change the
buffer's memory in place: the tensor object and its memory stay the same for
the machine's lifetime (until `reset_states`), so every view and every
machine sharing it sees the change.

A machine with `use_qr` and a qubit-reorder executor `qr_exec` holds one
process's share of a distributed state: its wires name positions of the whole
state, global wires are exchanged into local axes before a gate touches them,
expectations are reduced over the processes and `state_vector` gathers the
whole state on every process.

With grad_mode "adjoint" a machine records the gates it runs (since the last
`reset_states`), and `adjoint_gradients` differentiates expectation values
by every angle of that run with one reverse sweep in the core (docs/quantum.md).
The record belongs to the state the reset made, at the version of its last
recorded gate: after any other write into that state it is refused. A copy
(shallow, deep or pickled) keeps a record that held, tied to the state the
copy holds.
"""

import operator
import re

import numpy as np

from viravev import _core, kcomplex64
from viravev import tensor as _tensor
from viravev.nn import Module

# name: (number of wires, takes an angle)
_GATES = {
    "H": (1, False), "X": (1, False), "Y": (1, False), "Z": (1, False),
    "S": (1, False), "T": (1, False),
    "RX": (1, True), "RY": (1, True), "RZ": (1, True),
    "CNOT": (2, False), "CZ": (2, False), "SWAP": (2, False),
}

_PAULI_TOKEN = re.compile(r"([XYZI])(\d+)\Z")


def _wire_index(w):
    """`w` as a wire number, or None: integers (int, numpy integers, 0-d
    integer arrays, anything with __index__) but not bool, as numpy's
    indexing takes them."""
    if isinstance(w, (bool, np.bool_)):
        return None
    try:
        return operator.index(w)
    except TypeError:
        return None


def _kind_name(value, arr):
    if isinstance(value, (np.ndarray, _tensor.VUzedud)) or arr.ndim:
        return f"an array of {arr.dtype}"
    return type(value).__name__


def _real_array(value, what, complex_note=""):
    """`value` (a number, an array or a tensor) as a numpy array of real
    numbers, or a TypeError "<what>, not <its kind>": a text or a complex
    value is no real number, and a conversion to float would read "0.5" as
    0.5 and drop an imaginary part without a word."""
    if isinstance(value, _tensor.VUzedud):
        value = value.numpy()
    arr = np.asarray(value)
    if arr.dtype.kind not in "biuf":
        note = complex_note if arr.dtype.kind == "c" else ""
        raise TypeError(f"{what}, not {_kind_name(value, arr)}{note}")
    return arr


def _coefficient(word, value):
    """A Pauli word's coefficient as a float: one real number, as an angle
    is (bool and numpy real scalars included). A text is no number, and a
    complex coefficient makes the observable non-Hermitian: its expectation
    would be complex and the sweep, which takes the real part, would
    differentiate another observable."""
    arr = _real_array(value, f"the coefficient of {word!r} must be a real number",
                      ": with a complex coefficient the observable is not Hermitian")
    if arr.size != 1:
        raise ValueError(f"the coefficient of {word!r} must be one number, got shape {list(arr.shape)}")
    return float(arr.reshape(()))


def _core_state(states):
    """The core tensor behind a state buffer (a `VUzedud` or a core tensor),
    the object the state-vector kernels work on in place."""
    core = states.data if isinstance(states, _tensor.VUzedud) else states
    if not isinstance(core, _tensor.CoreTensor):
        raise TypeError(f"the state must be a tensor, not {type(states).__name__}")
    return core


def _zero_state(num_wires, batch_size, dtype, device):
    """|0...0> for `batch_size` rows, shape [B, 2, ..., 2]."""
    core = np.zeros((batch_size, 1 << num_wires), dtype=_numpy_dtype(dtype))
    core[:, 0] = 1
    t = _tensor.to_tensor(core, device=device, dtype=dtype)
    return t.reshape([batch_size] + [2] * num_wires)


def _numpy_dtype(dtype):
    code = _tensor._dtype_code(dtype)
    for np_dtype, c in _tensor._NP_TO_CODE.items():
        if c == code:
            return np_dtype
    raise TypeError(f"no numpy dtype for tensor dtype {dtype!r}")


# ends the reason a copied record gives when the record had stopped holding
# before the copy (versions in it are the original tensor's)
_BEFORE_COPY = " (in the machine this one was copied from, before the copy)"
_RECORD_BEFORE_COPY = ", in the record this one was copied from"


class AbstractQMachine(Module):
    """Base of the state-vector machines: buffers, modes and the gate and
    measurement interface over the "states" buffer. Subclasses build the
    state in `_reset_states`."""

    use_qr = False

    def __init__(self, num_wires, dtype=kcomplex64, save_ir=False, use_tn=False):
        Module.__init__(self)
        d = self.__dict__
        d.setdefault("_buffers", {})
        self.num_wires = num_wires
        self.dtype = dtype
        self.save_ir = save_ir
        self.use_tn = use_tn
        self.backend = 0
        self.batch_size = 1
        self.op_history = []
        self.just_defined = False
        self._save_op_history = False
        self._in_qadjoint = False
        self._grad_mode = ""
        d["_tape"] = []
        d["_tape_state"] = None
        d["_tape_version"] = None
        d["_tape_broken"] = None

    # -- buffers -------------------------------------------------------------

    def __getattr__(self, name):
        buffers = self.__dict__.get("_buffers")
        if buffers is not None and name in buffers:
            return buffers[name]
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def __setattr__(self, name, value):
        buffers = self.__dict__.get("_buffers")
        if buffers is not None and name in buffers:
            buffers[name] = value
            return
        Module.__setattr__(self, name, value)

    def register_buffer(self, name, tensor):
        """Keep `tensor` as the buffer `name`, readable as an attribute."""
        self.__dict__["_buffers"][name] = tensor

    def to(self, device):
        """Move the buffers to `device` and make it the device of new states."""
        buffers = self.__dict__["_buffers"]
        for name, t in buffers.items():
            if t is not None and getattr(t, "device", device) != device:
                buffers[name] = _tensor.to_tensor(t, device=device)
        self.backend = device
        return self

    # -- modes ---------------------------------------------------------------

    @property
    def grad_mode(self):
        return self._grad_mode

    @grad_mode.setter
    def grad_mode(self, mode):
        self._grad_mode = mode

    def set_grad_mode(self, mode):
        self.grad_mode = mode

    def set_just_defined(self, flag):
        self.just_defined = flag

    def set_save_op_history_flag(self, flag):
        self._save_op_history = flag

    def set_in_qadjoint(self, flag):
        self._in_qadjoint = flag

    # -- state ---------------------------------------------------------------

    def reset_states(self, bsz):
        """A fresh initial state for `bsz` rows; the gate history is cleared."""
        if not bsz >= 1:
            # An empty batch has no state to act on: refused here, before
            # any gate or measurement divides by the row count.
            raise ValueError(f"a machine's batch must hold at least 1 row, not {bsz}")
        self.batch_size = bsz
        self._reset_states()
        self.op_history = []
        self._begin_record()

    def _reset_states(self):
        raise NotImplementedError(f"{type(self).__name__} does not build states")

    # -- the adjoint record ----------------------------------------------------
    #
    # The record is (gate, slots, angles) of every gate since the last reset,
    # kept while grad_mode is "adjoint". It describes one state: the core
    # tensor the reset made, at the version its last recorded gate left. The
    # sweep runs the gates backwards from the state as it is, so a write the
    # record does not hold (a gate run with grad_mode "", another machine or
    # view writing the same memory, a new buffer) would give derivatives of
    # another circuit; such a write breaks the record until the next reset.

    def _begin_record(self):
        d = self.__dict__
        core = self._state_core()
        d["_tape"] = []
        d["_tape_state"] = core
        d["_tape_version"] = core._version if core is not None else None
        d["_tape_broken"] = None

    def _record_mismatch(self, core):
        """Why the record no longer describes the state `core`, or None."""
        d = self.__dict__
        if d.get("_tape_broken") is not None:
            return d["_tape_broken"]
        if d.get("_tape_state") is None or core is not d["_tape_state"]:
            return ("the machine's state buffer is not the tensor its record began on (the record "
                    "begins at reset_states; the buffer was registered or set since)")
        now = core._version
        if now != d["_tape_version"]:
            return (f"the state was written outside the machine's recorded gates (at version {now}, "
                    f"the record ends at version {d['_tape_version']}): another machine or a view "
                    f"sharing its memory, or an in-place write")
        return None

    # -- copies ----------------------------------------------------------------
    #
    # copy.copy, copy.deepcopy and pickle all pass through these two. The
    # record names its state by object and version, and neither survives a
    # copy: a deep copy or a pickle makes a new tensor with a version of its
    # own, and a shallow copy shares the tensor but not the record. So what
    # travels is whether the record held for the state as it was copied, and
    # the new machine ties it to the tensor it holds at that tensor's version
    # (the same values under the same gates). From there the copy's record is
    # checked as any other: a write outside its gates, by itself, by a machine
    # sharing its memory (the original, after a shallow copy) or in place,
    # breaks it. A record that had stopped holding stays refused, saying that
    # it stopped before the copy.

    def __getstate__(self):
        state = dict(self.__dict__)
        mismatch = self._record_mismatch(self._state_core())
        if mismatch is not None and not mismatch.endswith(_BEFORE_COPY):
            mismatch += _BEFORE_COPY
        state["_tape_broken"] = mismatch
        state["_tape_state"] = None
        state["_tape_version"] = None
        return state

    def __setstate__(self, state):
        d = self.__dict__
        d.update(state)
        # A shallow copy shares the state tensor, not the machine's registry
        # of buffers (a reset of one would swap the other's state) nor its
        # record (a gate of one would land in the other's list).
        if d.get("_buffers") is not None:
            d["_buffers"] = dict(d["_buffers"])
        d["_tape"] = list(d.get("_tape") or [])
        core = self._state_core()
        d["_tape_state"] = core
        d["_tape_version"] = core._version if core is not None else None

    def _state_core(self):
        try:
            return _core_state(self.states)
        except (AttributeError, TypeError):
            return None

    def _qr(self):
        return self.__dict__.get("qr_exec") if self.use_qr else None

    def _held_wires(self, core, wires):
        """Refuses wires beyond the axes of the state `core` (a share of a
        distributed state not driven by a qubit-reorder executor)."""
        held = len(core.shape) - 1
        for w in wires:
            if w >= held:
                raise ValueError(
                    f"wire {w} is not held by this process ({held} local wires); a distributed "
                    f"state is driven through a QubitReorderLocalQmachine")

    def _total_wires(self):
        qr = self._qr()
        return qr.num_wires if qr is not None else self.num_wires

    def _check_wires(self, wires, count):
        if _wire_index(wires) is not None:
            wires = [wires]
        elif isinstance(wires, (str, bytes)) or not np.iterable(wires):
            # a text is not a list of wires: "01" is not (0, 1)
            raise TypeError(f"wires must be an integer or a sequence of integers, "
                            f"not {type(wires).__name__}")
        out = []
        for w in wires:
            index = _wire_index(w)
            if index is None:
                raise TypeError(f"wires must be integers, not {type(w).__name__} ({w!r})")
            out.append(index)
        wires = out
        if len(wires) != count:
            raise ValueError(f"expected {count} wire(s), got {wires}")
        total = self._total_wires()
        for w in wires:
            if not 0 <= w < total:
                raise ValueError(f"wire {w} out of range for {total} wires")
        if len(set(wires)) != len(wires):
            raise ValueError(f"repeated wire in {wires}")
        return wires

    def _angles(self, name, params):
        if params is None:
            raise ValueError(f"gate {name} needs an angle")
        theta = _real_array(params, f"params of gate {name} must be real numbers")
        theta = theta.astype(np.float64, copy=False)
        if theta.size == 1:
            return float(theta.reshape(()))
        if theta.ndim == 1 and theta.shape[0] == self.batch_size:
            return theta.copy()
        raise ValueError(
            f"gate {name} takes one angle or one per row ({self.batch_size}), "
            f"got shape {list(theta.shape)}")

    def apply(self, name, wires, params=None):
        """Apply the gate `name` (H X Y Z S T RX RY RZ CNOT CZ SWAP) on
        `wires`, in place. Rotations take one angle or one per batch row."""
        key = str(name).upper()
        if key not in _GATES:
            raise ValueError(f"unknown gate {name!r}; known: {' '.join(_GATES)}")
        count, rotation = _GATES[key]
        wires = self._check_wires(wires, count)
        if rotation:
            theta = self._angles(key, params)
        elif params is not None:
            raise ValueError(f"gate {key} takes no angle")
        else:
            theta = None
        core = _core_state(self.states)
        qr = self._qr()
        if qr is not None:
            if count > qr.local_qubit:
                raise ValueError(
                    f"a {count}-qubit gate needs {count} local qubits, this process holds "
                    f"{qr.local_qubit}")
            slots = qr._localize(wires)
        else:
            self._held_wires(core, wires)
            slots = wires
        recording = self._grad_mode == "adjoint"
        d = self.__dict__
        # checked before the gate writes: the version must be the one the
        # last recorded gate left
        mismatch = None
        if recording and not (d.get("_tape_broken") is None and core is d.get("_tape_state")
                              and core._version == d.get("_tape_version")):
            mismatch = self._record_mismatch(core)
        # Wires and angles are checked above; the kernel checks them again
        # against the buffer itself before it writes.
        _core.korvi._sv_apply(core, key, slots, theta)
        if d.get("_tape_broken") is None:
            if not recording:
                d["_tape_broken"] = (f"gate {key} ran with grad_mode={self._grad_mode!r} after the "
                                     f"record began, so the record misses it")
            elif mismatch is not None:
                d["_tape_broken"] = mismatch
            else:
                d.setdefault("_tape", []).append((key, list(slots), theta))
                d["_tape_version"] = core._version
        if self.save_ir:
            angles = None
            if rotation:
                angles = np.broadcast_to(np.asarray(theta, np.float64), (self.batch_size,)).copy()
            self.op_history.append((key, tuple(wires), angles))

    # -- measurement ---------------------------------------------------------

    def _parse_word(self, word, total):
        if not isinstance(word, str):
            raise ValueError(f"a Pauli word is a string, not {word!r}")
        out, named = {}, set()
        for token in word.split():
            m = _PAULI_TOKEN.match(token.upper())
            if m is None:
                raise ValueError(f"bad Pauli word {word!r}: {token!r} is not X, Y, Z or I and a wire")
            letter, wire = m.group(1), int(m.group(2))
            if wire >= total:
                raise ValueError(f"bad Pauli word {word!r}: wire {wire} out of range for {total} wires")
            # identity factors count as naming their wire too, in any order
            if wire in named:
                raise ValueError(f"bad Pauli word {word!r}: wire {wire} repeated")
            named.add(wire)
            if letter != "I":
                out[wire] = letter
        return out

    def _observables(self, obs):
        """(hams, single, words, coeffs): the distinct Pauli words of `obs` (a
        dict or a list of dicts) as sorted ((wire, letter), ...) keys, and per
        dict its (word index, coefficient) pairs."""
        if isinstance(obs, dict):
            hams, single = [obs], True
        elif isinstance(obs, (list, tuple)) and all(isinstance(h, dict) for h in obs):
            hams, single = list(obs), False
        else:
            raise TypeError("expval takes a dict of Pauli words to coefficients, or a list of them")
        total = self._total_wires()
        words, coeffs = [], []
        for ham in hams:
            row = []
            for word, coeff in ham.items():
                key = tuple(sorted(self._parse_word(word, total).items()))
                if key not in words:
                    words.append(key)
                row.append((words.index(key), _coefficient(word, coeff)))
            coeffs.append(row)
        return hams, single, words, coeffs

    def expval(self, obs):
        """Expectation of a Hamiltonian {"Z0 X3": coeff, ...} per batch row:
        numpy [B] for one dict, [B, k] for a list of k dicts. The word ""
        is the identity."""
        hams, single, words, coeffs = self._observables(obs)
        qr = self._qr()
        core = _core_state(self.states)
        if qr is None:
            self._held_wires(core, [w for key in words for w, _ in key])
            local = [[(w, p) for w, p in key] for key in words]
            partial = _core.korvi._sv_expval(core, local) if words else None
        else:
            for key in words:
                moving = [w for w, p in key if p in "XY"]
                if len(moving) > qr.local_qubit:
                    raise ValueError(
                        f"a Pauli word with X or Y on {len(moving)} wires needs as many local "
                        f"qubits, this process holds {qr.local_qubit}")
            rank = qr._comm_controller().rank if qr.global_qubit else 0
            partial = np.zeros((core.shape[0], len(words)), dtype=np.float64)
            g = qr.global_qubit
            for i, key in enumerate(words):
                qr._localize([w for w, p in key if p in "XY"])
                sign, local = 1.0, []
                for w, p in key:
                    pos = qr.perm.index(w)
                    if pos < g:  # only Z: the rank bit decides the sign
                        if (rank >> (g - 1 - pos)) & 1:
                            sign = -sign
                    else:
                        local.append((pos - g, p))
                partial[:, i] = sign * _core.korvi._sv_expval(core, [local])[:, 0]
            if g:
                partial = qr._comm_controller().allreduce(
                    partial, op="sum", what="allreduce of the expectation values")
        batch = core.shape[0]
        out = np.zeros((batch, len(hams)), dtype=np.float64)
        for j, row in enumerate(coeffs):
            for i, c in row:
                out[:, j] += c * partial[:, i]
        return out[:, 0] if single else out

    # -- gradients -------------------------------------------------------------

    def _global_qubits(self):
        qr = self._qr()
        if qr is not None:
            return int(getattr(qr, "global_qubit", 0))
        return int(getattr(self, "global_qubit", 0) or getattr(self, "log_world_size", 0) or 0)

    def adjoint_record(self):
        """The final state of the run since the last `reset_states` (a copy)
        and its gates, for `AdjointRecord.gradients`: the machine may run
        other circuits before the gradient is asked for."""
        if self._grad_mode != "adjoint":
            raise ValueError(
                f"the adjoint method needs a machine with grad_mode=\"adjoint\", which records the "
                f"gates of its run; this one has grad_mode={self._grad_mode!r}")
        g = self._global_qubits()
        if g:
            # The sweep would need every exchange of the forward pass again,
            # on two states: it is not there, and no other method stands in.
            raise ValueError(
                f"the adjoint method needs the whole state in one process, but this machine's state "
                f"is spread over {1 << g} processes ({g} global qubits); differentiate it by "
                f"parameter shift (grad_mode=\"\") or run the circuit on a QMachine")
        core = _core_state(self.states)
        self._held_wires(core, range(self.num_wires))
        mismatch = self._record_mismatch(core)
        if mismatch is not None:
            raise ValueError(
                f"the adjoint record does not describe the machine's state: {mismatch}; call "
                f"reset_states and run the circuit again with grad_mode=\"adjoint\"")
        return AdjointRecord(self, core.clone(), list(self.__dict__["_tape"]))

    def adjoint_gradients(self, obs, grad_output):
        """d/dθ of sum(grad_output * expval(obs)) for every gate of the run
        since the last `reset_states`: numpy [B, number of gates], row b the
        derivative by the angle gate k used on row b (0 for gates without
        one; an angle shared by all rows gets the sum over rows)."""
        return self.adjoint_record().gradients(obs, grad_output, keep=False)

    def state_vector(self):
        """The whole state as numpy [B, 2**n] in canonical order (a copy;
        for a distributed state, on every process)."""
        qr = self._qr()
        if qr is None:
            core = _core_state(self.states)
            self._held_wires(core, range(self.num_wires))
            return np.array(core).reshape(core.shape[0], -1)
        # canonical order first, then one collective straight into the result
        return qr.gather()


class AdjointRecord:
    """A run's final state and gates, differentiated by the adjoint method:
    `gradients(obs, g)` gives d/dθ of sum(g * expval(obs)) per gate and row
    (numpy [B, len(ops)]) from one reverse sweep in the core, which holds
    two more states per row while it runs."""

    def __init__(self, machine, states, ops):
        self._machine = machine
        self.states = states
        self.ops = ops
        self._version = states._version
        self._spent = False
        self._written_before_copy = None

    # A copy (shallow, deep or pickled) keeps a record whose state was not
    # written since it was taken, tied to the state the copy holds at that
    # state's version; one written before the copy stays refused.

    def __getstate__(self):
        state = dict(self.__dict__)
        written = self._written()
        if written is not None and not written.endswith(_RECORD_BEFORE_COPY):
            written += _RECORD_BEFORE_COPY
        state["_written_before_copy"] = written
        state["_version"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._version = self.states._version

    def _written(self):
        """Why the state is no longer the one the record was taken on, or None."""
        if self.__dict__.get("_written_before_copy") is not None:
            return self._written_before_copy
        if self.states._version != self._version:
            return f"at version {self.states._version}, taken at {self._version}"
        return None

    def gradients(self, obs, grad_output, keep=True):
        """`grad_output` has the shape of `expval(obs)`: [B] for one dict of
        Pauli words, [B, k] for a list of k dicts. With `keep` the record
        stays usable (the sweep runs on a copy of the state); without, the
        sweep consumes the state and the record is spent."""
        _, single, words, coeffs = self._machine._observables(obs)
        batch = self.states.shape[0]
        if self._spent:
            raise ValueError("this adjoint record was spent by a sweep with keep=False, which "
                             "consumed its state; take a new record")
        written = self._written()
        if written is not None:
            raise ValueError(f"this adjoint record's state was written since the record was taken "
                             f"({written}); take a new record")
        g = _real_array(grad_output, "the upstream gradient must be real numbers")
        # the shape expval gives: a transposed [k, B] holds as many numbers
        # as [B, k] but pairs them with the wrong rows
        want = [batch] if single else [batch, len(coeffs)]
        if list(g.shape) != want:
            form = "one dict" if single else f"a list of {len(coeffs)} dicts"
            raise ValueError(f"the upstream gradient must have the shape of expval for {form}, "
                             f"{want}, got shape {list(g.shape)}")
        g = g.astype(np.float64, copy=False).reshape(batch, len(coeffs))
        coef = np.zeros((len(coeffs), len(words)))
        for j, row in enumerate(coeffs):
            for i, c in row:
                coef[j, i] += c
        weights = np.ascontiguousarray(g @ coef)
        if keep:
            psi = self.states.clone()
        else:
            psi = self.states
            self._spent = True
        lam = _core.Tensor.empty(list(psi.shape), 0, psi.dtype)
        local = [[(w, p) for w, p in key] for key in words]
        _core.korvi._sv_observable(lam, psi, local, weights)
        return _core.korvi._sv_adjoint(psi, lam, self.ops)


class QMachine(AbstractQMachine):
    """A single-process state-vector machine over `num_wires` wires, starting
    in |0...0>."""

    def __init__(self, num_wires, dtype=kcomplex64, grad_mode="", save_ir=False, use_tn=False):
        AbstractQMachine.__init__(self, num_wires, dtype, save_ir, use_tn)
        self.grad_mode = grad_mode
        self.reset_states(self.batch_size)

    def _reset_states(self):
        self.register_buffer(
            "states", _zero_state(self.num_wires, self.batch_size, self.dtype, self.backend))


__all__ = ["AbstractQMachine", "AdjointRecord", "QMachine"]
