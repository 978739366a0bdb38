"""Low-overhead telemetry: running statistics over a fixed array of numbered counters."""

import operator as operator
from typing import Final, SupportsFloat, SupportsIndex, TypedDict, type_check_only

from typing_extensions import CapsuleType, disjoint_base

__build_token__: Final[str]

@type_check_only
class _CounterStats(TypedDict):
    count: int
    dropped: int
    mean: float
    variance: float
    std: float
    min: float
    max: float

@disjoint_base
class CounterAggregator:
    def __new__(cls, num_counters: SupportsIndex = 1000) -> CounterAggregator: ...
    def update(self, counter_id: SupportsIndex, value: SupportsFloat | SupportsIndex) -> None: ...
    def get_stats(self, counter_id: SupportsIndex) -> _CounterStats: ...
    def reset(self, counter_id: SupportsIndex) -> None: ...
    def reset_all(self) -> None: ...
    def get_all_stats(self) -> list[tuple[int, _CounterStats]]: ...

def create_aggregator(num_counters: SupportsIndex = 1000) -> CounterAggregator: ...

_C_API: CapsuleType
