"""What least_squares and root_scalar say when a call goes wrong: an allocation failure is a MemoryError with the
engine's error (it was "ValueError: std::bad_alloc"), a NaN or negative tolerance is refused (xtol=nan read
status 1, "`gtol` termination condition is satisfied"), a body that reads a value of the recording as a plain
number on the recording pass warns, naming the read (np.asarray(y) in a residual: the fit never moved at replay,
and only a passive_warnings() row said so), and a NumPy array of data beside the recording pass's idoubles gets a
note that names it."""

import math
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _vexa_ng as v

# ---- an allocation failure ----

# A fit whose solve needs more work memory than the process may map: 3,000 parameters and residuals (the
# engine's solve asks for several m * n doubles, over 200 MB, at once), in a process of its own whose address
# space is capped 64 MiB above what it holds, with and without a recording open. The call must raise
# MemoryError naming the engine's error, and the thread must go on: a fit after the cap is lifted works.
OUT_OF_MEMORY = r"""
import ctypes, os, resource, sys
import _vexa_ng as v
engine = ctypes.CDLL(os.path.join(os.path.dirname(v.__file__), "libvexa-ng.so.3"))
recording = sys.argv[1] == "recording"

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

n = 3000
f = v.Functions()
if recording:
    f.start_recording()
    a = v.idouble(2.0)
    a.mark_as_input()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (64 << 20), hard))
try:
    v.least_squares(lambda p: [q - 1.0 for q in p], [0.5] * n)
except MemoryError as e:
    print("MemoryError:", e)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(engine.VEXAPI_Ctl_GetLastError())
if recording:
    try:
        f.stop_recording()
    except MemoryError as e:
        print("stop:", e)
print(round(v.least_squares(lambda p: [p[0] - 3.0, p[0] - 5.0], [1.0])["x"][0], 9))
"""

MEMORY_TEXT = "MemoryError: least_squares: the solve could not allocate its work (engine error 1: an allocation failed)"


@pytest.mark.parametrize("recording", [False, True], ids=["no recording", "recording"])
def test_an_allocation_failure_in_least_squares_is_a_memory_error_with_the_engines_text(tmp_path, recording):
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, "recording" if recording else "plain"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    if recording:
        assert lines[0] == MEMORY_TEXT + ("; the recording open on this thread failed with it and makes no tape: "
                                          "stop_recording() raises MemoryError, then record again")
        assert lines[1] == "0"  # read into the text and cleared
        assert lines[2].startswith("stop: stop_recording: the recording failed and made no tape (engine error 1")
    else:
        assert lines[0:2] == [MEMORY_TEXT, "0"]
    assert lines[-1] == "4.0"  # the thread fits again


# ---- tolerances ----

BAD_TOLERANCES = [math.nan, -math.nan, -1e-8, -math.inf, 0.0]


@pytest.mark.parametrize("name", ["ftol", "xtol", "gtol"])
@pytest.mark.parametrize("value", BAD_TOLERANCES)
@pytest.mark.parametrize("recording", [False, True])
def test_least_squares_refuses_nan_and_negative_tolerances(name, value, recording):
    f = v.Functions()
    if recording:
        f.start_recording()
    try:
        with pytest.raises(ValueError, match=rf"least_squares: {name} must be a number|LMOptimize: all tolerances"):
            v.least_squares(lambda p: [p[0] - 1.0, p[0] + 1.0], [0.5], **{name: value})
        if recording:
            assert v.recording_passive_warnings() == []
    finally:
        if recording:
            f.stop_recording()
    if recording:
        assert f.blocks()[1:] == []  # nothing recorded


# At 1 or more a tolerance lets any point pass: an exact decay read status 2 at its untouched start.
@pytest.mark.parametrize("name", ["ftol", "xtol", "gtol"])
@pytest.mark.parametrize("value", [1.0, 10.0, math.inf])
@pytest.mark.parametrize("recording", [False, True])
def test_least_squares_refuses_tolerances_of_1_and_more(name, value, recording):
    t = [0.0, 0.5, 1.0, 1.5, 2.0]
    y = [2.0 * math.exp(-0.7 * tk) for tk in t]
    f = v.Functions()
    if recording:
        f.start_recording()
    try:
        with pytest.raises(ValueError, match=rf"least_squares: {name} must be below 1: .* lets any point pass"):
            v.least_squares(lambda p: [p[0] * v.math.exp(-p[1] * tk) - yk for tk, yk in zip(t, y)], [1.0, 0.1],
                            **{name: value})
    finally:
        if recording:
            f.stop_recording()
    if recording:
        assert f.blocks()[1:] == []  # nothing recorded


