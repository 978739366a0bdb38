"""Event streams recorded from real Python work, for the end-to-end benchmark.

Three streams, each recorded from the interpreter running the benchmark and
its own standard library:

- an allocation trace: the memory blocks that a job parsing, compiling and
  round-tripping standard-library modules through ``ast`` and ``json``
  allocates and frees, with their sizes, as ``tracemalloc`` sees them;
- a call trace: every Python function call of a program that unparses
  standard-library modules with ``ast.unparse``, diffs the result against the
  source with ``difflib`` and tidies them up with ``pprint``, ``re`` and
  ``textwrap``, as ``sys.setprofile`` reports them;
- the functions of every source file of the standard library, by name and
  line range, as the workload analyser would be handed them.

Recording takes a while, so each stream is kept under ``build/bench-cache/``
(ignored by git) and recorded again only when it is missing or was made by
another interpreter or another version of this file.
"""

from __future__ import annotations

import array
import ast
import collections
import os
import pathlib
import pickle
import sys
import sysconfig
import tracemalloc
import zlib
from typing import Any, Callable

import endtoend_jobs

# In every cache file's name: change it when a recording changes.
RECORDING_VERSION = 1

CACHE = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench-cache"

STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])


def stdlib_sources() -> list[pathlib.Path]:
    """Every .py file of the standard library, in a fixed order (installed
    third-party packages excluded)."""
    skip = {"site-packages", "dist-packages", "__pycache__"}
    found = []
    for root, dirs, files in os.walk(STDLIB):
        dirs[:] = sorted(d for d in dirs if d not in skip)
        found += [pathlib.Path(root, f) for f in sorted(files) if f.endswith(".py")]
    return found


def _read(path: pathlib.Path) -> str | None:
    try:
        return path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return None


def _top_level_modules(min_bytes: int) -> list[pathlib.Path]:
    """The first top-level standard-library modules, in name order, holding at
    least `min_bytes` of source between them."""
    chosen, total = [], 0
    for path in sorted(STDLIB.glob("*.py")):
        chosen.append(path)
        total += path.stat().st_size
        if total >= min_bytes:
            break
    return chosen


def _cached(name: str, what: str, make: Callable[[], Any]) -> Any:
    """`make()`, kept in the cache under `name` for this interpreter (its
    version and its standard library's location) and this recording version."""
    where = zlib.crc32(str(STDLIB).encode())
    tag = f"{sys.implementation.cache_tag}.{sys.version_info.micro}-{where:08x}-v{RECORDING_VERSION}"
    path = CACHE / f"{name}-{tag}.pickle"
    try:
        with path.open("rb") as f:
            return pickle.load(f)
    except (OSError, EOFError, pickle.UnpicklingError):
        pass
    print(f"recording {what} once (kept in {path.parent})...", flush=True)
    value = make()
    CACHE.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial")
    with partial.open("wb") as f:
        pickle.dump(value, f, protocol=pickle.HIGHEST_PROTOCOL)
    partial.replace(path)
    return value


# ---------------------------------------------------------------------------
# Allocation trace


def _read_all(paths: list[pathlib.Path]) -> list[tuple[pathlib.Path, str]]:
    return [(p, text) for p in paths if (text := _read(p)) is not None]


def _record_allocations() -> array.array:
    """The blocks endtoend_jobs.parse_compile_roundtrip allocates and frees,
    over top-level standard-library modules, under tracemalloc.

    After each step of the job the traced blocks are compared with those after
    the previous step, by size and allocating line: blocks that are new were
    allocated, blocks that are gone were freed (frees first, then
    allocations). Blocks allocated and freed within one step do not show, and
    neither do the recorder's own (this file's, and those of the tracemalloc
    and collections modules it uses). The stream is one signed integer per
    event: a size (0 or more) allocates the next block, -(n + 1) frees block n.
    """
    events = array.array("q")
    live: dict[tuple[int, str, int], array.array] = {}
    before: collections.Counter = collections.Counter()
    own = {__file__, tracemalloc.__file__, collections.__file__}
    allocated = 0

    def step() -> None:
        nonlocal before, allocated
        now: collections.Counter = collections.Counter()
        for trace in tracemalloc.take_snapshot().traces:
            frame = trace.traceback[0]
            if frame.filename not in own:
                now[(trace.size, frame.filename, frame.lineno)] += 1
        for key, n in (before - now).items():
            blocks = live[key]
            for _ in range(n):
                events.append(-(blocks.pop() + 1))
        for key, n in (now - before).items():
            blocks = live.setdefault(key, array.array("q"))
            for _ in range(n):
                events.append(key[0])
                blocks.append(allocated)
                allocated += 1
        before = now

    sources = _read_all(_top_level_modules(min_bytes=1_000_000))
    tracemalloc.start(1)
    try:
        step()
        for _ in endtoend_jobs.parse_compile_roundtrip(sources):
            step()
    finally:
        tracemalloc.stop()
    return events


def allocation_trace() -> array.array:
    return _cached("allocations", "the allocation trace", _record_allocations)


# ---------------------------------------------------------------------------
# Call trace


def _record_calls() -> tuple[list[str], array.array]:
    """Every Python function call of endtoend_jobs.unparse_and_tidy over
    top-level standard-library modules, as (function names, one index per
    call). Names are module, qualified name and first line."""
    names: list[str] = []
    index_of: dict[Any, int] = {}
    calls = array.array("I")

    def profile(frame, event, arg):
        if event == "call":
            code = frame.f_code
            i = index_of.get(code)
            if i is None:
                i = index_of[code] = len(names)
                names.append(f"{frame.f_globals.get('__name__', '?')}.{code.co_qualname}:{code.co_firstlineno}")
            calls.append(i)

    sources = _read_all(_top_level_modules(min_bytes=250_000))
    sys.setprofile(profile)
    try:
        endtoend_jobs.unparse_and_tidy(sources)
    finally:
        sys.setprofile(None)
    return names, calls


def call_trace() -> tuple[list[str], array.array]:
    return _cached("calls", "the call trace", _record_calls)


def speedup_of(name: str) -> float:
    """The speed-up a compilation of `name` is taken to reach: fixed per
    function, between 0.5 and 4.5, so that thresholds move both ways."""
    return 0.5 + zlib.crc32(name.encode()) % 400 / 100


# ---------------------------------------------------------------------------
# Standard-library functions


def _index_functions() -> list[tuple[str, list[tuple[str, int, int]]]]:
    """(file relative to the standard library, [(name, first line, last line)])
    for every source file that parses."""
    index = []
    for path in stdlib_sources():
        source = _read(path)
        if source is None:
            continue
        try:
            tree = ast.parse(source)
        except (SyntaxError, ValueError):
            continue  # test data written to fail, or for another interpreter
        functions = [(node.name, node.lineno, node.end_lineno) for node in ast.walk(tree)
                     if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]
        index.append((str(path.relative_to(STDLIB)), functions))
    return index


def stdlib_functions() -> list[tuple[str, str]]:
    """(name, source text) of every function in every source file of the
    standard library that parses: the line range from the cached index, the
    text read from the files."""
    out = []
    for rel, functions in _cached("functions", "the functions of the standard library", _index_functions):
        source = _read(STDLIB / rel)
        if source is None:
            continue
        lines = source.splitlines(keepends=True)
        out += [(name, "".join(lines[first - 1:last])) for name, first, last in functions]
    return out
