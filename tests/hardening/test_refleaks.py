"""Reference counts of every public callable of the nine native modules.

On a debug build of the interpreter, in the manner of CPython's own -R runs:
each callable is called in batches after a warm-up, on its hot path and on an
error path, and the interpreter's total reference count must not grow from
batch to batch. Release builds have no such count; there the hardening tests of
each module check the interpreter's allocated blocks instead.
"""

from __future__ import annotations

import functools
import gc
import importlib
import logging
import re
import sys
import types
import warnings
from typing import Any, Callable, NamedTuple

import pytest

import velmora
from velmora.gpu import devplan
from velmora.jit import tierwise
from velmora.memory import fitindex, slabkit, syncore
from velmora.memory.blockrec import Blockrec
from velmora.monitoring import tallyhub
from velmora.native import hostprobe
from velmora.plugins.analyzer import jobscore, tunegate

DEBUG_BUILD = hasattr(sys, "gettotalrefcount")


class Case(NamedTuple):
    """One row: `name` is "module.Type.member" or "module.function"; `good` are
    arguments of the hot path, `bad` arguments that make the call fail (None:
    the callable has no such path). `patches` are (target, name, value) set for
    the measurement, to reach paths that only a broken environment takes."""

    name: str
    call: Callable[..., Any]
    good: tuple | None
    bad: tuple | None
    patches: tuple = ()


def attribute(obj, name):
    """Assign to an attribute and read it back: the setter's conversion and the
    getter in one call."""

    def set_and_get(value):
        setattr(obj, name, value)
        return getattr(obj, name)

    return set_and_get


def cycled(do, undo):
    """`do` followed by `undo`, so that a call that stores something (a push, an
    insert) leaves the object as it found it."""

    def call(*args):
        result = do(*args)
        undo()
        return result

    return call


def pickling(name, obj):
    """Rows of the pickling methods, which refuse for every native type."""
    return [Case(f"{name}.__reduce__", obj.__reduce__, None, ()),
            Case(f"{name}.__setstate__", obj.__setstate__, None, ({},))]


# ---------------------------------------------------------------------------
# Objects the methods run on. Each keeps a fixed size across calls: whatever a
# hot path adds, the same row takes away again.

BUCKETS = slabkit.FastBucketAllocator()
HEADER = slabkit.FastSlabHeaderOps(1, 8)
GOOD_HEADER = HEADER.pack_header()
SLAB_STATS = slabkit.FastStatsCollector()

COUNTER = syncore.AtomicCounter(5)
POINTER = syncore.AtomicPointer()
WRAPPER = syncore.AtomicCounterWrapper(5)
STACK = syncore.LockFreeStack()
LF_STATS = syncore.LockFreeStatistics()
LF_FIELDS = syncore.LockFreeStatistics()  # its counters are swapped by the attribute rows
TIMER = syncore.PerformanceTimer()
TIMER.start()

TREE = fitindex.FastRedBlackTree(3)
BLOCK = Blockrec(0, 64)
for size in (16, 64, 256, 4096):
    TREE.insert(size, Blockrec(size, size))

CONFIG = tierwise.PolicyConfig()
METRICS = tierwise.FunctionMetrics(call_count=500, compile_count=2, avg_speedup=1.5)
POLICY = tierwise.Tierwise()


class Store:
    """A metrics store answering with one record, or raising."""

    def __init__(self, record=None, error=None):
        self.record = record
        self.error = error

    def get_metrics(self, func_id):
        if self.error is not None:
            # A new exception each time: raising one instance again would
            # chain every earlier traceback to it.
            raise self.error("no metrics")
        return self.record


class BadConfig:
    """A duck-typed configuration that the policy refuses."""

    min_threshold = 0


BAD_CONFIG = BadConfig()
STORE = Store(METRICS)
BROKEN_STORE = Store(error=LookupError)

AGGREGATOR = tallyhub.CounterAggregator(16)
AGGREGATOR.update(3, 1.5)


def samples(values, start=0.0):
    return [(start + i, float(v)) for i, v in enumerate(values)]


HISTORY = samples([100.0, 90.0, 80.0, 85.0, 70.0, 75.0, 60.0, 65.0, 50.0, 55.0, 40.0, 45.0])
BAD_HISTORY = HISTORY[:-1] + [(1.0, "x")]
PROFILES = [{"parallelization_potential": 0.1 * i, "cpu_intensity": 0.2, "memory_intensity": 0.05 * i}
            for i in range(6)]
