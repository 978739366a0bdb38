"""Host capability probes: each probe with the platform replaced, and the combined
dictionary; the GPU back-end registry the probes consult, and the host section
of ``python -m velmora``."""

from __future__ import annotations

import collections
import enum
import os
import subprocess
import sys
import textwrap
import types
from pathlib import Path
from types import SimpleNamespace

import pytest

import velmora.__main__ as report
import velmora.gpu.accelreg as accelreg
import velmora.native.hostprobe as hp
from tests.models.hostprobe import CAPS_KEYS, FALLBACK_KEYS, GPU_START
from velmora.gpu.accelreg import BackendInfo, BackendStateUnknown, GPUAccelreg, GPUBackendKind

NODE_DIR = "/sys/devices/system/node"
REGISTRY = "velmora.gpu.accelreg"


# ---------------------------------------------------------------------------
# Fakes of the platform


class Kind(enum.Enum):
    CUDA = "cuda"
    ROCm = "rocm"
    oneAPI = "oneapi"
    CPU = "cpu"


def fake_registry(backends=None, best=Kind.CPU, version="", fail_in=None):
    """A registry module whose detection returns `backends` and whose best back-end is `best`;
    `fail_in` names the class method that raises instead."""

    class GPUAccelreg:
        @classmethod
        def detect_available_backends(cls):
            if fail_in == "detect_available_backends":
                raise RuntimeError("driver state unknown")
            return {Kind.CPU: SimpleNamespace(device_count=1, memory_gb=0.0)} | (backends or {})

        @classmethod
        def get_best_available(cls):
            if fail_in == "get_best_available":
                raise RuntimeError("no best back-end")
            return SimpleNamespace(info=SimpleNamespace(kind=best, version=version))

    mod = types.ModuleType(REGISTRY)
    mod.GPUAccelreg = GPUAccelreg
    mod.GPUBackendKind = Kind
    return mod


