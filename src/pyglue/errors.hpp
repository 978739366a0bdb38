// The error texts shared by every module, each raised from exactly one place.
#pragma once

#include "ref.hpp"

namespace pyglue {

/// TypeError for a parameter of the wrong (exact) type.
inline void raise_arg_type(const char *name, const char *expected, PyObject *got) noexcept {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got)->tp_name);
}

/// TypeError for an item of a container that has the wrong type.
inline void raise_expected_got(const char *expected, PyObject *got) noexcept {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(got)->tp_name);
}

/// The interpreter's TypeError for len() of an object without a length.
inline void raise_no_len(PyObject *got) noexcept {
    PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()", Py_TYPE(got)->tp_name);
}

/// ValueError of a sequence unpacked into `expected` names that holds `got` items.
inline void raise_unpack(Py_ssize_t expected, Py_ssize_t got) noexcept {
    if (got > expected) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    } else {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    }
}

/// NameError of a module global that has been deleted.
inline void raise_name_error(PyObject *name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
}

/// TypeError "an integer is required" for objects without an integer conversion.
inline void raise_integer_required() noexcept {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
}

inline void raise_overflow(const char *msg) noexcept { PyErr_SetString(PyExc_OverflowError, msg); }

/// Refusal shared by __reduce__ and __setstate__ of every extension class.
inline PyObject *refuse_pickle(PyObject *, PyObject *) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

/// `except Exception:` for native code: takes the pending error when it is an
/// Exception; anything else (KeyboardInterrupt, SystemExit, ...) stays
/// pending and an empty Ref comes back.
inline Ref catch_exception() noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    if (exc != nullptr && PyErr_GivenExceptionMatches(exc, PyExc_Exception)) return Ref::steal(exc);
    PyErr_SetRaisedException(exc);
    return {};
}

/// An error raised while a handler runs keeps the handled exception as its
/// __context__, as it would inside an except block.
inline void chain_context(PyObject *handled) noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    if (exc != nullptr && exc != handled) {
        Ref context = Ref::steal(PyException_GetContext(exc));
        if (!context) PyException_SetContext(exc, Py_NewRef(handled));
    }
    PyErr_SetRaisedException(exc);
}

}  // namespace pyglue

/// Method-table entries that make an extension class refuse pickling.
#define PYGLUE_NO_PICKLE_METHODS                                                        \
    {"__reduce__", (PyCFunction)pyglue::refuse_pickle, METH_NOARGS, nullptr},           \
    {"__setstate__", (PyCFunction)pyglue::refuse_pickle, METH_O, nullptr}
