"""FastRedBlackTree driven against a plain sorted model of the same index."""

from __future__ import annotations

import bisect
import math

from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from velmora.memory.blockrec import Blockrec
from velmora.memory.fitindex import FastRedBlackTree

# A small size range makes repeated sizes (chains) and exact hits common; the
# large multiples of 2**40 crowd together in any hashing of sizes.
sizes = st.integers(min_value=0, max_value=60) | st.integers(1, 12).map(lambda k: k << 40)


class TreeAgainstModel(RuleBasedStateMachine):
    """The model keeps, per size, its blocks in stored order: the block in the
    tree node first, then the chained ones newest first."""

    @initialize()
    def setup(self):
        self.tree = FastRedBlackTree()
        self.model: dict[int, list[Blockrec]] = {}
        self.next_offset = 0
        self.insertions = self.deletions = self.searches = 0

    def sorted_sizes(self) -> list[int]:
        return sorted(self.model)

    def best_fit_size(self, size: int) -> int | None:
        keys = self.sorted_sizes()
        i = bisect.bisect_left(keys, size)
        return keys[i] if i < len(keys) else None

    def remove_from_model(self, size: int, index: int) -> Blockrec:
        chain = self.model[size]
        block = chain.pop(index)
        if not chain:
            del self.model[size]
        self.deletions += 1
        return block

    @rule(size=sizes)
    def insert(self, size):
        block = Blockrec(self.next_offset, size)
        self.next_offset += 1
        assert self.tree.insert(size, block) is True
        chain = self.model.setdefault(size, [])
        chain.insert(1 if chain else 0, block)
        self.insertions += 1

    @precondition(lambda self: self.model)
    @rule(data=st.data())
    def delete_stored(self, data):
        size = data.draw(st.sampled_from(self.sorted_sizes()))
        index = data.draw(st.integers(0, len(self.model[size]) - 1))
        block = self.model[size][index]
        # An equal record, not the stored object: removal is by ==.
        assert self.tree.delete(size, Blockrec(block.offset, block.size)) is True
        self.remove_from_model(size, index)

    @rule(size=sizes)
    def delete_absent(self, size):
        assert self.tree.delete(size, Blockrec(-1, size)) is False

    @rule(size=sizes)
    def remove_ge(self, size):
        fit = self.best_fit_size(size)
        expected = (None, None) if fit is None else (fit, self.remove_from_model(fit, 0))
        assert self.tree.remove_ge(size) == expected

    @rule(size=sizes)
    def find_best_fit(self, size):
        fit = self.best_fit_size(size)
        self.searches += 1
        assert self.tree.find_best_fit(size) == (None if fit is None else self.model[fit][0])

    @rule(size=sizes)
    def find_all_exact(self, size):
        self.searches += 1
        assert self.tree.find_all_exact(size) == self.model.get(size, [])

    @rule()
    def clear(self):
        self.tree.clear()
        self.model.clear()
        self.insertions = self.deletions = self.searches = 0

    @invariant()
    def same_contents_and_balanced(self):
        count = sum(len(chain) for chain in self.model.values())
        assert len(self.tree) == self.tree.size() == count
        assert bool(self.tree) == (count > 0)
        dist = self.tree.get_size_distribution()
        assert dist == {size: len(chain) for size, chain in self.model.items()}
        stats = self.tree.get_stats()
        assert stats["total_blocks"] == stats["node_count"] == count
        assert stats["total_insertions"] == self.insertions
        assert stats["total_deletions"] == self.deletions
        assert stats["total_searches"] == self.searches
        assert stats["height"] <= 2 * math.log2(len(dist) + 1)


TreeAgainstModel.TestCase.settings = settings(max_examples=150, stateful_step_count=60)
test_tree_against_model = TreeAgainstModel.TestCase
