"""velmora.jit.tierwise: policy configuration, function metrics and the threshold
policy; a watched function's whole road through the metrics store and the
policy; and the table of native operations, read through ctypes as the header
lays it out."""

from __future__ import annotations

import ctypes
import gc
import logging
import math
import pickle
import sys
import threading
import weakref

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tests.capsules import capsule_address
from tests.models import tierwise as model
from velmora.jit import statvault, tierwise
from velmora.jit.statvault import Statvault
from velmora.jit.tierwise import FunctionMetrics, PolicyConfig, Tierwise

LOGGER = "velmora.jit.tierwise"


class Record:
    """A metrics record that is not a FunctionMetrics: read through its attributes."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Store:
    """A metrics store that hands out one record (or whatever `fetch` returns)."""

    def __init__(self, record=None, fetch=None):
        self.record = record
        self.fetch = fetch
        self.asked = []

    def get_metrics(self, func_id):
        self.asked.append(func_id)
        return self.fetch(func_id) if self.fetch is not None else self.record


class Clock:
    def __init__(self, now=10_000.0):
        self.now = now
        self.calls = 0

    def time(self):
        self.calls += 1
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(tierwise, "time", c)
    return c


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.clear()
    return caplog


def update_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.DEBUG]


# ---------------------------------------------------------------------------
# PolicyConfig


def test_policy_config_defaults_and_positional():
    c = PolicyConfig()
    assert (c.initial_threshold, c.min_threshold, c.max_threshold, c.learning_rate, c.target_speedup) == (
        100, 10, 10000, 0.1, 2.0)
    c = PolicyConfig(50, 5, 500, 0.5, 3)
    assert (c.initial_threshold, c.min_threshold, c.max_threshold, c.learning_rate, c.target_speedup) == (
        50, 5, 500, 0.5, 3.0)
    assert type(c.target_speedup) is float and type(c.initial_threshold) is int


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"min_threshold": 0}, "min_threshold must be positive"),
        ({"min_threshold": -3}, "min_threshold must be positive"),
        ({"min_threshold": 0, "learning_rate": 5.0}, "min_threshold must be positive"),
        ({"min_threshold": 10, "max_threshold": 10, "initial_threshold": 10},
         "max_threshold must be greater than min_threshold"),
        ({"learning_rate": 0.0}, "learning_rate must be in (0, 1]"),
        ({"learning_rate": 1.0000001}, "learning_rate must be in (0, 1]"),
        ({"learning_rate": -0.5, "target_speedup": 0.0}, "learning_rate must be in (0, 1]"),
        ({"learning_rate": math.nan}, "learning_rate must be in (0, 1]"),
        ({"target_speedup": 0.0}, "target_speedup must be positive"),
        ({"target_speedup": -1.0}, "target_speedup must be positive"),
        ({"target_speedup": math.nan}, "target_speedup must be positive"),
        ({"initial_threshold": 5}, "initial_threshold must be within bounds"),
        ({"initial_threshold": 10001}, "initial_threshold must be within bounds"),
    ],
)
def test_policy_config_validation_order(kwargs, message):
    with pytest.raises(ValueError) as exc:
        PolicyConfig(**kwargs)
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [{"learning_rate": 1.0}, {"initial_threshold": 10}, {"initial_threshold": 10000},
     {"min_threshold": 1, "max_threshold": 2, "initial_threshold": 2}, {"target_speedup": math.inf}],
)
def test_policy_config_accepts_boundaries(kwargs):
    c = PolicyConfig(**kwargs)
    for name, value in kwargs.items():
        assert getattr(c, name) == value


@pytest.mark.parametrize(
    "kwargs, exc_type, message",
    [
        ({"initial_threshold": 2**31}, OverflowError, "value too large to convert to int"),
        ({"max_threshold": -(2**31) - 1}, OverflowError, "value too large to convert to int"),
        ({"min_threshold": "10"}, TypeError, "an integer is required"),
        ({"min_threshold": None}, TypeError, "an integer is required"),
        # every conversion comes before the first range check
        ({"min_threshold": 0, "target_speedup": "fast"}, ValueError, "could not convert string to float: 'fast'"),
        ({"min_threshold": 0, "max_threshold": 2**40}, OverflowError, "value too large to convert to int"),
    ],
)
def test_policy_config_conversion_errors(kwargs, exc_type, message):
    with pytest.raises(exc_type) as exc:
        PolicyConfig(**kwargs)
    assert str(exc.value) == message


def test_policy_config_converts_numbers():
    c = PolicyConfig(initial_threshold=150.7, learning_rate=1, target_speedup="2.5")
    assert c.initial_threshold == 150 and c.learning_rate == 1.0 and c.target_speedup == 2.5


def test_policy_config_setters_convert_but_do_not_validate():
    c = PolicyConfig()
    c.min_threshold = -5
    c.max_threshold = 3.9
    c.learning_rate = 7
    assert (c.min_threshold, c.max_threshold, c.learning_rate) == (-5, 3, 7.0)
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        c.initial_threshold = 2**31
    with pytest.raises(TypeError, match="^an integer is required$"):
        c.initial_threshold = "1"
    assert c.initial_threshold == 100


@pytest.mark.parametrize("cls", [PolicyConfig, FunctionMetrics])
def test_attributes_cannot_be_deleted(cls):
    obj = cls()
    for name in [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]:
        with pytest.raises(NotImplementedError, match="^__del__$"):
            delattr(obj, name)


@pytest.mark.parametrize("factory", [PolicyConfig, FunctionMetrics, Tierwise])
def test_instances_cannot_be_pickled(factory):
    obj = factory()
    for action in (lambda: pickle.dumps(obj), obj.__reduce__, lambda: obj.__setstate__({})):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            action()


# ---------------------------------------------------------------------------
# FunctionMetrics


def test_function_metrics_defaults():
    m = FunctionMetrics()
    assert (m.call_count, m.compile_count, m.avg_speedup, m.total_execution_time_ms, m.last_compiled,
            m.last_compile_time) == (0, 0, 1.0, 0.0, 0.0, 0.0)
    m = FunctionMetrics(7, 2, 1.5, 12.5, 3.0)
    assert (m.call_count, m.compile_count, m.avg_speedup, m.total_execution_time_ms, m.last_compiled) == (
        7, 2, 1.5, 12.5, 3.0)


@pytest.mark.parametrize(
    "kwargs, stamp",
    [
        ({"last_compile_time": 5.0, "last_compiled": 7.0}, 7.0),
        ({"last_compile_time": 5.0, "last_compiled": -1.0}, 5.0),
        ({"last_compile_time": 5.0, "last_compiled": 0.0}, 0.0),
        ({"last_compile_time": 5.0, "last_compiled": None}, 5.0),
        ({"last_compiled": 9.5}, 9.5),
        ({"last_compile_time": -2.0}, -2.0),
    ],
)
def test_function_metrics_timestamp_names(kwargs, stamp):
    m = FunctionMetrics(**kwargs)
    assert m.last_compiled == m.last_compile_time == stamp


def test_function_metrics_alias_writes_the_same_field():
    m = FunctionMetrics()
    m.last_compile_time = 3.0
    assert m.last_compiled == 3.0
    m.last_compiled = 4.0
    assert m.last_compile_time == 4.0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"call_count": -1}, "can't convert negative value to uint64_t"),
        ({"call_count": 2**64}, "Python int too large to convert to C unsigned long"),
        ({"compile_count": -1}, "can't convert negative value to uint32_t"),
        ({"compile_count": 2**32}, "value too large to convert to uint32_t"),
    ],
)
def test_function_metrics_count_ranges(kwargs, message):
    with pytest.raises(OverflowError) as exc:
        FunctionMetrics(**kwargs)
    assert str(exc.value) == message
    m = FunctionMetrics()
    ((name, value),) = kwargs.items()
    with pytest.raises(OverflowError) as exc:
        setattr(m, name, value)
    assert str(exc.value) == message


def test_function_metrics_count_extremes():
    m = FunctionMetrics(call_count=2**64 - 1, compile_count=2**32 - 1, avg_speedup=2.9)
    assert (m.call_count, m.compile_count) == (2**64 - 1, 2**32 - 1)
    m.call_count = 4.9
    assert m.call_count == 4


# ---------------------------------------------------------------------------
# Factories


def test_create_policy_config_int_parameters():
    create = tierwise.create_policy_config
    assert create(initial_threshold=150.7).initial_threshold == 150
    c = create(50, 5, 500, 0.5, 3.0)
    assert isinstance(c, PolicyConfig)
    assert (c.initial_threshold, c.min_threshold, c.max_threshold, c.learning_rate, c.target_speedup) == (
        50, 5, 500, 0.5, 3.0)
    assert create(min_threshold=True, max_threshold=2, initial_threshold=1).min_threshold == 1


@pytest.mark.parametrize(
    "kwargs, exc_type, message",
    [
        ({"initial_threshold": "100"}, TypeError,
         "Argument 'initial_threshold' has incorrect type (expected int, got str)"),
        ({"min_threshold": None}, TypeError, "Argument 'min_threshold' has incorrect type (expected int, got NoneType)"),
        # parameter order: the first bad threshold is named
        ({"max_threshold": [], "initial_threshold": b"1"}, TypeError,
         "Argument 'initial_threshold' has incorrect type (expected int, got bytes)"),
        ({"min_threshold": 0}, ValueError, "min_threshold must be positive"),
        ({"initial_threshold": 2**31}, OverflowError, "value too large to convert to int"),
    ],
)
def test_create_policy_config_errors(kwargs, exc_type, message):
    with pytest.raises(exc_type) as exc:
        tierwise.create_policy_config(**kwargs)
    assert str(exc.value) == message


def test_create_function_metrics():
    m = tierwise.create_function_metrics(3, 1, 2.5, 10.0, 42.0)
    assert type(m) is FunctionMetrics
    assert (m.call_count, m.compile_count, m.avg_speedup, m.total_execution_time_ms, m.last_compiled) == (
        3, 1, 2.5, 10.0, 42.0)
    assert tierwise.create_function_metrics(call_count=7.9).call_count == 7
    with pytest.raises(TypeError, match=r"^Argument 'compile_count' has incorrect type \(expected int, got str\)$"):
        tierwise.create_function_metrics(compile_count="1")
    with pytest.raises(OverflowError, match="^can't convert negative value to uint64_t$"):
        tierwise.create_function_metrics(call_count=-1)
    with pytest.raises(TypeError):
        tierwise.create_function_metrics(last_compiled=1.0)


# ---------------------------------------------------------------------------
# Tierwise: construction and configuration


def test_policy_uses_the_given_config_object():
    config = PolicyConfig(initial_threshold=50)
    policy = Tierwise(config)
    assert policy.config is config and policy.config.initial_threshold == 50
    config.initial_threshold = 70
    assert policy.get_threshold("f") == 70
    with pytest.raises(AttributeError):
        policy.config = PolicyConfig()

    class MyConfig(PolicyConfig):
        pass

    mine = MyConfig(min_threshold=1, initial_threshold=3)
    assert Tierwise(config=mine).config is mine


def test_policy_default_and_duck_typed_configs():
    for policy in (Tierwise(), Tierwise(None), Tierwise(config=object())):
        c = policy.config
        assert type(c) is PolicyConfig
        assert (c.initial_threshold, c.min_threshold, c.max_threshold, c.learning_rate, c.target_speedup) == (
            100, 10, 10000, 0.1, 2.0)
    duck = Tierwise(Record(initial_threshold=20.5, max_threshold=40, target_speedup=1.5)).config
    assert (duck.initial_threshold, duck.min_threshold, duck.max_threshold, duck.target_speedup) == (20, 10, 40, 1.5)


def test_duck_typed_config_is_validated_and_read_in_order():
    with pytest.raises(ValueError, match="^min_threshold must be positive$"):
        Tierwise(Record(min_threshold=0))
    read = []

    class Probe:
        def __getattr__(self, name):
            read.append(name)
            raise AttributeError(name)

    Tierwise(Probe())
    assert read == ["initial_threshold", "min_threshold", "max_threshold", "learning_rate", "target_speedup"]

    class Broken:
        @property
        def learning_rate(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        Tierwise(Broken())
    with pytest.raises(TypeError):
        Tierwise(None, None)


# ---------------------------------------------------------------------------
# Thresholds and decisions


def test_fresh_policy_threshold_and_statistics():
    policy = Tierwise()
    assert policy.get_threshold("f") == 100
    assert policy.get_threshold(func_id=None) == 100
    assert policy.get_statistics() == {"tracked_functions": 0, "avg_threshold": 100, "min_threshold": 10,
                                       "max_threshold": 10000}
    assert list(policy.get_statistics()) == ["tracked_functions", "avg_threshold", "min_threshold", "max_threshold"]


@pytest.mark.parametrize("bad", [42, b"f", 1.5, ["f"]])
def test_func_id_must_be_str_or_none(bad, clock):
    class Name(str):
        pass

    policy = Tierwise()
    store = Store(FunctionMetrics(call_count=500, compile_count=1))
    for func_id in (bad, Name("f")):
        expected = f"Argument 'func_id' has incorrect type (expected str, got {type(func_id).__name__})"
        for call in (lambda: policy.get_threshold(func_id), lambda: policy.should_compile(func_id, store),
                     lambda: policy.update(func_id, store)):
            with pytest.raises(TypeError) as exc:
                call()
            assert str(exc.value) == expected
    # refused before the clock is read or the store is asked
    assert store.asked == [] and clock.calls == 0


@pytest.mark.parametrize("make", [FunctionMetrics, Record], ids=["FunctionMetrics", "plain record"])
@pytest.mark.parametrize(
    "calls, compiles, age, expected",
    [
        (99, 0, 0.0, False),
        (100, 0, 0.0, True),
        (2**64 - 1, 1, 599.0, False),
        (100, 1, 599.999, False),
        (100, 1, 600.0, True),
        (99, 1, 10_000.0, False),
        (100, 7, 10_000.0, True),
    ],
)
def test_should_compile(make, calls, compiles, age, expected, clock):
    record = make(call_count=calls, compile_count=compiles, last_compiled=clock.now - age)
    assert Tierwise().should_compile("f", Store(record)) is expected
    assert clock.calls == 1


def test_should_compile_without_last_compiled_attribute(clock):
    # an absent timestamp reads as 0.0, far in the past of the clock
    assert Tierwise().should_compile("f", Store(Record(call_count=100, compile_count=3))) is True
    clock.now = 599.0
    assert Tierwise().should_compile("f", Store(Record(call_count=100, compile_count=3))) is False


def test_should_compile_reads_the_adapted_threshold_and_edited_config(clock):
    config = PolicyConfig()
    policy = Tierwise(config)
    policy.update("g", Store(FunctionMetrics(compile_count=1, avg_speedup=3.0)))  # 100 -> 91
    assert policy.should_compile("g", Store(FunctionMetrics(call_count=91))) is True
    assert policy.should_compile("g", Store(FunctionMetrics(call_count=90))) is False
    # a threshold edited to zero or below is reached by any count
    config.initial_threshold = -5
    assert policy.should_compile("f", Store(FunctionMetrics(call_count=0))) is True


def test_should_compile_uses_the_module_clock(monkeypatch):
    import time as real_time

    record = FunctionMetrics(call_count=500, compile_count=1, last_compiled=real_time.time() - 300)
    policy = Tierwise()
    assert policy.should_compile("f", Store(record)) is False
    monkeypatch.setattr(real_time, "time", lambda: record.last_compiled + 600)  # the clock the module holds
    assert policy.should_compile("f", Store(record)) is True
    monkeypatch.setattr(tierwise, "time", Clock(record.last_compiled + 599))
    assert policy.should_compile("f", Store(record)) is False


@pytest.mark.parametrize("replacement, last_compiled, expected", [
    ("lambda: real + 4000.0", "real - 300.0", True),  # the real clock would say 300 s
    ("time.monotonic", "time.monotonic() - 300.0", False),  # a builtin of the time module, but not its clock
])
def test_a_clock_replaced_before_the_module_loads_is_called(replacement, last_compiled, expected):
    import subprocess
    import sys

    code = f"""
