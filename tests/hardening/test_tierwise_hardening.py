"""velmora.jit.tierwise under hostile input, threads and repetition."""

from __future__ import annotations

import gc
import logging
import os
import sys
import textwrap
import threading
import time
import types

import pytest

from tests.hardening.conftest import UNDER_ASAN
from tests.models.tierwise import adapted_threshold
from velmora.jit import tierwise
from velmora.jit.statvault import Statvault
from velmora.jit.tierwise import FunctionMetrics, PolicyConfig, Tierwise

LOGGER = "velmora.jit.tierwise"
try:
    import _testcapi  # noqa: F401 - only asked whether children can inject allocation failures
except ImportError:
    HAVE_TESTCAPI = False
else:
    HAVE_TESTCAPI = True


class Record:
    """A metrics record read through plain attributes."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Store:
    """A metrics store that answers with `fetch(func_id)`."""

    def __init__(self, fetch):
        self.fetch = fetch

    def get_metrics(self, func_id):
        return self.fetch(func_id)


def constant_store(record):
    return Store(lambda func_id: record)


def usable(policy):
    """The policy answers normally: its lock is free and its state readable."""
    ok = Store(lambda f: FunctionMetrics(call_count=10**6, compile_count=0))
    assert policy.should_compile("__probe__", ok) is True
    return policy.get_statistics()


@pytest.fixture
def fast_switching():
    """Switch threads as often as the interpreter allows, so that operations interleave."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.fixture
def quiet_logger():
    logger = logging.getLogger(LOGGER)
    old = logger.level
    logger.setLevel(logging.WARNING)
    yield logger
    logger.setLevel(old)


@pytest.fixture
def update_lines():
    """Every debug line of an update, collected from any thread."""
    lines = []

    class Collect(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    logger = logging.getLogger(LOGGER)
    handler, old_level, old_propagate = Collect(logging.DEBUG), logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    yield lines
    logger.removeHandler(handler)
    logger.setLevel(old_level)
    logger.propagate = old_propagate


def transitions(lines, func_id):
    head = f"Updated threshold for {func_id}: "
    pairs = []
    for line in lines:
        if line.startswith(head):
            before, _, rest = line[len(head):].partition(" -> ")
            pairs.append((int(before), int(rest.split(" ")[0])))
    return pairs


# ---------------------------------------------------------------------------
# Bad input


CONFIG_FIELDS = ("initial_threshold", "min_threshold", "max_threshold", "learning_rate", "target_speedup")
METRICS_FIELDS = ("call_count", "compile_count", "avg_speedup", "total_execution_time_ms", "last_compiled",
                  "last_compile_time")


def test_constructors_and_factories_survive_the_sweep(hostile_sweep):
    hostile_sweep(PolicyConfig, [100, 10, 10000, 0.1, 2.0])
    hostile_sweep(FunctionMetrics, [1, 2, 1.5, 3.0, 4.0, 5.0])
    hostile_sweep(tierwise.create_policy_config, [100, 10, 10000, 0.1, 2.0])
    hostile_sweep(tierwise.create_function_metrics, [1, 2, 1.5, 3.0, 4.0])
    hostile_sweep(Tierwise, [None])
    for fn in (tierwise.get_tierwise, tierwise.reset_tierwise):
        hostile_sweep(fn, [])


def test_policy_methods_survive_the_sweep(hostile_sweep, quiet_logger):
    policy = Tierwise()
    store = constant_store(FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0))
    hostile_sweep(policy.get_threshold, ["f"])
    hostile_sweep(policy.should_compile, ["f", store])
    hostile_sweep(policy.update, ["f", store])
    hostile_sweep(policy.get_statistics, [])
    # The hostile values that are ids (None and the exact str ones) were each
    # adapted once from the record; "f" itself only ever met hostile stores.
    hostile_values = hostile_sweep.__defaults__[0]  # the matrix the sweep used
    ids = [v for v in hostile_values if v is None or type(v) is str]
    assert usable(policy)["tracked_functions"] == len(ids)
    assert [policy.get_threshold(v) for v in ids] == [91] * len(ids) and policy.get_threshold("f") == 100


