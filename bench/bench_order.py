"""argmax, argmin and the unstable sort of viravev against numpy and torch,
run by hand:

    .venv/bin/python bench/bench_order.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_order.py

argmax/argmin over all elements of 1e5, 1e6 and 1e7 float32 and float64, and
over axis 1 of a 1000x10000 float32 matrix; the unstable sort (values only) of
1e3 to 1e7 float32, float64, int32 and int64 and of the rows of 1000x1000
float32 and float64 matrices (`--only sort` runs just these). Rounds are
interleaved and the best time of each kept. Prints
milliseconds and the ratios viravev/numpy and viravev/torch.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import numpy as np

    from viravev import _core

    from cli import Parser, matching, optional_torch, run_main
    from timing import best_over_rounds, round_arguments, show_cores

torch = None  # optional here, imported once the options are read

ARG_SIZES = (100_000, 1_000_000, 10_000_000)
SORT_DTYPES = (np.float32, np.float64, np.int32, np.int64)
SORT_SIZES = (1_000, 10_000, 30_000, 100_000, 1_000_000, 10_000_000)
# every case, in the order `cases` builds them
NAMES = ([f"{op} {np.dtype(dtype).name} {n}" for dtype in (np.float32, np.float64) for n in ARG_SIZES
          for op in ("argmax", "argmin")]
         + ["argmax f32 1000x10000 axis1"]
         + [f"sort {np.dtype(dtype).name} {n}" for dtype in SORT_DTYPES for n in SORT_SIZES]
         + [f"sort {np.dtype(dtype).name} 1000x1000 rows" for dtype in (np.float32, np.float64)])


def cases(rng):
    out = []
    for dtype in (np.float32, np.float64):
        for n in ARG_SIZES:
            a = rng.standard_normal(n).astype(dtype)
            t, ta = _core.Tensor(a), torch.from_numpy(a) if torch else None
            name = np.dtype(dtype).name
            out.append((f"argmax {name} {n}", lambda t=t: t.argmax(), lambda a=a: a.argmax(),
                        lambda ta=ta: ta.argmax()))
            out.append((f"argmin {name} {n}", lambda t=t: t.argmin(), lambda a=a: a.argmin(),
                        lambda ta=ta: ta.argmin()))
    m = rng.standard_normal((1000, 10000)).astype(np.float32)
    tm, tmt = _core.Tensor(m), torch.from_numpy(m) if torch else None
    out.append(("argmax f32 1000x10000 axis1", lambda: tm.argmax([1], False), lambda: m.argmax(axis=1),
                lambda: tmt.argmax(1)))
    for dtype in SORT_DTYPES:
        for n in SORT_SIZES:
            if np.dtype(dtype).kind == "f":
                a = rng.standard_normal(n).astype(dtype)
            else:
                info = np.iinfo(dtype)
                a = rng.integers(info.min, info.max, n, dtype=dtype)
            t, ta = _core.Tensor(a), torch.from_numpy(a) if torch else None
            name = np.dtype(dtype).name
            out.append((f"sort {name} {n}", lambda t=t: t.sort(0, False, False), lambda a=a: np.sort(a),
                        lambda ta=ta: torch.sort(ta, stable=False)))
    for dtype in (np.float32, np.float64):
        r = rng.standard_normal((1000, 1000)).astype(dtype)
        tr, trt = _core.Tensor(r), torch.from_numpy(r) if torch else None
        out.append((f"sort {np.dtype(dtype).name} 1000x1000 rows", lambda tr=tr: tr.sort(1, False, False),
                    lambda r=r: np.sort(r, axis=1), lambda trt=trt: torch.sort(trt, 1)))
    return out


def main():
    global torch
    ap = Parser(__doc__)
    round_arguments(ap, rounds=3, min_time=0.1, pause=0.2)
    ap.add_argument("--only", type=matching(NAMES), default="",
                    help="run only the cases whose name contains this text")
    args = ap.parse_args()
    torch = optional_torch()
    show_cores(torch)
    built = cases(np.random.default_rng(0))
    assert [c[0] for c in built] == NAMES, "NAMES lists every case, in order"
    rows = [c for c in built if args.only in c[0]]
    best = {name: best_over_rounds({"viravev": ours, "numpy": ref, "torch": tfn if torch is not None else None},
                                   args.rounds, args.min_time, args.pause)
            for name, ours, ref, tfn in rows}
    print(f"{'case':32} {'viravev ms':>11} {'numpy ms':>9} {'torch ms':>9} {'/numpy':>7} {'/torch':>7}")
    for name, *_ in rows:
        o, r, tt = best[name]["viravev"], best[name]["numpy"], best[name]["torch"]
        print(f"{name:32} {o * 1e3:>11.4f} {r * 1e3:>9.4f} {tt * 1e3:>9.4f} {o / r:>7.2f} {o / tt:>7.2f}")


if __name__ == "__main__":
    run_main(main)
