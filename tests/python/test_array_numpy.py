"""NumPy interoperation of ArrayNG and BoolArrayNG: ufuncs by name (through NumPy and through
_dispatch_ufunc), the three NumPy hooks, the recorded where, BoolArrayNG's surface, and the module
functions _dispatch_ufunc, where_arr and _tape_stats. Oracles: NumPy/SciPy values at replay
points, central differences, analytic derivatives, and recorded op counts."""

import gc
import math

import numpy as np
import pytest
import scipy.special as sp

import _vexa_ng as v
from conftest import has_trace_hooks, recording, var_code

A, B = v.ArrayNG, v.BoolArrayNG
IF_TRUE, IF_FALSE = 54, 55


def values(a):
    return [float(x) for x in np.asarray(a)]


def bool_values(b):
    return [bool(x) for x in np.asarray(b)]


def replay(f, handles, xs):
    ws = f.create_workspace("scalar")
    for h, x in zip(handles, xs):
        ws.set_val(h, x)
    ws.forward()
    return ws


# ---- ufuncs by name ------------------------------------------------------------------------------

REAL = ([-0.6, 0.35, 0.9], [-0.45, 0.7, 1.3])
UNIT = ([0.2, 0.45, 0.8], [0.3, 0.5, 0.7])
ABOVE_ONE = ([1.3, 2.0, 3.5], [1.6, 2.4, 3.0])

# (name, the ufunc NumPy or SciPy offers under that name or None, reference values, points)
UNARY = [
    ("absolute", np.absolute, np.absolute, REAL), ("fabs", np.fabs, np.fabs, REAL),
    ("negative", np.negative, np.negative, REAL), ("exp", np.exp, np.exp, REAL), ("exp2", np.exp2, np.exp2, REAL),
    ("expm1", np.expm1, np.expm1, REAL), ("log", np.log, np.log, UNIT), ("log2", np.log2, np.log2, UNIT),
    ("log10", np.log10, np.log10, UNIT), ("log1p", np.log1p, np.log1p, UNIT), ("sqrt", np.sqrt, np.sqrt, UNIT),
    ("cbrt", np.cbrt, np.cbrt, REAL), ("sin", np.sin, np.sin, REAL), ("cos", np.cos, np.cos, REAL),
    ("tan", np.tan, np.tan, REAL), ("arcsin", np.arcsin, np.arcsin, UNIT), ("arccos", np.arccos, np.arccos, UNIT),
    ("arctan", np.arctan, np.arctan, REAL), ("sinh", np.sinh, np.sinh, REAL), ("cosh", np.cosh, np.cosh, REAL),
    ("tanh", np.tanh, np.tanh, REAL), ("arcsinh", np.arcsinh, np.arcsinh, REAL),
    ("arccosh", np.arccosh, np.arccosh, ABOVE_ONE), ("arctanh", np.arctanh, np.arctanh, UNIT),
    ("erf", sp.erf, sp.erf, REAL), ("erfc", sp.erfc, sp.erfc, REAL), ("floor", np.floor, np.floor, REAL),
    ("ceil", np.ceil, np.ceil, REAL), ("trunc", np.trunc, np.trunc, REAL), ("ndtr", sp.ndtr, sp.ndtr, REAL),
    ("square", np.square, np.square, REAL), ("sign", np.sign, np.sign, REAL),
    ("reciprocal", np.reciprocal, np.reciprocal, REAL), ("positive", np.positive, np.positive, REAL),
    ("conjugate", np.conjugate, np.conjugate, REAL), ("conj", None, np.conjugate, REAL),
    ("isfinite", np.isfinite, np.isfinite, REAL), ("isnan", np.isnan, np.isnan, REAL),
    ("isinf", np.isinf, np.isinf, REAL),
]
CLASSIFY = {"isfinite", "isnan", "isinf"}
PIECEWISE_CONSTANT = {"floor", "ceil", "trunc", "sign"}


def test_the_unary_table_is_the_whole_table():
    assert len(UNARY) == 39 and len({u[0] for u in UNARY}) == 39
    assert all(f is None or f.__name__ == name for name, f, _, _ in UNARY)


