// velmora.plugins.analyzer.tunegate: the orchestrator's detectors and adaptation rules.
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <new>

namespace {

using pyglue::Ref;

// ---------------------------------------------------------------------------
// Native records

/// Least-squares sums of performance over time. Times are taken relative to
/// the first sample of the window, so large clock readings do not swamp the
/// small differences the slope is made of; being running sums, they need no
/// storage for the samples themselves.
struct TrendSums {
    double t0 = 0.0;
    Py_ssize_t n = 0;
    double sum_x = 0.0;
    double sum_y = 0.0;
    double sum_xy = 0.0;
    double sum_xx = 0.0;

    void add(double t, double y) noexcept {
        if (n == 0) t0 = t;
        double x = t - t0;
        sum_x += x;
        sum_y += y;
        sum_xy += x * y;
        sum_xx += x * x;
        ++n;
    }
};

/// Sums of the three profile figures over one window of workload profiles.
struct ProfileSums {
    double parallel = 0.0;
    double cpu = 0.0;
    double memory = 0.0;
};

/// Prediction of allocation activity over a horizon.
struct ResourcePrediction {
    int64_t allocations = 0;
    int64_t total_bytes = 0;
    double confidence = 0.0;
};

/// One distinct pattern name and how often it occurred.
struct NameCount {
    PyObject *name;  // borrowed from the caller's list
    Py_hash_t hash;  // set for the hashed index of long windows
    Py_ssize_t count;
};

// ---------------------------------------------------------------------------
// Arithmetic of the rules

inline double clamp_unit(double v) noexcept {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

inline double clamp_signed_unit(double v) noexcept {
    if (v < -1.0) return -1.0;
    if (v > 1.0) return 1.0;
    return v;
}

/// The smaller of v and 1.0; v itself unless 1.0 is strictly smaller.
inline double cap_at_one(double v) noexcept { return 1.0 < v ? 1.0 : v; }

/// Fraction of the mean performance gained (or lost) per time unit: the
/// regression slope divided by the mean, within [-1, 1]. Flat or degenerate
/// windows (one timestamp, zero mean) have no trend.
double relative_trend(const TrendSums &s) noexcept {
    if (s.n <= 2) return 0.0;
    double n = (double)s.n;
    double mean_x = s.sum_x / n;
    double sxx = s.sum_xx - n * mean_x * mean_x;
    double mean_y = s.sum_y / n;
    if (std::fabs(sxx) < 1e-10 || std::fabs(mean_y) < 1e-10) return 0.0;
    double trend = (s.sum_xy - n * mean_x * mean_y) / (mean_y * sxx);
    return clamp_signed_unit(trend);
}

bool degraded(double baseline, double threshold, double sum, Py_ssize_t count) noexcept {
    double degradation = (baseline - sum / (double)count) / baseline;
    return degradation > threshold;
}

bool should_skip_adaptation_impl(double last_adaptation_time, double current_time, double min_interval) noexcept {
    // A clock that went backwards gives a negative difference, which skips.
    return current_time - last_adaptation_time < min_interval;
}

bool detect_memory_pressure_impl(double current_usage, double peak_usage, double pressure_threshold) noexcept {
    if (current_usage < 0.0 || peak_usage <= 0.0) return false;
    return current_usage / peak_usage > pressure_threshold;
}

bool detect_fragmentation_threshold_impl(double fragmentation_ratio, double threshold) noexcept {
    return fragmentation_ratio >= 0.0 && fragmentation_ratio > threshold;
}

double calculate_adaptation_urgency_impl(double performance_degradation, double memory_pressure,
                                         double fragmentation_ratio, bool workload_changed) noexcept {
    double urgency = 0.4 * clamp_unit(performance_degradation) + 0.3 * clamp_unit(memory_pressure) +
                     0.15 * clamp_unit(fragmentation_ratio);
    if (workload_changed) urgency += 0.15;
    return cap_at_one(urgency);
}

double score_pool_recommendation_impl(double workload_fit, double memory_fit, double thread_count_fit,
                                      double historical_success_rate) noexcept {
    // Weights in hundredths: 0.35 + 0.3 + 0.2 + 0.15 in binary fractions sums to
    // 0.9999999999999999, and a recommendation that fits perfectly must score 1.0.
    double score = (35.0 * clamp_unit(workload_fit) + 30.0 * clamp_unit(memory_fit) +
                    20.0 * clamp_unit(thread_count_fit) + 15.0 * clamp_unit(historical_success_rate)) /
                   100.0;
    return cap_at_one(score);
}

/// Score a recommendation must beat: half marks for a routine check, otherwise
/// a margin over what the current pool is believed to deliver.
double required_score(int trigger_code, double min_improvement_ratio, double current_performance_estimate) noexcept {
    if (trigger_code == 0) return 0.5;
    if (current_performance_estimate > 0.0) return min_improvement_ratio * current_performance_estimate;
    return 0.6;
}

/// Equal text of two exact str objects, or both None.
bool same_text(PyObject *a, PyObject *b) noexcept {
    if (a == b) return true;
    if (a == Py_None || b == Py_None) return false;
    return pyglue::same_text(a, b);
}

bool is_adaptation_beneficial_impl(PyObject *current_pool, PyObject *recommended_pool, double recommendation_score,
                                   double recommendation_confidence, double current_performance_estimate,
                                   int trigger_code, double min_improvement_ratio, double min_confidence) noexcept {
    if (same_text(current_pool, recommended_pool)) return false;
    if (min_confidence > recommendation_confidence) return false;
    return recommendation_score > required_score(trigger_code, min_improvement_ratio, current_performance_estimate);
}

bool predict_from_totals(Py_ssize_t n, double span, double total_size, double horizon,
                         ResourcePrediction *out) noexcept {
    double average_size = total_size / (double)n;
    double rate = (double)n / span;
    if (!pyglue::trunc_to_int64(rate * horizon, "predicted allocation count", &out->allocations)) return false;
    if (!pyglue::trunc_to_int64(average_size * (double)out->allocations, "predicted total bytes", &out->total_bytes))
        return false;
    out->confidence = n > 99 ? 0.8 : (double)n * 0.008;
    return true;
}

// ---------------------------------------------------------------------------
// Reading histories

/// Call f(first, second) for every sample of a list, in order. The length is
/// read again on every step and each sample is held while it converts, since
/// a conversion may run Python code that changes the list.
template <class F>
bool for_each_pair(PyObject *history, F &&f) noexcept {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(history); ++i) {
        PyObject *item = PyList_GET_ITEM(history, i);
        // The common sample, a tuple of two floats, runs no Python code and so
        // is read without taking references.
        if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
            PyObject *a = PyTuple_GET_ITEM(item, 0);
            PyObject *b = PyTuple_GET_ITEM(item, 1);
            if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
                f(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
                continue;
            }
        }
        Ref sample = Ref::borrow(item);
        double a, b;
        if (!pyglue::unpack_float_pair(sample.get(), &a, &b)) return false;
        f(a, b);
    }
    return true;
}

