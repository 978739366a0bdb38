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

Run: ``python fuzz/fuzz_chunk_planner.py -max_total_time=30`` (or through
``fuzz/run.py``).
"""

from __future__ import annotations

import math

import atheris

from velmora.gpu import devplan

MAX_CHUNKS = 1_000_000
SATURATED = 2**63 - 1
U64 = 2**64


class Expected(Exception):
    """An exception the rules require, compared by type and message start."""

    def __init__(self, exc_type: type[BaseException], prefix: str = "") -> None:
        super().__init__(exc_type, prefix)
        self.exc_type = exc_type
        self.prefix = prefix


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


def index_or_raise(value: object) -> int:
    if isinstance(value, float) or isinstance(value, NotAnInt):
        raise Expected(TypeError)
    return int(value)  # ints and bools


def float_or_raise(value: object) -> float:
    if isinstance(value, NotAnInt):
        raise Expected(TypeError)
    return float(value)


def u64_or_raise(value: int) -> int:
    if value < 0:
        raise Expected(OverflowError, "can't convert negative value to uint64_t")
    if value >= U64:
        raise Expected(OverflowError)
    return value


def i64_or_raise(value: int) -> int:
    if not -(2**63) <= value < 2**63:
        raise Expected(OverflowError)
    return value


# ---------------------------------------------------------------------------
# The rules in plain Python


@atheris.instrument_func
def format_count(value: int) -> str:
    sign = "-" if value < 0 else ""
    value = abs(value)
    text = str(value)
    if value == 0 or len(text) <= 30:
        return sign + text
    lead = int(text[:3])
    return f"{sign}{lead // 100}.{lead % 100:02d}e+{len(text) - 1}"


@atheris.instrument_func
def safe_limit(available: int, ratio: float) -> int:
    if math.isnan(ratio):
        raise Expected(ValueError, "cannot convert float NaN to integer")
    factor = 1.0 if ratio < 0 else 1.0 - min(ratio, 0.99)
    return min(int(float(available) * factor), available)


@atheris.instrument_func
def chunk_plan(shape: object, element_size: object, limit: object) -> object:
    es = index_or_raise(element_size)
    if es <= 0:
        raise Expected(ValueError, "element_size must be positive")
    lim = index_or_raise(limit)
    if lim <= 0:
        raise Expected(ValueError, "max_chunk_bytes must be positive")
    u64_or_raise(lim)
    if len(shape) == 0:
        return "empty"
    dims = []
    for axis, item in enumerate(shape):
        d = index_or_raise(item)
        if d < 0:
            raise Expected(ValueError, f"negative dimensions are not allowed (axis {axis} = {format_count(d)})")
        dims.append(d)
    if 0 in dims:
        return "zero"
    row_bytes = es * math.prod(dims[1:])
    rows_per_chunk = 1 if row_bytes > lim else max(lim // row_bytes, 1)
    n_chunks = -((-dims[0]) // rows_per_chunk)
    if n_chunks > MAX_CHUNKS:
        raise Expected(ValueError,
                       f"Allocation requires {format_count(n_chunks)} chunks (> 1000000); too large to chunk on GPU")
    return dims, rows_per_chunk, n_chunks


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
def optimal_chunks(total, available, ratio, min_chunks, max_chunks) -> int:
    r = float_or_raise(ratio)
    t, a = index_or_raise(total), index_or_raise(available)
    lo = index_or_raise(min_chunks) if min_chunks is not None else 1
    hi = index_or_raise(max_chunks) if max_chunks is not None else 1000
    t, a = u64_or_raise(t), u64_or_raise(a)
    lo, hi = i64_or_raise(lo), i64_or_raise(hi)
    safe = safe_limit(a, r)
    if safe == 0:
        return hi
    chunks = -((-t) // safe)
    if chunks < lo:
        return lo
    if chunks > hi:
        return hi
    return chunks


@atheris.instrument_func
def allocation_bytes(shape, element_size, factor) -> int:
    f = float_or_raise(factor)
    es = index_or_raise(element_size)
    if es < 0:
        raise Expected(ValueError, "element_size must be non-negative")
    total = 1
    for item in shape:
        d = index_or_raise(item)
        if d <= 0:
            return 0
        if total > SATURATED // d:
            return 0 if es == 0 else SATURATED
        total *= d
    if es > 0 and total > SATURATED // es:
        return SATURATED
    nbytes = total * es
    if not f > 1.0:
        return nbytes
    if nbytes == 0:
        return 0  # no bytes stay no bytes, whatever the factor
    if f > 9.223372036854776e18 / nbytes:
        return SATURATED
    return min(int(float(nbytes) * f), SATURATED)


@atheris.instrument_func
def allocation_strategy(requested, available, ratio, chunkable) -> tuple:
    r = float_or_raise(ratio)
    flag = bool(chunkable)
    req, avail = index_or_raise(requested), index_or_raise(available)
    req, avail = u64_or_raise(req), u64_or_raise(avail)
    safe = safe_limit(avail, r)
    if safe == 0:
        return (2, 0, 1, "No GPU memory available")
    if safe >= req:
        return (0, 0, 1, "Allocation fits in GPU memory")
    if flag:
        count = -((-req) // safe)
        return (1, safe, count, f"Chunking into {count} GPU passes")
    return (2, 0, 1, "Operation not chunkable, falling back to CPU")


@atheris.instrument_func
def check(rule, fn, args, verify):
    """Call `fn` with `args`: when `rule` names an exception for them, `fn` must
    raise exactly that; otherwise `verify(result, want)` checks its answer."""
    try:
        want = rule(*args)
    except Expected as named:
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
        check(chunk_plan, devplan.compute_chunk_shapes, args, verify_chunk_shapes(shape))
    elif which == 1:
        args = [fuzz_index_arg(fdp), fuzz_index_arg(fdp), fuzz_float(fdp)]
        args += [fuzz_index_arg(fdp) for _ in range(fdp.ConsumeIntInRange(0, 2))]
        check(lambda *a: optimal_chunks(*a, *[None] * (5 - len(a))), devplan.calculate_optimal_chunks, tuple(args),
              same_int)
    elif which == 2:
        shape = tuple(fuzz_index_arg(fdp) for _ in range(fdp.ConsumeIntInRange(0, 5)))
        args = (shape, fuzz_index_arg(fdp), fuzz_float(fdp))
        check(allocation_bytes, devplan.estimate_allocation_bytes, args, same_int)
    else:
        args = (fuzz_index_arg(fdp), fuzz_index_arg(fdp), fuzz_float(fdp), fdp.ConsumeIntInRange(-1, 2))
        check(allocation_strategy, devplan.decide_allocation_strategy, args, same_strategy)


def TestOneInput(data: bytes) -> None:
    run_case(atheris.FuzzedDataProvider(data))


if __name__ == "__main__":
    import atheris, sys  # noqa: E401

    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