@pytest.mark.parametrize("cls, fields", [(PolicyConfig, CONFIG_FIELDS), (FunctionMetrics, METRICS_FIELDS)])
def test_failed_attribute_assignment_keeps_the_value(cls, fields, hostile):
    obj = cls()
    for name in fields:
        before = getattr(obj, name)
        try:
            setattr(obj, name, hostile)
        except Exception:  # noqa: BLE001 - any refusal is fine, the value must stay
            assert getattr(obj, name) == before
        else:
            assert type(getattr(obj, name)) is type(before)


@pytest.mark.parametrize("field", ["call_count", "compile_count", "avg_speedup", "last_compiled"])
def test_hostile_record_attributes_leave_the_policy_unchanged(field, hostile, quiet_logger):
    policy = Tierwise()
    policy.update("seen", constant_store(FunctionMetrics(compile_count=1, avg_speedup=3.0)))
    before = policy.get_statistics()
    attrs = {"call_count": 500, "compile_count": 1, "avg_speedup": 3.0, "last_compiled": 0.0, field: hostile}
    store = constant_store(Record(**attrs))
    for method in (policy.should_compile, policy.update):
        try:
            result = method("f", store)
        except Exception:  # noqa: BLE001 - a refusal must leave nothing behind
            assert policy.get_threshold("f") == 100
        else:
            assert result in (True, False, None)
    after = usable(policy)
    assert after["tracked_functions"] in (before["tracked_functions"], before["tracked_functions"] + 1)
    assert policy.get_threshold("seen") == 91


class Raises:
    """A record whose every attribute read raises."""

    def __getattr__(self, name):
        raise LookupError(name)


class GetMetricsRaises:
    def get_metrics(self, func_id):
        raise KeyError(func_id)


@pytest.mark.parametrize("store, exc_type", [
    (GetMetricsRaises(), KeyError),
    (constant_store(None), AttributeError),
    (constant_store(Raises()), LookupError),
    (object(), AttributeError),
    (Store(lambda f, extra: None), TypeError),
    (type("S", (), {"get_metrics": 5})(), TypeError),
])
def test_broken_stores_are_reported_and_forgotten(store, exc_type):
    policy = Tierwise()
    for method in (policy.should_compile, policy.update):
        with pytest.raises(exc_type):
            method("f", store)
    assert usable(policy)["tracked_functions"] == 0


def test_mutation_from_inside_record_conversions(quiet_logger):
    """Record values that run code while the policy reads them: they edit the
    configuration, reset the shared policy, or call back into the policy (which
    is refused, without ending the outer call)."""
    config = PolicyConfig()
    policy = Tierwise(config)
    refused = []

    def reenter():
        try:
            policy.get_statistics()
        except RuntimeError as exc:
            refused.append(str(exc))

    def edit_config():
        config.learning_rate = 1.0
        config.min_threshold = 95

    actions = [reenter, edit_config, tierwise.reset_tierwise, lambda: Tierwise(config)]
    for action in actions:
        for field in ("call_count", "compile_count", "avg_speedup", "last_compiled"):
            attrs = {"call_count": 500, "compile_count": 1, "avg_speedup": 3.0, "last_compiled": 0.0}
            attrs[field] = Fires(action, attrs[field])
            store = constant_store(Record(**attrs))
            assert policy.should_compile("f", store) in (True, False)
            attrs[field].action = action
            policy.update("f", store)
    assert refused and all("not reentrant" in text for text in refused)
    assert policy.get_threshold("f") >= 95  # the edited bounds were used as they stood
    usable(policy)


class Fires:
    """A number that runs `action` once from inside each conversion or comparison."""

    def __init__(self, action, value):
        self.action = action
        self.value = value

    def _fire(self):
        action, self.action = self.action, None
        if action is not None:
            action()

    def __eq__(self, other):
        self._fire()
        return self.value == other

    __hash__ = object.__hash__

    def __index__(self):
        self._fire()
        return int(self.value)

    def __float__(self):
        self._fire()
        return float(self.value)


def test_duck_typed_configs_with_hostile_attributes(hostile):
    for name in CONFIG_FIELDS:
        try:
            policy = Tierwise(Record(**{name: hostile}))
        except Exception:  # noqa: BLE001 - conversion or validation refused it
            continue
        assert type(policy.config) is PolicyConfig
        usable(policy)


# ---------------------------------------------------------------------------
# Threads


