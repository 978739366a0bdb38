"""Benchmarks of velmora.jit.tierwise: the three calls on the compiler's dispatch path, and the shared policy."""

from __future__ import annotations

import threading
from typing import Any

from harness import Case, print_against_floor, time_stmt

from tests.models import tierwise as pure_tierwise


def _store():
    """A store whose get_metrics hands back a stored FunctionMetrics: "hot" has
    reached its threshold and was compiled 3 times (so update keeps moving it)."""
    from velmora.jit.statvault import Statvault

    store = Statvault()
    for _ in range(150):
        store.record_call("hot")
    for speedup in (3.0, 2.5, 4.0):
        store.record_compile("hot", speedup)
    return store


def _env() -> dict[str, Any]:
    from velmora.jit import tierwise

    native = tierwise.Tierwise()
    python = pure_tierwise.Tierwise()
    native.update("tracked", _One())
    python.update("tracked", _One())
    tierwise.get_tierwise()  # the shared policy exists: the call that follows only hands it out
    return {"native": native, "python": python, "store": _store(), "get_tierwise": tierwise.get_tierwise,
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
         max_floor_ratio=1.3),
    Case("get_threshold (tracked id)", 'native.get_threshold("tracked")', 'python.get_threshold("tracked")', 1,
         _env, max_floor_ratio=1.3),
    Case("should_compile (stored FunctionMetrics)", 'native.should_compile("hot", store)',
         'python.should_compile("hot", store)', 2, _env, min_speedup=8.0),
    Case("update (stored FunctionMetrics)", 'native.update("hot", store)', 'python.update("hot", store)', 2, _env,
         min_speedup=8.0),
    Case("get_tierwise (shared policy exists)", "get_tierwise()", "pure_get_tierwise()", 0, _env,
         min_speedup=1.0),
]


def _required_work_env() -> dict[str, Any]:
    """The operations a decision and an update cannot do without: the clock, the
    policy's threading.Lock, the store's Python get_metrics and logger.debug."""
    import time

    from velmora.jit import tierwise

    env = _env()
    lock = threading.Lock()
    env.update(_clock=time.time, _acquire=lock.acquire, _release=lock.release, _get=env["store"].get_metrics,
               _debug=tierwise.logger.debug, _msg="Updated threshold for hot: 10 -> 10 (speedup: 3.17x)")
    return env


_REQUIRED = {
    "should_compile": ["_clock()", "_acquire(); _release()", '_get("hot")'],
    "update": ["_acquire(); _release()", '_get("hot")', "_debug(_msg)"],
}


def extra(quick: bool = False) -> None:
    """The calls that should_compile and update cannot do without, each timed as
    a Python statement (its call included), beside the two methods.

    should_compile must read the clock, take and release the policy's
    threading.Lock (whose acquire also reads the monotonic clock on CPython
    3.13) and call the store's get_metrics, a Python method; update must take
    the lock, call the store and hand its line to logger.debug, which runs two
    Python frames even when debug lines are dropped. The plain-Python policy
    makes the same calls, so their cost bounds the speed-up of any native
    implementation."""
    env = _required_work_env()
    number, repeat = (2000, 3) if quick else (20000, 7)
    for name, parts in _REQUIRED.items():
        timed = {stmt: time_stmt(stmt, env, number=number, repeat=repeat) for stmt in parts}
        together = time_stmt("; ".join(parts), env, number=number, repeat=repeat)
        native = time_stmt(f'native.{name}("hot", store)', env, number=number, repeat=repeat)
        python = time_stmt(f'python.{name}("hot", store)', env, number=number, repeat=repeat)
        pieces = ", ".join(f"{stmt} {ns:.1f}" for stmt, ns in timed.items())
        print(f"{name} needs {pieces} ns; all of them {together:.1f} ns; native {native:.1f} ns, "
              f"plain Python {python:.1f} ns")
    # get_threshold is a method: its call looks the method up on the object,
    # and its answer is a dict lookup. The same two steps, done by the
    # interpreter's own dict through its C method get(), show what part of
    # the ratio to the floor (a bare builtin function) any method of this
    # shape pays.
    print_against_floor("get_threshold taken apart", {
        'native.get_threshold("f")': 'native.get_threshold("f")',
        'a dict lookup through a C method, d.get("f")': 'd.get("f")',
    }, 1, {**env, "d": {"tracked": 7}}, number=number, repeat=repeat)
