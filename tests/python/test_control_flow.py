"""Recorded control flow: selections, branch scopes, lookups by an active value and masked
assignment replay at inputs other than the recorded ones; passive() records nothing."""

import struct

import numpy as np
import pytest

import _vexa_ng as v
from conftest import MUL, has_trace_hooks, recording


def record(fn, x0, out_kind=None):
    f = v.Functions()
    f.start_recording()
    x = v.idouble(x0)
    arg = x.mark_as_input()
    y = fn(x)
    res = y.mark_as_output()
    f.stop_recording()
    return f, arg, res


def with_iif(x):
    return v.iif(x > 1, x * x, 2 * x)


def with_if_manager(x):
    m = v.FunctionBranchManager()
    y = v.idouble(0.0)
    b = v.IfBranchManager(m)
    if b.if_(x > 1):
        y = v.masked_assign(y, x * x)
    if b.else_():
        y = v.masked_assign(y, 2 * x)
    return y


def with_early_return(x):
    m = v.FunctionBranchManager()
    y = v.idouble(0.0)
    b = v.IfBranchManager(m)
    if b.if_(x > 1):
        y = v.masked_assign(y, x * x)
        if m.should_return_now():
            return y
    del b
    return v.masked_assign(y, 2 * x)


@pytest.mark.parametrize("fn", [with_iif, with_if_manager, with_early_return])
def test_recorded_branch_replays_at_other_inputs(fn):
    f, arg, res = record(fn, 3.0)
    assert f.passive_warnings() == []
    ws = f.create_workspace("avx2")
    ws.set_val(arg, [0.5, 3.0, 3.0, 0.5])
    ws.forward()
    assert ws.val(res) == [1.0, 9.0, 9.0, 1.0]
    ws.set_diff(res, 1.0)
    ws.reverse()
    assert ws.diff(arg) == [2.0, 6.0, 6.0, 2.0]


def test_lookup_replays_per_lane_with_table_bits():
    grid = [0.0, 1.0, 2.0, 3.0]
    table = [0.1, 1.0 / 3.0, 2.0 ** 0.5, 1e-300, 7.25]
    f, arg, res = record(lambda x: v.get(table, v.lower_bound(grid, x)), 1.7)
    ws = f.create_workspace("avx2")
    xs = [-5.0, 0.5, 2.0, 3.5]
    ws.set_val(arg, xs)
    ws.forward()
    want = [table[sum(g < x for g in grid)] for x in xs]
    assert [struct.pack("<d", a) for a in ws.val(res)] == [struct.pack("<d", b) for b in want]


SLICE = r"slice with an ACTIVE iint bound would cut the array at the bound's record-time value on every replay"
BOOL_GET = r"vexa\.get\(vexa\.where_arr\(array, 1\.0, 0\.0\), i\)"
# An active iint anywhere in a subscript of an ArrayNG (values) or a BoolArrayNG (flags) -> the refusal's text.
ACTIVE_SUBSCRIPTS = [
    ("values[i]", r"use vexa\.get\(array, i\), which records the lookup"),
    ("values.__setitem__(i, 1.0)", r"ACTIVE iint index would write"),
    ("values[i:]", SLICE), ("values[:i]", SLICE), ("values[i:i + 1]", SLICE), ("values[1:i]", SLICE),
    ("values[::i]", SLICE), ("values.__setitem__(slice(i, None), 1.0)", SLICE),
    ("flags[i:]", SLICE), ("flags[:i]", SLICE), ("flags[i]", BOOL_GET), ("flags[i + 0]", BOOL_GET),
    ("flags[-i]", BOOL_GET), ("v.get(flags, i)", r"get: the tape's reads by an index serve arrays of numbers"),
]