import time
real = time.time()
last = {last_compiled}
time.time = {replacement}
from velmora.jit.tierwise import FunctionMetrics, Tierwise

class Store:
    def get_metrics(self, func_id):
        return FunctionMetrics(call_count=500, compile_count=1, last_compiled=last)

print(Tierwise().should_compile("f", Store()))
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(expected)


def test_clock_failure_propagates_before_the_store_is_asked(monkeypatch):
    class Broken:
        def time(self):
            raise OSError("no clock")

    monkeypatch.setattr(tierwise, "time", Broken())
    store = Store(FunctionMetrics(call_count=500))
    with pytest.raises(OSError, match="no clock"):
        Tierwise().should_compile("f", store)
    assert store.asked == []
    monkeypatch.delattr(tierwise, "time")
    with pytest.raises(NameError, match="^name 'time' is not defined$"):
        Tierwise().should_compile("f", store)


# ---------------------------------------------------------------------------
# Adaptation


WORKED = [
    # (threshold before, compile_count, avg_speedup, stored, log line)
    (100, 1, 3.0, 91, "Updated threshold for f: 100 -> 91 (speedup: 3.00x)"),
    (91, 2, 1.5, 98, "Updated threshold for f: 91 -> 98 (speedup: 1.50x)"),
    (100, 1, 2.0, 109, "Updated threshold for f: 100 -> 109 (speedup: 2.00x)"),
    (12, 1, 5.0, 10, "Updated threshold for f: 12 -> 10 (speedup: 5.00x)"),
    (100, 10, 0.5, 100, "Updated threshold for f: 100 -> 100 (speedup: 0.50x)"),
    (100, 11, 0.5, 100, "Updated threshold for f: 100 -> 100 (speedup: 0.50x)"),
]


