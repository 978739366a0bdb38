"""velmora.memory.syncore: atomic counter, versioned slot, stack, statistics and timer."""

from __future__ import annotations

import gc
import importlib
import logging
import pickle
import sys
import threading
import time
import types
import weakref

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tests.capsules import capsule_address
from tests.models.syncore import wrap_i64
from velmora.memory import syncore
from velmora.memory.syncore import (
    AtomicCounter,
    AtomicCounterWrapper,
    AtomicPointer,
    LockFreeStack,
    LockFreeStatistics,
    PerformanceTimer,
)

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
i64 = st.integers(I64_MIN, I64_MAX)


class Obj:
    """A weak-referenceable object that can take part in a cycle."""

    ref: object = None


# ---------------------------------------------------------------------------
# Module


def test_module_attributes():
    assert syncore.NATIVE_ATOMICS_AVAILABLE is True
    assert syncore.__build_token__ == "l4-fkbk-ftuerw-lzcfe-6817-29-27"
    assert syncore.logger is logging.getLogger("velmora.memory.syncore")
    assert (syncore.threading, syncore.time, syncore.logging) == (threading, time, logging)
    import typing

    assert (syncore.Optional, syncore.TypeVar, syncore.Generic) == (typing.Optional, typing.TypeVar, typing.Generic)
    public = [n for n in vars(syncore) if not n.startswith("__")]
    assert public[:5] == ["AtomicCounter", "AtomicPointer", "LockFreeStack", "LockFreeStatistics", "PerformanceTimer"]


def test_load_line_logged_once_per_load(caplog, monkeypatch):
    import velmora.memory

    # a fresh module object runs the module body again; both the import
    # table and the package attribute are put back afterwards
    monkeypatch.delitem(sys.modules, "velmora.memory.syncore")
    monkeypatch.setattr(velmora.memory, "syncore", syncore)
    with caplog.at_level(logging.INFO, logger="velmora.memory.syncore"):
        fresh = importlib.import_module("velmora.memory.syncore")
    assert fresh is not syncore
    lines = [r for r in caplog.records if r.name == "velmora.memory.syncore"]
    assert len(lines) == 1 and lines[0].levelno == logging.INFO
    assert "10-20\u00d7" in lines[0].getMessage() and "atomics" in lines[0].getMessage()


@pytest.mark.parametrize("cls", [AtomicCounter, AtomicPointer, LockFreeStack, LockFreeStatistics, PerformanceTimer])
def test_instances_refuse_pickling(cls):
    obj = cls()
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(obj)
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        obj.__setstate__({})


@pytest.mark.parametrize("cls", [AtomicPointer, LockFreeStack, LockFreeStatistics])
def test_construction_needs_module_threading(cls, monkeypatch):
    monkeypatch.delattr(syncore, "threading")
    with pytest.raises(NameError, match="^name 'threading' is not defined$"):
        cls()


def test_sub_interpreter(isolated):
    isolated(
        """
        from velmora.memory import syncore
        c = syncore.AtomicCounter(1)
        assert c.increment(2) == 3
        s = syncore.LockFreeStack()
        s.push("x")
        assert s.pop() == "x" and s.pop() is None
        p = syncore.AtomicPointer()
        assert p.compare_and_swap(None, s) and p.get_version() == 1
        stats = syncore.LockFreeStatistics()
        stats.record_allocation(64)
        assert stats.get_snapshot()["bytes_allocated"] == 64
        assert syncore.AtomicCounterWrapper(4).increment() == 5
        """
    )


# ---------------------------------------------------------------------------
# AtomicCounter


def test_counter_operations():
    c = AtomicCounter(5)
    assert c.increment() == 6
    assert c.decrement(10) == -4
    assert c.fetch_and_add(3) == -4
    assert c.load() == -1
    assert c.store(7) is None and c.load() == 7
    assert AtomicCounter().load() == 0


