"""FastRedBlackTree: the free-block size index of the memory pool.

Besides its Python interface, the tree's native operation table is read
through ctypes as another extension would; the table also gives the tests a
view of the nodes themselves, so the red-black rules (not only the height
bound) are checked after random work. Finally the tree is driven against the
plain model of the same index.
"""

from __future__ import annotations

import ctypes
import gc
import math
import pickle
import subprocess
import sys
import threading
import tracemalloc
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from tests.capsules import capsule_address
from tests.models.fitindex import FitIndexModel
from velmora.memory import fitindex
from velmora.memory.blockrec import Blockrec
from velmora.memory.fitindex import FastRedBlackTree

STATS_KEYS = [
    "total_blocks",
    "total_insertions",
    "total_deletions",
    "total_searches",
    "bucket_hits",
    "tree_hits",
    "operation_count",
]
REPORT_KEYS = ["node_count", "height", "sampled_operations", "is_valid"]


class Block:
    """A block with identity equality that can be weakly referenced."""

    def __init__(self, name: str = "") -> None:
        self.name = name

    def __repr__(self) -> str:
        return f"Block({self.name!r})"


def tree_of(*sizes: int) -> tuple[FastRedBlackTree, list[Block]]:
    tree = FastRedBlackTree()
    blocks = [Block(str(s)) for s in sizes]
    for size, block in zip(sizes, blocks):
        assert tree.insert(size, block) is True
    return tree, blocks


# -- module frame ----------------------------------------------------------


def test_module_attributes():
    assert fitindex.__build_token__ == "r83-zwteij-xorsm-p5"
    assert fitindex.Blockrec is Blockrec
    assert fitindex.threading is threading and fitindex.math is math
    assert fitindex.time is __import__("time")
    import typing

    for name in ("List", "Optional", "Tuple", "Dict", "Any"):
        assert getattr(fitindex, name) is getattr(typing, name)
    assert not hasattr(fitindex, "logger")
    assert FastRedBlackTree.__module__ == "velmora.memory.fitindex"


def test_atomic_counter_import():
    try:
        from velmora.memory.syncore import AtomicCounter
    except ImportError:
        assert fitindex.ATOMIC_AVAILABLE is False and fitindex.AtomicCounter is None
    else:
        assert fitindex.ATOMIC_AVAILABLE is True and fitindex.AtomicCounter is AtomicCounter


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_loads_without_syncore_and_trees_skip_sampling():
    proc = run_python(
        "import sys; sys.modules['velmora.memory.syncore'] = None\n"
        "from velmora.memory import fitindex as f\n"
        "assert f.ATOMIC_AVAILABLE is False and f.AtomicCounter is None\n"
        "t = f.FastRedBlackTree(1)\n"
        "for i in range(5): t.insert(i, i)\n"
        "assert t.get_stats()['sampled_operations'] == 0\n"
        "t.clear(); assert len(t) == 0\n"
    )
    assert proc.returncode == 0, proc.stderr


def test_fails_to_load_without_blockrec():
    proc = run_python(
        "import sys; sys.modules['velmora.memory.blockrec'] = None\n"
        "try:\n"
        "    import velmora.memory.fitindex\n"
        "except ImportError:\n"
        "    pass\n"
        "else:\n"
        "    raise SystemExit('imported without blockrec')\n"
    )
    assert proc.returncode == 0, proc.stderr + proc.stdout


def test_works_in_subinterpreter(isolated):
    isolated(
        """
        from velmora.memory.fitindex import FastRedBlackTree
        t = FastRedBlackTree()
        for s in (64, 128, 128, 256):
            t.insert(s, s)
        assert t.remove_ge(100) == (128, 128)
        assert t.find_all_exact(128) == [128]
        assert len(t) == 3
        """
    )


# -- construction and arguments --------------------------------------------


@pytest.mark.parametrize(
    "arg, exc, message",
    [
        (-1, OverflowError, "can't convert negative value to uint32_t"),
        (2**32, OverflowError, "value too large to convert to uint32_t"),
        ("7", TypeError, "an integer is required"),
    ],
)
def test_constructor_rejects_bad_sample_rate(arg, exc, message):
    with pytest.raises(exc, match=message):
        FastRedBlackTree(arg)


