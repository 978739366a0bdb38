// velmora.plugins.analyzer.jobscore: workload scoring of function source text and its estimates.
#include "pyglue/pyglue.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>
#include <utility>

namespace {

using pyglue::Ref;

// ---------------------------------------------------------------------------
// Keyword tables. A keyword counts once when it occurs anywhere in the
// lower-cased text (plain containment, so "min" is found in "admin"). The lists
// are flattened; each category is a run of consecutive indices, and the index
// of a keyword is its bit in the found-mask of a scan.

template <std::size_t N>
using Keywords = std::array<std::string_view, N>;

struct Category {
    std::size_t begin, end;
};

constexpr Keywords<61> kFrameworkKeywords = {
    // NumPy (25)
    "numpy", "np.", "ndarray", "array", "matrix", "vectorize", "broadcast", "ufunc", "dot", "matmul", "linalg",
    "fft", "sum", "mean", "std", "var", "min", "max", "argmax", "argmin", "reshape", "transpose", "concatenate",
    "stack", "split",
    // pandas (18)
    "pandas", "pd.", "dataframe", "series", "groupby", "apply", "agg", "transform", "merge", "join", "concat",
    "pivot", "melt", "query", "eval", "rolling", "resample", "sort_values",
    // scikit-learn (18)
    "sklearn", "fit", "predict", "transform", "score", "cross_val", "gridsearchcv", "randomizedsearchcv",
    "pipeline", "featureunion", "train_test_split", "classification", "regression", "clustering", "preprocessing",
    "model_selection", "metrics", "ensemble",
};
constexpr std::array<Category, 3> kFrameworkCategories = {{{0, 25}, {25, 43}, {43, 61}}};

constexpr Keywords<101> kIndicatorKeywords = {
    // CPU (15)
    "for", "while", "range", "numpy", "scipy", "math", "calculation", "compute", "algorithm", "sum", "prod", "dot",
    "matmul", "fft", "linalg",
    // memory (10)
    "array", "list", "dict", "pandas", "dataframe", "allocate", "buffer", "cache", "append", "extend",
    // parallel (11)
    "multiprocessing", "threading", "concurrent", "async", "parallel", "pool", "worker", "chunk", "batch",
    "processpoolexecutor", "threadpoolexecutor",
    // GPU operation (36)
    "matmul", "dot", "tensordot", "@", "fft", "ifft", "rfft", "convolve", "correlate", "sum", "mean", "std", "var",
    "sin", "cos", "exp", "log", "sqrt", "power", "**", "add", "subtract", "multiply", "divide", "/", "*", "+", "-",
    "linalg", "linear_algebra", "array", "asarray", "zeros", "ones", "empty", "full",
    // large data (13)
    "reshape", "resize", "huge", "large", "gigabyte", "gb", "million", "billion", "1e6", "1e9", "1024", "megabyte",
    "mb",
    // embarrassingly parallel (8)
    "workload", "benchmark", "intensive", "chunk_workload", "map", "apply", "vectorize", "broadcast",
    // sequential (8)
    "global", "nonlocal", "lock", "mutex", "synchronized", "sequential", "ordered", "dependencies",
};
constexpr std::array<Category, 7> kIndicatorCategories = {
    {{0, 15}, {15, 25}, {25, 36}, {36, 72}, {72, 85}, {85, 93}, {93, 101}}};
// Categories whose keywords also count when they occur only in the function's name.
constexpr std::size_t kGpuOperation = 3, kEmbarrassinglyParallel = 5;

// ---------------------------------------------------------------------------
// A multi-keyword scanner: an Aho-Corasick automaton, fully expanded into a
// transition table and built at compile time, so one pass over the text finds
// every keyword of a table at once.

/// Characters that occur in the keywords get their own class; every other
/// character shares class 0. Upper-case ASCII letters share the class of their
/// lower-case letter, so ASCII text is lower-cased for free during the scan.
struct Alphabet {
    std::array<std::uint8_t, 256> cls{};
    std::size_t size = 1;
};

template <std::size_t N>
constexpr Alphabet alphabet_of(const Keywords<N> &words) {
    Alphabet a;
    for (std::string_view w : words) {
        for (char ch : w) {
            auto c = static_cast<unsigned char>(ch);
            if (a.cls[c] == 0) a.cls[c] = static_cast<std::uint8_t>(a.size++);
        }
    }
    for (unsigned c = 'A'; c <= 'Z'; ++c) a.cls[c] = a.cls[c + ('a' - 'A')];
    return a;
}

template <std::size_t N>
constexpr std::size_t total_length(const Keywords<N> &words) {
    std::size_t n = 0;
    for (std::string_view w : words) n += w.size();
    return n;
}

template <std::size_t S, std::size_t K, std::size_t W>
struct Automaton {
    std::array<std::array<std::uint16_t, K>, S> next{};
    std::array<std::array<std::uint64_t, W>, S> out{};  // keywords that end at each state
    std::size_t states = 1;
};

/// The automaton over `words`, for at most S states (root is state 0).
template <std::size_t S, std::size_t K, std::size_t W, std::size_t N>
constexpr Automaton<S, K, W> build_automaton(const Keywords<N> &words, const Alphabet &al) {
    Automaton<S, K, W> a;
    // The trie; a zero transition means "no child" here, since the root is never a child.
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t s = 0;
        for (char ch : words[i]) {
            std::size_t k = al.cls[static_cast<unsigned char>(ch)];
            if (a.next[s][k] == 0) a.next[s][k] = static_cast<std::uint16_t>(a.states++);
            s = a.next[s][k];
        }
        a.out[s][i / 64] |= std::uint64_t{1} << (i % 64);
    }
    // Breadth-first: failure links, inherited outputs and the missing transitions,
    // each filled from a shallower state that is already complete.
    std::array<std::uint16_t, S> fail{};
    std::array<std::uint16_t, S> queue{};
    std::size_t head = 0, tail = 0;
    for (std::size_t k = 0; k < K; ++k)
        if (a.next[0][k] != 0) queue[tail++] = a.next[0][k];
    while (head < tail) {
        std::size_t s = queue[head++];
        for (std::size_t w = 0; w < W; ++w) a.out[s][w] |= a.out[fail[s]][w];
        for (std::size_t k = 0; k < K; ++k) {
            std::uint16_t t = a.next[s][k];
            if (t != 0) {
                fail[t] = a.next[fail[s]][k];
                queue[tail++] = t;
            } else {
                a.next[s][k] = a.next[fail[s]][k];
            }
        }
    }
    return a;
}

