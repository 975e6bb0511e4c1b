"""ArrayNG: construction and coercion, items and views, item assignment under the branch mask, the
read-only buffer, marking, lists and copies, text form, and behaviour with no recording here."""

import ctypes
import gc
import sys
import threading

import numpy as np
import pytest

import _vexa_ng as v
from conftest import ADD, DIV, MUL, ENGINE, cell_address, has_trace_hooks, recording, var_code

A = v.ArrayNG
IF_TRUE, IF_FALSE = 54, 55


def values(a):
    return [float(x) for x in np.asarray(a)]


# ---- construction ----------------------------------------------------------------------------

big_endian = np.array([1.5, -2.0], dtype=">f8")
CONSTRUCT = [
    ("size", lambda: A(3), [0.0, 0.0, 0.0]),
    ("size with fill", lambda: A(3, fill=2.5), [2.5, 2.5, 2.5]),
    ("int fill", lambda: A(2, fill=1), [1.0, 1.0]),
    ("fill None", lambda: A(2, fill=None), [0.0, 0.0]),
    ("bool size", lambda: A(True), [0.0]),
    ("empty", lambda: A(0), []),
    ("list of floats", lambda: A([1.0, -2.5, 3]), [1.0, -2.5, 3.0]),
    ("tuple", lambda: A((4.0, 5.0)), [4.0, 5.0]),
    ("generator", lambda: A(float(i) for i in range(3)), [0.0, 1.0, 2.0]),
    ("float64 array", lambda: A(np.array([0.5, 1.5, 2.5])), [0.5, 1.5, 2.5]),
    ("strided view", lambda: A(np.arange(10.0)[1::3]), [1.0, 4.0, 7.0]),
    ("negative stride", lambda: A(np.arange(6.0)[::-2]), [5.0, 3.0, 1.0]),
    ("float32 converted", lambda: A(np.array([0.1, 2.0], dtype=np.float32)),
     [float(np.float32(0.1)), 2.0]),
    ("int64 converted", lambda: A(np.array([3, -4])), [3.0, -4.0]),
    ("big-endian converted", lambda: A(big_endian), [1.5, -2.0]),
    ("object array of numbers", lambda: A(np.array([1.0, 2], dtype=object)), [1.0, 2.0]),
    ("ArrayNG copy", lambda: A(A([7.0, 8.0])), [7.0, 8.0]),
    ("copy of a view", lambda: A(A([1.0, 2.0, 3.0, 4.0])[1:3]), [2.0, 3.0]),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in CONSTRUCT], ids=[c[0] for c in CONSTRUCT])
def test_construction(make, expected):
    a = make()
    assert type(a) is A and len(a) == len(expected)
    assert values(a) == expected
    assert all(type(a[i]) is float for i in range(len(a)))