def test_eight_threads_keep_every_threshold_and_count_exact(run_threads, fast_switching, quiet_logger):
    """Each thread runs the calling cycle for a function of its own (record
    calls, ask, compile when told, update) and adapts a function shared by all;
    every thread also reads thresholds and statistics and sends a failing store
    now and then. Afterwards the store's counts and every threshold are exactly
    what a serial run gives: no update was lost or applied twice."""
    config = PolicyConfig(initial_threshold=200, min_threshold=10, max_threshold=2**31 - 1, learning_rate=0.05)
    policy = Tierwise(config)
    store = Statvault()
    for _ in range(9):  # nine compilations at 1x: each update of "shared" moves it up a little
        store.record_compile("shared", 1.0)
    n, rounds, calls_per_round = 8, 300, 7
    failing = Store(lambda f: Record(call_count=1, compile_count=-1, avg_speedup=1.0))
    finals = {}

    def work(i):
        me = f"t{i}"
        speedup = 1.0 + i * 0.5  # below, at and above the 2.0 target
        threshold, calls, compiled_at = config.initial_threshold, 0, None
        seen_tracked = 0
        for r in range(rounds):
            for _ in range(calls_per_round):
                store.record_call(me)
                store.record_call("shared")
            calls += calls_per_round
            due = compiled_at is None and calls >= threshold
            assert policy.should_compile(me, store) is due
            assert policy.should_compile("shared", store) is False  # compiled a moment ago
            if due:
                store.record_compile(me, speedup)
                compiled_at = r
            if compiled_at is not None:
                threshold = adapted_threshold(config, threshold, 1, speedup)
            assert policy.update(me, store) is None
            assert policy.get_threshold(me) == threshold
            assert policy.update("shared", store) is None
            if r % 16 == i:
                with pytest.raises(OverflowError):
                    policy.update("shared", failing)
                with pytest.raises(OverflowError):
                    policy.should_compile(me, failing)
            stats = policy.get_statistics()
            assert stats["min_threshold"] <= stats["avg_threshold"] <= stats["max_threshold"]
            assert seen_tracked <= stats["tracked_functions"] <= n + 1
            seen_tracked = stats["tracked_functions"]
        finals[me] = (threshold, calls, compiled_at)

    run_threads(work, n)

    expected_shared = config.initial_threshold
    for _ in range(n * rounds):
        expected_shared = adapted_threshold(config, expected_shared, 9, 1.0)
    assert expected_shared > 100 * config.initial_threshold  # still moving: a lost update would show
    assert policy.get_threshold("shared") == expected_shared
    thresholds = [expected_shared]
    for me, (threshold, calls, compiled_at) in finals.items():
        record = store.get_metrics(me)
        assert compiled_at == 28  # 7 calls a round reach 200 in the 29th
        assert (record.call_count, record.compile_count) == (calls, 1) == (rounds * calls_per_round, 1)
        assert policy.get_threshold(me) == threshold
        thresholds.append(threshold)
    assert len(set(thresholds)) == 3  # went up, went down to the floor, and the shared one
    shared = store.get_metrics("shared")
    assert (shared.call_count, shared.compile_count) == (n * rounds * calls_per_round, 9)
    assert policy.get_statistics() == {"tracked_functions": n + 1, "avg_threshold": sum(thresholds) / (n + 1),
                                       "min_threshold": min(thresholds), "max_threshold": max(thresholds)}


def test_configuration_edited_from_another_thread(run_threads, fast_switching, update_lines):
    """Updates racing with a thread that keeps changing the learning rate: every
    step uses one rate or the other, and the steps form one unbroken chain."""
    config = PolicyConfig(initial_threshold=1_000_000, min_threshold=10, max_threshold=2_000_000,
                          learning_rate=0.01)
    policy = Tierwise(config)
    store = constant_store(FunctionMetrics(compile_count=1, avg_speedup=3.0))
    stop = threading.Event()
    updates_per_thread = 80

    def updater(i):
        for _ in range(updates_per_thread):
            policy.update("f", store)

    def editor(i):
        n = 0
        while not stop.is_set():
            config.learning_rate = 0.02 if n % 2 else 0.01
            n += 1

    editor_thread = threading.Thread(target=editor, args=(0,))
    editor_thread.start()
    try:
        run_threads(updater, 7)
    finally:
        stop.set()
        editor_thread.join(10)

    steps = transitions(update_lines, "f")
    assert len(steps) == 7 * updates_per_thread
    rates = [PolicyConfig(1_000_000, 10, 2_000_000, rate) for rate in (0.01, 0.02)]
    expected_next = {before: {adapted_threshold(c, before, 1, 3.0) for c in rates} for before, _ in steps}
    assert all(after in expected_next[before] for before, after in steps)
    steps.sort(reverse=True)  # every step goes down, so this is the order they happened in
    assert steps[0][0] == 1_000_000
    assert all(a[1] == b[0] for a, b in zip(steps, steps[1:]))
    assert policy.get_threshold("f") == steps[-1][1]


