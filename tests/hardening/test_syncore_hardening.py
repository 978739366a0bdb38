"""Hardening of velmora.memory.syncore: hostile arguments, threads, leaks."""

from __future__ import annotations

import threading

import pytest

from tests.hardening.conftest import RSS_BOUND_KIB, outcome
from velmora.memory import syncore
from velmora.memory.syncore import (
    AtomicCounter,
    AtomicCounterWrapper,
    AtomicPointer,
    LockFreeStack,
    LockFreeStatistics,
    PerformanceTimer,
)

COUNTER_METHODS = {
    "store": [1],
    "increment": [1],
    "decrement": [1],
    "compare_and_swap": [0, 1],
    "fetch_and_add": [1],
}


# ---------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize("cls", [AtomicCounter, AtomicCounterWrapper])
def test_counters_survive_the_sweep_and_fail_without_change(hostile_sweep, hostile, cls):
    hostile_sweep(cls, [1])
    c = cls(5)
    for name, good in COUNTER_METHODS.items():
        hostile_sweep(getattr(c, name), good)
    c.store(5)
    for name, good in COUNTER_METHODS.items():
        for pos in range(len(good)):
            args = list(good)
            args[pos] = hostile
            try:
                getattr(c, name)(*args)
            except Exception:  # noqa: BLE001 - a failed call must change nothing
                assert c.load() == 5
            c.store(5)


def test_pointer_stack_timer_survive_the_sweep(hostile_sweep):
    p = AtomicPointer()
    hostile_sweep(AtomicPointer, [1])
    hostile_sweep(p.store, [1])
    hostile_sweep(p.compare_and_swap, [None, 1])
    s = LockFreeStack()
    hostile_sweep(s.push, [1])
    n = s.size()
    assert n > 0
    popped = [s.pop() for _ in range(n)]
    assert s.is_empty() and s.size() == 0 and s.pop() is None
    assert len(popped) == n
    t = PerformanceTimer(1, x=2)
    for method in (t.start, t.elapsed_ns, t.elapsed_us, t.elapsed_ms, p.load, p.get_version, s.pop, s.size):
        with pytest.raises(TypeError):
            method(1)
        with pytest.raises(TypeError):
            method(x=1)


def test_statistics_survive_the_sweep(hostile_sweep):
    st = LockFreeStatistics()
    hostile_sweep(st.record_allocation, [64, True, 1, 1])
    hostile_sweep(st.record_deallocation, [64, 1])
    hostile_sweep(st._update_peaks, [1, 2])
    # Overflowing sizes stop a record part-way (earlier steps stay, as
    # documented), so only the figures that every record reaches are compared.
    snap = st.get_snapshot()
    assert snap["total_allocations"] >= snap["bucketed_allocations"] + snap["fallback_allocations"]


def test_statistics_conversion_failures_change_nothing(hostile):
    calls = [
        lambda st: st.record_allocation(hostile),
        lambda st: st.record_allocation(64, True, hostile),
        lambda st: st.record_allocation(64, True, 1, hostile),
        lambda st: st.record_deallocation(hostile),
        lambda st: st.record_deallocation(64, hostile),
        lambda st: st._update_peaks(hostile, 1),
    ]
    for call in calls:
        st = LockFreeStatistics()
        try:
            call(st)
        except OverflowError:
            continue  # may come from a counter's own range check: earlier steps stay, as documented
        except Exception:  # noqa: BLE001 - conversions fail before any figure moves
            assert st.get_snapshot() == LockFreeStatistics().get_snapshot()


@pytest.mark.parametrize("field", ["total_allocations", "bytes_allocated", "peak_allocations",
                                   "alignment_padding_bytes", "total_deallocation_time_ns"])
def test_statistics_figures_replaced_by_hostile_objects(hostile, field):
    st = LockFreeStatistics()
    setattr(st, field, hostile)
    for call in (
        lambda: st.record_allocation(64, False, 8, 100),
        lambda: st.record_deallocation(64, 100),
        lambda: st._update_peaks(3, 4),
        st.get_snapshot,
        st.reset,
    ):
        try:
            call()
        except Exception:  # noqa: BLE001 - any Python exception is acceptable
            pass
    assert getattr(st, field) is hostile
    delattr(st, field)
    assert getattr(st, field) is None


