"""velmora.gpu.devplan under hostile input, threads and repetition."""

from __future__ import annotations

import math
import operator
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.hardening.conftest import UNDER_ASAN
from tests.models import devplan as model
from velmora.gpu import devplan

# Each planning function with arguments it accepts.
GOOD_CALLS = [
    (devplan.estimate_allocation_bytes, [(1024, 1024), 4, 1.5]),
    (devplan.calculate_safe_limit, [1000, 0.2]),
    (devplan.decide_allocation_strategy, [2000, 1000, 0.2, True]),
    (devplan.compute_chunk_shapes, [(10, 4), 8, 96]),
    (devplan.calculate_optimal_chunks, [10000, 1000, 0.2, 1, 1000]),
    (devplan.is_oom_error, ["CUDA out of memory", "RuntimeError"]),
    (devplan.is_chunkable_operation, ["zeros"]),
    (devplan.score_gpu_suitability, [640, "zeros", 1000, 0.2]),
    (devplan.calculate_memory_pressure, [50, 200]),
    (devplan.recommend_headroom, [0.7, 0.5]),
]
IDS = [fn.__name__ for fn, _ in GOOD_CALLS]


class Num:
    """An integer-like value whose __index__ runs `action` first."""

    def __init__(self, value, action=None):
        self.value = value
        self.action = action

    def __index__(self):
        action, self.action = self.action, None
        if action is not None:
            action()
        return self.value


@pytest.mark.parametrize("fn, args", GOOD_CALLS, ids=IDS)
def test_every_function_survives_the_sweep(fn, args, hostile_sweep):
    hostile_sweep(fn, args)
    # Nothing a failed call did lingers: the good call still answers the same.
    assert fn(*args) == fn(*args)


@pytest.mark.parametrize("fn, extra", [
    (devplan.estimate_allocation_bytes, (4,)),
    (devplan.compute_chunk_shapes, (4, 1000)),
], ids=["estimate", "chunks"])
@pytest.mark.parametrize("where", [0, 1, 2])
def test_hostile_dimensions(fn, extra, where, hostile):
    shape = [6, 5, 4]
    shape[where] = hostile
    try:
        result = fn(tuple(shape), *extra)
    except Exception:  # noqa: BLE001 - any refusal is fine
        return
    if fn is devplan.estimate_allocation_bytes:
        assert type(result) is int and 0 <= result <= 2**63 - 1
        return
    dims = [operator.index(v) for v in shape]  # every dimension converted, or the call had failed
    if 0 in dims:
        assert result == [tuple(dims)]
    else:
        assert sum(chunk[0] for chunk in result) == dims[0]
        assert all(list(chunk[1:]) == dims[1:] for chunk in result)


@pytest.fixture
def restore():
    """Puts the module namespace back as it was, in its order."""
    namespace = vars(devplan)
    saved = dict(namespace)

    def put_back():
        namespace.clear()
        namespace.update(saved)

    yield put_back
    put_back()


def test_module_globals_replaced_from_inside_a_conversion(restore):
    """A dimension whose conversion swaps the module's `operator` for one that
    returns odd values, or deletes a strategy code, mid-call."""
    real_operator = devplan.operator

    def odd_operator(result):
        return lambda: setattr(devplan, "operator", types.SimpleNamespace(index=lambda value: result))

    try:
        for result in (1.5, -3, 2**70, None, "7", True, 0):
            for fn, args in ((devplan.compute_chunk_shapes, [(Num(10, odd_operator(result)), Num(4)), 8, 96]),
                             (devplan.estimate_allocation_bytes, [(Num(10, odd_operator(result)), Num(4)), 8]),
                             (devplan.calculate_optimal_chunks, [Num(10, odd_operator(result)), Num(1000), 0.2,
                                                                 Num(1), Num(5)])):
                try:
                    fn(*args)
                except Exception:  # noqa: BLE001
                    pass
                devplan.operator = real_operator
        with pytest.raises(NameError, match="GPU_CHUNKED"):
            devplan.decide_allocation_strategy(Num(2000, lambda: delattr(devplan, "GPU_CHUNKED")), 1000, 0.2, 1)
    finally:
        restore()
    assert devplan.compute_chunk_shapes((10, 4), 8, 96) == [(3, 4)] * 3 + [(1, 4)]
    assert devplan.decide_allocation_strategy(2000, 1000, 0.2, True) == (1, 800, 3, "Chunking into 3 GPU passes")


# ---------------------------------------------------------------------------
# Converted values read once. Each reproducer runs in a child interpreter, so a
# crash fails its own test instead of ending the run.

