"""Hostile input for the orchestrator's rules: every function under the hostile
matrix, histories that change while they are read, malformed samples of every
shape, profile dicts and pattern lists that run code during the scan, calls from
many threads at once, and the reference and memory balance of all of it."""

from __future__ import annotations

import math

import pytest

from tests.hardening.conftest import UNDER_ASAN, outcome
from velmora.plugins.analyzer import tunegate as tg


def samples(perf, start=0.0):
    return [(start + i, float(p)) for i, p in enumerate(perf)]


HISTORY = samples([100.0, 90.0, 80.0, 85.0, 70.0, 75.0, 60.0, 65.0, 50.0, 55.0, 40.0, 45.0])
PROFILES = [
    {"parallelization_potential": 0.1 * i, "cpu_intensity": 0.2, "memory_intensity": 0.05 * i} for i in range(6)
]

GOOD_CALLS = {
    "detect_performance_degradation": (HISTORY, 100.0, 0.1, 0.0),
    "calculate_performance_trend": (HISTORY, 0.0),
    "detect_workload_characteristics_change": (PROFILES, 0.3),
    "detect_dominant_pattern": (["a", "b", "a"], 5),
    "is_adaptation_beneficial": ("arena", "slab", 0.9, 0.9, 0.5, 1, 1.1, 0.6),
    "should_skip_adaptation": (100.0, 105.0, 10.0),
    "detect_memory_pressure": (85.0, 100.0, 0.8),
    "detect_fragmentation_threshold": (0.5, 0.3),
    "calculate_adaptation_urgency": (0.5, 0.5, 0.5, True),
    "score_pool_recommendation": (0.5, 0.5, 0.5, 0.5),
    "predict_resource_requirements": (HISTORY, 90.0),
}

# The functions that walk a (timestamp, value) history, and the exceptions a
# malformed or changing history may legitimately end in.
HISTORY_CALLS = {
    "degradation": lambda h: tg.detect_performance_degradation(h, 100.0, 0.1, 0.0),
    "trend": lambda h: tg.calculate_performance_trend(h, 0.0),
    "predict": lambda h: tg.predict_resource_requirements(h, 90.0),
}
RESULT_TYPES = {"degradation": bool, "trend": float, "predict": tuple}
HISTORY_ERRORS = (TypeError, ValueError, IndexError, KeyError, OverflowError)


# ---------------------------------------------------------------------------
# The hostile matrix


@pytest.mark.parametrize("name", GOOD_CALLS)
def test_every_function_survives_the_hostile_matrix(hostile_sweep, name):
    fn = getattr(tg, name)
    snapshot = [list(x) if isinstance(x, list) else x for x in GOOD_CALLS[name]]
    hostile_sweep(fn, GOOD_CALLS[name])
    # The good arguments were only read.
    assert [list(x) if isinstance(x, list) else x for x in GOOD_CALLS[name]] == snapshot
    assert fn(*GOOD_CALLS[name]) == fn(*GOOD_CALLS[name])


@pytest.mark.parametrize("call", HISTORY_CALLS, ids=HISTORY_CALLS.keys())
@pytest.mark.parametrize("where", ["timestamp", "value", "sample", "list item"])
def test_hostile_values_inside_histories(hostile, call, where):
    history = [list(s) for s in HISTORY] if where == "list item" else list(HISTORY)
    pos = 6
    if where == "timestamp":
        history[pos] = (hostile, 1.0)
    elif where == "value":
        history[pos] = (float(pos), hostile)
    elif where == "sample":
        history[pos] = hostile
    else:
        history[pos][1] = hostile
    before = list(history)
    result = outcome(HISTORY_CALLS[call], history)
    if isinstance(result, Exception):
        assert isinstance(result, HISTORY_ERRORS) or type(result).__name__ == "Boom", repr(result)
    else:
        assert isinstance(result, RESULT_TYPES[call])
    assert len(history) == len(before) and all(a is b for a, b in zip(history, before))


