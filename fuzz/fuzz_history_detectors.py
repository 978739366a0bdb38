"""Fuzz target: the orchestrator's detectors over fuzzed histories.

Histories mix well-formed (timestamp, value) samples with malformed ones of
every shape (too short or long, strings, bytes, dicts, generators, None,
non-numeric items). A call either returns a result of the documented kind or
raises one of the exceptions a malformed history leads to (ValueError,
TypeError, IndexError, KeyError, OverflowError); on histories of plain float
pairs the results must equal the rules written out in Python.
"""

from __future__ import annotations

import math
import sys

import atheris

from velmora.plugins.analyzer import tunegate as tg

ALLOWED = (ValueError, TypeError, IndexError, KeyError, OverflowError)
PROFILE_KEYS = ("parallelization_potential", "cpu_intensity", "memory_intensity")


# ---------------------------------------------------------------------------
# The rules in Python, for histories of (float, float) pairs.

@atheris.instrument_func
def ref_degradation(history, baseline, threshold, start):
    if not history or baseline <= 0 or len(history) <= 4:
        return False
    window = [p for t, p in history if t >= start]
    if len(window) <= 4:
        return False
    total = 0.0
    for p in window:
        total += p
    return (baseline - total / len(window)) / baseline > threshold


@atheris.instrument_func
def ref_trend(history, start):
    if not history or len(history) < 3:
        return 0.0
    recent = [(t, p) for t, p in history if t >= start]
    if len(recent) <= 2:
        return 0.0
    t0, n = recent[0][0], len(recent)
    sx = sy = sxy = sxx = 0.0
    for t, y in recent:
        x = t - t0
        sx += x
        sy += y
        sxy += x * y
        sxx += x * x
    mean_x = sx / n
    sxx_c = sxx - n * mean_x * mean_x
    mean_y = sy / n
    if abs(sxx_c) < 1e-10 or abs(mean_y) < 1e-10:
        return 0.0
    trend = (sxy - n * mean_x * mean_y) / (mean_y * sxx_c)
    return -1.0 if trend < -1.0 else 1.0 if trend > 1.0 else trend


@atheris.instrument_func
def ref_predict(history, horizon):
    n = len(history)
    if n < 10:
        return (0, 0, 0.0)
    span = history[-1][0] - history[0][0]
    if span <= 0:
        return (0, 0, 0.0)
    total = 0.0
    for _, size in history:
        total += size
    average, rate = total / n, n / span
    allocations = int(rate * horizon)  # ValueError for NaN, OverflowError for inf
    if not -(2**63) <= allocations < 2**63:
        raise OverflowError("predicted allocation count")
    total_bytes = int(average * float(allocations))
    if not -(2**63) <= total_bytes < 2**63:
        raise OverflowError("predicted total bytes")
    return (allocations, total_bytes, 0.8 if n > 99 else n * 0.008)


@atheris.instrument_func
def ref_dominant(patterns, window):
    counts: dict[str, int] = {}
    for name in patterns[max(0, len(patterns) - window):] if window > 0 else []:
        counts[name] = counts.get(name, 0) + 1
    result, best = "mixed", 0
    for name, c in counts.items():
        if c > best:
            result, best = name, c
    return result


# ---------------------------------------------------------------------------
# Building inputs

@atheris.instrument_func
def number(fdp):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind <= 5:
        return float(fdp.ConsumeIntInRange(-1000, 1000)) / 4.0
    if kind == 6:
        return fdp.ConsumeFloat()  # anything, NaN and infinities included
    if kind == 7:
        return fdp.ConsumeIntInRange(-(2**40), 2**40)
    if kind == 8:
        return [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e308, 5e-324][fdp.ConsumeIntInRange(0, 6)]
    return True


@atheris.instrument_func
def sample(fdp, clean):
    t, v = number(fdp), number(fdp)
    if clean:
        return (float(t), float(v))
    kind = fdp.ConsumeIntInRange(0, 19)
    if kind <= 6:
        return (float(t), float(v))
    malformed = [
        lambda: [t, v],
        lambda: (t,),
        lambda: (t, v, v),
        lambda: (),
        lambda: None,
        lambda: 7,
        lambda: (str(t), v),
        lambda: ("x", v),
        lambda: (t, b"1"),
        lambda: (x for x in (t, v)),
        lambda: iter([t, v, v][: fdp.ConsumeIntInRange(0, 3)]),
        lambda: {t: 1, "k": 2},
        lambda: "12" if fdp.ConsumeBool() else "ab",
        lambda: ((t, v), v),
    ]
    return malformed[(kind - 7) % len(malformed)]()


