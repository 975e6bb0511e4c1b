"""Python callables and solvers recorded as compute blocks: external_function, root_scalar and
least_squares, replayed at other inputs against direct recordings, finite differences and SciPy."""

import math
import os
import subprocess
import sys
import warnings

import pytest

import _vexa_ng as v

scipy_optimize = pytest.importorskip("scipy.optimize")


def close(got, want, rel):
    return abs(got - want) <= rel * max(1.0, abs(want))


def replay(f, args, out, inputs, kind="scalar"):
    """Forward at the inputs, reverse from out; (value, [d out / d arg])."""
    ws = f.create_workspace(kind)
    for a, x in zip(args, inputs):
        ws.set_val(a, x)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    return ws.val(out), [ws.diff(a) for a in args]


# ---- external_function ----

def sin_times(xs):
    return [math.sin(xs[0]) * xs[1]]


def sin_times_jac(xs):
    return [[math.cos(xs[0]) * xs[1], math.sin(xs[0])]]


def record_sin_times(external):
    """z = y * y + a with y = sin(a) * b, through external_function or recorded directly."""
    f = v.Functions()
    f.start_recording()
    a, b = v.idouble(0.7), v.idouble(1.3)
    args = [a.mark_as_input(), b.mark_as_input()]
    if external:
        (y,) = v.external_function([a, b], sin_times, sin_times_jac)
    else:
        y = a.sin() * b
    z = (y * y + a).mark_as_output()
    f.stop_recording()
    return f, args, z


def test_external_function_replays_like_the_model_recorded_directly():
    ext, ext_args, ext_out = record_sin_times(True)
    direct, direct_args, direct_out = record_sin_times(False)
    for point in [(0.3, 2.0), (-1.1, 0.5), (2.4, -3.0)]:
        value, grad = replay(ext, ext_args, ext_out, point)
        want_value, want_grad = replay(direct, direct_args, direct_out, point)
        assert close(value, want_value, 1e-14)
        assert all(close(g, w, 1e-14) for g, w in zip(grad, want_grad))


def test_external_function_record_time_results_and_output_kinds():
    f = v.Functions()
    f.start_recording()
    a = v.idouble(0.5)
    a.mark_as_input()
    seen = []

    def fn(xs):
        seen.append(list(xs))
        return [xs[0] + xs[1] + xs[2], 7, True]

    out = v.external_function([a, 2, True], fn, lambda xs: [[1.0, 1.0, 1.0], [0.0] * 3, [0.0] * 3])
    assert seen == [[0.5, 2.0, 1.0]]
    assert [type(o) for o in out] == [v.idouble] * 3 and [o.val() for o in out] == [3.5, 7.0, 1.0]
    # All inputs plain: the outputs are fresh inputs of the tape all the same.
    plain = v.external_function([1.0, 2.0], lambda xs: [xs[0] * xs[1]], lambda xs: [[xs[1], xs[0]]])
    assert type(plain[0]) is v.idouble and plain[0].val() == 2.0
    assert v.external_function([], lambda xs: [], lambda xs: []) == []
    f.stop_recording()


@pytest.mark.parametrize("inputs, error, text", [
    (lambda a: [a < 1.0], TypeError, "external_function inputs must be numeric"),  # an ibool
    (lambda a: ["x"], TypeError, "external_function inputs must be numeric"),
    (lambda a: [2 ** 2000], TypeError, "external_function inputs must be numeric"),
    (lambda a: 5, TypeError, None),
])
def test_external_function_refuses_inputs(inputs, error, text):
    f = v.Functions()
    f.start_recording()
    a = v.idouble(0.5)
    a.mark_as_input()
    try:
        with pytest.raises(error) as caught:
            v.external_function(inputs(a), sin_times, sin_times_jac)
        if text:
            assert str(caught.value) == text
    finally:
        f.stop_recording()


def test_external_function_needs_a_recording_and_positional_arguments():
    with pytest.raises(RuntimeError, match="^external_function requires an active recording$"):
        v.external_function([1.0], sin_times, sin_times_jac)
    f = v.Functions()
    f.start_recording()
    with pytest.raises(TypeError):
        v.external_function([1.0], f=sin_times, jac=sin_times_jac)
    f.stop_recording()


class Boom(Exception):
    pass


@pytest.mark.parametrize("error", [Boom, KeyboardInterrupt])
def test_a_callable_raising_during_a_replay_is_raised_by_that_replay_and_flags_the_lanes(error):
    state = {"forward": False, "reverse": False}

    def fn(xs):
        if state["forward"]:
            raise error("forward failed")
        return sin_times(xs)

    def jac(xs):
        if state["reverse"]:
            raise error("jacobian failed")
        return sin_times_jac(xs)

    def failed(callable, drive, what):
        assert ws.is_any_error()  # the values (adjoints) the replay did not compute never read as good
        [row] = ws.errors()
        assert row[:2] == ("py_ext_func", 0) and row[3] is True
        assert row[2].endswith(f"external function 'py_ext_func': {callable} failed at replay with "
                               f"{error.__name__}, which {drive}() raises; {what}")

    f = v.Functions()
    f.start_recording()
    a, b = v.idouble(0.7), v.idouble(1.3)
    args = [a.mark_as_input(), b.mark_as_input()]
    (y,) = v.external_function([a, b], fn, jac)
    out = (y * 2.0).mark_as_output()
    f.stop_recording()

    ws = f.create_workspace("scalar")
    ws.set_val(args[0], 0.7)
    ws.set_val(args[1], 1.3)
    state["forward"] = True
    with pytest.raises(error, match="forward failed"):
        ws.forward()
    failed("f", "forward", "the block's outputs were not computed")
    state["reverse"] = True
    ws.set_diff(out, 1.0)
    ws.reverse()  # jac is not asked where f failed, and the lanes stay flagged
    failed("f", "forward", "the block's outputs were not computed")
    state["forward"] = state["reverse"] = False
    ws.forward()  # the slot was emptied by the raise; a forward that runs through clears the flags
    assert close(ws.val(out), 2.0 * math.sin(0.7) * 1.3, 1e-15) and not ws.is_any_error()
    ws.set_diff(out, 1.0)
    state["reverse"] = True
    with pytest.raises(error, match="jacobian failed"):
        ws.reverse()
    failed("jac", "reverse", "no adjoint was carried through the block")
    state["reverse"] = False
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert close(ws.diff(args[1]), 2.0 * math.sin(0.7), 1e-15) and not ws.is_any_error()


