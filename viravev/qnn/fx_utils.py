"""The cloud utility of the hybrid layers: submit and query options, and
batched tasks on a machine of the framework `zivivoro`.

A task runs on the machine when it is submitted (the local simulator answers
at once); the query hands its raw values out once. Pauli input is a dict
{"Z0 X1": coefficient} (one observable, one output column) or a list of such
dicts (one column each).

Raw values of a task are the expectations of its distinct Pauli words, one
run of `n_terms` values per program in submit order; `qcir_offset[i]` is where
program i's run starts and `coffs` the [n_terms, n_obs] coefficients that turn
a run into the observables' values.
"""

import itertools
import numbers

import numpy as np

__all__ = [
    "FX_NIMBRA_UTILS",
    "calc_exp_asyn_batched",
    "calc_qmeasure_asyn_batched",
    "calc_split_circuits_exp_asyn_batched",
]

# "chip_id" holds the chip's name; `zivivoro.real_chip_type.halden_72` is
# accepted for it. The framework is imported only when a task runs.
_SUBMIT_DEFAULTS = {
    "chip_id": "halden_72",
    "is_amend": True,
    "is_mapping": True,
    "is_optimization": True,
    "default_task_group_size": 200,
    "test_nimbra_fake": True,
    "seed": None,
}
_QUERY_DEFAULTS = {
    "timeout": 1,
    "print_query_info": True,
    "sub_circuits_split_size": 1,
}
_CHIPS = ("halden_72",)


def _flag(key, value):
    if not isinstance(value, (bool, np.bool_)) and value not in (0, 1):
        raise ValueError(f"option {key!r} takes True or False, got {value!r}")
    return bool(value)


def _positive_int(key, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"option {key!r} takes a positive int, got {value!r}")
    return int(value)


def _chip(key, value):
    name = getattr(value, "name", value)
    if name not in _CHIPS:
        raise ValueError(f"option {key!r}: unknown chip {value!r}; known: {', '.join(_CHIPS)}")
    return name


def _seed(key, value):
    if value is not None and (isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 0):
        raise ValueError(f"option {key!r} takes None or a non-negative int, got {value!r}")
    return None if value is None else int(value)