/// float(sample[0]).
bool leading_item(PyObject *sample, double *out) noexcept {
    Ref item;
    if ((PyTuple_CheckExact(sample) || PyList_CheckExact(sample)) && PySequence_Fast_GET_SIZE(sample) > 0) {
        item = Ref::borrow(PySequence_Fast_GET_ITEM(sample, 0));
    } else {
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!zero) return false;
        item = Ref::steal(PyObject_GetItem(sample, zero.get()));
        if (!item) return false;
    }
    return pyglue::as_double(item.get(), out);
}

/// `sum += value` with Python addition on a float, read back as a double.
bool add_profile_value(double *sum, PyObject *value) noexcept {
    if (PyFloat_CheckExact(value)) {
        *sum += PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_CheckExact(value)) {
        // float + int converts the int exactly as PyLong_AsDouble does.
        double d = PyLong_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) return false;
        *sum += d;
        return true;
    }
    Ref acc = Ref::steal(PyFloat_FromDouble(*sum));
    if (!acc) return false;
    Ref result = Ref::steal(PyNumber_InPlaceAdd(acc.get(), value));
    return result && pyglue::as_double(result.get(), sum);
}

bool add_profile(ProfileSums *sums, PyObject *entry, PyObject *const keys[3]) noexcept {
    double *targets[3] = {&sums->parallel, &sums->cpu, &sums->memory};
    for (int k = 0; k < 3; ++k) {
        PyObject *value = nullptr;
        int found = PyDict_GetItemRef(entry, keys[k], &value);
        if (found < 0) return false;
        if (found == 0) {
            // Present when checked; a conversion callback removed it since.
            PyErr_SetObject(PyExc_KeyError, keys[k]);
            return false;
        }
        Ref v = Ref::steal(value);
        if (!add_profile_value(targets[k], v.get())) return false;
    }
    return true;
}

