"""Fuzz the argument-conversion layer through conversion-heavy entry points.

Fuzzed Python values (ints of any size, floats, text, bytes, None, objects
with __index__/__int__/__float__) go in positionally and by keyword; only
TypeError, ValueError, OverflowError, ZeroDivisionError, IndexError (for
a counter id outside the aggregator) and MemoryError (for
allocators asked for more classes than memory holds) may come out, plus the
fuzzed objects' own exceptions.
"""

from __future__ import annotations

import math
import sys

import atheris

from velmora.gpu import devplan
from velmora.jit import tierwise
from velmora.memory import fitindex, slabkit, syncore
from velmora.monitoring import tallyhub

ALLOWED = (TypeError, ValueError, OverflowError, ZeroDivisionError)


class Own(Exception):
    """Raised by the fuzzed objects themselves."""


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        if self.v is None:
            raise Own
        return self.v


class Int:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        if self.v is None:
            raise Own
        return self.v


class Float:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        if self.v is None:
            raise Own
        return self.v


class IntSub(int):
    pass


def value(fdp: atheris.FuzzedDataProvider):
    kind = fdp.ConsumeIntInRange(0, 13)
    bits = fdp.ConsumeIntInRange(0, 130)
    n = fdp.ConsumeIntInRange(-(2**bits), 2**bits)
    if kind == 0:
        return n
    if kind == 1:
        return fdp.ConsumeRegularFloat()
    if kind == 2:
        return fdp.PickValueInList([math.nan, math.inf, -math.inf, -0.0, 5e-324, 1e308])
    if kind == 3:
        return fdp.ConsumeUnicodeNoSurrogates(8)
    if kind == 4:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 20))
    if kind == 5:
        return None
    if kind == 6:
        return Index(n if fdp.ConsumeBool() else None)
    if kind == 7:
        return Int(n if fdp.ConsumeBool() else None)
    if kind == 8:
        return Float(fdp.ConsumeRegularFloat() if fdp.ConsumeBool() else None)
    if kind == 9:
        return IntSub(n)
    if kind == 10:
        return bool(n & 1)
    if kind == 11:
        return Index(fdp.ConsumeRegularFloat())  # __index__ returning a non-int
    if kind == 12:
        return fdp.ConsumeIntInRange(-300, 5000)  # the common small range
    return object()


COUNTER = syncore.AtomicCounter()
TREE = fitindex.FastRedBlackTree()
BUCKETS = slabkit.FastBucketAllocator()
HEADER = slabkit.FastSlabHeaderOps(1, 8)
STATS = slabkit.FastStatsCollector()
AGG = tallyhub.CounterAggregator(16)

ALLOCATOR_PARAMS = ("bucket_size_step", "small_block_max", "medium_block_max")


def bounded_allocator(*args, **kwargs):
    """FastBucketAllocator, except for limits that would file hundreds of
    thousands of classes: a legal request, but one that only measures how
    fast the machine fills its memory."""
    given = dict(zip(ALLOCATOR_PARAMS, args), **kwargs)
    try:
        step, small, medium = (int(given.get(n, d)) for n, d in zip(ALLOCATOR_PARAMS, (8, 256, 4096)))
    except Exception:  # noqa: BLE001 - the real call reports it
        pass
    else:
        if step > 0 and max(small, 0) // step + max(medium - small, 0) // step > 200_000:
            return None
    return slabkit.FastBucketAllocator(*args, **kwargs)


# (callable, parameter names, required count)
TARGETS = [
    (slabkit.fast_align_size, ("size", "alignment"), 2),
    (slabkit.fast_get_bucket_size, ("size", "step"), 1),
    (slabkit.fast_can_fit_aligned, ("block_offset", "block_size", "alloc_size", "alignment"), 4),
    (slabkit.fast_bitmap_operations, ("bitmap", "index", "operation"), 3),
    (bounded_allocator, ALLOCATOR_PARAMS, 0),
    (slabkit.FastSlabHeaderOps, ("size_class_index", "objects_per_slab"), 2),
    (BUCKETS.add_to_bucket, ("offset", "size"), 2),
    (BUCKETS.remove_from_bucket, ("size",), 1),
    (BUCKETS.find_best_fit_bucket, ("size", "alignment"), 2),
    (HEADER.py_allocate_object_at, ("object_index",), 1),
    (HEADER.py_is_object_free, ("object_index",), 1),
    (STATS.py_record_allocation, ("size", "padding", "is_bucketed"), 3),
    (syncore.AtomicCounter, ("initial_value",), 0),
    (COUNTER.increment, ("delta",), 0),
    (COUNTER.compare_and_swap, ("expected", "new_value"), 2),
    (COUNTER.fetch_and_add, ("delta",), 1),
    (fitindex.FastRedBlackTree, ("sample_rate",), 0),
    (TREE.insert, ("size", "block"), 2),
    (TREE.find_best_fit, ("size", "alignment"), 1),
    (TREE.remove_ge, ("size",), 1),
    (AGG.update, ("counter_id", "value"), 2),
    (tierwise.PolicyConfig,
     ("initial_threshold", "min_threshold", "max_threshold", "learning_rate", "target_speedup"), 0),
    (devplan.calculate_safe_limit, ("available_bytes", "headroom_ratio"), 2),
]


def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    fn, names, required = TARGETS[fdp.ConsumeIntInRange(0, len(TARGETS) - 1)]
    count = fdp.ConsumeIntInRange(required, len(names))
    values = [value(fdp) for _ in range(count)]
    split = fdp.ConsumeIntInRange(0, count)
    args, kwargs = values[:split], dict(zip(names[split:count], values[split:]))
    try:
        fn(*args, **kwargs)
    except (*ALLOWED, Own):
        pass
    except IndexError:
        if fn != AGG.update:  # a counter id outside the aggregator
            raise
    except MemoryError:
        if fn is not bounded_allocator:
            raise
    if len(TREE) > 10000:
        TREE.clear()


if __name__ == "__main__":
    import atheris, sys  # noqa: E401,F811
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