def test_a_result_that_is_no_sequence_raises_at_replay_and_writes_nothing():
    calls = []

    def fn(xs):
        calls.append(xs)
        return [xs[0] * 3.0] if len(calls) == 1 else None

    f = v.Functions()
    f.start_recording()
    a = v.idouble(2.0)
    arg = a.mark_as_input()
    jacobians = []
    (y,) = v.external_function([a], fn, lambda xs: jacobians.append(xs) or [[3.0]])
    out = y.mark_as_output()  # the block is the tape's last step
    f.stop_recording()
    ws = f.create_workspace("scalar")
    ws.set_val(arg, 5.0)
    with pytest.raises(TypeError):
        ws.forward()
    assert len(calls) == 2 and ws.is_any_error()  # out was not computed
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert len(jacobians) == 1 and ws.is_any_error() and ws.diff(arg) == 0.0


def recorded_after(call, raises=Exception):
    """r = p * 0.5 + 0.5 over one input p (4 at record time), recorded after call(p), which raises (an exception of
    class raises, caught); the tape's bytes and its replays (value, d r / dp, flagged) at p = 2 and 9."""
    f = v.Functions()
    f.start_recording()
    p = v.idouble(4.0)
    arg = p.mark_as_input()
    if call:
        with pytest.raises(raises):
            call(p)
    r = (p * 0.5 + 0.5).mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    replays = []
    for value in (2.0, 9.0):
        ws.set_val(arg, value)
        ws.forward()
        ws.set_diff(r, 1.0)
        ws.reverse()
        replays.append((ws.val(r), ws.diff(arg), ws.is_any_error()))
    return f.save_tape(), replays


def test_a_record_call_that_raises_records_nothing():
    calls = []

    def fn(xs):
        calls.append(xs)
        if len(calls) == 1:
            raise Boom("record-time failure")
        return [xs[0]]

    failed = recorded_after(lambda a: v.external_function([a], fn, lambda xs: [[1.0]]), Boom)
    assert failed == recorded_after(None)  # the same bytes as a recording without the call
    assert failed[1] == [(1.5, 0.5, False), (5.0, 0.5, False)] and len(calls) == 1  # no block: replays never call fn


# An external function whose f or jac answers at one call with another count or shape than it was
# recorded with: (name, f's answer, jac's answer (None: the right one), the text at replay, the text
# when the answer comes at record time).
WRONG_ANSWERS = [
    ("no values", [], None, "f returned 0 values at replay, but 1 output was recorded",
     "jac returned 1 row at record time, but f returned 0 values (want 0 rows of 2 entries)"),
    ("two values", [1.0, 2.0], None, "f returned 2 values at replay, but 1 output was recorded",
     "jac returned 1 row at record time, but f returned 2 values (want 2 rows of 2 entries)"),
    ("short jac row", None, [[1.0]], "jac row 0 has 1 entry at replay, but 2 inputs were recorded (want 1 row of "
     "2 entries)", "jac row 0 has 1 entry at record time, but 2 inputs were given (want 1 row of 2 entries)"),
    ("no jac rows", None, [], "jac returned 0 rows at replay, but 1 output was recorded (want 1 row of 2 entries)",
     "jac returned 0 rows at record time, but f returned 1 value (want 1 row of 2 entries)"),
    ("two jac rows", None, [[1.0, 2.0]] * 2, "jac returned 2 rows at replay, but 1 output was recorded (want 1 "
     "row of 2 entries)", "jac returned 2 rows at record time, but f returned 1 value (want 1 row of 2 entries)"),
]


@pytest.mark.parametrize("when", ["record", "replay"])
@pytest.mark.parametrize("name, values, rows, replay_text, record_text", WRONG_ANSWERS,
                         ids=[w[0] for w in WRONG_ANSWERS])
