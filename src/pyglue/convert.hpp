// Conversions from Python objects to native values, with the project's exact messages.
//
// One family, named for what each accepts:
//   - index only, through the module's own `operator` (index_via_operator,
//     IndexArg, index_value): an exact int passes untouched, anything else
//     goes through operator.index; index_value reads the result once into an
//     IndexValue whose to_int64 / to_uint64 give the fixed widths;
//   - fixed width with int()'s truncation of floats (as_int64, as_int,
//     as_int32_t, as_uint64, as_uint32, as_uint8, int_param);
//   - float() semantics (as_double) and truth values (truth);
//   - exact types (check_exact).
// Every one converts its argument once and hands back that one value, which
// the caller uses for sign, size and range alike.
#pragma once

#include <cmath>
#include <cstdint>
#include <climits>
#include <limits>
#include <utility>

#include "errors.hpp"

namespace pyglue {

namespace detail {

/// An int for a fixed-width conversion: ints as they are, then __index__, then
/// __int__ (so a float truncates toward zero); anything else is refused with
/// "an integer is required".
inline Ref integer_for_native(PyObject *o) noexcept {
    if (PyLong_Check(o)) return Ref::borrow(o);
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (nb != nullptr && nb->nb_index != nullptr) return Ref::steal(PyNumber_Index(o));
    if (nb != nullptr && nb->nb_int != nullptr) {
        Ref r = Ref::steal(nb->nb_int(o));
        if (r && !PyLong_Check(r.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r.get())->tp_name);
            return {};
        }
        return r;
    }
    raise_integer_required();
    return {};
}

/// Signed conversion into [lo, hi]; `msg` is raised for anything outside.
/// A null `msg` means the interpreter's own message for a C long.
inline bool signed_in_range(PyObject *o, long long lo, long long hi, const char *msg, long long *out) noexcept {
    Ref v = integer_for_native(o);
    if (!v) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (x == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || x < lo || x > hi) {
        raise_overflow(msg != nullptr ? msg : "Python int too large to convert to C long");
        return false;
    }
    *out = x;
    return true;
}

/// Unsigned conversion into [0, hi]; a null `too_large` means the interpreter's
/// own message for a C unsigned long.
inline bool unsigned_in_range(PyObject *o, unsigned long long hi, const char *negative, const char *too_large,
                              unsigned long long *out) noexcept {
    Ref v = integer_for_native(o);
    if (!v) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (x == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && x < 0)) {
        raise_overflow(negative);
        return false;
    }
    unsigned long long u;
    if (overflow > 0) {
        u = PyLong_AsUnsignedLongLong(v.get());
        if (u == (unsigned long long)-1 && PyErr_Occurred()) {
            PyErr_Clear();
            raise_overflow(too_large != nullptr ? too_large : "Python int too large to convert to C unsigned long");
            return false;
        }
    } else {
        u = (unsigned long long)x;
    }
    if (u > hi) {
        raise_overflow(too_large != nullptr ? too_large : "Python int too large to convert to C unsigned long");
        return false;
    }
    *out = u;
    return true;
}

/// Small exact ints (one internal digit) are read without any call.
inline bool compact_value(PyObject *o, long long *out) noexcept {
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact((PyLongObject *)o)) {
        *out = (long long)PyUnstable_Long_CompactValue((PyLongObject *)o);
        return true;
    }
    return false;
}

}  // namespace detail

/// The value of a small exact int (one internal digit) without any call;
/// false for everything else.
inline bool small_int(PyObject *o, long long *out) noexcept { return detail::compact_value(o, out); }

/// Signed 64-bit; out of range raises the interpreter's message for a long.
inline bool as_int64(PyObject *o, int64_t *out) noexcept {
    long long v;
    if (detail::compact_value(o, &v)) { *out = v; return true; }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) return false;
            *out = v;
            return true;
        }
    }
    if (!detail::signed_in_range(o, INT64_MIN, INT64_MAX, nullptr, &v)) return false;
    *out = v;
    return true;
}

