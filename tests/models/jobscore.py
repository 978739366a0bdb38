"""velmora.plugins.analyzer.jobscore in plain Python: the workload scoring rules.

The keyword tables and patterns are the module's definition; the functions
apply them the obvious way (lower() then `in` per keyword, find-all of the
case-blind patterns). The tests and the fuzz target compare the native scores
with these functions, and the benchmarks time them as the plain-Python
equivalent.
"""

from __future__ import annotations

import re

NUMPY_KEYWORDS = (
    "numpy", "np.", "ndarray", "array", "matrix", "vectorize", "broadcast", "ufunc", "dot", "matmul", "linalg",
    "fft", "sum", "mean", "std", "var", "min", "max", "argmax", "argmin", "reshape", "transpose", "concatenate",
    "stack", "split",
)
PANDAS_KEYWORDS = (
    "pandas", "pd.", "dataframe", "series", "groupby", "apply", "agg", "transform", "merge", "join", "concat",
    "pivot", "melt", "query", "eval", "rolling", "resample", "sort_values",
)
SKLEARN_KEYWORDS = (
    "sklearn", "fit", "predict", "transform", "score", "cross_val", "gridsearchcv", "randomizedsearchcv",
    "pipeline", "featureunion", "train_test_split", "classification", "regression", "clustering", "preprocessing",
    "model_selection", "metrics", "ensemble",
)
FRAMEWORK_KEYWORDS = (NUMPY_KEYWORDS, PANDAS_KEYWORDS, SKLEARN_KEYWORDS)

# The seven indicator counts, in the order score_indicators returns them.
INDICATORS = {
    "cpu": ("for", "while", "range", "numpy", "scipy", "math", "calculation", "compute", "algorithm", "sum",
            "prod", "dot", "matmul", "fft", "linalg"),
    "memory": ("array", "list", "dict", "pandas", "dataframe", "allocate", "buffer", "cache", "append", "extend"),
    "parallel": ("multiprocessing", "threading", "concurrent", "async", "parallel", "pool", "worker", "chunk",
                 "batch", "processpoolexecutor", "threadpoolexecutor"),
    "gpu_op": ("matmul", "dot", "tensordot", "@", "fft", "ifft", "rfft", "convolve", "correlate", "sum", "mean",
               "std", "var", "sin", "cos", "exp", "log", "sqrt", "power", "**", "add", "subtract", "multiply",
               "divide", "/", "*", "+", "-", "linalg", "linear_algebra", "array", "asarray", "zeros", "ones",
               "empty", "full"),
    "large_data": ("reshape", "resize", "huge", "large", "gigabyte", "gb", "million", "billion", "1e6", "1e9",
                   "1024", "megabyte", "mb"),
    "embarrassing": ("workload", "benchmark", "intensive", "chunk_workload", "map", "apply", "vectorize",
                     "broadcast"),
    "sequential": ("global", "nonlocal", "lock", "mutex", "synchronized", "sequential", "ordered", "dependencies"),
}
# Indicators whose keywords also count when found in the function's name.
NAME_CATEGORIES = frozenset({"gpu_op", "embarrassing"})

PATTERNS = {
    "numpy": re.compile(r"\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b", re.IGNORECASE),
    "pandas": re.compile(r"\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b", re.IGNORECASE),
    "sklearn": re.compile(r"\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b", re.IGNORECASE),
}

_CPU, _MEMORY, _PARALLEL, _GPU_OPS, _LARGE_DATA, _EMBARRASSING, _SEQUENTIAL = INDICATORS.values()


def _clamp(x, lo, hi):
    return lo if x < lo else min(x, hi)


def quick_framework_score(code, framework):
    pattern = PATTERNS.get(framework)
    if pattern is None:
        return 0.0
    n = len(pattern.findall(code))
    return 1.0 if n > 10 else n * 0.1


def score_framework_patterns(code):
    text = code.lower()
    numpy_count = sum(1 for k in NUMPY_KEYWORDS if k in text)
    pandas_count = sum(1 for k in PANDAS_KEYWORDS if k in text)
    sklearn_count = sum(1 for k in SKLEARN_KEYWORDS if k in text)
    return (_clamp(numpy_count * 0.04, 0.0, 1.0), _clamp(pandas_count * (1 / 18), 0.0, 1.0),
            _clamp(sklearn_count * (1 / 18), 0.0, 1.0))