/// The name with the highest count of at least one; on a tie the one seen
/// first wins.
PyObject *most_frequent(const NameCount *tally, Py_ssize_t distinct) noexcept {
    PyObject *result = tally[0].name;
    Py_ssize_t best = 0;
    for (Py_ssize_t i = 0; i < distinct; ++i) {
        if (tally[i].count > best) {
            result = tally[i].name;
            best = tally[i].count;
        }
    }
    return Py_NewRef(result);
}

// Orchestrator windows are a handful of names; those are counted in a stack
// array searched linearly, longer windows through a hashed index.
constexpr Py_ssize_t short_window = 16;

/// A non-str name in a window: None would otherwise be counted as a name and
/// could be returned.
bool refuse_name(PyObject *name) noexcept {
    if (PyUnicode_CheckExact(name)) [[likely]]
        return false;
    pyglue::raise_expected_got("str", name);
    return true;
}

/// Most frequent of `count` (at least one) names, each of which must be an
/// exact str. No Python code runs here.
PyObject *dominant_name(PyObject *const *names, Py_ssize_t count) noexcept {
    if (count <= short_window) {
        // The names of a window are mostly a few objects repeated (interned
        // pattern names), so they are matched by identity first; only a name
        // that is none of the names seen so far is type-checked and matched
        // by text. A window this short needs no hashing. `seen` keeps the
        // names in the order of their first occurrence, so the first of the
        // highest counts is the leader, ties going to the name seen first.
        PyObject *seen[short_window];
        Py_ssize_t counts[short_window];
        Py_ssize_t distinct = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *name = names[i];
            Py_ssize_t j = 0;
            while (j < distinct && seen[j] != name) ++j;
            if (j == distinct) {
                if (refuse_name(name)) return nullptr;
                j = 0;
                while (j < distinct && !pyglue::same_text(seen[j], name)) ++j;
                if (j == distinct) {
                    seen[distinct] = name;
                    counts[distinct++] = 0;
                }
            }
            ++counts[j];
        }
        Py_ssize_t leader = 0;
        for (Py_ssize_t j = 1; j < distinct; ++j)
            if (counts[j] > counts[leader]) leader = j;
        return Py_NewRef(seen[leader]);
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        if (refuse_name(names[i])) return nullptr;
    // Both arrays come from the interpreter's allocator: running out of
    // memory is a MemoryError, never a C++ exception.
    size_t mask = 1;
    while (mask < (size_t)count * 2) mask <<= 1;
    NameCount *tally = PyMem_New(NameCount, (size_t)count);
    Py_ssize_t *slots = tally != nullptr ? PyMem_New(Py_ssize_t, mask) : nullptr;
    if (slots == nullptr) {
        PyMem_Free(tally);
        return PyErr_NoMemory();
    }
    for (size_t s = 0; s < mask; ++s) slots[s] = -1;
    mask -= 1;
    Py_ssize_t distinct = 0;
    PyObject *result = nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_hash_t h = PyObject_Hash(names[i]);
        if (h == -1) goto done;
        size_t s = (size_t)h & mask;
        while (slots[s] >= 0 && !(tally[slots[s]].hash == h && same_text(tally[slots[s]].name, names[i])))
            s = (s + 1) & mask;
        if (slots[s] < 0) {
            slots[s] = distinct;
            tally[distinct++] = NameCount{names[i], h, 0};
        }
        ++tally[slots[s]].count;
    }
    result = most_frequent(tally, distinct);
done:
    PyMem_Free(slots);
    PyMem_Free(tally);
    return result;
}

// ---------------------------------------------------------------------------
// Module state

struct TunegateState {
    PyObject *logger;
    PyObject *mixed;                // the answer when no pattern dominates
    PyObject *profile_keys[3];      // "parallelization_potential", "cpu_intensity", "memory_intensity"

    template <class V>
    void refs(V &&v) {
        v(logger);
        v(mixed);
        v(profile_keys);
    }
};

TunegateState *get_state(PyObject *module) { return pyglue::state_of<TunegateState>(module); }

// ---------------------------------------------------------------------------
// The detectors over histories (objects in, native results out)