def test_counter_compare_and_swap():
    c = AtomicCounter(0)
    assert c.compare_and_swap(1, 2) is False and c.load() == 0
    assert c.compare_and_swap(0, 2) is True and c.load() == 2
    assert c.compare_and_swap(expected=2, new_value=-5) is True and c.load() == -5


@pytest.mark.parametrize(
    ("start", "op", "arg", "result", "after"),
    [
        (I64_MAX, "increment", 1, I64_MIN, I64_MIN),
        (I64_MIN, "decrement", 1, I64_MAX, I64_MAX),
        (0, "decrement", I64_MIN, I64_MIN, I64_MIN),
        (I64_MIN, "increment", I64_MIN, 0, 0),
        (I64_MAX, "fetch_and_add", I64_MAX, I64_MAX, -2),
    ],
)
def test_counter_wraps(start, op, arg, result, after):
    c = AtomicCounter(start)
    assert getattr(c, op)(arg) == result
    assert c.load() == after


class Indexable:
    def __index__(self) -> int:
        return 42


@pytest.mark.parametrize(
    ("value", "expected"),
    [(3.9, 3), (-3.9, -3), (True, 1), (I64_MIN, I64_MIN), (I64_MAX, I64_MAX), (Indexable(), 42)],
)
def test_counter_argument_conversion(value, expected):
    assert AtomicCounter(value).load() == expected
    assert AtomicCounter(0).increment(delta=value) == expected


@pytest.mark.parametrize(
    ("value", "exc", "message"),
    [
        (2**63, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
        ("5", TypeError, "^an integer is required$"),
        (None, TypeError, "^an integer is required$"),
    ],
)
def test_counter_rejects_bad_values_unchanged(value, exc, message):
    with pytest.raises(exc, match=message):
        AtomicCounter(value)
    c = AtomicCounter(9)
    for call in (lambda: c.increment(value), lambda: c.store(value), lambda: c.compare_and_swap(9, value),
                 lambda: c.fetch_and_add(value), lambda: c.decrement(value)):
        with pytest.raises(exc, match=message):
            call()
    assert c.load() == 9


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.fetch_and_add(),
        lambda c: c.compare_and_swap(1),
        lambda c: c.increment(1, 2),
        lambda c: c.increment(step=1),
        lambda c: c.load(1),
        lambda c: AtomicCounter(1, 2),
    ],
)
def test_counter_wrong_arguments(call):
    with pytest.raises(TypeError):
        call(AtomicCounter())


def test_counter_py_aliases_are_the_same_methods():
    for name in ("load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"):
        assert AtomicCounter.__dict__["py_" + name] is AtomicCounter.__dict__[name]
        assert getattr(AtomicCounter, "py_" + name) is getattr(AtomicCounter, name)


op_strategy = st.one_of(
    st.tuples(st.just("increment"), i64),
    st.tuples(st.just("decrement"), i64),
    st.tuples(st.just("fetch_and_add"), i64),
    st.tuples(st.just("store"), i64),
    st.tuples(st.just("compare_and_swap"), i64, i64),
)


@given(start=i64, ops=st.lists(op_strategy, max_size=30), use_capsule_names=st.booleans())
def test_counter_matches_wrapping_model(start, ops, use_capsule_names):
    c = AtomicCounter(start)
    model = start
    for op, *args in ops:
        result = getattr(c, ("py_" if use_capsule_names else "") + op)(*args)
        if op == "increment":
            model = wrap_i64(model + args[0])
            assert result == model
        elif op == "decrement":
            model = wrap_i64(model - args[0])
            assert result == model
        elif op == "fetch_and_add":
            assert result == model
            model = wrap_i64(model + args[0])
        elif op == "store":
            assert result is None
            model = args[0]
        else:
            assert result is (model == args[0])
            if result:
                model = args[1]
        assert c.load() == model


