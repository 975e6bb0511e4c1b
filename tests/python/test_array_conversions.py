"""NumPy's conversion and the buffer export of an ArrayNG read its elements as plain doubles: while a
recording is open on the thread, every such read of an array holding variables of that recording
leaves one passive-warning row (IDOUBLE_PTR2DOUBLE_PTR, at the calling line, counting the elements
that held variables) and still hands out the values. Arrays of constants, arrays read with no
recording open and BoolArrayNG's conversion of plain bools stay silent. Oracles: the values the
same code reads with no recording, and replays at other inputs."""

import math
import sys

import numpy as np
import pytest

import _vexa_ng as v

A, B = v.ArrayNG, v.BoolArrayNG
VALUES = [0.7, 1.3, 2.1, 0.4, 1.9]
M = np.arange(25.0).reshape(5, 5)

# Each form reads the array given (5 elements) as plain doubles and returns what it read as a list.
# A form sits on one line: the row's line is the line of the call.
FORMS = {
    "np.asarray": lambda a: np.asarray(a).tolist(),
    "np.array": lambda a: np.array(a).tolist(),
    "np.asanyarray": lambda a: np.asanyarray(a).tolist(),
    "np.ascontiguousarray": lambda a: np.ascontiguousarray(a).tolist(),
    "np.asarray float32": lambda a: np.asarray(a, dtype=np.float32).astype(float).tolist(),
    "__array__": lambda a: a.__array__().tolist(),
    "__array__ copy": lambda a: a.__array__(copy=True).tolist(),
    "np.frombuffer": lambda a: np.frombuffer(a).tolist(),
    "memoryview": lambda a: memoryview(a).tolist(),
    "bytes": lambda a: np.frombuffer(bytes(a)).tolist(),
    "ndarray.dot": lambda a: M.dot(a).tolist(),
    "np.asarray view": lambda a: np.asarray(a[0:5]).tolist(),
}
# ndarray.dot exports its operand twice (once to find the common dtype, once to copy it): each export
# is a read, and the row counts both.
EXPORTS = {"ndarray.dot": 2}


def expected(form, values):
    return FORMS[form](np.array(values))


def lineno():
    """The caller's line."""
    return sys._getframe(1).f_lineno


def rows_of(rows):
    return [(r["kind_name"], r["file"], r["line"], r["count"]) for r in rows]


def line_of(form):
    return FORMS[form].__code__.co_firstlineno


def three_variables():
    """An array whose elements 0, 2 and 4 are inputs of the open recording, 1 and 3 constants."""
    xs = [v.idouble(x) for x in VALUES]
    handles = [xs[i].mark_as_input() for i in (0, 2, 4)]
    return A(xs), handles


@pytest.mark.parametrize("form", list(FORMS))
def test_a_conversion_of_variables_leaves_one_row_and_reads_the_values(form):
    want = expected(form, VALUES)
    f = v.Functions()
    f.start_recording()
    a, _ = three_variables()
    got = FORMS[form](a)
    live = v.recording_passive_warnings()
    f.stop_recording()
    assert got == want
    row = [("IDOUBLE_PTR2DOUBLE_PTR", __file__, line_of(form), 3 * EXPORTS.get(form, 1))]
    assert rows_of(live) == row and rows_of(f.passive_warnings()) == row
    assert f.passive_warnings()[0]["kind"] == v.PASSIVE_WARNING_KINDS["IDOUBLE_PTR2DOUBLE_PTR"]


def test_the_count_is_per_read_and_covers_only_the_elements_read():
    f = v.Functions()
    f.start_recording()
    a, _ = three_variables()
    for _ in range(2):
        _, first = np.asarray(a[1:4]), lineno()  # elements 1..3: one variable, read twice on this line
    np.asarray(a[1:2])  # a constant only
    _, second = np.asarray(a[3:]), lineno()
    f.stop_recording()
    assert [(r["line"], r["count"]) for r in f.passive_warnings()] == [(first, 2), (second, 1)]


def test_sum_of_the_frozen_array_times_the_array_replays_the_frozen_part_and_says_so():
    # np.sum(np.asarray(a) * a) over inputs [0.7, 1.3, 2.1]: the left factor entered as constants,
    # so the replay at [1.1, 0.6, 2.9] gives 7.64 where 9.98 is right; the row names the line.
    f = v.Functions()
    f.start_recording()
    a = A([0.7, 1.3, 2.1])
    handles = a.mark_as_input()
    y, line = np.sum(np.asarray(a) * a), lineno()
    out = y.mark_as_output()
    f.stop_recording()
    assert rows_of(f.passive_warnings()) == [("IDOUBLE_PTR2DOUBLE_PTR", __file__, line, 3)]
    ws = f.create_workspace("scalar")
    for h, x in zip(handles, [1.1, 0.6, 2.9]):
        ws.set_val(h, x)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert math.isclose(ws.val(out), 7.64, rel_tol=1e-14)  # the program gives 9.98
    assert np.allclose([ws.diff(h) for h in handles], [0.7, 1.3, 2.1], rtol=1e-14)  # [2.2, 1.2, 5.8] is right


