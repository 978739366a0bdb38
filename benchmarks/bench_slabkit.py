"""velmora.memory.slabkit against plain Python and the C-call floor."""

from harness import Case

from tests.models import slabkit as pure
from velmora.memory import slabkit as native


def env():
    h = native.FastSlabHeaderOps(3, 32)
    ph = pure.SlabHeader(3, 32)
    stats, pstats = native.FastStatsCollector(), pure.StatsCollector()
    for i in range(3):  # a ratio with a fraction to format: 2 of 3 bucketed
        stats.py_record_allocation(64, 8, i < 2)
        pstats.py_record_allocation(64, 8, i < 2)
    return {
        "native": native, "pure": pure,
        "alloc": native.FastBucketAllocator(), "palloc": pure.BucketAllocator(),
        "stats": stats, "pstats": pstats,
        "hdr": h, "phdr": ph, "packed": h.pack_header(),
        # Bound names, called the way the floor (a bare builtin) is called.
        "bucket_size": native.fast_get_bucket_size, "pure_bucket_size": pure.fast_get_bucket_size,
    }


CASES = [
    Case("fast_align_size(1000, 64)", "native.fast_align_size(1000, 64)", "pure.fast_align_size(1000, 64)",
         arity=2, env=env, max_floor_ratio=1.5, min_speedup=5),
    Case("fast_get_bucket_size(1000, 8)", "native.fast_get_bucket_size(1000, 8)",
         "pure.fast_get_bucket_size(1000, 8)", arity=2, env=env, max_floor_ratio=1.5, min_speedup=5),
    Case("fast_get_bucket_size(1000) default step", "native.fast_get_bucket_size(1000)",
         "pure.fast_get_bucket_size(1000)", arity=1, env=env),
    Case("  the same, called by name like the floor", "bucket_size(1000)", "pure_bucket_size(1000)", arity=1,
         env=env, max_floor_ratio=1.3, min_speedup=5),
    Case("fast_can_fit_aligned(100, 4096, 1000, 64)", "native.fast_can_fit_aligned(100, 4096, 1000, 64)",
         "pure.fast_can_fit_aligned(100, 4096, 1000, 64)", arity=4, env=env, max_floor_ratio=1.5, min_speedup=5),
    Case("fast_bitmap_operations(b, 17, 'set')", "native.fast_bitmap_operations(1023, 17, 'set')",
         "pure.fast_bitmap_operations(1023, 17, 'set')", arity=3, env=env, max_floor_ratio=1.5, min_speedup=5),
    Case("add_to_bucket + remove_from_bucket", "alloc.add_to_bucket(4096, 64); alloc.remove_from_bucket(64)",
         "palloc.add_to_bucket(4096, 64); palloc.remove_from_bucket(64)", env=env, min_speedup=3),
    Case("py_record_allocation(64, 8, True)", "stats.py_record_allocation(64, 8, True)",
         "pstats.py_record_allocation(64, 8, True)", arity=3, env=env, min_speedup=3),
    Case("FastStatsCollector.get_stats()", "stats.get_stats()", "pstats.get_stats()", arity=0, env=env,
         min_speedup=4),
    Case("pack_header()", "hdr.pack_header()", "phdr.pack_header()", arity=0, env=env, min_speedup=5),
    Case("unpack_header(data)", "hdr.unpack_header(packed)", "phdr.unpack_header(packed)", arity=1, env=env,
         min_speedup=5),
]