def test_constructor_defaults_and_keyword():
    assert repr(FastRedBlackTree()) == "FastRedBlackTree(blocks=0, native=True)"
    FastRedBlackTree(sample_rate=2**32 - 1)
    FastRedBlackTree(3.9)
    with pytest.raises(TypeError):
        FastRedBlackTree(1, 2)
    with pytest.raises(TypeError):
        FastRedBlackTree(rate=1)


def test_constructor_looks_up_threading_at_call_time(monkeypatch):
    monkeypatch.delattr(fitindex, "threading")
    with pytest.raises(NameError, match="name 'threading' is not defined"):
        FastRedBlackTree()


@pytest.mark.parametrize("method", ["clear", "get_stats", "get_size_distribution", "reset_circuit_breaker", "size"])
def test_methods_without_parameters_refuse_arguments(method):
    tree = FastRedBlackTree()
    with pytest.raises(TypeError):
        getattr(tree, method)(1)
    with pytest.raises(TypeError):
        getattr(tree, method)(x=1)


def test_sanitize_size_is_a_static_method():
    assert FastRedBlackTree._sanitize_size(0) == 0
    assert FastRedBlackTree()._sanitize_size(2**70) == 2**70
    with pytest.raises(ValueError, match=r"^Invalid size: -3$"):
        FastRedBlackTree._sanitize_size(-3)


def test_insert_rejects_invalid_sizes():
    tree = FastRedBlackTree()
    with pytest.raises(ValueError, match=r"^Invalid size: -1$"):
        tree.insert(-1, Block())
    with pytest.raises(OverflowError):
        tree.insert(2**64, Block())
    with pytest.raises(TypeError, match=r"Argument 'size' has incorrect type \(expected int, got str\)"):
        tree.insert("8", Block())
    assert len(tree) == 0 and tree.get_stats()["total_insertions"] == 0
    tree.insert(0, "zero")
    tree.insert(2**64 - 1, "max")
    tree.insert(7.9, "seven")  # another number goes through int()
    assert tree.find_all_exact(7) == ["seven"]
    assert tree.remove_ge(2**63) == (2**64 - 1, "max")
    assert tree.remove_ge(0) == (0, "zero")


def test_negative_sizes_give_empty_answers_without_counting():
    tree, _ = tree_of(64)
    before = tree.get_stats()
    reads = tree.read_lock_acquisitions
    assert tree.delete(-1, Block()) is False
    assert tree.find_best_fit(-8) is None
    assert tree.find_all_exact(-8) == []
    assert tree.remove_ge(-8) == (None, None)
    assert tree.read_lock_acquisitions == reads
    after = tree.get_stats()
    assert after["total_searches"] == before["total_searches"]
    assert len(tree) == 1


def test_alignment_is_checked_but_unused():
    tree, (b,) = tree_of(64)
    assert tree.find_best_fit(10, 4096) is b
    assert tree.find_best_fit(size=10, alignment=3) is b
    with pytest.raises(TypeError, match="Argument 'alignment'"):
        tree.find_best_fit(10, "x")
    with pytest.raises(OverflowError):
        tree.find_best_fit(10, 2**64)


# -- insert, delete and the same-size chains --------------------------------


def test_same_size_blocks_share_one_node_in_stored_order():
    tree, (a, b, c) = tree_of(32, 32, 32)
    assert tree.find_all_exact(32) == [a, c, b]
    assert tree.get_size_distribution() == {32: 3}
    assert tree.get_stats()["height"] == 1
    assert len(tree) == 3


def test_delete_promotes_the_chain_into_the_tree_node():
    tree, (a, b, c) = tree_of(32, 32, 32)
    assert tree.delete(32, a) is True
    assert tree.find_best_fit(32) is c
    assert tree.delete(32, c) is True
    assert tree.find_best_fit(32) is b
    assert tree.delete(32, b) is True
    assert tree.find_best_fit(32) is None and tree.get_stats()["height"] == 0


def test_delete_of_a_chain_block_and_misses():
    tree, (a, b, c) = tree_of(32, 32, 32)
    assert tree.delete(32, b) is True
    assert tree.find_all_exact(32) == [a, c]
    before = tree.get_stats()
    assert tree.delete(32, Block()) is False
    assert tree.delete(33, a) is False
    assert tree.get_stats() == before
    assert (before["total_blocks"], before["total_deletions"]) == (2, 1)


def test_delete_matches_by_equality_first_match_only():
    tree = FastRedBlackTree()
    first, second = Blockrec(0, 64), Blockrec(0, 64)
    tree.insert(64, first)
    tree.insert(64, second)
    assert tree.delete(64, Blockrec(0, 64)) is True
    assert tree.find_all_exact(64) == [second] and tree.find_all_exact(64)[0] is second


