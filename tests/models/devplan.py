"""velmora.gpu.devplan in plain Python: the GPU planning rules.

First come the rules for exact comparison: `format_count` (the module's text
for large counts), `safe_limit`, `chunk_rows`, and the four planning functions
with every refusal their arguments call for, raised as `Refused` (the
exception type and the start of its message) so that a checker tells a
required error from a fault of its own. Then the same rules follow, written
the obvious way under the native names, as the benchmarks time them; their
is_oom_error is also the rule the tests hold the native one to.
"""

from __future__ import annotations

import math
import operator

GPU_DIRECT = 0
GPU_CHUNKED = 1
CPU_FALLBACK = 2

_MAX = 9223372036854775807
_U64 = 2**64

_CHUNKABLE_OPS = frozenset({
    "zeros", "ones", "empty", "full", "random.randn", "random.rand", "random.random",
    "random.standard_normal", "random.uniform", "arange", "linspace",
})
_NON_CHUNKABLE_OPS = frozenset({
    "matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig", "eigvals", "solve", "inv", "sort",
    "argsort",
})


def format_count(value):
    """A count as the module writes it in its messages: in full up to 30 digits,
    else the first three digits and the exponent, truncated (1.99e+34)."""
    value = int(value)
    sign = "-" if value < 0 else ""
    value = abs(value)
    if value == 0:
        return sign + "0"
    digits = max(value.bit_length() * 30103 // 100000 + 1, 1)
    while value < 10 ** (digits - 1):
        digits -= 1
    while value >= 10**digits:
        digits += 1
    if digits <= 30:
        return sign + str(value)
    lead = value // 10 ** (digits - 3)
    return sign + str(lead // 100) + "." + "%02d" % (lead % 100) + "e+" + str(digits - 1)


# ---------------------------------------------------------------------------
# The rules for exact comparison

MAX_CHUNKS = 1_000_000
SATURATED = _MAX  # where byte counts stop growing


class Refused(Exception):
    """An exception the rules require for an input: its type and the start of its message."""

    def __init__(self, exc_type: type[BaseException], prefix: str = "") -> None:
        super().__init__(exc_type, prefix)
        self.exc_type = exc_type
        self.prefix = prefix


def index_or_refuse(value: object) -> int:
    try:
        return operator.index(value)
    except TypeError:
        raise Refused(TypeError) from None


def float_or_refuse(value: object) -> float:
    try:
        return float(value)
    except TypeError:
        raise Refused(TypeError) from None


def u64_or_refuse(value: int) -> int:
    if value < 0:
        raise Refused(OverflowError, "can't convert negative value to uint64_t")
    if value >= _U64:
        raise Refused(OverflowError)
    return value


def i64_or_refuse(value: int) -> int:
    if not -(2**63) <= value < 2**63:
        raise Refused(OverflowError)
    return value


def safe_limit(available: int, ratio: float) -> int:
    """The bytes of `available` that may be used with a headroom of `ratio`."""
    if math.isnan(ratio):
        raise Refused(ValueError, "cannot convert float NaN to integer")
    factor = 1.0 if ratio < 0 else 1.0 - min(ratio, 0.99)
    return min(int(float(available) * factor), available)


def chunk_rows(dims, element_size: int, max_chunk_bytes: int) -> tuple[int, int]:
    """(rows per chunk, number of chunks) of the plan for `dims`, positive ints."""
    row_bytes = element_size * math.prod(dims[1:])
    rows_per_chunk = 1 if row_bytes > max_chunk_bytes else max(max_chunk_bytes // row_bytes, 1)
    return rows_per_chunk, -((-dims[0]) // rows_per_chunk)


def chunk_plan(shape, element_size, max_chunk_bytes):
    """What compute_chunk_shapes plans: "empty" for an empty shape, "zero"
    when a dimension is 0, else (dims, rows per chunk, number of chunks)."""
    es = index_or_refuse(element_size)
    if es <= 0:
        raise Refused(ValueError, "element_size must be positive")
    lim = index_or_refuse(max_chunk_bytes)
    if lim <= 0:
        raise Refused(ValueError, "max_chunk_bytes must be positive")
    u64_or_refuse(lim)
    if len(shape) == 0:
        return "empty"
    dims = []
    for axis, item in enumerate(shape):
        d = index_or_refuse(item)
        if d < 0:
            raise Refused(ValueError, f"negative dimensions are not allowed (axis {axis} = {format_count(d)})")
        dims.append(d)
    if 0 in dims:
        return "zero"
    rows_per_chunk, n_chunks = chunk_rows(dims, es, lim)
    if n_chunks > MAX_CHUNKS:
        raise Refused(ValueError,
                      f"Allocation requires {format_count(n_chunks)} chunks (> 1000000); too large to chunk on GPU")
    return dims, rows_per_chunk, n_chunks


def optimal_chunks(total, available, ratio, min_chunks=1, max_chunks=1000) -> int:
    r = float_or_refuse(ratio)
    t, a = index_or_refuse(total), index_or_refuse(available)
    lo, hi = index_or_refuse(min_chunks), index_or_refuse(max_chunks)
    t, a = u64_or_refuse(t), u64_or_refuse(a)
    lo, hi = i64_or_refuse(lo), i64_or_refuse(hi)
    safe = safe_limit(a, r)
    if safe == 0:
        return hi
    chunks = -((-t) // safe)
    if chunks < lo:
        return lo
    if chunks > hi:
        return hi
    return chunks


def allocation_bytes(shape, element_size, factor) -> int:
    f = float_or_refuse(factor)
    es = index_or_refuse(element_size)
    if es < 0:
        raise Refused(ValueError, "element_size must be non-negative")
    total = 1
    for item in shape:
        d = index_or_refuse(item)
        if d <= 0:
            return 0
        if total > SATURATED // d:
            return 0 if es == 0 else SATURATED
        total *= d
    if es > 0 and total > SATURATED // es:
        return SATURATED
    nbytes = total * es
    if not f > 1.0:
        return nbytes
    if nbytes == 0:
        return 0  # no bytes stay no bytes, whatever the factor
    if f > 9.223372036854776e18 / nbytes:
        return SATURATED
    return min(int(float(nbytes) * f), SATURATED)


def allocation_strategy(requested, available, ratio, chunkable) -> tuple:
    r = float_or_refuse(ratio)
    flag = bool(chunkable)
    req, avail = index_or_refuse(requested), index_or_refuse(available)
    req, avail = u64_or_refuse(req), u64_or_refuse(avail)
    safe = safe_limit(avail, r)
    if safe == 0:
        return (CPU_FALLBACK, 0, 1, "No GPU memory available")
    if safe >= req:
        return (GPU_DIRECT, 0, 1, "Allocation fits in GPU memory")
    if flag:
        count = -((-req) // safe)
        return (GPU_CHUNKED, safe, count, f"Chunking into {count} GPU passes")
    return (CPU_FALLBACK, 0, 1, "Operation not chunkable, falling back to CPU")


# ---------------------------------------------------------------------------
# The rules as the benchmarks time them


def _u64(v: int) -> int:
    if v < 0:
        raise OverflowError("can't convert negative value to uint64_t")
    if v >= _U64:
        raise OverflowError("Python int too large to convert to C unsigned long")
    return v


def estimate_allocation_bytes(shape, element_size, overhead_factor=1.0):
    overhead_factor = float(overhead_factor)
    if not isinstance(shape, tuple):
        raise TypeError("shape must be a tuple")
    element_size = operator.index(element_size)
    if element_size < 0:
        raise ValueError("element_size must be non-negative")
    total = 1
    for item in shape:
        d = operator.index(item)
        if d <= 0:
            return 0
        if total > _MAX // d:
            return 0 if element_size == 0 else _MAX
        total *= d
    if element_size > 0 and total > _MAX // element_size:
        return _MAX
    nbytes = total * element_size
    if not overhead_factor > 1.0:
        return nbytes
    if nbytes != 0 and overhead_factor > 9.223372036854776e18 / nbytes:
        return _MAX
    if nbytes == 0:
        return 0
    r = int(float(nbytes) * overhead_factor)
    return _MAX if r > _MAX else r


def calculate_safe_limit(available_bytes, headroom_ratio):
    headroom_ratio = float(headroom_ratio)
    available = _u64(operator.index(available_bytes))
    if math.isnan(headroom_ratio):
        raise ValueError("cannot convert float NaN to integer")
    factor = 1.0 if headroom_ratio < 0 else 1.0 - min(headroom_ratio, 0.99)
    usable = int(float(available) * factor)
    return available if usable > available else usable


def decide_allocation_strategy(requested_bytes, available_bytes, headroom_ratio, is_chunkable):
    headroom_ratio = float(headroom_ratio)
    is_chunkable = bool(is_chunkable)
    requested = operator.index(requested_bytes)
    available = operator.index(available_bytes)
    requested = _u64(requested)
    available = _u64(available)
    safe = calculate_safe_limit(available, headroom_ratio)
    if safe == 0:
        return (CPU_FALLBACK, 0, 1, "No GPU memory available")
    if safe >= requested:
        return (GPU_DIRECT, 0, 1, "Allocation fits in GPU memory")
    if is_chunkable:
        count = (requested + safe - 1) // safe
        return (GPU_CHUNKED, safe, count, "Chunking into " + str(count) + " GPU passes")
    return (CPU_FALLBACK, 0, 1, "Operation not chunkable, falling back to CPU")


def compute_chunk_shapes(shape, element_size, max_chunk_bytes):
    if shape is not None and not isinstance(shape, tuple):
        raise TypeError("shape must be a tuple")
    element_size = operator.index(element_size)
    if element_size <= 0:
        raise ValueError("element_size must be positive")
    max_chunk_bytes = operator.index(max_chunk_bytes)
    if max_chunk_bytes <= 0:
        raise ValueError("max_chunk_bytes must be positive")
    max_chunk_bytes = _u64(max_chunk_bytes)
    if shape is None:
        raise TypeError("object of type 'NoneType' has no len()")
    if len(shape) == 0:
        return [shape]
    dims = []
    for axis, item in enumerate(shape):
        d = operator.index(item)
        if d < 0:
            raise ValueError(
                "negative dimensions are not allowed (axis " + str(axis) + " = " + format_count(d) + ")")
        dims.append(d)
    dims = tuple(dims)
    if 0 in dims:
        return [dims]
    row_bytes = element_size
    for d in dims[1:]:
        row_bytes *= d
    if row_bytes > max_chunk_bytes:
        rows_per_chunk = 1
    else:
        rows_per_chunk = max(max_chunk_bytes // row_bytes, 1)
    first = dims[0]
    n_chunks = -((-first) // rows_per_chunk)
    if n_chunks > 1000000:
        raise ValueError("Allocation requires " + format_count(n_chunks)
                         + " chunks (> 1000000); too large to chunk on GPU -- use CPU fallback for this shape")
    # Every chunk but the last is the same tuple: build the list by repetition.
    rest = dims[1:]
    last = first - (n_chunks - 1) * rows_per_chunk
    return [(rows_per_chunk,) + rest] * (n_chunks - 1) + [(last,) + rest]


def calculate_optimal_chunks(total_bytes, available_bytes, headroom_ratio, min_chunks=1, max_chunks=1000):
    headroom_ratio = float(headroom_ratio)
    total = _u64(operator.index(total_bytes))
    available = _u64(operator.index(available_bytes))
    min_chunks = operator.index(min_chunks)
    max_chunks = operator.index(max_chunks)
    safe = calculate_safe_limit(available, headroom_ratio)
    if safe == 0:
        return max_chunks
    chunks = (total + safe - 1) // safe
    if chunks < min_chunks:
        return min_chunks
    if chunks > max_chunks:
        return max_chunks
    return chunks


def is_oom_error(error_message, error_type):
    if not isinstance(error_message, str) or not isinstance(error_type, str):
        raise TypeError("expected str")
    msg = error_message.lower()
    typ = error_type.lower()
    if "out of memory" in msg:
        return True
    if "outofmemoryerror" in typ:
        return True
    if "cuda" in msg and "memory" in msg:
        return True
    if "allocat" in msg and "failed" in msg:
        return True
    if "memory" in msg and "insufficient" in msg:
        return True
    if "gpu" in msg and "memory" in msg:
        return True
    return False


def is_chunkable_operation(operation):
    if operation is not None and not isinstance(operation, str):
        raise TypeError("expected str")
    return operation in _CHUNKABLE_OPS


def score_gpu_suitability(data_size_bytes, operation_type, available_gpu_memory, headroom_ratio):
    headroom_ratio = float(headroom_ratio)
    if not isinstance(operation_type, str):
        raise TypeError("expected str")
    data = _u64(operator.index(data_size_bytes))
    available = _u64(operator.index(available_gpu_memory))
    safe = calculate_safe_limit(available, headroom_ratio)
    if safe == 0:
        fit = 0.0
    elif safe >= data:
        fit = min(1.0, data / (safe * 0.8))
    else:
        fit = safe / data
    if is_chunkable_operation(operation_type):
        factor = 0.9
    elif operation_type in _NON_CHUNKABLE_OPS:
        factor = 0.7
    else:
        factor = 0.5
    return factor * fit


def calculate_memory_pressure(used_bytes, total_bytes):
    used = operator.index(used_bytes)
    total = operator.index(total_bytes)
    used = _u64(used)
    total = _u64(total)
    if total == 0:
        return 1.0
    return min(1.0, float(used) / float(total))


def recommend_headroom(current_pressure, base_headroom=0.5):
    p = float(current_pressure)
    b = float(base_headroom)
    if p > 0.8:
        return 0.8
    if p > 0.6:
        h = b + (p - 0.5) * 0.5
    elif p > 0.3:
        h = b
    else:
        h = b - 0.1
    if h < 0.3:
        return 0.3
    if h > 0.8:
        return 0.8
    return h
