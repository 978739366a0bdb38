"""Hostile input for the counter aggregator: every callable under the hostile
matrix with its state checked after each failure, ids whose conversion raises or
returns enormous values, Python subclasses whose overrides (reached through the
native operation table) raise or return the wrong things, many threads updating
one aggregator, and the reference and memory balance of it all."""

from __future__ import annotations

import math
import operator
import re
import resource

import pytest

from tests.hardening.conftest import UNDER_ASAN, Boom, outcome
from tests.capsules import AggregatorOps, TallyhubCAPI, capsule_address
from velmora.monitoring import tallyhub
from velmora.monitoring.tallyhub import CounterAggregator, create_aggregator


def native_ops() -> AggregatorOps:
    return TallyhubCAPI.from_address(capsule_address(tallyhub)).CounterAggregator_ops.contents


OPS = native_ops()


def loaded(n=4):
    """An aggregator whose counters are in every state: with samples, dropped
    only, both, and untouched."""
    agg = CounterAggregator(n)
    for v in (1.0, 2.5, -3.0):
        agg.update(0, v)
    agg.update(1, math.nan)
    agg.update(2, 1e9 + 1)
    agg.update(2, math.inf)
    return agg


# ---------------------------------------------------------------------------
# The hostile matrix, with the state checked after every failed call.

METHODS = {
    "update": (1, 2.0),
    "get_stats": (1,),
    "reset": (1,),
    "reset_all": (),
    "get_all_stats": (),
}


@pytest.mark.parametrize("method", METHODS)
def test_methods_survive_the_hostile_matrix(hostile_sweep, method):
    agg = loaded()
    hostile_sweep(getattr(agg, method), METHODS[method])
    # Only good ids may have changed anything; everything is still coherent.
    for _, stats in agg.get_all_stats():
        assert stats["count"] == 0 or stats["min"] <= stats["mean"] <= stats["max"]


@pytest.mark.parametrize("method", ["update", "get_stats", "reset"])
def test_a_failed_call_changes_nothing(hostile, method):
    agg = loaded()
    before = agg.get_all_stats()
    args = (hostile, 5.0) if method == "update" else (hostile,)
    result = outcome(getattr(agg, method), *args)
    if isinstance(result, Exception):
        assert agg.get_all_stats() == before
        assert isinstance(result, (TypeError, IndexError, ValueError, OverflowError, Boom)), repr(result)
    if method == "update":
        agg = loaded()
        result = outcome(agg.update, 3, hostile)  # a good id, a hostile sample
        if isinstance(result, Exception):
            assert agg.get_all_stats() == before
            assert isinstance(result, (TypeError, ValueError, OverflowError, Boom))
        else:
            stats = agg.get_stats(3)
            assert stats["count"] + stats["dropped"] == 1


@pytest.mark.parametrize("make", [CounterAggregator, create_aggregator])
def test_constructors_survive_the_hostile_matrix(hostile_sweep, make):
    for result in hostile_sweep(make, (3,)):
        if not isinstance(result, Exception):
            assert isinstance(result, CounterAggregator) and result.get_all_stats() == []


# ---------------------------------------------------------------------------
# Ids through __index__