def test_an_answer_of_the_wrong_count_is_an_error_never_a_value(when, name, values, rows, replay_text,
                                                                 record_text):
    wrong = {"on": when == "record"}

    def fn(xs):
        return values if wrong["on"] and values is not None else sin_times(xs)

    def jac(xs):
        return rows if wrong["on"] and rows is not None else sin_times_jac(xs)

    def model(a, b):
        (y,) = v.external_function([a, b], fn, jac, "sin_times")
        return y * y + a

    f = v.Functions()
    f.start_recording()
    a, b = v.idouble(0.7), v.idouble(1.3)
    args = [a.mark_as_input(), b.mark_as_input()]
    if when == "record":
        with pytest.raises(ValueError) as caught:
            model(a, b)
        assert str(caught.value) == "external function 'sin_times': " + record_text
        f.stop_recording()
        assert f.blocks()[1:] == []  # nothing recorded
        return
    z = model(a, b).mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    ws.set_val(args[0], 0.3)
    ws.set_val(args[1], 2.0)
    wrong["on"] = True
    ws.forward()
    after_forward = ws.is_any_error()
    ws.set_diff(z, 1.0)
    ws.reverse()
    assert after_forward == (values is not None)  # f answers in the forward, jac in the reverse
    [row] = ws.errors()
    assert row[:2] == ("sin_times", 0) and row[3] is True
    assert row[2].endswith("external function 'sin_times': " + replay_text)
    # A right answer again replays the model.
    wrong["on"] = False
    value, grad = replay(f, args, z, (0.3, 2.0))
    want = math.sin(0.3) * 2.0
    assert close(value, want * want + 0.3, 1e-15)
    assert close(grad[1], 2.0 * want * math.sin(0.3), 1e-15)


def test_a_loaded_tape_names_the_external_function_it_cannot_replay():
    np = pytest.importorskip("numpy")
    f, args, z = record_sin_times(True)
    g = v.Functions()
    g.load_tape(f.save_tape())
    ws = g.create_workspace("scalar")
    ws.set_val(args[0], 0.3)
    ws.set_val(args[1], 2.0)
    ws.forward()
    why = ("external function 'py_ext_func' cannot replay: its callables f and jac are Python objects, which a saved "
           "tape does not carry, and this tape was loaded from one. Record the model again in this process "
           "(external_function while recording) and replay that tape.")
    assert ws.errors() == [("py_ext_func", 0, "compute block failed: " + why, True, "")]
    with pytest.raises(v.ComputeBlockError) as caught:
        v.evaluate_core(g, {z: [args[0]]}, {args[0]: np.array([0.3, 0.4]), args[1]: 2.0})
    assert str(caught.value) == ("evaluate(): " + why + " Every scenario is flagged (`.failed`), and `.values` / "
                                 "`.derivs` are no results of the model.")
    assert caught.value.failed.tolist() == [True, True]


def test_the_tape_keeps_the_callables_until_it_is_freed():
    def fn(xs):
        return [xs[0] * 2.0]

    def jac(xs):
        return [[2.0]]

    before = sys.getrefcount(fn), sys.getrefcount(jac)
    f = v.Functions()
    f.start_recording()
    a = v.idouble(1.0)
    a.mark_as_input()
    v.external_function([a], fn, jac)
    f.stop_recording()
    assert (sys.getrefcount(fn), sys.getrefcount(jac)) == (before[0] + 1, before[1] + 1)
    del f
    assert (sys.getrefcount(fn), sys.getrefcount(jac)) == before


