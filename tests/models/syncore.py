"""velmora.memory.syncore in plain Python: the counter's 64-bit arithmetic, and
the synchronisation primitives written the obvious way, plain attributes
guarded by a ``threading.Lock``, as a Python user would write them (the
versions the benchmarks time)."""

from __future__ import annotations

import threading


def wrap_i64(v: int) -> int:
    """Two's-complement wrap into signed 64 bits, as the counter's arithmetic does."""
    return (v + 2**63) % 2**64 - 2**63


class LockedCounter:
    def __init__(self, initial_value: int = 0) -> None:
        self._value = initial_value
        self._lock = threading.Lock()

    def load(self) -> int:
        with self._lock:
            return self._value

    def increment(self, delta: int = 1) -> int:
        with self._lock:
            self._value += delta
            return self._value


class LockedStack:
    def __init__(self) -> None:
        self._items: list[object] = []
        self._lock = threading.Lock()

    def push(self, item: object) -> None:
        with self._lock:
            self._items.append(item)

    def pop(self) -> object:
        with self._lock:
            return self._items.pop() if self._items else None


class LockedStatistics:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.total_allocations = 0
        self.total_deallocations = 0
        self.current_allocations = 0
        self.bytes_allocated = 0
        self.bytes_reserved = 0
        self.peak_allocations = 0
        self.peak_bytes_allocated = 0
        self.bucketed_allocations = 0
        self.fallback_allocations = 0
        self.alignment_padding_bytes = 0
        self.total_allocation_time_ns = 0
        self.total_deallocation_time_ns = 0

    def record_allocation(self, size: int, is_bucketed: bool = True, padding: int = 0, time_ns: int = 0) -> None:
        with self._lock:
            self.total_allocations += 1
            self.current_allocations += 1
            self.bytes_allocated += size
            if is_bucketed:
                self.bucketed_allocations += 1
            else:
                self.fallback_allocations += 1
            if padding > 0:
                self.alignment_padding_bytes += padding
            if time_ns > 0:
                self.total_allocation_time_ns += time_ns
            if self.current_allocations > self.peak_allocations:
                self.peak_allocations = self.current_allocations
            if self.bytes_allocated > self.peak_bytes_allocated:
                self.peak_bytes_allocated = self.bytes_allocated

    def get_snapshot(self) -> dict[str, object]:
        with self._lock:
            total, dealloc = self.total_allocations, self.total_deallocations
            bucketed, alloc_time = self.bucketed_allocations, self.total_allocation_time_ns
            dealloc_time = self.total_deallocation_time_ns
            snapshot = {
                "total_allocations": total,
                "total_deallocations": dealloc,
                "current_allocations": self.current_allocations,
                "bytes_allocated": self.bytes_allocated,
                "bytes_reserved": self.bytes_reserved,
                "peak_allocations": self.peak_allocations,
                "peak_bytes_allocated": self.peak_bytes_allocated,
                "bucketed_allocations": bucketed,
                "fallback_allocations": self.fallback_allocations,
                "bucketed_allocation_ratio": f"{bucketed / total * 100.0 if total > 0 else 0.0:.1f}%",
                "alignment_padding_bytes": self.alignment_padding_bytes,
                "average_allocation_time_ns": alloc_time / total if total > 0 else 0.0,
                "average_deallocation_time_ns": dealloc_time / dealloc if dealloc > 0 else 0.0,
                "allocation_mode": "lock-free atomics",
            }
        return snapshot
