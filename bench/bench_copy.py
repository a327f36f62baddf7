"""Transposed copies of viravev against numpy, torch and a plain copy, run by hand:

    .venv/bin/python bench/bench_copy.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_copy.py
    .venv/bin/python bench/bench_copy.py --cases t4096 --dtypes float32

Times `.contiguous()`, `clone` and `copy_` (into a contiguous tensor made
beforehand) of transposed views, and a dtype conversion of one
(float32 <-> float64), on Tensor, numpy and torch in one run, in interleaved
rounds (best over the rounds). The views: the transpose of a square matrix
(4096 and 8192) and the (B, H, N, D) -> (B, N, H, D) permutation that merges
attention heads. The bandwidth reference, `plain`, is a clone of a contiguous
tensor of the same bytes (the same for the conversions: the bytes read plus
the bytes written); `/plain` is the transposed copy's time over it. torch's
`contiguous()` and `copy_` are its transposed copies; its `clone` keeps a
dense view's strides (a plain copy), so the torch column of clone is
`clone(memory_format=torch.contiguous_format)`.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import numpy as np

    from viravev import _core

    from cli import Parser, optional_torch, run_main
    from timing import best_over_rounds, round_arguments, show_cores

torch = None  # optional here, imported once the options are read

T = _core.Tensor
# name: (stored shape, permutation giving the view)
CASES = {
    "t4096": ((4096, 4096), [1, 0]),
    "t8192": ((8192, 8192), [1, 0]),
    "bhnd": ((16, 16, 512, 64), [0, 2, 1, 3]),  # (B, H, N, D) -> (B, N, H, D)
}


OPS = ["contiguous", "clone", "copy_", "to"]


def dtype_code(name):
    return T(np.zeros(1, dtype=name)).dtype


def cases(x, perm, other):
    """(op, viravev fn, numpy fn, torch fn, plain viravev fn) over the view of x."""
    X = T(x).transpose(perm)
    xv = x.transpose(perm)
    tv = torch.from_numpy(x).permute(*perm) if torch is not None else None
    P = T(np.ascontiguousarray(xv))  # the same bytes, already in order
    dst = T(np.empty(xv.shape, x.dtype))
    ndst = np.empty(xv.shape, x.dtype)
    tdst = torch.empty(tuple(xv.shape), dtype=tv.dtype) if torch is not None else None
    code = dtype_code(other)
    # The conversion moves itemsize + other's itemsize per element; its plain
    # reference is a contiguous conversion.
    nother = np.dtype(other)
    tother = getattr(torch, other) if torch is not None else None
    out = [
        ("contiguous", lambda: X.contiguous(), lambda: np.ascontiguousarray(xv), lambda: tv.contiguous(),
         lambda: P.clone()),
        ("clone", lambda: X.clone(), lambda: xv.copy(), lambda: tv.clone(memory_format=torch.contiguous_format),
         lambda: P.clone()),
        ("copy_", lambda: dst.copy_(X), lambda: np.copyto(ndst, xv), lambda: tdst.copy_(tv),
         lambda: dst.copy_(P)),
        (f"to {other}", lambda: X.astype(code), lambda: xv.astype(nother), lambda: tv.to(tother),
         lambda: P.astype(code)),
    ]
    return out


def main():
    global torch
    ap = Parser(__doc__)
    ap.add_argument("--cases", nargs="+", default=list(CASES), choices=list(CASES))
    ap.add_argument("--dtypes", nargs="+", default=["float32", "float64"], choices=["float32", "float64"])
    ap.add_argument("--ops", nargs="+", default=None, choices=OPS, help="subset of " + " ".join(OPS))
    round_arguments(ap, rounds=3, min_time=0.1, pause=0.1)
    args = ap.parse_args()
    torch = optional_torch()
    rng = np.random.default_rng(0)
    show_cores(torch)
    print(f"{'case':6} {'op':12} {'dtype':8} {'viravev ms':>11} {'plain ms':>9} {'numpy ms':>9} {'torch ms':>9}"
          f" {'/plain':>7} {'/numpy':>7} {'/torch':>7}")
    for dtype in args.dtypes:
        other = "float64" if dtype == "float32" else "float32"
        for name in args.cases:
            shape, perm = CASES[name]
            x = rng.standard_normal(shape).astype(dtype)
            for op, ours_fn, np_fn, torch_fn, plain_fn in cases(x, perm, other):
                if args.ops and op.split()[0] not in args.ops:
                    continue
                best = best_over_rounds({"viravev": ours_fn, "plain": plain_fn, "numpy": np_fn,
                                         "torch": torch_fn if torch is not None else None},
                                        args.rounds, args.min_time, args.pause)
                ours, plain, ref, tt = best["viravev"], best["plain"], best["numpy"], best["torch"]
                print(f"{name:6} {op:12} {dtype:8} {ours * 1e3:>11.3f} {plain * 1e3:>9.3f} {ref * 1e3:>9.3f}"
                      f" {tt * 1e3:>9.3f} {ours / plain:>7.2f} {ours / ref:>7.2f} {ours / tt:>7.2f}", flush=True)


if __name__ == "__main__":
    run_main(main)
