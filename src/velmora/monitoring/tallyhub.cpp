// velmora.monitoring.tallyhub: running statistics over a fixed array of numbered counters.
#include "pyglue/pyglue.hpp"
#include "velmora/tallyhub.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace {

using pyglue::Ref;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxFinite = std::numeric_limits<double>::max();
constexpr long long kMaxCounters = 2147483647;
constexpr const char *kBuildToken = "r8-idx8-nonfinite-samples-dropped-coherent-stats";

// ---------------------------------------------------------------------------
// The per-counter record. Nine 64-bit fields, stored contiguously in one array
// per aggregator.
//
// The mean and variance come from sums of (sample - k), where k is the first
// sample: for samples sharing a large offset (timestamps, 1e9 + small) the
// shifted sums keep every significant digit that plain sums would lose. The
// incremental accumulators are kept alongside and take over only when the
// shifted sums overflow.

struct AtomicCounter {
    uint64_t count;    // finite samples accepted
    uint64_t dropped;  // non-finite samples rejected
    double k;          // shift: first finite sample since the last reset
    double sum_d;      // sum of (sample - k)
    double sum_d2;     // sum of (sample - k)^2
    double mean_acc;   // running mean
    double var_acc;    // running population variance
    double min_val;    // smallest sample; not read while count is 0
    double max_val;    // largest sample; not read while count is 0
};
static_assert(sizeof(AtomicCounter) == 9 * 8, "the record is nine packed 64-bit fields");