def run_threads(n: int, target) -> None:
    start = threading.Barrier(n)

    def body(i: int) -> None:
        start.wait()
        target(i)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_counter_exact_under_threads():
    c, ticket = AtomicCounter(0), AtomicCounter(0)
    tickets: list[list[int]] = [[] for _ in range(4)]

    def work(i: int) -> None:
        for _ in range(5000):
            c.increment()
            c.increment(3)
            c.decrement(2)
            tickets[i].append(ticket.fetch_and_add(1))

    run_threads(4, work)
    assert c.load() == 4 * 5000 * 2
    # every fetch_and_add saw a distinct value: no update was lost or doubled
    assert sorted(t for ts in tickets for t in ts) == list(range(20000))


# ---------------------------------------------------------------------------
# AtomicCounterWrapper


def test_wrapper_is_an_ordinary_class_of_this_module():
    assert type(AtomicCounterWrapper) is type
    assert AtomicCounterWrapper.__module__ == "velmora.memory.syncore"
    assert AtomicCounterWrapper.__bases__ == (object,)
    w = AtomicCounterWrapper(7)
    assert w.load() == 7 and type(w._counter) is AtomicCounter
    w.extra = 1  # instances are ordinary objects with a __dict__


@given(start=i64, ops=st.lists(op_strategy, max_size=20))
def test_wrapper_gives_the_counter_results(start, ops):
    w, c = AtomicCounterWrapper(start), AtomicCounter(start)
    for op, *args in ops:
        assert getattr(w, op)(*args) == getattr(c, op)(*args)
        assert w.load() == c.load()


@pytest.mark.parametrize(
    ("call", "param"),
    [
        (lambda: AtomicCounterWrapper("1"), "initial_value"),
        (lambda: AtomicCounterWrapper().store(None), "value"),
        (lambda: AtomicCounterWrapper().increment("1"), "delta"),
        (lambda: AtomicCounterWrapper().compare_and_swap(0, []), "new_value"),
    ],
)
def test_wrapper_type_checks_arguments(call, param):
    with pytest.raises(TypeError, match=rf"^Argument '{param}' has incorrect type \(expected int, got \w+\)$"):
        call()


def test_wrapper_converts_numbers_and_reports_overflow():
    w = AtomicCounterWrapper(2.9)
    assert w.load() == 2 and w.increment(1.5) == 3 and w.fetch_and_add(delta=2) == 3
    with pytest.raises(OverflowError):
        w.increment(2**64)


# Built from velmora.memory._counter_wrapper: a class of syncore's own, one per
# module object, bound to that module's type.

WRAPPER_METHODS = ["__init__", "load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"]


@pytest.mark.parametrize("name", WRAPPER_METHODS)
def test_methods_read_as_the_module_own(name):
    method = vars(AtomicCounterWrapper)[name]
    assert (method.__module__, method.__qualname__) == ("velmora.memory.syncore", f"AtomicCounterWrapper.{name}")
    assert pickle.loads(pickle.dumps(method)) is method


def test_class_found_where_it_is_published():
    assert AtomicCounterWrapper.__qualname__ == "AtomicCounterWrapper"
    assert pickle.loads(pickle.dumps(AtomicCounterWrapper)) is AtomicCounterWrapper


def test_each_module_object_builds_its_own_class(isolated):
    # In a fresh interpreter: the defining module imported on its own first
    # (no import cycle with syncore), then syncore, then a second syncore
    # module object, whose class must use that object's AtomicCounter.
    isolated(
        """
        import importlib.util
        import velmora.memory._counter_wrapper
        from velmora.memory import syncore

        assert type(syncore.AtomicCounterWrapper(1)._counter) is syncore.AtomicCounter

        other = importlib.util.module_from_spec(importlib.util.find_spec("velmora.memory.syncore"))
        other.__spec__.loader.exec_module(other)
        assert other.AtomicCounter is not syncore.AtomicCounter
        assert other.AtomicCounterWrapper is not syncore.AtomicCounterWrapper
        w = other.AtomicCounterWrapper(2)
        assert type(w._counter) is other.AtomicCounter and w.increment(3) == 5
        try:
            w.store("x")
        except TypeError as e:
            assert str(e) == "Argument 'value' has incorrect type (expected int, got str)", e
        else:
            raise AssertionError("a str was stored")
        """
    )