def test_shared_policy_get_and_reset_race(run_threads, fast_switching, quiet_logger):
    """All threads ask for the shared policy at once: one policy per round, a
    new one after each reset, while stores reset it from inside decisions."""
    tierwise.reset_tierwise()
    n, rounds = 8, 40
    barrier = threading.Barrier(n, timeout=10)
    seen = [[None] * n for _ in range(rounds)]

    def resetting(func_id):
        tierwise.reset_tierwise()
        tierwise.get_tierwise()
        return FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0)

    def work(i):
        for r in range(rounds):
            barrier.wait()
            policy = tierwise.get_tierwise()
            seen[r][i] = policy
            barrier.wait()
            if i == 0:
                tierwise.reset_tierwise()
            else:
                policy.update(f"t{i}", Store(resetting))
                tierwise.reset_tierwise()
            barrier.wait()
            if i == 0:
                tierwise.reset_tierwise()
            barrier.wait()

    run_threads(work, n)
    for r, policies in enumerate(seen):
        assert all(p is policies[0] for p in policies), f"round {r} handed out two policies"
        assert type(policies[0]) is Tierwise
        assert policies[0].get_statistics()["tracked_functions"] == n - 1
    assert len({id(p[0]) for p in seen}) == rounds
    assert tierwise.get_tierwise() is tierwise.get_tierwise()
    assert not tierwise._policy_lock.locked()


def test_store_waiting_on_another_thread_does_not_hold_the_interpreter(run_threads, fast_switching):
    """A store that blocks inside a decision leaves other threads running, and
    other policies usable, until it returns."""
    policy, other = Tierwise(), Tierwise()
    entered, go = threading.Event(), threading.Event()

    def slow(func_id):
        entered.set()
        assert go.wait(10)
        return FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0)

    results = []

    def blocked(i):
        results.append(policy.update("f", Store(slow)))

    def others(i):
        assert entered.wait(10)
        for _ in range(200):
            other.update("g", constant_store(FunctionMetrics(compile_count=1, avg_speedup=3.0)))
        go.set()

    run_threads(lambda i: (blocked, others)[i](i), 2)
    assert results == [None]
    assert policy.get_threshold("f") == 91 and other.get_threshold("g") == 10


# ---------------------------------------------------------------------------
# Leaks


def test_hot_and_error_paths_do_not_leak(blocks_growth, rss_growth, quiet_logger):
    policy = Tierwise()
    store = Statvault()
    for _ in range(200):
        store.record_call("f")
    store.record_compile("f", 3.0)
    record = Record(call_count=500, compile_count=2, avg_speedup=1.5, last_compiled=1.0)
    plain = constant_store(record)
    broken = [constant_store(Record(call_count=-1, compile_count=1, avg_speedup=1.0)),
              constant_store(Record(call_count=1, compile_count=2**32, avg_speedup=1.0)),
              constant_store(Record(call_count=1, compile_count=1, avg_speedup="x")),
              constant_store(None), GetMetricsRaises(), constant_store(Raises())]
    config = PolicyConfig()

    def reenter(func_id):
        policy.get_threshold(func_id)

    reentrant = Store(reenter)

    def hot():
        policy.get_threshold("f")
        policy.should_compile("f", store)
        policy.update("f", store)
        policy.should_compile("g", plain)
        policy.update("g", plain)
        policy.get_statistics()

    def errors():
        for s in broken + [reentrant]:
            for method in (policy.should_compile, policy.update):
                try:
                    method("h", s)
                except Exception:  # noqa: BLE001
                    pass
        for bad in (42, b"f", ["f"]):
            try:
                policy.get_threshold(bad)
            except TypeError:
                pass
        for kwargs in ({"min_threshold": 0}, {"initial_threshold": 2**31}, {"learning_rate": "x"}):
            try:
                PolicyConfig(**kwargs)
            except (ValueError, OverflowError):
                pass
        for value in (-1, "x", None):
            try:
                config.min_threshold = value
            except (OverflowError, TypeError):
                pass
        try:
            tierwise.create_policy_config(initial_threshold="100")
        except TypeError:
            pass
        try:
            Tierwise(Record(min_threshold=0))
        except ValueError:
            pass

    def shared():
        tierwise.get_tierwise()
        tierwise.reset_tierwise()

    for fn in (hot, errors, shared):
        assert blocks_growth(fn, rounds=3, calls=300) < 150, fn.__name__
    if not UNDER_ASAN:  # its quarantine keeps freed memory resident on purpose
        assert rss_growth(hot, calls=3000) < 8 * 1024
        assert rss_growth(errors, calls=300) < 8 * 1024


