"""Behaviour of velmora.plugins.analyzer.tunegate: detectors and adaptation rules."""

from __future__ import annotations

import importlib.util
import logging
import math
from fractions import Fraction

import pytest
from hypothesis import assume, given, strategies as st

import velmora.plugins.analyzer.tunegate as tg
from tests.models import tunegate as model

FUNCTIONS = [
    "detect_performance_degradation",
    "calculate_performance_trend",
    "detect_workload_characteristics_change",
    "detect_dominant_pattern",
    "is_adaptation_beneficial",
    "should_skip_adaptation",
    "detect_memory_pressure",
    "detect_fragmentation_threshold",
    "calculate_adaptation_urgency",
    "score_pool_recommendation",
    "predict_resource_requirements",
]

KEYS = ("parallelization_potential", "cpu_intensity", "memory_intensity")


def profile(parallel=0.5, cpu=0.5, memory=0.5):
    return dict(zip(KEYS, (parallel, cpu, memory)))


def samples(values, start=0.0, step=1.0):
    return [(start + i * step, v) for i, v in enumerate(values)]


# --- module frame ---------------------------------------------------------------


def test_module_attributes_in_order():
    names = [n for n in vars(tg) if not n.startswith("__") or n == "__build_token__"]
    assert names == FUNCTIONS + ["logging", "logger", "__build_token__"]
    assert tg.logging is logging
    assert tg.logger is logging.getLogger("velmora.plugins.analyzer.tunegate")
    assert tg.__build_token__ == "m5-int-widening-2026-06-09"


def test_load_line_logged_once_per_module_instance(caplog):
    module_spec = importlib.util.find_spec("velmora.plugins.analyzer.tunegate")
    with caplog.at_level(logging.INFO, logger="velmora.plugins.analyzer.tunegate"):
        fresh = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(fresh)
    lines = [r for r in caplog.records if r.name == "velmora.plugins.analyzer.tunegate"]
    assert len(lines) == 1 and lines[0].levelno == logging.INFO
    assert "orchestration rules" in lines[0].getMessage()
    assert fresh.detect_dominant_pattern(["a"]) == "a"


def test_works_in_isolated_subinterpreter(isolated):
    isolated("""
        import velmora.plugins.analyzer.tunegate as tg
        assert tg.detect_dominant_pattern(["x", "y", "y"]) == "y"
        assert tg.detect_dominant_pattern([]) == "mixed"
        assert tg.detect_workload_characteristics_change(
            [{"parallelization_potential": 0, "cpu_intensity": 0, "memory_intensity": 0}] * 6
        ) == (False, 0.0, 0.0, 0.0)
        assert tg.predict_resource_requirements([(i, 100) for i in range(10)], 90) == (100, 10000, 0.08)
    """)


def test_keyword_calls_and_argument_errors():
    assert tg.detect_dominant_pattern(patterns=["a", "b", "b"], window_size=2) == "b"
    assert tg.detect_memory_pressure(current_usage=85, peak_usage=100) is True
    with pytest.raises(TypeError, match=r"should_skip_adaptation\(\) missing 1 required positional argument: 'min_interval'"):
        tg.should_skip_adaptation(1.0, 2.0)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'window'"):
        tg.detect_dominant_pattern(["a"], window=3)
    with pytest.raises(TypeError, match=r"takes from 1 to 2 positional arguments but 3 were given"):
        tg.detect_fragmentation_threshold(0.1, 0.2, 0.3)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tg.detect_performance_degradation((), 1, 0.1, 0), "Argument 'performance_history' has incorrect type (expected list, got tuple)"),
        (lambda: tg.calculate_performance_trend({}, 0), "Argument 'performance_history' has incorrect type (expected list, got dict)"),
        (lambda: tg.detect_workload_characteristics_change("abc"), "Argument 'pattern_history' has incorrect type (expected list, got str)"),
        (lambda: tg.detect_dominant_pattern(("a",)), "Argument 'patterns' has incorrect type (expected list, got tuple)"),
        (lambda: tg.predict_resource_requirements(iter([]), 1.0), "Argument 'allocation_history' has incorrect type (expected list, got list_iterator)"),
        (lambda: tg.is_adaptation_beneficial(1, "b", 1, 1, 1, 0), "Argument 'current_pool' has incorrect type (expected str, got int)"),
        (lambda: tg.is_adaptation_beneficial("a", b"b", 1, 1, 1, 0), "Argument 'recommended_pool' has incorrect type (expected str, got bytes)"),
        (lambda: tg.detect_workload_characteristics_change(None), "object of type 'NoneType' has no len()"),
        (lambda: tg.detect_dominant_pattern(None), "object of type 'NoneType' has no len()"),
        (lambda: tg.predict_resource_requirements(None, 1.0), "object of type 'NoneType' has no len()"),
        (lambda: tg.detect_dominant_pattern(["a"], "5"), "an integer is required"),
    ],
)
def test_argument_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_numbers_convert_before_types_are_checked():
    # Both arguments are bad: the float conversion is the one that reports.
    with pytest.raises(ValueError, match="could not convert string to float"):
        tg.is_adaptation_beneficial(1, 2, "high", 0.9, 0.5, 1)
    with pytest.raises(ValueError, match="could not convert string to float"):
        tg.predict_resource_requirements((), "soon")


