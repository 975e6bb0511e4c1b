"""A value written in place while its thread's recording is paused (inside passive()) holds the number written,
as a constant of the tape: an ArrayNG element set there, or a cell written through the C API's masked
assignments, no longer reads as the variable it held before the pause.

Each program is run three ways: recorded at x = 3 with its writes inside passive(), recorded with the same writes
while recording, and with plain floats and no recording. The tape's replay, at the recording's input and
elsewhere, must give the plain program's value and its central-difference derivative. The first case: with
a = x * [1, 1, 1] and a[0] = 7 written in the pause, y = a.sum() is 7 + 2x (13 and 2 at x = 3); a tape that still
reads a[0] as x replays 3x (9 and 3)."""

import contextlib

import numpy as np
import pytest

import _vexa_ng as v
from conftest import BOOL_MASK_ASSIGN, ENGINE, INT_MASK_ASSIGN, REAL_MASK_ASSIGN, cell_address, element_address

X0 = 3.0
ELSEWHERE = 4.5
H = 1e-6


def ones(x, n=3):
    return x * v.ArrayNG(np.ones(n))


# ---- the programs: each writes in `stretch` (passive() or no pause) and returns y ----

def set_item(value):
    def program(x, stretch):
        a = ones(x)
        with stretch():
            a[0] = value()
        return a.sum()
    return program


def set_negative_index(x, stretch):
    a = ones(x)
    with stretch():
        a[-3] = 7.0
    return a.sum()


def set_through_a_view(x, stretch):
    a = ones(x)
    with stretch():
        a[0:2][0] = 7.0
    return a.sum()


def set_every_element(x, stretch):
    a = ones(x)
    with stretch():
        for i in range(3):
            a[i] = 7.0
    return a.sum() + x


def set_idouble_made_before(x, stretch):
    a = ones(x)
    seven = v.idouble(7.0)
    with stretch():
        a[0] = seven
    return a.sum()


def set_active_iint_of_constant_value(x, stretch):
    a = ones(x)
    k = round(x * 0.0 + 7.0)  # an iint of the recording, 7 at every input
    with stretch():
        a[0] = k
    return a.sum()


def set_twice(x, stretch):
    a = ones(x)
    with stretch():
        a[0] = 7.0
    a[1] = a[0]  # read after the pause: the constant
    return a.sum()


def c_api_real(value):
    def program(x, stretch):
        a = ones(x)
        with stretch():
            assert REAL_MASK_ASSIGN(value(), element_address(a, 0)) == 0
        return a.sum()
    return program


def c_api_bool_array_element(value):
    def program(x, stretch):
        b = ones(x, 2) > 2.0  # True at 3 and 4.5
        with stretch():
            assert BOOL_MASK_ASSIGN(value(), element_address(b, 0)) == 0
        return v.iif(b[0], 10.0 * x, x) + v.iif(b[1], x, 0.0)
    return program


def c_api_ibool(x, stretch):
    c = v.ibool(x > 2.0)
    with stretch():
        assert BOOL_MASK_ASSIGN(False, cell_address(c)) == 0
    return v.iif(c, 10.0 * x, x)


def c_api_iint(value):
    def program(x, stretch):
        k = v.iint(round(x))
        with stretch():
            assert INT_MASK_ASSIGN(value(), cell_address(k)) == 0
        return x * k
    return program


# Containers made in the stretch, then written: right on every tree (controls).
def fresh_array_set(x, stretch):
    a = ones(x)
    with stretch():
        c = v.ArrayNG(2)
        c[0] = 7.0
        c[1] = v.idouble(7.0)
    return c.sum() + a.sum()


def fresh_array_made_from_values(x, stretch):
    a = ones(x)
    with stretch():
        c = v.ArrayNG([7.0, v.idouble(7.0)])
        d = v.ArrayNG(2, fill=7.0)
    return c.sum() + d.sum() + a.sum()


WRITES = {
    "item float": set_item(lambda: 7.0),
    "item idouble": set_item(lambda: v.idouble(7.0)),
    "item int": set_item(lambda: 7),
    "item iint": set_item(lambda: v.iint(7)),
    "item numpy float64": set_item(lambda: np.float64(7.0)),
    "item 0-d array": set_item(lambda: np.array(7.0)),
    "item negative index": set_negative_index,
    "item through a view": set_through_a_view,
    "every item": set_every_element,
    "item idouble made before": set_idouble_made_before,
    "item active iint": set_active_iint_of_constant_value,
    "item then read": set_twice,
    "C API float into an element": c_api_real(lambda: 7.0),
    "C API idouble into an element": c_api_real(lambda: v.idouble(7.0)),
    "C API bool into a BoolArrayNG element": c_api_bool_array_element(lambda: False),
    "C API ibool into a BoolArrayNG element": c_api_bool_array_element(lambda: v.ibool(False)),
    "C API bool into an ibool": c_api_ibool,
    "C API int into an iint": c_api_iint(lambda: 7),
    "C API iint into an iint": c_api_iint(lambda: v.iint(7)),
}
FRESH = {
    "fresh ArrayNG, items set": fresh_array_set,
    "fresh ArrayNG from values": fresh_array_made_from_values,
}

CASES = ([pytest.param(p, v.passive, id=f"paused: {name}") for name, p in WRITES.items()]
         + [pytest.param(p, contextlib.nullcontext, id=f"recording: {name}") for name, p in WRITES.items()]
         + [pytest.param(p, v.passive, id=f"paused, fresh: {name}") for name, p in FRESH.items()])


