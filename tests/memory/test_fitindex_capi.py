"""The tree's native operation table, read through ctypes as another extension would.

The table also gives the tests a view of the nodes themselves, so the red-black
rules (not only the height bound) are checked after random work.
"""

from __future__ import annotations

import ctypes
import sys

from hypothesis import given, settings
from hypothesis import strategies as st

from velmora.memory import fitindex
from velmora.memory.fitindex import FastRedBlackTree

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
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get(fitindex._C_API, b"velmora.memory.fitindex._C_API")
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