# An ftol of 0.5 or more lets a point whose cost could still halve pass: at 0.999999 or 1 - 2**-53 an exact
# decay's start read status 2 with its cost untouched. The text says a loose ftol below 0.5 is no fit check either.
@pytest.mark.parametrize("value", [0.5, 0.999999, 1.0 - 2.0 ** -53])
@pytest.mark.parametrize("recording", [False, True])
def test_least_squares_refuses_an_ftol_that_lets_the_start_pass(value, recording):
    t = [0.0, 0.5, 1.0, 1.5, 2.0]
    y = [2.0 * math.exp(-0.7 * tk) for tk in t]
    f = v.Functions()
    if recording:
        f.start_recording()
    try:
        with pytest.raises(ValueError, match=r"least_squares: ftol must be below 0\.5: .* the start among them"
                                             r".*: pass 1e-8, the default, or below$"):
            v.least_squares(lambda p: [p[0] * v.math.exp(-p[1] * tk) - yk for tk, yk in zip(t, y)], [1.0, 0.1],
                            ftol=value)
    finally:
        if recording:
            f.stop_recording()
    if recording:
        assert f.blocks()[1:] == []  # nothing recorded


# A replay's Newton lane says what stopped it: a NaN (it read "hit max_iter (100) ... (last |dx| nan, |f| nan)"
# where record time says a NaN appeared), or |f| levelling off away from 0 as df/dx vanished (a target above
# the plateau of 1 - exp(-x): it read "flat objective ... Improve the initial guess").
@pytest.mark.parametrize("objective, at, text", [
    (lambda x, q: x * x - q, float("nan"), "core Newton: a NaN appeared on this lane at iteration 0"),
    (lambda x, q: 1.0 - v.math.exp(-x) - q, 1.2, "core Newton: df/dx vanished on this lane where |f| had levelled "
                                                 "off at 0.2, away from 0: f does not reach 0 where the steps led"),
], ids=["nan", "no root"])
def test_a_replays_newton_lane_says_what_stopped_it(objective, at, text):
    f = v.Functions()
    f.start_recording()
    q = v.idouble(0.5)
    handle = q.mark_as_input()
    v.root_scalar(lambda x: objective(x, q), x0=1.0).mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    ws.set_val(handle, at)
    ws.forward()
    assert ws.is_any_error(0)
    rows = [row[2] for row in ws.errors()]
    assert len(rows) == 1 and text in rows[0], rows


@pytest.mark.parametrize("value", [math.nan, -1e-15, -math.inf])
def test_root_scalar_refuses_nan_and_negative_xtol(value):
    with pytest.raises(ValueError, match=r"root_scalar: xtol must be a finite number >= 0"):
        v.root_scalar(lambda x: x * x - 2.0, x0=1.0, xtol=value)


# ---- a body that freezes a value of the recording ----

T = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
Y = [5.1, 3.0, 1.9, 1.1, 0.72, 0.41]


def frozen_residuals(b, t, y):
    return b[0] * np.exp(-b[1] * t) - np.asarray(y)  # the frozen read


def clean_residuals(b, t, y):
    return b[0] * np.exp(-b[1] * t) - y


def record_fit(residuals):
    f = v.Functions()
    f.start_recording()
    y = v.ArrayNG(np.array(Y))
    handles = y.mark_as_input()
    res = v.least_squares(residuals, [1.0, 1.0], args=(v.ArrayNG(np.array(T)), y))
    outs = [b.mark_as_output() for b in res["x"]]
    f.stop_recording()
    return f, handles, outs


