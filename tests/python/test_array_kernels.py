"""ArrayNG elementwise kernels, operators, reductions and dot: values and edge rules, the recorded
operations and their order, gradients against finite differences, traced against plain."""

import ctypes
import math
import struct

import numpy as np
import pytest

import _vexa_ng as v
from conftest import ABS, ADD, CMP_GE, CMP_LT, DIV, MUL, NEG, POW, SUB, has_trace_hooks, recording, var_code

A = v.ArrayNG
IF_TRUE = 54
needs_hooks = pytest.mark.skipif(not has_trace_hooks(), reason="module built without its test seams")


def values(a):
    return [float(x) for x in np.asarray(a)]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def bool_bytes(b):
    """The value bytes of a BoolArrayNG (elements pointer and length follow the object header)."""
    assert type(b) is v.BoolArrayNG
    elements = ctypes.c_void_p.from_address(id(b) + 16).value
    length = ctypes.c_ssize_t.from_address(id(b) + 24).value
    return list(ctypes.string_at(elements, length)) if length else []


def kernel(name, a, b):
    return v._test_array_kernel(name, a, b)


# ---- values and edge rules -----------------------------------------------------------------------

def test_operators_and_operand_kinds():
    a, b = A([1.0, -2.0, 4.0]), A([0.5, 3.0, -1.0])
    buf = np.array([2.0, 0.0, 10.0, 7.0])[::-1][1:]  # negative stride: 10, 0, 2
    cases = [
        (a + b, [1.5, 1.0, 3.0]), (a - b, [0.5, -5.0, 5.0]), (a * b, [0.5, -6.0, -4.0]), (a / b, [2.0, -2 / 3, -4.0]),
        (a + 1, [2.0, -1.0, 5.0]), (2.0 - a, [1.0, 4.0, -2.0]), (a * v.idouble(2.0), [2.0, -4.0, 8.0]),
        (a * buf, [10.0, -0.0, 8.0]), (a / np.float64(2.0), [0.5, -1.0, 2.0]), (a + np.array(1.0), [2.0, -1.0, 5.0]),
        (a / 0.0, [math.inf, -math.inf, math.inf]), (a ** 2, [1.0, 4.0, 16.0]), (-a, [-1.0, 2.0, -4.0]),
        (abs(a), [1.0, 2.0, 4.0]), (A(0) + A(0), []), (A(0) * 3.0, []),
    ]
    for got, want in cases:
        assert type(got) is A and values(got) == want
    c = +a
    assert c is not a and values(c) == values(a)
    s = a
    s += b  # no in-place slot: the name is rebound to a new array
    assert s is not a and values(a) == [1.0, -2.0, 4.0]


def test_refused_operands_and_length_errors():
    a = A([1.0, 2.0, 3.0])
    for bad in ("x", None, [1.0, 2.0, 3.0], object()):
        with pytest.raises(TypeError):
            a + bad
        with pytest.raises(TypeError):
            bad * a
    with pytest.raises(TypeError):
        pow(a, 2, 5)
    assert a.__pow__(2, 5) is NotImplemented and a.__add__("x") is NotImplemented
    for action, text in [(lambda: a + A([1.0, 2.0]), "ArrayNG length mismatch (3 vs 2)"),
                         (lambda: a * np.ones(4), "ArrayNG length mismatch (3 vs 4)"),
                         (lambda: a < A([1.0]), "ArrayNG length mismatch (3 vs 1)"),
                         (lambda: a ** np.ones(1), "ArrayNG length mismatch (3 vs 1)")]:
        with pytest.raises(ValueError) as info:
            action()
        assert str(info.value) == text
    if has_trace_hooks():
        with pytest.raises(ValueError, match=r"^ArrayNG length mismatch \(4 vs 3\)$"):
            kernel("add", np.ones(4), a)
        with pytest.raises(ValueError, match=r"^ArrayNG length mismatch \(3 vs 4\)$"):
            v._test_array_dot(a, np.ones(4))
        assert kernel("add", 1.0, np.ones(3)) is NotImplemented
        assert v._test_array_dot(a, 2.0) is NotImplemented


def test_comparisons():
    nan = math.nan
    a = A([1.0, 2.0, nan, -0.0])
    b = A([2.0, 2.0, 1.0, 0.0])
    cases = [(a < b, [1, 0, 0, 0]), (a <= b, [1, 1, 0, 1]), (a > b, [0, 0, 0, 0]), (a >= b, [0, 1, 0, 1]),
             (a == b, [0, 1, 0, 1]), (a != b, [1, 0, 1, 0]), (a < 2.0, [1, 0, 0, 1]), (2.0 < a, [0, 0, 0, 0]),
             (A(0) == A(0), [])]
    for got, want in cases:
        assert bool_bytes(got) == want
    assert (a == None) is False and (a != "s") is True  # noqa: E711 -- NotImplemented both ways
    with pytest.raises(TypeError):
        a < "s"