def test_shared_policy_is_separate_in_a_subinterpreter(isolated):
    tierwise.reset_tierwise()
    mine = tierwise.get_tierwise()
    mine.update("f", constant_store(FunctionMetrics(compile_count=1, avg_speedup=3.0)))
    isolated("""
        from velmora.jit import tierwise
        policy = tierwise.get_tierwise()
        assert policy.get_statistics()["tracked_functions"] == 0
        assert policy.get_threshold("f") == 100
        tierwise.reset_tierwise()
    """)
    assert tierwise.get_tierwise() is mine and mine.get_threshold("f") == 91


# ---------------------------------------------------------------------------
# Locks: a thread never waits for itself, and every lock is let go on every way out


LOCK_CHILD_PRELUDE = """
import threading, types
from velmora.jit import tierwise
from velmora.jit.tierwise import FunctionMetrics, Tierwise

real_threading = threading
refused = []


class Store:
    def get_metrics(self, func_id):
        return FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0)


def once(action):
    # The first call runs `action`; a RuntimeError it raises is recorded.
    pending = [action]

    def hook():
        if pending:
            try:
                pending.pop()()
            except RuntimeError as exc:
                refused.append(str(exc))
    return hook


class WrappedLock:
    # A lock-like object over a real lock, running hooks while it holds the real one.
    def __init__(self, on_acquire=lambda: None, on_release=lambda: None):
        self.inner = real_threading.Lock()
        self.on_acquire, self.on_release = on_acquire, on_release

    def acquire(self, *args):
        self.inner.acquire()
        self.on_acquire()
        return True

    def release(self):
        self.on_release()
        self.inner.release()

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()

    def locked(self):
        return self.inner.locked()
"""

LOCK_CHILD_CASES = {
    # Tierwise() inside get_tierwise() runs the module's threading.Lock().
    "Lock() asks for the shared policy": """
        seen = []
        hook = once(lambda: seen.append((tierwise._policy_lock.locked(), tierwise.get_tierwise())))
        tierwise.threading = types.SimpleNamespace(Lock=lambda: (hook(), real_threading.Lock())[1])
        policy = tierwise.get_tierwise()
        assert seen == [(False, policy)] and policy is tierwise.get_tierwise()
        assert not refused
    """,
    "Lock() resets the shared policy": """
        hook = once(tierwise.reset_tierwise)
        tierwise.threading = types.SimpleNamespace(Lock=lambda: (hook(), real_threading.Lock())[1])
        policy = tierwise.get_tierwise()
        assert type(policy) is Tierwise and policy is tierwise.get_tierwise()
        assert not refused
    """,
    "_policy_lock's __enter__ asks for the shared policy": """
        tierwise._policy_lock = WrappedLock(on_acquire=once(tierwise.get_tierwise))
        policy = tierwise.get_tierwise()
        assert type(policy) is Tierwise and policy is tierwise.get_tierwise()
        assert len(refused) == 1 and "not reentrant" in refused[0]
    """,
    "_policy_lock's __exit__ resets the shared policy": """
        tierwise._policy_lock = WrappedLock(on_release=once(tierwise.reset_tierwise))
        tierwise.reset_tierwise()
        policy = tierwise.get_tierwise()
        assert policy is tierwise.get_tierwise()
        assert len(refused) == 1 and "not reentrant" in refused[0]
    """,
    "a policy lock's acquire() calls back into the policy": """
        tierwise.threading = types.SimpleNamespace(
            Lock=lambda: WrappedLock(on_acquire=once(lambda: policy.should_compile("f", Store()))))
        policy = Tierwise()
        tierwise.threading = real_threading
        policy.update("f", Store())
        assert policy.get_threshold("f") == 91 and policy.should_compile("g", Store()) is True
        assert len(refused) == 1 and "not reentrant" in refused[0]
    """,
    "a policy lock's release() calls back into the policy": """
        tierwise.threading = types.SimpleNamespace(
            Lock=lambda: WrappedLock(on_release=once(lambda: policy.update("f", Store()))))
        policy = Tierwise()
        tierwise.threading = real_threading
        assert policy.should_compile("f", Store()) is True
        assert policy.get_threshold("f") == 100 and policy.get_statistics()["tracked_functions"] == 0
        assert len(refused) == 1 and "not reentrant" in refused[0]
    """,
}