/// The scanning form: one row per state, laid out as [state, transitions...],
/// with each transition stored as the offset of the target row. The scan then
/// follows offsets with no multiplication on its dependency chain, and reads the
/// state's outputs beside it.
template <std::size_t S, std::size_t K, std::size_t W>
struct ScanRows {
    static constexpr std::size_t R = K + 1;
    static_assert(S * R <= 65536, "row offsets are 16-bit");
    std::array<std::uint16_t, S * R> rows{};
    std::array<std::array<std::uint64_t, W>, S> out{};
};

template <std::size_t S, std::size_t K, std::size_t W, std::size_t S0>
constexpr ScanRows<S, K, W> scan_rows(const Automaton<S0, K, W> &a) {
    ScanRows<S, K, W> r;
    for (std::size_t s = 0; s < S; ++s) {
        r.rows[s * r.R] = static_cast<std::uint16_t>(s);
        for (std::size_t k = 0; k < K; ++k) r.rows[s * r.R + 1 + k] = static_cast<std::uint16_t>(a.next[s][k] * r.R);
        r.out[s] = a.out[s];
    }
    return r;
}

/// Everything a scan needs for one keyword table, sized exactly.
template <const auto &Words, const auto &Categories>
struct KeywordTable {
    static constexpr std::size_t N = Words.size();
    static constexpr std::size_t W = (N + 63) / 64;
    static_assert(Categories.front().begin == 0 && Categories.back().end == N, "categories cover the table");
    static constexpr Alphabet alphabet = alphabet_of(Words);
    static constexpr std::size_t K = alphabet.size;
    static constexpr std::size_t S = build_automaton<1 + total_length(Words), K, W>(Words, alphabet).states;
    static constexpr ScanRows<S, K, W> table = scan_rows<S>(build_automaton<S, K, W>(Words, alphabet));

    using Mask = std::array<std::uint64_t, W>;

    static constexpr Mask category_mask(std::size_t c) {
        Mask m{};
        for (std::size_t i = Categories[c].begin; i < Categories[c].end; ++i) m[i / 64] |= std::uint64_t{1} << (i % 64);
        return m;
    }