PyObject *detect_performance_degradation_impl(PyObject *history, double baseline, double threshold,
                                              double window_start_time) {
    if (history == Py_None || baseline <= 0.0 || PyList_GET_SIZE(history) <= 4) Py_RETURN_FALSE;
    double sum = 0.0;
    Py_ssize_t count = 0;
    // Samples before the window are converted too, so bad ones fail the call.
    bool ok = for_each_pair(history, [&](double t, double performance) {
        if (t >= window_start_time) {
            sum += performance;
            ++count;
        }
    });
    if (!ok) return nullptr;
    if (count <= 4) Py_RETURN_FALSE;
    return PyBool_FromLong(degraded(baseline, threshold, sum, count));
}

PyObject *calculate_performance_trend_impl(PyObject *history, double window_start_time) {
    if (history == Py_None || PyList_GET_SIZE(history) < 3) return PyFloat_FromDouble(0.0);
    TrendSums sums;
    bool ok = for_each_pair(history, [&](double t, double performance) {
        if (t >= window_start_time) sums.add(t, performance);
    });
    if (!ok) return nullptr;
    return PyFloat_FromDouble(relative_trend(sums));
}

PyObject *change_tuple(bool changed, double parallel, double cpu, double memory) {
    Ref t = Ref::steal(PyTuple_New(4));
    if (!t) return nullptr;
    PyObject *items[3] = {PyFloat_FromDouble(parallel), PyFloat_FromDouble(cpu), PyFloat_FromDouble(memory)};
    PyTuple_SET_ITEM(t.get(), 0, Py_NewRef(changed ? Py_True : Py_False));
    for (int i = 0; i < 3; ++i) PyTuple_SET_ITEM(t.get(), i + 1, items[i]);
    if (!items[0] || !items[1] || !items[2]) return nullptr;  // the tuple frees the ones it got
    return t.release();
}

PyObject *detect_workload_characteristics_change_impl(PyObject *module, PyObject *history, double change_threshold) {
    if (history == Py_None) {
        pyglue::raise_no_len(history);
        return nullptr;
    }
    Py_ssize_t n = PyList_GET_SIZE(history);
    if (n < 6) return change_tuple(false, 0.0, 0.0, 0.0);
    // The last six profiles, held: summing may run Python code that changes the list.
    Ref entries[6];
    for (int i = 0; i < 6; ++i) entries[i] = Ref::borrow(PyList_GET_ITEM(history, n - 6 + i));
    PyObject *const *keys = get_state(module)->profile_keys;
    for (const Ref &e : entries) {
        if (e.get() == Py_None) {
            PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
            return nullptr;
        }
        if (!PyDict_CheckExact(e.get())) {
            pyglue::raise_expected_got("dict", e.get());
            return nullptr;
        }
        for (int k = 0; k < 3; ++k) {
            int has = PyDict_Contains(e.get(), keys[k]);
            if (has < 0) return nullptr;
            if (has == 0) return change_tuple(false, 0.0, 0.0, 0.0);
        }
    }
    ProfileSums recent, older;
    for (int i = 3; i < 6; ++i)
        if (!add_profile(&recent, entries[i].get(), keys)) return nullptr;
    for (int i = 0; i < 3; ++i)
        if (!add_profile(&older, entries[i].get(), keys)) return nullptr;
    // Difference of the two three-entry means.
    constexpr double third = 1.0 / 3.0;
    double parallel = std::fabs(recent.parallel - older.parallel) * third;
    double cpu = std::fabs(recent.cpu - older.cpu) * third;
    double memory = std::fabs(recent.memory - older.memory) * third;
    bool changed = parallel > change_threshold || cpu > change_threshold || memory > change_threshold;
    return change_tuple(changed, parallel, cpu, memory);
}

PyObject *detect_dominant_pattern_impl(PyObject *module, PyObject *patterns, int window_size) {
    if (patterns == Py_None) {
        pyglue::raise_no_len(patterns);
        return nullptr;
    }
    Py_ssize_t n = PyList_GET_SIZE(patterns);
    Py_ssize_t start = n - (Py_ssize_t)window_size;
    if (start < 0) start = 0;
    if (start >= n) return Py_NewRef(get_state(module)->mixed);
    return dominant_name(PySequence_Fast_ITEMS(patterns) + start, n - start);
}

