"""velmora.plugins.analyzer.jobscore against plain Python and the C-call floor."""

import textwrap

from harness import Case

from tests.models import jobscore as pure
from velmora.plugins.analyzer import jobscore as native

# A 2 KB function source of the kind the workload analyser hands over.
_FUNCTION = textwrap.dedent('''
    def process_chunk(frame, weights, *, window=16, threshold=0.25, cache=None):
        """Normalise one chunk of sensor readings and score it against the model."""
        if cache is None:
            cache = {}
        values = frame["reading"].to_numpy(dtype=float)
        if values.size == 0:
            return None
        centred = values - values.mean()
        scale = centred.std() or 1.0
        normalised = centred / scale
        result = []
        for start in range(0, len(normalised) - window, window // 2):
            block = normalised[start:start + window]
            key = (start, len(block))
            if key in cache:
                result.append(cache[key])
                continue
            energy = float(block @ block) / window
            peaks = int((block > threshold).sum())
            spectrum = abs(rfft_like(block))[:window // 2]
            dominant = int(spectrum.argmax()) if len(spectrum) else 0
            score = energy * weights[0] + peaks * weights[1] + dominant * weights[2]
            cache[key] = score
            result.append(score)
        summary = {
            "count": len(result),
            "total": sum(result),
            "best": max(result) if result else 0.0,
            "worst": min(result) if result else 0.0,
        }
        grouped = frame.groupby("sensor")["reading"].agg(["mean", "max"])
        summary["sensors"] = grouped.to_dict()
        return summary
''')
SOURCE = (_FUNCTION * (2048 // len(_FUNCTION) + 1))[:2048]
SNIPPET = "x = np.asarray(data)\ny = np.linalg.norm(x, axis=1)\nreturn np.matmul(x.T, y)\n"


def env():
    return {"native": native, "pure": pure, "SRC": SOURCE, "SNIP": SNIPPET,
            "numpy_findall": pure.PATTERNS["numpy"].findall,
            "pandas_findall": pure.PATTERNS["pandas"].findall,
            "WP": (0.7, 0.3, 0.4, 0.2, 0.1, 0.1, 0.1, 0.1, 1, 0, 0.6, 0.6, 0.6, 0.5, 0.5, 0.5, True)}


# quick_framework_score counts the matches of a compiled pattern, so its reference is
# that pattern's findall called from Python: it must not cost more than 1.2 x that.
FINDALL = 1 / 1.2

CASES = [
    Case("score_indicators(2 KB source, name)", "native.score_indicators(SRC, 'process_chunk')",
         "pure.score_indicators(SRC, 'process_chunk')", env=env, min_speedup=4),
    Case("score_framework_patterns(2 KB source)", "native.score_framework_patterns(SRC)",
         "pure.score_framework_patterns(SRC)", env=env, min_speedup=4),
    Case("quick_framework_score(2 KB, 'numpy') vs findall", "native.quick_framework_score(SRC, 'numpy')",
         "numpy_findall(SRC)", env=env, min_speedup=FINDALL),
    Case("quick_framework_score(2 KB, 'pandas') vs findall", "native.quick_framework_score(SRC, 'pandas')",
         "pandas_findall(SRC)", env=env, min_speedup=FINDALL),
    Case("quick_framework_score(snippet, 'numpy') vs findall", "native.quick_framework_score(SNIP, 'numpy')",
         "numpy_findall(SNIP)", env=env, min_speedup=FINDALL),
    Case("normalize_scores(7, 3, 5, 20, 9)", "native.normalize_scores(7, 3, 5, 20, 9)",
         "pure.normalize_scores(7, 3, 5, 20, 9)", arity=5, env=env, max_floor_ratio=1.3, min_speedup=4),
    Case("determine_workload_pattern(17 args)", "native.determine_workload_pattern(*WP)",
         "pure.determine_workload_pattern(*WP)", env=env),
    Case("calculate_gpu_suitability(.., True, '8.6')", "native.calculate_gpu_suitability(0.5, 0.4, 0.3, True, '8.6')",
         "pure.calculate_gpu_suitability(0.5, 0.4, 0.3, True, '8.6')", arity=5, env=env, max_floor_ratio=2),
    Case("estimate_gpu_speedup(0.7, 0.5, True)", "native.estimate_gpu_speedup(0.7, 0.5, True)",
         "pure.estimate_gpu_speedup(0.7, 0.5, True)", arity=3, env=env, max_floor_ratio=2),
    Case("calculate_parallelization_potential(4 floats)",
         "native.calculate_parallelization_potential(0.2, 1.0, 0.5, 0.5)",
         "pure.calculate_parallelization_potential(0.2, 1.0, 0.5, 0.5)", arity=4, env=env, max_floor_ratio=2),
    Case("update_adaptive_threshold(5 floats)", "native.update_adaptive_threshold(0.5, 0.9, 0.05, 0.1, 0.9)",
         "pure.update_adaptive_threshold(0.5, 0.9, 0.05, 0.1, 0.9)", arity=5, env=env, max_floor_ratio=2),
]