@pytest.mark.parametrize("as_record", [False, True], ids=["FunctionMetrics", "plain record"])
@pytest.mark.parametrize("before, compiles, speedup, stored, line", WORKED)
def test_update_worked_numbers(before, compiles, speedup, stored, line, as_record, debug_log):
    policy = Tierwise(PolicyConfig(initial_threshold=before))
    record = (Record(compile_count=compiles, avg_speedup=speedup) if as_record
              else FunctionMetrics(compile_count=compiles, avg_speedup=speedup))
    assert policy.update("f", Store(record)) is None
    assert policy.get_threshold("f") == stored
    assert update_lines(debug_log) == [line]


def test_update_sequence_and_statistics(debug_log):
    policy = Tierwise()
    policy.update("f", Store(FunctionMetrics(compile_count=1, avg_speedup=3.0)))
    policy.update("f", Store(FunctionMetrics(compile_count=2, avg_speedup=1.5)))
    assert policy.get_statistics() == {"tracked_functions": 1, "avg_threshold": 98.0, "min_threshold": 98,
                                       "max_threshold": 98}
    policy.update(None, Store(FunctionMetrics(compile_count=1, avg_speedup=2.0)))  # 100 -> 109
    policy.update("h", Store(FunctionMetrics(compile_count=11)))  # stored although unchanged
    stats = policy.get_statistics()
    assert stats == {"tracked_functions": 3, "avg_threshold": (98 + 109 + 100) / 3, "min_threshold": 98,
                     "max_threshold": 109}
    assert type(stats["avg_threshold"]) is float
    assert update_lines(debug_log)[2] == "Updated threshold for None: 100 -> 109 (speedup: 2.00x)"