class Id:
    """An id whose __index__ returns or raises `value`, counting its calls."""

    def __init__(self, value):
        self.value, self.calls = value, 0

    def __index__(self):
        self.calls += 1
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@pytest.mark.parametrize("method", ["update", "get_stats", "reset"])
@pytest.mark.parametrize(
    "value, error, message",
    [
        (Boom("index"), Boom, "^index$"),
        (OverflowError("mine"), OverflowError, "^mine$"),
        (2**63, IndexError, r"^Counter ID 9223372036854775808 out of range \[0, 4\)$"),
        (-(2**63) - 1, IndexError, r"^Counter ID -9223372036854775809 out of range \[0, 4\)$"),
        (2**200, IndexError, rf"^Counter ID {2**200} out of range \[0, 4\)$"),
        (10**5000, IndexError, r"^Counter ID <int sign=\+ bit_length=16610> out of range \[0, 4\)$"),
        (-(10**5000), IndexError, r"^Counter ID <int sign=- bit_length=16610> out of range \[0, 4\)$"),
        (4, IndexError, r"^Counter ID 4 out of range \[0, 4\)$"),
        (-1, IndexError, r"^Counter ID -1 out of range \[0, 4\)$"),
        # None: the interpreter's own message for an __index__ that returns this value.
        (1.0, TypeError, None),
        ("1", TypeError, None),
        (None, TypeError, None),
    ],
    ids=lambda v: repr(v)[:24] if not isinstance(v, int) else f"int{v.bit_length()}{'-' if v < 0 else '+'}",
)
def test_ids_whose_conversion_raises_or_is_out_of_range(method, value, error, message):
    agg = loaded()
    before = agg.get_all_stats()
    counter_id = Id(value)
    args = (counter_id, 1.0) if method == "update" else (counter_id,)
    if message is None:
        with pytest.raises(TypeError) as said:
            operator.index(Id(value))
        message = f"^{re.escape(str(said.value))}$"
    with pytest.raises(error, match=message):
        getattr(agg, method)(*args)
    assert counter_id.calls == 1  # the description reuses the converted value
    assert agg.get_all_stats() == before


def test_ids_convert_once_and_land_where_they_point():
    agg = CounterAggregator(4)
    counter_id = Id(3)
    agg.update(counter_id, 2.0)
    agg.update(counter_id, 4.0)
    assert counter_id.calls == 2 and agg.get_stats(Id(3))["mean"] == 3.0
    with pytest.warns(DeprecationWarning):
        agg.update(Id(True), 1.0)  # a bool from __index__ still counts as 1
    assert agg.get_stats(1)["count"] == 1


def test_a_module_operator_that_misbehaves(monkeypatch):
    agg = loaded()
    before = agg.get_all_stats()

    class Weird:
        @staticmethod
        def index(value):
            return 2.5  # not an int

    monkeypatch.setattr(tallyhub, "operator", Weird)
    with pytest.raises(TypeError):
        agg.update(Id(1), 1.0)
    with pytest.raises(TypeError):
        CounterAggregator(Id(3))
    monkeypatch.setattr(tallyhub, "operator", None)  # replaced in place: the namespace keeps its order
    with pytest.raises(AttributeError, match="index"):
        agg.get_stats(Id(1))
    assert agg.update(1, 1.0) is None  # exact ints never need the module's operator
    monkeypatch.undo()
    assert agg.get_all_stats() != before and agg.get_stats(1)["count"] == 1


def test_conversions_only_ever_reach_whole_aggregators(run_child):
    """The module's operator, a size's and an id's own conversions walk every
    aggregator the collector can reach and use it, while another one is being
    made and while ids and samples are being converted. Construction runs all
    Python code before the object exists, and every native write is checked
    against a size fixed at construction, so each one found is whole."""
    proc = run_child("""
        import gc
        import types
        from velmora.monitoring import tallyhub
        from velmora.monitoring.tallyhub import CounterAggregator

        class Sub(CounterAggregator):  # instances of a Python subclass are tracked by the collector
            pass

        def use_every_aggregator():
            for o in gc.get_objects():
                if isinstance(o, CounterAggregator):
                    for i in range(3):
                        try:
                            o.update(i, 1.0)
                            o.get_stats(i)
                        except IndexError:
                            pass
                    o.get_all_stats()
                    o.reset_all()

        class Walker:
            def __init__(self, value):
                self.value = value

            def __index__(self):
                use_every_aggregator()
                return self.value

            def __float__(self):
                use_every_aggregator()
                return float(self.value)

        def index(value):
            use_every_aggregator()
            return value.__index__()

        tallyhub.operator = types.SimpleNamespace(index=index)
        made = [Sub(Walker(3)) for _ in range(3)]
        made += [CounterAggregator(Walker(2)), tallyhub.create_aggregator(Walker(0))]
        for agg in made[:4]:
            agg.update(Walker(1), Walker(4))
            assert agg.get_stats(Walker(1))["dropped"] == 0
            agg.reset(Walker(1))
        assert [len(agg.get_all_stats()) for agg in made] == [0] * 5
        print("ok")
    """)
    assert proc.stdout == "ok\n"


