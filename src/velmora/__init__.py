"""velmora: runtime accelerator for ordinary Python programs (native layer)."""

from pathlib import Path as _Path

__version__ = "0.1.0"

#: Dotted names of the native extension modules, in subsystem order.
NATIVE_MODULES = (
    "velmora.memory.slabkit",
    "velmora.memory.syncore",
    "velmora.memory.fitindex",
    "velmora.jit.tierwise",
    "velmora.gpu.devplan",
    "velmora.native.hostprobe",
    "velmora.plugins.analyzer.jobscore",
    "velmora.plugins.analyzer.tunegate",
    "velmora.monitoring.tallyhub",
)


def get_include() -> str:
    """Directory of the C headers that describe the modules' ``_C_API`` capsules."""
    return str(_Path(__file__).with_name("include"))
