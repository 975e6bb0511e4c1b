"""The math submodule: passive values against Python's math, recorded functions replayed at other
inputs against mpmath (values and derivatives), traced op names, max/min steps and errors."""

import builtins
import math
import warnings

import mpmath
import pytest

import _vexa_ng as v
from conftest import has_trace_hooks, recording

m = v.math
mpmath.mp.dps = 40
NAN = math.nan


def sign(t):
    return float((t > 0) - (t < 0))


def cdf(t):
    return 0.5 * math.erfc(t * -0.7071067811865476)


# name: (passive reference, mpmath function, record point, replay point)
UNARY = {
    "exp": (math.exp, mpmath.exp, 0.3, 0.8),
    "expm1": (math.expm1, mpmath.expm1, 0.2, -0.3),
    "exp2": (math.exp2, lambda t: mpmath.power(2, t), 0.5, 1.3),
    "log": (math.log, mpmath.log, 1.5, 2.1),
    "log2": (math.log2, lambda t: mpmath.log(t, 2), 2.0, 3.3),
    "log10": (math.log10, mpmath.log10, 3.0, 7.5),
    "log1p": (math.log1p, mpmath.log1p, 0.1, 0.4),
    "sqrt": (math.sqrt, mpmath.sqrt, 1.0, 2.7),
    "cbrt": (math.cbrt, mpmath.cbrt, 2.0, 5.2),
    "sin": (math.sin, mpmath.sin, 0.5, 1.1),
    "cos": (math.cos, mpmath.cos, 0.5, 0.9),
    "tan": (math.tan, mpmath.tan, 0.2, 0.6),
    "asin": (math.asin, mpmath.asin, 0.1, 0.3),
    "acos": (math.acos, mpmath.acos, 0.1, -0.45),
    "atan": (math.atan, mpmath.atan, 0.4, 1.7),
    "sinh": (math.sinh, mpmath.sinh, 0.3, 0.7),
    "cosh": (math.cosh, mpmath.cosh, 0.3, -1.2),
    "tanh": (math.tanh, mpmath.tanh, 0.3, 0.35),
    "asinh": (math.asinh, mpmath.asinh, 1.0, 2.2),
    "acosh": (math.acosh, mpmath.acosh, 1.2, 1.6),
    "atanh": (math.atanh, mpmath.atanh, 0.1, -0.55),
    "erf": (math.erf, mpmath.erf, 0.3, 0.65),
    "erfc": (math.erfc, mpmath.erfc, 0.3, 0.8),
    "abs": (abs, abs, -0.5, -1.25),
    "cdf_normal": (cdf, lambda t: mpmath.ncdf(t), 0.1, -0.7),
    "sign": (sign, mpmath.sign, 2.0, -3.0),
    "floor": (math.floor, mpmath.floor, 1.5, 2.7),
    "ceil": (math.ceil, mpmath.ceil, 1.5, 2.7),
    "trunc": (math.trunc, lambda t: mpmath.mpf(int(t)), 1.5, -2.7),
}

# name: (passive reference, mpmath function, record point (a, b), replay point (a, b))
BINARY = {
    "add": (lambda a, b: a + b, lambda a, b: a + b, (0.5, 1.5), (1.25, -0.75)),
    "subtract": (lambda a, b: a - b, lambda a, b: a - b, (0.5, 1.5), (1.25, -0.75)),
    "multiply": (lambda a, b: a * b, lambda a, b: a * b, (0.5, 1.5), (1.25, -0.75)),
    "divide": (lambda a, b: a / b, lambda a, b: a / b, (0.5, 1.5), (1.25, -0.75)),
    "pow": (math.pow, mpmath.power, (1.5, 2.5), (1.7, 2.3)),
    "atan2": (math.atan2, mpmath.atan2, (0.5, 1.5), (-0.8, 1.9)),
    "copysign": (math.copysign, lambda a, b: abs(a) * mpmath.sign(b), (0.5, -1.5), (-1.25, 0.75)),
    "max": (max, max, (0.5, 1.5), (2.25, -0.75)),
    "min": (min, min, (0.5, 1.5), (2.25, -0.75)),
}

