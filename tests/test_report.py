"""``python -m velmora``: the text and JSON reports, a partial build, and the
two answers on sub-interpreters (the probe's and the package's own)."""

from __future__ import annotations

import importlib
import importlib.util
import json
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

import velmora
import velmora.__main__ as report
from velmora.native import hostprobe

ROOT = pathlib.Path(__file__).resolve().parents[1]


def run_report(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "velmora", *args], capture_output=True, text=True)


def json_report(capsys) -> tuple[int, dict]:
    status = report.main(["--json"])
    return status, json.loads(capsys.readouterr().out)


def test_version():
    proc = run_report("--version")
    assert (proc.returncode, proc.stdout) == (0, f"velmora {velmora.__version__}\n")


def test_json_report_of_a_complete_build():
    proc = run_report("--json")
    assert proc.returncode == 0, proc.stderr
    data = json.loads(proc.stdout)
    assert data["velmora"] == velmora.__version__
    assert data["python"]["version"] == ".".join(map(str, sys.version_info[:3]))
    assert data["python"]["debug_build"] == hasattr(sys, "gettotalrefcount")
    assert [m["name"] for m in data["modules"]] == list(velmora.NATIVE_MODULES)
    for entry in data["modules"]:
        token = getattr(importlib.import_module(entry["name"]), "__build_token__", None)
        assert entry == {"name": entry["name"], "status": "ok", "build_token": token}
    assert data["build"] == {"built": 9, "total": 9, "note": None}
    assert data["ok"] is True
    # The host section is the probe's dictionary as it stands.
    assert list(data["host"]) == list(hostprobe.detect_capabilities())
    assert data["host"]["detector"] == "native"
    assert data["host"]["subinterpreter_support"] is hostprobe.detect_python_version()[1]
    assert data["supports"]["isolated_subinterpreters"] is True
    assert data["supports"]["pythons"] == list(report.SUPPORTED_PYTHONS)


@pytest.mark.parametrize(
    "built, note",
    [
        (["velmora.memory.slabkit"], "partial build: 1 of 9 native modules built"),
        (list(velmora.NATIVE_MODULES[:6]), "partial build: 6 of 9 native modules built"),
        ([], "no native module is built: velmora is imported from"),
    ],
)
def test_a_partial_build_is_explained(monkeypatch, capsys, built, note):
    for name in velmora.NATIVE_MODULES:
        if name not in built:
            monkeypatch.setitem(sys.modules, name, None)  # what an import of an unbuilt module meets
    assert report.main() == 0
    text = capsys.readouterr().out
    assert note in " ".join(text.split())
    assert "VELMORA_ONLY" in text
    for name in velmora.NATIVE_MODULES:
        assert re.search(rf"^{re.escape(name)} +{'ok' if name in built else 'missing'}\b", text, re.M), text

    status, data = json_report(capsys)
    assert status == 0 and data["ok"] is True
    assert data["build"]["built"] == len(built)
    assert note in data["build"]["note"]
    assert [m["name"] for m in data["modules"] if m["status"] == "missing"] == [
        name for name in velmora.NATIVE_MODULES if name not in built]
    if "velmora.native.hostprobe" not in built:
        assert data["host"] == {"unavailable": "velmora.native.hostprobe is missing"}


class FailingImport:
    """A finder whose module raises while it loads."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise RuntimeError("broken on load")
        return None


def test_a_module_that_fails_to_load_fails_the_report(monkeypatch, capsys):
    name = "velmora.plugins.analyzer.tunegate"
    monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [FailingImport(name), *sys.meta_path])
    assert report.main() == 1
    assert re.search(rf"^{re.escape(name)} +failed: RuntimeError: broken on load$", capsys.readouterr().out, re.M)
    status, data = json_report(capsys)
    assert status == 1 and data["ok"] is False
    entry = next(m for m in data["modules"] if m["name"] == name)
    assert entry == {"name": name, "status": "failed", "build_token": None, "error": "RuntimeError: broken on load"}


@pytest.mark.parametrize("probe_says", [False, True])
def test_the_probe_and_the_package_answer_on_sub_interpreters_apart(monkeypatch, capsys, probe_says):
    version = hostprobe.detect_python_version()[0]
    monkeypatch.setattr(hostprobe, "detect_python_version", lambda: (version, probe_says))
    report.main()
    out = capsys.readouterr().out
    package = out[out.index("\nsupported by velmora\n"):out.index("\nhost\n")]
    host = out[out.index("\nhost\n"):]
    assert f"  sub-interpreters  {report.SUBINTERPRETERS}\n" in package
    assert "isolated sub-interpreters, each with its own GIL: supported and tested" in package
    probe_line = next(line for line in host.splitlines() if line.startswith("  sub-interpreters "))
    assert probe_line.split()[1] == ("yes" if probe_says else "no")
    # A "no" that comes from the probe's module lookup says so.
    assert ("_xxsubinterpreters" in probe_line) is (
        not probe_says and importlib.util.find_spec("_xxsubinterpreters") is None)


def test_an_unsupported_interpreter_is_named(monkeypatch):
    rows = dict(report.package_rows())
    assert rows["interpreters"].startswith("CPython 3.13, 3.14 and 3.15")
    monkeypatch.setattr(report, "SUPPORTED_PYTHONS", ("3.98", "3.99"))
    running = f"{sys.version_info.major}.{sys.version_info.minor}"
    assert dict(report.package_rows())["interpreters"].endswith(f"; this one (cpython {running}) is not among them")


def test_supported_interpreters_agree_with_the_metadata_and_the_readme():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    classified = [c.rsplit(" :: ", 1)[1] for c in project["classifiers"]
                  if c.startswith("Programming Language :: Python :: 3.")]
    assert classified == list(report.SUPPORTED_PYTHONS)
    assert project["requires-python"] == f">={report.SUPPORTED_PYTHONS[0]}"
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "CPython " + ", ".join(report.SUPPORTED_PYTHONS[:-1]) + f" or {report.SUPPORTED_PYTHONS[-1]}" in readme
