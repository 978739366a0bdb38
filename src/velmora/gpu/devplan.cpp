// velmora.gpu.devplan: byte estimates, safe limits, the GPU strategy decision and chunk planning.
#include "pyglue/pyglue.hpp"

#include "velmora/devplan.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace {

using pyglue::Ref;

// ---------------------------------------------------------------------------
// Constants and module state

constexpr uint64_t kSaturated = 9223372036854775807ULL;  // results saturate at 2**63 - 1
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr uint64_t kMaxChunks = 1000000;        // one shape is never planned in more passes
constexpr int64_t kFullTextDigits = 30;         // longer counts are written in short form

constexpr long long kStrategyDirect = 0;
constexpr long long kStrategyChunked = 1;
constexpr long long kStrategyCpu = 2;

constexpr std::array<const char *, 11> kChunkableOps = {
    "zeros", "ones", "empty", "full", "random.randn", "random.rand", "random.random",
    "random.standard_normal", "random.uniform", "arange", "linspace",
};
constexpr std::array<const char *, 13> kNonChunkableOps = {
    "matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig", "eigvals", "solve", "inv", "sort", "argsort",
};

struct DevplanState {
    PyObject *logger;
    pyglue::NameSet<kChunkableOps.size()> chunkable_ops;
    pyglue::NameSet<kNonChunkableOps.size()> non_chunkable_ops;
    // Keys of the strategy codes, read from the module namespace on each decision.
    PyObject *key_direct;
    PyObject *key_chunked;
    PyObject *key_cpu;
    // The fixed decision messages, made once.
    PyObject *msg_no_memory;
    PyObject *msg_fits;
    PyObject *msg_not_chunkable;
    VelmoraDevplan_CAPI capi;

    template <class V>
    void refs(V &&v) {
        v(logger);
        v(chunkable_ops);
        v(non_chunkable_ops);
        v(key_direct);
        v(key_chunked);
        v(key_cpu);
        v(msg_no_memory);
        v(msg_fits);
        v(msg_not_chunkable);
    }
};

extern PyModuleDef module_def;  // defined at the end; the native operations check their module against it

DevplanState *get_state(PyObject *module) noexcept { return pyglue::state_of<DevplanState>(module); }

// ---------------------------------------------------------------------------
// Pure arithmetic on native values

/// The usable part of `available` when `ratio` (not NaN) is held back: at least
/// 1 % stays usable, a negative ratio keeps everything, and double rounding
/// never lifts the limit above the input.
uint64_t safe_limit(uint64_t available, double ratio) noexcept {
    double factor = ratio < 0.0 ? 1.0 : 1.0 - (ratio < 0.99 ? ratio : 0.99);
    double usable = static_cast<double>(available) * factor;
    // usable lies in [0, 2**64]; 2**64 itself would not convert.
    if (usable >= kTwoPow64) return available;
    uint64_t u = static_cast<uint64_t>(usable);
    return u > available ? available : u;
}

