/* Native operations of velmora.memory.fitindex's FastRedBlackTree, for other extension modules.
 *
 * Obtain the table with
 *     VelmoraFitindex_CAPI *api = PyCapsule_Import(VELMORA_FITINDEX_CAPSULE, 0);
 * and check api->abi_version. Every operation takes the tree as its first
 * argument (an instance of api->FastRedBlackTree_Type or a subclass). The
 * operations are the tree's own building blocks: they take no lock, convert
 * nothing and leave the block count and statistics alone. Call them holding
 * the interpreter lock and the tree's write lock (its get_write_lock()
 * object), and keep the red-black rules yourself when you reshape the tree.
 * Take tree nodes out only with _delete_node or _recursive_free: the tree
 * keeps a size table over its nodes that these two maintain.
 * A node from _allocate_node must be attached or freed before the write lock
 * is let go.
 *
 * Nodes come from pools the tree keeps (slabs of PyMem_RawMalloc memory): a
 * node's address belongs to its tree, never to the caller. All blocks of one
 * size share one tree position. The node holds the front block (the first
 * one stored, or the one that moved up when it was taken); the later blocks
 * are kept, oldest first, in the tree's size table, which
 * _same_size_blocks reads: the newest is the last one and is the next to
 * move up into block_obj. In stored order a size's blocks are therefore
 * block_obj, then the later blocks from the last to the first. Every stored
 * block is one strong reference.
 */
#ifndef VELMORA_FITINDEX_H
#define VELMORA_FITINDEX_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORA_FITINDEX_CAPSULE "velmora.memory.fitindex._C_API"
/* 2: a size's later blocks in one array in the size table instead of a list of
 * chain nodes; nodes are one cache line. */
#define VELMORA_FITINDEX_ABI_VERSION 2u

enum { VELMORA_RB_RED = 0, VELMORA_RB_BLACK = 1 };

/* One cache line; nodes sit on 64-byte boundaries. */
typedef struct VelmoraRBNode {
    struct VelmoraRBNode *parent; /* null at the root */
    struct VelmoraRBNode *left;   /* smaller sizes */
    struct VelmoraRBNode *right;  /* larger sizes */
    int color;                    /* VELMORA_RB_RED or VELMORA_RB_BLACK */
    uint64_t size;                /* the key: block size in bytes */
    PyObject *block_obj;          /* the front block: strong reference */
    void *reserved[2];            /* the tree's own */
} VelmoraRBNode;

/* FastRedBlackTree, in slot order. */
typedef struct {
    /* Free `node`, its subtree and their chains, releasing every block reference. */
    void (*_recursive_free)(PyObject *self, VelmoraRBNode *node);
    /* A new unlinked RED node holding a new reference to `block`; NULL with
     * MemoryError set when the allocation fails. */
    VelmoraRBNode *(*_allocate_node)(PyObject *self, uint64_t size, PyObject *block);
    void (*_rotate_left)(PyObject *self, VelmoraRBNode *node);
    void (*_rotate_right)(PyObject *self, VelmoraRBNode *node);
    /* Restore the red-black rules after `node` was attached as a RED leaf. */
    void (*_fixup_insert)(PyObject *self, VelmoraRBNode *node);
    /* The tree node of exactly `size`, or NULL. */
    VelmoraRBNode *(*_find_node)(PyObject *self, uint64_t size);
    /* The tree node of the smallest size >= `size`, or NULL. Reads only the
     * links and sizes: may run without the interpreter lock while the write
     * lock is held. */
    VelmoraRBNode *(*_find_best_fit_node)(PyObject *self, uint64_t size);
    VelmoraRBNode *(*_minimum)(PyObject *self, VelmoraRBNode *node);
    /* Put `v` (may be NULL) in `u`'s place under u's parent. */
    void (*_transplant)(PyObject *self, VelmoraRBNode *u, VelmoraRBNode *v);
    /* Unlink the tree node `node`, rebalance, free it and release its blocks. */
    void (*_delete_node)(PyObject *self, VelmoraRBNode *node);
    /* Deletion repair from `x`, which may be NULL: `x_parent` is then the
     * node whose child slot it occupies (NULL only for an empty tree). */
    void (*_fixup_delete)(PyObject *self, VelmoraRBNode *x, VelmoraRBNode *x_parent);
    /* Tree nodes on the longest downward path from `node` (0 for NULL). */
    int (*_compute_height)(PyObject *self, VelmoraRBNode *node);
    /* Pre-order walk of `node`'s subtree: dist[size] = blocks of that size.
     * 0 on success, -1 with an exception set. */
    int (*_collect_distribution)(PyObject *self, VelmoraRBNode *node, PyObject *dist);
    /* Blocks held at one tree position: the front one and the later ones. */
    uint64_t (*_count_same_size)(PyObject *self, VelmoraRBNode *node);
    /* The later blocks of `node`'s size, oldest first, and their number in
     * *count (NULL and 0 when there are none). Valid until the tree changes. */
    PyObject *const *(*_same_size_blocks)(PyObject *self, VelmoraRBNode *node, uint32_t *count);
} VelmoraFastRedBlackTreeOps;

typedef struct {
    unsigned int abi_version;
    PyTypeObject *FastRedBlackTree_Type;
    const VelmoraFastRedBlackTreeOps *FastRedBlackTree_ops;
} VelmoraFitindex_CAPI;

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_FITINDEX_H */