def test_a_residual_body_that_freezes_its_data_warns_naming_the_read():
    line = frozen_residuals.__code__.co_firstlineno + 1
    with pytest.warns(UserWarning) as caught:
        f, handles, outs = record_fit(frozen_residuals)
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert len(texts) == 1, texts
    assert texts[0].startswith("least_squares: the residual function read values of the recording as plain "
                               f"numbers while the block's body was recorded at {__file__}:{line} "
                               "(IDOUBLE_PTR2DOUBLE_PTR, count 6): what it computed from them entered the tape as "
                               "constants"), texts[0]
    assert caught[0].filename == __file__  # issued at the least_squares call
    # What it warns of: a replay at doubled data fits the recorded data again (the amplitude stays 5.076, where
    # the clean body's replay doubles it).
    ws = f.create_workspace("scalar")
    for h, q in zip(handles, Y):
        ws.set_val(h, 2.0 * q)
    ws.forward()
    assert ws.val(outs[0]) == pytest.approx(5.0759973601, rel=1e-9)


def test_a_clean_residual_body_and_reads_outside_the_body_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        record_fit(clean_residuals)
        f = v.Functions()
        f.start_recording()
        y = v.ArrayNG(np.array(Y))
        y.mark_as_input()
        np.asarray(y)  # a read of the recording, but before the solver's call: its row, no warning from the solver
        v.least_squares(clean_residuals, [1.0, 1.0], args=(v.ArrayNG(np.array(T)), y))
        f.stop_recording()
    assert [r["count"] for r in f.passive_warnings()] == [6]