@pytest.mark.parametrize("call", HISTORY_CALLS, ids=HISTORY_CALLS.keys())
@pytest.mark.parametrize(
    "make, error",
    [
        (lambda t: (t,), ValueError),
        (lambda t: (t, 1.0, 2.0), ValueError),
        (lambda t: [t, 1.0, 2.0, 3.0], ValueError),
        (lambda t: iter((t, 1.0, 2.0)), ValueError),
        (lambda t: (x for x in (t,)), ValueError),
        (lambda t: "ab", ValueError),  # two items, neither a number
        (lambda t: "12", None),  # two one-character numbers
        (lambda t: b"12", None),  # two small ints
        (lambda t: bytearray(b"\x01\x02"), None),
        (lambda t: range(int(t), int(t) + 2), None),
        (lambda t: {t: 1, t + 0.5: 2}, None),  # keys are the items
        (lambda t: memoryview(b"\x01\x02"), None),
        (lambda t: 5, TypeError),
        (lambda t: None, TypeError),
    ],
    ids=["one", "three", "four", "iter3", "gen1", "str-ab", "str-12", "bytes", "bytearray", "range", "dict",
         "memoryview", "int", "None"],
)
def test_samples_of_every_shape(call, make, error):
    history = list(HISTORY)
    history[5] = make(5.0)
    result = outcome(HISTORY_CALLS[call], history)
    if error is None:
        assert isinstance(result, RESULT_TYPES[call]), repr(result)
    else:
        # predict reads only the first and last timestamps before the walk, so
        # a bad middle sample fails it in the walk like the others.
        assert isinstance(result, error), repr(result)


class Hook:
    """A number whose float() (or Python addition) runs `action` first."""

    def __init__(self, action, value=1.0):
        self.action, self.value = action, value

    def _fire(self):
        action, self.action = self.action, None
        if action is not None:
            action()

    def __float__(self):
        self._fire()
        return self.value

    def __index__(self):
        self._fire()
        return int(self.value)

    def __radd__(self, other):
        self._fire()
        return other + self.value


MUTATIONS = {
    "clear": lambda h, s: h.clear(),
    "extend": lambda h, s: h.extend([(1e6, 1.0)] * 50),
    "replace all": lambda h, s: h.__setitem__(slice(None), [object()] * 12),
    "replace items": lambda h, s: [h.__setitem__(i, [9.0, "x"]) for i in range(len(h))],
    "truncate": lambda h, s: h.__delitem__(slice(3, None)),
    "clear sample": lambda h, s: s.clear() if isinstance(s, list) else None,
    "grow sample": lambda h, s: s.append(1.0) if isinstance(s, list) else None,
}
SHAPES = ["tuple", "list", "generator", "iterator"]


@pytest.mark.parametrize("call", HISTORY_CALLS, ids=HISTORY_CALLS.keys())
@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("pos", [0, 6, 11])
@pytest.mark.parametrize("item", [0, 1])
def test_histories_changed_by_a_conversion_during_the_scan(call, mutation, shape, pos, item):
    history = list(HISTORY)
    sample = list(history[pos])
    hook = Hook(lambda: MUTATIONS[mutation](history, sample), sample[item])
    sample[item] = hook
    if shape == "tuple":
        history[pos] = tuple(sample)
    elif shape == "list":
        history[pos] = sample
    elif shape == "generator":
        history[pos] = (x for x in tuple(sample))
    else:
        history[pos] = iter(tuple(sample))
    result = outcome(HISTORY_CALLS[call], history)
    if isinstance(result, Exception):
        assert isinstance(result, HISTORY_ERRORS), repr(result)
    else:
        assert isinstance(result, RESULT_TYPES[call])
    # The history is still a working list afterwards.
    history[:] = HISTORY
    assert HISTORY_CALLS[call](history) == HISTORY_CALLS[call](list(HISTORY))


@pytest.mark.parametrize("key", ["parallelization_potential", "cpu_intensity", "memory_intensity"])
@pytest.mark.parametrize("entry", [0, 2, 3, 5])
@pytest.mark.parametrize(
    "mutation",
    ["clear entry", "pop other keys", "grow entry", "clear history", "replace entries", "drop own key"],
)
def test_profiles_changed_by_addition_during_the_scan(key, entry, mutation):
    history = [dict(p) for p in PROFILES]
    d = history[entry]

    def act():
        if mutation == "clear entry":
            d.clear()
        elif mutation == "pop other keys":
            for k in ("parallelization_potential", "cpu_intensity", "memory_intensity"):
                if k != key:
                    d.pop(k)
        elif mutation == "grow entry":
            d.update({i: i for i in range(500)})  # forces a resize of the dict being read
        elif mutation == "clear history":
            history.clear()
        elif mutation == "replace entries":
            history[:] = [None] * 6
        else:
            del d[key]

    d[key] = Hook(act, 0.5)
    result = outcome(tg.detect_workload_characteristics_change, history, 0.01)
    if isinstance(result, Exception):
        assert isinstance(result, KeyError), repr(result)
    else:
        changed, *changes = result
        assert isinstance(changed, bool) and all(isinstance(c, float) and c >= 0.0 for c in changes)


class EvilKey:
    """A dict key with the hash of a profile key whose comparison empties the
    dict (and the history) while the key is being looked up."""

    def __init__(self, twin, victims):
        self.twin, self.victims = twin, victims

    def __hash__(self):
        return hash(self.twin)

    def __eq__(self, other):
        for v in self.victims:
            v.clear()
        return False


