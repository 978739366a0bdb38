// Result objects built at C speed: fixed-key dictionaries, cached ints, one-decimal text.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ref.hpp"

namespace pyglue {

/// Dictionaries with a fixed set of str keys in a fixed order, as the result
/// of one call. The keys are interned once, when the module is executed, and
/// every result starts as a copy of a template that already holds every key:
/// the copy takes the template's table whole (no growth while it is filled),
/// and each value then replaces an entry found through the key's stored hash.
/// No Python code runs while a result is built: the keys are exact str.
template <std::size_t N>
class DictLayout {
public:
    /// Interns `names` and builds the template; false with the error set.
    bool init(const std::array<const char *, N> &names) noexcept {
        template_ = PyDict_New();
        if (template_ == nullptr) return false;
        for (std::size_t i = 0; i < N; ++i) {
            keys_[i] = PyUnicode_InternFromString(names[i]);
            if (keys_[i] == nullptr || PyDict_SetItem(template_, keys_[i], Py_None) < 0) return false;
        }
        return true;
    }

    /// The interned key of entry `i`.
    PyObject *key(std::size_t i) const noexcept { return keys_[i]; }

    /// A new dict with values[i] under key i, in key order. Takes over every
    /// value; a null value means its creation failed with the error set, and
    /// then no dict is made.
    PyObject *build(std::array<PyObject *, N> values) const noexcept {
        PyObject *d = nullptr;
        bool complete = true;
        for (PyObject *v : values) complete = complete && v != nullptr;
        if (complete) d = PyDict_Copy(template_);
        for (std::size_t i = 0; i < N; ++i) {
            if (d != nullptr && PyDict_SetItem(d, keys_[i], values[i]) < 0) Py_CLEAR(d);
            Py_XDECREF(values[i]);
        }
        return d;
    }

    int traverse(visitproc visit, void *arg) noexcept {
        Py_VISIT(template_);
        return 0;
    }

    void clear() noexcept {
        Py_CLEAR(template_);
        for (PyObject *&k : keys_) Py_CLEAR(k);
    }

private:
    std::array<PyObject *, N> keys_{};
    PyObject *template_ = nullptr;
};

/// The int objects of a dense grid of values, 0, step, 2*step, ... up to
/// (Count - 1) * step, made once. Calls whose results are mostly such values
/// (size classes, aligned sizes) hand out a reference instead of allocating
/// an int, which is most of what such a call costs beyond the call itself.
/// The interpreter's own cache covers the small ints; this one covers a
/// module's own range.
template <std::size_t Count, int64_t Step>
class IntGrid {
    static_assert(Step > 0 && (Step & (Step - 1)) == 0, "the grid step is a power of two");

public:
    bool init() noexcept {
        for (std::size_t i = 0; i < Count; ++i) {
            ints_[i] = PyLong_FromLongLong((long long)i * Step);
            if (ints_[i] == nullptr) return false;
        }
        return true;
    }

    /// A new reference to the int `v`.
    PyObject *get(int64_t v) const noexcept {
        if ((uint64_t)v <= (uint64_t)(Count - 1) * Step && (v & (Step - 1)) == 0) [[likely]] {
            PyObject *cached = ints_[(std::size_t)v / Step];
            if (cached != nullptr) return Py_NewRef(cached);
        }
        return PyLong_FromLongLong(v);
    }

    void clear() noexcept {
        for (PyObject *&o : ints_) Py_CLEAR(o);
    }

private:
    std::array<PyObject *, Count> ints_{};
};

namespace detail {

/// `value` * 10 rounded to an integer the way the ".1f" format rounds: to
/// nearest, ties to even, on the exact binary value. Exact for 0 <= value <
/// 2**60 / 10: value is m * 2**e with m below 2**53, so 10 * m fits in 57
/// bits and the rounding looks at the exact bits shifted out.
inline uint64_t tenths_half_even(double value) noexcept {
    int exp2;
    double frac = std::frexp(value, &exp2);  // value = frac * 2**exp2, frac in [0.5, 1)
    uint64_t m = (uint64_t)std::ldexp(frac, 53);
    int e = exp2 - 53;  // value = m * 2**e exactly
    uint64_t m10 = m * 10;
    if (e >= 0) return m10 << e;
    if (e <= -58) return 0;  // m10 * 2**e < 2**57 * 2**-58: below one half
    unsigned shift = (unsigned)-e;
    uint64_t q = m10 >> shift;
    uint64_t rest = m10 & ((uint64_t{1} << shift) - 1);
    uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    return q;
}

}  // namespace detail

/// `format(value, ".1f") + suffix` as a new str (`suffix` is short ASCII).
/// Finite values below 1e17 in magnitude are written here directly; others go
/// through the interpreter's own float formatting, which is the reference for
/// the rounding.
inline PyObject *one_decimal_text(double value, const char *suffix) noexcept {
    const std::size_t suffix_len = std::strlen(suffix);
    char buf[48];
    std::size_t len = 0;
    if (std::fabs(value) < 1e17 && suffix_len <= 8) [[likely]] {
        uint64_t tenths = detail::tenths_half_even(std::fabs(value));
        char digits[24];
        int n = 0;
        uint64_t whole = tenths / 10;
        do {
            digits[n++] = (char)('0' + whole % 10);
            whole /= 10;
        } while (whole != 0);
        if (std::signbit(value)) buf[len++] = '-';  // the format keeps the sign of -0.0 and of -0.04
        while (n > 0) buf[len++] = digits[--n];
        buf[len++] = '.';
        buf[len++] = (char)('0' + tenths % 10);
        std::memcpy(buf + len, suffix, suffix_len);
        len += suffix_len;
        PyObject *s = PyUnicode_New((Py_ssize_t)len, 127);
        if (s != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(s), buf, len);
        return s;
    }
    char *text = PyOS_double_to_string(value, 'f', 1, 0, nullptr);
    if (text == nullptr) return nullptr;
    PyObject *s = PyUnicode_FromFormat("%s%s", text, suffix);
    PyMem_Free(text);
    return s;
}

/// Percentages as `one_decimal_text(value, "%")` gives them. A share of a
/// whole, 0.0% to 100.0%, has only 1001 texts; each is made the first time it
/// is asked for and then handed out again, so a statistics call whose ratio
/// lies in that range allocates no str. Other values are written each time.
class PercentTexts {
public:
    PyObject *get(double value) const noexcept {
        if (value >= 0.0 && value <= 100.0 && !std::signbit(value)) [[likely]] {
            uint64_t tenths = detail::tenths_half_even(value);
            PyObject *&text = texts_[tenths];
            if (text == nullptr) text = one_decimal_text(value, "%");
            return Py_XNewRef(text);
        }
        return one_decimal_text(value, "%");
    }

    void clear() noexcept {
        for (PyObject *&t : texts_) Py_CLEAR(t);
    }

private:
    mutable std::array<PyObject *, 1001> texts_{};
};

/// A new tuple of floats from native doubles (Py_BuildValue would parse its
/// format text on every call).
template <std::size_t N>
PyObject *float_tuple(const std::array<double, N> &values) noexcept {
    Ref t = Ref::steal(PyTuple_New(N));
    if (!t) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject *f = PyFloat_FromDouble(values[i]);
        if (f == nullptr) return nullptr;
        PyTuple_SET_ITEM(t.get(), i, f);
    }
    return t.release();
}

}  // namespace pyglue