def test_float_parameters_convert_like_float():
    class Ratio:
        def __float__(self):
            return 0.9

    assert tg.detect_memory_pressure("85", 100) is True
    assert tg.detect_fragmentation_threshold(Ratio()) is True
    assert tg.should_skip_adaptation(True, 1, 1) is True  # 1 - 1 < 1
    with pytest.raises(TypeError, match="must be a string or a real number"):
        tg.detect_fragmentation_threshold(None)
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        tg.detect_memory_pressure(10**400, 1)


# --- detect_performance_degradation ---------------------------------------------


@pytest.mark.parametrize(
    "history, baseline, threshold, expected",
    [
        (samples([70, 75, 80, 85, 90]), 100, 0.1, True),
        (samples([70, 75, 80, 85, 90]), 100, 0.2, False),  # exactly 0.2 is not exceeded
        (samples([10, 10, 10, 10]), 100, 0.1, False),  # four samples are too few
        (samples([10] * 5), 0, 0.1, False),
        (samples([10] * 5), -5, 0.1, False),
        (None, 100, 0.1, False),
        ([], 100, 0.1, False),
        (samples([120] * 6), 100, 0.1, False),  # improvement is no degradation
    ],
)
def test_degradation_worked_cases(history, baseline, threshold, expected):
    assert tg.detect_performance_degradation(history, baseline, threshold, 0.0) is expected


def test_degradation_counts_only_the_window():
    old = samples([10] * 10)
    recent = samples([95] * 5, start=100)
    assert tg.detect_performance_degradation(old + recent, 100, 0.1, 100) is False
    assert tg.detect_performance_degradation(old + recent, 100, 0.1, 0) is True
    # Four samples in the window are too few even though the list is long.
    assert tg.detect_performance_degradation(old + recent[:4], 100, 0.1, 100) is False


def test_degradation_converts_samples_outside_the_window():
    history = [(0, "slow")] + samples([50] * 5, start=10)
    with pytest.raises(ValueError, match="could not convert string to float: 'slow'"):
        tg.detect_performance_degradation(history, 100, 0.1, 10)


# --- calculate_performance_trend ------------------------------------------------


@pytest.mark.parametrize(
    "history, window_start, expected",
    [
        ([(0, 100), (1, 110), (2, 120)], 0, 10 / 110),
        ([(5, 100), (5, 110), (5, 120)], 0, 0.0),  # one timestamp: no slope
        ([(0, 1), (1, 100), (2, 10_000)], 0, 1.0),  # steep rise clamps
        ([(0, 10_000), (1, 100), (2, 1)], 0, -1.0),  # steep fall clamps
        ([(0, 100), (1, 110), (2, 120)], 1, 0.0),  # two recent samples
        ([(0, 100), (1, 110)], 0, 0.0),
        ([(0, -5), (1, 0), (2, 5)], 0, 0.0),  # zero mean performance
        (None, 0, 0.0),
        ([], 0, 0.0),
    ],
)
def test_trend_worked_cases(history, window_start, expected):
    assert tg.calculate_performance_trend(history, window_start) == pytest.approx(expected, abs=1e-15)


def exact_relative_slope(points):
    xs = [Fraction(t) for t, _ in points]
    ys = [Fraction(y) for _, y in points]
    n = len(points)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    return sxy / (my * sxx)


