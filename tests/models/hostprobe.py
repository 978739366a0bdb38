"""velmora.native.hostprobe in plain Python: the host capability probes.

The shapes of the probes' answers (the GPU result with its starting values, the
capability keys in order, and those of the fallback answer) are what the tests
expect; the probes are written the obvious way, as the benchmarks' baseline.
"""

from __future__ import annotations

import os
import sys
import time

# What detect_gpu_backends answers before anything is found, in its key order.
GPU_START = {
    "has_gpu": False,
    "gpu_count": 0,
    "gpu_memory_mb": 0,
    "cuda_available": False,
    "rocm_available": False,
    "oneapi_available": False,
    "active_backend": "cpu",
    "backend_version": "",
}
GPU_KEYS = list(GPU_START)
CAPS_KEYS = [
    "physical_cores", "numa_nodes", *GPU_KEYS, "python_version", "subinterpreter_support",
    "platform", "detected_at", "detector", "detection_time_ms",
]
# detect_capabilities' answer when a probe raised: "error" comes before the time.
FALLBACK_KEYS = CAPS_KEYS[:-1] + ["error", "detection_time_ms"]


def detect_physical_cores() -> int:
    try:
        if hasattr(os, "sched_getaffinity"):
            return max(len(os.sched_getaffinity(0)), 1)
        return max(os.cpu_count() or 1, 1)
    except Exception:
        return os.cpu_count() or 1


def detect_numa_nodes() -> int:
    try:
        if sys.platform == "linux":
            node_dir = "/sys/devices/system/node"
            if os.path.exists(node_dir):
                nodes = [d for d in os.listdir(node_dir) if d.startswith("node") and d[4:].isdigit()]
                return len(nodes) or 1
            return 1
        if sys.platform == "win32":
            import ctypes
            from ctypes import wintypes

            kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
            fn = kernel32.GetNumaHighestNodeNumber
            fn.restype = wintypes.BOOL
            fn.argtypes = [ctypes.POINTER(ctypes.c_ulong)]
            highest_node = ctypes.c_ulong()
            if fn(ctypes.byref(highest_node)):
                return highest_node.value + 1
            return 1
        return 1
    except Exception:
        return 1


def detect_gpu_backends() -> dict:
    result = GPU_START.copy()
    try:
        from velmora.gpu.accelreg import GPUAccelreg, GPUBackendKind

        backends = GPUAccelreg.detect_available_backends()
        result["cuda_available"] = GPUBackendKind.CUDA in backends
        result["rocm_available"] = GPUBackendKind.ROCm in backends
        result["oneapi_available"] = GPUBackendKind.oneAPI in backends
        best = GPUAccelreg.get_best_available()
        result["active_backend"] = best.info.kind.value
        result["backend_version"] = best.info.version
        result["has_gpu"] = result["active_backend"] != "cpu"
        if result["has_gpu"] and best.info.kind in backends:
            info = backends[best.info.kind]
            result["gpu_count"] = info.device_count
            result["gpu_memory_mb"] = int(info.memory_gb * 1024)
        return result
    except Exception:
        pass
    try:
        import subprocess

        r = subprocess.run(["nvidia-smi", "--query-gpu=name", "--format=csv,noheader"],
                           capture_output=True, timeout=0.5, check=False)
        if r.returncode == 0 and r.stdout:
            lines = r.stdout.decode("utf-8", errors="ignore").strip().split("\n")
            count = len([line for line in lines if line.strip()])
            if count:
                result["has_gpu"] = True
                result["gpu_count"] = count
    except Exception:
        pass
    return result


def detect_python_version() -> tuple[str, bool]:
    v = sys.version_info
    version = ".".join(str(x) for x in (v.major, v.minor, v.micro))
    has_subinterpreters = False
    if sys.version_info >= (3, 12):
        try:
            import _xxsubinterpreters  # noqa: F401
            has_subinterpreters = True
        except ImportError:
            pass
    return version, has_subinterpreters


def detect_capabilities() -> dict:
    caps: dict = {}
    start = time.perf_counter()
    try:
        caps["physical_cores"] = detect_physical_cores()
        caps["numa_nodes"] = detect_numa_nodes()
        backend_info = detect_gpu_backends()
        for key in GPU_KEYS:
            caps[key] = backend_info[key]
        caps["python_version"], caps["subinterpreter_support"] = detect_python_version()
        caps["platform"] = sys.platform
        caps["detected_at"] = time.time()
        caps["detector"] = "native"
        caps["detection_time_ms"] = (time.perf_counter() - start) * 1000
    except Exception as e:
        caps = {"physical_cores": os.cpu_count() or 1, "numa_nodes": 1, **GPU_START,
                "python_version": f"{sys.version_info.major}.{sys.version_info.minor}",
                "subinterpreter_support": False, "platform": sys.platform, "detected_at": time.time(),
                "detector": "native_fallback", "error": str(e),
                "detection_time_ms": (time.perf_counter() - start) * 1000}
    return caps