namespace detail {

/// A narrower signed width: `too_large` is the message either way.
template <class T>
inline bool as_signed(PyObject *o, T *out, const char *too_large) noexcept {
    constexpr long long lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    long long v;
    if (compact_value(o, &v) && v >= lo && v <= hi) {
        *out = (T)v;
        return true;
    }
    if (!signed_in_range(o, lo, hi, too_large, &v)) return false;
    *out = (T)v;
    return true;
}

/// An unsigned width: `negative` refuses values below 0, `too_large` (null:
/// the interpreter's message for a C unsigned long) values above its range.
template <class T>
inline bool as_unsigned(PyObject *o, T *out, const char *negative, const char *too_large) noexcept {
    constexpr unsigned long long hi = std::numeric_limits<T>::max();
    long long v;
    if (compact_value(o, &v) && v >= 0 && (unsigned long long)v <= hi) {
        *out = (T)v;
        return true;
    }
    unsigned long long u;
    if (!unsigned_in_range(o, hi, negative, too_large, &u)) return false;
    *out = (T)u;
    return true;
}

}  // namespace detail

/// Signed 32-bit C `int`: "value too large to convert to int" either way.
inline bool as_int(PyObject *o, int *out) noexcept {
    return detail::as_signed(o, out, "value too large to convert to int");
}

/// Signed 32-bit `int32_t`: "value too large to convert to int32_t" either way.
inline bool as_int32_t(PyObject *o, int32_t *out) noexcept {
    return detail::as_signed(o, out, "value too large to convert to int32_t");
}

/// Unsigned 64-bit: negative values and values of 2**64 or more are refused.
inline bool as_uint64(PyObject *o, uint64_t *out) noexcept {
    return detail::as_unsigned(o, out, "can't convert negative value to uint64_t", nullptr);
}

inline bool as_uint32(PyObject *o, uint32_t *out) noexcept {
    return detail::as_unsigned(o, out, "can't convert negative value to uint32_t",
                               "value too large to convert to uint32_t");
}

inline bool as_uint8(PyObject *o, uint8_t *out) noexcept {
    return detail::as_unsigned(o, out, "can't convert negative value to uint8_t",
                               "value too large to convert to uint8_t");
}

/// Machine-size index of an object with __index__, saturating at the ends of
/// the Py_ssize_t range instead of raising.
inline bool as_ssize_saturating(PyObject *o, Py_ssize_t *out) noexcept {
    long long v;
    if (detail::compact_value(o, &v)) { *out = (Py_ssize_t)v; return true; }
    Py_ssize_t r = PyNumber_AsSsize_t(o, nullptr);
    if (r == -1 && PyErr_Occurred()) return false;
    *out = r;
    return true;
}

/// A double the way float() makes one (floats, ints, __float__, __index__, numeric text).
inline bool as_double(PyObject *o, double *out) noexcept {
    if (PyFloat_CheckExact(o)) { *out = PyFloat_AS_DOUBLE(o); return true; }
    if (PyLong_CheckExact(o)) {
        double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) return false;
        *out = d;
        return true;
    }
    Ref f = Ref::steal(PyNumber_Float(o));
    if (!f) return false;
    *out = PyFloat_AS_DOUBLE(f.get());
    return true;
}

/// Truth value; -1 with an exception set when __bool__ fails.
inline int truth(PyObject *o) noexcept {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}

/// Exact type test of a parameter declared as str, bytes, tuple, list or dict
/// (None admitted when `allow_none`).
inline bool check_exact(PyObject *o, PyTypeObject *type, const char *name, bool allow_none = false) noexcept {
    if (Py_IS_TYPE(o, type) || (allow_none && o == Py_None)) return true;
    raise_arg_type(name, type->tp_name, o);
    return false;
}

/// A parameter annotated `int`: an int passes, any other number goes through
/// int(), anything else is refused naming the parameter.
inline Ref int_param(PyObject *o, const char *name) noexcept {
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    if (PyLong_Check(o)) return Ref::steal(PyNumber_Index(o));
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (nb != nullptr && (nb->nb_int != nullptr || nb->nb_index != nullptr || nb->nb_float != nullptr))
        return Ref::steal(PyNumber_Long(o));
    raise_arg_type(name, "int", o);
    return {};
}

