"""The aggregator's native operations, as another extension reaches them through `_C_API`."""

from __future__ import annotations

import ctypes
import math

import pytest

from velmora.monitoring import tallyhub
from velmora.monitoring.tallyhub import CounterAggregator

# PYFUNCTYPE keeps the GIL held and raises the Python error a failed call leaves set.
UPDATE = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_ssize_t, ctypes.c_double)
GET_STATS = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_ssize_t)
RESET = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_ssize_t)
RESET_ALL = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)
GET_ALL_STATS = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)


class AggregatorOps(ctypes.Structure):
    _fields_ = [
        ("update", UPDATE),
        ("get_stats", GET_STATS),
        ("reset", RESET),
        ("reset_all", RESET_ALL),
        ("get_all_stats", GET_ALL_STATS),
    ]


class CAPI(ctypes.Structure):
    _fields_ = [
        ("abi_version", ctypes.c_uint),
        ("CounterAggregator_Type", ctypes.c_void_p),
        ("CounterAggregator_ops", ctypes.POINTER(AggregatorOps)),
    ]


@pytest.fixture(scope="module")
def capi() -> CAPI:
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(tallyhub._C_API, b"velmora.monitoring.tallyhub._C_API")
    return CAPI.from_address(address)


@pytest.fixture(scope="module")
def ops(capi) -> AggregatorOps:
    return capi.CounterAggregator_ops.contents


def test_table_header(capi):
    assert capi.abi_version == 1
    assert capi.CounterAggregator_Type == id(CounterAggregator)


def test_operations_act_on_the_object(ops):
    agg = CounterAggregator(3)
    for v in (1.0, 2.0, 3.0, math.nan):
        assert ops.update(agg, 1, v) == 0
    assert ops.get_stats(agg, 1) == agg.get_stats(1)
    assert agg.get_stats(1)["count"] == 3 and agg.get_stats(1)["dropped"] == 1
    assert ops.get_all_stats(agg) == [(1, agg.get_stats(1))]
    assert ops.reset(agg, 1) == 0
    assert agg.get_stats(1)["count"] == 0
    ops.update(agg, 0, 5.0)
    assert ops.reset_all(agg) == 0
    assert agg.get_all_stats() == []


@pytest.mark.parametrize("call", ["update", "get_stats", "reset"])
@pytest.mark.parametrize("bad", [3, -1])
def test_out_of_range_ids_raise_index_error(ops, call, bad):
    agg = CounterAggregator(3)
    args = (agg, bad, 1.0) if call == "update" else (agg, bad)
    with pytest.raises(IndexError, match=rf"^Counter ID {bad} out of range \[0, 3\)$"):
        getattr(ops, call)(*args)


class Recording(CounterAggregator):
    """Overrides every native operation, recording the call, then defers to the base."""

    def __init__(self, num_counters):
        self.calls = []

    def update(self, counter_id, value):
        self.calls.append(("update", counter_id, value))
        super().update(counter_id, value * 2)

    def get_stats(self, counter_id):
        self.calls.append(("get_stats", counter_id))
        return {"id": counter_id, **super().get_stats(counter_id)}

    def reset(self, counter_id):
        self.calls.append(("reset", counter_id))
        super().reset(counter_id)

    def reset_all(self):
        self.calls.append(("reset_all",))
        super().reset_all()


def test_operations_reach_python_overrides(ops):
    agg = Recording(4)
    assert ops.update(agg, 2, 1.5) == 0
    assert agg.calls == [("update", 2, 1.5)]
    assert type(agg.calls[0][1]) is int and type(agg.calls[0][2]) is float
    assert agg.get_stats(2)["mean"] == 3.0  # the override's doubling took effect
    assert ops.get_stats(agg, 2)["id"] == 2
    # get_all_stats is not overridden, but the statistics it lists come from the
    # overridden get_stats, from Python and through the table alike.
    expected = [(2, agg.get_stats(2))]
    assert agg.get_all_stats() == expected and ops.get_all_stats(agg) == expected
    assert ops.reset(agg, 2) == 0 and ops.reset_all(agg) == 0
    assert agg.calls[-2:] == [("reset", 2), ("reset_all",)]


def test_errors_of_an_override_propagate(ops):
    class Refusing(CounterAggregator):
        def update(self, counter_id, value):
            raise RuntimeError(f"refused {counter_id}")

        def get_all_stats(self):
            return "custom"

    agg = Refusing(2)
    with pytest.raises(RuntimeError, match="refused 1"):
        ops.update(agg, 1, 1.0)
    assert ops.get_all_stats(agg) == "custom"
    assert ops.get_stats(agg, 1)["count"] == 0  # not overridden: the native statistics


def test_subclass_without_overrides_runs_natively(ops):
    class Plain(CounterAggregator):
        pass

    agg = Plain(2)
    assert ops.update(agg, 1, 4.0) == 0
    assert ops.get_stats(agg, 1) == agg.get_stats(1)
    with pytest.raises(IndexError):
        ops.update(agg, 2, 1.0)