// The empty record is all zero bits. Its min and max are never read: the
// statistics of a counter without samples report +inf and -inf on their own,
// and the first sample sets both. So the array comes from calloc, and a large
// aggregator costs memory only for the counters that are used.
constexpr AtomicCounter kEmptyRecord{0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

inline void reset_record(AtomicCounter &r) noexcept { r = kEmptyRecord; }

// A record with neither samples nor drops is still in its empty state.
inline bool is_empty(const AtomicCounter &r) noexcept { return r.count == 0 && r.dropped == 0; }

// Every floating-point step below is written in the order and grouping the
// results are defined by; the build forbids contraction into fused
// multiply-add, so each operation rounds on its own.
inline void add_sample(AtomicCounter &r, double value) noexcept {
    // NaN fails the comparison too, so this one test rejects NaN and both infinities.
    if (!(std::fabs(value) <= kMaxFinite)) {
        ++r.dropped;
        return;
    }
    const uint64_t c = r.count;
    const double n = static_cast<double>(c + 1);
    const double inv = 1.0 / n;
    if (c == 0) {
        r.k = value;
        r.min_val = value;
        r.max_val = value;
    }
    const double d = value - r.k;
    r.count = c + 1;
    r.sum_d = r.sum_d + d;
    r.sum_d2 = d * d + r.sum_d2;
    const double mean_old = r.mean_acc;
    r.mean_acc = (static_cast<double>(c) * inv) * mean_old + value * inv;
    if (c == 0) {
        r.var_acc = 0.0;
    } else {
        r.var_acc = ((value - mean_old) * inv) * (value - r.mean_acc) + (1.0 - inv) * r.var_acc;
    }
    if (value < r.min_val) r.min_val = value;
    if (value > r.max_val) r.max_val = value;
}

struct Stats {
    uint64_t count;
    uint64_t dropped;
    double mean;
    double variance;
    double std;
    double min;
    double max;
};

inline Stats stats_of(const AtomicCounter &r) noexcept {
    if (r.count == 0) return Stats{0, r.dropped, 0.0, 0.0, 0.0, kInf, -kInf};
    const double n = static_cast<double>(r.count);
    double mean = r.k + r.sum_d / n;
    if (!std::isfinite(mean)) mean = r.mean_acc;
    double variance;
    if (std::isinf(r.sum_d2)) {
        // The shifted sums overflowed; only the running variance is left.
        variance = std::isfinite(r.var_acc) ? r.var_acc : kInf;
        if (variance < 0.0) variance = 0.0;
    } else {
        variance = (r.sum_d2 - r.sum_d * (r.sum_d / n)) / n;
        // Cancellation can leave a tiny negative for (nearly) constant samples.
        if (std::isnan(variance) || variance < 0.0) variance = 0.0;
    }
    return Stats{r.count, r.dropped, mean, variance, std::pow(variance, 0.5), r.min_val, r.max_val};
}

// ---------------------------------------------------------------------------
// Module state

// The native operations a Python subclass may override, in slot order.
enum Operation { kUpdate, kGetStats, kReset, kResetAll, kGetAllStats, kOperationCount };

constexpr std::array<const char *, 7> kStatKeys = {"count", "dropped", "mean", "variance", "std", "min", "max"};

// The capsule's table. Its type pointer is borrowed from the state's
// reference and is emptied with it, so that a table still held by another
// module after a clear never points at a freed type.
struct CapiTable : VelmoraTallyhub_CAPI {
    void clear() noexcept { CounterAggregator_Type = nullptr; }
};
static_assert(std::is_standard_layout_v<CapiTable>, "the capsule hands the table out as its base");

struct TallyhubState {
    PyTypeObject *aggregator_type;
    PyObject *operation_names[kOperationCount];  // interned, for finding Python overrides
    pyglue::DictLayout<kStatKeys.size()> stats_layout;
    CapiTable capi;

    template <class V>
    void refs(V &&v) {
        v(aggregator_type);
        v(operation_names);
        v(stats_layout);
        v(capi);
    }
};

extern PyModuleDef module_def;

TallyhubState *get_state(PyObject *module) noexcept { return pyglue::state_of<TallyhubState>(module); }

// State of the module behind `type`, a CounterAggregator or a subclass of it.
TallyhubState *state_of_type(PyTypeObject *type) noexcept {
    return pyglue::state_by_def<TallyhubState>(type, &module_def);
}

TallyhubState *state_of_instance(PyObject *self) noexcept { return state_of_type(Py_TYPE(self)); }

// ---------------------------------------------------------------------------
// The aggregator object

struct CounterAggregatorObject {
    PyObject_HEAD
    AtomicCounter *counters;  // system allocator; null when num_counters is 0
    int32_t num_counters;
};

inline CounterAggregatorObject *as_aggregator(PyObject *o) noexcept {
    return reinterpret_cast<CounterAggregatorObject *>(o);
}

// ---------------------------------------------------------------------------
// Integer descriptions and id errors

// str(int(value)) through the module's `operator.index`, or, when the integer
// has too many digits to print, "<int sign=... bit_length=...>", so that an
// enormous integer never has to be converted to decimal.
Ref describe_int(PyObject *module, PyObject *value) noexcept {
    Ref normalised = pyglue::index_via_operator(module, value);
    if (!normalised) return {};
    Ref text = Ref::steal(PyObject_Str(normalised.get()));
    if (text || !PyErr_ExceptionMatches(PyExc_ValueError)) return text;
    PyErr_Clear();
    Ref bits = Ref::steal(PyObject_CallMethod(normalised.get(), "bit_length", nullptr));
    if (!bits) return {};
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return {};
    int negative = PyObject_RichCompareBool(normalised.get(), zero.get(), Py_LT);
    if (negative < 0) return {};
    return Ref::steal(PyUnicode_FromFormat("<int sign=%s bit_length=%S>", negative ? "-" : "+", bits.get()));
}

void raise_id_out_of_range(long long id, int32_t num_counters) noexcept {
    PyErr_Format(PyExc_IndexError, "Counter ID %lld out of range [0, %d)", id, (int)num_counters);
}

void raise_id_out_of_range(PyObject *module, PyObject *id, int32_t num_counters) noexcept {
    Ref text = describe_int(module, id);
    if (text) PyErr_Format(PyExc_IndexError, "Counter ID %U out of range [0, %d)", text.get(), (int)num_counters);
}

void raise_id_not_integer(PyObject *id) noexcept {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(id)));
    if (name) PyErr_Format(PyExc_TypeError, "Counter ID must be an integer, not %U", name.get());
}