    static int count(const Mask &found, std::size_t c) noexcept {
        constexpr auto masks = [] {
            std::array<Mask, Categories.size()> ms{};
            for (std::size_t i = 0; i < Categories.size(); ++i) ms[i] = category_mask(i);
            return ms;
        }();
        int n = 0;
        for (std::size_t w = 0; w < W; ++w) n += std::popcount(found[w] & masks[c][w]);
        return n;
    }

    /// Mark in `found` every keyword that occurs in the text. Characters above
    /// U+00FF can never be part of a keyword.
    template <class Char>
    static void scan(const Char *p, Py_ssize_t n, Mask &found) noexcept {
        std::size_t row = 0;
        Mask acc{};
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = p[i];
            std::size_t k;
            if constexpr (sizeof(Char) == 1) {
                k = alphabet.cls[c];
            } else {
                k = c < 256 ? alphabet.cls[c] : 0;
            }
            row = table.rows[row + 1 + k];
            const Mask &out = table.out[table.rows[row]];
            for (std::size_t w = 0; w < W; ++w) acc[w] |= out[w];
        }
        for (std::size_t w = 0; w < W; ++w) found[w] |= acc[w];
    }
};

using FrameworkTable = KeywordTable<kFrameworkKeywords, kFrameworkCategories>;
using IndicatorTable = KeywordTable<kIndicatorKeywords, kIndicatorCategories>;

// ---------------------------------------------------------------------------
// Scores and rules on native values.

/// a when v is below a, otherwise the smaller of v and b (NaN passes through).
inline double clamp(double v, double lo, double hi) noexcept {
    if (v < lo) return lo;
    return hi < v ? hi : v;
}

inline double match_count_score(Py_ssize_t matches) noexcept { return matches > 10 ? 1.0 : matches * 0.1; }

struct FrameworkScores {
    double numpy, pandas, sklearn;
};

inline FrameworkScores framework_scores(const FrameworkTable::Mask &found) noexcept {
    constexpr double per_pandas_or_sklearn = 1.0 / 18;
    return {clamp(FrameworkTable::count(found, 0) * 0.04, 0.0, 1.0),
            clamp(FrameworkTable::count(found, 1) * per_pandas_or_sklearn, 0.0, 1.0),
            clamp(FrameworkTable::count(found, 2) * per_pandas_or_sklearn, 0.0, 1.0)};
}

/// The indicator counts: keywords found in the code, plus, for the two
/// categories that also look at the function's name, those found only there.
inline std::array<int, 7> indicator_counts(const IndicatorTable::Mask &in_code,
                                           const IndicatorTable::Mask &in_name) noexcept {
    IndicatorTable::Mask found = in_code;
    constexpr auto gpu = IndicatorTable::category_mask(kGpuOperation);
    constexpr auto emb = IndicatorTable::category_mask(kEmbarrassinglyParallel);
    for (std::size_t w = 0; w < IndicatorTable::W; ++w) found[w] |= in_name[w] & (gpu[w] | emb[w]);
    std::array<int, 7> counts{};
    for (std::size_t c = 0; c < counts.size(); ++c) counts[c] = IndicatorTable::count(found, c);
    return counts;
}

/// An indicator category as normalize_scores weighs it: a count of found
/// keywords times the reciprocal of the category's size, clamped to [0, 1].
struct NormalizedCategory {
    int size;
    double reciprocal;

    double score(int count) const noexcept { return clamp(count * reciprocal, 0.0, 1.0); }

    /// Counts with distinct scores are 0 to size + 1: every negative count
    /// scores what 0 scores (0.0) and every count above size + 1 what size + 1
    /// scores (1.0, the product being above 1).
    int distinct_count(int count) const noexcept { return count < 0 ? 0 : count > size + 1 ? size + 1 : count; }
};

// CPU, memory, parallel, GPU operation and large data, in result order.
constexpr std::array<NormalizedCategory, 5> kNormalized = {{
    {15, 0.06666666666666667},
    {10, 0.1},
    {11, 0.09090909090909091},
    {36, 0.027777777777777776},
    {13, 0.07692307692307693},
}};
constexpr int kMaxNormalizedScores = 36 + 2;

