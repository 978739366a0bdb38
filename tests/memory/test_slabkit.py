"""velmora.memory.slabkit: size arithmetic, bucket allocator, slab header, stats collector."""

import ctypes
import logging
import pickle
import subprocess
import sys
import threading

import pytest
from hypothesis import given, strategies as st

from tests.capsules import capsule_address
from tests.models import slabkit as model
from velmora.memory import slabkit
from velmora.memory.slabkit import (
    FastBucketAllocator,
    FastSlabHeaderOps,
    FastStatsCollector,
    fast_align_size,
    fast_bitmap_operations,
    fast_can_fit_aligned,
    fast_get_bucket_size,
)

I64 = 2**63 - 1
big_ints = st.one_of(st.integers(-(2**70), 2**70), st.integers(0, 2**64), st.integers(-64, 5000))


class Idx:
    """An object with only an __index__ conversion."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


# ---------------------------------------------------------------------------
# Module frame


def test_module_attributes_in_order():
    names = [n for n in vars(slabkit) if not n.startswith("__") or n == "__build_token__"]
    assert names[:13] == [
        "FastSlabHeaderOps", "FastBucketAllocator", "FastStatsCollector", "threading", "logging", "operator",
        "logger", "_SLAB_HEADER_FORMAT", "fast_align_size", "fast_get_bucket_size", "fast_bitmap_operations",
        "fast_can_fit_aligned", "__build_token__",
    ]
    assert slabkit.__build_token__ == "m6-get-bucket-size-int64-safe-2026-06-18"
    assert slabkit._SLAB_HEADER_FORMAT == "<BBLHQ"
    assert slabkit.logger is logging.getLogger("velmora.memory.slabkit")


def test_load_line_logged_at_info():
    code = ("import logging; logging.basicConfig(level=logging.INFO, format='%(name)s %(levelname)s %(message)s');"
            "import velmora.memory.slabkit")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stderr
    assert out.startswith("velmora.memory.slabkit INFO ")
    assert "1.8-3" in out and out.count("\n") == 1


def test_works_in_isolated_subinterpreter(isolated):
    isolated("""
        from velmora.memory import slabkit
        assert slabkit.fast_align_size(13, 8) == 16
        a = slabkit.FastBucketAllocator()
        assert a.add_to_bucket(64, 64) and a.remove_from_bucket(64) == 64
        h = slabkit.FastSlabHeaderOps(3, 32)
        assert h.pack_header().hex() == "030000000000e812ffffffff00000000"
        s = slabkit.FastStatsCollector()
        s.py_record_allocation(8, 0, True)
        assert s.get_stats()["bucketed_allocation_ratio"] == "100.0%"
    """)


@pytest.mark.parametrize("obj", [
    FastBucketAllocator(), FastSlabHeaderOps(0, 8), FastStatsCollector(),
], ids=type)
def test_instances_refuse_pickling(obj):
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        pickle.dumps(obj)
    with pytest.raises(TypeError, match="non-trivial __cinit__"):
        obj.__setstate__({})


# ---------------------------------------------------------------------------
# Size functions


@pytest.mark.parametrize("call, expected", [
    ((fast_align_size, 0, 8), 0),
    ((fast_align_size, 1, 8), 8),
    ((fast_align_size, 2**62 + 1, 2**62), 2**63),
    ((fast_align_size, -9, 8), -8),
    ((fast_align_size, 5, 2**64), 2**64),
    ((fast_get_bucket_size, 13), 16),
    ((fast_get_bucket_size, 0), 0),
    ((fast_get_bucket_size, I64, 8), 2**63),
    ((fast_get_bucket_size, 10, -4), 8),
    ((fast_can_fit_aligned, 0, 16, 16, 8), False),
    ((fast_can_fit_aligned, 0, 17, 16, 8), True),
    ((fast_can_fit_aligned, 3, 20, 8, 8), True),
    ((fast_can_fit_aligned, 2**63, 100, 1, 8), True),
    ((fast_can_fit_aligned, 0, 16, 8, 0), True),  # alignment not validated
])
def test_size_function_values(call, expected):
    fn, *args = call
    result = fn(*args)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("alignment", [0, 3, -8, 2**64 + 2, -(2**64)])
def test_align_rejects_non_power_of_two(alignment):
    with pytest.raises(ValueError, match="^Alignment must be a power of 2$"):
        fast_align_size(16, alignment)


def test_size_function_errors():
    with pytest.raises(ZeroDivisionError):
        fast_get_bucket_size(5, 0)
    with pytest.raises(TypeError):
        fast_align_size(1.0, 8)
    with pytest.raises(TypeError):
        fast_can_fit_aligned(0, 1, 2, "8")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'alignment'"):
        fast_align_size(1)
    with pytest.raises(TypeError, match="got multiple values for argument 'size'"):
        fast_get_bucket_size(1, size=2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'stepp'"):
        fast_get_bucket_size(1, stepp=2)
    assert fast_get_bucket_size(step=16, size=17) == 32


@given(st.one_of(st.integers(-(2**66), 2**66), st.integers(-20, 20)), st.integers(0, 70))
def test_align_equals_exact_formula(size, shift):
    a = 1 << shift
    assert fast_align_size(size, a) == (size + a - 1) & ~(a - 1)


@given(big_ints, big_ints.filter(lambda s: s != 0))
def test_bucket_size_equals_exact_formula(size, step):
    assert fast_get_bucket_size(size, step) == ((size + step - 1) // step) * step


@given(big_ints, st.one_of(st.none(), st.integers(0, 66).map(lambda k: 1 << k)))
def test_bucket_size_power_of_two_steps_equal_exact_formula(size, step):
    # The default step and every power of two round by masking rather than dividing.
    s = 8 if step is None else step
    result = fast_get_bucket_size(size) if step is None else fast_get_bucket_size(size, step)
    assert type(result) is int and result == ((size + s - 1) // s) * s


@given(big_ints, big_ints, big_ints, big_ints)
def test_can_fit_equals_exact_formula(bo, bs, asz, al):
    aligned = (bo + al - 1) & ~(al - 1)
    assert fast_can_fit_aligned(bo, bs, asz, al) is (aligned + asz < bo + bs)


def test_index_objects_go_through_module_operator(monkeypatch):
    assert fast_align_size(Idx(13), Idx(8)) == 16
    seen = []

    class FakeOperator:
        @staticmethod
        def index(v):
            seen.append(v)
            return 100

    monkeypatch.setattr(slabkit, "operator", FakeOperator)
    obj = Idx(1)
    assert fast_get_bucket_size(obj, 8) == 104  # 100 rounded up
    assert seen == [obj]
    assert fast_align_size(13, 8) == 16  # exact ints need no conversion
    assert seen == [obj]
    monkeypatch.delattr(slabkit, "operator")
    with pytest.raises(NameError, match="name 'operator' is not defined"):
        fast_align_size(Idx(1), 8)


# ---------------------------------------------------------------------------
# Bitmap operations


@pytest.mark.parametrize("args, expected", [
    ((0, 3, "set"), 8),
    ((8, 3, "is_set"), True),
    ((8, 4, "is_set"), False),
    ((8, 64, "is_set"), False),
    ((8, 64, "set"), 8),
    ((8, 99, "clear"), 8),
    ((2**64 - 1, 63, "clear"), 2**63 - 1),
    ((0, 63, "set"), 2**63),
    ((0, 0, "find_first"), -1),
    ((0b101000, 0, "find_first"), 3),
    ((2**63, -5, "find_first"), 63),  # index ignored
])
def test_bitmap_operations(args, expected):
    result = fast_bitmap_operations(*args)
    assert result == expected and type(result) is type(expected)


@given(st.integers(0, 2**64 - 1))
def test_find_first_is_lowest_set_bit(bitmap):
    expected = (bitmap & -bitmap).bit_length() - 1
    assert fast_bitmap_operations(bitmap, 0, "find_first") == expected


@pytest.mark.parametrize("args, exc, message", [
    ((0, 0, "toggle"), ValueError, "^Unknown operation: toggle$"),
    ((0, 0, None), ValueError, "^Unknown operation: None$"),
    ((0, 0, b"set"), TypeError, r"^Argument 'operation' has incorrect type \(expected str, got bytes\)$"),
    ((-1, 0, "set"), OverflowError, "^can't convert negative value to uint64_t$"),
    ((2**64, 0, "set"), OverflowError, "too large"),
    ((0, 2**31, "set"), OverflowError, "^value too large to convert to int$"),
    ((0, -(2**31) - 1, "set"), OverflowError, "^value too large to convert to int$"),
    ((0, "3", "set"), TypeError, "^an integer is required$"),
    ((0, -1, "set"), ValueError, "index must not be negative"),
    ((0, -1, "is_set"), ValueError, "index must not be negative"),
])
def test_bitmap_operation_errors(args, exc, message):
    with pytest.raises(exc, match=message):
        fast_bitmap_operations(*args)


# ---------------------------------------------------------------------------
# Bucket allocator


def test_default_classes_are_multiples_of_eight_up_to_4096():
    a = FastBucketAllocator()
    filed = [size for size in range(0, 4200) if a.add_to_bucket(size, size)]
    assert filed == list(range(8, 4097, 8))


def test_off_grid_second_range():
    # Classes 258, 266, ... exist but no size rounds to them, so nothing above
    # 248 is ever filed.
    a = FastBucketAllocator(8, 250)
    assert a.add_to_bucket(0, 248)
    assert [a.add_to_bucket(0, s) for s in (256, 258, 264)] == [False] * 3


def test_file_and_take_back():
    a = FastBucketAllocator()
    assert a.add_to_bucket(1000, 24) is True
    assert a.remove_from_bucket(20) == 1000
    assert a.remove_from_bucket(20) is None
    assert [a.add_to_bucket(0, s) for s in (20, 5000, 0, -8)] == [False] * 4
    a.add_to_bucket(100, 64)
    a.add_to_bucket(200, 64)
    assert [a.remove_from_bucket(64), a.remove_from_bucket(64)] == [200, 100]
    assert a.add_to_bucket(2**40, 4096) and a.remove_from_bucket(4096) == 2**40
    assert a.remove_from_bucket(0) is None and a.remove_from_bucket(5000) is None


def test_best_fit_alignment():
    a = FastBucketAllocator()
    a.add_to_bucket(8, 24)
    assert a.find_best_fit_bucket(24, 16) is None
    assert a.find_best_fit_bucket(24, 8) == 8  # ends exactly at the block end
    a.add_to_bucket(8, 24)
    a.add_to_bucket(0, 32)
    assert a.find_best_fit_bucket(24, 16) == 0
    assert a.remove_from_bucket(24) == 8  # the unfit offset stayed filed


def test_best_fit_scans_larger_classes_in_ascending_order():
    a = FastBucketAllocator()
    for off, size in ((4096, 512), (8192, 128), (12288, 64)):
        a.add_to_bucket(off, size)
    assert a.find_best_fit_bucket(40, 8) == 12288
    assert a.find_best_fit_bucket(40, 8) == 8192
    assert a.find_best_fit_bucket(40, 8) == 4096
    assert a.find_best_fit_bucket(40, 8) is None


def test_best_fit_near_the_top_of_the_range_does_not_fit():
    a = FastBucketAllocator()
    top = I64 - 16  # the block ends exactly at the top of the range
    assert a.add_to_bucket(top, 16) and a.add_to_bucket(top + 1, 16)
    assert a.find_best_fit_bucket(16, 2**62) is None  # aligned start would leave the range
    assert a.find_best_fit_bucket(16, 1) is None  # its end would leave the range
    assert a.remove_from_bucket(16) == top + 1
    assert a.find_best_fit_bucket(16, 1) == top


@pytest.mark.parametrize("args, exc", [
    ((0,), ValueError),
    ((-8,), ValueError),
    ((2**63,), OverflowError),
    (("8",), TypeError),
])
def test_constructor_errors(args, exc):
    with pytest.raises(exc):
        FastBucketAllocator(*args)


def test_method_conversion_errors_change_nothing():
    a = FastBucketAllocator()
    a.add_to_bucket(8, 8)
    with pytest.raises(OverflowError):
        a.add_to_bucket(2**63, 8)
    with pytest.raises(TypeError, match="an integer is required"):
        a.remove_from_bucket("8")
    assert a.remove_from_bucket(8) == 8


def test_init_buckets_is_reached_by_normal_lookup():
    calls = []

    class Counting(FastBucketAllocator):
        def _init_buckets(self):
            calls.append(self)
            super()._init_buckets()

    a = Counting(16, 32, 64)
    assert calls == [a]
    assert a.add_to_bucket(0, 48)
    a._init_buckets()  # a fresh list per class: the filed offset is gone
    assert a.remove_from_bucket(48) is None


def test_threads_never_hand_out_an_offset_twice():
    a = FastBucketAllocator()
    per_thread, threads = 2000, 4
    taken = [[] for _ in range(threads)]

    def work(k):
        for i in range(per_thread):
            off = (k * per_thread + i) * 64
            a.add_to_bucket(off, 64)
            got = a.remove_from_bucket(64) if i % 2 else a.find_best_fit_bucket(64, 64)
            if got is not None:
                taken[k].append(got)

    ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    while (off := a.remove_from_bucket(64)) is not None:
        taken[0].append(off)
    everything = [o for lst in taken for o in lst]
    assert sorted(everything) == [i * 64 for i in range(threads * per_thread)]


# ---------------------------------------------------------------------------
# Slab header


def header_fields(data):
    import struct

    return struct.unpack("<BBLHQ", data)


@pytest.mark.parametrize("args, expected", [
    ((3, 32), "03 00 00 00 00 00 e8 12 ff ff ff ff 00 00 00 00"),
    ((0, 0), "00 00 00 00 00 00 ab 01 00 00 00 00 00 00 00 00"),
    ((0, 64), "00 00 00 00 00 00 " + "%02x %02x" % (0, 0) + " ff ff ff ff ff ff ff ff"),
    ((0x1FF, 1), "ff 00 00 00 00 00"),
])
def test_new_header_packs(args, expected):
    packed = FastSlabHeaderOps(*args).pack_header()
    assert len(packed) == 16
    if args == (0, 64):
        assert packed[8:] == b"\xff" * 8 and packed[:6] == bytes(6)
    else:
        assert packed.hex(" ").startswith(expected)


def test_crc_is_modbus():
    assert model.crc16_modbus(b"123456789") == 0x4B37  # the catalogue's check value for CRC-16/MODBUS
    # "123456789" does not fit a header, so the native checksum is checked through known headers.
    assert header_fields(FastSlabHeaderOps(0, 0).pack_header())[3] == 0x01AB
    assert header_fields(FastSlabHeaderOps(3, 32).pack_header())[3] == 0x12E8
    for args in ((0, 0), (3, 32), (0x1FF, 64), (7, 13)):
        packed = FastSlabHeaderOps(*args).pack_header()
        sci, flags, epoch, _, bitmap = header_fields(packed)
        assert packed == model.header_bytes(sci, flags, epoch, bitmap)


def test_allocate_and_free_cycle():
    h = FastSlabHeaderOps(1, 8)
    assert h.py_find_free_object() == 0
    h.py_allocate_object_at(0)
    assert h.py_find_free_object() == 1 and h.py_is_object_free(0) is False
    _, flags, epoch, _, bitmap = header_fields(h.pack_header())
    assert (flags & 0x10, epoch, bitmap) == (0x10, 1, 0xFE)
    h.py_deallocate_object_at(0)
    _, flags, epoch, _, bitmap = header_fields(h.pack_header())
    assert (flags & 0x10, epoch, bitmap) == (0, 2, 0xFF)


def test_indexes_beyond_the_bitmap():
    h = FastSlabHeaderOps(1, 8)
    h.py_allocate_object_at(64)
    _, flags, epoch, _, bitmap = header_fields(h.pack_header())
    assert (flags, epoch, bitmap) == (0x10, 1, 0xFF) and h.py_is_object_free(64) is False
    h = FastSlabHeaderOps(1, 8)
    h.py_deallocate_object_at(10)
    for i in range(8):
        h.py_allocate_object_at(i)
    assert h.py_find_free_object() == 10
    for i in range(8):
        h.py_deallocate_object_at(i)
    assert header_fields(h.pack_header())[1] & 0x10  # bit 10 keeps the slab marked in use


def test_epoch_wraps():
    h = FastSlabHeaderOps(1, 8)
    h.unpack_header(model.header_bytes(1, 0, 2**32 - 1, 0xFF))
    h.py_allocate_object_at(0)
    assert header_fields(h.pack_header())[2] == 0


@given(st.integers(0, 255), st.integers(0, 0x7F), st.integers(0, 2**32 - 1), st.integers(0, 2**64 - 1),
       st.integers(0, 15), st.integers(1, 255))
def test_round_trip_and_single_byte_corruption(sci, flags, epoch, bitmap, pos, xor):
    good = model.header_bytes(sci, flags, epoch, bitmap)
    h = FastSlabHeaderOps(0, 0)
    h.unpack_header(good)
    assert h.pack_header() == good  # no mismatch flag, fields restored
    bad = bytearray(good)
    bad[pos] ^= xor
    h2 = FastSlabHeaderOps(0, 0)
    logging.disable(logging.WARNING)
    try:
        h2.unpack_header(bytes(bad))
    finally:
        logging.disable(logging.NOTSET)
    assert header_fields(h2.pack_header())[1] & 0x80


def test_mismatch_logs_one_warning(caplog):
    good = FastSlabHeaderOps(3, 32).pack_header()
    bad = bytearray(good)
    bad[6] ^= 0xFF
    h = FastSlabHeaderOps(0, 0)
    with caplog.at_level(logging.WARNING, logger="velmora.memory.slabkit"):
        h.unpack_header(bytes(bad))
        h.unpack_header(good)  # a good header clears nothing but logs nothing
    assert [r.getMessage() for r in caplog.records] == ["Header corruption detected: stored=1217, computed=12e8"]


@pytest.mark.parametrize("data, exc, message", [
    (bytes(15), ValueError, "^Header data must be 16 bytes, got 15$"),
    (bytes(17), ValueError, "^Header data must be 16 bytes, got 17$"),
    (None, TypeError, r"^object of type 'NoneType' has no len\(\)$"),
    (bytearray(16), TypeError, r"^Argument 'data' has incorrect type \(expected bytes, got bytearray\)$"),
    ("x" * 16, TypeError, r"expected bytes, got str"),
])
def test_unpack_errors(data, exc, message):
    with pytest.raises(exc, match=message):
        FastSlabHeaderOps(0, 8).unpack_header(data)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: FastSlabHeaderOps(2**31, 8), OverflowError, "^value too large to convert to int32_t$"),
    (lambda: FastSlabHeaderOps(0, -1), ValueError, "objects_per_slab must not be negative"),
    (lambda: FastSlabHeaderOps(0, 8).py_is_object_free(2**31), OverflowError, "^value too large to convert to int$"),
    (lambda: FastSlabHeaderOps(0, 8).py_allocate_object_at(-1), ValueError, "object_index must not be negative"),
    (lambda: FastSlabHeaderOps(0, 8).py_deallocate_object_at(-3), ValueError, "object_index must not be negative"),
    (lambda: FastSlabHeaderOps(0, 8).py_is_object_free(-1), ValueError, "object_index must not be negative"),
    (lambda: FastSlabHeaderOps(0), TypeError, "missing 1 required positional argument: 'objects_per_slab'"),
])
def test_header_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


# ---------------------------------------------------------------------------
# Stats collector


def test_new_collector_is_zero():
    assert FastStatsCollector().get_stats() == {
        "total_allocations": 0, "total_deallocations": 0, "bucketed_allocations": 0,
        "fallback_allocations": 0, "bucketed_allocation_ratio": "0.0%", "alignment_padding_bytes": 0,
    }
    assert list(FastStatsCollector().get_stats()) == [
        "total_allocations", "total_deallocations", "bucketed_allocations", "fallback_allocations",
        "bucketed_allocation_ratio", "alignment_padding_bytes",
    ]


@pytest.mark.parametrize("bucketed, total, ratio", [(3, 4, "75.0%"), (1, 3, "33.3%"), (2, 3, "66.7%"),
                                                    (1, 16, "6.2%"), (3, 16, "18.8%"), (1, 8, "12.5%"),
                                                    (0, 5, "0.0%")])
def test_ratio_text(bucketed, total, ratio):
    s = FastStatsCollector()
    for i in range(total):
        s.py_record_allocation(64, 0, i < bucketed)
    stats = s.get_stats()
    assert stats["bucketed_allocation_ratio"] == ratio
    assert stats["bucketed_allocations"] + stats["fallback_allocations"] == stats["total_allocations"] == total


def test_counting_rules_and_errors():
    s = FastStatsCollector()
    s.py_record_allocation(2**40, 8, True)
    s.py_record_allocation(size=1, padding=-3, is_bucketed=0)
    s.py_record_deallocation()
    s.py_record_deallocation()
    s.py_record_deallocation()
    before = s.get_stats()
    assert before["alignment_padding_bytes"] == 5 and before["total_deallocations"] == 3

    class BadBool:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(OverflowError):
        s.py_record_allocation(2**63, 0, True)
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        s.py_record_allocation(1, 2**31, True)
    with pytest.raises(RuntimeError, match="no truth"):
        s.py_record_allocation(1, 0, BadBool())
    assert s.get_stats() == before
    s.py_record_allocation(1, -10, True)
    assert s.get_stats()["alignment_padding_bytes"] == 2**64 - 5  # wraps modulo 2**64
    s.reset_stats()
    assert s.get_stats() == FastStatsCollector().get_stats()


def test_stats_exact_under_threads():
    s = FastStatsCollector()

    def work():
        for i in range(5000):
            s.py_record_allocation(64, 1, i % 2)
            s.py_record_deallocation()

    ts = [threading.Thread(target=work) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    stats = s.get_stats()
    assert stats["total_allocations"] == stats["total_deallocations"] == 20000
    assert stats["bucketed_allocations"] == 10000 and stats["alignment_padding_bytes"] == 20000


# ---------------------------------------------------------------------------
# Reference leaks


def test_no_reference_leaks(blocks_growth):
    a = FastBucketAllocator()
    s = FastStatsCollector()
    h = FastSlabHeaderOps(1, 8)
    packed = h.pack_header()

    def calls():
        a.add_to_bucket(10**6, 512)
        a.find_best_fit_bucket(500, 64)
        a.add_to_bucket(10**6, 512)
        a.remove_from_bucket(512)
        a.find_best_fit_bucket(5000, 8)
        s.py_record_allocation(512, 7, True)
        s.get_stats()
        h.unpack_header(packed)
        h.pack_header()
        fast_align_size(2**64 + 1, 2**65)
        try:
            fast_bitmap_operations(1, 1, "bogus")
        except ValueError:
            pass
        try:
            s.py_record_allocation(1, 2**40, True)
        except OverflowError:
            pass

    assert blocks_growth(calls) < 200  # a leak per call would show 10000
    assert blocks_growth(FastBucketAllocator, calls=200) < 500  # one block per call would show 1000


# ---------------------------------------------------------------------------
# Native operation tables


class BucketOps(ctypes.Structure):
    _fields_ = [("get_bucket_size_fast", ctypes.PYFUNCTYPE(ctypes.c_int64, ctypes.py_object, ctypes.c_int64))]


class HeaderOps(ctypes.Structure):
    _fields_ = [
        ("is_object_free", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int32)),
        ("allocate_object", ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.c_int32)),
        ("deallocate_object", ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.c_int32)),
        ("find_free_object", ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.py_object)),
        ("compute_checksum", ctypes.PYFUNCTYPE(ctypes.c_uint16, ctypes.py_object)),
    ]


class StatsOps(ctypes.Structure):
    _fields_ = [
        ("record_allocation", ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.c_int64, ctypes.c_int32, ctypes.c_int)),
        ("record_deallocation", ctypes.PYFUNCTYPE(None, ctypes.py_object)),
    ]


class SlabkitAPI(ctypes.Structure):
    _fields_ = [
        ("abi_version", ctypes.c_uint),
        ("FastBucketAllocator_Type", ctypes.py_object),
        ("FastBucketAllocator_ops", ctypes.POINTER(BucketOps)),
        ("FastSlabHeaderOps_Type", ctypes.py_object),
        ("FastSlabHeaderOps_ops", ctypes.POINTER(HeaderOps)),
        ("FastStatsCollector_Type", ctypes.py_object),
        ("FastStatsCollector_ops", ctypes.POINTER(StatsOps)),
    ]


def test_native_operation_tables():
    api = SlabkitAPI.from_address(capsule_address(slabkit))
    assert api.abi_version == 1
    assert api.FastBucketAllocator_Type is FastBucketAllocator
    assert api.FastSlabHeaderOps_Type is FastSlabHeaderOps
    assert api.FastStatsCollector_Type is FastStatsCollector

    a = FastBucketAllocator()
    size_class = api.FastBucketAllocator_ops.contents.get_bucket_size_fast
    assert [size_class(a, s) for s in (13, 0, -14, 256, 4096, 4097)] == [16, 0, 0, 256, 4096, -1]

    ops = api.FastSlabHeaderOps_ops.contents
    h = FastSlabHeaderOps(3, 32)
    assert ops.compute_checksum(h) == 0x12E8
    ops.allocate_object(h, 0)
    assert ops.is_object_free(h, 0) == 0 and ops.find_free_object(h) == 1 and h.py_find_free_object() == 1
    ops.deallocate_object(h, 0)
    assert ops.is_object_free(h, 0) == 1 and ops.is_object_free(h, -1) == 0

    sops = api.FastStatsCollector_ops.contents
    s = FastStatsCollector()
    sops.record_allocation(s, 64, -2, 1)
    sops.record_deallocation(s)
    stats = s.get_stats()
    assert (stats["total_allocations"], stats["bucketed_allocations"], stats["total_deallocations"]) == (1, 1, 1)
    assert stats["alignment_padding_bytes"] == 2**64 - 2
