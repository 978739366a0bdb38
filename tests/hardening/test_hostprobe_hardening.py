"""velmora.native.hostprobe (and the registry it asks) under a hostile host."""

from __future__ import annotations

import collections
import enum
import sys
import time
import types
from types import SimpleNamespace

import pytest

import velmora.native.hostprobe as hp
from tests.hardening.conftest import UNDER_ASAN
from tests.models.hostprobe import CAPS_KEYS, FALLBACK_KEYS, GPU_KEYS
from velmora.gpu import accelreg

REGISTRY = "velmora.gpu.accelreg"
PROBES = ("detect_physical_cores", "detect_numa_nodes", "detect_gpu_backends", "detect_python_version",
          "detect_capabilities")


class Kind(enum.Enum):
    CUDA = "cuda"
    ROCm = "rocm"
    oneAPI = "oneapi"
    CPU = "cpu"


def registry_module(backends=None, best=None, kinds=Kind, on_detect=None):
    """A registry module answering with `backends` and `best` (callables are
    called, so that a test can build them lazily or raise)."""

    class GPUAccelreg:
        @classmethod
        def detect_available_backends(cls):
            if on_detect is not None:
                on_detect()
            return backends() if callable(backends) else backends

        @classmethod
        def get_best_available(cls):
            return best() if callable(best) else best

    mod = types.ModuleType(REGISTRY)
    mod.GPUAccelreg = GPUAccelreg
    mod.GPUBackendKind = kinds
    return mod


def device(count=2, memory=7.5):
    return SimpleNamespace(device_count=count, memory_gb=memory)


def best_of(kind, version="12.4"):
    return SimpleNamespace(info=SimpleNamespace(kind=kind, version=version))


class NoTool(types.ModuleType):
    """`subprocess` without a usable nvidia-smi: every run raises."""

    def __init__(self):
        super().__init__("subprocess")
        self.runs = collections.deque(maxlen=1)

    def run(self, *args, **kwargs):
        self.runs.append(args)
        raise FileNotFoundError("nvidia-smi")


@pytest.fixture
def host(monkeypatch):
    """Install a registry module and a `subprocess` whose tool is missing."""
    tool = NoTool()
    monkeypatch.setitem(sys.modules, "subprocess", tool)

    def install(mod):
        monkeypatch.setitem(sys.modules, REGISTRY, mod)
        return tool

    return install


def check_gpu_result(result):
    """detect_gpu_backends catches every Exception: it always answers with the eight keys."""
    assert type(result) is dict and list(result) == GPU_KEYS
    assert type(result["has_gpu"]) is bool
    for key in ("cuda_available", "rocm_available", "oneapi_available"):
        assert type(result[key]) is bool


def check_capabilities(caps):
    assert type(caps) is dict
    if caps["detector"] == "native":
        assert list(caps) == CAPS_KEYS
    else:
        assert caps["detector"] == "native_fallback" and list(caps) == FALLBACK_KEYS
        assert type(caps["error"]) is str


# ---------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize("name", PROBES)
def test_probes_take_no_arguments(name, hostile_sweep, hostile):
    probe = getattr(hp, name)
    hostile_sweep(probe, [])
    with pytest.raises(TypeError, match="takes no arguments"):
        probe(hostile)


SLOTS = ["backends", "device_count", "memory_gb", "kind_value", "version", "best", "info", "member"]


class OddKind:
    """A back-end kind of the registry's own making (hashed by identity)."""

    def __init__(self, value):
        self.value = value


def hostile_registry(slot, value):
    """A CUDA registry with `value` put into one slot of its answers."""
    kind = OddKind(value) if slot == "kind_value" else Kind.CUDA
    info = SimpleNamespace(kind=kind, version=value if slot == "version" else "12.4")
    dev = SimpleNamespace(device_count=value if slot == "device_count" else 2,
                          memory_gb=value if slot == "memory_gb" else 7.5)
    backends = value if slot == "backends" else {kind: dev, Kind.CPU: device(1, 0.0)}
    best = value if slot == "best" else SimpleNamespace(info=value if slot == "info" else info)
    kinds = Kind
    if slot == "member":
        kinds = SimpleNamespace(CUDA=value, ROCm=Kind.ROCm, oneAPI=Kind.oneAPI)
    return registry_module(backends, best, kinds)


@pytest.mark.parametrize("slot", SLOTS)
def test_hostile_registry_answers(slot, hostile, host):
    tool = host(hostile_registry(slot, hostile))
    result = hp.detect_gpu_backends()
    check_gpu_result(result)
    if slot in ("device_count", "version") and not tool.runs:
        # Values the registry gives are passed on as they are.
        assert result[{"device_count": "gpu_count", "version": "backend_version"}[slot]] is hostile
    caps = hp.detect_capabilities()
    check_capabilities(caps)
    assert caps["detector"] == "native"  # the GPU probe never lets a failure escape