# ---------------------------------------------------------------------------
# Values


@pytest.mark.parametrize(
    "value, field",
    [(math.nan, "dropped"), (-math.nan, "dropped"), (math.inf, "dropped"), (-math.inf, "dropped"),
     (float("1e999"), "dropped"), ("nan", "dropped"), (1.7976931348623157e308, "count"), (5e-324, "count"),
     (-0.0, "count"), (2**1023, "count")],
)
def test_non_finite_and_extreme_samples(value, field):
    agg = CounterAggregator(1)
    for _ in range(3):
        agg.update(0, value)
    stats = agg.get_stats(0)
    assert stats[field] == 3 and stats["count" if field == "dropped" else "dropped"] == 0
    assert all(not math.isnan(stats[k]) for k in ("mean", "variance", "std"))


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer aborts on allocations it cannot make")
def test_large_aggregators_cost_memory_only_for_counters_in_use():
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    agg = CounterAggregator(20_000_000)  # 1.4 GB of records
    agg.update(19_999_999, 1.0)
    agg.update(0, math.nan)
    assert [i for i, _ in agg.get_all_stats()] == [0, 19_999_999]
    agg.reset_all()
    assert agg.get_all_stats() == [] and agg.get_stats(19_999_999)["min"] == math.inf
    del agg
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024
    # The largest size either cannot be had or works like any other.
    result = outcome(CounterAggregator, 2**31 - 1)
    if isinstance(result, Exception):
        assert isinstance(result, MemoryError) and str(result) == "Failed to allocate counter storage"
    else:
        result.update(2**31 - 2, 4.0)
        assert result.get_stats(2**31 - 2)["count"] == 1


# ---------------------------------------------------------------------------
# Python subclasses reached through the native operation table


def raising(*args):
    raise Boom("override")


WRONG = {
    "raises": raising,
    "returns int": lambda self, *args: 5,
    "returns None": lambda self, *args: None,
    "returns str": lambda self, *args: "stats",
    "not callable": 7,
    "None": None,
    "wrong arity": lambda self: {},
    "property raising": property(raising),
    "staticmethod": staticmethod(lambda *args: [("x", "y")]),
}

CALLS = {
    "update": lambda agg: OPS.update(agg, 1, 3.0),
    "get_stats": lambda agg: OPS.get_stats(agg, 1),
    "reset": lambda agg: OPS.reset(agg, 1),
    "reset_all": lambda agg: OPS.reset_all(agg),
    "get_all_stats": lambda agg: OPS.get_all_stats(agg),
}


@pytest.mark.parametrize("method", CALLS)
@pytest.mark.parametrize("override", WRONG.values(), ids=WRONG.keys())
def test_overrides_that_raise_or_return_the_wrong_thing(method, override):
    Sub = type("Sub", (CounterAggregator,), {method: override})
    agg = Sub(4)
    for v in (1.0, 2.0, math.nan):
        CounterAggregator.update(agg, 1, v)
    native_before = [CounterAggregator.get_stats(agg, i) for i in range(4)]
    for name, call in CALLS.items():
        result = outcome(call, agg)
        if name != method and not (name == "get_all_stats" and method == "get_stats"):
            # Not overridden: the native operation ran.
            assert not isinstance(result, Exception), (name, result)
        if isinstance(result, Exception):
            assert isinstance(result, (Boom, TypeError)), repr(result)
            # A failed override left the native records alone.
            if name in ("update", "reset", "reset_all") and name == method:
                assert [CounterAggregator.get_stats(agg, i) for i in range(4)] == native_before
        native_before = [CounterAggregator.get_stats(agg, i) for i in range(4)]
    # Out-of-range ids still fail cleanly whatever the override does.
    for bad in (4, -1, 2**62):
        assert isinstance(outcome(OPS.update, agg, bad, 1.0), (IndexError, Boom, TypeError)) or method == "update"
        assert isinstance(outcome(OPS.get_stats, agg, bad), (IndexError, Boom, TypeError)) or method == "get_stats"


