"""idouble's methods: passive results against Python's math, recorded opcodes, the rounding
protocol with the engine's integer rules, copies and pickling, and the two-argument methods."""

import copy
import ctypes
import math
import pickle
import subprocess
import sys

import pytest

import _vexa_ng as v
from conftest import ENGINE, MUL, POW, has_trace_hooks, recording, var_code

EXP, LOG, SQRT, ATAN2, IINT_ROUND, IINT_TRUNC, FLOOR, CEIL, TRUNC = 5, 18, 19, 60, 42, 66, 67, 68, 69
LN2, LOG2E, LOG10E = 0.6931471805599453, 1.4426950408889634, 0.4342944819032518

# method -> (argument, the value by Python's math, recorded opcodes of an input)
MATH = {
    "exp": (0.5, math.exp, [EXP]),
    "expm1": (0.5, math.expm1, [63]),
    "exp2": (0.5, lambda x: math.exp(x * LN2), [MUL, EXP]),
    "log": (0.5, math.log, [LOG]),
    "log2": (0.5, lambda x: math.log(x) * LOG2E, [LOG, MUL]),
    "log10": (0.5, lambda x: math.log(x) * LOG10E, [LOG, MUL]),
    "log1p": (0.5, math.log1p, [64]),
    "sqrt": (0.5, math.sqrt, [SQRT]),
    "cbrt": (0.5, math.cbrt, [61]),
    "sin": (0.5, math.sin, [21]),
    "cos": (0.5, math.cos, [22]),
    "tan": (0.5, math.tan, [23]),
    "asin": (0.5, math.asin, [24]),
    "acos": (0.5, math.acos, [25]),
    "atan": (0.5, math.atan, [26]),
    "arcsin": (0.5, math.asin, [24]),
    "arccos": (0.5, math.acos, [25]),
    "arctan": (0.5, math.atan, [26]),
    "sinh": (0.5, math.sinh, [27]),
    "cosh": (0.5, math.cosh, [28]),
    "tanh": (0.5, math.tanh, [29]),
    "asinh": (0.5, math.asinh, [30]),
    "acosh": (1.5, math.acosh, [31]),
    "atanh": (0.5, math.atanh, [32]),
    "arcsinh": (0.5, math.asinh, [30]),
    "arccosh": (1.5, math.acosh, [31]),
    "arctanh": (0.5, math.atanh, [32]),
    "erf": (0.5, math.erf, [33]),
    "erfc": (0.5, math.erfc, [34]),
    "floor": (-1.5, lambda x: float(math.floor(x)), [FLOOR]),
    "ceil": (-1.5, lambda x: float(math.ceil(x)), [CEIL]),
    "trunc": (-1.5, lambda x: float(math.trunc(x)), [TRUNC]),
}


def int_value(r):
    """The value of an int, or of an iint through its cell."""
    return r if type(r) is int else ctypes.c_int64.from_address(id(r) + 16).value


@pytest.mark.parametrize("name", list(MATH))
def test_math_methods(name):
    x0, f, opcodes = MATH[name]
    r = getattr(v.idouble(x0), name)()
    assert type(r) is float and r == f(x0)
    x = v.idouble(x0)
    with recording() as rec:
        rec.mark_input(x)
        r = getattr(x, name)()
        kept = (type(r), r.val())
        del r
    assert kept == (v.idouble, f(x0))
    assert rec.opcodes == opcodes


def test_method_table_and_doc_strings():
    names = ["value", "val", "passive", "is_active", "var_index", "mark_as_input", "mark_as_input_no_diff",
             "mark_as_diff", "mark_as_output", "__copy__", "__deepcopy__", "__reduce__", "__round__", "__format__",
             "__trunc__", "__floor__", "__ceil__", "is_integer", "as_integer_ratio", "hex", "conjugate", "conj",
             "to_int", "isfinite", "isinf", "isnan", "atan2", "pow", "copysign", *MATH]
    assert len(set(names)) == 61 and all(callable(getattr(v.idouble, n)) for n in names)
    assert v.idouble.exp.__doc__ == ("exp() -> idouble. Elementwise exp, RECORDED: the derivative flows through it. "
                                     "np.exp(x) and vexa.math.exp(x) reach the same implementation.")
    assert v.idouble.arccosh.__doc__.startswith("arccosh() -> idouble. Elementwise arccosh, RECORDED")
    assert v.idouble.erfc.__doc__.endswith("vexa.math.erfc(x) is the same implementation. NumPy has no np.erfc.")
    assert v.idouble.ceil.__doc__.count("\n\n") == 2 and "(VEXAPI_G_Ceilt)" in v.idouble.ceil.__doc__
    assert v.idouble.value.__doc__ == "passive double value"
    assert v.idouble.imag.__doc__ == "imag -> idouble. Complex parity: always zero."


