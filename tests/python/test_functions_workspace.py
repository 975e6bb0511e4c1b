"""Functions and Workspace: record in Python, replay on lanes, read values and gradients."""

import ast
import ctypes
import os
import struct
import subprocess
import sys
import warnings

import mpmath
import pytest

import _vexa_ng as v
import c_thread_order
from c_thread_order import square_around
from conftest import ENGINE

mpmath.mp.dps = 40
HERE = os.path.dirname(os.path.abspath(__file__))


def record(fn, *values, **options):
    """Records fn on fresh inputs; returns (functions, input arguments, output result)."""
    f = v.Functions()
    f.start_recording(**options)
    xs = [v.idouble(x) for x in values]
    args = [x.mark_as_input() for x in xs]
    out = fn(*xs).mark_as_output()
    f.stop_recording()
    return f, args, out


def model(x, y):
    return x.exp() * y.sin() + (x * x).log1p() / y.cbrt() + x.atan2(y) * x.erf()


def model_mp(x, y):
    return mpmath.exp(x) * mpmath.sin(y) + mpmath.log1p(x * x) / mpmath.cbrt(y) + mpmath.atan2(x, y) * mpmath.erf(x)


def replay(ws, args, out, inputs, seed=1.0):
    for a, x in zip(args, inputs):
        ws.set_val(a, x)
    ws.forward()
    ws.set_diff(out, seed)
    ws.reverse()
    return ws.val(out), [ws.diff(a) for a in args]


def close(got, want, rel=1e-12):
    return abs(got - float(want)) <= rel * max(1.0, abs(float(want)))


POINTS = [(0.7, 1.3), (-0.4, 2.5), (1.9, 0.35), (0.05, 7.0), (-2.2, 0.9)]


def test_gradient_against_mpmath():
    f, args, out = record(model, 0.5, 1.0)
    ws = f.create_workspace("scalar")
    for x, y in POINTS:
        value, (dx, dy) = replay(ws, args, out, (x, y))
        assert close(value, model_mp(mpmath.mpf(x), mpmath.mpf(y)))
        assert close(dx, mpmath.diff(lambda t: model_mp(t, mpmath.mpf(y)), mpmath.mpf(x)))
        assert close(dy, mpmath.diff(lambda t: model_mp(mpmath.mpf(x), t), mpmath.mpf(y)))


UNARY = {
    "exp": (mpmath.exp, 0.8), "exp2": (lambda t: mpmath.power(2, t), 1.3), "expm1": (mpmath.expm1, -0.3),
    "log": (mpmath.log, 2.1), "log2": (lambda t: mpmath.log(t, 2), 3.3), "log10": (mpmath.log10, 7.5),
    "log1p": (mpmath.log1p, 0.4), "sqrt": (mpmath.sqrt, 2.7), "cbrt": (mpmath.cbrt, 5.2),
    "sin": (mpmath.sin, 1.1), "cos": (mpmath.cos, 0.9), "tan": (mpmath.tan, 0.6),
    "asin": (mpmath.asin, 0.3), "acos": (mpmath.acos, -0.45), "atan": (mpmath.atan, 1.7),
    "sinh": (mpmath.sinh, 0.7), "cosh": (mpmath.cosh, -1.2), "tanh": (mpmath.tanh, 0.35),
    "asinh": (mpmath.asinh, 2.2), "acosh": (mpmath.acosh, 1.6), "atanh": (mpmath.atanh, -0.55),
    "erf": (mpmath.erf, 0.65), "erfc": (mpmath.erfc, 0.8),
}
BINARY = {
    "pow": (mpmath.power, 1.7, 2.3), "atan2": (mpmath.atan2, -0.8, 1.9),
}


def test_method_derivatives_against_mpmath():
    failures = []
    for name, (fn, x0) in UNARY.items():
        f, (a,), out = record(lambda x: getattr(x, name)(), 0.5 if name != "acosh" else 2.0)
        value, (d,) = replay(f.create_workspace(), [a], out, [x0])
        x = mpmath.mpf(x0)
        if not (close(value, fn(x)) and close(d, mpmath.diff(fn, x))):
            failures.append((name, value, d, float(fn(x)), float(mpmath.diff(fn, x))))
    for name, (fn, x0, y0) in BINARY.items():
        f, args, out = record(lambda x, y: getattr(x, name)(y), 1.5, 1.5)
        value, (dx, dy) = replay(f.create_workspace(), args, out, [x0, y0])
        x, y = mpmath.mpf(x0), mpmath.mpf(y0)
        if not (close(value, fn(x, y)) and close(dx, mpmath.diff(lambda t: fn(t, y), x))
                and close(dy, mpmath.diff(lambda t: fn(x, t), y))):
            failures.append((name, value, dx, dy))
    assert failures == []


def bits(x):
    return struct.pack("d", x)


