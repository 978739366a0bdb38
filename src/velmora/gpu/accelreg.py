"""GPU back-end registry: which GPU back-ends the host's kernel drivers expose.

Detection reads what the drivers publish under ``/proc`` and ``/sys`` and
nothing else: no vendor library is loaded and no tool is started, so asking
costs a handful of file-system calls and start-up code can ask freely.

- CUDA: one entry per GPU in ``/proc/driver/nvidia/gpus``; the version is the
  NVIDIA kernel driver's (``/proc/driver/nvidia/version``). The driver does not
  publish memory sizes there, so ``memory_gb`` is 0.0 (not reported).
- ROCm: the GPU nodes (``simd_count`` > 0) of the KFD topology in
  ``/sys/class/kfd/kfd/topology/nodes``; ``memory_gb`` is the first GPU's local
  memory; the version is the amdgpu module's when it publishes one.
- oneAPI: Intel render nodes (``/sys/class/drm/renderD*``) driven by ``i915``
  or ``xe``, the kernel drivers that Level Zero runs on.
- CPU: always present; the back-end of last resort.

When an NVIDIA driver may be present but publishes nothing under ``/proc``
(WSL, a container that did not mount the listing, or ``nvidia-smi`` installed
on another platform), the registry cannot tell whether a GPU is there. Rather than report "no GPU" and hide one,
``detect_available_backends`` then raises :class:`BackendStateUnknown`, and a
caller such as ``velmora.native.hostprobe`` asks ``nvidia-smi`` itself.

``enum`` is the only import beyond ``os`` and ``sys``; the package imports it
anyway, so importing this module stays cheap (no ``dataclasses``: its import
alone would cost more than a whole detection).
"""

from __future__ import annotations

import enum
import os
import sys

__all__ = ["BackendInfo", "BackendStateUnknown", "GPUAccelreg", "GPUBackend", "GPUBackendKind"]

# Where the drivers publish their state (module globals so tests can point them elsewhere).
_NVIDIA_PROC = "/proc/driver/nvidia"
_NVIDIA_DEVICES = ("/dev/nvidiactl", "/dev/dxg")  # the driver's control node; WSL's GPU device
_KFD_NODES = "/sys/class/kfd/kfd/topology/nodes"
_AMDGPU_VERSION = "/sys/module/amdgpu/version"
_DRM_CLASS = "/sys/class/drm"

_INTEL_VENDOR = "0x8086"
_LEVEL_ZERO_DRIVERS = frozenset({"i915", "xe"})
_GIB = 1024**3


class GPUBackendKind(enum.Enum):
    """A compute back-end; the value is its name as reported to users."""

    CUDA = "cuda"
    ROCm = "rocm"
    oneAPI = "oneapi"
    CPU = "cpu"


class BackendStateUnknown(RuntimeError):
    """A GPU driver tool is installed but the driver's state cannot be read cheaply."""


class BackendInfo:
    """What the registry knows about one back-end."""

    __slots__ = ("kind", "version", "device_count", "memory_gb")

    def __init__(self, kind: GPUBackendKind, version: str = "", device_count: int = 0,
                 memory_gb: float = 0.0) -> None:
        self.kind = kind
        self.version = version
        self.device_count = device_count
        self.memory_gb = memory_gb

    def __repr__(self) -> str:
        return (f"BackendInfo(kind={self.kind}, version={self.version!r}, "
                f"device_count={self.device_count}, memory_gb={self.memory_gb})")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, BackendInfo):
            return NotImplemented
        return (self.kind, self.version, self.device_count, self.memory_gb) == (
            other.kind, other.version, other.device_count, other.memory_gb)


class GPUBackend:
    """A back-end the package can run on, as chosen by :meth:`GPUAccelreg.get_best_available`."""

    __slots__ = ("info",)

    def __init__(self, info: BackendInfo) -> None:
        self.info = info

    @property
    def kind(self) -> GPUBackendKind:
        return self.info.kind

    @property
    def is_gpu(self) -> bool:
        return self.info.kind is not GPUBackendKind.CPU

    def __repr__(self) -> str:
        return f"GPUBackend({self.info!r})"


def _read_text(path: str) -> str | None:
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def _on_path(tool: str) -> bool:
    """Whether an executable `tool` is on PATH (without importing shutil)."""
    names = [tool + ".exe", tool] if sys.platform == "win32" else [tool]
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        for name in names:
            candidate = os.path.join(directory or os.curdir, name)
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return True
    return False


def _nvidia_driver_version() -> str:
    # "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.104.05  Sat Aug 19 ..."
    text = _read_text(os.path.join(_NVIDIA_PROC, "version")) or ""
    for line in text.splitlines():
        if line.startswith("NVRM version:"):
            words = line.split()
            if "Module" in words and words.index("Module") + 1 < len(words):
                return words[words.index("Module") + 1]
    return ""