/// An `int`-annotated parameter narrowed to signed 64-bit.
inline bool int_param_as_int64(PyObject *o, const char *name, int64_t *out) noexcept {
    long long v;
    if (detail::compact_value(o, &v)) { *out = v; return true; }
    Ref i = int_param(o, name);
    return i && as_int64(i.get(), out);
}

/// A module global looked up at call time; NameError when it has been deleted.
inline Ref module_global(PyObject *module, const char *name) noexcept {
    PyObject *dict = PyModule_GetDict(module);  // borrowed
    PyObject *value = nullptr;
    int found = PyDict_GetItemStringRef(dict, name, &value);
    if (found < 0) return {};
    if (found == 0) {
        Ref n = Ref::steal(PyUnicode_FromString(name));
        if (n) raise_name_error(n.get());
        return {};
    }
    return Ref::steal(value);
}

/// module_global for a name object kept in module state (no key string per call).
inline Ref module_global(PyObject *module, PyObject *name) noexcept {
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(PyModule_GetDict(module), name, &value);
    if (found < 0) return {};
    if (found == 0) {
        raise_name_error(name);
        return {};
    }
    return Ref::steal(value);
}

namespace detail {

PYGLUE_SLOW_PATH inline Ref index_via_operator_call(PyObject *module, PyObject *o) noexcept {
    Ref op = module_global(module, "operator");
    if (!op) return {};
    Ref index = Ref::steal(PyObject_GetAttrString(op.get(), "index"));
    if (!index) return {};
    Ref r = Ref::steal(PyObject_CallOneArg(index.get(), o));
    if (!r || PyLong_CheckExact(r.get())) return r;
    if (PyLong_Check(r.get())) return Ref::steal(PyNumber_Index(r.get()));  // the stored value, as an exact int
    PyErr_Format(PyExc_TypeError, "operator.index() returned non-int (type %.200s)", Py_TYPE(r.get())->tp_name);
    return {};
}

}  // namespace detail

/// `operator.index(o)` through the module's own `operator` global, so that
/// replacing it on the module changes the conversion. An exact int would come
/// back unchanged, so it is returned without the lookup.
///
/// The result is always an exact int: whatever a replaced `operator` hands
/// back is read once here (an int subclass by its stored value, never through
/// its own methods) and anything that is not an int is refused. Callers take
/// sign, size and range from this one value, so no later step can see a
/// different number than the one that was checked.
inline Ref index_via_operator(PyObject *module, PyObject *o) noexcept {
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    return detail::index_via_operator_call(module, o);
}

/// index_via_operator for an argument of the running call. An exact int is
/// the argument itself, borrowed from the call's argument vector (which
/// outlives the call), so the common case takes no reference and keeps
/// nothing to release; anything else is converted and the result owned here.
/// Empty, with the error set, when the conversion failed.
class IndexArg {
public:
    IndexArg(PyObject *module, PyObject *arg) noexcept {
        if (PyLong_CheckExact(arg)) [[likely]] {
            value_ = arg;
        } else {
            value_ = detail::index_via_operator_call(module, arg).release();
            owned_ = true;
        }
    }
    IndexArg(const IndexArg &) = delete;
    IndexArg &operator=(const IndexArg &) = delete;
    ~IndexArg() {
        if (owned_) Py_XDECREF(value_);
    }

    PyObject *get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != nullptr; }

private:
    PyObject *value_;
    bool owned_ = false;
};

/// An int as operator.index gives it, read once: the exact int and, from that
/// same object, its sign and (when it fits) its signed 64-bit value. Sign,
/// size and range are all taken from these fields, so no later step can see a
/// different number than the one that was checked, and none converts again.
struct IndexValue {
    Ref obj;              // exact int
    long long value = 0;  // meaningful when `wide` is 0
    int wide = 0;         // 1 or -1 when the value lies beyond signed 64 bits that way

    int sign() const noexcept { return wide != 0 ? wide : (value > 0) - (value < 0); }

    /// Reads an exact int (by value: no method of the object is called);
    /// false with an error set.
    bool read(Ref exact) noexcept {
        long long x = PyLong_AsLongLongAndOverflow(exact.get(), &wide);
        if (x == -1 && PyErr_Occurred()) return false;
        value = x;
        obj = std::move(exact);
        return true;
    }

