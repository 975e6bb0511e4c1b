"""idouble while recording: result types, values and recorded ops; traced call sites; slot reuse."""

import inspect
import re
import math
import resource
import sys

import pytest

import _vexa_ng as v
from conftest import (ABS, ADD, CMP_GE, CMP_GT, CMP_LT, CMP_NE, DIV, ENGINE, FLOOR, MUL, NEG, POW, SUB, cell_address,
                      has_trace_hooks, recording, var_code)

X, Y = 2.5, -1.5

# expression over inputs x = 2.5 and y = -1.5 -> (result type, value, recorded opcodes)
CASES = [
    ("x + 1", v.idouble, X + 1, [ADD]),
    ("1 + x", v.idouble, 1 + X, [ADD]),
    ("x - y", v.idouble, X - Y, [SUB]),
    ("2 - x", v.idouble, 2 - X, [SUB]),
    ("x * y", v.idouble, X * Y, [MUL]),
    ("x / y", v.idouble, X / Y, [DIV]),
    ("x / 0.0", v.idouble, math.inf, [DIV]),
    ("x ** 2", v.idouble, X ** 2, [MUL]),
    ("x ** -1", v.idouble, 1 / X, [DIV]),
    ("x ** -2", v.idouble, 1 / (X * X), [MUL, DIV]),
    ("x ** 0", float, 1.0, []),
    ("x ** 16", v.idouble, X ** 16, [MUL] * 15),
    ("x ** 17", v.idouble, X ** 17, [POW]),
    ("x ** 2.5", v.idouble, X ** 2.5, [POW]),
    ("x ** y", v.idouble, X ** Y, [POW]),
    ("2 ** x", v.idouble, 2 ** X, [POW]),
    ("x // 0.75", v.idouble, X // 0.75, [DIV, FLOOR]),
    ("x % y", v.idouble, X - math.floor(X / Y) * Y, [DIV, FLOOR, MUL, SUB]),
    ("-x", v.idouble, -X, [NEG]),
    ("abs(y)", v.idouble, abs(Y), [ABS]),
    ("+x", v.idouble, X, []),
    ("x < y", v.ibool, None, [CMP_LT]),
    ("x >= 1.0", v.ibool, None, [CMP_GE]),
    ("x != y", v.ibool, None, [CMP_NE]),
    ("x * 0.0 + 3.0 < 10.0", v.ibool, None, [MUL, ADD, CMP_LT]),
]


@pytest.mark.parametrize("source, rtype, value, opcodes", CASES, ids=[c[0] for c in CASES])
def test_recorded_expressions(source, rtype, value, opcodes):
    x, y = v.idouble(X), v.idouble(Y)
    with recording() as rec:
        rec.mark_input(x)
        rec.mark_input(y)
        r = eval(source)
        kept_type, kept_float = type(r), (float(r) if rtype is not v.ibool else None)
        del r
    assert kept_type is rtype
    if value is not None:
        assert kept_float == value
    assert rec.opcodes == opcodes


def test_divmod_records_both_parts():
    x, y = v.idouble(7.5), v.idouble(2.0)
    with recording() as rec:
        rec.mark_input(x)
        rec.mark_input(y)
        q, r = divmod(x, y)
        assert (type(q), type(r), float(q), float(r)) == (v.idouble, v.idouble, 3.0, 1.5)
        del q, r
    assert rec.opcodes == [DIV, FLOOR, MUL, SUB]


def test_passive_values_while_recording():
    x, p = v.idouble(3.0), v.idouble(4.0)
    with recording() as rec:
        rec.mark_input(x)
        assert type(p * 2) is float and type(p < x) is v.ibool and type(p < 5) is bool
        assert repr(p) == "idouble(4.0)"
        with pytest.raises(ZeroDivisionError):
            p / 0.0
        assert re.fullmatch(r"idouble\(3\.0, RD\[[1-9][0-9]*\]\)", repr(x))
    assert rec.opcodes in ([CMP_LT], [CMP_GT])  # the engine may put the variable first


def test_construction_from_an_active_value_shares_its_variable():
    class Sub(v.idouble):
        pass

    x = v.idouble(1.25)
    with recording() as rec:
        code = rec.mark_input(x)
        copies = [v.idouble(x), Sub(x), +Sub(x)]
        assert [var_code(c) for c in copies] == [code] * 3
        assert type(copies[2]) is v.idouble and +x is x
        del copies
    assert rec.opcodes == []


def test_active_iint_division_is_refused():
    x = v.idouble(3.0)
    i = v.iint()
    with recording() as rec:
        rec.mark_input(x)
        # bind the iint's cell to the input's variable: an iint made from recorded data
        ENGINE.VEXAPI_iIntAssignG(ENGINE.VEXAPI_G_FromVar(cell_address(x)), cell_address(i), 1)
        assert var_code(i) != 0
        for op, name in [(lambda a, b: a // b, "//"), (lambda a, b: a % b, "%"), (divmod, "divmod()")]:
            with pytest.raises(TypeError) as err:
                op(x, i)
            assert str(err.value).startswith(f"{name} with an ACTIVE iint operand is not supported: the tape has no")
            assert "DOUBLE surface \u2014 a different operation" in str(err.value)
            with pytest.raises(TypeError, match="ACTIVE iint"):
                op(i, x)
        ENGINE.VEXAPI_VarDestructor(cell_address(i))
    assert rec.opcodes == []


def _model(x, y):
    a = x * y
    b = a / y
    c = 3.0 - b
    d = c ** 3
    e = -d
    f = abs(e)
    return f, x < y


MODEL_SITES = [(MUL, "__mul__", 1), (DIV, "__truediv__", 2), (SUB, "__sub__", 3), (MUL, "__pow__", 4),
               (MUL, "__pow__", 4), (NEG, "__neg__", 5), (ABS, "__abs__", 6), (CMP_LT, "__lt__", 7)]


@pytest.mark.skipif(not has_trace_hooks(), reason="module built without its test seams")
def test_traced_and_plain_recordings_agree():
    runs = {}
    for trace in (False, True):
        x, y = v.idouble(X), v.idouble(Y)
        with recording(trace) as rec:
            rec.mark_input(x)
            rec.mark_input(y)
            f, c = _model(x, y)
            assert type(f) is v.idouble and type(c) is v.ibool
            del f, c
        runs[trace] = rec
    assert runs[False].ops == runs[True].ops
    assert runs[False].sites == [None] * len(MODEL_SITES)
    first = inspect.getsourcelines(_model)[1]
    expected = [(__file__, first + offset, "_model", via) for _, via, offset in MODEL_SITES]
    assert runs[True].sites == expected
    assert runs[True].opcodes == [op for op, _, _ in MODEL_SITES]


@pytest.mark.skipif(not has_trace_hooks(), reason="module built without its test seams")
def test_trace_scope_and_traced_leaves():
    assert v._trace_scope_active() is False
    assert v._trace_scope_push("f.py", 3, "g") is False  # not tracing: arguments not even looked at
    with recording(trace=True) as rec:
        assert v._trace_scope_active() is True
        x = v.idouble(1.5)  # a traced recording mints a leaf for a constructed value
        assert var_code(x) != 0
        assert v._trace_scope_push("model.py", -5, "kernel") is True
        assert v._trace_scope_active() is False
        assert v._trace_scope_push("other.py", 1, "k") is False
        y = x * x
        v._trace_scope_pop()
        z = y + x
        with pytest.raises(TypeError):
            v._trace_scope_push("f.py", "line", "g")
        del y, z
    assert rec.sites[0] == ("model.py", 0, "kernel", "__mul__")
    assert rec.sites[1][0] == __file__ and rec.sites[1][3] == "__add__"
    assert rec.opcodes == [MUL, ADD]


def test_passive_reads_are_reported():
    x = v.idouble(2.0)
    ENGINE.VEXAPI_Ctl_ClearPassiveWarnings()
    with recording() as rec:
        rec.mark_input(x)
        y = x * 3.0
        before = ENGINE.VEXAPI_Ctl_GetPassiveWarningsCount()
        assert float(y) == 6.0 and bool(y) and int(y) == 6 and hash(y) == hash(6.0)
        after = ENGINE.VEXAPI_Ctl_GetPassiveWarningsCount()
        del y
    assert after > before


def _rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


def _loop(n):
    x = v.idouble(0.5)
    with recording(decode=False) as rec:
        rec.mark_input(x)
        refs = sys.getrefcount(x)
        y = v.idouble(1.0)
        for _ in range(n):
            y = y * 0.5 + x
            t = y < 3.0  # noqa: F841
        assert sys.getrefcount(x) == refs
        del y, t
    return rec


def test_recording_loop_keeps_slots_and_memory_flat():
    small = _loop(1000)
    _loop(100_000)
    rss = _rss_kib()
    big = _loop(100_000)
    assert big.banks == small.banks  # slots are reused: the bank sizes do not grow with the loop
    assert big.size == 100_000 * 3 - 1  # the first product has a passive operand
    assert _rss_kib() - rss < 4096


# ---- a recording belongs to the thread that started it -------------------------------------------

FOREIGN = "of a recording that is open on another thread: a recording belongs to the thread that started it"


def on_thread(fn, record_there=False):
    """fn() on a new thread (inside a recording of that thread's own when asked): its result or exception."""
    out = {}

    def body():
        g = v.Functions()
        if record_there:
            g.start_recording()
        try:
            out["value"] = fn()
        except Exception as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e
        finally:
            if record_there:
                g.stop_recording()

    import threading
    t = threading.Thread(target=body)
    t.start()
    t.join(30)
    return out


def test_values_of_a_recording_open_on_another_thread_are_refused():
    import numpy as np
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    ax = x.mark_as_input()
    b, i = x > 1.0, round(x)
    k = v.ArrayNG(np.array([1.0, 2.0]))
    k.mark_as_input()
    kb = k > 1.0
    kb_view = kb[1:]
    passive = v.idouble(2.0)
    check = v.VEXAErrorCheck(b, "f", 1)

    def assign():
        k[0] = 1.0
    rows = {
        "x * x": lambda: x * x, "x + 1": lambda: x + 1, "2 ** x": lambda: 2 ** x, "-x": lambda: -x,
        "abs(x)": lambda: abs(x), "+x": lambda: +x, "x > 1": lambda: x > 1, "x.exp()": lambda: x.exp(),
        "math.sin": lambda: v.math.sin(x), "math.max": lambda: v.math.max(x, 1.0), "math.add": lambda: v.math.add(i, 1),
        "idouble(x)": lambda: v.idouble(x), "mark": lambda: x.mark_as_output(), "iif": lambda: v.iif(b, x, 1.0),
        "b & b": lambda: b & b, "~b": lambda: ~b, "i + 1": lambda: i + 1, "-i": lambda: -i,
        "i < 2": lambda: i < 2, "k * 2": lambda: k * 2, "k.sum()": lambda: k.sum(), "k[0]": lambda: k[0],
        "np.exp(k)": lambda: np.exp(k), "k + x": lambda: k + x, "passive * 2": lambda: passive * 2,
        "ArrayNG(k)": lambda: v.ArrayNG(k), "fill": lambda: v.ArrayNG(2, fill=x), "k[0] = 1": assign,
        "~kb": lambda: ~kb, "kb[0]": lambda: kb[0], "kb & kb": lambda: kb & kb,
        "inot(b)": lambda: v.inot(b), "kb.tolist()": lambda: kb.tolist(), "kb.to_object_list()": kb.to_object_list,
        "round(i)": lambda: round(i), "floor(i)": lambda: math.floor(i), "ceil(i)": lambda: math.ceil(i),
        "trunc(i)": lambda: math.trunc(i), "i.__round__(2)": lambda: i.__round__(2), "~i": lambda: ~i,
        "BoolArrayNG([b, b])": lambda: v.BoolArrayNG([b, b]), "BoolArrayNG((b, b))": lambda: v.BoolArrayNG((b, b)),
        "BoolArrayNG(objects)": lambda: v.BoolArrayNG(np.array([b, b], dtype=object)),
        "BoolArrayNG([b, True])": lambda: v.BoolArrayNG([b, True]), "iint(x)": lambda: v.iint(x),
        "ibool(x)": lambda: v.ibool(x), "idouble(b)": lambda: v.idouble(b), "iint(b)": lambda: v.iint(b),
        "ibool(i)": lambda: v.ibool(i), "ArrayNG([i, i])": lambda: v.ArrayNG([i, i]), "ArrayNG([b])": lambda: v.ArrayNG([b]),
        "VEXAErrorCheck(b)": lambda: v.register_error_with_args(v.VEXAErrorCheck(b, "f", 1)),
        "register(check)": lambda: v.register_error_with_args(check), "k[i:]": lambda: k[i:], "kb[i]": lambda: kb[i],
        "register(args x)": lambda: v.register_error_with_args(v.VEXAErrorCheck(True, "f", 1), x),
        "register_array([b])": lambda: v.register_error_array_with_args([b], [1], "f", 1),
        "register_array(kb)": lambda: v.register_error_array_with_args(kb, [2], "f", 1),
        "register_array(kb[1:])": lambda: v.register_error_array_with_args(kb_view, [1], "f", 1),
        "register_array(iter([b]))": lambda: v.register_error_array_with_args(iter([b]), [1], "f", 1),
        "register_array(k)": lambda: v.register_error_array_with_args(k, [2], "f", 1),
        "external_function([x])": lambda: v.external_function([x], lambda u: [u[0]], lambda u: [[1.0]]),
    }
    for record_there in (False, True):
        for name, fn in rows.items():
            if name == "external_function([x])" and not record_there:
                continue  # refused for want of a recording on that thread
            out = on_thread(fn, record_there)
            assert isinstance(out.get("error"), RuntimeError) and FOREIGN in str(out["error"]), (name, out)
    assert v.recording_passive_warnings() == []
    y = (x * x) * x  # the recording's own thread computes as before
    ay = y.mark_as_output()
    f.stop_recording()
    ws = f.create_workspace()
    ws.set_val(ax, 3.0)
    ws.forward()
    ws.set_diff(ay, 1.0)
    ws.reverse()
    assert (ws.val(ay), ws.diff(ax)) == (27.0, 27.0)
    # Once the recording stopped its values are plain numbers on every thread.
    assert on_thread(lambda: (x * x, k.sum(), i + 1)) == {"value": (9.0, 3.0, 4)}
    assert on_thread(lambda: (v.inot(b), round(i), math.floor(i), kb.tolist(), v.iint(x), k[i - 2:].tolist())) == {
        "value": (False, 3, 3, [False, True], 3, [2.0])}


def test_a_recording_on_each_of_two_threads_gives_each_its_gradient():
    import threading
    barrier = threading.Barrier(2)
    results = {}

    def record(x0, power):
        f = v.Functions()
        f.start_recording()
        x = v.idouble(x0)
        ax = x.mark_as_input()
        barrier.wait(10)  # both recordings open at once
        y = x
        for _ in range(power - 1):
            y = y * x
        ay = y.mark_as_output()
        barrier.wait(10)
        f.stop_recording()
        ws = f.create_workspace()
        ws.set_val(ax, 2.0)
        ws.forward()
        ws.set_diff(ay, 1.0)
        ws.reverse()
        results[power] = (ws.val(ay), ws.diff(ax))

    threads = [threading.Thread(target=record, args=(3.0, p)) for p in (2, 3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == {2: (4.0, 4.0), 3: (8.0, 12.0)}


def test_values_of_a_thread_that_ended_while_recording_are_accepted_right_after_join():
    """The recording of a thread that ends without stopping is closed before join() returns, whatever the
    timing: the value it handed out computes at once on the joining thread."""
    import threading
    refused = 0
    for _ in range(200):
        out = {}

        def body():
            f = v.Functions()
            f.start_recording()
            x = v.idouble(2.0)
            x.mark_as_input()
            out["value"], out["session"] = x * 3.0, f  # the session stays open: the thread ends recording

        t = threading.Thread(target=body)
        t.start()
        t.join(30)
        try:
            assert out["value"] + 1.0 == 7.0
        except RuntimeError:
            refused += 1
    assert refused == 0


class _Owner:
    """A thread that records and runs the calls it is handed on that recording (the values' owner)."""

    def __init__(self):
        import queue
        import threading
        self.requests, self.answers = queue.Queue(), queue.Queue()
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()
        self.values = self.answers.get(timeout=30)

    def _serve(self):
        import numpy as np
        f = v.Functions()
        f.start_recording()
        x = v.idouble(1.5)
        x.mark_as_input()
        a = v.ArrayNG(np.array([1.0, 2.0, 3.0])) * x
        self.answers.put({"x": x * 1.0, "i": x.__floor__(), "b": x > 1.0, "a": a, "ba": a > 2.0})
        while (call := self.requests.get()) is not None:
            try:
                self.answers.put(("value", _carries_a_variable(call())))
            except Exception as e:  # noqa: BLE001 - handed back to the test
                self.answers.put(("error", type(e)))
        f.stop_recording()

    def run(self, call):
        self.requests.put(call)
        return self.answers.get(timeout=30)

    def stop(self):
        self.requests.put(None)
        self.thread.join(30)


def _carries_a_variable(r, depth=0):
    """On the recording's thread: whether r (or an item of a list, tuple or array it is) is on the tape."""
    if isinstance(r, (v.idouble, v.iint, v.ibool)):
        return r.is_active()
    if isinstance(r, v.ArrayNG):
        return r.is_active()
    if isinstance(r, v.BoolArrayNG):
        return any(e.is_active() for e in r.tolist() if isinstance(e, v.ibool))
    if isinstance(r, (list, tuple)) and depth < 2:
        return any(_carries_a_variable(e, depth + 1) for e in r)
    return False


def _still_foreign(r):
    """A value of the other thread's recording handed back as it is (NumPy's logical_and gives an operand)."""
    import copy
    if isinstance(r, (list, tuple)):
        return len(r) > 0 and all(_still_foreign(e) for e in r)
    probe = {v.idouble: copy.copy, v.iint: copy.copy, v.ibool: copy.copy, v.ArrayNG: copy.copy,
             v.BoolArrayNG: lambda r: ~r}.get(type(r))
    try:
        return probe is not None and probe(r) is None
    except RuntimeError as e:
        return FOREIGN in str(e)


def _walked_calls(values):
    """(name, call) for every callable the module exposes, with each value of the recording as argument."""
    import copy
    import pickle
    import numpy as np
    pool = list(values.values())
    shapes = [()] + [(p,) for p in pool] + [(p, p) for p in pool] + [(p, p, p) for p in pool] + [([p, p],) for p in pool] + [
        (0,), (2,), (1.0,), (0, values["x"]), (values["x"], 1.0), (values["b"], values["x"], 1.0)]
    functions = [(f"vx.{n}", getattr(v, n)) for n in dir(v) if not n.startswith("_")]
    functions += [(f"vx.math.{n}", getattr(v.math, n)) for n in dir(v.math) if not n.startswith("_")]
    for name, fn in functions:
        if callable(fn):
            for args in shapes:
                yield name, (lambda fn=fn, args=args: fn(*args))
    for key, value in values.items():
        for name in dir(type(value)):
            member = getattr(type(value), name)
            if not callable(member) or member is getattr(object, name, None) or name in ("__class__", "__new__"):
                continue
            for args in shapes:
                yield f"{key}.{name}", (lambda value=value, name=name, args=args: getattr(value, name)(*args))
    for key, value in values.items():
        for name, fn in [("copy", copy.copy), ("deepcopy", copy.deepcopy), ("pickle", pickle.dumps), ("list", list),
                         ("sum", sum), ("np.exp", np.exp), ("np.negative", np.negative), ("np.sum", np.sum),
                         ("np.logical_not", np.logical_not), ("np.asarray", np.asarray), ("round", round)]:
            yield f"{name}({key})", (lambda fn=fn, value=value: fn(value))
        for name, fn in [("np.add", np.add), ("np.where", lambda c, p: np.where(c, p, 0.0)),
                         ("np.logical_and", np.logical_and), ("np.maximum", np.maximum)]:
            for other in pool:
                yield f"{name}({key}, ...)", (lambda fn=fn, value=value, other=other: fn(value, other))


@pytest.mark.parametrize("record_here", [False, True])
def test_every_callable_refuses_the_values_of_a_recording_on_another_thread(record_here):
    """Walks the module's callables, the types' methods and special methods and the NumPy entry points with
    the values of a recording open on another thread: each call raises the thread rule's error, raises as it
    does on the recording's thread, or gives what it gives there without a variable (a plain conversion);
    none hands out a value the recording's thread would have recorded."""
    owner = _Owner()
    g = v.Functions()
    if record_here:
        g.start_recording()
    holes = []
    try:
        for name, call in _walked_calls(owner.values):
            try:
                result, here = call(), None
            except Exception as e:  # noqa: BLE001
                result, here = None, e
            if (isinstance(here, RuntimeError) and FOREIGN in str(here)) or (here is None and _still_foreign(result)):
                continue
            kind, there = owner.run(call)
            if here is None and (kind == "error" or there):
                holes.append(name)  # a value here where the owner records one, or raises
            elif here is not None and kind != "error":
                holes.append(f"{name}: {type(here).__name__}: {here}")
    finally:
        if record_here:
            g.stop_recording()
        owner.stop()
    assert sorted(set(holes)) == [], "\n".join(sorted(set(holes)))
