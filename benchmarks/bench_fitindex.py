"""Benchmarks of velmora.memory.fitindex: the tree at 100,000 blocks over 10,000 sizes."""

from __future__ import annotations

import itertools
import random
import threading

from harness import Case, print_against_floor

from tests.models.fitindex import BareSortedDictFitIndex, BisectFitIndex, SortedDictFitIndex, SortedKeyListFitIndex
from velmora.memory.blockrec import Blockrec
from velmora.memory.fitindex import FastRedBlackTree

DISTINCT = 10_000
PER_SIZE = 10
STEP = 16  # sizes 16, 32, ..., 160_000 bytes

try:
    import sortedcontainers  # noqa: F401

    HAVE_SORTED = True
except ImportError:  # the bisect rows still run
    HAVE_SORTED = False


def _stored_sizes() -> list[int]:
    sizes = [STEP * (i + 1) for i in range(DISTINCT)] * PER_SIZE
    random.Random(1).shuffle(sizes)
    return sizes


def _requests() -> list[int]:
    rnd = random.Random(2)
    return [rnd.randrange(1, STEP * DISTINCT) for _ in range(4096)]


def _env(python_index) -> dict:
    stored = _stored_sizes()
    requests = _requests()
    tree = FastRedBlackTree()
    index = python_index()
    block = object()

    def fill() -> None:
        # Back to 100,000 blocks (untimed), so removals always work on a full index.
        tree.clear()
        index.__init__()
        for s in stored:
            tree.insert(s, block)
            index.insert(s, block)

    fill()
    return {
        "fill": fill,
        "req": itertools.cycle(requests),
        "sz": itertools.cycle(stored),
        "blk": block,
        "ins": tree.insert, "fbf": tree.find_best_fit, "rge": tree.remove_ge,
        "pins": index.insert,
        "pfbf": getattr(index, "find_best_fit", None), "prge": getattr(index, "remove_ge", None),
    }


def _cases(label: str, python_index, target: float | None) -> list[Case]:
    env = lambda: _env(python_index)  # noqa: E731
    return [
        Case(f"insert (vs {label})", "ins(next(sz), blk)", "pins(next(sz), blk)", 2, env,
             min_speedup=target, setup="fill()", number=50_000),
        Case(f"find_best_fit (vs {label})", "fbf(next(req))", "pfbf(next(req))", 1, env, min_speedup=target),
        Case(f"remove_ge (vs {label})", "rge(next(req))", "prge(next(req))", 1, env,
             min_speedup=target, setup="fill()", number=50_000),
        Case(f"insert+remove_ge pair (vs {label})", "s = next(req); ins(s, blk); rge(s)",
             "s = next(req); pins(s, blk); prge(s)", 2, env, min_speedup=target),
    ]


CHAIN = 1000
CHAIN_SIZE = 24  # a size of its own, between the stored ones


def _build_env(python_index) -> dict:
    stored = _stored_sizes()
    block = object()
    built = []  # dropped before each repeat (untimed): a build is timed without the teardown

    def build():
        tree = FastRedBlackTree()
        ins = tree.insert
        for s in stored:
            ins(s, block)
        built.append(tree)

    def pbuild():
        index = python_index()
        ins = index.insert
        for s in stored:
            ins(s, block)
        built.append(index)

    return {"build": build, "pbuild": pbuild, "built": built}


def _chain_env() -> dict:
    # The 100,000 stored blocks plus one size held by CHAIN blocks.
    tree = FastRedBlackTree()
    index = SortedKeyListFitIndex()
    for i, s in enumerate(_stored_sizes()):
        b = Blockrec(i, s)
        tree.insert(s, b)
        index.insert(s, b)
    for i in range(CHAIN):
        b = Blockrec(-1 - i, CHAIN_SIZE)
        tree.insert(CHAIN_SIZE, b)
        index.insert(CHAIN_SIZE, b)
    assert len(tree.find_all_exact(CHAIN_SIZE)) == len(index.find_all_exact(CHAIN_SIZE)) == CHAIN
    return {"fae": tree.find_all_exact, "pfae": index.find_all_exact, "CH": CHAIN_SIZE}