@needs_hooks
def test_maximum_minimum_and_copysign_edges():
    nan = math.nan
    mx = values(kernel("maximum", A([0.0, -0.0, nan, 1.0, 1.0]), A([-0.0, 0.0, 1.0, nan, 2.0])))
    assert [bits(x) for x in mx[:2]] == [bits(0.0), bits(-0.0)] and math.isnan(mx[2]) and mx[3:] == [1.0, 2.0]
    mn = values(kernel("minimum", A([0.0, -0.0, nan, 1.0]), A([-0.0, 0.0, 1.0, nan])))
    assert [bits(x) for x in mn[:2]] == [bits(0.0), bits(-0.0)] and math.isnan(mn[2]) and mn[3] == 1.0
    assert values(kernel("maximum", 2.0, A([1.0, 3.0]))) == [2.0, 3.0]
    cs = values(kernel("copysign", A([-1.5, 2.0, 3.0, -4.0]), A([-0.0, nan, -1.0, 0.5])))
    assert cs == [1.5, -2.0, -3.0, 4.0]
    assert values(kernel("copysign", A([-2.0, 5.0]), -0.0)) == [2.0, 5.0]
    assert values(kernel("copysign", A([-2.0, 5.0]), nan)) == [-2.0, -5.0]
    assert values(kernel("copysign", -3.0, A([0.0, -1.0]))) == [3.0, -3.0]
    assert values(kernel("arctan2", A([1.0, -1.0]), 2.0)) == [math.atan2(1.0, 2.0), math.atan2(-1.0, 2.0)]


# ---- recorded operations ---------------------------------------------------------------------------

def input_array(rec, xs):
    a = A(xs)
    codes = [h.index() for h in a.mark_as_input()]
    return a, codes


def test_scalar_operands_record_one_op_per_element():
    with recording() as rec:
        a, codes = input_array(rec, [1.0, 2.0, 3.0])
        r = 2.0 - a
        assert all(var_code(x) != 0 for x in r.tolist())
        del r, a
    assert [(op, o1 & 15, o2) for op, _, o1, o2 in rec.ops] == [(SUB, 0, c) for c in codes]  # constant first


def test_passive_elements_record_nothing():
    with recording() as rec:
        a = A([1.0, 2.0])
        r = [a * a + 1.0, -a, abs(a), a ** 3.5, a.sum(), a < 1.5]
        assert not r[0].is_active() and type(r[4]) is float and bool_bytes(r[5]) == [1, 0]
        del r, a
    assert rec.ops == []


X0 = 1.449491064788738  # (x * x) * x and 1 / (x * x) differ from pow in the last bit here
POWERS = [
    (3.0, [MUL, MUL], lambda x: (x * x) * x),
    (3, [MUL, MUL], lambda x: (x * x) * x),
    (-2.0, [MUL, DIV], lambda x: 1.0 / (x * x)),
    (-1.0, [DIV], lambda x: 1.0 / x),
    (16.0, [MUL] * 15, None),
    (1.0, [], lambda x: x),
    (0.0, [], lambda x: 1.0),
    (17.0, [POW], lambda x: math.pow(x, 17.0)),
    (2.5, [POW], lambda x: math.pow(x, 2.5)),
    (math.nan, [POW], None),
]


@pytest.mark.parametrize("trace", [False, True])
@pytest.mark.parametrize("k, ops, value", POWERS, ids=[repr(p[0]) for p in POWERS])
def test_power_table(k, ops, value, trace):
    if trace and not has_trace_hooks():
        pytest.skip("module built without its test seams")
    assert (X0 * X0) * X0 != math.pow(X0, 3.0) and 1.0 / (X0 * X0) != math.pow(X0, -2.0)
    with recording(trace) as rec:
        a, codes = input_array(rec, [X0])
        r = a ** k
        got = r[0]
        code = var_code(got) if type(got) is v.idouble else 0
        got = float(got.val()) if type(got) is v.idouble else got
        del r, a
    assert rec.opcodes == ops
    if value is not None:
        assert bits(got) == bits(value(X0))
    if k == 1.0:
        assert code == codes[0]  # shares the element's own variable
    if k == 0.0:
        assert code == 0  # passive


def test_power_of_nan_and_constant_base():
    with recording() as rec:
        a, _ = input_array(rec, [math.nan, 2.0])
        r = a ** 0.0
        assert [type(r[i]) for i in range(2)] == [float, float] and values(r) == [1.0, 1.0]
        t = 2.0 ** a
        assert math.isnan(values(t)[0]) and values(t)[1] == 4.0
        u = a ** np.array([2.0, 0.5])
        assert values(u)[1] == math.sqrt(2.0)
        del r, t, u, a
    assert rec.opcodes == [POW, POW, MUL, POW]


