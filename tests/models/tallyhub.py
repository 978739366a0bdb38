"""velmora.monitoring.tallyhub in plain Python: the counter aggregator.

`CounterRecord` is one counter as the aggregator defines it, step by step in
Python floats (IEEE doubles, every operation rounded on its own), so that the
native statistics can be compared bit for bit: it pins both the formulas and
their order of evaluation. `PureAggregator` is the aggregator written the
obvious way, one list per field, as the benchmarks' baseline; it computes the
same figures.
"""

from __future__ import annotations

import math

DOUBLE_MAX = 1.7976931348623157e308


class CounterRecord:
    """One counter: samples added in turn, statistics read at any time."""

    def __init__(self) -> None:
        self.count = self.dropped = 0
        self.k = self.sum_d = self.sum_d2 = self.mean_acc = self.var_acc = 0.0
        self.min_val, self.max_val = math.inf, -math.inf

    def add(self, value: float) -> None:
        if not abs(value) <= DOUBLE_MAX:  # NaN and the infinities are only counted
            self.dropped += 1
            return
        c = self.count
        inv = 1.0 / float(c + 1)
        if c == 0:
            self.k = value
        d = value - self.k
        self.count = c + 1
        self.sum_d = self.sum_d + d
        self.sum_d2 = d * d + self.sum_d2
        mean_old = self.mean_acc
        self.mean_acc = (float(c) * inv) * mean_old + value * inv
        if c == 0:
            self.var_acc = 0.0
        else:
            self.var_acc = ((value - mean_old) * inv) * (value - self.mean_acc) + (1.0 - inv) * self.var_acc
        if value < self.min_val:
            self.min_val = value
        if value > self.max_val:
            self.max_val = value

    def stats(self) -> dict:
        if self.count == 0:
            return {"count": 0, "dropped": self.dropped, "mean": 0.0, "variance": 0.0, "std": 0.0,
                    "min": math.inf, "max": -math.inf}
        n = float(self.count)
        mean = self.k + self.sum_d / n
        if not math.isfinite(mean):
            mean = self.mean_acc
        if math.isinf(self.sum_d2):
            variance = self.var_acc if math.isfinite(self.var_acc) else math.inf
            if variance < 0.0:
                variance = 0.0
        else:
            variance = (self.sum_d2 - self.sum_d * (self.sum_d / n)) / n
            if math.isnan(variance) or variance < 0.0:
                variance = 0.0
        return {"count": self.count, "dropped": self.dropped, "mean": mean, "variance": variance,
                "std": variance ** 0.5, "min": self.min_val, "max": self.max_val}


def stats_of(samples) -> dict:
    """The statistics of a counter fed `samples` (each converted with float())."""
    record = CounterRecord()
    for value in samples:
        record.add(float(value))
    return record.stats()


# ---------------------------------------------------------------------------
# The aggregator the benchmarks time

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
