"""Counter aggregator: the per-sample update and the statistics read-out."""

from __future__ import annotations

from harness import Case, time_stmt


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
    Case("CounterAggregator.get_all_stats() 1,000 counters", "agg.get_all_stats()", "pure.get_all_stats()",
         env=_env_all, min_speedup=5),
]


def extra(quick: bool = False) -> None:
    """The result alone: the dict (and the list of pairs) the read-outs return,
    built by the interpreter's own dict display from values at hand. Any
    implementation builds the same objects, so the plain-Python time over this
    one bounds the speed-up a native read-out can reach."""
    env = {**_env_all(), "c": 300, "d": 0, "m": 1.5, "v": 0.25, "s": 0.5, "lo": 1.0, "hi": 2.5}
    literal = '{"count": c, "dropped": d, "mean": m + 0.0, "variance": v + 0.0, "std": s + 0.0, ' \
              '"min": lo + 0.0, "max": hi + 0.0}'
    number, repeat = (2000, 3) if quick else (20000, 7)
    one = time_stmt(literal, env, number=number, repeat=repeat)
    native = time_stmt("agg.get_stats(7)", env, number=number, repeat=repeat)
    python = time_stmt("pure.get_stats(7)", env, number=number, repeat=repeat)
    print(f"get_stats: its dict alone {one:.1f} ns (so at most {python / one:.2f}x); native {native:.1f} ns, "
          f"plain Python {python:.1f} ns")
    number = 20 if quick else 100
    every = time_stmt(f"[(i, {literal}) for i in ids]", {**env, "ids": range(1000)}, number=number, repeat=repeat)
    native = time_stmt("agg.get_all_stats()", env, number=number, repeat=repeat)
    python = time_stmt("pure.get_all_stats()", env, number=number, repeat=repeat)
    print(f"get_all_stats: its list of 1,000 (id, dict) pairs alone {every / 1e3:.1f} us (so at most "
          f"{python / every:.2f}x); native {native / 1e3:.1f} us, plain Python {python / 1e3:.1f} us")