def test_long_chain_keeps_its_order_through_growth_and_removals():
    tree = FastRedBlackTree()
    blocks = [Block(str(i)) for i in range(1000)]
    for b in blocks:
        tree.insert(64, b)
    expected = [blocks[0]] + blocks[:0:-1]  # the first one, then newest first
    assert tree.find_all_exact(64) == expected
    # Out of the middle, next to the front, at the far end and the front itself.
    for victim in (blocks[500], blocks[999], blocks[1], blocks[0]):
        assert tree.delete(64, victim)
        expected.remove(victim)
        assert tree.find_best_fit(64) is expected[0]
    assert tree.find_all_exact(64) == expected
    assert [tree.remove_ge(1)[1] for _ in range(len(expected))] == expected
    assert len(tree) == 0 and tree.get_size_distribution() == {}


def test_an_emptied_tree_gives_its_memory_back():
    blocks = [Block() for _ in range(20_000)]
    tree = FastRedBlackTree(0)
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        for empty in (lambda: tree.remove_ge(0)[1] is not None, None, "delete"):
            for i, b in enumerate(blocks):
                tree.insert(16 * (i % 5000), b)
            assert tracemalloc.get_traced_memory()[0] - base > 300_000
            if empty is None:
                tree.clear()
            elif empty == "delete":
                for i, b in enumerate(blocks):
                    assert tree.delete(16 * (i % 5000), b)
            else:
                while empty():
                    pass
            assert len(tree) == 0
            # A handful of nodes and a small table stay for the next fill.
            assert tracemalloc.get_traced_memory()[0] - base < 4096
    finally:
        tracemalloc.stop()


def test_ascending_inserts_stay_balanced():
    tree = FastRedBlackTree()
    for size in range(1, 1001):
        tree.insert(size, size)
    assert len(tree) == 1000
    assert tree.get_stats()["height"] <= 19


def test_deletions_keep_the_height_bound():
    # Removing many black leaves is exactly where a deletion without repair
    # lets the black heights drift.
    tree = FastRedBlackTree()
    n = 4096
    for size in range(n):
        tree.insert(size, size)
    for size in range(0, n, 2):
        assert tree.delete(size, size)
    for size in range(n, 2 * n):
        tree.insert(size, size)
    for size in range(1, n, 4):
        assert tree.remove_ge(size) == (size, size)
    dist = tree.get_size_distribution()
    assert tree.get_stats()["height"] <= 2 * math.log2(len(dist) + 1)
    remaining = set(range(1, 2 * n, 2)) - set(range(1, n, 4)) | set(range(n, 2 * n))
    assert set(dist) == remaining
    for size in range(2 * n):
        assert tree.find_all_exact(size) == ([size] if size in remaining else [])


# -- queries ----------------------------------------------------------------


def test_empty_tree_answers():
    tree = FastRedBlackTree()
    assert tree.find_best_fit(1) is None
    assert tree.find_all_exact(1) == []
    assert tree.remove_ge(0) == (None, None)
    assert tree.get_size_distribution() == {}
    assert tree.get_stats()["height"] == 0
    assert len(tree) == 0 and tree.size() == 0 and not tree
    assert repr(tree) == "FastRedBlackTree(blocks=0, native=True)"


@pytest.mark.parametrize("request_size, expected", [(100, 128), (128, 128), (257, None), (0, 64), (65, 128)])
def test_find_best_fit(request_size, expected):
    tree, blocks = tree_of(64, 128, 256)
    by_size = dict(zip((64, 128, 256), blocks))
    assert tree.find_best_fit(request_size) is by_size.get(expected)
    assert len(tree) == 3


def test_remove_ge_takes_front_then_newest():
    tree, (small, a, b, c, big) = tree_of(64, 128, 128, 128, 512)
    assert tree.remove_ge(100) == (128, a)
    assert tree.find_best_fit(100) is c
    assert tree.remove_ge(100) == (128, c)
    assert tree.remove_ge(100) == (128, b)
    assert tree.remove_ge(100) == (512, big)
    assert tree.remove_ge(100) == (None, None)
    assert tree.find_all_exact(64) == [small]
    stats = tree.get_stats()
    assert (stats["total_blocks"], stats["total_deletions"], len(tree)) == (1, 4, 1)
    assert repr(tree) == "FastRedBlackTree(blocks=1, native=True)"


