"""velmora.gpu.devplan: byte estimates, safe limits, strategy, pressure, headroom, OOM recognition."""

from __future__ import annotations

import importlib.util
import logging
import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from velmora.gpu import devplan as dp

MAX = 9223372036854775807
U64_MAX = 2**64 - 1
INF = math.inf
NAN = math.nan
NEG_U64 = "can't convert negative value to uint64_t"
BIG_U64 = "Python int too large to convert to C unsigned long"


class Idx:
    """An integer-like object that only has __index__."""

    def __init__(self, v: int) -> None:
        self.v = v

    def __index__(self) -> int:
        return self.v


class Num:
    """A float-like object that only has __float__."""

    def __init__(self, v: float) -> None:
        self.v = v

    def __float__(self) -> float:
        return self.v


# --- module frame -----------------------------------------------------------

def test_namespace_in_definition_order():
    names = [n for n in vars(dp) if not n.startswith("__") and n != "_C_API"]
    assert names == [
        "operator", "GPU_DIRECT", "GPU_CHUNKED", "CPU_FALLBACK",
        "estimate_allocation_bytes", "calculate_safe_limit", "decide_allocation_strategy",
        "compute_chunk_shapes", "calculate_optimal_chunks", "is_oom_error", "is_chunkable_operation",
        "score_gpu_suitability", "calculate_memory_pressure", "recommend_headroom",
        "logging", "logger",
    ]
    assert (dp.GPU_DIRECT, dp.GPU_CHUNKED, dp.CPU_FALLBACK) == (0, 1, 2)
    assert dp.__build_token__ == "r35-gpu-byte-count-params-operator-index-2026-06-27"
    assert dp.logger is logging.getLogger("velmora.gpu.devplan")
    # the operation-name sets are private state, not attributes
    assert not hasattr(dp, "_CHUNKABLE_OPS") and not hasattr(dp, "_NON_CHUNKABLE_OPS")


def test_load_line_logged_once_per_module_object(caplog):
    module_spec = importlib.util.find_spec("velmora.gpu.devplan")
    fresh = importlib.util.module_from_spec(module_spec)
    with caplog.at_level(logging.INFO, logger="velmora.gpu.devplan"):
        module_spec.loader.exec_module(fresh)
    lines = [r for r in caplog.records if r.name == "velmora.gpu.devplan"]
    assert len(lines) == 1 and lines[0].levelno == logging.INFO
    assert "GPU planning" in lines[0].getMessage()
    assert fresh.calculate_safe_limit(1000, 0.2) == 800


def test_works_in_isolated_subinterpreter(isolated):
    isolated("""
        from velmora.gpu import devplan as dp
        assert dp.decide_allocation_strategy(2000, 1000, 0.2, True) == (1, 800, 3, "Chunking into 3 GPU passes")
        assert dp.compute_chunk_shapes((5,), 4, 8) == [(2,), (2,), (1,)]
        assert dp.is_oom_error("CUDA out of memory", "RuntimeError") is True
        assert dp.score_gpu_suitability(640, "zeros", 1000, 0.2) == 0.9
    """)


@pytest.mark.parametrize("call", [
    lambda: dp.estimate_allocation_bytes(shape=(3, 4), element_size=8, overhead_factor=2.0) == 192,
    lambda: dp.calculate_safe_limit(headroom_ratio=0.2, available_bytes=1000) == 800,
    lambda: dp.decide_allocation_strategy(requested_bytes=1, available_bytes=10, headroom_ratio=0.0,
                                          is_chunkable=False)[0] == 0,
    lambda: dp.compute_chunk_shapes(shape=(2,), element_size=1, max_chunk_bytes=1) == [(1,), (1,)],
    lambda: dp.calculate_optimal_chunks(total_bytes=0, available_bytes=10, headroom_ratio=0.0, max_chunks=5,
                                        min_chunks=2) == 2,
    lambda: dp.is_oom_error(error_type="", error_message="") is False,
    lambda: dp.is_chunkable_operation(operation="ones") is True,
    lambda: dp.score_gpu_suitability(data_size_bytes=0, operation_type="x", available_gpu_memory=0,
                                     headroom_ratio=0.0) == 0.0,
    lambda: dp.calculate_memory_pressure(total_bytes=4, used_bytes=1) == 0.25,
    lambda: dp.recommend_headroom(base_headroom=0.5, current_pressure=0.5) == 0.5,
])
def test_keyword_calls(call):
    assert call()


