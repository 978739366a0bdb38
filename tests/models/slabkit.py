"""velmora.memory.slabkit in plain Python: the size arithmetic, the bucket
allocator, the stats collector and the slab header with its CRC-16/MODBUS.

The functions and classes under the native names are the plain-Python versions
the benchmarks time. `crc16_modbus` and `header_bytes` are what the tests
expect of a header's checksum: the CRC worked bit by bit, independent of the
table the plain header and the native code use.
"""

import operator
import struct
import threading

# ---------------------------------------------------------------------------
# The checksum, bit by bit


def crc16_modbus(data: bytes) -> int:
    """CRC-16/MODBUS: reflected polynomial 0x8005 (0xA001), initial value
    0xFFFF, no final xor. Its check value, of b"123456789", is 0x4B37."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


HEADER = struct.Struct("<BBLHQ")  # size class, flags, epoch, checksum, bitmap
CHECKED_FIELDS = struct.Struct("<BBLQ")  # what the checksum covers: every field but itself


def header_bytes(size_class_index: int, flags: int, epoch: int, bitmap: int, crc: int | None = None) -> bytes:
    """A packed slab header; its checksum is that of its other fields unless
    `crc` gives one."""
    if crc is None:
        crc = crc16_modbus(CHECKED_FIELDS.pack(size_class_index, flags, epoch, bitmap))
    return HEADER.pack(size_class_index, flags, epoch, crc, bitmap)


# ---------------------------------------------------------------------------
# The plain-Python versions of the fast paths


def fast_align_size(size, alignment):
    s = operator.index(size)
    a = operator.index(alignment)
    if a <= 0 or a & (a - 1):
        raise ValueError("Alignment must be a power of 2")
    return (s + a - 1) & ~(a - 1)


def fast_get_bucket_size(size, step=8):
    s = operator.index(size)
    st = operator.index(step)
    return ((s + st - 1) // st) * st


def fast_can_fit_aligned(block_offset, block_size, alloc_size, alignment):
    bo, bs, asz, al = (operator.index(v) for v in (block_offset, block_size, alloc_size, alignment))
    return ((bo + al - 1) & ~(al - 1)) + asz < bo + bs


def fast_bitmap_operations(bitmap, index, operation):
    bitmap = operator.index(bitmap)
    index = operator.index(index)
    if not 0 <= bitmap <= 0xFFFFFFFFFFFFFFFF or not -(2**31) <= index < 2**31:
        raise OverflowError("bitmap or index out of range")
    if operation is not None and type(operation) is not str:
        raise TypeError("operation must be str")
    if operation == "is_set":
        return index <= 63 and bool(bitmap >> index & 1)
    if operation == "set":
        return bitmap | (1 << index) if index <= 63 else bitmap
    if operation == "clear":
        return bitmap & ~(1 << index) & 0xFFFFFFFFFFFFFFFF if index <= 63 else bitmap
    if operation == "find_first":
        return (bitmap & -bitmap).bit_length() - 1
    raise ValueError(f"Unknown operation: {operation}")


class BucketAllocator:
    def __init__(self, step=8, small=256, medium=4096):
        self.step, self.small, self.medium = step, small, medium
        self.lists = {}
        self.lock = threading.Lock()
        for size in range(step, small + 1, step):
            self.lists[size] = []
        for size in range(small + step, medium + 1, step):
            self.lists[size] = []

    def bucket_size(self, size):
        if size <= self.small or size <= self.medium:
            t = size + self.step - 1
            return t - t % self.step
        return -1

    def add_to_bucket(self, offset, size):
        b = self.bucket_size(size)
        if b <= 0 or size != b:
            return False
        with self.lock:
            lst = self.lists.get(b)
            if lst is None:
                return False
            lst.append(offset)
            return True

    def remove_from_bucket(self, size):
        b = self.bucket_size(size)
        if b <= 0:
            return None
        with self.lock:
            lst = self.lists.get(b)
            return lst.pop() if lst else None


class StatsCollector:
    def __init__(self):
        self.total = self.dealloc = self.bucketed = self.fallback = self.padding = 0
        self.lock = threading.Lock()

    def py_record_allocation(self, size, padding, is_bucketed):
        with self.lock:
            self.total += 1
            self.padding = (self.padding + padding) & 0xFFFFFFFFFFFFFFFF
            if is_bucketed:
                self.bucketed += 1
            else:
                self.fallback += 1

    def get_stats(self):
        with self.lock:
            total, dealloc, bucketed, fallback, padding = (self.total, self.dealloc, self.bucketed, self.fallback,
                                                           self.padding)
        ratio = bucketed / total * 100 if total > 0 else 0.0
        return {"total_allocations": total, "total_deallocations": dealloc, "bucketed_allocations": bucketed,
                "fallback_allocations": fallback, "bucketed_allocation_ratio": f"{ratio:.1f}%",
                "alignment_padding_bytes": padding}


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


class SlabHeader:
    """The header with a table-driven checksum, the fast way in plain Python."""

    def __init__(self, size_class_index, objects_per_slab):
        self.sci, self.flags, self.epoch, self.crc = size_class_index & 0xFF, 0, 0, 0
        self.bitmap = (1 << objects_per_slab) - 1 if objects_per_slab <= 63 else 2**64 - 1

    def checksum(self):
        crc = 0xFFFF
        table = CRC_TABLE
        for byte in CHECKED_FIELDS.pack(self.sci, self.flags, self.epoch, self.bitmap):
            crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]
        return crc

    def pack_header(self):
        self.crc = self.checksum()
        return HEADER.pack(self.sci, self.flags, self.epoch, self.crc, self.bitmap)

    def unpack_header(self, data):
        if len(data) != HEADER.size:
            raise ValueError(f"Header data must be {HEADER.size} bytes, got {len(data)}")
        self.sci, self.flags, self.epoch, stored, self.bitmap = HEADER.unpack(data)
        if stored != self.checksum():
            self.flags |= 0x80
