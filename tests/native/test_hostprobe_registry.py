"""The GPU back-end registry the probes consult, and the host section of ``python -m velmora``."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

import velmora.__main__ as report
import velmora.gpu.accelreg as accelreg
import velmora.native.hostprobe as hp
from velmora.gpu.accelreg import BackendInfo, BackendStateUnknown, GPUAccelreg, GPUBackendKind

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