def reference_sum(c):
    """The recorded split: runs of at most 8 fold left; longer runs add left half + right half."""
    if len(c) == 1:
        return c[0]
    if len(c) <= 8:
        acc = c[0]
        for x in c[1:]:
            acc = acc + x
        return acc
    h = len(c) // 2
    right = reference_sum(c[h:])
    left = reference_sum(c[:h])
    return left + right


def record_reduction(fn, xs, **options):
    f = v.Functions()
    f.start_recording(**options)
    a = A(xs)
    args = a.mark_as_input()
    out = fn(a).mark_as_output()
    f.stop_recording()
    return f, args, out


def test_summation_order_is_the_recorded_one():
    inputs = [1e16, 1, -1e16, 1, 1, 1, 1, 1, 1]
    f, args, out = record_reduction(lambda a: a.sum(), [float(x) for x in inputs])
    ws = f.create_workspace("scalar")
    changed = [[1.0, 1.0, 1.0, 1e16, 1.0, -1e16, 1.0, 1.0, 1.0], [1e16, 1.0, 1.0, 1.0, -1e16, 1.0, 1.0, 1.0, 1.0],
               [3.0, 1e16, 1.0, 1.0, 1.0, -1e16, 1.0, 1.0, 1.0]]
    distinct = 0
    for xs in [inputs] + changed:
        xs = [float(x) for x in xs]
        for h, x in zip(args, xs):
            ws.set_val(h, x)
        ws.forward()
        assert ws.val(out) == reference_sum(xs)
        distinct += reference_sum(xs) not in (sum(xs), math.fsum(xs))
    assert distinct == 3  # the reference is not another summation order in disguise


@needs_hooks
def test_dot_prod_and_max_orders():
    with recording() as rec:
        a, ca = input_array(rec, [1.0, 2.0, 3.0])
        b, cb = input_array(rec, [4.0, 5.0, 6.0])
        start = len(ca) + len(cb)  # marking records nothing, but keep the offsets explicit
        d = v._test_array_dot(a, b)
        p = v._test_array_reduce("prod", a)
        assert (float(d.val()), float(p.val())) == (32.0, 6.0)
        del a, b, d, p
    ops = rec.ops
    res = [op[1] for op in ops]
    assert start and [op[0] for op in ops] == [MUL, MUL, ADD, MUL, ADD, MUL, MUL]
    assert [op[2:] for op in ops] == [(ca[1], cb[1]), (ca[0], cb[0]), (res[1], res[0]), (ca[2], cb[2]),
                                      (res[2], res[3]), (ca[0], ca[1]), (res[5], ca[2])]


@needs_hooks
@pytest.mark.parametrize("kind", ["max", "min"])
def test_min_max_keep_the_earliest_element(kind):
    xs = [1.0, 3.0, 3.0] if kind == "max" else [3.0, 1.0, 1.0]
    f, args, out = record_reduction(lambda a: v._test_array_reduce(kind, a), xs)
    ws = f.create_workspace("scalar")
    for h, x in zip(args, xs):
        ws.set_val(h, x)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert ws.val(out) == xs[1] and [ws.diff(h) for h in args] == [0.0, 1.0, 0.0]
    # replay re-decides every step
    moved = [5.0, 3.0, 4.0] if kind == "max" else [0.0, 1.0, -1.0]
    for h, x in zip(args, moved):
        ws.set_val(h, x)
    ws.forward()
    assert ws.val(out) == (max(moved) if kind == "max" else min(moved))


def test_empty_reductions():
    assert A(0).sum() == 0.0
    with pytest.raises(ValueError, match="^mean of empty ArrayNG$"):
        A(0).mean()
    if has_trace_hooks():
        assert v._test_array_reduce("prod", A(0)) == 1.0 and v._test_array_dot(A(0), A(0)) == 0.0
        for kind in ("min", "max"):
            with pytest.raises(ValueError, match="^min/max of empty ArrayNG$"):
                v._test_array_reduce(kind, A(0))
    a = A([1.0, 2.0])
    assert type(a.sum()) is float and a.sum() == 3.0


# ---- gradients -----------------------------------------------------------------------------------

BUF = np.array([0.7, -1.3, 2.1, 0.4])