/// Ceiling of a / b for b > 0, without the overflow of (a + b - 1) / b.
inline uint64_t ceil_div(uint64_t a, uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

/// The estimate scaled by an overhead factor (> 1.0, not NaN), truncated toward
/// zero and saturated.
uint64_t scale_estimate(uint64_t nbytes, double factor) noexcept {
    if (nbytes == 0) return 0;  // no bytes stay no bytes, even for an infinite factor
    if (factor > 9.223372036854776e18 / static_cast<double>(nbytes)) return kSaturated;
    double r = static_cast<double>(nbytes) * factor;
    if (r >= kTwoPow63) return kSaturated;
    return static_cast<uint64_t>(r);
}

double memory_pressure(uint64_t used, uint64_t total) noexcept {
    if (total == 0) return 1.0;
    double p = static_cast<double>(used) / static_cast<double>(total);
    return p < 1.0 ? p : 1.0;
}

double headroom_for(double pressure, double base) noexcept {
    if (pressure > 0.8) return 0.8;
    double h;
    if (pressure > 0.6) {
        h = base + (pressure - 0.5) * 0.5;
    } else if (pressure > 0.3) {
        h = base;
    } else {  // also a NaN pressure
        h = base - 0.1;
    }
    if (h < 0.3) return 0.3;
    if (h > 0.8) return 0.8;
    return h;
}

/// How much of the safe limit a workload of `data` bytes puts to use.
double memory_fit(uint64_t data, uint64_t safe) noexcept {
    if (safe == 0) return 0.0;
    if (safe >= data) {
        double f = static_cast<double>(data) / (static_cast<double>(safe) * 0.8);
        return f < 1.0 ? f : 1.0;
    }
    return static_cast<double>(safe) / static_cast<double>(data);
}

// Case-insensitive search for the out-of-memory markers. str.lower() keeps the
// length of Latin-1 text and maps nothing outside ASCII onto ASCII there, so
// such text is folded here byte by byte; wider text goes through str.lower()
// first, since there some characters lower to ASCII ones or to several.

/// A str lowered as str.lower() would, with ASCII letters folded in a stack
/// buffer when the text is short.
class LoweredText {
public:
    LoweredText() = default;
    LoweredText(const LoweredText &) = delete;
    LoweredText &operator=(const LoweredText &) = delete;

    /// False with an error set when lowering failed.
    bool assign(PyObject *text) noexcept {
        if (PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) {
            wide_ = Ref::steal(PyObject_CallMethod(text, "lower", nullptr));
            if (!wide_) return false;
            text = wide_.get();
        }
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        switch (PyUnicode_KIND(text)) {
            case PyUnicode_1BYTE_KIND: return fold(PyUnicode_1BYTE_DATA(text), n);
            case PyUnicode_2BYTE_KIND: return fold(PyUnicode_2BYTE_DATA(text), n);
            default: return fold(PyUnicode_4BYTE_DATA(text), n);
        }
    }

    /// Whether the folded text holds `needle` (ASCII lower case).
    template <size_t N>
    bool has(const char (&needle)[N]) const noexcept {
        constexpr size_t n = N - 1;
        if (len_ < n) return false;
        // memchr finds candidates for the first character quickly; texts are short.
        const char *p = data_;
        const char *last = data_ + (len_ - n);
        while (p <= last) {
            p = static_cast<const char *>(std::memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
            if (p == nullptr) return false;
            if (std::memcmp(p + 1, needle + 1, n - 1) == 0) return true;
            ++p;
        }
        return false;
    }

private:
    char *buffer(size_t len) noexcept {
        len_ = len;
        if (len <= sizeof small_) return small_;
        big_.reset(new (std::nothrow) char[len]);
        if (!big_) PyErr_NoMemory();
        return big_.get();
    }

    bool fold(const Py_UCS1 *data, Py_ssize_t len) noexcept {
        char *out = buffer(static_cast<size_t>(len));
        if (out == nullptr) return false;
        // Eight bytes at a time: 0x20 is added to exactly the bytes in 'A'..'Z'.
        constexpr uint64_t ones = 0x0101010101010101ULL;
        size_t i = 0;
        for (; i + 8 <= len_; i += 8) {
            uint64_t x;
            std::memcpy(&x, data + i, 8);
            uint64_t low7 = x & (0x7f * ones);
            uint64_t ge_a = low7 + (0x80 - 'A') * ones;
            uint64_t gt_z = low7 + (0x80 - 'Z' - 1) * ones;
            uint64_t upper = (ge_a ^ gt_z) & ~x & (0x80 * ones);
            x |= upper >> 2;
            std::memcpy(out + i, &x, 8);
        }
        for (; i < len_; ++i) {
            Py_UCS1 c = data[i];
            out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
        data_ = out;
        return true;
    }

    template <class Char>
    bool fold(const Char *data, Py_ssize_t len) noexcept {
        char *out = buffer(static_cast<size_t>(len));
        if (out == nullptr) return false;
        for (size_t i = 0; i < len_; ++i) {
            Py_UCS4 c = data[i];
            // Every marker is ASCII: a wider character only has to stay unequal to them.
            out[i] = c < 0x80 ? static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) : '\x80';
        }
        data_ = out;
        return true;
    }

    char small_[256];
    std::unique_ptr<char[]> big_;
    Ref wide_;
    const char *data_ = small_;
    size_t len_ = 0;
};

bool message_means_oom(const LoweredText &msg) noexcept {
    // Every message rule but one needs "memory", so it is looked for once.
    if (msg.has("memory")) {
        if (msg.has("out of memory") || msg.has("cuda") || msg.has("insufficient") || msg.has("gpu")) return true;
    }
    return msg.has("allocat") && msg.has("failed");
}

// ---------------------------------------------------------------------------
// Large counts as text (error messages only)

/// 10**n as a Python int.
Ref power_of_ten(int32_t n) noexcept {
    if (n >= 0 && n <= 18) {
        long long v = 1;
        for (int32_t i = 0; i < n; ++i) v *= 10;
        return Ref::steal(PyLong_FromLongLong(v));
    }
    Ref ten = Ref::steal(PyLong_FromLong(10));
    Ref exp = ten ? Ref::steal(PyLong_FromLong(n)) : Ref();
    if (!exp) return {};
    return Ref::steal(PyNumber_Power(ten.get(), exp.get(), Py_None));
}

/// Compare `value` with 10**n: -1, 0 or 1, or -2 with an error set.
int compare_pow10(PyObject *value, int64_t n) noexcept {
    if (n > INT32_MAX) return -1;  // no int of this size can be held in memory
    Ref p = power_of_ten(static_cast<int32_t>(n));
    if (!p) return -2;
    int lt = PyObject_RichCompareBool(value, p.get(), Py_LT);
    if (lt < 0) return -2;
    if (lt) return -1;
    int eq = PyObject_RichCompareBool(value, p.get(), Py_EQ);
    if (eq < 0) return -2;
    return eq ? 0 : 1;
}

/// Exact number of decimal digits of a positive int, found from its bit length
/// so that the number is never written out in full; -1 with an error set.
int64_t decimal_digit_count(PyObject *value) noexcept {
    Ref bits_obj = Ref::steal(PyObject_CallMethod(value, "bit_length", nullptr));
    if (!bits_obj) return -1;
    long long bits = PyLong_AsLongLong(bits_obj.get());
    if (bits == -1 && PyErr_Occurred()) return -1;
    int64_t n = bits * 30103 / 100000 + 1;  // 30103 / 100000 is just below log10(2)
    if (n < 1) n = 1;
    for (;;) {
        int c = compare_pow10(value, n - 1);
        if (c == -2) return -1;
        if (c >= 0) break;
        --n;
    }
    for (;;) {
        int c = compare_pow10(value, n);
        if (c == -2) return -1;
        if (c < 0) break;
        ++n;
    }
    return n;
}

/// The text of an integer as messages show it: in full up to 30 digits,
/// otherwise as three truncated significant digits ("1.23e+32").
Ref format_chunk_count(PyObject *value_in) noexcept {
    Ref value = PyLong_CheckExact(value_in) ? Ref::borrow(value_in) : Ref::steal(PyNumber_Index(value_in));
    if (!value) return {};
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (small == -1 && PyErr_Occurred()) return {};
    if (overflow == 0) {
        char buf[32];
        int len = std::snprintf(buf, sizeof buf, "%lld", small);
        return Ref::steal(PyUnicode_FromStringAndSize(buf, len));
    }
    Ref magnitude = Ref::steal(PyNumber_Absolute(value.get()));
    if (!magnitude) return {};
    int64_t digits = decimal_digit_count(magnitude.get());
    if (digits < 0) return {};
    if (digits <= kFullTextDigits) return Ref::steal(PyObject_Str(value.get()));
    if (digits - 3 > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int32_t");
        return {};
    }
    Ref scale = power_of_ten(static_cast<int32_t>(digits - 3));
    Ref lead_obj = scale ? Ref::steal(PyNumber_FloorDivide(magnitude.get(), scale.get())) : Ref();
    if (!lead_obj) return {};
    long lead = PyLong_AsLong(lead_obj.get());  // three digits
    if (lead == -1 && PyErr_Occurred()) return {};
    char buf[64];
    int len = std::snprintf(buf, sizeof buf, "%s%ld.%02lde+%lld", overflow < 0 ? "-" : "", lead / 100, lead % 100,
                            static_cast<long long>(digits - 1));
    return Ref::steal(PyUnicode_FromStringAndSize(buf, len));
}

// ---------------------------------------------------------------------------
// Argument conversion shared by the functions

/// operator.index then unsigned 64-bit, for one argument on its own.
inline bool index_u64(PyObject *module, PyObject *o, uint64_t *out) noexcept {
    pyglue::IndexValue v;
    return pyglue::index_value(module, o, &v) && v.to_uint64(out);
}

inline bool check_ratio(double ratio) noexcept {
    if (std::isnan(ratio)) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
        return false;
    }
    return true;
}

/// True when `o` is one of this module's objects (the native operations can be
/// handed anything by a C caller).
bool is_devplan_module(PyObject *o) noexcept {
    if (PyModule_Check(o) && PyModule_GetDef(o) == &module_def) return true;
    PyErr_SetString(PyExc_TypeError, "expected the velmora.gpu.devplan module");
    return false;
}

// ---------------------------------------------------------------------------
// The planning rules on converted values

/// The safe limit of an integer object; UINT64_MAX with an error set on failure.
uint64_t calculate_safe_limit_impl(PyObject *module, PyObject *available_bytes, double headroom_ratio) noexcept {
    uint64_t available;
    if (!index_u64(module, available_bytes, &available)) return UINT64_MAX;
    if (!check_ratio(headroom_ratio)) return UINT64_MAX;
    return safe_limit(available, headroom_ratio);
}

/// 1 / 0, or -1 with an error set; `operation` is a str or None.
int is_chunkable_impl(DevplanState *st, PyObject *operation) noexcept {
    return operation == Py_None ? 0 : st->chunkable_ops.contains(operation);
}

PyObject *estimate_allocation_bytes_impl(PyObject *module, PyObject *shape, PyObject *element_size_obj,
                                         double overhead_factor) {
    if (shape == Py_None) {
        pyglue::raise_no_len(shape);
        return nullptr;
    }
    pyglue::IndexValue element;
    if (!pyglue::index_value(module, element_size_obj, &element)) return nullptr;
    if (element.sign() < 0) {
        PyErr_SetString(PyExc_ValueError, "element_size must be non-negative");
        return nullptr;
    }
    // An element size beyond 64 bits behaves as "larger than any quotient below".
    bool element_huge = element.wide != 0;
    uint64_t element_size = element_huge ? 0 : static_cast<uint64_t>(element.value);
    bool element_zero = !element_huge && element_size == 0;

    uint64_t total = 1;
    Py_ssize_t ndim = PyTuple_GET_SIZE(shape);
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        PyObject *item = PyTuple_GET_ITEM(shape, i);
        long long d;
        int overflow = 0;
        if (!pyglue::small_int(item, &d)) {  // small exact ints need no conversion
            pyglue::IndexValue dim;
            if (!pyglue::index_value(module, item, &dim)) return nullptr;
            d = dim.value;
            overflow = dim.wide;
        }
        if (overflow < 0 || (overflow == 0 && d <= 0)) return PyLong_FromLong(0);
        // A dimension beyond 64 bits leaves a quotient of 0, which any total exceeds.
        if (overflow > 0 || total > kSaturated / static_cast<uint64_t>(d))
            return PyLong_FromUnsignedLongLong(element_zero ? 0 : kSaturated);
        total *= static_cast<uint64_t>(d);
    }
    if (element_huge || (element_size > 0 && total > kSaturated / element_size))
        return PyLong_FromUnsignedLongLong(kSaturated);
    uint64_t nbytes = total * element_size;
    if (!(overhead_factor > 1.0)) return PyLong_FromUnsignedLongLong(nbytes);
    return PyLong_FromUnsignedLongLong(scale_estimate(nbytes, overhead_factor));
}

