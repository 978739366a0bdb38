/* velmora.monitoring.tallyhub: native operations of the counter aggregator, for other extensions. */
#ifndef VELMORA_TALLYHUB_H
#define VELMORA_TALLYHUB_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped whenever a field of the structs below changes meaning or position. */
#define VELMORA_TALLYHUB_ABI_VERSION 1u

/* Capsule name, for PyCapsule_Import. */
#define VELMORA_TALLYHUB_CAPSULE "velmora.monitoring.tallyhub._C_API"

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

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_TALLYHUB_H */