# ---------------------------------------------------------------------------
# AtomicPointer


def test_pointer_empty_and_store_none():
    p = AtomicPointer()
    assert p.load() is None and p.get_version() == 0
    assert p.store(None) is None
    assert p.load() is None and p.get_version() == 1


def test_pointer_compare_and_swap_is_by_identity():
    x, y = [1], [1]
    p = AtomicPointer()
    assert p.compare_and_swap(None, x) is True and p.load() is x and p.get_version() == 1
    assert p.compare_and_swap(None, x) is False and p.get_version() == 1
    assert p.compare_and_swap(y, "z") is False and p.load() is x  # y == x, but not x
    assert p.compare_and_swap(expected=x, new_value=None) is True
    assert p.load() is None and p.get_version() == 2


def test_pointer_holds_exactly_one_reference():
    a, b = Obj(), Obj()
    ra, rb = weakref.ref(a), weakref.ref(b)
    p = AtomicPointer(a)
    del a
    gc.collect()
    assert p.load() is ra()  # kept alive by the slot alone
    p.store(b)
    del b
    assert ra() is None and rb() is not None
    assert p.compare_and_swap(rb(), None)
    assert rb() is None
    c = Obj()
    rc = weakref.ref(c)
    p.store(c)
    del c, p
    assert rc() is None


def test_pointer_cycle_is_collected():
    o = Obj()
    o.ref = AtomicPointer(o)
    r = weakref.ref(o)
    del o
    gc.collect()
    assert r() is None


def test_pointer_version_counts_only_changes():
    p = AtomicPointer("a")
    for i in range(1, 6):
        p.store(i)
        p.compare_and_swap("not held", None)
        p.load()
        assert p.get_version() == i


# ---------------------------------------------------------------------------
# LockFreeStack


def test_stack_lifo():
    s = LockFreeStack("ignored", key="ignored")
    assert s.pop() is None and s.size() == 0 and s.is_empty() is True
    for i in (1, 2, 3):
        s.push(i)
    assert s.size() == 3 and s.is_empty() is False
    assert [s.pop(), s.pop(), s.pop(), s.pop()] == [3, 2, 1, None]
    assert s.size() == 0 and s.is_empty()


def test_stack_pushed_none():
    s = LockFreeStack()
    s.push(item=None)
    assert s.size() == 1 and not s.is_empty()
    assert s.pop() is None and s.is_empty()


def test_stack_owns_its_items():
    s = LockFreeStack()
    o = Obj()
    r = weakref.ref(o)
    s.push(o)
    del o
    gc.collect()
    assert r() is not None
    assert s.pop() is r()
    assert r() is None  # the popped reference was the caller's only one
    items = [Obj() for _ in range(3)]
    refs = [weakref.ref(i) for i in items]
    for i in items:
        s.push(i)
    del items, i
    assert all(ref() is not None for ref in refs)
    del s
    assert all(ref() is None for ref in refs)


def test_stack_cycle_is_collected():
    s = LockFreeStack()
    o = Obj()
    o.ref = s
    s.push(o)
    r = weakref.ref(o)
    del o, s
    gc.collect()
    assert r() is None


def test_stack_threads_push_then_pop_every_item_once():
    s = LockFreeStack()
    popped: list[list[object]] = [[], []]

    def work(i: int) -> None:
        for k in range(10_000):
            s.push((i, k))
        while (item := s.pop()) is not None:
            popped[i].append(item)

    run_threads(2, work)
    got = popped[0] + popped[1]
    assert sorted(got) == sorted((i, k) for i in range(2) for k in range(10_000))
    assert s.size() == 0 and s.is_empty()