def test_update_clamps_to_max_threshold():
    policy = Tierwise(PolicyConfig(max_threshold=105))
    policy.update("f", Store(FunctionMetrics(compile_count=1, avg_speedup=1.0)))
    assert policy.get_threshold("f") == 105


@pytest.mark.parametrize("record", [FunctionMetrics(compile_count=0, avg_speedup=9.0),
                                    Record(compile_count=0), Record(compile_count=0.0)])
def test_update_before_any_compilation_does_nothing(record, debug_log):
    policy = Tierwise()
    assert policy.update("f", Store(record)) is None
    assert policy.get_statistics()["tracked_functions"] == 0
    assert update_lines(debug_log) == []


def test_update_uses_config_values_as_they_stand():
    config = PolicyConfig()
    policy = Tierwise(config)
    config.min_threshold, config.max_threshold = 200, 150  # inconsistent after construction
    policy.update("low", Store(FunctionMetrics(compile_count=1, avg_speedup=3.0)))
    assert policy.get_threshold("low") == 200  # below min first
    config.target_speedup = -1.0  # ratio is the speed-up itself
    config.min_threshold, config.max_threshold = 1, 1000
    policy.update("neg", Store(FunctionMetrics(compile_count=1, avg_speedup=1.5)))
    assert policy.get_threshold("neg") == 91


