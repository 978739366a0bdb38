"""velmora.gpu.devplan: byte estimates, safe limits, strategy, pressure, headroom,
OOM recognition, chunk counts, chunk shapes, large-count text, operation
classes, suitability, and the native operations through the capsule."""

from __future__ import annotations

import ctypes
import importlib.util
import logging
import math
import re
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tests.capsules import capsule_address
from tests.models import devplan as model
from velmora.gpu import devplan as dp

MAX = 9223372036854775807
U64_MAX = 2**64 - 1
INF = math.inf
NAN = math.nan
NEG_U64 = "can't convert negative value to uint64_t"
BIG_U64 = "Python int too large to convert to C unsigned long"
TOO_MANY = " chunks (> 1000000); too large to chunk on GPU -- use CPU fallback for this shape"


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
    assert limit == model.safe_limit(available, ratio)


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
    assert model.is_oom_error(message, type_name) is expected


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


# --- calculate_optimal_chunks -------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((10000, 1000, 0.2), 13),
    ((10000, 1000, 0.2, 1, 10), 10),
    ((100, 1000, 0.2), 1),
    ((100, 1000, 0.2, 4), 4),
    ((10000, 0, 0.2), 1000),
    ((10000, 0, 0.2, 1, 7), 7),
    ((0, 1000, 0.2), 1),
    ((0, 1000, 0.2, 0), 0),
    ((800, 1000, 0.2), 1),
    ((801, 1000, 0.2), 2),
    ((100, 1000, 0.2, 5, 3), 5),              # the lower clamp is tested first
    ((10000, 1000, 0.2, 20, 3), 20),
    ((10000, 1000, 0.2, 1, -1), -1),
    ((10000, 1000, 0.2, -5, 2**63 - 1), 13),
    ((U64_MAX, 1, 0.0, 1, 2**63 - 1), 2**63 - 1),
    ((U64_MAX, 1, 0.0, 2**63 - 1, 2**63 - 1), 2**63 - 1),
    ((U64_MAX, 3, INF, 0, 2**63 - 1), 2**63 - 1),
    ((10000, 1000, 0.99), 1000),               # safe limit 10 -> 1000 passes
    ((Idx(10000), Idx(1000), 0.2, True, Idx(20)), 13),
])
def test_optimal_chunks(args, expected):
    assert dp.calculate_optimal_chunks(*args) == expected


@pytest.mark.parametrize("args, exc, text", [
    ((1, 1000, NAN), ValueError, "cannot convert float NaN to integer"),
    ((-1, 1000, 0.2), OverflowError, NEG_U64),
    ((1, -1000, 0.2), OverflowError, NEG_U64),
    ((1, 1000, 0.2, 2**63), OverflowError, "too large to convert to C long"),
    ((1, 1000, 0.2, 1, -(2**63) - 1), OverflowError, "too large to convert to C long"),
    ((-1, 1000, 0.2, 1.0), TypeError, "cannot be interpreted as an integer"),  # all indexed first
    ((1.0, 1000, NAN), TypeError, "cannot be interpreted as an integer"),
])
def test_optimal_chunks_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        dp.calculate_optimal_chunks(*args)


# --- compute_chunk_shapes ----------------------------------------------------

@pytest.mark.parametrize("shape, size, limit, expected", [
    ((10, 4), 8, 96, [(3, 4), (3, 4), (3, 4), (1, 4)]),
    ((5,), 4, 8, [(2,), (2,), (1,)]),
    ((3, 100), 8, 10, [(1, 100)] * 3),
    ((0, 5), 8, 10, [(0, 5)]),
    ((5, 0), 8, 10, [(5, 0)]),
    ((6,), 1, 3, [(3,), (3,)]),
    ((6,), 1, 100, [(6,)]),
    ((1, 2, 3), 4, 1, [(1, 2, 3)]),
    ((4, 3, 2), 1, 12, [(2, 3, 2), (2, 3, 2)]),
    ((3, 2**70), 1, U64_MAX, [(1, 2**70)] * 3),          # rows past 64 bits exceed any limit
    ((3, 2), 2**70, 1, [(1, 2)] * 3),
    ((3, 2**33, 2**33), 1, U64_MAX, [(1, 2**33, 2**33)] * 3),
    ((Idx(5), True), Idx(4), Idx(8), [(2, 1), (2, 1), (1, 1)]),
])
def test_chunk_shapes(shape, size, limit, expected):
    result = dp.compute_chunk_shapes(shape, size, limit)
    assert result == expected
    assert all(type(x) is int for chunk in result for x in chunk)


@pytest.mark.parametrize("shape, size, limit, chunks", [
    ((10000, 64), 8, 512, 10000),  # every chunk the same
    ((10001, 64), 8, 1024, 5001),  # a shorter last chunk
    ((1,), 1, 1, 1),
])
def test_chunk_shapes_full_chunks_share_one_tuple_referenced_once_per_slot(shape, size, limit, chunks):
    plan = dp.compute_chunk_shapes(shape, size, limit)
    assert len(plan) == chunks
    full = plan[0]
    slots = sum(chunk is full for chunk in plan)
    assert slots >= chunks - 1
    assert sys.getrefcount(full) == slots + 2  # the plan's slots, `full` and the call's argument
    del plan
    assert sys.getrefcount(full) == 2


