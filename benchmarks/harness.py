"""Timing core of the benchmarks: one row per hot call, all measured in one process.

A row names a statement for the native call, the same work written in plain
Python, and a floor: a bare C builtin of the same arity (``operator.index`` for
one argument, ``max`` for two, and so on). Reported per row: ns per call of each,
the native time as a multiple of the floor, and how many times faster native is
than Python. The three are timed in turn, round after round: times are medians
over the rounds, ratios the medians of the ratios within each round.

Times are the CPU time of the benchmarking thread, not wall-clock time: on a
machine shared with other work, time the thread spends preempted would
otherwise land in whichever statement happened to be running.
"""

from __future__ import annotations

import statistics
import time
import timeit
from dataclasses import dataclass, field
from typing import Any, Callable

# The floors: C builtins by arity. Arguments are small ints, as in the calls.
FLOORS = {
    0: "_floor0()",
    1: "_index(5)",
    2: "_max(5, 7)",
    3: "_max(5, 7, 9)",
    4: "_max(5, 7, 9, 11)",
    5: "_max(5, 7, 9, 11, 13)",
}


@dataclass
class Case:
    name: str
    native: str  # statement timed for the native call
    python: str | None  # the same work in plain Python (None: not meaningful)
    arity: int | None = None  # floor arity; None: no floor ratio
    env: Callable[[], dict[str, Any]] = dict  # builds the namespace for the statements
    max_floor_ratio: float | None = None  # target: native <= this x floor
    min_speedup: float | None = None  # target: python / native >= this
    setup: str = "pass"  # run before each repeat (not timed)
    number: int | None = None  # calls per repeat (None: auto)
    notes: str = ""


@dataclass
class Result:
    case: Case
    native_ns: float
    python_ns: float | None
    floor_ns: float | None
    verdict: list[str] = field(default_factory=list)
    # Medians of the ratios taken within each round; None: from the medians above.
    round_floor_ratio: float | None = None
    round_speedup: float | None = None

    @property
    def floor_ratio(self) -> float | None:
        if self.round_floor_ratio is not None:
            return self.round_floor_ratio
        return None if self.floor_ns is None else self.native_ns / self.floor_ns

    @property
    def speedup(self) -> float | None:
        if self.round_speedup is not None:
            return self.round_speedup
        return None if self.python_ns is None else self.python_ns / self.native_ns


def _base_env() -> dict[str, Any]:
    import operator

    import sys

    return {"_index": operator.index, "_max": max, "_floor0": sys.getrecursionlimit}


def _timer(stmt: str, env: dict[str, Any], setup: str) -> timeit.Timer:
    return timeit.Timer(stmt, setup=setup, globals=env, timer=time.thread_time)


def _calls_per_repeat(timer: timeit.Timer) -> int:
    n, t = timer.autorange()
    return max(1, int(n * 0.2 / max(t, 1e-9)))  # about 0.2 s per repeat


def time_stmt(stmt: str, env: dict[str, Any], setup: str = "pass", number: int | None = None,
              repeat: int = 7) -> float:
    """Median ns per execution of `stmt`, in CPU time of this thread."""
    timer = _timer(stmt, env, setup)
    if number is None:
        number = _calls_per_repeat(timer)
    runs = timer.repeat(repeat=repeat, number=number)
    return statistics.median(runs) / number * 1e9


def _rounds(pairs: list[tuple[str, str]], env: dict[str, Any], number: int | None, repeat: int) -> list[list[float]]:
    """ns per execution of each (stmt, setup), timed in turn, round after
    round, so that a change in the machine's load falls on all alike."""
    timers = [_timer(stmt, env, setup) for stmt, setup in pairs]
    numbers = [number if number is not None else _calls_per_repeat(t) for t in timers]
    rounds: list[list[float]] = [[] for _ in timers]
    for _ in range(repeat):
        for k, timer in enumerate(timers):
            rounds[k].append(timer.timeit(numbers[k]) / numbers[k] * 1e9)
    return rounds


def _median_ratio(a: list[float], b: list[float]) -> float:
    return statistics.median(x / y for x, y in zip(a, b))


