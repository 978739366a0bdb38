"""Counter aggregator: statistics, dropped samples, id checks, construction, and
the native operations as another extension reaches them through `_C_API`."""

from __future__ import annotations

import copy
import math
import operator
import pickle
import sys
import types
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

from tests.capsules import AggregatorOps, TallyhubCAPI, capsule_address
from tests.models.tallyhub import stats_of
from velmora.monitoring import tallyhub
from velmora.monitoring.tallyhub import CounterAggregator, create_aggregator

INF = math.inf
NAN = math.nan
EMPTY = {"count": 0, "dropped": 0, "mean": 0.0, "variance": 0.0, "std": 0.0, "min": INF, "max": -INF}


def fed(samples, n=4, counter=0):
    agg = CounterAggregator(n)
    for v in samples:
        agg.update(counter, v)
    return agg


def same_floats(a: dict, b: dict) -> bool:
    """Dict equality that tells -0.0 from 0.0 and treats NaN as equal to itself."""
    def key(x):
        return ("f", math.copysign(1.0, x), x if x == x else "nan") if isinstance(x, float) else x
    return list(a) == list(b) and all(key(a[k]) == key(b[k]) for k in a)


# ---------------------------------------------------------------------------
# Module surface


def test_module_attributes_in_order():
    names = [n for n in vars(tallyhub) if not n.startswith("__") or n == "__build_token__"]
    assert names[:4] == ["CounterAggregator", "operator", "__build_token__", "create_aggregator"]
    assert tallyhub.operator is operator
    assert tallyhub.__build_token__ == "r8-idx8-nonfinite-samples-dropped-coherent-stats"
    assert not hasattr(tallyhub, "logger")


def test_instances_refuse_pickling_and_hide_storage():
    agg = CounterAggregator(2)
    for attempt in (pickle.dumps, copy.copy, lambda a: a.__setstate__({})):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            attempt(agg)
    assert not hasattr(agg, "counters") and not hasattr(agg, "num_counters")
    assert sys.getsizeof(CounterAggregator(100)) - sys.getsizeof(CounterAggregator(0)) == 100 * 72


# ---------------------------------------------------------------------------
# Statistics


def test_new_counter_is_empty():
    agg = CounterAggregator(3)
    assert agg.get_stats(0) == EMPTY
    assert list(agg.get_stats(2)) == list(EMPTY)  # key order is part of the result
    assert agg.get_all_stats() == []


@pytest.mark.parametrize(
    "samples, expected",
    [
        ([1.0, 2.0, 3.0], dict(count=3, mean=2.0, variance=0.6666666666666666, std=0.816496580927726,
                               min=1.0, max=3.0)),
        # A large common offset loses nothing: the sums are kept relative to the first sample.
        ([1e9 + 1, 1e9 + 2, 1e9 + 3], dict(count=3, mean=1000000002.0, variance=float(Fraction(2, 3)),
                                           std=0.816496580927726, min=1e9 + 1, max=1e9 + 3)),
        ([5.0], dict(count=1, mean=5.0, variance=0.0, std=0.0, min=5.0, max=5.0)),
        ([7, True, 2**53], dict(count=3, mean=float(Fraction(7 + 1 + 2**53, 3)), min=1.0, max=2.0**53)),
        # The shifted sums overflow: the running mean and variance take over.
        ([1e308, 1e308, -1e308], dict(count=3, mean=3.333333333333333e307, variance=INF, std=INF,
                                      min=-1e308, max=1e308)),
    ],
)
def test_known_statistics(samples, expected):
    stats = fed(samples).get_stats(0)
    assert stats["dropped"] == 0
    assert {k: stats[k] for k in expected} == expected
    assert same_floats(stats, stats_of(samples))


def test_non_finite_samples_are_only_counted_as_dropped():
    agg = fed([NAN, INF])
    assert agg.get_stats(0) == dict(EMPTY, dropped=2)
    assert agg.get_all_stats() == [(0, dict(EMPTY, dropped=2))]
    # Mixed with finite samples they leave the statistics untouched.
    for v in (1.0, -INF, 3.0, float("-nan")):
        agg.update(1, v)
    assert agg.get_stats(1) == dict(fed([1.0, 3.0]).get_stats(0), dropped=2)


finite = st.floats(allow_nan=False, allow_infinity=False)
any_float = st.floats() | st.sampled_from([1e308, -1e308, 1.7976931348623157e308, 5e-324, -0.0])


@given(st.lists(any_float, max_size=40))
def test_results_follow_the_stated_arithmetic_exactly(samples):
    assert same_floats(fed(samples).get_stats(0), stats_of(samples))


def exact_moments(xs):
    fs = [Fraction(x) for x in xs]
    mean = sum(fs) / len(fs)
    return mean, sum((f - mean) ** 2 for f in fs) / len(fs)


