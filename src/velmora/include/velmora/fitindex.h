/* Native operations of velmora.memory.fitindex's FastRedBlackTree, for other extension modules.
 *
 * Obtain the table with
 *     const VelmoraFitindex_CAPI *api = VelmoraFitindex_Import();
 * (NULL with an exception set when the module cannot be imported or was built
 * with another layout of the table). Every operation takes the tree as its first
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

/* Name of the capsule, importable with PyCapsule_Import. */
#define VELMORA_FITINDEX_CAPSULE "velmora.memory.fitindex._C_API"
/* Layout version of VelmoraFitindex_CAPI and of the node; bumped on any
 * incompatible change. 2: a size's later blocks in one array in the size
 * table instead of a list of chain nodes; nodes are one cache line. */
#define VELMORA_FITINDEX_ABI_VERSION 2u

enum { VELMORA_FITINDEX_RB_RED = 0, VELMORA_FITINDEX_RB_BLACK = 1 };

/* One cache line; nodes sit on 64-byte boundaries. */
typedef struct VelmoraFitindex_RBNode {
    struct VelmoraFitindex_RBNode *parent; /* null at the root */
    struct VelmoraFitindex_RBNode *left;   /* smaller sizes */
    struct VelmoraFitindex_RBNode *right;  /* larger sizes */
    int color;                             /* VELMORA_FITINDEX_RB_RED or VELMORA_FITINDEX_RB_BLACK */
    uint64_t size;                         /* the key: block size in bytes */
    PyObject *block_obj;                   /* the front block: strong reference */
    void *reserved[2];                     /* the tree's own */
} VelmoraFitindex_RBNode;

/* FastRedBlackTree, in slot order. */
typedef struct VelmoraFitindex_RedBlackTreeOps {
    /* Free `node`, its subtree and their chains, releasing every block reference. */
    void (*_recursive_free)(PyObject *self, VelmoraFitindex_RBNode *node);
    /* A new unlinked RED node holding a new reference to `block`; NULL with
     * MemoryError set when the allocation fails. */
    VelmoraFitindex_RBNode *(*_allocate_node)(PyObject *self, uint64_t size, PyObject *block);
    void (*_rotate_left)(PyObject *self, VelmoraFitindex_RBNode *node);
    void (*_rotate_right)(PyObject *self, VelmoraFitindex_RBNode *node);
    /* Restore the red-black rules after `node` was attached as a RED leaf. */
    void (*_fixup_insert)(PyObject *self, VelmoraFitindex_RBNode *node);
    /* The tree node of exactly `size`, or NULL. */
    VelmoraFitindex_RBNode *(*_find_node)(PyObject *self, uint64_t size);
    /* The tree node of the smallest size >= `size`, or NULL. Reads only the
     * links and sizes: may run without the interpreter lock while the write
     * lock is held. */
    VelmoraFitindex_RBNode *(*_find_best_fit_node)(PyObject *self, uint64_t size);
    VelmoraFitindex_RBNode *(*_minimum)(PyObject *self, VelmoraFitindex_RBNode *node);
    /* Put `v` (may be NULL) in `u`'s place under u's parent. */
    void (*_transplant)(PyObject *self, VelmoraFitindex_RBNode *u, VelmoraFitindex_RBNode *v);
    /* Unlink the tree node `node`, rebalance, free it and release its blocks. */
    void (*_delete_node)(PyObject *self, VelmoraFitindex_RBNode *node);
    /* Deletion repair from `x`, which may be NULL: `x_parent` is then the
     * node whose child slot it occupies (NULL only for an empty tree). */
    void (*_fixup_delete)(PyObject *self, VelmoraFitindex_RBNode *x, VelmoraFitindex_RBNode *x_parent);
    /* Tree nodes on the longest downward path from `node` (0 for NULL). */
    int (*_compute_height)(PyObject *self, VelmoraFitindex_RBNode *node);
    /* Pre-order walk of `node`'s subtree: dist[size] = blocks of that size.
     * 0 on success, -1 with an exception set. */
    int (*_collect_distribution)(PyObject *self, VelmoraFitindex_RBNode *node, PyObject *dist);
    /* Blocks held at one tree position: the front one and the later ones. */
    uint64_t (*_count_same_size)(PyObject *self, VelmoraFitindex_RBNode *node);
    /* The later blocks of `node`'s size, oldest first, and their number in
     * *count (NULL and 0 when there are none). Valid until the tree changes. */
    PyObject *const *(*_same_size_blocks)(PyObject *self, VelmoraFitindex_RBNode *node, uint32_t *count);
} VelmoraFitindex_RedBlackTreeOps;

/* The table behind the capsule; type pointers belong to the importing interpreter. */
typedef struct VelmoraFitindex_CAPI {
    unsigned int abi_version;
    PyTypeObject *FastRedBlackTree_Type;
    const VelmoraFitindex_RedBlackTreeOps *FastRedBlackTree_ops;
} VelmoraFitindex_CAPI;

/* Import the module's table; NULL with an exception set on failure
 * (ImportError when the table's layout version is not this header's). */
static inline const VelmoraFitindex_CAPI *VelmoraFitindex_Import(void) {
    const VelmoraFitindex_CAPI *api = (const VelmoraFitindex_CAPI *)PyCapsule_Import(VELMORA_FITINDEX_CAPSULE, 0);
    if (api != NULL && api->abi_version != VELMORA_FITINDEX_ABI_VERSION) {
        PyErr_Format(PyExc_ImportError, "velmora.memory.fitindex C API version %u, expected %u", api->abi_version,
                     VELMORA_FITINDEX_ABI_VERSION);
        return NULL;
    }
    return api;
}

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_FITINDEX_H */
