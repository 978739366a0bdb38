"""A watched function's whole road through the metrics store and the threshold policy."""

from __future__ import annotations

import sys
import threading

import pytest

from velmora.jit import statvault, tierwise
from velmora.jit.statvault import Statvault
from velmora.jit.tierwise import FunctionMetrics, Tierwise


class Clock:
    def __init__(self, now: float) -> None:
        self.now = now

    def time(self) -> float:
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock(1_000_000.0)
    monkeypatch.setattr(tierwise, "time", c)
    monkeypatch.setattr(statvault, "time", c)
    return c


def test_watched_function_road(clock, caplog):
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
    clock.now += 599.0
    assert policy.should_compile("hot", store) is False
    clock.now += 1.0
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


def test_store_records(clock):
    store = Statvault()
    fresh = store.get_metrics("cold")
    assert type(fresh) is FunctionMetrics and fresh.call_count == 0 and fresh.compile_count == 0
    assert store.get_metrics("cold") is not fresh  # asking does not create a record

    for speedup in (3.0, 1.0, 2.5, 1.5):
        clock.now += 10.0
        store.record_compile(None, speedup)
    record = store.get_metrics(None)
    assert record is store.get_metrics(None)
    assert (record.compile_count, record.avg_speedup, record.last_compiled, record.call_count) == (
        4, pytest.approx(2.0), clock.now, 0)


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
