"""Run the benchmarks: ``python benchmarks/run.py [module ...] [--quick] [--check]``.

Each ``benchmarks/bench_<module>.py`` holds a ``CASES`` table; with no module
named, every table runs. Extra rows (threaded runs, whole-process timings, the
end-to-end replays of ``bench_endtoend.py``) come from an optional ``extra()``
function of the same file, which prints its own lines and may return a list of
targets it found missed.

The run is a report and exits 0 whatever it measured. With ``--check`` it
exits 1 when any row misses one of its targets, so that a regression fails
the run; the missed rows are listed at the end either way.
"""

from __future__ import annotations

import argparse
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
# The benchmark tables, and the project root for the plain-Python models in tests.models.
sys.path[:0] = [str(HERE), str(HERE.parent)]

from harness import HEADER, format_row, run_case  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("modules", nargs="*", help="module names, e.g. slabkit")
    ap.add_argument("--quick", action="store_true", help="few short repeats (smoke run)")
    ap.add_argument("-k", default="", help="only cases whose name contains this text")
    ap.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = ap.parse_args(argv)
    names = args.modules or sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))
    missed: list[str] = []
    for name in names:
        bench = importlib.import_module(f"bench_{name}")
        print(f"\n== {name} ==")
        if bench.CASES:
            print(HEADER)
        for case in bench.CASES:
            if args.k and args.k not in case.name:
                continue
            res = run_case(case, quick=args.quick)
            missed += [f"{name}: {case.name}: {v}" for v in res.verdict if "MISS" in v]
            print(format_row(res), flush=True)
        if hasattr(bench, "extra") and not args.k:
            # An extra() may hand back the targets it found missed, as lines.
            missed += [f"{name}: {line}" for line in bench.extra(quick=args.quick) or ()]
    if missed:
        print(f"\n{len(missed)} target(s) missed:")
        for line in missed:
            print(f"  {line}")
    else:
        print("\nall targets met")
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
