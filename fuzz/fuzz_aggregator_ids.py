"""Fuzz target: the counter aggregator's id handling and sample accounting.

A fuzzed sequence of operations with ids of any size and type (small and
enormous ints, bools, int subclasses, objects whose __index__ returns or raises
anything, floats, text, None) and samples of any kind (NaN, infinities,
extremes, numeric text, non-numbers) runs against a Python model of the
aggregator: which ids exist, the exact errors and messages for the others, and
every field of every counter's statistics, computed in the stated order (the
counter record of tests.models.tallyhub).
"""

from __future__ import annotations

import math
import pathlib
import sys

import atheris

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the project root, for tests.models

with atheris.instrument_imports(include=["tests.models"]):
    from tests.models.tallyhub import CounterRecord

from velmora.monitoring.tallyhub import CounterAggregator  # noqa: E402


class Boom(Exception):
    pass


class IntSub(int):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@atheris.instrument_func
def describe(v: int) -> str:
    try:
        return str(v)
    except ValueError:
        return f"<int sign={'-' if v < 0 else '+'} bit_length={v.bit_length()}>"


@atheris.instrument_func
def make_int(fdp) -> int:
    kind = fdp.ConsumeIntInRange(0, 6)
    if kind <= 2:
        return fdp.ConsumeIntInRange(-3, 24)
    if kind == 3:
        return fdp.ConsumeIntInRange(-(2**63), 2**63 - 1)
    bits = fdp.ConsumeIntInRange(60, 20000 if kind == 6 else 200)
    sign = -1 if fdp.ConsumeBool() else 1
    return sign * ((1 << bits) + fdp.ConsumeIntInRange(-5, 5))


@atheris.instrument_func
def make_id(fdp):
    kind = fdp.ConsumeIntInRange(0, 12)
    if kind <= 5:
        return make_int(fdp)
    if kind == 6:
        return fdp.ConsumeBool()
    if kind == 7:
        return IntSub(make_int(fdp))
    if kind == 8:
        return Index(make_int(fdp))
    if kind == 9:
        return Index([Boom("index"), OverflowError("mine"), 1.5, "3", None][fdp.ConsumeIntInRange(0, 4)])
    return [1.0, "1", None, b"\x01", [1], math.nan][fdp.ConsumeIntInRange(0, 5)]


@atheris.instrument_func
def make_value(fdp):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind <= 3:
        return float(fdp.ConsumeIntInRange(-1000, 1000)) / 8.0
    if kind == 4:
        return fdp.ConsumeFloat()
    if kind == 5:
        return [math.nan, -math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, -0.0][fdp.ConsumeIntInRange(0, 7)]
    if kind == 6:
        return 1e9 + fdp.ConsumeIntInRange(-50, 50)
    if kind == 7:
        return make_int(fdp)
    if kind == 8:
        return ["nan", "-inf", "2.5", "x", ""][fdp.ConsumeIntInRange(0, 4)]
    return [None, [1.0], b"1", True, Index(7)][fdp.ConsumeIntInRange(0, 4)]


@atheris.instrument_func
def expected_id(cid, n):
    """(index, None) for a good id, or (None, (exception type, message or None))."""
    if not hasattr(type(cid), "__index__"):
        return None, (TypeError, f"Counter ID must be an integer, not {type(cid).__name__}")
    try:
        v = cid.__index__()
    except Exception as exc:  # noqa: BLE001 - the id's own error propagates
        return None, (type(exc), None)
    if type(v) is not int and not isinstance(v, bool):
        return None, (TypeError, None)
    v = int(v)
    if 0 <= v < n:
        return v, None
    return None, (IndexError, f"Counter ID {describe(v)} out of range [0, {n})")


@atheris.instrument_func
def expected_value(value):
    try:
        return float(value), None
    except Exception as exc:  # noqa: BLE001
        return None, type(exc)


@atheris.instrument_func
def same(a: dict, b: dict) -> bool:
    if list(a) != list(b):
        return False
    for key in a:
        x, y = a[key], b[key]
        if type(x) is not type(y):
            return False
        if isinstance(x, float) and (math.isnan(x) or math.isnan(y)):
            if not (math.isnan(x) and math.isnan(y)):
                return False
        elif x != y or (isinstance(x, float) and math.copysign(1.0, x) != math.copysign(1.0, y)):
            return False
    return True


@atheris.instrument_func
def expect_error(fn, args, error):
    exc_type, message = error
    try:
        fn(*args)
    except Exception as exc:  # noqa: BLE001
        if not isinstance(exc, exc_type):
            raise AssertionError(f"{fn.__name__}{args!r} raised {exc!r}, expected {exc_type.__name__}") from exc
        if message is not None and str(exc) != message:
            raise AssertionError(f"{fn.__name__}: message {str(exc)!r}, expected {message!r}") from exc
    else:
        raise AssertionError(f"{fn.__name__}{args!r} did not raise {exc_type.__name__}")


@atheris.instrument_func
def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    n = fdp.ConsumeIntInRange(0, 24)
    agg = CounterAggregator(n)
    model = [CounterRecord() for _ in range(n)]
    for _ in range(fdp.ConsumeIntInRange(0, 60)):
        op = fdp.ConsumeIntInRange(0, 9)
        cid = make_id(fdp)
        index, id_error = expected_id(cid, n)
        if op <= 5:
            value = make_value(fdp)
            converted, value_error = expected_value(value)
            if value_error is not None:
                expect_error(agg.update, (cid, value), (value_error, None))  # the sample fails first
            elif id_error is not None:
                expect_error(agg.update, (cid, value), id_error)
            else:
                if agg.update(cid, value) is not None:
                    raise AssertionError("update returned a value")
                model[index].add(converted)
        elif op <= 7:
            if id_error is not None:
                expect_error(agg.get_stats, (cid,), id_error)
            else:
                got, want = agg.get_stats(cid), model[index].stats()
                if not same(got, want):
                    raise AssertionError(f"counter {index}: {got!r} != {want!r}")
        elif op == 8:
            if id_error is not None:
                expect_error(agg.reset, (cid,), id_error)
            else:
                agg.reset(cid)
                model[index] = CounterRecord()
        else:
            agg.reset_all()
            model = [CounterRecord() for _ in range(n)]
    listed = agg.get_all_stats()
    want = [(i, r.stats()) for i, r in enumerate(model) if r.count or r.dropped]
    if [i for i, _ in listed] != [i for i, _ in want]:
        raise AssertionError(f"listed ids {[i for i, _ in listed]} != {[i for i, _ in want]}")
    for (i, got), (_, exp) in zip(listed, want):
        if not same(got, exp):
            raise AssertionError(f"counter {i}: {got!r} != {exp!r}")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
