"""Counter aggregator: the per-sample update and the statistics read-out."""

from __future__ import annotations

from harness import Case, print_result_bound


def _env():
    from tests.models.tallyhub import PureAggregator
    from velmora.monitoring.tallyhub import CounterAggregator

    agg, pure = CounterAggregator(1000), PureAggregator(1000)
    for i in range(100):
        agg.update(7, i * 0.5)
        pure.update(7, i * 0.5)
    return {"agg": agg, "pure": pure}


def _env_all():
    """Every one of the 1,000 counters holding samples."""
    env = _env()
    for i in range(1000):
        for v in (1.0, 2.5, i * 0.25):
            env["agg"].update(i, v)
            env["pure"].update(i, v)
    return env


CASES = [
    Case("CounterAggregator.update(id, float)", "agg.update(5, 7.5)", "pure.update(5, 7.5)", arity=2,
         env=_env, max_floor_ratio=1.5, min_speedup=5),
    Case("CounterAggregator.update(id, int)", "agg.update(5, 7)", "pure.update(5, 7)", arity=2, env=_env),
    Case("CounterAggregator.update(id, nan) dropped", "agg.update(5, nan)", "pure.update(5, nan)", arity=2,
         env=lambda: {**_env(), "nan": float("nan")}),
    Case("CounterAggregator.get_stats(id)", "agg.get_stats(7)", "pure.get_stats(7)", arity=1, env=_env,
         min_speedup=4),
    # Most of an aggregator's counters usually hold no samples: the walk over
    # them is the call's own work, and the one dict is the result.
    Case("CounterAggregator.get_all_stats() 1,000 counters, 1 with samples", "agg.get_all_stats()",
         "pure.get_all_stats()", env=_env, min_speedup=5),
    Case("CounterAggregator.get_all_stats() 1,000 counters", "agg.get_all_stats()", "pure.get_all_stats()",
         env=_env_all, min_speedup=5),
]


def extra(quick: bool = False) -> None:
    """The read-outs' results alone: the dict, and the list of (id, dict)
    pairs, built by the interpreter's own dict display from values at hand."""
    env = {**_env_all(), "c": 300, "d": 0, "m": 1.5, "v": 0.25, "s": 0.5, "lo": 1.0, "hi": 2.5,
           "ids": range(1000)}
    literal = '{"count": c, "dropped": d, "mean": m + 0.0, "variance": v + 0.0, "std": s + 0.0, ' \
              '"min": lo + 0.0, "max": hi + 0.0}'
    repeat = 3 if quick else 7
    print_result_bound("get_stats: its dict", literal, "agg.get_stats(7)", "pure.get_stats(7)", env,
                       2000 if quick else 20000, repeat)
    print_result_bound("get_all_stats: its list of 1,000 (id, dict) pairs", f"[(i, {literal}) for i in ids]",
                       "agg.get_all_stats()", "pure.get_all_stats()", env, 20 if quick else 100, repeat,
                       unit="us", scale=1e3)