class FakeSubprocess(types.ModuleType):
    """Stands in for `subprocess`: records each run and answers with a canned result."""

    def __init__(self, returncode=0, stdout=b"", error=None):
        super().__init__("subprocess")
        self.calls = []
        self.result = SimpleNamespace(returncode=returncode, stdout=stdout)
        self.error = error

    def run(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


@pytest.fixture
def registry(monkeypatch):
    """Install a registry module (None: the registry is missing)."""

    def install(mod):
        monkeypatch.setitem(sys.modules, REGISTRY, mod)

    return install


@pytest.fixture
def smi(monkeypatch):
    """Install a fake `subprocess` whose `nvidia-smi` run gives the arguments' result."""

    def install(**kwargs):
        fake = FakeSubprocess(**kwargs)
        monkeypatch.setitem(sys.modules, "subprocess", fake)
        return fake

    return install


@pytest.fixture
def smi_script(monkeypatch, tmp_path):
    """Put a real `nvidia-smi` shell script with the given body alone on PATH."""

    def install(body):
        tool = tmp_path / "nvidia-smi"
        tool.write_text("#!/bin/sh\n" + textwrap.dedent(body))
        tool.chmod(0o755)
        monkeypatch.setenv("PATH", str(tmp_path))

    return install


# ---------------------------------------------------------------------------
# The probes on this host


def test_real_host_answers():
    assert hp.detect_physical_cores() == len(os.sched_getaffinity(0))
    assert hp.detect_numa_nodes() >= 1
    v = sys.version_info
    import importlib.util

    has_module = importlib.util.find_spec("_xxsubinterpreters") is not None
    assert hp.detect_python_version() == (f"{v.major}.{v.minor}.{v.micro}", has_module)
    caps = hp.detect_capabilities()
    assert list(caps) == CAPS_KEYS
    assert caps["detector"] == "native"
    assert caps["platform"] == sys.platform
    assert caps["detection_time_ms"] >= 0.0
    assert {k: caps[k] for k in GPU_START} == hp.detect_gpu_backends()


def test_import_defers_subprocess_ctypes_and_registry():
    code = ("import sys, velmora.native.hostprobe\n"
            "print(sorted(m for m in ('subprocess', 'ctypes', 'velmora.gpu.accelreg') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


def test_sub_interpreter(isolated):
    isolated("""
        import velmora.native.hostprobe as hp
        caps = hp.detect_capabilities()
        assert caps["detector"] == "native", caps
        assert caps["physical_cores"] >= 1
    """)


# ---------------------------------------------------------------------------
# detect_physical_cores


def _raise(exc):
    def f(*args, **kwargs):
        raise exc

    return f


@pytest.mark.parametrize(
    "os_attrs, expected",
    [
        ({"sched_getaffinity": lambda pid: {3}, "cpu_count": lambda: 8}, 1),
        ({"sched_getaffinity": lambda pid: set(), "cpu_count": lambda: 8}, 1),
        ({"sched_getaffinity": lambda pid: {0, 2, 5}, "cpu_count": lambda: 8}, 3),
        ({"cpu_count": lambda: None}, 1),
        ({"cpu_count": lambda: 0}, 1),
        ({"cpu_count": lambda: -4}, 1),
        ({"cpu_count": lambda: 6}, 6),
        ({"sched_getaffinity": _raise(OSError("no affinity")), "cpu_count": lambda: 5}, 5),
        ({"sched_getaffinity": _raise(OSError("no affinity")), "cpu_count": lambda: None}, 1),
    ],
    ids=["one-cpu", "empty-set", "three-cpus", "no-affinity-none", "no-affinity-zero",
         "no-affinity-negative", "no-affinity-six", "affinity-fails", "affinity-fails-none"],
)
def test_physical_cores(monkeypatch, os_attrs, expected):
    monkeypatch.setattr(hp, "os", SimpleNamespace(**os_attrs))
    assert hp.detect_physical_cores() == expected


def test_physical_cores_affinity_called_for_this_process(monkeypatch):
    seen = []
    monkeypatch.setattr(hp, "os", SimpleNamespace(sched_getaffinity=lambda pid: seen.append(pid) or {0, 1}))
    assert hp.detect_physical_cores() == 2
    assert seen == [0]


def test_physical_cores_errors(monkeypatch):
    # A failing fallback propagates, with the first failure as its context.
    monkeypatch.setattr(hp, "os", SimpleNamespace(sched_getaffinity=_raise(OSError("first")),
                                                  cpu_count=_raise(ValueError("second"))))
    with pytest.raises(ValueError, match="second") as info:
        hp.detect_physical_cores()
    assert isinstance(info.value.__context__, OSError)
    # Only Exception subclasses are caught.
    monkeypatch.setattr(hp, "os", SimpleNamespace(sched_getaffinity=_raise(KeyboardInterrupt()),
                                                  cpu_count=lambda: 4))
    with pytest.raises(KeyboardInterrupt):
        hp.detect_physical_cores()


# ---------------------------------------------------------------------------
# detect_numa_nodes


def node_os(directory):
    """An `os` whose NUMA directory is `directory` (None: absent)."""

    def exists(path):
        assert path == NODE_DIR
        return directory is not None

    def listdir(path):
        assert path == NODE_DIR
        return os.listdir(directory)

    return SimpleNamespace(path=SimpleNamespace(exists=exists), listdir=listdir)


@pytest.mark.parametrize(
    "entries, expected",
    [
        (["node0", "node1", "possible", "online", "nodeX"], 2),
        (["node0", "node12", "node", "node1a", "has_cpu"], 2),
        (["possible", "online"], 1),
        ([], 1),
        (None, 1),
    ],
)
def test_numa_nodes_linux(monkeypatch, tmp_path, entries, expected):
    if entries is not None:
        for name in entries:
            (tmp_path / name).mkdir()
    monkeypatch.setattr(hp, "sys", SimpleNamespace(platform="linux"))
    monkeypatch.setattr(hp, "os", node_os(None if entries is None else tmp_path))
    assert hp.detect_numa_nodes() == expected


@pytest.mark.parametrize("failure", [PermissionError("denied"), TypeError("odd")])
def test_numa_nodes_listing_fails(monkeypatch, failure):
    monkeypatch.setattr(hp, "sys", SimpleNamespace(platform="linux"))
    monkeypatch.setattr(hp, "os", SimpleNamespace(path=SimpleNamespace(exists=lambda p: True),
                                                  listdir=_raise(failure)))
    assert hp.detect_numa_nodes() == 1


def test_numa_nodes_other_platform_touches_nothing(monkeypatch):
    monkeypatch.setattr(hp, "sys", SimpleNamespace(platform="darwin"))
    monkeypatch.setattr(hp, "os", None)
    assert hp.detect_numa_nodes() == 1


def test_numa_nodes_interrupt_propagates(monkeypatch):
    monkeypatch.setattr(hp, "sys", SimpleNamespace(platform="linux"))
    monkeypatch.setattr(hp, "os", SimpleNamespace(path=SimpleNamespace(exists=_raise(KeyboardInterrupt()))))
    with pytest.raises(KeyboardInterrupt):
        hp.detect_numa_nodes()


def fake_ctypes(monkeypatch, highest, ok=True, load_error=None):
    """Windows' ctypes and kernel32 as far as the NUMA probe uses them."""
    log = {}

    class c_ulong:
        def __init__(self):
            self.value = 0

    class GetNumaHighestNodeNumber:
        def __call__(self, ref):
            log["called_with"] = type(ref)
            ref.value = highest
            return ok

    fn = GetNumaHighestNodeNumber()

    def WinDLL(name, **kwargs):
        log["dll"] = (name, kwargs)
        if load_error is not None:
            raise load_error
        return SimpleNamespace(GetNumaHighestNodeNumber=fn)

    wintypes = types.ModuleType("ctypes.wintypes")
    wintypes.BOOL = "BOOL"
    ctypes = types.ModuleType("ctypes")
    ctypes.wintypes = wintypes
    ctypes.WinDLL = WinDLL
    ctypes.c_ulong = c_ulong
    ctypes.POINTER = lambda t: ("POINTER", t)
    ctypes.byref = lambda obj: obj
    monkeypatch.setitem(sys.modules, "ctypes", ctypes)
    monkeypatch.setitem(sys.modules, "ctypes.wintypes", wintypes)
    monkeypatch.setattr(hp, "sys", SimpleNamespace(platform="win32"))
    return log, fn, c_ulong


@pytest.mark.parametrize("highest, ok, expected", [(0, True, 1), (3, True, 4), (3, 0, 1)])
def test_numa_nodes_windows(monkeypatch, highest, ok, expected):
    log, fn, c_ulong = fake_ctypes(monkeypatch, highest, ok)
    assert hp.detect_numa_nodes() == expected
    assert log == {"dll": ("kernel32", {"use_last_error": True}), "called_with": c_ulong}
    assert fn.restype == "BOOL"
    assert fn.argtypes == [("POINTER", c_ulong)]


def test_numa_nodes_windows_library_fails(monkeypatch):
    fake_ctypes(monkeypatch, 3, load_error=OSError("no kernel32"))
    assert hp.detect_numa_nodes() == 1


# ---------------------------------------------------------------------------
# detect_gpu_backends: the registry path


NVIDIA_SMI_ARGS = ((["nvidia-smi", "--query-gpu=name", "--format=csv,noheader"],),
                   {"capture_output": True, "timeout": 0.5, "check": False})


@pytest.mark.parametrize(
    "backends, best, version, changes",
    [
        ({Kind.CUDA: SimpleNamespace(device_count=2, memory_gb=7.5)}, Kind.CUDA, "12.4",
         {"has_gpu": True, "gpu_count": 2, "gpu_memory_mb": 7680, "cuda_available": True,
          "active_backend": "cuda", "backend_version": "12.4"}),
        # int() truncates toward zero: 7.99999 GiB is 8191 MiB.
        ({Kind.ROCm: SimpleNamespace(device_count=1, memory_gb=7.99999),
          Kind.oneAPI: SimpleNamespace(device_count=3, memory_gb=1)}, Kind.ROCm, "6.1",
         {"has_gpu": True, "gpu_count": 1, "gpu_memory_mb": 8191, "rocm_available": True,
          "oneapi_available": True, "active_backend": "rocm", "backend_version": "6.1"}),
        # A best back-end missing from the mapping leaves count and memory alone.
        ({}, Kind.oneAPI, "", {"has_gpu": True, "active_backend": "oneapi"}),
        # The CPU back-end: no GPU, whatever else is listed.
        ({Kind.CUDA: SimpleNamespace(device_count=2, memory_gb=7.5)}, Kind.CPU, "",
         {"cuda_available": True}),
        ({}, Kind.CPU, "", {}),
    ],
    ids=["cuda", "rocm-truncated", "best-unlisted", "cpu-best", "cpu-only"],
)
def test_gpu_from_registry(registry, smi, backends, best, version, changes):
    registry(fake_registry(backends, best, version))
    tool = smi(stdout=b"GPU\n")
    assert hp.detect_gpu_backends() == GPU_START | changes
    assert tool.calls == []  # the tool is only the fallback


def test_gpu_result_is_new_each_call(registry):
    registry(fake_registry())
    first = hp.detect_gpu_backends()
    first["has_gpu"] = True
    assert hp.detect_gpu_backends() == GPU_START


# ---------------------------------------------------------------------------
# detect_gpu_backends: the nvidia-smi fallback


@pytest.mark.parametrize(
    "mod",
    [None, fake_registry(fail_in="detect_available_backends"), types.ModuleType(REGISTRY)],
    ids=["missing", "detection-raises", "names-missing"],
)
def test_registry_failure_falls_back_to_nvidia_smi(registry, smi, mod):
    registry(mod)
    tool = smi(stdout=b"NVIDIA A100\nNVIDIA A100\n")
    assert hp.detect_gpu_backends() == GPU_START | {"has_gpu": True, "gpu_count": 2}
    assert tool.calls == [NVIDIA_SMI_ARGS]


def test_partial_registry_result_survives(registry, smi):
    registry(fake_registry({Kind.CUDA: SimpleNamespace(device_count=1, memory_gb=4)}, Kind.CUDA,
                           fail_in="get_best_available"))
    smi(returncode=9)
    assert hp.detect_gpu_backends() == GPU_START | {"cuda_available": True}


def test_memory_conversion_failure_keeps_written_values(registry, smi):
    registry(fake_registry({Kind.CUDA: SimpleNamespace(device_count=2, memory_gb=float("nan"))}, Kind.CUDA))
    smi(error=FileNotFoundError("nvidia-smi"))
    assert hp.detect_gpu_backends() == GPU_START | {
        "has_gpu": True, "gpu_count": 2, "cuda_available": True, "active_backend": "cuda"}


@pytest.mark.parametrize(
    "tool_kwargs, changes",
    [
        ({"stdout": b"Tesla T4\n \nTesla T4\n\n"}, {"has_gpu": True, "gpu_count": 2}),
        ({"stdout": b"\xffTesla\xfe V100"}, {"has_gpu": True, "gpu_count": 1}),
        ({"returncode": 6, "stdout": b"No devices were found\n"}, {}),
        ({"stdout": b""}, {}),
        # Output with no device line is no evidence of a GPU.
        ({"stdout": b" \n\t\n"}, {}),
        ({"error": subprocess.TimeoutExpired("nvidia-smi", 0.5)}, {}),
        ({"error": FileNotFoundError("nvidia-smi")}, {}),
        # A failure while reading the output leaves the result as it was.
        ({"stdout": "text, not bytes"}, {}),
    ],
    ids=["two-gpus", "undecodable", "exit-status", "no-output", "white-space", "timeout", "absent",
         "undecodable-type"],
)
def test_nvidia_smi_fallback(registry, smi, tool_kwargs, changes):
    registry(None)
    smi(**tool_kwargs)
    assert hp.detect_gpu_backends() == GPU_START | changes


def test_nvidia_smi_fallback_lets_interrupt_through(registry, smi):
    registry(None)
    smi(error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        hp.detect_gpu_backends()


@pytest.mark.parametrize(
    "body, changes",
    [
        ("printf 'NVIDIA H100 80GB HBM3\\nNVIDIA H100 80GB HBM3\\n'", {"has_gpu": True, "gpu_count": 2}),
        ("printf '  \\n\\n'", {}),
        ("echo 'NVIDIA-SMI has failed'; exit 9", {}),
        ("exec /bin/sleep 5", {}),
    ],
    ids=["two-gpus", "white-space", "failing", "too-slow"],
)
def test_nvidia_smi_script_on_path(registry, smi_script, body, changes):
    registry(None)
    smi_script(body)
    assert hp.detect_gpu_backends() == GPU_START | changes


def test_nothing_found_without_registry_or_tool(registry, monkeypatch, tmp_path):
    registry(None)
    monkeypatch.setenv("PATH", str(tmp_path))
    assert hp.detect_gpu_backends() == GPU_START


# ---------------------------------------------------------------------------
# detect_python_version


SUBINTERPRETER_MODULES = ("_interpreters", "_xxsubinterpreters")


@pytest.fixture
def finder(monkeypatch):
    """Take the sub-interpreter modules out of sys.modules and put a finder first on
    sys.meta_path that records the imports reaching it (or raises `error` for them)."""

    class Recorder:
        seen: list[str] = []
        error: Exception | None = None

        @classmethod
        def find_spec(cls, name, path=None, target=None):
            if name in SUBINTERPRETER_MODULES:
                cls.seen.append(name)
                if cls.error is not None:
                    raise cls.error
            return None

    for name in SUBINTERPRETER_MODULES:
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.setattr(sys, "meta_path", [Recorder, *sys.meta_path])
    return Recorder


class VersionInfo(tuple):
    major = property(lambda self: self[0])
    minor = property(lambda self: self[1])
    micro = property(lambda self: self[2])


def version_sys(*version):
    return SimpleNamespace(version_info=VersionInfo(version), platform="linux")


def test_python_version_before_312_skips_import(monkeypatch, finder):
    monkeypatch.setattr(hp, "sys", version_sys(3, 11, 4))
    assert hp.detect_python_version() == ("3.11.4", False)
    assert finder.seen == []


@pytest.mark.parametrize(
    "available, expected",
    [(("_interpreters",), False), (("_xxsubinterpreters",), True), ((), False)],
    ids=["interpreters", "xxsubinterpreters", "neither"],
)
def test_python_version_subinterpreter_module(monkeypatch, available, expected):
    for name in ("_interpreters", "_xxsubinterpreters"):
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name) if name in available else None)
    monkeypatch.setattr(hp, "sys", version_sys(3, 12, 1))
    assert hp.detect_python_version() == ("3.12.1", expected)


def test_python_version_other_import_errors_propagate(finder):
    finder.error = RuntimeError("broken import system")
    with pytest.raises(RuntimeError, match="broken import system"):
        hp.detect_python_version()
    assert finder.seen == ["_xxsubinterpreters"]


# ---------------------------------------------------------------------------
# detect_capabilities


@pytest.fixture
def clock(monkeypatch):
    """A `time` whose perf_counter steps by 0.25 s and whose time() is fixed."""
    ticks = iter([10.0, 10.25, 99.0])
    monkeypatch.setattr(hp, "time", SimpleNamespace(perf_counter=lambda: next(ticks), time=lambda: 1234.5))


def test_capabilities_use_the_probes_by_name(monkeypatch, clock):
    monkeypatch.setattr(hp, "detect_physical_cores", lambda: 64)
    monkeypatch.setattr(hp, "detect_numa_nodes", lambda: 4)
    monkeypatch.setattr(hp, "detect_gpu_backends", lambda: GPU_START | {"has_gpu": True, "gpu_count": 3,
                                                                        "extra": 1})
    monkeypatch.setattr(hp, "detect_python_version", lambda: ["3.14.2", False])
    caps = hp.detect_capabilities()
    assert list(caps) == CAPS_KEYS
    assert caps == GPU_START | {
        "physical_cores": 64, "numa_nodes": 4, "has_gpu": True, "gpu_count": 3,
        "python_version": "3.14.2", "subinterpreter_support": False, "platform": sys.platform,
        "detected_at": 1234.5, "detector": "native", "detection_time_ms": 250.0}


def _boom():
    raise RuntimeError("boom")


@pytest.mark.parametrize(
    "probe, replacement, error",
    [
        ("detect_python_version", _boom, "boom"),
        ("detect_python_version", lambda: ("3.13.0", True, "extra"), "too many values to unpack (expected 2)"),
        ("detect_python_version", lambda: ("3.13.0",), "need more than 1 value to unpack"),
        ("detect_python_version", lambda: iter(["3.13.0"]), "need more than 1 value to unpack"),
        ("detect_gpu_backends", lambda: {"has_gpu": False}, "'gpu_count'"),
        ("detect_numa_nodes", _boom, "boom"),
        ("detect_physical_cores", None, "name 'detect_physical_cores' is not defined"),
    ],
    ids=["raises", "three-values", "one-value", "iterator-one-value", "missing-key", "numa-raises",
         "probe-deleted"],
)
def test_capabilities_fallback(monkeypatch, clock, probe, replacement, error):
    if replacement is None:
        monkeypatch.delattr(hp, probe)
    else:
        monkeypatch.setattr(hp, probe, replacement)
    caps = hp.detect_capabilities()
    assert list(caps) == FALLBACK_KEYS
    v = sys.version_info
    assert caps == GPU_START | {
        "physical_cores": os.cpu_count() or 1, "numa_nodes": 1, "python_version": f"{v.major}.{v.minor}",
        "subinterpreter_support": False, "platform": sys.platform, "detected_at": 1234.5,
        "detector": "native_fallback", "error": error, "detection_time_ms": 250.0}


def test_capabilities_fallback_failure_propagates(monkeypatch):
    def cpu_count():
        raise OSError("cpu_count failed")

    monkeypatch.setattr(hp, "detect_physical_cores", lambda: 2)
    monkeypatch.setattr(hp, "detect_numa_nodes", _boom)
    monkeypatch.setattr(hp, "os", SimpleNamespace(cpu_count=cpu_count))
    with pytest.raises(OSError, match="cpu_count failed") as info:
        hp.detect_capabilities()
    assert str(info.value.__context__) == "boom"


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_capabilities_let_non_exceptions_through(monkeypatch, exc):
    monkeypatch.setattr(hp, "detect_gpu_backends", _raise(exc()))
    with pytest.raises(exc):
        hp.detect_capabilities()


def test_capabilities_start_clock_failure_propagates(monkeypatch):
    monkeypatch.setattr(hp, "time", SimpleNamespace(perf_counter=_raise(RuntimeError("no clock"))))
    with pytest.raises(RuntimeError, match="no clock"):
        hp.detect_capabilities()


@pytest.mark.parametrize("path", ["native", "fallback", "gpu-fallback"])
def test_no_leaks(monkeypatch, registry, smi, blocks_growth, path):
    if path == "fallback":
        monkeypatch.setattr(hp, "detect_python_version", _boom)
    if path == "gpu-fallback":
        registry(fake_registry(fail_in="detect_available_backends"))
        smi(stdout=b"A\nB\n").calls = collections.deque(maxlen=1)
    assert blocks_growth(hp.detect_capabilities, rounds=3, calls=300) < 300


# ---------------------------------------------------------------------------
# The GPU back-end registry, and the host section of the report

CPU_ONLY = {GPUBackendKind.CPU: BackendInfo(GPUBackendKind.CPU, "", 1, 0.0)}


@pytest.fixture
def host(monkeypatch, tmp_path):
    """A host tree under tmp_path: the registry's driver paths point into it, and PATH
    holds only its (empty) bin directory."""
    root = tmp_path / "host"
    for attr, rel in [("_NVIDIA_PROC", "proc/driver/nvidia"), ("_KFD_NODES", "sys/class/kfd/kfd/topology/nodes"),
                      ("_AMDGPU_VERSION", "sys/module/amdgpu/version"), ("_DRM_CLASS", "sys/class/drm")]:
        monkeypatch.setattr(accelreg, attr, str(root / rel))
    monkeypatch.setattr(accelreg, "_NVIDIA_DEVICES", (str(root / "dev/nvidiactl"), str(root / "dev/dxg")))
    (root / "bin").mkdir(parents=True)
    monkeypatch.setenv("PATH", str(root / "bin"))
    return root


def write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def add_nvidia(root: Path, gpus: int) -> None:
    for i in range(gpus):
        (root / f"proc/driver/nvidia/gpus/0000:0{i + 1}:00.0").mkdir(parents=True)
    write(root / "proc/driver/nvidia/version",
          "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.104.05  Sat Aug 19 01:15:15 UTC 2023\n"
          "GCC version:  gcc version 12.2.0\n")


def add_tool(root: Path, name: str, body: str) -> None:
    tool = root / "bin" / name
    write(tool, "#!/bin/sh\n" + body + "\n")
    tool.chmod(0o755)


def test_kinds():
    assert [(k.name, k.value) for k in GPUBackendKind] == [
        ("CUDA", "cuda"), ("ROCm", "rocm"), ("oneAPI", "oneapi"), ("CPU", "cpu")]


def test_no_gpu_reports_the_cpu(host):
    assert GPUAccelreg.detect_available_backends() == CPU_ONLY
    best = GPUAccelreg.get_best_available()
    assert best.info == CPU_ONLY[GPUBackendKind.CPU]
    assert not best.is_gpu
    assert hp.detect_gpu_backends()["active_backend"] == "cpu"


def test_nvidia_driver_gpus(host):
    add_nvidia(host, 2)
    backends = GPUAccelreg.detect_available_backends()
    assert backends[GPUBackendKind.CUDA] == BackendInfo(GPUBackendKind.CUDA, "535.104.05", 2, 0.0)
    assert GPUAccelreg.get_best_available().kind is GPUBackendKind.CUDA
    assert hp.detect_gpu_backends() == {
        "has_gpu": True, "gpu_count": 2, "gpu_memory_mb": 0, "cuda_available": True,
        "rocm_available": False, "oneapi_available": False, "active_backend": "cuda",
        "backend_version": "535.104.05"}


def test_nvidia_driver_without_gpus(host):
    add_nvidia(host, 0)
    assert GPUAccelreg.detect_available_backends() == CPU_ONLY


@pytest.mark.parametrize("device", ["dev/nvidiactl", "dev/dxg", None])
def test_unlisted_nvidia_driver_defers_to_the_tool(host, monkeypatch, device):
    # A driver device without the /proc listing (or, off Linux, the tool alone): the
    # registry refuses to guess, and the probe asks the tool, which sees the GPU.
    add_tool(host, "nvidia-smi", "printf 'NVIDIA L4\\n'")
    if device is None:
        monkeypatch.setattr(accelreg, "sys", SimpleNamespace(platform="win32"))
    else:
        write(host / device, "")
    with pytest.raises(BackendStateUnknown):
        GPUAccelreg.detect_available_backends()
    gpu = hp.detect_gpu_backends()
    assert (gpu["has_gpu"], gpu["gpu_count"], gpu["active_backend"]) == (True, 1, "cpu")


def test_tool_without_driver_is_no_gpu(host):
    # On Linux an installed tool cannot see a GPU while the driver is not loaded.
    add_tool(host, "nvidia-smi", "printf 'NVIDIA L4\\n'")
    assert GPUAccelreg.detect_available_backends() == CPU_ONLY


def test_amd_and_intel_gpus(host):
    kfd = host / "sys/class/kfd/kfd/topology/nodes"
    write(kfd / "0/properties", "cpu_cores_count 16\nsimd_count 0\n")
    write(kfd / "1/properties", "cpu_cores_count 0\nsimd_count 304\ngfx_target_version 90402\n")
    write(kfd / "1/mem_banks/0/properties", "heap_type 1\nsize_in_bytes 68719476736\n")
    write(kfd / "2/properties", "simd_count 304\n")
    write(host / "sys/module/amdgpu/version", "6.7.0\n")
    drm = host / "sys/class/drm"
    for node, vendor, driver in [("renderD128", "0x8086", "i915"), ("renderD129", "0x1002", "amdgpu"),
                                 ("card0", "0x8086", "i915")]:
        write(drm / node / "device/vendor", vendor + "\n")
        (host / "drivers" / driver).mkdir(parents=True, exist_ok=True)
        os.symlink(host / "drivers" / driver, drm / node / "device/driver")
    backends = GPUAccelreg.detect_available_backends()
    assert backends[GPUBackendKind.ROCm] == BackendInfo(GPUBackendKind.ROCm, "6.7.0", 2, 64.0)
    assert backends[GPUBackendKind.oneAPI] == BackendInfo(GPUBackendKind.oneAPI, "", 1, 0.0)
    assert GPUAccelreg.get_best_available().kind is GPUBackendKind.ROCm
    gpu = hp.detect_gpu_backends()
    assert gpu["gpu_memory_mb"] == 65536
    assert (gpu["rocm_available"], gpu["oneapi_available"], gpu["cuda_available"]) == (True, True, False)
    # CUDA is preferred when present.
    add_nvidia(host, 1)
    assert GPUAccelreg.get_best_available().kind is GPUBackendKind.CUDA


# ---------------------------------------------------------------------------
# python -m velmora


def test_report_prints_host_capabilities(capsys):
    report.main()
    out = capsys.readouterr().out
    assert "velmora.native.hostprobe" in out
    host = out[out.index("\nhost\n"):]
    for label in ["usable CPUs", "NUMA nodes", "GPU back-end", "CUDA / ROCm / oneAPI", "interpreter",
                  "sub-interpreters", "detector"]:
        assert f"  {label}" in host
    assert f"  usable CPUs           {hp.detect_physical_cores()}\n" in host


def test_report_shows_a_gpu_found_by_the_tool_alone(monkeypatch):
    caps = hp.detect_capabilities() | {"has_gpu": True, "gpu_count": 2}
    monkeypatch.setattr(hp, "detect_capabilities", lambda: caps)
    assert ("GPU back-end", "unidentified back-end, 2 device(s)") in report.host_rows()


def test_report_shows_the_fallback_error(monkeypatch):
    monkeypatch.setattr(hp, "detect_numa_nodes", lambda: 1 / 0)
    rows = dict(report.host_rows())
    assert rows["detector error"] == "division by zero"
    assert rows["detector"].startswith("native_fallback in ")


@pytest.mark.parametrize(
    "breakage, expected",
    [
        ("missing", "velmora.native.hostprobe is missing"),
        ("raises", "velmora.native.hostprobe failed: RuntimeError: probe crashed"),
        ("odd-result", "velmora.native.hostprobe failed: KeyError: 'has_gpu'"),
    ],
)
def test_report_survives_a_broken_hostprobe(monkeypatch, capsys, breakage, expected):
    if breakage == "missing":
        monkeypatch.setitem(sys.modules, "velmora.native.hostprobe", None)
    elif breakage == "raises":
        def crash():
            raise RuntimeError("probe crashed")

        monkeypatch.setattr(hp, "detect_capabilities", crash)
    else:
        monkeypatch.setattr(hp, "detect_capabilities", dict)
    assert report.host_rows() == [("unavailable", expected)]
    report.main()
    assert f"  unavailable  {expected}\n" in capsys.readouterr().out
