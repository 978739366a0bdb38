"""Hostile input for the workload scorers: every function under the hostile
matrix, text of every storage width and awkward content scored exactly as the
plain-Python definition does, capability texts of every shape, concurrent
scoring, and the reference and memory balance of the hot and error paths."""

from __future__ import annotations

import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tests.hardening.conftest import UNDER_ASAN, outcome
from tests.models import jobscore as model
from velmora.plugins.analyzer import jobscore as js

# Every keyword of the model's tables, for building text.
ALL_KEYWORDS = sorted({k for group in (*model.FRAMEWORK_KEYWORDS, *model.INDICATORS.values()) for k in group})


GOOD_CALLS = {
    "quick_framework_score": ("x = np.dot(a, b)", "numpy"),
    "score_framework_patterns": ("df.groupby('k').agg(np.mean)",),
    "score_indicators": ("for i in range(n): s += a[i] * b[i]", "kernel"),
    "normalize_scores": (3, 2, 1, 7, 4),
    "determine_workload_pattern": (0.7, 0.2, 0.3, 0.6, 0.8, 0.1, 0.1, 0.1, 0, 0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, True),
    "calculate_gpu_suitability": (0.5, 0.5, 0.5, True, "8.6"),
    "estimate_gpu_speedup": (0.9, 1.0, True),
    "calculate_parallelization_potential": (0.2, 1.0, 0.0, 0.5),
    "update_adaptive_threshold": (0.5, 0.9, 0.05, 0.1, 0.9),
}


# ---------------------------------------------------------------------------
# The hostile matrix


@pytest.mark.parametrize("name", GOOD_CALLS)
def test_every_function_survives_the_hostile_matrix(hostile_sweep, name):
    fn = getattr(js, name)
    expected = fn(*GOOD_CALLS[name])
    for result in hostile_sweep(fn, GOOD_CALLS[name]):
        if not isinstance(result, Exception):
            assert type(result) is type(expected)
    assert fn(*GOOD_CALLS[name]) == expected


@pytest.mark.parametrize("fn, args, pos", [
    (js.quick_framework_score, ("np.x", "numpy"), 0),
    (js.quick_framework_score, ("np.x", "numpy"), 1),
    (js.score_framework_patterns, ("np.x",), 0),
    (js.score_indicators, ("for", "f"), 0),
    (js.score_indicators, ("for", "f"), 1),
    (js.calculate_gpu_suitability, (0.5, 0.5, 0.5, True, "8.6"), 4),
])
def test_text_parameters_take_exact_str_only(fn, args, pos):
    class Tricky(str):
        def lower(self):
            raise AssertionError("subclass methods are never called")

        def __eq__(self, other):
            raise AssertionError("subclass comparisons are never called")

        __hash__ = str.__hash__

    for bad in (Tricky("numpy"), b"numpy", bytearray(b"numpy"), memoryview(b"numpy"), ["numpy"], 1):
        call = list(args)
        call[pos] = bad
        with pytest.raises(TypeError, match="^Argument '.*' has incorrect type \\(expected str, got "):
            fn(*call)


# ---------------------------------------------------------------------------
# Text of every width and content scores as the plain-Python definition.

AWKWARD = [
    "", "\x00", "\x00for\x00", "NUMPY\x00np.", "İ" * 3 + "MAP", "\u212a" + "eras",  # Kelvin sign lowers to k
    "ǅ" + "ǈ" * 4, "ΣΑΣ" + "sum", "ß" + "SUM" + "ẞ", "\udc80apply\ud800", "😀@😀**", "Ａrray",  # full-width A
    "é" * 500 + "MATMUL", "\u0130" * 2000, "x" * 100_000 + "dependencies", "ＦＯＲ", "Ⅻ" + "log",
    "\U0010ffff" + "GB" + "\U0001d400", "a\u0301pply", "SORT_VALUES", "RandomForest", "np.", "pd.DataFrame",
]


@pytest.mark.parametrize("code", AWKWARD, ids=range(len(AWKWARD)))
@pytest.mark.parametrize("name", [None, "", "MATMUL_kernel", "İmap", "\udc80", "ａdd"])
def test_awkward_text_scores_like_plain_python(code, name):
    assert js.score_indicators(code, name) == model.score_indicators(code, name)
    assert js.score_framework_patterns(code) == model.score_framework_patterns(code)
    for framework in model.PATTERNS:
        assert js.quick_framework_score(code, framework) == model.quick_framework_score(code, framework)


