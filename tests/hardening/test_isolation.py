"""Every native module in sub-interpreters that have their own GIL, side by
side with the main interpreter and with each other, sharing no state."""

import threading

import pytest

import velmora

# A short workout per module: import it, use its main paths, and change its
# module-level state so that a leak of that state into another interpreter
# would show.
WORKOUT = {
    "velmora.memory.slabkit": """
        from velmora.memory import slabkit as m
        assert m.fast_align_size(13, 8) == 16 and m.fast_get_bucket_size(2**70 + 1) == 2**70 + 8
        a = m.FastBucketAllocator(); assert a.add_to_bucket(64, 64) and a.find_best_fit_bucket(64, 64) == 64
        h = m.FastSlabHeaderOps(3, 32); h.unpack_header(h.pack_header())
        s = m.FastStatsCollector(); s.py_record_allocation(8, 1, True); assert s.get_stats()["total_allocations"] == 1
        m.operator = None  # only this interpreter's module sees it
    """,
    "velmora.memory.syncore": """
        from velmora.memory import syncore as m
        c = m.AtomicCounter(1); assert c.increment() == 2 and m.AtomicCounterWrapper(7).load() == 7
        p = m.AtomicPointer(); p.store(c); assert p.load() is c and p.get_version() == 1
        st = m.LockFreeStack(); st.push(1); assert st.pop() == 1
        stats = m.LockFreeStatistics(); stats.record_allocation(64); assert stats.get_snapshot()["total_allocations"] == 1
        t = m.PerformanceTimer(); t.start(); assert t.elapsed_ns() >= 0
        del m.threading
    """,
    "velmora.memory.fitindex": """
        from velmora.memory import fitindex as m
        from velmora.memory.blockrec import Blockrec
        t = m.FastRedBlackTree()
        for s in range(1, 200):
            t.insert(s, Blockrec(s, s))
        assert t.remove_ge(150) == (150, Blockrec(150, 150)) and len(t) == 198
        assert m.ATOMIC_AVAILABLE
        m.AtomicCounter = None
    """,
    "velmora.jit.tierwise": """
        from velmora.jit import tierwise as m
        from velmora.jit.statvault import Statvault
        store = Statvault()
        for _ in range(100):
            store.record_call("f")
        p = m.get_tierwise(); assert p.should_compile("f", store)
        store.record_compile("f", 3.0); p.update("f", store); assert p.get_threshold("f") == 91
        assert m.get_tierwise() is p
    """,
    "velmora.gpu.devplan": """
        from velmora.gpu import devplan as m
        assert m.calculate_safe_limit(1000, 0.2) == 800
        assert m.compute_chunk_shapes((10, 4), 8, 96) == [(3, 4), (3, 4), (3, 4), (1, 4)]
        assert m.decide_allocation_strategy(500, 1000, 0.2, False)[0] == m.GPU_DIRECT
        m.GPU_DIRECT = 99
    """,
    "velmora.native.hostprobe": """
        from velmora.native import hostprobe as m
        caps = m.detect_capabilities()
        assert caps["detector"] == "native" and caps["physical_cores"] >= 1
        m.detect_numa_nodes = None
    """,
    "velmora.plugins.analyzer.jobscore": """
        from velmora.plugins.analyzer import jobscore as m
        assert m.quick_framework_score("np.array(np.zeros(3))", "numpy") > 0
        assert m.score_indicators("for i in range(10): x += i", "loop")[0] >= 1
        assert m.determine_workload_pattern(*([0.0] * 8), 3, 0, *([0.5] * 6), False) == 4
    """,
    "velmora.plugins.analyzer.tunegate": """
        from velmora.plugins.analyzer import tunegate as m
        hist = [(t, 100.0 + t) for t in range(10)]
        assert m.calculate_performance_trend(hist, 0.0) > 0
        assert m.detect_dominant_pattern(["a", "b", "b"]) == "b"
    """,
    "velmora.monitoring.tallyhub": """
        from velmora.monitoring import tallyhub as m
        agg = m.create_aggregator(4)
        for v in (1.0, 2.0, 3.0):
            agg.update(1, v)
        assert agg.get_stats(1)["mean"] == 2.0
        m.operator = None
    """,
}


def test_every_module_has_a_workout():
    assert sorted(WORKOUT) == sorted(velmora.NATIVE_MODULES)


@pytest.mark.parametrize("name", velmora.NATIVE_MODULES)
def test_module_works_in_isolated_interpreter(isolated, name):
    isolated(WORKOUT[name])


def test_all_modules_side_by_side_with_main_interpreter(isolated):
    """Nine sub-interpreters run at once on their own threads (each with its own
    GIL) while the main interpreter uses the same modules; the changes each
    one makes to its module state stay inside it."""
    import importlib

    mains = {name: importlib.import_module(name) for name in velmora.NATIVE_MODULES}
    errors = []

    def run(code):
        try:
            for _ in range(3):
                isolated(code)
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(WORKOUT[name],)) for name in velmora.NATIVE_MODULES]
    for t in threads:
        t.start()
    from velmora.memory import slabkit, syncore

    counter = syncore.AtomicCounter()
    for _ in range(2000):
        assert slabkit.fast_align_size(slabkit.fast_get_bucket_size(13), 8) == 16
        counter.increment()
    for t in threads:
        t.join()
    assert not errors, errors[0]
    assert counter.load() == 2000
    # Nothing the sub-interpreters did reached the main interpreter's modules.
    import operator

    assert mains["velmora.memory.slabkit"].operator is operator
    assert mains["velmora.monitoring.tallyhub"].operator is operator
    assert hasattr(mains["velmora.memory.syncore"], "threading")
    assert mains["velmora.memory.fitindex"].AtomicCounter is syncore.AtomicCounter
    assert mains["velmora.gpu.devplan"].GPU_DIRECT == 0
    assert callable(mains["velmora.native.hostprobe"].detect_numa_nodes)


@pytest.mark.parametrize("name", velmora.NATIVE_MODULES)
def test_used_module_instance_is_collected(name):
    """A second instance of the module, put through its workout and dropped,
    is freed with its state: nothing the module keeps in its state (the shared
    policy, types, cached objects) holds it alive through a reference the
    collector cannot see. Otherwise every sub-interpreter that used it would
    leak it."""
    import gc
    import importlib.util
    import sys
    import textwrap
    import weakref

    # The real module and the package modules a workout uses are loaded first,
    # so that none of them binds to the private instance while it stands in.
    importlib.import_module(name)
    for helper in ("velmora.jit.statvault", "velmora.memory.blockrec", "velmora.gpu.accelreg"):
        importlib.import_module(helper)
    module_spec = importlib.util.find_spec(name)
    mod = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(mod)
    parent_name, _, child = name.rpartition(".")
    parent = sys.modules[parent_name]
    original = sys.modules[name]
    sys.modules[name] = mod
    setattr(parent, child, mod)
    try:
        exec(textwrap.dedent(WORKOUT[name]), {})
    finally:
        sys.modules[name] = original
        setattr(parent, child, original)
    ref = weakref.ref(mod)
    del mod
    gc.collect()
    assert ref() is None
