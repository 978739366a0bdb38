"""velmora.jit.tierwise in plain Python: the compilation-threshold policy.

`adapted_threshold` is the adaptation rule an update applies, for exact
comparisons. `PolicyConfig` and `Tierwise` are the policy written in plain
Python, as the benchmarks' yardstick; `Tierwise.update` applies the same rule,
written inline as the fastest plain Python has it.
"""

from __future__ import annotations

import logging
import threading
import time
from typing import Any

logger = logging.getLogger("velmora.jit.tierwise.pure")


def adapted_threshold(config: Any, current: int, compile_count: int, avg_speedup: float) -> int:
    """The threshold an update moves `current` to, for a function compiled
    `compile_count` times at an average speed-up of `avg_speedup`; `config` is
    read for min_threshold, max_threshold, learning_rate and target_speedup."""
    target = config.target_speedup
    ratio = avg_speedup / target if target > 0 else avg_speedup
    step = config.learning_rate * current
    signed = -step if ratio > 1.0 else step
    candidate = current + signed * (1.0 - 0.1 * compile_count) if compile_count <= 10 else float(current)
    if candidate < config.min_threshold:
        return config.min_threshold
    if candidate > config.max_threshold:
        return config.max_threshold
    return int(candidate)


class PolicyConfig:
    def __init__(self, initial_threshold: int = 100, min_threshold: int = 10, max_threshold: int = 10000,
                 learning_rate: float = 0.1, target_speedup: float = 2.0) -> None:
        if min_threshold <= 0:
            raise ValueError("min_threshold must be positive")
        if max_threshold <= min_threshold:
            raise ValueError("max_threshold must be greater than min_threshold")
        if not 0 < learning_rate <= 1:
            raise ValueError("learning_rate must be in (0, 1]")
        if target_speedup <= 0:
            raise ValueError("target_speedup must be positive")
        if not min_threshold <= initial_threshold <= max_threshold:
            raise ValueError("initial_threshold must be within bounds")
        self.initial_threshold = int(initial_threshold)
        self.min_threshold = int(min_threshold)
        self.max_threshold = int(max_threshold)
        self.learning_rate = float(learning_rate)
        self.target_speedup = float(target_speedup)


class Tierwise:
    def __init__(self, config: PolicyConfig | None = None) -> None:
        self._config = config if config is not None else PolicyConfig()
        self._thresholds: dict[str | None, int] = {}
        self._lock = threading.Lock()
        self._recompile_interval = 600.0

    def get_threshold(self, func_id: str | None) -> int:
        if func_id is not None and type(func_id) is not str:
            raise TypeError("func_id must be str")
        with self._lock:
            return self._thresholds.get(func_id, self._config.initial_threshold)

    def should_compile(self, func_id: str | None, statvault: Any) -> bool:
        if func_id is not None and type(func_id) is not str:
            raise TypeError("func_id must be str")
        now = time.time()
        with self._lock:
            threshold = self._thresholds.get(func_id, self._config.initial_threshold)
            metrics = statvault.get_metrics(func_id)
            call_count = metrics.call_count
            compile_count = metrics.compile_count
            last_compiled = getattr(metrics, "last_compiled", 0.0)
        if call_count < threshold:
            return False
        if compile_count == 0:
            return True
        return now - last_compiled >= self._recompile_interval

    def update(self, func_id: str | None, statvault: Any) -> None:
        if func_id is not None and type(func_id) is not str:
            raise TypeError("func_id must be str")
        with self._lock:
            metrics = statvault.get_metrics(func_id)
            compile_count = metrics.compile_count
            if compile_count == 0:
                return None
            current = self._thresholds.get(func_id, self._config.initial_threshold)
            avg_speedup = float(metrics.avg_speedup)
            config = self._config
            ratio = avg_speedup / config.target_speedup if config.target_speedup > 0 else avg_speedup
            step = config.learning_rate * current
            signed_step = -step if ratio > 1.0 else step
            candidate = current + signed_step * (1.0 - 0.1 * compile_count) if compile_count <= 10 else current
            if candidate < config.min_threshold:
                new = config.min_threshold
            elif candidate > config.max_threshold:
                new = config.max_threshold
            else:
                new = int(candidate)
            self._thresholds[func_id] = new
        logger.debug(f"Updated threshold for {func_id}: {current} -> {new} (speedup: {avg_speedup:.2f}x)")
        return None
