// Module and heap-type helpers: per-module state, type creation, logging, capsules.
#pragma once

#include <type_traits>

#include "convert.hpp"

namespace pyglue {

// ---------------------------------------------------------------------------
// Module state
//
// A module's state names what it owns once, in a member template
//
//     template <class V> void refs(V &&v) { v(logger); v(counter_type); v(keys); v(locks); }
//
// where each argument is a strong reference (any PyObject-derived pointer, or
// an array of them) or a member that holds references of its own and says so
// with traverse(visit, arg) and clear(). The module's traverse, clear and free
// functions all come from that one list.

namespace detail {

struct TraverseRefs {
    visitproc visit;
    void *arg;
    int result = 0;
    template <class T>
    void operator()(T &x) noexcept {
        if (result != 0) return;
        if constexpr (std::is_pointer_v<T>) {
            if (x != nullptr) result = visit(reinterpret_cast<PyObject *>(x), arg);
        } else if constexpr (std::is_array_v<T>) {
            for (auto &e : x) (*this)(e);
        } else if constexpr (requires { x.traverse(visit, arg); }) {
            result = x.traverse(visit, arg);
        }
        // A member with clear() only owns references no cycle can run
        // through (strings, numbers): nothing to visit.
    }
};

struct ClearRefs {
    template <class T>
    void operator()(T &x) noexcept {
        if constexpr (std::is_pointer_v<T>) {
            PyObject *old = reinterpret_cast<PyObject *>(x);
            x = nullptr;
            Py_XDECREF(old);
        } else if constexpr (std::is_array_v<T>) {
            for (auto &e : x) (*this)(e);
        } else {
            x.clear();
        }
    }
};

}  // namespace detail

template <class State>
int traverse_state(PyObject *module, visitproc visit, void *arg) noexcept {
    detail::TraverseRefs v{visit, arg};
    static_cast<State *>(PyModule_GetState(module))->refs(v);
    return v.result;
}

template <class State>
int clear_state(PyObject *module) noexcept {
    // Clearing twice (the collector, then the module's free) finds nulls.
    static_cast<State *>(PyModule_GetState(module))->refs(detail::ClearRefs{});
    return 0;
}

template <class State>
void free_state(void *module) noexcept {
    clear_state<State>(static_cast<PyObject *>(module));
}

/// The definition of a module with state `State` (see above); the slots of
/// every module of the package are PYGLUE_MODULE_SLOTS.
template <class State>
inline PyModuleDef module_definition(const char *name, const char *doc, PyMethodDef *methods,
                                     PyModuleDef_Slot *slots) noexcept {
    return PyModuleDef{
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = sizeof(State),
        .m_methods = methods,
        .m_slots = slots,
        .m_traverse = traverse_state<State>,
        .m_clear = clear_state<State>,
        .m_free = free_state<State>,
    };
}

/// The state struct of a module object.
template <class State>
inline State *state_of(PyObject *module) noexcept {
    return static_cast<State *>(PyModule_GetState(module));
}

/// The state of the module that defined `cls` (the `defining_class` of a
/// METH_METHOD method, or a type created from a spec of this module).
template <class State>
inline State *state_of_type(PyTypeObject *cls) noexcept {
    return static_cast<State *>(PyType_GetModuleState(cls));
}

/// The state of the module owning `def`, found through the MRO of any type
/// (works for Python subclasses of the module's classes).
template <class State>
inline State *state_by_def(PyTypeObject *type, PyModuleDef *def) noexcept {
    PyObject *module = PyType_GetModuleByDef(type, def);  // borrowed
    return module == nullptr ? nullptr : state_of<State>(module);
}

/// Create a heap type bound to `module`, publish it under its name and return
/// a strong reference for the module state.
inline PyTypeObject *add_type(PyObject *module, PyType_Spec *spec, PyObject *bases = nullptr) noexcept {
    PyObject *type = PyType_FromModuleAndSpec(module, spec, bases);
    if (type == nullptr) return nullptr;
    if (PyModule_AddType(module, (PyTypeObject *)type) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    return (PyTypeObject *)type;
}

/// Make calls of exactly `type` go through `fn` (a vectorcall constructor).
/// Python subclasses do not inherit it and keep using tp_new, so both paths
/// must build the same object.
inline void set_vectorcall_constructor(PyTypeObject *type, vectorcallfunc fn) noexcept { type->tp_vectorcall = fn; }

/// `import name` at call time, or with a `fromlist` the module of `from name
/// import ...`. Goes straight to the import machinery, which answers from
/// sys.modules without a Python-level __import__ call once the module is loaded.
inline Ref import_module(PyObject *name, PyObject *fromlist = nullptr) noexcept {
    return Ref::steal(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, fromlist, 0));
}

/// An interned str made once for module state; false with the error set.
inline bool intern(PyObject **slot, const char *text) noexcept {
    *slot = PyUnicode_InternFromString(text);
    return *slot != nullptr;
}

/// Import a standard module and bind it as a module attribute of the same name.
inline bool import_into(PyObject *module, const char *name) noexcept {
    Ref m = Ref::steal(PyImport_ImportModule(name));
    return m && PyModule_AddObjectRef(module, name, m.get()) == 0;
}

/// `from <source> import <name>` into the module namespace.
inline bool import_name_into(PyObject *module, const char *source, const char *name) noexcept {
    Ref m = Ref::steal(PyImport_ImportModule(source));
    if (!m) return false;
    Ref v = Ref::steal(PyObject_GetAttrString(m.get(), name));
    return v && PyModule_AddObjectRef(module, name, v.get()) == 0;
}

inline bool add_string(PyObject *module, const char *name, const char *value) noexcept {
    Ref v = Ref::steal(PyUnicode_FromString(value));
    return v && PyModule_AddObjectRef(module, name, v.get()) == 0;
}

/// `logger = logging.getLogger(__name__)` through the module's `logging`
/// attribute; returns a new reference to the logger.
inline Ref make_logger(PyObject *module) noexcept {
    Ref logging = module_global(module, "logging");
    if (!logging) return {};
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return {};
    Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "O", name.get()));
    if (!logger || PyModule_AddObjectRef(module, "logger", logger.get()) < 0) return {};
    return logger;
}

