"""Benchmarks of velmora.memory.syncore against lock-guarded pure Python."""

from __future__ import annotations

import threading
import time
from typing import Any

from harness import Case, print_result_bound

from tests.models import syncore as pure_syncore
from velmora.memory import syncore


def _env() -> dict[str, Any]:
    stats = syncore.LockFreeStatistics()
    pstats = pure_syncore.LockedStatistics()
    for s in (stats, pstats):  # figures that give the ratio and both averages something to compute
        s.record_allocation(64, True, 8, 300)
        s.record_allocation(128, False, 0, 200)
        s.record_allocation(32, True, 0, 100)
    return {
        "c": syncore.AtomicCounter(0),
        "pc": pure_syncore.LockedCounter(0),
        "s": syncore.LockFreeStack(),
        "ps": pure_syncore.LockedStack(),
        "stats": stats,
        "pstats": pstats,
    }


CASES = [
    Case("AtomicCounter.increment()", "c.increment()", "pc.increment()", arity=0, env=_env,
         max_floor_ratio=4, min_speedup=4),
    Case("AtomicCounter.increment(5)", "c.increment(5)", "pc.increment(5)", arity=1, env=_env,
         notes="argument path; no target of its own"),
    Case("AtomicCounter.load()", "c.load()", "pc.load()", arity=0, env=_env, max_floor_ratio=4, min_speedup=4),
    Case("LockFreeStack push + pop", "s.push(1); s.pop()", "ps.push(1); ps.pop()", env=_env, min_speedup=3),
    Case("LockFreeStatistics.record_allocation", "stats.record_allocation(64, True, 8, 100)",
         "pstats.record_allocation(64, True, 8, 100)", arity=4, env=_env, min_speedup=3),
    Case("LockFreeStatistics.get_snapshot()", "stats.get_snapshot()", "pstats.get_snapshot()", arity=0, env=_env,
         min_speedup=4),
]


def _threaded(counter: Any, threads: int, per_thread: int) -> float:
    """Seconds for `threads` threads each incrementing `counter` `per_thread` times."""
    start = threading.Barrier(threads + 1)

    def work() -> None:
        inc = counter.increment
        start.wait()
        for _ in range(per_thread):
            inc()

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    elapsed = time.perf_counter() - t0
    assert counter.load() == threads * per_thread
    return elapsed


_SNAPSHOT_LITERAL = (
    '{"total_allocations": t, "total_deallocations": t, "current_allocations": t, "bytes_allocated": t, '
    '"bytes_reserved": t, "peak_allocations": t, "peak_bytes_allocated": t, "bucketed_allocations": t, '
    '"fallback_allocations": t, "bucketed_allocation_ratio": f"{r:.1f}%", "alignment_padding_bytes": t, '
    '"average_allocation_time_ns": a / 3, "average_deallocation_time_ns": a / 3, "allocation_mode": mode}'
)


def extra(quick: bool = False) -> None:
    # The snapshot alone: its dict built by the interpreter's own dict display
    # from values at hand, the ratio text and the two averages included.
    env = {**_env(), "t": 12345, "r": 62.5, "a": 1000.0, "mode": "lock-free atomics"}
    print_result_bound("get_snapshot: its dict", _SNAPSHOT_LITERAL, "stats.get_snapshot()", "pstats.get_snapshot()",
                       env, 2000 if quick else 20000, 3 if quick else 7)
    threads, per_thread = 4, (20_000 if quick else 100_000)
    runs = 1 if quick else 5
    native = min(_threaded(syncore.AtomicCounter(0), threads, per_thread) for _ in range(runs))
    python = min(_threaded(pure_syncore.LockedCounter(0), threads, per_thread) for _ in range(runs))
    print(f"{threads} threads x {per_thread} increments: AtomicCounter {native * 1e3:.1f} ms, "
          f"lock-guarded Python counter {python * 1e3:.1f} ms, speedup {python / native:.2f}")