def test_figure_whose_store_resets_again_fails_instead_of_hanging():
    st = LockFreeStatistics()

    class Reentrant:
        def __init__(self):
            self.seen = None

        def store(self, value):
            try:
                st.reset()
            except RuntimeError as exc:
                self.seen = exc
                raise

    figure = Reentrant()
    st.bytes_reserved = figure
    st.record_allocation(64)
    with pytest.raises(RuntimeError, match="called back"):
        st.reset()
    assert isinstance(figure.seen, RuntimeError)
    # The figures before it were zeroed, and the lock is free again.
    assert st.total_allocations.load() == 0
    st.bytes_reserved = AtomicCounter(7)
    st.reset()
    assert st.bytes_reserved.load() == 0


def test_figures_that_swap_each_other_while_recording():
    st = LockFreeStatistics()
    spare = AtomicCounter(100)

    class Swapping:
        def increment(self, delta=1):
            st.current_allocations = spare  # replaced while the record runs
            st.bytes_allocated = None
            return 0

    st.total_allocations = Swapping()
    with pytest.raises(AttributeError):
        st.record_allocation(64)
    assert st.current_allocations.load() == 101


def test_pointer_displaced_object_finalizer_may_use_the_pointer():
    p = AtomicPointer()
    seen = []

    class Finalized:
        def __del__(self):
            seen.append((p.load(), p.get_version()))
            p.compare_and_swap(None, "after")

    p.store(Finalized())
    p.store(None)
    assert seen == [(None, 2)]
    assert p.load() == "after" and p.get_version() == 3


def test_stack_finalizers_may_use_the_stack():
    s = LockFreeStack()

    class Finalized:
        def __del__(self):
            s.push("from finalizer")

    s.push(Finalized())
    s.pop()
    assert s.pop() == "from finalizer"
    other = LockFreeStack()

    class Moving:
        def __del__(self):
            other.push(self)  # resurrected into another stack while this one dies

    s.push(Moving())
    s.push(Moving())
    del s
    assert other.size() == 2


@pytest.mark.parametrize("kind", ["stack", "pointer", "statistics", "stack subclass"])
def test_deeply_nested_objects_are_destroyed_without_overflowing_the_stack(kind):
    class SubStack(LockFreeStack):
        pass

    def wrap(inner):
        if kind == "pointer":
            return AtomicPointer(inner)
        if kind == "statistics":
            outer = LockFreeStatistics()
            outer.bytes_reserved = inner
            return outer
        outer = (SubStack if kind == "stack subclass" else LockFreeStack)()
        outer.push(inner)
        return outer

    chain = None
    for _ in range(200_000):
        chain = wrap(chain)
    del chain  # a recursive release would overflow the C stack long before the end


# ---------------------------------------------------------------------------
# Threads


def test_counter_threads_mixed_operations_are_exact(run_threads):
    c = AtomicCounter()
    per_thread = 4000

    def work(k):
        for i in range(per_thread):
            c.increment(3)
            c.decrement()
            c.fetch_and_add(-1)
            while True:
                cur = c.load()
                if c.compare_and_swap(cur, cur + 2):
                    break

    run_threads(work)
    assert c.load() == 8 * per_thread * 3


def test_pointer_threads_count_every_swap(run_threads):
    p = AtomicPointer(0)
    per_thread = 1500

    def work(k):
        for i in range(per_thread):
            while True:
                cur = p.load()
                if p.compare_and_swap(cur, cur + 1):
                    break
            if i % 100 == 0:
                p.get_version()

    run_threads(work)
    assert p.load() == 8 * per_thread
    assert p.get_version() == 8 * per_thread


def test_stack_threads_hand_out_every_item_once(run_threads):
    s = LockFreeStack()
    per_thread = 3000
    popped = [[] for _ in range(8)]

    def work(k):
        for i in range(per_thread):
            s.push((k, i))
            if i % 3:
                item = s.pop()
                if item is not None:
                    popped[k].append(item)
            if i % 500 == 0:
                s.is_empty()
                assert s.size() >= 0

    run_threads(work)
    while not s.is_empty():
        popped[0].append(s.pop())
    assert s.size() == 0
    everything = sorted(x for lst in popped for x in lst)
    assert everything == sorted((k, i) for k in range(8) for i in range(per_thread))