struct WorkloadSignals {
    double cpu_intensity, memory_intensity, parallelization_potential, gpu_suitability, gpu_operation_score;
    double numpy_score, pandas_score, sklearn_score;
    int sequential_count, embarrassing_count;
    double cpu_threshold, memory_threshold, gpu_threshold, numpy_threshold, pandas_threshold, sklearn_threshold;
    bool gpu_available;
};

// Workload-pattern codes of the analyser's enumeration.
enum : int {
    kMixed = 0,
    kCpuIntensive = 1,
    kMemoryIntensive = 2,
    kParallelFriendly = 3,
    kSequential = 4,
    kGpuSuitable = 5,
    kGpuComputeIntensive = 6,
    kGpuMemoryBound = 7,
    kNumpyVectorized = 8,
    kPandasDataframe = 10,
    kSklearnTraining = 12,
};

/// The first rule that holds decides; library evidence outranks hardware fit.
inline int workload_pattern(const WorkloadSignals &s) noexcept {
    if (s.sklearn_score > s.sklearn_threshold) return kSklearnTraining;
    if (s.pandas_score > s.pandas_threshold) return kPandasDataframe;
    if (s.numpy_score > s.numpy_threshold) return kNumpyVectorized;
    if (s.gpu_available && s.gpu_suitability > s.gpu_threshold) {
        if (s.gpu_operation_score > 0.7 && s.cpu_intensity > 0.6) return kGpuComputeIntensive;
        if (s.memory_intensity > 0.5) return kGpuMemoryBound;
        return kGpuSuitable;
    }
    if (s.embarrassing_count > 0 || s.parallelization_potential > 0.6) return kParallelFriendly;
    if (s.cpu_intensity > s.cpu_threshold) return kCpuIntensive;
    if (s.memory_intensity > s.memory_threshold) return kMemoryIntensive;
    if (s.sequential_count > 2) return kSequential;
    return kMixed;
}

/// Weight of the GPU generation: newer generations get more out of the same work.
inline double capability_factor(int major) noexcept {
    if (major > 7) return 1.2;
    if (major == 7) return 1.1;
    if (major == 6) return 1.0;
    return 0.8;
}

inline double gpu_suitability(double operation_score, double data_size_score, double cpu_intensity,
                              double factor) noexcept {
    double base = operation_score * 0.6 + data_size_score * 0.4;
    double cpu_bonus = clamp(cpu_intensity * 0.3, 0.0, 0.3);
    return clamp((base + cpu_bonus) * factor, 0.0, 1.0);
}

inline double gpu_speedup(double operation_score, double data_size_score, bool gpu_available) noexcept {
    if (!gpu_available || operation_score == 0.0) return 1.0;
    double base = operation_score > 0.8 ? 15.0 : operation_score > 0.6 ? 8.0 : operation_score > 0.3 ? 4.0 : 2.0;
    return base + base * (data_size_score * 0.5);
}

inline double parallelization_potential(double base_parallel_score, double embarrassing_bonus,
                                        double sequential_penalty, double loop_chunking_potential) noexcept {
    double bonus = clamp(embarrassing_bonus * 0.3, 0.0, 0.7);
    double penalty = clamp(sequential_penalty * 0.2, 0.0, 0.5);
    double p = base_parallel_score + loop_chunking_potential * 0.4 + (bonus - penalty);
    return clamp(p, 0.0, 1.0);
}

/// Feedback learning: reliable detections raise the bar, poor ones lower it.
inline double adaptive_threshold(double current, double success_rate, double learning_rate, double min_threshold,
                                 double max_threshold) noexcept {
    double t = current;
    if (success_rate > 0.8) {
        t = t + learning_rate;
    } else if (success_rate < 0.4) {
        t = t - learning_rate;
    }
    if (t < min_threshold) return min_threshold;
    return max_threshold < t ? max_threshold : t;
}

// ---------------------------------------------------------------------------
// Module state

// The three framework patterns; \b is a word boundary and case is ignored.
constexpr std::array<std::pair<std::string_view, const char *>, 3> kFrameworkPatterns = {{
    {"numpy", R"re(\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b)re"},
    {"pandas", R"re(\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b)re"},
    {"sklearn", R"re(\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b)re"},
}};