def test_size_distribution_is_in_preorder():
    tree, _ = tree_of(64, 64, 64, 128)
    assert tree.get_size_distribution() == {64: 3, 128: 1}
    tree, _ = tree_of(20, 10, 30, 5, 25, 25)
    assert list(tree.get_size_distribution().items()) == [(20, 1), (10, 1), (5, 1), (30, 1), (25, 2)]


# -- statistics -------------------------------------------------------------


def test_stats_keys_and_counters():
    tree, (a, b) = tree_of(8, 16)
    tree.find_best_fit(9)
    tree.find_all_exact(8)
    tree.delete(8, a)
    stats = tree.get_stats()
    assert list(stats) == STATS_KEYS + REPORT_KEYS
    assert stats == {
        "total_blocks": 1,
        "total_insertions": 2,
        "total_deletions": 1,
        "total_searches": 2,
        "bucket_hits": 0,
        "tree_hits": 0,
        "operation_count": 2,
        "node_count": 1,
        "height": 1,
        "sampled_operations": 0,
        "is_valid": True,
    }
    assert tree.get_statistics() == {} and tree.get_statistics() is not tree.get_statistics()


def test_read_lock_acquisitions_counting():
    tree, _ = tree_of(8)
    r0 = tree.read_lock_acquisitions
    tree.get_stats()
    tree.get_stats()
    assert tree.read_lock_acquisitions == r0 + 2
    tree.find_best_fit(1)
    tree.find_all_exact(8)
    assert tree.read_lock_acquisitions == r0 + 4
    tree.get_size_distribution()
    tree.remove_ge(1)
    tree.clear()
    assert tree.read_lock_acquisitions == r0 + 4


def test_read_lock_acquisitions_attribute():
    tree = FastRedBlackTree()
    tree.read_lock_acquisitions = 2**64 - 1
    assert tree.read_lock_acquisitions == 2**64 - 1
    with pytest.raises(OverflowError, match="can't convert negative value to uint64_t"):
        tree.read_lock_acquisitions = -1
    with pytest.raises(TypeError, match="an integer is required"):
        tree.read_lock_acquisitions = "1"
    with pytest.raises(NotImplementedError, match="__del__"):
        del tree.read_lock_acquisitions


def test_circuit_breaker_reset_and_clear():
    tree, _ = tree_of(8, 8, 16)
    tree.reset_circuit_breaker()
    stats = tree.get_stats()
    assert list(stats) == STATS_KEYS + ["circuit_breaker_trips"] + REPORT_KEYS
    assert stats["circuit_breaker_trips"] == 0 and stats["operation_count"] == 0
    assert stats["total_insertions"] == 3
    tree.read_lock_acquisitions = 5
    tree.clear()
    stats = tree.get_stats()
    assert list(stats) == STATS_KEYS + REPORT_KEYS
    assert all(stats[k] == 0 for k in STATS_KEYS)
    assert tree.read_lock_acquisitions == 6
    assert len(tree) == 0 and tree.find_best_fit(0) is None
    tree.insert(4, "again")
    assert tree.remove_ge(0) == (4, "again")


needs_atomic = pytest.mark.skipif(not fitindex.ATOMIC_AVAILABLE, reason="sampling needs AtomicCounter")


@needs_atomic
@pytest.mark.parametrize("rate, inserts, sampled", [(100, 250, 2), (1, 7, 7), (0, 50, 0), (3, 10, 3)])
def test_sampling(rate, inserts, sampled):
    tree = FastRedBlackTree(rate)
    for i in range(inserts):
        tree.insert(i % 5, i)
    assert tree.get_stats()["sampled_operations"] == sampled


@needs_atomic
def test_clear_restarts_sampling():
    tree = FastRedBlackTree(2)
    for i in range(5):
        tree.insert(i, i)
    assert tree.get_stats()["sampled_operations"] == 2
    tree.clear()
    assert tree.get_stats()["sampled_operations"] == 0
    tree.insert(1, 1)
    assert tree.get_stats()["sampled_operations"] == 0
    tree.insert(1, 1)
    assert tree.get_stats()["sampled_operations"] == 1


def test_trees_built_without_atomics_do_not_sample(monkeypatch):
    monkeypatch.setattr(fitindex, "ATOMIC_AVAILABLE", False)
    tree = FastRedBlackTree(1)
    for i in range(3):
        tree.insert(i, i)
    tree.clear()
    tree.insert(1, 1)
    assert tree.get_stats()["sampled_operations"] == 0