/// "Chunking into <n> GPU passes", written without going through printf.
Ref passes_message(uint64_t n) noexcept {
    static constexpr char head[] = "Chunking into ";
    static constexpr char tail[] = " GPU passes";
    char digits[20];
    char *d = digits + sizeof digits;
    do {
        *--d = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    size_t nd = static_cast<size_t>(digits + sizeof digits - d);
    size_t len = sizeof head - 1 + nd + sizeof tail - 1;
    PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
    if (text == nullptr) return {};
    char *out = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text));
    std::memcpy(out, head, sizeof head - 1);
    std::memcpy(out + sizeof head - 1, d, nd);
    std::memcpy(out + sizeof head - 1 + nd, tail, sizeof tail - 1);
    return Ref::steal(text);
}

PyObject *decide_allocation_strategy_impl(PyObject *module, uint64_t requested, uint64_t available,
                                          double headroom_ratio, bool is_chunkable) {
    DevplanState *st = get_state(module);
    if (!check_ratio(headroom_ratio)) return nullptr;
    uint64_t safe = safe_limit(available, headroom_ratio);
    PyObject *key, *message;
    Ref size, count, owned_message;
    if (safe == 0) {
        key = st->key_cpu;
        message = st->msg_no_memory;
    } else if (safe >= requested) {
        key = st->key_direct;
        message = st->msg_fits;
    } else if (is_chunkable) {
        uint64_t n = ceil_div(requested, safe);
        owned_message = passes_message(n);
        size = Ref::steal(PyLong_FromUnsignedLongLong(safe));
        count = Ref::steal(PyLong_FromUnsignedLongLong(n));
        if (!owned_message || !size || !count) return nullptr;
        key = st->key_chunked;
        message = owned_message.get();
    } else {
        key = st->key_cpu;
        message = st->msg_not_chunkable;
    }
    Ref code = pyglue::module_global(module, key);  // the code as the module namespace holds it now
    if (!code) return nullptr;
    PyObject *result = PyTuple_New(4);
    if (result == nullptr) return nullptr;
    PyTuple_SET_ITEM(result, 0, code.release());
    PyTuple_SET_ITEM(result, 1, size ? size.release() : PyLong_FromLong(0));  // small ints: never fail
    PyTuple_SET_ITEM(result, 2, count ? count.release() : PyLong_FromLong(1));
    PyTuple_SET_ITEM(result, 3, Py_NewRef(message));
    return result;
}

