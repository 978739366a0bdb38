// Taking and releasing threading.Lock objects from native code without attribute lookups.
#pragma once

#include "convert.hpp"

namespace pyglue {

/// The lock type and its two method descriptors, kept in module state. A lock
/// of exactly that type is driven through the descriptors (no bound-method
/// object, no attribute lookup); any other lock-like object (for example when
/// a module's `threading` has been replaced) through its own methods.
struct LockMethods {
    PyTypeObject *type = nullptr;
    PyObject *acquire = nullptr;
    PyObject *release = nullptr;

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
        if (!rel) return false;
        type = (PyTypeObject *)lock_type.release();
        acquire = acq.release();
        release = rel.release();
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
    }
};

/// lock.acquire(); false with the error set when it raised (an interrupted wait).
inline bool lock_acquire(const LockMethods &m, PyObject *lock) noexcept {
    Ref r = Py_IS_TYPE(lock, m.type) ? Ref::steal(PyObject_Vectorcall(m.acquire, &lock, 1, nullptr))
                                     : Ref::steal(PyObject_CallMethod(lock, "acquire", nullptr));
    return static_cast<bool>(r);
}

/// lock.release(); false with the error set when it raised.
inline bool lock_release(const LockMethods &m, PyObject *lock) noexcept {
    Ref r = Py_IS_TYPE(lock, m.type) ? Ref::steal(PyObject_Vectorcall(m.release, &lock, 1, nullptr))
                                     : Ref::steal(PyObject_CallMethod(lock, "release", nullptr));
    return static_cast<bool>(r);
}

/// Holds a lock for a scope. The release on scope exit keeps an exception that
/// is already propagating; a failing release then is reported as unraisable.
class LockGuard {
public:
    LockGuard(const LockMethods &m, PyObject *lock) noexcept : m_(m), lock_(lock) {
        held_ = lock_acquire(m_, lock_);
    }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
    ~LockGuard() {
        if (!held_) return;
        PyObject *pending = PyErr_GetRaisedException();
        if (!lock_release(m_, lock_)) PyErr_WriteUnraisable(lock_);
        PyErr_SetRaisedException(pending);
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

/// `threading.Lock()` through the module's own `threading` global, looked up
/// at call time (NameError when it has been deleted).
inline Ref new_threading_lock(PyObject *module) noexcept {
    Ref threading = module_global(module, "threading");
    if (!threading) return {};
    return Ref::steal(PyObject_CallMethod(threading.get(), "Lock", nullptr));
}

}  // namespace pyglue