@pytest.mark.parametrize("kind,lanes", [("avx2", 4), ("avx512", 8)])
def test_lanes_give_the_scalar_bits(kind, lanes):
    f, args, out = record(model, 0.5, 1.0)
    scalar = f.create_workspace("scalar")
    ws = f.create_workspace(kind)
    assert (ws.kind, ws.lanes) == (kind, lanes)
    xs = [0.3 + 0.37 * j for j in range(lanes)]
    ys = [0.4 + 0.91 * j for j in range(lanes)]
    seeds = [1.0 + 0.5 * j for j in range(lanes)]
    values, diffs = replay(ws, args, out, (xs, ys), seeds)
    for j in range(lanes):
        value, (dx, dy) = replay(scalar, args, out, (xs[j], ys[j]), seeds[j])
        assert bits(values[j]) == bits(value)
        assert (bits(diffs[0][j]), bits(diffs[1][j])) == (bits(dx), bits(dy))
    # a scalar broadcasts to every lane
    ws.set_val(args[0], 2.0)
    ws.set_val(args[1], 1.5)
    ws.forward()
    assert ws.val(out) == [ws.val(out)[0]] * lanes


LOADER = """
import sys, _vexa_ng as v
f = v.Functions()
f.load_tape(open(sys.argv[1], "rb").read())
ws = f.create_workspace("avx2")
a, b, r = v.Argument(int(sys.argv[2])), v.Argument(int(sys.argv[3])), v.Result(int(sys.argv[4]))
ws.set_val(a, [0.7, -0.4, 1.9, 0.05]); ws.set_val(b, [1.3, 2.5, 0.35, 7.0]); ws.forward()
ws.set_diff(r, 1.0); ws.reverse()
print(" ".join(x.hex() for x in ws.val(r) + ws.diff(a) + ws.diff(b)))
"""


def test_save_load_in_a_fresh_process(tmp_path):
    f, (a, b), r = record(model, 0.5, 1.0)
    data = f.save_tape()
    assert isinstance(data, bytes) and data[:4] == b"VNGS"
    path = tmp_path / "tape.vngs"
    path.write_bytes(data)
    done = subprocess.run([sys.executable, "-c", LOADER, str(path), str(a.index()), str(b.index()), str(r.index())],
                          capture_output=True, text=True, check=True)
    ws = f.create_workspace("avx2")
    value, (dx, dy) = replay(ws, [a, b], r, ([0.7, -0.4, 1.9, 0.05], [1.3, 2.5, 0.35, 7.0]))
    assert done.stdout.split() == [x.hex() for x in value + dx + dy]

    # a refused stream keeps the tape and its workspaces
    flipped = bytearray(data)
    flipped[4] ^= 1
    with pytest.raises(RuntimeError) as err:
        f.load_tape(bytes(flipped))
    assert str(err.value).startswith("vexaNG::VEXAFunctions::loadTape: stream refused (bad magic")
    assert replay(ws, [a, b], r, ([0.7, -0.4, 1.9, 0.05], [1.3, 2.5, 0.35, 7.0]))[0] == value

    # a loaded tape replaces the old one: the old workspace refuses, a new one replays
    g = v.Functions()
    g.load_tape(data)
    f.load_tape(g.save_tape())
    with pytest.raises(RuntimeError, match="no longer holds the tape this workspace was bound to"):
        ws.forward()
    assert replay(f.create_workspace("avx2"), [a, b], r, ([0.7, -0.4, 1.9, 0.05], [1.3, 2.5, 0.35, 7.0]))[0] == value


def test_workspaces_of_replaced_tapes_and_foreign_handles_raise():
    f, (a, b), r = record(model, 0.5, 1.0)
    ws = f.create_workspace("avx2")
    for call in (ws.forward, lambda: (ws.set_diff(r, 1.0), ws.reverse()), ws.reset_diff, lambda: ws.val(r), lambda: ws.set_val(a, 1.0),
                 lambda: ws.diff(a), lambda: ws.errors(), lambda: ws.is_any_error()):
        call()  # the live tape: no error
    f.start_recording()
    try:
        with pytest.raises(RuntimeError, match="no longer holds the tape"):
            ws.val(r)
    finally:
        f.stop_recording()
    for call in (ws.forward, lambda: ws.set_val(a, 1.0), lambda: ws.diff(a), ws.reset_diff):
        with pytest.raises(RuntimeError, match="no longer holds the tape"):
            call()
    f, (a, b), r = record(model, 0.5, 1.0)
    ws = f.create_workspace("avx2")
    ws.forward()
    n_rd = f.get_number_of_required_random_variables()
    for handle, method in [(v.Argument(2 ** 40), ws.val), (v.Result(14), ws.val), (v.Result(14), ws.vali),
                           (v.Result(2 ** 40 | 3), ws.val), (v.Argument((n_rd + 1) << 4 | 7), ws.diff),
                           (v.Argument(7), ws.val), (v.Result((10 ** 6) << 4 | 6), ws.val),
                           (v.Result(99 << 4 | 13), ws.valb)]:
        with pytest.raises(ValueError, match="not a handle this kernel minted"):
            method(handle)
    with pytest.raises(ValueError, match="not a handle this kernel minted"):
        ws.set_diff(v.Result(2 ** 40 | 7), 1.0)
    with pytest.raises(ValueError, match=rf"names slot 4096 of bank RD, which holds {n_rd} slot\(s\)"):
        ws.set_val(v.Argument(4096 << 4 | 7), 1.0)
    # the bank's last slot lies inside the bank but is no input of this tape: refused too
    with pytest.raises(ValueError, match=rf"names slot {n_rd} of bank RD, which holds {n_rd} slot\(s\)"):
        ws.set_val(v.Argument(n_rd << 4 | 7), 1.0)
    ws.set_val(a, 1.0)


