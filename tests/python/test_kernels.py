"""The shared recording kernels that no Python-facing operation reaches yet, through the module's
test seam: name lookups, values against the math library and mpmath, and the recorded ops."""

import ctypes
import math

import mpmath
import pytest

import _vexa_ng as v
from conftest import ABS, CMP_GE, CMP_GT, CMP_LT, DIV, ENGINE, MUL, NEG, SUB, has_trace_hooks, recording

pytestmark = pytest.mark.skipif(not has_trace_hooks(), reason="module built without its test seams")

IS_NAN, IS_FINITE, IS_INF = 16, 17, 62
EXP, LOG, ERFC, BOOL_OR, BOOL_NOT, IF_TRUE, IF_FALSE = 5, 18, 34, 7, 9, 54, 55
K = getattr(v, "_test_kernel", None)


def bool_value(b):
    return b if isinstance(b, bool) else bool(ctypes.c_uint8.from_address(id(b) + 16).value)


def test_name_lookups():
    ids = {name: K("unary", name, 1.0)[0] for name in
           ["negative", "exp", "arcsin", "asin", "arctan", "atan", "arccosh", "log1p", "abs",
            "exp2", "log2", "log10", "square", "reciprocal", "sign", "ndtr", "cdf_normal"]}
    assert ids == {"negative": 0, "exp": 1, "arcsin": 7, "asin": 7, "arctan": 9, "atan": 9, "arccosh": 14,
                   "log1p": 20, "abs": 21, "exp2": 0, "log2": 1, "log10": 2, "square": 3, "reciprocal": 4,
                   "sign": 5, "ndtr": 6, "cdf_normal": 6}
    assert K("unary", "exp10", 1.0) == (-1, None) and K("unary", "Exp", 1.0) == (-1, None)


UNARY = [("negative", 0.7, lambda t: -t), ("exp", 0.7, mpmath.exp), ("log", 0.7, mpmath.log),
         ("sqrt", 0.7, mpmath.sqrt), ("sin", 0.7, mpmath.sin), ("cos", 0.7, mpmath.cos), ("tan", 0.7, mpmath.tan),
         ("asin", 0.7, mpmath.asin), ("acos", 0.7, mpmath.acos), ("atan", 0.7, mpmath.atan),
         ("sinh", 0.7, mpmath.sinh), ("cosh", 0.7, mpmath.cosh), ("tanh", 0.7, mpmath.tanh),
         ("asinh", 0.7, mpmath.asinh), ("acosh", 1.7, mpmath.acosh), ("atanh", 0.7, mpmath.atanh),
         ("erf", 0.7, mpmath.erf), ("erfc", 0.7, mpmath.erfc), ("cbrt", 0.7, mpmath.cbrt),
         ("expm1", 0.7, mpmath.expm1), ("log1p", 0.7, mpmath.log1p), ("abs", -0.7, abs)]


@pytest.mark.parametrize("name, x0, exact", UNARY, ids=[u[0] for u in UNARY])
@pytest.mark.parametrize("trace", [False, True])
def test_unary_kernels(name, x0, exact, trace):
    x = v.idouble(x0)
    with recording(trace) as rec:
        rec.mark_input(x)
        _, r = K("unary", name, x)
        assert type(r) is v.idouble
        value = float(r)
        del r
    assert value == pytest.approx(float(exact(mpmath.mpf(x0))), rel=4e-16, abs=0)
    assert len(rec.ops) == 1
    assert rec.sites == ([(__file__, rec.sites[0][1], "test_unary_kernels", "unary")] if trace else [None])
    assert K("unary", name, x0) == (K("unary", name, 1.0)[0], value)  # passive: a plain float, same value


COMPOSITE = [("exp2", 3.0, 8.0, [MUL, EXP]), ("log2", 8.0, 3.0, [LOG, MUL]), ("log10", 1000.0, 3.0, [LOG, MUL]),
             ("square", -1.5, 2.25, [MUL]), ("reciprocal", 4.0, 0.25, [DIV]),
             ("ndtr", 0.3, float(mpmath.ncdf(0.3)), [MUL, ERFC, MUL])]