# Pieces that shift the storage width (1, 2 and 4 bytes per character), change
# length when lower-cased, or lower-case into ASCII.
WIDE = st.sampled_from(["é", "İ", "\u212a", "ẞ", "Σ", "ǅ", "ﬃ", "😀", "\U0001d400", "\udc80", "\x00", "\u0307"])
PIECE = st.one_of(
    st.sampled_from(ALL_KEYWORDS).map(str.upper),
    st.sampled_from(ALL_KEYWORDS),
    st.sampled_from(ALL_KEYWORDS).map(str.title),
    WIDE,
    st.text(max_size=4),
)


@given(st.lists(PIECE, max_size=25).map("".join), st.one_of(st.none(), st.lists(PIECE, max_size=6).map("".join)))
def test_mixed_width_text_scores_like_plain_python(code, name):
    assert js.score_indicators(code, name) == model.score_indicators(code, name)
    assert js.score_framework_patterns(code) == model.score_framework_patterns(code)
    assert js.quick_framework_score(code, "numpy") == model.quick_framework_score(code, "numpy")


@given(st.text(max_size=12))
def test_capability_text_of_any_shape(text):
    result = outcome(js.calculate_gpu_suitability, 0.5, 0.5, 0.0, True, text)
    try:
        major = int(text.split(".", 1)[0]) if text else 0
    except ValueError:
        major = 0
    if not -(2**31) <= major < 2**31:
        assert isinstance(result, OverflowError)
    else:
        assert result == model.calculate_gpu_suitability(0.5, 0.5, 0.0, True, text)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("9" * 9 + ".0", 0.6), ("9" * 10, OverflowError), ("-" + "9" * 10, OverflowError), ("0" * 50 + "8", 0.6),
        ("1" * 5000, 0.4),  # int() refuses that many digits: not a number
        (" 7 .5", 0.55), ("+8", 0.6), ("8_0", 0.6), ("٨.٦", 0.6), ("\x00", 0.4), (".", 0.4), ("..8", 0.4),
        ("\udc80", 0.4), ("7" + "\u0307", 0.4),
    ],
)
def test_capability_text_edges(text, expected):
    result = outcome(js.calculate_gpu_suitability, 0.5, 0.5, 0.0, True, text)
    if isinstance(expected, type):
        assert isinstance(result, expected)
    else:
        assert result == expected


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, -0.0, 5e-324, 1e308])
def test_non_finite_scores_give_a_float_and_never_raise(value):
    for name, args in GOOD_CALLS.items():
        fn = getattr(js, name)
        for pos, good in enumerate(args):
            if type(good) is float:
                call = list(args)
                call[pos] = value
                assert isinstance(fn(*call), (int, float))


# ---------------------------------------------------------------------------
# The compiled patterns: what Python code can reach must not change how a
# score is read. Run in a child interpreter, since a native read of the wrong
# object type crashes it.