@pytest.mark.parametrize("case", sorted(LOCK_CHILD_CASES))
def test_code_run_while_a_lock_is_taken_never_waits_for_its_own_thread(case, run_child):
    """Python code that runs while tierwise takes, holds or lets go of a lock
    (a replaced `threading`, a lock-like object of its own) and comes back for
    the same lock either gets it normally or a RuntimeError; the thread never
    waits for itself. Run in a child, so that a hang fails this test only."""
    body = textwrap.indent(textwrap.dedent(LOCK_CHILD_CASES[case]), "    ")
    code = LOCK_CHILD_PRELUDE + "\ntry:\n" + body + "\nfinally:\n    tierwise.threading = real_threading\n" + \
        "assert not tierwise._policy_lock.locked()\nprint('done')\n"
    proc = run_child(code, timeout=60)
    assert proc.stdout.strip() == "done"


def test_shared_policy_built_by_racing_threads_is_one(run_threads, monkeypatch, fast_switching):
    """The shared policy is built outside `_policy_lock`, so threads that find
    none may each build one: the first installed is the one all of them get."""
    tierwise.reset_tierwise()
    built = []

    def slow_lock():
        built.append(threading.get_ident())
        time.sleep(0.005)  # the others come in meanwhile
        return threading.Lock()

    monkeypatch.setattr(tierwise, "threading", types.SimpleNamespace(Lock=slow_lock))
    got = [None] * 6

    def work(i):
        got[i] = tierwise.get_tierwise()

    run_threads(work, 6)  # released together
    assert len(built) > 1 and all(p is got[0] for p in got)
    assert tierwise.get_tierwise() is got[0] and not tierwise._policy_lock.locked()


