/* Native operations of velmora.monitoring.tallyhub's counter aggregator, for other extension modules.
 *
 * Obtain the table with
 *     const VelmoraTallyhub_CAPI *api = VelmoraTallyhub_Import();
 * (NULL with an exception set when the module cannot be imported or was built
 * with another layout of the table).
 */
#ifndef VELMORA_TALLYHUB_H
#define VELMORA_TALLYHUB_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the capsule, importable with PyCapsule_Import. */
#define VELMORA_TALLYHUB_CAPSULE "velmora.monitoring.tallyhub._C_API"
/* Layout version of VelmoraTallyhub_CAPI; bumped whenever a field of the
 * structs below changes meaning or position. */
#define VELMORA_TALLYHUB_ABI_VERSION 1u

/*
 * Operations of a CounterAggregator, in slot order. `self` must be an instance
 * of the module's CounterAggregator (or of a subclass); the caller holds the
 * GIL. When `self` belongs to a Python subclass that overrides the method of
 * the same name, the override is called instead (ids are passed to it as int,
 * samples as float); what an override returns is passed on as it is, so check
 * the type of an object result before using the concrete dict or list API on
 * it, and expect any exception the override raises.
 *
 * Status results are 0 on success and -1 with an exception set; object results
 * are new references, or NULL with an exception set.
 */
typedef struct VelmoraTallyhub_CounterAggregatorOps {
    /* Add one sample; a NaN or infinite sample only counts as dropped.
       IndexError when counter_id is not in [0, num_counters). */
    int (*update)(PyObject *self, Py_ssize_t counter_id, double value);
    /* New dict: count, dropped, mean, variance, std, min, max. */
    PyObject *(*get_stats)(PyObject *self, Py_ssize_t counter_id);
    /* Empty one counter (dropped included). */
    int (*reset)(PyObject *self, Py_ssize_t counter_id);
    /* Empty every counter. */
    int (*reset_all)(PyObject *self);
    /* New list of (counter_id, stats) for every counter that saw any sample. */
    PyObject *(*get_all_stats)(PyObject *self);
} VelmoraTallyhub_CounterAggregatorOps;

/* The table behind the module's `_C_API` capsule (one per interpreter). */
typedef struct VelmoraTallyhub_CAPI {
    unsigned int abi_version;
    PyTypeObject *CounterAggregator_Type;
    const VelmoraTallyhub_CounterAggregatorOps *CounterAggregator_ops;
} VelmoraTallyhub_CAPI;

/* Import the module's table; NULL with an exception set on failure
 * (ImportError when the table's layout version is not this header's). */
static inline const VelmoraTallyhub_CAPI *VelmoraTallyhub_Import(void) {
    const VelmoraTallyhub_CAPI *api = (const VelmoraTallyhub_CAPI *)PyCapsule_Import(VELMORA_TALLYHUB_CAPSULE, 0);
    if (api != NULL && api->abi_version != VELMORA_TALLYHUB_ABI_VERSION) {
        PyErr_Format(PyExc_ImportError, "velmora.monitoring.tallyhub C API version %u, expected %u", api->abi_version,
                     VELMORA_TALLYHUB_ABI_VERSION);
        return NULL;
    }
    return api;
}

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_TALLYHUB_H */
