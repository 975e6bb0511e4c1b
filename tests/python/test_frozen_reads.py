"""Reads that freeze a variable of the open recording into a plain number say so with a passive_warnings()
row at the line that made them: pickling an idouble, iint or ibool (unpickled it is a constant: a round trip
replayed 7.64 where the program gives 9.98), and a read of a value that carries an adjoint to a mark_as_diff()
leaf (float(), NumPy's conversion: d out / d x read 0 where 6 is right, with no row). An ArrayNG export (NumPy's
conversion, np.frombuffer, memoryview) is a copy of the values at that moment, so variables written into the
array later never reach the export as plain numbers (before, a view taken while the array held constants
showed them, and the tape replayed 19.2 where the program gives 22). Silent: constants, no recording, after the
stop, inside passive(). Oracles: the same code run with no recording, replayed at other inputs."""

import copy
import pickle
import sys

import numpy as np
import pytest

import _vexa_ng as v


def lineno():
    """The caller's line."""
    return sys._getframe(1).f_lineno


def rows_of(rows):
    return [(r["kind_name"], r["file"], r["line"], r["count"]) for r in rows]


# ---- pickling ----

def pickled_idouble(x):
    return pickle.loads(pickle.dumps(x * 1.0))


def pickled_iint(x):
    return pickle.loads(pickle.dumps(round(x * 2.0)))


def pickled_ibool(x):
    return pickle.loads(pickle.dumps(x > 0.5))


PICKLES = {  # (the round trip, its row's kind)
    "idouble": (pickled_idouble, "IDOUBLE2DOUBLE"),
    "iint": (pickled_iint, "IDOUBLE2DOUBLE"),
    "ibool": (pickled_ibool, "IBOOL2BOOL"),
}


@pytest.mark.parametrize("name", list(PICKLES))
def test_pickling_an_active_value_inside_a_recording_leaves_a_row_at_its_line(name):
    trip, kind = PICKLES[name]
    f = v.Functions()
    f.start_recording()
    x = v.idouble(0.7)
    x.mark_as_input()
    back = trip(x)
    assert not isinstance(back, (v.idouble, v.iint, v.ibool)) or not back.is_active()  # a constant
    f.stop_recording()
    line = trip.__code__.co_firstlineno + 1
    assert rows_of(f.passive_warnings()) == [(kind, __file__, line, 1)]


def test_a_pickle_round_trip_is_a_constant_the_row_warns_of():
    """sum(x_i * round-trip(x_i)) recorded at [0.7, 1.3, 2.1] replays 7.64 at [1.1, 0.6, 2.9] where the program
    gives 9.98: one row per pickled value at the pickling line."""
    data, other = [0.7, 1.3, 2.1], [1.1, 0.6, 2.9]

    def program(xs):
        return sum(x * pickle.loads(pickle.dumps(x)) for x in xs)  # the pickling line
    line = program.__code__.co_firstlineno + 1
    f = v.Functions()
    f.start_recording()
    xs = [v.idouble(d) for d in data]
    handles = [x.mark_as_input() for x in xs]
    out = program(xs).mark_as_output()
    f.stop_recording()
    assert rows_of(f.passive_warnings()) == [("IDOUBLE2DOUBLE", __file__, line, 3)]
    ws = f.create_workspace()
    for h, d in zip(handles, other):
        ws.set_val(h, d)
    ws.forward()
    assert ws.val(out) == pytest.approx(7.64) and program(other) == pytest.approx(9.98)


def test_copies_keep_the_variable_and_leave_no_row():
    """copy.copy and copy.deepcopy share the value's variable: the derivative flows through them."""
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    ax = x.mark_as_input()
    a = v.ArrayNG([x, x * 2.0])
    y = copy.copy(x) * copy.deepcopy(x) + copy.deepcopy(a).sum() + copy.copy(round(x))
    ay = y.mark_as_output()
    f.stop_recording()
    assert f.passive_warnings() == []
    ws = f.create_workspace()
    ws.set_val(ax, 4.0)
    ws.forward()
    ws.set_diff(ay, 1.0)
    ws.reverse()
    assert (ws.val(ay), ws.diff(ax)) == (16.0 + 12.0 + 4.0, 8.0 + 3.0)


def test_pickling_stays_silent_for_constants_without_a_recording_after_the_stop_and_inside_passive():
    x = v.idouble(0.7)
    assert pickle.loads(pickle.dumps(x)) == 0.7  # no recording
    f = v.Functions()
    f.start_recording()
    x.mark_as_input()
    c = v.idouble(2.5)
    assert pickle.loads(pickle.dumps(c)) == 2.5 and pickle.loads(pickle.dumps(v.iint(3))) == 3
    with v.passive():
        assert pickle.loads(pickle.dumps(x * 2.0)) == pytest.approx(1.4)
        assert pickle.loads(pickle.dumps(x)) == 0.7
    y = x * 2.0
    y.mark_as_output()
    assert v.recording_passive_warnings() == []
    f.stop_recording()
    assert pickle.loads(pickle.dumps(y)) == pytest.approx(1.4)  # after the stop
    assert f.passive_warnings() == []