/// logger.<level>(message); false with the error set when logging raised.
inline bool log(PyObject *logger, const char *level, PyObject *message) noexcept {
    Ref r = Ref::steal(PyObject_CallMethod(logger, level, "O", message));
    return static_cast<bool>(r);
}

inline bool log(PyObject *logger, const char *level, const char *message) noexcept {
    Ref m = Ref::steal(PyUnicode_FromString(message));
    return m && log(logger, level, m.get());
}

/// Publish a table of native operations as the module's `_C_API` capsule. The
/// table lives in module state, so its name must be `<module>._C_API` for
/// PyCapsule_Import to find it.
inline bool publish_capi(PyObject *module, void *table, const char *capsule_name) noexcept {
    Ref cap = Ref::steal(PyCapsule_New(table, capsule_name, nullptr));
    return cap && PyModule_AddObjectRef(module, "_C_API", cap.get()) == 0;
}

/// obj.<name>() or obj.<name>(arg), without creating a bound method.
inline Ref call_method(PyObject *obj, PyObject *name, PyObject *arg = nullptr) noexcept {
    PyObject *stack[3] = {nullptr, obj, arg};
    size_t nargs = arg == nullptr ? 1 : 2;
    return Ref::steal(PyObject_VectorcallMethod(name, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// When `self` is an instance of a Python subclass that overrides the method
/// `name` of `base`, a new reference to the bound override; otherwise an empty
/// Ref. Sets `*failed` when the lookup itself raised.
inline Ref python_override(PyObject *self, PyTypeObject *base, PyObject *name, bool *failed) noexcept {
    *failed = false;
    PyTypeObject *type = Py_TYPE(self);
    if (type == base) return {};
    Ref mine = Ref::steal(PyObject_GetAttr((PyObject *)type, name));
    Ref theirs = mine ? Ref::steal(PyObject_GetAttr((PyObject *)base, name)) : Ref();
    if (!mine || !theirs) {
        *failed = true;
        return {};
    }
    if (mine.get() == theirs.get()) return {};
    Ref bound = Ref::steal(PyObject_GetAttr(self, name));
    if (!bound) *failed = true;
    return bound;
}

/// Final step of a heap type's tp_dealloc: free the memory and drop the
/// instance's reference to its type.
inline void free_instance(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace pyglue

/// Slots every module of the package declares: multi-phase initialisation,
/// safe in sub-interpreters that have their own GIL.
#define PYGLUE_MODULE_SLOTS(exec_fn)                                                   \
    {Py_mod_exec, (void *)(exec_fn)},                                                  \
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},             \
    {0, nullptr}

/// The module's definition, `module_def`, and its PyInit function, for a
/// module whose state type `State` lists its references (see refs above).
/// A module that reaches `module_def` before this point declares it first:
/// `extern PyModuleDef module_def;` inside an unnamed namespace.
#define PYGLUE_MODULE(short_name, full_name, State, exec_fn, methods, doc)                               \
    namespace {                                                                                           \
    PyModuleDef_Slot module_slots[] = {PYGLUE_MODULE_SLOTS(exec_fn)};                                     \
    PyModuleDef module_def = pyglue::module_definition<State>(full_name, doc, methods, module_slots);     \
    }                                                                                                     \
    PyMODINIT_FUNC PyInit_##short_name(void) { return PyModuleDef_Init(&module_def); }
