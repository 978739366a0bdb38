"""Fuzz target: the chunk planner of velmora.gpu.devplan.

Each input drives one of four planning functions with fuzzed integers (small,
around the 64-bit boundaries, far beyond them, negative), fuzzed floats
(NaN and infinities included) and the occasional wrong type, and checks the
answer against the planning rules written out in plain Python:

- compute_chunk_shapes: the rows of the chunks add up to the first dimension,
  every chunk but the last has rows_per_chunk rows, the dimensions after the
  first are kept, and the too-many-chunks refusal comes exactly when the plan
  would need more than 1000000 chunks;
- calculate_optimal_chunks, estimate_allocation_bytes and
  decide_allocation_strategy: the exact result, or the exception the rules
  name for that input.

The rules are those of tests.models.devplan.

Run: ``python fuzz/fuzz_chunk_planner.py -max_total_time=30`` (or through
``fuzz/run.py``).
"""

from __future__ import annotations

import math
import pathlib
import sys

import atheris

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the project root, for tests.models

with atheris.instrument_imports(include=["tests.models"]):
    from tests.models import devplan as model

from velmora.gpu import devplan  # noqa: E402


class NotAnInt:
    """Has no integer conversion (operator.index refuses it)."""


# ---------------------------------------------------------------------------
# Fuzzed values


@atheris.instrument_func
def fuzz_int(fdp: atheris.FuzzedDataProvider) -> int:
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind <= 2:
        return fdp.ConsumeIntInRange(-3, 1200)
    if kind == 3:
        return fdp.ConsumeIntInRange(0, 2**20)
    if kind == 4:  # around the 63- and 64-bit edges
        edge = fdp.PickValueInList([2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63), -(2**63) - 1])
        return edge + fdp.ConsumeIntInRange(-2, 2)
    if kind == 5:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 10))
    if kind == 6:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(9, 40))  # past 64 bits, either sign
    return fdp.ConsumeIntInRange(1, 4) * 10 ** fdp.ConsumeIntInRange(0, 45)


@atheris.instrument_func
def fuzz_index_arg(fdp: atheris.FuzzedDataProvider) -> object:
    """Mostly ints; sometimes a bool, a float or an object without __index__."""
    kind = fdp.ConsumeIntInRange(0, 31)
    if kind == 0:
        return fdp.ConsumeBool()
    if kind == 1:
        return float(fdp.ConsumeIntInRange(-5, 5))
    if kind == 2:
        return NotAnInt()
    return fuzz_int(fdp)


@atheris.instrument_func
def fuzz_float(fdp: atheris.FuzzedDataProvider) -> object:
    kind = fdp.ConsumeIntInRange(0, 15)
    if kind == 0:
        return fdp.PickValueInList([math.nan, math.inf, -math.inf, -0.0, 0.99, 1.0])
    if kind == 1:
        return fdp.ConsumeIntInRange(-3, 3)  # an int converts with float()
    if kind == 2:
        return NotAnInt()
    if kind <= 5:
        return fdp.ConsumeFloat()
    return fdp.ConsumeProbability() * fdp.PickValueInList([1.0, 1.5, -1.0])


# ---------------------------------------------------------------------------
# The checks


@atheris.instrument_func
def verify_chunk_shapes(shape: tuple):
    def verify(got: object, plan: object) -> None:
        assert type(got) is list, got
        if plan == "empty":
            assert got == [()] and got[0] is shape, got
            return
        if plan == "zero":
            assert got == [tuple(int(d) for d in shape)], (shape, got)
            return
        dims, rows_per_chunk, n_chunks = plan
        rest = tuple(dims[1:])
        assert len(got) == n_chunks, (shape, len(got), n_chunks)
        first, last = got[0], got[-1]
        assert type(first) is tuple and first[1:] == rest and type(first[0]) is int, first
        assert type(last) is tuple and last[1:] == rest and 0 < last[0] <= rows_per_chunk, (last, rows_per_chunk)
        if n_chunks > 1:
            assert first[0] == rows_per_chunk, (first, rows_per_chunk)
        assert rows_per_chunk * (n_chunks - 1) + last[0] == dims[0], (dims, rows_per_chunk, n_chunks, last)
        # Every chunk but the last is the same full chunk.
        body = got[:-1]
        if len(body) <= 4096:
            assert all(type(c) is tuple and c == first for c in body), body[:5]
        else:
            assert len(set(body)) == 1, "unequal full chunks"

    return verify


@atheris.instrument_func
def check(rule, fn, args, verify):
    """Call `fn` with `args`: when `rule` names an exception for them, `fn` must
    raise exactly that; otherwise `verify(result, want)` checks its answer."""
    try:
        want = rule(*args)
    except model.Refused as named:
        try:
            got = fn(*args)
        except named.exc_type as exc:
            if type(exc) is not named.exc_type or not str(exc).startswith(named.prefix):
                raise AssertionError(
                    f"{fn.__name__}{args!r}: {type(exc).__name__}: {exc}; want {named.prefix!r}") from exc
            return
        raise AssertionError(f"{fn.__name__}{args!r} gave {got!r}; want {named.exc_type.__name__} {named.prefix!r}")
    verify(fn(*args), want)


# ---------------------------------------------------------------------------
# The target


def same_int(got: object, want: int) -> None:
    assert type(got) is int and got == want, (got, want)


def same_strategy(got: object, want: tuple) -> None:
    assert got == want and tuple(map(type, got)) == (int, int, int, str), (got, want)


@atheris.instrument_func
def run_case(fdp: atheris.FuzzedDataProvider) -> None:
    which = fdp.ConsumeIntInRange(0, 3)
    if which == 0:
        shape = tuple(fuzz_index_arg(fdp) for _ in range(fdp.ConsumeIntInRange(0, 5)))
        args = (shape, fuzz_index_arg(fdp), fuzz_index_arg(fdp))
        check(model.chunk_plan, devplan.compute_chunk_shapes, args, verify_chunk_shapes(shape))
    elif which == 1:
        args = [fuzz_index_arg(fdp), fuzz_index_arg(fdp), fuzz_float(fdp)]
        args += [fuzz_index_arg(fdp) for _ in range(fdp.ConsumeIntInRange(0, 2))]
        check(model.optimal_chunks, devplan.calculate_optimal_chunks, tuple(args), same_int)
    elif which == 2:
        shape = tuple(fuzz_index_arg(fdp) for _ in range(fdp.ConsumeIntInRange(0, 5)))
        args = (shape, fuzz_index_arg(fdp), fuzz_float(fdp))
        check(model.allocation_bytes, devplan.estimate_allocation_bytes, args, same_int)
    else:
        args = (fuzz_index_arg(fdp), fuzz_index_arg(fdp), fuzz_float(fdp), fdp.ConsumeIntInRange(-1, 2))
        check(model.allocation_strategy, devplan.decide_allocation_strategy, args, same_strategy)


def TestOneInput(data: bytes) -> None:
    run_case(atheris.FuzzedDataProvider(data))


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