PyObject *calculate_optimal_chunks_impl(uint64_t total, uint64_t available, double headroom_ratio,
                                        int64_t min_chunks, int64_t max_chunks) {
    if (!check_ratio(headroom_ratio)) return nullptr;
    uint64_t safe = safe_limit(available, headroom_ratio);
    if (safe == 0) return PyLong_FromLongLong(max_chunks);
    uint64_t chunks = ceil_div(total, safe);
    if (min_chunks > 0 && chunks < static_cast<uint64_t>(min_chunks)) return PyLong_FromLongLong(min_chunks);
    if (max_chunks < 0 || chunks > static_cast<uint64_t>(max_chunks)) return PyLong_FromLongLong(max_chunks);
    return PyLong_FromUnsignedLongLong(chunks);
}

/// The "negative dimensions" refusal for `axis` of length `d`.
void raise_negative_dimension(Py_ssize_t axis, PyObject *d) noexcept {
    Ref text = format_chunk_count(d);
    if (text) PyErr_Format(PyExc_ValueError, "negative dimensions are not allowed (axis %zd = %U)", axis, text.get());
}

PyObject *list_of_one(PyObject *item) {
    PyObject *list = PyList_New(1);
    if (list != nullptr) PyList_SET_ITEM(list, 0, Py_NewRef(item));
    return list;
}

/// The converted dimensions of a shape, held in native memory until every one
/// is known. Converting runs Python code (the module's `operator`), and the
/// collector hands any tracked object to such code: a tuple made first and
/// filled as the conversions come in could be reached with empty slots.
class DimList {
public:
    DimList() = default;
    DimList(const DimList &) = delete;
    DimList &operator=(const DimList &) = delete;
    ~DimList() {
        for (Py_ssize_t i = 0; i < size_; ++i) Py_DECREF(items_[i]);
        if (items_ != inline_) PyMem_Free(items_);
    }

    /// Room for `n` items; false with MemoryError set.
    bool reserve(Py_ssize_t n) noexcept {
        if (n > kInline) {
            items_ = PyMem_New(PyObject *, n);
            if (items_ == nullptr) {
                items_ = inline_;
                PyErr_NoMemory();
                return false;
            }
        }
        capacity_ = n;
        return true;
    }

    /// Keeps `v`; false (with SystemError) past the reserved room.
    bool push(Ref v) noexcept {
        if (size_ >= capacity_) {
            PyErr_SetString(PyExc_SystemError, "more dimensions than the shape holds");
            return false;
        }
        items_[size_++] = v.release();
        return true;
    }

    /// A new tuple of the items, made only now that every one is known.
    PyObject *to_tuple() const noexcept {
        PyObject *t = PyTuple_New(size_);
        if (t == nullptr) return nullptr;
        for (Py_ssize_t i = 0; i < size_; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(items_[i]));
        return t;
    }

private:
    static constexpr Py_ssize_t kInline = 8;
    PyObject *inline_[kInline];
    PyObject **items_ = inline_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 0;
};

/// `dims` with its first item replaced by `rows`; `dims` is a tuple of at
/// least one item.
PyObject *chunk_tuple(PyObject *dims, PyObject *rows) {
    Py_ssize_t ndim = PyTuple_GET_SIZE(dims);
    PyObject *chunk = PyTuple_New(ndim);
    if (chunk == nullptr) return nullptr;
    PyTuple_SET_ITEM(chunk, 0, Py_NewRef(rows));
    for (Py_ssize_t i = 1; i < ndim; ++i) PyTuple_SET_ITEM(chunk, i, Py_NewRef(PyTuple_GET_ITEM(dims, i)));
    return chunk;
}

