// velmora.jit.tierwise: the adaptive compilation-threshold policy and its value records.
//
// A `Tierwise` decides, per function id, after how many calls the just-in-time
// compiler should compile a function, and moves that threshold after each
// reported compilation according to the speed-up it achieved. Call and compile
// counts live in the caller's metrics store, which is passed into every
// decision; the policy keeps only the adapted thresholds.
#include "pyglue/pyglue.hpp"
#include "velmora/tierwise.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace {

using pyglue::Ref;
using pyglue::intern;

// ---------------------------------------------------------------------------
// Native records

struct CPolicyConfig {
    int32_t initial_threshold;
    int32_t min_threshold;
    int32_t max_threshold;
    double learning_rate;
    double target_speedup;
};

constexpr CPolicyConfig kDefaultPolicyConfig{100, 10, 10000, 0.1, 2.0};

struct CFunctionMetrics {
    uint64_t call_count;
    uint32_t compile_count;
    double avg_speedup;
    double total_execution_time_ms;
    double last_compiled;
};

constexpr CFunctionMetrics kDefaultFunctionMetrics{0, 0, 1.0, 0.0, 0.0};

// Seconds that must pass before a compiled function may be compiled again.
constexpr double kRecompileIntervalSeconds = 600.0;

// Beyond this many compilations a function's threshold no longer moves.
constexpr uint32_t kAdaptingCompilations = 10;

// ---------------------------------------------------------------------------
// The policy arithmetic

/// The message of the first rule a configuration breaks, or null when it is valid.
const char *policy_config_error(const CPolicyConfig &c) noexcept {
    if (c.min_threshold <= 0) return "min_threshold must be positive";
    if (c.max_threshold <= c.min_threshold) return "max_threshold must be greater than min_threshold";
    // Both range tests are written as "not inside", so that NaN is refused too:
    // a NaN rate or target would turn every later adaptation into NaN.
    if (!(c.learning_rate > 0.0 && c.learning_rate <= 1.0)) return "learning_rate must be in (0, 1]";
    if (!(c.target_speedup > 0.0)) return "target_speedup must be positive";
    if (c.initial_threshold < c.min_threshold || c.initial_threshold > c.max_threshold)
        return "initial_threshold must be within bounds";
    return nullptr;
}

/// The threshold that follows `current` after a compilation outcome: down when
/// the average speed-up beat the target, up otherwise, by a step that shrinks
/// with every compilation and vanishes after ten; then clamped to the bounds.
int32_t adapted_threshold(const CPolicyConfig &c, int32_t current, uint32_t compile_count,
                          double avg_speedup) noexcept {
    const double ratio = c.target_speedup > 0.0 ? avg_speedup / c.target_speedup : avg_speedup;
    const double step = c.learning_rate * (double)current;
    const double signed_step = ratio > 1.0 ? -step : step;
    double candidate = (double)current;
    if (compile_count <= kAdaptingCompilations)
        candidate = (double)current + signed_step * (1.0 - 0.1 * (double)compile_count);
    // A configuration edited after construction (a NaN or infinite rate) can
    // make the step NaN; the threshold then stays where it is.
    if (std::isnan(candidate)) candidate = (double)current;
    if (candidate < (double)c.min_threshold) return c.min_threshold;
    if (candidate > (double)c.max_threshold) return c.max_threshold;
    return (int32_t)candidate;  // within the bounds, so in range; truncates toward zero
}

/// Whether a function with these counts may be compiled at time `now`.
bool compile_due(int32_t threshold, uint64_t call_count, uint32_t compile_count, double last_compiled,
                 double now, double recompile_interval) noexcept {
    // Compared as numbers: a threshold edited down to zero or below is always reached.
    if (threshold > 0 && call_count < (uint64_t)threshold) return false;
    if (compile_count == 0) return true;
    return now - last_compiled >= recompile_interval;
}

// ---------------------------------------------------------------------------
// Locks: a policy's `_lock` and the module's `_policy_lock` are held through
// the shared layer's HeldLock (owner marks, re-entry refused, foreign locks).

using pyglue::HeldLock;
using pyglue::Section;

constexpr char kPolicyReentry[] =
    "Tierwise is not reentrant: the same policy was called back (from the metrics store or its lock) "
    "while this thread holds its lock";

// ---------------------------------------------------------------------------
// Module state

struct TierwiseState {
    PyTypeObject *policy_config_type;
    PyTypeObject *function_metrics_type;
    PyTypeObject *tierwise_type;
    pyglue::LockMethods locks;
    PyObject *global_policy;      // the shared Tierwise, or null for "none yet"
    pyglue::OwnerMark policy_lock_owner;  // holder of the sections on `_policy_lock`
    // The `time` module imported at load and its genuine `time` function: while
    // the module's clock is still these, it is read without a Python call.
    PyObject *time_module;
    PyObject *time_function;
    // Names used on every decision, created once.
    PyObject *str_get_metrics;
    PyObject *str_call_count;
    PyObject *str_compile_count;
    PyObject *str_avg_speedup;
    PyObject *str_last_compiled;
    PyObject *str_time;
    PyObject *str_logger;
    PyObject *str_debug;
    PyObject *str_tracked_functions;
    PyObject *str_avg_threshold;
    PyObject *str_min_threshold;
    PyObject *str_max_threshold;
    PyObject *str_policy_lock;
    VelmoraTierwise_CAPI capi;

    template <class V>
    void refs(V &&v) {
        v(policy_config_type);
        v(function_metrics_type);
        v(tierwise_type);
        v(global_policy);
        v(time_module);
        v(time_function);
        v(str_get_metrics);
        v(str_call_count);
        v(str_compile_count);
        v(str_avg_speedup);
        v(str_last_compiled);
        v(str_time);
        v(str_logger);
        v(str_debug);
        v(str_tracked_functions);
        v(str_avg_threshold);
        v(str_min_threshold);
        v(str_max_threshold);
        v(str_policy_lock);
        v(locks);
    }
};

TierwiseState *get_state(PyObject *module) { return pyglue::state_of<TierwiseState>(module); }

extern PyModuleDef module_def;

TierwiseState *state_of_instance_type(PyTypeObject *type) {
    return pyglue::state_by_def<TierwiseState>(type, &module_def);
}

// ---------------------------------------------------------------------------
// PolicyConfig

struct PolicyConfigObject {
    PyObject_HEAD
    CPolicyConfig _config;
};

const CPolicyConfig &policy_config_of(PyObject *self) noexcept { return ((PolicyConfigObject *)self)->_config; }

