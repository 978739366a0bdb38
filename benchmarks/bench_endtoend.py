"""End-to-end: event streams recorded from real Python work (see
endtoend_traces.py), replayed through the native modules and through the
plain-Python models (``tests/models/<module>.py``) in one process.

- (a) The allocation trace, through a memory pool's road: the size class of
  each block (slabkit's size arithmetic), a free block of that class from
  slabkit's bucket allocator or the free-block index of fitindex for blocks
  above the largest class, and every allocation and free recorded in
  slabkit's and syncore's statistics and in a tallyhub counter per size class.
- (b) The call trace, through the just-in-time layer's calling cycle: each call
  recorded in the package's metrics store, should_compile asked, and on a yes
  the compilation recorded and update called.
- (c) jobscore's analysis of every function of every source file of the
  standard library: indicator and framework scores, normalisation, the GPU and
  parallelisation estimates and the workload pattern.

Each figure is the median of several runs, native and plain Python taken in
turn, in CPU time of the benchmarking thread, as milliseconds per million
events (an event: an allocation or a free; a call; a function analysed). Both
replays must reach the same results, which is checked.
"""

from __future__ import annotations

import array
import collections
import statistics
import time
from types import SimpleNamespace
from typing import Any, Callable

import endtoend_traces as traces
from tests.models import fitindex as pure_fitindex
from tests.models import jobscore as pure_jobscore
from tests.models import slabkit as pure_slabkit
from tests.models import syncore as pure_syncore
from tests.models import tallyhub as pure_tallyhub
from tests.models import tierwise as pure_tierwise

CASES: list = []

# Blocks up to this size are served from size classes; larger ones from the free-block index.
LARGEST_CLASS = 512
LARGE_ALIGNMENT = 64
LARGE_COUNTER = 999  # the tallyhub counter of blocks above the largest class


# ---------------------------------------------------------------------------
# The two sets of modules


class _PureCollector(pure_slabkit.StatsCollector):
    """The plain-Python collector, with the deallocation count the pool records."""

    if not hasattr(pure_slabkit.StatsCollector, "py_record_deallocation"):
        def py_record_deallocation(self) -> None:
            with self.lock:
                self.dealloc += 1


class _PureStatistics(pure_syncore.LockedStatistics):
    """The plain-Python statistics, with the deallocation side the pool records."""

    if not hasattr(pure_syncore.LockedStatistics, "record_deallocation"):
        def record_deallocation(self, size: int, time_ns: int = 0) -> None:
            with self._lock:
                self.total_deallocations += 1
                self.current_allocations -= 1
                self.bytes_allocated -= size
                if time_ns > 0:
                    self.total_deallocation_time_ns += time_ns


def _free_block_index() -> Callable[[], Any]:
    try:
        import sortedcontainers  # noqa: F401
    except ImportError:
        return pure_fitindex.BisectFitIndex
    return pure_fitindex.SortedDictFitIndex


def _native_kit() -> SimpleNamespace:
    from velmora.jit import tierwise
    from velmora.memory import fitindex, slabkit, syncore
    from velmora.monitoring import tallyhub
    from velmora.plugins.analyzer import jobscore

    return SimpleNamespace(
        label="native",
        bucket_size=slabkit.fast_get_bucket_size, align=slabkit.fast_align_size,
        buckets=lambda: slabkit.FastBucketAllocator(8, 256, LARGEST_CLASS),
        collector=slabkit.FastStatsCollector, statistics=syncore.LockFreeStatistics,
        counters=lambda: tallyhub.CounterAggregator(1000), index=fitindex.FastRedBlackTree,
        policy=tierwise.Tierwise, jobscore=jobscore,
    )


def _pure_kit() -> SimpleNamespace:
    return SimpleNamespace(
        label="plain Python",
        bucket_size=pure_slabkit.fast_get_bucket_size, align=pure_slabkit.fast_align_size,
        buckets=lambda: pure_slabkit.BucketAllocator(8, 256, LARGEST_CLASS),
        collector=_PureCollector, statistics=_PureStatistics,
        counters=lambda: pure_tallyhub.PureAggregator(1000), index=_free_block_index(),
        policy=pure_tierwise.Tierwise, jobscore=pure_jobscore,
    )