@pytest.mark.filterwarnings("ignore::_vexa_ng.UnseededReverseWarning")
@pytest.mark.parametrize("name, ufunc, reference, points", UNARY, ids=[u[0] for u in UNARY])
def test_unary_name_records_and_replays(name, ufunc, reference, points):
    record_at, replay_at = points
    f = v.Functions()
    f.start_recording()
    a = A(record_at)
    handles = a.mark_as_input()
    via_numpy = ufunc(a) if ufunc is not None else None
    via_name = v._dispatch_ufunc(name, a)
    want_type = B if name in CLASSIFY else A
    assert type(via_name) is want_type
    if via_numpy is not None:
        assert type(via_numpy) is want_type and np.asarray(via_numpy).tobytes() == np.asarray(via_name).tobytes()
    if name in CLASSIFY:
        assert bool_values(via_name) == [bool(x) for x in reference(np.array(record_at))]
        f.stop_recording()
        return
    outs = via_name.mark_as_output()
    f.stop_recording()
    assert values(via_name) == pytest.approx(list(reference(np.array(record_at))), rel=1e-14)
    # the tape recomputes the function at other inputs, and its adjoints are the derivatives
    ws = replay(f, handles, replay_at)
    want = reference(np.array(replay_at))
    assert [ws.val(o) for o in outs] == pytest.approx(list(want), rel=1e-13)
    for i, o in enumerate(outs):
        ws.set_diff(o, 1.0)
        ws.reverse()
        x = replay_at[i]
        h = 1e-6 * max(1.0, abs(x))
        fd = 0.0 if name in PIECEWISE_CONSTANT else float(
            (reference(np.array(x + h)) - reference(np.array(x - h))) / (2 * h))
        assert ws.diff(handles[i]) == pytest.approx(fd, rel=1e-7, abs=1e-9)
        assert all(ws.diff(handles[j]) == 0.0 for j in range(3) if j != i)


BINARY = [
    ("add", np.add, np.add), ("subtract", np.subtract, np.subtract), ("multiply", np.multiply, np.multiply),
    ("true_divide", np.true_divide, np.true_divide), ("divide", np.divide, np.divide),
    ("power", np.power, np.power), ("float_power", np.float_power, np.float_power),
    ("maximum", np.maximum, np.maximum), ("fmax", np.fmax, np.fmax), ("minimum", np.minimum, np.minimum),
    ("fmin", np.fmin, np.fmin), ("arctan2", np.arctan2, np.arctan2), ("copysign", np.copysign, np.copysign),
    ("matmul", np.matmul, np.matmul), ("equal", np.equal, np.equal), ("not_equal", np.not_equal, np.not_equal),
    ("less", np.less, np.less), ("less_equal", np.less_equal, np.less_equal), ("greater", np.greater, np.greater),
    ("greater_equal", np.greater_equal, np.greater_equal),
]
COMPARISONS = {"equal", "not_equal", "less", "less_equal", "greater", "greater_equal"}


def test_the_binary_table_is_the_whole_table():
    assert len(BINARY) == 20 and len({b[0] for b in BINARY}) == 20
    # NumPy 2 names true_divide "divide"
    assert all(f.__name__ == name for name, f, _ in BINARY if name != "true_divide")


@pytest.mark.parametrize("name, ufunc, reference", BINARY, ids=[b[0] for b in BINARY])
def test_binary_name_values_and_recordings(name, ufunc, reference):
    xs, ys = [0.5, 2.0, 1.5], [1.25, 2.0, 0.75]
    runs = []
    for call in (lambda a, b: ufunc(a, b), lambda a, b: v._dispatch_ufunc(name, a, b)):
        with recording() as rec:
            a, b = A(xs), A(ys)
            a.mark_as_input()
            b.mark_as_input()
            r = call(a, b)
            got = float(r.val()) if name == "matmul" else (bool_values(r) if name in COMPARISONS else values(r))
            kind = type(r)
            del r, a, b
        runs.append((got, kind, rec.ops))
    assert runs[0] == runs[1]  # NumPy's spelling and the name record the same operations
    got, kind, ops = runs[0]
    assert kind is (v.idouble if name == "matmul" else B if name in COMPARISONS else A) and ops
    want = reference(np.array(xs), np.array(ys))
    if name in COMPARISONS:
        assert got == [bool(x) for x in want]
    else:
        assert got == pytest.approx(want.tolist() if hasattr(want, "tolist") else float(want), rel=1e-15)