WORKLOAD = (0.7, 0.2, 0.3, 0.6, 0.8, 0.1, 0.1, 0.1, 0, 0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, True)


class BrokenRegistry:
    """A GPU registry whose every question fails."""

    @classmethod
    def detect_available_backends(cls):
        raise RuntimeError("no driver")

    get_best_available = detect_available_backends


BROKEN_REGISTRY = types.ModuleType("velmora.gpu.accelreg")
BROKEN_REGISTRY.GPUAccelreg = BrokenRegistry


def failing_probe():
    raise RuntimeError("probe failed")


# ---------------------------------------------------------------------------
# The table

CASES = [
    # slabkit
    Case("slabkit.fast_align_size", slabkit.fast_align_size, (100, 64), (10, 3)),
    Case("slabkit.fast_get_bucket_size", slabkit.fast_get_bucket_size, (2**70, 8), (5, 0)),
    Case("slabkit.fast_bitmap_operations", slabkit.fast_bitmap_operations, (2**64 - 1, 63, "clear"), (1, 1, "toggle")),
    Case("slabkit.fast_can_fit_aligned", slabkit.fast_can_fit_aligned, (2**63, 100, 1, 8), (0, 100, 1, "x")),
    Case("slabkit.FastBucketAllocator", slabkit.FastBucketAllocator, (8, 256, 4096), (0,)),
    Case("slabkit.FastBucketAllocator._init_buckets", BUCKETS._init_buckets, (), (1,)),
    Case("slabkit.FastBucketAllocator.add_to_bucket",
         cycled(BUCKETS.add_to_bucket, lambda: BUCKETS.remove_from_bucket(64)), (2**40, 64), ("x", 8)),
    Case("slabkit.FastBucketAllocator.remove_from_bucket",
         cycled(BUCKETS.remove_from_bucket, lambda: BUCKETS.add_to_bucket(8, 24)), (24,), (2**64,)),
    Case("slabkit.FastBucketAllocator.find_best_fit_bucket", BUCKETS.find_best_fit_bucket, (24, 8), ("x", 8)),
    *pickling("slabkit.FastBucketAllocator", BUCKETS),
    Case("slabkit.FastSlabHeaderOps", slabkit.FastSlabHeaderOps, (1, 64), (1, -1)),
    Case("slabkit.FastSlabHeaderOps.pack_header", HEADER.pack_header, (), (1,)),
    Case("slabkit.FastSlabHeaderOps.unpack_header", HEADER.unpack_header, (GOOD_HEADER,), (b"short",)),
    Case("slabkit.FastSlabHeaderOps.py_is_object_free", HEADER.py_is_object_free, (3,), (2**40,)),
    Case("slabkit.FastSlabHeaderOps.py_find_free_object", HEADER.py_find_free_object, (), (1,)),
    Case("slabkit.FastSlabHeaderOps.py_allocate_object_at",
         cycled(HEADER.py_allocate_object_at, lambda: HEADER.py_deallocate_object_at(3)), (3,), (2**40,)),
    Case("slabkit.FastSlabHeaderOps.py_deallocate_object_at", HEADER.py_deallocate_object_at, (4,), ("x",)),
    *pickling("slabkit.FastSlabHeaderOps", HEADER),
    Case("slabkit.FastStatsCollector", slabkit.FastStatsCollector, (), (1,)),
    Case("slabkit.FastStatsCollector.py_record_allocation", SLAB_STATS.py_record_allocation, (2**40, 3, True),
         (2**63, 0, True)),
    Case("slabkit.FastStatsCollector.py_record_deallocation", SLAB_STATS.py_record_deallocation, (), (1,)),
    Case("slabkit.FastStatsCollector.get_stats", SLAB_STATS.get_stats, (), (1,)),
    Case("slabkit.FastStatsCollector.reset_stats", SLAB_STATS.reset_stats, (), (1,)),
    *pickling("slabkit.FastStatsCollector", SLAB_STATS),
    # syncore
    Case("syncore.AtomicCounter", syncore.AtomicCounter, (2**40,), (2**64,)),
    *[Case(f"syncore.AtomicCounter.{prefix}{name}", getattr(COUNTER, prefix + name), good, bad)
      for prefix in ("", "py_")
      for name, good, bad in (("load", (), (1,)), ("store", (7,), (2**63,)), ("increment", (1,), ("x",)),
                              ("decrement", (1,), ("x",)), ("compare_and_swap", (7, 7), (1, "x")),
                              ("fetch_and_add", (0,), (None,)))],
    *pickling("syncore.AtomicCounter", COUNTER),
    Case("syncore.AtomicPointer", syncore.AtomicPointer, (BLOCK,), (1, 2, 3)),
    Case("syncore.AtomicPointer.load", POINTER.load, (), (1,)),
    Case("syncore.AtomicPointer.store", POINTER.store, (BLOCK,), ()),
    Case("syncore.AtomicPointer.compare_and_swap", POINTER.compare_and_swap, (BLOCK, BLOCK), (BLOCK,)),
    Case("syncore.AtomicPointer.get_version", POINTER.get_version, (), (1,)),
    *pickling("syncore.AtomicPointer", POINTER),
    Case("syncore.AtomicCounterWrapper", syncore.AtomicCounterWrapper, (3,), ("x",)),
    *[Case(f"syncore.AtomicCounterWrapper.{name}", getattr(WRAPPER, name), good, bad)
      for name, good, bad in (("load", (), (1,)), ("store", (5,), (2**64,)), ("increment", (1,), ("x",)),
                              ("decrement", (1,), ("x",)), ("compare_and_swap", (5, 5), (1, "x")),
                              ("fetch_and_add", (0,), (None,)))],
    # The stack takes any arguments, so its constructor has no failing call.
    Case("syncore.LockFreeStack", syncore.LockFreeStack, (1,), None),
    Case("syncore.LockFreeStack.push", cycled(STACK.push, STACK.pop), (BLOCK,), ()),
    Case("syncore.LockFreeStack.pop", cycled(STACK.pop, lambda: STACK.push(BLOCK)), (), (1,)),
    Case("syncore.LockFreeStack.is_empty", STACK.is_empty, (), (1,)),
    Case("syncore.LockFreeStack.size", STACK.size, (), (1,)),
    *pickling("syncore.LockFreeStack", STACK),
    Case("syncore.LockFreeStatistics", syncore.LockFreeStatistics, (), None),
    *[Case(f"syncore.LockFreeStatistics.{prefix}record_allocation", getattr(LF_STATS, prefix + "record_allocation"),
           (64, False, 8, 100), ("x",)) for prefix in ("", "py_")],
    *[Case(f"syncore.LockFreeStatistics.{prefix}record_deallocation",
           getattr(LF_STATS, prefix + "record_deallocation"), (64, 50), (None,)) for prefix in ("", "py_")],
    Case("syncore.LockFreeStatistics._update_peaks", LF_STATS._update_peaks, (1, 64), ("x", 64)),
    Case("syncore.LockFreeStatistics.get_snapshot", LF_STATS.get_snapshot, (), (1,)),
    Case("syncore.LockFreeStatistics.reset", LF_STATS.reset, (), (1,)),
    *[Case(f"syncore.LockFreeStatistics.{name}", attribute(LF_FIELDS, name), (syncore.AtomicCounter(7),), None)
      for name in ("total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
                   "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
                   "fallback_allocations", "alignment_padding_bytes", "total_allocation_time_ns",
                   "total_deallocation_time_ns")],
    *pickling("syncore.LockFreeStatistics", LF_STATS),
    Case("syncore.PerformanceTimer", syncore.PerformanceTimer, (), None),
    Case("syncore.PerformanceTimer.start", TIMER.start, (), (1,)),
    Case("syncore.PerformanceTimer.elapsed_ns", TIMER.elapsed_ns, (), (1,)),
    Case("syncore.PerformanceTimer.elapsed_us", TIMER.elapsed_us, (), (1,)),
    Case("syncore.PerformanceTimer.elapsed_ms", TIMER.elapsed_ms, (), (1,)),
    *pickling("syncore.PerformanceTimer", TIMER),
    # fitindex
    Case("fitindex.FastRedBlackTree", fitindex.FastRedBlackTree, (10,), (-1,)),
    Case("fitindex.FastRedBlackTree._sanitize_size", fitindex.FastRedBlackTree._sanitize_size, (3.5,), ("x",)),
    Case("fitindex.FastRedBlackTree.insert", cycled(TREE.insert, lambda: TREE.delete(128, BLOCK)), (128, BLOCK),
         (2**64, BLOCK)),
    Case("fitindex.FastRedBlackTree.delete", cycled(TREE.delete, lambda: TREE.insert(64, BLOCK)), (64, BLOCK),
         (1,)),
    Case("fitindex.FastRedBlackTree.find_best_fit", TREE.find_best_fit, (100, 8), (1, -1)),
    Case("fitindex.FastRedBlackTree.find_all_exact", TREE.find_all_exact, (64,), ("x",)),
    Case("fitindex.FastRedBlackTree.remove_ge", cycled(TREE.remove_ge, lambda: TREE.insert(5000, BLOCK)), (4097,),
         ("x",)),
    Case("fitindex.FastRedBlackTree.clear", fitindex.FastRedBlackTree().clear, (), (1,)),
    Case("fitindex.FastRedBlackTree.size", TREE.size, (), (1,)),
    Case("fitindex.FastRedBlackTree.__len__", len, (TREE,), None),
    Case("fitindex.FastRedBlackTree.__bool__", bool, (TREE,), None),
    Case("fitindex.FastRedBlackTree.__repr__", repr, (TREE,), None),
    Case("fitindex.FastRedBlackTree.get_size_distribution", TREE.get_size_distribution, (), (1,)),
    Case("fitindex.FastRedBlackTree.get_stats", TREE.get_stats, (), (1,)),
    Case("fitindex.FastRedBlackTree.get_statistics", TREE.get_statistics, (), (1,)),
    Case("fitindex.FastRedBlackTree.reset_circuit_breaker", TREE.reset_circuit_breaker, (), (1,)),
    Case("fitindex.FastRedBlackTree.get_write_lock", TREE.get_write_lock, (), (1,)),
    Case("fitindex.FastRedBlackTree.read_lock_acquisitions", attribute(TREE, "read_lock_acquisitions"), (0,),
         ("x",)),
    *pickling("fitindex.FastRedBlackTree", TREE),
    # tierwise
    Case("tierwise.PolicyConfig", tierwise.PolicyConfig, (100, 10, 10000, 0.1, 2.0), (100, 0)),
    *[Case(f"tierwise.PolicyConfig.{name}", attribute(CONFIG, name), (good,), ("x",))
      for name, good in (("initial_threshold", 100), ("min_threshold", 10), ("max_threshold", 10000),
                         ("learning_rate", 0.1), ("target_speedup", 2.0))],
    *pickling("tierwise.PolicyConfig", CONFIG),
    Case("tierwise.FunctionMetrics", tierwise.FunctionMetrics, (5, 1, 1.5, 2.0, 0.5, 1.0), (-1,)),
    *[Case(f"tierwise.FunctionMetrics.{name}", attribute(METRICS, name), (good,), ("x",))
      for name, good in (("call_count", 500), ("compile_count", 2), ("avg_speedup", 1.5),
                         ("total_execution_time_ms", 3.0), ("last_compiled", 1.0), ("last_compile_time", 0.5))],
    *pickling("tierwise.FunctionMetrics", METRICS),
    Case("tierwise.Tierwise", tierwise.Tierwise, (CONFIG,), (BAD_CONFIG,)),
    Case("tierwise.Tierwise.config", functools.partial(getattr, POLICY), ("config",), None),
    Case("tierwise.Tierwise.config (assignment)", functools.partial(setattr, POLICY, "config"), None, (CONFIG,)),
    Case("tierwise.Tierwise.get_threshold", POLICY.get_threshold, ("f",), (42,)),
    Case("tierwise.Tierwise.should_compile", POLICY.should_compile, ("f", STORE), ("f", BROKEN_STORE)),
    Case("tierwise.Tierwise.update", POLICY.update, ("f", STORE), ("f", BROKEN_STORE)),
    Case("tierwise.Tierwise.get_statistics", POLICY.get_statistics, (), (1,)),
    *pickling("tierwise.Tierwise", POLICY),
    Case("tierwise.get_tierwise", tierwise.get_tierwise, (), (1,)),
    Case("tierwise.reset_tierwise", cycled(tierwise.reset_tierwise, tierwise.get_tierwise), (), (1,)),
    Case("tierwise.create_function_metrics", tierwise.create_function_metrics, (5, 1, 1.5), ("x",)),
    Case("tierwise.create_policy_config", tierwise.create_policy_config, (100, 10), ("100",)),
    # devplan
    Case("devplan.estimate_allocation_bytes", devplan.estimate_allocation_bytes, ((1024, 1024), 4, 1.5),
         ((1024, 1024), -4, 1.5)),
    Case("devplan.calculate_safe_limit", devplan.calculate_safe_limit, (1000, 0.2), (1000, "x")),
    Case("devplan.decide_allocation_strategy", devplan.decide_allocation_strategy, (2000, 1000, 0.2, True),
         (2000, "x", 0.2, True)),
    Case("devplan.compute_chunk_shapes", devplan.compute_chunk_shapes, ((10, 4), 8, 96), ((10, 4), 0, 96)),
    Case("devplan.compute_chunk_shapes (past 64 bits)", devplan.compute_chunk_shapes,
         ((2**70 + 5, 1), 1, 2**64 - 1), ((2**70, 1), 1, -(2**70))),
    Case("devplan.calculate_optimal_chunks", devplan.calculate_optimal_chunks, (10000, 1000, 0.2, 1, 1000),
         (10000, 1000, 0.2, "x")),
    Case("devplan.is_oom_error", devplan.is_oom_error, ("CUDA out of memory", "RuntimeError"), (1, "x")),
    Case("devplan.is_chunkable_operation", devplan.is_chunkable_operation, ("zeros",), (1,)),
    Case("devplan.score_gpu_suitability", devplan.score_gpu_suitability, (640, "zeros", 1000, 0.2),
         (640, 1, 1000, 0.2)),
    Case("devplan.calculate_memory_pressure", devplan.calculate_memory_pressure, (50, 200), (50, "x")),
    Case("devplan.recommend_headroom", devplan.recommend_headroom, (0.7, 0.5), ("x",)),
    # hostprobe: the probes take no arguments; their own error paths are taken
    # by a registry that fails and by a probe that raises.
    Case("hostprobe.detect_physical_cores", hostprobe.detect_physical_cores, (), (1,)),
    Case("hostprobe.detect_numa_nodes", hostprobe.detect_numa_nodes, (), (1,)),
    Case("hostprobe.detect_gpu_backends", hostprobe.detect_gpu_backends, (), (1,)),
    Case("hostprobe.detect_gpu_backends (failing registry)", hostprobe.detect_gpu_backends, (), None,
         ((sys.modules, "velmora.gpu.accelreg", BROKEN_REGISTRY),)),
    Case("hostprobe.detect_python_version", hostprobe.detect_python_version, (), (1,)),
    Case("hostprobe.detect_capabilities", hostprobe.detect_capabilities, (), (1,)),
    Case("hostprobe.detect_capabilities (failing probe)", hostprobe.detect_capabilities, (), None,
         ((hostprobe, "detect_python_version", failing_probe),)),
    # jobscore
    Case("jobscore.quick_framework_score", jobscore.quick_framework_score, ("x = np.dot(a, b)", "numpy"),
         (1, "numpy")),
    Case("jobscore.calculate_gpu_suitability", jobscore.calculate_gpu_suitability, (0.5, 0.5, 0.5, True, "8.6"),
         (0.5, 0.5, "x", True, "8.6")),
    Case("jobscore.estimate_gpu_speedup", jobscore.estimate_gpu_speedup, (0.9, 1.0, True), ("x", 1.0, True)),
    Case("jobscore.calculate_parallelization_potential", jobscore.calculate_parallelization_potential,
         (0.2, 1.0, 0.0, 0.5), (0.2, 1.0, 0.0, None)),
    Case("jobscore.score_indicators", jobscore.score_indicators, ("for i in range(n): s += a[i] * b[i]", "kernel"),
         (b"for", "kernel")),
    Case("jobscore.normalize_scores", jobscore.normalize_scores, (3, 2, 1, 7, 4), (3, 2, 1, 7, "x")),
    Case("jobscore.score_framework_patterns", jobscore.score_framework_patterns,
         ("df.groupby('k').agg(np.mean)",), (None,)),
    Case("jobscore.determine_workload_pattern", jobscore.determine_workload_pattern, WORKLOAD,
         ("x", *WORKLOAD[1:])),
    Case("jobscore.update_adaptive_threshold", jobscore.update_adaptive_threshold, (0.5, 0.9, 0.05, 0.1, 0.9),
         (0.5, 0.9, 0.05, 0.1, "x")),
    # tunegate
    Case("tunegate.detect_performance_degradation", tunegate.detect_performance_degradation,
         (HISTORY, 100.0, 0.1, 0.0), (BAD_HISTORY, 100.0, 0.1, 0.0)),
    Case("tunegate.calculate_performance_trend", tunegate.calculate_performance_trend, (HISTORY, 0.0),
         (BAD_HISTORY, 0.0)),
    Case("tunegate.detect_workload_characteristics_change", tunegate.detect_workload_characteristics_change,
         (PROFILES, 0.01), (PROFILES[:5] + [dict(PROFILES[0], cpu_intensity="x")], 0.01)),
    Case("tunegate.detect_dominant_pattern", tunegate.detect_dominant_pattern, (["a", "b", "c"] * 20, 60),
         (["a", 1], 5)),
    Case("tunegate.is_adaptation_beneficial", tunegate.is_adaptation_beneficial,
         ("arena", "slab", 0.9, 0.9, 0.5, 1, 1.1, 0.6), ("a", "b", 1.0, 1.0, 1.0, 2**40)),
    Case("tunegate.should_skip_adaptation", tunegate.should_skip_adaptation, (100.0, 105.0, 10.0),
         ("x", 1.0, 1.0)),
    Case("tunegate.detect_memory_pressure", tunegate.detect_memory_pressure, (85.0, 100.0, 0.8), (85.0, None)),
    Case("tunegate.detect_fragmentation_threshold", tunegate.detect_fragmentation_threshold, (0.5, 0.3),
         ("x", 0.3)),
    Case("tunegate.calculate_adaptation_urgency", tunegate.calculate_adaptation_urgency, (0.5, 0.5, 0.5, True),
         (0.5, "x", 0.5, True)),
    Case("tunegate.score_pool_recommendation", tunegate.score_pool_recommendation, (0.5, 0.5, 0.5, 0.5),
         (0.5, 0.5, [], 0.5)),
    Case("tunegate.predict_resource_requirements", tunegate.predict_resource_requirements, (HISTORY, 90.0),
         ([("t", 1)] * 12, 9.0)),
    # tallyhub
    Case("tallyhub.CounterAggregator", tallyhub.CounterAggregator, (64,), (-1,)),
    Case("tallyhub.CounterAggregator.update", AGGREGATOR.update, (5, 1.5), (16, 1.0)),
    Case("tallyhub.CounterAggregator.get_stats", AGGREGATOR.get_stats, (3,), (2**100,)),
    Case("tallyhub.CounterAggregator.reset", AGGREGATOR.reset, (9,), (-(10**5000),)),
    Case("tallyhub.CounterAggregator.reset_all", AGGREGATOR.reset_all, (), (1,)),
    Case("tallyhub.CounterAggregator.get_all_stats", AGGREGATOR.get_all_stats, (), (1,)),
    Case("tallyhub.CounterAggregator.__sizeof__", AGGREGATOR.__sizeof__, (), (1,)),
    *pickling("tallyhub.CounterAggregator", AGGREGATOR),
    Case("tallyhub.create_aggregator", tallyhub.create_aggregator, (3,), (-1,)),
]