def test_facts():
    fresh = v.Functions()
    assert fresh.recording_stats() == "PYTHON: tape vars=0, error checks=0"
    assert fresh.recording_stats("model").startswith("model: ")
    assert fresh.cmp_switches() == [] and fresh.traced_leaves() == [] and fresh.get_error_checks_num() == 0
    assert fresh.get_number_of_required_random_variables() == 0
    assert fresh.create_workspace().kind == "scalar" and fresh.create_workspace("auto").kind == "avx2"
    f, (a, b), r = record(model, 0.5, 1.0)
    assert f.get_number_of_required_random_variables() >= 2
    assert (f.last_forward_used_compiled(), f.last_reverse_used_compiled()) == (False, False)
    one = f.create_workspace()
    with pytest.raises(TypeError):
        one.set_val(a, [1.0])
    one.set_val(a, 0.7)
    one.set_val(b, 1.3)
    one.forward()
    assert isinstance(one.val(r), float) and one.val(a) == 0.7
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        one.reverse()
    assert [w.category for w in caught] == [v.UnseededReverseWarning]
    assert str(caught[0].message).startswith("reverse(): no adjoint seed reached the tape")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(v.UnseededReverseWarning):
            one.reverse()
        one.set_diff(r, 1.0)
        one.reverse()  # seeded: no warning
    # an input of a no-diff bank reads zero adjoints; its seed is ignored
    h = v.Functions()
    h.start_recording()
    x = v.idouble(2.0)
    nd = x.mark_as_input_no_diff()
    out = (x * x).mark_as_output()
    const = v.idouble(4.0).mark_as_output()
    h.stop_recording()
    ws = h.create_workspace("avx2")
    assert const.index() & 15 == 0 and ws.val(const) == [4.0] * 4
    assert ws.val(v.Result(const.index(), kind="int")) == [struct.unpack("<q", struct.pack("<d", 4.0))[0]] * 4
    assert ws.valb(const) == [True] * 4
    ws.set_val(nd, [1.0, 2.0, 3.0, 4.0])
    ws.forward()
    assert ws.val(out) == [1.0, 4.0, 9.0, 16.0]
    ws.set_diff(out, 1.0)
    with pytest.warns(v.UnseededReverseWarning):
        ws.reverse()  # the product of a no-diff input has no adjoint plane: the seed was ignored
    assert ws.diff(nd) == [0.0] * 4
    assert ws.is_any_error() is False and ws.errors() == [] and ws.is_any_error(lane=3) is False


def test_register_switches_masks():
    f = v.Functions()
    for switches in (None, False, True, 0, 3, v.SWITCH_JUMP, "jump", "kink", [1, "kink"], (True,), [[2], "jump"]):
        f.start_recording(register_switches=switches)
        f.stop_recording()
    f.start_recording(register_switches=[1, "kink"])
    x, y = v.idouble(1.0), v.idouble(2.0)
    x.mark_as_input()
    y.mark_as_input()
    bool(x < y)
    f.stop_recording()
    assert len(f.cmp_switches()) >= 1


NP = pytest.importorskip("numpy")
F = v.Functions()
F.start_recording()
_X = v.idouble(1.0)
ARG = _X.mark_as_input()
RES = (_X * 2.0).mark_as_output()
F.stop_recording()
WS1, WS4 = F.create_workspace("scalar"), F.create_workspace("avx2")
MASK_OUT_OF_RANGE = ("register_switches mask is outside the switch-class bit range (SWITCH_JUMP=1 | SWITCH_KINK=2, "
                     "i.e. 0..3 today): negative and >= 2^64 values are not masks")
