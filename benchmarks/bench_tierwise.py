"""Benchmarks of velmora.jit.tierwise: the three calls on the compiler's dispatch path, and the shared policy."""

from __future__ import annotations

import threading
from typing import Any

from harness import Case

import pure_tierwise


def _env() -> dict[str, Any]:
    from velmora.jit import tierwise
    from velmora.jit.statvault import Statvault

    # A store whose get_metrics hands back a stored FunctionMetrics: "hot" has
    # reached its threshold and was compiled 3 times (so update keeps moving it).
    store = Statvault()
    for _ in range(150):
        store.record_call("hot")
    for speedup in (3.0, 2.5, 4.0):
        store.record_compile("hot", speedup)
    native = tierwise.Tierwise()
    python = pure_tierwise.Tierwise()
    native.update("tracked", _One())
    python.update("tracked", _One())
    tierwise.get_tierwise()  # the shared policy exists: the call that follows only hands it out
    return {"native": native, "python": python, "store": store, "get_tierwise": tierwise.get_tierwise,
            "pure_get_tierwise": _pure_shared()}


def _pure_shared():
    """The shared policy in plain Python: a module lock guarding one slot."""
    lock = threading.Lock()
    slot: list[Any] = [pure_tierwise.Tierwise()]

    def get_tierwise() -> Any:
        with lock:
            if slot[0] is None:
                slot[0] = pure_tierwise.Tierwise()
            return slot[0]

    return get_tierwise


class _One:
    """A store with one compiled function, used to give "tracked" an entry."""

    def get_metrics(self, func_id):
        from velmora.jit.tierwise import FunctionMetrics

        return FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0)


CASES = [
    Case("get_threshold (untracked id)", 'native.get_threshold("f")', 'python.get_threshold("f")', 1, _env,
         max_floor_ratio=2.0),
    Case("get_threshold (tracked id)", 'native.get_threshold("tracked")', 'python.get_threshold("tracked")', 1,
         _env, max_floor_ratio=2.0),
    Case("should_compile (stored FunctionMetrics)", 'native.should_compile("hot", store)',
         'python.should_compile("hot", store)', 2, _env, min_speedup=3.0),
    Case("update (stored FunctionMetrics)", 'native.update("hot", store)', 'python.update("hot", store)', 2, _env,
         min_speedup=3.0),
    Case("get_tierwise (shared policy exists)", "get_tierwise()", "pure_get_tierwise()", 0, _env,
         min_speedup=1.0),
]