@pytest.mark.parametrize("key", ["parallelization_potential", "cpu_intensity", "memory_intensity"])
def test_profile_lookup_whose_key_comparison_mutates(key):
    history = [dict(p) for p in PROFILES]
    entry = history[4]
    clean = {k: v for k, v in entry.items()}
    entry.clear()
    entry[EvilKey(key, [entry, history])] = 0.0
    entry.update(clean)
    result = outcome(tg.detect_workload_characteristics_change, history)
    assert isinstance(result, (tuple, KeyError)), repr(result)


@pytest.mark.parametrize("entry", [None, [], (1, 2), "dict", {"a": 1}.keys(), type("D", (dict,), {})()])
def test_profile_entries_of_other_types(entry):
    history = [dict(p) for p in PROFILES]
    history[3] = entry
    with pytest.raises(TypeError):
        tg.detect_workload_characteristics_change(history)


class Sneaky(str):
    """A str subclass whose comparison and hashing change the list holding it."""

    victims: list = []

    def __eq__(self, other):
        for v in self.victims:
            v.clear()
        return str.__eq__(self, other)

    def __hash__(self):
        for v in self.victims:
            v.append("x")
        return str.__hash__(self)


@pytest.mark.parametrize("window", [3, 5, 40])
@pytest.mark.parametrize("where", [0, 2, -1])
def test_pattern_lists_whose_items_run_code(window, where):
    patterns = ["a", "b", "a"] * 8
    Sneaky.victims = [patterns]
    for item in (Sneaky("a"), Hook(lambda: patterns.clear())):
        patterns[where] = item
        before = list(patterns)
        with pytest.raises(TypeError, match="^Expected str, got "):
            tg.detect_dominant_pattern(patterns, 30)
        assert patterns == before  # refused before any comparison ran
    patterns[where] = "a"
    assert tg.detect_dominant_pattern(patterns, window) in ("a", "b")


@pytest.mark.parametrize("n", [0, 1, 16, 17, 5000])
def test_window_size_whose_conversion_changes_the_list(n):
    patterns = ["p%d" % (i % 7) for i in range(n)]
    result = tg.detect_dominant_pattern(patterns, Hook(lambda: patterns.clear(), 10))
    assert result == "mixed" and patterns == []
    patterns = ["p%d" % (i % 7) for i in range(n)]
    result = tg.detect_dominant_pattern(patterns, Hook(lambda: patterns.extend(["z"] * (n + 40)), 10**6))
    assert result == "z"


@pytest.mark.parametrize("window", [2**31 - 1, -(2**31), 0, -1])
def test_window_size_at_the_ends_of_its_range(window):
    patterns = ["a", "b", "b"]
    assert tg.detect_dominant_pattern(patterns, window) == ("b" if window > 0 else "mixed")


def test_pool_names_whose_comparison_would_run_code():
    class Named(str):
        def __eq__(self, other):
            raise AssertionError("pool names are compared as text")

        __hash__ = str.__hash__

    with pytest.raises(TypeError, match="current_pool"):
        tg.is_adaptation_beneficial(Named("a"), "a", 1.0, 1.0, 0.0, 0)
    assert tg.is_adaptation_beneficial("\udc80", "\udc80", 1.0, 1.0, 0.0, 0) is False
    assert tg.is_adaptation_beneficial("é", "e\u0301", 1.0, 1.0, 0.0, 0) is True  # text, not normalisation
    assert tg.is_adaptation_beneficial("a" * 10**6, "a" * 10**6, 1.0, 1.0, 0.0, 0) is False


@pytest.mark.parametrize(
    "history, horizon",
    [
        (samples([1.0] * 10), math.nan),
        (samples([1.0] * 10), math.inf),
        (samples([math.inf] * 10), 1.0),
        (samples([math.nan] * 10), 1.0),
        ([(0.0, 1.0)] * 9 + [(math.inf, 1.0)], 1.0),
        ([(0.0, 1.0)] * 9 + [(math.nan, 1.0)], 1.0),
        ([(-1e308, 1.0)] * 9 + [(1e308, 1.0)], 1.0),
        (samples([1e308] * 10), 1e308),
        (samples([-1.0] * 10), 1e30),
    ],
)
def test_prediction_on_non_finite_input_is_a_result_or_a_clean_error(history, horizon):
    result = outcome(tg.predict_resource_requirements, history, horizon)
    if isinstance(result, Exception):
        assert isinstance(result, (ValueError, OverflowError)), repr(result)
    else:
        allocations, total, confidence = result
        assert type(allocations) is int and type(total) is int and -(2**63) <= allocations < 2**63
        assert -(2**63) <= total < 2**63 and confidence == 0.08 or (allocations, total, confidence) == (0, 0, 0.0)