# The sweep runs in a child per callable: each call runs with allocations
# failing from its n-th one (for one allocation, or for all that follow), then
# the locks and the state are checked with allocation working again.
NOMEM_CHILD = """
import gc, sys, threading
import _testcapi
from velmora.jit import tierwise
from velmora.jit.statvault import Statvault
from velmora.jit.tierwise import FunctionMetrics, PolicyConfig, Tierwise

tierwise.logger.disabled = True
store = Statvault()
for _ in range(150):
    store.record_call("f")
store.record_compile("f", 3.0)


class Record:
    call_count, compile_count, avg_speedup, last_compiled = 500, 2, 1.5, 1.0


class Plain:
    def get_metrics(self, func_id):
        return Record()


policy = Tierwise()
CALLS = {
    "get_tierwise": (tierwise.reset_tierwise, tierwise.get_tierwise),
    "get_tierwise (exists)": (tierwise.get_tierwise, tierwise.get_tierwise),
    "reset_tierwise": (tierwise.get_tierwise, tierwise.reset_tierwise),
    "Tierwise": (None, lambda: Tierwise(PolicyConfig(initial_threshold=50))),
    "Tierwise (duck-typed config)": (None, lambda: Tierwise(Record())),
    "get_threshold": (None, lambda: policy.get_threshold("f")),
    "should_compile": (None, lambda: policy.should_compile("f", store)),
    "should_compile (plain record)": (None, lambda: policy.should_compile("g", Plain())),
    "update": (None, lambda: policy.update("f", store)),
    "update (plain record)": (None, lambda: policy.update("g", Plain())),
    "get_statistics": (None, policy.get_statistics),
    "PolicyConfig": (None, lambda: PolicyConfig(50, 10, 1000, 0.5, 1.5)),
    "FunctionMetrics": (None, lambda: FunctionMetrics(2**40, 3, 1.5, 2.0, last_compiled=7.0)),
    "create_policy_config": (None, lambda: tierwise.create_policy_config(50.5, 10, 1000, 0.5, 1.5)),
    "create_function_metrics": (None, lambda: tierwise.create_function_metrics(2**40, 3, 1.5)),
}
prepare, call = CALLS[sys.argv[1]]
lock_type = type(threading.Lock())


def policy_lock_held():
    return any(type(o) is lock_type and o.locked() for o in gc.get_referents(policy))


def attempt(start, stop):
    # In a function, so that nothing but the call itself needs memory while
    # allocations fail (no stores into a globals dict).
    _testcapi.set_nomemory(start, stop)
    try:
        call()
    except BaseException as exc:
        return exc
    finally:
        _testcapi.remove_mem_hooks()
    return None


def sweep(last):
    failed = 0
    for start in range(1, last + 1):
        for stop in (start + 1, 0):  # only the n-th allocation fails; all from the n-th on fail
            if prepare is not None:
                prepare()
            before = policy.get_statistics()
            outcome = attempt(start, stop)
            if outcome is not None:
                # threading.Lock() reports its own allocation failure as RuntimeError.
                assert type(outcome) is MemoryError or (
                    type(outcome) is RuntimeError and str(outcome) == "can't allocate lock"), (start, stop, outcome)
                failed += 1
            assert not tierwise._policy_lock.locked(), (start, stop, outcome)
            assert not policy_lock_held(), (start, stop, outcome)
            after = policy.get_statistics()
            assert after["tracked_functions"] - before["tracked_functions"] in (0, 1), (before, after)
            shared = tierwise.get_tierwise()
            assert type(shared) is Tierwise and shared is tierwise.get_tierwise()
    assert policy.should_compile("probe", store) is False and policy.get_threshold("f") >= 10
    return failed


sweep(int(sys.argv[2]))
print("swept")
"""


@pytest.mark.skipif(not HAVE_TESTCAPI,
                    reason="this interpreter has no _testcapi, which injects the allocation failures")
@pytest.mark.parametrize("name", ["get_tierwise", "get_tierwise (exists)", "reset_tierwise", "Tierwise",
                                  "Tierwise (duck-typed config)", "get_threshold", "should_compile",
                                  "should_compile (plain record)", "update", "update (plain record)",
                                  "get_statistics", "PolicyConfig", "FunctionMetrics", "create_policy_config",
                                  "create_function_metrics"])
def test_allocation_failure_anywhere_leaves_no_lock_held(name, run_child):
    """Every allocation of a call is made to fail in turn, alone and together
    with all that follow: the call succeeds or raises MemoryError, no lock is
    left held, and the shared policy and the policy's thresholds stay sound."""
    proc = run_child(f"import sys\nsys.argv[1:] = [{name!r}, '300']\n" + NOMEM_CHILD, timeout=300)
    assert proc.stdout.strip() == "swept"


