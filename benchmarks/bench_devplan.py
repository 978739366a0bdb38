"""Benchmarks of velmora.gpu.devplan against the same rules in plain Python."""

from __future__ import annotations

from harness import Case


def _env():
    from tests.models import devplan as pure_devplan
    from velmora.gpu import devplan

    return {"n": devplan, "p": pure_devplan, "OOM_MSG": "CUDA out of memory. Tried to allocate 2.00 GiB",
            "PLAIN_MSG": "index 3 is out of bounds for axis 0 with size 3",
            # Bound names, called the way the floor (a bare builtin) is called.
            "is_chunkable_operation": devplan.is_chunkable_operation,
            "pure_is_chunkable_operation": pure_devplan.is_chunkable_operation}


def _row(name, call, arity, floor=2.0, speedup=5.0, **kw):
    return Case(name, "n." + call, "p." + call, arity, _env, max_floor_ratio=floor, min_speedup=speedup, **kw)


CASES = [
    _row("estimate_allocation_bytes 2-d x1.5", "estimate_allocation_bytes((1024, 1024), 4, 1.5)", 3),
    _row("calculate_safe_limit", "calculate_safe_limit(1000000, 0.2)", 2),
    _row("decide_allocation_strategy direct", "decide_allocation_strategy(500, 1000, 0.2, False)", 4),
    _row("decide_allocation_strategy chunked", "decide_allocation_strategy(2000, 1000, 0.2, True)", 4),
    _row("calculate_optimal_chunks", "calculate_optimal_chunks(10000, 1000, 0.2)", 3),
    _row("is_oom_error match", "is_oom_error(OOM_MSG, 'RuntimeError')", 2),
    _row("is_oom_error no match", "is_oom_error(PLAIN_MSG, 'IndexError')", 2),
    _row("is_chunkable_operation", "is_chunkable_operation('zeros')", 1),
    Case("  the same, called by name like the floor", "is_chunkable_operation('zeros')",
         "pure_is_chunkable_operation('zeros')", 1, _env, max_floor_ratio=1.3),
    _row("score_gpu_suitability", "score_gpu_suitability(640, 'matmul', 1000, 0.2)", 4),
    _row("calculate_memory_pressure", "calculate_memory_pressure(50, 200)", 2),
    _row("recommend_headroom", "recommend_headroom(0.7)", 1),
    _row("compute_chunk_shapes 4 chunks", "compute_chunk_shapes((10, 4), 8, 96)", 3, floor=None),
    # Plain Python builds this list by repetition of one tuple, which is hard to beat.
    _row("compute_chunk_shapes 10,000 chunks", "compute_chunk_shapes((10000, 64), 8, 512)", None,
         floor=None, speedup=1.5),
]