PyObject *predict_resource_requirements_impl(PyObject *history, double horizon) {
    if (history == Py_None) {
        pyglue::raise_no_len(history);
        return nullptr;
    }
    ResourcePrediction p;
    Py_ssize_t n = PyList_GET_SIZE(history);
    if (n >= 10) {
        double first, last;
        {
            Ref sample = Ref::borrow(PyList_GET_ITEM(history, 0));
            if (!leading_item(sample.get(), &first)) return nullptr;
        }
        {
            // The conversion above may have run code that emptied the list.
            Py_ssize_t now = PyList_GET_SIZE(history);
            if (now == 0) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return nullptr;
            }
            Ref sample = Ref::borrow(PyList_GET_ITEM(history, now - 1));
            if (!leading_item(sample.get(), &last)) return nullptr;
        }
        double span = last - first;
        if (!(span <= 0.0)) {
            double total = 0.0;
            if (!for_each_pair(history, [&](double, double size) { total += size; })) return nullptr;
            if (!predict_from_totals(n, span, total, horizon, &p)) return nullptr;
        }
    }
    Ref t = Ref::steal(PyTuple_New(3));
    if (!t) return nullptr;
    PyObject *items[3] = {PyLong_FromLongLong(p.allocations), PyLong_FromLongLong(p.total_bytes),
                          PyFloat_FromDouble(p.confidence)};
    for (int i = 0; i < 3; ++i) PyTuple_SET_ITEM(t.get(), i, items[i]);
    if (!items[0] || !items[1] || !items[2]) return nullptr;
    return t.release();
}

// ---------------------------------------------------------------------------
// Argument parsers

inline PyObject *bool_result(bool v) noexcept { return Py_NewRef(v ? Py_True : Py_False); }

/// An optional float parameter: its default when omitted.
inline bool optional_double(PyObject *o, double dflt, double *out) noexcept {
    if (o == nullptr) {
        *out = dflt;
        return true;
    }
    return pyglue::as_double(o, out);
}

using DetectPerformanceDegradation = pyglue::Function<
    "detect_performance_degradation", "performance_history, baseline_performance, threshold, window_start_time",
    "True when the mean performance of the (timestamp, performance) samples at or\n"
    "after window_start_time has fallen below baseline_performance by more than\n"
    "threshold (a fraction of the baseline). Needs more than four samples in the\n"
    "list and in the window, and a positive baseline; otherwise False.">;

PyObject *detect_performance_degradation(PyObject *, const DetectPerformanceDegradation::Args &a) {
    double baseline, threshold, window_start;
    if (!pyglue::as_double(a[1], &baseline) ||
        !pyglue::as_double(a[2], &threshold) || !pyglue::as_double(a[3], &window_start) ||
        !pyglue::check_exact(a[0], &PyList_Type, "performance_history", true))
        return nullptr;
    return detect_performance_degradation_impl(a[0], baseline, threshold, window_start);
}

using CalculatePerformanceTrend = pyglue::Function<
    "calculate_performance_trend", "performance_history, window_start_time",
    "Least-squares slope of performance over time for the samples at or after\n"
    "window_start_time, as a fraction of their mean performance per time unit,\n"
    "clamped to [-1.0, 1.0]. 0.0 with fewer than three samples in the window, when\n"
    "they share one timestamp, or when the mean performance is zero.">;

PyObject *calculate_performance_trend(PyObject *, const CalculatePerformanceTrend::Args &a) {
    double window_start;
    if (!pyglue::as_double(a[1], &window_start) ||
        !pyglue::check_exact(a[0], &PyList_Type, "performance_history", true))
        return nullptr;
    return calculate_performance_trend_impl(a[0], window_start);
}

using DetectWorkloadCharacteristicsChange = pyglue::Function<
    "detect_workload_characteristics_change", "pattern_history, change_threshold=0.3",
    "Compare the mean profile of the last three entries with that of the three\n"
    "before them. Returns (changed, parallel_change, cpu_change, memory_change):\n"
    "the absolute changes of the means and whether any exceeds change_threshold.\n"
    "(False, 0.0, 0.0, 0.0) with fewer than six entries or when one of the last\n"
    "six lacks a profile key.">;

PyObject *detect_workload_characteristics_change(PyObject *module,
                                                 const DetectWorkloadCharacteristicsChange::Args &a) {
    double change_threshold;
    if (!optional_double(a[1], 0.3, &change_threshold) ||
        !pyglue::check_exact(a[0], &PyList_Type, "pattern_history", true))
        return nullptr;
    return detect_workload_characteristics_change_impl(module, a[0], change_threshold);
}