def score_indicators(code, function_name):
    text = code.lower()
    name = function_name.lower() if function_name else ""
    return (
        sum(1 for k in _CPU if k in text),
        sum(1 for k in _MEMORY if k in text),
        sum(1 for k in _PARALLEL if k in text),
        sum(1 for k in _GPU_OPS if k in text or k in name),
        sum(1 for k in _LARGE_DATA if k in text),
        sum(1 for k in _EMBARRASSING if k in text or k in name),
        sum(1 for k in _SEQUENTIAL if k in text),
    )


def normalize_scores(cpu_score, memory_score, parallel_score, gpu_op_score, large_data_score):
    return (_clamp(cpu_score / 15, 0.0, 1.0), _clamp(memory_score / 10, 0.0, 1.0),
            _clamp(parallel_score / 11, 0.0, 1.0), _clamp(gpu_op_score / 36, 0.0, 1.0),
            _clamp(large_data_score / 13, 0.0, 1.0))


def determine_workload_pattern(cpu_intensity, memory_intensity, parallelization_potential, gpu_suitability,
                               gpu_operation_score, numpy_score, pandas_score, sklearn_score, sequential_count,
                               embarrassing_count, cpu_threshold, memory_threshold, gpu_threshold, numpy_threshold,
                               pandas_threshold, sklearn_threshold, gpu_available):
    if sklearn_score > sklearn_threshold:
        return 12
    if pandas_score > pandas_threshold:
        return 10
    if numpy_score > numpy_threshold:
        return 8
    if gpu_available and gpu_suitability > gpu_threshold:
        if gpu_operation_score > 0.7 and cpu_intensity > 0.6:
            return 6
        if memory_intensity > 0.5:
            return 7
        return 5
    if embarrassing_count > 0 or parallelization_potential > 0.6:
        return 3
    if cpu_intensity > cpu_threshold:
        return 1
    if memory_intensity > memory_threshold:
        return 2
    if sequential_count > 2:
        return 4
    return 0


def calculate_gpu_suitability(gpu_operation_score, gpu_data_size_score, cpu_intensity, gpu_available,
                              compute_capability):
    if not gpu_available:
        return 0.0
    base = gpu_operation_score * 0.6 + gpu_data_size_score * 0.4
    cpu_bonus = _clamp(cpu_intensity * 0.3, 0.0, 0.3)
    factor = 1.0
    if compute_capability:
        try:
            major = int(compute_capability.split(".")[0])
        except ValueError:
            factor = 0.8
        else:
            factor = 1.2 if major > 7 else 1.1 if major == 7 else 1.0 if major == 6 else 0.8
    return _clamp((base + cpu_bonus) * factor, 0.0, 1.0)


def estimate_gpu_speedup(gpu_operation_score, gpu_data_size_score, gpu_available):
    if not gpu_available or gpu_operation_score == 0.0:
        return 1.0
    if gpu_operation_score > 0.8:
        base = 15.0
    elif gpu_operation_score > 0.6:
        base = 8.0
    elif gpu_operation_score > 0.3:
        base = 4.0
    else:
        base = 2.0
    return base + base * (gpu_data_size_score * 0.5)


def calculate_parallelization_potential(base_parallel_score, embarrassing_bonus, sequential_penalty,
                                        loop_chunking_potential):
    bonus = _clamp(embarrassing_bonus * 0.3, 0.0, 0.7)
    penalty = _clamp(sequential_penalty * 0.2, 0.0, 0.5)
    return _clamp(base_parallel_score + loop_chunking_potential * 0.4 + (bonus - penalty), 0.0, 1.0)


def update_adaptive_threshold(current_threshold, success_rate, learning_rate, min_threshold, max_threshold):
    t = current_threshold
    if success_rate > 0.8:
        t += learning_rate
    elif success_rate < 0.4:
        t -= learning_rate
    if t < min_threshold:
        return min_threshold
    return min(t, max_threshold)
