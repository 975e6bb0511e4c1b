"""Error checks recorded from Python: messages, per-lane results, contexts, array checks, save and
reload; the module queries is_recording, recording_passive_warnings and version."""

import pytest

import _vexa_ng as v


def recorded(body, x0=2.0):
    """Records body(x) on one input; returns (functions, argument)."""
    f = v.Functions()
    f.start_recording()
    x = v.idouble(x0)
    arg = x.mark_as_input()
    try:
        body(x)
        (x * 2.0).mark_as_output()
    finally:
        f.stop_recording()
    return f, arg


def errors_at(f, arg, value, kind="scalar", **kw):
    ws = f.create_workspace(kind)
    ws.set_val(arg, value)
    ws.forward()
    return ws.is_any_error(**kw), ws.errors(**kw)


def positive_check(x):
    v.register_error_with_args(v.VEXAErrorCheck(x > 0, "m.py", 12), "x must be positive: ", x)


def test_check_reports_failing_replays_only():
    f, arg = recorded(positive_check)
    assert errors_at(f, arg, -1.0) == (True, [("m.py", 12, "x must be positive: -1", True, "")])
    assert errors_at(f, arg, 0.5) == (False, [])
    g = v.Functions()
    g.load_tape(f.save_tape())
    assert errors_at(g, arg, -1.0) == (True, [("m.py", 12, "x must be positive: -1", True, "")])


def test_per_lane_results_with_one_failing_lane():
    f, arg = recorded(positive_check)
    ws = f.create_workspace("avx2")
    ws.set_val(arg, [1.0, 2.0, -3.0, 4.0])
    ws.forward()
    assert [ws.is_any_error(lane=j) for j in range(4)] == [False, False, True, False]
    assert ws.errors(lane=2) == [("m.py", 12, "x must be positive: -3", True, "")]
    assert ws.errors(lane=0) == []
    assert ws.errors() == [("m.py", 12, "x must be positive: [1, 2, -3, 4]", True, "")]


def test_nested_contexts_and_message_entries():
    def body(x):
        outer = v._context_begin("outer")
        inner = v._context_begin("inner")
        v.register_error_with_args(v.VEXAErrorCheck(x < 5, "n.py", 70000, 3), "small ", 1.5, " ", True, " ", 7)
        v._context_end(inner)
        v.register_error_with_args(v.VEXAErrorCheck(x < 6, "n.py", 8), "mid")
        v._context_end(outer)
        v.register_error_with_args(v.VEXAErrorCheck(x < 7, "n.py", 9), "top ", v.iint(4), " ", None)

    f, arg = recorded(body)
    _, rows = errors_at(f, arg, 8.0)
    assert rows == [("n.py", 70000 % 65536, "small 1.5 1 7", True, "[outer][inner]"),
                    ("n.py", 8, "mid", True, "[outer]"), ("n.py", 9, "top 4 None", True, "")]


def test_array_checks_carry_index_prefixes():
    def body(x):
        conds = [x > 1, x > 2, x > 3, x > 4]
        v.register_error_array_with_args(conds, (2, 2), "arr.py", 3, "v=", x, " k=", [10, 20, 30, 40])
        v.register_error_array_with_args(conds[:2], (), "flat.py", 4, "flat")

    f, arg = recorded(body, 5.0)
    _, rows = errors_at(f, arg, 2.5)
    assert rows == [("arr.py", 3, "[1, 0]: v=2.5 k=30", True, ""), ("arr.py", 3, "[1, 1]: v=2.5 k=40", True, "")]
    _, rows = errors_at(f, arg, 0.0)
    assert [r[2] for r in rows] == ["[0, 0]: v=0 k=10", "[0, 1]: v=0 k=20", "[1, 0]: v=0 k=30",
                                    "[1, 1]: v=0 k=40", "[]: flat", "[]: flat"]


@pytest.mark.parametrize("shape,extra,exc", [((2, 0), [], ValueError), ((4,), [[1, 2]], IndexError)])
def test_bad_array_checks_register_nothing(shape, extra, exc):
    def body(x):
        with pytest.raises(exc):
            v.register_error_array_with_args([x > 1, x > 2, x > 3, x > 4], shape, "bad.py", 1, *extra)

    f, arg = recorded(body, 5.0)
    assert errors_at(f, arg, 0.0) == (False, [])


def test_argument_errors_and_outside_recording():
    check = v.VEXAErrorCheck(True, "a.py", 1)
    assert v.register_error_with_args(check, "ignored") is None
    assert v.register_error_array_with_args([True], (0,), "a.py", 1) is None
    assert v._context_begin("c") == 0 and v._context_end(0) is None
    cases = [
        (lambda: v.register_error_with_args(), "register_error_with_args(check, *args)"),
        (lambda: v.register_error_with_args(object()), "expected an VEXAErrorCheck"),
        (lambda: v.register_error_array_with_args([], (), "a.py"),
         "register_error_array_with_args(conds, shape, file, line, *args)"),
        (lambda: v.VEXAErrorCheck(BadTruth(), "a.py", 1), "condition must be ibool or bool"),
    ]
    for fn, text in cases:
        with pytest.raises(TypeError) as info:
            fn()
        assert str(info.value) == text
    with pytest.raises(TypeError):
        v._context_begin(5)


class BadTruth:
    def __bool__(self):
        raise ValueError("no truth")


def test_module_queries():
    assert v.version() == "vexa-ng abi3 C-API binding, C API v2.22.1"
    assert v.is_recording() is False and v.recording_passive_warnings() == []
    f = v.Functions()
    f.start_recording()
    try:
        x = v.idouble(2.0)
        x.mark_as_input()
        assert v.is_recording() is True
        float(x)
        rows = v.recording_passive_warnings()
        v.clear_recording_passive_warnings()
        cleared = v.recording_passive_warnings()
    finally:
        f.stop_recording()
    assert [(r["kind_name"], r["file"].endswith("test_error_checks.py")) for r in rows] == [("IDOUBLE2DOUBLE", True)]
    assert cleared == [] and f.passive_warnings() == []
