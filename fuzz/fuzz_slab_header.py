"""Fuzz the slab header decoder: arbitrary bytes, round trips, checksum, flag and bitmap rules."""

from __future__ import annotations

import logging
import pathlib
import sys

import atheris

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the project root, for tests.models

from tests.models import slabkit as model  # noqa: E402
from velmora.memory import slabkit  # noqa: E402
from velmora.memory.slabkit import FastSlabHeaderOps  # noqa: E402

slabkit.logger.setLevel(logging.ERROR)  # corrupt headers are the common case here


def fields(data: bytes):
    return model.HEADER.unpack(data)


def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    objects = fdp.ConsumeIntInRange(0, 80)
    h = FastSlabHeaderOps(fdp.ConsumeIntInRange(-(2**31), 2**31 - 1), objects)
    raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 20))
    try:
        h.unpack_header(raw)
    except ValueError:
        if len(raw) == 16:
            raise AssertionError("a 16-byte header was refused")
        return
    sci, flags, epoch, stored_crc, bitmap = fields(raw)
    packed = h.pack_header()
    p_sci, p_flags, p_epoch, p_crc, p_bitmap = fields(packed)
    assert (p_sci, p_epoch, p_bitmap) == (sci, epoch, bitmap)
    # The corruption flag is set exactly when the stored checksum was wrong,
    # and a header is packed with the checksum of its fields.
    intact = stored_crc == model.crc16_modbus(model.CHECKED_FIELDS.pack(sci, flags, epoch, bitmap))
    assert p_flags == (flags if intact else flags | 0x80)
    assert packed == model.header_bytes(p_sci, p_flags, p_epoch, p_bitmap)
    clean = FastSlabHeaderOps(0, 0)
    clean.unpack_header(packed)
    assert clean.pack_header() == packed
    # Bitmap operations against a plain integer model.
    for _ in range(fdp.ConsumeIntInRange(0, 16)):
        op = fdp.ConsumeIntInRange(0, 3)
        index = fdp.ConsumeIntInRange(-2, 70)
        before = fields(h.pack_header())
        if index < 0:
            try:
                h.py_allocate_object_at(index)
            except ValueError:
                continue
            raise AssertionError("negative index accepted")
        if op == 0:
            h.py_allocate_object_at(index)
            after = fields(h.pack_header())
            want = before[4] & ~(1 << index) if index <= 63 else before[4]
            assert after[4] == want and after[1] & 0x10
            assert after[2] == (before[2] + 1) % 2**32
        elif op == 1:
            h.py_deallocate_object_at(index)
            after = fields(h.pack_header())
            want = before[4] | (1 << index) if index <= 63 else before[4]
            assert after[4] == want and after[2] == (before[2] + 1) % 2**32
            full = (1 << objects) - 1 if objects <= 63 else 2**64 - 1
            if want == full:
                assert not after[1] & 0x10
        elif op == 2:
            assert h.py_is_object_free(index) == (index <= 63 and bool(before[4] >> index & 1))
        else:
            bm = before[4]
            first = h.py_find_free_object()
            assert first == ((bm & -bm).bit_length() - 1 if bm else -1)
            assert slabkit.fast_bitmap_operations(bm, 0, "find_first") == first
        bm = before[4]
        for name in ("is_set", "set", "clear"):
            r = slabkit.fast_bitmap_operations(bm, index, name)
            bit = (1 << index) if index <= 63 else 0
            assert r == {"is_set": bool(bm & bit), "set": bm | bit, "clear": bm & ~bit}[name]


if __name__ == "__main__":
    import atheris, sys  # noqa: E401,F811
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