@pytest.mark.parametrize("alias, name", [("fmax", "maximum"), ("fmin", "minimum"), ("divide", "true_divide"),
                                         ("float_power", "power")])
def test_binary_aliases_record_like_their_names(alias, name):
    tapes = []
    for n in (alias, name):
        with recording() as rec:
            a = A([1.0, float("nan"), 3.0])
            a.mark_as_input()
            r = v._dispatch_ufunc(n, a, 2.0)
            del r, a
        tapes.append(rec.ops)
    assert tapes[0] == tapes[1] and tapes[0]


def test_names_outside_the_tables_decline():
    a = A([0.5, 0.25])
    for name in ("asin", "abs", "cdf_normal", "logaddexp", "exp\x00"):
        assert v._dispatch_ufunc(name, a) is NotImplemented
    for name in ("atan2", "mod", "logical_and"):
        assert v._dispatch_ufunc(name, a, a) is NotImplemented
    for other in (B([True]), np.array([0.5]), 0.5, v.idouble(0.5)):
        assert v._dispatch_ufunc("exp", other) is NotImplemented
    assert v._dispatch_ufunc("exp") is NotImplemented and v._dispatch_ufunc("add", a, a, a) is NotImplemented
    with pytest.raises(TypeError):
        v._dispatch_ufunc(42, a)
    # NumPy raises when every implementation declines
    with pytest.raises(TypeError):
        np.frompyfunc(math.asin, 1, 1)(a)


def test_forbidden_keywords_decline():
    a = A([0.5, 1.5, 2.5])
    declined = [lambda: np.exp(a, out=np.empty(3)), lambda: np.exp(a, where=np.ones(3, bool)),
                lambda: np.add.reduce(a, axis=1), lambda: np.add.accumulate(a), lambda: np.add(a, a, dtype=np.float32),
                lambda: np.sum(a, axis=1), lambda: np.sum(a, 0), lambda: np.add.reduce(a, keepdims=True)]
    for call in declined:
        with pytest.raises(TypeError):
            call()
    hook = a.__array_ufunc__
    assert values(hook(np.exp, "__call__", a, out=None)) == values(np.exp(a))
    assert hook(np.exp, "__call__", a, out=(np.empty(3),)) is NotImplemented
    assert hook(np.exp, "__call__", a, casting="unsafe") is NotImplemented
    assert hook(np.exp, "__call__") is NotImplemented and hook(np.add, "outer", a, a) is NotImplemented
    assert hook(np.add, "reduce", np.array([1.0])) is NotImplemented
    assert hook(np.subtract, "reduce", a) is NotImplemented
    assert hook(np.add, "__call__", a, a, a) is NotImplemented
    assert np.sum(a, axis=0) == 4.5 and np.add.reduce(a, axis=0) == 4.5


def test_unary_edges():
    with recording(trace=has_trace_hooks()) as rec:
        empty = A(0)
        assert type(np.exp(empty)) is A and len(np.exp(empty)) == 0
        assert type(np.isnan(empty)) is B and len(np.isnan(empty)) == 0
        s = np.sign(A([-2.0, 0.0, 3.0, float("nan")]))
        assert values(s) == [-1.0, 0.0, 1.0, 0.0]
        a = A([1.5, -1.5])
        a.mark_as_input()
        p = np.positive(a)
        assert p is not a and values(p) == values(a) and var_code(p[0]) == var_code(a[0])
        fl = np.floor(a)
        del s, a, p, fl, empty
    floors = [site for op, site in zip(rec.opcodes, rec.sites) if op == 67]
    assert len(floors) == 2 and floors == [None, None]  # floor never asks for a call site


# ---- the gradient check ---------------------------------------------------------------------------

XS = np.linspace(0.1, 2, 9)


def record_numpy_expression():
    xs = XS
    f = v.Functions()
    f.start_recording()
    a = A(xs)
    handles = a.mark_as_input()
    y = np.sum(np.exp(a) * np.sin(a)) + np.dot(a, a)
    assert type(y) is v.idouble
    out = y.mark_as_output()
    f.stop_recording()
    return f, handles, out