@pytest.mark.parametrize("call, text", [
    (lambda: dp.calculate_safe_limit(1), "missing 1 required positional argument: 'headroom_ratio'"),
    (lambda: dp.decide_allocation_strategy(1, 2, 0.1), "missing 1 required positional argument"),
    (lambda: dp.recommend_headroom(0.1, 0.5, 1), "takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: dp.is_oom_error("a", "b", c=1), "unexpected keyword argument 'c'"),
    (lambda: dp.compute_chunk_shapes((1,), 1, 1, shape=(1,)), "multiple values for argument 'shape'"),
    (lambda: dp.compute_chunk_shapes((1,), 1, 1, 1), "takes 3 positional arguments but 4 were given"),
])
def test_argument_count_errors(call, text):
    with pytest.raises(TypeError, match=text):
        call()


def test_signatures_are_readable():
    import inspect

    assert str(inspect.signature(dp.calculate_optimal_chunks)) == (
        "(total_bytes, available_bytes, headroom_ratio, min_chunks=1, max_chunks=1000)")
    assert str(inspect.signature(dp.estimate_allocation_bytes)) == "(shape, element_size, overhead_factor=1.0)"


def test_byte_counts_go_through_the_modules_operator_global(monkeypatch):
    seen = []

    class FakeOperator:
        @staticmethod
        def index(v):
            seen.append(v)
            return 1000

    monkeypatch.setattr(dp, "operator", FakeOperator)
    marker = object()
    assert dp.calculate_safe_limit(marker, 0.2) == 800
    assert seen == [marker]
    assert dp.calculate_safe_limit(1000, 0.5) == 500  # exact ints need no conversion
    assert seen == [marker]
    monkeypatch.delattr(dp, "operator")
    with pytest.raises(NameError, match="name 'operator' is not defined"):
        dp.calculate_memory_pressure(Idx(1), 2)


# --- estimate_allocation_bytes ---------------------------------------------

@pytest.mark.parametrize("shape, size, factor, expected", [
    ((), 8, 1.0, 8),
    ((1024, 1024), 4, 1.0, 4194304),
    ((1024, 1024), 4, 1.5, 6291456),
    ((1024, 1024), 4, 0.5, 4194304),       # a factor below 1 never shrinks
    ((1024, 1024), 4, NAN, 4194304),
    ((1024, 1024), 4, -INF, 4194304),
    ((10, 0), 4, 1.0, 0),
    ((10, -3), 4, 1.0, 0),
    ((0, 1.5), 4, 1.0, 0),                 # later items are not examined
    ((-(2**80), 2), 4, 1.0, 0),
    ((2**40, 2**40), 8, 1.0, MAX),
    ((2**40, 2**40), 0, 1.0, 0),
    ((2**40, 2**40, 0), 8, 1.0, MAX),      # saturation is decided before the zero is seen
    ((2**100,), 1, 1.0, MAX),
    ((2**100,), 0, 1.0, 0),
    ((), 2**70, 1.0, MAX),
    ((3,), 2**70, 1.0, MAX),
    ((MAX,), 1, 1.0, MAX),
    ((MAX,), 2, 1.0, MAX),
    ((2**62,), 2, 1.0, MAX),
    ((2**62 - 1,), 2, 1.0, MAX - 1),
    ((3,), 0, 2.0, 0),
    ((3,), 0, INF, 0),                     # no bytes stay no bytes
    ((3,), 1, INF, MAX),
    ((2**62,), 1, 2.0, MAX),
    ((2**61,), 1, 4.0, MAX),
    ((2**61,), 1, 3.0, 3 * 2**61),
    ((2**61,), 1, 1.5, 3 * 2**60),
    ((7,), 1, 1.5, 10),                    # 10.5 truncated toward zero
    ((True, Idx(3)), Idx(2), Num(2.0), 12),
])
def test_estimate(shape, size, factor, expected):
    assert dp.estimate_allocation_bytes(shape, size, factor) == expected


@pytest.mark.parametrize("args, exc, text", [
    ((None, 8), TypeError, r"object of type 'NoneType' has no len\(\)"),
    (([1, 2], 8), TypeError, r"Argument 'shape' has incorrect type \(expected tuple, got list\)"),
    (((2,), -1), ValueError, "element_size must be non-negative"),
    (((2,), 1.0), TypeError, "'float' object cannot be interpreted as an integer"),
    (((2, 1.0), 8), TypeError, "'float' object cannot be interpreted as an integer"),
    (((2,), 8, "x"), ValueError, "could not convert string to float"),
    (((2,), -1, "x"), ValueError, "could not convert string to float"),  # the factor is converted first
])
def test_estimate_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        dp.estimate_allocation_bytes(*args)


@given(st.lists(st.integers(1, 2**40), max_size=5), st.integers(0, 2**40))
def test_estimate_is_exact_product_saturated(shape, size):
    product = size
    for d in shape:
        product *= d
    assert dp.estimate_allocation_bytes(tuple(shape), size) == min(product, MAX)


@given(st.integers(0, 2**50), st.floats(1.0, 1000.0))
def test_estimate_overhead_truncates(nbytes, factor):
    expected = int(float(nbytes) * factor) if factor > 1.0 else nbytes
    assert dp.estimate_allocation_bytes((nbytes,), 1, factor) == expected


# --- calculate_safe_limit ----------------------------------------------------

@pytest.mark.parametrize("available, ratio, expected", [
    (1000, 0.2, 800),
    (1000, 0.0, 1000),
    (1000, -0.0, 1000),
    (1000, -0.5, 1000),
    (1000, -INF, 1000),
    (1000, 0.99, 10),
    (1000, 0.995, 10),
    (1000, INF, 10),
    (0, 0.2, 0),
    (99, 0.99, 0),                 # 0.99 truncated toward zero
    (U64_MAX, -1.0, U64_MAX),      # float rounding up to 2**64 never lifts the limit
    (U64_MAX, 0.0, U64_MAX),
    (2**53 + 1, 0.0, 2**53),       # the count passes through a double
    (U64_MAX, 0.5, 2**63),
    (Idx(1000), Num(0.2), 800),
    (True, "0.0", 1),
])
def test_safe_limit(available, ratio, expected):
    assert dp.calculate_safe_limit(available, ratio) == expected


@pytest.mark.parametrize("available, ratio, exc, text", [
    (1000, NAN, ValueError, "cannot convert float NaN to integer"),
    (-1, 0.2, OverflowError, NEG_U64),
    (-1, NAN, OverflowError, NEG_U64),         # the byte count is converted before the ratio is checked
    (2**64, 0.2, OverflowError, BIG_U64),
    (1.5, NAN, TypeError, "'float' object cannot be interpreted as an integer"),
    (1000, None, TypeError, "real number"),
])
def test_safe_limit_errors(available, ratio, exc, text):
    with pytest.raises(exc, match=text):
        dp.calculate_safe_limit(available, ratio)


@given(st.integers(0, U64_MAX), st.floats(allow_nan=False))
def test_safe_limit_never_exceeds_available(available, ratio):
    limit = dp.calculate_safe_limit(available, ratio)
    assert 0 <= limit <= available
    factor = 1.0 if ratio < 0 else 1.0 - min(ratio, 0.99)
    assert limit == min(available, int(float(available) * factor))


# --- decide_allocation_strategy ---------------------------------------------

FITS = (0, 0, 1, "Allocation fits in GPU memory")
NOT_CHUNKABLE = (2, 0, 1, "Operation not chunkable, falling back to CPU")
NO_MEMORY = (2, 0, 1, "No GPU memory available")


@pytest.mark.parametrize("requested, available, ratio, chunkable, expected", [
    (500, 1000, 0.2, False, FITS),
    (800, 1000, 0.2, False, FITS),
    (2000, 1000, 0.2, True, (1, 800, 3, "Chunking into 3 GPU passes")),
    (1600, 1000, 0.2, True, (1, 800, 2, "Chunking into 2 GPU passes")),
    (2000, 1000, 0.2, False, NOT_CHUNKABLE),
    (0, 0, 0.2, True, NO_MEMORY),
    (0, 0, 0.2, False, NO_MEMORY),
    (0, 50, 0.99, True, NO_MEMORY),
    (U64_MAX, 1, 0.0, True, (1, 1, U64_MAX, f"Chunking into {U64_MAX} GPU passes")),
    (U64_MAX, 2, 0.0, [1], (1, 2, 2**63, f"Chunking into {2**63} GPU passes")),
    (Idx(5), Idx(10), Num(0.0), 0, FITS),
])
def test_decide(requested, available, ratio, chunkable, expected):
    result = dp.decide_allocation_strategy(requested, available, ratio, chunkable)
    assert result == expected
    assert [type(x) for x in result] == [int, int, int, str]


class BadBool:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize("args, exc, text", [
    ((1, 1000, NAN, True), ValueError, "cannot convert float NaN to integer"),
    ((-1, 1000, 0.2, True), OverflowError, NEG_U64),
    ((1, 2**64, 0.2, True), OverflowError, BIG_U64),
    ((-1, 1.0, 0.2, True), TypeError, "'float' object cannot be interpreted"),  # both indexed before converting
    ((1.0, 1, 0.2, BadBool()), RuntimeError, "no truth"),                       # truth value before the counts
    ((1.0, 1, "x", BadBool()), ValueError, "could not convert string"),         # ratio first of all
])
def test_decide_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        dp.decide_allocation_strategy(*args)


def test_decide_reads_strategy_codes_from_the_module(monkeypatch):
    monkeypatch.setattr(dp, "GPU_DIRECT", "direct")
    monkeypatch.setattr(dp, "GPU_CHUNKED", "chunked")
    monkeypatch.setattr(dp, "CPU_FALLBACK", "cpu")
    assert dp.decide_allocation_strategy(1, 10, 0.0, False)[0] == "direct"
    assert dp.decide_allocation_strategy(20, 10, 0.0, True)[0] == "chunked"
    assert dp.decide_allocation_strategy(20, 10, 0.0, False)[0] == "cpu"


# --- calculate_memory_pressure and recommend_headroom -----------------------

@pytest.mark.parametrize("used, total, expected", [
    (5, 0, 1.0), (0, 0, 1.0), (300, 200, 1.0), (50, 200, 0.25), (0, 200, 0.0),
    (U64_MAX, U64_MAX, 1.0), (Idx(1), Idx(4), 0.25),
])
def test_memory_pressure(used, total, expected):
    assert dp.calculate_memory_pressure(used, total) == expected


@pytest.mark.parametrize("used, total, exc, text", [
    (-1, 10, OverflowError, NEG_U64),
    (1, 2**64, OverflowError, BIG_U64),
    (-1, 1.0, TypeError, "cannot be interpreted as an integer"),  # both indexed, then converted
    (1.0, 1, TypeError, "cannot be interpreted as an integer"),
])
def test_memory_pressure_errors(used, total, exc, text):
    with pytest.raises(exc, match=text):
        dp.calculate_memory_pressure(used, total)


@pytest.mark.parametrize("pressure, base, expected", [
    (0.9, 0.5, 0.8), (0.7, 0.5, 0.6), (0.5, 0.5, 0.5), (0.1, 0.5, 0.4), (NAN, 0.5, 0.4),
    (0.3, 0.5, 0.4), (0.6, 0.5, 0.5), (0.8, 0.5, 0.65), (INF, 0.5, 0.8), (-INF, 0.5, 0.4),
    (0.1, 0.35, 0.3), (0.7, 0.9, 0.8), (0.5, INF, 0.8), (0.5, -INF, 0.3), (0.9, NAN, 0.8),
])
def test_recommend_headroom(pressure, base, expected):
    assert dp.recommend_headroom(pressure, base) == pytest.approx(expected, abs=1e-15)


def test_recommend_headroom_default_base_and_nan_base():
    assert dp.recommend_headroom(0.1) == 0.4
    assert dp.recommend_headroom(Num(0.5)) == 0.5
    assert math.isnan(dp.recommend_headroom(0.5, NAN))  # an undefined base stays visible


@given(st.floats(allow_nan=True), st.floats(allow_nan=False, allow_infinity=False, min_value=-10, max_value=10))
def test_recommend_headroom_bounds(pressure, base):
    assert 0.3 <= dp.recommend_headroom(pressure, base) <= 0.8


# --- is_oom_error ------------------------------------------------------------

@pytest.mark.parametrize("message, type_name, expected", [
    ("CUDA error: Out Of Memory", "RuntimeError", True),
    ("OUT OF MEMORY", "", True),
    ("nothing here", "torch.cuda.OutOfMemoryError", True),
    ("", "OUTOFMEMORYERROR", True),
    ("GPU Memory exhausted", "X", True),
    ("cuda MEMORY", "X", True),
    ("Allocation FAILED", "X", True),
    ("allocator failed", "X", True),
    ("Insufficient memory", "X", True),
    ("cuda launch failed", "X", False),
    ("", "", False),
    ("out of  memory", "X", False),
    ("the gpu is busy", "MemoryError", False),          # only the message pairs count
    ("gpu memory", "", True),
    ("x" * 1000 + " GPU " + "y" * 1000 + " Memory", "", True),   # long text
    ("CUDA error: out of memory \N{ROCKET}", "RuntimeError", True),  # wide text
    ("\uff27\uff30\uff35 memory", "", False),           # fullwidth letters do not lower to ASCII
    ("\u00c0 GPU \u00e9 memory", "", True),             # Latin-1 text
    ("\u0130nsufficient memory", "", False),            # the dotted capital I lowers to two characters
    ("x", "\u212a OutOfMemoryError", True),
])
def test_is_oom_error(message, type_name, expected):
    assert dp.is_oom_error(message, type_name) is expected
    assert expected == (
        "out of memory" in message.lower() or "outofmemoryerror" in type_name.lower()
        or all(w in message.lower() for w in ("cuda", "memory"))
        or all(w in message.lower() for w in ("allocat", "failed"))
        or all(w in message.lower() for w in ("memory", "insufficient"))
        or all(w in message.lower() for w in ("gpu", "memory")))


class StrSub(str):
    pass


@pytest.mark.parametrize("message, type_name, text", [
    (None, "RuntimeError", r"Argument 'error_message' has incorrect type \(expected str, got NoneType\)"),
    ("out of memory", None, r"Argument 'error_type' has incorrect type \(expected str, got NoneType\)"),
    (None, 5, r"Argument 'error_type' has incorrect type \(expected str, got int\)"),
    (b"out of memory", "", r"Argument 'error_message' has incorrect type \(expected str, got bytes\)"),
    (StrSub("x"), "", r"expected str, got StrSub"),
])
def test_is_oom_error_type_errors(message, type_name, text):
    with pytest.raises(TypeError, match=text):
        dp.is_oom_error(message, type_name)


def test_calls_do_not_leak(blocks_growth):
    long_msg = "\N{ROCKET} " * 300
    calls = [
        lambda: dp.is_oom_error(long_msg, "\u212a"),
        lambda: dp.decide_allocation_strategy(2000, 1000, 0.2, True),
        lambda: dp.estimate_allocation_bytes((Idx(3), 4), Idx(8), 1.5),
        lambda: dp.compute_chunk_shapes((10, Idx(4)), 8, 96),
        lambda: dp.compute_chunk_shapes((2**70,), 1, 2**63),
    ]
    for call in calls:
        assert blocks_growth(call, rounds=3, calls=500) < 500  # a leak per call shows as >= 1500