def test_pickling_is_refused():
    tree = FastRedBlackTree()
    message = "no default __reduce__ due to non-trivial __cinit__"
    with pytest.raises(TypeError, match=message):
        pickle.dumps(tree)
    with pytest.raises(TypeError, match=message):
        tree.__setstate__({})


def test_subclass():
    class Tree(FastRedBlackTree):
        pass

    tree = Tree(5)
    tree.extra = tree  # a cycle through the instance dict
    tree.insert(3, "x")
    assert tree.remove_ge(1) == (3, "x")
    assert repr(tree) == "FastRedBlackTree(blocks=0, native=True)"
    ref = weakref.ref(tree)
    del tree
    gc.collect()
    assert ref() is None


# -- ownership and garbage collection ----------------------------------------


@pytest.mark.parametrize("release", ["delete", "remove_ge", "clear", "destroy"])
def test_tree_owns_its_blocks_until_release(release):
    tree = FastRedBlackTree()
    block = Block()
    ref = weakref.ref(block)
    tree.insert(64, block)
    tree.insert(64, Block("neighbour"))
    if release == "delete":
        block_again = ref()
        del block
        gc.collect()
        assert ref() is block_again  # only the tree keeps it alive now...
        del block_again
        assert tree.delete(64, ref())
    else:
        del block
        gc.collect()
        assert ref() is not None
        if release == "remove_ge":
            assert tree.remove_ge(0)[1] is not None
        elif release == "clear":
            tree.clear()
        else:
            del tree
    assert ref() is None  # ...and it goes as soon as the tree lets it go


def test_cycle_through_a_stored_block_is_collected():
    tree = FastRedBlackTree()
    block = Block()
    block.tree = tree  # tree -> node -> block -> tree
    chained, other = Block("chained"), Block("other")
    tree.insert(128, block)
    tree.insert(128, chained)
    tree.insert(16, other)
    refs = [weakref.ref(b) for b in (block, chained, other)]
    del tree, block, chained, other
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_repeated_work_does_not_leak(blocks_growth):
    tree = FastRedBlackTree()
    block = Blockrec(0, 64)

    def work():
        tree.insert(64, block)
        tree.insert(32, block)
        tree.find_best_fit(10)
        tree.find_all_exact(64)
        tree.delete(64, block)
        tree.remove_ge(0)
        tree.get_stats()
        tree.get_size_distribution()

    assert blocks_growth(work) < 100
    assert len(tree) == 0


# -- locking and callbacks -----------------------------------------------------


def test_held_write_lock_blocks_other_threads():
    tree = FastRedBlackTree()
    lock = tree.get_write_lock()
    assert lock is tree.get_write_lock()
    done = []
    lock.acquire()
    try:
        worker = threading.Thread(target=lambda: done.append((tree.insert(8, "b"), tree.find_best_fit(1))))
        worker.start()
        worker.join(0.2)
        assert worker.is_alive() and not done
    finally:
        lock.release()
    worker.join()
    assert done == [(True, "b")]


def test_threads_insert_and_remove_without_loss_or_duplicates():
    tree = FastRedBlackTree(7)
    per_thread = 3000
    taken: list[list] = [[] for _ in range(4)]

    def work(k: int) -> None:
        for i in range(per_thread):
            tree.insert((i * 7919 + k) % 512, (k, i))
            if i % 2:
                size, block = tree.remove_ge((i * 31) % 512)
                if block is not None:
                    taken[k].append(block)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rest = []
    while True:
        size, block = tree.remove_ge(0)
        if block is None:
            break
        rest.append(block)
    everything = [b for part in taken for b in part] + rest
    assert len(everything) == len(set(everything)) == 4 * per_thread
    stats = tree.get_stats()
    assert stats["total_insertions"] == stats["total_deletions"] == 4 * per_thread
    assert stats["total_blocks"] == 0 and len(tree) == 0