finite = dict(allow_nan=False, allow_infinity=False)


@given(
    st.lists(
        st.tuples(st.floats(0, 1e4, **finite), st.floats(1.0, 1e6, **finite)),
        min_size=3,
        max_size=40,
    ),
    st.floats(0, 1e4, **finite),
)
def test_trend_matches_exact_least_squares(history, window_start):
    recent = [p for p in history if p[0] >= window_start]
    got = tg.calculate_performance_trend(history, window_start)
    assume(len(recent) > 2)
    times = [t for t, _ in recent]
    # Keep to windows whose time spread is far from the degenerate cut-off.
    assume(max(times) - min(times) > 1e-2)
    expected = exact_relative_slope(recent)
    clamped = max(Fraction(-1), min(Fraction(1), expected))
    # Doubles lose about cond * eps; the conditioning is bounded by the ranges above.
    assert got == pytest.approx(float(clamped), rel=1e-6, abs=1e-9)


# --- detect_workload_characteristics_change -------------------------------------


def test_workload_change_worked_cases():
    assert tg.detect_workload_characteristics_change([profile()] * 5) == (False, 0.0, 0.0, 0.0)
    history = [profile(cpu=0.3)] * 3 + [profile(cpu=0.9)] * 3
    changed, parallel, cpu, memory = tg.detect_workload_characteristics_change(history)
    assert (changed, parallel, memory) == (True, 0.0, 0.0)
    assert cpu == pytest.approx(0.6)
    # Only the last six entries count; older ones are not even looked at.
    assert tg.detect_workload_characteristics_change(["junk", None] + history)[0] is True


def test_workload_change_threshold_is_strict():
    history = [profile(memory=0)] * 3 + [profile(memory=1)] * 3
    changed, _, _, memory = tg.detect_workload_characteristics_change(history, change_threshold=1.0)
    assert memory == 1.0 and changed is False
    assert tg.detect_workload_characteristics_change(history, 0.99)[0] is True
    assert tg.detect_workload_characteristics_change(history, "1.5")[0] is False


@pytest.mark.parametrize("position", range(6))
def test_workload_change_missing_key_gives_no_change(position):
    history = [profile(cpu=0.0)] * 3 + [profile(cpu=1.0)] * 3
    history[position] = {k: v for k, v in history[position].items() if k != "memory_intensity"}
    assert tg.detect_workload_characteristics_change(history) == (False, 0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "entry, error, message",
    [
        (None, TypeError, "'NoneType' object is not iterable"),
        ([("cpu_intensity", 1)], TypeError, "Expected dict, got list"),
        (profile(cpu="high"), TypeError, "unsupported operand type"),
    ],
)
def test_workload_change_bad_entries(entry, error, message):
    history = [profile()] * 5 + [entry]
    with pytest.raises(error, match=message):
        tg.detect_workload_characteristics_change(history)


def test_workload_change_adds_values_with_python_addition():
    class Half:
        def __radd__(self, other):
            return other + 0.5

    history = [profile(parallel=0)] * 3 + [profile(parallel=Half())] * 3
    changed, parallel, _, _ = tg.detect_workload_characteristics_change(history)
    assert changed is True and parallel == pytest.approx(0.5)
    big = [profile(cpu=10**400)] + [profile()] * 5
    with pytest.raises(OverflowError):
        tg.detect_workload_characteristics_change(big)


# --- detect_dominant_pattern ----------------------------------------------------


@pytest.mark.parametrize(
    "patterns, window, expected",
    [
        (["A", "B", "B", "A"], 5, "A"),  # a tie goes to the first seen
        (["A", "B", "B"], 5, "B"),
        (["A", "A", "A", "B", "C"], 2, "B"),
        ([], 5, "mixed"),
        (["A", "A"], 0, "mixed"),
        (["A", "A"], -3, "mixed"),
        (["A", "B", "B", "C", "C", "C"], 2**31 - 1, "C"),
        (["mixed", "x"], 5, "mixed"),
    ],
)
def test_dominant_pattern_worked_cases(patterns, window, expected):
    assert tg.detect_dominant_pattern(patterns, window) == expected


def test_dominant_pattern_returns_the_first_occurrence_object():
    first = "".join(["par", "allel"])
    later = "".join(["paral", "lel"])
    assert first is not later
    assert tg.detect_dominant_pattern([first, later]) is first


