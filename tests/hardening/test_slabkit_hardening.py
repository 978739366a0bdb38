"""Hardening of velmora.memory.slabkit: hostile arguments, threads, leaks."""

from __future__ import annotations

import sys

import pytest

from tests.hardening.conftest import RSS_BOUND_KIB, Boom, outcome
from velmora.memory import slabkit
from velmora.memory.slabkit import FastBucketAllocator, FastSlabHeaderOps, FastStatsCollector


class Calls:
    """An integer whose conversion runs `action` first (once)."""

    def __init__(self, action, value=64):
        self.action, self.value = action, value

    def __index__(self):
        action, self.action = self.action, None
        if action is not None:
            action()
        return self.value


def drain(allocator, size):
    out = []
    while (off := allocator.remove_from_bucket(size)) is not None:
        out.append(off)
    return out


# ---------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize(
    "fn, good",
    [
        (slabkit.fast_align_size, [24, 8]),
        (slabkit.fast_get_bucket_size, [24, 8]),
        (slabkit.fast_can_fit_aligned, [0, 64, 16, 8]),
        (slabkit.fast_bitmap_operations, [5, 3, "set"]),
        (FastSlabHeaderOps, [1, 8]),
        (FastBucketAllocator, [8, 256, 4096]),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_module_functions_and_constructors_survive_the_sweep(hostile_sweep, fn, good):
    hostile_sweep(fn, good)


def test_allocator_methods_survive_the_sweep(hostile_sweep):
    a = FastBucketAllocator()
    hostile_sweep(a.add_to_bucket, [0, 64])
    hostile_sweep(a.remove_from_bucket, [64])
    hostile_sweep(a.find_best_fit_bucket, [64, 8])
    # Whatever was filed along the way is still handed out sanely.
    for off in drain(a, 64):
        assert isinstance(off, int)


def test_header_and_collector_methods_survive_the_sweep(hostile_sweep):
    h = FastSlabHeaderOps(1, 8)
    hostile_sweep(h.unpack_header, [FastSlabHeaderOps(2, 4).pack_header()])
    for method in (h.py_is_object_free, h.py_allocate_object_at, h.py_deallocate_object_at):
        hostile_sweep(method, [3])
    assert len(h.pack_header()) == 16
    c = FastStatsCollector()
    hostile_sweep(c.py_record_allocation, [64, 0, True])
    stats = c.get_stats()
    assert stats["bucketed_allocations"] + stats["fallback_allocations"] == stats["total_allocations"]


@pytest.mark.parametrize(
    "limits",
    [(8, 256, 2**31), (1, 2**40, 0), (8, 2**63 - 1, 2**63 - 1), (8, -(2**62), 4096)],
)
def test_allocator_refuses_more_classes_than_memory_at_once(limits):
    # Every size class is created up front; limits that ask for billions of
    # classes fail immediately instead of exhausting the machine first.
    with pytest.raises(MemoryError, match="size classes"):
        FastBucketAllocator(*limits)


@pytest.mark.parametrize("limit", ["RLIMIT_AS", "RLIMIT_DATA"])
def test_allocator_class_guard_heeds_the_process_limits(run_child, limit):
    """Under an address-space or data limit far below physical memory, a
    class count that fits the machine but not the limit fails at once,
    before the process has grown."""
    run_child(f"""
        import resource
        from velmora.memory.slabkit import FastBucketAllocator
        page = resource.getpagesize()
        statm = [int(v) * page for v in open("/proc/self/statm").read().split()]
        used = statm[0] if {limit!r} == "RLIMIT_AS" else statm[5]
        room = 1400 << 20
        resource.setrlimit(resource.{limit}, (used + room, used + room))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            FastBucketAllocator(1, 0, 50_000_000)  # about 7 GB of classes
        except MemoryError as exc:
            assert "size classes" in str(exc)
        else:
            raise AssertionError("no MemoryError")
        assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 << 10  # KiB
        assert FastBucketAllocator(1, 0, 1_000_000).remove_from_bucket(8) is None  # within the limit
    """)


@pytest.mark.parametrize("cls", ["FastBucketAllocator", "FastStatsCollector"])
def test_construction_code_cannot_reach_a_half_built_object(run_child, cls):
    """The module's `threading` runs Python code while the object is made;
    that code looks for the object under construction and uses it."""
    run_child(f"""
        import gc, threading, types
        from velmora.memory import slabkit
        cls = getattr(slabkit, {cls!r})
        calls = {{"add_to_bucket": (0, 64), "remove_from_bucket": (64,), "find_best_fit_bucket": (64, 8),
                 "_init_buckets": (), "py_record_allocation": (64, 0, True), "py_record_deallocation": (),
                 "get_stats": (), "reset_stats": ()}}

        def lock():
            for obj in gc.get_objects():
                if type(obj) is cls:
                    for name, args in calls.items():
                        if hasattr(obj, name):
                            getattr(obj, name)(*args)
            return threading.Lock()

        slabkit.threading = types.SimpleNamespace(Lock=lock)
        keep = [cls() for _ in range(3)]
        assert keep[0].get_stats() if cls is slabkit.FastStatsCollector else keep[0].add_to_bucket(0, 64)
    """)


def fresh_objects():
    a = FastBucketAllocator()
    a.add_to_bucket(100, 64)
    h = FastSlabHeaderOps(3, 32)
    h.py_allocate_object_at(1)
    c = FastStatsCollector()
    c.py_record_allocation(64, 8, True)
    return a, h, c


def state_of(a, h, c):
    return drain(a, 64), h.pack_header(), c.get_stats()


FAILING_CALLS = {
    "add_offset": lambda a, h, c, v: a.add_to_bucket(v, 64),
    "add_size": lambda a, h, c, v: a.add_to_bucket(7, v),
    "remove": lambda a, h, c, v: a.remove_from_bucket(v),
    "fit_size": lambda a, h, c, v: a.find_best_fit_bucket(v, 8),
    "fit_alignment": lambda a, h, c, v: a.find_best_fit_bucket(64, v),
    "unpack": lambda a, h, c, v: h.unpack_header(v),
    "allocate": lambda a, h, c, v: h.py_allocate_object_at(v),
    "deallocate": lambda a, h, c, v: h.py_deallocate_object_at(v),
    "record_size": lambda a, h, c, v: c.py_record_allocation(v, 0, True),
    "record_padding": lambda a, h, c, v: c.py_record_allocation(64, v, True),
    "record_bucketed": lambda a, h, c, v: c.py_record_allocation(64, 0, v),
}


@pytest.mark.parametrize("call", FAILING_CALLS.values(), ids=FAILING_CALLS.keys())
def test_failed_calls_leave_every_object_unchanged(hostile, call):
    objects = fresh_objects()
    expected = state_of(*fresh_objects())
    try:
        call(*objects, hostile)
    except Exception:  # noqa: BLE001 - only the state after a failure matters here
        assert state_of(*objects) == expected


def test_raising_truth_value_counts_nothing():
    class RaisingBool:
        def __bool__(self):
            raise Boom

    c = FastStatsCollector()
    with pytest.raises(Boom):
        c.py_record_allocation(64, 8, RaisingBool())
    assert c.get_stats()["total_allocations"] == 0
    assert c.get_stats()["alignment_padding_bytes"] == 0


def test_conversions_that_use_the_same_object_meanwhile():
    a = FastBucketAllocator()
    a.add_to_bucket(1, 64)
    # The offset's conversion takes the filed block first; the call then files its own.
    assert a.add_to_bucket(Calls(lambda: a.remove_from_bucket(64), 5), 64) is True
    assert drain(a, 64) == [5]
    a.add_to_bucket(9, 64)
    assert a.find_best_fit_bucket(Calls(lambda: a._init_buckets(), 64), 8) is None

    h = FastSlabHeaderOps(1, 8)
    data = FastSlabHeaderOps(2, 4).pack_header()
    h.py_allocate_object_at(Calls(lambda: h.unpack_header(data), 0))
    assert h.py_find_free_object() == 1  # loaded 0b1111, then object 0 taken

    c = FastStatsCollector()
    c.py_record_allocation(Calls(c.reset_stats, 64), Calls(lambda: c.py_record_allocation(1, 1, False), 2), True)
    assert c.get_stats()["total_allocations"] == 2
    assert c.get_stats()["alignment_padding_bytes"] == 3


def test_subclass_init_buckets_that_raises_or_files_early():
    class Failing(FastBucketAllocator):
        def _init_buckets(self):
            raise Boom

    with pytest.raises(Boom):
        Failing()

    class Early(FastBucketAllocator):
        def _init_buckets(self):
            super()._init_buckets()
            self.add_to_bucket(8, 8)

    assert Early().remove_from_bucket(8) == 8


def test_operator_replaced_by_something_hostile(monkeypatch):
    class Weird:
        @staticmethod
        def index(v):
            return "not a number"

    monkeypatch.setattr(slabkit, "operator", Weird)
    for call in (
        lambda: slabkit.fast_align_size(1.5, 8),
        lambda: slabkit.fast_get_bucket_size(1.5),
        lambda: slabkit.fast_can_fit_aligned(1.5, 1, 1, 1),
    ):
        with pytest.raises(TypeError):
            call()
    monkeypatch.setattr(slabkit, "operator", None)
    with pytest.raises(AttributeError):
        slabkit.fast_align_size(1.5, 8)
    assert slabkit.fast_align_size(9, 8) == 16  # exact ints need no conversion


def test_keyword_binding_through_the_constructors():
    assert FastBucketAllocator(**{"medium_block_max": 64}).remove_from_bucket(64) is None
    with pytest.raises(TypeError, match="multiple values"):
        FastBucketAllocator(8, **{"bucket_size_step": 8})
    with pytest.raises(TypeError, match="positional"):
        FastBucketAllocator(1, 2, 3, 4, **{"x": 1})
    with pytest.raises(TypeError, match="unexpected keyword"):
        FastSlabHeaderOps(1, 8, **{f"k{i}": i for i in range(50)})


# ---------------------------------------------------------------------------
# Threads


def test_allocator_threads_account_for_every_offset(run_threads):
    a = FastBucketAllocator()
    sizes = (8, 64, 256, 4096)
    per_thread = 1500
    taken = [[] for _ in range(8)]

    def work(k):
        for i in range(per_thread):
            size = sizes[i % 4]
            off = (k * per_thread + i) * 8192
            assert a.add_to_bucket(off, size)
            op = (i + k) % 3
            if op == 0:
                got = a.remove_from_bucket(size)
            elif op == 1:
                got = a.find_best_fit_bucket(size // 2 + 1, 8)
            else:
                got = a.find_best_fit_bucket(size, 4096)
            if got is not None:
                taken[k].append(got)

    run_threads(work)
    left = [off for size in sizes for off in drain(a, size)]
    everything = sorted(left + [o for lst in taken for o in lst])
    assert everything == [i * 8192 for i in range(8 * per_thread)]


def test_stats_collector_threads_count_exactly(run_threads):
    c = FastStatsCollector()
    per_thread = 3000
    bad = []

    def work(k):
        for i in range(per_thread):
            c.py_record_allocation(i, k, i % 4 == 0)
            if i % 2:
                c.py_record_deallocation()
            if i % 100 == 0:
                s = c.get_stats()
                if s["bucketed_allocations"] + s["fallback_allocations"] != s["total_allocations"]:
                    bad.append(s)

    run_threads(work)
    s = c.get_stats()
    assert not bad
    assert s["total_allocations"] == 8 * per_thread
    assert s["bucketed_allocations"] == 8 * (per_thread // 4)
    assert s["fallback_allocations"] == 8 * per_thread - 8 * (per_thread // 4)
    assert s["total_deallocations"] == 8 * (per_thread // 2)
    assert s["alignment_padding_bytes"] == per_thread * sum(range(8))
    assert s["bucketed_allocation_ratio"] == "25.0%"


# ---------------------------------------------------------------------------
# Leaks

def hot_and_error_paths():
    a = FastBucketAllocator()
    h = FastSlabHeaderOps(1, 8)
    good = h.pack_header()
    corrupt = bytes([good[0] ^ 1]) + good[1:]
    c = FastStatsCollector()
    slabkit.logger.disabled = True  # the corruption warning would otherwise fill the log

    def step():
        slabkit.fast_align_size(100, 64)
        slabkit.fast_align_size(2**64 + 1, 2**64)
        slabkit.fast_get_bucket_size(2**70)
        slabkit.fast_can_fit_aligned(2**63, 100, 1, 8)
        slabkit.fast_bitmap_operations(2**64 - 1, 63, "clear")
        outcome(slabkit.fast_align_size, 10, 3)
        outcome(slabkit.fast_get_bucket_size, 5, 0)
        outcome(slabkit.fast_bitmap_operations, 1, 1, "toggle")
        outcome(slabkit.fast_bitmap_operations, -1, 1, "set")
        outcome(slabkit.fast_bitmap_operations, 1, 1, b"set")
        a.add_to_bucket(2**40, 64)
        a.find_best_fit_bucket(64, 8)
        a.add_to_bucket(8, 24)
        a.find_best_fit_bucket(24, 16)
        a.remove_from_bucket(24)
        outcome(a.add_to_bucket, "x", 8)
        outcome(a.remove_from_bucket, 2**64)
        outcome(FastBucketAllocator, 0)
        outcome(FastBucketAllocator, 8, 256, 2**40)
        h.py_allocate_object_at(3)
        h.py_deallocate_object_at(3)
        h.unpack_header(h.pack_header())
        h.unpack_header(corrupt)
        outcome(h.unpack_header, b"short")
        outcome(h.unpack_header, None)
        outcome(h.py_is_object_free, 2**40)
        outcome(FastSlabHeaderOps, 1, -1)
        c.py_record_allocation(2**40, -3, True)
        c.get_stats()
        outcome(c.py_record_allocation, 2**63, 0, True)
        outcome(c.py_record_allocation, 1, 2**31, True)
        outcome(c.get_stats, 1)

    return step


def test_hot_and_error_paths_do_not_leak(blocks_growth):
    step = hot_and_error_paths()
    try:
        # A leak of one block per step would show as >= 1500.
        assert blocks_growth(step, rounds=3, calls=500) < 500
    finally:
        slabkit.logger.disabled = False


def test_hot_and_error_paths_keep_memory_flat(rss_growth):
    step = hot_and_error_paths()
    try:
        assert rss_growth(step, calls=2000) < RSS_BOUND_KIB
    finally:
        slabkit.logger.disabled = False


def test_objects_are_freed_with_their_last_reference():
    before = sys.getallocatedblocks()
    for _ in range(2000):
        a = FastBucketAllocator(8, 64, 128)
        a.add_to_bucket(0, 64)
        FastSlabHeaderOps(1, 64)
        FastStatsCollector().get_stats()
    del a
    assert sys.getallocatedblocks() - before < 200
