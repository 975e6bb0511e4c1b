"""Every ufunc ArrayNG takes, its reductions and the math submodule against NumPy (and SciPy for erf,
erfc and ndtr) on NaN, the infinities and both zeros. NumPy is the oracle; the only differences allowed
are the documented ones below (README, "What the system does not do", and the ArrayNG doc), each
checked to be a real difference so that the list stays exact."""

import itertools
import math
import struct

import numpy as np
import pytest
import scipy.special as sp

import _vexa_ng as v
from test_array_numpy import BINARY, UNARY

A, B = v.ArrayNG, v.BoolArrayNG
nan, inf = math.nan, math.inf
SPECIAL = [nan, inf, -inf, 0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 3.0]


def isnan(x):
    return x != x


def same(got, want):
    """NaN for NaN, infinities and zeros with their sign; other values within two units in the last
    place (the C library and NumPy's own loops may round differently)."""
    got, want = float(got), float(want)
    if isnan(got) or isnan(want):
        return isnan(got) and isnan(want)
    if got == 0.0 or want == 0.0 or math.isinf(got) or math.isinf(want):
        return struct.pack("<d", got) == struct.pack("<d", want)
    return abs(got - want) <= 4e-16 * abs(want)


# ---- the documented differences: each gives the module's value where it applies, else None --------

def first_on_nan_or_signed_zero_tie(left, right):
    """maximum, minimum, fmax, fmin (and the math submodule's max and min) are compare-and-blend:
    a NaN on either side or a +0.0/-0.0 pair gives the left operand."""
    if isnan(left) or isnan(right) or (left == 0.0 and right == 0.0):
        return left
    return None


def copysign_by_comparison(magnitude, sign):
    """copysign takes the sign from `sign >= 0`: -0.0 gives +|x|, NaN gives -|x|."""
    if isnan(sign) or sign == 0.0:
        return abs(magnitude) if sign >= 0.0 else -abs(magnitude)
    return None


def sign_of_nan(x):
    return 0.0 if isnan(x) else None


def pow_not_sqrt(base, exponent):
    """NumPy computes an array to the scalar power 0.5 as sqrt; ArrayNG uses pow throughout."""
    if exponent == 0.5 and base in (-inf, 0.0) and math.copysign(1.0, base) < 0:
        return math.pow(base, exponent)
    return None


UNARY_DIFFERENCES = {"sign": sign_of_nan}
BINARY_DIFFERENCES = {"maximum": first_on_nan_or_signed_zero_tie, "minimum": first_on_nan_or_signed_zero_tie,
                      "fmax": first_on_nan_or_signed_zero_tie, "fmin": first_on_nan_or_signed_zero_tie,
                      "copysign": copysign_by_comparison}
# only when the exponent is a scalar, where NumPy takes its square-root shortcut
SCALAR_EXPONENT_DIFFERENCES = {"power": pow_not_sqrt}


def compare(cases, rule):
    """cases: (operands, got, NumPy's value). Returns the cases that differ from NumPy without a
    documented reason, and whether a documented reason was needed at all."""
    unexplained, needed = [], False
    for operands, got, want in cases:
        documented = rule(*operands) if rule else None
        if documented is not None:
            needed |= not same(got, want)
            want = documented
        if not same(got, want):
            unexplained.append((operands, float(got), float(want)))
    return unexplained, needed


def elements(r):
    return [float(x) for x in np.asarray(r, dtype=float)] if isinstance(r, (A, B)) else [float(x) for x in r]


@pytest.mark.parametrize("name, ufunc, reference", [u[:3] for u in UNARY], ids=[u[0] for u in UNARY])
def test_unary_ufunc_on_special_values(name, ufunc, reference):
    got = elements(v._dispatch_ufunc(name, A(SPECIAL)))
    if ufunc is not None:
        assert elements(ufunc(A(SPECIAL))) == pytest.approx(got, nan_ok=True)
    with np.errstate(all="ignore"):
        want = elements(reference(np.array(SPECIAL)))
    unexplained, needed = compare([((x,), g, w) for x, g, w in zip(SPECIAL, got, want)], UNARY_DIFFERENCES.get(name))
    assert unexplained == []
    assert needed == (name in UNARY_DIFFERENCES)