def gradient(f, handles, out, kind):
    xs = XS
    ws = f.create_workspace(kind)
    lanes = ws.lanes
    for h, x in zip(handles, xs):
        ws.set_val(h, [x] * lanes if lanes > 1 else x)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    value = ws.val(out)
    grads = [ws.diff(h) for h in handles]
    return (value[0], [g[0] for g in grads]) if lanes > 1 else (value, grads)


def test_gradient_of_a_numpy_expression():
    xs = XS
    f, handles, out = record_numpy_expression()

    def model(x):
        return float(np.sum(np.exp(x) * np.sin(x)) + np.dot(x, x))

    value, grads = gradient(f, handles, out, "scalar")
    assert value == pytest.approx(model(xs), rel=1e-14)
    analytic = np.exp(xs) * (np.sin(xs) + np.cos(xs)) + 2 * xs
    assert grads == pytest.approx(list(analytic), rel=1e-12)
    for i in range(len(xs)):
        h = 1e-6
        up, down = xs.copy(), xs.copy()
        up[i] += h
        down[i] -= h
        assert grads[i] == pytest.approx((model(up) - model(down)) / (2 * h), rel=1e-7)
    assert gradient(f, handles, out, "avx2") == (value, grads)


@pytest.mark.parametrize("backend, kind", [("jit", "avx2"), ("jit-scalar", "scalar")])
def test_compiled_replay_of_the_numpy_expression_is_bit_identical(backend, kind):
    f, handles, out = record_numpy_expression()
    interpreted = gradient(f, handles, out, kind)
    result = f.compile(backend)
    if result["unavailable"] is not None:
        pytest.skip(f"backend {backend} unavailable here: {result['unavailable']}")
    assert result["forward_kernels"] > 0 and result["reverse_kernels"] > 0
    compiled = gradient(f, handles, out, kind)
    assert f.last_forward_used_compiled() and f.last_reverse_used_compiled()
    assert [struct_bits(x) for x in [compiled[0]] + compiled[1]] == \
        [struct_bits(x) for x in [interpreted[0]] + interpreted[1]]


def struct_bits(x):
    return np.float64(x).view(np.uint64)


# ---- hooks -----------------------------------------------------------------------------------------

def test_reductions_and_functions_through_numpy():
    with recording() as rec:
        a = A([1.0, 3.0, 3.0, 2.0])
        codes = [h.index() for h in a.mark_as_input()]
        s = np.sum(a)
        assert type(s) is v.idouble and float(s.val()) == 9.0
        assert float(np.add.reduce(a).val()) == float(a.sum().val())
        assert [float(r.val()) for r in (np.prod(a), np.mean(a), np.max(a), np.amax(a), np.min(a), np.amin(a))] == \
            [18.0, 2.25, 3.0, 3.0, 1.0, 1.0]
        mx = np.maximum.reduce(a)
        assert var_code(mx) != 0 and float(mx.val()) == 3.0
        for copy in (np.ravel(a), np.copy(a)):
            assert type(copy) is A and copy is not a and [var_code(copy[i]) for i in range(4)] == codes
        b = A([5.0])
        b.mark_as_input()
        cat = np.concatenate([a, b])
        assert values(cat) == [1.0, 3.0, 3.0, 2.0, 5.0] and var_code(cat[4]) == var_code(b[0]) != 0
        assert values(np.hstack([b, a])) == [5.0, 1.0, 3.0, 3.0, 2.0]
        with pytest.raises(TypeError):
            np.concatenate([a, np.array([1.0])])
        del s, mx, a, b, cat, copy
    assert IF_TRUE in rec.opcodes


@pytest.mark.parametrize("alias, name", [("fmax", "maximum"), ("fmin", "minimum")])
def test_fmax_and_fmin_reduce_like_maximum_and_minimum(alias, name):
    tapes = []
    for n in (alias, name):
        with recording() as rec:
            a = A([1.0, 3.0, 3.0, float("nan"), 2.0])
            a.mark_as_input()
            r = getattr(np, n).reduce(a)
            del r, a
        tapes.append(rec.ops)
    assert tapes[0] == tapes[1] and tapes[0].count((IF_TRUE,) + tapes[0][0][1:]) <= 1 and len(tapes[0]) >= 8