def print_result_bound(label: str, alone: str, native: str, python: str, env: dict[str, Any], number: int,
                       repeat: int, unit: str = "ns", scale: float = 1.0) -> None:
    """Times a call's result built on its own (`alone`) beside the native and
    plain-Python calls that return it. Any implementation builds the same
    objects, so the plain-Python time over the result's own bounds the
    speed-up a native call can reach."""
    t_alone, t_native, t_python = _rounds([(alone, "pass"), (native, "pass"), (python, "pass")], env, number, repeat)
    ns = [statistics.median(t) / scale for t in (t_alone, t_native, t_python)]
    print(f"{label} alone {ns[0]:.1f} {unit} (so at most {_median_ratio(t_python, t_alone):.2f}x); "
          f"native {ns[1]:.1f} {unit}, plain Python {ns[2]:.1f} {unit}")


def print_against_floor(label: str, stmts: dict[str, str | tuple[str, str]], arity: int, env: dict[str, Any],
                        number: int | None = None, repeat: int = 7) -> None:
    """Times statements beside the floor of `arity` and prints each as a
    multiple of it: a call taken apart into what the bare builtin call does
    not do. A statement may come with its setup, as (stmt, setup). As in
    run_case, a time is the median over the rounds and a ratio the median of
    those within each round."""
    env = {**_base_env(), **env}
    pairs = [(FLOORS[arity], "pass")] + [(s, "pass") if isinstance(s, str) else s for s in stmts.values()]
    rounds = _rounds(pairs, env, number, repeat)
    parts = [f"{name} {statistics.median(rounds[k]):.1f} ns ({_median_ratio(rounds[k], rounds[0]):.2f}x)"
             for k, name in enumerate(stmts, start=1)]
    print(f"{label}: the floor {FLOORS[arity]} {statistics.median(rounds[0]):.1f} ns; " + "; ".join(parts))


def run_case(case: Case, quick: bool = False) -> Result:
    """Times the native statement, the plain-Python one and the floor in turn,
    one repeat of each per round, so that a change in the machine's load
    between rounds falls on all three alike; the ratios are the medians of
    those taken within each round."""
    env = _base_env()
    env.update(case.env())
    repeat = 3 if quick else 7
    number = case.number
    if quick and number is None:
        number = 2000
    stmts = {"native": (case.native, case.setup)}
    if case.python:
        stmts["python"] = (case.python, case.setup)
    if case.arity is not None:
        stmts["floor"] = (FLOORS[case.arity], "pass")
    rounds = dict(zip(stmts, _rounds(list(stmts.values()), env, number, repeat)))
    native = statistics.median(rounds["native"])
    python = statistics.median(rounds["python"]) if "python" in rounds else None
    floor = statistics.median(rounds["floor"]) if "floor" in rounds else None
    res = Result(case, native, python, floor)
    if floor is not None:
        res.round_floor_ratio = _median_ratio(rounds["native"], rounds["floor"])
    if python is not None:
        res.round_speedup = _median_ratio(rounds["python"], rounds["native"])
    if case.max_floor_ratio is not None and res.floor_ratio is not None:
        ok = res.floor_ratio <= case.max_floor_ratio
        res.verdict.append(f"floor<={case.max_floor_ratio:g}:{'ok' if ok else 'MISS'}")
    if case.min_speedup is not None and res.speedup is not None:
        ok = res.speedup >= case.min_speedup
        res.verdict.append(f"speedup>={case.min_speedup:g}:{'ok' if ok else 'MISS'}")
        if not ok and python is not None and floor is not None:
            # A native call costs at least the bare builtin call; when the
            # plain-Python time is less than the target times that, no
            # implementation can reach the target.
            res.verdict.append(f"(the floor allows {python / floor:.2f}x)")
    return res


def format_row(r: Result) -> str:
    def f(x: float | None, fmt: str) -> str:
        return "-" if x is None else format(x, fmt)

    return (f"{r.case.name:44} {f(r.native_ns, '9.1f')} {f(r.python_ns, '10.1f')} "
            f"{f(r.floor_ns, '8.1f')} {f(r.floor_ratio, '7.2f')} {f(r.speedup, '8.2f')}  "
            + " ".join(r.verdict) + (f"  {r.case.notes}" if r.case.notes else ""))


HEADER = (f"{'case':44} {'native ns':>9} {'python ns':>10} {'floor ns':>8} {'x floor':>7} "
          f"{'speedup':>8}  targets")