def test_override_lookup_that_raises():
    class Meta(type):
        def __getattribute__(cls, name):
            if name in ("update", "get_stats"):
                raise Boom(name)
            return super().__getattribute__(name)

    agg = Meta("Guarded", (CounterAggregator,), {})(3)
    with pytest.raises(Boom, match="update"):
        OPS.update(agg, 0, 1.0)
    with pytest.raises(Boom, match="get_stats"):
        OPS.get_all_stats(agg)  # finding the statistics override fails too
    assert OPS.reset(agg, 0) == 0 and CounterAggregator.get_stats(agg, 0)["count"] == 0


def test_overrides_that_reenter_the_aggregator():
    class Reentrant(CounterAggregator):
        def get_stats(self, counter_id):
            # Change the counters while get_all_stats walks them.
            self.reset_all()
            CounterAggregator.update(self, 2, 7.0)
            return CounterAggregator.get_stats(self, counter_id)

        def update(self, counter_id, value):
            OPS.reset(self, counter_id)
            CounterAggregator.update(self, counter_id, value)

    agg = Reentrant(3)
    for i in range(3):
        CounterAggregator.update(agg, i, float(i))
    listed = OPS.get_all_stats(agg)
    # The walk reads each record when it reaches it: counter 1 was emptied by
    # the first call of the override, counter 2 refilled.
    assert [i for i, _ in listed] == [0, 2] and listed[1][1]["mean"] == 7.0
    assert CounterAggregator.get_all_stats(agg) == [(2, CounterAggregator.get_stats(agg, 2))]
    assert OPS.update(agg, 1, 5.0) == 0 and CounterAggregator.get_stats(agg, 1)["count"] == 1


def test_native_operations_refuse_other_objects():
    for other in (object(), 5, [], CounterAggregator):
        for call in CALLS.values():
            with pytest.raises(TypeError):
                call(other)


# ---------------------------------------------------------------------------
# Threads: the interpreter lock serialises the operations of one aggregator, so
# every count and extreme is exact afterwards.


def test_threads_updating_one_aggregator_keep_exact_counts(run_threads):
    n_counters, rounds, n_threads = 8, 3000, 8
    agg = CounterAggregator(n_counters)

    def worker(k):
        for r in range(rounds):
            cid = (k + r) % n_counters
            value = math.nan if r % 10 == 9 else float((k * rounds + r) % 97)
            if k % 2:
                assert OPS.update(agg, cid, value) == 0
            else:
                agg.update(cid, value)
            if r % 250 == 0:
                stats = agg.get_stats(cid)
                assert stats["count"] == 0 or stats["min"] <= stats["mean"] <= stats["max"]
                assert len(agg.get_all_stats()) <= n_counters

    run_threads(worker, n_threads)

    expected = {cid: [] for cid in range(n_counters)}
    dropped = dict.fromkeys(range(n_counters), 0)
    for k in range(n_threads):
        for r in range(rounds):
            cid = (k + r) % n_counters
            if r % 10 == 9:
                dropped[cid] += 1
            else:
                expected[cid].append(float((k * rounds + r) % 97))
    for cid in range(n_counters):
        stats = agg.get_stats(cid)
        values = expected[cid]
        assert stats["count"] == len(values) and stats["dropped"] == dropped[cid]
        assert stats["min"] == min(values) and stats["max"] == max(values)
        assert stats["mean"] == pytest.approx(sum(values) / len(values), rel=1e-12)
    assert sum(s["count"] + s["dropped"] for _, s in agg.get_all_stats()) == n_threads * rounds