def test_array_conversion():
    a = A([1.0, -2.5, 3.0])
    n = np.asarray(a)
    assert n.dtype == np.float64 and n.tolist() == [1.0, -2.5, 3.0]
    assert np.asarray(a, dtype=np.float32).dtype == np.float32
    assert a.__array__(copy=True).tolist() == [1.0, -2.5, 3.0]
    assert A.__array__.__doc__ is None and A.__array_function__.__doc__ is None


# ---- where -----------------------------------------------------------------------------------------

def test_where_follows_the_comparison_on_replay():
    xs, ys = [1.0, 5.0, 3.0, -2.0, 0.5], [2.0, 4.0, 3.0, -3.0, 0.75]
    f = v.Functions()
    f.start_recording()
    a, b = A(xs), A(ys)
    ha, hb = a.mark_as_input(), b.mark_as_input()
    r = np.where(a < b, a, b)
    assert type(r) is A and values(r) == [min(x, y) if x < y else y for x, y in zip(xs, ys)]
    outs = r.mark_as_output()
    f.stop_recording()
    ws = replay(f, ha + hb, ys + xs)  # the inputs swapped
    new_a, new_b = ys, xs
    assert [ws.val(o) for o in outs] == [x if x < y else y for x, y in zip(new_a, new_b)]
    for o in outs:
        ws.set_diff(o, 1.0)
    ws.reverse()
    assert [ws.diff(h) for h in ha] == [1.0 if x < y else 0.0 for x, y in zip(new_a, new_b)]
    assert [ws.diff(h) for h in hb] == [0.0 if x < y else 1.0 for x, y in zip(new_a, new_b)]


def test_where_with_a_numpy_mask_records_no_select():
    mask = np.array([True, False, True])

    def stats(select):
        f = v.Functions()
        f.start_recording()
        a = A([1.0, 2.0, 3.0])
        a.mark_as_input()
        t = a * 2.0
        r = select(t)
        r.mark_as_output()
        f.stop_recording()
        return v._tape_stats(f), values(r)

    (plain, _), (masked, got) = stats(lambda t: t), stats(lambda t: np.where(mask, t, 0.0))
    assert masked == plain and got == [2.0, 0.0, 6.0]
    (recorded, got) = stats(lambda t: v.where_arr(t < 5.0, t, 0.0))
    assert got == [2.0, 4.0, 0.0] and recorded[0] >= plain[0] + 3 * 3  # a comparison and a select pair each
    with recording() as rec:
        a = A([1.0, 2.0, 3.0])
        a.mark_as_input()
        r = np.where(mask, a, 0.0)
        assert var_code(r[0]) == var_code(a[0]) and type(r[1]) is float
        del r, a
    assert rec.opcodes == []
    with recording() as rec:
        a = A([1.0, 2.0, 3.0])
        a.mark_as_input()
        r = v.where_arr(a < 2.5, a, 0.0)
        del r, a
    assert rec.opcodes.count(IF_TRUE) == rec.opcodes.count(IF_FALSE) == 3


def test_where_errors_and_declines():
    x = v.idouble(2.2)
    with recording() as rec:
        rec.mark_input(x)
        i = round(x)
        assert type(i) is v.iint and i.is_active()
        a = A([1.0, 2.0])
        message = ("where: an ACTIVE iint branch is not supported (the engine deletes iIf(cond, iint, double), "
                   "vexa-ng #955). Convert explicitly with vexa.idouble(i).")
        for call in (lambda: v.where_arr(a < 1.5, i, a), lambda: np.where(a < 1.5, a, i),
                     lambda: v.where_arr("refused", a, i)):
            with pytest.raises(TypeError) as info:
                call()
            assert str(info.value) == message
        del a, i
    with pytest.raises(ValueError, match=r"^ArrayNG length mismatch \(3 vs 4\)$"):
        v.where_arr(B([True, False, True]), A(4), 0.0)
    with pytest.raises(ValueError, match=r"^ArrayNG length mismatch \(2 vs 3\)$"):
        v.where_arr(np.array([True, False]), 1.0, np.ones(3))
    a = A([1.0, 2.0])
    assert a.__array_function__(np.where, (A,), (True, 1.0, 2.0), {}) is NotImplemented
    assert v.where_arr(True, 1.0, 2.0) is NotImplemented
    assert v.where_arr(np.array([1.0, 0.0]), a, a) is NotImplemented  # a float condition is refused
    assert values(v.where_arr(np.array([True, False]), a, np.array([7.0, 8.0]))) == [1.0, 8.0]
    with pytest.raises(TypeError):
        v.where_arr(a, a)
    assert v.where_arr.__doc__.startswith("where_arr(cond, a, b) -> ArrayNG. RECORDED elementwise select.")


