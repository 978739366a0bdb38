"""velmora.gpu.devplan: chunk counts, chunk shapes, large-count text, operation classes, suitability."""

from __future__ import annotations

import ctypes
import math
import re
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from velmora.gpu import devplan as dp

INF = math.inf
NAN = math.nan
U64_MAX = 2**64 - 1
NEG_U64 = "can't convert negative value to uint64_t"
TOO_MANY = " chunks (> 1000000); too large to chunk on GPU -- use CPU fallback for this shape"


class Idx:
    def __init__(self, v: int) -> None:
        self.v = v

    def __index__(self) -> int:
        return self.v


def short_form(v: int) -> str:
    """Large-count text, from the full digits (fine for the sizes tests use)."""
    sign, digits = ("-" if v < 0 else ""), str(abs(v))
    if len(digits) <= 30:
        return sign + digits
    return f"{sign}{digits[0]}.{digits[1:3]}e+{len(digits) - 1}"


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
    row_bytes = size * math.prod(rest)
    rows_per_chunk = 1 if row_bytes > limit else max(limit // row_bytes, 1)
    n_chunks = -(-first // rows_per_chunk)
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
    assert str(info.value) == f"negative dimensions are not allowed (axis 1 = {short_form(d)})"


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
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api = CAPI.from_address(get(dp._C_API, b"velmora.gpu.devplan._C_API"))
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