# name: Python operator applied to the two values
COMPARE = {
    "equal_to": lambda a, b: a == b, "not_equal": lambda a, b: a != b, "less": lambda a, b: a < b,
    "greater": lambda a, b: a > b, "leq": lambda a, b: a <= b, "geq": lambda a, b: a >= b,
}


def test_table_covers_the_submodule():
    names = {n for n in dir(m) if not n.startswith("_")}
    assert names == set(UNARY) | set(BINARY) | set(COMPARE) and len(names) == 44
    assert m.__name__ == "_vexa_ng.math" and m.max.__doc__.startswith("max(...): builtins.max semantics")


def close(got, want, rel=1e-13):
    want = float(want)
    return abs(got - want) <= rel * max(abs(want), 1e-300) or got == want


def record(fn, *values):
    f = v.Functions()
    f.start_recording()
    xs = [v.idouble(x) for x in values]
    args = [x.mark_as_input() for x in xs]
    y = fn(*xs)
    recorded = y.val()
    res = y.mark_as_output()
    f.stop_recording()
    return f, args, res, recorded


def replay(f, args, res, values):
    ws = f.create_workspace("scalar")
    for a, x in zip(args, values):
        ws.set_val(a, x)
    ws.forward()
    ws.set_diff(res, 1.0)
    with warnings.catch_warnings():
        # floor, ceil, trunc and sign results carry no adjoint: their derivative reads 0.0
        warnings.simplefilter("ignore", v.UnseededReverseWarning)
        ws.reverse()
    return ws.val(res), [ws.diff(a) for a in args]


@pytest.mark.parametrize("name", sorted(UNARY))
def test_unary(name):
    ref, mp, x0, x1 = UNARY[name]
    fn = getattr(m, name)
    for x in (x0, x1, 3, True):
        try:
            want = ref(x)
        except ValueError:
            continue
        got = fn(x)
        assert got == want and type(got) is type(want if name == "abs" else 1.0)
    f, args, res, recorded = record(fn, x0)
    assert close(recorded, mp(mpmath.mpf(x0)))
    value, (d,) = replay(f, args, res, [x1])
    assert close(value, mp(mpmath.mpf(x1)))
    assert close(d, mpmath.diff(mp, mpmath.mpf(x1)) if name not in ("floor", "ceil", "trunc", "sign") else 0.0)


@pytest.mark.parametrize("name", sorted(BINARY))
def test_binary(name):
    ref, mp, (a0, b0), (a1, b1) = BINARY[name]
    fn = getattr(m, name)
    assert fn(a1, b1) == ref(a1, b1) and type(fn(a1, b1)) is float
    f, args, res, recorded = record(fn, a0, b0)
    assert close(recorded, mp(mpmath.mpf(a0), mpmath.mpf(b0)))
    value, (da, db) = replay(f, args, res, [a1, b1])
    A, B = mpmath.mpf(a1), mpmath.mpf(b1)
    assert close(value, mp(A, B))
    assert close(da, mpmath.diff(lambda t: mp(t, B), A)) and close(db, mpmath.diff(lambda t: mp(A, t), B))


@pytest.mark.parametrize("name", sorted(COMPARE))
def test_comparison_replays(name):
    op, fn = COMPARE[name], getattr(m, name)
    assert fn(1.0, 2.0) is op(1.0, 2.0) and fn(NAN, NAN) is op(NAN, NAN)
    f = v.Functions()
    f.start_recording()
    x = v.idouble(1.0)
    arg = x.mark_as_input()
    c = fn(x, 2.0)
    assert type(c) is v.ibool
    res = c.mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("avx2")
    xs = [1.0, 2.0, 3.0, NAN]
    ws.set_val(arg, xs)
    ws.forward()
    assert [bool(b) for b in ws.valb(res)] == [op(t, 2.0) for t in xs]


