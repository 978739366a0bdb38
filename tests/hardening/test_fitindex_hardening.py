"""Hardening of velmora.memory.fitindex: hostile arguments, threads, leaks."""

from __future__ import annotations

import ctypes
import math
import os
import pathlib
import random
import sys
import threading

import pytest

from tests.hardening.conftest import RSS_BOUND_KIB, Boom, outcome
from tests.capsules import capsule_address
from velmora.memory import fitindex
from velmora.memory.blockrec import Blockrec
from velmora.memory.fitindex import FastRedBlackTree


# The tree's shape, read through its published native operations: the
# red-black rules must hold after any mix of work.
class RBNode(ctypes.Structure):
    pass


RBNode._fields_ = [
    ("parent", ctypes.POINTER(RBNode)),
    ("left", ctypes.POINTER(RBNode)),
    ("right", ctypes.POINTER(RBNode)),
    ("color", ctypes.c_int),
    ("size", ctypes.c_uint64),
    ("block_obj", ctypes.c_void_p),
    ("reserved", ctypes.c_void_p * 2),
]


def _count_same_size():
    """The tree's own count of the blocks at one tree position, from its
    table of native operations (the later blocks live in its size table)."""
    table = ctypes.c_void_p.from_address(capsule_address(fitindex) + 16).value
    count_slot = 13  # _count_same_size, 14th in the table
    fn = ctypes.PYFUNCTYPE(ctypes.c_uint64, ctypes.py_object, ctypes.c_void_p)
    return fn(ctypes.c_void_p.from_address(table + 8 * count_slot).value)


count_same_size = _count_same_size()


def check_tree(tree):
    """Red-black rules, the height bound, key order, parent links and
    chains; returns {size: number of blocks} as stored."""
    root_ptr = ctypes.c_void_p.from_address(id(tree) + object.__basicsize__).value
    found = {}
    if not root_ptr:
        assert len(tree) == 0
        return found
    root = ctypes.cast(root_ptr, ctypes.POINTER(RBNode)).contents
    assert root.color == 1 and not root.parent

    deepest = [0]

    def walk(node, lo, hi, depth=1):
        deepest[0] = max(deepest[0], depth)
        assert lo < node.size < hi or (lo == -1 and node.size < hi and node.size >= 0)
        assert node.block_obj and ctypes.addressof(node) % 64 == 0
        found[node.size] = count_same_size(tree, ctypes.addressof(node))
        heights = []
        for child, clo, chi in ((node.left, lo, node.size), (node.right, node.size, hi)):
            if not child:
                heights.append(1)
                continue
            c = child.contents
            assert ctypes.addressof(c.parent.contents) == ctypes.addressof(node)
            if node.color == 0:
                assert c.color == 1, "red node with a red child"
            heights.append(walk(c, clo, chi, depth + 1))
        assert heights[0] == heights[1], "black heights differ"
        return heights[0] + (node.color == 1)

    walk(root, -1, 2**64)
    assert sum(found.values()) == len(tree)
    assert deepest[0] <= 2 * math.log2(len(found) + 1), "taller than a red-black tree can be"
    return found


def test_check_tree_reads_the_real_root():
    t = FastRedBlackTree()
    for s in (5, 3, 9, 3):
        t.insert(s, object())
    assert check_tree(t) == {3: 2, 5: 1, 9: 1}
    assert t.get_size_distribution() == {5: 1, 3: 2, 9: 1}


# ---------------------------------------------------------------------------
# Bad input


def test_every_method_survives_the_sweep(hostile_sweep):
    hostile_sweep(FastRedBlackTree, [5])
    hostile_sweep(FastRedBlackTree._sanitize_size, [3])
    t = FastRedBlackTree()
    hostile_sweep(t.insert, [8, "block"])
    hostile_sweep(t.delete, [8, "block"])
    hostile_sweep(t.find_best_fit, [8, 1])
    hostile_sweep(t.find_all_exact, [8])
    hostile_sweep(t.remove_ge, [8])
    for method in (t.clear, t.get_stats, t.get_size_distribution, t.reset_circuit_breaker, t.size,
                   t.get_statistics, t.get_write_lock):
        with pytest.raises(TypeError):
            method(1)
    dist = check_tree(t)
    assert sum(dist.values()) == len(t) == t.get_stats()["total_blocks"]