# ---- values of a mark_as_diff() leaf ----

DIFF_READS = {
    "float": lambda y: float(y),
    "int": lambda y: int(y),
    "bool": lambda y: bool(y),
    "np.asarray": lambda y: float(np.asarray(v.ArrayNG([y, 1.0]))[0]),
    "memoryview": lambda y: memoryview(v.ArrayNG([1.0, y])).tolist()[1],
    "pickle": lambda y: pickle.loads(pickle.dumps(y)),
}


@pytest.mark.parametrize("name", list(DIFF_READS))
def test_a_read_of_a_value_of_a_diff_marked_leaf_leaves_a_row(name):
    """out = x * read(x * x) with x marked by mark_as_diff() at 3: the read freezes x * x (d out / d x reads 9
    where 27 is right) and leaves one row at its line; a read of a constant beside it none."""
    read = DIFF_READS[name]
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    dx = x.mark_as_diff()
    read(v.idouble(5.0))  # a constant: silent
    out = x * read(x * x)
    ho = out.mark_as_output()
    f.stop_recording()
    kind = "IDOUBLE_PTR2DOUBLE_PTR" if name in ("np.asarray", "memoryview") else "IDOUBLE2DOUBLE"
    assert rows_of(f.passive_warnings()) == [(kind, __file__, read.__code__.co_firstlineno, 1)]
    ws = f.create_workspace()
    ws.forward()
    ws.set_diff(ho, 1.0)
    ws.reverse()
    assert ws.diff(dx) == float(read(9.0))  # frozen: the row is the only trace


def test_reads_of_diff_marked_values_stay_silent_inside_passive_and_after_the_stop():
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    x.mark_as_diff()
    y = x * x
    with v.passive():
        assert (float(y), np.asarray(v.ArrayNG([y])).tolist()) == (9.0, [9.0])
    assert v.recording_passive_warnings() == []
    f.stop_recording()
    assert (float(y), memoryview(v.ArrayNG([y])).tolist()) == (9.0, [9.0])
    assert f.passive_warnings() == []


# ---- an export is a copy ----

EXPORTS = {
    "np.asarray": np.asarray,
    "np.frombuffer": np.frombuffer,
    "memoryview": memoryview,
    "__array__": lambda a: a.__array__(),
}


def export_then_write(x, export):
    """An export taken while a holds constants, then x written into a: the export keeps the constants."""
    a = v.ArrayNG(np.array([0.5, 1.5, 2.5]))
    seen = export(a)
    a[1] = x * 2.0
    a[2] = x
    return a.sum() * x + x * float(sum(seen))


@pytest.mark.parametrize("name", list(EXPORTS))
def test_an_export_holds_the_values_at_its_time_and_the_tape_agrees_with_the_program(name):
    export = EXPORTS[name]
    f = v.Functions()
    f.start_recording()
    x = v.idouble(2.0)
    ax = x.mark_as_input()
    y = export_then_write(x, export)
    ay = y.mark_as_output()
    f.stop_recording()
    assert f.passive_warnings() == []  # the export read constants
    for at in (2.0, 3.0):
        ws = f.create_workspace()
        ws.set_val(ax, at)
        ws.forward()
        assert ws.val(ay) == export_then_write(at, export)  # 3 x^2 + 5 x: 42 at 3


def test_an_export_of_variables_is_counted_once_and_later_writes_never_show():
    f = v.Functions()
    f.start_recording()
    x = v.idouble(2.0)
    x.mark_as_input()
    a = v.ArrayNG([x, x * 3.0])
    line = lineno() + 1
    m = memoryview(a)
    a[0] = 7.0
    a[1] = x * x
    assert m.tolist() == [2.0, 6.0]
    m.release()
    f.stop_recording()
    assert rows_of(f.passive_warnings()) == [("IDOUBLE_PTR2DOUBLE_PTR", __file__, line, 2)]


def test_a_row_names_the_line_that_converted_even_inside_a_library():
    """SciPy's interpolation converts its data with np.asarray in its own code: the row names SciPy's file."""
    interpolate = pytest.importorskip("scipy.interpolate")
    f = v.Functions()
    f.start_recording()
    x = v.idouble(2.0)
    x.mark_as_input()
    ys = v.ArrayNG([x, x * 2.0, x * 3.0])
    spline = interpolate.CubicSpline([0.0, 1.0, 2.0], ys)
    assert float(spline(0.5)) == pytest.approx(3.0)
    f.stop_recording()
    rows = f.passive_warnings()
    assert rows and all("scipy" in r["file"] and r["file"] != __file__ for r in rows)