@given(st.lists(st.floats(-1e6, 1e6), min_size=1, max_size=60))
def test_moderate_samples_match_exact_statistics(samples):
    stats = fed(samples).get_stats(0)
    mean, var = exact_moments(samples)
    spread = max(samples) - min(samples)
    assert stats["count"] == len(samples) and stats["dropped"] == 0
    assert (stats["min"], stats["max"]) == (min(samples), max(samples))
    assert math.isclose(stats["mean"], mean, rel_tol=1e-12, abs_tol=1e-12 * spread)
    # Squares of spreads below about 1e-154 are subnormal or zero in a double,
    # so the variance is only held to an absolute floor there.
    assert math.isclose(stats["variance"], var, rel_tol=1e-9, abs_tol=max(1e-12 * spread * spread, 1e-300))
    assert stats["std"] == stats["variance"] ** 0.5


@given(st.sampled_from([1e9, -3e12, 2.0**52]), st.lists(st.integers(-1000, 1000), min_size=2, max_size=60))
def test_large_common_offset_keeps_full_precision(offset, deltas):
    # offset + delta is exact in a double, so the spread is known exactly; a
    # plain sum of squares would cancel away every digit of the variance.
    samples = [offset + d for d in deltas]
    stats = fed(samples).get_stats(0)
    mean, var = exact_moments(samples)
    assert math.isclose(stats["mean"], mean, rel_tol=1e-15)
    assert math.isclose(stats["variance"], var, rel_tol=1e-12, abs_tol=1e-12)


def test_reset_empties_one_counter_and_reset_all_every_counter():
    agg = CounterAggregator(3)
    for i, v in [(0, 1.0), (0, NAN), (1, 2.0), (2, INF)]:
        agg.update(i, v)
    before = agg.get_stats(1)
    assert agg.reset(0) is None
    assert agg.get_stats(0) == EMPTY
    assert agg.get_stats(1) == before
    assert [i for i, _ in agg.get_all_stats()] == [1, 2]
    agg.update(0, 9.0)  # the shift restarts from the first sample after a reset
    assert agg.get_stats(0) == fed([9.0]).get_stats(0)
    assert agg.reset_all() is None
    assert agg.get_all_stats() == [] and agg.get_stats(0) == EMPTY


def test_get_all_stats_lists_touched_counters_in_id_order():
    agg = CounterAggregator(6)
    for i, v in [(4, 1.0), (1, NAN), (4, 3.0), (0, -2.5)]:
        agg.update(i, v)
    assert agg.get_all_stats() == [(i, agg.get_stats(i)) for i in (0, 1, 4)]
    first, second = agg.get_stats(4), agg.get_stats(4)
    assert first == second and first is not second


# ---------------------------------------------------------------------------
# Counter ids and sample values


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize(
    "bad_id, exc, message",
    [
        (3, IndexError, "Counter ID 3 out of range [0, 3)"),
        (-1, IndexError, "Counter ID -1 out of range [0, 3)"),
        (2**40, IndexError, f"Counter ID {2**40} out of range [0, 3)"),
        (2**64, IndexError, "Counter ID 18446744073709551616 out of range [0, 3)"),
        (-(2**70), IndexError, "Counter ID -1180591620717411303424 out of range [0, 3)"),
        (Idx(2**64), IndexError, "Counter ID 18446744073709551616 out of range [0, 3)"),
        (1.0, TypeError, "Counter ID must be an integer, not float"),
        ("0", TypeError, "Counter ID must be an integer, not str"),
        (None, TypeError, "Counter ID must be an integer, not NoneType"),
    ],
)
@pytest.mark.parametrize("call", ["update", "get_stats", "reset"])
def test_bad_ids_raise_and_change_nothing(call, bad_id, exc, message):
    agg = fed([1.0, NAN], n=3)
    before = agg.get_all_stats()
    args = (bad_id, 2.0) if call == "update" else (bad_id,)
    with pytest.raises(exc) as info:
        getattr(agg, call)(*args)
    assert str(info.value) == message
    assert agg.get_all_stats() == before


@pytest.mark.parametrize("sign", [1, -1])
def test_ids_too_long_to_print_are_described_by_bit_length(sign):
    big = sign * 10 ** (sys.get_int_max_str_digits() + 5)
    with pytest.raises(IndexError) as info:
        CounterAggregator(2).update(big, 1.0)
    s = "+" if sign > 0 else "-"
    assert str(info.value) == f"Counter ID <int sign={s} bit_length={big.bit_length()}> out of range [0, 2)"


