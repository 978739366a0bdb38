"""AtomicCounterWrapper as syncore builds it from velmora.memory._counter_wrapper:
a class of syncore's own, one per module object, bound to that module's type."""

import pickle

import pytest

from velmora.memory.syncore import AtomicCounterWrapper

METHODS = ["__init__", "load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"]


@pytest.mark.parametrize("name", METHODS)
def test_methods_read_as_the_module_own(name):
    method = vars(AtomicCounterWrapper)[name]
    assert (method.__module__, method.__qualname__) == ("velmora.memory.syncore", f"AtomicCounterWrapper.{name}")
    assert pickle.loads(pickle.dumps(method)) is method


def test_class_found_where_it_is_published():
    assert AtomicCounterWrapper.__qualname__ == "AtomicCounterWrapper"
    assert pickle.loads(pickle.dumps(AtomicCounterWrapper)) is AtomicCounterWrapper


def test_each_module_object_builds_its_own_class(isolated):
    # In a fresh interpreter: the defining module imported on its own first
    # (no import cycle with syncore), then syncore, then a second syncore
    # module object, whose class must use that object's AtomicCounter.
    isolated(
        """
        import importlib.util
        import velmora.memory._counter_wrapper
        from velmora.memory import syncore

        assert type(syncore.AtomicCounterWrapper(1)._counter) is syncore.AtomicCounter

        other = importlib.util.module_from_spec(importlib.util.find_spec("velmora.memory.syncore"))
        other.__spec__.loader.exec_module(other)
        assert other.AtomicCounter is not syncore.AtomicCounter
        assert other.AtomicCounterWrapper is not syncore.AtomicCounterWrapper
        w = other.AtomicCounterWrapper(2)
        assert type(w._counter) is other.AtomicCounter and w.increment(3) == 5
        try:
            w.store("x")
        except TypeError as e:
            assert str(e) == "Argument 'value' has incorrect type (expected int, got str)", e
        else:
            raise AssertionError("a str was stored")
        """
    )
