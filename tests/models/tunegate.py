"""velmora.plugins.analyzer.tunegate in plain Python: the orchestrator's decision
rules and history detectors.

The tests and the fuzz target compare the native results with these functions
(on histories of (float, float) pairs the history detectors give exactly the
native answers, non-finite values and the 64-bit limits of the prediction
included), and the benchmarks time them as the plain-Python equivalent.
"""

from __future__ import annotations

import math

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def detect_performance_degradation(performance_history, baseline_performance, threshold, window_start_time):
    baseline_performance = float(baseline_performance)
    threshold = float(threshold)
    window_start_time = float(window_start_time)
    if not performance_history or baseline_performance <= 0 or len(performance_history) <= 4:
        return False
    total = 0.0
    count = 0
    for ts, perf in performance_history:
        ts = float(ts)
        perf = float(perf)
        if ts >= window_start_time:
            total += perf
            count += 1
    if count <= 4:
        return False
    return (baseline_performance - total / count) / baseline_performance > threshold


def calculate_performance_trend(performance_history, window_start_time):
    window_start_time = float(window_start_time)
    if not performance_history or len(performance_history) < 3:
        return 0.0
    recent = []
    for ts, perf in performance_history:
        ts = float(ts)
        perf = float(perf)
        if ts >= window_start_time:
            recent.append((ts, perf))
    n = len(recent)
    if n <= 2:
        return 0.0
    t0 = recent[0][0]
    sum_x = sum_y = sum_xy = sum_xx = 0.0
    for ts, y in recent:
        x = ts - t0
        sum_x += x
        sum_y += y
        sum_xy += x * y
        sum_xx += x * x
    mean_x = sum_x / n
    sxx = sum_xx - n * mean_x * mean_x
    mean_y = sum_y / n
    if abs(sxx) < 1e-10 or abs(mean_y) < 1e-10:
        return 0.0
    trend = (sum_xy - n * mean_x * mean_y) / (mean_y * sxx)
    return -1.0 if trend < -1.0 else 1.0 if trend > 1.0 else trend  # NaN stays NaN


_KEYS = ("parallelization_potential", "cpu_intensity", "memory_intensity")


def detect_workload_characteristics_change(pattern_history, change_threshold=0.3):
    change_threshold = float(change_threshold)
    if len(pattern_history) < 6:
        return (False, 0.0, 0.0, 0.0)
    last = pattern_history[-6:]
    for entry in last:
        for key in _KEYS:
            if key not in entry:
                return (False, 0.0, 0.0, 0.0)
    changes = []
    for key in _KEYS:
        recent = 0.0
        older = 0.0
        for entry in last[3:]:
            recent += entry[key]
        for entry in last[:3]:
            older += entry[key]
        changes.append(abs(recent - older) * (1.0 / 3.0))
    changed = any(c > change_threshold for c in changes)
    return (changed, *changes)


def detect_dominant_pattern(patterns, window_size=5):
    if not patterns:
        return "mixed"
    counts = {}
    for name in patterns[max(0, len(patterns) - window_size):]:
        counts[name] = counts.get(name, 0) + 1
    result, best = "mixed", 0
    for name, count in counts.items():
        if count > best:
            result, best = name, count
    return result


def is_adaptation_beneficial(current_pool, recommended_pool, recommendation_score, recommendation_confidence,
                             current_performance_estimate, trigger_code, min_improvement_ratio=1.1,
                             min_confidence=0.6):
    if current_pool == recommended_pool:
        return False
    if min_confidence > recommendation_confidence:
        return False
    if trigger_code == 0:
        required = 0.5
    elif current_performance_estimate > 0:
        required = min_improvement_ratio * current_performance_estimate
    else:
        required = 0.6
    return recommendation_score > required


def should_skip_adaptation(last_adaptation_time, current_time, min_interval):
    return current_time - last_adaptation_time < min_interval


def detect_memory_pressure(current_usage, peak_usage, pressure_threshold=0.8):
    if current_usage < 0 or peak_usage <= 0:
        return False
    return current_usage / peak_usage > pressure_threshold


def detect_fragmentation_threshold(fragmentation_ratio, threshold=0.3):
    return fragmentation_ratio >= 0 and fragmentation_ratio > threshold


def _clamp(v):
    return 0.0 if v < 0 else 1.0 if v > 1 else v


def calculate_adaptation_urgency(performance_degradation, memory_pressure, fragmentation_ratio, workload_changed):
    urgency = (0.4 * _clamp(performance_degradation) + 0.3 * _clamp(memory_pressure)
               + 0.15 * _clamp(fragmentation_ratio))
    if workload_changed:
        urgency += 0.15
    return min(urgency, 1.0)


def score_pool_recommendation(workload_fit, memory_fit, thread_count_fit, historical_success_rate):
    score = (35 * _clamp(workload_fit) + 30 * _clamp(memory_fit) + 20 * _clamp(thread_count_fit)
             + 15 * _clamp(historical_success_rate)) / 100
    return min(score, 1.0)


def predict_resource_requirements(allocation_history, prediction_horizon_seconds):
    horizon = float(prediction_horizon_seconds)
    n = len(allocation_history)
    if n < 10:
        return (0, 0, 0.0)
    span = float(allocation_history[-1][0]) - float(allocation_history[0][0])
    if span <= 0:
        return (0, 0, 0.0)
    total = 0.0
    for ts, size in allocation_history:
        ts = float(ts)
        total += float(size)
    average = total / n
    predicted = math.trunc(n / span * horizon)  # ValueError for NaN, OverflowError for an infinity
    if not I64_MIN <= predicted <= I64_MAX:
        raise OverflowError("predicted allocation count does not fit in 64 bits")
    total_bytes = math.trunc(average * predicted)
    if not I64_MIN <= total_bytes <= I64_MAX:
        raise OverflowError("predicted total bytes do not fit in 64 bits")
    confidence = 0.8 if n > 99 else n * 0.008
    return (predicted, total_bytes, confidence)
