"""Variational circuits shaped like `AngleEncodedVQC` (RY features, then
layers of RX and RZ on every wire and a CNOT ring, one Hamiltonian
measured): forward pass plus the gradient of the weights and the inputs,
against pennylane's lightning.qubit with diff_method="adjoint" when it is
installed (`pip install pennylane pennylane-lightning` into the venv, for the
measurement only). Run by hand:

    .venv/bin/python bench/bench_vqc.py --threads 1      # one thread
    taskset -c 0,1 .venv/bin/python bench/bench_vqc.py   # 2 cores
    .venv/bin/python bench/bench_vqc.py                  # all cores

`--threads 1` runs the script again in place of itself (exec) with
OMP_NUM_THREADS=1, which the core's pool follows, and OMP_THREAD_LIMIT=1, which holds lightning's
OpenMP to one thread (its kernels ignore OMP_NUM_THREADS=1 and ran 8
threads at 20 wires); both are set before either library loads. Each round calls every
variant once, in turn (interleaved), and the best of the rounds is kept for
each. Before timing, the outputs and gradients of the variants are checked
against each other.

- fwd: `vqc(x)` without gradients (the forward pass alone);
- adjoint: `vqc(x)` and its backward pass with the default adjoint sweep;
- shift: the same by parameter shift (grad_mode=""), up to --shift-max wires;
- lightning: a QNode on lightning.qubit (same precision), diff_method
  "adjoint", `qml.grad` of sum(g * circuit(x, w)) by x and w; a batch is
  one broadcast call.

Ratios printed: adjoint/lightning (targets: <= 1.5 on one thread, <= 1.0 on
all cores), adjoint/fwd (target <= 4), shift/adjoint.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cli import import_window  # noqa: E402  first: Ctrl-C from here on ends the bench with one line

with import_window():
    import numpy as np

    from cli import Parser, amplitudes, check_fits, comma_list, integer, one_of, run_main, thread_count
    from timing import interleaved_best, rerun_with_threads

LAYERS = 4
OBS = {"Z0": 1.0, "Z1 Z2": 0.5, "X3": -0.25}
DTYPES = ["complex64", "complex128"]


def lightning_case(n, dtype, x, w, g):
    """A callable giving (outputs, grad x, grad w) on lightning.qubit, or None."""
    try:
        import pennylane as qml
        from pennylane import numpy as pnp
    except Exception:
        return None
    dev = qml.device("lightning.qubit", wires=n, c_dtype=dtype)
    ham = qml.Z(0) + 0.5 * (qml.Z(1) @ qml.Z(2)) - 0.25 * qml.X(3)

    @qml.qnode(dev, diff_method="adjoint")
    def circuit(xs, ws):
        for i in range(n):
            qml.RY(xs[..., i], wires=i)
        for layer in range(LAYERS):
            for i in range(n):
                qml.RX(ws[layer, i, 0], wires=i)
                qml.RZ(ws[layer, i, 1], wires=i)
            for i in range(n):
                qml.CNOT(wires=[i, (i + 1) % n])
        return qml.expval(ham)

    xs = pnp.array(x if x.shape[0] > 1 else x[0], requires_grad=True)
    ws = pnp.array(w, requires_grad=True)
    gg = g[:, 0] if x.shape[0] > 1 else g[0, 0]
    cost = lambda a, b: pnp.sum(gg * circuit(a, b))
    grad = qml.grad(cost, argnums=[0, 1])

    def run():
        gx, gw = grad(xs, ws)
        return np.asarray(gx).reshape(x.shape), np.asarray(gw)

    return run


def run(args):
    from viravev import kcomplex64, kcomplex128
    from viravev.config import no_grad
    from viravev.qnn.vqc import AngleEncodedVQC
    from viravev.tensor import VUzedud

    threads = int(os.environ.get("OMP_NUM_THREADS", "0") or 0)
    cores = len(os.sched_getaffinity(0))
    limit = os.environ.get("OMP_THREAD_LIMIT", "unset")
    print(f"cores available: {cores}; threads: {threads or cores} (OMP_THREAD_LIMIT {limit}); "
          f"layers {LAYERS}; observable {OBS}")
    header = (f"{'n':>3} {'batch':>5} {'dtype':>10} | {'fwd ms':>9} {'adjoint':>9} {'shift':>9} {'light':>9} | "
              f"{'adj/light':>9} {'adj/fwd':>7} {'shift/adj':>9}")
    print(header, flush=True)
    for dtype_name in args.dtypes:
        np_dtype = np.complex64 if dtype_name == "complex64" else np.complex128
        kdtype = kcomplex64 if dtype_name == "complex64" else kcomplex128
        tol = 1e-3 if np_dtype == np.complex64 else 1e-9
        for n in args.qubits:
            for batch in args.batches:
                rng = np.random.default_rng(n * 100 + batch)
                x = rng.uniform(-np.pi, np.pi, (batch, n))
                w = rng.uniform(0, 2 * np.pi, (LAYERS, n, 2))
                g = rng.normal(size=(batch, 1))
                vqcs = {"adjoint": AngleEncodedVQC(n, LAYERS, OBS, dtype=kdtype)}
                if n <= args.shift_max:
                    vqcs["shift"] = AngleEncodedVQC(n, LAYERS, OBS, dtype=kdtype, grad_mode="")
                for v in vqcs.values():
                    v.weights.data.copy_(VUzedud(w).data)

                def grads(v):
                    v.weights.grad = None
                    xin = VUzedud(x, requires_grad=True)
                    v(xin).backward(VUzedud(g))
                    return np.asarray(xin.grad.data), np.asarray(v.weights.grad.data)

                def forward():
                    with no_grad():
                        vqcs["adjoint"](VUzedud(x))

                fns = {"fwd": forward}
                for key, v in vqcs.items():
                    fns[key] = lambda v=v: grads(v)
                light = lightning_case(n, np_dtype, x, w, g) if not args.no_lightning else None
                if light is not None:
                    fns["light"] = light
                # the same gradients first
                ref = grads(vqcs["adjoint"])
                for key in fns:
                    if key != "fwd":
                        got = fns[key]()
                        for a, b in zip(got, ref):
                            err = float(np.max(np.abs(np.asarray(a) - b)))
                            if err > tol * max(1.0, float(np.max(np.abs(b)))):
                                raise SystemExit(f"{key} differs from adjoint at n={n} batch={batch}: {err:.3g}")
                best = interleaved_best(fns, args.rounds)
                nan = float("nan")
                ms = lambda key: f"{1e3 * best.get(key, nan):9.1f}"
                print(f"{n:>3} {batch:>5} {dtype_name:>10} | {ms('fwd')} {ms('adjoint')} {ms('shift')} {ms('light')} | "
                      f"{best['adjoint'] / best.get('light', nan):9.2f} {best['adjoint'] / best['fwd']:7.2f} "
                      f"{best.get('shift', nan) / best['adjoint']:9.2f}", flush=True)
                del vqcs, fns


def main():
    ap = Parser(__doc__)
    ap.add_argument("--qubits", type=comma_list(integer(4)), default="12,16,20",
                    help="wire counts, comma-separated (at least 4: the observable reads wires 0 to 3)")
    ap.add_argument("--batches", type=comma_list(integer(1)), default="1,32", help="batch sizes, comma-separated")
    ap.add_argument("--dtypes", type=comma_list(one_of(DTYPES)), default="complex64",
                    help="comma-separated, from " + ", ".join(DTYPES))
    ap.add_argument("--rounds", type=integer(1), default=3)
    ap.add_argument("--shift-max", type=integer(0), default=12,
                    help="largest wire count measured by parameter shift (0: none)")
    ap.add_argument("--no-lightning", action="store_true")
    ap.add_argument("--threads", type=thread_count, default=0,
                    help="1: measure on one thread (the script run again with OMP_NUM_THREADS=1; "
                         "0: every CPU this process may use)")
    args = ap.parse_args()
    # a batch of states, the adjoint sweep's images of them and their gradients
    check_fits(ap, "--qubits", 4 * max(args.batches) * amplitudes(max(args.qubits))
               * max(np.dtype(d).itemsize for d in args.dtypes),
               f"a batch of {max(args.batches)} states of {max(args.qubits)} wires")
    rerun_with_threads(args.threads)
    run(args)


if __name__ == "__main__":
    run_main(main)