# ---------------------------------------------------------------------------
# (a) the allocation trace


def replay_allocations(events: array.array, kit: SimpleNamespace) -> tuple:
    """A pool serving the trace: size classes for small blocks (a freed block
    goes back to its class's free list, an allocation takes the newest one),
    the free-block index (best fit, whole blocks) for larger ones, and fresh
    space at the end of the pool when neither has a block. Returns the pool's
    final size and the statistics, for comparing two replays."""
    bucket_size, align = kit.bucket_size, kit.align
    buckets, collector, stats, counters, index = (kit.buckets(), kit.collector(), kit.statistics(),
                                                  kit.counters(), kit.index())
    take, give = buckets.remove_from_bucket, buckets.add_to_bucket
    take_large, give_large = index.remove_ge, index.insert
    record, record_free = collector.py_record_allocation, collector.py_record_deallocation
    stats_alloc, stats_free = stats.record_allocation, stats.record_deallocation
    count = counters.update
    offsets = array.array("q")
    spans = array.array("q")  # a block's size class, or minus its size for a block of the index
    top = 0
    for v in events:
        if v >= 0:
            cls = bucket_size(v or 1)
            if cls <= LARGEST_CLASS:
                off = take(cls)
                bucketed = off is not None
                if not bucketed:
                    off, top = top, top + cls
                spans.append(cls)
                padding = cls - v
                count(cls >> 3, v)
            else:
                need = align(v, LARGE_ALIGNMENT)
                got, off = take_large(need)
                if off is None:
                    got, off, top = need, top, top + need
                bucketed = False
                spans.append(-got)
                padding = got - v
                count(LARGE_COUNTER, v)
            offsets.append(off)
            record(v, padding, bucketed)
            stats_alloc(v, bucketed, padding, 0)
        else:
            block = -v - 1
            span, off = spans[block], offsets[block]
            if span > 0:
                give(off, span)
            else:
                give_large(-span, off)
            record_free()
            stats_free(abs(span), 0)
    summary = collector.get_stats()
    snapshot = stats.get_snapshot()
    return (top, summary["bucketed_allocations"], summary["total_deallocations"], snapshot["current_allocations"],
            snapshot["peak_bytes_allocated"], counters.get_stats(1)["count"])


# ---------------------------------------------------------------------------
# (b) the call trace


def replay_calls(names: list[str], calls: array.array, speedups: list[float], kit: SimpleNamespace | None) -> int:
    """The calling cycle over the trace (indexes into `names`): record the
    call, ask should_compile, and when told to, record a compilation with the
    function's speed-up and call update. With no kit only the calls are
    recorded (the store's share). Returns the number of compilations."""
    from velmora.jit.statvault import Statvault

    store = Statvault()
    record_call, record_compile = store.record_call, store.record_compile
    if kit is None:
        for i in calls:
            record_call(names[i])
        return 0
    policy = kit.policy()
    decide, adapt = policy.should_compile, policy.update
    compiled = 0
    for i in calls:
        func_id = names[i]
        record_call(func_id)
        if decide(func_id, store):
            record_compile(func_id, speedups[i])
            adapt(func_id, store)
            compiled += 1
    return compiled


# ---------------------------------------------------------------------------
# (c) jobscore over the standard library


def score_functions(functions: list[tuple[str, str]], js: Any) -> collections.Counter:
    """The workload analyser's pipeline for each function; returns how often
    each workload pattern was chosen."""
    patterns: collections.Counter = collections.Counter()
    for name, code in functions:
        numpy_score, pandas_score, sklearn_score = js.score_framework_patterns(code)
        cpu, memory, parallel, gpu_ops, large, embarrassing, sequential = js.score_indicators(code, name)
        cpu_i, memory_i, parallel_i, gpu_i, large_i = js.normalize_scores(cpu, memory, parallel, gpu_ops, large)
        suitability = js.calculate_gpu_suitability(gpu_i, large_i, cpu_i, True, "8.6")
        js.estimate_gpu_speedup(gpu_i, large_i, True)
        potential = js.calculate_parallelization_potential(parallel_i, embarrassing, sequential, 0.0)
        patterns[js.determine_workload_pattern(cpu_i, memory_i, potential, suitability, gpu_i, numpy_score,
                                               pandas_score, sklearn_score, sequential, embarrassing,
                                               0.7, 0.7, 0.6, 0.5, 0.5, 0.5, True)] += 1
    return patterns