def test_values_copies_and_complex_parity():
    x = v.idouble(1.0)
    assert (x.val(), x.value(), x.passive(), x.is_active(), x.var_index()) == (1.0, 1.0, 1.0, False, 0)
    assert type(copy.copy(x)) is v.idouble and type(copy.deepcopy(x, {})) is v.idouble
    assert copy.deepcopy(x).val() == 1.0
    assert type(x.conjugate()) is float and x.real == 1.0 and type(x.real) is float and x.imag == 0.0
    with pytest.raises(AttributeError):
        x.real = 2.0
    assert format(v.idouble(2.5), ".3f") == "2.500" and x.hex() == (1.0).hex()
    assert v.idouble(0.75).as_integer_ratio() == (3, 4) and v.idouble(2.0).is_integer()
    assert v.idouble(-2.7).to_int() == -2
    with pytest.raises(OverflowError):
        v.idouble(math.inf).to_int()
    with pytest.raises(ValueError):
        v.idouble(math.nan).to_int()


def test_pickle_round_trips_in_a_fresh_process():
    blob = pickle.dumps(v.idouble(2.75))
    code = "import pickle, sys; r = pickle.loads(sys.stdin.buffer.read()); print(type(r).__name__, r.val())"
    out = subprocess.run([sys.executable, "-c", code], input=blob, capture_output=True, check=True).stdout
    assert out.decode().split() == ["idouble", "2.75"]


def test_active_values_copy_mark_and_report():
    x, c = v.idouble(2.0), v.idouble(3.0)
    with recording():
        code = x.mark_as_input().index()
        assert x.is_active() and not c.is_active() and x.var_index() == code
        assert var_code(copy.copy(x)) == code and var_code(copy.deepcopy(x)) == code
        assert var_code(x.conjugate()) == code and var_code(x.real) == code
        before = ENGINE.VEXAPI_Ctl_GetPassiveWarningsCount()
        x.val(), x.value(), x.passive(), x.to_int(), format(x, "g")
        assert ENGINE.VEXAPI_Ctl_GetPassiveWarningsCount() == before
        x.hex()
        assert ENGINE.VEXAPI_Ctl_GetPassiveWarningsCount() == before + 1
        assert type(round(x, 1)) is float
        del x


@pytest.mark.parametrize("x0, op, expected, opcodes", [
    (2.5, round, 3, [IINT_ROUND]),
    (-2.5, round, -3, [IINT_ROUND]),
    (1e300, math.trunc, -2**63, [IINT_TRUNC]),
    (math.nan, math.trunc, -2**63, [IINT_TRUNC]),
    (-2.5, math.trunc, -2, [IINT_TRUNC]),
    (-1.5, math.floor, -2, [FLOOR, IINT_TRUNC]),
    (-1.5, math.ceil, -1, [CEIL, IINT_TRUNC]),
])
def test_rounding_protocol_of_an_input(x0, op, expected, opcodes):
    assert op(v.idouble(2.5)) == op(2.5)  # passive values round as floats do
    x = v.idouble(x0)
    with recording() as rec:
        rec.mark_input(x)
        r = op(x)
        kept = int_value(r)
        del r
    assert kept == expected
    assert rec.opcodes == opcodes


def test_classification():
    assert v.idouble(math.inf).isinf() is True and v.idouble(1.0).isfinite() is True
    assert v.idouble(math.nan).isnan() is True
    x = v.idouble(-math.inf)
    with recording() as rec:
        rec.mark_input(x)
        b = x.isinf()
        kept = (type(b), ctypes.c_uint8.from_address(id(b) + 16).value)
        del b
    assert kept == (v.ibool, 1)
    assert rec.opcodes == [62]


def test_two_argument_methods():
    x = v.idouble(-2.0)
    assert x.atan2("s") is NotImplemented and x.atan2(10**400) is NotImplemented
    assert x.pow(object()) is NotImplemented and x.copysign(None) is NotImplemented
    assert x.atan2(3.0) == math.atan2(-2.0, 3.0) and x.pow(3) == -8.0
    assert x.copysign(-0.0) == 2.0 and x.copysign(math.nan) == -2.0 and v.idouble(2.0).copysign(-1) == -2.0
    cases = [(lambda a: a.pow(3), [MUL, MUL]), (lambda a: a.pow(-1), [3]), (lambda a: a.pow(2.5), [POW]),
             (lambda a: a.pow(17), [POW]), (lambda a: a.atan2(0.5), [ATAN2]),
             (lambda a: v.idouble(0.5).atan2(a), [ATAN2])]
    for f, opcodes in cases:
        y = v.idouble(1.5)
        with recording() as rec:
            rec.mark_input(y)
            r = f(y)
            assert type(r) is v.idouble
            del r
        assert rec.opcodes == opcodes
    y = v.idouble(1.5)
    with recording():
        rec_code = y.mark_as_input().index()
        r = y.copysign(-1.0)
        assert type(r) is v.idouble and r.val() == -1.5 and var_code(r) != rec_code
        del r


@pytest.mark.skipif(not has_trace_hooks(), reason="module built without its test seams")
def test_traced_methods_carry_their_short_names():
    x = v.idouble(0.5)
    with recording(trace=True) as rec:
        rec.mark_input(x)
        r = [x.arcsin(), x.log10(), x.atan2(2.0)]
        del r
    assert [s[3] for s in rec.sites] == ["asin", "log10", "log10", "atan2"]
    assert rec.opcodes == [24, LOG, MUL, ATAN2]
