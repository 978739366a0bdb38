"""AtomicCounterWrapper, the older counter interface of velmora.memory.syncore.

syncore builds the class when it loads and publishes it as its own: it hands
in its AtomicCounter type and the check its extension classes give `int`
arguments. Each syncore module object (one per interpreter) therefore gets a
class of its own, bound to that module's type and holding nothing shared.
"""

from types import FunctionType

__all__ = ["define_wrapper"]


def define_wrapper(module_name, counter_type, int_param):
    """The AtomicCounterWrapper class of the module `module_name`.

    `int_param(value, name)` returns `value` as an int or raises the
    TypeError of an argument of another type.
    """

    class AtomicCounterWrapper:
        """Counter with the methods of AtomicCounter, for callers of the older
        wrapper interface; every call goes to an AtomicCounter that it owns."""

        __module__ = module_name
        __qualname__ = "AtomicCounterWrapper"

        def __init__(self, initial_value: int = 0) -> None:
            self._counter = counter_type(int_param(initial_value, "initial_value"))

        def load(self) -> int:
            return self._counter.py_load()

        def store(self, value: int) -> None:
            self._counter.py_store(int_param(value, "value"))

        def increment(self, delta: int = 1) -> int:
            return self._counter.py_increment(int_param(delta, "delta"))

        def decrement(self, delta: int = 1) -> int:
            return self._counter.py_decrement(int_param(delta, "delta"))

        def compare_and_swap(self, expected: int, new_value: int) -> bool:
            return self._counter.py_compare_and_swap(
                int_param(expected, "expected"), int_param(new_value, "new_value")
            )

        def fetch_and_add(self, delta: int) -> int:
            return self._counter.py_fetch_and_add(int_param(delta, "delta"))

    # The methods read as the published class's own, so that they are found
    # (by pickle, by introspection) where the class is.
    for method in vars(AtomicCounterWrapper).values():
        if isinstance(method, FunctionType):
            method.__module__ = module_name
            method.__qualname__ = f"AtomicCounterWrapper.{method.__name__}"
    return AtomicCounterWrapper