PyObject *new_policy_config(PyTypeObject *type, const CPolicyConfig &config) noexcept {
    PyObject *self = type->tp_alloc(type, 0);
    if (self != nullptr) ((PolicyConfigObject *)self)->_config = config;
    return self;
}

bool check_policy_config(const CPolicyConfig &config) noexcept {
    if (const char *msg = policy_config_error(config)) {
        PyErr_SetString(PyExc_ValueError, msg);
        return false;
    }
    return true;
}

/// The constructor's conversions, in parameter order (null: the default),
/// followed by the validation.
bool policy_config_from_values(PyObject *const values[5], CPolicyConfig *out) noexcept {
    CPolicyConfig c = kDefaultPolicyConfig;
    if (values[0] != nullptr && !pyglue::as_int(values[0], &c.initial_threshold)) return false;
    if (values[1] != nullptr && !pyglue::as_int(values[1], &c.min_threshold)) return false;
    if (values[2] != nullptr && !pyglue::as_int(values[2], &c.max_threshold)) return false;
    if (values[3] != nullptr && !pyglue::as_double(values[3], &c.learning_rate)) return false;
    if (values[4] != nullptr && !pyglue::as_double(values[4], &c.target_speedup)) return false;
    if (!check_policy_config(c)) return false;
    *out = c;
    return true;
}

using PolicyConfig = pyglue::Type<"PolicyConfig",
    "initial_threshold=100, min_threshold=10, max_threshold=10000, learning_rate=0.1, target_speedup=2.0",
    "Validated tuning parameters of a compilation-threshold policy.\n\n"
    "Raises ValueError unless 0 < min_threshold < max_threshold, 0 < learning_rate <= 1,\n"
    "target_speedup > 0 and min_threshold <= initial_threshold <= max_threshold.\n"
    "Later attribute assignments are converted but not validated.">;

PyObject *policy_config_new(PyTypeObject *type, const PolicyConfig::Args &a) {
    CPolicyConfig config;
    if (!policy_config_from_values(a.slots, &config)) return nullptr;
    return new_policy_config(type, config);
}

// The records hold nothing but their type. They still take part in garbage
// collection so that the reference to their type is visible: the shared
// policy lives in module state, and a configuration the collector cannot see
// into would keep the type, and through it the module, alive for ever.
int record_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

void record_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    pyglue::free_instance(self);
}

int refuse_delete() noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
}

template <int32_t CPolicyConfig::*field>
PyObject *policy_config_get_int(PyObject *self, void *) {
    return PyLong_FromLong(((PolicyConfigObject *)self)->_config.*field);
}

template <int32_t CPolicyConfig::*field>
int policy_config_set_int(PyObject *self, PyObject *value, void *) {
    if (value == nullptr) return refuse_delete();
    int v;
    if (!pyglue::as_int(value, &v)) return -1;
    ((PolicyConfigObject *)self)->_config.*field = v;
    return 0;
}

template <double CPolicyConfig::*field>
PyObject *policy_config_get_double(PyObject *self, void *) {
    return PyFloat_FromDouble(((PolicyConfigObject *)self)->_config.*field);
}

template <double CPolicyConfig::*field>
int policy_config_set_double(PyObject *self, PyObject *value, void *) {
    if (value == nullptr) return refuse_delete();
    double v;
    if (!pyglue::as_double(value, &v)) return -1;
    ((PolicyConfigObject *)self)->_config.*field = v;
    return 0;
}

// Native operations, in table order.
int32_t get_initial_threshold_fast(PyObject *self) { return policy_config_of(self).initial_threshold; }
int32_t get_min_threshold_fast(PyObject *self) { return policy_config_of(self).min_threshold; }
int32_t get_max_threshold_fast(PyObject *self) { return policy_config_of(self).max_threshold; }
double get_learning_rate_fast(PyObject *self) { return policy_config_of(self).learning_rate; }
double get_target_speedup_fast(PyObject *self) { return policy_config_of(self).target_speedup; }

constexpr VelmoraTierwise_PolicyConfigOps kPolicyConfigOps{
    get_initial_threshold_fast, get_min_threshold_fast, get_max_threshold_fast,
    get_learning_rate_fast,     get_target_speedup_fast,
};