def test_stack_uses_whatever_lock_threading_provides(monkeypatch):
    calls = []

    class RecordingLock:
        def acquire(self):
            calls.append("acquire")
            return True

        def release(self):
            calls.append("release")

    monkeypatch.setattr(syncore, "threading", types.SimpleNamespace(Lock=RecordingLock))
    s = LockFreeStack()
    s.push(1)
    assert s.pop() == 1 and s.is_empty()
    assert calls == ["acquire", "release"] * 3


def test_stack_and_pointer_do_not_leak(blocks_growth):
    s = LockFreeStack()
    p = AtomicPointer()

    def cycle():
        s.push([1])
        s.pop()
        p.store([2])
        p.compare_and_swap(p.load(), None)

    assert blocks_growth(cycle) < 100


# ---------------------------------------------------------------------------
# LockFreeStatistics

FIELDS = [
    "total_allocations", "total_deallocations", "current_allocations", "bytes_allocated", "bytes_reserved",
    "peak_allocations", "peak_bytes_allocated", "bucketed_allocations", "fallback_allocations",
    "alignment_padding_bytes", "total_allocation_time_ns", "total_deallocation_time_ns",
]
SNAPSHOT_KEYS = [
    "total_allocations", "total_deallocations", "current_allocations", "bytes_allocated", "bytes_reserved",
    "peak_allocations", "peak_bytes_allocated", "bucketed_allocations", "fallback_allocations",
    "bucketed_allocation_ratio", "alignment_padding_bytes", "average_allocation_time_ns",
    "average_deallocation_time_ns", "allocation_mode",
]


def test_stats_new_snapshot():
    stats = LockFreeStatistics(1, x=2)
    snap = stats.get_snapshot()
    assert list(snap) == SNAPSHOT_KEYS
    assert all(snap[k] == 0 and type(snap[k]) is int for k in FIELDS if k in snap)
    assert snap["bucketed_allocation_ratio"] == "0.0%"
    assert snap["average_allocation_time_ns"] == 0.0 and type(snap["average_allocation_time_ns"]) is float
    assert snap["average_deallocation_time_ns"] == 0.0
    assert isinstance(snap["allocation_mode"], str)
    assert snap["allocation_mode"] == stats.get_snapshot()["allocation_mode"]
    assert stats.get_snapshot() is not snap
    assert all(type(getattr(stats, f)) is AtomicCounter for f in FIELDS)


def test_stats_recording():
    stats = LockFreeStatistics()
    stats.record_allocation(64)
    stats.record_allocation(128, False, 8, 500)
    stats.record_deallocation(64, 100)
    snap = stats.get_snapshot()
    assert snap == {
        "total_allocations": 2, "total_deallocations": 1, "current_allocations": 1, "bytes_allocated": 128,
        "bytes_reserved": 0, "peak_allocations": 2, "peak_bytes_allocated": 192, "bucketed_allocations": 1,
        "fallback_allocations": 1, "bucketed_allocation_ratio": "50.0%", "alignment_padding_bytes": 8,
        "average_allocation_time_ns": 250.0, "average_deallocation_time_ns": 100.0,
        "allocation_mode": snap["allocation_mode"],
    }
    stats.record_allocation(size=1, is_bucketed=[], padding=0, time_ns=-5)
    stats.py_record_allocation(1, time_ns=0, padding=-1)
    stats.py_record_deallocation(size=2, time_ns=-1)
    snap = stats.get_snapshot()
    assert snap["bucketed_allocation_ratio"] == "50.0%"  # 2 of 4
    assert snap["alignment_padding_bytes"] == 8 and snap["average_allocation_time_ns"] == 125.0
    assert snap["average_deallocation_time_ns"] == 50.0
    stats.record_allocation(1)
    assert stats.get_snapshot()["bucketed_allocation_ratio"] == "60.0%"
    stats.reset()
    stats.record_allocation(1)
    stats.record_allocation(1)
    stats.record_allocation(1, False)
    assert stats.get_snapshot()["bucketed_allocation_ratio"] == "66.7%"


