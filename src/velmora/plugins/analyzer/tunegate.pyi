"""Decision rules of the velmora adaptive orchestrator: performance trend and change
detection, adaptation gating and resource prediction."""

import logging as logging
from collections.abc import Buffer, Iterable
from typing import Any, Final, SupportsFloat, SupportsIndex, TypeAlias

# Anything float() accepts.
_FloatLike: TypeAlias = SupportsFloat | SupportsIndex | str | Buffer
# A (timestamp, value) sample: any iterable of exactly two float-like items.
_Sample: TypeAlias = Iterable[_FloatLike]

logger: logging.Logger
__build_token__: Final[str]

def detect_performance_degradation(
    performance_history: list[_Sample] | None,
    baseline_performance: _FloatLike,
    threshold: _FloatLike,
    window_start_time: _FloatLike,
) -> bool: ...
def calculate_performance_trend(
    performance_history: list[_Sample] | None, window_start_time: _FloatLike
) -> float: ...
def detect_workload_characteristics_change(
    pattern_history: list[dict[str, Any]], change_threshold: _FloatLike = 0.3
) -> tuple[bool, float, float, float]: ...
def detect_dominant_pattern(patterns: list[str], window_size: SupportsIndex = 5) -> str: ...
def is_adaptation_beneficial(
    current_pool: str | None,
    recommended_pool: str | None,
    recommendation_score: _FloatLike,
    recommendation_confidence: _FloatLike,
    current_performance_estimate: _FloatLike,
    trigger_code: SupportsIndex,
    min_improvement_ratio: _FloatLike = 1.1,
    min_confidence: _FloatLike = 0.6,
) -> bool: ...
def should_skip_adaptation(
    last_adaptation_time: _FloatLike, current_time: _FloatLike, min_interval: _FloatLike
) -> bool: ...
def detect_memory_pressure(
    current_usage: _FloatLike, peak_usage: _FloatLike, pressure_threshold: _FloatLike = 0.8
) -> bool: ...
def detect_fragmentation_threshold(fragmentation_ratio: _FloatLike, threshold: _FloatLike = 0.3) -> bool: ...
def calculate_adaptation_urgency(
    performance_degradation: _FloatLike,
    memory_pressure: _FloatLike,
    fragmentation_ratio: _FloatLike,
    workload_changed: object,
) -> float: ...
def score_pool_recommendation(
    workload_fit: _FloatLike,
    memory_fit: _FloatLike,
    thread_count_fit: _FloatLike,
    historical_success_rate: _FloatLike,
) -> float: ...
def predict_resource_requirements(
    allocation_history: list[_Sample], prediction_horizon_seconds: _FloatLike
) -> tuple[int, int, float]: ...