PAIRS = list(itertools.product(SPECIAL, SPECIAL))


@pytest.mark.parametrize("name, ufunc", [b[:2] for b in BINARY if b[0] != "matmul"],
                         ids=[b[0] for b in BINARY if b[0] != "matmul"])
def test_binary_ufunc_on_special_values(name, ufunc):
    left, right = [p[0] for p in PAIRS], [p[1] for p in PAIRS]
    cases, scalar_cases = [], []
    with np.errstate(all="ignore"):
        # array with array
        got = elements(ufunc(A(left), A(right)))
        cases += zip(PAIRS, got, elements(ufunc(np.array(left), np.array(right))))
        for s in SPECIAL:
            # array with a scalar on either side
            got = elements(ufunc(A(SPECIAL), s))
            scalar_cases += zip([(x, s) for x in SPECIAL], got, elements(ufunc(np.array(SPECIAL), s)))
            got = elements(ufunc(s, A(SPECIAL)))
            cases += zip([(s, x) for x in SPECIAL], got, elements(ufunc(s, np.array(SPECIAL))))
    rule = BINARY_DIFFERENCES.get(name)
    unexplained, needed = compare(cases, rule)

    def scalar_rule(*operands):
        for r in (rule, SCALAR_EXPONENT_DIFFERENCES.get(name)):
            value = r(*operands) if r else None
            if value is not None:
                return value
        return None

    scalar_unexplained, scalar_needed = compare(scalar_cases, scalar_rule)
    assert unexplained + scalar_unexplained == []
    assert (needed or scalar_needed) == (name in BINARY_DIFFERENCES or name in SCALAR_EXPONENT_DIFFERENCES)


def fold_first_wins(xs, want_max):
    acc = xs[0]
    for x in xs[1:]:
        if (acc < x) if want_max else (x < acc):
            acc = x
    return acc


def reduction_rule(want_max):
    def rule(*xs):
        if any(isnan(x) for x in xs) or (0.0 in xs and len({math.copysign(1.0, x) for x in xs if x == 0.0}) == 2):
            return fold_first_wins(xs, want_max)
        return None
    return rule


def sum_of_negative_zeros(*xs):
    """sum and mean add the elements themselves, without NumPy's +0.0 start: all -0.0 sums to -0.0."""
    if all(x == 0.0 and math.copysign(1.0, x) < 0 for x in xs):
        return -0.0
    return None


SUM_RULE, MAX_RULE, MIN_RULE = sum_of_negative_zeros, reduction_rule(True), reduction_rule(False)
REDUCTIONS = [
    ("sum", np.sum, SUM_RULE), ("add.reduce", np.add.reduce, SUM_RULE), ("prod", np.prod, None),
    ("multiply.reduce", np.multiply.reduce, None), ("mean", np.mean, SUM_RULE),
    ("max", np.max, MAX_RULE), ("amax", np.amax, MAX_RULE), ("maximum.reduce", np.maximum.reduce, MAX_RULE),
    ("fmax.reduce", np.fmax.reduce, MAX_RULE), ("min", np.min, MIN_RULE), ("amin", np.amin, MIN_RULE),
    ("minimum.reduce", np.minimum.reduce, MIN_RULE), ("fmin.reduce", np.fmin.reduce, MIN_RULE),
]


@pytest.mark.parametrize("name, reduce, rule", REDUCTIONS, ids=[r[0] for r in REDUCTIONS])
def test_reduction_on_special_values(name, reduce, rule):
    runs = PAIRS + [(1.0, nan, 2.0), (nan, 1.0, 2.0), (2.0, 1.0, nan), (-0.0, 0.0, -1.0), (3.0, inf, -inf),
                    (-0.0, -0.0, -0.0)]
    with np.errstate(all="ignore"):
        cases = [(xs, float(reduce(A(list(xs)))), float(reduce(np.array(xs)))) for xs in runs]
    unexplained, needed = compare(cases, rule)
    assert unexplained == []
    assert needed == (rule is not None)


