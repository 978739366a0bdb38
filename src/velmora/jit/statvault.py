"""Per-function call and compilation metrics of the just-in-time layer.

The compiler's dispatch path records every call of a watched function and
every compilation (with the speed-up it measured) here; the threshold policy
(:class:`velmora.jit.tierwise.Tierwise`) reads the records back through
:meth:`Statvault.get_metrics` when it decides and adapts.
"""

from __future__ import annotations

import threading
import time

from velmora.jit.tierwise import FunctionMetrics

__all__ = ["Statvault"]


class Statvault:
    """Metrics of every watched function, keyed by function id.

    Records are :class:`FunctionMetrics`, kept and handed out as they are, so a
    record returned by :meth:`get_metrics` shows later calls and compilations.
    Recording is serialised by the store's own lock; reading takes no lock.
    """

    def __init__(self) -> None:
        self._metrics: dict[str | None, FunctionMetrics] = {}
        self._lock = threading.Lock()

    def _record(self, func_id: str | None) -> FunctionMetrics:
        metrics = self._metrics.get(func_id)
        if metrics is None:
            metrics = self._metrics[func_id] = FunctionMetrics()
        return metrics

    def record_call(self, func_id: str | None) -> None:
        """Count one call of `func_id`."""
        with self._lock:
            self._record(func_id).call_count += 1

    def record_compile(self, func_id: str | None, speedup: float) -> None:
        """Count one compilation of `func_id` that ran `speedup` times faster.

        The record's speed-up is the average over all its compilations, and its
        timestamp is the time of this one (``time.time()``).
        """
        speedup = float(speedup)
        with self._lock:
            metrics = self._record(func_id)
            count = metrics.compile_count + 1
            metrics.avg_speedup = (metrics.avg_speedup * (count - 1) + speedup) / count
            metrics.compile_count = count
            metrics.last_compiled = time.time()

    def get_metrics(self, func_id: str | None) -> FunctionMetrics:
        """The record of `func_id`; a fresh, unstored one if it has none yet."""
        # Called on every dispatch decision: a subscript is the cheapest lookup
        # of a key that is nearly always there.
        try:
            return self._metrics[func_id]
        except KeyError:
            return FunctionMetrics()