def test_failed_calls_leave_the_tree_unchanged(hostile):
    t = FastRedBlackTree()
    keep = [Blockrec(i, s) for i, s in enumerate((64, 128, 128, 256))]
    for b in keep:
        t.insert(b.size, b)
    shape = check_tree(t)
    stats = t.get_stats()
    reads = t.read_lock_acquisitions
    for call in (
        lambda: t.insert(hostile, keep[0]),
        lambda: t.delete(hostile, keep[0]),
        lambda: t.find_best_fit(hostile),
        lambda: t.find_best_fit(64, hostile),
        lambda: t.find_all_exact(hostile),
        lambda: t.remove_ge(hostile),
    ):
        try:
            call()
        except Exception:  # noqa: BLE001 - only the state after a failure matters
            assert check_tree(t) == shape
            after = t.get_stats()
            reads += 1  # the get_stats() above
            assert t.read_lock_acquisitions == reads
            assert {k: after[k] for k in stats if k != "total_searches"} == {
                k: stats[k] for k in stats if k != "total_searches"
            }
            stats = after
            reads = t.read_lock_acquisitions
        else:
            shape = check_tree(t)
            stats = t.get_stats()
            reads = t.read_lock_acquisitions


@pytest.mark.parametrize("raising", ["eq", "bool"])
def test_raising_comparison_leaves_the_chain_intact(raising):
    class Result:
        def __bool__(self):
            raise Boom

    class Block:
        def __eq__(self, other):
            if raising == "eq":
                raise Boom
            return Result()

        __hash__ = object.__hash__

    t = FastRedBlackTree()
    blocks = [Block() for _ in range(3)]
    for b in blocks:
        t.insert(32, b)
    with pytest.raises(Boom):
        t.delete(32, object())
    assert t.find_all_exact(32) == [blocks[0], blocks[2], blocks[1]]
    assert check_tree(t) == {32: 3}


def test_eq_that_mutates_the_tree_behind_the_lock():
    """A block's __eq__ that releases the lock, lets another thread change the
    tree and takes the lock back: the delete starts its search again instead
    of following nodes that were freed meanwhile."""
    t = FastRedBlackTree()
    victims = [Blockrec(i, 48) for i in range(3)]

    class Sneaky:
        fired = False

        def __eq__(self, other):
            if not Sneaky.fired:
                Sneaky.fired = True
                lock = t.get_write_lock()
                lock.release()

                def meddle():
                    t.clear()
                    for i in range(40):
                        t.insert(48 + (i % 5), Blockrec(100 + i, 48))

                try:
                    other = threading.Thread(target=meddle)
                    other.start()
                    other.join()
                finally:
                    lock.acquire()
            return other == "target"

        __hash__ = object.__hash__

    t.insert(48, Sneaky())
    for v in victims:
        t.insert(48, v)
    assert t.delete(48, "target") is False
    assert len(t) == 40
    check_tree(t)


def test_callbacks_from_conversions_and_counters():
    t = FastRedBlackTree()
    trees = []

    class Size:
        def __index__(self):
            t.insert(7, "inner")  # no lock is held during conversion
            return 7

    assert t.insert(Size(), "outer") is True
    assert t.find_all_exact(7) == ["inner", "outer"]

    class Counter:
        def __init__(self, value=0):
            self.value = value

        def increment(self):
            if trees:
                trees[0].remove_ge(0)  # sampling runs before the lock
            self.value += 1
            return self.value

        def load(self):
            return self.value

    fitindex_counter = fitindex.AtomicCounter
    try:
        fitindex.AtomicCounter = Counter
        u = FastRedBlackTree(1)
    finally:
        fitindex.AtomicCounter = fitindex_counter
    trees = [u]
    u.insert(1, "a")
    u.insert(2, "b")
    # Each insert's sampling steps (before and after the locked part) took the
    # smallest block out again.
    assert len(u) == 0 and u.get_stats()["total_deletions"] == 2
    assert u.get_stats()["sampled_operations"] == 2


def test_hostile_counter_results():
    class Weird:
        def __init__(self, value=0):
            pass

        def increment(self):
            return "%d"

        def load(self):
            raise Boom

    saved = fitindex.AtomicCounter
    try:
        fitindex.AtomicCounter = Weird
        t = FastRedBlackTree(3)
    finally:
        fitindex.AtomicCounter = saved
    assert t.insert(1, "a") is True  # "%d" % 3 is "3", which is not 0: not sampled
    with pytest.raises(Boom):
        t.get_stats()
    assert len(t) == 1 and t.find_best_fit(0) == "a"