def test_stats_aliases_are_the_same_methods():
    for name in ("record_allocation", "record_deallocation"):
        assert LockFreeStatistics.__dict__["py_" + name] is LockFreeStatistics.__dict__[name]


def test_stats_peaks_only_grow():
    stats = LockFreeStatistics()
    stats._update_peaks(10, 1000)
    stats._update_peaks(5, 100)
    stats._update_peaks(current_allocs=11, current_bytes=999)
    assert (stats.peak_allocations.load(), stats.peak_bytes_allocated.load()) == (11, 1000)
    stats._update_peaks(-(2**70), -(2**70))  # below every peak: nothing to store
    with pytest.raises(OverflowError):
        stats._update_peaks(2**70, 0)


def test_stats_reset_zeroes_every_figure():
    stats = LockFreeStatistics()
    counters = [getattr(stats, f) for f in FIELDS]
    for i, c in enumerate(counters):
        c.store(i + 1)
    stats.reset()
    assert [c.load() for c in counters] == [0] * 12
    assert [getattr(stats, f) for f in FIELDS] == counters  # same objects, not replaced


def test_stats_conversion_errors_change_nothing():
    stats = LockFreeStatistics()
    for call in (lambda: stats.record_allocation("64"), lambda: stats.record_allocation(64, padding="x"),
                 lambda: stats.record_allocation(64, True, 0, None), lambda: stats.record_deallocation(64, "1"),
                 lambda: stats._update_peaks(1, "2")):
        with pytest.raises(TypeError, match=r"^Argument '\w+' has incorrect type \(expected int, got \w+\)$"):
            call()
    assert all(getattr(stats, f).load() == 0 for f in FIELDS)
    stats.record_allocation(64.9, padding=2.5)  # other numbers go through int()
    assert stats.bytes_allocated.load() == 64 and stats.alignment_padding_bytes.load() == 2


def test_stats_overflow_keeps_earlier_steps():
    stats = LockFreeStatistics()
    with pytest.raises(OverflowError):
        stats.record_allocation(2**63)
    assert (stats.total_allocations.load(), stats.current_allocations.load(), stats.bytes_allocated.load()) == (1, 1, 0)


class PyCounter:
    """A counter written in Python, with the methods the statistics call."""

    def __init__(self) -> None:
        self.value = 0
        self.calls: list[str] = []

    def increment(self, delta=1):
        self.calls.append("increment")
        self.value += delta
        return self.value

    def decrement(self, delta=1):
        self.calls.append("decrement")
        self.value -= delta
        return self.value

    def load(self):
        self.calls.append("load")
        return self.value

    def store(self, value):
        self.calls.append("store")
        self.value = value

    def compare_and_swap(self, expected, new_value):
        self.calls.append("compare_and_swap")
        if self.value == expected:
            self.value = new_value
            return True
        return False


record = st.one_of(
    st.tuples(st.just("alloc"), st.integers(0, 2**40), st.booleans(), st.integers(-5, 2**20), st.integers(-5, 2**40)),
    st.tuples(st.just("dealloc"), st.integers(0, 2**40), st.integers(-5, 2**40)),
    st.tuples(st.just("peaks"), st.integers(-(2**62), 2**62), st.integers(-(2**62), 2**62)),
)


@given(records=st.lists(record, max_size=25), replaced=st.sets(st.sampled_from(FIELDS)))
def test_stats_native_path_equals_python_counters(records, replaced):
    native, mixed = LockFreeStatistics(), LockFreeStatistics()
    for f in replaced:
        setattr(mixed, f, PyCounter())
    for kind, *args in records:
        for stats in (native, mixed):
            if kind == "alloc":
                stats.record_allocation(*args)
            elif kind == "dealloc":
                stats.record_deallocation(*args)
            else:
                stats._update_peaks(*args)
    assert native.get_snapshot() == mixed.get_snapshot()


