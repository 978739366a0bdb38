"""The counter aggregator written the obvious way in plain Python, as the benchmark baseline."""

from __future__ import annotations

import math


class PureAggregator:
    """Per-counter running statistics over shifted sums, non-finite samples dropped."""

    __slots__ = ("_n", "_count", "_dropped", "_k", "_sum_d", "_sum_d2", "_mean", "_var", "_min", "_max")

    def __init__(self, num_counters: int = 1000) -> None:
        n = num_counters
        self._n = n
        self._count = [0] * n
        self._dropped = [0] * n
        self._k = [0.0] * n
        self._sum_d = [0.0] * n
        self._sum_d2 = [0.0] * n
        self._mean = [0.0] * n
        self._var = [0.0] * n
        self._min = [math.inf] * n
        self._max = [-math.inf] * n

    def _check(self, counter_id):
        if not 0 <= counter_id < self._n:
            raise IndexError(f"Counter ID {counter_id} out of range [0, {self._n})")

    def update(self, counter_id, value):
        value = float(value)
        self._check(counter_id)
        if not math.isfinite(value):
            self._dropped[counter_id] += 1
            return
        c = self._count[counter_id]
        inv = 1.0 / (c + 1)
        if c == 0:
            self._k[counter_id] = value
        d = value - self._k[counter_id]
        self._count[counter_id] = c + 1
        self._sum_d[counter_id] += d
        self._sum_d2[counter_id] += d * d
        mean_old = self._mean[counter_id]
        mean = (c * inv) * mean_old + value * inv
        self._mean[counter_id] = mean
        if c:
            self._var[counter_id] = ((value - mean_old) * inv) * (value - mean) + (1 - inv) * self._var[counter_id]
        if value < self._min[counter_id]:
            self._min[counter_id] = value
        if value > self._max[counter_id]:
            self._max[counter_id] = value

    def get_stats(self, counter_id):
        self._check(counter_id)
        count = self._count[counter_id]
        if count == 0:
            return {"count": 0, "dropped": self._dropped[counter_id], "mean": 0.0, "variance": 0.0,
                    "std": 0.0, "min": math.inf, "max": -math.inf}
        sum_d, sum_d2 = self._sum_d[counter_id], self._sum_d2[counter_id]
        mean = self._k[counter_id] + sum_d / count
        if not math.isfinite(mean):
            mean = self._mean[counter_id]
        if math.isinf(sum_d2):
            var = self._var[counter_id]
            var = max(var, 0.0) if math.isfinite(var) else math.inf
        else:
            var = (sum_d2 - sum_d * (sum_d / count)) / count
            if math.isnan(var) or var < 0.0:
                var = 0.0
        return {"count": count, "dropped": self._dropped[counter_id], "mean": mean, "variance": var,
                "std": var ** 0.5, "min": self._min[counter_id], "max": self._max[counter_id]}

    def get_all_stats(self):
        count, dropped, get_stats = self._count, self._dropped, self.get_stats
        return [(i, get_stats(i)) for i in range(self._n) if count[i] or dropped[i]]