class ClearsOnCompare:
    """A back-end kind whose comparison empties the mapping being searched."""

    def __init__(self, backends_ref, value="cuda"):
        self.backends_ref = backends_ref
        self.value = value

    def __hash__(self):
        return hash(Kind.CUDA)

    def __eq__(self, other):
        self.backends_ref[0].clear()
        return other is self


def test_kind_that_empties_the_backends_while_they_are_searched(host):
    holder = [None]
    kind = ClearsOnCompare(holder)
    holder[0] = {Kind.CUDA: device(), Kind.CPU: device(1, 0.0)}
    kinds = SimpleNamespace(CUDA=kind, ROCm=Kind.ROCm, oneAPI=Kind.oneAPI)
    host(registry_module(lambda: holder[0], best_of(OddKind("cuda")), kinds))
    result = hp.detect_gpu_backends()
    check_gpu_result(result)
    assert result["cuda_available"] is False and result["active_backend"] == "cuda" and result["has_gpu"] is True


def test_registry_that_replaces_the_probes_mid_call(host):
    """The registry swaps the module's probes while detect_capabilities runs:
    the probes already looked up finish, the later ones are the new ones."""
    namespace = vars(hp)
    saved = dict(namespace)

    def swap():
        hp.detect_python_version = lambda: ("9.9.9", True)
        del hp.detect_numa_nodes

    try:
        host(registry_module({Kind.CPU: device(1, 0.0)}, best_of(Kind.CPU), on_detect=swap))
        caps = hp.detect_capabilities()
        check_capabilities(caps)
        assert caps["python_version"] == "9.9.9"
        caps = hp.detect_capabilities()  # detect_numa_nodes is gone now
        assert caps["detector"] == "native_fallback" and "detect_numa_nodes" in caps["error"]
    finally:
        namespace.clear()
        namespace.update(saved)  # in its order


@pytest.mark.parametrize("name", PROBES[:4])
def test_probes_replaced_by_hostile_values(name, hostile, host):
    """A probe replaced on the module by something that returns (or is) a hostile
    value: detect_capabilities copies what it is given or falls back."""
    host(registry_module({Kind.CPU: device(1, 0.0)}, best_of(Kind.CPU)))
    saved = getattr(hp, name)
    try:
        for replacement in (lambda: hostile, hostile):
            setattr(hp, name, replacement)
            check_capabilities(hp.detect_capabilities())
    finally:
        setattr(hp, name, saved)


def hostile_platform(value):
    """Replacements of the module's `os`, `sys` and `time` whose every service answers `value`."""
    answer = lambda *args, **kwargs: value  # noqa: E731
    return {
        "os": SimpleNamespace(sched_getaffinity=answer, cpu_count=answer,
                              path=SimpleNamespace(exists=answer), listdir=answer),
        "sys": SimpleNamespace(platform=value, version_info=value),
        "time": SimpleNamespace(time=answer, perf_counter=answer),
    }


@pytest.mark.parametrize("module_name", ["os", "sys", "time"])
def test_hostile_platform_services(module_name, hostile, host, monkeypatch):
    host(registry_module({Kind.CPU: device(1, 0.0)}, best_of(Kind.CPU)))
    monkeypatch.setattr(hp, module_name, hostile_platform(hostile)[module_name])
    for name in PROBES:
        try:
            result = getattr(hp, name)()
        except Exception:  # noqa: BLE001 - the Part lets these failures through
            continue
        if name == "detect_capabilities":
            check_capabilities(result)
        elif name == "detect_gpu_backends":
            check_gpu_result(result)


class ToolAnswers(types.ModuleType):
    """`subprocess` whose nvidia-smi run completes with the given attributes."""

    def __init__(self, **completed):
        super().__init__("subprocess")
        self.completed = SimpleNamespace(**completed)

    def run(self, *args, **kwargs):
        return self.completed


class Lines(bytes):
    """Tool output whose decoding hands back text with odd lines."""

    def __new__(cls, lines):
        self = super().__new__(cls, b"x")
        self.lines = lines
        return self

    def decode(self, *args):
        return SimpleNamespace(strip=lambda: SimpleNamespace(split=lambda sep: self.lines))


@pytest.mark.parametrize("field", ["returncode", "stdout", "lines"])
def test_hostile_tool_answers(field, hostile, monkeypatch):
    """The registry is missing and nvidia-smi answers oddly: the GPU probe
    still answers with its eight keys, never with a GPU count but no GPU."""
    completed = {"returncode": 0, "stdout": b"GPU 0\nGPU 1\n"}
    if field == "lines":
        completed["stdout"] = Lines([hostile, "GPU 0"])
    else:
        completed[field] = hostile
    monkeypatch.setitem(sys.modules, REGISTRY, None)
    monkeypatch.setitem(sys.modules, "subprocess", ToolAnswers(**completed))
    result = hp.detect_gpu_backends()
    check_gpu_result(result)
    assert result["has_gpu"] is (result["gpu_count"] > 0)
    assert result["active_backend"] == "cpu" and result["cuda_available"] is False