class Meddler:
    """A block whose == calls back into the tree that is comparing it."""

    def __init__(self, tree, action):
        self.tree, self.action = tree, action

    def __eq__(self, other):
        self.action(self.tree)
        return False

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "action",
    [
        lambda t: t.insert(1, "x"),
        lambda t: t.clear(),
        lambda t: t.remove_ge(0),
        lambda t: t.delete(64, "y"),
        lambda t: t.find_best_fit(0),
        lambda t: t.get_stats(),
    ],
)
def test_callbacks_into_a_locked_tree_fail_instead_of_hanging(action):
    tree = FastRedBlackTree()
    meddler = Meddler(tree, action)
    tree.insert(64, meddler)
    tree.insert(64, "other")
    with pytest.raises(RuntimeError, match="holds its lock"):
        tree.delete(64, "other-looking")
    assert tree.find_all_exact(64) == [meddler, "other"]
    assert tree.remove_ge(0) == (64, meddler)
    assert tree.find_all_exact(64) == ["other"] and len(tree) == 1
    assert not tree.get_write_lock().locked()


def test_callbacks_may_use_the_tree_once_it_is_unlocked():
    tree = FastRedBlackTree()
    seen = []
    ok_calls = [lambda t: seen.append(len(t)), lambda t: seen.append(t.size()), lambda t: t.get_write_lock()]
    for call in ok_calls:
        tree.insert(5, Meddler(tree, call))
    assert tree.delete(5, "absent") is False
    assert seen == [3, 3]

    class Resurrect:
        def __del__(self):
            tree.insert(7, "from __del__")

    tree.insert(6, Resurrect())
    tree.remove_ge(6)  # the removed block is released after the lock
    assert tree.find_all_exact(7) == ["from __del__"]
    tree.insert(6, Resurrect())
    tree.clear()
    assert tree.find_all_exact(7) == ["from __del__"]


def test_failing_eq_propagates_and_keeps_the_tree():
    class Bad:
        def __eq__(self, other):
            raise KeyError("no")

        __hash__ = object.__hash__

    tree = FastRedBlackTree()
    bad = Bad()
    tree.insert(3, bad)
    with pytest.raises(KeyError):
        tree.delete(3, "x")
    assert tree.find_all_exact(3) == [bad] and not tree.get_write_lock().locked()


# -- the native operation table ---------------------------------------------

RED, BLACK = 0, 1


class RBNode(ctypes.Structure):
    pass


NodeP = ctypes.POINTER(RBNode)
RBNode._fields_ = [
    ("parent", NodeP),
    ("left", NodeP),
    ("right", NodeP),
    ("color", ctypes.c_int),
    ("size", ctypes.c_uint64),
    ("block_obj", ctypes.py_object),
    ("reserved", ctypes.c_void_p * 2),
]

obj, u64 = ctypes.py_object, ctypes.c_uint64
F = ctypes.PYFUNCTYPE  # keeps the interpreter lock held across the call


class Ops(ctypes.Structure):
    _fields_ = [
        ("_recursive_free", F(None, obj, NodeP)),
        ("_allocate_node", F(NodeP, obj, u64, obj)),
        ("_rotate_left", F(None, obj, NodeP)),
        ("_rotate_right", F(None, obj, NodeP)),
        ("_fixup_insert", F(None, obj, NodeP)),
        ("_find_node", F(NodeP, obj, u64)),
        ("_find_best_fit_node", F(NodeP, obj, u64)),
        ("_minimum", F(NodeP, obj, NodeP)),
        ("_transplant", F(None, obj, NodeP, NodeP)),
        ("_delete_node", F(None, obj, NodeP)),
        ("_fixup_delete", F(None, obj, NodeP, NodeP)),
        ("_compute_height", F(ctypes.c_int, obj, NodeP)),
        ("_collect_distribution", F(ctypes.c_int, obj, NodeP, obj)),
        ("_count_same_size", F(u64, obj, NodeP)),
        ("_same_size_blocks", F(ctypes.POINTER(ctypes.py_object), obj, NodeP, ctypes.POINTER(ctypes.c_uint32))),
    ]


class CAPI(ctypes.Structure):
    _fields_ = [
        ("abi_version", ctypes.c_uint),
        ("FastRedBlackTree_Type", ctypes.c_void_p),
        ("FastRedBlackTree_ops", ctypes.POINTER(Ops)),
    ]


def load_api() -> CAPI:
    address = capsule_address(fitindex)
    return ctypes.cast(address, ctypes.POINTER(CAPI)).contents


API = load_api()
OPS = API.FastRedBlackTree_ops.contents


def root_of(tree) -> NodeP:
    node = OPS._find_best_fit_node(tree, 0)
    while node and node.contents.parent:
        node = node.contents.parent
    return node