def test_chunk_shapes_empty_shape_returns_the_given_tuple():
    empty = ()
    result = dp.compute_chunk_shapes(empty, 8, 10)
    assert result == [()] and result[0] is empty


def test_chunk_shapes_first_dimension_past_64_bits():
    first = 2**70 + 5
    chunks = dp.compute_chunk_shapes((first, 1), 1, U64_MAX)
    assert len(chunks) == 65
    assert chunks[:-1] == [(U64_MAX, 1)] * 64
    assert sum(c[0] for c in chunks) == first


@pytest.mark.parametrize("shape, size, limit, exc, text", [
    ((4, -2), 1, 10, ValueError, r"^negative dimensions are not allowed \(axis 1 = -2\)$"),
    ((-3,), 1, 10, ValueError, r"^negative dimensions are not allowed \(axis 0 = -3\)$"),
    ((0, -2), 1, 10, ValueError, r"\(axis 1 = -2\)"),                     # all axes are checked first
    ((4, -(10**40)), 1, 10, ValueError, r"\(axis 1 = -1\.00e\+40\)$"),
    ((2000001,), 1, 1, ValueError, "^Allocation requires 2000001" + re.escape(TOO_MANY) + "$"),
    ((1000001, 2), 2, 4, ValueError, "^Allocation requires 1000001 chunks"),
    ((10**40,), 1, 1, ValueError, r"^Allocation requires 1\.00e\+40 chunks"),
    ((2**64,), 1, 1, ValueError, "^Allocation requires 18446744073709551616 chunks"),
    ((10**5000,), 1, 1, ValueError, r"^Allocation requires 1\.00e\+5000 chunks"),
    ((5,), 0, 10, ValueError, "^element_size must be positive$"),
    ((5,), -1, -1, ValueError, "^element_size must be positive$"),
    ((5,), 1.0, -1, TypeError, "'float' object cannot be interpreted as an integer"),
    ((5,), 1, 0, ValueError, "^max_chunk_bytes must be positive$"),
    ((-5,), 1, 0, ValueError, "^max_chunk_bytes must be positive$"),   # the limit before the shape
    ((5,), 1, 1.0, TypeError, "cannot be interpreted as an integer"),
    ((5,), 1, 2**64, OverflowError, "too large to convert to C unsigned long"),
    ((5, 1.5), 1, 10, TypeError, "cannot be interpreted as an integer"),
    (None, 1, 10, TypeError, r"^object of type 'NoneType' has no len\(\)$"),
    (None, 0, 10, ValueError, "element_size must be positive"),
    ([5], 0, 10, TypeError, r"Argument 'shape' has incorrect type \(expected tuple, got list\)"),
])
def test_chunk_shapes_errors(shape, size, limit, exc, text):
    with pytest.raises(exc, match=text):
        dp.compute_chunk_shapes(shape, size, limit)


@given(st.integers(1, 2 * 10**6), st.lists(st.integers(1, 50), max_size=2), st.integers(1, 16),
       st.integers(1, 10**7))
def test_chunk_plan_properties(first, rest, size, limit):
    shape = (first, *rest)
    rows_per_chunk, n_chunks = model.chunk_rows(shape, size, limit)
    if n_chunks > 1000000:
        with pytest.raises(ValueError, match=f"^Allocation requires {n_chunks}{re.escape(TOO_MANY)}$"):
            dp.compute_chunk_shapes(shape, size, limit)
        return
    chunks = dp.compute_chunk_shapes(shape, size, limit)
    assert len(chunks) == n_chunks
    assert sum(c[0] for c in chunks) == first
    assert all(c[0] == rows_per_chunk for c in chunks[:-1])
    assert 0 < chunks[-1][0] <= rows_per_chunk
    assert all(c[1:] == tuple(rest) for c in chunks)


@given(st.one_of(st.integers(-(10**45), 10**45), st.integers(-(2**200), 2**200)))
def test_large_counts_are_written_short(d):
    d = -abs(d) - 1
    with pytest.raises(ValueError) as info:
        dp.compute_chunk_shapes((1, d), 1, 1)
    assert str(info.value) == f"negative dimensions are not allowed (axis 1 = {model.format_count(d)})"


@pytest.mark.parametrize("value, text", [
    (5, "5"),
    (10**29, "1" + "0" * 29),                 # 30 digits: in full
    (10**30 - 1, "9" * 30),
    (10**30, "1.00e+30"),                     # 31 digits: short
    (10**40, "1.00e+40"),
    (int("1" + "9" * 34), "1.99e+34"),        # truncated, not rounded
    (int("123" + "4" * 30), "1.23e+32"),
    (10**31 - 1, "9.99e+30"),
])
def test_large_count_text(value, text):
    if value > 1000000:
        with pytest.raises(ValueError, match=f"^Allocation requires {re.escape(text)} chunks"):
            dp.compute_chunk_shapes((value,), 1, 1)
    with pytest.raises(ValueError) as info:
        dp.compute_chunk_shapes((1, -value), 1, 1)
    assert str(info.value).endswith(f"= -{text})")