@pytest.mark.parametrize("entries", [
    ["node0", 5, None, b"node1", "node1"],
    ["node0", "node\u0661", "node\u00b2", "node-1", "nodes", "NODE2", "node"],
    [SimpleNamespace(startswith=lambda p: True), "node3"],
])
def test_odd_node_directory_entries(entries, monkeypatch):
    fake_os = SimpleNamespace(path=SimpleNamespace(exists=lambda p: True), listdir=lambda p: list(entries))
    monkeypatch.setattr(hp, "os", fake_os)
    monkeypatch.setattr(hp, "sys", SimpleNamespace(platform="linux"))
    expected = 1  # entries that cannot answer the two string questions make the probe give up
    if all(isinstance(e, str) for e in entries):
        expected = max(1, sum(e.startswith("node") and e[4:].isdigit() for e in entries))
    assert hp.detect_numa_nodes() == expected


# ---------------------------------------------------------------------------
# The registry's own parsing


def test_registry_ignores_non_decimal_node_names(monkeypatch, tmp_path):
    """Digit characters that are not decimal digits ("²") pass str.isdigit()
    but are no node number; such a directory entry must not break detection."""
    nodes = tmp_path / "nodes"
    for name, simd in (("0", 0), ("1", 64), ("\u00b2", 64)):
        (nodes / name).mkdir(parents=True)
        (nodes / name / "properties").write_text(f"simd_count {simd}\n")
    monkeypatch.setattr(accelreg, "_KFD_NODES", str(nodes))
    monkeypatch.setattr(accelreg, "_AMDGPU_VERSION", str(tmp_path / "missing"))
    monkeypatch.setattr(accelreg, "_NVIDIA_PROC", str(tmp_path / "no-nvidia"))
    monkeypatch.setattr(accelreg, "_NVIDIA_DEVICES", ())
    monkeypatch.setattr(accelreg, "_DRM_CLASS", str(tmp_path / "no-drm"))
    info = accelreg.GPUAccelreg.detect_available_backends()[accelreg.GPUBackendKind.ROCm]
    assert info.device_count == 1


# ---------------------------------------------------------------------------
# Threads


def test_eight_threads_probe_at_once(run_threads, host, fast_switching):
    """The probes keep no state: eight threads asking at once all get the
    answers of a single call (apart from the clock readings)."""
    host(registry_module({Kind.CUDA: device(), Kind.CPU: device(1, 0.0)}, best_of(Kind.CUDA)))
    clock_keys = ("detected_at", "detection_time_ms")
    expected = {k: v for k, v in hp.detect_capabilities().items() if k not in clock_keys}
    assert expected["gpu_memory_mb"] == 7680

    def work(_):
        for _ in range(200):
            caps = hp.detect_capabilities()
            assert {k: v for k, v in caps.items() if k not in clock_keys} == expected
            assert hp.detect_gpu_backends() == {k: expected[k] for k in GPU_KEYS}

    run_threads(work)


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


# ---------------------------------------------------------------------------
# Leaks


def test_probe_paths_do_not_leak(host, blocks_growth, rss_growth, monkeypatch):
    host(registry_module({Kind.CUDA: device(), Kind.CPU: device(1, 0.0)}, best_of(Kind.CUDA)))

    def normal():
        for name in PROBES:
            getattr(hp, name)()

    def broken_registry():
        hp.detect_gpu_backends()

    def fallback():
        hp.detect_capabilities()

    assert blocks_growth(normal, rounds=3, calls=200) < 150
    if not UNDER_ASAN:  # its quarantine keeps freed memory resident on purpose
        assert rss_growth(normal, calls=1000) < 8 * 1024

    # The registry fails half-way and the tool is missing: both error paths.
    host(registry_module({Kind.CUDA: device(memory=float("nan")), Kind.CPU: device(1, 0.0)}, best_of(Kind.CUDA)))
    assert blocks_growth(broken_registry, rounds=3, calls=200) < 150

    def boom():
        raise RuntimeError("boom")

    monkeypatch.setattr(hp, "detect_python_version", boom)
    assert blocks_growth(fallback, rounds=3, calls=200) < 150
    monkeypatch.setattr(hp, "os", SimpleNamespace(sched_getaffinity=boom, cpu_count=boom))
    assert blocks_growth(lambda: pytest.raises(RuntimeError, hp.detect_physical_cores), rounds=3, calls=200) < 150


def test_probes_replaced_here_stay_native_in_a_subinterpreter(isolated, monkeypatch):
    monkeypatch.setattr(hp, "detect_python_version", lambda: ("main", False))
    assert hp.detect_capabilities()["python_version"] == "main"
    isolated("""
        import velmora.native.hostprobe as hp
        caps = hp.detect_capabilities()
        assert caps["detector"] == "native" and caps["python_version"].count(".") == 2, caps
        hp.detect_numa_nodes = None
    """)
    caps = hp.detect_capabilities()
    assert caps["detector"] == "native" and caps["numa_nodes"] >= 1
    assert time.time() >= caps["detected_at"]