@atheris.instrument_func
def history(fdp, clean):
    return [sample(fdp, clean) for _ in range(fdp.ConsumeIntInRange(0, 24))]


@atheris.instrument_func
def profile(fdp):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return [None, [], "p", (1, 2), 5][fdp.ConsumeIntInRange(0, 4)]
    entry = {}
    for key in PROFILE_KEYS:
        if kind == 1 and fdp.ConsumeBool():
            continue  # a missing key
        entry[key] = number(fdp) if kind != 2 else ["x", None, b"1", 2**2000][fdp.ConsumeIntInRange(0, 3)]
    return entry


@atheris.instrument_func
def pattern(fdp):
    if fdp.ConsumeIntInRange(0, 15) == 0:
        return [None, 1, b"a", ("a",)][fdp.ConsumeIntInRange(0, 3)]
    return ["a", "b", "c", "mixed", "", "é", "😀"][fdp.ConsumeIntInRange(0, 6)]


@atheris.instrument_func
def check(condition, what):
    if not condition:
        raise AssertionError(what)


@atheris.instrument_func
def attempt(fn, *args):
    try:
        return fn(*args)
    except ALLOWED as exc:
        return exc


@atheris.instrument_func
def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    clean = fdp.ConsumeBool()
    h = history(fdp, clean)
    if fdp.ConsumeIntInRange(0, 20) == 0:
        h = None
    snapshot = None if h is None else list(h)
    baseline, threshold, start, horizon = number(fdp), number(fdp), number(fdp), number(fdp)

    r = attempt(tg.detect_performance_degradation, h, baseline, threshold, start)
    check(isinstance(r, (bool, Exception)), f"degradation gave {r!r}")
    r = attempt(tg.calculate_performance_trend, h, start)
    check(isinstance(r, Exception) or (type(r) is float and (math.isnan(r) or -1.0 <= r <= 1.0)), f"trend {r!r}")
    r = attempt(tg.predict_resource_requirements, h, horizon)
    if not isinstance(r, Exception):
        check(type(r) is tuple and len(r) == 3 and type(r[0]) is int and type(r[1]) is int and type(r[2]) is float
              and -(2**63) <= r[0] < 2**63 and -(2**63) <= r[1] < 2**63 and 0.0 <= r[2] <= 0.8, f"predict {r!r}")
    else:
        check(h is not None, "predict failed on None") if not isinstance(r, TypeError) else None
    check(h is None or (len(h) == len(snapshot) and all(a is b for a, b in zip(h, snapshot))), "history changed")

    if clean and h is not None:
        b, th, s, hz = float(baseline), float(threshold), float(start), float(horizon)
        check(tg.detect_performance_degradation(h, baseline, threshold, start) == ref_degradation(h, b, th, s),
              f"degradation of {h!r}")
        got, want = tg.calculate_performance_trend(h, start), ref_trend(h, s)
        check(got == want or (math.isnan(got) and math.isnan(want)), f"trend of {h!r}: {got!r} != {want!r}")
        try:
            want_p = ref_predict(h, hz)
        except (ValueError, OverflowError) as exc:
            want_p = type(exc)
        got_p = attempt(tg.predict_resource_requirements, h, horizon)
        got_p = type(got_p) if isinstance(got_p, Exception) else got_p
        check(got_p == want_p, f"predict of {h!r} over {hz!r}: {got_p!r} != {want_p!r}")

    profiles = [profile(fdp) for _ in range(fdp.ConsumeIntInRange(0, 9))]
    r = attempt(tg.detect_workload_characteristics_change, profiles, number(fdp))
    if not isinstance(r, Exception):
        check(type(r) is tuple and len(r) == 4 and type(r[0]) is bool and all(type(x) is float for x in r[1:]),
              f"change gave {r!r}")
        check(all(math.isnan(x) or x >= 0.0 for x in r[1:]), f"negative change {r!r}")
    else:
        check(isinstance(r, (TypeError, OverflowError)), f"change raised {r!r}")

    patterns = [pattern(fdp) for _ in range(fdp.ConsumeIntInRange(0, 40))]
    window = fdp.ConsumeIntInRange(-3, 45) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(-(2**31), 2**31 - 1)
    r = attempt(tg.detect_dominant_pattern, patterns, window)
    if isinstance(r, Exception):
        check(isinstance(r, TypeError), f"dominant raised {r!r}")
    else:
        check(r == ref_dominant(patterns, window), f"dominant of {patterns!r}/{window}: {r!r}")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
