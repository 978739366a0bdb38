"""Benchmarks of velmora.memory.fitindex: the tree at 100,000 blocks over 10,000 sizes."""

from __future__ import annotations

import itertools
import random
import threading

from harness import Case
from pure_fitindex import BisectFitIndex, SortedDictFitIndex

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
        "pins": index.insert, "pfbf": index.find_best_fit, "prge": index.remove_ge,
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


CASES: list[Case] = []
if HAVE_SORTED:
    CASES += _cases("SortedDict", SortedDictFitIndex, 3.0)
CASES += _cases("bisect", BisectFitIndex, None)


def extra(quick: bool = False) -> None:
    import tracemalloc

    stored = _stored_sizes()
    blocks = [object() for _ in stored]
    tree = FastRedBlackTree()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for s, b in zip(stored, blocks):
        tree.insert(s, b)
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    print(f"native storage: {(after - before) / len(stored):.1f} bytes per block "
          f"({len(stored):,} blocks over {DISTINCT:,} sizes; target <= 64)")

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
