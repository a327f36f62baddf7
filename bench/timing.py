"""Timing shared by the benchmark scripts."""
import time


def best_time(fn, min_time=0.2, min_runs=3):
    """Best wall time of fn over at least min_runs calls and min_time seconds."""
    fn()  # warm up (thread pools, first touch of memory)
    runs, best, start = 0, float("inf"), time.perf_counter()
    while runs < min_runs or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        runs += 1
    return best


def interleaved_best(fns, rounds):
    """Best wall time of each callable of the dict `fns` over `rounds` rounds
    that call them in turn, so that a slow spell of the machine hits every
    library alike. Each is called once to warm up first."""
    for fn in fns.values():
        fn()
    best = dict.fromkeys(fns, float("inf"))
    for _ in range(rounds):
        for key, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            best[key] = min(best[key], time.perf_counter() - t0)
    return best
