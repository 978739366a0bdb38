"""velmora.memory.fitindex in plain Python: the free-block size index.

`FitIndexModel` is the index as the tree defines it, kept the plain way, for
exact comparison in the tests and the fuzz target. The classes after it are
the best-fit indexes a Python user would write, timed by the benchmarks. The
bisect and SortedDict indexes keep, per size, the blocks in the native tree's
order (the first block of a size in front, later ones newest first) and guard
every call with one threading.Lock, like the native tree's write lock.
"""

from __future__ import annotations

import bisect
import threading


class FitIndexModel:
    """Per size, its blocks in stored order: the first block of the size in
    front, then the later ones newest first. Blocks are found for removal by
    ==, the first equal one in that order; `sizes` holds the sizes in use in
    ascending order."""

    def __init__(self) -> None:
        self.chains: dict[int, list] = {}
        self.sizes: list[int] = []

    def __len__(self) -> int:
        return sum(len(chain) for chain in self.chains.values())

    def insert(self, size: int, block: object) -> bool:
        chain = self.chains.get(size)
        if chain is None:
            bisect.insort(self.sizes, size)
            self.chains[size] = [block]
        else:
            chain.insert(1, block)  # right after the front block: newest first
        return True

    def best_fit_size(self, size: int) -> int | None:
        """The smallest size in use that is at least `size`."""
        i = bisect.bisect_left(self.sizes, size)
        return self.sizes[i] if i < len(self.sizes) else None

    def find_best_fit(self, size: int):
        fit = self.best_fit_size(size)
        return None if fit is None else self.chains[fit][0]

    def find_all_exact(self, size: int) -> list:
        return list(self.chains.get(size, ()))

    def take(self, size: int, index: int = 0):
        """Remove and return the block at `index` of the size's chain."""
        chain = self.chains[size]
        block = chain.pop(index)
        if not chain:
            del self.chains[size]
            self.sizes.remove(size)
        return block

    def delete(self, size: int, block: object) -> bool:
        chain = self.chains.get(size, [])
        for index, stored in enumerate(chain):
            if stored is block or stored == block:
                self.take(size, index)
                return True
        return False

    def remove_ge(self, size: int) -> tuple:
        fit = self.best_fit_size(size)
        return (None, None) if fit is None else (fit, self.take(fit))

    def clear(self) -> None:
        self.chains.clear()
        self.sizes.clear()

    def size_distribution(self) -> dict[int, int]:
        return {size: len(chain) for size, chain in self.chains.items()}


# ---------------------------------------------------------------------------
# The indexes the benchmarks time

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