def test_an_array_indexed_by_an_active_iint_points_to_get():
    """a[i], a slice with an active bound or a BoolArrayNG subscript would take the record-time index for
    every replay: each raises and names the recorded way (vexa.get, a mask), whose record replays right at
    other inputs; a passive iint indexes and slices as an int."""
    grid = np.array([0.0, 1.0, 2.0, 3.0])

    def interpolate(x):
        knots, values = v.ArrayNG(grid), v.ArrayNG(grid * grid)
        flags = values > 2.0
        i = v.lower_bound(knots, x)
        for subscript, text in ACTIVE_SUBSCRIPTS:
            with pytest.raises(TypeError, match=text):
                eval(subscript)
        assert values[v.iint(2)] == 4.0 and values[v.iint(2):].tolist() == [4.0, 9.0]
        assert [bool(e) for e in flags[v.iint(1):v.iint(3)].tolist()] == [False, True]
        lo, hi = v.get(values, i - 1), v.get(values, i)
        t = x - v.get(knots, i - 1)
        return lo + (hi - lo) * t

    f, arg, res = record(interpolate, 1.7)
    ws = f.create_workspace("scalar")
    for x in [0.25, 0.5, 1.2, 2.0, 2.5, 2.9]:
        ws.set_val(arg, x)
        ws.forward()
        k = int(np.searchsorted(grid, x))
        assert ws.val(res) == pytest.approx(grid[k - 1] ** 2 + (grid[k] ** 2 - grid[k - 1] ** 2) * (x - grid[k - 1]))
    assert "vexa.get(array, i)" in v.iint.__doc__ and "raises TypeError" in v.iint.__doc__
    # The ways the refusals name record the selection: a masked sum from i on, and the element of flags at i.
    masked = [lambda x: v.where_arr(v.ArrayNG(range(4)) >= v.lower_bound(v.ArrayNG(grid), x), v.ArrayNG(grid * grid),
                                    0.0).sum(),
              lambda x: v.iif(v.get(v.where_arr(v.ArrayNG(grid * grid) > 2.0, 1.0, 0.0), v.lower_bound(grid, x)) > 0.5,
                              1.0, 0.0) + x * 0.0]
    for fn, want in zip(masked, [lambda k: sum(grid[k:] ** 2), lambda k: float(grid[min(k, 3)] ** 2 > 2.0)]):
        f, arg, res = record(fn, 1.7)
        ws = f.create_workspace("scalar")
        for x in [0.5, 1.2, 2.5]:
            ws.set_val(arg, x)
            ws.forward()
            assert ws.val(res) == want(int(np.searchsorted(grid, x))), x


def test_lower_bound_with_active_knots_counts_per_lane():
    # Knots that depend on the input take part in every replay (the counting form).
    f = v.Functions()
    f.start_recording()
    x = v.idouble(1.0)
    arg = x.mark_as_input()
    i = v.lower_bound([0.0, x, x * 2, 5.0], 2.5)
    res = i.mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("avx2")
    xs = [0.5, 1.0, 2.0, 3.0]
    ws.set_val(arg, xs)
    ws.forward()
    assert ws.vali(res) == [sum(k < 2.5 for k in (0.0, x, 2 * x, 5.0)) for x in xs]


def test_masked_assign_under_random_mask():
    rng = np.random.default_rng(47)
    xs = list(rng.normal(size=8))
    ys = list(rng.normal(size=8))

    f = v.Functions()
    f.start_recording()
    x, y = v.idouble(0.3), v.idouble(-0.2)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    m = v.FunctionBranchManager()
    out = v.idouble(0.0)
    b = v.IfBranchManager(m)
    if b.if_(x > y):
        out = v.masked_assign(out, x * 3.0)
    if b.elif_(x < -0.5):
        out = v.masked_assign(out, 2.5)
    if b.else_():
        out = v.masked_assign(out, y)
    del b, m
    res = out.mark_as_output()
    f.stop_recording()

    ws = f.create_workspace("avx2")
    for lane in range(0, 8, 4):
        ws.set_val(ax, xs[lane:lane + 4])
        ws.set_val(ay, ys[lane:lane + 4])
        ws.forward()
        want = [3.0 * a if a > b_ else (2.5 if a < -0.5 else b_) for a, b_ in zip(xs[lane:], ys[lane:lane + 4])]
        assert ws.val(res) == want


def test_passive_records_nothing_inside():
    with recording() as r:
        x = v.idouble(2.0)
        r.mark_input(x)
        y = x * 2.0
        with v.passive():
            inside = v.is_recording()
            z = x * 3.0
            with v.passive():
                pass
            still = v.is_recording()
        after = v.is_recording()
        w = y * x
    assert (inside, still, after) == (False, False, True)
    assert type(z) is float and r.opcodes.count(MUL) == 2 and type(w) is v.idouble
    with v.passive():
        assert not v.is_recording()


