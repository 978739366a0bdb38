"""The interpreter exits cleanly while daemon threads are inside native calls.

Some interpreters end a daemon thread that tries to take the interpreter lock
back during finalisation by unwinding its stack (pthread_exit); the native
frames on that stack must let the unwind pass. Each case runs in a child
that starts daemon threads looping over one call and exits under them.
"""

from __future__ import annotations

import sys

import pytest

PRELUDE = """
import threading, time
from velmora.memory.blockrec import Blockrec

class Idx:
    # A number whose conversion runs Python code (and so may switch threads).
    def __init__(self, value):
        self.value = value
    def __index__(self):
        time.sleep(0)
        return self.value
    def __float__(self):
        time.sleep(0)
        return float(self.value)

def loop(call):
    def run():
        while True:
            call()
    return run
"""

# module: (setup, call looped by the daemon threads)
CASES = {
    "slabkit": ("from velmora.memory import slabkit", "slabkit.fast_align_size(Idx(1000), 64)"),
    "syncore": ("from velmora.memory.syncore import AtomicCounter\nc = AtomicCounter(0)", "c.increment()"),
    "fitindex-search": (
        "from velmora.memory.fitindex import FastRedBlackTree\n"
        "t = FastRedBlackTree(0)\n"
        "for i in range(100000): t.insert(i + 1, i)",
        "t.insert(*t.remove_ge(5))",
    ),
    "fitindex-eq": (
        "from velmora.memory.fitindex import FastRedBlackTree\n"
        "class Slow:\n"
        "    def __eq__(self, other):\n"
        "        time.sleep(0)\n"
        "        return False\n"
        "    __hash__ = object.__hash__\n"
        "t = FastRedBlackTree(0)\n"
        "for i in range(50): t.insert(8, Slow())",
        "t.delete(8, 'absent')",
    ),
    "tierwise": (
        "from velmora.jit import tierwise\n"
        "class Store:\n"
        "    def get_metrics(self, func_id):\n"
        "        time.sleep(0)\n"
        "        return tierwise.create_function_metrics(Idx(5), 0, 1.0)\n"
        "store = Store()",
        "tierwise.get_tierwise().should_compile('f', store)",
    ),
    "devplan": ("from velmora.gpu import devplan", "devplan.estimate_allocation_bytes((Idx(10), Idx(4)), Idx(8))"),
    "hostprobe": ("from velmora.native import hostprobe", "hostprobe.detect_physical_cores()"),
    "jobscore": ("from velmora.plugins.analyzer import jobscore", "jobscore.estimate_gpu_speedup(Idx(3), Idx(2), True)"),
    "tunegate": ("from velmora.plugins.analyzer import tunegate",
                 "tunegate.detect_memory_pressure(Idx(3), Idx(4), Idx(1))"),
    "tallyhub": ("from velmora.monitoring.tallyhub import CounterAggregator\nagg = CounterAggregator(8)",
                 "agg.update(Idx(3), Idx(2))"),
}


# Calls that let go of the interpreter lock on every call. A debug build of the
# interpreter can abort at exit when a daemon thread takes the lock back after
# the interpreter's memory was freed (its own consistency assertion reads the
# freed thread state); three daemon threads looping over os.lseek() abort the
# same way, so the interpreter, not the call, decides these rows there.
RELEASES_LOCK_EACH_CALL = {"syncore", "fitindex-search"}


@pytest.mark.parametrize("case", CASES)
def test_exit_with_daemon_threads_inside_native_calls(run_child, case):
    if case in RELEASES_LOCK_EACH_CALL and hasattr(sys, "gettotalrefcount"):
        pytest.skip("a debug interpreter's own assertion fails at exit when a daemon thread takes the "
                    "interpreter lock back after finalisation (os.lseek in the same loop aborts too)")
    setup, call = CASES[case]
    code = PRELUDE + setup + f"""
{call}  # the call works before the threads start
for _ in range(3):
    threading.Thread(target=loop(lambda: {call}), daemon=True).start()
time.sleep(0.2)
"""
    for _ in range(3):
        run_child(code, timeout=60)
