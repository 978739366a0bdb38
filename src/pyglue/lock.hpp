// Locks held from native code: threading.Lock driven without lookups, and HeldLock, the one guard of every
// section that holds an object's lock.
#pragma once

#include "convert.hpp"
#include "guard.hpp"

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

// ---------------------------------------------------------------------------
// Sections holding an object's lock
//
// Every method that holds one of its object's locks does so through a
// HeldLock, which carries the package's locking rules in one place:
//
// - The lock's holder is marked with its thread (OwnerMark). A thread that
//   comes back for a lock it holds (a callback calling into the same object)
//   gets a RuntimeError instead of waiting for itself for ever.
// - A lock of exactly the interpreter's own type is taken and released
//   through the C functions behind its methods: no lookup, no allocation, no
//   Python code, so its release cannot fail while the section holds it and
//   the lock is let go on every way out, a MemoryError included.
// - Any other lock-like object (a replaced `threading`, or a lock put in
//   place by Python code) runs Python code in its own methods, before the
//   mark is set and after it is cleared. For the whole section the thread
//   also notes the mark in a small thread-local table, so code run by those
//   methods that comes back for the same lock is refused as well. Its release
//   is called exactly once; a failure is reported, never retried.
// - A native-only section (see Section) skips a lock that is free: with the
//   interpreter lock held throughout, nothing can take the lock before the
//   section ends, so taking and releasing it would change nothing. When a
//   ReaderGate guards the object's memory, the lock is only skipped while no
//   reader walks it without the interpreter lock.
// - The release on the way out keeps an exception that is propagating; a
//   lock released behind the section's back (and perhaps taken by another
//   thread since) is not released a second time.
//
// Without the interpreter lock (free-threaded builds, where the modules turn
// it back on at import) nothing is skipped: every section locks.

/// What a section does while it holds the lock.
enum class Section {
    calls_python,  // may run Python code, so other threads run meanwhile
                   // (and any section on a lock Python code may hold)
    native_only,   // runs no Python code, creates no object the collector
                   // tracks, drops no reference to an arbitrary object and
                   // keeps the interpreter lock throughout
    native_only_private_lock,  // the same, on a lock no Python code can
                               // reach: only a marked section can hold it
};

/// How a lock-like object of a foreign type is driven. The interpreter's own
/// locks are driven the same way under both: their `__enter__` and
/// `__exit__` are `acquire` and `release`.
enum class LockProtocol {
    acquire_release,  // lock.acquire(), lock.release()
    with_statement,   // lock.__enter__(), lock.__exit__(None, None, None), as `with lock:` does
};

namespace detail {

/// The marks of the foreign locks this thread is inside of. It holds no
/// pointer into any stack, so code that switches stacks under a section
/// (greenlets) cannot make it read stale memory.
struct ForeignSections {
    static constexpr int capacity = 32;
    const OwnerMark *marks[capacity];
    int count;

    bool contains(const OwnerMark *mark) const noexcept {
        for (int i = 0; i < count; ++i)
            if (marks[i] == mark) return true;
        return false;
    }
    bool add(const OwnerMark *mark) noexcept {
        if (count == capacity) {
            PyErr_SetString(PyExc_RuntimeError, "too many locks of a foreign type held at once by this thread");
            return false;
        }
        marks[count++] = mark;
        return true;
    }
    void remove(const OwnerMark *mark) noexcept {
        for (int i = count - 1; i >= 0; --i) {
            if (marks[i] == mark) {
                for (int j = i + 1; j < count; ++j) marks[j - 1] = marks[j];
                --count;
                return;
            }
        }
    }
};

inline thread_local ForeignSections foreign_sections;

inline bool is_own_lock(const LockMethods &m, PyObject *lock) noexcept {
    return Py_IS_TYPE(lock, m.type) && m.acquire_def != nullptr && m.release_def != nullptr;
}

}  // namespace detail