@pytest.mark.parametrize("rate", [math.nan, math.inf])
def test_update_with_a_non_finite_rate_keeps_the_threshold(rate):
    config = PolicyConfig(initial_threshold=100)
    policy = Tierwise(config)
    config.learning_rate = rate
    policy.update("f", Store(FunctionMetrics(compile_count=1, avg_speedup=3.0)))
    assert policy.get_threshold("f") == (100 if math.isnan(rate) else 10)
    config.initial_threshold = 0  # inf * 0 is NaN: stays, clamped to the bounds
    policy.update("z", Store(FunctionMetrics(compile_count=1, avg_speedup=3.0)))
    assert policy.get_threshold("z") == 10


@given(
    current=st.integers(10, 10000),
    compiles=st.integers(1, 2**32 - 1),
    speedup=st.floats(allow_nan=False, width=64),
    rate=st.floats(min_value=1e-9, max_value=1.0),
)
def test_update_matches_the_formula(current, compiles, speedup, rate):
    config = PolicyConfig(initial_threshold=current, learning_rate=rate)
    expected = model.adapted_threshold(model.PolicyConfig(initial_threshold=current, learning_rate=rate), current,
                                       compiles, speedup)
    fast, generic = Tierwise(config), Tierwise(config)
    fast.update("f", Store(FunctionMetrics(compile_count=compiles, avg_speedup=speedup)))
    generic.update("f", Store(Record(compile_count=compiles, avg_speedup=speedup)))
    assert fast.get_threshold("f") == generic.get_threshold("f") == expected


@pytest.mark.parametrize(
    "func_id, speedup, line",
    [
        ("módulo.función", 2.0, "Updated threshold for módulo.función: 100 -> 109 (speedup: 2.00x)"),
        ("bad\udcff", 1.005, "Updated threshold for bad\udcff: 100 -> 109 (speedup: 1.00x)"),
        ("f", math.inf, "Updated threshold for f: 100 -> 91 (speedup: infx)"),
        ("f", math.nan, "Updated threshold for f: 100 -> 109 (speedup: nanx)"),
        ("f", -0.004, "Updated threshold for f: 100 -> 109 (speedup: -0.00x)"),
        ("f", 1e300, "Updated threshold for f: 100 -> 91 (speedup: " + format(1e300, ".2f") + "x)"),
        ("x" * 500, 0.125, "Updated threshold for " + "x" * 500 + ": 100 -> 109 (speedup: 0.12x)"),
    ],
)
def test_update_log_line_text(func_id, speedup, line, debug_log):
    Tierwise().update(func_id, Store(FunctionMetrics(compile_count=1, avg_speedup=speedup)))
    assert update_lines(debug_log) == [line]


def test_update_logs_through_the_module_logger_after_the_lock(monkeypatch):
    policy = Tierwise()
    seen = []

    class Logger:
        def debug(self, message):
            # the lock is already released: the policy answers from here
            seen.append((message, policy.get_threshold("f")))

    monkeypatch.setattr(tierwise, "logger", Logger())
    policy.update("f", Store(FunctionMetrics(compile_count=1, avg_speedup=3.0)))
    assert seen == [("Updated threshold for f: 100 -> 91 (speedup: 3.00x)", 91)]


def test_logging_failure_propagates_after_the_threshold_is_stored(monkeypatch):
    class Logger:
        def debug(self, message):
            raise RuntimeError("handler broke")

    monkeypatch.setattr(tierwise, "logger", Logger())
    policy = Tierwise()
    with pytest.raises(RuntimeError, match="handler broke"):
        policy.update("f", Store(FunctionMetrics(compile_count=1, avg_speedup=3.0)))
    assert policy.get_threshold("f") == 91


