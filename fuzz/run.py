"""Run the coverage-guided fuzz targets: ``python fuzz/run.py [--seconds N] [target ...]``.

Each ``fuzz/fuzz_<name>.py`` is an atheris target. They run against the
velmora installed in this interpreter, one subprocess per target, each for a
bounded time; any crash, sanitizer report or unexpected exception fails the run
(exit status 1) and libFuzzer leaves the input that caused it in the working
directory (``crash-*``).

The installed build decides how the targets run:
- a fuzzing build (clang, ``VELMORA_FUZZ=ON``): the native code is
  coverage-instrumented; libFuzzer (from clang's runtime, made into a shared
  library once) and clang's AddressSanitizer runtime are preloaded, in that
  order, so that the coverage of the extension modules reaches libFuzzer;
- a sanitizer build (gcc, ``VELMORA_SANITIZE=ON``): gcc's AddressSanitizer is
  preloaded; it also takes the coverage callbacks, so the run is unguided;
- a plain build: the targets run as they are.

A long run of one target, keeping its corpus:
    python fuzz/run.py --seconds 3600 --corpus fuzz/corpus slab_header
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def installed_extension() -> pathlib.Path:
    """An installed extension module, located without loading it (a fuzzing
    build cannot load before libFuzzer is preloaded)."""
    import importlib.util

    module_spec = importlib.util.find_spec("velmora.memory.slabkit")
    if module_spec is None or module_spec.origin is None:
        raise SystemExit("fuzz: velmora is not installed in this interpreter")
    return pathlib.Path(module_spec.origin)


def undefined_symbols(lib: pathlib.Path) -> str:
    try:
        return subprocess.run(["nm", "-D", "--undefined-only", str(lib)], capture_output=True, text=True).stdout
    except FileNotFoundError:
        return ""


def clang_runtime_dir() -> pathlib.Path:
    clang = shutil.which("clang++") or shutil.which("clang")
    if clang is None:
        raise SystemExit("fuzz: the installed build is instrumented for fuzzing but clang is not on PATH")
    out = subprocess.run([clang, "-print-runtime-dir"], capture_output=True, text=True, check=True).stdout.strip()
    return pathlib.Path(out)


def fuzzer_library(cache: pathlib.Path) -> pathlib.Path:
    """libFuzzer without its main(), as a shared library atheris can drive."""
    lib = cache / "libfuzzer_no_main.so"
    if not lib.exists():
        archive = clang_runtime_dir() / "libclang_rt.fuzzer_no_main-x86_64.a"
        cache.mkdir(parents=True, exist_ok=True)
        subprocess.run([shutil.which("clang++") or "clang++", "-shared", "-fPIC", "-o", str(lib),
                        "-Wl,--whole-archive", str(archive), "-Wl,--no-whole-archive",
                        "-ldl", "-lpthread", "-lrt", "-lm"], check=True)
    return lib


def environment(cache: pathlib.Path) -> tuple[dict[str, str], str]:
    env = dict(os.environ)
    symbols = undefined_symbols(installed_extension())
    asan_opts = "detect_leaks=0:abort_on_error=1:symbolize=1"
    if "__sanitizer_cov_8bit_counters_init" in symbols:
        asan = clang_runtime_dir() / "libclang_rt.asan-x86_64.so"
        # libFuzzer first, so that its coverage callbacks (not the sanitizer
        # runtime's empty defaults) receive the extensions' counters.
        env["LD_PRELOAD"] = f"{fuzzer_library(cache)} {asan}"
        env["ASAN_OPTIONS"] = asan_opts + ":verify_asan_link_order=0"
        return env, "native coverage + AddressSanitizer (clang)"
    if "__asan_init" in symbols or "__asan_report" in symbols:
        gcc = shutil.which("g++") or "g++"
        asan = subprocess.run([gcc, "-print-file-name=libasan.so"], capture_output=True, text=True,
                              check=True).stdout.strip()
        env["LD_PRELOAD"] = asan
        env["ASAN_OPTIONS"] = asan_opts
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        return env, "AddressSanitizer/UBSan (gcc), unguided"
    return env, "Python-level coverage, no sanitizer"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("targets", nargs="*", help="target names (fuzz_<name>.py), default all")
    ap.add_argument("--seconds", type=int, default=15, help="time per target")
    ap.add_argument("--corpus", type=pathlib.Path, help="keep a corpus per target under this directory")
    args = ap.parse_args(argv)

    names = args.targets or sorted(p.stem[len("fuzz_"):] for p in HERE.glob("fuzz_*.py"))
    env, mode = environment(HERE.parent / "build" / "fuzz-runtime")
    print(f"fuzzing {len(names)} target(s), {args.seconds} s each: {mode}", flush=True)
    failed = []
    with tempfile.TemporaryDirectory() as work:
        for name in names:
            target = HERE / f"fuzz_{name.removeprefix('fuzz_')}.py"
            cmd = [sys.executable, str(target), f"-max_total_time={args.seconds}", "-rss_limit_mb=4096",
                   "-print_final_stats=1"]
            if args.corpus is not None:
                corpus = args.corpus / target.stem
                corpus.mkdir(parents=True, exist_ok=True)
                cmd.append(str(corpus))
            proc = subprocess.run(cmd, env=env, cwd=work, capture_output=True, text=True)
            tail = [ln for ln in (proc.stdout + proc.stderr).splitlines() if ln.strip()]
            summary = next((ln for ln in reversed(tail) if "DONE" in ln), "")
            status = "ok" if proc.returncode == 0 else f"FAILED (exit {proc.returncode})"
            print(f"  {target.stem:28} {status:18} {summary.strip()}", flush=True)
            if proc.returncode != 0:
                failed.append(target.stem)
                print("\n".join(tail[-60:]), flush=True)
                for crash in (p for pattern in ("crash-*", "oom-*", "timeout-*", "leak-*")
                              for p in pathlib.Path(work).glob(pattern)):
                    keep = HERE.parent / "build" / "fuzz-crashes" / f"{target.stem}-{crash.name}"
                    keep.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy(crash, keep)
                    print(f"  input kept in {keep}", flush=True)
    if failed:
        print(f"fuzz: {len(failed)} target(s) failed: {', '.join(failed)}")
        return 1
    print("fuzz: all targets ran clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