/// The plan: `n_chunks` chunk shapes whose first item is `rows` (the last one
/// `last_rows`), followed by the rest of `dims`. The full chunks are equal
/// tuples of ints, so one immutable tuple stands for all of them: a plan of a
/// million chunks costs a list, not a million tuples.
///
/// Every count the writes below rely on is checked here, next to them: at
/// least one chunk and no more than the cap (the list is made with exactly
/// that many slots, all of them written), a last chunk of 1 to `rows` rows,
/// and a normalised shape with a first axis to replace.
PyObject *build_chunks(PyObject *dims, uint64_t n_chunks, uint64_t rows, uint64_t last_rows) {
    if (!PyTuple_CheckExact(dims) || PyTuple_GET_SIZE(dims) < 1 || n_chunks < 1 || n_chunks > kMaxChunks ||
        rows < 1 || last_rows < 1 || last_rows > rows) {
        PyErr_SetString(PyExc_SystemError, "inconsistent chunk plan");
        return nullptr;
    }
    Ref rows_obj = Ref::steal(PyLong_FromUnsignedLongLong(rows));
    if (!rows_obj) return nullptr;
    Ref full = Ref::steal(chunk_tuple(dims, rows_obj.get()));
    if (!full) return nullptr;
    Ref last;
    if (last_rows == rows) {
        last = Ref::borrow(full.get());
    } else {
        Ref last_obj = Ref::steal(PyLong_FromUnsignedLongLong(last_rows));
        if (!last_obj) return nullptr;
        last = Ref::steal(chunk_tuple(dims, last_obj.get()));
        if (!last) return nullptr;
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(n_chunks);
    PyObject *list = PyList_New(n);
    if (list == nullptr) return nullptr;
    // No Python code runs from here to the return: the list is never seen
    // with an empty slot. The full chunks are one object, so their references
    // are added in one step rather than one increment per slot, each waiting
    // for the one before.
    PyObject **items = reinterpret_cast<PyListObject *>(list)->ob_item;
    pyglue::add_refs(full.get(), n - 1);
    for (Py_ssize_t c = 0; c < n - 1; ++c) items[c] = full.get();
    items[n - 1] = Py_NewRef(last.get());
    return list;
}

PyObject *raise_too_many_chunks(PyObject *n_chunks) {
    Ref text = format_chunk_count(n_chunks);
    if (text)
        PyErr_Format(PyExc_ValueError,
                     "Allocation requires %U chunks (> 1000000); too large to chunk on GPU -- use CPU fallback "
                     "for this shape",
                     text.get());
    return nullptr;
}

PyObject *compute_chunk_shapes_impl(PyObject *module, PyObject *shape, PyObject *element_size_obj,
                                    PyObject *max_chunk_bytes_obj) {
    pyglue::IndexValue element;
    if (!pyglue::index_value(module, element_size_obj, &element)) return nullptr;
    if (element.sign() <= 0) {
        PyErr_SetString(PyExc_ValueError, "element_size must be positive");
        return nullptr;
    }
    pyglue::IndexValue limit;
    if (!pyglue::index_value(module, max_chunk_bytes_obj, &limit)) return nullptr;
    if (limit.sign() <= 0) {
        PyErr_SetString(PyExc_ValueError, "max_chunk_bytes must be positive");
        return nullptr;
    }
    uint64_t max_chunk_bytes;
    if (!limit.to_uint64(&max_chunk_bytes)) return nullptr;

    if (shape == Py_None) {
        pyglue::raise_no_len(shape);
        return nullptr;
    }
    Py_ssize_t ndim = PyTuple_GET_SIZE(shape);
    if (ndim == 0) return list_of_one(shape);

    // Every dimension is converted, once, before any tuple is made. Bytes of
    // one row along the first axis are gathered on the way; past 64 bits a row
    // exceeds any limit. (Element size and dimensions are positive by then.)
    DimList dims;
    if (!dims.reserve(ndim)) return nullptr;
    pyglue::IndexValue first;
    bool any_zero = false, all_given = true;
    bool row_too_big = element.wide != 0;
    uint64_t row_bytes = row_too_big ? 0 : static_cast<uint64_t>(element.value);
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        PyObject *item = PyTuple_GET_ITEM(shape, i);
        pyglue::IndexValue d;
        if (!pyglue::index_value(module, item, &d)) return nullptr;
        int sign = d.sign();
        if (sign < 0) {
            raise_negative_dimension(i, d.obj.get());
            return nullptr;
        }
        any_zero = any_zero || sign == 0;
        all_given = all_given && d.obj.get() == item;
        if (i == 0) {
            first.value = d.value;
            first.wide = d.wide;
            first.obj = Ref::borrow(d.obj.get());
        } else if (!row_too_big) {
            row_too_big = d.wide != 0 ||
            __builtin_mul_overflow(row_bytes, static_cast<uint64_t>(d.value), &row_bytes);
        }
        if (!dims.push(std::move(d.obj))) return nullptr;
    }
    // The normalised shape: when every dimension already was an exact int,
    // that is the given tuple itself.
    Ref normalised = all_given ? Ref::borrow(shape) : Ref::steal(dims.to_tuple());
    if (!normalised) return nullptr;
    if (any_zero) return list_of_one(normalised.get());

    uint64_t rows_per_chunk = 1;
    if (!row_too_big && row_bytes != 0 && row_bytes <= max_chunk_bytes) {
        rows_per_chunk = max_chunk_bytes / row_bytes;
        if (rows_per_chunk == 0) rows_per_chunk = 1;
    }

    if (first.wide == 0) {
        uint64_t first_u = static_cast<uint64_t>(first.value);  // >= 1: positive and not zero
        uint64_t n_chunks = ceil_div(first_u, rows_per_chunk);
        if (n_chunks > kMaxChunks) {
            Ref n = Ref::steal(PyLong_FromUnsignedLongLong(n_chunks));
            return n ? raise_too_many_chunks(n.get()) : nullptr;
        }
        uint64_t last_rows = first_u - (n_chunks - 1) * rows_per_chunk;
        return build_chunks(normalised.get(), n_chunks, rows_per_chunk, last_rows);
    }

    // A first dimension beyond 64 bits: the count in exact integer arithmetic
    // (it can still be small when the rows per chunk are many).
    Ref rows = Ref::steal(PyLong_FromUnsignedLongLong(rows_per_chunk));
    Ref neg = rows ? Ref::steal(PyNumber_Negative(first.obj.get())) : Ref();
    Ref q = neg ? Ref::steal(PyNumber_FloorDivide(neg.get(), rows.get())) : Ref();
    Ref n_obj = q ? Ref::steal(PyNumber_Negative(q.get())) : Ref();
    pyglue::IndexValue n;
    if (!n_obj || !n.read(std::move(n_obj))) return nullptr;
    if (n.wide != 0 || n.value > static_cast<long long>(kMaxChunks)) return raise_too_many_chunks(n.obj.get());
    // A positive first dimension always needs a chunk; a count below 1 is
    // passed on as 0 and refused with the other broken plans.
    uint64_t n_chunks = n.value < 1 ? 0 : static_cast<uint64_t>(n.value);
    uint64_t last_rows = 0;
    if (n_chunks != 0) {
        Ref full = Ref::steal(PyLong_FromUnsignedLongLong(n_chunks - 1));
        Ref covered = full ? Ref::steal(PyNumber_Multiply(full.get(), rows.get())) : Ref();
        Ref last = covered ? Ref::steal(PyNumber_Subtract(first.obj.get(), covered.get())) : Ref();
        if (!last || !pyglue::as_uint64(last.get(), &last_rows)) return nullptr;
    }
    return build_chunks(normalised.get(), n_chunks, rows_per_chunk, last_rows);
}