def test_deeply_nested_trees_are_destroyed_without_overflowing_the_stack():
    chain = None
    for _ in range(200_000):
        outer = FastRedBlackTree(0)
        outer.insert(1, chain)
        chain = outer
    del chain, outer


def test_chain_of_trees_cleared_without_overflowing_the_stack():
    top = FastRedBlackTree(0)
    inner = None
    for _ in range(200_000):
        t = FastRedBlackTree(0)
        t.insert(1, inner)
        inner = t
    top.insert(5, inner)
    del inner, t
    top.clear()
    assert len(top) == 0


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_eq_that_lets_go_of_the_lock_while_others_search():
    """A block's __eq__ that releases the write lock and leaves it released
    while other threads run remove_ge(), whose search runs without the
    interpreter lock: the delete waits out their searches and starts again
    rather than change nodes under them."""
    t = FastRedBlackTree(0)
    for i in range(2000):
        t.insert(100 + i, Blockrec(i, 100 + i))
    stop = threading.Event()

    def searcher():
        while not stop.is_set():
            t.remove_ge(50)
            t.insert(60, Blockrec(-1, 60))

    threads = []

    class Careless:
        def __eq__(self, other):
            if not threads:
                t.get_write_lock().release()
                threads.extend(threading.Thread(target=searcher) for _ in range(3))
                for th in threads:
                    th.start()
            for _ in range(50):
                pass  # give the searchers the interpreter lock now and then
            return False

        __hash__ = object.__hash__

    for _ in range(200):
        t.insert(70, Careless())
    try:
        assert t.delete(70, "absent") is False
    finally:
        stop.set()
        for th in threads:
            th.join(timeout=30)
    # The lock may be left in either state by such misuse; the nodes are sound.
    lock = t.get_write_lock()
    lock.acquire(blocking=False)
    lock.release()
    check_tree(t)


# ---------------------------------------------------------------------------
# Threads


def test_threads_mixed_operations_lose_and_duplicate_nothing(run_threads):
    tree = FastRedBlackTree(7)
    per_thread = 1200
    inserted = [[] for _ in range(8)]
    taken = [[] for _ in range(8)]

    def work(k):
        rng = random.Random(k)
        mine = []
        for i in range(per_thread):
            b = Blockrec(k * per_thread + i, rng.choice((16, 32, 48, 64, 4096, rng.randrange(1, 10**6))))
            tree.insert(b.size, b)
            inserted[k].append(b)
            mine.append(b)
            op = rng.randrange(6)
            if op == 0 and mine:
                victim = mine.pop(rng.randrange(len(mine)))
                if tree.delete(victim.size, victim):
                    taken[k].append(victim)
            elif op == 1:
                size, block = tree.remove_ge(rng.randrange(0, 5000))
                if block is not None:
                    assert size == block.size
                    taken[k].append(block)
            elif op == 2:
                found = tree.find_best_fit(rng.randrange(0, 5000))
                assert found is None or isinstance(found, Blockrec)
            elif op == 3:
                for b2 in tree.find_all_exact(b.size):
                    assert b2.size == b.size
            elif op == 4 and i % 60 == 0:
                tree.get_stats()
                tree.get_size_distribution()
            elif op == 5:
                len(tree)
                bool(tree)
                repr(tree)

    run_threads(work)
    dist = check_tree(tree)
    remaining = []
    while True:
        size, block = tree.remove_ge(0)
        if block is None:
            break
        assert size == block.size
        remaining.append(block)
    everything = sorted([b for lst in taken for b in lst] + remaining, key=lambda b: b.offset)
    assert everything == sorted((b for lst in inserted for b in lst), key=lambda b: b.offset)
    assert sum(dist.values()) == len(remaining)
    stats = tree.get_stats()
    assert stats["total_insertions"] == 8 * per_thread
    assert stats["total_deletions"] == 8 * per_thread and stats["total_blocks"] == 0
    assert stats["sampled_operations"] == 8 * per_thread // 7


