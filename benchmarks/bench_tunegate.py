"""Benchmarks of velmora.plugins.analyzer.tunegate: the scalar rules against the
floor of their arity, the history detectors against plain Python."""

from __future__ import annotations

from harness import Case, print_against_floor, time_stmt


def _env():
    from tests.models import tunegate as py
    import velmora.plugins.analyzer.tunegate as tg

    history = [(float(i), 100.0 - (i % 7)) for i in range(1000)]
    profiles = [{"parallelization_potential": 0.2 * (i % 3), "cpu_intensity": 0.5, "memory_intensity": 0.1 * i}
                for i in range(12)]
    names = ["compute", "io", "compute", "memory", "compute", "io"] * 3
    return {"tg": tg, "py": py, "history": history, "profiles": profiles, "names": names,
            # Bound names, called the way the floor (a bare builtin) is called.
            "detect_dominant_pattern": tg.detect_dominant_pattern,
            "py_detect_dominant_pattern": py.detect_dominant_pattern}


def _scalar(name, args, arity):
    return Case(f"{name}{args}", f"tg.{name}{args}", f"py.{name}{args}", arity=arity, env=_env,
                max_floor_ratio=2.0)


def _history(name, args):
    return Case(f"{name} (1,000 samples)", f"tg.{name}{args}", f"py.{name}{args}", env=_env, min_speedup=5.0)


CASES = [
    # The harness has floors up to five arguments: the six-argument gate is held
    # to the five-argument floor, a slightly stricter target.
    Case("is_adaptation_beneficial (6 args)", "tg.is_adaptation_beneficial('arena', 'slab', 0.7, 0.8, 0.5, 1)",
         "py.is_adaptation_beneficial('arena', 'slab', 0.7, 0.8, 0.5, 1)", arity=5, env=_env, max_floor_ratio=2.0,
         notes="floor of 5 args"),
    _scalar("should_skip_adaptation", "(100.0, 105.0, 10.0)", 3),
    _scalar("detect_memory_pressure", "(85.0, 100.0)", 2),
    _scalar("detect_fragmentation_threshold", "(0.31,)", 1),
    _scalar("calculate_adaptation_urgency", "(0.5, 0.2, 0.1, True)", 4),
    _scalar("score_pool_recommendation", "(0.9, 0.8, 0.7, 0.6)", 4),
    _history("detect_performance_degradation", "(history, 100.0, 0.1, 0.0)"),
    _history("calculate_performance_trend", "(history, 0.0)"),
    _history("predict_resource_requirements", "(history, 60.0)"),
    Case("detect_workload_characteristics_change", "tg.detect_workload_characteristics_change(profiles)",
         "py.detect_workload_characteristics_change(profiles)", env=_env, min_speedup=4.0),
    Case("detect_dominant_pattern", "tg.detect_dominant_pattern(names)", "py.detect_dominant_pattern(names)",
         arity=1, env=_env),
    Case("  the same, called by name like the floor", "detect_dominant_pattern(names)",
         "py_detect_dominant_pattern(names)", arity=1, env=_env, max_floor_ratio=1.3),
]


def extra(quick: bool = False) -> None:
    """The six-argument gate against a six-argument C builtin, and
    detect_dominant_pattern taken apart."""
    env = _env()
    env["_max"] = max
    number = 2000 if quick else None
    repeat = 3 if quick else 7
    native = time_stmt("tg.is_adaptation_beneficial('arena', 'slab', 0.7, 0.8, 0.5, 1)", env, number=number,
                       repeat=repeat)
    floor = time_stmt("_max(5, 7, 9, 11, 13, 15)", env, number=number, repeat=repeat)
    print(f"{'is_adaptation_beneficial vs 6-arg floor':44} {native:9.1f} {'-':>10} {floor:8.1f} "
          f"{native / floor:7.2f}")
    # The call itself against the counting it does: a window of one name
    # leaves only the call, its binding and the answer.
    print_against_floor("detect_dominant_pattern by name taken apart", {
        "a five-name window": "detect_dominant_pattern(names)",
        "a one-name window": "detect_dominant_pattern(one)",
    }, 1, {**env, "one": ["io"]}, number=number, repeat=repeat)