struct JobscoreState {
    // findall of each framework's pattern, compiled at import, in the order of
    // kFrameworkPatterns. A fixed native array rather than a dict: whatever the
    // collector lets Python code reach from the module must not be able to
    // change which callable scores a framework.
    PyObject *pattern_findall[kFrameworkPatterns.size()];
    PyObject *str_lower;  // the unbound str.lower
    PyObject *logger;
    // Every score normalize_scores can give, as float objects made once
    // (indexed by NormalizedCategory::distinct_count): a result is a tuple of
    // five of these, with no float allocated per call.
    PyObject *normalized_scores[kNormalized.size()][kMaxNormalizedScores];

    template <class V>
    void refs(V &&v) {
        v(pattern_findall);
        v(str_lower);
        v(logger);
        v(normalized_scores);
    }
};

inline JobscoreState *get_state(PyObject *module) noexcept { return pyglue::state_of<JobscoreState>(module); }

// ---------------------------------------------------------------------------
// Text access

/// Scan `text` as str.lower() would leave it. ASCII text is folded by the
/// scanner's alphabet; any other text is lower-cased by the interpreter first,
/// since a lower case may differ in length or leave the non-ASCII range.
template <class Table>
bool scan_lowered(JobscoreState *st, PyObject *text, typename Table::Mask &found) noexcept {
    if (PyUnicode_IS_ASCII(text)) {
        Table::scan(PyUnicode_1BYTE_DATA(text), PyUnicode_GET_LENGTH(text), found);
        return true;
    }
    Ref lowered = Ref::steal(PyObject_Vectorcall(st->str_lower, &text, 1, nullptr));
    if (!lowered) return false;
    PyObject *t = lowered.get();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    switch (PyUnicode_KIND(t)) {
        case PyUnicode_1BYTE_KIND: Table::scan(PyUnicode_1BYTE_DATA(t), n, found); break;
        case PyUnicode_2BYTE_KIND: Table::scan(PyUnicode_2BYTE_DATA(t), n, found); break;
        default: Table::scan(PyUnicode_4BYTE_DATA(t), n, found); break;
    }
    return true;
}

/// Major version of a compute-capability text: the part before the first ".",
/// read as int() reads text. Sets *valid to false when that part is no integer.
bool capability_major(PyObject *capability, bool *valid, int *major) noexcept {
    Py_ssize_t len = PyUnicode_GET_LENGTH(capability);
    Py_ssize_t dot = PyUnicode_FindChar(capability, '.', 0, len, 1);
    if (dot == -2) return false;
    Py_ssize_t end = dot < 0 ? len : dot;
    // Short runs of ASCII digits (the usual "8.6") are read here; anything else
    // (signs, spaces, underscores, other scripts' digits) goes to int().
    if (end > 0 && end <= 9) {
        int v = 0;
        Py_ssize_t i = 0;
        for (; i < end; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(capability, i);
            if (c < '0' || c > '9') break;
            v = v * 10 + static_cast<int>(c - '0');
        }
        if (i == end) {
            *valid = true;
            *major = v;
            return true;
        }
    }
    Ref part = Ref::steal(PyUnicode_Substring(capability, 0, end));
    if (!part) return false;
    Ref number = Ref::steal(PyLong_FromUnicodeObject(part.get(), 10));
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
        PyErr_Clear();
        *valid = false;
        return true;
    }
    *valid = true;
    return pyglue::as_int(number.get(), major);
}

// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// Python binding: logic on converted values, with thin parsers in front.

/// Index of an exact str framework name in kFrameworkPatterns, or -1. Every
/// name is ASCII, so other text cannot be one.
inline int framework_index(PyObject *framework) noexcept {
    if (!PyUnicode_IS_ASCII(framework)) return -1;
    std::string_view text(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(framework)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(framework)));
    for (std::size_t i = 0; i < kFrameworkPatterns.size(); ++i)
        if (text == kFrameworkPatterns[i].first) return (int)i;
    return -1;
}

PyObject *quick_framework_score_impl(JobscoreState *st, PyObject *code, PyObject *framework) {
    if (framework == Py_None) return PyFloat_FromDouble(0.0);
    int i = framework_index(framework);
    if (i < 0) return PyFloat_FromDouble(0.0);
    // Held across the search, which may run Python code when the patterns
    // came from a stand-in for `re`.
    Ref findall = Ref::borrow(st->pattern_findall[i]);
    PyObject *arg = code;
    Ref matches = Ref::steal(PyObject_Vectorcall(findall.get(), &arg, 1, nullptr));
    if (!matches) return nullptr;
    // A real pattern answers with a list; anything else is counted as len() counts it.
    Py_ssize_t n = PyList_CheckExact(matches.get()) ? PyList_GET_SIZE(matches.get()) : PyObject_Size(matches.get());
    if (n < 0) return nullptr;
    return PyFloat_FromDouble(match_count_score(n));
}