def plain(program, x):
    y = program(x, v.passive)  # nothing records: passive() pauses nothing
    assert isinstance(y, float)
    return y


@pytest.mark.parametrize("program, stretch", CASES)
def test_a_write_replays_as_the_program_computes(program, stretch):
    f = v.Functions()
    f.start_recording()
    x = v.idouble(X0)
    ax = x.mark_as_input()
    y = program(x, stretch)
    recorded = y.val()
    ay = y.mark_as_output()
    f.stop_recording()
    assert recorded == plain(program, X0)
    ws = f.create_workspace()
    for at in (X0, ELSEWHERE):
        ws.set_val(ax, at)
        ws.forward()
        ws.set_diff(ay, 1.0)
        ws.reverse()
        slope = (plain(program, at + H) - plain(program, at - H)) / (2 * H)
        assert (ws.val(ay), ws.diff(ax)) == pytest.approx((plain(program, at), slope), rel=1e-7, abs=1e-7), at


# ---- writes inside an arm the recording opened on x < 4: a paused masked write keeps the arm's mask ----
#
# y = x * a.sum() with a = x * [1, 1, 1] and a[0] = 7 written in the arm: 3 x^2 where the arm is not taken (60.75 at
# 4.5), x (7 + 2 x) where it is. Each program is recorded at 3 (the arm taken) and at 4.5 (not taken) and replayed on
# four lanes on both sides of 4, interpreted and compiled. Before paused writes kept the mask, the write in passive()
# reached every lane (72 at 4.5 where the program gives 60.75).

ARM_CUT = 4.0
ARM_LANES = [3.0, 4.5, 2.25, 5.25]


def in_arm(write, result=lambda x, a: x * a.sum(), make=ones):
    def program(x, stretch):
        a = make(x)
        m = v.FunctionBranchManager()
        b = v.IfBranchManager(m)
        if b.if_(x < ARM_CUT):
            with stretch():
                write(a, x)
        del b, m
        return result(x, a)
    return program


def item(value):
    def write(a, x):
        a[0] = value(x)
    return write


def view_item(a, x):
    a[0:2][0] = 7.0


def c_api_real_into_element(a, x):
    assert REAL_MASK_ASSIGN(7.0, element_address(a, 0)) == 0


def c_api_bool_into_element(b, x):
    assert BOOL_MASK_ASSIGN(False, element_address(b, 0)) == 0


def c_api_bool_into_ibool(c, x):
    assert BOOL_MASK_ASSIGN(False, cell_address(c)) == 0


def c_api_int_into_iint(k, x):
    assert INT_MASK_ASSIGN(7, cell_address(k)) == 0


ARM_WRITES = {
    "item float": in_arm(item(lambda x: 7.0)),
    "item idouble": in_arm(item(lambda x: v.idouble(7.0))),
    "item int": in_arm(item(lambda x: 7)),
    "item numpy float64": in_arm(item(lambda x: np.float64(7.0))),
    "item idouble computed from x": in_arm(item(lambda x: x * 0.0 + 7.0)),
    "item through a view": in_arm(view_item),
    "C API float into an element": in_arm(c_api_real_into_element),
    "C API bool into a BoolArrayNG element": in_arm(
        c_api_bool_into_element, make=lambda x: ones(x, 2) > 2.0,
        result=lambda x, b: v.iif(b[0], 10.0 * x, x) + v.iif(b[1], x, 0.0)),
    "C API bool into an ibool": in_arm(c_api_bool_into_ibool, make=lambda x: v.ibool(x > 2.0),
                                       result=lambda x, c: v.iif(c, 10.0 * x, x)),
    "C API int into an iint": in_arm(c_api_int_into_iint, make=lambda x: v.iint(round(x * 2.0 + 0.25)),
                                     result=lambda x, k: x * k),
}


@pytest.mark.parametrize("backend", [None, "jit"], ids=["interpreted", "compiled"])
@pytest.mark.parametrize("recorded_at", [3.0, 4.5], ids=["arm taken", "arm not taken"])
@pytest.mark.parametrize("stretch", [v.passive, contextlib.nullcontext], ids=["paused", "recording"])
@pytest.mark.parametrize("program", ARM_WRITES.values(), ids=ARM_WRITES.keys())
def test_a_masked_write_in_an_arm_keeps_its_mask(program, stretch, recorded_at, backend):
    if backend == "jit" and ENGINE.VEXAPI_Ctl_HostScalarJitBackend() != 16:
        pytest.skip("host lacks AVX2: the x86 JIT backends do not install")
    f = v.Functions()
    f.start_recording()
    x = v.idouble(recorded_at)
    ax = x.mark_as_input()
    y = program(x, stretch)
    recorded = y.val()
    ay = y.mark_as_output()
    f.stop_recording()
    assert recorded == plain(program, recorded_at)
    if backend:
        assert f.compile(backend)["forward_kernels"] > 0
    ws = f.create_workspace("avx2")
    ws.set_val(ax, ARM_LANES)
    ws.forward()
    ws.set_diff(ay, 1.0)
    ws.reverse()
    assert f.last_reverse_used_compiled() == bool(backend)
    want = [plain(program, at) for at in ARM_LANES]
    slopes = [(plain(program, at + H) - plain(program, at - H)) / (2 * H) for at in ARM_LANES]
    assert ws.val(ay) == pytest.approx(want, rel=1e-12)
    assert ws.diff(ax) == pytest.approx(slopes, rel=1e-7, abs=1e-7)
    if program is ARM_WRITES["item float"]:
        assert want[1] == 60.75