def test_statistics_threads_count_exactly(run_threads):
    st = LockFreeStatistics()
    per_thread = 1500

    def work(k):
        for i in range(per_thread):
            st.record_allocation(64, i % 2 == 0, 8, 10)
            if i % 3 == 0:
                st.record_deallocation(64, 5)
            if i % 200 == 0:
                st.get_snapshot()

    run_threads(work)
    snap = st.get_snapshot()
    allocs, deallocs = 8 * per_thread, 8 * ((per_thread + 2) // 3)
    assert snap["total_allocations"] == allocs
    assert snap["total_deallocations"] == deallocs
    assert snap["current_allocations"] == allocs - deallocs
    assert snap["bytes_allocated"] == 64 * (allocs - deallocs)
    assert snap["bucketed_allocations"] == snap["fallback_allocations"] == allocs // 2
    assert snap["alignment_padding_bytes"] == 8 * allocs
    assert snap["average_allocation_time_ns"] == 10.0
    assert snap["average_deallocation_time_ns"] == 5.0
    assert allocs - deallocs <= snap["peak_allocations"] <= allocs
    assert 64 * (allocs - deallocs) <= snap["peak_bytes_allocated"] <= 64 * allocs


def test_statistics_reset_races_with_recording(run_threads):
    st = LockFreeStatistics()

    def work(k):
        for i in range(800):
            if k == 0 and i % 50 == 0:
                st.reset()
            else:
                st.record_allocation(16)
                st.record_deallocation(16)

    run_threads(work)
    snap = st.get_snapshot()
    # Each figure is exact on its own; only cross-figure sums may mix states.
    assert 0 <= snap["total_allocations"] <= 7 * 800
    assert snap["peak_allocations"] >= 0


# ---------------------------------------------------------------------------
# Leaks

def hot_and_error_paths():
    c = AtomicCounter()
    w = AtomicCounterWrapper()
    p = AtomicPointer()
    s = LockFreeStack()
    st = LockFreeStatistics()
    t = PerformanceTimer()
    item = object()

    def step():
        c.increment()
        c.compare_and_swap(1, 2)
        c.fetch_and_add(-1)
        w.increment(2.5)
        outcome(c.store, 2**63)
        outcome(c.increment, "x")
        outcome(w.store, "x")
        outcome(AtomicCounter, 2**64)
        p.store(item)
        p.compare_and_swap(item, None)
        p.compare_and_swap(item, item)
        p.load()
        s.push(item)
        s.push(None)
        s.pop()
        s.pop()
        s.pop()
        outcome(s.push)
        st.record_allocation(64, False, 8, 100)
        st.record_deallocation(64, 50)
        st.get_snapshot()
        outcome(st.record_allocation, "x")
        outcome(st.record_allocation, 1, True, 2**64)
        t.start()
        t.elapsed_us()
        outcome(t.elapsed_ms, 1)

    return step


def test_hot_and_error_paths_do_not_leak(blocks_growth):
    # A leak of one block per step would show as >= 1500.
    assert blocks_growth(hot_and_error_paths(), rounds=3, calls=500) < 500


def test_hot_and_error_paths_keep_memory_flat(rss_growth):
    assert rss_growth(hot_and_error_paths(), calls=2000) < RSS_BOUND_KIB


def test_module_threading_replaced_by_a_hostile_lock(monkeypatch):
    class HostileLock:
        def acquire(self):
            raise RuntimeError("no")

        def release(self):
            pass

    class FakeThreading:
        Lock = HostileLock

    monkeypatch.setattr(syncore, "threading", FakeThreading)
    p, s, st = AtomicPointer(1), LockFreeStack(), LockFreeStatistics()
    for call in (p.load, lambda: p.store(2), s.pop, lambda: s.push(1), s.is_empty, st.reset):
        with pytest.raises(RuntimeError, match="no"):
            call()
    assert s.size() == 0
