/* Native operations of velmora.jit.tierwise, for other extension modules.
 *
 * Obtain the table with
 *     const VelmoraTierwise_CAPI *api = VelmoraTierwise_Import();
 * (NULL with an exception set when the module cannot be imported or was built
 * with another layout of the table). Every operation takes the object as its first
 * argument; the caller must hold the interpreter lock and pass an instance of
 * the matching type (check with PyObject_TypeCheck against the type pointer).
 * The getters read the object's native record directly and cannot fail.
 */
#ifndef VELMORA_TIERWISE_H
#define VELMORA_TIERWISE_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the capsule, importable with PyCapsule_Import. */
#define VELMORA_TIERWISE_CAPSULE "velmora.jit.tierwise._C_API"
/* Layout version of VelmoraTierwise_CAPI; bumped on any incompatible change. */
#define VELMORA_TIERWISE_ABI_VERSION 1u

/* PolicyConfig, in slot order. */
typedef struct VelmoraTierwise_PolicyConfigOps {
    int32_t (*get_initial_threshold_fast)(PyObject *self);
    int32_t (*get_min_threshold_fast)(PyObject *self);
    int32_t (*get_max_threshold_fast)(PyObject *self);
    double (*get_learning_rate_fast)(PyObject *self);
    double (*get_target_speedup_fast)(PyObject *self);
} VelmoraTierwise_PolicyConfigOps;

/* FunctionMetrics, in slot order. */
typedef struct VelmoraTierwise_FunctionMetricsOps {
    uint64_t (*get_call_count_fast)(PyObject *self);
    uint32_t (*get_compile_count_fast)(PyObject *self);
    double (*get_avg_speedup_fast)(PyObject *self);
    double (*get_last_compiled_fast)(PyObject *self);
} VelmoraTierwise_FunctionMetricsOps;

/* Tierwise, in slot order. */
typedef struct VelmoraTierwise_TierwiseOps {
    /* Threshold of `func_id` (a str or None): its adapted value, or the
     * configuration's initial_threshold when it has none. Takes no lock and
     * runs no Python code; returns 0 with an exception set on failure. */
    int32_t (*_get_threshold_fast)(PyObject *self, PyObject *func_id);
} VelmoraTierwise_TierwiseOps;

/* The table behind the capsule; type pointers belong to the importing interpreter. */
typedef struct VelmoraTierwise_CAPI {
    unsigned int abi_version;
    PyTypeObject *PolicyConfig_Type;
    const VelmoraTierwise_PolicyConfigOps *PolicyConfig_ops;
    PyTypeObject *FunctionMetrics_Type;
    const VelmoraTierwise_FunctionMetricsOps *FunctionMetrics_ops;
    PyTypeObject *Tierwise_Type;
    const VelmoraTierwise_TierwiseOps *Tierwise_ops;
} VelmoraTierwise_CAPI;

/* Import the module's table; NULL with an exception set on failure
 * (ImportError when the table's layout version is not this header's). */
static inline const VelmoraTierwise_CAPI *VelmoraTierwise_Import(void) {
    const VelmoraTierwise_CAPI *api = (const VelmoraTierwise_CAPI *)PyCapsule_Import(VELMORA_TIERWISE_CAPSULE, 0);
    if (api != NULL && api->abi_version != VELMORA_TIERWISE_ABI_VERSION) {
        PyErr_Format(PyExc_ImportError, "velmora.jit.tierwise C API version %u, expected %u", api->abi_version,
                     VELMORA_TIERWISE_ABI_VERSION);
        return NULL;
    }
    return api;
}

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_TIERWISE_H */