PyObject *is_oom_error_impl(PyObject *error_message, PyObject *error_type) {
    LoweredText msg;
    if (!msg.assign(error_message)) return nullptr;
    if (message_means_oom(msg)) Py_RETURN_TRUE;
    LoweredText typ;
    if (!typ.assign(error_type)) return nullptr;
    return PyBool_FromLong(typ.has("outofmemoryerror"));
}

PyObject *score_gpu_suitability_impl(PyObject *module, uint64_t data, PyObject *operation_type, uint64_t available,
                                     double headroom_ratio) {
    DevplanState *st = get_state(module);
    if (!check_ratio(headroom_ratio)) return nullptr;
    double fit = memory_fit(data, safe_limit(available, headroom_ratio));
    double factor;
    int chunkable = is_chunkable_impl(st, operation_type);
    if (chunkable < 0) return nullptr;
    if (chunkable) {
        factor = 0.9;
    } else {
        int listed = operation_type == Py_None ? 0 : st->non_chunkable_ops.contains(operation_type);
        if (listed < 0) return nullptr;
        factor = listed ? 0.7 : 0.5;
    }
    return PyFloat_FromDouble(factor * fit);
}

// ---------------------------------------------------------------------------
// Native operations published in the capsule (the module stands in for `self`)

uint64_t capi_calculate_safe_limit(PyObject *self, PyObject *available_bytes, double headroom_ratio) noexcept {
    if (!is_devplan_module(self)) return UINT64_MAX;
    return calculate_safe_limit_impl(self, available_bytes, headroom_ratio);
}

int capi_is_chunkable_operation(PyObject *self, PyObject *operation) noexcept {
    if (!is_devplan_module(self)) return -1;
    if (!pyglue::check_exact(operation, &PyUnicode_Type, "operation", true)) return -1;
    return is_chunkable_impl(get_state(self), operation);
}

constexpr VelmoraDevplan_Ops kOps = {
    capi_calculate_safe_limit,
    capi_is_chunkable_operation,
};

// ---------------------------------------------------------------------------
// Python binding: thin parsers in front of the rules

/// A float parameter with an optional default.
inline bool float_arg(PyObject *o, double dflt, double *out) noexcept {
    if (o == nullptr) {
        *out = dflt;
        return true;
    }
    return pyglue::as_double(o, out);
}

/// Two byte counts, each through operator.index first and then read as
/// unsigned 64-bit (both conversions run before either range is checked).
inline bool byte_counts(PyObject *module, PyObject *a, PyObject *b, uint64_t *a_out, uint64_t *b_out) noexcept {
    pyglue::IndexValue va, vb;
    return pyglue::index_value(module, a, &va) && pyglue::index_value(module, b, &vb) && va.to_uint64(a_out) &&
           vb.to_uint64(b_out);
}