ERRORS = [
    (lambda: v.Functions().start_recording(trace_inputs_as_random=True), ValueError,
     "start_recording(trace_inputs_as_random=True) requires trace=True: the traced constructor hook is what mints "
     "the leaves this option makes Random, so without tracing the option would be silently inert"),
    (lambda: v.Functions().start_recording(register_switches=4), ValueError,
     "register_switches mask 4 has bits outside the two switch classes SWITCH_JUMP (1) | SWITCH_KINK (2): any other "
     "bit (e.g. the reserved VEXAPI_SWITCH_STEP = 4) is rejected by vexa-ng, never silently dropped (vexaNG/apiNG, "
     "VEXAPI_Ctl_RecordingOptionLegal)"),
    (lambda: v.Functions().start_recording(register_switches=-1), ValueError, MASK_OUT_OF_RANGE),
    (lambda: v.Functions().start_recording(register_switches=2 ** 64), ValueError, MASK_OUT_OF_RANGE),
    (lambda: v.Functions().start_recording(register_switches=1.5), TypeError,
     "register_switches: expected None, a bool, an int mask, a switch-class name ('jump'/'kink'), or an iterable of "
     "those -- not <class 'float'>"),
    (lambda: v.Functions().start_recording(register_switches=["jump", "JUMP"]), ValueError,
     "register_switches: unknown switch-class name 'JUMP' -- expected 'jump' or 'kink' (or the SWITCH_JUMP / "
     "SWITCH_KINK int constants)"),
    (lambda: v.Functions().stop_recording(), RuntimeError,
     "vexaNG::VEXAFunctions::stopRecording called while not recording"),  # nothing records here
    (lambda: F.create_workspace(""), ValueError,
     "create_workspace: kind must be one of 'scalar', 'avx2', 'avx512', 'arm64', 'auto' (got '')"),
    (lambda: F.create_workspace("arm64"), ValueError,
     "create_workspace: kind 'arm64' is not available here (host: x86-64; use kind='auto' for the host's vector "
     "kind)"),
    (lambda: F.create_workspace("sse"), ValueError,
     "create_workspace: unknown kind 'sse' (valid: 'scalar', 'avx2', 'avx512', 'arm64', 'auto')"),
    (lambda: v.Functions().load_tape(b""), RuntimeError,
     "vexaNG::VEXAFunctions::loadTape: stream refused (bad magic / stream or IR version mismatch / truncation / "
     "malformed section) - a version mismatch prints the offending and expected versions on stderr"),
    (lambda: v.Functions().load_tape("VNGS"), TypeError, None),
    (lambda: WS4.set_val(ARG, [1.0, 2.0, 3.0]), ValueError,
     "set_val: this workspace has 4 lanes; a per-lane value needs exactly 4 entries, got 3 (pass a scalar to "
     "broadcast)"),
    (lambda: WS4.set_val(ARG, NP.ones((2, 2))), ValueError,
     "set_val: this workspace has 4 lanes; a per-lane value must be 1-d with exactly 4 entries, got an array of "
     "shape (2, 2) (pass a scalar to broadcast)"),
    (lambda: WS4.set_val(RES, 1.0), TypeError, "set_val expects an Argument, not <class 'vexa._vexa_ngg.Result'>"),
    (lambda: WS4.set_val(v.Argument(0), 1.0), TypeError,
     "set_val: Arg(0) is a constants-pool reference, not a settable input"),
    (lambda: WS4.set_val(v.Argument(1 << 4 | 6), 1.0), ValueError,
     "set_val: Arg(D[1]) is not a settable input (bank D has no Random bit)"),
    (lambda: WS4.set_val(v.Argument(9 << 4 | 5), 1.0), ValueError,
     "set_val: Arg(R[9]) names slot 9 of bank R, which holds 0 slot(s) on this tape -- not a handle this kernel "
     "minted"),
    (lambda: WS4.set_vali(ARG, 1), TypeError,
     "set_vali: handle RD is a double slot, not int -- use the matching form (set_val/val for idouble, set_vali/vali "
     "for iint, set_valb/valb for ibool), or the generic set_val()/val() which dispatch on the handle"),
    (lambda: WS4.valb(RES), TypeError,
     "valb: handle RD is a double slot, not bool -- use the matching form (set_val/val for idouble, set_vali/vali "
     "for iint, set_valb/valb for ibool), or the generic set_val()/val() which dispatch on the handle"),
    (lambda: WS4.val(5), TypeError, "val expects a Result or Argument, not <class 'int'>"),
    (lambda: WS4.set_diff(ARG, 1.0), TypeError, "set_diff expects a Result, not <class 'vexa._vexa_ngg.Argument'>"),
    (lambda: WS4.diff(RES), TypeError, "diff expects an Argument, not <class 'vexa._vexa_ngg.Result'>"),
    (lambda: WS4.is_any_error(lane=True), TypeError, "is_any_error: lane must be an int or None"),
    (lambda: WS4.errors(lane=1.0), TypeError, "errors: lane must be an int or None"),
    (lambda: WS4.is_any_error(lane=4), ValueError, "is_any_error: lane 4 is out of range for a 4-lane workspace"),
    (lambda: WS1.errors(lane=-1), ValueError, "errors: lane -1 is out of range for a 1-lane workspace"),
    (lambda: v.Functions().save_tape(), RuntimeError,
     "vexaNG::VEXAFunctions::saveTape: nothing to save \u2014 no sealed tape owned (record + stopRecording first) or "
     "invalid serialize mode"),
    (lambda: v.Workspace(), TypeError, None),
    (lambda: v.Functions().create_workspace().forward(), RuntimeError,
     "vexaNG::VEXAFunctions::forward: the session holds no sealed tape (none was recorded or loaded, or the "
     "recording failed) -- record one (startRecording() ... stopRecording()) or loadTape() first. Nothing was "
     "replayed."),
    (lambda: v.Functions().create_workspace().set_val(ARG, 1.0), RuntimeError,
     "set_val: this workspace is bound to no tape -- it was made while its Functions object held none (nothing "
     "recorded or loaded yet, or its recording failed or was discarded), so no handle names a slot of it; make the "
     "workspace once the object holds a sealed tape (after stop_recording() or load_tape())"),
]


