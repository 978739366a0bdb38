"""Fuzz the free-block index with operation sequences against a sorted model."""

from __future__ import annotations

import bisect
import sys

import atheris

from velmora.memory.fitindex import FastRedBlackTree


class Block:
    __slots__ = ("n",)

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return isinstance(other, Block) and other.n == self.n

    __hash__ = object.__hash__


def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    tree = FastRedBlackTree(fdp.ConsumeIntInRange(0, 5))
    model: dict[int, list] = {}  # size -> blocks in stored order
    sizes: list[int] = []  # sorted distinct sizes
    counter = 0
    wide = fdp.ConsumeBool()
    for _ in range(fdp.ConsumeIntInRange(0, 200)):
        op = fdp.ConsumeIntInRange(0, 6)
        size = fdp.ConsumeIntInRange(0, 2**64 - 1) if wide and fdp.ConsumeBool() else fdp.ConsumeIntInRange(-2, 40)
        if op in (0, 1):
            counter += 1
            b = Block(counter)
            if size < 0:
                try:
                    tree.insert(size, b)
                except ValueError:
                    continue
                raise AssertionError("negative size inserted")
            assert tree.insert(size, b) is True
            chain = model.setdefault(size, [])
            if not chain:
                bisect.insort(sizes, size)
                chain.append(b)
            else:
                chain.insert(1, b)  # right after the tree node: newest first
        elif op == 2:
            chain = model.get(size, [])
            target = chain[fdp.ConsumeIntInRange(0, len(chain) - 1)] if chain and fdp.ConsumeBool() else Block(-1)
            removed = tree.delete(size, target)
            assert removed == (target in chain)
            if removed:
                chain.remove(target)
                if not chain:
                    del model[size]
                    sizes.remove(size)
        elif op == 3:
            got_size, got = tree.remove_ge(size)
            i = bisect.bisect_left(sizes, max(size, 0))
            if size < 0 or i == len(sizes):
                assert (got_size, got) == (None, None) or (size < 0 and got is None)
            else:
                want = sizes[i]
                chain = model[want]
                assert (got_size, got) == (want, chain[0])
                chain.pop(0)
                if not chain:
                    del model[want]
                    sizes.pop(i)
        elif op == 4:
            got = tree.find_best_fit(size)
            i = bisect.bisect_left(sizes, max(size, 0))
            assert got is (None if size < 0 or i == len(sizes) else model[sizes[i]][0])
        elif op == 5:
            assert tree.find_all_exact(size) == (model.get(size, []) if size >= 0 else [])
        elif fdp.ConsumeIntInRange(0, 9) == 0:
            tree.clear()
            model.clear()
            sizes.clear()
        assert len(tree) == sum(len(c) for c in model.values())
    dist = tree.get_size_distribution()
    assert dist == {s: len(c) for s, c in model.items()}
    stats = tree.get_stats()
    assert stats["node_count"] == stats["total_blocks"] == len(tree)
    # A red-black tree of n distinct sizes is at most 2*log2(n+1) high.
    assert stats["height"] <= 2 * (len(sizes) + 1).bit_length()


if __name__ == "__main__":
    import atheris, sys  # noqa: E401,F811
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
