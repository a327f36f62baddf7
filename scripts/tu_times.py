"""Compile time of each translation unit of the core library and the core
module, one unit at a time, run by hand:

    python3 scripts/tu_times.py                      # every unit, on CPU 7
    python3 scripts/tu_times.py --match ops/compare  # units whose path matches
    python3 scripts/tu_times.py --cpu 5 --top 20 --save times.json
    python3 scripts/tu_times.py --sources /tmp/old   # a copy of another revision

Takes the commands CMake wrote to build/cp311/compile_commands.json (run
./scripts/setup.sh first), runs each with ccache out of the way and its
object written to a scratch directory (the build tree is left alone), pinned
to one CPU so the units do not share it with each other, and prints the wall
time of the slowest units, with the processor time the compiler used beside
it: on a loaded machine the wall time also counts the waits for the CPU, the
processor time much less so. --sources compiles the same units from a copy of
the tree elsewhere (say `git archive OLD deruzudo core | tar -x -C /tmp/old`),
to compare with an earlier revision. Compile time follows the template instantiations a
unit makes, not its length: a unit over about 15 s is a sign that it
instantiates the typed loops of too many dtypes at once.
"""
import argparse
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIMIT_S = 15.0


def load_units(build_dir, match, sources):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    units = []
    for e in entries:
        rel = os.path.relpath(e["file"], ROOT)
        # The sources, and the units CMake writes for the typed loops of
        # each dtype (deruzudo/CMakeLists.txt, deruzudo_dtype_units).
        generated = os.path.relpath(os.path.join(build_dir, "deruzudo", "dtype_units"), ROOT)
        if not (rel.startswith(("deruzudo/", "core/")) or rel.startswith(generated + "/")):
            continue
        if match and not re.search(match, rel):
            continue
        argv = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
        if sources:
            # The sources from the copy; the build tree (generated units,
            # precompiled headers) stays this one's.
            argv = [a.replace(os.path.join(ROOT, "deruzudo"), os.path.join(sources, "deruzudo"))
                     .replace(os.path.join(ROOT, "core"), os.path.join(sources, "core")) for a in argv]
        units.append((rel, e["directory"], argv))
    return units


def time_unit(directory, argv, cpu, scratch):
    argv = list(argv)
    out = argv.index("-o")
    argv[out + 1] = os.path.join(scratch, "unit.o")
    env = dict(os.environ, CCACHE_DISABLE="1")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(["taskset", "-c", str(cpu)] + argv, cwd=directory, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"compile failed: {' '.join(argv)}")
    cpu_s = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu_s


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "cp311"))
    ap.add_argument("--cpu", type=int, default=7, help="CPU to pin each compile to")
    ap.add_argument("--match", help="regular expression on the unit's path")
    ap.add_argument("--top", type=int, default=10, help="how many of the slowest units to print")
    ap.add_argument("--sources", help="compile the units from this copy of the tree instead")
    ap.add_argument("--save", help="write every unit's time to this JSON file")
    args = ap.parse_args()

    units = load_units(args.build_dir, args.match,
                       os.path.abspath(args.sources) if args.sources else None)
    if not units:
        raise SystemExit("no unit matches")
    times = {}
    with tempfile.TemporaryDirectory() as scratch:
        for i, (rel, directory, argv) in enumerate(units, 1):
            wall, cpu_s = time_unit(directory, argv, args.cpu, scratch)
            times[rel] = {"wall": round(wall, 2), "cpu": round(cpu_s, 2)}
            print(f"[{i}/{len(units)}] {wall:6.1f} s wall {cpu_s:6.1f} s cpu  {rel}", file=sys.stderr, flush=True)
    if args.save:
        with open(args.save, "w") as f:
            json.dump(times, f, indent=1, sort_keys=True)
    ranked = sorted(times.items(), key=lambda kv: -kv[1]["wall"])
    total = sum(t["wall"] for t in times.values())
    print(f"{len(times)} units, {total:.0f} s wall in total on one CPU (load average {os.getloadavg()[0]:.1f})")
    print("  wall     cpu  unit")
    for rel, t in ranked[:args.top]:
        flag = "  over the limit" if t["wall"] > LIMIT_S else ""
        print(f"{t['wall']:6.1f}  {t['cpu']:6.1f}  {rel}{flag}")
    over = [rel for rel, t in ranked if t["wall"] > LIMIT_S]
    print(f"{len(over)} unit(s) over {LIMIT_S:.0f} s wall")


if __name__ == "__main__":
    main()