using QuickFrameworkScore = pyglue::Function<"quick_framework_score", "code, framework",
    "Score how strongly code points at a framework (\"numpy\", \"pandas\" or \"sklearn\") from the\n"
    "matches of its pattern, case ignored: 0.1 per match, 1.0 from ten matches on. An unknown\n"
    "framework or None scores 0.0.">;

PyObject *quick_framework_score(PyObject *module, const QuickFrameworkScore::Args &a) {
    // None for code reaches the pattern search, which refuses it.
    if (!pyglue::check_exact(a[0], &PyUnicode_Type, "code", true) ||
        !pyglue::check_exact(a[1], &PyUnicode_Type, "framework", true))
        return nullptr;
    return quick_framework_score_impl(get_state(module), a[0], a[1]);
}

PyObject *score_framework_patterns_impl(JobscoreState *st, PyObject *code) {
    FrameworkTable::Mask found{};
    if (!scan_lowered<FrameworkTable>(st, code, found)) return nullptr;
    FrameworkScores s = framework_scores(found);
    return pyglue::float_tuple<3>({s.numpy, s.pandas, s.sklearn});
}

using ScoreFrameworkPatterns = pyglue::Function<"score_framework_patterns", "code",
    "(numpy, pandas, sklearn) scores in [0.0, 1.0]: the share of each framework's keywords\n"
    "found in the lower-cased code.">;

PyObject *score_framework_patterns(PyObject *module, const ScoreFrameworkPatterns::Args &a) {
    if (!pyglue::check_exact(a[0], &PyUnicode_Type, "code")) return nullptr;
    return score_framework_patterns_impl(get_state(module), a[0]);
}

PyObject *score_indicators_impl(JobscoreState *st, PyObject *code, PyObject *function_name) {
    IndicatorTable::Mask in_code{}, in_name{};
    if (!scan_lowered<IndicatorTable>(st, code, in_code)) return nullptr;
    if (function_name != Py_None && !scan_lowered<IndicatorTable>(st, function_name, in_name)) return nullptr;
    std::array<int, 7> c = indicator_counts(in_code, in_name);
    PyObject *result = PyTuple_New(7);
    if (result == nullptr) return nullptr;
    for (std::size_t i = 0; i < c.size(); ++i) PyTuple_SET_ITEM(result, i, PyLong_FromLong(c[i]));  // cached small ints
    return result;
}

using ScoreIndicators = pyglue::Function<"score_indicators", "code, function_name",
    "Count the workload indicator keywords found in the lower-cased code, as a tuple\n"
    "(cpu, memory, parallel, gpu_op, large_data, embarrassing, sequential). GPU-operation and\n"
    "embarrassingly-parallel keywords also count when found only in function_name (may be None).">;

PyObject *score_indicators(PyObject *module, const ScoreIndicators::Args &a) {
    if (!pyglue::check_exact(a[0], &PyUnicode_Type, "code") ||
        !pyglue::check_exact(a[1], &PyUnicode_Type, "function_name", true))
        return nullptr;
    return score_indicators_impl(get_state(module), a[0], a[1]);
}

using NormalizeScores = pyglue::Function<"normalize_scores",
    "cpu_score, memory_score, parallel_score, gpu_op_score, large_data_score",
    "Indicator counts as fractions of their keyword lists, each clamped to [0.0, 1.0].">;

PyObject *normalize_scores(PyObject *module, const NormalizeScores::Args &a) {
    int v[5];
    for (int i = 0; i < 5; ++i)
        if (!pyglue::as_int(a[i], &v[i])) return nullptr;
    JobscoreState *st = get_state(module);
    PyObject *t = PyTuple_New(5);
    if (t == nullptr) return nullptr;
    for (std::size_t i = 0; i < kNormalized.size(); ++i)
        PyTuple_SET_ITEM(t, i, Py_NewRef(st->normalized_scores[i][kNormalized[i].distinct_count(v[i])]));
    return t;
}

