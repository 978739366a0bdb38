"""Hostile arguments, and the fixtures and values, shared by the hardening tests
of every module (the values by import: ``from tests.hardening.conftest import
UNDER_ASAN``)."""

from __future__ import annotations

import math
import os
import resource

import pytest

# AddressSanitizer keeps freed memory in quarantine on purpose, so resident
# memory only means something without it.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Under the sanitizers freed memory sits in a quarantine of a few hundred MiB
# before it is reused (and their runs set PYTHONMALLOC=malloc), so a bound on
# the growth of resident memory only says something in plain runs.
RSS_BOUND_KIB = 320 * 1024 if os.environ.get("PYTHONMALLOC") == "malloc" else 8 * 1024


def outcome(fn, *args, **kwargs):
    """What fn(*args, **kwargs) gives: its result, or the Exception it raised."""
    try:
        return fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - any Python exception is an outcome
        return exc


class Boom(Exception):
    """Raised by the hostile objects below; never by the modules themselves."""


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class RaisingIndex:
    def __index__(self):
        raise Boom("__index__")


class RaisingInt:
    def __int__(self):
        raise Boom("__int__")


class RaisingFloat:
    def __float__(self):
        raise Boom("__float__")


class RaisingBool:
    def __bool__(self):
        raise Boom("__bool__")


class RaisingEq:
    def __eq__(self, other):
        raise Boom("__eq__")

    __hash__ = object.__hash__


class RaisingHash:
    def __hash__(self):
        raise Boom("__hash__")


class WrongIndex:
    """__index__ returning a non-int."""

    def __index__(self):
        return 1.5


class HugeIndex:
    def __index__(self):
        return 2**200


class Mutating:
    """Runs `action` from inside a comparison, conversion or truth test, so a
    container can be changed while a call is walking it."""

    def __init__(self, action, result=False):
        self.action = action
        self.result = result

    def _fire(self):
        action, self.action = self.action, None  # once, so recursion ends
        if action is not None:
            action()

    def __eq__(self, other):
        self._fire()
        return self.result

    __hash__ = object.__hash__

    def __index__(self):
        self._fire()
        return 1

    def __float__(self):
        self._fire()
        return 1.0

    def __bool__(self):
        self._fire()
        return bool(self.result)


#: Values no numeric, text or container parameter should crash on.
HOSTILE = [
    None, True, 0, -1, 1, 2**31, -(2**31) - 1, 2**63 - 1, 2**63, -(2**63) - 1, 2**64, -(2**64), 2**200, -(2**200),
    0.0, -0.0, 1.5, -1.5, math.nan, math.inf, -math.inf, 1e308, 5e-324,
    "", "x", "1", "nan", StrSub("is_set"), b"", b"x" * 16, BytesSub(b"x" * 16), bytearray(16),
    (), (1, 2), [], [1, 2], {}, {"a": 1}, object(), IntSub(7), FloatSub(2.5),
    RaisingIndex(), RaisingInt(), RaisingFloat(), RaisingBool(), RaisingEq(), RaisingHash(), WrongIndex(),
    HugeIndex(),
]

HOSTILE_IDS = [f"{type(v).__name__}:{v!r}"[:40] for v in HOSTILE]


@pytest.fixture(params=HOSTILE, ids=HOSTILE_IDS)
def hostile(request):
    """One hostile value per test run."""
    return request.param


def sweep(fn, good_args, values=HOSTILE, kwnames=()):
    """Call fn with each hostile value in each position of `good_args` (the
    others left good), then with too many and too few arguments and an
    unknown keyword. Every call must return or raise an Exception."""
    outcomes = []
    for pos in range(len(good_args)):
        for v in values:
            args = list(good_args)
            args[pos] = v
            try:
                outcomes.append(fn(*args))
            except Exception as exc:  # noqa: BLE001 - any Python exception is a pass
                outcomes.append(exc)
    for args, kwargs in ((tuple(good_args) + (None,), {}), (tuple(good_args)[:-1], {}) if good_args else ((), {}),
                         (tuple(good_args), {"no_such_parameter": 1})):
        try:
            fn(*args, **kwargs)
        except TypeError:
            pass
        else:
            if kwargs or len(args) > len(good_args):
                raise AssertionError(f"{fn!r} accepted {args!r} {kwargs!r}")
    return outcomes


@pytest.fixture
def hostile_sweep():
    return sweep


def max_rss_kib() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


@pytest.fixture
def rss_growth():
    """Growth of the process's peak resident memory (KiB) over repeated calls
    of `fn`, after a warm-up of the same length."""

    def measure(fn, calls=20000):
        for _ in range(calls):
            fn()
        before = max_rss_kib()
        for _ in range(calls * 5):
            fn()
        return max_rss_kib() - before

    return measure


@pytest.fixture
def run_threads():
    """Run work(k) on n threads released together by a barrier; every thread
    must finish within 30 s and none may raise."""
    import threading

    def run_all(work, n=8):
        barrier = threading.Barrier(n)
        errors = []

        def run(k):
            barrier.wait()
            try:
                work(k)
            except BaseException as exc:  # noqa: BLE001 - reported below
                errors.append(exc)

        ts = [threading.Thread(target=run, args=(k,)) for k in range(n)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(timeout=30)
        assert not any(t.is_alive() for t in ts)
        assert not errors, errors

    return run_all


@pytest.fixture
def run_child():
    """Run a reproducer in a fresh interpreter, so that a crash or a hang fails
    one test instead of taking the whole run down. Returns the finished
    process; `expect_ok` (the default) requires exit status 0 and shows the
    child's output otherwise."""
    import subprocess
    import sys
    import textwrap

    def run(code, *, timeout=120, expect_ok=True, env=None):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=timeout, env=env)
        if expect_ok:
            assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
        return proc

    return run