# ---------------------------------------------------------------------------
# Store failures: the error propagates, the lock is released, nothing is stored


def _raise(func_id):
    raise LookupError(f"no metrics for {func_id}")


BOTH = {"should_compile", "update"}
DECIDE, ADAPT = {"should_compile"}, {"update"}

STORE_FAILURES = [
    # (store, error, text of the error, the methods that read what fails)
    (Store(fetch=_raise), LookupError, "no metrics for f", BOTH),
    (Store(None), AttributeError, "'NoneType' object has no attribute", BOTH),
    (object(), AttributeError, "get_metrics", BOTH),
    (Store(Record(call_count=500, avg_speedup=3.0)), AttributeError, "compile_count", BOTH),
    (Store(Record(compile_count=1, avg_speedup=3.0)), AttributeError, "call_count", DECIDE),
    (Store(Record(call_count=-1, compile_count=1, avg_speedup=3.0)), OverflowError,
     "can't convert negative value to uint64_t", DECIDE),
    (Store(Record(call_count=500, compile_count=-1, avg_speedup=3.0)), OverflowError,
     "can't convert negative value to uint32_t", BOTH),
    (Store(Record(call_count=500, compile_count=2**32, avg_speedup=3.0)), OverflowError,
     "value too large to convert to uint32_t", BOTH),
    (Store(Record(call_count=500, compile_count=1)), AttributeError, "avg_speedup", ADAPT),
    (Store(Record(call_count=500, compile_count=1, avg_speedup="fast")), ValueError, "could not convert", ADAPT),
    (Store(Record(call_count=500, compile_count=1, avg_speedup=3.0, last_compiled="x")), ValueError,
     "could not convert", DECIDE),
]


@pytest.mark.parametrize(
    "method, store, exc_type, text",
    [(method, *row) for *row, methods in STORE_FAILURES for method in sorted(methods)],
)
def test_store_failures_leave_the_policy_usable(method, store, exc_type, text, clock):
    policy = Tierwise()
    with pytest.raises(exc_type) as exc:
        getattr(policy, method)("f", store)
    assert text in str(exc.value)
    assert policy.get_statistics()["tracked_functions"] == 0
    # the lock was released: the next decision and adaptation go through
    good = Store(FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0))
    assert policy.should_compile("f", good) is True
    policy.update("f", good)
    assert policy.get_threshold("f") == 91


def test_store_calling_back_into_the_policy_is_refused(clock):
    policy = Tierwise()

    def reenter(func_id):
        policy.get_threshold(func_id)
        return FunctionMetrics(call_count=500, compile_count=1)

    for method in (policy.should_compile, policy.update):
        with pytest.raises(RuntimeError, match="not reentrant"):
            method("f", Store(fetch=reenter))
    other = Tierwise()
    store = Store(fetch=lambda f: (other.update(f, Store(FunctionMetrics(compile_count=1, avg_speedup=3.0))),
                                   FunctionMetrics(call_count=500))[1])
    assert policy.should_compile("f", store) is True  # another policy is a different lock
    assert other.get_threshold("f") == 91


def test_a_decision_in_progress_holds_off_other_threads(clock):
    policy = Tierwise()
    entered, go = threading.Event(), threading.Event()

    def slow(func_id):
        entered.set()
        assert go.wait(10)
        return FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0)

    results = {}
    updater = threading.Thread(target=lambda: results.setdefault("update", policy.update("f", Store(fetch=slow))))
    updater.start()
    assert entered.wait(10)
    reader = threading.Thread(target=lambda: results.setdefault("threshold", policy.get_threshold("f")))
    reader.start()
    reader.join(0.2)
    assert reader.is_alive()  # waiting for the update, without holding the interpreter
    go.set()
    updater.join(10)
    reader.join(10)
    assert results == {"update": None, "threshold": 91}


# ---------------------------------------------------------------------------
# The shared policy


def test_shared_policy(monkeypatch):
    tierwise.reset_tierwise()
    first = tierwise.get_tierwise()
    assert type(first) is Tierwise and first is tierwise.get_tierwise()
    assert first.config.initial_threshold == 100
    assert tierwise.reset_tierwise() is None
    second = tierwise.get_tierwise()
    assert second is not first and second is tierwise.get_tierwise()
    assert first.get_threshold("f") == 100  # the old policy stays usable

    events = []

    class Lock:
        def __enter__(self):
            events.append("enter")

        def __exit__(self, *exc):
            events.append("exit")

    monkeypatch.setattr(tierwise, "_policy_lock", Lock())
    assert tierwise.get_tierwise() is second
    tierwise.reset_tierwise()
    assert events == ["enter", "exit", "enter", "exit"]
    monkeypatch.undo()
    assert type(tierwise._policy_lock) is type(threading.Lock())
    assert not tierwise._policy_lock.locked()


