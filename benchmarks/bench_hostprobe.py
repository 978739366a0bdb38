"""Host capability probes: each probe against its plain-Python equivalent, and the
start-up figure that matters, detect_capabilities() in a fresh process."""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile

from harness import Case


def _env():
    import velmora.native.hostprobe as hostprobe
    from tests.models import hostprobe as pure_hostprobe

    return {"hp": hostprobe, "py": pure_hostprobe}


PROBES = ["detect_physical_cores", "detect_numa_nodes", "detect_gpu_backends", "detect_python_version",
          "detect_capabilities"]

CASES = [Case(name, f"hp.{name}()", f"py.{name}()", arity=0, env=_env) for name in PROBES]

_FRESH = "import velmora, {mod} as m; print(m.detect_capabilities()['detection_time_ms'])"
DESIGN_MS = 5.0


def _fresh_runs(mod: str, runs: int, env: dict[str, str]) -> list[float]:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # where tests.models is found
    out = []
    for _ in range(runs):
        r = subprocess.run([sys.executable, "-c", _FRESH.format(mod=mod)], capture_output=True, text=True,
                           check=True, env=env, cwd=root)
        out.append(float(r.stdout))
    return out


def extra(quick: bool = False) -> None:
    """detection_time_ms of the first detect_capabilities() call in fresh processes."""
    runs = 5 if quick else 21
    with tempfile.TemporaryDirectory() as cache:
        cached = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        cached["PYTHONPYCACHEPREFIX"] = cache
        uncached = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        print(f"\nfresh process, first detect_capabilities(): detection_time_ms over {runs} runs "
              f"(design figure {DESIGN_MS:g} ms)")
        for label, mod, env in [
            ("native, bytecode cached", "velmora.native.hostprobe", cached),
            ("native, no bytecode cache", "velmora.native.hostprobe", uncached),
            ("pure Python, bytecode cached", "tests.models.hostprobe", cached),
        ]:
            _fresh_runs(mod, 1, env)  # fills the bytecode cache
            ms = _fresh_runs(mod, runs, env)
            med = statistics.median(ms)
            verdict = "ok" if med <= DESIGN_MS else "over"
            print(f"  {label:30} median {med:7.3f} ms  min {min(ms):7.3f}  max {max(ms):7.3f}  "
                  f"<= {DESIGN_MS:g} ms: {verdict}")