def test_stats_attributes_hold_any_object():
    stats = LockFreeStatistics()
    marker = object()
    stats.bytes_reserved = marker
    assert stats.bytes_reserved is marker
    del stats.bytes_reserved
    assert stats.bytes_reserved is None
    with pytest.raises(AttributeError):
        stats.get_snapshot()  # None has no load()
    py = PyCounter()
    stats.bytes_reserved = py
    stats.total_allocations = py2 = PyCounter()
    stats.record_allocation(8)
    assert py.calls == [] and py2.calls == ["increment"] and py2.value == 1
    stats.reset()
    assert py.calls == ["store"] and py2.calls[-1] == "store"


def test_stats_snapshot_division_is_exact():
    stats = LockFreeStatistics()
    stats.total_allocations.store(3)
    stats.total_allocation_time_ns.store(2**62 + 1)
    stats.bucketed_allocations.store(2**62 + 1)
    stats.total_deallocations.store(7)
    stats.total_deallocation_time_ns.store(I64_MAX)
    snap = stats.get_snapshot()
    assert snap["average_allocation_time_ns"] == (2**62 + 1) / 3
    assert snap["average_deallocation_time_ns"] == I64_MAX / 7
    assert snap["bucketed_allocation_ratio"] == format((2**62 + 1) / 3 * 100.0, ".1f") + "%"


small_counts = st.integers(-5, 2000)


@given(small_counts | i64, small_counts | i64, i64, i64)
def test_stats_snapshot_matches_plain_python(total, bucketed, alloc_time, dealloc_time):
    # Every figure is an arbitrary signed 64-bit value here, so the ratio text
    # covers negative, tiny, huge and halfway values alike, and shares of a
    # whole (0.0% to 100.0%) often.
    stats = LockFreeStatistics()
    figures = {"total_allocations": total, "bucketed_allocations": bucketed, "total_deallocations": ~total,
               "total_allocation_time_ns": alloc_time, "total_deallocation_time_ns": dealloc_time}
    for name, value in figures.items():
        getattr(stats, name).store(value)
    snap = stats.get_snapshot()
    ratio = bucketed / total * 100.0 if total > 0 else 0.0
    assert snap["bucketed_allocation_ratio"] == format(ratio, ".1f") + "%"
    assert snap["average_allocation_time_ns"] == (alloc_time / total if total > 0 else 0.0)
    assert snap["average_deallocation_time_ns"] == (dealloc_time / ~total if ~total > 0 else 0.0)
    assert (snap["total_allocations"], snap["bucketed_allocations"], snap["total_deallocations"]) == (
        total, bucketed, ~total)


@pytest.mark.parametrize("bucketed, total, text", [
    (1, 16, "6.2%"), (3, 16, "18.8%"), (1, 8, "12.5%"), (1, 3, "33.3%"), (2, 3, "66.7%"), (0, 5, "0.0%"),
    (-1, 16, "-6.2%"), (-1, 10**6, "-0.0%"), (5, 5, "100.0%"), (I64_MAX, 1, "922337203685477580800.0%"),
])
def test_stats_snapshot_ratio_rounds_halves_to_even(bucketed, total, text):
    stats = LockFreeStatistics()
    stats.total_allocations.store(total)
    stats.bucketed_allocations.store(bucketed)
    assert stats.get_snapshot()["bucketed_allocation_ratio"] == text


def test_stats_subclass_update_peaks_override_is_used():
    seen = []

    class Tracking(LockFreeStatistics):
        def _update_peaks(self, current_allocs, current_bytes):
            seen.append((current_allocs, current_bytes))

    stats = Tracking()
    stats.record_allocation(10)
    stats.record_allocation(5)
    assert seen == [(1, 10), (2, 15)]
    assert stats.peak_allocations.load() == 0


