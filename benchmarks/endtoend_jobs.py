"""The real programs whose allocations and calls the end-to-end benchmark records.

They live in a file of their own so that the recorder can tell their
allocations from its own bookkeeping by the file that made them.
"""

from __future__ import annotations

import ast
import difflib
import json
import pathlib
import pprint
import re
import statistics
import textwrap
import tomllib
from typing import Any, Iterator


def function_table(tree: ast.AST) -> list[dict[str, Any]]:
    """Name, lines, argument names and decorator count of every function of a module."""
    return [{"name": node.name, "line": node.lineno, "end": node.end_lineno,
             "args": [a.arg for a in node.args.args], "decorators": len(node.decorator_list)}
            for node in ast.walk(tree) if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]


def parse_compile_roundtrip(sources: list[tuple[pathlib.Path, str]]) -> Iterator[None]:
    """For each module: parse it, compile the tree, describe its functions in
    JSON and read that back, then drop it all. Yields after each of the four
    steps, so that a recorder can look at memory in between."""
    for path, source in sources:
        tree = ast.parse(source, str(path))
        yield
        code = compile(tree, str(path), "exec")
        yield
        table = function_table(tree)
        text = json.dumps({"module": path.stem, "functions": table}, indent=1)
        back = json.loads(text)
        yield
        del tree, code, table, text, back
        yield


def unparse_and_tidy(sources: list[tuple[pathlib.Path, str]]) -> int:
    """For each module: unparse its tree and diff the result against the
    source, pretty-print its function table, write it as TOML and read that
    back, take statistics of its function lengths, compile a regular
    expression that finds calls of each of its functions, and re-wrap its
    docstrings. Returns the number of lines produced, so that the work is
    used."""
    produced = 0
    for _path, source in sources:
        tree = ast.parse(source)
        text = ast.unparse(tree)
        for _ in difflib.unified_diff(source.splitlines(), text.splitlines(), lineterm="", n=1):
            produced += 1
        table = function_table(tree)
        produced += pprint.pformat(table, width=100).count("\n")
        toml = "".join(f'[[function]]\nname = "{e["name"]}"\nline = {e["line"]}\nargs = {json.dumps(e["args"])}\n'
                       for e in table)
        produced += len(tomllib.loads(toml).get("function", ()))
        lengths = [e["end"] - e["line"] + 1 for e in table]
        if len(lengths) >= 2:
            produced += int(statistics.stdev(lengths) + statistics.median(lengths))
        for entry in table:
            re.compile(rf"\b{re.escape(entry['name'])}\s*\(", re.MULTILINE)
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc:
                    produced += textwrap.fill(doc, 72).count("\n")
    return produced