def test_dot_on_special_values():
    with np.errstate(all="ignore"):
        cases = [((x, y), float(np.dot(A([x, 1.0]), A([y, 2.0]))), float(np.dot(np.array([x, 1.0]),
                                                                                 np.array([y, 2.0]))))
                 for x, y in PAIRS]
    assert compare(cases, None) == ([], False)


# ---- the math submodule, on plain numbers and on active ones -------------------------------------

MATH_UNARY = [
    ("exp", np.exp), ("expm1", np.expm1), ("exp2", np.exp2), ("log", np.log), ("log2", np.log2),
    ("log10", np.log10), ("log1p", np.log1p), ("sqrt", np.sqrt), ("cbrt", np.cbrt), ("sin", np.sin),
    ("cos", np.cos), ("tan", np.tan), ("asin", np.arcsin), ("acos", np.arccos), ("atan", np.arctan),
    ("sinh", np.sinh), ("cosh", np.cosh), ("tanh", np.tanh), ("asinh", np.arcsinh), ("acosh", np.arccosh),
    ("atanh", np.arctanh), ("erf", sp.erf), ("erfc", sp.erfc), ("abs", np.absolute), ("cdf_normal", sp.ndtr),
    ("sign", np.sign), ("floor", np.floor), ("ceil", np.ceil), ("trunc", np.trunc),
]
MATH_BINARY = [
    ("add", np.add), ("subtract", np.subtract), ("multiply", np.multiply), ("divide", np.divide),
    ("pow", np.power), ("atan2", np.arctan2), ("max", np.maximum), ("min", np.minimum), ("copysign", np.copysign),
    ("equal_to", np.equal), ("not_equal", np.not_equal), ("less", np.less), ("greater", np.greater),
    ("leq", np.less_equal), ("geq", np.greater_equal),
]
MATH_DIFFERENCES = {"sign": sign_of_nan, "max": first_on_nan_or_signed_zero_tie,
                    "min": first_on_nan_or_signed_zero_tie, "copysign": copysign_by_comparison}


def test_the_math_tables_are_whole():
    names = {n for n in dir(v.math) if not n.startswith("_")}
    assert names == {n for n, _ in MATH_UNARY} | {n for n, _ in MATH_BINARY}


def plain_value(r):
    return float(r.val()) if isinstance(r, (v.idouble, v.ibool)) else float(r)


@pytest.mark.parametrize("active", [False, True], ids=["plain", "active"])
def test_math_functions_on_special_values(active):
    f = v.Functions()
    f.start_recording()
    try:
        def operand(x):
            if not active:
                return x
            a = v.idouble(x)
            a.mark_as_input()
            return a

        results = {}
        with np.errstate(all="ignore"):
            for name, reference in MATH_UNARY:
                want = reference(np.array(SPECIAL))
                results[name] = [((x,), plain_value(getattr(v.math, name)(operand(x))), w)
                                 for x, w in zip(SPECIAL, want)]
            for name, reference in MATH_BINARY:
                # elementwise over arrays, so that no scalar shortcut of NumPy's stands in for the function
                want = reference(np.array([p[0] for p in PAIRS]), np.array([p[1] for p in PAIRS]))
                results[name] = [(p, plain_value(getattr(v.math, name)(operand(p[0]), operand(p[1]))), w)
                                 for p, w in zip(PAIRS, want)]
    finally:
        f.stop_recording()
    for name, cases in results.items():
        unexplained, needed = compare(cases, MATH_DIFFERENCES.get(name))
        assert unexplained == [], name
        assert needed == (name in MATH_DIFFERENCES), name


def test_every_difference_is_in_the_array_doc():
    doc = A.__doc__
    names = set(UNARY_DIFFERENCES) | set(BINARY_DIFFERENCES) | set(SCALAR_EXPONENT_DIFFERENCES)
    names |= {name.split(".")[0] for name, _, rule in REDUCTIONS if rule is not None}
    assert [n for n in sorted(names) if f"np.{n}" not in doc and f"{n}.reduce" not in doc] == []
    assert "copysign(x, -0.0) = |x|" in doc and "np.sign(nan) = 0.0" in doc
    for name in MATH_DIFFERENCES:
        assert getattr(v.math, name).__doc__, name