    /// Signed 64-bit, with as_int64's message for anything outside.
    bool to_int64(int64_t *out) const noexcept {
        if (wide != 0) [[unlikely]] {
            raise_overflow("Python int too large to convert to C long");
            return false;
        }
        *out = value;
        return true;
    }

    /// Unsigned 64-bit, with as_uint64's messages for a negative value and for
    /// one of 2**64 or more.
    bool to_uint64(uint64_t *out) const noexcept {
        if (wide == 0 && value >= 0) [[likely]] {
            *out = static_cast<uint64_t>(value);
            return true;
        }
        if (sign() < 0) {
            raise_overflow("can't convert negative value to uint64_t");
            return false;
        }
        unsigned long long u = PyLong_AsUnsignedLongLong(obj.get());  // an exact int: no call
        if (u == (unsigned long long)-1 && PyErr_Occurred()) {
            PyErr_Clear();
            raise_overflow("Python int too large to convert to C unsigned long");
            return false;
        }
        *out = u;
        return true;
    }
};

namespace detail {

PYGLUE_SLOW_PATH inline bool index_value_call(PyObject *module, PyObject *o, IndexValue *out) noexcept {
    Ref v = index_via_operator_call(module, o);
    return v && out->read(std::move(v));
}

}  // namespace detail

/// index_via_operator read once into `out` (see IndexValue); false with an
/// error set. Small exact ints are read without any call.
inline bool index_value(PyObject *module, PyObject *o, IndexValue *out) noexcept {
    long long v;
    if (detail::compact_value(o, &v)) [[likely]] {
        out->value = v;
        out->wide = 0;
        out->obj = Ref::borrow(o);
        return true;
    }
    if (PyLong_CheckExact(o)) return out->read(Ref::borrow(o));
    return detail::index_value_call(module, o, out);
}

/// Truncation toward zero into int64. A double outside the range (or NaN)
/// has no such value, and a plain cast would be undefined, so it is refused.
inline bool trunc_to_int64(double v, const char *what, int64_t *out) noexcept {
    if (std::isnan(v)) {
        PyErr_Format(PyExc_ValueError, "%s is NaN and cannot be converted to an integer", what);
        return false;
    }
    if (!(v >= -0x1p63 && v < 0x1p63)) {
        PyErr_Format(PyExc_OverflowError, "%s is out of the signed 64-bit range", what);
        return false;
    }
    *out = (int64_t)v;
    return true;
}

/// Unpack exactly two items, as `a, b = value` does: tuples and lists
/// directly, any other iterable through its iterator.
inline bool unpack_pair(PyObject *value, Ref *first, Ref *second) noexcept {
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
        if (n != 2) {
            raise_unpack(2, n);
            return false;
        }
        *first = Ref::borrow(PySequence_Fast_GET_ITEM(value, 0));
        *second = Ref::borrow(PySequence_Fast_GET_ITEM(value, 1));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) return false;
    Ref items[3];
    Py_ssize_t n = 0;
    for (; n < 3; ++n) {
        items[n] = Ref::steal(PyIter_Next(it.get()));
        if (!items[n]) break;
    }
    if (PyErr_Occurred()) return false;
    if (n != 2) {
        raise_unpack(2, n);
        return false;
    }
    *first = std::move(items[0]);
    *second = std::move(items[1]);
    return true;
}

/// unpack_pair, then both items converted as float() does. Both are held
/// before either converts: a conversion may run Python code that changes a
/// list sample.
inline bool unpack_float_pair(PyObject *sample, double *first, double *second) noexcept {
    if (PyTuple_CheckExact(sample) && PyTuple_GET_SIZE(sample) == 2)  // a tuple cannot change
        return as_double(PyTuple_GET_ITEM(sample, 0), first) && as_double(PyTuple_GET_ITEM(sample, 1), second);
    Ref a, b;
    return unpack_pair(sample, &a, &b) && as_double(a.get(), first) && as_double(b.get(), second);
}

}  // namespace pyglue
