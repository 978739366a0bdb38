"""Run the benchmarks: ``python benchmarks/run.py [module ...] [--quick]``.

Each ``benchmarks/bench_<module>.py`` holds a ``CASES`` table; with no module
named, every table runs. Extra rows (threaded runs, whole-process timings) come
from an optional ``extra()`` function of the same file, which prints its own lines.
"""

from __future__ import annotations

import argparse
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import HEADER, format_row, run_case  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("modules", nargs="*", help="module names, e.g. slabkit")
    ap.add_argument("--quick", action="store_true", help="few short repeats (smoke run)")
    ap.add_argument("-k", default="", help="only cases whose name contains this text")
    args = ap.parse_args(argv)
    names = args.modules or sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))
    misses = 0
    for name in names:
        bench = importlib.import_module(f"bench_{name}")
        print(f"\n== {name} ==")
        print(HEADER)
        for case in bench.CASES:
            if args.k and args.k not in case.name:
                continue
            res = run_case(case, quick=args.quick)
            misses += sum("MISS" in v for v in res.verdict)
            print(format_row(res), flush=True)
        if hasattr(bench, "extra") and not args.k:
            bench.extra(quick=args.quick)
    print(f"\n{misses} target(s) missed" if misses else "\nall targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