def check_red_black(tree) -> int:
    """Assert every red-black rule and the links; return the number of tree nodes."""
    root = root_of(tree)
    if not root:
        return 0
    assert root.contents.color == BLACK

    def walk(node: NodeP, lo: int, hi: int) -> tuple[int, int]:
        if not node:
            return 1, 0
        n = node.contents
        assert lo < n.size < hi
        assert n.color in (RED, BLACK)
        assert ctypes.addressof(n) % 64 == 0  # one node, one cache line
        assert len(chained(tree, node)) == OPS._count_same_size(tree, node)
        for child in (n.left, n.right):
            if child:
                assert ctypes.addressof(child.contents.parent.contents) == ctypes.addressof(n)
                if n.color == RED:
                    assert child.contents.color == BLACK
        lb, ln = walk(n.left, lo, n.size)
        rb, rn = walk(n.right, n.size, hi)
        assert lb == rb, "black heights differ"
        return lb + (n.color == BLACK), ln + rn + 1

    return walk(root, -1, 2**64)[1]


def test_table_header():
    assert API.abi_version == 2
    assert API.FastRedBlackTree_Type == id(FastRedBlackTree)
    assert ctypes.sizeof(RBNode) == 64


def chained(tree, node: NodeP) -> list:
    """The blocks of one size in stored order: the front block, then the
    later ones from the newest (the end of their array) to the oldest."""
    count = ctypes.c_uint32()
    later = OPS._same_size_blocks(tree, node, ctypes.byref(count))
    assert bool(later) == (count.value > 0)
    return [node.contents.block_obj] + [later[i] for i in reversed(range(count.value))]


def test_operations_on_a_live_tree():
    tree = FastRedBlackTree()
    blocks = {}
    for size in (50, 20, 80, 10, 30, 70, 90, 30, 30):
        blocks.setdefault(size, []).append(object())
        tree.insert(size, blocks[size][-1])
    root = root_of(tree)

    node = OPS._find_node(tree, 30)
    assert node.contents.size == 30 and node.contents.block_obj is blocks[30][0]
    first, second, third = blocks[30]
    assert chained(tree, node) == [first, third, second] == tree.find_all_exact(30)
    assert not OPS._find_node(tree, 31)
    assert OPS._find_best_fit_node(tree, 31).contents.size == 50
    assert not OPS._find_best_fit_node(tree, 91)
    assert OPS._minimum(tree, root).contents.size == 10
    assert OPS._count_same_size(tree, node) == 3
    assert OPS._compute_height(tree, root) == tree.get_stats()["height"]
    dist = {}
    assert OPS._collect_distribution(tree, root, dist) == 0
    assert list(dist.items()) == list(tree.get_size_distribution().items())

    # A rotation and its mirror leave the tree as it was.
    OPS._rotate_left(tree, root)
    assert root_of(tree).contents.size != root.contents.size
    OPS._rotate_right(tree, root_of(tree))
    assert ctypes.addressof(root_of(tree).contents) == ctypes.addressof(root.contents)
    OPS._transplant(tree, root, root)  # a node put in its own place
    OPS._fixup_delete(tree, root, None)  # nothing to repair at the root
    OPS._fixup_insert(tree, root)
    check_red_black(tree)

    # A detached node: allocated holding a reference, freed releasing it.
    block = object()
    count = sys.getrefcount(block)
    lone = OPS._allocate_node(tree, 5, block)
    assert lone.contents.color == RED and lone.contents.size == 5 and not lone.contents.parent
    assert OPS._count_same_size(tree, lone) == 1 and chained(tree, lone) == [block]
    assert sys.getrefcount(block) == count + 1
    OPS._recursive_free(tree, lone)
    assert sys.getrefcount(block) == count

    # Removing a chainless node rebalances and releases its block.
    leaf_block = blocks[90][0]
    count = sys.getrefcount(leaf_block)
    OPS._delete_node(tree, OPS._find_node(tree, 90))
    assert sys.getrefcount(leaf_block) == count - 1
    assert tree.find_all_exact(90) == []
    assert check_red_black(tree) == 6


