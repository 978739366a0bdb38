"""Native GPU memory planning: byte estimates, safe limits, strategy and chunk plans."""

import logging as logging
import operator as operator
from types import CapsuleType
from typing import Final, SupportsFloat, SupportsIndex

GPU_DIRECT: Final[int]
GPU_CHUNKED: Final[int]
CPU_FALLBACK: Final[int]
logger: logging.Logger
__build_token__: Final[str]
_C_API: CapsuleType

_Float = SupportsFloat | SupportsIndex | str

def estimate_allocation_bytes(
    shape: tuple[SupportsIndex, ...] | None, element_size: SupportsIndex, overhead_factor: _Float = 1.0
) -> int: ...
def calculate_safe_limit(available_bytes: SupportsIndex, headroom_ratio: _Float) -> int: ...
def decide_allocation_strategy(
    requested_bytes: SupportsIndex, available_bytes: SupportsIndex, headroom_ratio: _Float, is_chunkable: object
) -> tuple[int, int, int, str]: ...
def compute_chunk_shapes(
    shape: tuple[SupportsIndex, ...] | None, element_size: SupportsIndex, max_chunk_bytes: SupportsIndex
) -> list[tuple[int, ...]]: ...
def calculate_optimal_chunks(
    total_bytes: SupportsIndex,
    available_bytes: SupportsIndex,
    headroom_ratio: _Float,
    min_chunks: SupportsIndex = 1,
    max_chunks: SupportsIndex = 1000,
) -> int: ...
def is_oom_error(error_message: str, error_type: str) -> bool: ...
def is_chunkable_operation(operation: str | None) -> bool: ...
def score_gpu_suitability(
    data_size_bytes: SupportsIndex, operation_type: str, available_gpu_memory: SupportsIndex, headroom_ratio: _Float
) -> float: ...
def calculate_memory_pressure(used_bytes: SupportsIndex, total_bytes: SupportsIndex) -> float: ...
def recommend_headroom(current_pressure: _Float, base_headroom: _Float = 0.5) -> float: ...