def test_objects_reachable_from_the_module_cannot_change_the_pattern_scores(run_child):
    out = run_child("""
        import gc
        from velmora.plugins.analyzer import jobscore as js

        expected = js.quick_framework_score("np.a np.b", "numpy")
        for o in gc.get_referents(js):
            if isinstance(o, dict) and o is not vars(js):
                o.clear()
                o["numpy"] = lambda code: 0.5
        print(expected, js.quick_framework_score("np.a np.b", "numpy"))
    """, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0.2", "0.2"]


def test_matches_of_a_stand_in_pattern_are_counted_as_len_counts(run_child):
    # Patterns compiled by a module that stands in for `re` at import may
    # answer a search with anything; the score then counts what len() counts,
    # or fails as len() fails.
    out = run_child("""
        import logging, sys, types
        import velmora.plugins.analyzer  # the package itself loads with the real `re`

        class Sized:
            def __len__(self):
                return 4

        answers = {"numpy": 0.5, "pandas": Sized(), "sklearn": ("m",) * 12}

        class Pattern:
            def __init__(self, source):
                self.name = next(n for n in answers if n in source.lower())

            def findall(self, code):
                return answers[self.name]

        real = sys.modules["re"]
        sys.modules["re"] = types.SimpleNamespace(compile=lambda source, flags: Pattern(source), IGNORECASE=2)
        try:
            from velmora.plugins.analyzer import jobscore as js
        finally:
            sys.modules["re"] = real
        for name in answers:
            try:
                print(name, js.quick_framework_score("x", name))
            except TypeError as exc:
                print(name, "TypeError", exc)
    """, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "numpy TypeError object of type 'float' has no len()",
        "pandas 0.4",
        "sklearn 1.0",
    ]


# ---------------------------------------------------------------------------
# Threads: no shared state, so concurrent scoring gives the sequential answers.


def test_concurrent_scoring_gives_the_sequential_answers(run_threads):
    texts = [
        "import numpy as np\nfor i in range(n): x = np.dot(a, b)",
        "df = pd.DataFrame(x).groupby('k').agg('mean')" * 20,
        "é" * 300 + "model.fit(X).predict(Y)",
        "😀 lock mutex global " * 50,
    ]
    jobs = []
    for t in texts:
        jobs += [(js.score_indicators, (t, "chunk_workload")), (js.score_framework_patterns, (t,))]
        jobs += [(js.quick_framework_score, (t, fw)) for fw in model.PATTERNS]
    jobs.append((js.calculate_gpu_suitability, (0.5, 0.5, 0.5, True, "12.1")))
    expected = [fn(*args) for fn, args in jobs]
    failures = []

    def worker(k):
        for r in range(60):
            i = (k * 7 + r) % len(jobs)
            fn, args = jobs[i]
            got = fn(*args)
            if got != expected[i]:
                failures.append((fn.__name__, got, expected[i]))

    run_threads(worker)
    assert failures == []


# ---------------------------------------------------------------------------
# Leaks

LEAK_CALLS = {
    "indicators ascii": lambda: js.score_indicators("for i in range(n): total += a[i] * b[i]", "kernel"),
    "indicators wide": lambda: js.score_indicators("Σ for İ in range(n): 😀", "MAP_kernel"),
    "framework": lambda: js.score_framework_patterns("df.groupby('k').agg(np.mean)"),
    "framework wide": lambda: js.score_framework_patterns("ǅ np.sum(ẞ)"),
    "quick": lambda: js.quick_framework_score("x = np.dot(a, b)", "numpy"),
    "quick unknown": lambda: js.quick_framework_score("x", "keras"),
    "normalize": lambda: js.normalize_scores(3, 2, 1, 7, 4),
    "pattern": lambda: js.determine_workload_pattern(*GOOD_CALLS["determine_workload_pattern"]),
    "suitability": lambda: js.calculate_gpu_suitability(0.5, 0.5, 0.5, True, "8.6"),
    "suitability slow text": lambda: js.calculate_gpu_suitability(0.5, 0.5, 0.5, True, " 12 .x"),
    "suitability bad text": lambda: js.calculate_gpu_suitability(0.5, 0.5, 0.5, True, "abc.1"),
    "capability overflow": lambda: outcome(js.calculate_gpu_suitability, 0.5, 0.5, 0.5, True, "9" * 12),
    "quick None code": lambda: outcome(js.quick_framework_score, None, "numpy"),
    "text type": lambda: outcome(js.score_indicators, b"for", "f"),
    "name type": lambda: outcome(js.score_indicators, "for", 5),
    "int overflow": lambda: outcome(js.normalize_scores, 2**40, 0, 0, 0, 0),
    "float conversion": lambda: outcome(js.update_adaptive_threshold, 0.5, "x", 0.1, 0.1, 0.9),
    "truth error": lambda: outcome(js.estimate_gpu_speedup, 0.5, 0.5, NotABool()),
    "missing argument": lambda: outcome(js.score_framework_patterns),
    "bad keyword": lambda: outcome(js.score_indicators, "a", "b", nope=1),
}


class NotABool:
    def __bool__(self):
        raise ValueError("no truth value")


@pytest.mark.parametrize("call", LEAK_CALLS.values(), ids=LEAK_CALLS.keys())
def test_no_reference_leaks(blocks_growth, call):
    assert blocks_growth(call, rounds=3, calls=1000) < 50


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's quarantine keeps freed memory resident")
def test_memory_stays_flat(rss_growth):
    big = "Σ for İ in range(n): np.dot(a, b) " * 2000

    def mixed():
        js.score_indicators(big, "kernel")
        js.score_framework_patterns(big)
        for call in LEAK_CALLS.values():
            call()

    assert rss_growth(mixed, calls=300) < 4096