@pytest.mark.parametrize("good_id", [True, Idx(2), 2**62 - 2**62 + 1, type("I", (int,), {})(2)])
def test_integer_like_ids_are_accepted(good_id):
    agg = CounterAggregator(3)
    agg.update(good_id, 4.0)
    assert agg.get_stats(good_id)["count"] == 1
    assert agg.get_stats(operator.index(good_id))["count"] == 1


def test_index_errors_of_the_id_propagate():
    class Broken:
        def __index__(self):
            raise ArithmeticError("no index")

    with pytest.raises(ArithmeticError, match="no index"):
        CounterAggregator(3).get_stats(Broken())


def test_ids_and_sizes_go_through_the_module_operator(monkeypatch):
    seen = []

    def index(v):
        seen.append(v)
        return operator.index(v) + 1

    monkeypatch.setattr(tallyhub, "operator", types.SimpleNamespace(index=index))
    agg = CounterAggregator(Idx(2))  # 3 counters
    agg.update(Idx(1), 5.0)  # lands on counter 2
    assert agg.get_stats(2)["count"] == 1
    agg.update(0, 1.0)  # an exact int needs no conversion
    assert agg.get_stats(0)["count"] == 1
    assert len(seen) == 2


@pytest.mark.parametrize(
    "value, expected",
    [(3, 3.0), (True, 1.0), (Fraction(1, 4), 0.25), (Idx(6), 6.0), ("2.5", 2.5), (-0.0, -0.0)],
)
def test_values_convert_like_float(value, expected):
    stats = fed([value]).get_stats(0)
    assert same_floats({"v": stats["min"]}, {"v": expected})


@pytest.mark.parametrize(
    "value, exc",
    [(None, TypeError), ([1.0], TypeError), (10**400, OverflowError), ("abc", ValueError)],
)
def test_bad_values_raise_before_the_id_is_checked(value, exc):
    agg = fed([1.0])
    with pytest.raises(exc):
        agg.update(99, value)  # the id is out of range as well
    assert agg.get_all_stats() == [(0, fed([1.0]).get_stats(0))]


