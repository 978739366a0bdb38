/* Native operations of velmora.memory.syncore, for other extension modules.
 *
 * Obtain the table with
 *     const VelmoraSyncore_CAPI *api = VelmoraSyncore_Import();
 * (NULL with an exception set when the module cannot be imported or was built
 * with another layout of the table). Every operation takes the counter as its
 * first argument: an instance of api->AtomicCounter_Type or of a subclass.
 */
#ifndef VELMORA_SYNCORE_H
#define VELMORA_SYNCORE_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Name of the capsule, importable with PyCapsule_Import. */
#define VELMORA_SYNCORE_CAPSULE "velmora.memory.syncore._C_API"

/** Layout version of VelmoraSyncore_CAPI; bumped on any incompatible change. */
#define VELMORA_SYNCORE_ABI_VERSION 1u

/**
 * Operations on an AtomicCounter (or an instance of a subclass), a signed 64-bit
 * value. Every operation is one sequentially consistent atomic instruction:
 * none needs the interpreter lock, none can fail, and all arithmetic wraps in
 * two's complement.
 */
typedef struct VelmoraSyncore_AtomicCounterOps {
    /** The current value. */
    int64_t (*_c_load)(PyObject *self);
    /** Replace the value (an atomic exchange; the old value is discarded). */
    void (*_c_store)(PyObject *self, int64_t value);
    /** Add delta (pass 1 for a plain increment); returns the new value. */
    int64_t (*_c_increment)(PyObject *self, int64_t delta);
    /** Subtract delta (pass 1 for a plain decrement); returns the new value. */
    int64_t (*_c_decrement)(PyObject *self, int64_t delta);
    /** If the value equals expected, set it to new_value and return 1; otherwise 0. */
    int (*_c_compare_and_swap)(PyObject *self, int64_t expected, int64_t new_value);
    /** Add delta; returns the value before the addition. */
    int64_t (*_c_fetch_and_add)(PyObject *self, int64_t delta);
} VelmoraSyncore_AtomicCounterOps;

/** The table behind the capsule; type pointers belong to the importing interpreter. */
typedef struct VelmoraSyncore_CAPI {
    unsigned int abi_version;
    PyTypeObject *AtomicCounter_Type;
    const VelmoraSyncore_AtomicCounterOps *AtomicCounter_ops;
} VelmoraSyncore_CAPI;

/** Import the module's table; NULL with an exception set on failure
 *  (ImportError when the table's layout version is not this header's). */
static inline const VelmoraSyncore_CAPI *VelmoraSyncore_Import(void) {
    const VelmoraSyncore_CAPI *api = (const VelmoraSyncore_CAPI *)PyCapsule_Import(VELMORA_SYNCORE_CAPSULE, 0);
    if (api != NULL && api->abi_version != VELMORA_SYNCORE_ABI_VERSION) {
        PyErr_Format(PyExc_ImportError, "velmora.memory.syncore C API version %u, expected %u", api->abi_version,
                     VELMORA_SYNCORE_ABI_VERSION);
        return NULL;
    }
    return api;
}

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_SYNCORE_H */