def test_recursive_free_of_a_detached_subtree_releases_its_blocks():
    tree = FastRedBlackTree()
    sizes = (50, 20, 80, 10, 30, 70, 90)
    blocks = {size: [object() for _ in range(3)] for size in sizes}
    for size in sizes:
        for b in blocks[size]:
            tree.insert(size, b)
    root = root_of(tree)
    right = ctypes.pointer(root.contents.right.contents)  # a pointer of its own, not a view of the field
    gone = [size for size in sizes if size > root.contents.size]
    counts = {id(b): sys.getrefcount(b) for size in gone for b in blocks[size]}

    OPS._transplant(tree, right, None)  # the right subtree leaves the tree
    OPS._recursive_free(tree, right)

    assert all(sys.getrefcount(b) == counts[id(b)] - 1 for size in gone for b in blocks[size])
    for size in gone:
        assert tree.find_all_exact(size) == []
        assert not OPS._find_node(tree, size)
    tree.insert(gone[0], "again")  # its nodes went back to the pool
    assert tree.find_all_exact(gone[0]) == ["again"]
    kept = [b for size in sizes if size not in gone for b in blocks[size]]
    counts = {id(b): sys.getrefcount(b) for b in kept}
    tree.clear()
    assert all(sys.getrefcount(b) == counts[id(b)] - 1 for b in kept)


ops = st.lists(
    st.tuples(st.sampled_from(["insert", "insert", "delete", "remove_ge"]), st.integers(0, 40)),
    max_size=300,
)


@settings(max_examples=200)
@given(ops)
def test_red_black_rules_hold_after_any_work(steps):
    tree = FastRedBlackTree()
    for op, size in steps:
        if op == "insert":
            tree.insert(size, size)
        elif op == "delete":
            tree.delete(size, size)
        else:
            tree.remove_ge(size)
        assert check_red_black(tree) == len(tree.get_size_distribution())


# -- against the plain model of the index ------------------------------------

# A small size range makes repeated sizes (chains) and exact hits common; the
# large multiples of 2**40 crowd together in any hashing of sizes.
sizes = st.integers(min_value=0, max_value=60) | st.integers(1, 12).map(lambda k: k << 40)


class TreeAgainstModel(RuleBasedStateMachine):
    """The tree and the plain model (tests.models.fitindex), given the same work."""

    @initialize()
    def setup(self):
        self.tree = FastRedBlackTree()
        self.model = FitIndexModel()
        self.next_offset = 0
        self.insertions = self.deletions = self.searches = 0

    @rule(size=sizes)
    def insert(self, size):
        block = Blockrec(self.next_offset, size)
        self.next_offset += 1
        assert self.tree.insert(size, block) is True
        self.model.insert(size, block)
        self.insertions += 1

    @precondition(lambda self: self.model.sizes)
    @rule(data=st.data())
    def delete_stored(self, data):
        size = data.draw(st.sampled_from(list(self.model.sizes)))
        index = data.draw(st.integers(0, len(self.model.chains[size]) - 1))
        block = self.model.chains[size][index]
        # An equal record, not the stored object: removal is by ==.
        assert self.tree.delete(size, Blockrec(block.offset, block.size)) is True
        self.model.take(size, index)
        self.deletions += 1

    @rule(size=sizes)
    def delete_absent(self, size):
        assert self.tree.delete(size, Blockrec(-1, size)) is False

    @rule(size=sizes)
    def remove_ge(self, size):
        expected = self.model.remove_ge(size)
        if expected[0] is not None:
            self.deletions += 1
        assert self.tree.remove_ge(size) == expected

    @rule(size=sizes)
    def find_best_fit(self, size):
        self.searches += 1
        assert self.tree.find_best_fit(size) == self.model.find_best_fit(size)

    @rule(size=sizes)
    def find_all_exact(self, size):
        self.searches += 1
        assert self.tree.find_all_exact(size) == self.model.find_all_exact(size)

    @rule()
    def clear(self):
        self.tree.clear()
        self.model.clear()
        self.insertions = self.deletions = self.searches = 0

    @invariant()
    def same_contents_and_balanced(self):
        count = len(self.model)
        assert len(self.tree) == self.tree.size() == count
        assert bool(self.tree) == (count > 0)
        dist = self.tree.get_size_distribution()
        assert dist == self.model.size_distribution()
        stats = self.tree.get_stats()
        assert stats["total_blocks"] == stats["node_count"] == count
        assert stats["total_insertions"] == self.insertions
        assert stats["total_deletions"] == self.deletions
        assert stats["total_searches"] == self.searches
        assert stats["height"] <= 2 * math.log2(len(dist) + 1)


TreeAgainstModel.TestCase.settings = settings(max_examples=150, stateful_step_count=60)
test_tree_against_model = TreeAgainstModel.TestCase