using DetermineWorkloadPattern = pyglue::Function<"determine_workload_pattern",
    "cpu_intensity, memory_intensity, parallelization_potential, gpu_suitability, gpu_operation_score, numpy_score, "
    "pandas_score, sklearn_score, sequential_count, embarrassing_count, cpu_threshold, memory_threshold, "
    "gpu_threshold, numpy_threshold, pandas_threshold, sklearn_threshold, gpu_available",
    "Workload pattern code: the first rule that holds among scikit-learn (12), pandas (10),\n"
    "NumPy (8), GPU (6, 7 or 5), parallel (3), CPU (1), memory (2), sequential (4); else 0.">;

PyObject *determine_workload_pattern(PyObject *, const DetermineWorkloadPattern::Args &a) {
    WorkloadSignals s;
    double *leading[] = {&s.cpu_intensity, &s.memory_intensity, &s.parallelization_potential, &s.gpu_suitability,
                         &s.gpu_operation_score, &s.numpy_score, &s.pandas_score, &s.sklearn_score};
    double *thresholds[] = {&s.cpu_threshold,   &s.memory_threshold, &s.gpu_threshold,
                            &s.numpy_threshold, &s.pandas_threshold, &s.sklearn_threshold};
    for (int i = 0; i < 8; ++i)
        if (!pyglue::as_double(a[i], leading[i])) return nullptr;
    if (!pyglue::as_int(a[8], &s.sequential_count) || !pyglue::as_int(a[9], &s.embarrassing_count)) return nullptr;
    for (int i = 0; i < 6; ++i)
        if (!pyglue::as_double(a[10 + i], thresholds[i])) return nullptr;
    int available = pyglue::truth(a[16]);
    if (available < 0) return nullptr;
    s.gpu_available = available != 0;
    return PyLong_FromLong(workload_pattern(s));
}

PyObject *calculate_gpu_suitability_impl(double operation_score, double data_size_score, double cpu_intensity,
                                         bool gpu_available, PyObject *compute_capability) {
    if (!gpu_available) return PyFloat_FromDouble(0.0);
    double factor = 1.0;  // capability not reported
    if (compute_capability != Py_None && PyUnicode_GET_LENGTH(compute_capability) > 0) {
        bool valid;
        int major;
        if (!capability_major(compute_capability, &valid, &major)) return nullptr;
        factor = valid ? capability_factor(major) : 0.8;
    }
    return PyFloat_FromDouble(gpu_suitability(operation_score, data_size_score, cpu_intensity, factor));
}

using CalculateGpuSuitability = pyglue::Function<"calculate_gpu_suitability",
    "gpu_operation_score, gpu_data_size_score, cpu_intensity, gpu_available, compute_capability",
    "GPU suitability in [0.0, 1.0]: weighted operation and data-size scores plus a CPU bonus,\n"
    "scaled by the major version of the compute capability text (None or \"\": not reported).\n"
    "0.0 without a GPU.">;

PyObject *calculate_gpu_suitability(PyObject *, const CalculateGpuSuitability::Args &a) {
    double op, data, cpu;
    if (!pyglue::as_double(a[0], &op) || !pyglue::as_double(a[1], &data) || !pyglue::as_double(a[2], &cpu))
        return nullptr;
    int available = pyglue::truth(a[3]);
    if (available < 0) return nullptr;
    if (!pyglue::check_exact(a[4], &PyUnicode_Type, "compute_capability", true)) return nullptr;
    return calculate_gpu_suitability_impl(op, data, cpu, available != 0, a[4]);
}

using EstimateGpuSpeedup = pyglue::Function<"estimate_gpu_speedup",
    "gpu_operation_score, gpu_data_size_score, gpu_available",
    "Estimated GPU speed-up ratio; 1.0 without a GPU or without GPU operations.">;

PyObject *estimate_gpu_speedup(PyObject *, const EstimateGpuSpeedup::Args &a) {
    double op, data;
    if (!pyglue::as_double(a[0], &op) || !pyglue::as_double(a[1], &data)) return nullptr;
    int available = pyglue::truth(a[2]);
    if (available < 0) return nullptr;
    return PyFloat_FromDouble(gpu_speedup(op, data, available != 0));
}

using CalculateParallelizationPotential = pyglue::Function<"calculate_parallelization_potential",
    "base_parallel_score, embarrassing_bonus, sequential_penalty, loop_chunking_potential",
    "Parallelisation potential in [0.0, 1.0] from the parallel score, loop chunking, the\n"
    "embarrassingly-parallel bonus and the sequential penalty.">;

