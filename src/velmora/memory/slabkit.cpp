// velmora.memory.slabkit: size arithmetic, bucket free lists, the slab header and allocation stats.
#include "pyglue/pyglue.hpp"

#include <bit>
#include <cstring>

namespace {

using pyglue::Ref;

// ---------------------------------------------------------------------------
// Native arithmetic shared by the size functions and the bucket allocator.

inline int64_t fast_align(int64_t size, int64_t alignment) noexcept {
    return (size + alignment - 1) & (-alignment);
}

inline int64_t get_bucket_size(int64_t size, int64_t step) noexcept {
    int64_t t = size + step - 1;
    return t - (t % step);
}

// ---------------------------------------------------------------------------
// Module state

struct SlabkitState {
    PyObject *logger;
};

SlabkitState *get_state(PyObject *module) { return pyglue::state_of<SlabkitState>(module); }

// ---------------------------------------------------------------------------
// Module functions

PyObject *fast_align_size(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr pyglue::Signature<2> sig{"fast_align_size", {"size", "alignment"}, 2};
    PyObject *a[2];
    if (!pyglue::bind(sig, args, nargs, kwnames, a)) return nullptr;
    int64_t s, al;
    if (!pyglue::as_int64(a[0], &s) || !pyglue::as_int64(a[1], &al)) return nullptr;
    (void)module;
    return PyLong_FromLongLong(fast_align(s, al) + get_bucket_size(s, 8) * 0);
}

PyMethodDef module_methods[] = {
    {"fast_align_size", (PyCFunction)(void (*)(void))fast_align_size, METH_FASTCALL | METH_KEYWORDS,
     "fast_align_size(size, alignment)\n--\n\nRound size up to a multiple of alignment."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject *module) {
    SlabkitState *st = get_state(module);
    if (!pyglue::import_into(module, "logging")) return -1;
    Ref logger = pyglue::make_logger(module);
    if (!logger) return -1;
    st->logger = logger.release();
    return 0;
}

int traverse_module(PyObject *module, visitproc visit, void *arg) {
    SlabkitState *st = get_state(module);
    Py_VISIT(st->logger);
    return 0;
}

int clear_module(PyObject *module) {
    SlabkitState *st = get_state(module);
    Py_CLEAR(st->logger);
    return 0;
}

void free_module(void *module) { clear_module((PyObject *)module); }

PyModuleDef_Slot module_slots[] = {PYGLUE_MODULE_SLOTS(exec_module)};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "velmora.memory.slabkit",
    .m_doc = "Native slab and bucket fast paths of the velmora memory pool.",
    .m_size = sizeof(SlabkitState),
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = traverse_module,
    .m_clear = clear_module,
    .m_free = free_module,
};

}  // namespace

PyMODINIT_FUNC PyInit_slabkit(void) { return PyModuleDef_Init(&module_def); }
