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
from conftest import BOOL_MASK_ASSIGN, INT_MASK_ASSIGN, REAL_MASK_ASSIGN, cell_address, element_address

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