def test_defined_values_and_no_domain_errors():
    assert m.sign(-0.0) == 0.0 and m.sign(0.0) == 0.0 and m.sign(NAN) == 0.0 and m.sign(-3) == -1.0
    assert m.copysign(2.0, NAN) == -2.0 and m.copysign(2.0, -0.0) == 2.0
    assert m.exp2(3.0) == 8.0 and m.exp(1) == m.exp(True) == 2.718281828459045
    assert math.isnan(m.log(-1.0)) and math.isnan(m.sqrt(-4.0)) and m.divide(1.0, 0.0) == math.inf
    assert m.add(1, 2) == 3.0 and type(m.add(1, 2)) is float
    assert m.equal_to(True, 2.0) is True and m.not_equal(NAN, NAN) is True


def test_cdf_normal_derivative_is_the_density():
    f, args, res, _ = record(m.cdf_normal, 0.0)
    for x in (-4.0, -2.5, -1.0, -0.3, 0.0, 0.4, 1.1, 2.0, 3.7):
        value, (d,) = replay(f, args, res, [x])
        assert close(value, mpmath.ncdf(x)) and close(d, mpmath.npdf(x))


def test_integer_pairs_stay_integer():
    assert m.add(v.iint(2), 3) == 5 and type(m.add(v.iint(2), 3)) is int
    assert m.divide(v.iint(7), v.iint(2)) == 3.5
    f = v.Functions()
    f.start_recording()
    x = v.idouble(2.0)
    arg = x.mark_as_input()
    i = round(x)
    outs = [m.add(i, v.iint(2**62)), m.subtract(i, 10), m.multiply(3, i), m.max(i, 3), m.min(i, 3)]
    assert all(type(o) is v.iint for o in outs)
    bools = [m.less(i, 3), m.equal_to(i, 2)]
    assert all(type(b) is v.ibool for b in bools)
    as_double = m.add(i, 2.5)
    assert type(as_double) is v.idouble
    res = [o.mark_as_output() for o in outs]
    rb = [b.mark_as_output() for b in bools]
    f.stop_recording()
    ws = f.create_workspace("avx2")
    xs = [2.0, 5.0, -1.0, 3.0]
    ws.set_val(arg, xs)
    ws.forward()
    for lane, x in enumerate(xs):
        k = int(x)
        assert [ws.vali(r)[lane] for r in res] == [k + 2**62, k - 10, 3 * k, max(k, 3), min(k, 3)]
        assert [bool(ws.valb(r)[lane]) for r in rb] == [k < 3, k == 2]


def test_pow_with_integral_exponent_multiplies():
    f, args, res, _ = record(lambda x: m.pow(x, 3.0), 1.5)
    value, (d,) = replay(f, args, res, [2.0])
    assert (value, d) == (8.0, 12.0)


@pytest.mark.skipif(not has_trace_hooks(), reason="needs the module's test hooks")
def test_traced_recordings_name_the_op():
    traced = [n for n in UNARY if n not in ("floor", "ceil", "trunc", "abs")] + \
             [n for n in BINARY if n not in ("max", "min")] + ["max", "min"]
    for name in traced:
        with recording(trace=True) as r:
            x, y = v.idouble(0.4), v.idouble(0.7)
            r.mark_input(x)
            r.mark_input(y)
            fn = getattr(m, name)
            fn(x) if name in UNARY else fn(x, y)
        assert name in {s[3] for s in r.sites if s}, name
    with recording(trace=True) as r:
        x = v.idouble(1.5)
        r.mark_input(x)
        m.floor(x), m.less(x, 2.0)
    assert all(s is None for s in r.sites)


class NoTruth:
    def __bool__(self):
        raise ValueError