using EstimateAllocationBytes = pyglue::Function<"estimate_allocation_bytes",
    "shape, element_size, overhead_factor=1.0",
    "Bytes an array of this shape and element size takes, times the overhead\n"
    "factor when it is above 1.0. A zero or negative dimension gives 0; the\n"
    "estimate saturates at 2**63 - 1.">;

PyObject *estimate_allocation_bytes(PyObject *module, const EstimateAllocationBytes::Args &a) {
    double factor;
    if (!float_arg(a[2], 1.0, &factor)) return nullptr;
    if (!pyglue::check_exact(a[0], &PyTuple_Type, "shape", true)) return nullptr;
    return estimate_allocation_bytes_impl(module, a[0], a[1], factor);
}

using CalculateSafeLimit = pyglue::Function<"calculate_safe_limit", "available_bytes, headroom_ratio",
    "Bytes of available_bytes that may be used when the fraction headroom_ratio\n"
    "is held back (at least 1 % always stays usable; a negative ratio keeps all).">;

PyObject *calculate_safe_limit(PyObject *module, const CalculateSafeLimit::Args &a) {
    double ratio;
    if (!pyglue::as_double(a[1], &ratio)) return nullptr;
    uint64_t limit = calculate_safe_limit_impl(module, a[0], ratio);
    if (limit == UINT64_MAX && PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(limit);
}

using DecideAllocationStrategy = pyglue::Function<"decide_allocation_strategy",
    "requested_bytes, available_bytes, headroom_ratio, is_chunkable",
    "(strategy_code, chunk_size, chunk_count, message): GPU_DIRECT when the\n"
    "request fits the safe limit, GPU_CHUNKED in safe-limit passes when it does\n"
    "not but the operation is chunkable, CPU_FALLBACK otherwise.">;

PyObject *decide_allocation_strategy(PyObject *module, const DecideAllocationStrategy::Args &a) {
    double ratio;
    if (!pyglue::as_double(a[2], &ratio)) return nullptr;
    int chunkable = pyglue::truth(a[3]);
    if (chunkable < 0) return nullptr;
    uint64_t requested, available;
    if (!byte_counts(module, a[0], a[1], &requested, &available)) return nullptr;
    return decide_allocation_strategy_impl(module, requested, available, ratio, chunkable != 0);
}

using ComputeChunkShapes = pyglue::Function<"compute_chunk_shapes", "shape, element_size, max_chunk_bytes",
    "The shapes of the chunks when shape is split along its first axis into\n"
    "pieces of at most max_chunk_bytes (at least one row each). Refuses plans\n"
    "of more than 1000000 chunks.">;

PyObject *compute_chunk_shapes(PyObject *module, const ComputeChunkShapes::Args &a) {
    if (!pyglue::check_exact(a[0], &PyTuple_Type, "shape", true)) return nullptr;
    return compute_chunk_shapes_impl(module, a[0], a[1], a[2]);
}

using CalculateOptimalChunks = pyglue::Function<"calculate_optimal_chunks",
    "total_bytes, available_bytes, headroom_ratio, min_chunks=1, max_chunks=1000",
    "Passes needed to move total_bytes through the safe limit, clamped to\n"
    "[min_chunks, max_chunks]; max_chunks when no memory is usable.">;

/// An optional chunk-count parameter after operator.index; `dflt` when omitted.
inline bool chunk_count_arg(PyObject *module, PyObject *o, long long dflt, pyglue::IndexValue *out) noexcept {
    if (o != nullptr) return pyglue::index_value(module, o, out);
    out->value = dflt;
    return true;
}

PyObject *calculate_optimal_chunks(PyObject *module, const CalculateOptimalChunks::Args &a) {
    double ratio;
    if (!pyglue::as_double(a[2], &ratio)) return nullptr;
    pyglue::IndexValue total_v, available_v, min_v, max_v;
    if (!pyglue::index_value(module, a[0], &total_v) || !pyglue::index_value(module, a[1], &available_v) ||
        !chunk_count_arg(module, a[3], 1, &min_v) || !chunk_count_arg(module, a[4], 1000, &max_v))
        return nullptr;
    uint64_t total, available;
    int64_t min_chunks, max_chunks;
    if (!total_v.to_uint64(&total) || !available_v.to_uint64(&available) || !min_v.to_int64(&min_chunks) ||
        !max_v.to_int64(&max_chunks))
        return nullptr;
    return calculate_optimal_chunks_impl(total, available, ratio, min_chunks, max_chunks);
}

using IsOomError = pyglue::Function<"is_oom_error", "error_message, error_type",
    "Whether an exception's message or type name says the device ran out of\n"
    "memory.">;

PyObject *is_oom_error(PyObject *, const IsOomError::Args &a) {
    if (!pyglue::check_exact(a[0], &PyUnicode_Type, "error_message", true) ||
        !pyglue::check_exact(a[1], &PyUnicode_Type, "error_type", true))
        return nullptr;
    // None passes the type test but has no text to search: refused naming the argument.
    if (!pyglue::check_exact(a[0], &PyUnicode_Type, "error_message") ||
        !pyglue::check_exact(a[1], &PyUnicode_Type, "error_type"))
        return nullptr;
    return is_oom_error_impl(a[0], a[1]);
}

using IsChunkableOperation = pyglue::Function<"is_chunkable_operation", "operation",
    "Whether the named operation's output can be produced chunk by chunk.">;

PyObject *is_chunkable_operation(PyObject *module, const IsChunkableOperation::Args &a) {
    if (!pyglue::check_exact(a[0], &PyUnicode_Type, "operation", true)) return nullptr;
    int r = is_chunkable_impl(get_state(module), a[0]);
    if (r < 0) return nullptr;
    return Py_NewRef(r ? Py_True : Py_False);
}

using ScoreGpuSuitability = pyglue::Function<"score_gpu_suitability",
    "data_size_bytes, operation_type, available_gpu_memory, headroom_ratio",
    "A score in [0.0, 0.9]: how well the workload fits the safe limit, weighted\n"
    "by how GPU-friendly the operation is.">;

PyObject *score_gpu_suitability(PyObject *module, const ScoreGpuSuitability::Args &a) {
    double ratio;
    if (!pyglue::as_double(a[3], &ratio)) return nullptr;
    if (!pyglue::check_exact(a[1], &PyUnicode_Type, "operation_type")) return nullptr;
    uint64_t data, available;
    if (!byte_counts(module, a[0], a[2], &data, &available)) return nullptr;
    return score_gpu_suitability_impl(module, data, a[1], available, ratio);
}

using CalculateMemoryPressure = pyglue::Function<"calculate_memory_pressure", "used_bytes, total_bytes",
    "Fraction of total_bytes in use, in [0.0, 1.0]; no memory at all reads as 1.0.">;

PyObject *calculate_memory_pressure(PyObject *module, const CalculateMemoryPressure::Args &a) {
    uint64_t used, total;
    if (!byte_counts(module, a[0], a[1], &used, &total)) return nullptr;
    return PyFloat_FromDouble(memory_pressure(used, total));
}

using RecommendHeadroom = pyglue::Function<"recommend_headroom", "current_pressure, base_headroom=0.5",
    "Headroom ratio to keep at this memory pressure, in [0.3, 0.8].">;

PyObject *recommend_headroom(PyObject *, const RecommendHeadroom::Args &a) {
    double pressure, base;
    if (!pyglue::as_double(a[0], &pressure) || !float_arg(a[1], 0.5, &base)) return nullptr;
    return PyFloat_FromDouble(headroom_for(pressure, base));
}

// The functions are added in two groups so that the namespace is laid out in
// definition order, with the operation-name sets built between them.
PyMethodDef sizing_methods[] = {
    EstimateAllocationBytes::entry<estimate_allocation_bytes>(),
    CalculateSafeLimit::entry<calculate_safe_limit>(),
    DecideAllocationStrategy::entry<decide_allocation_strategy>(),
    ComputeChunkShapes::entry<compute_chunk_shapes>(),
    CalculateOptimalChunks::entry<calculate_optimal_chunks>(),
    IsOomError::entry<is_oom_error>(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef scoring_methods[] = {
    IsChunkableOperation::entry<is_chunkable_operation>(),
    ScoreGpuSuitability::entry<score_gpu_suitability>(),
    CalculateMemoryPressure::entry<calculate_memory_pressure>(),
    RecommendHeadroom::entry<recommend_headroom>(),
    {nullptr, nullptr, 0, nullptr},
};

bool add_int(PyObject *module, const char *name, long long value) noexcept {
    Ref v = Ref::steal(PyLong_FromLongLong(value));
    return v && PyModule_AddObjectRef(module, name, v.get()) == 0;
}

int exec_module(PyObject *module) {
    DevplanState *st = get_state(module);
    if (!pyglue::import_into(module, "operator")) return -1;
    if (!add_int(module, "GPU_DIRECT", kStrategyDirect) || !add_int(module, "GPU_CHUNKED", kStrategyChunked) ||
        !add_int(module, "CPU_FALLBACK", kStrategyCpu))
        return -1;
    if (!pyglue::intern(&st->key_direct, "GPU_DIRECT") || !pyglue::intern(&st->key_chunked, "GPU_CHUNKED") ||
        !pyglue::intern(&st->key_cpu, "CPU_FALLBACK") ||
        (st->msg_no_memory = PyUnicode_FromString("No GPU memory available")) == nullptr ||
        (st->msg_fits = PyUnicode_FromString("Allocation fits in GPU memory")) == nullptr ||
        (st->msg_not_chunkable = PyUnicode_FromString("Operation not chunkable, falling back to CPU")) == nullptr)
        return -1;
    if (PyModule_AddFunctions(module, sizing_methods) < 0) return -1;
    if (!st->chunkable_ops.init(kChunkableOps) || !st->non_chunkable_ops.init(kNonChunkableOps)) return -1;
    if (PyModule_AddFunctions(module, scoring_methods) < 0) return -1;
    if (!pyglue::import_into(module, "logging")) return -1;
    Ref logger = pyglue::make_logger(module);
    if (!logger) return -1;
    st->logger = logger.release();
    if (!pyglue::log(st->logger, "info", "Velmora GPU planning native module loaded")) return -1;
    if (!pyglue::add_string(module, "__build_token__", "r35-gpu-byte-count-params-operator-index-2026-06-27"))
        return -1;
    st->capi.abi_version = VELMORA_DEVPLAN_ABI_VERSION;
    st->capi.module = module;  // borrowed: the table lives in this module's own state
    st->capi.ops = &kOps;
    if (!pyglue::publish_capi(module, &st->capi, VELMORA_DEVPLAN_CAPSULE)) return -1;
    return 0;
}

}  // namespace

PYGLUE_MODULE(devplan, "velmora.gpu.devplan", DevplanState, exec_module, nullptr,
              "Native GPU memory planning of velmora: byte estimates, safe limits, the\n"
              "direct, chunked or CPU decision, chunk plans and suitability scores.")