PyObject *calculate_parallelization_potential(PyObject *, const CalculateParallelizationPotential::Args &a) {
    double v[4];
    for (int i = 0; i < 4; ++i)
        if (!pyglue::as_double(a[i], &v[i])) return nullptr;
    return PyFloat_FromDouble(parallelization_potential(v[0], v[1], v[2], v[3]));
}

using UpdateAdaptiveThreshold = pyglue::Function<"update_adaptive_threshold",
    "current_threshold, success_rate, learning_rate, min_threshold, max_threshold",
    "The threshold after feedback: raised by learning_rate above a success rate of 0.8,\n"
    "lowered below 0.4, then bounded by min_threshold and max_threshold.">;

PyObject *update_adaptive_threshold(PyObject *, const UpdateAdaptiveThreshold::Args &a) {
    double v[5];
    for (int i = 0; i < 5; ++i)
        if (!pyglue::as_double(a[i], &v[i])) return nullptr;
    return PyFloat_FromDouble(adaptive_threshold(v[0], v[1], v[2], v[3], v[4]));
}

// Added by the exec slot after `re`, so the namespace reads in this order.
PyMethodDef module_functions[] = {
    QuickFrameworkScore::entry<quick_framework_score>(),
    CalculateGpuSuitability::entry<calculate_gpu_suitability>(),
    EstimateGpuSpeedup::entry<estimate_gpu_speedup>(),
    CalculateParallelizationPotential::entry<calculate_parallelization_potential>(),
    ScoreIndicators::entry<score_indicators>(),
    NormalizeScores::entry<normalize_scores>(),
    ScoreFrameworkPatterns::entry<score_framework_patterns>(),
    DetermineWorkloadPattern::entry<determine_workload_pattern>(),
    UpdateAdaptiveThreshold::entry<update_adaptive_threshold>(),
    {nullptr, nullptr, 0, nullptr},
};

bool compile_patterns(PyObject *module, JobscoreState *st) {
    Ref re = pyglue::module_global(module, "re");
    if (!re) return false;
    Ref compile = Ref::steal(PyObject_GetAttrString(re.get(), "compile"));
    Ref ignorecase = compile ? Ref::steal(PyObject_GetAttrString(re.get(), "IGNORECASE")) : Ref();
    if (!ignorecase) return false;
    for (std::size_t i = 0; i < kFrameworkPatterns.size(); ++i) {
        const char *source = kFrameworkPatterns[i].second;
        Ref pattern = Ref::steal(PyObject_CallFunction(compile.get(), "sO", source, ignorecase.get()));
        Ref findall = pattern ? Ref::steal(PyObject_GetAttrString(pattern.get(), "findall")) : Ref();
        if (!findall) return false;
        st->pattern_findall[i] = findall.release();
    }
    return true;
}

bool make_normalized_scores(JobscoreState *st) noexcept {
    for (std::size_t c = 0; c < kNormalized.size(); ++c) {
        for (int count = 0; count <= kNormalized[c].size + 1; ++count) {
            st->normalized_scores[c][count] = PyFloat_FromDouble(kNormalized[c].score(count));
            if (st->normalized_scores[c][count] == nullptr) return false;
        }
    }
    return true;
}

int exec_module(PyObject *module) {
    JobscoreState *st = get_state(module);
    if (!make_normalized_scores(st)) return -1;
    if (!pyglue::import_into(module, "re") || !compile_patterns(module, st)) return -1;
    st->str_lower = PyObject_GetAttrString((PyObject *)&PyUnicode_Type, "lower");
    if (st->str_lower == nullptr) return -1;
    if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
    if (!pyglue::import_into(module, "logging")) return -1;
    Ref logger = pyglue::make_logger(module);
    if (!logger) return -1;
    st->logger = logger.release();
    if (!pyglue::log(st->logger, "info", "Velmora workload scoring native module loaded")) return -1;
    return 0;
}

}  // namespace

PYGLUE_MODULE(jobscore, "velmora.plugins.analyzer.jobscore", JobscoreState, exec_module, nullptr,
              "Workload scoring of function source text: framework and indicator scores, normalisation,\n"
              "GPU and parallelisation estimates, adaptive thresholds and the workload pattern code.")
