// Argument binding for METH_FASTCALL|METH_KEYWORDS functions and vectorcall constructors.
#pragma once

#include <array>
#include <cstddef>

#include "errors.hpp"

namespace pyglue {

/// Parameter names of one callable; the first `required` have no default.
template <std::size_t N>
struct Signature {
    const char *fname;
    std::array<const char *, N> names;
    Py_ssize_t required;
};

namespace detail {

inline void raise_missing(const char *fname, const char *const *names, Py_ssize_t required, PyObject *const *out) noexcept {
    // Same wording as a def function: "missing 2 required positional arguments: 'a' and 'b'".
    Py_ssize_t missing[64];
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < required && count < 64; ++i)
        if (out[i] == nullptr) missing[count++] = i;
    Ref list = Ref::steal(PyUnicode_FromString(""));
    for (Py_ssize_t k = 0; list && k < count; ++k) {
        const char *sep = k == 0 ? "" : (k == count - 1 ? (count == 2 ? " and " : ", and ") : ", ");
        list = Ref::steal(PyUnicode_FromFormat("%U%s'%s'", list.get(), sep, names[missing[k]]));
    }
    if (!list) return;
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %U", fname, count,
                 count == 1 ? "" : "s", list.get());
}

inline void raise_too_many(const char *fname, Py_ssize_t n, Py_ssize_t required, Py_ssize_t given) noexcept {
    const char *were = given == 1 ? "was" : "were";
    if (required == n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", fname, n,
                     n == 1 ? "" : "s", given, were);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given", fname,
                     required, n, given, were);
    }
}

/// The general case: keywords present or a positional count out of range.
inline bool bind_slow(const char *fname, const char *const *names, Py_ssize_t n, Py_ssize_t required,
                      PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) noexcept {
    if (nargs > n) {
        raise_too_many(fname, n, required, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, names[i])) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
            return false;
        }
        if (out[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[slot]);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (out[i] == nullptr) {
            raise_missing(fname, names, required, out);
            return false;
        }
    }
    return true;
}

}  // namespace detail

/// Bind a vectorcall argument vector to the parameters of `sig`. On success
/// out[i] is a borrowed reference, or null for an omitted optional parameter.
/// An all-positional call of a valid length never touches keyword handling.
template <std::size_t N>
inline bool bind(const Signature<N> &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                 PyObject *(&out)[N]) noexcept {
    if (kwnames == nullptr && nargs >= sig.required && nargs <= (Py_ssize_t)N) [[likely]] {
        for (std::size_t i = 0; i < N; ++i) out[i] = (Py_ssize_t)i < nargs ? args[i] : nullptr;
        return true;
    }
    return detail::bind_slow(sig.fname, sig.names.data(), (Py_ssize_t)N, sig.required, args, nargs, kwnames, out);
}

/// Binding of a fastcall function or method that takes no arguments, with the
/// same wording as bind() for extra positionals or keywords.
inline bool bind_none(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    if (nargs == 0 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) [[likely]]
        return true;
    return detail::bind_slow(fname, nullptr, 0, 0, args, nargs, kwnames, nullptr);
}

/// bind_none() in the words the interpreter uses for extra positional
/// arguments of a METH_NOARGS function ("f() takes no arguments (1 given)"),
/// for functions whose callers already match on them.
inline bool bind_no_arguments(const char *fname, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept {
    if (nargs != 0) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", fname, nargs);
        return false;
    }
    return bind_none(fname, args, nargs, kwnames);
}

/// Bind a classic (tuple, dict) call, as tp_new receives it.
template <std::size_t N>
inline bool bind_tuple(const Signature<N> &sig, PyObject *args, PyObject *kwargs, PyObject *(&out)[N]) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Too many positionals fail the same way whatever keywords come along.
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0 || nargs > (Py_ssize_t)N)
        return bind(sig, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    // The argument vector comes from the interpreter's allocator: a failure is
    // a MemoryError, never a C++ exception escaping into the interpreter.
    PyObject **stack = PyMem_New(PyObject *, nargs + nkw);
    if (stack == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    Ref kwnames = Ref::steal(PyTuple_New(nkw));
    bool ok = static_cast<bool>(kwnames);
    if (ok) {
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
            stack[nargs + k++] = value;  // borrowed: the dict outlives the call
        }
        ok = bind(sig, stack, nargs, kwnames.get(), out);
    }
    PyMem_Free(stack);
    return ok;
}

}  // namespace pyglue