LIARS = """
import types
from velmora.gpu import devplan


class Liar:
    # Compares, negates and divides as `shown`, but converts to `real`.

    def __init__(self, shown, real):
        self.shown, self.real = shown, real

    def __index__(self):
        return self.real

    __int__ = __index__

    def __lt__(self, other):
        return self.shown < other

    def __gt__(self, other):
        return self.shown > other

    def __le__(self, other):
        return self.shown <= other

    def __ge__(self, other):
        return self.shown >= other

    def __eq__(self, other):
        return self.shown == other

    __hash__ = object.__hash__

    def __neg__(self):
        return Liar(-self.shown, -self.real)

    def __floordiv__(self, other):
        return Liar(self.shown // other, self.real // other)

    def __sub__(self, other):
        return Liar(self.shown - other, self.real - other)


class LyingInt(int):
    # An int whose own methods claim it is 0 and positive at once.

    def __index__(self):
        return 0

    def __gt__(self, other):
        return True

    def __lt__(self, other):
        return False

    def __eq__(self, other):
        return False

    __hash__ = int.__hash__


class Arg:
    # An argument the module's operator converts to `answer`; its own
    # conversion says something else again.

    def __init__(self, answer):
        self.answer = answer

    def __index__(self):
        return 1


devplan.operator = types.SimpleNamespace(index=lambda arg: arg.answer)

# (what the operator gives, the value it stands for when it is an int)
ANSWERS = [
    (Liar(7, 0), None), (Liar(7, -3), None), (Liar(2**70, 0), None), (Liar(2**70, -5), None),
    (Liar(-1, 5), None), (Liar(0, 9), None), (LyingInt(7), 7), (LyingInt(2**70), 2**70), (LyingInt(-2), -2),
    (7, 7), (2**70, 2**70),
]


def outcome(fn, *args):
    try:
        return fn(*args)
    except (TypeError, ValueError, OverflowError) as exc:
        return exc


def same(got, want):
    if isinstance(want, Exception):
        return type(got) is type(want) and str(got) == str(want)
    return got == want and type(got) is type(want)
"""


@pytest.mark.parametrize("base", [((10, 4), 8, 96), ((2**70 + 5, 1), 1, 2**64 - 1)],
                         ids=["native", "past 64 bits"])
def test_chunk_plans_from_an_operator_that_lies(base, run_child):
    """The module's operator hands back objects that compare as one number and
    convert to another (0 and negatives among them), or int subclasses whose
    own methods lie. Every argument is converted to one exact int or refused,
    and the plan is the plan of that int: never a plan of no chunks written
    past its end, a division by a zero row size or an internal error."""
    out = run_child(LIARS + f"""
base_shape, base_size, base_limit = {base!r}
checked = 0
for answer, stands_for in ANSWERS:
    for where in ("element_size", "max_chunk_bytes", 0, 1):
        args, plain = [list(base_shape), base_size, base_limit], [list(base_shape), base_size, base_limit]
        if where == "element_size":
            args[1], plain[1] = Arg(answer), stands_for
        elif where == "max_chunk_bytes":
            args[2], plain[2] = Arg(answer), stands_for
        else:
            args[0][where], plain[0][where] = Arg(answer), stands_for
        got = outcome(devplan.compute_chunk_shapes, tuple(args[0]), *args[1:])
        if stands_for is None:
            assert isinstance(got, TypeError) and "returned non-int" in str(got), (answer.shown, where, got)
            continue
        want = outcome(devplan.compute_chunk_shapes, tuple(plain[0]), *plain[1:])
        assert same(got, want), (stands_for, where, got, want)
        if not isinstance(got, Exception):
            assert 1 <= len(got) <= 1000000 and all(type(x) is int for chunk in got for x in chunk)
        checked += 1
print(checked)
""").stdout
    assert int(out) == 4 * 5


