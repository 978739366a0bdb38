"""Report of the native layer: ``python -m velmora``.

``--json`` prints the same report as one JSON object, for tools and bug
reports; ``--version`` prints the package's version.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import json
import os
import sys
import sysconfig
import textwrap

import velmora
from velmora import NATIVE_MODULES, __version__

#: The interpreters the package is built and tested on (CPython, with the GIL).
SUPPORTED_PYTHONS = ("3.13", "3.14", "3.15")

#: The package's own word on sub-interpreters, as opposed to the host probe's.
SUBINTERPRETERS = "isolated sub-interpreters, each with its own GIL: supported and tested"

#: What the modules do on a free-threaded interpreter.
FREE_THREADING = "the modules keep the GIL enabled"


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


def build_note(rows: list[tuple[str, str, str]]) -> str:
    """Why modules are missing, or "" when none is. A build that has some
    modules and lacks others was limited on purpose (VELMORA_ONLY); one that
    has none is a source tree or an install whose build did not run."""
    missing = [name for name, status, _ in rows if status == "missing"]
    if not missing:
        return ""
    built = len(rows) - len(missing)  # a module that fails to load was built all the same
    everything = "`pip install .` without VELMORA_ONLY builds all of them"
    if built:
        return (f"partial build: {built} of {len(rows)} native modules built. A build with VELMORA_ONLY set "
                f"(as in the README's Development command) builds only the modules it names; {everything}.")
    where = os.path.dirname(os.path.abspath(velmora.__file__))
    return (f"no native module is built: velmora is imported from {where}, which holds only its Python files "
            f"(a source tree, or an install whose build did not run). {everything}.")


def _yes_no(flag: object) -> str:
    return "yes" if flag else "no"


def _subinterpreter_probe_note(flag: object) -> str:
    """The probe answers whether the interpreter ships `_xxsubinterpreters`; say
    so when that is why it answers no, since the modules do support them."""
    if flag or importlib.util.find_spec("_xxsubinterpreters") is not None:
        return ""
    return " (the probe looks for _xxsubinterpreters, which this interpreter does not ship)"


HOSTPROBE = "velmora.native.hostprobe"


def _capabilities() -> tuple[object, str]:
    """(``detect_capabilities()``'s result, "") or (None, why there is none)."""
    try:
        return importlib.import_module(HOSTPROBE).detect_capabilities(), ""
    except ModuleNotFoundError as exc:
        if exc.name == HOSTPROBE:
            return None, f"{HOSTPROBE} is missing"
        return None, f"{HOSTPROBE} failed: {exc}"
    except Exception as exc:  # the report must survive a broken probe
        return None, f"{HOSTPROBE} failed: {type(exc).__name__}: {exc}"


def host_rows() -> list[tuple[str, str]]:
    """(label, value) lines of the host capability report from
    ``velmora.native.hostprobe.detect_capabilities()``. A missing or failing
    probe module gives one explanatory line instead of the report."""
    caps, why = _capabilities()
    if caps is None:
        return [("unavailable", why)]
    try:
        if caps["has_gpu"]:
            # Found by nvidia-smi alone, a GPU can be present with its back-end unnamed.
            backend = caps["active_backend"] if caps["active_backend"] != "cpu" else "unidentified back-end"
            gpu = " ".join(filter(None, (backend, caps["backend_version"])))
            gpu += f", {caps['gpu_count']} device(s)"
            if caps["gpu_memory_mb"]:
                gpu += f", {caps['gpu_memory_mb']} MiB"
        else:
            gpu = f"none ({caps['active_backend']} back-end)"
        subinterpreters = caps["subinterpreter_support"]
        rows = [
            ("usable CPUs", str(caps["physical_cores"])),
            ("NUMA nodes", str(caps["numa_nodes"])),
            ("GPU back-end", gpu),
            ("CUDA / ROCm / oneAPI", " / ".join(
                _yes_no(caps[k]) for k in ("cuda_available", "rocm_available", "oneapi_available"))),
            ("interpreter", f"Python {caps['python_version']} on {caps['platform']}"),
            ("sub-interpreters", _yes_no(subinterpreters) + _subinterpreter_probe_note(subinterpreters)),
            ("detector", f"{caps['detector']} in {caps['detection_time_ms']:.2f} ms"),
        ]
        if "error" in caps:
            rows.append(("detector error", str(caps["error"])))
        return rows
    except Exception as exc:  # a result of the wrong shape is reported, not fatal
        return [("unavailable", f"{HOSTPROBE} failed: {type(exc).__name__}: {exc}")]


def _free_threaded() -> bool:
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def _gil_enabled() -> bool:
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    return True if is_enabled is None else bool(is_enabled())


def _running_python() -> str:
    return f"{sys.version_info.major}.{sys.version_info.minor}"


def package_rows() -> list[tuple[str, str]]:
    """(label, value) lines of what the package itself supports: its own word,
    not a probe of the host."""
    supported = f"CPython {', '.join(SUPPORTED_PYTHONS[:-1])} and {SUPPORTED_PYTHONS[-1]}, with the GIL"
    running = _running_python()
    if sys.implementation.name != "cpython" or running not in SUPPORTED_PYTHONS:
        supported += f"; this one ({sys.implementation.name} {running}) is not among them"
    rows = [
        ("interpreters", supported),
        ("sub-interpreters", SUBINTERPRETERS),
    ]
    if _free_threaded():
        rows.append(("free-threading", f"{FREE_THREADING} (now {'enabled' if _gil_enabled() else 'disabled'})"))
    return rows


def _print_rows(rows: list[tuple[str, str]]) -> None:
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"  {label.ljust(width)}  {value}")


