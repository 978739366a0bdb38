// velmora.memory.fitindex: a red-black index of free blocks by size, with same-size chains.
#include "pyglue/pyglue.hpp"
#include "velmora/fitindex.h"
#include "velmora/syncore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define FITINDEX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FITINDEX_ASAN 1
#endif
#endif
#ifdef FITINDEX_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using pyglue::Ref;
using pyglue::intern;
using pyglue::Section;
using RBNode = VelmoraFitindex_RBNode;

constexpr int kRed = VELMORA_FITINDEX_RB_RED;
constexpr int kBlack = VELMORA_FITINDEX_RB_BLACK;

static_assert(sizeof(RBNode) == 64, "a node fills exactly one cache line");

// Only when the write lock is not honoured can the tree change under a method
// that holds it. Such a method looks again, but not for ever: remove_ge()
// falls back to searching with the interpreter lock held, delete() gives up.
constexpr int kLockFreeSearches = 3;
constexpr int kDeleteRestarts = 16;

// ===========================================================================
// Native records

/// The operation counters reported by get_stats(). They are only ever read
/// and written with the interpreter lock held, so plain integers suffice;
/// the dictionary is built when asked for, in the order of the fields.
struct TreeStats {
    int64_t total_blocks;
    int64_t total_insertions;
    int64_t total_deletions;
    int64_t total_searches;
    int64_t bucket_hits;
    int64_t tree_hits;
    int64_t operation_count;
    bool has_breaker_trips;  // "circuit_breaker_trips" exists only after reset_circuit_breaker()
    int64_t circuit_breaker_trips;
};

/// One size's entry in the size table: its tree node and the blocks of that
/// size that came after the front one.
struct SizeSlot {
    uint64_t size;
    RBNode *node;      // null: the slot is free
    PyObject **chain;  // later blocks, oldest first, so the newest moves up next; null when cap is 0
    uint32_t len;
    uint32_t cap;
};
static_assert(sizeof(SizeSlot) == 32, "two slots to a cache line");

/// The size table: open addressing with linear probing, at most three
/// quarters full. It finds a size's node without a walk down the tree, and
/// it is where a size's later blocks are kept: filing a block of a size that
/// is present reads one slot and writes the end of one array, and leaves the
/// node alone. Every node the tree makes is filed; a node that a native
/// caller attached itself has no slot until a second block of its size
/// arrives, and no later blocks until then.
struct SizeIndex {
    SizeSlot *slots;  // null when nothing is filed yet
    size_t mask;      // capacity - 1 (capacity a power of two)
    size_t used;
};

/// A size's later blocks, taken out of the table.
struct Chain {
    PyObject **blocks = nullptr;
    uint32_t len = 0;
};

/// One allocation of nodes. The header sits in front; the nodes start at the
/// first 64-byte boundary after it.
struct NodeSlab {
    NodeSlab *next;  // the slab made before this one
    RBNode *nodes;
    uint32_t capacity;
    uint32_t used;  // nodes handed out from the unused tail so far
};

/// Where a tree's nodes come from. A freed node goes on the free list
/// (linked through its parent field) and is handed out again; the slabs
/// themselves are given back when no node is in use any more (all but the
/// first, smallest one) and on clear() and destruction. Node addresses therefore never move, and a node's memory
/// stays readable as long as its tree's slabs are kept: the lock-free search
/// relies on both.
struct NodePool {
    NodeSlab *slabs;  // newest first
    RBNode *free_list;
    uint64_t live;    // nodes handed out and not returned
    uint32_t next_capacity;
};

constexpr uint32_t kFirstSlab = 8;
constexpr uint32_t kLargestSlab = 1024;  // 64 KiB of nodes

struct FitindexState;

struct Tree {
    PyObject_HEAD
    RBNode *root;
    uint64_t node_count;  // blocks stored, front and chained
    SizeIndex index;
    NodePool pool;
    // Walks over a detached subtree that return its nodes to the pool one by
    // one while the blocks' destructors run (which may use the tree): while
    // one is under way the slabs must stay, so nothing gives them back.
    uint32_t pool_walkers;
    PyObject *write_lock;
    uint64_t read_lock_acquisitions;
    uint32_t sample_rate;
    PyObject *operation_counter;  // null unless using_atomic
    PyObject *sampled_counter;
    bool using_atomic;
    // The last insert count seen and its remainder by sample_rate: the next
    // count's remainder follows without a division.
    bool sample_phase_known;
    uint32_t sample_phase;
    uint64_t sample_last_op;
    PyObject *stats_lock;
    pyglue::OwnerMark stats_lock_owner;
    TreeStats stats;
    // Thread that holds write_lock inside one of this tree's methods. A
    // block's __eq__ runs under the lock; if it calls back into the tree the
    // call fails instead of waiting forever on a lock its own thread holds.
    pyglue::OwnerMark lock_owner;
    // Advanced by every change of the stored nodes, chains included. Whoever
    // looked at the nodes and then let Python code or other threads run
    // (delete() comparing blocks, remove_ge() searching without the
    // interpreter lock) compares it afterwards and looks again rather than
    // follow stale pointers.
    uint64_t generation;
    // The threads walking the nodes without the interpreter lock. Nodes,
    // chains, the pool and the size index are only changed once none is,
    // whatever happens to write_lock (a Python object: it may be released
    // behind a method's back, or be a lock that does not exclude at all when
    // `threading` was replaced).
    pyglue::ReaderGate readers;
    // The state of the module whose type made the tree (the tree keeps its
    // type, and so that module, alive).
    FitindexState *st;
};

inline Tree *as_tree(PyObject *self) noexcept { return reinterpret_cast<Tree *>(self); }

// ===========================================================================
// Node pool

// Under AddressSanitizer a node on the free list or not yet handed out is
// poisoned (the free list's link excepted), so a stale pointer into a pool
// is caught as it would be for freed heap memory.
inline void poison_node(RBNode *n) noexcept {
#ifdef FITINDEX_ASAN
    ASAN_POISON_MEMORY_REGION(&n->left, sizeof(RBNode) - offsetof(RBNode, left));
#else
    (void)n;
#endif
}
inline void unpoison_nodes(RBNode *n, size_t count) noexcept {
#ifdef FITINDEX_ASAN
    ASAN_UNPOISON_MEMORY_REGION(n, count * sizeof(RBNode));
#else
    (void)n;
    (void)count;
#endif
}
inline void poison_nodes(RBNode *n, size_t count) noexcept {
#ifdef FITINDEX_ASAN
    ASAN_POISON_MEMORY_REGION(n, count * sizeof(RBNode));
#else
    (void)n;
    (void)count;
#endif
}

void free_slab(NodeSlab *s) noexcept {
    unpoison_nodes(s->nodes, s->capacity);
    PyMem_RawFree(s);
}

NodeSlab *new_slab(uint32_t capacity) noexcept {
    constexpr size_t kLine = sizeof(RBNode);
    size_t bytes = sizeof(NodeSlab) + (kLine - 1) + (size_t)capacity * sizeof(RBNode);
    auto *raw = static_cast<char *>(PyMem_RawMalloc(bytes));
    if (raw == nullptr) return nullptr;
    auto *s = reinterpret_cast<NodeSlab *>(raw);
    uintptr_t first = reinterpret_cast<uintptr_t>(raw + sizeof(NodeSlab));
    first = (first + kLine - 1) & ~uintptr_t{kLine - 1};
    s->nodes = reinterpret_cast<RBNode *>(first);
    s->capacity = capacity;
    s->used = 0;
    poison_nodes(s->nodes, capacity);
    return s;
}

/// A node's memory, or null when no slab could be made (nothing is set then).
RBNode *pool_take(NodePool &p) noexcept {
    RBNode *n = p.free_list;
    if (n != nullptr) {
        p.free_list = n->parent;
        unpoison_nodes(n, 1);
    } else {
        NodeSlab *s = p.slabs;
        if (s == nullptr || s->used == s->capacity) {
            uint32_t capacity = p.next_capacity < kFirstSlab ? kFirstSlab : p.next_capacity;
            s = new_slab(capacity);
            if (s == nullptr) return nullptr;
            s->next = p.slabs;
            p.slabs = s;
            p.next_capacity = capacity < kLargestSlab ? capacity * 2 : kLargestSlab;
        }
        n = &s->nodes[s->used++];
        unpoison_nodes(n, 1);
    }
    p.live += 1;
    return n;
}

