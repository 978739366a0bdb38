"""Best-fit free-block indexes in plain Python, as a Python user would write them.

Both keep, per size, the blocks in the native tree's order (the first block of
a size in front, later ones newest first) and guard every call with one
threading.Lock, like the native tree's write lock.
"""

from __future__ import annotations

import bisect
import threading


class BisectFitIndex:
    """A sorted list of sizes searched with bisect, plus a dict of chains."""

    def __init__(self) -> None:
        self._sizes: list[int] = []
        self._chains: dict[int, list] = {}
        self._lock = threading.Lock()

    def insert(self, size: int, block: object) -> bool:
        with self._lock:
            chain = self._chains.get(size)
            if chain is None:
                bisect.insort(self._sizes, size)
                self._chains[size] = [block]
            else:
                chain.append(block)  # chain[0] in front, then newest at the end
        return True

    def find_best_fit(self, size: int, alignment: int = 1):
        with self._lock:
            i = bisect.bisect_left(self._sizes, size)
            if i == len(self._sizes):
                return None
            return self._chains[self._sizes[i]][0]

    def remove_ge(self, size: int):
        with self._lock:
            i = bisect.bisect_left(self._sizes, size)
            if i == len(self._sizes):
                return None, None
            actual = self._sizes[i]
            chain = self._chains[actual]
            block = chain[0]
            if len(chain) > 1:
                chain[0] = chain.pop()
            else:
                del self._chains[actual]
                del self._sizes[i]
            return actual, block

    def __len__(self) -> int:
        return sum(len(c) for c in self._chains.values())


class SortedDictFitIndex:
    """The same index on sortedcontainers.SortedDict."""

    def __init__(self) -> None:
        from sortedcontainers import SortedDict

        self._d = SortedDict()
        self._lock = threading.Lock()

    def insert(self, size: int, block: object) -> bool:
        with self._lock:
            chain = self._d.get(size)
            if chain is None:
                self._d[size] = [block]
            else:
                chain.append(block)
        return True

    def find_best_fit(self, size: int, alignment: int = 1):
        with self._lock:
            d = self._d
            i = d.bisect_left(size)
            if i == len(d):
                return None
            return d.peekitem(i)[1][0]

    def remove_ge(self, size: int):
        with self._lock:
            d = self._d
            i = d.bisect_left(size)
            if i == len(d):
                return None, None
            actual, chain = d.peekitem(i)
            block = chain[0]
            if len(chain) > 1:
                chain[0] = chain.pop()
            else:
                del d[actual]
            return actual, block


class BareSortedDictFitIndex:
    """The SortedDict index without its lock: what the container alone costs."""

    def __init__(self) -> None:
        from sortedcontainers import SortedDict

        self._d = SortedDict()

    def insert(self, size: int, block: object) -> bool:
        chain = self._d.get(size)
        if chain is None:
            self._d[size] = [block]
        else:
            chain.append(block)
        return True


class SortedKeyListFitIndex:
    """Blocks in one sortedcontainers.SortedKeyList keyed by their size: all
    blocks of a size are one slice of it."""

    def __init__(self) -> None:
        from operator import attrgetter

        from sortedcontainers import SortedKeyList

        self._blocks = SortedKeyList(key=attrgetter("size"))
        self._lock = threading.Lock()

    def insert(self, size: int, block) -> bool:
        with self._lock:
            self._blocks.add(block)
        return True

    def find_all_exact(self, size: int) -> list:
        with self._lock:
            blocks = self._blocks
            return blocks[blocks.bisect_key_left(size):blocks.bisect_key_right(size)]
