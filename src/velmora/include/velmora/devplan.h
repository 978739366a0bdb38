/* Native operations of velmora.gpu.devplan, for other extension modules.
 *
 * Obtain the table with
 *     const VelmoraDevplan_CAPI *api = VelmoraDevplan_Import();
 * (NULL with an exception set when the module cannot be imported or was built
 * with another layout of the table), then call, for example,
 *     uint64_t limit = api->ops->calculate_safe_limit(api->module, available, 0.2);
 * The table lives in the module's state: keep a reference to the module while
 * it is in use.
 */
#ifndef VELMORA_DEVPLAN_H
#define VELMORA_DEVPLAN_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the capsule, importable with PyCapsule_Import. */
#define VELMORA_DEVPLAN_CAPSULE "velmora.gpu.devplan._C_API"
/* Layout version of VelmoraDevplan_CAPI; bumped on any incompatible change. */
#define VELMORA_DEVPLAN_ABI_VERSION 1u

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

/* The table behind the capsule, one per module object. */
typedef struct VelmoraDevplan_CAPI {
    unsigned int abi_version;
    PyObject *module;              /* borrowed: the module that owns this table */
    const VelmoraDevplan_Ops *ops;
} VelmoraDevplan_CAPI;

/* Import the module's table; NULL with an exception set on failure
 * (ImportError when the table's layout version is not this header's). */
static inline const VelmoraDevplan_CAPI *VelmoraDevplan_Import(void) {
    const VelmoraDevplan_CAPI *api = (const VelmoraDevplan_CAPI *)PyCapsule_Import(VELMORA_DEVPLAN_CAPSULE, 0);
    if (api != NULL && api->abi_version != VELMORA_DEVPLAN_ABI_VERSION) {
        PyErr_Format(PyExc_ImportError, "velmora.gpu.devplan C API version %u, expected %u", api->abi_version,
                     VELMORA_DEVPLAN_ABI_VERSION);
        return NULL;
    }
    return api;
}

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_DEVPLAN_H */