def _failed(rows: list[tuple[str, str, str]]) -> bool:
    return not all(r[1] in ("ok", "missing") for r in rows)


def print_text() -> int:
    print(f"velmora {__version__} native layer, Python {sys.version.split()[0]} on {sys.platform}")
    print()
    rows = module_rows()
    width = max(len(r[0]) for r in rows)
    print(f"{'module'.ljust(width)}  {'status':8}  build token")
    for name, status, token in rows:
        print(f"{name.ljust(width)}  {status:8}  {token}".rstrip())
    note = build_note(rows)
    if note:
        print()
        print(textwrap.fill(note, width=100))
    print()
    print("supported by velmora")
    _print_rows(package_rows())
    print()
    print("host")
    _print_rows(host_rows())
    return 1 if _failed(rows) else 0


def report() -> dict[str, object]:
    """The whole report as plain JSON values."""
    rows = module_rows()
    modules = []
    for name, status, token in rows:
        entry: dict[str, object] = {"name": name, "status": status.split(":", 1)[0],
                                    "build_token": token if token not in ("", "-") else None}
        if status.startswith("failed: "):
            entry["error"] = status[len("failed: "):]
        modules.append(entry)
    caps, why = _capabilities()
    try:
        host = dict(caps) if caps is not None else {"unavailable": why}  # type: ignore[call-overload]
    except Exception as exc:  # a result of the wrong shape is reported, not fatal
        host = {"unavailable": f"{HOSTPROBE} failed: {type(exc).__name__}: {exc}"}
    return {
        "velmora": __version__,
        "python": {
            "version": sys.version.split()[0],
            "implementation": sys.implementation.name,
            "executable": sys.executable,
            "platform": sys.platform,
            "debug_build": hasattr(sys, "gettotalrefcount"),
            "free_threaded": _free_threaded(),
            "gil_enabled": _gil_enabled(),
        },
        "package_dir": os.path.dirname(os.path.abspath(velmora.__file__)),
        "modules": modules,
        "build": {
            "built": sum(m["status"] != "missing" for m in modules),
            "total": len(modules),
            "note": build_note(rows) or None,
        },
        "supports": {
            "pythons": list(SUPPORTED_PYTHONS),
            "isolated_subinterpreters": True,
            "subinterpreters": SUBINTERPRETERS,
            "free_threading": FREE_THREADING,
        },
        "host": host,
        "ok": not _failed(rows),
    }


def main(argv: list[str] | tuple[str, ...] = ()) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m velmora",
        description="Report which native modules of velmora are built and load, and what the host offers.",
    )
    parser.add_argument("--json", action="store_true", help="print the report as one JSON object")
    parser.add_argument("--version", action="version", version=f"velmora {__version__}")
    args = parser.parse_args(list(argv))
    if args.json:
        data = report()
        # A replaced probe may hand back values JSON has no form for.
        print(json.dumps(data, indent=2, default=repr))
        return 0 if data["ok"] else 1
    return print_text()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