def test_iif_kinds_and_errors():
    class Bad:
        def __bool__(self):
            raise ValueError("no truth")

    assert v.iif(True, 1.0, 2.0) == 1.0 and type(v.iif(True, 1.0, 2.0)) is float
    assert v.iif("x", 1.0, 2.0) == 1.0
    assert v.iif(False, v.iint(3), 2) == 2 and type(v.iif(True, v.iint(3), 2)) is int
    assert v.iif(True, v.iint(3), 2.5) == 3.0
    assert v.iif(False, v.ibool(True), 1.5) is True
    assert v.iand(True, 0) is False and v.ior(0, 1) is True and v.ixor(1, 1) is False
    assert v.inot(0) is True and v.inot(False) is True
    assert v.iand(Bad(), True) is NotImplemented
    cases = [
        (lambda: v.iif(Bad(), 1.0, 2.0), "iif condition must be ibool or bool"),
        (lambda: v.iif(True, "a", 2.0), "iif branches must be numeric scalars"),
        (lambda: v.inot(Bad()), "inot expects ibool or bool"),
        (lambda: v.lower_bound([0.0, "a"], 1.0), "array elements must be numeric"),
        (lambda: v.lower_bound([0, 1], None), "lower_bound: x must be numeric or a sequence"),
        (lambda: v.lower_bound([0, 1], "ab"), "lower_bound: x must be numeric"),
        (lambda: v.get([1.0], 1.5), "get: index must be iint or int"),
        (lambda: v.get([1.0], 2**70), "get: index must be iint or int"),
        (lambda: v.masked_assign("a", 1.0), "masked_assign expects idouble/float operands"),
        (lambda: v.IfBranchManager(object()), "IfBranchManager expects a FunctionBranchManager"),
        (lambda: v.IfBranchManager(v.FunctionBranchManager()).if_(Bad()), "condition must be ibool or bool"),
    ]
    for fn, text in cases:
        with pytest.raises(TypeError) as info:
            fn()
        assert str(info.value) == text


def test_active_iint_beside_double_branch_is_refused():
    f = v.Functions()
    f.start_recording()
    try:
        x = v.idouble(2.0)
        x.mark_as_input()
        i = round(x)
        with pytest.raises(TypeError, match="an ACTIVE iint branch beside a float/idouble branch"):
            v.iif(x > 1, i, 2.5)
        assert type(v.iif(x > 1, i, 2)) is v.iint
        c = x > 1
        assert type(v.iif(c, x, 0.0)) is v.idouble and v.iif(True, x, 0.0) is not None
        assert type(v.iif(c, v.ibool(True), False)) is v.ibool
        assert type(v.inot(c)) is v.ibool and type(v.iand(c, True)) is v.ibool
    finally:
        f.stop_recording()


def test_lookups_and_scopes_without_recording():
    assert v.lower_bound([0, 1, 2, 3], 1.7) == 2 and v.lower_bound([0, 1, 2, 3], 1.0) == 1
    assert v.lower_bound([], 3.0) == 0 and v.lower_bound([0, 1], [0.5, 2.0]) == [1, 2]
    assert v.lower_bound(np.array([[0.0, 1.0], [2.0, 3.0]]), 2.5) == 3
    assert v.get([1.0, 2.0, 3.0], -5) == 1.0 and v.get([1.0, 2.0, 3.0], 7) == 3.0 and v.get([], 0) == 0.0
    assert v.get((1.0, 2.0, 3.0), v.iint(1)) == 2.0
    r = v.masked_assign(v.idouble(1.0), 2.0)
    assert type(r) is v.idouble and r.val() == 2.0
    m = v.FunctionBranchManager()
    assert m.should_return_now() is True
    b = v.IfBranchManager(m)
    assert [b.if_(False), b.elif_(True), b.elif_(True), b.else_()] == [False, True, False, False]
    b = v.IfBranchManager(m)
    assert [b.if_(False), b.elif_(0), b.else_()] == [False, False, True]


@pytest.mark.skipif(not has_trace_hooks(), reason="needs the module's test hooks")
def test_traced_iif_and_inot_name_their_ops():
    with recording(trace=True) as r:
        x = v.idouble(2.0)
        r.mark_input(x)
        c = x > 1.0
        v.iif(c, x, 0.0)
        v.inot(c)
    vias = {s[3] for s in r.sites if s}
    assert {"iif", "inot"} <= vias