# ---- BoolArrayNG -----------------------------------------------------------------------------------

def test_bool_array_construction_items_and_text():
    b = B([1, 0, 2.5, []])
    assert bool_values(b) == [True, False, True, False] and len(b) == 4 and b.shape == (4,)
    assert (b.ndim, b.size) == (1, 4)
    assert (b[0], b[-1], b[1]) == (True, False, False) and type(b[0]) is bool and list(b) == [True, False, True, False]
    with pytest.raises(TypeError, match="^BoolArrayNG\\(\\) takes no keyword arguments$"):
        B([True], copy=True)
    with pytest.raises(TypeError):
        B(5)
    for key in (4, -5):
        with pytest.raises(IndexError, match="^BoolArrayNG index out of range$"):
            b[key]
    with pytest.raises(ValueError, match="^BoolArrayNG slices support step 1 only$"):
        b[::2]
    with pytest.raises(TypeError, match="^BoolArrayNG indices must be int or slice$"):
        b["x"]
    assert len(b[2:1]) == 0
    view = b[1:][1:]
    del b
    gc.collect()
    assert bool_values(view) == [True, False]  # the owner lives while a view does
    assert repr(B([True] * 12)) == "BoolArrayNG([" + ", ".join(["True"] * 12) + "])"
    assert repr(B([False] * 13)) == "BoolArrayNG([" + ", ".join(["False"] * 10) + ", ...])"
    assert repr(B([])) == "BoolArrayNG([])"
    assert B.__doc__.startswith("BoolArrayNG -- an array of ACTIVE booleans.\n\nProduced by comparing arrays")
    assert B.to_object_list.__doc__ == "to_object_list() -> list. Alias of tolist()."

    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        B([True, Bad()])


def test_bool_array_logic_and_numpy_hooks():
    b = B([True, False, True])
    mask = np.array([False, False, True])
    assert bool_values(~b) == [False, True, False] == bool_values(np.logical_not(b)) == bool_values(np.invert(b))
    assert bool_values(b & True) == bool_values(True & b) == [True, False, True]
    assert bool_values(b | mask) == [True, False, True] and bool_values(np.logical_xor(b, mask)) == [True, False, False]
    assert bool_values(np.logical_and(b, mask)) == [False, False, True]
    assert np.asarray(b).dtype == np.bool_ and np.asarray(b, dtype=np.float64).tolist() == [1.0, 0.0, 1.0]
    with pytest.raises(ValueError, match=r"^ArrayNG length mismatch \(3 vs 2\)$"):
        b & np.array([True, False])
    with pytest.raises(ValueError, match=r"^ArrayNG length mismatch \(3 vs 1\)$"):
        b ^ B([True])
    assert b.__array_ufunc__(np.logical_and, "__call__", True, False) is NotImplemented
    assert b.__array_ufunc__(np.logical_not, "__call__", b, out=None) is NotImplemented
    assert b.__array_ufunc__(np.logical_and, "reduce", b) is NotImplemented
    with pytest.raises(TypeError):
        b & 1.5
    assert np.all(b) is False and np.any(b) is True and np.all(b, keepdims=False) is False
    with pytest.raises(TypeError):
        np.all(b, axis=0)
    assert (B([]).all(), B([]).any()) == (True, False)
    items = b.tolist()
    assert [type(t) for t in items] == [v.ibool] * 3 and [bool(t) for t in items] == [True, False, True]
    assert bool_values(np.where(b, 1.0, A([5.0, 6.0, 7.0]))) == [True, True, True]


