/* Native operations of velmora.gpu.devplan, published through its _C_API capsule. */
#ifndef VELMORA_DEVPLAN_H
#define VELMORA_DEVPLAN_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORA_DEVPLAN_ABI_VERSION 1u
#define VELMORA_DEVPLAN_CAPSULE "velmora.gpu.devplan._C_API"

/* The module's planning rules. `self` is the module object (`module` of the
 * API table below); every other argument is the caller's.
 *
 * calculate_safe_limit: bytes of `available_bytes` (an integer object, passed
 *   through the module's operator.index and converted to uint64_t) that may be
 *   used when the fraction `headroom_ratio` is held back. On failure returns
 *   UINT64_MAX with a Python exception set (a genuine UINT64_MAX result leaves
 *   no exception set, so test PyErr_Occurred() when the result is UINT64_MAX).
 * is_chunkable_operation: 1 when `operation` (a str, or None) names an
 *   operation whose output can be produced chunk by chunk, 0 otherwise, -1
 *   with a Python exception set on failure. */
typedef struct VelmoraDevplan_Ops {
    uint64_t (*calculate_safe_limit)(PyObject *self, PyObject *available_bytes, double headroom_ratio);
    int (*is_chunkable_operation)(PyObject *self, PyObject *operation);
} VelmoraDevplan_Ops;

typedef struct VelmoraDevplan_CAPI {
    unsigned int abi_version;
    PyObject *module;              /* borrowed: the module that owns this table */
    const VelmoraDevplan_Ops *ops;
} VelmoraDevplan_CAPI;

/* Usage:
 *   VelmoraDevplan_CAPI *api = (VelmoraDevplan_CAPI *)PyCapsule_Import(VELMORA_DEVPLAN_CAPSULE, 0);
 *   if (api == NULL || api->abi_version != VELMORA_DEVPLAN_ABI_VERSION) ...
 *   uint64_t limit = api->ops->calculate_safe_limit(api->module, available, 0.2);
 * The table lives in the module's state: keep a reference to the module while
 * it is in use. */

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_DEVPLAN_H */