@pytest.mark.parametrize(
    "patterns, message",
    [
        (["a", None], "Expected str, got NoneType"),
        (["a", 1, "b"], "Expected str, got int"),
        ([b"a"], "Expected str, got bytes"),
    ],
)
def test_dominant_pattern_rejects_non_str_names(patterns, message):
    with pytest.raises(TypeError) as info:
        tg.detect_dominant_pattern(patterns)
    assert str(info.value) == message


def test_dominant_pattern_only_checks_names_in_the_window():
    assert tg.detect_dominant_pattern([None, 3, "a", "b", "b"], 3) == "b"


def test_dominant_pattern_window_is_a_32_bit_int():
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        tg.detect_dominant_pattern(["a"], 2**31)


PATTERN_NAMES = st.sampled_from(["a", "b", "cc", "é", "日本", "a\x00", "loop", "io", "compute"])


@given(
    # Names repeat as the same objects, as equal copies (found by text, not
    # identity) and as arbitrary short texts.
    st.lists(PATTERN_NAMES | PATTERN_NAMES.map(lambda s: s[:1] + s[1:]) | st.text(max_size=3), max_size=120),
    st.integers(-3, 150),
)
def test_dominant_pattern_matches_first_seen_counting(patterns, window):
    result = tg.detect_dominant_pattern(patterns, window)
    expected = model.detect_dominant_pattern(patterns, window)
    assert result == expected
    if patterns[max(0, len(patterns) - window):]:
        assert result is expected  # the object seen first, as the counting dict keeps it


# --- unpacking of history samples ------------------------------------------------