def model(a, b, s, copysign=True):
    """A scalar over every kernel, operator and reduction."""
    k = kernel
    r = (a + b) * s - a / (b + 3.0) + k("arctan2", a, b) + k("maximum", a, b) + k("minimum", 0.2, a)
    r = r + a ** 3 + abs(b) ** 2.5 + (-a) * 2.0 + a * BUF + 1.5 / b + 2.0 ** a
    r = r + a ** b + k("power", 1.7, b) + k("subtract", BUF, b) + k("true_divide", a, s)
    if copysign:
        r = r + k("copysign", a, b - 0.3) + k("copysign", 2.0, a) + k("copysign", b, -1.0)
    cmp = a < b
    del cmp
    total = r.sum() + (a * b).mean() + v._test_array_reduce("prod", a) + v._test_array_reduce("max", b)
    total = total + v._test_array_reduce("min", a) + v._test_array_dot(a, b) + v._test_array_dot(BUF, a)
    return total + (A(np.arange(1.0, 13.0)) * s).sum()


POINT = ([0.6, 1.1, 0.9, 1.4], [1.2, 0.45, 2.3, 0.8], 1.3)


def record_model(trace=False):
    f = v.Functions()
    f.start_recording(trace=trace)
    a, b, s = A(POINT[0]), A(POINT[1]), v.idouble(POINT[2])
    handles = a.mark_as_input() + b.mark_as_input() + [s.mark_as_input()]
    out = model(a, b, s).mark_as_output()
    f.stop_recording()
    return f, handles, out


def evaluate(xs):
    return float(model(A(xs[:4]), A(xs[4:8]), xs[8]))


@needs_hooks
@pytest.mark.parametrize("kind", ["scalar", "avx2"])
def test_gradients_match_finite_differences(kind):
    f, handles, out = record_model()
    ws = f.create_workspace(kind)
    lanes = ws.lanes
    base = POINT[0] + POINT[1] + [POINT[2]]
    points = [[x * (1.0 + 0.03 * lane * (1 if i % 2 else -1)) for i, x in enumerate(base)] for lane in range(lanes)]
    for i, h in enumerate(handles):
        ws.set_val(h, [p[i] for p in points] if lanes > 1 else points[0][i])
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    vals = ws.val(out) if lanes > 1 else [ws.val(out)]
    grads = [ws.diff(h) if lanes > 1 else [ws.diff(h)] for h in handles]
    for lane, p in enumerate(points):
        assert vals[lane] == pytest.approx(evaluate(p), rel=1e-14)
        for i in range(len(p)):
            step = 1e-6 * max(1.0, abs(p[i]))
            up, down = list(p), list(p)
            up[i] += step
            down[i] -= step
            fd = (evaluate(up) - evaluate(down)) / (2 * step)
            assert grads[i][lane] == pytest.approx(fd, rel=1e-7, abs=1e-7), (lane, i)


def record_both(fn):
    runs = {}
    for trace in (False, True):
        a, b, s = A(POINT[0]), A(POINT[1]), v.idouble(POINT[2])
        with recording(trace) as rec:
            rec.mark_input(s)
            a.mark_as_input()
            b.mark_as_input()
            total = fn(a, b, s)
            del total
        runs[trace] = rec
        del a, b, s
    return runs[False], runs[True]


@needs_hooks
def test_traced_and_plain_recordings_give_equal_tapes():
    plain, traced = record_both(lambda a, b, s: model(a, b, s, copysign=False))
    assert len(plain.ops) > 200 and plain.ops == traced.ops and plain.banks == traced.banks
    assert all(site is None for site in plain.sites)
    assert sum(site is not None for site in traced.sites) > len(traced.sites) // 2
    assert IF_TRUE in plain.opcodes and {NEG, ABS, POW, CMP_LT} <= set(plain.opcodes)


@needs_hooks
def test_traced_and_plain_copysign_record_the_same_operations():
    # the shared traced recorder records the sign test first, the plain kernel last
    plain, traced = record_both(lambda a, b, s: kernel("copysign", a, b - 0.3 * s).sum())
    assert sorted(plain.opcodes) == sorted(traced.opcodes) and plain.banks == traced.banks
    assert plain.opcodes.count(CMP_GE) == 4 and plain.opcodes.count(ABS) == 8 and plain.opcodes.count(NEG) == 4


def test_active_iint_operands_convert_and_record():
    f = v.Functions()
    f.start_recording()
    x = v.idouble(2.2)
    ax = x.mark_as_input()
    i = round(x)
    assert type(i) is v.iint and i.is_active()
    r = A([1.0, 2.0]) * i
    c = A([0.0, 5.0])
    c[0] = i  # an active iint is assigned as its active double
    assert values(r) == [2.0, 4.0] and values(c) == [2.0, 5.0]
    outs = r.mark_as_output() + c.mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    ws.set_val(ax, 3.4)
    ws.forward()
    assert [ws.val(o) for o in outs] == [3.0, 6.0, 3.0, 5.0]