PATHS = [(case, path) for case in CASES for path in ("hot", "error") if getattr(case, {"hot": "good",
                                                                                       "error": "bad"}[path]) is not None]


# ---------------------------------------------------------------------------
# Every public callable has a row


# Members every class has, which are not the module's own API.
NOT_API = {"__new__", "__init__", "__doc__", "__module__", "__qualname__", "__firstlineno__",
           "__static_attributes__", "__dict__", "__weakref__", "__annotations__", "__slots__"}


def public_callables():
    """Dotted names of every function, class, method and attribute of the native
    modules that a caller can reach."""
    names = set()
    for dotted in velmora.NATIVE_MODULES:
        mod = importlib.import_module(dotted)
        short = dotted.rsplit(".", 1)[1]
        for name, value in vars(mod).items():
            if name.startswith("_") or getattr(value, "__module__", None) != dotted:
                continue
            if isinstance(value, type):
                names.add(f"{short}.{name}")
                names.update(f"{short}.{name}.{member}" for member in vars(value) if member not in NOT_API)
            elif callable(value):
                names.add(f"{short}.{name}")
    return names


def test_every_public_callable_has_a_row():
    rows = {case.name.split(" (")[0] for case in CASES}
    assert public_callables() - rows == set()


def test_every_row_takes_the_path_it_names():
    # Checked on every build, so that the table stays honest where nothing is counted.
    wrong = []
    for case, path in PATHS:
        with patched(case.patches), quiet():
            try:
                case.call(*(case.good if path == "hot" else case.bad))
            except Exception as exc:  # noqa: BLE001 - each row fails in its own way
                if path == "hot":
                    wrong.append(f"{case.name}: hot path raised {exc!r}")
            else:
                if path == "error":
                    wrong.append(f"{case.name}: error path did not raise")
    assert not wrong, "\n".join(wrong)