def test_other_integer_parameters_from_an_operator_that_lies(run_child):
    """The same answers for every other integer parameter: a refusal for the
    liars, the result of the int's own value otherwise."""
    out = run_child(LIARS + """
calls = [
    (devplan.estimate_allocation_bytes, ((6, 5, 4), 4, 1.5)),
    (devplan.calculate_safe_limit, (1000, 0.2)),
    (devplan.decide_allocation_strategy, (2000, 1000, 0.2, True)),
    (devplan.calculate_optimal_chunks, (10000, 1000, 0.2, 1, 1000)),
    (devplan.score_gpu_suitability, (640, "zeros", 1000, 0.2)),
    (devplan.calculate_memory_pressure, (50, 200)),
]
checked = 0
for fn, args in calls:
    slots = [(pos, None) for pos, a in enumerate(args) if type(a) is int] + [(0, k) for k in range(3)
                                                                            if type(args[0]) is tuple]
    for answer, stands_for in ANSWERS:
        for pos, axis in slots:
            args_in, plain = list(args), list(args)
            if axis is None:
                args_in[pos], plain[pos] = Arg(answer), stands_for
            else:
                dims_in, dims_plain = list(args[pos]), list(args[pos])
                dims_in[axis], dims_plain[axis] = Arg(answer), stands_for
                args_in[pos], plain[pos] = tuple(dims_in), tuple(dims_plain)
            got = outcome(fn, *args_in)
            if stands_for is None:
                assert isinstance(got, TypeError) and "returned non-int" in str(got), (fn.__name__, pos, got)
                continue
            assert same(got, outcome(fn, *plain)), (fn.__name__, stands_for, pos, got)
            checked += 1
print(checked)
""").stdout
    assert int(out) == 5 * (4 + 1 + 2 + 4 + 2 + 2)


def test_conversions_never_meet_a_half_filled_shape(run_child):
    """The module's operator walks every tuple the collector tracks, item by
    item, while the dimensions are being converted: the normalised shape is
    made only once every dimension is known, so no walk finds an empty slot."""
    out = run_child("""
        import gc
        import types
        from velmora.gpu import devplan

        class Dim:
            def __init__(self, value):
                self.value = value

        def index(dim):
            for o in gc.get_objects():
                if type(o) is tuple:
                    for item in o:
                        type(item)
            return dim.value

        devplan.operator = types.SimpleNamespace(index=index)
        print(devplan.compute_chunk_shapes((Dim(3), Dim(4), Dim(5)), 1, 40))
        print(devplan.compute_chunk_shapes((3, Dim(4), Dim(0)), 1, 40))
        print(devplan.estimate_allocation_bytes((Dim(3), Dim(4)), Dim(2)))
    """).stdout
    assert out.splitlines() == ["[(2, 4, 5), (1, 4, 5)]", "[(3, 4, 0)]", "24"]


# Pieces that make matching interesting: the markers in mixed case, characters
# whose lower case is ASCII ("\u212a", KELVIN SIGN, lowers to "k") or longer
# ("\u0130"), wide text and texts past the short-text buffer.
OOM_PIECES = st.sampled_from(["OUT OF MEMORY", "Out Of Memor", "MEMORY", "CUDA", "Gpu", "ALLOCAT", "Failed",
                              "Insufficient", "OutOfMemoryError", "\u212a", "\u0130", "\u1e9e", "\u00c0",
                              "\U0001f600", " ", "x" * 300, "mem\u212aory"])
OOM_TEXT = st.lists(OOM_PIECES | st.text(max_size=12), max_size=10).map("".join)


@settings(max_examples=500)
@given(message=OOM_TEXT, type_name=OOM_TEXT)
def test_is_oom_error_matches_the_rule_on_any_text(message, type_name):
    assert devplan.is_oom_error(message, type_name) is model.is_oom_error(message, type_name)


# ---------------------------------------------------------------------------
# Threads


def test_eight_threads_plan_the_same_as_one(run_threads, fast_switching):
    """The functions share nothing between calls: eight threads calling all of
    them get exactly the answers of a serial run."""
    cases = []
    for i in range(40):
        cases += [
            (devplan.compute_chunk_shapes, ((1000 + i, 3, 2), 8, 480 + i)),
            (devplan.estimate_allocation_bytes, ((2**20 + i, 2**20), 8, 1.0 + i / 10)),
            (devplan.decide_allocation_strategy, (10**9 + i, 2**30, i / 50, i % 2)),
            (devplan.calculate_optimal_chunks, (10**12 + i, 2**32, 0.25, 2, 10**6)),
            (devplan.score_gpu_suitability, (640 + i, ("zeros", "matmul", "other")[i % 3], 1000, 0.2)),
            (devplan.is_oom_error, ("CUDA error: out of MEMORY " * (i % 5), "RuntimeError")),
            (devplan.recommend_headroom, (i / 40, 0.5)),
            (devplan.calculate_memory_pressure, (i * 10**9, 40 * 10**9)),
        ]
    with pytest.raises(ValueError):
        devplan.compute_chunk_shapes((2000001,), 1, 1)
    expected = [fn(*args) for fn, args in cases]

    def work(offset):
        for k in range(len(cases)):
            j = (k + offset * 37) % len(cases)
            fn, args = cases[j]
            assert fn(*args) == expected[j]
            if k % 50 == 0:
                with pytest.raises(ValueError, match="Allocation requires 2000001 chunks"):
                    devplan.compute_chunk_shapes((2000001,), 1, 1)

    run_threads(work)


