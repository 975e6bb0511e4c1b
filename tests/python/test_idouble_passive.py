"""idouble with nothing recording: plain float results, conversions, hash, errors, pools."""

import math

import pytest

import _vexa_ng as v


@pytest.mark.parametrize("expr, expected", [
    (lambda x: x + 1.0, 3.0),
    (lambda x: 1 + x, 3.0),
    (lambda x: x - 0.5, 1.5),
    (lambda x: 5 - x, 3.0),
    (lambda x: x * x, 4.0),
    (lambda x: x / 4, 0.5),
    (lambda x: 1 / x, 0.5),
    (lambda x: x ** 3, 8.0),
    (lambda x: 2 ** x, 4.0),
    (lambda x: -x, -2.0),
    (lambda x: +x, 2.0),
    (lambda x: abs(-x), 2.0),
    (lambda x: x // 0.75, 2.0),
    (lambda x: x % 0.75, 0.5),
    (lambda x: divmod(x, 0.75), (2.0, 0.5)),
    (lambda x: x ** 0, 1.0),
])
def test_arithmetic_gives_plain_floats(expr, expected):
    r = expr(v.idouble(2.0))
    assert r == expected
    assert all(type(e) is float for e in (r if isinstance(r, tuple) else (r,)))


def test_conversions_hash_and_text():
    x = v.idouble(2.0)
    assert repr(x) == "idouble(2.0)" and str(x) == "2.0"
    assert hash(x) == hash(2.0) and hash(v.idouble(-1.0)) == hash(-1.0)
    a, b = v.idouble(float("nan")), v.idouble(float("nan"))
    assert hash(a) != hash(b)
    assert bool(a) is True and bool(v.idouble(0.0)) is False and bool(v.idouble(-0.0)) is False
    assert int(v.idouble(-2.7)) == -2 and float(x) == 2.0
    with pytest.raises(OverflowError):
        int(v.idouble(math.inf))
    with pytest.raises(ValueError):
        int(a)
    assert (x < 3, x <= 2, x == 2, x != 2, x > 1, x >= 3) == (True, True, True, False, True, False)
    assert 3 > x and type(x < 3) is bool
    assert (x == "a") is False and (x != None) is True  # noqa: E711
    assert (a == a) is False and (a != a) is True


def test_constructor():
    assert float(v.idouble()) == 0.0 and float(v.idouble(3)) == 3.0 and float(v.idouble(True)) == 1.0
    assert float(v.idouble("2.5")) == 2.5 and float(v.idouble(v.idouble(4.0))) == 4.0
    assert float(v.idouble(2 ** 2000 // 2 ** 1990)) == 1024.0
    assert float(v.idouble(v.iint())) == 0.0 and v.idouble(2.0) + v.iint() == 2.0  # a passive iint is a value
    with pytest.raises(TypeError, match=r"^idouble\(\) takes no keyword arguments$"):
        v.idouble(value=1.0)
    with pytest.raises(TypeError):
        v.idouble(1, 2)
    with pytest.raises(ValueError):
        v.idouble("abc")
    with pytest.raises(OverflowError):
        v.idouble(2 ** 2000)


def test_errors_and_refused_operands():
    x = v.idouble(1.0)
    with pytest.raises(ZeroDivisionError, match=r"^float division by zero$"):
        x / 0.0
    with pytest.raises(ZeroDivisionError):
        x / -0.0
    with pytest.raises(ZeroDivisionError):
        x // 0
    with pytest.raises(ZeroDivisionError):
        0.0 ** -x
    with pytest.raises(TypeError):
        pow(x, 2, 3)
    with pytest.raises(TypeError):
        x + "a"
    with pytest.raises(TypeError):
        x + 2 ** 2000  # an int beyond the double range is refused
    with pytest.raises(TypeError):
        x < None
    assert isinstance((-8.0) ** (v.idouble(1.0) / 3), complex)


def test_subclass_instances():
    class Sub(v.idouble):
        pass

    s = Sub(3.0)
    assert type(s) is Sub and float(s) == 3.0
    assert s + 1 == 4.0 and type(s + 1) is float
    assert type(+s) is float  # a passive subclass instance is copied into a plain value
    with pytest.raises(TypeError, match="no keyword arguments"):
        Sub(value=1.0)

    class WithInit(v.idouble):
        def __init__(self, *args, **kw):
            self.kw = kw

    assert WithInit(2.0, tag=1).kw == {"tag": 1}


def test_pool_reuses_the_last_released_object():
    x = v.idouble(1.5)
    address = id(x)
    del x
    y = v.idouble(2.5)
    assert id(y) == address and float(y) == 2.5
    objs = [v.idouble(float(i)) for i in range(600)]
    del objs  # 512 are pooled, the rest freed
    again = [v.idouble(float(i)) for i in range(600)]
    assert [float(o) for o in again] == [float(i) for i in range(600)]
