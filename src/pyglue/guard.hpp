// Native guards for native memory: owner marks, a count of lock-free readers, and the fork epoch that voids the count.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

#include "ref.hpp"

namespace pyglue {

/// Advanced in the child of every fork. A thread that was inside a native
/// call when another thread forked does not exist in the child, so a count of
/// such threads is void there. Guards remember the epoch their count was made
/// in and drop a count of an older one, which makes them no worse after a
/// fork than a `threading.Lock` that the child re-initialises.
///
/// One lives in the state of each module that has such guards; the module
/// registers it with register_fork_epoch() when it is executed.
struct ForkEpoch {
    uint64_t value = 0;
};

namespace detail {

/// The after-fork hook of one module instance. It holds the module weakly:
/// a module that is no longer used is freed as usual (its hook then does
/// nothing), so sub-interpreters and repeated imports do not keep it alive.
template <class State, ForkEpoch State::*Member>
struct ForkHook {
    static PyObject *advance(PyObject *weak_module, PyObject *) noexcept {
        PyObject *module = nullptr;
        if (PyWeakref_GetRef(weak_module, &module) < 0) return nullptr;
        if (module != nullptr) {
            if (auto *st = static_cast<State *>(PyModule_GetState(module))) (st->*Member).value += 1;
            Py_DECREF(module);
        }
        Py_RETURN_NONE;
    }
    static inline PyMethodDef def = {"_advance_fork_epoch", advance, METH_NOARGS, nullptr};
};

}  // namespace detail

/// `os.register_at_fork(after_in_child=...)` advancing `State::*Member` of
/// this module instance in every child.
template <class State, ForkEpoch State::*Member>
inline bool register_fork_epoch(PyObject *module) noexcept {
    Ref weak = Ref::steal(PyWeakref_NewRef(module, nullptr));
    if (!weak) return false;
    PyMethodDef *def = &detail::ForkHook<State, Member>::def;
    Ref hook = Ref::steal(PyCFunction_New(def, weak.get()));
    if (!hook) return false;
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    Ref register_at_fork = os ? Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : Ref();
    if (!register_at_fork) return false;
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "after_in_child", hook.get()));
    Ref empty = kwargs ? Ref::steal(PyTuple_New(0)) : Ref();
    if (!empty) return false;
    return Ref::steal(PyObject_Call(register_at_fork.get(), empty.get(), kwargs.get())).get() != nullptr;
}

/// The calling thread, as the id of its interpreter thread state. Ids are
/// never reused, not even in the child of a fork: a thread that vanished in
/// the fork can never be mistaken for a new one, while the thread that forked
/// keeps its id (and whatever it holds).
inline uint64_t current_thread_id() noexcept { return PyThreadState_GetUnchecked()->id; }

/// The thread that holds an object's lock inside one of its methods. A call
/// back into the object from that thread (a block's __eq__, a callback) is
/// refused instead of waiting for a lock its own thread holds; the lock's
/// release on the way out is only done by the thread that still owns it.
/// Kept in an atomic word, so reading it never races with a holder setting it.
class OwnerMark {
public:
    bool held_by(uint64_t me) const noexcept { return load() == me; }
    bool is_set() const noexcept { return load() != 0; }
    void set(uint64_t me) noexcept { std::atomic_ref<uint64_t>(thread_).store(me, std::memory_order_relaxed); }
    void clear() noexcept { set(0); }
    /// Clears the mark when it is still `me`'s (another thread may hold the
    /// lock by now if it was released behind its holder's back). Marks change
    /// only with the interpreter lock held, so the test and the store cannot
    /// be split by another holder.
    bool clear_if(uint64_t me) noexcept {
        if (load() != me) return false;
        clear();
        return true;
    }

private:
    uint64_t load() const noexcept {
        return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(thread_)).load(std::memory_order_relaxed);
    }
    alignas(8) uint64_t thread_ = 0;  // thread state ids start at 1
};

/// Counts the threads that read an object's native nodes without the
/// interpreter lock. A thread that frees or relinks nodes first waits until
/// none is reading, so memory safety does not depend on any Python-visible
/// lock being honoured.
///
/// Protocol, all of it with the interpreter lock held except the walk itself:
/// - a reader calls enter(), releases the interpreter lock, reads, calls
///   leave() *before* taking the interpreter lock back (so a writer waiting
///   without it never waits for a reader that waits for the writer), then
///   checks that nothing changed meanwhile and otherwise reads again;
/// - a writer calls wait_for_no_readers() right before it changes nodes and
///   runs no Python code between that call and the end of the change.
class ReaderGate {
public:
    /// `fork` is the epoch of the module whose objects hold this gate; the
    /// objects keep their type and so the module alive.
    void init(const ForkEpoch *fork) noexcept {
        new (&readers_) std::atomic<int>(0);
        fork_ = fork;
        epoch_ = fork->value;
    }

    void enter() noexcept {
        forget_other_process();
        readers_.fetch_add(1, std::memory_order_relaxed);
    }
    void leave() noexcept { readers_.fetch_sub(1, std::memory_order_release); }

    /// Return once no reader walks the nodes. Waiting lets go of the
    /// interpreter lock, so other threads may have run in between: the
    /// result says whether that happened, and then the caller re-checks
    /// whatever it had found before the call.
    bool wait_for_no_readers() noexcept {
        forget_other_process();
        if (readers_.load(std::memory_order_acquire) == 0) return false;
        do {
            PyThreadState *ts = PyEval_SaveThread();
            while (readers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
            PyEval_RestoreThread(ts);
        } while (readers_.load(std::memory_order_acquire) != 0);
        return true;
    }

    bool idle() noexcept {
        forget_other_process();
        return readers_.load(std::memory_order_acquire) == 0;
    }

private:
    /// Readers counted before a fork were threads of the parent.
    void forget_other_process() noexcept {
        if (epoch_ != fork_->value) [[unlikely]] {
            readers_.store(0, std::memory_order_relaxed);
            epoch_ = fork_->value;
        }
    }

    std::atomic<int> readers_;
    const ForkEpoch *fork_;
    uint64_t epoch_;
};

}  // namespace pyglue