# ---------------------------------------------------------------------------
# Threads: the rules keep no state, so concurrent calls on shared (unchanging)
# inputs give exactly the single-threaded answers.


def test_concurrent_calls_give_the_sequential_answers(run_threads):
    long_history = samples([100.0 - (i % 37) for i in range(400)])
    patterns = ["p%d" % (i % 5) for i in range(300)]
    jobs = [
        (tg.detect_performance_degradation, (long_history, 100.0, 0.01, 50.0)),
        (tg.calculate_performance_trend, (long_history, 10.0)),
        (tg.detect_workload_characteristics_change, (PROFILES, 0.05)),
        (tg.detect_dominant_pattern, (patterns, 200)),
        (tg.predict_resource_requirements, (long_history, 30.0)),
        (tg.calculate_adaptation_urgency, (0.4, 0.2, 0.9, True)),
        (tg.is_adaptation_beneficial, ("a", "b", 0.7, 0.7, 0.5, 1)),
    ]
    expected = [fn(*args) for fn, args in jobs]
    failures = []

    def worker(k):
        for r in range(150):
            i = (k + r) % len(jobs)
            fn, args = jobs[i]
            got = fn(*args)
            if got != expected[i]:
                failures.append((fn.__name__, got, expected[i]))

    run_threads(worker)
    assert failures == []


# ---------------------------------------------------------------------------
# Leaks: hot paths and error paths return every reference they take.

BAD_TAIL = list(HISTORY[:-1]) + [(1.0, "x")]
LEAK_CALLS = {
    "degradation": lambda: tg.detect_performance_degradation(HISTORY, 100.0, 0.1, 0.0),
    "trend": lambda: tg.calculate_performance_trend(HISTORY, 0.0),
    "trend list samples": lambda: tg.calculate_performance_trend([[float(i), 2, ] for i in range(8)], 0.0),
    "change": lambda: tg.detect_workload_characteristics_change(PROFILES, 0.01),
    "dominant short": lambda: tg.detect_dominant_pattern(["a", "b", "a"]),
    "dominant long": lambda: tg.detect_dominant_pattern(["a", "b", "c"] * 20, 60),
    "beneficial": lambda: tg.is_adaptation_beneficial("a", "b", 0.9, 0.9, 0.5, 1),
    "urgency": lambda: tg.calculate_adaptation_urgency(0.5, 0.5, 0.5, True),
    "predict": lambda: tg.predict_resource_requirements(HISTORY, 90.0),
    "bad sample value": lambda: outcome(tg.calculate_performance_trend, BAD_TAIL, 0.0),
    "short sample": lambda: outcome(tg.detect_performance_degradation, [(1.0,)] * 6, 1.0, 0.1, 0.0),
    "generator sample": lambda: outcome(tg.predict_resource_requirements,
                                        list(HISTORY[:-1]) + [(x for x in (20.0, 1.0, 2.0))], 9.0),
    "bad first timestamp": lambda: outcome(tg.predict_resource_requirements, [("t", 1)] * 12, 9.0),
    "prediction overflow": lambda: outcome(tg.predict_resource_requirements, samples([1.0] * 10), 1e300),
    "profile not a dict": lambda: outcome(tg.detect_workload_characteristics_change, PROFILES[:5] + [[]]),
    "profile bad value": lambda: outcome(tg.detect_workload_characteristics_change,
                                         PROFILES[:5] + [dict(PROFILES[0], cpu_intensity="x")]),
    "pattern not a str": lambda: outcome(tg.detect_dominant_pattern, ["a", 1]),
    "list type": lambda: outcome(tg.calculate_performance_trend, (1, 2), 0.0),
    "float conversion": lambda: outcome(tg.should_skip_adaptation, "x", 1.0, 1.0),
    "trigger overflow": lambda: outcome(tg.is_adaptation_beneficial, "a", "b", 1.0, 1.0, 1.0, 2**40),
    "bad keyword": lambda: outcome(tg.detect_memory_pressure, 1.0, 2.0, nope=1),
}


@pytest.mark.parametrize("call", LEAK_CALLS.values(), ids=LEAK_CALLS.keys())
def test_no_reference_leaks(blocks_growth, call):
    assert blocks_growth(call, rounds=3, calls=1000) < 50


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's quarantine keeps freed memory resident")
def test_memory_stays_flat(rss_growth):
    def mixed():
        for call in LEAK_CALLS.values():
            call()

    assert rss_growth(mixed, calls=500) < 4096
