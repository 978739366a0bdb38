// Taking and releasing threading.Lock objects from native code without attribute lookups.
#pragma once

#include "convert.hpp"

namespace pyglue {

/// The lock type and its two methods, kept in module state. A lock of exactly
/// that type is driven through the C functions behind its methods (no lookup,
/// no bound method, no argument vector); any other lock-like object (for
/// example when a module's `threading` has been replaced) through its own
/// methods.
struct LockMethods {
    PyTypeObject *type = nullptr;
    PyObject *acquire = nullptr;  // method descriptors of `type`
    PyObject *release = nullptr;
    PyMethodDef *acquire_def = nullptr;  // the C functions behind them, when they are C methods
    PyMethodDef *release_def = nullptr;
    PyMethodDef *locked_def = nullptr;
    PyObject *empty_tuple = nullptr;

    bool init() noexcept {
        Ref thread = Ref::steal(PyImport_ImportModule("_thread"));
        if (!thread) return false;
        Ref lock_type = Ref::steal(PyObject_GetAttrString(thread.get(), "LockType"));
        if (!lock_type) return false;
        if (!PyType_Check(lock_type.get())) {
            PyErr_SetString(PyExc_TypeError, "_thread.LockType is not a type");
            return false;
        }
        Ref acq = Ref::steal(PyObject_GetAttrString(lock_type.get(), "acquire"));
        Ref rel = acq ? Ref::steal(PyObject_GetAttrString(lock_type.get(), "release")) : Ref();
        Ref locked = rel ? Ref::steal(PyObject_GetAttrString(lock_type.get(), "locked")) : Ref();
        Ref empty = locked ? Ref::steal(PyTuple_New(0)) : Ref();
        if (!empty) return false;
        if (Py_IS_TYPE(locked.get(), &PyMethodDescr_Type) &&
            ((PyMethodDescrObject *)locked.get())->d_method->ml_flags == METH_NOARGS)
            locked_def = ((PyMethodDescrObject *)locked.get())->d_method;
        if (Py_IS_TYPE(acq.get(), &PyMethodDescr_Type)) acquire_def = ((PyMethodDescrObject *)acq.get())->d_method;
        if (Py_IS_TYPE(rel.get(), &PyMethodDescr_Type)) release_def = ((PyMethodDescrObject *)rel.get())->d_method;
        type = (PyTypeObject *)lock_type.release();
        acquire = acq.release();
        release = rel.release();
        empty_tuple = empty.release();
        return true;
    }
    int traverse(visitproc visit, void *arg) noexcept {
        Py_VISIT(type);
        Py_VISIT(acquire);
        Py_VISIT(release);
        return 0;
    }
    void clear() noexcept {
        Py_CLEAR(type);
        Py_CLEAR(acquire);
        Py_CLEAR(release);
        Py_CLEAR(empty_tuple);
        acquire_def = release_def = locked_def = nullptr;
    }
};

namespace detail {

/// An object whose lock field is empty was either never finished by its
/// constructor or has had its references cleared by the collector; every
/// method that takes the lock refuses it instead of following a null pointer.
inline bool refuse_missing_lock(PyObject *lock) noexcept {
    if (lock != nullptr) [[likely]] return false;
    PyErr_SetString(PyExc_RuntimeError, "object used before it was fully built or after it was cleared");
    return true;
}

/// A no-argument call of the lock method `def` / `descr` (named `name`).
inline bool lock_call(const LockMethods &m, PyObject *lock, PyMethodDef *def, PyObject *descr,
                      const char *name) noexcept {
    PyObject *r;
    if (Py_IS_TYPE(lock, m.type) && def != nullptr) [[likely]] {
        switch (def->ml_flags & (METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS | METH_METHOD)) {
        case METH_NOARGS:
            r = def->ml_meth(lock, nullptr);
            break;
        case METH_VARARGS:
            r = def->ml_meth(lock, m.empty_tuple);
            break;
        case METH_VARARGS | METH_KEYWORDS:
            r = ((PyCFunctionWithKeywords)(void (*)(void))def->ml_meth)(lock, m.empty_tuple, nullptr);
            break;
        case METH_FASTCALL:
            r = ((PyCFunctionFast)(void (*)(void))def->ml_meth)(lock, nullptr, 0);
            break;
        case METH_FASTCALL | METH_KEYWORDS:
            r = ((PyCFunctionFastWithKeywords)(void (*)(void))def->ml_meth)(lock, nullptr, 0, nullptr);
            break;
        default:
            r = PyObject_Vectorcall(descr, &lock, 1, nullptr);
            break;
        }
    } else {
        r = PyObject_CallMethod(lock, name, nullptr);
    }
    Py_XDECREF(r);
    return r != nullptr;
}

}  // namespace detail

/// lock.acquire(); false with the error set when it raised (an interrupted wait).
inline bool lock_acquire(const LockMethods &m, PyObject *lock) noexcept {
    return detail::lock_call(m, lock, m.acquire_def, m.acquire, "acquire");
}

/// lock.release(); false with the error set when it raised.
inline bool lock_release(const LockMethods &m, PyObject *lock) noexcept {
    return detail::lock_call(m, lock, m.release_def, m.release, "release");
}

/// lock.release() on the way out of a scope: an exception that is already
/// propagating is kept, and a release that fails is reported as unraisable.
inline void lock_release_on_exit(const LockMethods &m, PyObject *lock) noexcept {
    PyObject *pending = PyErr_GetRaisedException();
    if (!lock_release(m, lock)) PyErr_WriteUnraisable(lock);
    PyErr_SetRaisedException(pending);
}

/// Whether a lock of the interpreter's own type is held by anyone: 1 or 0, -1
/// with an error set. Other lock-like objects answer 1 (treated as held), so
/// their callers always go through acquire().
inline int lock_is_held(const LockMethods &m, PyObject *lock) noexcept {
    if (!Py_IS_TYPE(lock, m.type) || m.locked_def == nullptr) return 1;
    PyObject *r = m.locked_def->ml_meth(lock, nullptr);
    if (r == nullptr) return -1;
    int held = r == Py_True ? 1 : r == Py_False ? 0 : PyObject_IsTrue(r);
    Py_DECREF(r);
    return held;
}

/// Holds a lock for a scope. The release on scope exit keeps an exception that
/// is already propagating; a failing release then is reported as unraisable.
class LockGuard {
public:
    LockGuard(const LockMethods &m, PyObject *lock) noexcept : m_(m), lock_(lock) {
        held_ = !detail::refuse_missing_lock(lock) && lock_acquire(m_, lock_);
    }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
    ~LockGuard() {
        if (held_) lock_release_on_exit(m_, lock_);
    }
    /// Whether the acquire succeeded (if not, the error is set).
    bool ok() const noexcept { return held_; }
    /// Release early; false with the error set when the release raised.
    bool release() noexcept {
        held_ = false;
        return lock_release(m_, lock_);
    }

private:
    const LockMethods &m_;
    PyObject *lock_;
    bool held_ = false;
};

/// Holds a lock over a native section: one that runs no Python code, creates
/// no object the garbage collector tracks (which could start a collection and
/// run finalisers), drops no reference to an arbitrary object and keeps the
/// interpreter lock throughout. While the interpreter lock serialises threads,
/// such a section cannot be interleaved with anything, so when the lock is
/// free on entry nobody can take it before the section ends, and acquiring
/// and releasing it would change nothing: that pair is skipped. When the lock
/// is held (by a thread working without the interpreter lock, or by Python
/// code holding it across calls) it is taken as LockGuard takes it.
class NativeSectionLock {
public:
    NativeSectionLock(const LockMethods &m, PyObject *lock) noexcept : m_(m), lock_(lock) {
        if (detail::refuse_missing_lock(lock)) return;
#ifndef Py_GIL_DISABLED
        int held = lock_is_held(m, lock);
        if (held < 0) return;
        if (held == 0) {
            ok_ = true;
            return;
        }
#endif
        held_ = ok_ = lock_acquire(m, lock);
    }
    NativeSectionLock(const NativeSectionLock &) = delete;
    NativeSectionLock &operator=(const NativeSectionLock &) = delete;
    ~NativeSectionLock() {
        if (held_) lock_release_on_exit(m_, lock_);
    }
    /// Whether the section may run (if not, the error is set).
    bool ok() const noexcept { return ok_; }

private:
    const LockMethods &m_;
    PyObject *lock_;
    bool held_ = false;
    bool ok_ = false;
};

/// `threading.Lock()` through the module's own `threading` global, looked up
/// at call time (NameError when it has been deleted).
inline Ref new_threading_lock(PyObject *module) noexcept {
    Ref threading = module_global(module, "threading");
    if (!threading) return {};
    return Ref::steal(PyObject_CallMethod(threading.get(), "Lock", nullptr));
}

}  // namespace pyglue
