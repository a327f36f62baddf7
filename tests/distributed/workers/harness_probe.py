"""Probe for the launch helper: harness_probe.py <processes> <mode> [pid folder]
modes: ok, fail (rank 1 fails a check), raise (rank 1 raises), hang (every
rank writes its pid to the folder and sleeps)."""
import os
import sys
import time

from _harness import Table

size, mode = int(sys.argv[1]), sys.argv[2]
t = Table(f"probe {mode}", size)
t.cases += 1
if mode == "fail":
    t.check(t.rank != 1, "rank 1 disagrees")
elif mode == "raise" and t.rank == 1:
    raise RuntimeError("rank 1 broke")
elif mode == "hang":
    with open(os.path.join(sys.argv[3], f"{os.getpid()}"), "w"):
        pass
    time.sleep(600)
t.finish()