ERRORS = [
    ("negative size", lambda: A(-1), ValueError, "negative size"),
    ("fill with a list", lambda: A([1.0, 2.0], fill=1), TypeError, "ArrayNG: fill is only valid with an integer size"),
    ("fill with an array", lambda: A(np.zeros(2), fill=1.0), TypeError,
     "ArrayNG: fill is only valid with an integer size"),
    ("fill converted first", lambda: A([1.0], fill="x"), ValueError, "could not convert string to float: 'x'"),
    ("float", lambda: A(3.5), TypeError, "ArrayNG: expected int or sequence"),
    ("idouble", lambda: A(v.idouble(2.0)), TypeError, "ArrayNG: expected int or sequence"),
    ("0-d float64 buffer", lambda: A(np.array(2.0)), TypeError, "ArrayNG: expected int or sequence"),
    ("None", lambda: A(None), TypeError, "ArrayNG: expected int or sequence"),
    ("bad item", lambda: A([1.0, "a"]), ValueError, "could not convert string to float: 'a'"),
    ("object array with None", lambda: A(np.array([1.0, None], dtype=object)), TypeError, "float() argument"),
    ("size too big for an int", lambda: A(2 ** 70), OverflowError, None),
    ("bytes overflow the size range", lambda: A(sys.maxsize // 8 + 1), MemoryError, None),
    ("no arguments", lambda: A(), TypeError, None),
    ("two dimensions read as a sequence of rows", lambda: A(np.zeros((2, 2))), TypeError, None),
]


@pytest.mark.parametrize("make, error, text", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_construction_errors(make, error, text):
    with pytest.raises(error) as info:
        make()
    if text is not None:
        assert str(info.value).startswith(text)


def test_sequence_items_are_held_while_user_code_runs():
    class Evil:
        def __float__(self):
            source.clear()
            gc.collect()
            return 9.0

    source = [Evil(), Evil(), 2.0]
    assert values(A(source)) == [9.0, 9.0, 2.0]


def test_type_facts():
    assert A.__module__ == "vexa._vexa_ngg" and A.__doc__.startswith("ArrayNG -- a contiguous array of ACTIVE")
    with pytest.raises(TypeError):
        type("Sub", (A,), {})
    a = A([1.0, 2.0, 3.0])
    assert (a.shape, a.ndim, a.size, a.dtype) == ((3,), 1, 3, np.dtype("float64"))
    assert a.T is a
    c = a.copy()
    assert c is not a and values(c) == [1.0, 2.0, 3.0]
    for method in ("flatten", "ravel", "__copy__"):
        assert values(getattr(a, method)()) == [1.0, 2.0, 3.0]
    import copy
    assert values(copy.deepcopy(a)) == [1.0, 2.0, 3.0]
    assert A.tolist.__doc__ == "tolist() -> list. The elements as Python objects (idouble instances), not floats."
    assert A.shape.__doc__ == "shape -> tuple. Length of the array, as a 1-tuple (this type is 1-D)."


# ---- items and views -----------------------------------------------------------------------------

def test_items_and_index_errors():
    a = A(np.arange(10.0))
    assert (a[0], a[-1], a[np.int32(3)]) == (0.0, 9.0, 3.0)
    assert list(a) == [float(i) for i in range(10)]
    for key in (10, -11):
        with pytest.raises(IndexError, match="^ArrayNG index out of range$"):
            a[key]
    with pytest.raises(IndexError):
        a[2 ** 80]
    for key in (1.0, "x", None):
        with pytest.raises(TypeError, match="^ArrayNG indices must be int or slice$"):
            a[key]
    with pytest.raises(ValueError, match="^ArrayNG slices support step 1 only$"):
        a[::2]
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        a[::0]
    assert len(a[5:2]) == 0 and values(a[-3:]) == [7.0, 8.0, 9.0] and values(a[8:100]) == [8.0, 9.0]


def test_views_share_cells_and_outlive_their_owner():
    a = A(np.arange(10.0))
    view = a[2:5]
    inner = view[1:3]
    view[0] = 30.0
    assert a[2] == 30.0
    inner[0] = 40.0
    assert (a[3], view[1]) == (40.0, 40.0)
    del a
    gc.collect()
    # the views keep the owner's block alive
    assert values(view) == [30.0, 40.0, 4.0] and values(inner) == [40.0, 4.0]
    view[2] = -1.0
    assert inner[1] == -1.0
    assert values(view.copy()) == [30.0, 40.0, -1.0]
    del view
    gc.collect()
    assert values(inner) == [40.0, -1.0]


def test_view_outlives_owner_while_recording():
    x = v.idouble(1.25)
    with recording() as rec:
        rec.mark_input(x)
        a = A([x, 2.0, 3.0])
        view = a[1:]
        del a
        gc.collect()
        view[0] = x
        assert var_code(view[0]) == var_code(x) != 0
        view[1] = 5.0
        assert view[1] == 5.0 and type(view[1]) is float
        del view
        gc.collect()


# ---- item assignment -----------------------------------------------------------------------------

def test_item_assignment():
    a = A([1.0, 2.0, 3.0])
    a[0] = 2
    a[-1] = np.float32(2.5)
    a[1] = np.array([4.0])[0]
    assert values(a) == [2.0, 4.0, 2.5]
    bad = [
        (lambda: a.__setitem__(0, A([1.0])), TypeError, "ArrayNG item must be idouble or number"),
        (lambda: a.__setitem__(0, np.array(1.0, dtype=object)), TypeError, "ArrayNG item must be idouble or number"),
        (lambda: a.__setitem__(0, np.zeros(2)), TypeError, "ArrayNG item must be idouble or number"),
        (lambda: a.__setitem__(0, "1.0"), TypeError, "ArrayNG item must be idouble or number"),
        (lambda: a.__delitem__(0), TypeError, "ArrayNG: cannot delete items"),
        (lambda: a.__setitem__(slice(0, 1), 1.0), TypeError, "ArrayNG assignment index must be int"),
        (lambda: a.__setitem__(3, 1.0), IndexError, "ArrayNG index out of range"),
        (lambda: a.__setitem__(-4, 1.0), IndexError, "ArrayNG index out of range"),
    ]
    for action, error, text in bad:
        with pytest.raises(error) as info:
            action()
        assert str(info.value) == text
    assert values(a) == [2.0, 4.0, 2.5]


class BranchScope(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_uint8 * 6)]


class IfScope(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_uint8 * 4)]


def masked_assignments(a, x):
    """Under the random condition x < 0, assigns x * (i + 1) to the even elements of a and the
    literal -1.0 to the odd ones; returns the number of assignments."""
    cond, zero, run = ctypes.c_uint8(0), ctypes.c_double(0.0), ctypes.c_uint8(0)
    ENGINE.VEXAPI_CmpLT(cell_address(x), ctypes.byref(zero), ctypes.byref(cond))
    cond.value = 1 if float(x.val()) < 0 else 0
    f, s = BranchScope(), IfScope()
    ENGINE.VEXAPI_iVarBranchFunctionBegin(ctypes.byref(f))
    ENGINE.VEXAPI_iVarBranchIfBegin(ctypes.byref(s), ctypes.byref(f))
    ENGINE.VEXAPI_iVarBranchIf(ctypes.byref(cond), ctypes.byref(f), ctypes.byref(s), ctypes.byref(run))
    assert run.value == 1  # a random condition runs every arm, masked
    for i in range(len(a)):
        a[i] = x * (i + 1) if i % 2 == 0 else -1.0
    ENGINE.VEXAPI_iVarBranchIfEnd(ctypes.byref(f), ctypes.byref(s))
    ENGINE.VEXAPI_iVarBranchFunctionEnd(ctypes.byref(f))
    ENGINE.VEXAPI_VarDestructor(ctypes.byref(zero))
    return len(a)


def test_masked_assignment_records_a_select_per_element():
    x = v.idouble(0.75)
    with recording() as rec:
        rec.mark_input(x)
        a = A(np.arange(6.0))
        count = masked_assignments(a, x)
        # the recorded values follow the record-time condition (false): the old values stay
        assert values(a) == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
        del a
    assert rec.opcodes.count(IF_TRUE) == count and rec.opcodes.count(IF_FALSE) == count


@pytest.mark.parametrize("replay_x", [-2.0, 0.5])
def test_masked_assignment_replays_both_arms(replay_x):
    f = v.Functions()
    f.start_recording()
    x = v.idouble(0.75)
    ax = x.mark_as_input()
    a = A(np.arange(6.0))
    masked_assignments(a, x)
    outs = a.mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    ws.set_val(ax, replay_x)
    ws.forward()
    got = [ws.val(o) for o in outs]
    if replay_x < 0:
        want = [replay_x * (i + 1) if i % 2 == 0 else -1.0 for i in range(6)]
    else:
        want = [float(i) for i in range(6)]
    assert got == want
    ws.set_diff(outs[4], 1.0)
    ws.reverse()
    assert ws.diff(ax) == (5.0 if replay_x < 0 else 0.0)


# ---- buffer ----------------------------------------------------------------------------------------

def test_memoryview_and_numpy_read_a_copy_of_the_values():
    a = A([1.0, 2.0, 3.0])
    m = memoryview(a)
    assert (m.format, m.itemsize, m.shape, m.strides, m.readonly, m.ndim) == ("d", 8, (3,), (8,), True, 1)
    assert m.tolist() == [1.0, 2.0, 3.0] and m.obj is a
    n = np.asarray(a)
    a[1] = 20.0
    assert m[1] == 2.0 and n[1] == 2.0  # the values at the export, never the elements written later
    m.release()
    view = A(np.arange(5.0))[1:4]
    assert memoryview(view).tolist() == [1.0, 2.0, 3.0]
    assert np.frombuffer(a, dtype=np.float64).tolist() == [1.0, 20.0, 3.0]
    assert bytes(a) == np.array([1.0, 20.0, 3.0]).tobytes()
    assert np.asarray(a).flags.writeable is False
    empty = memoryview(A(0))
    assert (empty.shape, empty.nbytes) == ((0,), 0)
    for _ in range(100):  # each export's block is freed once
        memoryview(a).release()


def test_writable_buffer_request_is_refused():
    a = A([1.0, 2.0])
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    view = (ctypes.c_void_p * 10)()  # a Py_buffer: buf, obj, ...
    view[1] = 1
    with pytest.raises(BufferError, match="^ArrayNG buffer is read-only$"):
        get(a, view, 1)  # PyBUF_WRITABLE
    assert view[1] is None  # the view's object is cleared
    assert values(a) == [1.0, 2.0]


# ---- text form ---------------------------------------------------------------------------------------

REPRS = [
    ([], "ArrayNG([])"),
    ([1.0, 2.5, -3.0], "ArrayNG([1, 2.5, -3])"),
    ([0.1234567891, 1e20, 1e-7, float("nan"), float("inf")], "ArrayNG([0.123457, 1e+20, 1e-07, nan, inf])"),
    (list(range(8)), "ArrayNG([0, 1, 2, 3, 4, 5, 6, 7])"),
    (list(range(9)), "ArrayNG([0, 1, 2, 3, 4, 5, ..., 8])"),
    ([i + 0.5 for i in range(13)], "ArrayNG([0.5, 1.5, 2.5, 3.5, 4.5, 5.5, ..., 12.5])"),
    ([-1.7976931348623157e308] * 9, "ArrayNG([" + ", ".join(["-1.79769e+308"] * 6) + ", ..., -1.79769e+308])"),
]


@pytest.mark.parametrize("items, text", REPRS)
def test_repr(items, text):
    assert repr(A(items)) == text


# ---- marking, lists, activity, reductions ----------------------------------------------------------

def test_marking_returns_handles_a_workspace_reads():
    f = v.Functions()
    f.start_recording()
    a = A(np.array([1.0, 2.0, 3.0]))
    assert not a.is_active()
    args = a.mark_as_input()
    assert a.is_active() and [type(h) for h in args] == [v.Argument] * 3
    assert all(h.is_diff() and h.is_random() for h in args)
    items = a.tolist()
    assert [type(t) for t in items] == [v.idouble] * 3 and var_code(items[2]) == args[2].index()
    x, y, z = a
    r = A([x * y, y * z, a.sum(), a.mean()])
    outs = r.mark_as_output()
    assert [type(h) for h in outs] == [v.Result] * 4 and all(h.kind() == "double" for h in outs)
    f.stop_recording()
    ws = f.create_workspace("scalar")
    for h, value in zip(args, (2.0, -3.0, 5.0)):
        ws.set_val(h, value)
    ws.forward()
    assert [ws.val(o) for o in outs] == [-6.0, -15.0, 4.0, 4.0 / 3.0]
    for k, want in [(0, [-3.0, 2.0, 0.0]), (1, [0.0, 5.0, -3.0]), (2, [1.0, 1.0, 1.0]), (3, [1 / 3] * 3)]:
        ws.set_diff(outs[k], 1.0)
        ws.reverse()
        assert [ws.diff(h) for h in args] == pytest.approx(want, rel=1e-15)


def test_other_marking_kinds():
    with recording():
        a = A([1.0, 2.0])
        nodiff, diff = a[:1].mark_as_input_no_diff(), a[1:].mark_as_diff()
        assert (nodiff[0].is_diff(), nodiff[0].is_random()) == (False, True)
        assert (diff[0].is_diff(), diff[0].is_random()) == (True, False)
        assert a.is_active()
        del a


def test_active_element_shares_its_variable_and_the_gradient_flows():
    f = v.Functions()
    f.start_recording()
    x = v.idouble(1.5)
    ax = x.mark_as_input()
    a = A([x, 2.0])
    b = A(np.array([x, 4.0], dtype=object))
    assert var_code(a[0]) == var_code(x) == var_code(b[0]) != 0
    assert type(a[1]) is float and a.is_active()
    out = (a[0] * a[0] * a[1] + b[0]).mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    ws.set_val(ax, 3.0)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert (ws.val(out), ws.diff(ax)) == (21.0, 13.0)


def references(x):
    get = ENGINE.VEXAPI_Ctl_GetVarInfo
    get.argtypes, get.restype = [ctypes.c_uint64], ctypes.c_uint64
    return get(var_code(x))


def test_references_taken_by_cells_are_released():
    x = v.idouble(2.0)
    with recording() as rec:
        rec.mark_input(x)
        base = references(x)
        one = A([x])
        unit = references(x) - base  # what one sharing cell holds
        del one
        assert unit > 0 and references(x) == base
        a = A([x, x, 1.0])
        b = a.copy()
        view = a[:2]
        assert references(x) == base + 4 * unit  # views take none
        for _ in range(3):
            with pytest.raises(ValueError):
                A([x, x, "bad"])
        assert references(x) == base + 4 * unit
        del a
        assert references(x) == base + 4 * unit  # the view keeps the owner
        del view
        assert references(x) == base + 2 * unit
        b[0] = 5.0  # a passive literal replaces the binding
        assert references(x) == base + unit and type(b[0]) is float
        del b
        assert references(x) == base
    assert rec.opcodes == []


def pairwise_reference(codes):
    """The recorded adds of a pairwise sum over cells with these codes: (first, second) operand
    codes, with ("t", k) naming the result of the k-th add."""
    adds = []

    def run(cells):
        if len(cells) == 1:
            return cells[0]
        if len(cells) <= 8:
            acc = cells[0]
            for c in cells[1:]:
                adds.append((acc, c))
                acc = ("t", len(adds) - 1)
            return acc
        h = len(cells) // 2
        right = run(cells[h:])
        left = run(cells[:h])
        adds.append((left, right))
        return ("t", len(adds) - 1)

    run(codes)
    return adds


@pytest.mark.parametrize("n", [2, 3, 8, 9, 20])
@pytest.mark.parametrize("trace", [False, True])
def test_sum_and_mean_record_the_pairwise_order(n, trace):
    if trace and not has_trace_hooks():
        pytest.skip("module built without its test seams")
    with recording(trace) as rec:
        a = A(np.arange(1.0, n + 1))
        codes = [h.index() for h in a.mark_as_input()]
        s, m = a.sum(), a.mean()
        assert (float(s.val()), float(m.val())) == (n * (n + 1) / 2, (n + 1) / 2)
        del s, m, a
    ops = rec.ops
    # the engine records a division by a power of two as the exact multiplication
    assert [op[0] for op in ops] == [ADD] * (n - 1) * 2 + [MUL if n & (n - 1) == 0 else DIV]
    results = [op[1] for op in ops]
    for k, (first, second) in enumerate(pairwise_reference(codes)):
        def code(c):
            return results[c[1]] if isinstance(c, tuple) else c
        assert ops[k][2:] == (code(first), code(second))
    if trace:
        assert [site[3] for site in rec.sites] == ["sum"] * (n - 1) + ["mean"] * n
        assert all(site[0] == __file__ for site in rec.sites)
    else:
        assert rec.sites == [None] * len(ops)


def test_reductions_entry_points():
    assert A(0).sum() == 0.0 and type(A(0).sum()) is float
    with pytest.raises(ValueError, match="^mean of empty ArrayNG$"):
        A(0).mean()
    a = A([1.0, 2.0, 4.0])
    assert (a.sum(), a.mean()) == (7.0, 7.0 / 3.0)
    assert type(a.sum()) is float


# ---- nothing records here --------------------------------------------------------------------------

def exercise_passive(x):
    a = A([x, 1.0, 2.0])
    b = a[1:].copy()
    a[1] = x
    a[2] = 4.0
    handles = a.mark_as_input() + b.mark_as_output()
    return a, b, handles


def check_passive(a, b, handles):
    assert all(type(a[i]) is float for i in range(len(a))) and values(a) == [0.5, 0.5, 4.0]
    assert not a.is_active() and not b.is_active()
    assert all(h.index() == 0 for h in handles)
    assert all(var_code(t) == 0 for t in a.tolist())
    assert type(a.sum()) is float


def test_no_recording_gives_plain_values():
    check_passive(*exercise_passive(v.idouble(0.5)))


def test_recording_on_another_thread_does_not_record_here():
    started, done = threading.Event(), threading.Event()
    result = {}

    def recorder():
        with recording() as rec:
            started.set()
            done.wait(10)
        result["ops"] = rec.opcodes
        result["vars"] = sum(rec.banks)

    t = threading.Thread(target=recorder)
    t.start()
    assert started.wait(10)
    try:
        check_passive(*exercise_passive(v.idouble(0.5)))
    finally:
        done.set()
        t.join()
    assert result == {"ops": [], "vars": 0}