def test_a_tape_alive_at_interpreter_exit_shuts_down_cleanly():
    script = (
        "import math, _vexa_ng as v\n"
        "f = v.Functions(); f.start_recording()\n"
        "a = v.idouble(0.5); arg = a.mark_as_input()\n"
        "(y,) = v.external_function([a], lambda xs: [math.exp(xs[0])], lambda xs: [[math.exp(xs[0])]])\n"
        "out = y.mark_as_output(); f.stop_recording()\n"
        "ws = f.create_workspace('scalar'); ws.set_val(arg, 1.0); ws.forward()\n"
        "print(ws.val(out))\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) == math.exp(1.0)


def test_an_external_function_tape_refuses_vector_workspaces():
    f, _, _ = record_sin_times(True)
    with pytest.raises(ValueError, match="py_ext_func"):
        f.create_workspace("avx2")


# ---- root_scalar ----

def test_root_scalar_replays_the_root_and_its_derivative():
    f = v.Functions()
    f.start_recording()
    a = v.idouble(2.0)
    arg = a.mark_as_input()
    seen = []

    def fn(r):
        seen.append(type(r))
        return r * r - a

    root = v.root_scalar(fn, x0=1.0)
    assert type(root) is v.idouble and close(root.val(), math.sqrt(2.0), 1e-15)
    out = root.mark_as_output()
    f.stop_recording()
    # floats (the solve on floats: its iterates and the probes of their slopes, at most 20 here), then idoubles
    # twice: once before the block opens, nothing recording, and the recording pass
    assert seen[-2:] == [v.idouble] * 2 and set(seen[:-2]) == {float} and len(seen[:-2]) <= 20, len(seen)
    calls = len(seen)
    for value in (2.0, 9.0):
        root_value, (d_root,) = replay(f, [arg], out, [value])
        assert close(root_value, math.sqrt(value), 1e-10)
        assert abs(d_root - 1.0 / (2.0 * math.sqrt(value))) <= 1e-10 / (2.0 * math.sqrt(value))
    ws = f.create_workspace("avx2")
    ws.set_val(arg, [2.0, 9.0, 16.0, 0.25])
    ws.forward()
    assert all(close(r, math.sqrt(x), 1e-10) for r, x in zip(ws.val(out), [2.0, 9.0, 16.0, 0.25]))
    assert len(seen) == calls  # never called during a replay
    with pytest.raises(ValueError, match="block 'newton'"):  # the solver node, named, lacks AVX-512
        f.create_workspace("avx512")


def test_root_scalar_without_a_recording_gives_a_float():
    seen = []

    def fn(x):
        seen.append(type(x))
        return x ** 3 - 8.0

    root = v.root_scalar(fn, x0=3.0, xtol=1e-12)
    assert type(root) is float and close(root, 2.0, 1e-12) and set(seen) == {float}
    assert v.root_scalar(lambda x: x - 1.5, x0=1.5) == 1.5


@pytest.mark.parametrize("call, error, text", [
    (lambda: v.root_scalar(lambda x: x, method="Newton"), ValueError, "method must be 'newton'"),
    (lambda: v.root_scalar(lambda x: x, method="newto"), ValueError, "method must be 'newton'"),
    (lambda: v.root_scalar(5), TypeError, "root_scalar: f must be callable"),
    (lambda: v.root_scalar(lambda x: x, 1.0), TypeError, None),
    (lambda: v.root_scalar(lambda x: x, tol=1e-3), TypeError, None),
    (lambda: v.root_scalar(lambda x: "no"), TypeError, "root_scalar: objective must return an idouble or a number"),
    (lambda: v.root_scalar(lambda x: None), TypeError, "root_scalar: objective must return an idouble or a number"),
    (lambda: v.root_scalar(lambda x: x - 4.0, maxiter=0), ValueError, "root_scalar: maxiter must be at least 1, not 0"),
    (lambda: v.root_scalar(lambda x: x, maxiter=-3), ValueError, "root_scalar: maxiter must be at least 1, not -3"),
    (lambda: v.root_scalar(lambda x: x, xtol=-1e-3), ValueError, "root_scalar: xtol must be a finite number >= 0, not -0.001"),
    (lambda: v.root_scalar(lambda x: x, xtol=math.nan), ValueError, "root_scalar: xtol must be a finite number >= 0, not nan"),
    (lambda: v.root_scalar(lambda x: x, xtol=math.inf), ValueError, "root_scalar: xtol must be a finite number >= 0, not inf"),
])
def test_root_scalar_refusals(call, error, text):
    with pytest.raises(error) as caught:
        call()
    if text:
        assert str(caught.value) == text


@pytest.mark.parametrize("recording", [False, True], ids=["plain", "recording"])
@pytest.mark.parametrize("fn, kwargs, reason, iterations", [
    (lambda s: s * s + 2.0, {"x0": 1.0}, "maxiter=100 reached", 100),          # no real root
    (lambda s: s * s - 2.0, {"x0": math.nan}, "a NaN appeared", 1),           # stops at the first NaN
    # steps to x < 0, where log is NaN: on floats the step is halved back and e is found; the Newton block stops
    (lambda s: v.math.log(s) - 1.0, {"x0": 20.0}, {False: None, True: "a NaN appeared"}, {False: None, True: 2}),
    (lambda s: s * s - 2.0, {"x0": 100.0, "maxiter": 3}, "maxiter=3 reached", 3),
    (lambda s: s * s + 1.0, {"x0": 0.0}, "the derivative is flat", 1),        # f'(0) = 0 exactly
    (lambda s: s * s - 2.0, {"x0": 1.0}, None, None),                          # converges: no warning
    (lambda s: s - 3.0, {"x0": 3.0, "maxiter": 1}, None, None),               # f(x0) == 0
], ids=["no root", "nan x0", "nan f", "maxiter 3", "flat", "converged", "exact"])
def test_root_scalar_warns_once_when_it_does_not_converge(recording, fn, kwargs, reason, iterations):
    if isinstance(reason, dict):
        reason, iterations = reason[recording], iterations[recording]
    f = v.Functions()
    if recording:
        f.start_recording()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if reason is None:
                warnings.simplefilter("error")  # a converged solve warns nothing
            root = v.root_scalar(fn, **kwargs)
    finally:
        if recording:
            f.stop_recording()
    x = root.val() if recording else root
    assert type(root) is (v.idouble if recording else float)
    if reason is None:
        assert caught == [] and abs(fn(x)) < 1e-12
        return
    assert [w.category for w in caught] == [v.ConvergenceWarning], caught
    text = str(caught[0].message)
    assert text.startswith(f"root_scalar did not converge ({reason}")
    # The x named is what the solve hands out: its last iterate, or while recording where the Newton block ran
    # out or met a NaN, its fallback (where the solve on floats ended), which is said so.
    after = f"): after {iterations} iteration{'' if iterations == 1 else 's'} "
    xtol = kwargs.get('xtol', 1e-15)
    if recording and reason != "the derivative is flat":
        assert text.endswith(after + f"the x the Newton block holds is its fallback {x!r} (where the solve on floats "
                             f"ended, not the block's last iterate), where |f(x)| = {abs(fn(x))!r}; that x is the "
                             f"solve's result, but the block's own solve did not converge to it (xtol={xtol!r})"), text
    else:
        assert text.endswith(after + f"the last x is {x!r}, where |f(x)| = {abs(fn(x))!r}; that x is the solve's "
                             f"result, but it is not a root within xtol={xtol!r}"), text
    assert caught[0].filename == __file__  # attributed to the caller's line


@pytest.mark.parametrize("recording", [False, True], ids=["plain", "recording"])
@pytest.mark.parametrize("x0, fn", [
    (math.nan, lambda s: s * s - 2.0),
    (1.0, lambda s: s * s - 2.0 + math.nan),
], ids=["nan x0", "f answers nan"])
def test_a_nan_ends_the_solve_at_once(recording, x0, fn):
    calls = []

    def counted(s):
        calls.append(s)
        return fn(s)

    f = v.Functions()
    if recording:
        f.start_recording()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", v.ConvergenceWarning)
            v.root_scalar(counted, x0=x0, maxiter=1000)
    finally:
        if recording:
            f.stop_recording()
    # f at x0 alone (a NaN there ends the solve before any probe of its slope), and f on an idouble before the
    # block opens and on the recording pass
    assert len(calls) == (3 if recording else 1)


def warning_then(value):
    warnings.warn("the model is uneasy", UserWarning)
    return value


def fails_on_idoubles(error, value):
    """value, but error raised when given an idouble (a SciPy ufunc raises TypeError on one)."""
    if isinstance(value, v.idouble):
        if error is TypeError:
            return scipy_special.ndtr(value)
        raise error("not on an idouble")
    return value


def root_failing_on_idoubles(error):
    return lambda p: v.root_scalar(lambda x: fails_on_idoubles(error, x) * x - p, x0=1.0)


def lm_failing_on_idoubles(error):
    return lambda p: v.least_squares(lambda q: [fails_on_idoubles(error, q[0]) - p, q[0] + p], [1.0])


def erf_by(takes_vx_math, x):
    """erf through vx.math where takes_vx_math(x) says so, else through SciPy (which raises TypeError on an
    idouble): the dispatch of a model written for SciPy that records through vx.math."""
    return v.math.erf(x) if takes_vx_math(x) else scipy_special.erf(x)


RECORDING_TESTS = {"is_recording": lambda x: v.is_recording(),
                   "is_active": lambda x: isinstance(x, v.idouble) and x.is_active()}


def root_by(test):
    return lambda p: v.root_scalar(lambda x: erf_by(test, x) + x - p, x0=1.0)


def lm_by(test):
    return lambda p: v.least_squares(lambda q: [erf_by(test, q[0]) + q[0] - p, q[0] + p], [1.0])


scipy_special = pytest.importorskip("scipy.special")

# Calls that raise while the thread records, with the exception's class: a warning (the module's own, or
# one of the user's callable) raised as an exception, or a callable that raises on an idouble, the argument
# of the solvers' first call on idoubles (among them a callable that picks SciPy or vx.math by
# vx.is_recording() or is_active(), both False on that call). The call records nothing.
RAISING_CALLS = {
    "root_scalar maxiter": (lambda p: v.root_scalar(lambda x: x * x - p, x0=50.0, maxiter=3), v.ConvergenceWarning),
    "root_scalar flat": (lambda p: v.root_scalar(lambda x: x * x + p, x0=0.0), v.ConvergenceWarning),
    "root_scalar nan": (lambda p: v.root_scalar(lambda x: x * x - p, x0=math.nan), v.ConvergenceWarning),
    "root_scalar f warns": (lambda p: v.root_scalar(lambda x: warning_then(x * x - p), x0=1.0), UserWarning),
    "least_squares fun warns": (lambda p: v.least_squares(lambda q: warning_then([q[0] - p, q[0] + p]), [1.0]),
                                UserWarning),
    "external_function f warns": (lambda p: v.external_function([p], lambda xs: warning_then([xs[0]]),
                                                                lambda xs: [[1.0]]), UserWarning),
    **{f"{name} on idoubles {error.__name__}": (make(error), error)
       for name, make in [("root_scalar", root_failing_on_idoubles), ("least_squares", lm_failing_on_idoubles)]
       for error in (TypeError, KeyboardInterrupt, ValueError)},
    **{f"{name} on idoubles by {test}": (make(RECORDING_TESTS[test]), TypeError)
       for name, make in [("root_scalar", root_by), ("least_squares", lm_by)] for test in RECORDING_TESTS},
}

# The note a solver's exception carries when its callable failed on its first call on idoubles.
FIRST_CALL_NOTES = {
    "root_scalar": ("root_scalar: the objective <function ",
                    " failed on its first call on an idouble: while recording, root_scalar calls it once on an "
                    "idouble holding the root before the block opens, with nothing recording (vx.is_recording() is "
                    "False there, and so is x.is_active()); nothing was recorded. An objective that chooses its "
                    "arithmetic by vx.is_recording() or x.is_active() must take the vx.math path for an idouble: "
                    "test isinstance(x, vx.idouble) instead."),
    "least_squares": ("least_squares: the residual function <function ",
                      " failed on its first call on idoubles: while recording, least_squares calls it once on a list "
                      "of idoubles holding the solution before the block opens, with nothing recording "
                      "(vx.is_recording() is False there, and so is each idouble's is_active()); nothing was "
                      "recorded. A residual function that chooses its arithmetic by vx.is_recording() or "
                      "is_active() must take the vx.math path for idoubles: test isinstance(p[i], vx.idouble) "
                      "instead."),
}


def keeping(call, caught):
    """call, with the exception it raises kept in caught."""
    def keep(p):
        try:
            return call(p)
        except BaseException as e:
            caught.append(e)
            raise
    return keep


# A root_scalar whose own solve fails: while recording the Newton block's solve at the recording's inputs is the
# verdict, so its warning comes once the block is recorded (test_a_root_whose_block_fails_raises_after_its_block).
BLOCK_VERDICTS = ("root_scalar maxiter", "root_scalar flat", "root_scalar nan")


@pytest.mark.parametrize("name, recording", [(n, r) for n in RAISING_CALLS for r in (False, True)
                                             if (r and n not in BLOCK_VERDICTS)
                                             or not (r or n.startswith("external_function") or "idoubles" in n)])
def test_a_warning_raised_as_an_exception_or_a_raise_on_an_idouble_records_nothing(name, recording):
    call, category = RAISING_CALLS[name]
    with warnings.catch_warnings():
        if issubclass(category, Warning):
            warnings.simplefilter("error", category)
        if not recording:
            with pytest.raises(category):
                call(4.0)
            return
        caught = []
        failed = recorded_after(keeping(call, caught), category)
    # The tape is the one recorded without the call, byte for byte, and replays the fallback unflagged.
    assert failed == recorded_after(None)
    assert failed[1] == [(1.5, 0.5, False), (5.0, 0.5, False)]
    # A callable that failed on the solver's first call on idoubles: the exception names that call.
    notes = getattr(caught[0], "__notes__", [])
    if "idoubles" in name:
        start, end = FIRST_CALL_NOTES[name.split()[0]]
        assert len(notes) == 1 and notes[0].startswith(start) and notes[0].endswith(end), notes
    else:
        assert notes == []


@pytest.mark.parametrize("name", BLOCK_VERDICTS)
def test_a_root_whose_block_fails_raises_after_its_block(name):
    """With ConvergenceWarning as an error, a recorded root_scalar whose block fails at the recording's inputs raises
    once, after the block is recorded: the exception says the block stays, and every replay there flags it."""
    call, category = RAISING_CALLS[name]
    caught = []
    with warnings.catch_warnings():
        warnings.simplefilter("error", category)
        failed = recorded_after(keeping(call, caught), category)
    assert len(caught) == 1
    notes = getattr(caught[0], "__notes__", [])
    assert len(notes) == 1 and "the block stays in the recording and every replay there flags it" in notes[0], notes
    assert failed[0] != recorded_after(None)[0]
    assert all(flagged for _, _, flagged in failed[1])


def test_root_scalar_raises_the_objectives_exception_also_while_recording():
    f = v.Functions()
    f.start_recording()
    calls = []

    def fn(x):
        calls.append(x)
        raise Boom("objective failed")

    with pytest.raises(Boom, match="objective failed"):
        v.root_scalar(fn, x0=1.0)
    assert len(calls) == 1  # later evaluations answer NaN without calling f
    f.stop_recording()


# ---- least_squares ----

T = [0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0]
NOISE = [0.02, -0.015, 0.01, -0.005, 0.012, -0.02, 0.004, 0.007, -0.01, 0.003]
Y = [2.5 * math.exp(-1.3 * t) + 0.4 + e for t, e in zip(T, NOISE)]


def decay(p):
    return [p[0] * math.exp(-p[1] * t) + p[2] - y for t, y in zip(T, Y)]


@pytest.mark.parametrize("x0", [[1.0, 1.0, 0.0], [3.0, 0.5, 1.0]])
@pytest.mark.parametrize("options", [{}, {"ftol": 1e-12, "xtol": 1e-12, "gtol": 1e-12}, {"gtol": 0.1},
                                     {"xtol": 1e-3}, {"max_nfev": 5}])
def test_least_squares_fit_agrees_with_scipy(x0, options):
    want = scipy_optimize.least_squares(decay, x0, method="lm", **options)
    got = v.least_squares(decay, x0, **options)
    assert got["status"] == want.status
    assert got["success"] == bool(want.success) and got["message"] == want.message
    assert list(got) == ["x", "fun", "cost", "jac", "grad", "optimality", "nfev", "njev", "status", "message",
                         "success"]
    if want.status == 0:
        return  # stopped early: the iterates of the two solvers differ
    tol = 1e-6 if options.get("xtol", 1e-8) > 1e-8 or options.get("gtol", 1e-8) > 1e-8 else 1e-8
    assert all(close(a, b, tol) for a, b in zip(got["x"], want.x))
    assert close(got["cost"], want.cost, 1e-6)
    assert all(type(x) is float for x in got["x"] + got["fun"]) and got["njev"] == 0
    assert got["fun"] == decay(got["x"])
    # central differences at the solution
    assert close(got["jac"][3][0], math.exp(-got["x"][1] * T[3]), 1e-8)
    assert close(got["cost"], 0.5 * sum(r * r for r in got["fun"]), 1e-15)


def test_least_squares_status_and_message_when_evaluations_run_out():
    got = v.least_squares(decay, [1.0, 1.0, 0.0], max_nfev=5)
    assert (got["status"], got["success"], got["nfev"]) == (0, False, 5)
    assert got["message"] == "The maximum number of function evaluations is exceeded."


def test_least_squares_recorded_solution_and_sensitivities_against_finite_differences():
    def record():
        f = v.Functions()
        f.start_recording()
        a, b = v.idouble(1.0), v.idouble(2.0)
        args = [a.mark_as_input(), b.mark_as_input()]
        res = v.least_squares(lambda p: [p[0] + 2.0 * p[1] - a, p[0] - p[1] - b], [0.0, 0.0])
        assert [type(x) for x in res["x"] + res["fun"]] == [v.idouble] * 4
        outs = [x.mark_as_output() for x in res["x"]]
        f.stop_recording()
        return f, args, outs

    # residuals x + 2y - a and x - y - b: x = (a + 2b) / 3, y = (a - b) / 3
    f, args, outs = record()
    with pytest.raises(ValueError, match="block 'lm'"):
        f.create_workspace("avx512")
    ws = f.create_workspace("scalar")

    def solve(a, b):
        ws.set_val(args[0], a)
        ws.set_val(args[1], b)
        ws.forward()
        return [ws.val(o) for o in outs]

    for a, b in [(1.0, 2.0), (4.0, -1.0), (0.5, 7.0)]:
        x, y = solve(a, b)
        assert close(x, (a + 2 * b) / 3, 1e-9) and close(y, (a - b) / 3, 1e-9)
        for k, out in enumerate(outs):
            ws.set_val(args[0], a)
            ws.set_val(args[1], b)
            ws.forward()
            ws.set_diff(out, 1.0)
            ws.reverse()
            grad = [ws.diff(arg) for arg in args]
            h = 1e-5
            fd_a = (solve(a + h, b)[k] - solve(a - h, b)[k]) / (2 * h)
            fd_b = (solve(a, b + h)[k] - solve(a, b - h)[k]) / (2 * h)
            assert close(grad[0], fd_a, 1e-6) and close(grad[1], fd_b, 1e-6)
    lanes = f.create_workspace("avx2")
    a_lanes, b_lanes = [1.0, 4.0, 0.5, -2.0], [2.0, -1.0, 7.0, 3.0]
    lanes.set_val(args[0], a_lanes)
    lanes.set_val(args[1], b_lanes)
    lanes.forward()
    for x, a, b in zip(lanes.val(outs[0]), a_lanes, b_lanes):
        assert close(x, (a + 2 * b) / 3, 1e-9)


def test_least_squares_nested_inside_residuals():
    def inner_mean(target):
        return v.least_squares(lambda q: [q[0] - target, q[0] - target], [0.0])["x"][0]

    def outer(p):
        return [inner_mean(p[0] * 1.0) * 2.0 - 3.0, p[0] * 0.0 + p[1] - 1.0]

    got = v.least_squares(outer, [0.0, 0.0])
    assert close(got["x"][0], 1.5, 1e-8) and close(got["x"][1], 1.0, 1e-8)

    f = v.Functions()
    f.start_recording()
    a = v.idouble(3.0)
    arg = a.mark_as_input()
    res = v.least_squares(lambda p: [inner_mean(p[0]) * 2.0 - a, p[1] - 1.0], [0.0, 0.0])
    out = res["x"][0].mark_as_output()
    f.stop_recording()
    value, (grad,) = replay(f, [arg], out, [5.0])
    assert close(value, 2.5, 1e-8) and close(grad, 0.5, 1e-6)


@pytest.mark.parametrize("solver", ["root_scalar", "least_squares"])
def test_a_callable_raising_on_the_recording_pass_itself_leaves_its_block_flagged_and_named(solver):
    # The callable answers on an idouble before the block opens, then raises on the recording pass (as an
    # interrupt arriving then would): the half-recorded block stays, fails every lane, and the exception says so.
    f = v.Functions()
    f.start_recording()
    a = v.idouble(1.0)
    arg = a.mark_as_input()
    idoubles = []

    def residuals(p):
        if isinstance(p[0], v.idouble):
            idoubles.append(p[0])
            if len(idoubles) == 2:
                raise KeyboardInterrupt("on the recording pass")
        return [p[0] - 1.0, p[0] + 1.0]

    with pytest.raises(KeyboardInterrupt, match="on the recording pass") as caught:
        if solver == "root_scalar":
            v.root_scalar(lambda x: residuals([x])[0] - a, x0=0.0)
        else:
            v.least_squares(residuals, [a])
    block = "newton" if solver == "root_scalar" else "lm"
    what = ("the objective", "an idouble", "the Newton block it leaves cannot be taken back") \
        if solver == "root_scalar" else \
        ("the residual function", "idoubles", "the LM block it leaves is unusable and cannot be taken back")
    [note] = caught.value.__notes__
    assert note.startswith(f"{solver}: {what[0]} <function ") and note.endswith(
        f" failed while {'its' if solver == 'root_scalar' else 'the block' + chr(39) + 's'} body was being "
        f"recorded, after it had answered on {what[1]} before the block opened; {what[2]}: every replay of this "
        f"tape flags every lane at it (the errors() row '{block}'). Record the model again.")
    out = (a * 2.0).mark_as_output()
    f.stop_recording()
    for g in (f, v.Functions()):
        if g is not f:
            g.load_tape(f.save_tape())
        ws = g.create_workspace("scalar")
        ws.set_val(arg, 4.0)
        ws.forward()
        # a Newton lane's row says why it failed (here its residual is a NaN constant)
        text = "compute block failed" + (": core Newton: a NaN appeared on this lane at iteration 0 (a NaN residual, "
                                         "df/dx or step: a NaN input, or x outside f's domain). Its value is the "
                                         "NewtonConfig fallback (root_scalar's record-time root), not a root."
                                         if solver == "root_scalar" else "")
        assert ws.is_any_error() and ws.errors() == [(block, 0, text, True, "")]
    if solver == "least_squares" and hasattr(v, "_test_block_errors"):
        [(_, code, message)] = v._test_block_errors(ws)
        assert code < 0 and message == (
            "LM block is unusable: an exception escaped the residuals body while it was being RECORDED, so the "
            "block was left half-recorded. The tape cannot be repaired - re-record it.")


def linear(p):
    return [p[0] - 1.0, p[1] - 2.0, p[0] + p[1] - 3.0]


@pytest.mark.parametrize("call, error, text", [
    (lambda: v.least_squares(linear, [0.0, 0.0], max_nfev=0), ValueError,
     "LMOptimize: max_nfev must be positive (or < 0 for the scipy default 100*NX)"),
    (lambda: v.least_squares(linear, [0.0, 0.0], ftol=1e-17), ValueError,
     "LMOptimize: all tolerances must be no lower than machine epsilon (2.22e-16) for method 'lm' (scipy parity)"),
    (lambda: v.least_squares(linear, []), ValueError, "LMOptimize: params_initial is empty"),
    (lambda: v.least_squares(lambda p: [p[0] + p[1]], [0.0, 0.0]), ValueError,
     "LMOptimize: method 'lm' doesn't work when the number of residuals is less than the number of variables "
     "(scipy parity)"),
    (lambda: v.least_squares(linear, [0.0, 0.0], num_residuals=0), ValueError,
     "LMOptimize: method 'lm' doesn't work when the number of residuals is less than the number of variables "
     "(scipy parity)"),
    (lambda: v.least_squares(5, [0.0]), TypeError, "least_squares: fun must be callable"),
    (lambda: v.least_squares(linear, [0.0, 0.0], method="trf"), ValueError,
     "least_squares: only method='lm' is supported"),
    (lambda: v.least_squares(linear, [0.0, 0.0], bounds=None), ValueError,
     "least_squares: 'bounds' is not supported with method='lm' (scipy rejects it too)"),
    (lambda: v.least_squares(linear, [0.0, 0.0], loss="huber"), ValueError,
     "least_squares: only loss='linear' is supported"),
    (lambda: v.least_squares(linear, 3.0), TypeError, "least_squares: x0 must be a sequence"),
    (lambda: v.least_squares(linear, [0.0, "a"]), TypeError, "least_squares: x0 elements must be numbers"),
    (lambda: v.least_squares(linear, [0.0, math.nan]), ValueError,
     "least_squares: x0 must be finite (scipy parity: `x0` is infeasible)"),
    (lambda: v.least_squares(lambda p: [p[0], math.inf], [0.0]), ValueError,
     "least_squares: residual element 1 is not finite (inf) at the initial point x = [0]"),
    (lambda: v.least_squares(lambda p: [p[0], "r"], [0.0]), ValueError,
     "least_squares: residual element 1 is not a number"),
    (lambda: v.least_squares(lambda p: 5, [0.0]), TypeError, None),
    (lambda: v.least_squares(linear, [0.0, 0.0], num_residuals=4), ValueError,
     "least_squares: residuals returned 3 values, but num_residuals declared 4"),
    (lambda: v.least_squares(lambda p: [p[0]] * (2 if p[0] == 0.0 else 3), [0.0]), ValueError,
     "least_squares: residuals returned 3 values, but 2 on the first call -- the residual count must not change"),
    (lambda: v.least_squares(lambda p: 1 / 0, [0.0]), ZeroDivisionError, None),
])
def test_least_squares_refusals(call, error, text):
    with pytest.raises(error) as caught:
        call()
    if text:
        assert str(caught.value) == text


def test_least_squares_learned_defaults():
    # (SciPy's keywords the subset does not honour, jac, x_scale, verbose ..., are refused: see
    # test_least_squares_record.py.)
    for defaults in ({"max_nfev": -5, "num_residuals": -1}, {"max_nfev": None}):
        got = v.least_squares(linear, [0, 0], **defaults)
        assert close(got["x"][0], 1.0, 1e-8) and close(got["x"][1], 2.0, 1e-8) and got["success"]
    # A NaN tolerance is refused (it stopped the solve at once, read as converged): test_solver_texts.py.
    with pytest.raises(ValueError, match="xtol must be a number"):
        v.least_squares(linear, [0.0, 0.0], xtol=math.nan)


@pytest.mark.parametrize("where", ["least_squares", "root_scalar", "passive"])
def test_external_function_while_the_recording_is_paused_says_where_and_what_to_do(where):
    """A solver's function runs on plain values with the recording paused, as vx.passive() does: external_function
    there raises, naming the pause and the way out, and the recording goes on."""
    f = v.Functions()
    f.start_recording()
    a = v.idouble(0.5)
    a.mark_as_input()
    call = lambda q: v.external_function([q], sin_times_one, sin_times_one_jac)[0]  # noqa: E731
    with pytest.raises(RuntimeError, match="^external_function cannot record while the recording is paused") as e:
        if where == "least_squares":
            v.least_squares(lambda p: [call(p[0]) - a], [0.3])
        elif where == "root_scalar":
            v.root_scalar(lambda x: call(x) - a, x0=0.3)
        else:
            with v.passive():
                call(a)
    assert "pass its outputs in as data" in str(e.value)
    (v.math.sin(a) * 2.0).mark_as_output()
    f.stop_recording()


def sin_times_one(xs):
    return [math.sin(xs[0])]


def sin_times_one_jac(xs):
    return [[math.cos(xs[0])]]