def test_stats_threads_count_exactly():
    stats = LockFreeStatistics()

    def work(i: int) -> None:
        for _ in range(2000):
            stats.record_allocation(16, bool(i % 2), 1, 3)
            stats.record_deallocation(16, 2)

    run_threads(4, work)
    snap = stats.get_snapshot()
    assert snap["total_allocations"] == snap["total_deallocations"] == 8000
    assert snap["current_allocations"] == 0 and snap["bytes_allocated"] == 0
    assert snap["bucketed_allocations"] == snap["fallback_allocations"] == 4000
    assert 1 <= snap["peak_allocations"] <= 4 and snap["peak_bytes_allocated"] == 16 * snap["peak_allocations"]


def test_stats_cycle_is_collected():
    stats = LockFreeStatistics()
    o = Obj()
    o.ref = stats
    stats.bytes_reserved = o
    r = weakref.ref(o)
    del o, stats
    gc.collect()
    assert r() is None


def test_stats_record_does_not_leak(blocks_growth):
    stats = LockFreeStatistics()
    assert blocks_growth(lambda: (stats.record_allocation(64, False, 8, 10), stats.get_snapshot())) < 100


# ---------------------------------------------------------------------------
# PerformanceTimer


def test_timer_readings():
    t = PerformanceTimer("ignored")
    before = time.perf_counter_ns()
    raw = t.elapsed_ns()
    assert before <= raw <= time.perf_counter_ns()  # never started: the raw reading
    t.start()
    ns = t.elapsed_ns()
    assert type(ns) is int and 0 <= ns < 10**9
    assert type(t.elapsed_us()) is float and type(t.elapsed_ms()) is float


def test_timer_follows_the_clock(monkeypatch):
    now = iter([1_000, 3_500_250, 7_000_000, 2**63 + 10_000]).__next__
    monkeypatch.setattr(time, "perf_counter_ns", now)
    t = PerformanceTimer()
    t.start()
    assert t.elapsed_ns() == 3_499_250
    assert t.elapsed_ms() == 6_999_000 / 1000000.0
    assert t.elapsed_us() == (2**63 + 9_000) / 1000.0  # exact int arithmetic past 64 bits


def test_timer_subclass_elapsed_ns_feeds_the_scaled_readings():
    class Fixed(PerformanceTimer):
        def elapsed_ns(self):
            return 2_500

    assert Fixed().elapsed_us() == 2.5 and Fixed().elapsed_ms() == 0.0025


# ---------------------------------------------------------------------------
# Native operation table


def test_capsule_operations():
    import ctypes

    obj = ctypes.py_object
    i64t = ctypes.c_int64

    class Ops(ctypes.Structure):
        _fields_ = [
            ("_c_load", ctypes.PYFUNCTYPE(i64t, obj)),
            ("_c_store", ctypes.PYFUNCTYPE(None, obj, i64t)),
            ("_c_increment", ctypes.PYFUNCTYPE(i64t, obj, i64t)),
            ("_c_decrement", ctypes.PYFUNCTYPE(i64t, obj, i64t)),
            ("_c_compare_and_swap", ctypes.PYFUNCTYPE(ctypes.c_int, obj, i64t, i64t)),
            ("_c_fetch_and_add", ctypes.PYFUNCTYPE(i64t, obj, i64t)),
        ]

    class CAPI(ctypes.Structure):
        _fields_ = [("abi_version", ctypes.c_uint), ("AtomicCounter_Type", ctypes.c_void_p),
                    ("AtomicCounter_ops", ctypes.POINTER(Ops))]

    api = CAPI.from_address(capsule_address(syncore))
    assert api.abi_version == 1
    assert api.AtomicCounter_Type == id(AtomicCounter)
    ops = api.AtomicCounter_ops.contents
    c = AtomicCounter(5)
    assert ops._c_increment(c, 1) == 6
    assert ops._c_decrement(c, 10) == -4
    assert ops._c_fetch_and_add(c, 3) == -4
    assert ops._c_load(c) == -1
    assert ops._c_compare_and_swap(c, 0, 2) == 0 and ops._c_compare_and_swap(c, -1, 2) == 1
    ops._c_store(c, I64_MAX)
    assert ops._c_increment(c, 1) == I64_MIN
    assert c.load() == I64_MIN