/// Give every slab back. Only for a pool that no tree uses any more.
void pool_release(NodePool &p) noexcept {
    for (NodeSlab *s = p.slabs; s != nullptr;) {
        NodeSlab *next = s->next;
        free_slab(s);
        s = next;
    }
    p = NodePool{};
}

/// Return a node. Once none is in use, the slabs go back too, all but the
/// first (smallest) one, so that a tree that fills and empties again and
/// again does not allocate every time.
void pool_put(Tree *t, RBNode *n) noexcept {
    NodePool &p = t->pool;
    n->parent = p.free_list;
    p.free_list = n;
    poison_node(n);
    p.live -= 1;
    if (p.live != 0 || t->pool_walkers != 0 || p.slabs == nullptr || p.slabs->next == nullptr) return;
    NodeSlab *first = p.slabs;
    while (first->next != nullptr) {
        NodeSlab *next = first->next;
        free_slab(first);
        first = next;
    }
    first->used = 0;
    poison_nodes(first->nodes, first->capacity);
    p.slabs = first;
    p.free_list = nullptr;
    p.next_capacity = first->capacity * 2;
}

// ===========================================================================
// The size table and the same-size chains

inline size_t home_slot(uint64_t size, size_t mask) noexcept {
    uint64_t h = size * 0x9E3779B97F4A7C15ull;  // sizes are often multiples of 8 or 16: mix the high bits in
    return (size_t)(h ^ (h >> 29)) & mask;
}

SizeSlot *slot_find(const SizeIndex &ix, uint64_t size) noexcept {
    if (ix.slots == nullptr) return nullptr;
    for (size_t i = home_slot(size, ix.mask);; i = (i + 1) & ix.mask) {
        SizeSlot *s = &ix.slots[i];
        if (s->node == nullptr) return nullptr;
        if (s->size == size) return s;
    }
}

SizeSlot *slot_place(SizeIndex &ix, const SizeSlot &entry) noexcept {
    size_t i = home_slot(entry.size, ix.mask);
    while (ix.slots[i].node != nullptr) i = (i + 1) & ix.mask;
    ix.slots[i] = entry;
    ix.used += 1;
    return &ix.slots[i];
}

constexpr size_t kSmallestTable = 16;

/// Move every slot into a table of `capacity` slots; false (nothing moved)
/// when it cannot be made.
bool index_resize(SizeIndex &ix, size_t capacity) noexcept {
    auto *slots = static_cast<SizeSlot *>(PyMem_RawCalloc(capacity, sizeof(SizeSlot)));
    if (slots == nullptr) return false;
    SizeIndex moved{slots, capacity - 1, 0};
    size_t old_capacity = ix.slots == nullptr ? 0 : ix.mask + 1;
    for (size_t i = 0; i < old_capacity; ++i)
        if (ix.slots[i].node != nullptr) slot_place(moved, ix.slots[i]);
    PyMem_RawFree(ix.slots);
    ix = moved;
    return true;
}

/// Room for one more slot; false when the table would have to grow and
/// cannot. Growing moves every slot.
bool index_reserve(SizeIndex &ix) noexcept {
    size_t capacity = ix.slots == nullptr ? 0 : ix.mask + 1;
    if ((ix.used + 1) * 4 <= capacity * 3) return true;
    return index_resize(ix, capacity == 0 ? kSmallestTable : capacity * 2);
}

/// File `node` with no later blocks; index_reserve() made room.
SizeSlot *slot_add(SizeIndex &ix, RBNode *node) noexcept {
    return slot_place(ix, SizeSlot{node->size, node, nullptr, 0, 0});
}

/// Empty slot `s`, shifting later members of its probe run back so that no
/// lookup stops early at the hole.
void slot_remove(SizeIndex &ix, SizeSlot *s) noexcept {
    size_t i = (size_t)(s - ix.slots);
    for (size_t j = (i + 1) & ix.mask; ix.slots[j].node != nullptr; j = (j + 1) & ix.mask) {
        size_t home = home_slot(ix.slots[j].size, ix.mask);
        // The entry at j may fill the hole at i unless its home lies
        // cyclically in (i, j].
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!stays) {
            ix.slots[i] = ix.slots[j];
            i = j;
        }
    }
    ix.slots[i] = SizeSlot{};
    ix.used -= 1;
    // A table an eighth full gives half of itself back (when it can), so
    // an emptied tree does not keep the table of its largest day.
    size_t capacity = ix.mask + 1;
    if (capacity > kSmallestTable && ix.used * 8 < capacity) index_resize(ix, capacity / 2);
}

/// The slot of tree node `node`, or null when it has none.
inline SizeSlot *slot_of(const SizeIndex &ix, const RBNode *node) noexcept {
    SizeSlot *s = slot_find(ix, node->size);
    return s != nullptr && s->node == node ? s : nullptr;
}

/// Take `node`'s slot out of the table, handing its later blocks to the caller.
Chain unfile(SizeIndex &ix, const RBNode *node) noexcept {
    SizeSlot *s = slot_of(ix, node);
    if (s == nullptr) return {};
    Chain c{s->chain, s->len};
    slot_remove(ix, s);
    return c;
}

constexpr uint32_t kChainMax = UINT32_MAX;

/// Room for one more later block: the array starts at 8 and doubles, so a
/// long chain is copied a logarithmic number of times. False when memory or
/// the count runs out; the chain is unchanged then.
bool chain_reserve(SizeSlot *s) noexcept {
    if (s->len < s->cap) return true;
    if (s->cap == kChainMax) return false;
    uint64_t cap = s->cap < 8 ? 8 : (uint64_t)s->cap * 2;
    if (cap > kChainMax) cap = kChainMax;
    auto *grown = static_cast<PyObject **>(PyMem_RawRealloc(s->chain, cap * sizeof(PyObject *)));
    if (grown == nullptr) return false;
    s->chain = grown;
    s->cap = (uint32_t)cap;
    return true;
}

/// After a later block left: an empty chain frees its array, a mostly empty
/// one gives half of it back.
void chain_shrink(SizeSlot *s) noexcept {
    if (s->len == 0) {
        PyMem_RawFree(s->chain);
        s->chain = nullptr;
        s->cap = 0;
    } else if (s->cap > 8 && s->len <= s->cap / 4) {
        uint32_t cap = s->cap / 2;
        auto *smaller = static_cast<PyObject **>(PyMem_RawRealloc(s->chain, (size_t)cap * sizeof(PyObject *)));
        if (smaller != nullptr) {  // otherwise the larger array simply stays
            s->chain = smaller;
            s->cap = cap;
        }
    }
}

/// Release blocks no tree holds any more, and their array. Each release may
/// run arbitrary code.
void release_chain(Chain c) noexcept {
    if (c.blocks == nullptr) return;
    for (uint32_t i = c.len; i-- > 0;) Py_DECREF(c.blocks[i]);
    PyMem_RawFree(c.blocks);
}

/// Release the later blocks of every slot of a table no tree uses any more,
/// and the table.
void release_index(SizeIndex &ix) noexcept {
    size_t capacity = ix.slots == nullptr ? 0 : ix.mask + 1;
    for (size_t i = 0; i < capacity; ++i)
        if (ix.slots[i].node != nullptr) release_chain(Chain{ix.slots[i].chain, ix.slots[i].len});
    PyMem_RawFree(ix.slots);
    ix = SizeIndex{};
}

// A node's reserved words carry its later blocks while a detached subtree is
// released (the slot they came from is gone by then).
inline void stash_chain(RBNode *n, Chain c) noexcept {
    n->reserved[0] = c.blocks;
    n->reserved[1] = (void *)(uintptr_t)c.len;
}
inline Chain stashed_chain(RBNode *n) noexcept {
    return Chain{static_cast<PyObject **>(n->reserved[0]), (uint32_t)(uintptr_t)n->reserved[1]};
}

// ===========================================================================
// The tree algorithms (native nodes only; callers hold the write lock)

inline bool is_red(const RBNode *n) noexcept { return n != nullptr && n->color == kRed; }
inline bool is_black(const RBNode *n) noexcept { return n == nullptr || n->color == kBlack; }

RBNode *allocate_node(Tree *t, uint64_t size, PyObject *block) noexcept {
    RBNode *n = pool_take(t->pool);
    if (n == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate RB node");
        return nullptr;
    }
    n->parent = n->left = n->right = nullptr;
    n->color = kRed;
    n->size = size;
    n->block_obj = Py_NewRef(block);
    n->reserved[0] = n->reserved[1] = nullptr;
    return n;
}