using DetectDominantPattern = pyglue::Function<"detect_dominant_pattern", "patterns, window_size=5",
    "The most frequent name among the last window_size patterns; on a tie the name\n"
    "that occurred first in the window. \"mixed\" for an empty list or window.">;

PyObject *detect_dominant_pattern(PyObject *module, const DetectDominantPattern::Args &a) {
    int window_size = 5;
    if ((a[1] != nullptr && !pyglue::as_int(a[1], &window_size)) ||
        !pyglue::check_exact(a[0], &PyList_Type, "patterns", true))
        return nullptr;
    return detect_dominant_pattern_impl(module, a[0], window_size);
}

using IsAdaptationBeneficial = pyglue::Function<
    "is_adaptation_beneficial",
    "current_pool, recommended_pool, recommendation_score, recommendation_confidence, "
    "current_performance_estimate, trigger_code, min_improvement_ratio=1.1, min_confidence=0.6",
    "True when switching to recommended_pool is worth it: a different pool, a\n"
    "confidence of at least min_confidence, and a score above 0.5 for trigger code\n"
    "0, otherwise above min_improvement_ratio times a positive performance\n"
    "estimate, or above 0.6 without one.">;

PyObject *is_adaptation_beneficial(PyObject *, const IsAdaptationBeneficial::Args &a) {
    double score, confidence, estimate, min_ratio, min_confidence;
    int trigger_code;
    if (!pyglue::as_double(a[2], &score) ||
        !pyglue::as_double(a[3], &confidence) || !pyglue::as_double(a[4], &estimate) ||
        !pyglue::as_int(a[5], &trigger_code) || !optional_double(a[6], 1.1, &min_ratio) ||
        !optional_double(a[7], 0.6, &min_confidence) ||
        !pyglue::check_exact(a[0], &PyUnicode_Type, "current_pool", true) ||
        !pyglue::check_exact(a[1], &PyUnicode_Type, "recommended_pool", true))
        return nullptr;
    return bool_result(is_adaptation_beneficial_impl(a[0], a[1], score, confidence, estimate, trigger_code,
                                                     min_ratio, min_confidence));
}

using ShouldSkipAdaptation = pyglue::Function<
    "should_skip_adaptation", "last_adaptation_time, current_time, min_interval",
    "True while less than min_interval has passed since the last adaptation\n"
    "(also when the clock went backwards).">;

PyObject *should_skip_adaptation(PyObject *, const ShouldSkipAdaptation::Args &a) {
    double last, now, interval;
    if (!pyglue::as_double(a[0], &last) ||
        !pyglue::as_double(a[1], &now) || !pyglue::as_double(a[2], &interval))
        return nullptr;
    return bool_result(should_skip_adaptation_impl(last, now, interval));
}

using DetectMemoryPressure = pyglue::Function<
    "detect_memory_pressure", "current_usage, peak_usage, pressure_threshold=0.8",
    "True when current_usage / peak_usage exceeds pressure_threshold; False for a\n"
    "negative usage or a peak that is not positive.">;

PyObject *detect_memory_pressure(PyObject *, const DetectMemoryPressure::Args &a) {
    double current, peak, threshold;
    if (!pyglue::as_double(a[0], &current) ||
        !pyglue::as_double(a[1], &peak) || !optional_double(a[2], 0.8, &threshold))
        return nullptr;
    return bool_result(detect_memory_pressure_impl(current, peak, threshold));
}

using DetectFragmentationThreshold = pyglue::Function<
    "detect_fragmentation_threshold", "fragmentation_ratio, threshold=0.3",
    "True when a non-negative fragmentation_ratio exceeds threshold.">;

PyObject *detect_fragmentation_threshold(PyObject *, const DetectFragmentationThreshold::Args &a) {
    double ratio, threshold;
    if (!pyglue::as_double(a[0], &ratio) ||
        !optional_double(a[1], 0.3, &threshold))
        return nullptr;
    return bool_result(detect_fragmentation_threshold_impl(ratio, threshold));
}

using CalculateAdaptationUrgency = pyglue::Function<
    "calculate_adaptation_urgency", "performance_degradation, memory_pressure, fragmentation_ratio, workload_changed",
    "Urgency in [0.0, 1.0]: 0.4, 0.3 and 0.15 times the three ratios (each clamped\n"
    "to [0.0, 1.0]), plus 0.15 when the workload changed.">;