// A native id that is not an index of `self` raises IndexError.
inline bool check_index(CounterAggregatorObject *self, Py_ssize_t id) noexcept {
    if (id >= 0 && id < self->num_counters) [[likely]]
        return true;
    raise_id_out_of_range((long long)id, self->num_counters);
    return false;
}

// Any object with __index__ as a counter index. Values beyond the machine
// range saturate (and so fall out of range) instead of overflowing, so every
// bad id, however large, gets the same IndexError.
bool resolve_id_slow(PyObject *module, CounterAggregatorObject *self, PyObject *id, Py_ssize_t *out) noexcept {
    if (!PyIndex_Check(id)) {
        raise_id_not_integer(id);
        return false;
    }
    Ref normalised = pyglue::index_via_operator(module, id);
    if (!normalised) return false;
    Py_ssize_t index;
    if (!pyglue::as_ssize_saturating(normalised.get(), &index)) return false;
    if (index >= 0 && index < self->num_counters) {
        *out = index;
        return true;
    }
    raise_id_out_of_range(module, normalised.get(), self->num_counters);
    return false;
}

inline bool resolve_id(CounterAggregatorObject *self, PyObject *id, Py_ssize_t *out) noexcept {
    long long v;
    if (pyglue::small_int(id, &v)) [[likely]] {
        if (v >= 0 && v < self->num_counters) [[likely]] {
            *out = (Py_ssize_t)v;
            return true;
        }
        raise_id_out_of_range(v, self->num_counters);
        return false;
    }
    PyObject *module = PyType_GetModuleByDef(Py_TYPE(self), &module_def);
    if (module == nullptr) return false;
    return resolve_id_slow(module, self, id, out);
}

// ---------------------------------------------------------------------------
// Operations on native values (no Python override dispatch)

PyObject *new_stats_dict(TallyhubState *st, const AtomicCounter &r) noexcept {
    const Stats s = stats_of(r);
    return st->stats_layout.build({
        PyLong_FromUnsignedLongLong(s.count), PyLong_FromUnsignedLongLong(s.dropped), PyFloat_FromDouble(s.mean),
        PyFloat_FromDouble(s.variance), PyFloat_FromDouble(s.std), PyFloat_FromDouble(s.min),
        PyFloat_FromDouble(s.max),
    });
}

void reset_all_impl(CounterAggregatorObject *self) noexcept {
    // Records already empty are left untouched, so that storage never written
    // stays unmapped.
    for (int32_t i = 0; i < self->num_counters; ++i)
        if (!is_empty(self->counters[i])) reset_record(self->counters[i]);
}

// ---------------------------------------------------------------------------
// Native operations, as published in the capsule. Each reaches the override of
// a Python subclass first, the way a call from Python would.

// The bound override of operation `op` for `self`, or an empty Ref (with
// `*failed` set when the lookup raised).
Ref find_override(TallyhubState *st, PyObject *self, Operation op, bool *failed) noexcept {
    return pyglue::python_override(self, st->aggregator_type, st->operation_names[op], failed);
}