class Pair:
    """A sequence that is neither a tuple nor a list."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


HISTORY_CALLS = {
    "degradation": lambda h: tg.detect_performance_degradation(h, 100.0, 0.1, 0.0),
    "trend": lambda h: tg.calculate_performance_trend(h, 0.0),
    "predict": lambda h: tg.predict_resource_requirements(h, 10.0),
}


@pytest.mark.parametrize("call", HISTORY_CALLS.values(), ids=HISTORY_CALLS.keys())
@pytest.mark.parametrize(
    "bad, error, message",
    [
        ((11, 1, 2), ValueError, "too many values to unpack (expected 2)"),
        ([11, 1, 2], ValueError, "too many values to unpack (expected 2)"),
        (Pair(11, 1, 2), ValueError, "too many values to unpack (expected 2)"),
        ((11,), ValueError, "need more than 1 value to unpack"),
        ([11], ValueError, "need more than 1 value to unpack"),
        (Pair(11), ValueError, "need more than 1 value to unpack"),
        ((), ValueError, "need more than 0 values to unpack"),
        (Pair(), ValueError, "need more than 0 values to unpack"),
        ((11, "fast"), ValueError, "could not convert string to float: 'fast'"),
        ((11, None), TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
    ],
)
def test_bad_samples_raise(call, bad, error, message):
    history = samples([50.0] * 11)
    history[5] = bad
    with pytest.raises(error) as info:
        call(history)
    assert str(info.value) == message


@pytest.mark.parametrize("call", HISTORY_CALLS.values(), ids=HISTORY_CALLS.keys())
def test_samples_may_be_any_two_item_iterable(call):
    plain = samples([100.0 - i for i in range(12)])
    mixed = [Pair(*plain[0]), list(plain[1]), iter(plain[2]), *plain[3:-1], Pair(*plain[-1])]
    mixed[4] = (str(plain[4][0]), int(plain[4][1]))
    assert call(mixed) == call(plain)


def test_non_iterable_sample():
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        tg.calculate_performance_trend([(0, 1), 5, (1, 1)], 0)


class Shrinker:
    """A number whose conversion empties the list that holds it."""

    def __init__(self, victim, value):
        self.victim, self.value = victim, value

    def __float__(self):
        self.victim.clear()
        return self.value


@pytest.mark.parametrize("call", HISTORY_CALLS.values(), ids=HISTORY_CALLS.keys())
def test_history_mutated_during_the_scan_is_survived(call):
    history = samples([50.0] * 20)
    history[3] = (Shrinker(history, 3.0), 50.0)
    call(history)  # must not crash; the result is whatever the partial scan gives
    assert history == []
    inner = [4.0, 50.0]
    inner[1] = Shrinker(inner, 50.0)
    inner[0] = Shrinker(inner, 4.0)
    history = samples([50.0] * 20)
    history[4] = inner
    call(history)


def test_predict_survives_list_emptied_by_first_timestamp():
    history = samples([1.0] * 12)
    history[0] = (Shrinker(history, 0.0), 1.0)
    with pytest.raises(IndexError, match="list index out of range"):
        tg.predict_resource_requirements(history, 1.0)


# --- is_adaptation_beneficial ---------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        (("arena", "arena", 1.0, 1.0, 0.0, 0), False),
        (("arena", "".join(["are", "na"]), 1.0, 1.0, 0.0, 0), False),
        ((None, None, 1.0, 1.0, 0.0, 0), False),
        (("arena", "slab", 0.9, 0.59, 0.0, 0), False),
        (("arena", "slab", 0.9, 0.6, 0.0, 0), True),
        (("arena", "slab", 0.51, 0.9, 0.0, 0), True),
        (("arena", "slab", 0.5, 0.9, 0.0, 0), False),
        (("arena", "slab", 0.56, 0.9, 0.5, 1), True),
        (("arena", "slab", 0.55, 0.9, 0.5, 1), False),
        (("arena", "slab", 0.61, 0.9, 0.0, 1), True),
        (("arena", "slab", 0.6, 0.9, -1.0, -7), False),
        ((None, "slab", 0.9, 0.9, 0.0, 0), True),
        (("arena", "slab", 0.7, 0.9, 0.5, 2, 1.5), False),  # needs > 0.75
        (("arena", "slab", 0.9, 0.5, 0.0, 0, 1.1, 0.4), True),
        (("é", "e", 0.9, 0.9, 0.0, 0), True),
    ],
)
def test_is_adaptation_beneficial(args, expected):
    assert tg.is_adaptation_beneficial(*args) is expected


@pytest.mark.parametrize("code", [2**31, -(2**31) - 1])
def test_trigger_code_out_of_int32_range(code):
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        tg.is_adaptation_beneficial("a", "b", 1.0, 1.0, 1.0, code)


def test_trigger_code_range_ends_pass():
    assert tg.is_adaptation_beneficial("a", "b", 0.7, 1.0, 0.5, 2**31 - 1) is True
    assert tg.is_adaptation_beneficial("a", "b", 0.7, 1.0, 0.5, -(2**31)) is True


# --- scalar rules ----------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, args, expected",
    [
        (tg.should_skip_adaptation, (100.0, 105.0, 10.0), True),
        (tg.should_skip_adaptation, (100.0, 110.0, 10.0), False),
        (tg.should_skip_adaptation, (100.0, 90.0, 0.0), True),  # clock went backwards
        (tg.detect_memory_pressure, (85, 100), True),
        (tg.detect_memory_pressure, (80, 100), False),
        (tg.detect_memory_pressure, (50, 0), False),
        (tg.detect_memory_pressure, (-1, 100), False),
        (tg.detect_memory_pressure, (0, 100, -0.5), True),
        (tg.detect_fragmentation_threshold, (0.3,), False),
        (tg.detect_fragmentation_threshold, (0.31,), True),
        (tg.detect_fragmentation_threshold, (0.2, 0.1), True),
        (tg.detect_fragmentation_threshold, (-0.5, -1.0), False),
        (tg.calculate_adaptation_urgency, (1.0, 1.0, 1.0, True), 1.0),
        (tg.calculate_adaptation_urgency, (0.5, 0.0, 0.0, False), 0.2),
        (tg.calculate_adaptation_urgency, (2.0, -1.0, 0.0, True), 0.55),
        (tg.calculate_adaptation_urgency, (0.0, 0.0, 0.0, "yes"), 0.15),
        (tg.calculate_adaptation_urgency, (0.0, 0.0, 0.0, []), 0.0),
        (tg.score_pool_recommendation, (1, 1, 1, 1), 1.0),
        (tg.score_pool_recommendation, (1, 0, 0, 0), 0.35),
        (tg.score_pool_recommendation, (0, 0, 0, 2), 0.15),
        (tg.score_pool_recommendation, (-1, 5, 0, 0), 0.3),
    ],
)
def test_scalar_rules(fn, args, expected):
    result = fn(*args)
    assert type(result) is type(expected) and result == expected


@given(st.lists(st.floats(-2, 2, **finite), min_size=4, max_size=4), st.booleans())
def test_urgency_and_score_stay_in_the_unit_interval(values, changed):
    assert 0.0 <= tg.calculate_adaptation_urgency(*values[:3], changed) <= 1.0
    assert 0.0 <= tg.score_pool_recommendation(*values) <= 1.0


def test_urgency_truth_value_errors_propagate():
    class Unsure:
        def __bool__(self):
            raise RuntimeError("undecided")

    with pytest.raises(RuntimeError, match="undecided"):
        tg.calculate_adaptation_urgency(0, 0, 0, Unsure())


# --- predict_resource_requirements ----------------------------------------------


@pytest.mark.parametrize(
    "history, horizon, expected",
    [
        (samples([100] * 9), 90.0, (0, 0, 0.0)),
        (samples([100] * 10), 90.0, (100, 10000, 0.08)),
        ([(5.0, 100)] * 10, 90.0, (0, 0, 0.0)),  # no time has passed
        (samples([100] * 10, start=9, step=-1), 90.0, (0, 0, 0.0)),  # last before first
        (samples([64] * 150), 149.0, (150, 9600, 0.8)),
        (samples([100] * 10), -9.0, (-10, -1000, 0.08)),
        (samples([1, 2] * 5), 9.0, (10, 15, 0.08)),
    ],
)
def test_predict_worked_cases(history, horizon, expected):
    assert tg.predict_resource_requirements(history, horizon) == expected


def test_predict_reads_span_by_index():
    class Stamp:
        """Indexable at 0 only; unpacks through iteration."""

        def __init__(self, t, size):
            self.t, self.size = t, size

        def __getitem__(self, i):
            if i != 0:
                raise AssertionError("only the timestamp is read by index")
            return self.t

        def __iter__(self):
            return iter((self.t, self.size))

    history = [Stamp(i, 100) for i in range(10)]
    assert tg.predict_resource_requirements(history, 90.0) == (100, 10000, 0.08)
    with pytest.raises(TypeError, match="'int' object is not subscriptable"):
        tg.predict_resource_requirements(samples([1] * 9) + [7], 1.0)


@pytest.mark.parametrize(
    "history, horizon, error",
    [
        (samples([100] * 10, step=1e-300), 1.0, OverflowError),  # rate overflows the count
        (samples([100] * 10), 1e30, OverflowError),
        (samples([1e300] * 10), 9.0, OverflowError),  # bytes overflow
        (samples([100] * 10), math.nan, ValueError),
        (samples([100] * 10), math.inf, OverflowError),
    ],
)
def test_predict_refuses_counts_beyond_int64(history, horizon, error):
    with pytest.raises(error, match="predicted"):
        tg.predict_resource_requirements(history, horizon)


def test_predict_counts_at_the_ends_of_int64():
    # One allocation per second: the count is the horizon itself.
    history = [(0.0, 0)] + samples([0] * 8, start=1.0) + [(10.0, 0)]
    assert tg.predict_resource_requirements(history, 2.0**62)[0] == 2**62
    assert tg.predict_resource_requirements(history, -(2.0**63))[0] == -(2**63)
    with pytest.raises(OverflowError, match="predicted allocation count"):
        tg.predict_resource_requirements(history, 2.0**63)


# --- references ------------------------------------------------------------------


def test_no_reference_leaks(blocks_growth):
    history = samples([float(i) for i in range(40)])
    bad = history[:20] + [(1.0, 2.0, 3.0)]
    profiles = [profile(cpu=0.1)] * 3 + [profile(cpu=0.9)] * 3
    names = ["a", "b", "a", "c"] * 10

    def calls():
        tg.detect_performance_degradation(history, 100.0, 0.1, 5.0)
        tg.calculate_performance_trend(history, 5.0)
        tg.predict_resource_requirements(history, 10.0)
        tg.detect_workload_characteristics_change(profiles)
        tg.detect_dominant_pattern(names, 30)
        tg.is_adaptation_beneficial("a", "b", 0.9, 0.9, 0.5, 1)
        tg.score_pool_recommendation(0.1, 0.2, 0.3, 0.4)
        for fn in HISTORY_CALLS.values():
            try:
                fn(bad)
            except ValueError:
                pass

    assert blocks_growth(calls, rounds=3, calls=500) < 100
