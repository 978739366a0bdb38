"""Report of the native layer: ``python -m velmora``."""

from __future__ import annotations

import importlib
import sys

from velmora import NATIVE_MODULES, __version__


def module_rows() -> list[tuple[str, str, str]]:
    """(dotted name, status, build token) for each native module."""
    rows = []
    for name in NATIVE_MODULES:
        try:
            mod = importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name == name:
                rows.append((name, "missing", ""))
            else:
                rows.append((name, f"failed: {exc}", ""))
            continue
        except Exception as exc:  # a broken module is reported, not fatal
            rows.append((name, f"failed: {type(exc).__name__}: {exc}", ""))
            continue
        rows.append((name, "ok", str(getattr(mod, "__build_token__", "-"))))
    return rows


def _yes_no(flag: object) -> str:
    return "yes" if flag else "no"


def host_rows() -> list[tuple[str, str]]:
    """(label, value) lines of the host capability report from
    ``velmora.native.hostprobe.detect_capabilities()``. A missing or failing
    probe module gives one explanatory line instead of the report."""
    name = "velmora.native.hostprobe"
    try:
        caps = importlib.import_module(name).detect_capabilities()
        if caps["has_gpu"]:
            # Found by nvidia-smi alone, a GPU can be present with its back-end unnamed.
            backend = caps["active_backend"] if caps["active_backend"] != "cpu" else "unidentified back-end"
            gpu = " ".join(filter(None, (backend, caps["backend_version"])))
            gpu += f", {caps['gpu_count']} device(s)"
            if caps["gpu_memory_mb"]:
                gpu += f", {caps['gpu_memory_mb']} MiB"
        else:
            gpu = f"none ({caps['active_backend']} back-end)"
        rows = [
            ("usable CPUs", str(caps["physical_cores"])),
            ("NUMA nodes", str(caps["numa_nodes"])),
            ("GPU back-end", gpu),
            ("CUDA / ROCm / oneAPI", " / ".join(
                _yes_no(caps[k]) for k in ("cuda_available", "rocm_available", "oneapi_available"))),
            ("interpreter", f"Python {caps['python_version']} on {caps['platform']}"),
            ("sub-interpreters", _yes_no(caps["subinterpreter_support"])),
            ("detector", f"{caps['detector']} in {caps['detection_time_ms']:.2f} ms"),
        ]
        if "error" in caps:
            rows.append(("detector error", str(caps["error"])))
        return rows
    except ModuleNotFoundError as exc:
        if exc.name == name:
            return [("unavailable", f"{name} is missing")]
        return [("unavailable", f"{name} failed: {exc}")]
    except Exception as exc:  # the report must survive a broken probe
        return [("unavailable", f"{name} failed: {type(exc).__name__}: {exc}")]


def main() -> int:
    print(f"velmora {__version__} native layer, Python {sys.version.split()[0]} on {sys.platform}")
    print()
    rows = module_rows()
    width = max(len(r[0]) for r in rows)
    print(f"{'module'.ljust(width)}  {'status':8}  build token")
    for name, status, token in rows:
        print(f"{name.ljust(width)}  {status:8}  {token}")
    print()
    print("host")
    host = host_rows()
    label_width = max(len(label) for label, _ in host)
    for label, value in host:
        print(f"  {label.ljust(label_width)}  {value}")
    return 0 if all(r[1] in ("ok", "missing") for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