@pytest.mark.parametrize("call,kind,text", ERRORS, ids=range(len(ERRORS)))
def test_error_texts(call, kind, text):
    with pytest.raises(kind) as err:
        call()
    if text is not None:
        assert str(err.value) == text


def test_per_lane_forms():
    WS4.set_val(ARG, NP.float64(3.0))
    WS4.forward()
    assert WS4.val(RES) == [6.0] * 4
    WS4.set_val(ARG, NP.array([1.0, 2.0, 3.0, 4.0]))
    WS4.forward()
    assert WS4.val(RES) == [2.0, 4.0, 6.0, 8.0]
    WS4.set_val(ARG, iter([4, 3, 2, 1]))
    WS4.forward()
    assert WS4.val(RES) == [8.0, 6.0, 4.0, 2.0]
    with pytest.raises(TypeError):
        WS4.set_val(ARG, [1.0, 2.0, "x", 4.0])
    WS4.forward()
    assert WS4.val(RES) == [8.0, 6.0, 4.0, 2.0]  # a failing item writes nothing


def test_traced_leaves():
    f = v.Functions()
    f.start_recording(trace=True)
    x = v.idouble(2.5)
    line = sys._getframe().f_lineno - 1
    y = v.idouble(4.0)
    y.mark_as_input()
    (x * y).mark_as_output()
    f.stop_recording()
    leaves = f.traced_leaves()
    mine = [d for d in leaves if d["line"] == line]
    assert mine and mine[0]["file"] == __file__ and mine[0]["value"] == 2.5 and mine[0]["random"] is False
    assert set(mine[0]) == {"file", "line", "col", "function", "name", "value", "arg", "random", "superseded"}
    f.start_recording()
    f.stop_recording()
    assert f.traced_leaves() == []
    g = v.Functions()
    g.start_recording(trace=True)
    assert v._trace_scope_active()
    del g  # releasing the object ends its recording and clears the thread's tracing table
    assert not v._trace_scope_active() and not ENGINE.VEXAPI_Ctl_IsRecording()


NO_NUMPY = """
import sys
sys.modules["numpy"] = None
import _vexa_ng as v
import c_thread_order
from c_thread_order import square_around
from conftest import ENGINE
f = v.Functions()
f.start_recording()
x = v.idouble(1.0)
a = x.mark_as_input()
r = (x * 3.0).mark_as_output()
f.stop_recording()
ws = f.create_workspace("avx2")
ws.set_val(a, [1.0, 2.0, 3.0, 4.0])
ws.forward()
assert ws.val(r) == [3.0, 6.0, 9.0, 12.0]
ws.set_val(a, 2)
ws.forward()
ws.set_diff(r, (1.0, 2.0, 3.0, 4.0))
ws.reverse()
assert ws.val(r) == [6.0] * 4 and ws.diff(a) == [3.0, 6.0, 9.0, 12.0]
assert ws.is_any_error(lane=2) is False
print("ok")
"""


