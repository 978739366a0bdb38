"""Workload scoring: framework and indicator scores, normalisation, the pattern
rules and the suitability estimates of velmora.plugins.analyzer.jobscore."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tests.models import jobscore as model
from velmora.plugins.analyzer import jobscore as js

# ---------------------------------------------------------------------------
# Module frame


def test_namespace_order_and_logger():
    public = [k for k in vars(js) if not k.startswith("__")]
    assert public == [
        "re", "quick_framework_score", "calculate_gpu_suitability", "estimate_gpu_speedup",
        "calculate_parallelization_potential", "score_indicators", "normalize_scores", "score_framework_patterns",
        "determine_workload_pattern", "update_adaptive_threshold", "logging", "logger",
    ]
    assert js.re is re
    assert js.logger.name == "velmora.plugins.analyzer.jobscore"
    assert not hasattr(js, "__build_token__")
    assert not hasattr(js, "_COMPILED_PATTERNS")


def test_load_line_logged_once_at_info():
    code = (
        "import logging; logging.basicConfig(level=logging.DEBUG, format='%(levelname)s|%(name)s|%(message)s')\n"
        "import velmora.plugins.analyzer.jobscore as js\n"
        "js.score_indicators('for x in y', 'f'); js.quick_framework_score('np.x', 'numpy')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    lines = [ln for ln in out.stderr.splitlines() if "jobscore" in ln]
    assert lines == ["INFO|velmora.plugins.analyzer.jobscore|Velmora workload scoring native module loaded"]


def test_works_in_subinterpreter(isolated):
    isolated("""
        from velmora.plugins.analyzer import jobscore as js
        assert js.score_indicators("for i in range(n): total += a[i] * b[i]", "kernel")[0] == 2
        assert js.quick_framework_score("df = pd.DataFrame(x)", "pandas") == 0.2
        assert js.score_framework_patterns("transform") == (0.0, 1 / 18, 1 / 18)
        assert js.determine_workload_pattern(*[0.0] * 8, 0, 1, *[0.5] * 6, False) == 3
    """)


# ---------------------------------------------------------------------------
# quick_framework_score


@pytest.mark.parametrize(
    "code, framework, expected",
    [
        ("x = np.sum(np.a) + np.b", "numpy", 0.30000000000000004),
        ("x = np.sum(np.a) + np.b", "tensorflow", 0.0),
        ("x = np.sum(np.a) + np.b", None, 0.0),
        ("x = np.sum(np.a) + np.b", "NUMPY", 0.0),  # keys are exact
        ("df = DATAFRAME(); s = series(df)", "pandas", 0.2),  # case ignored
        ("fit " * 10, "sklearn", 1.0),
        ("fit " * 11, "sklearn", 1.0),
        ("refit fitted fit_", "sklearn", 0.0),  # whole words only
        ("", "numpy", 0.0),
        (None, "keras", 0.0),  # an unknown framework never looks at the code
    ],
)
def test_quick_framework_score(code, framework, expected):
    assert js.quick_framework_score(code, framework) == expected


WORDS = sorted({w for p in model.PATTERNS.values() for w in p.pattern[3:-3].replace("\\.", ".").split("|")})


@given(st.lists(st.one_of(st.sampled_from(WORDS), st.sampled_from([" ", "_", ".", "é", "X", "(", "İ", "3"])),
                max_size=40).map("".join))
def test_quick_framework_score_counts_pattern_matches(code):
    for fw in model.PATTERNS:
        assert js.quick_framework_score(code, fw) == model.quick_framework_score(code, fw)


# ---------------------------------------------------------------------------
# Keyword scoring


@pytest.mark.parametrize(
    "code, expected",
    [
        ("", (0.0, 0.0, 0.0)),
        ("transform", (0.0, 1 / 18, 1 / 18)),  # one keyword, two lists
        ("admin", (0.04, 0.0, 0.0)),  # plain containment: "min"
        ("NP.ARRAY", (0.08, 0.0, 0.0)),
        (" ".join(model.NUMPY_KEYWORDS + model.PANDAS_KEYWORDS + model.SKLEARN_KEYWORDS), (1.0, 1.0, 1.0)),
    ],
)
def test_score_framework_patterns(code, expected):
    assert js.score_framework_patterns(code) == expected


def test_score_framework_patterns_counts_each_keyword_once():
    seven = "pandas pd. dataframe series groupby apply agg " * 3
    assert js.score_framework_patterns(seven) == (0.0, 7 * (1 / 18), 0.0)


@pytest.mark.parametrize(
    "code, name, expected",
    [
        ("", None, (0, 0, 0, 0, 0, 0, 0)),
        ("", "", (0, 0, 0, 0, 0, 0, 0)),
        ("for i in range(n): acc = acc + x", None, (2, 0, 0, 1, 0, 0, 0)),
        # GPU-operation and embarrassingly-parallel keywords also count from the name ...
        ("", "matmul_workload", (0, 0, 0, 1, 0, 1, 0)),
        # ... once, when found in both
        ("z = matmul(a, b)", "matmul_workload", (1, 0, 0, 1, 0, 1, 0)),
        # ... but CPU, memory and the rest only count from the code
        ("", "for_range_list_pool_huge_lock", (0, 0, 0, 0, 0, 0, 0)),
        ("LOCK = Threading.Lock()", "Benchmark", (0, 0, 1, 0, 0, 1, 1)),
        (" ".join(k for kws in model.INDICATORS.values() for k in kws), None, (15, 10, 11, 36, 13, 8, 8)),
    ],
)
def test_score_indicators(code, name, expected):
    assert js.score_indicators(code, name) == expected
    assert js.score_indicators(code=code, function_name=name) == expected


@pytest.mark.parametrize(
    "code",
    [
        "résumé = sum(x)",  # non-ASCII letters right against a keyword
        "αsumβ λ: mapΩ",  # two-byte storage
        "😀lock😀 ＠ @",  # four-byte storage, a full-width at sign is not "@"
        "LOC\u212a GLOBAL",  # KELVIN SIGN lower-cases to ASCII "k"
        "MİN FİT İNDEX",  # "İ" lower-cases to two characters, splitting the keyword
        "ÄRRAY ÉVAL ΣUM",
        "ſum ﬁt",  # already lower case, never ASCII
        "\u0130" * 3 + "for",
    ],
)
def test_unicode_text_scores_as_lowered_python_text(code):
    assert js.score_indicators(code, code.upper()) == model.score_indicators(code, code.upper())
    assert js.score_framework_patterns(code) == model.score_framework_patterns(code)


def test_lower_case_that_yields_ascii_keyword_counts():
    assert js.score_indicators("LOC\u212a", None)[6] == 1  # "lock"
    assert js.score_indicators("MİN", "İNTENSİVE") == (0, 0, 0, 0, 0, 0, 0)
    assert js.score_framework_patterns("MİN") == (0.0, 0.0, 0.0)


ALL_KEYWORDS = sorted({k for kws in (*model.INDICATORS.values(), *model.FRAMEWORK_KEYWORDS) for k in kws})
FILLER = [" ", "_", ".", "*", "é", "ß", "İ", "\u212a", "Σ", "😀", "\u0307", "ſ", "1", "A"]


@st.composite
def keyword_text(draw):
    """Text of keywords, keyword fragments (to exercise partial matches) and
    filler, in mixed case."""
    piece = st.one_of(
        st.sampled_from(ALL_KEYWORDS),
        st.sampled_from(ALL_KEYWORDS).flatmap(lambda k: st.integers(1, len(k)).map(lambda n: k[:n])),
        st.sampled_from(ALL_KEYWORDS).flatmap(lambda k: st.integers(0, len(k) - 1).map(lambda n: k[n:])),
        st.sampled_from(FILLER),
    )
    case = st.sampled_from([str, str.upper, str.title, str.swapcase])
    parts = draw(st.lists(st.tuples(piece, case), max_size=30))
    return "".join(f(p) for p, f in parts)


@given(keyword_text(), st.one_of(st.none(), keyword_text()))
def test_keyword_counts_match_plain_python(code, name):
    assert js.score_indicators(code, name) == model.score_indicators(code, name)
    assert js.score_framework_patterns(code) == model.score_framework_patterns(code)


# ---------------------------------------------------------------------------
# normalize_scores


@pytest.mark.parametrize(
    "counts, expected",
    [
        ((15, 10, 11, 36, 13), (1.0, 1.0, 1.0, 1.0, 1.0)),
        ((30, 0, 0, 0, 0), (1.0, 0.0, 0.0, 0.0, 0.0)),
        ((-1, 0, 0, 0, 0), (0.0, 0.0, 0.0, 0.0, 0.0)),
        ((1, 1, 1, 1, 1), (0.06666666666666667, 0.1, 0.09090909090909091, 0.027777777777777776,
                           0.07692307692307693)),
        ((7, 3, 5, 20, 9), (7 * 0.06666666666666667, 3 * 0.1, 5 * 0.09090909090909091,
                            20 * 0.027777777777777776, 9 * 0.07692307692307693)),
    ],
)
def test_normalize_scores(counts, expected):
    assert js.normalize_scores(*counts) == expected


NORMALIZE_RECIPROCALS = (0.06666666666666667, 0.1, 0.09090909090909091, 0.027777777777777776, 0.07692307692307693)
int32 = st.integers(-(2**31), 2**31 - 1)


@given(st.lists(st.integers(-3, 40) | int32, min_size=5, max_size=5))
def test_normalize_scores_matches_the_clamped_products(counts):
    expected = tuple(min(max(c * r, 0.0), 1.0) for c, r in zip(counts, NORMALIZE_RECIPROCALS))
    result = js.normalize_scores(*counts)
    assert type(result) is tuple and all(type(x) is float for x in result)
    assert [x.hex() for x in result] == [x.hex() for x in expected]  # the same bits, sign of zero included


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (2**31, OverflowError, "value too large to convert to int"),
        (-(2**31) - 1, OverflowError, "value too large to convert to int"),
        ("3", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
    ],
)
def test_normalize_scores_int_conversion(value, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        js.normalize_scores(0, 0, 0, 0, value)
    assert js.normalize_scores(2**31 - 1, -(2**31), 0, 0, True)[:2] == (1.0, 0.0)


# ---------------------------------------------------------------------------
# determine_workload_pattern

NAMES = ["cpu_intensity", "memory_intensity", "parallelization_potential", "gpu_suitability", "gpu_operation_score",
         "numpy_score", "pandas_score", "sklearn_score", "sequential_count", "embarrassing_count", "cpu_threshold",
         "memory_threshold", "gpu_threshold", "numpy_threshold", "pandas_threshold", "sklearn_threshold",
         "gpu_available"]
QUIET = dict(cpu_intensity=0.0, memory_intensity=0.0, parallelization_potential=0.0, gpu_suitability=0.0,
             gpu_operation_score=0.0, numpy_score=0.0, pandas_score=0.0, sklearn_score=0.0, sequential_count=0,
             embarrassing_count=0, cpu_threshold=0.5, memory_threshold=0.5, gpu_threshold=0.5, numpy_threshold=0.5,
             pandas_threshold=0.5, sklearn_threshold=0.5, gpu_available=True)


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({}, 0),
        ({k: 0.9 for k in NAMES[:8]} | {"sequential_count": 5, "embarrassing_count": 5}, 12),
        (dict(pandas_score=0.9, numpy_score=0.9, gpu_suitability=0.9), 10),
        (dict(numpy_score=0.9, gpu_suitability=0.9), 8),
        (dict(sklearn_score=0.5, pandas_score=0.5, numpy_score=0.5, cpu_intensity=0.5), 0),  # equal: no rule
        (dict(gpu_suitability=0.9, gpu_operation_score=0.8, cpu_intensity=0.7), 6),
        (dict(gpu_suitability=0.9, gpu_operation_score=0.7, cpu_intensity=0.7, memory_intensity=0.6), 7),
        (dict(gpu_suitability=0.9), 5),
        (dict(gpu_suitability=0.9, gpu_available=False), 0),
        (dict(gpu_suitability=0.9, gpu_available=0, parallelization_potential=0.61), 3),
        (dict(embarrassing_count=1, cpu_intensity=0.9), 3),
        (dict(cpu_intensity=0.9, memory_intensity=0.9), 1),
        (dict(memory_intensity=0.9, sequential_count=3), 2),
        (dict(sequential_count=3), 4),
        (dict(sequential_count=2), 0),
        (dict(embarrassing_count=-1, parallelization_potential=0.6), 0),
    ],
)
def test_determine_workload_pattern(changes, expected):
    kwargs = QUIET | changes
    assert js.determine_workload_pattern(**kwargs) == expected
    assert js.determine_workload_pattern(*[kwargs[n] for n in NAMES]) == expected


def test_determine_workload_pattern_conversions():
    args = [QUIET[n] for n in NAMES]
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        js.determine_workload_pattern(*args[:8], 2**31, *args[9:])
    with pytest.raises(TypeError, match="must be a string or a real number, not 'NoneType'"):
        js.determine_workload_pattern(*args[:10], None, *args[11:])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'gpu_available'"):
        js.determine_workload_pattern(*args[:16])
    assert js.determine_workload_pattern("0.9", *args[1:8], 0, 0, *args[10:]) == 1  # float() accepts text


# ---------------------------------------------------------------------------
# Suitability estimates and adaptive thresholds


@pytest.mark.parametrize(
    "scores, capability, expected",
    [
        ((1.0, 1.0, 1.0), "8.6", 1.0),
        ((0.5, 0.5, 0.0), "7.5", 0.55),
        ((0.5, 0.5, 0.0), "6.1", 0.5),
        ((0.5, 0.5, 0.0), "5.0", 0.4),
        ((0.5, 0.5, 0.0), "", 0.5),
        ((0.5, 0.5, 0.0), None, 0.5),
        ((0.5, 0.5, 0.0), "abc", 0.4),
        ((0.5, 0.5, 0.0), ".7", 0.4),  # no major part
        ((0.5, 0.5, 0.0), "9", 0.6),  # no minor part
        ((0.5, 0.5, 0.0), " 7 .0", 0.55),  # read as int() reads text
        ((0.5, 0.5, 0.0), "1_0.0", 0.6),
        ((0.5, 0.5, 0.0), "\u0667.5", 0.55),  # ARABIC-INDIC DIGIT SEVEN
        ((0.5, 0.5, 0.0), "-8.0", 0.4),
        ((0.5, 0.5, 0.0), "0000000008.6", 0.6),
        ((0.5, 0.5, 2.0), "6.0", 0.8),  # CPU bonus capped at 0.3
        ((0.5, 0.5, -2.0), "6.0", 0.5),
        ((-1.0, 0.0, 0.0), "8.0", 0.0),
    ],
)
def test_calculate_gpu_suitability(scores, capability, expected):
    assert js.calculate_gpu_suitability(*scores, True, capability) == pytest.approx(expected, abs=1e-15)
    assert js.calculate_gpu_suitability(*scores, False, capability) == 0.0


def test_calculate_gpu_suitability_errors():
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        js.calculate_gpu_suitability(0.5, 0.5, 0.0, True, "99999999999.5")
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'compute_capability' has incorrect type (expected str, got float)")):
        js.calculate_gpu_suitability(0.5, 0.5, 0.0, False, 8.6)
    # floats are converted before the capability type is checked
    with pytest.raises(TypeError, match="not 'list'"):
        js.calculate_gpu_suitability(0.5, [], 0.0, True, 8.6)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.9, 1.0, True), 22.5),
        ((0.7, 0.0, True), 8.0),
        ((0.31, 0.5, True), 5.0),
        ((0.1, 0.0, True), 2.0),
        ((-0.5, 0.0, True), 2.0),
        ((0.0, 1.0, True), 1.0),
        ((-0.0, 1.0, True), 1.0),
        ((0.9, 1.0, False), 1.0),
        ((0.9, 3.0, 1), 37.5),  # no upper bound
    ],
)
def test_estimate_gpu_speedup(args, expected):
    assert js.estimate_gpu_speedup(*args) == expected


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.2, 1.0, 0.0, 0.5), 0.7),
        ((0.2, 5.0, 0.0, 0.0), pytest.approx(0.9)),
        ((0.0, 0.0, 5.0, 0.0), 0.0),
        ((1.0, 1.0, 0.0, 1.0), 1.0),
        ((0.5, 0.0, 1.0, 0.0), 0.3),
        ((0.5, -3.0, 9.0, 0.0), 0.0),  # bonus floored at 0, penalty capped at 0.5
    ],
)
def test_calculate_parallelization_potential(args, expected):
    assert js.calculate_parallelization_potential(*args) == expected


@pytest.mark.parametrize(
    "threshold, success, expected",
    [
        (0.5, 0.9, 0.55),
        (0.5, 0.3, 0.45),
        (0.5, 0.8, 0.5),
        (0.5, 0.4, 0.5),
        (0.88, 0.95, 0.9),
        (0.12, 0.1, 0.1),
    ],
)
def test_update_adaptive_threshold(threshold, success, expected):
    assert js.update_adaptive_threshold(threshold, success, 0.05, 0.1, 0.9) == expected


def test_update_adaptive_threshold_inverted_bounds():
    assert js.update_adaptive_threshold(0.5, 0.5, 0.05, 0.9, 0.1) == 0.9  # below min: min
    assert js.update_adaptive_threshold(0.95, 0.5, 0.05, 0.9, 0.1) == 0.1  # else: the smaller


# ---------------------------------------------------------------------------
# Argument handling shared by all functions


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: js.score_framework_patterns(None),
         "Argument 'code' has incorrect type (expected str, got NoneType)"),
        (lambda: js.score_indicators(None, "f"), "Argument 'code' has incorrect type (expected str, got NoneType)"),
        (lambda: js.score_indicators(b"for", None), "Argument 'code' has incorrect type (expected str, got bytes)"),
        (lambda: js.score_indicators("for", 3), "Argument 'function_name' has incorrect type (expected str, got int)"),
        (lambda: js.quick_framework_score(b"np.", "numpy"),
         "Argument 'code' has incorrect type (expected str, got bytes)"),
        (lambda: js.quick_framework_score("np.", 1), "Argument 'framework' has incorrect type (expected str, got int)"),
        (lambda: js.quick_framework_score(None, "numpy"), "expected string or bytes-like object, got 'NoneType'"),
        (lambda: js.score_framework_patterns(), "score_framework_patterns() missing 1 required positional argument: 'code'"),
        (lambda: js.score_indicators("a", "b", "c"), "score_indicators() takes 2 positional arguments but 3 were given"),
        (lambda: js.estimate_gpu_speedup(0.1, 0.1, gpu=True),
         "estimate_gpu_speedup() got an unexpected keyword argument 'gpu'"),
        (lambda: js.update_adaptive_threshold(0.5, "x", 0.1, 0, 1), "could not convert string to float: 'x'"),
        (lambda: js.calculate_parallelization_potential(0.5, 0.1, object(), 0.1), "not 'object'"),
    ],
)
def test_bad_arguments(call, message):
    with pytest.raises((TypeError, ValueError), match=re.escape(message)):
        call()


def test_keyword_arguments():
    assert js.update_adaptive_threshold(max_threshold=0.9, min_threshold=0.1, learning_rate=0.05,
                                        success_rate=0.9, current_threshold=0.5) == 0.55
    assert js.quick_framework_score(framework="numpy", code="np.x") == 0.1


def test_no_reference_leaks(blocks_growth):
    text = "résumé: for x in range(n) → np.sum(DataFrame) " * 4

    def calls():
        js.score_indicators(text, "Workload_İ")
        js.score_framework_patterns(text)
        js.quick_framework_score(text, "pandas")
        js.calculate_gpu_suitability(0.5, 0.5, 0.1, True, "1_0.5")
        js.calculate_gpu_suitability(0.5, 0.5, 0.1, True, "abc")
        try:
            js.score_indicators(None, None)
        except TypeError:
            pass

    assert blocks_growth(calls) < 100
