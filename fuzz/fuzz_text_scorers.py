"""Fuzz target: the workload text scorers against their plain-Python definitions.

score_indicators and score_framework_patterns must give exactly what lower()
followed by `in` per keyword gives, for any text (every storage width, case
mappings that change length or land in ASCII, lone surrogates, NULs);
quick_framework_score must count what the case-blind pattern's findall finds.
"""

from __future__ import annotations

import re
import sys

import atheris

from velmora.plugins.analyzer import jobscore as js

FRAMEWORK_KEYWORDS = [
    ["numpy", "np.", "ndarray", "array", "matrix", "vectorize", "broadcast", "ufunc", "dot", "matmul", "linalg",
     "fft", "sum", "mean", "std", "var", "min", "max", "argmax", "argmin", "reshape", "transpose", "concatenate",
     "stack", "split"],
    ["pandas", "pd.", "dataframe", "series", "groupby", "apply", "agg", "transform", "merge", "join", "concat",
     "pivot", "melt", "query", "eval", "rolling", "resample", "sort_values"],
    ["sklearn", "fit", "predict", "transform", "score", "cross_val", "gridsearchcv", "randomizedsearchcv",
     "pipeline", "featureunion", "train_test_split", "classification", "regression", "clustering", "preprocessing",
     "model_selection", "metrics", "ensemble"],
]
INDICATORS = [
    ["for", "while", "range", "numpy", "scipy", "math", "calculation", "compute", "algorithm", "sum", "prod", "dot",
     "matmul", "fft", "linalg"],
    ["array", "list", "dict", "pandas", "dataframe", "allocate", "buffer", "cache", "append", "extend"],
    ["multiprocessing", "threading", "concurrent", "async", "parallel", "pool", "worker", "chunk", "batch",
     "processpoolexecutor", "threadpoolexecutor"],
    ["matmul", "dot", "tensordot", "@", "fft", "ifft", "rfft", "convolve", "correlate", "sum", "mean", "std", "var",
     "sin", "cos", "exp", "log", "sqrt", "power", "**", "add", "subtract", "multiply", "divide", "/", "*", "+", "-",
     "linalg", "linear_algebra", "array", "asarray", "zeros", "ones", "empty", "full"],
    ["reshape", "resize", "huge", "large", "gigabyte", "gb", "million", "billion", "1e6", "1e9", "1024", "megabyte",
     "mb"],
    ["workload", "benchmark", "intensive", "chunk_workload", "map", "apply", "vectorize", "broadcast"],
    ["global", "nonlocal", "lock", "mutex", "synchronized", "sequential", "ordered", "dependencies"],
]
ALSO_IN_NAME = (3, 5)
PATTERNS = {
    "numpy": re.compile(r"\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b", re.IGNORECASE),
    "pandas": re.compile(r"\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b", re.IGNORECASE),
    "sklearn": re.compile(r"\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b", re.IGNORECASE),
}
FRAMEWORK_NAMES = [*PATTERNS, "NUMPY", "tensorflow", "", "numpy\x00"]
KEYWORDS = sorted({k for group in FRAMEWORK_KEYWORDS + INDICATORS for k in group} | {"RandomForest", "GridSearchCV"})
# Characters whose storage width or case mapping is awkward.
ODD = ["é", "İ", "\u212a", "ẞ", "ß", "Σ", "ς", "ǅ", "ﬃ", "Ａ", "😀", "\U0001d400", "\udc80", "\x00", "\u0307", " ", ".",
       "_", "\n"]


@atheris.instrument_func
def clamp01(x: float) -> float:
    return 0.0 if x < 0.0 else min(x, 1.0)


@atheris.instrument_func
def ref_framework(code: str) -> tuple[float, float, float]:
    text = code.lower()
    n = [sum(k in text for k in group) for group in FRAMEWORK_KEYWORDS]
    return (clamp01(n[0] * 0.04), clamp01(n[1] * (1 / 18)), clamp01(n[2] * (1 / 18)))


@atheris.instrument_func
def ref_indicators(code: str, name: str | None) -> tuple[int, ...]:
    text, lname = code.lower(), (name or "").lower()
    return tuple(sum(k in text or (c in ALSO_IN_NAME and k in lname) for k in group)
                 for c, group in enumerate(INDICATORS))


@atheris.instrument_func
def ref_quick(code: str, framework: str) -> float:
    if framework not in PATTERNS:
        return 0.0
    n = len(PATTERNS[framework].findall(code))
    return 1.0 if n > 10 else n * 0.1


@atheris.instrument_func
def build_text(fdp: atheris.FuzzedDataProvider, pieces: int) -> str:
    """Keywords (in any case), odd characters and raw fuzzed text, mixed."""
    out = []
    for _ in range(pieces):
        kind = fdp.ConsumeIntInRange(0, 4)
        if kind == 0:
            word = KEYWORDS[fdp.ConsumeIntInRange(0, len(KEYWORDS) - 1)]
            case = fdp.ConsumeIntInRange(0, 3)
            word = (word, word.upper(), word.title(), word.swapcase())[case]
            cut = fdp.ConsumeIntInRange(0, 2)
            out.append(word if cut == 0 else word[: len(word) // 2] if cut == 1 else word[len(word) // 2:])
        elif kind == 1:
            out.append(ODD[fdp.ConsumeIntInRange(0, len(ODD) - 1)])
        elif kind == 2:
            out.append(fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 8)))
        elif kind == 3:
            out.append(fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 8)))
        else:
            out.append(chr(fdp.ConsumeIntInRange(0, 0x10FFFF)))
    return "".join(out)


@atheris.instrument_func
def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    code = build_text(fdp, fdp.ConsumeIntInRange(0, 40))
    name = None if fdp.ConsumeBool() else build_text(fdp, fdp.ConsumeIntInRange(0, 6))
    framework = FRAMEWORK_NAMES[fdp.ConsumeIntInRange(0, len(FRAMEWORK_NAMES) - 1)]

    got = js.score_indicators(code, name)
    want = ref_indicators(code, name)
    if got != want:
        raise AssertionError(f"score_indicators({code!r}, {name!r}) = {got}, expected {want}")
    got_fw = js.score_framework_patterns(code)
    want_fw = ref_framework(code)
    if got_fw != want_fw:
        raise AssertionError(f"score_framework_patterns({code!r}) = {got_fw}, expected {want_fw}")
    got_q = js.quick_framework_score(code, framework)
    want_q = ref_quick(code, framework)
    if got_q != want_q:
        raise AssertionError(f"quick_framework_score({code!r}, {framework!r}) = {got_q}, expected {want_q}")

    # Raw fuzzed text of arbitrary length, and the non-str refusals.
    raw = fdp.ConsumeUnicode(fdp.remaining_bytes())
    if js.score_indicators(raw, raw) != ref_indicators(raw, raw):
        raise AssertionError(f"score_indicators on raw text {raw!r}")
    if js.score_framework_patterns(raw) != ref_framework(raw):
        raise AssertionError(f"score_framework_patterns on raw text {raw!r}")
    for bad in (raw.encode("utf-8", "surrogatepass"), None):
        try:
            js.score_framework_patterns(bad)
        except TypeError:
            pass
        else:
            raise AssertionError(f"score_framework_patterns accepted {bad!r}")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