# ---------------------------------------------------------------------------
# Reference counts


class patched:
    """Set (target, name, value) triples for the duration of a block."""

    _MISSING = object()

    def __init__(self, patches):
        self.patches = patches
        self.saved = []

    @staticmethod
    def _get(target, name, default):
        if isinstance(target, dict):
            return target.get(name, default)
        return getattr(target, name, default)

    @staticmethod
    def _set(target, name, value):
        if isinstance(target, dict):
            target[name] = value
        else:
            setattr(target, name, value)

    def __enter__(self):
        for target, name, value in self.patches:
            self.saved.append((target, name, self._get(target, name, self._MISSING)))
            self._set(target, name, value)
        return self

    def __exit__(self, *exc):
        for target, name, old in reversed(self.saved):
            if old is self._MISSING:
                if isinstance(target, dict):
                    del target[name]
                else:
                    delattr(target, name)
            else:
                self._set(target, name, old)
        self.saved.clear()


class quiet:
    """No log records and no warnings kept while counting: a test harness that
    stores them would grow with every call."""

    def __enter__(self):
        logging.disable(logging.CRITICAL)
        self.warnings = warnings.catch_warnings()
        self.warnings.__enter__()
        warnings.simplefilter("ignore")
        return self

    def __exit__(self, *exc):
        self.warnings.__exit__(*exc)
        logging.disable(logging.NOTSET)