def _probe_cuda() -> BackendInfo | None:
    try:
        gpus = os.listdir(os.path.join(_NVIDIA_PROC, "gpus"))
    except FileNotFoundError:
        if _nvidia_driver_unreadable():
            raise BackendStateUnknown(
                f"an NVIDIA driver is present but publishes no GPU list under {_NVIDIA_PROC}") from None
        return None
    except OSError as exc:
        raise BackendStateUnknown(f"cannot read the NVIDIA driver's GPU list: {exc}") from exc
    if not gpus:
        return None
    return BackendInfo(GPUBackendKind.CUDA, _nvidia_driver_version(), len(gpus), 0.0)


def _nvidia_driver_unreadable() -> bool:
    """Whether an NVIDIA driver may be serving GPUs that ``/proc`` does not list.

    On Linux the kernel module publishes ``/proc/driver/nvidia`` whenever it is
    loaded, and ``nvidia-smi`` cannot see a GPU without it; only its device nodes
    without the listing (a container that did not mount it) or WSL's GPU device
    leave the question open. Elsewhere the installed tool is the only sign.
    """
    if sys.platform == "linux":
        return any(os.path.exists(dev) for dev in _NVIDIA_DEVICES)
    return _on_path("nvidia-smi")


def _kfd_properties(path: str) -> dict[str, int]:
    props = {}
    for line in (_read_text(path) or "").splitlines():
        name, _, value = line.partition(" ")
        try:
            props[name] = int(value)
        except ValueError:
            pass
    return props


def _probe_rocm() -> BackendInfo | None:
    try:
        nodes = os.listdir(_KFD_NODES)
    except OSError:
        return None
    gpus = 0
    memory_bytes = 0
    # Node directories are named by ASCII digits; str.isdigit() alone would also
    # pass characters such as "²" that int() refuses.
    for node in sorted((n for n in nodes if n.isascii() and n.isdigit()), key=int):
        node_dir = os.path.join(_KFD_NODES, node)
        if _kfd_properties(os.path.join(node_dir, "properties")).get("simd_count", 0) <= 0:
            continue  # a CPU node
        gpus += 1
        if gpus == 1:
            banks_dir = os.path.join(node_dir, "mem_banks")
            try:
                banks = os.listdir(banks_dir)
            except OSError:
                banks = []
            for bank in banks:
                memory_bytes += _kfd_properties(os.path.join(banks_dir, bank, "properties")).get(
                    "size_in_bytes", 0)
    if gpus == 0:
        return None
    version = (_read_text(_AMDGPU_VERSION) or "").strip()
    return BackendInfo(GPUBackendKind.ROCm, version, gpus, memory_bytes / _GIB)


def _probe_oneapi() -> BackendInfo | None:
    try:
        entries = os.listdir(_DRM_CLASS)
    except OSError:
        return None
    devices = 0
    for entry in entries:
        if not entry.startswith("renderD"):
            continue
        device = os.path.join(_DRM_CLASS, entry, "device")
        if (_read_text(os.path.join(device, "vendor")) or "").strip() != _INTEL_VENDOR:
            continue
        driver = os.path.basename(os.path.realpath(os.path.join(device, "driver")))
        if driver in _LEVEL_ZERO_DRIVERS:
            devices += 1
    if devices == 0:
        return None
    return BackendInfo(GPUBackendKind.oneAPI, "", devices, 0.0)


class GPUAccelreg:
    """The registry. Every answer is detected afresh (GPUs can appear and go)."""

    #: Preference order of the GPU back-ends; the CPU comes last.
    PRIORITY = (GPUBackendKind.CUDA, GPUBackendKind.ROCm, GPUBackendKind.oneAPI)

    @classmethod
    def detect_available_backends(cls) -> dict[GPUBackendKind, BackendInfo]:
        """The back-ends present on this host, keyed by kind, in `PRIORITY` order with
        the CPU last (always present).

        Raises `BackendStateUnknown` when an NVIDIA driver may be present but its GPU
        list cannot be read, so that the caller can ask ``nvidia-smi``.
        """
        found: dict[GPUBackendKind, BackendInfo] = {}
        for probe in (_probe_cuda, _probe_rocm, _probe_oneapi):
            info = probe()
            if info is not None:
                found[info.kind] = info
        found[GPUBackendKind.CPU] = BackendInfo(GPUBackendKind.CPU, "", 1, 0.0)
        return found

    @classmethod
    def get_best_available(cls) -> GPUBackend:
        """The most preferred back-end present: the first GPU kind of `PRIORITY`
        that is present, else the CPU."""
        backends = cls.detect_available_backends()
        for kind in cls.PRIORITY:
            if kind in backends:
                return GPUBackend(backends[kind])
        return GPUBackend(backends[GPUBackendKind.CPU])