def _whole_cases(label: str, python_index, target: float | None) -> list[Case]:
    return [
        Case(f"build 100,000 blocks (vs {label})", "build()", "pbuild()", None,
             lambda: _build_env(python_index), min_speedup=target, setup="built.clear()", number=1),
    ]


CASES: list[Case] = []
if HAVE_SORTED:
    CASES += _cases("SortedDict", SortedDictFitIndex, 3.0)
    CASES += _whole_cases("SortedDict", SortedDictFitIndex, 3.0)
    # The container alone, without the lock the index above takes per call.
    CASES += [c for c in _cases("bare SortedDict", BareSortedDictFitIndex, 3.0) if c.name.startswith("insert (")]
    CASES += _whole_cases("bare SortedDict", BareSortedDictFitIndex, 3.0)
    CASES.append(Case(f"find_all_exact, {CHAIN:,}-block chain (vs SortedKeyList slice)", "fae(CH)", "pfae(CH)", 1,
                      _chain_env, min_speedup=3.0))
CASES += _cases("bisect", BisectFitIndex, None)
CASES += _whole_cases("bisect", BisectFitIndex, None)


def extra(quick: bool = False) -> None:
    import tracemalloc

    stored = _stored_sizes()
    blocks = [object() for _ in stored]

    def storage(make) -> float:
        """Bytes the interpreter's allocators hand out (raw domain included)
        while the blocks are filed, per block; the blocks exist beforehand."""
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        index = make()
        for s, b in zip(stored, blocks):
            index.insert(s, b)
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        del index
        return (after - before) / len(stored)

    native = storage(FastRedBlackTree)
    verdict = "ok" if native <= 32 else "MISS"
    line = (f"native storage: {native:.1f} bytes per block ({len(stored):,} blocks over {DISTINCT:,} sizes; "
            f"target <= 32: {verdict})")
    if HAVE_SORTED:
        line += f"; SortedDict index: {storage(SortedDictFitIndex):.1f}"
    print(line)
    if HAVE_SORTED:
        # The answer of find_all_exact is a new list of the chain's blocks: no
        # lookup makes that list faster than the interpreter copies a list of
        # the same blocks, which bounds the speedup over the slice.
        from harness import print_result_bound

        env = _chain_env()
        env["chain"] = env["fae"](env["CH"])
        print_result_bound(f"find_all_exact, {CHAIN:,}-block chain: its list (a copy of a list of the same blocks)",
                           "chain[:]", "fae(CH)", "pfae(CH)", env, 2000, 3 if quick else 7)
        _insert_taken_apart(quick)

    tree = FastRedBlackTree()
    for s, b in zip(stored, blocks):
        tree.insert(s, b)

    # Four threads sharing one tree, each doing insert+remove_ge pairs.
    import time

    n = 20_000 if quick else 100_000
    requests = _requests()

    def work() -> None:
        ins, rge, blk = tree.insert, tree.remove_ge, object()
        for i in range(n):
            s = requests[i & 4095]
            ins(s, blk)
            rge(s)

    threads = [threading.Thread(target=work) for _ in range(4)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    print(f"4 threads x {n:,} insert+remove_ge pairs on one tree: {elapsed * 1e9 / (4 * n):.1f} ns per pair")


def _insert_taken_apart(quick: bool) -> None:
    """An insert at 100,000 blocks over 10,000 sizes, with the sizes drawn at
    random as in the insert rows, beside the same call on the same tree with
    the sizes drawn from 64 of them over and over, so that the slots and
    chains it reaches stay in the processor's caches, and beside the floor
    with the size drawn the same way. The difference between the two inserts
    is memory latency: the 10,000 slots of the size index and the chains they
    point to, reached at random."""
    env = _env(BareSortedDictFitIndex)
    env["hot"] = itertools.cycle(_stored_sizes()[:64])
    number, repeat = (5000, 3) if quick else (50_000, 7)
    print_against_floor("insert taken apart (2 arguments)", {
        "the floor with the size drawn, _max(next(sz), 7)": "_max(next(sz), 7)",
        "insert, 64 sizes over and over": ("ins(next(hot), blk)", "fill()"),
        "insert, 10,000 sizes at random": ("ins(next(sz), blk)", "fill()"),
        "bare SortedDict, 10,000 sizes at random": ("pins(next(sz), blk)", "fill()"),
    }, 2, env, number=number, repeat=repeat)