PyGetSetDef policy_config_getset[] = {
    {"initial_threshold", policy_config_get_int<&CPolicyConfig::initial_threshold>,
     policy_config_set_int<&CPolicyConfig::initial_threshold>,
     "Call-count threshold of a function that has not been adapted yet.", nullptr},
    {"min_threshold", policy_config_get_int<&CPolicyConfig::min_threshold>,
     policy_config_set_int<&CPolicyConfig::min_threshold>, "Lowest threshold an adaptation may produce.", nullptr},
    {"max_threshold", policy_config_get_int<&CPolicyConfig::max_threshold>,
     policy_config_set_int<&CPolicyConfig::max_threshold>, "Highest threshold an adaptation may produce.", nullptr},
    {"learning_rate", policy_config_get_double<&CPolicyConfig::learning_rate>,
     policy_config_set_double<&CPolicyConfig::learning_rate>,
     "Fraction of the current threshold moved in one adaptation step.", nullptr},
    {"target_speedup", policy_config_get_double<&CPolicyConfig::target_speedup>,
     policy_config_set_double<&CPolicyConfig::target_speedup>,
     "Speed-up a compilation is expected to reach (2.0 = twice as fast).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef policy_config_methods[] = {
    PYGLUE_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot policy_config_slots[] = {
    {Py_tp_doc, (void *)PolicyConfig::doc},
    {Py_tp_new, (void *)PolicyConfig::new_object<policy_config_new>},
    {Py_tp_dealloc, (void *)record_dealloc},
    {Py_tp_traverse, (void *)record_traverse},
    {Py_tp_getset, policy_config_getset},
    {Py_tp_methods, policy_config_methods},
    {0, nullptr},
};

PyType_Spec policy_config_spec = {
    .name = "velmora.jit.tierwise.PolicyConfig",
    .basicsize = sizeof(PolicyConfigObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = policy_config_slots,
};

// ---------------------------------------------------------------------------
// FunctionMetrics

struct FunctionMetricsObject {
    PyObject_HEAD
    CFunctionMetrics _metrics;
};

const CFunctionMetrics &function_metrics_of(PyObject *self) noexcept {
    return ((FunctionMetricsObject *)self)->_metrics;
}

PyObject *new_function_metrics(PyTypeObject *type, const CFunctionMetrics &metrics) noexcept {
    PyObject *self = type->tp_alloc(type, 0);
    if (self != nullptr) ((FunctionMetricsObject *)self)->_metrics = metrics;
    return self;
}

using FunctionMetrics = pyglue::Type<"FunctionMetrics",
    "call_count=0, compile_count=0, avg_speedup=1.0, total_execution_time_ms=0.0, last_compile_time=0.0, "
    "last_compiled=None",
    "Calls, compilations, speed-up and compile time of one function.\n\n"
    "The compile timestamp may be given under either name; last_compiled wins\n"
    "when it is given and not negative.">;

PyObject *function_metrics_new(PyTypeObject *type, const FunctionMetrics::Args &a) {
    CFunctionMetrics m = kDefaultFunctionMetrics;
    double last_compile_time = 0.0;
    double last_compiled = -1.0;  // omitted and None read as "not given"
    if (a[0] != nullptr && !pyglue::as_uint64(a[0], &m.call_count)) return nullptr;
    if (a[1] != nullptr && !pyglue::as_uint32(a[1], &m.compile_count)) return nullptr;
    if (a[2] != nullptr && !pyglue::as_double(a[2], &m.avg_speedup)) return nullptr;
    if (a[3] != nullptr && !pyglue::as_double(a[3], &m.total_execution_time_ms)) return nullptr;
    if (a[4] != nullptr && !pyglue::as_double(a[4], &last_compile_time)) return nullptr;
    if (a[5] != nullptr && a[5] != Py_None && !pyglue::as_double(a[5], &last_compiled)) return nullptr;
    // Both names of the timestamp are accepted; a usable last_compiled wins.
    m.last_compiled = last_compiled >= 0.0 ? last_compiled : last_compile_time;
    return new_function_metrics(type, m);
}

PyObject *function_metrics_get_call_count(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(function_metrics_of(self).call_count);
}

int function_metrics_set_call_count(PyObject *self, PyObject *value, void *) {
    if (value == nullptr) return refuse_delete();
    uint64_t v;
    if (!pyglue::as_uint64(value, &v)) return -1;
    ((FunctionMetricsObject *)self)->_metrics.call_count = v;
    return 0;
}

PyObject *function_metrics_get_compile_count(PyObject *self, void *) {
    return PyLong_FromUnsignedLong(function_metrics_of(self).compile_count);
}

int function_metrics_set_compile_count(PyObject *self, PyObject *value, void *) {
    if (value == nullptr) return refuse_delete();
    uint32_t v;
    if (!pyglue::as_uint32(value, &v)) return -1;
    ((FunctionMetricsObject *)self)->_metrics.compile_count = v;
    return 0;
}

template <double CFunctionMetrics::*field>
PyObject *function_metrics_get_double(PyObject *self, void *) {
    return PyFloat_FromDouble(((FunctionMetricsObject *)self)->_metrics.*field);
}

template <double CFunctionMetrics::*field>
int function_metrics_set_double(PyObject *self, PyObject *value, void *) {
    if (value == nullptr) return refuse_delete();
    double v;
    if (!pyglue::as_double(value, &v)) return -1;
    ((FunctionMetricsObject *)self)->_metrics.*field = v;
    return 0;
}

// Native operations, in table order.
uint64_t get_call_count_fast(PyObject *self) { return function_metrics_of(self).call_count; }
uint32_t get_compile_count_fast(PyObject *self) { return function_metrics_of(self).compile_count; }
double get_avg_speedup_fast(PyObject *self) { return function_metrics_of(self).avg_speedup; }
double get_last_compiled_fast(PyObject *self) { return function_metrics_of(self).last_compiled; }

constexpr VelmoraTierwise_FunctionMetricsOps kFunctionMetricsOps{
    get_call_count_fast,
    get_compile_count_fast,
    get_avg_speedup_fast,
    get_last_compiled_fast,
};

PyGetSetDef function_metrics_getset[] = {
    {"call_count", function_metrics_get_call_count, function_metrics_set_call_count,
     "Number of times the function has been called.", nullptr},
    {"compile_count", function_metrics_get_compile_count, function_metrics_set_compile_count,
     "Number of times the function has been compiled.", nullptr},
    {"avg_speedup", function_metrics_get_double<&CFunctionMetrics::avg_speedup>,
     function_metrics_set_double<&CFunctionMetrics::avg_speedup>,
     "Average speed-up obtained by compiling the function (1.0 = no gain).", nullptr},
    {"total_execution_time_ms", function_metrics_get_double<&CFunctionMetrics::total_execution_time_ms>,
     function_metrics_set_double<&CFunctionMetrics::total_execution_time_ms>,
     "Total execution time of the function, in milliseconds.", nullptr},
    {"last_compiled", function_metrics_get_double<&CFunctionMetrics::last_compiled>,
     function_metrics_set_double<&CFunctionMetrics::last_compiled>,
     "Timestamp of last compilation (matches Statvault interface).", nullptr},
    {"last_compile_time", function_metrics_get_double<&CFunctionMetrics::last_compiled>,
     function_metrics_set_double<&CFunctionMetrics::last_compiled>,
     "Alias for last_compiled for backward compatibility.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_metrics_methods[] = {
    PYGLUE_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_metrics_slots[] = {
    {Py_tp_doc, (void *)FunctionMetrics::doc},
    {Py_tp_new, (void *)FunctionMetrics::new_object<function_metrics_new>},
    {Py_tp_dealloc, (void *)record_dealloc},
    {Py_tp_traverse, (void *)record_traverse},
    {Py_tp_getset, function_metrics_getset},
    {Py_tp_methods, function_metrics_methods},
    {0, nullptr},
};

PyType_Spec function_metrics_spec = {
    .name = "velmora.jit.tierwise.FunctionMetrics",
    .basicsize = sizeof(FunctionMetricsObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = function_metrics_slots,
};

// ---------------------------------------------------------------------------
// Tierwise

struct TierwiseObject {
    PyObject_HEAD
    PyObject *_config;      // a PolicyConfig, shared with whoever passed it in
    PyObject *_thresholds;  // dict: function id -> adapted threshold (int)
    PyObject *_lock;        // guards _thresholds and the store reads made under it
    const pyglue::LockMethods *_lock_methods;  // the module's; the type keeps the module alive
    pyglue::OwnerMark _lock_owner;
    double _recompile_interval;
};

TierwiseObject *as_tierwise(PyObject *self) noexcept { return (TierwiseObject *)self; }

/// The configuration record, or null with an exception when the garbage
/// collector has already broken this policy's reference cycle.
const CPolicyConfig *config_record(TierwiseObject *t) noexcept {
    if (t->_config == nullptr) [[unlikely]] {
        PyErr_SetString(PyExc_ReferenceError, "Tierwise has lost its configuration");
        return nullptr;
    }
    return &policy_config_of(t->_config);
}

/// Native operation: the stored threshold of `func_id` or the configuration's
/// initial threshold. Takes no lock (callers hold _lock); 0 with an exception
/// on failure.
int32_t _get_threshold_fast(PyObject *self, PyObject *func_id) {
    TierwiseObject *t = as_tierwise(self);
    const CPolicyConfig *config = config_record(t);
    if (config == nullptr) return 0;
    PyObject *stored;
    int found = PyDict_GetItemRef(t->_thresholds, func_id, &stored);
    if (found < 0) return 0;
    if (found == 0) return config->initial_threshold;
    int32_t value;
    bool ok = pyglue::as_int32_t(stored, &value);
    Py_DECREF(stored);
    return ok ? value : 0;
}

bool threshold_failed(int32_t threshold) noexcept { return threshold == 0 && PyErr_Occurred() != nullptr; }

constexpr VelmoraTierwise_TierwiseOps kTierwiseOps{_get_threshold_fast};

/// Function ids are str or None; checked before any lock is taken.
bool check_func_id(PyObject *func_id) noexcept {
    return PyUnicode_CheckExact(func_id) || func_id == Py_None ||
           pyglue::check_exact(func_id, &PyUnicode_Type, "func_id", true);
}

/// The configuration a new policy uses: a new default one for None, a
/// PolicyConfig as it is, and anything else read attribute by attribute (with
/// the defaults for missing ones) into a new, validated PolicyConfig.
Ref policy_config_for(TierwiseState *st, PyObject *config) noexcept {
    if (config == nullptr || config == Py_None)
        return Ref::steal(new_policy_config(st->policy_config_type, kDefaultPolicyConfig));
    if (PyObject_TypeCheck(config, st->policy_config_type)) return Ref::borrow(config);
    // Read as the constructor's parameters, in their order.
    Ref values[PolicyConfig::arity];
    PyObject *raw[PolicyConfig::arity];
    for (std::size_t i = 0; i < PolicyConfig::arity; ++i) {
        PyObject *v = nullptr;
        if (PyObject_GetOptionalAttrString(config, PolicyConfig::sig.names[i], &v) < 0) return {};
        values[i] = Ref::steal(v);
        raw[i] = v;  // null (absent) takes the constructor's default
    }
    CPolicyConfig record;
    if (!policy_config_from_values(raw, &record)) return {};
    return Ref::steal(new_policy_config(st->policy_config_type, record));
}

using Tierwise = pyglue::Type<"Tierwise", "config=None",
    "Adaptive per-function compilation threshold.\n\n"
    "config is a PolicyConfig (used as it is, not copied), None for the defaults,\n"
    "or any object whose PolicyConfig attributes are read into a new one.\n"
    "The calling cycle: record each call in the metrics store, ask\n"
    "should_compile(func_id, store), compile when told, record the compilation's\n"
    "speed-up in the store and call update(func_id, store).">;

PyObject *tierwise_new(PyTypeObject *type, const Tierwise::Args &a) {
    TierwiseState *st = state_of_instance_type(type);
    if (st == nullptr) return nullptr;
    Ref config = policy_config_for(st, a[0]);
    if (!config) return nullptr;
    Ref thresholds = Ref::steal(PyDict_New());
    if (!thresholds) return nullptr;
    Ref lock = pyglue::new_threading_lock(PyType_GetModuleByDef(type, &module_def));
    if (!lock) return nullptr;
    TierwiseObject *self = (TierwiseObject *)type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    self->_config = config.release();
    self->_thresholds = thresholds.release();
    self->_lock = lock.release();
    self->_lock_methods = &st->locks;
    self->_recompile_interval = kRecompileIntervalSeconds;
    return (PyObject *)self;
}

int tierwise_traverse(PyObject *self, visitproc visit, void *arg) {
    TierwiseObject *t = as_tierwise(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(t->_config);
    Py_VISIT(t->_thresholds);
    Py_VISIT(t->_lock);
    return 0;
}

// Only the configuration can lead back to the policy (a PolicyConfig subclass
// instance has a __dict__); the thresholds dict holds ids and ints, so it stays.
int tierwise_clear(PyObject *self) {
    Py_CLEAR(as_tierwise(self)->_config);
    return 0;
}

void tierwise_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    TierwiseObject *t = as_tierwise(self);
    Py_CLEAR(t->_config);
    Py_CLEAR(t->_thresholds);
    Py_CLEAR(t->_lock);
    pyglue::free_instance(self);
}

PyObject *tierwise_get_config(PyObject *self, void *) {
    TierwiseObject *t = as_tierwise(self);
    if (config_record(t) == nullptr) return nullptr;
    return Py_NewRef(t->_config);
}

/// The threshold get_threshold() answers, read inside its native-only
/// section. What update() stores, a small exact int, is handed back as it is:
/// the value _get_threshold_fast reads from it, without building a new int.
/// Anything else takes the native operation's conversion.
inline PyObject *read_threshold(TierwiseObject *t, PyObject *func_id) noexcept {
    const CPolicyConfig *config = config_record(t);
    if (config == nullptr) return nullptr;
    PyObject *stored;
    int found = PyDict_GetItemRef(t->_thresholds, func_id, &stored);
    if (found <= 0) return found < 0 ? nullptr : PyLong_FromLong(config->initial_threshold);
    long long v;
    if (pyglue::small_int(stored, &v) && v >= INT32_MIN && v <= INT32_MAX) return stored;
    Ref value = Ref::steal(stored);
    int32_t threshold;
    return pyglue::as_int32_t(value.get(), &threshold) ? PyLong_FromLong(threshold) : nullptr;
}

/// get_threshold() when the lock may have to be taken.
[[gnu::noinline]] PyObject *read_threshold_locked(TierwiseObject *t, PyObject *func_id) noexcept {
    HeldLock held(*t->_lock_methods, t->_lock, t->_lock_owner, kPolicyReentry, Section::native_only_private_lock);
    return held ? read_threshold(t, func_id) : nullptr;
}

using GetThreshold = pyglue::Method<"get_threshold", "func_id",
    "Call-count threshold of func_id (a str or None): its adapted value, or the\n"
    "configuration's initial_threshold while it has none.">;

PyObject *tierwise_get_threshold(PyObject *self, const GetThreshold::Args &a) {
    if (!check_func_id(a[0])) return nullptr;
    TierwiseObject *t = as_tierwise(self);
    // The section is native-only on a lock no Python code can reach: while
    // no section holds it, it is not taken, which is the common case, tested
    // here in line.
    if (HeldLock::skips_private(t->_lock_owner)) [[likely]] return read_threshold(t, a[0]);
    return read_threshold_locked(t, a[0]);
}

/// `time.time()` through the module's `time` global, so that a replaced clock
/// (or a replaced `time.time`) is the one used. The genuine function is
/// computed in place, exactly as it computes its result. Both names are read
/// without taking references: nothing runs between the lookups and the tests.
bool read_clock(TierwiseState *st, PyObject *module, double *now) noexcept {
    PyObject *clock = PyDict_GetItemWithError(PyModule_GetDict(module), st->str_time);  // borrowed
    if (clock == nullptr) {
        if (!PyErr_Occurred()) pyglue::raise_name_error(st->str_time);
        return false;
    }
    if (clock == st->time_module && st->time_function != nullptr) [[likely]] {
        PyObject *fn = PyDict_GetItemWithError(PyModule_GetDict(clock), st->str_time);  // borrowed
        if (fn == st->time_function) [[likely]] {
            PyTime_t t;
            if (PyTime_Time(&t) < 0) return false;
            *now = PyTime_AsSecondsDouble(t);
            return true;
        }
        if (fn == nullptr && PyErr_Occurred()) return false;
    }
    Ref held = Ref::borrow(clock);  // the call may drop the module's own reference
    Ref t = pyglue::call_method(held.get(), st->str_time);
    return t && pyglue::as_double(t.get(), now);
}

/// statvault.get_metrics(func_id)
Ref fetch_metrics(TierwiseState *st, PyObject *statvault, PyObject *func_id) noexcept {
    return pyglue::call_method(statvault, st->str_get_metrics, func_id);
}

/// What a decision reads from a metrics record.
struct MetricsView {
    uint64_t call_count;
    uint32_t compile_count;
    double last_compiled;
};

/// Reads call_count, compile_count and (optional, 0.0 when absent)
/// last_compiled. A FunctionMetrics of exactly this module's type is read from
/// its record; that gives the same values as its attributes.
bool read_decision_metrics(TierwiseState *st, PyObject *metrics, MetricsView *out) noexcept {
    if (Py_IS_TYPE(metrics, st->function_metrics_type)) {
        const CFunctionMetrics &m = function_metrics_of(metrics);
        *out = {m.call_count, m.compile_count, m.last_compiled};
        return true;
    }
    Ref calls = Ref::steal(PyObject_GetAttr(metrics, st->str_call_count));
    if (!calls || !pyglue::as_uint64(calls.get(), &out->call_count)) return false;
    Ref compiles = Ref::steal(PyObject_GetAttr(metrics, st->str_compile_count));
    if (!compiles || !pyglue::as_uint32(compiles.get(), &out->compile_count)) return false;
    PyObject *last = nullptr;
    if (PyObject_GetOptionalAttr(metrics, st->str_last_compiled, &last) < 0) return false;
    Ref last_ref = Ref::steal(last);
    out->last_compiled = 0.0;
    return last == nullptr || pyglue::as_double(last, &out->last_compiled);
}

PyObject *should_compile_impl(TierwiseState *st, PyObject *module, TierwiseObject *t, PyObject *func_id,
                              PyObject *statvault) {
    double now = 0.0;
    if (!read_clock(st, module, &now)) return nullptr;
    int32_t threshold;
    MetricsView view;
    Ref metrics;  // released after the lock, so that its finaliser cannot run under it
    {
        HeldLock held(*t->_lock_methods, t->_lock, t->_lock_owner, kPolicyReentry);
        if (!held) return nullptr;
        threshold = _get_threshold_fast((PyObject *)t, func_id);
        if (threshold_failed(threshold)) return nullptr;
        metrics = fetch_metrics(st, statvault, func_id);
        if (!metrics || !read_decision_metrics(st, metrics.get(), &view)) return nullptr;
    }
    return PyBool_FromLong(
        compile_due(threshold, view.call_count, view.compile_count, view.last_compiled, now, t->_recompile_interval));
}

/// `x` with two decimals as format(x, ".2f") writes it (the exact binary
/// value rounded half to even; "-0.00", "inf", "nan"). Returns the end of the
/// text; `out` must hold 352 characters (DBL_MAX with two decimals).
char *write_two_decimals(double x, char *out) noexcept {
    if (std::isnan(x)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    // x * 100 needs at most 53 + 7 significant bits, so it is exact in the
    // 64-bit mantissa of long double, and rounding that exact product to an
    // integer is the correctly rounded two-decimal value.
    static_assert(std::numeric_limits<long double>::digits >= 64, "needs an extended long double");
    // llrint rounds in the current mode, which the interpreter leaves at
    // round-half-even (and unlike nearbyint it needs no save of the FPU state).
    const long double hundredths = (long double)x * 100.0L;
    if (!(std::fabs(hundredths) < 1e18L))
        return std::to_chars(out, out + 352, x, std::chars_format::fixed, 2).ptr;
    const long long rounded = std::llrint(hundredths);
    const uint64_t n = rounded < 0 ? (uint64_t)-rounded : (uint64_t)rounded;
    if (std::signbit(x)) *out++ = '-';
    out = std::to_chars(out, out + 20, n / 100).ptr;
    *out++ = '.';
    *out++ = (char)('0' + n % 100 / 10);
    *out++ = (char)('0' + n % 10);
    return out;
}

/// update_message() for an id with characters beyond ASCII: the id as the
/// interpreter formats it, then the ASCII tail.
[[gnu::noinline]] Ref non_ascii_update_message(PyObject *func_id, const char *tail, Py_ssize_t tail_len) noexcept {
    return Ref::steal(
        PyUnicode_FromFormat("Updated threshold for %U%.*s", func_id, (int)tail_len, tail));
}

/// The debug line of an update: "Updated threshold for <id>: <old> -> <new> (speedup: <x.xx>x)".
Ref update_message(PyObject *func_id, int32_t current, int32_t updated, double avg_speedup) noexcept {
    static constexpr char kHead[] = "Updated threshold for ";
    constexpr Py_ssize_t kHeadLength = sizeof kHead - 1;
    char tail[64 + 352];  // ": <old> -> <new> (speedup: " + two decimals + "x)"
    char *p = tail;
    *p++ = ':';
    *p++ = ' ';
    p = std::to_chars(p, p + 12, current).ptr;
    std::memcpy(p, " -> ", 4);
    p += 4;
    p = std::to_chars(p, p + 12, updated).ptr;
    std::memcpy(p, " (speedup: ", 11);
    p += 11;
    p = write_two_decimals(avg_speedup, p);
    *p++ = 'x';
    *p++ = ')';
    const Py_ssize_t tail_len = p - tail;

    // Everything but the id is ASCII; with an ASCII id (or None) the text is
    // written straight into a new one-byte string.
    const char *id = "None";
    Py_ssize_t id_len = 4;
    if (func_id != Py_None) {
        if (!PyUnicode_IS_ASCII(func_id)) return non_ascii_update_message(func_id, tail, tail_len);
        id = (const char *)PyUnicode_DATA(func_id);
        id_len = PyUnicode_GET_LENGTH(func_id);
    }
    if (id_len > PY_SSIZE_T_MAX - kHeadLength - tail_len) return Ref::steal(PyErr_NoMemory());
    Ref message = Ref::steal(PyUnicode_New(kHeadLength + id_len + tail_len, 127));
    if (!message) return {};
    char *out = (char *)PyUnicode_DATA(message.get());
    std::memcpy(out, kHead, (size_t)kHeadLength);
    std::memcpy(out + kHeadLength, id, (size_t)id_len);
    std::memcpy(out + kHeadLength + id_len, tail, (size_t)tail_len);
    return message;
}

PyObject *update_impl(TierwiseState *st, PyObject *module, TierwiseObject *t, PyObject *func_id,
                      PyObject *statvault) {
    int32_t current, updated;
    double avg_speedup;
    Ref metrics, compiles, speedup;  // released after the lock
    {
        HeldLock held(*t->_lock_methods, t->_lock, t->_lock_owner, kPolicyReentry);
        if (!held) return nullptr;
        metrics = fetch_metrics(st, statvault, func_id);
        if (!metrics) return nullptr;
        uint32_t compile_count;
        if (Py_IS_TYPE(metrics.get(), st->function_metrics_type)) {
            const CFunctionMetrics &m = function_metrics_of(metrics.get());
            if (m.compile_count == 0) Py_RETURN_NONE;
            current = _get_threshold_fast((PyObject *)t, func_id);
            if (threshold_failed(current)) return nullptr;
            compile_count = m.compile_count;
            avg_speedup = m.avg_speedup;
        } else {
            compiles = Ref::steal(PyObject_GetAttr(metrics.get(), st->str_compile_count));
            if (!compiles) return nullptr;
            Ref zero = Ref::steal(PyLong_FromLong(0));
            int never = zero ? PyObject_RichCompareBool(compiles.get(), zero.get(), Py_EQ) : -1;
            if (never < 0) return nullptr;
            if (never) Py_RETURN_NONE;
            current = _get_threshold_fast((PyObject *)t, func_id);
            if (threshold_failed(current) || !pyglue::as_uint32(compiles.get(), &compile_count)) return nullptr;
            speedup = Ref::steal(PyObject_GetAttr(metrics.get(), st->str_avg_speedup));
            if (!speedup || !pyglue::as_double(speedup.get(), &avg_speedup)) return nullptr;
        }
        const CPolicyConfig *config = config_record(t);
        if (config == nullptr) return nullptr;
        updated = adapted_threshold(*config, current, compile_count, avg_speedup);
        Ref value = Ref::steal(PyLong_FromLong(updated));
        // The store is the last step under the lock: any failure above leaves
        // the thresholds as they were.
        if (!value || PyDict_SetItem(t->_thresholds, func_id, value.get()) < 0) return nullptr;
    }
    Ref message = update_message(func_id, current, updated, avg_speedup);
    if (!message) return nullptr;
    Ref logger = pyglue::module_global(module, st->str_logger);
    if (!logger) return nullptr;
    Ref logged = pyglue::call_method(logger.get(), st->str_debug, message.get());
    if (!logged) return nullptr;
    Py_RETURN_NONE;
}

// The module of a policy's methods is found through the instance's type
// rather than METH_METHOD: the interpreter specialises calls of plain
// METH_FASTCALL methods, which matters on the compiler's dispatch path.
PyObject *module_of(PyObject *self) noexcept { return PyType_GetModuleByDef(Py_TYPE(self), &module_def); }

using ShouldCompile = pyglue::Method<"should_compile", "func_id, statvault",
    "Whether func_id should be compiled now, from statvault.get_metrics(func_id):\n"
    "its calls have reached the threshold and it was never compiled, or it was\n"
    "last compiled at least 600 seconds ago.">;

PyObject *tierwise_should_compile(PyObject *self, const ShouldCompile::Args &a) {
    if (!check_func_id(a[0])) return nullptr;
    PyObject *module = module_of(self);
    if (module == nullptr) return nullptr;
    return should_compile_impl(get_state(module), module, as_tierwise(self), a[0], a[1]);
}

using Update = pyglue::Method<"update", "func_id, statvault",
    "Adapt the threshold of func_id to the speed-up its compilations achieved, as\n"
    "read from statvault.get_metrics(func_id); nothing happens before its first\n"
    "compilation. The change is logged at debug level.">;

PyObject *tierwise_update(PyObject *self, const Update::Args &a) {
    if (!check_func_id(a[0])) return nullptr;
    PyObject *module = module_of(self);
    if (module == nullptr) return nullptr;
    return update_impl(get_state(module), module, as_tierwise(self), a[0], a[1]);
}

/// The four statistics read under the lock.
struct ThresholdSummary {
    Py_ssize_t tracked;
    long long sum;  // at most 2**31 per entry: cannot overflow for any dict that fits in memory
    int32_t min, max;
};

PyObject *get_statistics_impl(TierwiseState *st, TierwiseObject *t) {
    ThresholdSummary s{0, 0, 0, 0};
    CPolicyConfig config;
    {
        HeldLock held(*t->_lock_methods, t->_lock, t->_lock_owner, kPolicyReentry,
                      Section::native_only_private_lock);
        if (!held) return nullptr;
        const CPolicyConfig *record = config_record(t);
        if (record == nullptr) return nullptr;
        config = *record;
        Py_ssize_t pos = 0;
        PyObject *value;
        while (PyDict_Next(t->_thresholds, &pos, nullptr, &value)) {
            // update() stores exact ints, read without any call. Anything else
            // was put there from outside (through the collector's view of the
            // policy) and its conversion runs Python code that may change the
            // dict, so it is read holding its own reference.
            Ref held_value = Ref::borrow(value);
            int32_t v;
            if (!pyglue::as_int32_t(held_value.get(), &v)) return nullptr;
            s.min = s.tracked == 0 || v < s.min ? v : s.min;
            s.max = s.tracked == 0 || v > s.max ? v : s.max;
            s.sum += v;
            ++s.tracked;
        }
    }
    Ref tracked = Ref::steal(PyLong_FromSsize_t(s.tracked));
    Ref avg, lo, hi;
    if (s.tracked == 0) {
        avg = Ref::steal(PyLong_FromLong(config.initial_threshold));
        lo = Ref::steal(PyLong_FromLong(config.min_threshold));
        hi = Ref::steal(PyLong_FromLong(config.max_threshold));
    } else {
        // Exact int / int true division: one rounding while both fit in a double's mantissa.
        constexpr long long kExact = 1LL << 53;
        if (s.sum > -kExact && s.sum < kExact) {
            avg = Ref::steal(PyFloat_FromDouble((double)s.sum / (double)s.tracked));
        } else {
            Ref num = Ref::steal(PyLong_FromLongLong(s.sum));
            Ref den = Ref::steal(PyLong_FromSsize_t(s.tracked));
            if (num && den) avg = Ref::steal(PyNumber_TrueDivide(num.get(), den.get()));
        }
        lo = Ref::steal(PyLong_FromLong(s.min));
        hi = Ref::steal(PyLong_FromLong(s.max));
    }
    if (!tracked || !avg || !lo || !hi) return nullptr;
    Ref result = Ref::steal(PyDict_New());
    if (!result || PyDict_SetItem(result.get(), st->str_tracked_functions, tracked.get()) < 0 ||
        PyDict_SetItem(result.get(), st->str_avg_threshold, avg.get()) < 0 ||
        PyDict_SetItem(result.get(), st->str_min_threshold, lo.get()) < 0 ||
        PyDict_SetItem(result.get(), st->str_max_threshold, hi.get()) < 0)
        return nullptr;
    return result.release();
}

using GetStatistics = pyglue::Method<"get_statistics", "",
    "Dict with the number of adapted functions and the average, smallest and\n"
    "largest adapted threshold (the configuration's values while there are none).">;

PyObject *tierwise_get_statistics(PyObject *self, PyObject *) {
    PyObject *module = module_of(self);
    if (module == nullptr) return nullptr;
    return get_statistics_impl(get_state(module), as_tierwise(self));
}

PyGetSetDef tierwise_getset[] = {
    {"config", tierwise_get_config, nullptr, "Get policy configuration.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef tierwise_methods[] = {
    GetThreshold::entry<tierwise_get_threshold>(),
    ShouldCompile::entry<tierwise_should_compile>(),
    Update::entry<tierwise_update>(),
    GetStatistics::entry(tierwise_get_statistics),
    PYGLUE_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tierwise_slots[] = {
    {Py_tp_doc, (void *)Tierwise::doc},
    {Py_tp_new, (void *)Tierwise::new_object<tierwise_new>},
    {Py_tp_dealloc, (void *)tierwise_dealloc},
    {Py_tp_traverse, (void *)tierwise_traverse},
    {Py_tp_clear, (void *)tierwise_clear},
    {Py_tp_getset, tierwise_getset},
    {Py_tp_methods, tierwise_methods},
    {0, nullptr},
};

PyType_Spec tierwise_spec = {
    .name = "velmora.jit.tierwise.Tierwise",
    .basicsize = sizeof(TierwiseObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = tierwise_slots,
};

// ---------------------------------------------------------------------------
// Module functions

constexpr char kPolicyLockReentry[] =
    "_policy_lock is not reentrant: get_tierwise() or reset_tierwise() was called back while this thread "
    "holds it";

/// Runs `step` holding the module's `_policy_lock`, looked up by name at each
/// use. `step` runs no Python code and drops no reference, so with the
/// interpreter's own lock nothing at all runs under it; false with an
/// exception set when the lock could not be taken or a foreign lock's
/// `__exit__` raised.
template <class Step>
bool under_policy_lock(PyObject *module, TierwiseState *st, Step step) noexcept {
    Ref lock = pyglue::module_global(module, st->str_policy_lock);
    if (!lock) return false;
    HeldLock held(st->locks, lock.get(), st->policy_lock_owner, kPolicyLockReentry, Section::calls_python, nullptr,
                  pyglue::LockProtocol::with_statement);
    if (!held) return false;
    step();
    return held.release();
}

using GetTierwise = pyglue::Function<"get_tierwise", "",
    "The module-wide shared Tierwise, created with the default configuration on\n"
    "first use (and again after reset_tierwise()).">;

PyObject *get_tierwise(PyObject *module, PyObject *) {
    TierwiseState *st = get_state(module);
    Ref policy;
    if (!under_policy_lock(module, st, [&] { policy = Ref::borrow(st->global_policy); })) return nullptr;
    if (policy) return policy.release();
    // None yet. Tierwise() runs Python code (the module's threading.Lock() and
    // whatever that calls, which may ask for the shared policy itself), so the
    // new policy is built before the lock is taken again. The first policy
    // installed is the one every caller gets; one built by a thread that lost
    // the race is dropped after the lock is let go.
    Ref fresh = Ref::steal(PyObject_CallNoArgs((PyObject *)st->tierwise_type));
    if (!fresh) return nullptr;
    if (!under_policy_lock(module, st, [&] {
            if (st->global_policy == nullptr) st->global_policy = Py_NewRef(fresh.get());
            policy = Ref::borrow(st->global_policy);
        }))
        return nullptr;
    return policy.release();
}

using ResetTierwise = pyglue::Function<"reset_tierwise", "",
    "Forget the shared Tierwise; the next get_tierwise() creates a new one.\n"
    "Holders of the old policy can go on using it.">;

PyObject *reset_tierwise(PyObject *module, PyObject *) {
    TierwiseState *st = get_state(module);
    // Dropped after the lock is let go, since its teardown may run Python code.
    Ref old;
    if (!under_policy_lock(module, st, [&] { old = Ref::steal(std::exchange(st->global_policy, nullptr)); }))
        return nullptr;
    Py_RETURN_NONE;
}

using CreateFunctionMetrics = pyglue::Function<"create_function_metrics",
    "call_count=0, compile_count=0, avg_speedup=1.0, total_execution_time_ms=0.0, last_compile_time=0.0",
    "A new FunctionMetrics; the counts must be ints (other numbers go through int()).">;

PyObject *create_function_metrics(PyObject *module, const CreateFunctionMetrics::Args &a) {
    Ref calls, compiles;
    if (a[0] != nullptr && !(calls = pyglue::int_param(a[0], "call_count"))) return nullptr;
    if (a[1] != nullptr && !(compiles = pyglue::int_param(a[1], "compile_count"))) return nullptr;
    CFunctionMetrics m = kDefaultFunctionMetrics;
    if (a[2] != nullptr && !pyglue::as_double(a[2], &m.avg_speedup)) return nullptr;
    if (a[3] != nullptr && !pyglue::as_double(a[3], &m.total_execution_time_ms)) return nullptr;
    if (a[4] != nullptr && !pyglue::as_double(a[4], &m.last_compiled)) return nullptr;
    if (calls && !pyglue::as_uint64(calls.get(), &m.call_count)) return nullptr;
    if (compiles && !pyglue::as_uint32(compiles.get(), &m.compile_count)) return nullptr;
    return new_function_metrics(get_state(module)->function_metrics_type, m);
}

using CreatePolicyConfig = pyglue::Function<"create_policy_config",
    "initial_threshold=100, min_threshold=10, max_threshold=10000, learning_rate=0.1, target_speedup=2.0",
    "A new, validated PolicyConfig; the thresholds must be ints (other numbers go\n"
    "through int()).">;

PyObject *create_policy_config(PyObject *module, const CreatePolicyConfig::Args &a) {
    // The thresholds are int parameters (other numbers go through int()),
    // tested in parameter order before the rates are converted; the narrowing
    // to 32 bits and the validation are the constructor's.
    Ref ints[3];
    for (int i = 0; i < 3; ++i)
        if (a[i] != nullptr && !(ints[i] = pyglue::int_param(a[i], CreatePolicyConfig::sig.names[i]))) return nullptr;
    CPolicyConfig c = kDefaultPolicyConfig;
    if (a[3] != nullptr && !pyglue::as_double(a[3], &c.learning_rate)) return nullptr;
    if (a[4] != nullptr && !pyglue::as_double(a[4], &c.target_speedup)) return nullptr;
    if (ints[0] && !pyglue::as_int(ints[0].get(), &c.initial_threshold)) return nullptr;
    if (ints[1] && !pyglue::as_int(ints[1].get(), &c.min_threshold)) return nullptr;
    if (ints[2] && !pyglue::as_int(ints[2].get(), &c.max_threshold)) return nullptr;
    if (!check_policy_config(c)) return nullptr;
    return new_policy_config(get_state(module)->policy_config_type, c);
}

PyMethodDef module_methods[] = {
    GetTierwise::entry(get_tierwise),
    ResetTierwise::entry(reset_tierwise),
    CreateFunctionMetrics::entry<create_function_metrics>(),
    CreatePolicyConfig::entry<create_policy_config>(),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module frame

int exec_module(PyObject *module) {
    TierwiseState *st = get_state(module);
    if (!intern(&st->str_get_metrics, "get_metrics") || !intern(&st->str_call_count, "call_count") ||
        !intern(&st->str_compile_count, "compile_count") || !intern(&st->str_avg_speedup, "avg_speedup") ||
        !intern(&st->str_last_compiled, "last_compiled") || !intern(&st->str_time, "time") ||
        !intern(&st->str_logger, "logger") || !intern(&st->str_debug, "debug") ||
        !intern(&st->str_tracked_functions, "tracked_functions") ||
        !intern(&st->str_avg_threshold, "avg_threshold") || !intern(&st->str_min_threshold, "min_threshold") ||
        !intern(&st->str_max_threshold, "max_threshold") || !intern(&st->str_policy_lock, "_policy_lock"))
        return -1;
    if (!st->locks.init()) return -1;

    st->policy_config_type = pyglue::add_type(module, &policy_config_spec);
    if (st->policy_config_type == nullptr) return -1;
    st->function_metrics_type = pyglue::add_type(module, &function_metrics_spec);
    if (st->function_metrics_type == nullptr) return -1;
    st->tierwise_type = pyglue::add_type(module, &tierwise_spec);
    if (st->tierwise_type == nullptr) return -1;

    if (!pyglue::import_into(module, "time") || !pyglue::import_into(module, "logging") ||
        !pyglue::import_into(module, "threading") || !pyglue::import_name_into(module, "typing", "Dict") ||
        !pyglue::import_name_into(module, "typing", "Optional"))
        return -1;
    Ref logger = pyglue::make_logger(module);
    if (!logger) return -1;
    Ref time_module = pyglue::module_global(module, "time");
    if (!time_module) return -1;
    Ref time_function = Ref::steal(PyObject_GetAttr(time_module.get(), st->str_time));
    if (!time_function) return -1;
    // Computed in place only while it is the time module's own builtin `time`;
    // anything put there before this module loaded is always called.
    if (PyCFunction_Check(time_function.get()) && PyCFunction_GetSelf(time_function.get()) == time_module.get()) {
        Ref name = Ref::steal(PyObject_GetAttrString(time_function.get(), "__name__"));
        if (!name) return -1;
        if (PyUnicode_Check(name.get()) && PyUnicode_EqualToUTF8(name.get(), "time"))
            st->time_function = time_function.release();
    }
    st->time_module = time_module.release();

    st->global_policy = nullptr;
    st->policy_lock_owner.clear();
    Ref threading = pyglue::module_global(module, "threading");
    if (!threading) return -1;
    Ref policy_lock = Ref::steal(PyObject_CallMethod(threading.get(), "Lock", nullptr));
    if (!policy_lock || PyModule_AddObjectRef(module, "_policy_lock", policy_lock.get()) < 0) return -1;

    st->capi = VelmoraTierwise_CAPI{
        VELMORA_TIERWISE_ABI_VERSION, st->policy_config_type, &kPolicyConfigOps, st->function_metrics_type,
        &kFunctionMetricsOps,         st->tierwise_type,      &kTierwiseOps,
    };
    if (!pyglue::publish_capi(module, &st->capi, VELMORA_TIERWISE_CAPSULE)) return -1;

    return pyglue::log(logger.get(), "info", "Velmora native threshold policy module loaded") ? 0 : -1;
}

}  // namespace

PYGLUE_MODULE(tierwise, "velmora.jit.tierwise", TierwiseState, exec_module, module_methods,
              "Adaptive compilation thresholds of the velmora just-in-time layer.\n\n"
              "Decides, per function, after how many calls it should be compiled, and moves\n"
              "that threshold according to the speed-up earlier compilations achieved.")
