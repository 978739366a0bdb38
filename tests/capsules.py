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