def test_keyword_arguments_and_argument_count_errors():
    agg = CounterAggregator(2)
    agg.update(value=2.0, counter_id=1)
    assert agg.get_stats(counter_id=1)["count"] == 1
    agg.reset(counter_id=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        agg.update(0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'id'"):
        agg.get_stats(id=0)
    with pytest.raises(TypeError):
        agg.reset_all(0)


# ---------------------------------------------------------------------------
# Construction


def test_default_size_is_1000():
    for agg in (CounterAggregator(), create_aggregator()):
        agg.update(999, 1.0)
        with pytest.raises(IndexError, match=r"^Counter ID 1000 out of range \[0, 1000\)$"):
            agg.update(1000, 1.0)


@pytest.mark.parametrize("make", [CounterAggregator, create_aggregator])
def test_sizes_and_their_errors(make):
    empty = make(num_counters=0)
    assert empty.get_all_stats() == []
    with pytest.raises(IndexError, match=r"^Counter ID 0 out of range \[0, 0\)$"):
        empty.get_stats(0)
    assert type(make(Idx(5))) is CounterAggregator
    for n, shown in [(-1, "-1"), (2**31, "2147483648"), (-(2**100), str(-(2**100)))]:
        with pytest.raises(ValueError) as info:
            make(n)
        assert str(info.value) == f"num_counters must be in [0, 2147483647], got {shown}"
    huge = 10 ** (sys.get_int_max_str_digits() + 1)
    with pytest.raises(ValueError, match=rf"got <int sign=\+ bit_length={huge.bit_length()}>$"):
        make(huge)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        make(2.0)


def test_python_subclass_keeps_the_native_methods_and_its_init():
    class Named(CounterAggregator):
        def __init__(self, num_counters):
            self.size = num_counters

    agg = Named(4)
    agg.update(3, 2.0)
    assert agg.size == 4 and agg.get_stats(3)["count"] == 1
    with pytest.raises(IndexError, match=r"\[0, 4\)$"):
        agg.update(4, 1.0)


# ---------------------------------------------------------------------------
# Resources and interpreters


@pytest.mark.parametrize(
    "call",
    [
        lambda agg: agg.update(1, 2.5),
        lambda agg: agg.update(Idx(1), NAN),
        lambda agg: agg.get_stats(1),
        lambda agg: agg.get_all_stats(),
        lambda agg: CounterAggregator(50),
        lambda agg: pytest.raises(IndexError, agg.update, 2**70, 1.0),
        lambda agg: pytest.raises(IndexError, agg.update, 10**5000, 1.0),
        lambda agg: pytest.raises(TypeError, agg.reset, 1.5),
    ],
    ids=["update", "update-slow", "get_stats", "get_all_stats", "new", "bad-id", "huge-id", "type-error"],
)
def test_no_reference_leaks(blocks_growth, call):
    agg = fed([1.0, 2.0], n=3)
    agg.update(2, INF)
    # The smallest growth of three attempts: a leak grows on every one, the
    # interpreter's own allocations settling mid-attempt now and then do not.
    assert min(blocks_growth(lambda: call(agg), rounds=3, calls=500) for _ in range(3)) < 100


def test_works_in_a_subinterpreter_with_its_own_gil(isolated):
    isolated(
        """
        from velmora.monitoring import tallyhub
        agg = tallyhub.create_aggregator(4)
        for v in (1.0, 2.0, 3.0, float("nan")):
            agg.update(3, v)
        s = agg.get_stats(3)
        assert (s["count"], s["dropped"], s["mean"]) == (3, 1, 2.0), s
        assert tallyhub._C_API is not None
        """
    )


# ---------------------------------------------------------------------------
# The native operation table


@pytest.fixture(scope="module")
def capi() -> TallyhubCAPI:
    return TallyhubCAPI.from_address(capsule_address(tallyhub))


@pytest.fixture(scope="module")
def ops(capi) -> AggregatorOps:
    return capi.CounterAggregator_ops.contents


def test_table_header(capi):
    assert capi.abi_version == 1
    assert capi.CounterAggregator_Type == id(CounterAggregator)


def test_operations_act_on_the_object(ops):
    agg = CounterAggregator(3)
    for v in (1.0, 2.0, 3.0, math.nan):
        assert ops.update(agg, 1, v) == 0
    assert ops.get_stats(agg, 1) == agg.get_stats(1)
    assert agg.get_stats(1)["count"] == 3 and agg.get_stats(1)["dropped"] == 1
    assert ops.get_all_stats(agg) == [(1, agg.get_stats(1))]
    assert ops.reset(agg, 1) == 0
    assert agg.get_stats(1)["count"] == 0
    ops.update(agg, 0, 5.0)
    assert ops.reset_all(agg) == 0
    assert agg.get_all_stats() == []


@pytest.mark.parametrize("call", ["update", "get_stats", "reset"])
@pytest.mark.parametrize("bad", [3, -1])
def test_out_of_range_ids_raise_index_error(ops, call, bad):
    agg = CounterAggregator(3)
    args = (agg, bad, 1.0) if call == "update" else (agg, bad)
    with pytest.raises(IndexError, match=rf"^Counter ID {bad} out of range \[0, 3\)$"):
        getattr(ops, call)(*args)


class Recording(CounterAggregator):
    """Overrides every native operation, recording the call, then defers to the base."""

    def __init__(self, num_counters):
        self.calls = []

    def update(self, counter_id, value):
        self.calls.append(("update", counter_id, value))
        super().update(counter_id, value * 2)

    def get_stats(self, counter_id):
        self.calls.append(("get_stats", counter_id))
        return {"id": counter_id, **super().get_stats(counter_id)}

    def reset(self, counter_id):
        self.calls.append(("reset", counter_id))
        super().reset(counter_id)

    def reset_all(self):
        self.calls.append(("reset_all",))
        super().reset_all()


def test_operations_reach_python_overrides(ops):
    agg = Recording(4)
    assert ops.update(agg, 2, 1.5) == 0
    assert agg.calls == [("update", 2, 1.5)]
    assert type(agg.calls[0][1]) is int and type(agg.calls[0][2]) is float
    assert agg.get_stats(2)["mean"] == 3.0  # the override's doubling took effect
    assert ops.get_stats(agg, 2)["id"] == 2
    # get_all_stats is not overridden, but the statistics it lists come from the
    # overridden get_stats, from Python and through the table alike.
    expected = [(2, agg.get_stats(2))]
    assert agg.get_all_stats() == expected and ops.get_all_stats(agg) == expected
    assert ops.reset(agg, 2) == 0 and ops.reset_all(agg) == 0
    assert agg.calls[-2:] == [("reset", 2), ("reset_all",)]


def test_errors_of_an_override_propagate(ops):
    class Refusing(CounterAggregator):
        def update(self, counter_id, value):
            raise RuntimeError(f"refused {counter_id}")

        def get_all_stats(self):
            return "custom"

    agg = Refusing(2)
    with pytest.raises(RuntimeError, match="refused 1"):
        ops.update(agg, 1, 1.0)
    assert ops.get_all_stats(agg) == "custom"
    assert ops.get_stats(agg, 1)["count"] == 0  # not overridden: the native statistics


def test_subclass_without_overrides_runs_natively(ops):
    class Plain(CounterAggregator):
        pass

    agg = Plain(2)
    assert ops.update(agg, 1, 4.0) == 0
    assert ops.get_stats(agg, 1) == agg.get_stats(1)
    with pytest.raises(IndexError):
        ops.update(agg, 2, 1.0)