def test_threads_with_clear_keep_the_tree_sound(run_threads):
    tree = FastRedBlackTree()

    def work(k):
        rng = random.Random(100 + k)
        for i in range(1500):
            if k == 0 and i % 150 == 0:
                tree.clear()
            elif i % 2:
                tree.insert(rng.randrange(0, 300), Blockrec(i, 0))
            else:
                tree.remove_ge(rng.randrange(0, 300))

    run_threads(work)
    dist = check_tree(tree)
    assert sum(dist.values()) == len(tree) == tree.get_stats()["total_blocks"]
    assert tree.get_size_distribution() == dist


# ---------------------------------------------------------------------------
# Leaks

def hot_and_error_paths():
    tree = FastRedBlackTree(3)
    block = Blockrec(0, 64)

    def step():
        tree.insert(64, block)
        tree.insert(64, block)
        tree.insert(2**40, block)
        tree.find_best_fit(10)
        tree.find_all_exact(64)
        tree.remove_ge(100)
        tree.delete(64, block)
        tree.delete(64, "absent")
        tree.remove_ge(0)
        tree.get_stats()
        tree.get_size_distribution()
        outcome(tree.insert, -1, block)
        outcome(tree.insert, 2**64, block)
        outcome(tree.insert, "x", block)
        outcome(tree.find_best_fit, 1, -1)
        outcome(tree.delete, 1)
        outcome(FastRedBlackTree, -1)
        tree.delete(-5, block)
        tree.find_all_exact(-5)

    return step


def test_hot_and_error_paths_do_not_leak(blocks_growth):
    # A leak of one block per step would show as >= 1500.
    assert blocks_growth(hot_and_error_paths(), rounds=3, calls=500) < 500


def test_hot_and_error_paths_keep_memory_flat(rss_growth):
    assert rss_growth(hot_and_error_paths(), calls=2000) < RSS_BOUND_KIB


def test_clear_and_destruction_release_every_node(blocks_growth):
    def step():
        t = FastRedBlackTree()
        for i in range(50):
            t.insert(i % 13, Blockrec(i, i % 13))
        t.clear()
        for i in range(50):
            t.insert(i, Blockrec(i, i))

    assert blocks_growth(step, rounds=3, calls=100) < 100


# ---------------------------------------------------------------------------
# Node memory does not depend on the write lock being honoured


@pytest.mark.parametrize("name", ["threading", "AtomicCounter", "ATOMIC_AVAILABLE"])
def test_construction_code_cannot_reach_a_half_built_tree(run_child, name):
    """Every global the constructor looks up runs Python code; that code
    looks for a tree under construction and calls all its methods."""
    run_child(f"""
        import gc, threading, types
        from velmora.memory import fitindex
        from velmora.memory.fitindex import FastRedBlackTree

        def poke():
            for obj in gc.get_objects():
                if type(obj) is FastRedBlackTree and not hasattr(obj, "seen"):
                    obj.reset_circuit_breaker(); obj.insert(8, "b"); obj.find_best_fit(1)
                    obj.remove_ge(1); obj.delete(8, "b"); obj.get_stats(); obj.clear(); len(obj)

        name = {name!r}
        real = getattr(fitindex, name)
        if name == "threading":
            def lock():
                poke()
                return threading.Lock()
            setattr(fitindex, name, types.SimpleNamespace(Lock=lock))
        elif name == "AtomicCounter":
            def counter(value):
                poke()
                return real(value)
            setattr(fitindex, name, counter)
        else:
            class Flag:
                def __bool__(self):
                    poke()
                    return True
            setattr(fitindex, name, Flag())
        t = FastRedBlackTree(1)
        t.insert(8, "x")
        assert t.remove_ge(1) == (8, "x")
    """)