# ---------------------------------------------------------------------------
# Module frame, memory and interpreters


def test_module_frame():
    assert tierwise.logger is logging.getLogger("velmora.jit.tierwise")
    assert not hasattr(tierwise, "__build_token__")
    assert not hasattr(tierwise, "_global_policy")
    for name in ("time", "logging", "threading"):
        assert getattr(tierwise, name).__name__ == name
    for name in ("PolicyConfig", "FunctionMetrics", "Tierwise"):
        assert getattr(tierwise, name).__module__ == "velmora.jit.tierwise"


def test_policy_cycle_through_its_config_is_collected():
    class Config(PolicyConfig):
        pass

    config = Config()
    config.policy = Tierwise(config)
    ref = weakref.ref(config)
    del config
    gc.collect()
    assert ref() is None


def test_no_reference_leaks(blocks_growth, clock):
    policy = Tierwise()
    stored = Store(FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0))
    plain = Store(Record(call_count=500, compile_count=2, avg_speedup=1.5, last_compiled=1.0))
    failing = Store(Record(call_count=500, compile_count=-1, avg_speedup=3.0))

    def calls():
        policy.get_threshold("f")
        policy.should_compile("f", stored)
        policy.should_compile("g", plain)
        policy.update("f", stored)
        policy.update("g", plain)
        policy.get_statistics()
        for method in (policy.should_compile, policy.update):
            try:
                method("h", failing)
            except OverflowError:
                pass
        Tierwise(Record(initial_threshold=20))
        tierwise.create_function_metrics(1, 2)
        tierwise.create_policy_config(initial_threshold=50.5)

    logging.getLogger(LOGGER).setLevel(logging.WARNING)
    try:
        assert blocks_growth(calls, rounds=3, calls=500) < 200
    finally:
        logging.getLogger(LOGGER).setLevel(logging.NOTSET)


def test_works_in_a_subinterpreter(isolated):
    isolated("""
        from velmora.jit import tierwise
        from velmora.jit.statvault import Statvault
        store = Statvault()
        for _ in range(100):
            store.record_call("f")
        policy = tierwise.get_tierwise()
        assert policy.should_compile("f", store)
        store.record_compile("f", 3.0)
        policy.update("f", store)
        assert policy.get_threshold("f") == 91
        assert not policy.should_compile("f", store)
        assert policy.get_statistics()["tracked_functions"] == 1
    """)


@given(speedup=st.floats(allow_nan=False) | st.floats(-1000, 1000) | st.integers(-10**6, 10**6).map(lambda n: n / 1000))
def test_update_log_speedup_matches_python_formatting(speedup):
    seen = []
    tierwise_logger = tierwise.logger
    try:
        tierwise.logger = type("Logger", (), {"debug": lambda self, message: seen.append(message)})()
        Tierwise().update("f", Store(FunctionMetrics(compile_count=11, avg_speedup=speedup)))
    finally:
        tierwise.logger = tierwise_logger
    assert seen == [f"Updated threshold for f: 100 -> 100 (speedup: {speedup:.2f}x)"]


# ---------------------------------------------------------------------------
# A watched function's road through the metrics store and the policy


@pytest.fixture
def store_clock(monkeypatch):
    """One clock for the policy and the metrics store."""
    c = Clock(1_000_000.0)
    monkeypatch.setattr(tierwise, "time", c)
    monkeypatch.setattr(statvault, "time", c)
    return c


def test_watched_function_road(store_clock, caplog):
    caplog.set_level("DEBUG", logger="velmora.jit.tierwise")
    store, policy = Statvault(), Tierwise()

    # calls are recorded; the answer turns true exactly at the threshold
    answers = []
    for _ in range(100):
        store.record_call("hot")
        answers.append(policy.should_compile("hot", store))
    assert answers == [False] * 99 + [True]

    # the compilation is recorded and moves the threshold down
    store.record_compile("hot", 3.0)
    policy.update("hot", store)
    assert policy.get_threshold("hot") == 91
    record = store.get_metrics("hot")
    assert (record.call_count, record.compile_count, record.avg_speedup, record.last_compiled) == (
        100, 1, 3.0, 1_000_000.0)

    # no recompilation until 600 s have passed
    store.record_call("hot")
    assert policy.should_compile("hot", store) is False
    store_clock.now += 599.0
    assert policy.should_compile("hot", store) is False
    store_clock.now += 1.0
    assert policy.should_compile("hot", store) is True

    # a poorer second compilation averages the speed-up down to the target: the threshold rises
    store.record_compile("hot", 1.0)
    policy.update("hot", store)
    assert store.get_metrics("hot").avg_speedup == 2.0
    assert policy.get_threshold("hot") == 98
    assert policy.should_compile("hot", store) is False

    assert [r.getMessage() for r in caplog.records if r.levelname == "DEBUG"] == [
        "Updated threshold for hot: 100 -> 91 (speedup: 3.00x)",
        "Updated threshold for hot: 91 -> 98 (speedup: 2.00x)",
    ]
    assert policy.get_statistics() == {"tracked_functions": 1, "avg_threshold": 98.0, "min_threshold": 98,
                                       "max_threshold": 98}