def test_bool_logic_and_reductions_replay_per_lane():
    f = v.Functions()
    f.start_recording()
    a, c = A([0.1, 0.9, 0.4]), A([0.5, 0.5, 0.5])
    ha, hc = a.mark_as_input(), c.mark_as_input()
    p, q = a < c, a > 0.3
    conds = [p & q, p | ~q, p ^ q, np.logical_not(p)]
    outs = [v.where_arr(k, a, c).mark_as_output() for k in conds]
    every, some = (p & q).all(), p.any()
    assert type(every) is v.ibool and type(some) is v.ibool and (bool(every), bool(some)) == (False, True)
    assert var_code(p[0]) != 0 and type(p[0]) is v.ibool
    flags = [v.iif(every, a[0], c[0]).mark_as_output(), v.iif(some, a[0], c[0]).mark_as_output()]
    f.stop_recording()
    ws = f.create_workspace("avx2")
    lanes = ws.lanes
    inputs = [[0.1 + 0.25 * lane, 0.9 - 0.3 * lane, 0.35 + 0.02 * lane] for lane in range(lanes)]
    limits = [[0.5, 0.5 + 0.1 * lane, 0.45] for lane in range(lanes)]
    for i in range(3):
        ws.set_val(ha[i], [x[i] for x in inputs])
        ws.set_val(hc[i], [y[i] for y in limits])
    ws.forward()
    for lane in range(lanes):
        x, y = inputs[lane], limits[lane]
        pl, ql = [x[i] < y[i] for i in range(3)], [x[i] > 0.3 for i in range(3)]
        ks = [[pl[i] and ql[i] for i in range(3)], [pl[i] or not ql[i] for i in range(3)],
              [pl[i] != ql[i] for i in range(3)], [not pl[i] for i in range(3)]]
        for k, row in zip(ks, outs):
            assert [ws.val(o)[lane] for o in row] == [x[i] if k[i] else y[i] for i in range(3)], lane
        assert ws.val(flags[0])[lane] == (x[0] if all(ks[0]) else y[0])
        assert ws.val(flags[1])[lane] == (x[0] if any(pl) else y[0])


def test_bool_results_without_recording_are_plain():
    b = A([1.0, 2.0]) < 1.5
    assert type(b[0]) is bool and b.all() is False and b.any() is True
    assert type(b.tolist()[0]) is v.ibool


# ---- _tape_stats -------------------------------------------------------------------------------------

def test_tape_stats():
    assert v._tape_stats(v.Functions()) == (0, 0)
    for bad in (None, 3, v.idouble(1.0)):
        with pytest.raises(TypeError, match="^_tape_stats: expected Functions$"):
            v._tape_stats(bad)
    f = v.Functions()
    f.start_recording()
    a = A([1.0, 2.0, 3.0])
    a.mark_as_input()
    (a * a).mark_as_output()
    f.stop_recording()
    ops, slots = v._tape_stats(f)
    assert ops == 3 and slots >= 6  # three products, counted as op records rather than bytes


@pytest.mark.skipif(not has_trace_hooks(), reason="module built without its test seams")
def test_traced_and_plain_ufuncs_record_the_same_operations():
    names = [u[0] for u in UNARY]
    runs = {}
    for trace in (False, True):
        with recording(trace) as rec:
            a = A([-0.6, 0.35, 0.9, 1.7])
            a.mark_as_input()
            u = A([0.2, 0.45, 0.8, 0.3])
            u.mark_as_input()
            w = A([1.3, 2.0, 3.5, 1.1])
            w.mark_as_input()
            for name, _, _, points in UNARY:
                arg = u if points is UNIT else w if points is ABOVE_ONE else a
                r = v._dispatch_ufunc(name, arg)
                del r
            for name, _, _ in BINARY:
                r = v._dispatch_ufunc(name, a, u)
                del r
            del a, u, w
        runs[trace] = rec
    plain, traced = runs[False], runs[True]
    assert sorted(plain.opcodes) == sorted(traced.opcodes) and plain.banks == traced.banks
    assert all(site is None for site in plain.sites)
    keys = {site[3] for site in traced.sites if site is not None}
    assert {"exp", "exp2", "ndtr", "sign", "absolute", "isnan", "__add__", "maximum", "power"} <= keys
    assert not keys & {"floor", "ceil", "trunc", "fabs", "fmax", "divide"} and len(names) == 39