/// Release a detached subtree's blocks and return its nodes to the tree's
/// pool, children before parents: a node goes back (and may be handed out
/// again by code that a block's destructor runs) only once nothing more is
/// read from it. The slabs are kept meanwhile (pool_walkers). Later blocks
/// travel in the nodes' reserved words.
void free_subtree_to_pool(Tree *t, RBNode *node) noexcept {
    if (node == nullptr) return;
    free_subtree_to_pool(t, node->left);
    free_subtree_to_pool(t, node->right);
    PyObject *front = node->block_obj;
    Chain chain = stashed_chain(node);
    t->readers.wait_for_no_readers();
    pool_put(t, node);
    Py_XDECREF(front);
    release_chain(chain);
}

/// Release the front blocks of a subtree whose pool no tree uses any more;
/// the nodes themselves go with their slabs afterwards.
void release_detached(RBNode *node) noexcept {
    while (node != nullptr) {
        release_detached(node->left);
        Py_XDECREF(node->block_obj);
        node = node->right;
    }
}

// The repairs below are written once, for a node on either side of its
// parent: `side` names that side and `other` the opposite one.
constexpr int kLeft = 0, kRight = 1;

inline RBNode *&child(RBNode *n, int side) noexcept { return side == kLeft ? n->left : n->right; }

/// Rotates x down towards `side`: its child on the other side takes its place.
void rotate(Tree *t, RBNode *x, int side) noexcept {
    const int other = 1 - side;
    RBNode *y = child(x, other);
    child(x, other) = child(y, side);
    if (child(y, side) != nullptr) child(y, side)->parent = x;
    y->parent = x->parent;
    if (x->parent == nullptr) t->root = y;
    else if (x == x->parent->left) x->parent->left = y;
    else x->parent->right = y;
    child(y, side) = x;
    x->parent = y;
}

void fixup_insert(Tree *t, RBNode *z) noexcept {
    while (is_red(z->parent)) {
        RBNode *p = z->parent;
        RBNode *g = p->parent;  // a red node is never the root, so g exists
        const int side = p == g->left ? kLeft : kRight;
        const int other = 1 - side;
        RBNode *uncle = child(g, other);
        if (is_red(uncle)) {
            p->color = kBlack;
            uncle->color = kBlack;
            g->color = kRed;
            z = g;
            continue;
        }
        if (z == child(p, other)) {
            z = p;
            rotate(t, z, side);
            p = z->parent;
        }
        p->color = kBlack;
        g->color = kRed;
        rotate(t, g, other);
    }
    t->root->color = kBlack;
}

RBNode *find_node(const Tree *t, uint64_t size) noexcept {
    if (SizeSlot *hit = slot_find(t->index, size)) return hit->node;
    RBNode *n = t->root;
    while (n != nullptr && n->size != size) n = size < n->size ? n->left : n->right;
    return n;
}

/// The node of the smallest size >= `size`. Touches no Python object, so
/// remove_ge() runs it with the interpreter lock released.
RBNode *find_best_fit_node(const Tree *t, uint64_t size) noexcept {
    RBNode *n = t->root;
    RBNode *best = nullptr;
    while (n != nullptr) {
        if (n->size < size) {
            n = n->right;
        } else {
            best = n;  // every later candidate lies to the left, so it is smaller
            n = n->left;
        }
    }
    return best;
}

RBNode *minimum(RBNode *n) noexcept {
    while (n->left != nullptr) n = n->left;
    return n;
}

void transplant(Tree *t, RBNode *u, RBNode *v) noexcept {
    if (u->parent == nullptr) t->root = v;
    else if (u == u->parent->left) u->parent->left = v;
    else u->parent->right = v;
    if (v != nullptr) v->parent = u->parent;
}

/// Deletion repair. `x` carries an extra black and may be null (a removed
/// black leaf leaves an empty slot), so its parent is passed alongside: the
/// repair must run in that case too or the black heights on that side drift.
void fixup_delete(Tree *t, RBNode *x, RBNode *xp) noexcept {
    while (x != t->root && is_black(x)) {
        const int side = x == xp->left ? kLeft : kRight;
        const int other = 1 - side;
        // The slot of x lacks one black, so its sibling subtree holds at
        // least one black node: w is never null here.
        RBNode *w = child(xp, other);
        if (is_red(w)) {
            w->color = kBlack;
            xp->color = kRed;
            rotate(t, xp, side);
            w = child(xp, other);
        }
        if (is_black(child(w, side)) && is_black(child(w, other))) {
            w->color = kRed;
            x = xp;
            xp = x->parent;
        } else {
            if (is_black(child(w, other))) {
                child(w, side)->color = kBlack;
                w->color = kRed;
                rotate(t, w, other);
                w = child(xp, other);
            }
            w->color = xp->color;
            xp->color = kBlack;
            child(w, other)->color = kBlack;
            rotate(t, xp, side);
            x = t->root;
            xp = nullptr;
        }
    }
    if (x != nullptr) x->color = kBlack;
}