def test_store_records(store_clock):
    store = Statvault()
    fresh = store.get_metrics("cold")
    assert type(fresh) is FunctionMetrics and fresh.call_count == 0 and fresh.compile_count == 0
    assert store.get_metrics("cold") is not fresh  # asking does not create a record

    for speedup in (3.0, 1.0, 2.5, 1.5):
        store_clock.now += 10.0
        store.record_compile(None, speedup)
    record = store.get_metrics(None)
    assert record is store.get_metrics(None)
    assert (record.compile_count, record.avg_speedup, record.last_compiled, record.call_count) == (
        4, pytest.approx(2.0), store_clock.now, 0)


def test_store_counts_calls_from_many_threads():
    store = Statvault()
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=lambda: [store.record_call("f") for _ in range(5000)]) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert store.get_metrics("f").call_count == 20000


# ---------------------------------------------------------------------------
# The table of native operations

obj = ctypes.py_object


class PolicyConfigOps(ctypes.Structure):
    _fields_ = [
        ("get_initial_threshold_fast", ctypes.PYFUNCTYPE(ctypes.c_int32, obj)),
        ("get_min_threshold_fast", ctypes.PYFUNCTYPE(ctypes.c_int32, obj)),
        ("get_max_threshold_fast", ctypes.PYFUNCTYPE(ctypes.c_int32, obj)),
        ("get_learning_rate_fast", ctypes.PYFUNCTYPE(ctypes.c_double, obj)),
        ("get_target_speedup_fast", ctypes.PYFUNCTYPE(ctypes.c_double, obj)),
    ]


class FunctionMetricsOps(ctypes.Structure):
    _fields_ = [
        ("get_call_count_fast", ctypes.PYFUNCTYPE(ctypes.c_uint64, obj)),
        ("get_compile_count_fast", ctypes.PYFUNCTYPE(ctypes.c_uint32, obj)),
        ("get_avg_speedup_fast", ctypes.PYFUNCTYPE(ctypes.c_double, obj)),
        ("get_last_compiled_fast", ctypes.PYFUNCTYPE(ctypes.c_double, obj)),
    ]


class TierwiseOps(ctypes.Structure):
    _fields_ = [("_get_threshold_fast", ctypes.PYFUNCTYPE(ctypes.c_int32, obj, obj))]


class CAPI(ctypes.Structure):
    _fields_ = [
        ("abi_version", ctypes.c_uint),
        ("PolicyConfig_Type", ctypes.c_void_p),
        ("PolicyConfig_ops", ctypes.POINTER(PolicyConfigOps)),
        ("FunctionMetrics_Type", ctypes.c_void_p),
        ("FunctionMetrics_ops", ctypes.POINTER(FunctionMetricsOps)),
        ("Tierwise_Type", ctypes.c_void_p),
        ("Tierwise_ops", ctypes.POINTER(TierwiseOps)),
    ]


@pytest.fixture(scope="module")
def api():
    return ctypes.cast(capsule_address(tierwise), ctypes.POINTER(CAPI)).contents


def test_native_operation_tables(api):
    assert api.abi_version == 1
    assert (api.PolicyConfig_Type, api.FunctionMetrics_Type, api.Tierwise_Type) == (
        id(PolicyConfig), id(FunctionMetrics), id(Tierwise))

    ops = api.PolicyConfig_ops.contents
    config = PolicyConfig(initial_threshold=50, min_threshold=5, max_threshold=2**31 - 1, learning_rate=0.25,
                          target_speedup=1.5)
    config.min_threshold = -(2**31)
    assert (ops.get_initial_threshold_fast(config), ops.get_min_threshold_fast(config),
            ops.get_max_threshold_fast(config), ops.get_learning_rate_fast(config),
            ops.get_target_speedup_fast(config)) == (50, -(2**31), 2**31 - 1, 0.25, 1.5)

    ops = api.FunctionMetrics_ops.contents
    m = FunctionMetrics(call_count=2**64 - 1, compile_count=2**32 - 1, avg_speedup=3.5, last_compile_time=12.0)
    assert (ops.get_call_count_fast(m), ops.get_compile_count_fast(m), ops.get_avg_speedup_fast(m),
            ops.get_last_compiled_fast(m)) == (2**64 - 1, 2**32 - 1, 3.5, 12.0)

    threshold = api.Tierwise_ops.contents._get_threshold_fast
    policy = Tierwise(PolicyConfig(initial_threshold=40))

    class Store:
        def get_metrics(self, func_id):
            return FunctionMetrics(compile_count=1, avg_speedup=3.0)

    policy.update("f", Store())
    assert (threshold(policy, "f"), threshold(policy, None), threshold(policy, "g")) == (36, 40, 40)
    with pytest.raises(TypeError, match="unhashable"):
        threshold(policy, ["f"])
