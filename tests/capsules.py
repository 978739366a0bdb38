"""The native operation tables, reached through `_C_API` as another extension would."""

from __future__ import annotations

import ctypes

# A prototype of its own, so that no other code's setting of argtypes on
# ctypes.pythonapi.PyCapsule_GetPointer changes it.
_get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


def capsule_address(module) -> int:
    """Address of the table that `module` publishes as `_C_API`, fetched under
    the capsule name `<module>._C_API` as PyCapsule_Import checks it."""
    return _get_pointer(module._C_API, f"{module.__name__}._C_API".encode())


# velmora.monitoring.tallyhub's table (velmora/tallyhub.h) as ctypes lays it
# out. PYFUNCTYPE keeps the GIL held and raises the Python error a failed call
# leaves set.
class AggregatorOps(ctypes.Structure):
    _fields_ = [
        ("update", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_ssize_t, ctypes.c_double)),
        ("get_stats", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_ssize_t)),
        ("reset", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_ssize_t)),
        ("reset_all", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)),
        ("get_all_stats", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)),
    ]


class TallyhubCAPI(ctypes.Structure):
    _fields_ = [
        ("abi_version", ctypes.c_uint),
        ("CounterAggregator_Type", ctypes.c_void_p),
        ("CounterAggregator_ops", ctypes.POINTER(AggregatorOps)),
    ]
