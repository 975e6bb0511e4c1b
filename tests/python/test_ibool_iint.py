"""ibool and iint: plain facts, conversions and their passive warnings, and integer semantics
checked by replaying recorded integer code on other inputs."""

import math
import pickle

import pytest

import _vexa_ng as v

INT64_MIN, INT64_MAX = -2**63, 2**63 - 1


def wrap(n):
    return (n + 2**63) % 2**64 - 2**63


def raises(exc, text, fn):
    with pytest.raises(exc) as info:
        fn()
    assert text in str(info.value)
    return True


FACTS = [
    ("invert ibool True", lambda: ~v.ibool(True) is False),
    ("invert ibool False", lambda: ~v.ibool(False) is True),
    ("iint wraps", lambda: v.iint(2**62) * 4 == 0),
    ("iint invert", lambda: ~v.iint(5) == -6),
    ("ibool vs None", lambda: (v.ibool(False) == None) is True),  # noqa: E711
    ("ibool vs truthy str", lambda: (v.ibool(True) == "x") is True),
    ("ibool() is an ibool", lambda: type(v.ibool()) is v.ibool and type(v.ibool(True)) is v.ibool),
    ("ibool str and repr", lambda: str(v.ibool(True)) == "True" and repr(v.ibool(False)) == "ibool(False)"),
    ("ibool of [] is False", lambda: type(v.ibool([])) is v.ibool and not v.ibool([]).val()),
    ("plain logic gives bools", lambda: (v.ibool(True) & True) is True and (v.ibool(False) | False) is False),
    ("ibool ^", lambda: (v.ibool(True) ^ True) is False),
    ("ibool vs numbers", lambda: (v.ibool(True) < 2) is True and (v.ibool(True) == 1) is True
     and (v.ibool(False) != math.nan) is True),
    ("ibool conversions", lambda: (int(v.ibool(True)), float(v.ibool(True)), hash(v.ibool(True))) == (1, 1.0, 1)),
    ("iint() and iint(5)", lambda: type(v.iint()) is v.iint and v.iint().val() == 0 and v.iint(5).val() == 5),
    ("iint truncates floats", lambda: v.iint(2.7).val() == 2 and v.iint(-2.7).val() == -2),
    ("iint parses str", lambda: v.iint("12").val() == 12),
    ("iint + int is int", lambda: type(v.iint(3) + 4) is int and v.iint(3) + 4 == 7),
    ("iint * float", lambda: v.iint(3) * 1.5 == 4.5 and type(v.iint(3) * 1.5) is float),
    ("int - iint", lambda: 10 - v.iint(3) == 7),
    ("big int goes to doubles", lambda: v.iint(1) + 2**70 == float(2**70)),
    ("iint // %", lambda: (v.iint(7) // 2, v.iint(7) % 2, divmod(v.iint(-7), 2)) == (3, 1, (-4, 1))),
    ("iint / is true division", lambda: v.iint(7) / 2 == 3.5),
    ("iint ** and bits", lambda: (v.iint(2) ** 10, v.iint(1) << 4, v.iint(12) & 10, v.iint(12) ^ 10) ==
     (1024, 16, 8, 6)),
    ("iint abs and neg", lambda: (abs(v.iint(-4)), -v.iint(3), +v.iint(3)) == (4, -3, 3)),
    ("abs of INT64_MIN", lambda: abs(v.iint(INT64_MIN)) == INT64_MIN),
    ("iint str and repr", lambda: str(v.iint(-5)) == "-5" and repr(v.iint(-5)) == "iint(-5)"),
    ("iint hash", lambda: hash(v.iint(5)) == hash(5)),
    ("iint rounding protocol", lambda: (round(v.iint(17), -1), math.floor(v.iint(4)), math.trunc(v.iint(-4))) ==
     (20, 4, -4)),
    ("iint compare", lambda: (v.iint(3) < 4, v.iint(3) >= 4, v.iint(3) == 3.0, v.iint(3) != 3) ==
     (True, False, True, False)),
    ("iint format", lambda: f"{v.iint(42):>5}" == "   42" and f"{v.ibool(True)}" == "True"),
    ("iint overflow", lambda: raises(OverflowError, "", lambda: v.iint(2**63))),
    ("iint keywords", lambda: raises(TypeError, "iint() takes no keyword arguments", lambda: v.iint(value=1))),
    ("ibool keywords", lambda: raises(TypeError, "ibool() takes no keyword arguments", lambda: v.ibool(value=1))),
    ("ibool two args", lambda: raises(TypeError, "", lambda: v.ibool(True, False))),
    ("ibool ordering", lambda: raises(TypeError, "", lambda: v.ibool(True) < v.ibool(False))),
    ("ibool arithmetic", lambda: raises(TypeError, "", lambda: v.ibool(True) + v.ibool(True))),
    ("Result stamps", lambda: repr(v.ibool(True).mark_as_output()) == "Res(0)" and
     v.ibool(True).mark_as_output() == v.Result(0, kind="bool")),
]


@pytest.mark.parametrize("name,fact", FACTS, ids=[f[0] for f in FACTS])
def test_facts(name, fact):
    assert fact()


@pytest.mark.parametrize("obj", [v.ibool(True), v.ibool(False), v.iint(7), v.iint(INT64_MIN)])
def test_pickle_round_trips(obj):
    back = pickle.loads(pickle.dumps(obj))
    assert type(back) is type(obj) and back.val() == obj.val()


class Sub(v.iint):
    pass


def test_subclasses_take_part():
    s = Sub(4)
    assert type(s) is Sub and s + 1 == 5 and v.iint(s).val() == 4


def record(build, x0=2.0):
    """Records build(x) on one double input; returns (functions, argument, outputs, live objects)."""
    f = v.Functions()
    f.start_recording()
    x = v.idouble(x0)
    arg = x.mark_as_input()
    objs = build(x)
    outs = [o.mark_as_output() for o in objs]
    f.stop_recording()
    return f, arg, outs, objs


def replay_ints(f, arg, outs, xs, ints=True):
    ws = f.create_workspace("avx2")
    ws.set_val(arg, xs)
    ws.forward()
    read = ws.vali if ints else ws.valb
    return [read(o) for o in outs]


XS = [2.5, -2.5, 7.49, -0.5]


def test_integer_semantics_replayed():
    # round halves away from zero; + - * wrap; abs and negation; an integer select on a condition.
    def build(x):
        i = round(x)
        big = i * 2**62
        return [i, i + 5, 3 - i, i * 3, -i, abs(i), big, big + INT64_MAX, v.iif(x > 0, i, 100)]

    f, arg, outs, _ = record(build)
    got = replay_ints(f, arg, outs, XS)
    for lane, x in enumerate(XS):
        i = int(math.copysign(math.floor(abs(x) + 0.5), x))
        want = [i, i + 5, 3 - i, i * 3, -i, abs(i), wrap(i * 2**62), wrap(wrap(i * 2**62) + INT64_MAX),
                i if x > 0 else 100]
        assert [g[lane] for g in got] == want


def test_integer_comparisons_replayed():
    def build(x):
        i = round(x)
        return [i < 2, i <= 2, i == 3, i != 3, i > 2, i >= 3, 2 < i]

    f, arg, outs, _ = record(build, 3.0)
    xs = [1.0, 2.0, 3.0, 4.0]
    got = replay_ints(f, arg, outs, xs, ints=False)
    for lane, x in enumerate(xs):
        i = int(x)
        assert [bool(g[lane]) for g in got] == [i < 2, i <= 2, i == 3, i != 3, i > 2, i >= 3, 2 < i]


def test_trunc_of_nan_is_int64_min():
    f, arg, outs, _ = record(lambda x: [math.trunc(x)], 1.5)
    assert replay_ints(f, arg, outs, [math.nan, 1e300, -3.7, 3.7]) == [[INT64_MIN, INT64_MIN, -3, 3]]


def test_active_iint_rules():
    f = v.Functions()
    f.start_recording()
    x = v.idouble(2.0)
    x.mark_as_input()
    i = round(x)
    try:
        assert i.is_active() and repr(i).startswith("iint(2, IR[")
        assert +i is i and round(i) is i and round(i, 2) is i and math.floor(i) is i and math.trunc(i) is i
        assert type(i ** 2) is v.idouble and (i ** 2).val() == 4.0
        assert type(i == 1.5) is v.ibool and type(i + 2.5) is v.idouble
        for op, text in [(lambda: i // 2, "//"), (lambda: i % 2, "%"), (lambda: divmod(i, 2), "divmod")]:
            assert raises(TypeError, text, op)
        assert raises(TypeError, "~ (invert) is not supported on an ACTIVE iint", lambda: ~i)
        assert raises(TypeError, "unsupported operand", lambda: i << 1)
        assert raises(TypeError, "unsupported operand", lambda: i & 1)
        v.clear_recording_passive_warnings()
        i.val()
        assert v.recording_passive_warnings() == []
        r = round(i, -1)
        assert r == 0 and type(r) is int
        int(i), float(i), bool(i), hash(i)
        rows = v.recording_passive_warnings()
    finally:
        f.stop_recording()
    assert [(r["kind_name"], r["count"]) for r in rows] == [("IDOUBLE2DOUBLE", 1), ("IDOUBLE2DOUBLE", 4)]


def test_ibool_reads_report_kind_5():
    f = v.Functions()
    f.start_recording()
    x = v.idouble(2.0)
    x.mark_as_input()
    conds = [x > 0, x > 1, x > 1.5]
    try:
        c = conds[2]
        assert repr(c) == "ibool(True, BR[3])"
        assert type(c & True) is v.ibool and type(c == True) is v.ibool  # noqa: E712
        assert (c < 2) is True and (c == 1) is True
        c.val()
        assert v.recording_passive_warnings() == []
        line = test_ibool_reads_report_kind_5.__code__.co_firstlineno + 14
        bool(c), int(c), float(c), hash(c)
        if c:
            pass
        rows = v.recording_passive_warnings()
    finally:
        f.stop_recording()
    assert [(r["kind_name"], r["line"], r["count"]) for r in rows] == [("IBOOL2BOOL", line, 4),
                                                                     ("IBOOL2BOOL", line + 1, 1)]
    assert repr(c) == "ibool(True)" and not c.is_active()


def test_bool_logic_replayed():
    def build(x):
        a, b = x > 0, x > 1
        return [a & b, a | b, a ^ b, ~a, a == b, a != b, b & True, v.ibool(a)]

    f, arg, outs, _ = record(build, 2.0)
    xs = [-1.0, 0.5, 2.0, 0.0]
    got = replay_ints(f, arg, outs, xs, ints=False)
    for lane, x in enumerate(xs):
        a, b = x > 0, x > 1
        assert [bool(g[lane]) for g in got] == [a and b, a or b, a != b, not a, a == b, a != b, b, a]