def test_root_scalar_whose_objective_freezes_a_value_warns():
    def objective(x, a):
        return x * x - float(a)  # the frozen read
    line = objective.__code__.co_firstlineno + 1
    f = v.Functions()
    f.start_recording()
    a = v.idouble(2.0)
    a.mark_as_input()
    with pytest.warns(UserWarning, match=rf"^root_scalar: the objective read values of the recording as plain "
                                         rf"numbers while the block's body was recorded at .*:{line} "
                                         rf"\(IDOUBLE2DOUBLE, count 1\)"):
        v.root_scalar(lambda x: objective(x, a), x0=1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        v.root_scalar(lambda x: x * x - a, x0=1.0)
    f.stop_recording()


def frozen_fit(y):
    return v.least_squares(frozen_residuals, [1.0, 1.0], args=(v.ArrayNG(np.array(T)), y))


def frozen_root(y):
    return v.root_scalar(lambda x: x * x - float(y[0]), x0=1.0)


@pytest.mark.parametrize("call, block", [(frozen_fit, "lm"), (frozen_root, "newton")], ids=["least_squares",
                                                                                           "root_scalar"])
def test_a_frozen_read_warning_raised_as_an_exception_leaves_an_unusable_block_and_says_so(call, block):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        f = v.Functions()
        f.start_recording()
        y = v.ArrayNG(np.array(Y))
        y.mark_as_input()
        with pytest.raises(UserWarning) as raised:
            call(y)
        (y.sum() * 1.0).mark_as_output()
        f.stop_recording()
    notes = raised.value.__notes__
    assert len(notes) == 1 and notes[0].endswith(f"every replay of this tape flags every lane at it (the errors() "
                                                 f"row '{block}'). Record the model again."), notes
    ws = f.create_workspace("scalar")
    ws.forward()
    assert ws.is_any_error(0) and [e[0] for e in ws.errors()] == [block]


# ---- a NumPy array where the recorded fit needs an ArrayNG ----

def residuals(b, t, y):
    return b[0] * np.exp(-b[1] * t) - y


NUMPY_NOTE = ("where a NumPy array ({}) met them: while recording, least_squares calls it once on a list of "
              "idoubles holding the solution before the block opens (nothing was recorded), and NumPy's arithmetic "
              "of a NumPy array with idoubles makes an array of idouble objects, which an ArrayNG refuses. Data "
              "passed to a recorded fit are ArrayNGs, abscissae too: pass vx.ArrayNG(t) for a NumPy array t, and "
              "NumPy's ufuncs record per element on it.")
T_NUMPY = np.array(T)


@pytest.mark.parametrize("how, where", [
    ("args", "args[0]"),
    ("kwargs", "kwargs['t']"),
    ("closure", "named in the error"),
])
def test_numpy_abscissae_beside_the_recording_pass_get_a_note_naming_them(how, where):
    f = v.Functions()
    f.start_recording()
    y = v.ArrayNG(np.array(Y))
    y.mark_as_input()
    calls = {
        "args": lambda: v.least_squares(residuals, [1.0, 1.0], args=(T_NUMPY, y)),
        "kwargs": lambda: v.least_squares(residuals, [1.0, 1.0], kwargs={"t": T_NUMPY, "y": y}),
        "closure": lambda: v.least_squares(lambda b: residuals(b, T_NUMPY, y), [1.0, 1.0]),
    }
    with pytest.raises(TypeError) as raised:
        calls[how]()
    f.stop_recording()
    notes = raised.value.__notes__
    assert len(notes) == 1 and notes[0].endswith(NUMPY_NOTE.format(where)), notes
    assert f.blocks()[1:] == []  # nothing recorded
    # The same fit with the abscissae as an ArrayNG records.
    f.start_recording()
    y = v.ArrayNG(np.array(Y))
    y.mark_as_input()
    assert v.least_squares(residuals, [1.0, 1.0], args=(v.ArrayNG(T_NUMPY), y))["success"]
    f.stop_recording()
    assert [b["name"] for b in f.blocks()] == ["top", "lm"]


# ---- the cause a failed fit names ----

NEVER_LEFT = "The solve never left `x0`"


@pytest.mark.parametrize("units", [2.0 ** 36, 2.0 ** 100, 2.0 ** 1000, 2.0 ** -36, 2.0 ** -600, 2.0 ** -1000])
def test_a_solve_that_never_left_an_unknown_of_0_names_the_start(units):
    # exp(u units) - 4 t from u = 0: MINPACK's difference step there is absolute (2^-26), and in these units it
    # overflows exp or moves no residual, so the solve stops where it started. The column is finite and of full
    # rank: the start is the cause, not a lost parameter.
    ts = [0.5 + 0.1 * k for k in range(20)]
    got = v.least_squares(lambda p: [v.math.exp(p[0] * units) - 4.0 * t for t in ts], [0.0])
    assert got["x"] == [0.0] and got["status"] in (-2, -3) and not got["success"]
    assert got["message"].startswith(NEVER_LEFT), got["message"]


@pytest.mark.parametrize("scale", [1e12, 1e16, 1e20])
@pytest.mark.parametrize("model", ["decay", "line"])
def test_a_start_far_below_the_datas_scale_names_the_start(scale, model):
    ts = [0.5 * k for k in range(10)]
    if model == "decay":
        ys = [scale * math.exp(-0.3 * t) for t in ts]
        fun = lambda p: [p[0] * v.math.exp(-p[1] * t) - y for t, y in zip(ts, ys)]
    else:
        ys = [scale * (1.0 + 0.5 * t) for t in ts]
        fun = lambda p: [p[0] + p[1] * t - y for t, y in zip(ts, ys)]
    got = v.least_squares(fun, [1.0, 1.0])
    assert got["x"] == [1.0, 1.0] and not got["success"]
    assert got["message"].startswith(NEVER_LEFT) and "data's scale" in got["message"], got["message"]


def test_a_stop_short_at_tolerances_at_the_rounding_does_not_advise_lowering_them():
    # a + b exp(-c t) on data of 1.9e8 whose structure is 2: at ftol = xtol = 1e-15 the solve stops short with
    # residuals 1e-9 of its terms; lowering ftol and xtol cannot help there.
    ts = [0.0, 0.5, 1.0, 1.5, 2.0, 2.5]
    a = 189153986.77193525
    ys = [a + 2.0 * math.exp(-0.5 * t) + 2.9626122529444796e-10 * math.sin(5 * k) for k, t in enumerate(ts)]
    got = v.least_squares(lambda p: [p[0] + p[1] * v.math.exp(-p[2] * t) - y for t, y in zip(ts, ys)],
                          [a * (1 + 5e-7), 3.0, 0.8], ftol=1e-15, xtol=1e-15, gtol=1e-15)
    assert got["status"] == -3, got["message"]
    assert "lowering them cannot help" in got["message"] and "lower `ftol`" not in got["message"]
