"""Running out of memory anywhere inside a call.

For every public callable of the nine native modules (the table of
test_refleaks), each of the first allocations of its hot path is made to fail
in turn with the interpreter's test hooks, once alone and once with every
later allocation failing too. The call must succeed or raise MemoryError;
afterwards no lock the object holds is left taken and the same call works
again. Each module is swept in a child interpreter, so a crash fails one test.
"""

from __future__ import annotations

import os

import pytest

try:
    import _testcapi
except ImportError:  # the release builds of some distributions leave it out
    _testcapi = None

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ["slabkit", "syncore", "fitindex", "tierwise", "devplan", "hostprobe", "jobscore", "tunegate", "tallyhub"]

SWEEP = """
import gc, logging, sys, threading, warnings
sys.path.insert(0, {here!r})
import _testcapi
import test_refleaks as table

logging.disable(logging.CRITICAL)
warnings.simplefilter("ignore")
lock_type = type(threading.Lock())
module_locks = [getattr(sys.modules["velmora.jit.tierwise"], "_policy_lock")]


def taken_locks(call):
    owner = getattr(call, "__self__", None)
    found = [o for o in gc.get_referents(owner) if type(o) is lock_type] if owner is not None else []
    return [lock for lock in found + module_locks if lock.locked()]


def allowed(exc):
    # A lock the module's threading makes reports its own allocation failure so.
    return type(exc) is MemoryError or (type(exc) is RuntimeError and str(exc) == "can't allocate lock")


def attempt(call, args, start, stop):
    # Kept small on purpose: entering an exception handler at a bytecode
    # offset above 256 allocates an int, which fails in the mode where every
    # later allocation fails, and the interpreter then enters it again forever.
    _testcapi.set_nomemory(start, stop)
    try:
        call(*args)
    except BaseException as exc:
        return exc
    finally:
        _testcapi.remove_mem_hooks()
    return None


{stand_ins}

problems = []
memory_errors = 0
for case in table.CASES:
    # Rows that patch in Python stand-ins (a probe that raises, a failing
    # registry) would test how the interpreter raises from Python code when
    # memory runs out, which some of its builds cannot do cleanly themselves.
    if not case.name.startswith({module!r} + ".") or case.good is None or case.patches:
        continue
    with table.patched(case.patches):
        for start in range(1, {depth} + 1):
            for stop in (start + 1, 0):
                outcome = attempt(case.call, case.good, start, stop)
                memory_errors += type(outcome) is MemoryError
                if outcome is not None and not allowed(outcome):
                    problems.append(f"{{case.name}} [{{start}}, {{stop}}]: {{type(outcome).__name__}}: {{outcome}}")
                if taken_locks(case.call):
                    problems.append(f"{{case.name}} [{{start}}, {{stop}}]: a lock was left taken")
                    for lock in taken_locks(case.call):
                        lock.release()
                try:
                    case.call(*case.good)
                except Exception as exc:
                    problems.append(f"{{case.name}} [{{start}}, {{stop}}]: unusable afterwards: {{exc!r}}")
if not memory_errors:
    problems.append("no allocation was ever made to fail: the sweep tested nothing")
print("\\n".join(problems[:40]))
sys.exit(1 if problems else 0)
"""


# The probes run the package's registry, `subprocess` and the import system,
# all Python code that defines functions as it runs; some interpreters (3.13.0) crash by themselves
# when memory runs out in the middle of making a function, with no native code
# involved. Stand-ins that answer with what the real ones answered make
# nothing, so the sweep tests the native code and not the interpreter.
STAND_INS = {
    "hostprobe": """
import subprocess, types
from velmora.gpu import accelreg
backends = accelreg.GPUAccelreg.detect_available_backends()
best = accelreg.GPUAccelreg.get_best_available()
completed = subprocess.CompletedProcess(["nvidia-smi"], 1, "", "")

class Registry:
    detect_available_backends = staticmethod(lambda: backends)
    get_best_available = staticmethod(lambda: best)

class Tool:
    CompletedProcess = subprocess.CompletedProcess
    run = staticmethod(lambda *args, **kwargs: completed)

sys.modules["velmora.gpu.accelreg"] = types.SimpleNamespace(GPUAccelreg=Registry,
                                                            GPUBackendKind=accelreg.GPUBackendKind)
sys.modules["subprocess"] = Tool
sys.modules["_xxsubinterpreters"] = types.ModuleType("_xxsubinterpreters")  # found without the import system
""",
}


@pytest.mark.skipif(_testcapi is None or not hasattr(_testcapi, "set_nomemory"),
                    reason="the interpreter's allocation-failure hooks (_testcapi) are not available")
@pytest.mark.parametrize("module", MODULES)
def test_running_out_of_memory_anywhere_in_a_call(run_child, module):
    run_child(SWEEP.format(here=HERE, module=module, stand_ins=STAND_INS.get(module, ""), depth=int(os.environ.get("VELMORA_NOMEM_DEPTH", "300"))),
              timeout=900)