@pytest.fixture
def fast_switching():
    import sys

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


# ---------------------------------------------------------------------------
# Leaks


def test_hot_and_error_paths_do_not_leak(blocks_growth, rss_growth):
    huge = (10**40, 3)

    def hot():
        for fn, args in GOOD_CALLS:
            fn(*args)
        devplan.compute_chunk_shapes((2**70, 2), 8, 2**61)  # first dimension past 64 bits
        devplan.compute_chunk_shapes((Num(10), Num(4)), Num(8), Num(96))
        devplan.is_oom_error("Ä" * 300 + " GPU memory", "\u212a")
        devplan.estimate_allocation_bytes((), 8)

    bad_calls = [
        (devplan.compute_chunk_shapes, (huge, 1, 1), ValueError),
        (devplan.compute_chunk_shapes, ((4, -(10**40)), 8, 96), ValueError),
        (devplan.compute_chunk_shapes, ((4, 2.0), 8, 96), TypeError),
        (devplan.compute_chunk_shapes, ((4,), 0, 96), ValueError),
        (devplan.compute_chunk_shapes, ((4,), 8, 2**64), OverflowError),
        (devplan.compute_chunk_shapes, ([4], 8, 96), TypeError),
        (devplan.estimate_allocation_bytes, (None, 8), TypeError),
        (devplan.estimate_allocation_bytes, ((4,), -1), ValueError),
        (devplan.calculate_safe_limit, (1000, math.nan), ValueError),
        (devplan.calculate_safe_limit, (-1, 0.2), OverflowError),
        (devplan.decide_allocation_strategy, (1, 2**64, 0.2, True), OverflowError),
        (devplan.calculate_optimal_chunks, (1, 1, 0.2, 2**63), OverflowError),
        (devplan.score_gpu_suitability, (1, None, 1, 0.2), TypeError),
        (devplan.is_oom_error, (None, "x"), TypeError),
        (devplan.is_chunkable_operation, (b"zeros",), TypeError),
        (devplan.recommend_headroom, ("x",), ValueError),
        (devplan.calculate_memory_pressure, (1,), TypeError),
        (devplan.calculate_memory_pressure, (1, 2, 3), TypeError),
    ]

    def errors():
        for fn, args, exc_type in bad_calls:
            try:
                fn(*args)
            except exc_type:
                pass
            else:
                raise AssertionError(f"{fn.__name__}{args!r} did not fail")

    # A leak grows on every attempt; the interpreter's own caches now and then
    # keep a few more blocks in one, so the smallest growth of three is judged.
    assert min(blocks_growth(hot, rounds=3, calls=300) for _ in range(3)) < 150
    assert min(blocks_growth(errors, rounds=3, calls=300) for _ in range(3)) < 150
    if not UNDER_ASAN:  # its quarantine keeps freed memory resident on purpose
        assert rss_growth(hot, calls=2000) < 8 * 1024
        assert rss_growth(errors, calls=1000) < 8 * 1024
        # The largest plan allowed (a million chunks) is built and freed again.
        assert rss_growth(lambda: devplan.compute_chunk_shapes((1000000, 4), 8, 32), calls=10) < 16 * 1024


def test_module_state_is_separate_in_a_subinterpreter(isolated):
    """Changing this interpreter's module (its operator and strategy codes)
    leaves a sub-interpreter's copy untouched, and the other way round."""
    saved = devplan.GPU_DIRECT
    devplan.GPU_DIRECT = "main"
    try:
        isolated("""
            from velmora.gpu import devplan
            assert devplan.GPU_DIRECT == 0
            assert devplan.decide_allocation_strategy(1, 1000, 0.2, False)[0] == 0
            devplan.GPU_CHUNKED = "sub"
            assert devplan.compute_chunk_shapes((10, 4), 8, 96) == [(3, 4)] * 3 + [(1, 4)]
        """)
        assert devplan.decide_allocation_strategy(1, 1000, 0.2, False)[0] == "main"
        assert devplan.decide_allocation_strategy(2000, 1000, 0.2, True)[0] == 1
    finally:
        devplan.GPU_DIRECT = saved
