"""Helpers shared by the test modules."""

from __future__ import annotations

import gc
import sys
import textwrap

import pytest
from hypothesis import settings

# Sanitizer and CI runs are slow and uneven; example counts stay, deadlines go.
settings.register_profile("velmora", deadline=None)
settings.load_profile("velmora")


def run_isolated(code: str) -> None:
    """Run `code` in a fresh sub-interpreter that has its own GIL and its own
    object allocator; raise AssertionError with its traceback if it fails."""
    import _interpreters

    iid = _interpreters.create(_interpreters.new_config("isolated"))
    try:
        err = _interpreters.run_string(iid, textwrap.dedent(code))
    finally:
        _interpreters.destroy(iid)
    if err is not None:
        raise AssertionError(f"sub-interpreter failed:\n{err.errdisplay}")


@pytest.fixture
def isolated():
    """The sub-interpreter runner as a fixture."""
    return run_isolated


def allocated_blocks_growth(fn, rounds: int = 5, calls: int = 2000) -> int:
    """Growth of the interpreter's allocated blocks over repeated calls of `fn`
    after a warm-up; a leak of one object per call shows up as >= calls."""
    for _ in range(calls):
        fn()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        for _ in range(calls):
            fn()
    gc.collect()
    return sys.getallocatedblocks() - before


@pytest.fixture
def blocks_growth():
    """`allocated_blocks_growth` as a fixture."""
    return allocated_blocks_growth
