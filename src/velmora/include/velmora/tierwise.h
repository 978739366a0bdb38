/* Native operations of velmora.jit.tierwise, for other extension modules.
 *
 * Obtain the table with
 *     VelmoraTierwise_CAPI *api = PyCapsule_Import(VELMORA_TIERWISE_CAPSULE, 0);
 * and check api->abi_version. Every operation takes the object as its first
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

#define VELMORA_TIERWISE_CAPSULE "velmora.jit.tierwise._C_API"
#define VELMORA_TIERWISE_ABI_VERSION 1u

/* PolicyConfig, in slot order. */
typedef struct {
    int32_t (*get_initial_threshold_fast)(PyObject *self);
    int32_t (*get_min_threshold_fast)(PyObject *self);
    int32_t (*get_max_threshold_fast)(PyObject *self);
    double (*get_learning_rate_fast)(PyObject *self);
    double (*get_target_speedup_fast)(PyObject *self);
} VelmoraPolicyConfigOps;

/* FunctionMetrics, in slot order. */
typedef struct {
    uint64_t (*get_call_count_fast)(PyObject *self);
    uint32_t (*get_compile_count_fast)(PyObject *self);
    double (*get_avg_speedup_fast)(PyObject *self);
    double (*get_last_compiled_fast)(PyObject *self);
} VelmoraFunctionMetricsOps;

/* Tierwise, in slot order. */
typedef struct {
    /* Threshold of `func_id` (a str or None): its adapted value, or the
     * configuration's initial_threshold when it has none. Takes no lock and
     * runs no Python code; returns 0 with an exception set on failure. */
    int32_t (*_get_threshold_fast)(PyObject *self, PyObject *func_id);
} VelmoraTierwiseOps;

typedef struct {
    unsigned int abi_version;
    PyTypeObject *PolicyConfig_Type;
    const VelmoraPolicyConfigOps *PolicyConfig_ops;
    PyTypeObject *FunctionMetrics_Type;
    const VelmoraFunctionMetricsOps *FunctionMetrics_ops;
    PyTypeObject *Tierwise_Type;
    const VelmoraTierwiseOps *Tierwise_ops;
} VelmoraTierwise_CAPI;

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_TIERWISE_H */