def test_threads_mixing_resets_and_updates_keep_counters_coherent(run_threads):
    agg = CounterAggregator(4)
    own = {}

    def worker(k):
        if k == 0:
            # Counter 3 belongs to this thread alone: its count is exact.
            for r in range(2000):
                if r % 500 == 0:
                    agg.reset(3)
                    own["since_reset"] = 0
                agg.update(3, 1.0)
                own["since_reset"] += 1
        elif k == 1:
            for _ in range(50):
                agg.reset(0)
        else:
            for r in range(2000):
                agg.update(r % 3, float(r))
                if r % 100 == 0:
                    for _, stats in agg.get_all_stats():
                        assert stats["count"] >= 0 and (stats["count"] == 0 or stats["min"] <= stats["max"])

    run_threads(worker)
    assert agg.get_stats(3)["count"] == own["since_reset"] == 500
    counts = [agg.get_stats(i)["count"] for i in (1, 2)]
    assert counts == [6 * 667, 6 * 666]  # never reset: exact


# ---------------------------------------------------------------------------
# Leaks


class Overriding(CounterAggregator):
    def get_stats(self, counter_id):
        return {"id": counter_id}

    def update(self, counter_id, value):
        raise Boom("no")


HOT = loaded(16)
SUB = Overriding(4)
CounterAggregator.update(SUB, 1, 1.0)
LEAK_CALLS = {
    "update": lambda: HOT.update(5, 1.5),
    "update nan": lambda: HOT.update(6, math.nan),
    "update via index": lambda: HOT.update(Id(7), 2.0),
    "get_stats": lambda: HOT.get_stats(0),
    "get_all_stats": lambda: HOT.get_all_stats(),
    "reset": lambda: HOT.reset(9),
    "capsule update": lambda: OPS.update(HOT, 4, 1.0),
    "capsule get_all_stats": lambda: OPS.get_all_stats(HOT),
    "override get_all_stats": lambda: OPS.get_all_stats(SUB),
    "override raising": lambda: outcome(OPS.update, SUB, 1, 1.0),
    "create and free": lambda: CounterAggregator(64),
    "factory": lambda: create_aggregator(num_counters=3),
    "subclass create and free": lambda: Overriding(8),
    "id out of range": lambda: outcome(HOT.update, 16, 1.0),
    "huge id": lambda: outcome(HOT.get_stats, 2**100),
    "unprintable id": lambda: outcome(HOT.reset, -(10**5000)),
    "id raising": lambda: outcome(HOT.update, Id(Boom()), 1.0),
    "id not an integer": lambda: outcome(HOT.update, 1.5, 1.0),
    "bad value": lambda: outcome(HOT.update, 0, "x"),
    "bad size": lambda: outcome(CounterAggregator, 2**40),
    "unprintable size": lambda: outcome(CounterAggregator, 10**5000),
    "capsule bad id": lambda: outcome(OPS.get_stats, HOT, -3),
    "bad keyword": lambda: outcome(HOT.update, 1, 2.0, nope=3),
}


@pytest.mark.parametrize("call", LEAK_CALLS.values(), ids=LEAK_CALLS.keys())
def test_no_reference_leaks(blocks_growth, call):
    # A leak grows on every attempt. The interpreter's own allocations now and
    # then settle in the middle of one (by a few dozen blocks, at no fixed
    # place), so the smallest growth of three attempts is what is judged.
    assert min(blocks_growth(call, rounds=3, calls=500) for _ in range(3)) < 50


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's quarantine keeps freed memory resident")
def test_memory_stays_flat(rss_growth):
    def mixed():
        for call in LEAK_CALLS.values():
            call()

    assert rss_growth(mixed, calls=200) < 4096
    # Counter storage of a big aggregator comes back when it goes.
    assert rss_growth(lambda: CounterAggregator(100_000), calls=20) < 16384
