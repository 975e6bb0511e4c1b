"""Argument and Result: construction, kinds, repr, comparison, hashing; handles from marking."""

import pytest

import _vexa_ng as v
from conftest import recording


def test_handle_facts():
    assert repr(v.Argument()) == "Arg(0)" and repr(v.Result()) == "Res(0)"
    assert repr(v.Argument(12 << 4 | 3)) == "Arg(rd[12])" and repr(v.Result(3 << 4)) == "Res(c[3])"
    assert v.Result(5) == v.Result(5, kind="int") and hash(v.Result(5)) == hash(v.Result(5, kind="int"))
    assert v.Argument(5) != v.Result(5) and not (v.Argument(5) == v.Result(5))
    assert hash(v.Argument(5)) == hash(v.Result(5)) == 5
    assert v.Argument(5) != 5
    with pytest.raises(TypeError):
        v.Argument(5) < v.Result(5)
    assert hash(v.Argument(2**64 - 1)) == -2 and v.Argument(2**64 - 1).index() == 2**64 - 1
    assert sorted([v.Argument(0x33), v.Argument(0x17), v.Argument(0x27)]) == [v.Argument(0x17), v.Argument(0x27),
                                                                          v.Argument(0x33)]
    assert v.Argument(0x17) < v.Argument(0x27) <= v.Argument(0x27) and v.Result(9) > v.Result(8)
    assert {v.Argument(7): "x"}[v.Argument(7)] == "x"


@pytest.mark.parametrize("make", [v.Argument, v.Result, lambda code: v.Result(index=code, kind="int")],
                         ids=["Argument", "Result", "Result(index=)"])
@pytest.mark.parametrize("code, expected", [
    (2**64, OverflowError), (2**70, OverflowError), (-1, OverflowError), (-(2**64), OverflowError),
    (0, 0), (1, 1), (2**63, 2**63), (2**64 - 1, 2**64 - 1), (True, 1), (1.0, TypeError), ("5", TypeError),
])
def test_codes_outside_64_bits_raise_instead_of_wrapping(make, code, expected):
    if isinstance(expected, type):
        with pytest.raises(expected) as err:
            make(code)
        if expected is OverflowError:
            assert "outside 0 to 2**64 - 1" in str(err.value) and repr(code) in str(err.value)
    else:
        assert make(code).index() == expected


def test_result_kind_stamp_and_errors():
    with pytest.raises(ValueError) as err:
        v.Result(5, kind="float")
    assert str(err.value) == "Result: kind must be 'double', 'int', 'bool' or None, not 'float'"
    with pytest.raises(TypeError) as err:
        v.Result(5, kind=1)
    assert str(err.value) == "Result: kind must be 'double', 'int', 'bool' or None, not <class 'int'>"
    # a constant-pool code answers by its stamp; any other code by its bank nibble
    assert [v.Result(0x30, kind=k).kind() for k in (None, "double", "int", "bool")] == ["double", "double", "int",
                                                                                      "bool"]
    assert v.Result(0x33, kind="bool").kind() == "double"
    assert v.Result(index=0x3B).kind() == "int" and v.Result(0x3D).kind() == "bool"
    assert [v.Argument(0x30 | n).kind() for n in (3, 7, 11, 15, 9, 13)] == ["double"] * 2 + ["int"] * 2 + ["bool"] * 2


def test_handles_from_marking():
    assert v.idouble(1.0).mark_as_input() == v.Argument(0)  # nothing records
    x, y, z = v.idouble(1.5), v.idouble(2.5), v.idouble(0.5)
    with recording():
        ax, ay, az = x.mark_as_input(), y.mark_as_input_no_diff(), z.mark_as_diff()
        out = (x * y).mark_as_output()
        const = v.idouble(4.0).mark_as_output()
        assert type(ax) is v.Argument and type(out) is v.Result
        assert [ax.index() & 15, ay.index() & 15, az.index() & 15] == [7, 5, 6]
        assert ax.var_idx() == ax.index() == x.var_index()
        assert (ax.is_diff(), ax.is_random()) == (True, True)
        assert (ay.is_diff(), ay.is_random()) == (False, True)
        assert (az.is_diff(), az.is_random()) == (True, False)
        assert out.is_diff() and out.kind() == "double"
        assert const.index() & 15 == 0 and const.kind() == "double" and not const.is_diff()
        del x, y, z