def _timeout(key, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not value > 0:
        raise ValueError(f"option {key!r} takes a positive number of seconds, got {value!r}")
    return value


_SUBMIT_CHECKS = {
    "chip_id": _chip, "is_amend": _flag, "is_mapping": _flag, "is_optimization": _flag,
    "default_task_group_size": _positive_int, "test_nimbra_fake": _flag, "seed": _seed,
}
_QUERY_CHECKS = {
    "timeout": _timeout, "print_query_info": _flag, "sub_circuits_split_size": _positive_int,
}


def _merge(target, options, checks, what):
    if not isinstance(options, dict):
        raise TypeError(f"{what} options must be a dict, got {type(options).__name__}")
    checked = {}
    for key, value in options.items():
        if key == "default":
            # the hybrid layers' marker for "no options given"
            continue
        if key not in checks:
            raise ValueError(f"unknown {what} option {key!r}; known: {', '.join(checks)}")
        checked[key] = checks[key](key, value)
    target.update(checked)


def _observables(pauli):
    """The observables as a list of {word: float coefficient} dicts."""
    if pauli is None:
        raise ValueError("no Pauli operators given (None): pass a dict {'Z0': 1.0} or a list of them")
    single = isinstance(pauli, dict)
    observables = [pauli] if single else list(pauli)
    if not observables:
        raise ValueError("the list of Pauli dictionaries is empty")
    out = []
    for i, obs in enumerate(observables):
        if not isinstance(obs, dict):
            raise TypeError(f"Pauli observable {i} is not a dict (got {type(obs).__name__})")
        if not obs:
            raise ValueError(f"Pauli observable {i} is empty: it measures nothing")
        terms = {}
        for word, coeff in obs.items():
            if not isinstance(word, str):
                raise TypeError(f"a Pauli word is a str, got {type(word).__name__}")
            terms[word] = float(coeff)
        out.append(terms)
    return out


def _term_matrix(observables):
    """The distinct words in first-seen order and their [n_terms, n_obs] coefficients."""
    index = {}
    for obs in observables:
        for word in obs:
            index.setdefault(word, len(index))
    coffs = np.zeros((len(index), len(observables)), dtype=np.float64)
    for j, obs in enumerate(observables):
        for word, c in obs.items():
            coffs[index[word], j] += c
    return list(index), coffs


def _weighted_sums(qcir_offset, raw, coffs):
    """[n_programs, n_obs]: each program's run of raw values times `coffs`."""
    coffs = np.asarray(coffs, dtype=np.float64)
    raw = np.asarray(raw, dtype=np.float64).reshape(-1)
    offsets = [int(o) for o in qcir_offset]
    n_terms = coffs.shape[0]
    if coffs.ndim != 2 or len(offsets) < 1 or offsets[0] != 0 or offsets[-1] != raw.size:
        raise ValueError("raw values, offsets and coefficients do not fit together")
    out = np.empty((len(offsets) - 1, coffs.shape[1]), dtype=np.float64)
    for i in range(len(offsets) - 1):
        run = raw[offsets[i]:offsets[i + 1]]
        if run.size != n_terms:
            raise ValueError(f"program {i} has {run.size} raw values, expected {n_terms}")
        out[i] = run @ coffs
    return out


class FX_NIMBRA_UTILS:
    """Submit and query options, the server address, and batched tasks on a
    `zivivoro` machine."""

    def __init__(self):
        self.submit_json = dict(_SUBMIT_DEFAULTS)
        self.query_json = dict(_QUERY_DEFAULTS)
        self.server_ip_address = ""
        self._results = {}
        self._task_numbers = itertools.count(1)
        self._rng = None

    def update_submit_json(self, options):
        """Merge submit options ("chip_id", "is_amend", "is_mapping",
        "is_optimization", "default_task_group_size", "test_nimbra_fake",
        "seed"; "default" is accepted and ignored)."""
        _merge(self.submit_json, options, _SUBMIT_CHECKS, "submit")
        if "seed" in options:
            self._rng = None

    def update_query_json(self, options):
        """Merge query options ("timeout", "print_query_info",
        "sub_circuits_split_size"; "default" is accepted and ignored)."""
        _merge(self.query_json, options, _QUERY_CHECKS, "query")

    def _task_seed(self):
        # Each task draws its own seed from one generator seeded by "seed":
        # the same seed repeats the same sequence of tasks, while successive
        # tasks (training steps) get fresh outcomes. Without a "seed" the
        # package's generator serves, which viravev.tensor.manual_seed seeds.
        if self.submit_json["seed"] is None:
            from .. import tensor

            return int(tensor._package_rng().integers(1 << 62))
        if self._rng is None:
            self._rng = np.random.default_rng(self.submit_json["seed"])
        return int(self._rng.integers(1 << 62))

    def submit_task_asyn_batched_nimbra(self, machine, progs, shots, pauli):
        """Run `progs` and keep their raw values; returns
        [task id, coefficients, program offsets]."""
        progs = list(progs)
        if not progs:
            raise ValueError("no programs to submit")
        for i, prog in enumerate(progs):
            if prog is None:
                raise ValueError(f"program {i} is None: there is no circuit to run")
        if isinstance(shots, bool) or not isinstance(shots, numbers.Integral):
            raise TypeError(f"shots must be an int, got {type(shots).__name__}")
        if shots < 0:
            raise ValueError(f"shots must not be negative, got {shots}")
        words, coffs = _term_matrix(_observables(pauli))
        seed = self._task_seed() if shots else None
        values = machine.pauli_expectations_batch(progs, words, int(shots), seed=seed)
        task_id = f"local-{next(self._task_numbers)}"
        self._results[task_id] = values.reshape(-1)
        n_terms = len(words)
        return [task_id, coffs, [i * n_terms for i in range(len(progs) + 1)]]

    def query_by_taskid_sync_batched_nimbra(self, machine, task_id):
        """The raw values of a submitted task (handed out once). The local
        machine has finished every task at submit, so there is no waiting."""
        try:
            return self._results.pop(task_id)
        except (KeyError, TypeError):
            raise KeyError(f"no task {task_id!r} is waiting for its query") from None


def calc_exp_asyn_batched(fx_utils, machine, progs, shots, pauli):
    """[n_programs, n_obs]: the observables' values, submitted and queried as one task."""
    task_id, coffs, offsets = fx_utils.submit_task_asyn_batched_nimbra(machine, progs, shots, pauli)[:3]
    raw = fx_utils.query_by_taskid_sync_batched_nimbra(machine, task_id)
    return _weighted_sums(offsets, raw, coffs)


def calc_split_circuits_exp_asyn_batched(fx_utils, machine, progs, shots, pauli, split_size=None):
    """As `calc_exp_asyn_batched`, with the programs submitted as tasks of
    `split_size` programs each (default: the query option "sub_circuits_split_size")."""
    if split_size is None:
        split_size = fx_utils.query_json["sub_circuits_split_size"]
    split_size = _positive_int("split_size", split_size)
    progs = list(progs)
    if not progs:
        raise ValueError("no programs to submit")
    parts = [calc_exp_asyn_batched(fx_utils, machine, progs[i:i + split_size], shots, pauli)
             for i in range(0, len(progs), split_size)]
    return np.concatenate(parts, axis=0)


def calc_qmeasure_asyn_batched(fx_utils, machine, progs, shots, wires):
    """[n_programs, 2**len(wires)]: outcome probabilities of measuring `wires`
    (the first the most significant bit), or frequencies of `shots` draws."""
    progs = list(progs)
    if not progs or any(p is None for p in progs):
        raise ValueError("no circuit to measure")
    if isinstance(shots, bool) or not isinstance(shots, numbers.Integral) or shots < 0:
        raise ValueError(f"shots must be a non-negative int, got {shots!r}")
    seed = fx_utils._task_seed() if shots else None
    return machine.probabilities_batch(progs, list(wires), int(shots), seed=seed)