# --- is_chunkable_operation and score_gpu_suitability -------------------------

@pytest.mark.parametrize("op, expected", [
    ("zeros", True), ("random.randn", True), ("linspace", True), ("random.standard_normal", True),
    ("matmul", False), ("argsort", False), ("Zeros", False), ("convolve", False), ("", False), (None, False),
])
def test_is_chunkable_operation(op, expected):
    assert dp.is_chunkable_operation(op) is expected
    if op:
        copy = op[:1] + op[1:]  # equal text, another object: found by text, not identity
        assert copy is not op or len(op) == 1
        assert dp.is_chunkable_operation(copy) is expected


@pytest.mark.parametrize("op", [b"zeros", 1, ["zeros"]])
def test_is_chunkable_operation_needs_str(op):
    with pytest.raises(TypeError, match=r"Argument 'operation' has incorrect type \(expected str, got "):
        dp.is_chunkable_operation(op)


@pytest.mark.parametrize("data, op, available, ratio, expected", [
    (640, "zeros", 1000, 0.2, 0.9),
    (320, "zeros", 1000, 0.2, 0.45),
    (1600, "matmul", 1000, 0.2, 0.35),
    (640, "convolve", 1000, 0.2, 0.5),
    (640, "zeros", 0, 0.2, 0.0),
    (0, "zeros", 1000, 0.2, 0.0),
    (800, "sort", 1000, 0.2, 0.7),
    (10**6, "ones", 1000, 0.2, 0.9 * 800 / 10**6),
    (U64_MAX, "fft", U64_MAX, -1.0, 0.7),
    (640, "zeros", 1000, INF, 0.9 * 10 / 640),
    (Idx(640), "zeros", Idx(1000), 0.2, 0.9),
])
def test_score_gpu_suitability(data, op, available, ratio, expected):
    assert dp.score_gpu_suitability(data, op, available, ratio) == expected


@pytest.mark.parametrize("args, exc, text", [
    ((640, "zeros", 1000, NAN), ValueError, "cannot convert float NaN to integer"),
    ((-1, "zeros", 1000, 0.2), OverflowError, NEG_U64),
    ((1, "zeros", -1, 0.2), OverflowError, NEG_U64),
    ((1, None, 1000, 0.2), TypeError, r"Argument 'operation_type' has incorrect type \(expected str, got NoneType\)"),
    ((1, 5, 1000, 0.2), TypeError, r"Argument 'operation_type' has incorrect type \(expected str, got int\)"),
    ((1.0, "zeros", 1000, 0.2), TypeError, "cannot be interpreted as an integer"),
])
def test_score_gpu_suitability_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        dp.score_gpu_suitability(*args)


@given(st.integers(0, U64_MAX), st.integers(0, U64_MAX), st.floats(allow_nan=False),
       st.sampled_from(["zeros", "matmul", "other"]))
def test_score_is_bounded(data, available, ratio, op):
    assert 0.0 <= dp.score_gpu_suitability(data, op, available, ratio) <= 0.9


# --- native operations through the capsule ------------------------------------

SAFE_LIMIT = ctypes.PYFUNCTYPE(ctypes.c_uint64, ctypes.py_object, ctypes.py_object, ctypes.c_double)
IS_CHUNKABLE = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object)


class Ops(ctypes.Structure):
    _fields_ = [("calculate_safe_limit", SAFE_LIMIT), ("is_chunkable_operation", IS_CHUNKABLE)]


class CAPI(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint), ("module", ctypes.c_void_p), ("ops", ctypes.POINTER(Ops))]


def test_capsule_table():
    api = CAPI.from_address(capsule_address(dp))
    assert api.abi_version == 1
    assert api.module == id(dp)
    ops = api.ops.contents
    assert ops.calculate_safe_limit(dp, 1000, 0.2) == 800
    assert ops.calculate_safe_limit(dp, Idx(U64_MAX), -1.0) == U64_MAX
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        ops.calculate_safe_limit(dp, 1000, NAN)
    with pytest.raises(OverflowError, match=NEG_U64):
        ops.calculate_safe_limit(dp, -1, 0.2)
    assert ops.is_chunkable_operation(dp, "zeros") == 1
    assert ops.is_chunkable_operation(dp, "matmul") == 0
    assert ops.is_chunkable_operation(dp, None) == 0
    with pytest.raises(TypeError, match="Argument 'operation' has incorrect type"):
        ops.is_chunkable_operation(dp, 3)
    with pytest.raises(TypeError, match="expected the velmora.gpu.devplan module"):
        ops.is_chunkable_operation(math, "zeros")