class Rewrites:
    """A threshold value, put in from outside, whose conversion runs `action`."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        action, self.action = self.action, None
        if action is not None:
            action()
        return 50


def test_thresholds_changed_from_outside_while_they_are_summed(quiet_logger):
    """The thresholds dict is reachable through the collector; values put there
    that change the dict (or call the policy) while get_statistics() walks it
    give a sound answer or an exception, never a crash."""
    policy = Tierwise()
    store = constant_store(FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0))
    policy.update("a", store)
    thresholds = next(o for o in gc.get_referents(policy) if type(o) is dict)
    thresholds["grows"] = Rewrites(lambda: thresholds.update((str(i), i + 10) for i in range(64)))
    thresholds["calls"] = Rewrites(lambda: policy.update("b", store))
    thresholds["drops itself"] = Rewrites(lambda: thresholds.pop("drops itself"))
    thresholds["clears"] = Rewrites(thresholds.clear)
    for _ in range(3):
        stats = policy.get_statistics()
        assert stats["min_threshold"] <= stats["avg_threshold"] <= stats["max_threshold"]
    usable(policy)


def test_after_fork_a_reinitialised_policy_lock_serves_new_threads(run_child):
    """The child of a fork() made while another thread held a policy's lock
    (inside its store) finds the lock held, as with any threading.Lock. Once
    the child re-initialises it, every thread of the child, new ones included,
    uses the policy normally: the holder mark of a thread that did not survive
    the fork matches none of them."""
    proc = run_child("""
        import gc, os, threading, warnings
        from velmora.jit.tierwise import FunctionMetrics, Tierwise

        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        policy = Tierwise()
        inside, leave = threading.Event(), threading.Event()


        class Store:
            def __init__(self, slow):
                self.slow = slow

            def get_metrics(self, func_id):
                if self.slow:
                    inside.set()
                    leave.wait()
                return FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0)


        holder = threading.Thread(target=policy.update, args=("f", Store(True)))
        holder.start()
        assert inside.wait(10)
        pid = os.fork()
        if pid == 0:
            lock = next(o for o in gc.get_referents(policy) if type(o) is type(threading.Lock()))
            assert lock.locked()
            lock._at_fork_reinit()
            seen = []

            def work(func_id):
                try:
                    seen.append(policy.should_compile(func_id, Store(False)))
                    policy.update(func_id, Store(False))
                    seen.append(policy.get_threshold(func_id))
                except Exception as exc:
                    seen.append(exc)

            for i in range(4):  # new threads may be given the identity of the lost one
                t = threading.Thread(target=work, args=(f"g{i}",))
                t.start()
                t.join(10)
            work("main")
            os._exit(0 if seen == [True, 91] * 5 else 1)
        _, status = os.waitpid(pid, 0)
        leave.set()
        holder.join(10)
        assert os.waitstatus_to_exitcode(status) == 0, "the child could not use the policy"
        assert policy.get_threshold("f") == 91
        print("done")
    """, timeout=60)
    assert proc.stdout.strip() == "done"


class NoLock:
    """A lock-like object that excludes nobody."""

    def acquire(self, *args):
        return True

    def release(self):
        pass

    def __enter__(self):
        return True

    def __exit__(self, *exc):
        pass


def test_locks_that_exclude_nobody_under_nested_calls_from_threads(run_threads, monkeypatch, fast_switching,
                                                                    quiet_logger):
    """Policies and `_policy_lock` with locks that exclude nobody, used from
    eight threads whose stores call other policies (or the same one) and the
    shared policy several levels deep: calls back into a policy its own thread
    is inside of are refused, everything else goes through, nothing hangs."""
    monkeypatch.setattr(tierwise, "threading", types.SimpleNamespace(Lock=NoLock))
    policies = [Tierwise() for _ in range(3)]
    monkeypatch.setattr(tierwise, "threading", threading)
    monkeypatch.setattr(tierwise, "_policy_lock", NoLock())
    refusals = []

    class Nested:
        def __init__(self, rng, depth):
            self.rng, self.depth = rng, depth

        def get_metrics(self, func_id):
            if self.depth < 4:
                policy = self.rng.choice(policies)
                try:
                    self.rng.choice([policy.should_compile, policy.update])(func_id, Nested(self.rng, self.depth + 1))
                except RuntimeError as exc:
                    refusals.append(str(exc))
                if self.rng.random() < 0.3:
                    tierwise.reset_tierwise()
                assert type(tierwise.get_tierwise()) is Tierwise
            return FunctionMetrics(call_count=500, compile_count=1, avg_speedup=self.rng.choice([1.0, 3.0]))

    def work(i):
        import random

        rng = random.Random(i)
        for n in range(300):
            policy = rng.choice(policies)
            rng.choice([policy.should_compile, policy.update])(f"f{n % 5}", Nested(rng, 0))
            policy.get_statistics()

    run_threads(work)
    assert refusals and all("not reentrant" in text for text in refusals)
    for policy in policies:
        stats = usable(policy)
        assert stats["tracked_functions"] >= 5 and stats["min_threshold"] >= 10