# ---------------------------------------------------------------------------


def _timed(fn: Callable[[], Any]) -> tuple[float, Any]:
    start = time.thread_time()
    result = fn()
    return time.thread_time() - start, result


def _compare(name: str, events: int, runs: int, work: dict[str, Callable[[], Any]], detail: str) -> bool:
    """Runs each of `work` in turn, `runs` times over, and prints the medians
    in ms per million events; the first two (native, plain Python) must give
    the same result (returns whether they did). A third entry is the share of
    the work that is neither's: the shares above it are printed as well."""
    times: dict[str, list[float]] = {label: [] for label in work}
    results: dict[str, Any] = {}
    for _ in range(runs):
        for label, fn in work.items():
            seconds, results[label] = _timed(fn)
            times[label].append(seconds)
    per_million = {label: statistics.median(t) * 1e9 / events for label, t in times.items()}
    native, python = list(work)[:2]
    agree = "" if results[native] == results[python] else "  RESULTS DIFFER"
    line = (f"{name} ({detail}): native {per_million[native]:,.0f}, plain Python {per_million[python]:,.0f} ms "
            f"per million events ({per_million[python] / per_million[native]:.2f}x)")
    if len(work) > 2:
        base_label = list(work)[2]
        base = per_million[base_label]
        own_native, own_python = per_million[native] - base, per_million[python] - base
        line += (f"; {base_label} {base:,.0f}, so the share above it: native {own_native:,.0f}, plain Python "
                 f"{own_python:,.0f} ({own_python / own_native:.2f}x)")
    print(line + agree, flush=True)
    return not agree


def extra(quick: bool = False) -> list[str]:
    """Prints the three replays; returns those whose native and plain-Python
    results differed, as missed targets."""
    try:
        native = _native_kit()
    except ImportError as exc:
        print(f"end-to-end replays skipped: they need every native module ({exc})")
        return []
    pure = _pure_kit()
    runs = 1 if quick else 3
    print("end-to-end replays of recorded work, ms per million events (median of "
          f"{runs}, native and plain Python in turn, thread CPU time)")
    differed = []

    events = traces.allocation_trace()
    if quick:
        events = events[:100_000]
    frees = sum(1 for v in events if v < 0)
    same = _compare("(a) allocation trace", len(events), runs, {
        "native": lambda: replay_allocations(events, native),
        "pure": lambda: replay_allocations(events, pure),
    }, f"{len(events) - frees:,} allocations and {frees:,} frees of an ast and json job; "
       f"free-block index: {pure.index.__name__}")
    differed += [] if same else ["(a) allocation trace: native and plain-Python results differ"]

    names, calls = traces.call_trace()
    if quick:
        calls = calls[:100_000]
    speedups = [traces.speedup_of(n) for n in names]
    same = _compare("(b) call trace", len(calls), runs, {
        "native": lambda: replay_calls(names, calls, speedups, native),
        "pure": lambda: replay_calls(names, calls, speedups, pure),
        "recording the calls alone": lambda: replay_calls(names, calls, speedups, None),
    }, f"{len(calls):,} calls of {len(set(calls)):,} functions of an unparse-and-tidy program, "
       "through Statvault and Tierwise")
    differed += [] if same else ["(b) call trace: native and plain-Python results differ"]

    functions = traces.stdlib_functions()
    if quick:
        functions = functions[::20]
    same = _compare("(c) jobscore", len(functions), runs, {
        "native": lambda: score_functions(functions, native.jobscore),
        "pure": lambda: score_functions(functions, pure.jobscore),
    }, f"{len(functions):,} functions of the standard library, "
       f"{sum(len(code) for _, code in functions) / 1e6:.1f} MB of source")
    differed += [] if same else ["(c) jobscore: native and plain-Python results differ"]
    return differed