def test_the_scipy_habit_residual_over_inputs_leaves_the_row():
    # yy = np.asarray(y) inside the residual: the data marked as inputs enter the fit as constants,
    # so a replay at 1.5 y returns the recorded fit; the row says where the data froze.
    t = [0.0, 1.0, 2.0, 3.0]
    data = [1.0 + 2.0 * s + e for s, e in zip(t, [0.01, -0.02, 0.015, -0.005])]

    def residual(p, y):
        yy = np.asarray(y)
        return [p[0] + p[1] * s - yy[i] for i, s in enumerate(t)]

    line = residual.__code__.co_firstlineno + 1
    f = v.Functions()
    f.start_recording()
    y = A(data)
    handles = y.mark_as_input()
    fit = v.least_squares(lambda p: residual(p, y), [0.0, 0.0])
    outs = [b.mark_as_output() for b in fit["x"]]
    f.stop_recording()
    rows = rows_of(f.passive_warnings())
    assert rows and all(r[:3] == ("IDOUBLE_PTR2DOUBLE_PTR", __file__, line) for r in rows)
    assert all(r[3] % 4 == 0 for r in rows)  # every read counts the four inputs
    ws = f.create_workspace("scalar")
    for h, x in zip(handles, data):
        ws.set_val(h, 1.5 * x)
    ws.forward()
    refit = v.least_squares(lambda p: residual(p, [1.5 * x for x in data]), [0.0, 0.0])["x"]
    recorded = v.least_squares(lambda p: residual(p, data), [0.0, 0.0])["x"]
    assert math.isclose(ws.val(outs[1]), recorded[1], rel_tol=1e-9)  # frozen: not the re-fit
    assert not math.isclose(refit[1], recorded[1], rel_tol=1e-3)


def read_constants():
    f = v.Functions()
    f.start_recording()
    a = A(VALUES)
    got = {form: fn(a) for form, fn in FORMS.items()}
    f.stop_recording()
    return f, got


def read_array_made_before_the_recording():
    a = A(VALUES)
    f = v.Functions()
    f.start_recording()
    got = {form: fn(a) for form, fn in FORMS.items()}
    f.stop_recording()
    return f, got


def read_with_no_recording():
    a = A([v.idouble(x) for x in VALUES])
    return None, {form: fn(a) for form, fn in FORMS.items()}


def read_after_the_stop():
    f = v.Functions()
    f.start_recording()
    a, _ = three_variables()
    f.stop_recording()
    got = {form: fn(a) for form, fn in FORMS.items()}
    g = v.Functions()
    g.start_recording()  # a new recording: the old array's cells are no variables of it
    got2 = {form: fn(a) for form, fn in FORMS.items()}
    g.stop_recording()
    assert got2 == got
    return g, got


def read_in_a_passive_block():
    f = v.Functions()
    f.start_recording()
    a, _ = three_variables()
    with v.passive():
        got = {form: fn(a) for form, fn in FORMS.items()}
    f.stop_recording()
    return f, got


@pytest.mark.parametrize("case", [read_constants, read_array_made_before_the_recording, read_with_no_recording,
                                  read_after_the_stop, read_in_a_passive_block])
def test_silent_reads_leave_no_row_and_the_same_values(case):
    f, got = case()
    assert got == {form: expected(form, VALUES) for form in FORMS}
    assert f is None or f.passive_warnings() == []


def test_a_bool_array_of_random_elements_converts_with_one_bool_row():
    f = v.Functions()
    f.start_recording()
    a, _ = three_variables()
    b = a > 1.0  # elements 0, 2, 4 random
    plain = B([True, False, True])
    got, line = np.asarray(b).tolist(), lineno()
    assert got == [False, True, True, False, True]
    assert np.asarray(plain).tolist() == [True, False, True]
    assert np.asarray(b[1:2]).tolist() == [True]  # a constant element
    f.stop_recording()
    assert rows_of(f.passive_warnings()) == [("IBOOL2BOOL", __file__, line, 3)]
    assert np.asarray(b).tolist() == [False, True, True, False, True]  # after the stop: silent


def test_a_row_is_raised_by_nothing():
    # The rows are counted, never raised as Python warnings: a warnings filter set to error changes
    # nothing, and the conversion returns its values.
    import warnings

    f = v.Functions()
    f.start_recording()
    a, _ = three_variables()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = np.asarray(a).tolist()
    f.stop_recording()
    assert got == VALUES and [r["count"] for r in f.passive_warnings()] == [3]
