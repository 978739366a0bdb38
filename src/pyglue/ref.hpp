// Owned references: a move-only handle that releases its object on scope exit.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

/// Marks a helper that only error and fallback paths call: it stays out of
/// line and among cold code, so the fast paths that call it keep a small
/// frame and straight code.
#define PYGLUE_SLOW_PATH [[gnu::noinline, gnu::cold]]

namespace pyglue {

/// A strong reference (or null). Errors are signalled by an empty Ref with the
/// Python error indicator set, so early returns never leak.
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    /// Take over a new reference (as returned by most C-API calls).
    static Ref steal(PyObject *p) noexcept { Ref r; r.p_ = p; return r; }
    /// Add a reference to a borrowed object.
    static Ref borrow(PyObject *p) noexcept { Py_XINCREF(p); return steal(p); }

    Ref(Ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref &operator=(Ref &&o) noexcept {
        if (this != &o) {
            PyObject *old = std::exchange(p_, std::exchange(o.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const noexcept { return p_; }
    /// Hand the reference to the caller (for return values and "steal" APIs).
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    void reset(PyObject *stolen = nullptr) noexcept {
        PyObject *old = std::exchange(p_, stolen);
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

/// Adds `n` strong references to `o` in one step, as `n` Py_INCREF calls
/// would (for filling many slots of a new container with one object). Builds
/// that count references globally, and counts near the point where an
/// increment saturates, take the references one by one.
inline void add_refs(PyObject *o, Py_ssize_t n) noexcept {
#if !defined(Py_GIL_DISABLED) && !defined(Py_REF_DEBUG)
    Py_ssize_t now = Py_REFCNT(o);
    if (now > 0 && n >= 0 && n <= (Py_ssize_t)INT32_MAX - now) {
        Py_SET_REFCNT(o, now + n);  // leaves an immortal object as it is
        return;
    }
#endif
    for (Py_ssize_t i = 0; i < n; ++i) Py_INCREF(o);
}

/// New reference to None/True/False as a Ref.
inline Ref none() noexcept { return Ref::steal(Py_NewRef(Py_None)); }
inline Ref boolean(bool v) noexcept { return Ref::steal(Py_NewRef(v ? Py_True : Py_False)); }

}  // namespace pyglue