PyObject *calculate_adaptation_urgency(PyObject *, const CalculateAdaptationUrgency::Args &a) {
    double degradation, pressure, fragmentation;
    int changed;
    if (!pyglue::as_double(a[0], &degradation) ||
        !pyglue::as_double(a[1], &pressure) || !pyglue::as_double(a[2], &fragmentation) ||
        (changed = pyglue::truth(a[3])) < 0)
        return nullptr;
    return PyFloat_FromDouble(calculate_adaptation_urgency_impl(degradation, pressure, fragmentation, changed != 0));
}

using ScorePoolRecommendation = pyglue::Function<
    "score_pool_recommendation", "workload_fit, memory_fit, thread_count_fit, historical_success_rate",
    "Score in [0.0, 1.0]: the four fits, each clamped to [0.0, 1.0], weighted\n"
    "0.35, 0.3, 0.2 and 0.15.">;

PyObject *score_pool_recommendation(PyObject *, const ScorePoolRecommendation::Args &a) {
    double workload, memory, threads, success;
    if (!pyglue::as_double(a[0], &workload) ||
        !pyglue::as_double(a[1], &memory) || !pyglue::as_double(a[2], &threads) ||
        !pyglue::as_double(a[3], &success))
        return nullptr;
    return PyFloat_FromDouble(score_pool_recommendation_impl(workload, memory, threads, success));
}

using PredictResourceRequirements = pyglue::Function<
    "predict_resource_requirements", "allocation_history, prediction_horizon_seconds",
    "Predict (allocations, total_bytes, confidence) over the horizon from the\n"
    "allocation rate and mean size of the (timestamp, size) samples. (0, 0, 0.0)\n"
    "with fewer than ten samples or a span of time that is not positive;\n"
    "confidence grows by 0.008 per sample up to 0.8. A prediction outside the\n"
    "signed 64-bit range raises OverflowError.">;

PyObject *predict_resource_requirements(PyObject *, const PredictResourceRequirements::Args &a) {
    double horizon;
    if (!pyglue::as_double(a[1], &horizon) ||
        !pyglue::check_exact(a[0], &PyList_Type, "allocation_history", true))
        return nullptr;
    return predict_resource_requirements_impl(a[0], horizon);
}

// ---------------------------------------------------------------------------
// Module definition

PyMethodDef module_methods[] = {
    DetectPerformanceDegradation::entry<detect_performance_degradation>(),
    CalculatePerformanceTrend::entry<calculate_performance_trend>(),
    DetectWorkloadCharacteristicsChange::entry<detect_workload_characteristics_change>(),
    DetectDominantPattern::entry<detect_dominant_pattern>(),
    IsAdaptationBeneficial::entry<is_adaptation_beneficial>(),
    ShouldSkipAdaptation::entry<should_skip_adaptation>(),
    DetectMemoryPressure::entry<detect_memory_pressure>(),
    DetectFragmentationThreshold::entry<detect_fragmentation_threshold>(),
    CalculateAdaptationUrgency::entry<calculate_adaptation_urgency>(),
    ScorePoolRecommendation::entry<score_pool_recommendation>(),
    PredictResourceRequirements::entry<predict_resource_requirements>(),
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject *module) {
    TunegateState *st = get_state(module);
    if (!pyglue::intern(&st->mixed, "mixed")) return -1;
    static constexpr const char *profile_keys[3] = {"parallelization_potential", "cpu_intensity",
                                                    "memory_intensity"};
    for (int k = 0; k < 3; ++k)
        if (!pyglue::intern(&st->profile_keys[k], profile_keys[k])) return -1;
    if (!pyglue::import_into(module, "logging")) return -1;
    Ref logger = pyglue::make_logger(module);
    if (!logger) return -1;
    st->logger = logger.release();
    if (!pyglue::log(st->logger, "info", "Velmora orchestration rules native module loaded")) return -1;
    if (!pyglue::add_string(module, "__build_token__", "m5-int-widening-2026-06-09")) return -1;
    return 0;
}

}  // namespace

PYGLUE_MODULE(tunegate, "velmora.plugins.analyzer.tunegate", TunegateState, exec_module, module_methods,
              "Decision rules of the velmora adaptive orchestrator: performance trend and change\n"
              "detection, adaptation gating and resource prediction.")