/// Take the tree node `z` out of the tree and rebalance. Its slot and the
/// node itself are left to the caller.
void unlink_node(Tree *t, RBNode *z) noexcept {
    RBNode *x;
    RBNode *xp;
    int removed_color = z->color;
    if (z->left == nullptr) {
        x = z->right;
        xp = z->parent;
        transplant(t, z, z->right);
    } else if (z->right == nullptr) {
        x = z->left;
        xp = z->parent;
        transplant(t, z, z->left);
    } else {
        RBNode *y = minimum(z->right);
        removed_color = y->color;
        x = y->right;
        if (y->parent == z) {
            xp = y;
        } else {
            xp = y->parent;
            transplant(t, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(t, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->color = z->color;
    }
    if (removed_color == kBlack) fixup_delete(t, x, xp);
    z->parent = z->left = z->right = nullptr;
}

/// File a new node: after the tree node of its size when there is one (no
/// rebalancing for repeated sizes), else as a new leaf.

/// Hang `node` (fresh from the pool) under `parent` (null: as the root) and
/// rebalance.
void link_leaf(Tree *t, RBNode *node, RBNode *parent) noexcept {
    node->parent = parent;
    if (parent == nullptr) {
        t->root = node;
        node->color = kBlack;
    } else {
        if (node->size < parent->size) parent->left = node;
        else parent->right = node;
        fixup_insert(t, node);
    }
}

inline bool raise_no_room() noexcept {
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate RB node");
    return false;
}

/// File `block` under `size`: at the end of the chain of that size when the
/// size is present (no rebalancing for repeated sizes), else in a new leaf.
/// False with MemoryError set when no room could be made; nothing changed then.
bool attach_block(Tree *t, uint64_t size, PyObject *block) noexcept {
    SizeIndex &ix = t->index;
    SizeSlot *s = slot_find(ix, size);
    if (s == nullptr) {
        RBNode *parent = nullptr;
        RBNode *cur = t->root;
        while (cur != nullptr && cur->size != size) {
            parent = cur;
            cur = size < cur->size ? cur->left : cur->right;
        }
        if (!index_reserve(ix)) return raise_no_room();
        if (cur == nullptr) {
            RBNode *node = allocate_node(t, size, block);
            if (node == nullptr) return false;
            link_leaf(t, node, parent);
            slot_add(ix, node);
            return true;
        }
        s = slot_add(ix, cur);  // a node that a native caller attached
    }
    // The first block of a size stays in front; later ones are appended, so
    // the newest is last in the array and is the next to move up.
    if (!chain_reserve(s)) return raise_no_room();
    s->chain[s->len++] = Py_NewRef(block);
    return true;
}

/// Remove the front block of tree node `node` and return the reference the
/// tree held. The newest later block moves up into the front, so the tree
/// shape only changes when the size's last block goes.
PyObject *take_front_block(Tree *t, RBNode *node) noexcept {
    PyObject *block = node->block_obj;
    SizeSlot *s = slot_of(t->index, node);
    if (s != nullptr && s->len != 0) {
        node->block_obj = s->chain[--s->len];
        chain_shrink(s);
    } else {
        if (s != nullptr) {
            PyMem_RawFree(s->chain);
            slot_remove(t->index, s);
        }
        unlink_node(t, node);
        pool_put(t, node);
    }
    t->generation += 1;
    return block;
}

/// Remove later block i of slot `s`, keeping the others in order, and
/// return the reference the tree held.
PyObject *take_chained_block(Tree *t, SizeSlot *s, uint32_t i) noexcept {
    PyObject *block = s->chain[i];
    std::memmove(&s->chain[i], &s->chain[i + 1], (size_t)(s->len - i - 1) * sizeof(PyObject *));
    s->len -= 1;
    chain_shrink(s);
    t->generation += 1;
    return block;
}

int compute_height(const RBNode *n) noexcept {
    if (n == nullptr) return 0;
    int l = compute_height(n->left);
    int r = compute_height(n->right);
    return 1 + (l > r ? l : r);
}

inline uint64_t count_same_size(const Tree *t, const RBNode *n) noexcept {
    SizeSlot *s = slot_of(t->index, n);
    return 1 + (s != nullptr ? (uint64_t)s->len : 0);
}

int collect_distribution(const Tree *t, const RBNode *n, PyObject *dist) noexcept {
    for (; n != nullptr; n = n->right) {
        Ref key = Ref::steal(PyLong_FromUnsignedLongLong(n->size));
        Ref value = key ? Ref::steal(PyLong_FromUnsignedLongLong(count_same_size(t, n))) : Ref();
        if (!value || PyDict_SetItem(dist, key.get(), value.get()) < 0) return -1;
        if (collect_distribution(t, n->left, dist) < 0) return -1;
    }
    return 0;
}

void record_removal(Tree *t) noexcept {
    t->node_count -= 1;
    t->stats.total_blocks -= 1;
    t->stats.total_deletions += 1;
}

void reset_stats(TreeStats *s) noexcept { *s = TreeStats{}; }

/// Everything a tree held, taken out of it in one step (clear(), the
/// collector, destruction) and released afterwards, when the blocks'
/// destructors may run and use the tree again.
struct Detached {
    RBNode *root = nullptr;
    SizeIndex index{};       // the later blocks
    NodePool pool{};         // the slabs of root's nodes, when they could be taken along
    bool into_pool = false;  // otherwise: the nodes go back to the tree's pool one by one
};

/// Take every node out of `t`. The caller has let lock-free searches end.
Detached detach_all(Tree *t) noexcept {
    Detached d;
    d.root = t->root;
    t->root = nullptr;
    d.index = t->index;
    t->index = SizeIndex{};
    t->node_count = 0;
    t->generation += 1;
    if (t->pool_walkers == 0) {
        d.pool = t->pool;
        t->pool = NodePool{};
    } else {
        d.into_pool = true;
    }
    return d;
}

/// Release what detach_all() took out. Blocks' destructors may run code that
/// uses the tree: it finds an empty tree with a table and a pool of its own.
void release_all(Tree *t, Detached &d) noexcept {
    release_index(d.index);
    if (d.into_pool) {
        t->pool_walkers += 1;
        free_subtree_to_pool(t, d.root);
        t->pool_walkers -= 1;
    } else {
        release_detached(d.root);
        pool_release(d.pool);
    }
    d = Detached{};
}

// ===========================================================================
// Module state

/// The sampling counters' module and its native table, when it loaded: a
/// counter of exactly its AtomicCounter type is then stepped natively (same
/// result as increment()/load(), without a method call). The module
/// reference keeps the table, which lives in its state, alive.
struct CounterTable {
    PyObject *module;
    const VelmoraSyncore_CAPI *api;

    int traverse(visitproc visit, void *arg) noexcept {
        Py_VISIT(module);
        return 0;
    }
    void clear() noexcept {
        api = nullptr;
        Py_CLEAR(module);
    }
};

struct FitindexState {
    PyTypeObject *tree_type;
    pyglue::LockMethods locks;
    pyglue::ForkEpoch fork;
    CounterTable syncore;
    PyObject *str_increment;
    PyObject *str_load;
    // get_stats() keys, in their order.
    PyObject *key_stats[7];
    PyObject *key_breaker_trips;
    PyObject *key_node_count;
    PyObject *key_height;
    PyObject *key_sampled;
    PyObject *key_is_valid;
    VelmoraFitindex_CAPI capi;

    template <class V>
    void refs(V &&v) {
        v(tree_type);
        v(syncore);
        v(locks);
        v(str_increment);
        v(str_load);
        v(key_stats);
        v(key_breaker_trips);
        v(key_node_count);
        v(key_height);
        v(key_sampled);
        v(key_is_valid);
    }
};

extern PyModuleDef module_def;

FitindexState *get_state(PyObject *module) { return pyglue::state_of<FitindexState>(module); }
FitindexState *state_of_type(PyTypeObject *cls) { return pyglue::state_of_type<FitindexState>(cls); }

constexpr const char *kStatsKeys[7] = {"total_blocks", "total_insertions", "total_deletions", "total_searches",
                                       "bucket_hits",  "tree_hits",        "operation_count"};

// ===========================================================================
// Holding the write lock from a method

constexpr char kTreeReentry[] =
    "FastRedBlackTree was called back while this thread holds its lock (from a block's __eq__)";

/// Holds the tree's write lock for a scope. The lock orders the tree's
/// methods; it does not protect node memory (the readers gate does, which is
/// why a native section skips the lock only while no search walks the nodes).
pyglue::HeldLock tree_lock(FitindexState *st, Tree *t, Section section = Section::calls_python) noexcept {
    return {st->locks, t->write_lock, t->lock_owner, kTreeReentry, section, &t->readers};
}

// ===========================================================================
// Argument conversion

enum class SizeArg { ok, negative, error };

/// 1 when the int `i` is negative, 0 when not, -1 with the error set.
int is_negative(PyObject *i) noexcept {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    return overflow < 0 || (overflow == 0 && v < 0);
}

/// A `size: int` argument: an int, or another number through int(). A
/// negative value is reported as such (each method answers it its own way)
/// with the converted int in `*negative`; 2**64 or more raises OverflowError.
SizeArg parse_size(PyObject *o, uint64_t *out, Ref *negative = nullptr) noexcept {
    long long v;
    if (pyglue::small_int(o, &v)) {
        if (v >= 0) {
            *out = (uint64_t)v;
            return SizeArg::ok;
        }
        if (negative != nullptr) *negative = Ref::borrow(o);
        return SizeArg::negative;
    }
    Ref i = pyglue::int_param(o, "size");
    if (!i) return SizeArg::error;
    int below_zero = is_negative(i.get());
    if (below_zero < 0) return SizeArg::error;
    if (below_zero) {
        if (negative != nullptr) *negative = std::move(i);
        return SizeArg::negative;
    }
    return pyglue::as_uint64(i.get(), out) ? SizeArg::ok : SizeArg::error;
}

void raise_invalid_size(PyObject *size) noexcept {
    PyErr_Format(PyExc_ValueError, "Invalid size: %S", size);
}

/// The collector clears a module's state only once nothing can reach the
/// module any more. Should one of its trees be used all the same, the names
/// that went with the state are gone: the call is refused instead of made
/// with a null name.
bool refuse_cleared(const FitindexState *st) noexcept {
    if (st->key_is_valid != nullptr) [[likely]]
        return false;
    PyErr_SetString(PyExc_RuntimeError, "FastRedBlackTree used after its module was cleared");
    return true;
}

/// counter.<name>() through the counter's own Python interface.
Ref call_counter(FitindexState *st, PyObject *counter, PyObject *name) noexcept {
    if (refuse_cleared(st)) return {};
    return pyglue::call_method(counter, name);
}

/// The native operations for `counter` when it is exactly the AtomicCounter
/// type whose table was loaded (a subclass may override the methods).
inline const VelmoraSyncore_AtomicCounterOps *native_counter(FitindexState *st, PyObject *counter) noexcept {
    const VelmoraSyncore_CAPI *api = st->syncore.api;
    return api != nullptr && Py_IS_TYPE(counter, api->AtomicCounter_Type) ? api->AtomicCounter_ops : nullptr;
}

/// counter.increment(); the new value as an int.
Ref counter_increment(FitindexState *st, PyObject *counter) noexcept {
    if (auto *ops = native_counter(st, counter)) return Ref::steal(PyLong_FromLongLong(ops->_c_increment(counter, 1)));
    return call_counter(st, counter, st->str_increment);
}

/// counter.load() as an int.
Ref counter_load(FitindexState *st, PyObject *counter) noexcept {
    if (auto *ops = native_counter(st, counter)) return Ref::steal(PyLong_FromLongLong(ops->_c_load(counter)));
    return call_counter(st, counter, st->str_load);
}

/// Whether the insert count `op` (what a counter's increment() returned)
/// falls on a sampling point: op % rate == 0.
int is_sampling_point(PyObject *op, uint32_t rate) noexcept {
    if (PyLong_Check(op)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(op, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        if (overflow == 0) return v % (long long)rate == 0;
    }
    Ref r = Ref::steal(PyLong_FromUnsignedLong(rate));
    Ref rem = r ? Ref::steal(PyNumber_Remainder(op, r.get())) : Ref();
    Ref zero = rem ? Ref::steal(PyLong_FromLong(0)) : Ref();
    return zero ? PyObject_RichCompareBool(rem.get(), zero.get(), Py_EQ) : -1;
}

/// AtomicCounter(0) through the module's own `AtomicCounter` global.
Ref new_atomic_counter(PyObject *module) noexcept {
    Ref cls = pyglue::module_global(module, "AtomicCounter");
    if (!cls) return {};
    Ref zero = Ref::steal(PyLong_FromLong(0));
    return zero ? Ref::steal(PyObject_CallOneArg(cls.get(), zero.get())) : Ref();
}

// ===========================================================================
// FastRedBlackTree: operations on converted values

/// Whether the insert count `op` falls on a sampling point (op % rate == 0).
inline bool sampling_point(Tree *t, int64_t op) noexcept {
    uint32_t rate = t->sample_rate;
    if (rate == 0) return false;
    uint32_t phase;
    if (t->sample_phase_known && (uint64_t)op == t->sample_last_op + 1) {
        phase = t->sample_phase + 1 == rate ? 0 : t->sample_phase + 1;
    } else {
        int64_t r = op % (int64_t)rate;
        phase = (uint32_t)(r < 0 ? r + (int64_t)rate : r);
        t->sample_phase_known = true;
    }
    t->sample_phase = phase;
    t->sample_last_op = (uint64_t)op;
    return phase == 0;
}

/// Start of the lookup that an insert makes once it holds the lock: the
/// table's slot for `size` is fetched while the call does its other work.
inline void prefetch_slot(const Tree *t, uint64_t size) noexcept {
    const SizeIndex &ix = t->index;
    if (ix.slots != nullptr) __builtin_prefetch(&ix.slots[home_slot(size, ix.mask)]);  // 32-byte slots: one line
}

PyObject *insert_impl(FitindexState *st, Tree *t, uint64_t size, PyObject *block) {
    prefetch_slot(t, size);
    bool sampled = false;
    if (t->using_atomic) {
        PyObject *counter = t->operation_counter;
        if (auto *ops = native_counter(st, counter)) {
            sampled = sampling_point(t, ops->_c_increment(counter, 1));
        } else {
            Ref keep = Ref::borrow(counter);  // clear() may swap it while increment() runs
            Ref op = call_counter(st, counter, st->str_increment);
            if (!op) return nullptr;
            if (t->sample_rate != 0) {
                int hit = is_sampling_point(op.get(), t->sample_rate);
                if (hit < 0) return nullptr;
                sampled = hit != 0;
            }
        }
    }
    Ref sampled_counter;
    {
        auto lock = tree_lock(st, t, Section::native_only);
        if (!lock.ok()) return nullptr;
        t->readers.wait_for_no_readers();  // the block finds its place afterwards
        if (!attach_block(t, size, block)) return nullptr;
        t->generation += 1;
        t->node_count += 1;
        t->stats.total_blocks += 1;
        t->stats.total_insertions += 1;
        t->stats.operation_count += 1;
        if (sampled && t->using_atomic) sampled_counter = Ref::borrow(t->sampled_counter);
    }
    // Counted after the lock is released: the counter is lock-free and the
    // tree has no reason to hold its lock across a call into other code.
    if (sampled_counter && !counter_increment(st, sampled_counter.get())) return nullptr;
    Py_RETURN_TRUE;
}

/// Compare a stored block with the argument: stored == given, as Python
/// evaluates it, holding the stored block alive for the call.
int blocks_equal(PyObject *stored, PyObject *given) noexcept {
    Ref keep = Ref::borrow(stored);
    Ref r = Ref::steal(PyObject_RichCompare(keep.get(), given, Py_EQ));
    return r ? pyglue::truth(r.get()) : -1;
}

PyObject *delete_impl(FitindexState *st, Tree *t, uint64_t size, PyObject *block) {
    Ref removed;  // released after the lock, so a destructor may use the tree
    {
        auto lock = tree_lock(st, t);
        if (!lock.ok()) return nullptr;
        int restarts = 0;
    search:
        RBNode *head = find_node(t, size);
        if (head == nullptr) Py_RETURN_FALSE;
        uint64_t generation = t->generation;
        // Each comparison runs Python code. While this method holds the write
        // lock nothing else changes the nodes; if the comparison let go of
        // the lock and the tree changed meanwhile, the node and its chain
        // array in hand may be stale, so the search starts over, a bounded
        // number of times.
        auto changed = [&]() -> int {
            t->readers.wait_for_no_readers();
            if (t->generation == generation) return 0;
            if (++restarts <= kDeleteRestarts) return 1;
            PyErr_SetString(PyExc_RuntimeError, "FastRedBlackTree changed while delete() compared blocks");
            return -1;
        };
        int eq = blocks_equal(head->block_obj, block);
        if (eq < 0) return nullptr;
        if (int c = changed()) {
            if (c < 0) return nullptr;
            goto search;
        }
        if (eq) {
            removed = Ref::steal(take_front_block(t, head));
        } else {
            // The later blocks in stored order: newest (the end of the
            // array) first. The slot stays where it is while the generation
            // does: every change of the table advances it.
            SizeSlot *slot = slot_of(t->index, head);
            uint32_t i = slot == nullptr ? 0 : slot->len;
            for (; i > 0; --i) {
                eq = blocks_equal(slot->chain[i - 1], block);
                if (eq < 0) return nullptr;
                if (int c = changed()) {
                    if (c < 0) return nullptr;
                    goto search;
                }
                if (eq) break;
            }
            if (i == 0) Py_RETURN_FALSE;
            removed = Ref::steal(take_chained_block(t, slot, i - 1));
        }
        record_removal(t);
    }
    Py_RETURN_TRUE;
}

PyObject *find_best_fit_impl(FitindexState *st, Tree *t, uint64_t size) {
    // A native section: the only reference taken is a new one to a block.
    auto lock = tree_lock(st, t, Section::native_only);
    if (!lock.ok()) return nullptr;
    t->read_lock_acquisitions += 1;
    RBNode *node = find_best_fit_node(t, size);
    t->stats.total_searches += 1;
    return Py_NewRef(node != nullptr ? node->block_obj : Py_None);
}

PyObject *find_all_exact_impl(FitindexState *st, Tree *t, uint64_t size) {
    auto lock = tree_lock(st, t);
    if (!lock.ok()) return nullptr;
    t->read_lock_acquisitions += 1;
    SizeSlot *slot = slot_find(t->index, size);
    RBNode *node = slot != nullptr ? slot->node : find_node(t, size);
    // Made at its final length: filling it runs no Python code, so the chain
    // cannot change while it is copied.
    Py_ssize_t n = node == nullptr ? 0 : 1 + (slot != nullptr ? (Py_ssize_t)slot->len : 0);
    PyObject *result = PyList_New(n);
    if (result == nullptr) return nullptr;
    if (node != nullptr) {
        PyObject **items = ((PyListObject *)result)->ob_item;
        items[0] = Py_NewRef(node->block_obj);
        for (Py_ssize_t k = 1; k < n; ++k) items[k] = Py_NewRef(slot->chain[n - 1 - k]);
    }
    t->stats.total_searches += 1;
    return result;
}

PyObject *remove_ge_impl(FitindexState *st, Tree *t, uint64_t size) {
    Ref block;
    uint64_t actual_size = 0;
    {
        auto lock = tree_lock(st, t);
        if (!lock.ok()) return nullptr;
        RBNode *node;
        for (int attempt = 1;; ++attempt) {
            uint64_t generation = t->generation;
            if (attempt <= kLockFreeSearches) {
                // Safe without the interpreter lock: a writer waits for no
                // readers before it changes nodes and runs no Python code
                // until the change ends, so this walk never meets a node
                // half changed or given back.
                t->readers.enter();
                PyThreadState *ts = PyEval_SaveThread();
                node = find_best_fit_node(t, size);
                t->readers.leave();  // before the interpreter lock: a writer may be waiting without it
                PyEval_RestoreThread(ts);
            } else {
                // Changed under every lock-free search so far (the write lock
                // is not being honoured): search holding the interpreter
                // lock, which nobody can change the nodes without.
                node = find_best_fit_node(t, size);
            }
            // Once the walk ended, a writer may have changed the nodes, and
            // the found node may be gone; every change advances the generation.
            if (t->generation != generation) continue;
            if (node == nullptr) break;
            // Another search may still be walking (the write lock did not
            // keep it out): it must end before the node is taken.
            if (t->readers.wait_for_no_readers() && t->generation != generation) continue;
            break;
        }
        if (node != nullptr) {
            actual_size = node->size;
            block = Ref::steal(take_front_block(t, node));
            record_removal(t);
        }
    }
    if (!block) return PyTuple_Pack(2, Py_None, Py_None);
    Ref size_obj = Ref::steal(PyLong_FromUnsignedLongLong(actual_size));
    if (!size_obj) return nullptr;
    return PyTuple_Pack(2, size_obj.get(), block.get());
}

PyObject *clear_impl(FitindexState *st, PyObject *module, Tree *t) {
    Ref fresh_ops, fresh_sampled;
    if (t->using_atomic) {
        // Made before anything is dropped, so a failure leaves the tree as it was.
        fresh_ops = new_atomic_counter(module);
        if (!fresh_ops) return nullptr;
        fresh_sampled = new_atomic_counter(module);
        if (!fresh_sampled) return nullptr;
    }
    Detached detached;
    Ref old_ops, old_sampled;
    {
        auto lock = tree_lock(st, t);
        if (!lock.ok()) return nullptr;
        t->readers.wait_for_no_readers();
        detached = detach_all(t);
        reset_stats(&t->stats);
        if (t->using_atomic) {
            old_ops = Ref::steal(t->operation_counter);
            old_sampled = Ref::steal(t->sampled_counter);
            t->operation_counter = fresh_ops.release();
            t->sampled_counter = fresh_sampled.release();
            t->sample_phase_known = false;
        }
    }
    // The nodes are out of reach of every other call now; their blocks are
    // released without the lock so that block destructors may use the tree.
    release_all(t, detached);
    Py_RETURN_NONE;
}

PyObject *get_size_distribution_impl(FitindexState *st, Tree *t) {
    Ref dist = Ref::steal(PyDict_New());
    if (!dist) return nullptr;
    auto lock = tree_lock(st, t);
    if (!lock.ok()) return nullptr;
    if (collect_distribution(t, t->root, dist.get()) < 0) return nullptr;
    return dist.release();
}

PyObject *get_stats_impl(FitindexState *st, Tree *t) {
    TreeStats s;
    uint64_t node_count;
    int height;
    Ref sampled_counter;
    {
        auto lock = tree_lock(st, t);
        if (!lock.ok()) return nullptr;
        t->read_lock_acquisitions += 1;
        s = t->stats;
        node_count = t->node_count;
        height = compute_height(t->root);
        if (t->using_atomic) sampled_counter = Ref::borrow(t->sampled_counter);
    }
    Ref sampled;
    if (sampled_counter) {
        sampled = counter_load(st, sampled_counter.get());
        if (!sampled) return nullptr;
    } else {
        sampled = Ref::steal(PyLong_FromLong(0));
        if (!sampled) return nullptr;
    }
    if (refuse_cleared(st)) return nullptr;
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    const int64_t values[7] = {s.total_blocks, s.total_insertions, s.total_deletions, s.total_searches,
                               s.bucket_hits,  s.tree_hits,        s.operation_count};
    auto put = [&](PyObject *key, Ref value) {
        return value && PyDict_SetItem(d.get(), key, value.get()) == 0;
    };
    for (int i = 0; i < 7; ++i)
        if (!put(st->key_stats[i], Ref::steal(PyLong_FromLongLong(values[i])))) return nullptr;
    if (s.has_breaker_trips &&
        !put(st->key_breaker_trips, Ref::steal(PyLong_FromLongLong(s.circuit_breaker_trips))))
        return nullptr;
    if (!put(st->key_node_count, Ref::steal(PyLong_FromUnsignedLongLong(node_count))) ||
        !put(st->key_height, Ref::steal(PyLong_FromLong(height))) || !put(st->key_sampled, std::move(sampled)) ||
        !put(st->key_is_valid, pyglue::boolean(true)))
        return nullptr;
    return d.release();
}

PyObject *reset_circuit_breaker_impl(FitindexState *st, Tree *t) {
    pyglue::HeldLock guard(st->locks, t->stats_lock, t->stats_lock_owner,
                           "FastRedBlackTree.reset_circuit_breaker() was called back while this thread holds "
                           "the statistics lock");
    if (!guard) return nullptr;
    t->stats.has_breaker_trips = true;
    t->stats.circuit_breaker_trips = 0;
    t->stats.operation_count = 0;
    Py_RETURN_NONE;
}

// ===========================================================================
// FastRedBlackTree: Python binding

/// The module state a method works with: the one the tree was made with.
inline FitindexState *state_for(PyTypeObject *cls, PyObject *self) noexcept {
    FitindexState *st = as_tree(self)->st;
    return st != nullptr ? st : state_of_type(cls);
}

// A static method: its text signature has no $self or $module, which no
// declaration kind writes, so its binding and table entry are spelled out.
using SanitizeSize = pyglue::StaticMethod<"_sanitize_size", "size",
    "Return size unchanged; ValueError \"Invalid size: <size>\" when it is negative.">;

PyObject *tree_sanitize_size(PyObject *, const SanitizeSize::Args &a) {
    Ref size = pyglue::int_param(a[0], "size");
    if (!size) return nullptr;
    int negative = is_negative(size.get());
    if (negative < 0) return nullptr;
    if (negative) {
        raise_invalid_size(size.get());
        return nullptr;
    }
    return size.release();
}

using Insert = pyglue::Method<"insert", "size, block",
    "Store block under size and return True. Blocks of a size already present\n"
    "join that size's chain without rebalancing the tree.">;

PyObject *tree_insert(PyObject *self, PyTypeObject *cls, const Insert::Args &a) {
    uint64_t size;
    long long small;
    if (pyglue::small_int(a[0], &small) && small >= 0) [[likely]] {
        size = (uint64_t)small;
    } else {
        Ref negative;
        switch (parse_size(a[0], &size, &negative)) {
            case SizeArg::ok: break;
            case SizeArg::negative: raise_invalid_size(negative.get()); return nullptr;
            case SizeArg::error: return nullptr;
        }
    }
    return insert_impl(state_for(cls, self), as_tree(self), size, a[1]);
}

using Delete = pyglue::Method<"delete", "size, block",
    "Remove the first stored block of size that compares equal to block\n"
    "(stored == block); return whether one was removed. A negative size\n"
    "removes nothing.">;

PyObject *tree_delete(PyObject *self, PyTypeObject *cls, const Delete::Args &a) {
    uint64_t size;
    switch (parse_size(a[0], &size)) {
        case SizeArg::ok: break;
        case SizeArg::negative: Py_RETURN_FALSE;
        case SizeArg::error: return nullptr;
    }
    return delete_impl(state_for(cls, self), as_tree(self), size, a[1]);
}

using FindBestFit = pyglue::Method<"find_best_fit", "size, alignment=1",
    "The front block of the smallest stored size >= size, left in place, or\n"
    "None. alignment is checked but does not narrow the search.">;

PyObject *tree_find_best_fit(PyObject *self, PyTypeObject *cls, const FindBestFit::Args &a) {
    // The alignment is accepted for the pool's calling convention and checked
    // like a size, but the search does not use it.
    uint64_t alignment;
    if (a[1] != nullptr) {
        Ref al = pyglue::int_param(a[1], "alignment");
        if (!al || !pyglue::as_uint64(al.get(), &alignment)) return nullptr;
    }
    uint64_t size;
    switch (parse_size(a[0], &size)) {
        case SizeArg::ok: break;
        case SizeArg::negative: Py_RETURN_NONE;
        case SizeArg::error: return nullptr;
    }
    return find_best_fit_impl(state_for(cls, self), as_tree(self), size);
}

using FindAllExact = pyglue::Method<"find_all_exact", "size",
    "A new list of every block of exactly size: the front block, then the\n"
    "others newest first.">;

PyObject *tree_find_all_exact(PyObject *self, PyTypeObject *cls, const FindAllExact::Args &a) {
    uint64_t size;
    switch (parse_size(a[0], &size)) {
        case SizeArg::ok: break;
        case SizeArg::negative: return PyList_New(0);
        case SizeArg::error: return nullptr;
    }
    return find_all_exact_impl(state_for(cls, self), as_tree(self), size);
}

using RemoveGe = pyglue::Method<"remove_ge", "size",
    "Take out the front block of the smallest stored size >= size and return\n"
    "(actual_size, block), or (None, None) when no stored size is large enough.">;

PyObject *tree_remove_ge(PyObject *self, PyTypeObject *cls, const RemoveGe::Args &a) {
    uint64_t size;
    switch (parse_size(a[0], &size)) {
        case SizeArg::ok: break;
        case SizeArg::negative: return PyTuple_Pack(2, Py_None, Py_None);
        case SizeArg::error: return nullptr;
    }
    return remove_ge_impl(state_for(cls, self), as_tree(self), size);
}

using Clear = pyglue::Method<"clear", "", "Drop every block and start the statistics and sampling counters afresh.">;

PyObject *tree_clear(PyObject *self, PyTypeObject *cls, const Clear::Args &) {
    return clear_impl(state_for(cls, self), PyType_GetModule(cls), as_tree(self));
}

using GetSizeDistribution = pyglue::Method<"get_size_distribution", "",
    "A new dict mapping each stored size to its number of blocks, in tree\n"
    "pre-order (not sorted).">;

PyObject *tree_get_size_distribution(PyObject *self, PyTypeObject *cls, const GetSizeDistribution::Args &) {
    return get_size_distribution_impl(state_for(cls, self), as_tree(self));
}

using GetStats = pyglue::Method<"get_stats", "",
    "A new dict of the operation counters plus node_count, height,\n"
    "sampled_operations and is_valid.">;

PyObject *tree_get_stats(PyObject *self, PyTypeObject *cls, const GetStats::Args &) {
    return get_stats_impl(state_for(cls, self), as_tree(self));
}

using ResetCircuitBreaker = pyglue::Method<"reset_circuit_breaker", "",
    "Set circuit_breaker_trips and operation_count in the statistics to 0.">;

PyObject *tree_reset_circuit_breaker(PyObject *self, PyTypeObject *cls, const ResetCircuitBreaker::Args &) {
    return reset_circuit_breaker_impl(state_for(cls, self), as_tree(self));
}

using Size = pyglue::Method<"size", "", "Number of stored blocks (read without the lock).">;

PyObject *tree_size(PyObject *self, PyObject *) { return PyLong_FromUnsignedLongLong(as_tree(self)->node_count); }

using GetStatistics = pyglue::Method<"get_statistics", "",
    "A new empty dict: the tree keeps no per-operation timings.">;

PyObject *tree_get_statistics(PyObject *, PyObject *) { return PyDict_New(); }

using GetWriteLock = pyglue::Method<"get_write_lock", "",
    "The tree's own (non-reentrant) lock, for holding it across several calls;\n"
    "do not call the tree's locking methods while holding it.">;

PyObject *tree_get_write_lock(PyObject *self, PyObject *) { return Py_NewRef(as_tree(self)->write_lock); }

Py_ssize_t tree_len(PyObject *self) { return (Py_ssize_t)as_tree(self)->node_count; }

int tree_bool(PyObject *self) { return as_tree(self)->node_count > 0; }

PyObject *tree_repr(PyObject *self) {
    return PyUnicode_FromFormat("FastRedBlackTree(blocks=%llu, native=True)",
                                (unsigned long long)as_tree(self)->node_count);
}

PyObject *tree_get_read_lock_acquisitions(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(as_tree(self)->read_lock_acquisitions);
}

int tree_set_read_lock_acquisitions(PyObject *self, PyObject *value, void *) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    uint64_t v;
    if (!pyglue::as_uint64(value, &v)) return -1;
    as_tree(self)->read_lock_acquisitions = v;
    return 0;
}

using FastRedBlackTree = pyglue::Type<"FastRedBlackTree", "sample_rate=100",
    "Index of free blocks by size: a red-black tree of native nodes with one\n"
    "position per distinct size. Every sample_rate-th insert is counted as\n"
    "sampled; 0 disables sampling.">;

PyObject *tree_new(PyTypeObject *type, const FastRedBlackTree::Args &a) {
    uint32_t sample_rate = 100;
    if (a[0] != nullptr && !pyglue::as_uint32(a[0], &sample_rate)) return nullptr;
    PyObject *module = PyType_GetModuleByDef(type, &module_def);  // borrowed
    if (module == nullptr) return nullptr;

    // Everything that runs Python code (the module's threading, ATOMIC_AVAILABLE
    // and AtomicCounter, all looked up now) comes first: that code could reach
    // the new tree through the collector, so the tree exists only once
    // nothing is left to do but native stores.
    Ref lock = pyglue::new_threading_lock(module);
    if (!lock) return nullptr;
    Ref available = pyglue::module_global(module, "ATOMIC_AVAILABLE");
    if (!available) return nullptr;
    int use_atomic = pyglue::truth(available.get());
    if (use_atomic < 0) return nullptr;
    if (use_atomic) {
        Ref cls = pyglue::module_global(module, "AtomicCounter");
        if (!cls) return nullptr;
        use_atomic = pyglue::truth(cls.get());
        if (use_atomic < 0) return nullptr;
    }
    Ref ops, sampled;
    if (use_atomic) {
        ops = new_atomic_counter(module);
        if (!ops) return nullptr;
        sampled = new_atomic_counter(module);
        if (!sampled) return nullptr;
    }
    Ref stats_lock = pyglue::new_threading_lock(module);
    if (!stats_lock) return nullptr;
    FitindexState *st = get_state(module);

    Tree *t = as_tree(type->tp_alloc(type, 0));
    if (t == nullptr) return nullptr;
    t->write_lock = lock.release();
    t->sample_rate = sample_rate;
    t->operation_counter = ops.release();
    t->sampled_counter = sampled.release();
    t->using_atomic = use_atomic != 0;
    t->stats_lock = stats_lock.release();
    reset_stats(&t->stats);
    t->readers.init(&st->fork);
    t->st = st;
    return (PyObject *)t;
}

int tree_traverse(PyObject *self, visitproc visit, void *arg) {
    Tree *t = as_tree(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(t->write_lock);
    Py_VISIT(t->stats_lock);
    Py_VISIT(t->operation_counter);
    Py_VISIT(t->sampled_counter);
    // The blocks live in native nodes; a cycle running through one of them
    // (a block that refers back to its tree) is only found if they are visited.
    struct Walk {
        static int visit_subtree(RBNode *n, visitproc visit, void *arg) {
            for (; n != nullptr; n = n->right) {
                Py_VISIT(n->block_obj);
                if (int r = visit_subtree(n->left, visit, arg)) return r;
            }
            return 0;
        }
    };
    if (int r = Walk::visit_subtree(t->root, visit, arg)) return r;
    const SizeIndex &ix = t->index;
    size_t capacity = ix.slots == nullptr ? 0 : ix.mask + 1;
    for (size_t i = 0; i < capacity; ++i)
        for (uint32_t k = 0; k < ix.slots[i].len; ++k) Py_VISIT(ix.slots[i].chain[k]);
    return 0;
}

int tree_clear_refs(PyObject *self) {
    Tree *t = as_tree(self);
    // Nobody walks the nodes of a tree the collector clears or that is being
    // destroyed: a search holds a reference to its tree.
    Detached detached = detach_all(t);
    t->using_atomic = false;
    release_all(t, detached);
    Py_CLEAR(t->operation_counter);
    Py_CLEAR(t->sampled_counter);
    // The locks stay: they hold no references, and a method reached during
    // collection still finds a working (empty) tree.
    return 0;
}

// Blocks may be trees in turn, nested arbitrarily deep: destruction goes
// through the interpreter's trashcan so that releasing a long chain defers the
// inner trees instead of recursing down the C stack.
void tree_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, tree_dealloc)
    Tree *t = as_tree(self);
    tree_clear_refs(self);
    // Nothing can reach a tree being destroyed, so the blocks' destructors
    // left it empty; should one have filed a block all the same, it goes too.
    while (t->root != nullptr || t->index.slots != nullptr) tree_clear_refs(self);
    pool_release(t->pool);
    Py_CLEAR(t->write_lock);
    Py_CLEAR(t->stats_lock);
    pyglue::free_instance(self);
    Py_TRASHCAN_END
}

PyMethodDef tree_methods[] = {
    SanitizeSize::entry<tree_sanitize_size>(),
    Insert::entry<tree_insert>(),
    Delete::entry<tree_delete>(),
    FindBestFit::entry<tree_find_best_fit>(),
    FindAllExact::entry<tree_find_all_exact>(),
    RemoveGe::entry<tree_remove_ge>(),
    Clear::entry<tree_clear>(),
    Size::entry(tree_size),
    GetSizeDistribution::entry<tree_get_size_distribution>(),
    GetStats::entry<tree_get_stats>(),
    GetStatistics::entry(tree_get_statistics),
    ResetCircuitBreaker::entry<tree_reset_circuit_breaker>(),
    GetWriteLock::entry(tree_get_write_lock),
    PYGLUE_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef tree_getset[] = {
    {"read_lock_acquisitions", tree_get_read_lock_acquisitions, tree_set_read_lock_acquisitions,
     "Number of locked reads performed (find_best_fit, find_all_exact, get_stats).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot tree_slots[] = {
    {Py_tp_doc, (void *)FastRedBlackTree::doc},
    {Py_tp_new, (void *)FastRedBlackTree::new_object<tree_new>},
    {Py_tp_dealloc, (void *)tree_dealloc},
    {Py_tp_traverse, (void *)tree_traverse},
    {Py_tp_clear, (void *)tree_clear_refs},
    {Py_tp_repr, (void *)tree_repr},
    {Py_tp_methods, tree_methods},
    {Py_tp_getset, tree_getset},
    {Py_mp_length, (void *)tree_len},
    {Py_nb_bool, (void *)tree_bool},
    {0, nullptr},
};

PyType_Spec tree_spec = {
    .name = "velmora.memory.fitindex.FastRedBlackTree",
    .basicsize = sizeof(Tree),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = tree_slots,
};

// ===========================================================================
// Native operation table

/// Native callers change nodes through these; like the methods, they first
/// let any lock-free search end.
Tree *tree_for_change(PyObject *self) noexcept {
    Tree *t = as_tree(self);
    t->readers.wait_for_no_readers();
    t->generation += 1;
    return t;
}

/// Stash the later blocks of every node of a detached subtree in the node
/// and take its slot out of the table (no Python code runs here).
void unfile_subtree(Tree *t, RBNode *node) noexcept {
    for (; node != nullptr; node = node->right) {
        stash_chain(node, unfile(t->index, node));
        unfile_subtree(t, node->left);
    }
}

void op_recursive_free(PyObject *self, RBNode *node) {
    Tree *t = tree_for_change(self);
    unfile_subtree(t, node);
    t->pool_walkers += 1;
    free_subtree_to_pool(t, node);
    t->pool_walkers -= 1;
}
RBNode *op_allocate_node(PyObject *self, uint64_t size, PyObject *block) {
    return allocate_node(tree_for_change(self), size, block);
}
void op_rotate_left(PyObject *self, RBNode *node) {
    rotate(tree_for_change(self), node, kLeft);
}
void op_rotate_right(PyObject *self, RBNode *node) {
    rotate(tree_for_change(self), node, kRight);
}
void op_fixup_insert(PyObject *self, RBNode *node) {
    fixup_insert(tree_for_change(self), node);
}
RBNode *op_find_node(PyObject *self, uint64_t size) { return find_node(as_tree(self), size); }
RBNode *op_find_best_fit_node(PyObject *self, uint64_t size) { return find_best_fit_node(as_tree(self), size); }
RBNode *op_minimum(PyObject *, RBNode *node) { return minimum(node); }
void op_transplant(PyObject *self, RBNode *u, RBNode *v) {
    transplant(tree_for_change(self), u, v);
}
void op_delete_node(PyObject *self, RBNode *node) {
    Tree *t = tree_for_change(self);
    Chain chain = unfile(t->index, node);
    unlink_node(t, node);
    PyObject *front = node->block_obj;
    pool_put(t, node);
    Py_XDECREF(front);
    release_chain(chain);
}
void op_fixup_delete(PyObject *self, RBNode *x, RBNode *x_parent) {
    fixup_delete(tree_for_change(self), x, x_parent);
}
int op_compute_height(PyObject *, RBNode *node) { return compute_height(node); }
int op_collect_distribution(PyObject *self, RBNode *node, PyObject *dist) {
    return collect_distribution(as_tree(self), node, dist);
}
uint64_t op_count_same_size(PyObject *self, RBNode *node) { return count_same_size(as_tree(self), node); }
PyObject *const *op_same_size_blocks(PyObject *self, RBNode *node, uint32_t *count) {
    SizeSlot *s = slot_of(as_tree(self)->index, node);
    *count = s != nullptr ? s->len : 0;
    return *count != 0 ? s->chain : nullptr;
}

constexpr VelmoraFitindex_RedBlackTreeOps kTreeOps = {
    op_recursive_free, op_allocate_node, op_rotate_left,   op_rotate_right,        op_fixup_insert,
    op_find_node,      op_find_best_fit_node, op_minimum,  op_transplant,          op_delete_node,
    op_fixup_delete,   op_compute_height, op_collect_distribution, op_count_same_size,
    op_same_size_blocks,
};

// ===========================================================================
// Module

/// `from velmora.memory.syncore import AtomicCounter`, tolerating its absence:
/// the trees then run without sampling counters.
bool import_atomic_counter(PyObject *module) {
    Ref counter;
    Ref syncore = Ref::steal(PyImport_ImportModule("velmora.memory.syncore"));
    if (syncore) {
        counter = Ref::steal(PyObject_GetAttrString(syncore.get(), "AtomicCounter"));
        // A missing name is an ImportError for a from-import.
        if (!counter && !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    } else if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
        return false;
    }
    if (!counter) PyErr_Clear();
    PyObject *available = counter ? Py_True : Py_False;
    if (PyModule_AddObjectRef(module, "ATOMIC_AVAILABLE", available) < 0) return false;
    return PyModule_AddObjectRef(module, "AtomicCounter", counter ? counter.get() : Py_None) == 0;
}

/// The native table of the counters' module, if it was loaded and publishes
/// a table of the layout compiled in here; otherwise counters are driven
/// through their Python methods only.
bool load_counter_api(FitindexState *st) {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *syncore = nullptr;
    if (PyDict_GetItemStringRef(modules, "velmora.memory.syncore", &syncore) < 0) return false;
    if (syncore == nullptr || syncore == Py_None) {
        Py_XDECREF(syncore);
        return true;
    }
    Ref module = Ref::steal(syncore);
    Ref capsule = Ref::steal(PyObject_GetAttrString(module.get(), "_C_API"));
    void *api = capsule ? PyCapsule_GetPointer(capsule.get(), VELMORA_SYNCORE_CAPSULE) : nullptr;
    if (api == nullptr) {
        PyErr_Clear();
        return true;
    }
    if (static_cast<const VelmoraSyncore_CAPI *>(api)->abi_version != VELMORA_SYNCORE_ABI_VERSION) return true;
    st->syncore.api = static_cast<const VelmoraSyncore_CAPI *>(api);
    st->syncore.module = module.release();
    return true;
}

int exec_module(PyObject *module) {
    FitindexState *st = get_state(module);
    if (!pyglue::import_into(module, "threading") || !pyglue::import_into(module, "time") ||
        !pyglue::import_into(module, "math"))
        return -1;
    for (const char *name : {"List", "Optional", "Tuple", "Dict", "Any"})
        if (!pyglue::import_name_into(module, "typing", name)) return -1;
    // The block records' own module: the index cannot be loaded without it.
    if (!pyglue::import_name_into(module, "velmora.memory.blockrec", "Blockrec")) return -1;
    if (!pyglue::add_string(module, "__build_token__", "r83-zwteij-xorsm-p5")) return -1;
    if (!import_atomic_counter(module)) return -1;
    if (!load_counter_api(st)) return -1;

    if (!st->locks.init()) return -1;
    if (!pyglue::register_fork_epoch<FitindexState, &FitindexState::fork>(module)) return -1;
    if (!intern(&st->str_increment, "increment") || !intern(&st->str_load, "load") ||
        !intern(&st->key_breaker_trips, "circuit_breaker_trips") ||
        !intern(&st->key_node_count, "node_count") || !intern(&st->key_height, "height") ||
        !intern(&st->key_sampled, "sampled_operations") || !intern(&st->key_is_valid, "is_valid"))
        return -1;
    for (int i = 0; i < 7; ++i)
        if (!intern(&st->key_stats[i], kStatsKeys[i])) return -1;

    st->tree_type = pyglue::add_type(module, &tree_spec);
    if (st->tree_type == nullptr) return -1;
    st->capi = VelmoraFitindex_CAPI{VELMORA_FITINDEX_ABI_VERSION, st->tree_type, &kTreeOps};
    return pyglue::publish_capi(module, &st->capi, VELMORA_FITINDEX_CAPSULE) ? 0 : -1;
}

}  // namespace

PYGLUE_MODULE(fitindex, "velmora.memory.fitindex", FitindexState, exec_module, nullptr,
              "Free-block size index of the velmora memory pool: best-fit lookup over a red-black tree.")