/// Holds an object's lock for a scope (see above); test it for success.
class HeldLock {
public:
    /// `reentry` is the RuntimeError text for a thread that already holds the
    /// lock; `gate`, when given, guards the object's nodes. `lock` stays
    /// valid for the section: it is a field of an object its method is
    /// running on, which only the object's deallocation clears, or the caller
    /// holds a reference to it.
    HeldLock(const LockMethods &m, PyObject *lock, OwnerMark &mark, const char *reentry,
             Section section = Section::calls_python, ReaderGate *gate = nullptr,
             LockProtocol protocol = LockProtocol::acquire_release) noexcept
        : m_(m), lock_(lock), mark_(mark) {
        if (detail::refuse_missing_lock(lock)) return;
        if (section == Section::native_only_private_lock && skips_private(mark)) {
            ok_ = true;
            return;
        }
#ifndef Py_GIL_DISABLED
        // Only a thread inside one of the object's sections leaves a mark,
        // so a marked lock is never skipped: it is held across Python code.
        if (section == Section::native_only && !mark.is_set() && (gate == nullptr || gate->idle())) {
            int held = lock_is_held(m, lock);
            if (held < 0) return;
            if (held == 0) {
                ok_ = true;
                return;
            }
        }
#else
        (void)gate;
#endif
        me_ = current_thread_id();
        if (mark.held_by(me_)) [[unlikely]] {
            PyErr_SetString(PyExc_RuntimeError, reentry);
            return;
        }
        if (detail::is_own_lock(m, lock)) [[likely]] {
            if (!lock_acquire(m, lock)) return;
        } else if (!take_foreign(reentry, protocol)) {
            return;
        }
        mark.set(me_);
        held_ = ok_ = true;
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    /// Whether a native_only_private_lock section on the lock marked by
    /// `mark` skips it; for callers that test it in line before anything else.
    static bool skips_private(const OwnerMark &mark) noexcept {
#ifndef Py_GIL_DISABLED
        return !mark.is_set();
#else
        (void)mark;
        return false;
#endif
    }

    ~HeldLock() {
        if (held_) let_go_on_exit();
    }

    /// Whether the section may run (if not, the error is set).
    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }

    /// Lets go of the lock before the scope ends. Only a foreign lock's
    /// method can fail here: false with its exception set.
    bool release() noexcept {
        if (!held_) return true;
        held_ = false;
        if (foreign_) return let_go_foreign();
        if (!mark_.clear_if(me_)) return true;  // released behind this section's back
        return lock_release(m_, lock_);
    }

private:
    void let_go_on_exit() noexcept {
        held_ = false;
        if (!foreign_) [[likely]] {
            if (!mark_.clear_if(me_)) return;  // released behind this section's back
            // The usual way out: nothing is propagating, so nothing to keep.
            if (PyErr_Occurred() == nullptr) [[likely]] {
                if (!lock_release(m_, lock_)) PyErr_WriteUnraisable(lock_);
                return;
            }
        }
        PyObject *pending = PyErr_GetRaisedException();
        bool released = foreign_ ? let_go_foreign() : lock_release(m_, lock_);
        if (!released) PyErr_WriteUnraisable(lock_);
        PyErr_SetRaisedException(pending);
    }

    [[gnu::noinline]] bool take_foreign(const char *reentry, LockProtocol protocol) noexcept {
        if (detail::foreign_sections.contains(&mark_)) {
            PyErr_SetString(PyExc_RuntimeError, reentry);
            return false;
        }
        if (!detail::foreign_sections.add(&mark_)) return false;
        foreign_ = true;
        with_ = protocol == LockProtocol::with_statement;
        bool taken = with_ ? static_cast<bool>(Ref::steal(PyObject_CallMethod(lock_, "__enter__", nullptr)))
                           : lock_acquire(m_, lock_);
        if (!taken) detail::foreign_sections.remove(&mark_);
        return taken;
    }

    [[gnu::noinline]] bool let_go_foreign() noexcept {
        // A foreign lock that does not exclude may have let another thread
        // mark it meanwhile: the mark is cleared only when it is still ours.
        bool released = with_ ? static_cast<bool>(Ref::steal(
                                    PyObject_CallMethod(lock_, "__exit__", "OOO", Py_None, Py_None, Py_None)))
                              : lock_release(m_, lock_);
        mark_.clear_if(me_);
        detail::foreign_sections.remove(&mark_);
        return released;
    }

    const LockMethods &m_;
    PyObject *lock_;
    OwnerMark &mark_;
    uint64_t me_ = 0;
    bool held_ = false;     // the lock was taken and the mark set
    bool ok_ = false;       // the section may run
    bool foreign_ = false;  // a lock of another type, noted in foreign_sections
    bool with_ = false;     // driven by __enter__ / __exit__
};

/// `threading.Lock()` through the module's own `threading` global, looked up
/// at call time (NameError when it has been deleted).
inline Ref new_threading_lock(PyObject *module) noexcept {
    Ref threading = module_global(module, "threading");
    if (!threading) return {};
    return Ref::steal(PyObject_CallMethod(threading.get(), "Lock", nullptr));
}

}  // namespace pyglue
