/* Native operations of velmora.memory.slabkit, for other extension modules.
 *
 * Obtain the table with
 *     const VelmoraSlabkit_CAPI *api = VelmoraSlabkit_Import();
 * (NULL with an exception set when the module cannot be imported or was built
 * with another layout of the table). Every operation takes the object as its
 * first argument; the caller must hold the interpreter lock and pass an
 * instance of the matching type (check with PyObject_TypeCheck against the
 * type pointer). None of the operations converts arguments, takes the
 * object's lock or raises: they work on the object's native record directly,
 * so callers that share an object between threads serialise themselves.
 */
#ifndef VELMORA_SLABKIT_H
#define VELMORA_SLABKIT_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the capsule, importable with PyCapsule_Import. */
#define VELMORA_SLABKIT_CAPSULE "velmora.memory.slabkit._C_API"
/* Layout version of VelmoraSlabkit_CAPI; bumped on any incompatible change. */
#define VELMORA_SLABKIT_ABI_VERSION 1u

/* FastBucketAllocator, in slot order. */
typedef struct VelmoraSlabkit_BucketAllocatorOps {
    /* Size class of `size`, or -1 when it exceeds the allocator's largest class. */
    int64_t (*get_bucket_size_fast)(PyObject *self, int64_t size);
} VelmoraSlabkit_BucketAllocatorOps;

/* FastSlabHeaderOps, in slot order. Indexes above 63 (and negative ones) do
 * not name a tracked object: they read as not free and leave the bitmap alone. */
typedef struct VelmoraSlabkit_SlabHeaderOps {
    int (*is_object_free)(PyObject *self, int32_t object_index);
    void (*allocate_object)(PyObject *self, int32_t object_index);
    void (*deallocate_object)(PyObject *self, int32_t object_index);
    int32_t (*find_free_object)(PyObject *self);
    uint16_t (*compute_checksum)(PyObject *self);
} VelmoraSlabkit_SlabHeaderOps;

/* FastStatsCollector, in slot order. */
typedef struct VelmoraSlabkit_StatsCollectorOps {
    void (*record_allocation)(PyObject *self, int64_t size, int32_t padding, int is_bucketed);
    void (*record_deallocation)(PyObject *self);
} VelmoraSlabkit_StatsCollectorOps;

/* The table behind the capsule; type pointers belong to the importing interpreter. */
typedef struct VelmoraSlabkit_CAPI {
    unsigned int abi_version;
    PyTypeObject *FastBucketAllocator_Type;
    const VelmoraSlabkit_BucketAllocatorOps *FastBucketAllocator_ops;
    PyTypeObject *FastSlabHeaderOps_Type;
    const VelmoraSlabkit_SlabHeaderOps *FastSlabHeaderOps_ops;
    PyTypeObject *FastStatsCollector_Type;
    const VelmoraSlabkit_StatsCollectorOps *FastStatsCollector_ops;
} VelmoraSlabkit_CAPI;

/* Import the module's table; NULL with an exception set on failure
 * (ImportError when the table's layout version is not this header's). */
static inline const VelmoraSlabkit_CAPI *VelmoraSlabkit_Import(void) {
    const VelmoraSlabkit_CAPI *api = (const VelmoraSlabkit_CAPI *)PyCapsule_Import(VELMORA_SLABKIT_CAPSULE, 0);
    if (api != NULL && api->abi_version != VELMORA_SLABKIT_ABI_VERSION) {
        PyErr_Format(PyExc_ImportError, "velmora.memory.slabkit C API version %u, expected %u", api->abi_version,
                     VELMORA_SLABKIT_ABI_VERSION);
        return NULL;
    }
    return api;
}

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_SLABKIT_H */