def test_without_numpy():
    done = subprocess.run([sys.executable, "-c", NO_NUMPY], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr


class CheckInput(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("kind", ctypes.c_uint8), ("condition", ctypes.c_uint64), ("message", ctypes.c_uint64),
                ("line", ctypes.c_uint16), ("context", ctypes.c_uint64)]


class CheckEntry(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("type", ctypes.c_uint8), ("payload", ctypes.c_uint64)]


def test_error_rows_per_lane():
    texts = [ctypes.create_string_buffer(b"model.py"), ctypes.create_string_buffer(b"x=")]
    f = v.Functions()
    f.start_recording()
    x = v.idouble(1.0)
    a = x.mark_as_input()
    x.mark_as_output()
    ok = x < 3.0  # the check passes where x < 3
    entries = (CheckEntry * 3)(CheckEntry(4, ctypes.addressof(texts[1])), CheckEntry(6, 42),
                               CheckEntry(7, struct.unpack("<Q", struct.pack("<d", 2.5))[0]))
    check = CheckInput(1, id(ok) + 16, ctypes.addressof(texts[0]), 7, 0)
    ENGINE.VEXAPI_RegisterErrorCheck(ctypes.byref(check), ctypes.c_uint64(3), entries)
    f.stop_recording()
    assert f.get_error_checks_num() == 1 and f.recording_stats().endswith("error checks=1")
    ws = f.create_workspace("avx2")
    ws.set_val(a, [1.0, 4.0, 2.0, 5.0])
    ws.forward()
    row = ("model.py", 7, "x=422.5", True, "")
    assert [ws.is_any_error(), ws.is_any_error(lane=0), ws.is_any_error(lane=1)] == [True, False, True]
    assert ws.errors() == [row] and ws.errors(lane=3) == [row] and ws.errors(lane=2) == []
    assert ws.errors(all_checks=True, lane=0) == [row[:3] + (False, "")]
    ws.set_val(a, 0.5)
    ws.forward()
    assert not ws.is_any_error() and ws.errors() == []


# ---- session orders: none strands, steals or silently loses a recording ----------------------------

def on_other_thread(fn):
    """fn() on a thread of its own; what it raised (None when nothing) and whether that thread recorded after."""
    import threading
    out = {}

    def body():
        try:
            fn()
        except Exception as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e
        out["recording"] = v.is_recording()

    t = threading.Thread(target=body)
    t.start()
    t.join(30)
    return out.get("error"), out.get("recording")


def refused(fn, text):
    with pytest.raises(RuntimeError) as err:
        fn()
    assert str(err.value) == text


def refused_elsewhere(fn, text):
    error, recording = on_other_thread(fn)
    assert isinstance(error, RuntimeError) and str(error) == text and recording is False


ALREADY = "start_recording called while already recording: {} Nothing was started."
THIS_OBJECT = ALREADY.format("this Functions object records on this thread -- call stop_recording() on it first.")
OTHER_OBJECT = ALREADY.format(
    "another Functions object records on this thread{} -- call stop_recording() on the Functions object that started "
    "it (an exception's traceback can keep that object alive: drop it).")
NO_TAPE = ("evaluate_core: this Functions object holds no sealed tape (none was recorded or loaded, or its recording "
           "was discarded) -- record one (start_recording() ... stop_recording() on one thread) or load_tape() first")
LOST = ("the recording of this Functions object was discarded when the thread that started it (thread {}) ended "
        "without stop_recording(); there is no tape -- record again (start_recording() ... stop_recording() on one "
        "thread) or load_tape()")
OPEN = "the recording of this Functions object is still open -- call stop_recording() first; {} replays the sealed tape"
ELSEWHERE = ("this Functions object records on another thread (thread {}) and holds no sealed tape until that thread "
             "calls stop_recording() -- wait for that stop, or replay through a Functions object that holds a sealed "
             "tape (evaluate_core() or create_workspace() on one whose recording has stopped, or on one given a saved "
             "tape with load_tape())")


def square_bytes():
    f = v.Functions()
    square_around(f)
    return f.save_tape()


def dropped_on_another_thread():
    """Starts a recording on this thread whose Functions object then dies on another thread."""
    import gc
    box = [v.Functions()]
    box[0].start_recording()
    on_other_thread(lambda: (box.clear(), gc.collect()))
    assert not box and v.is_recording()  # left open, with no object to stop it


def order_load_while_recording():
    f, data = v.Functions(), square_bytes()
    square_around(f, lambda: refused(
        lambda: f.load_tape(data),
        "vexaNG::VEXAFunctions::loadTape: this session is recording -- stop the recording first (stopRecording()), "
        "then load. Nothing was loaded; the recording goes on."))


def order_load_from_another_thread_while_recording():
    import threading
    f, data = v.Functions(), square_bytes()
    square_around(f, lambda: refused_elsewhere(
        lambda: f.load_tape(data),
        f"vexaNG::VEXAFunctions::loadTape: this session is recording on another thread (thread "
        f"{threading.get_ident()}) -- stop the recording first (stopRecording() on that thread), then load. Nothing "
        f"was loaded; the recording goes on."))


def order_start_from_another_thread():
    import threading
    f = v.Functions()

    def between():
        refused_elsewhere(
            f.start_recording,
            f"vexaNG::VEXAFunctions::startRecording: this session is recording on another thread (thread "
            f"{threading.get_ident()}); a recording belongs to the thread that started it -- stop it there with "
            f"stopRecording(), or record on this thread with another session. Nothing was started.")
        refused(f.start_recording, THIS_OBJECT)
    square_around(f, between)


def order_start_while_another_object_records():
    g = v.Functions()
    square_around(v.Functions(), lambda: refused(g.start_recording, OTHER_OBJECT.format("")))


# A recording this module did not open (a C or C++ library's own session, or the C interface): the
# text does not advise stopping it from here, which would break that library's recording.
OUTSIDE = ALREADY.format(
    "a recording opened outside this module (by a C or C++ library, or through the C interface) is open on this "
    "thread{} -- stop it through whatever opened it, then start this one.")


def order_start_inside_a_recording_of_the_c_interface():
    ENGINE.VEXAPI_Ctl_StopRecording.restype = ctypes.c_void_p
    ENGINE.VEXAPI_Ctl_StartRecording()
    try:
        refused(v.Functions().start_recording, OUTSIDE.format(""))
        ENGINE.VEXAPI_Ctl_PauseRecording()
        refused(v.Functions().start_recording, OUTSIDE.format(", paused"))
        ENGINE.VEXAPI_Ctl_ResumeRecording()
    finally:
        ENGINE.VEXAPI_Ctl_FreeTape(ctypes.c_void_p(ENGINE.VEXAPI_Ctl_StopRecording()))


def order_stop_from_another_thread():
    import threading
    f = v.Functions()
    square_around(f, lambda: refused_elsewhere(
        f.stop_recording,
        f"vexaNG::VEXAFunctions::stopRecording: this session records on another thread (thread "
        f"{threading.get_ident()}); a recording belongs to the thread that started it -- call stopRecording() on "
        f"that thread. Nothing was stopped."))


def order_dropped_on_another_thread_then_start():
    dropped_on_another_thread()
    with pytest.warns(RuntimeWarning, match="^start_recording: the recording open on this thread belonged to a "
                                            "Functions object released on another thread; it was discarded"):
        square_around(v.Functions())


def order_dropped_on_another_thread_then_stop():
    dropped_on_another_thread()
    refused(v.Functions().stop_recording,
            "stop_recording: the recording open on this thread belonged to a Functions object released on another "
            "thread; it was discarded (no tape) -- this thread can record again: start_recording() on a live "
            "Functions object")
    assert not v.is_recording()


def order_start_inside_passive():
    f, g = v.Functions(), v.Functions()

    def between():
        with v.passive():
            refused(g.start_recording, OTHER_OBJECT.format(", paused (inside passive() or a callback)"))
            refused(g.stop_recording,
                    "vexaNG::VEXAFunctions::stopRecording called on a kernel that didn't own the active recording")
        refused(g.save_tape, "vexaNG::VEXAFunctions::saveTape: nothing to save \u2014 no sealed tape owned (record "
                             "+ stopRecording first) or invalid serialize mode")
    square_around(f, between)


def order_evaluate_core_while_recording():
    f = v.Functions()
    square_around(f, lambda: refused(lambda: v.evaluate_core(f, {}, {}), "evaluate_core: " + OPEN.format(
        "evaluate_core")))


def order_workspace_from_another_thread_while_recording():
    import threading
    f = v.Functions()

    def between():
        text = ELSEWHERE.format(threading.get_ident())
        refused_elsewhere(f.create_workspace, "create_workspace: " + text)
        refused_elsewhere(lambda: v.evaluate_core(f, {}, {}), "evaluate_core: " + text)
    square_around(f, between)


def order_thread_ends_while_recording():
    import threading
    # Right after join() the recording reads as lost, whatever the timing of the thread's own clean-up.
    for _ in range(100):
        f = v.Functions()
        t = threading.Thread(target=f.start_recording)
        t.start()
        t.join(30)
        refused(f.create_workspace, "create_workspace: " + LOST.format(t.ident))
    f = v.Functions()
    ident = []
    t = threading.Thread(target=lambda: (f.start_recording(), ident.append(threading.get_ident())))
    t.start()
    t.join(30)
    lost = LOST.format(ident[0])
    refused(f.create_workspace, "create_workspace: " + lost)
    refused(lambda: v.evaluate_core(f, {}, {}), "evaluate_core: " + lost)
    refused(f.stop_recording,
            f"vexaNG::VEXAFunctions::stopRecording: the recording of this session was discarded when the thread "
            f"that started it (thread {ident[0]}) ended without stopping it; no tape was made -- record again with "
            f"startRecording() and stopRecording() on one thread.")
    refused(f.stop_recording, "vexaNG::VEXAFunctions::stopRecording called while not recording")
    refused(lambda: v.evaluate_core(f, {}, {}), NO_TAPE)
    square_around(f)


SESSION_ORDERS = [
    order_load_while_recording, order_load_from_another_thread_while_recording, order_start_from_another_thread,
    order_start_while_another_object_records, order_start_inside_a_recording_of_the_c_interface,
    order_stop_from_another_thread, order_dropped_on_another_thread_then_start,
    order_dropped_on_another_thread_then_stop, order_start_inside_passive, order_evaluate_core_while_recording,
    order_workspace_from_another_thread_while_recording, order_thread_ends_while_recording,
]


@pytest.mark.parametrize("order", SESSION_ORDERS, ids=[o.__name__[6:] for o in SESSION_ORDERS])
def test_session_orders_leave_the_thread_able_to_record(order):
    order()
    assert not v.is_recording() and not ENGINE.VEXAPI_Ctl_IsRecording()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        square_around(v.Functions())


# ---- a thread of C code that leaves the interpreter between two calls --------------------------------

C_WORKER = r"""
#include <pthread.h>
#include <semaphore.h>
typedef void (*callback)(int);
static callback call;
static pthread_t worker;
static sem_t out, back;
static void* run(void* unused) {
    (void)unused;
    call(0);
    sem_post(&out);
    sem_wait(&back);
    call(1);
    return 0;
}
int worker_start(callback f) {
    call = f;
    sem_init(&out, 0, 0);
    sem_init(&back, 0, 0);
    return pthread_create(&worker, 0, run, 0);
}
void worker_wait_out(void) { sem_wait(&out); }
void worker_go_on(void) { sem_post(&back); }
void worker_join(void) { pthread_join(worker, 0); }
"""


@pytest.fixture(scope="module")
def c_worker(tmp_path_factory):
    """A C library whose own thread calls a Python callback twice, leaving the interpreter in between
    (as a C library's worker calling back through ctypes does)."""
    import shlex
    import shutil
    import sysconfig
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")[:1]
    if not compiler or not shutil.which(compiler[0]):
        compiler = [shutil.which("cc") or shutil.which("gcc") or ""]
    if not compiler[0]:
        pytest.skip("no C compiler to build the worker library of this test")
    folder = tmp_path_factory.mktemp("c_worker")
    (folder / "worker.c").write_text(C_WORKER)
    library = folder / "libworker.so"
    subprocess.run(compiler + ["-shared", "-fPIC", "-pthread", "-o", str(library), str(folder / "worker.c")],
                   check=True)
    lib = ctypes.CDLL(str(library))
    lib.worker_start.argtypes = [ctypes.c_void_p]
    return lib


LEFT = ("create_workspace: the recording of this Functions object was lost when the thread that started it (thread {}), "
        "a thread of C code, left the interpreter without stop_recording(); there is no tape -- record again "
        "(start_recording() ... stop_recording() on one thread) or load_tape()")
LET_GO = ("the recording open on this thread was let go by its Functions object on another thread while this thread "
          "was out of the interpreter; it was discarded (no tape)")


C_THREAD_ORDERS = [(meanwhile, back_with, True) for meanwhile in ("record", "load") for back_with in ("start", "stop")]
C_THREAD_ORDERS.append(("record", "start", False))


@pytest.mark.parametrize("meanwhile,back_with,threading_imported", C_THREAD_ORDERS,
                         ids=[f"{m}-{b}" + ("" if t else "-without-threading") for m, b, t in C_THREAD_ORDERS])
def test_a_thread_of_c_code_whose_recording_was_taken_over_records_again(c_worker, meanwhile, back_with,
                                                                           threading_imported):
    """A C-made thread starts f in one callback; while it is out of the interpreter this thread records
    or loads f. Back in a later callback, its next start or stop discards the recording it left, with
    the text that says so, and it records again. Also in a program of its own that never imported
    threading (run with -S, so that no .pth file of site-packages imports it): nothing the module does
    imports it, threading.main_thread() is the main thread once the program imports it, and the C-made
    thread still reads as one."""
    if threading_imported:
        seen = c_thread_order.run(c_worker, meanwhile, back_with, square_bytes())
    else:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run([sys.executable, "-S", os.path.join(HERE, "c_thread_order.py"), c_worker._name],
                              env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        seen = ast.literal_eval(done.stdout.strip().splitlines()[-1])
        assert seen.pop("threading imported") is False and seen.pop("main thread") is True, seen
    assert 0 not in seen and 1 not in seen, seen
    assert seen["create_workspace"] == LEFT.format(seen["ident"])
    assert seen["still open"] is True and seen["after"] is False and seen["recorded"] is True
    if back_with == "start":
        assert seen["warnings"] == ["start_recording: " + LET_GO]
    else:
        assert seen["warnings"] == [] and seen["stop"] == (
            "stop_recording: " + LET_GO + " -- this thread can record again: start_recording() on a live Functions "
            "object")