def clear_caches():
    """What CPython's -R runs clear between rounds, then a full collection."""
    sys._clear_type_cache()
    clear_internal = getattr(sys, "_clear_internal_caches", None)
    if clear_internal is not None:
        clear_internal()
    re.purge()
    gc.collect()


def refcount_deltas(batch, warmups=3, rounds=4):
    """Growth of the interpreter's total reference count over each of `rounds`
    batches, after `warmups` batches that fill caches and free lists."""
    deltas = [0] * rounds
    for _ in range(warmups):
        batch()
    clear_caches()
    before = sys.gettotalrefcount()
    for i in range(rounds):
        batch()
        clear_caches()
        after = sys.gettotalrefcount()
        deltas[i] = after - before
        before = after
    return deltas


def batch_of(call, args, path, calls):
    if path == "hot":

        def batch():
            for _ in range(calls):
                call(*args)
    else:

        def batch():
            for _ in range(calls):
                try:
                    call(*args)
                except Exception:  # noqa: BLE001 - the error path is the point
                    pass

    return batch


@pytest.mark.skipif(not DEBUG_BUILD, reason="sys.gettotalrefcount() exists only on a debug build of the "
                                            "interpreter; release builds count allocated blocks instead")
@pytest.mark.parametrize("case, path", PATHS, ids=[f"{case.name}-{path}" for case, path in PATHS])
def test_reference_count_does_not_grow(case, path):
    args = case.good if path == "hot" else case.bad
    batch = batch_of(case.call, args, path, calls=20)
    with patched(case.patches), quiet():
        # Objects older than the test are left out of the collections below,
        # which keeps a full collection after every batch cheap.
        gc.collect()
        gc.freeze()
        try:
            deltas = refcount_deltas(batch)
        finally:
            gc.unfreeze()
    # As CPython's own check: a leak grows the count in every round; a cache
    # that fills once or a free list that settles does not.
    assert not all(d > 0 for d in deltas), f"{case.name} ({path}) leaks references: {deltas} per 20 calls"
