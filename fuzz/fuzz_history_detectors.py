"""Fuzz target: the orchestrator's detectors over fuzzed histories.

Histories mix well-formed (timestamp, value) samples with malformed ones of
every shape (too short or long, strings, bytes, dicts, generators, None,
non-numeric items). A call either returns a result of the documented kind or
raises one of the exceptions a malformed history leads to (ValueError,
TypeError, IndexError, KeyError, OverflowError); on histories of plain float
pairs the results must equal the rules written out in Python
(tests.models.tunegate).
"""

from __future__ import annotations

import math
import pathlib
import sys

import atheris

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the project root, for tests.models

with atheris.instrument_imports(include=["tests.models"]):
    from tests.models import tunegate as model

from velmora.plugins.analyzer import tunegate as tg  # noqa: E402

ALLOWED = (ValueError, TypeError, IndexError, KeyError, OverflowError)
PROFILE_KEYS = ("parallelization_potential", "cpu_intensity", "memory_intensity")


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
        check(tg.detect_performance_degradation(h, baseline, threshold, start)
              == model.detect_performance_degradation(h, b, th, s), f"degradation of {h!r}")
        got, want = tg.calculate_performance_trend(h, start), model.calculate_performance_trend(h, s)
        check(got == want or (math.isnan(got) and math.isnan(want)), f"trend of {h!r}: {got!r} != {want!r}")
        try:
            want_p = model.predict_resource_requirements(h, hz)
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
        check(r == model.detect_dominant_pattern(patterns, window), f"dominant of {patterns!r}/{window}: {r!r}")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
