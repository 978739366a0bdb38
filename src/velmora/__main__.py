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


def main() -> int:
    print(f"velmora {__version__} native layer, Python {sys.version.split()[0]} on {sys.platform}")
    print()
    rows = module_rows()
    width = max(len(r[0]) for r in rows)
    print(f"{'module'.ljust(width)}  {'status':8}  build token")
    for name, status, token in rows:
        print(f"{name.ljust(width)}  {status:8}  {token}")
    return 0 if all(r[1] in ("ok", "missing") for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