// The (id, stats) pairs of every counter that saw a sample, finite or not.
// get_stats is a native operation too: a subclass that overrides it sees its
// own statistics listed here.
PyObject *get_all_stats_impl(TallyhubState *st, PyObject *self) noexcept {
    bool failed;
    Ref get_stats = find_override(st, self, kGetStats, &failed);
    if (failed) return nullptr;
    CounterAggregatorObject *agg = as_aggregator(self);
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (int32_t i = 0; i < agg->num_counters; ++i) {
        const AtomicCounter &r = agg->counters[i];
        if (is_empty(r)) continue;
        Ref id = Ref::steal(PyLong_FromLong(i));
        if (!id) return nullptr;
        Ref stats = Ref::steal(get_stats ? PyObject_CallOneArg(get_stats.get(), id.get()) : new_stats_dict(st, r));
        if (!stats) return nullptr;
        Ref pair = Ref::steal(PyTuple_New(2));
        if (!pair) return nullptr;
        PyTuple_SET_ITEM(pair.get(), 0, id.release());
        PyTuple_SET_ITEM(pair.get(), 1, stats.release());
        if (PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
}

// An override's result where the operation reports only success (0) or failure (-1).
inline int status_of(PyObject *result) noexcept {
    Py_XDECREF(result);
    return result != nullptr ? 0 : -1;
}

// Operation `op` on `self`: `call_override(override)` when a Python subclass
// overrides it, else `native(st, aggregator)`. Failures return -1 or null,
// as the operation's result type says.
template <class CallOverride, class Native>
auto dispatch(PyObject *self, Operation op, CallOverride call_override, Native native) noexcept {
    using Result = decltype(native((TallyhubState *)nullptr, (CounterAggregatorObject *)nullptr));
    constexpr Result kFailed = std::is_pointer_v<Result> ? Result{} : Result(-1);
    TallyhubState *st = state_of_instance(self);
    if (st == nullptr) return kFailed;
    bool failed;
    Ref override = find_override(st, self, op, &failed);
    if (failed) return kFailed;
    if (override) return static_cast<Result>(call_override(override.get()));
    return native(st, as_aggregator(self));
}

int op_update(PyObject *self, Py_ssize_t counter_id, double value) noexcept {
    return dispatch(
        self, kUpdate,
        [&](PyObject *override) { return status_of(PyObject_CallFunction(override, "nd", counter_id, value)); },
        [&](TallyhubState *, CounterAggregatorObject *agg) {
            if (!check_index(agg, counter_id)) return -1;
            add_sample(agg->counters[counter_id], value);
            return 0;
        });
}

PyObject *op_get_stats(PyObject *self, Py_ssize_t counter_id) noexcept {
    return dispatch(
        self, kGetStats, [&](PyObject *override) { return PyObject_CallFunction(override, "n", counter_id); },
        [&](TallyhubState *st, CounterAggregatorObject *agg) -> PyObject * {
            if (!check_index(agg, counter_id)) return nullptr;
            return new_stats_dict(st, agg->counters[counter_id]);
        });
}

int op_reset(PyObject *self, Py_ssize_t counter_id) noexcept {
    return dispatch(
        self, kReset, [&](PyObject *override) { return status_of(PyObject_CallFunction(override, "n", counter_id)); },
        [&](TallyhubState *, CounterAggregatorObject *agg) {
            if (!check_index(agg, counter_id)) return -1;
            reset_record(agg->counters[counter_id]);
            return 0;
        });
}

int op_reset_all(PyObject *self) noexcept {
    return dispatch(
        self, kResetAll, [](PyObject *override) { return status_of(PyObject_CallNoArgs(override)); },
        [](TallyhubState *, CounterAggregatorObject *agg) {
            reset_all_impl(agg);
            return 0;
        });
}

PyObject *op_get_all_stats(PyObject *self) noexcept {
    return dispatch(
        self, kGetAllStats, [](PyObject *override) { return PyObject_CallNoArgs(override); },
        [self](TallyhubState *st, CounterAggregatorObject *) { return get_all_stats_impl(st, self); });
}

constexpr VelmoraTallyhub_CounterAggregatorOps kAggregatorOps = {
    op_update, op_get_stats, op_reset, op_reset_all, op_get_all_stats,
};

// ---------------------------------------------------------------------------
// Python binding: construction

PyObject *aggregator_new_impl(PyTypeObject *type, PyObject *num_counters) noexcept {
    PyObject *module = PyType_GetModuleByDef(type, &module_def);
    if (module == nullptr) return nullptr;
    long long n = 1000;
    if (num_counters != nullptr) {
        Ref normalised = pyglue::index_via_operator(module, num_counters);
        if (!normalised) return nullptr;
        int overflow = 0;
        n = PyLong_AsLongLongAndOverflow(normalised.get(), &overflow);
        if (n == -1 && PyErr_Occurred()) return nullptr;
        if (overflow != 0 || n < 0 || n > kMaxCounters) {
            Ref text = describe_int(module, normalised.get());
            if (text) PyErr_Format(PyExc_ValueError, "num_counters must be in [0, 2147483647], got %U", text.get());
            return nullptr;
        }
    }
    AtomicCounter *counters = nullptr;
    if (n > 0) {
        // Zeroed storage is an array of empty records (see kEmptyRecord).
        counters = static_cast<AtomicCounter *>(std::calloc((size_t)n, sizeof(AtomicCounter)));
        if (counters == nullptr) {
            PyErr_SetString(PyExc_MemoryError, "Failed to allocate counter storage");
            return nullptr;
        }
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        std::free(counters);
        return nullptr;
    }
    CounterAggregatorObject *agg = as_aggregator(self);
    agg->counters = counters;
    agg->num_counters = (int32_t)n;
    return self;
}

using CounterAggregator = pyglue::Type<"CounterAggregator", "num_counters=1000",
    "A fixed array of numbered counters (ids 0 to num_counters - 1), each\n"
    "keeping the count, mean, population variance, min and max of its\n"
    "finite samples and the number of non-finite samples it dropped.">;

PyObject *aggregator_new(PyTypeObject *type, const CounterAggregator::Args &a) {
    return aggregator_new_impl(type, a[0]);
}

// Calls of the class itself (not of subclasses, which keep the full
// __new__/__init__ protocol) skip the argument tuple.
PyObject *aggregator_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[CounterAggregator::arity];
    if (!pyglue::bind(CounterAggregator::sig, args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    return aggregator_new_impl((PyTypeObject *)type, a[0]);
}

void aggregator_dealloc(PyObject *self) {
    std::free(as_aggregator(self)->counters);
    as_aggregator(self)->counters = nullptr;
    pyglue::free_instance(self);
}

// ---------------------------------------------------------------------------
// Python binding: methods. These run the native operation itself; a subclass
// override that calls super() lands here without being dispatched again.

using Update = pyglue::Method<"update", "counter_id, value",
    "Add the sample value to counter counter_id. A NaN or infinite sample is not\n"
    "mixed into the statistics; it only raises the counter's dropped count.">;

PyObject *aggregator_update(PyObject *self, const Update::Args &a) {
    // The sample is converted first: a bad value is reported before a bad id.
    double value;
    if (!pyglue::as_double(a[1], &value)) return nullptr;
    CounterAggregatorObject *agg = as_aggregator(self);
    Py_ssize_t index;
    if (!resolve_id(agg, a[0], &index)) return nullptr;
    add_sample(agg->counters[index], value);
    Py_RETURN_NONE;
}

using GetStats = pyglue::Method<"get_stats", "counter_id",
    "Return a new dict with the counter's count, dropped, mean, variance\n"
    "(population), std, min and max.">;

PyObject *aggregator_get_stats(PyObject *self, const GetStats::Args &a) {
    CounterAggregatorObject *agg = as_aggregator(self);
    Py_ssize_t index;
    if (!resolve_id(agg, a[0], &index)) return nullptr;
    TallyhubState *st = state_of_instance(self);
    if (st == nullptr) return nullptr;
    return new_stats_dict(st, agg->counters[index]);
}

using Reset = pyglue::Method<"reset", "counter_id", "Empty one counter, its dropped count included.">;

PyObject *aggregator_reset(PyObject *self, const Reset::Args &a) {
    CounterAggregatorObject *agg = as_aggregator(self);
    Py_ssize_t index;
    if (!resolve_id(agg, a[0], &index)) return nullptr;
    reset_record(agg->counters[index]);
    Py_RETURN_NONE;
}

using ResetAll = pyglue::Method<"reset_all", "", "Empty every counter.">;

PyObject *aggregator_reset_all(PyObject *self, PyObject *) {
    reset_all_impl(as_aggregator(self));
    Py_RETURN_NONE;
}

using GetAllStats = pyglue::Method<"get_all_stats", "",
    "Return a list of (counter_id, stats) pairs, in id order, for every counter\n"
    "that has received a sample (finite or not) since it was last reset.">;

PyObject *aggregator_get_all_stats(PyObject *self, PyObject *) {
    TallyhubState *st = state_of_instance(self);
    if (st == nullptr) return nullptr;
    return get_all_stats_impl(st, self);
}

using SizeOf = pyglue::Method<"__sizeof__", "", "Size of the object and its counter storage in bytes.">;

PyObject *aggregator_sizeof(PyObject *self, PyObject *) {
    const CounterAggregatorObject *agg = as_aggregator(self);
    return PyLong_FromSize_t((size_t)Py_TYPE(self)->tp_basicsize + (size_t)agg->num_counters * sizeof(AtomicCounter));
}

// The override lookup names, in Operation order.
constexpr const char *kOperationNames[kOperationCount] = {Update::name, GetStats::name, Reset::name, ResetAll::name,
                                                          GetAllStats::name};

// Plain fastcall methods (not METH_METHOD): the interpreter specialises calls
// of these, which is most of the cost of an update. Module state, needed off
// the fast path only, is found from the instance's type.
PyMethodDef aggregator_methods[] = {
    Update::entry<aggregator_update>(),
    GetStats::entry<aggregator_get_stats>(),
    Reset::entry<aggregator_reset>(),
    ResetAll::entry(aggregator_reset_all),
    GetAllStats::entry(aggregator_get_all_stats),
    SizeOf::entry(aggregator_sizeof),
    PYGLUE_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot aggregator_slots[] = {
    {Py_tp_new, (void *)CounterAggregator::new_object<aggregator_new>},
    {Py_tp_dealloc, (void *)aggregator_dealloc},
    {Py_tp_methods, aggregator_methods},
    {Py_tp_doc, (void *)CounterAggregator::doc},
    {0, nullptr},
};

PyType_Spec aggregator_spec = {
    .name = "velmora.monitoring.tallyhub.CounterAggregator",
    .basicsize = sizeof(CounterAggregatorObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = aggregator_slots,
};

// ---------------------------------------------------------------------------
// Python binding: module functions

using CreateAggregator =
    pyglue::Function<"create_aggregator", "num_counters=1000", "Return CounterAggregator(num_counters).">;

PyObject *create_aggregator(PyObject *module, const CreateAggregator::Args &a) {
    PyObject *type = (PyObject *)get_state(module)->aggregator_type;
    return PyObject_Vectorcall(type, a.slots, a[0] != nullptr ? 1 : 0, nullptr);
}

// Added from the exec slot rather than through m_methods, so that the module
// namespace lists the class first and the factory last.
PyMethodDef module_functions[] = {
    CreateAggregator::entry<create_aggregator>(),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module slots

int exec_module(PyObject *module) {
    TallyhubState *st = get_state(module);
    st->aggregator_type = pyglue::add_type(module, &aggregator_spec);
    if (st->aggregator_type == nullptr) return -1;
    pyglue::set_vectorcall_constructor(st->aggregator_type, aggregator_vectorcall);
    if (!pyglue::import_into(module, "operator")) return -1;
    if (!pyglue::add_string(module, "__build_token__", kBuildToken)) return -1;
    if (PyModule_AddFunctions(module, module_functions) < 0) return -1;

    for (int op = 0; op < kOperationCount; ++op)
        if (!pyglue::intern(&st->operation_names[op], kOperationNames[op])) return -1;
    if (!st->stats_layout.init(kStatKeys)) return -1;

    st->capi.abi_version = VELMORA_TALLYHUB_ABI_VERSION;
    st->capi.CounterAggregator_Type = st->aggregator_type;
    st->capi.CounterAggregator_ops = &kAggregatorOps;
    if (!pyglue::publish_capi(module, &st->capi, VELMORA_TALLYHUB_CAPSULE)) return -1;
    return 0;
}

}  // namespace

PYGLUE_MODULE(tallyhub, "velmora.monitoring.tallyhub", TallyhubState, exec_module, nullptr,
              "Low-overhead telemetry: running statistics over a fixed array of numbered counters.")
