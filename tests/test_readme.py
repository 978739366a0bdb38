"""The README's examples run, and `python -m velmora` reports every module."""

import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)


@pytest.mark.parametrize("code", BLOCKS, ids=[b.splitlines()[0] for b in BLOCKS])
def test_readme_example_runs(code):
    exec(compile(code, "README.md", "exec"), {})


def test_report_lists_every_module():
    out = subprocess.run([sys.executable, "-m", "velmora"], capture_output=True, text=True, check=True).stdout
    import velmora

    for name in velmora.NATIVE_MODULES:
        assert re.search(rf"^{re.escape(name)}\s+ok\b", out, re.M), out
    assert "m6-get-bucket-size-int64-safe-2026-06-18" in out
