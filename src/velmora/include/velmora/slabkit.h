/* Native operations of velmora.memory.slabkit, for other extension modules.
 *
 * Obtain the table with
 *     VelmoraSlabkit_CAPI *api = PyCapsule_Import(VELMORA_SLABKIT_CAPSULE, 0);
 * and check api->abi_version. Every operation takes the object as its first
 * argument; the caller must hold the interpreter lock and pass an instance of
 * the matching type (check with PyObject_TypeCheck against the type pointer).
 * None of the operations converts arguments, takes the object's lock or
 * raises: they work on the object's native record directly, so callers that
 * share an object between threads serialise themselves.
 */
#ifndef VELMORA_SLABKIT_H
#define VELMORA_SLABKIT_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORA_SLABKIT_CAPSULE "velmora.memory.slabkit._C_API"
#define VELMORA_SLABKIT_ABI_VERSION 1u

/* FastBucketAllocator, in slot order. */
typedef struct {
    /* Size class of `size`, or -1 when it exceeds the allocator's largest class. */
    int64_t (*get_bucket_size_fast)(PyObject *self, int64_t size);
} VelmoraFastBucketAllocatorOps;

/* FastSlabHeaderOps, in slot order. Indexes above 63 (and negative ones) do
 * not name a tracked object: they read as not free and leave the bitmap alone. */
typedef struct {
    int (*is_object_free)(PyObject *self, int32_t object_index);
    void (*allocate_object)(PyObject *self, int32_t object_index);
    void (*deallocate_object)(PyObject *self, int32_t object_index);
    int32_t (*find_free_object)(PyObject *self);
    uint16_t (*compute_checksum)(PyObject *self);
} VelmoraFastSlabHeaderOpsOps;

/* FastStatsCollector, in slot order. */
typedef struct {
    void (*record_allocation)(PyObject *self, int64_t size, int32_t padding, int is_bucketed);
    void (*record_deallocation)(PyObject *self);
} VelmoraFastStatsCollectorOps;

typedef struct {
    unsigned int abi_version;
    PyTypeObject *FastBucketAllocator_Type;
    const VelmoraFastBucketAllocatorOps *FastBucketAllocator_ops;
    PyTypeObject *FastSlabHeaderOps_Type;
    const VelmoraFastSlabHeaderOpsOps *FastSlabHeaderOps_ops;
    PyTypeObject *FastStatsCollector_Type;
    const VelmoraFastStatsCollectorOps *FastStatsCollector_ops;
} VelmoraSlabkit_CAPI;

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_SLABKIT_H */