# The children import this file's check_tree from the tests package.
HAMMER = f"ROOT = {str(pathlib.Path(__file__).resolve().parents[2])!r}" + """
import random, threading, time, types
from velmora.memory import fitindex
from velmora.memory.blockrec import Blockrec
from velmora.memory.fitindex import FastRedBlackTree

class LooseLock:
    # What a replaced `threading` might hand out: a lock that never excludes.
    def acquire(self, blocking=True, timeout=-1):
        return True
    def release(self):
        pass
    def locked(self):
        return False

def hammer(tree, seconds=1.0, threads=4):
    # Searches, inserts, deletes and clears from several threads at once.
    deadline = time.monotonic() + seconds
    errors = []
    def work(k):
        rng = random.Random(k)
        try:
            while time.monotonic() < deadline:
                op = rng.random()
                size = rng.randrange(1, 400)
                if op < 0.45:
                    tree.insert(size, Blockrec(k, size))
                elif op < 0.8:
                    tree.remove_ge(size)
                elif op < 0.97:
                    tree.delete(size, Blockrec(k, size))
                else:
                    tree.clear()
        except RuntimeError:
            pass  # refusing a call is allowed; corrupting memory is not
        except BaseException as exc:
            errors.append(exc)
    ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for th in ts:
        th.start()
    for th in ts:
        th.join()
    assert not errors, errors

def filled(tree):
    for i in range(3000):
        tree.insert(i % 500 + 1, Blockrec(i, i % 500 + 1))
    return tree

def sound(tree):
    import sys
    sys.path.insert(0, ROOT)
    from tests.hardening.test_fitindex_hardening import check_tree
    lock = tree.get_write_lock()
    lock.acquire(blocking=False)
    lock.release()
    check_tree(tree)
"""


def test_a_write_lock_that_does_not_exclude(run_child):
    """With `threading` replaced so that the write lock excludes nobody,
    lock-free searches and changes overlap freely; the nodes stay sound."""
    run_child(HAMMER + """
fitindex.threading = types.SimpleNamespace(Lock=LooseLock)
tree = filled(FastRedBlackTree(7))
hammer(tree)
sound(tree)
""")


@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                    reason="the interpreter's debug build asserts when a threading.Lock handed to a waiting thread "
                           "is released by a third one, which this misuse does on purpose (plain Python aborts too)")
def test_write_lock_released_from_another_thread_during_searches(run_child):
    """A thread that keeps releasing the lock the methods hold, from outside."""
    run_child(HAMMER + """
import sys
sys.unraisablehook = lambda u: None  # releases that find the lock free are reported, not raised
tree = filled(FastRedBlackTree(0))
stop = threading.Event()
def saboteur():
    lock = tree.get_write_lock()
    while not stop.is_set():
        try:
            lock.release()
        except RuntimeError:
            time.sleep(0)
th = threading.Thread(target=saboteur)
th.start()
try:
    hammer(tree)
finally:
    stop.set()
    th.join()
sound(tree)
""")


def test_after_fork_during_a_search_the_child_tree_works(run_child):
    """A fork that lands while other threads search without the interpreter
    lock: once the child re-initialises the write lock as usual, every
    method works there instead of waiting for searchers that do not exist."""
    run_child("""
        import os, threading, sys
        from velmora.memory.fitindex import FastRedBlackTree
        tree = FastRedBlackTree(0)
        for i in range(200000):
            tree.insert(i + 1, i)
        stop = threading.Event()
        def search():
            while not stop.is_set():
                got = tree.remove_ge(1)
                tree.insert(got[0], got[1])
        ts = [threading.Thread(target=search) for _ in range(3)]
        for t in ts:
            t.start()
        for attempt in range(20):
            pid = os.fork()
            if pid == 0:
                tree.get_write_lock()._at_fork_reinit()
                tree.insert(5, "x"); tree.find_best_fit(5); tree.remove_ge(1); tree.delete(5, "x"); tree.clear()
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
        stop.set()
        for t in ts:
            t.join()
    """, timeout=120)


def test_fork_from_inside_a_method_keeps_the_forking_thread_the_owner(run_child):
    """A block's __eq__ that forks: in the child the same thread is still inside
    delete(), so calling back into the tree is refused there as it is in the
    parent, rather than waiting for a lock the thread holds itself."""
    run_child("""
        import os
        from velmora.memory.fitindex import FastRedBlackTree
        tree = FastRedBlackTree(0)

        class Forking:
            def __eq__(self, other):
                pid = os.fork()
                if pid == 0:
                    try:
                        tree.insert(1, "x")
                    except RuntimeError:
                        os._exit(0)
                    os._exit(1)
                _, status = os.waitpid(pid, 0)
                assert os.waitstatus_to_exitcode(status) == 0
                return False

            __hash__ = object.__hash__

        tree.insert(8, Forking())
        assert tree.delete(8, "other") is False
    """, timeout=60)