MAX_ERRORS = [
    (lambda: m.exp(2**2000), "exp: expected idouble/float"),
    (lambda: m.exp(v.ibool(True)), "exp: expected idouble/float"),
    (lambda: m.exp("a"), "exp: expected idouble/float"),
    (lambda: m.less(v.ibool(True), v.ibool(False)), "less: expected idouble/float"),
    (lambda: m.max(v.idouble(1.0), 1.0, 2.0),
     "max: with an idouble operand, exactly two positional arguments are supported (no key=/default=)"),
    (lambda: m.min(v.idouble(1.0), 2.0, key=abs),
     "min: with an idouble operand, exactly two positional arguments are supported (no key=/default=)"),
    (lambda: m.max(v.idouble(1.0), "a"), "max: expected idouble/float"),
    (lambda: m.max([v.idouble(1.0), 2.0]),
     "max: an idouble/iint/ibool INSIDE an iterable is not supported \u2014 the builtins-style element comparison "
     "would freeze the winner at its record-time value (silently wrong derivatives on replay). Use the 2-argument "
     "form, reducing pairwise (functools.reduce) if needed."),
    (lambda: m.min(iter([v.idouble(1.0), 5.0])),
     "min: the delegated builtins call produced an idouble/iint/ibool \u2014 active operands reached a "
     "builtins-style comparison (generator, default=, or N-ary form), which freezes the winner at its record-time "
     "value. Use the 2-argument form."),
    (lambda: m.max([], default=v.idouble(1.0)),
     "max: the delegated builtins call produced an idouble/iint/ibool \u2014 active operands reached a "
     "builtins-style comparison (generator, default=, or N-ary form), which freezes the winner at its record-time "
     "value. Use the 2-argument form."),
]


@pytest.mark.parametrize("call,text", MAX_ERRORS)
def test_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_active_iint_mixes_are_refused():
    f = v.Functions()
    f.start_recording()
    try:
        x = v.idouble(2.0)
        x.mark_as_input()
        i = round(x)
        for fn, name in ((m.max, "max"), (m.min, "min")):
            for call in (lambda: fn(i, 2.5), lambda: fn(i, v.iint(1), v.iint(2))):
                with pytest.raises(TypeError) as info:
                    call()
                assert str(info.value) == (
                    f"{name}: an ACTIVE iint mixed with a float/idouble operand is not supported (the engine deletes "
                    f"std::{name}(iint, double), vexa-ng #955). Python's {name} returns the winning OBJECT, int or "
                    f"float, a type that depends on the record-time values, which the tape cannot represent. "
                    f"Convert explicitly: vexa.math.{name}(vexa.idouble(i), x) records a double {name}; two "
                    f"iint/int operands record an int {name}.")
        with pytest.raises(TypeError, match="INSIDE an iterable"):
            m.max([i, 3])
        assert type(m.exp(i)) is v.idouble
    finally:
        f.stop_recording()


def test_max_min_steps():
    x = v.idouble(2.0)
    assert m.max(1, 2.5) == 2.5 and m.max(3, 2) == 3 and type(m.max(3, 2)) is int
    assert m.max([], default=5) == 5 and m.min([4, 1, 3]) == 1 and m.max("ab", "b") == "b"
    assert m.max([1, 5], key=lambda t: -t) == 1 and m.min(iter([x, 5.0, -1.0])) == -1.0
    assert m.max(v.iint(3), 2.5) == 3 and type(m.max(v.iint(3), 2.5)) is int
    assert m.max([v.iint(3), 7]) == 7 and m.min(v.iint(3), v.iint(5)) == 3
    assert m.max(-0.0, x) == 2.0 and type(m.max(x, 1.0)) is float
    assert math.copysign(1.0, m.max(v.idouble(-0.0), 0.0)) == -1.0
    assert m.max(x, NAN) == 2.0 and math.isnan(m.max(NAN, x)) and m.min(x, v.idouble(2.0)) == 2.0
    for call in (lambda: m.max(), lambda: m.max([]), lambda: m.max(1, "a")):
        with pytest.raises((TypeError, ValueError)):
            call()
    saved = builtins.max
    try:
        builtins.max = m.max
        assert m.max(1, 2) == 2 and m.max([3, 4]) == 4
    finally:
        builtins.max = saved


def test_max_records_one_op_and_replays():
    f, args, res, _ = record(lambda a, b: m.max(a, b), 1.0, 1.0)
    for (a, b), want in [((3.0, 1.0), (3.0, [1.0, 0.0])), ((1.0, 3.0), (3.0, [0.0, 1.0])),
                         ((2.0, 2.0), (2.0, [1.0, 0.0]))]:
        value, d = replay(f, args, res, [a, b])
        assert (value, d) == want