@pytest.mark.parametrize("name, x0, expected, opcodes", COMPOSITE, ids=[c[0] for c in COMPOSITE])
def test_composite_kernels(name, x0, expected, opcodes):
    x = v.idouble(x0)
    with recording() as rec:
        rec.mark_input(x)
        value = float(K("unary", name, x)[1])
    assert value == pytest.approx(expected, rel=1e-15)
    assert rec.opcodes == opcodes


@pytest.mark.parametrize("x0, expected", [(-3.0, -1.0), (2.5, 1.0), (0.0, 0.0), (-0.0, 0.0), (math.nan, 0.0)])
def test_sign(x0, expected):
    assert K("unary", "sign", x0) == (5, expected)
    x = v.idouble(x0)
    with recording() as rec:
        rec.mark_input(x)
        r = K("unary", "sign", x)[1]
        assert type(r) is v.idouble
        value = float(r)
        del r
    assert value == expected and math.copysign(1.0, value) == math.copysign(1.0, expected)
    assert rec.opcodes[0] == CMP_GT and CMP_LT in rec.opcodes and IF_TRUE in rec.opcodes


@pytest.mark.parametrize("b0, expected", [(-0.0, 2.0), (math.nan, -2.0), (-1.0, -2.0), (3.0, 2.0)])
@pytest.mark.parametrize("trace", [False, True])
def test_copysign(b0, expected, trace):
    a, b = v.idouble(-2.0), v.idouble(b0)
    with recording(trace) as rec:
        rec.mark_input(a)
        rec.mark_input(b)
        assert float(K("copysign", a, b)) == expected
        assert float(K("copysign_const", a, b0)) == expected
        assert K("copysign", -2.0, b0) == expected  # passive operands: a plain float
    assert CMP_GE in rec.opcodes and ABS in rec.opcodes


@pytest.mark.parametrize("kind, x0, expected", [(0, 1.0, True), (0, math.inf, False), (0, math.nan, False),
                                                (1, math.nan, True), (1, 1.0, False), (2, -math.inf, True),
                                                (2, 1e308, False)])
@pytest.mark.parametrize("trace", [False, True])
def test_classify(kind, x0, expected, trace):
    assert K("classify", kind, x0) is expected
    x = v.idouble(x0)
    with recording(trace) as rec:
        rec.mark_input(x)
        r = K("classify", kind, x)
        assert type(r) is v.ibool and bool_value(r) is expected
        del r
    assert rec.opcodes == [(IS_FINITE, IS_NAN, IS_INF)[kind]]


@pytest.mark.parametrize("trace", [False, True])
def test_select_compare_and_constant_forms(trace):
    x, y = v.idouble(1.0), v.idouble(2.0)
    with recording(trace) as rec:
        rec.mark_input(x)
        rec.mark_input(y)
        c = x < y
        s = K("select", c, x, y)
        assert type(s) is v.idouble and float(s) == 1.0
        assert float(K("select", True, x, 5.0)) == 1.0 and K("select", False, 4.0, 5.0) == 5.0
        assert float(K("binary_vc", 1, x, 0.25)) == 0.75 and float(K("binary_cv", 1, 0.25, x)) == -0.75
        assert float(K("binary_vc", 5, x, 2.0)) == math.atan2(1.0, 2.0)
        assert bool_value(K("compare_vc", 2, y, 1.5)) is True
        del c, s
    assert rec.opcodes[:3] == [CMP_LT, IF_TRUE, IF_FALSE]
    assert SUB in rec.opcodes and CMP_GT in rec.opcodes


def test_bool_kernels():
    x, y = v.idouble(1.0), v.idouble(2.0)
    with recording() as rec:
        rec.mark_input(x)
        rec.mark_input(y)
        a, b = x < y, x > y
        assert bool_value(K("bool_binary", 1, a, b)) is True
        assert bool_value(K("bool_not", a)) is False
        if hasattr(ENGINE, "VEXAPI_BoolAnd"):
            assert bool_value(K("bool_binary", 0, a, b)) is False
            assert bool_value(K("bool_binary", 2, a, b)) is True
        del a, b
    assert BOOL_OR in rec.opcodes and BOOL_NOT in rec.opcodes
