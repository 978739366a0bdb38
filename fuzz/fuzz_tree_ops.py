"""Fuzz the free-block index with operation sequences against a sorted model."""

from __future__ import annotations

import pathlib
import sys

import atheris

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the project root, for tests.models

from tests.models.fitindex import FitIndexModel  # noqa: E402
from velmora.memory.fitindex import FastRedBlackTree  # noqa: E402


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
    model = FitIndexModel()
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
            model.insert(size, b)
        elif op == 2:
            chain = model.find_all_exact(size)
            target = chain[fdp.ConsumeIntInRange(0, len(chain) - 1)] if chain and fdp.ConsumeBool() else Block(-1)
            assert tree.delete(size, target) == model.delete(size, target)
        elif op == 3:
            got_size, got = tree.remove_ge(size)
            if size < 0:
                assert got is None
            else:
                assert (got_size, got) == model.remove_ge(size)
        elif op == 4:
            got = tree.find_best_fit(size)
            assert got is (None if size < 0 else model.find_best_fit(size))
        elif op == 5:
            assert tree.find_all_exact(size) == (model.find_all_exact(size) if size >= 0 else [])
        elif fdp.ConsumeIntInRange(0, 9) == 0:
            tree.clear()
            model.clear()
        assert len(tree) == len(model)
    dist = tree.get_size_distribution()
    assert dist == model.size_distribution()
    stats = tree.get_stats()
    assert stats["node_count"] == stats["total_blocks"] == len(tree)
    # A red-black tree of n distinct sizes is at most 2*log2(n+1) high.
    assert stats["height"] <= 2 * (len(model.sizes) + 1).bit_length()


if __name__ == "__main__":
    import atheris, sys  # noqa: E401,F811
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
