"""velmora.jit.tierwise's table of native operations, read through ctypes as the header lays it out."""

from __future__ import annotations

import ctypes

import pytest

from velmora.jit import tierwise
from velmora.jit.tierwise import FunctionMetrics, PolicyConfig, Tierwise

obj = ctypes.py_object


class PolicyConfigOps(ctypes.Structure):
    _fields_ = [
        ("get_initial_threshold_fast", ctypes.PYFUNCTYPE(ctypes.c_int32, obj)),
        ("get_min_threshold_fast", ctypes.PYFUNCTYPE(ctypes.c_int32, obj)),
        ("get_max_threshold_fast", ctypes.PYFUNCTYPE(ctypes.c_int32, obj)),
        ("get_learning_rate_fast", ctypes.PYFUNCTYPE(ctypes.c_double, obj)),
        ("get_target_speedup_fast", ctypes.PYFUNCTYPE(ctypes.c_double, obj)),
    ]


class FunctionMetricsOps(ctypes.Structure):
    _fields_ = [
        ("get_call_count_fast", ctypes.PYFUNCTYPE(ctypes.c_uint64, obj)),
        ("get_compile_count_fast", ctypes.PYFUNCTYPE(ctypes.c_uint32, obj)),
        ("get_avg_speedup_fast", ctypes.PYFUNCTYPE(ctypes.c_double, obj)),
        ("get_last_compiled_fast", ctypes.PYFUNCTYPE(ctypes.c_double, obj)),
    ]


class TierwiseOps(ctypes.Structure):
    _fields_ = [("_get_threshold_fast", ctypes.PYFUNCTYPE(ctypes.c_int32, obj, obj))]


class CAPI(ctypes.Structure):
    _fields_ = [
        ("abi_version", ctypes.c_uint),
        ("PolicyConfig_Type", ctypes.c_void_p),
        ("PolicyConfig_ops", ctypes.POINTER(PolicyConfigOps)),
        ("FunctionMetrics_Type", ctypes.c_void_p),
        ("FunctionMetrics_ops", ctypes.POINTER(FunctionMetricsOps)),
        ("Tierwise_Type", ctypes.c_void_p),
        ("Tierwise_ops", ctypes.POINTER(TierwiseOps)),
    ]


@pytest.fixture(scope="module")
def api():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [obj, ctypes.c_char_p]
    return ctypes.cast(get(tierwise._C_API, b"velmora.jit.tierwise._C_API"), ctypes.POINTER(CAPI)).contents


def test_native_operation_tables(api):
    assert api.abi_version == 1
    assert (api.PolicyConfig_Type, api.FunctionMetrics_Type, api.Tierwise_Type) == (
        id(PolicyConfig), id(FunctionMetrics), id(Tierwise))

    ops = api.PolicyConfig_ops.contents
    config = PolicyConfig(initial_threshold=50, min_threshold=5, max_threshold=2**31 - 1, learning_rate=0.25,
                          target_speedup=1.5)
    config.min_threshold = -(2**31)
    assert (ops.get_initial_threshold_fast(config), ops.get_min_threshold_fast(config),
            ops.get_max_threshold_fast(config), ops.get_learning_rate_fast(config),
            ops.get_target_speedup_fast(config)) == (50, -(2**31), 2**31 - 1, 0.25, 1.5)

    ops = api.FunctionMetrics_ops.contents
    m = FunctionMetrics(call_count=2**64 - 1, compile_count=2**32 - 1, avg_speedup=3.5, last_compile_time=12.0)
    assert (ops.get_call_count_fast(m), ops.get_compile_count_fast(m), ops.get_avg_speedup_fast(m),
            ops.get_last_compiled_fast(m)) == (2**64 - 1, 2**32 - 1, 3.5, 12.0)

    threshold = api.Tierwise_ops.contents._get_threshold_fast
    policy = Tierwise(PolicyConfig(initial_threshold=40))

    class Store:
        def get_metrics(self, func_id):
            return FunctionMetrics(compile_count=1, avg_speedup=3.0)

    policy.update("f", Store())
    assert (threshold(policy, "f"), threshold(policy, None), threshold(policy, "g")) == (36, 40, 40)
    with pytest.raises(TypeError, match="unhashable"):
        threshold(policy, ["f"])
