"""Solver blocks that fail at replay say so: a lane whose solve failed in the forward is still
reported after the reverse over it, until a forward without failures, and least_squares fed data
that is not finite reports its lane."""

import math
import shutil
import warnings

import pytest

import _vexa_ng as v
from conftest import ENGINE

HAS_AVX2 = ENGINE.VEXAPI_Ctl_HostScalarJitBackend() == 16  # the x86 JIT backends install

T = [0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0]
DATA = [2.5 * math.exp(-1.3 * t) + 0.4 + e for t, e in zip(T, [0.02, -0.015, 0.01, -0.005, 0.012, -0.02, 0.004])]


def record_root():
    """out = x with x * x - price = 0 from 1.0; the one input is the price."""
    f = v.Functions()
    f.start_recording()
    price = v.idouble(4.0)
    args = [price.mark_as_input()]
    out = v.root_scalar(lambda x: x * x - price, x0=1.0).mark_as_output()
    f.stop_recording()
    return f, args, out


def record_fit():
    """out = the rate of a p0 exp(-p1 t) + p2 fit to the data points, which are the inputs."""
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in DATA]
    args = [y.mark_as_input() for y in ys]
    res = v.least_squares(lambda p: [p[0] * v.math.exp(-p[1] * t) + p[2] - y for t, y in zip(T, ys)],
                          [1.0, 1.0, 0.0])
    out = res["x"][1].mark_as_output()
    f.stop_recording()
    return f, args, out


# (recording, each input's value, each input's value on lane 1 where the solve fails, engine code)
CASES = {
    "root_scalar_no_root": (record_root, [4.0], [-1.0], -13),
    "root_scalar_nan_price": (record_root, [4.0], [math.nan], -13),
    "least_squares_nan_data_point": (record_fit, DATA, [math.nan if k == 3 else y for k, y in enumerate(DATA)], -12),
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_failed_lane_is_reported_after_forward_and_reverse_until_a_good_forward(name):
    record, good, bad, code = CASES[name]
    f, args, out = record()
    ws = f.create_workspace("avx2")

    def drive(lane1):
        for a, x, y in zip(args, good, lane1):
            ws.set_val(a, [x, y, x, x])
        ws.forward()
        after_forward = [ws.is_any_error(lane=j) for j in range(4)]
        ws.set_diff(out, 1.0)
        ws.reverse()
        return after_forward, [ws.is_any_error(lane=j) for j in range(4)], ws.diff(args[0])

    forward_errors, reverse_errors, failed_gradient = drive(bad)
    assert forward_errors == reverse_errors == [False, True, False, False]
    if hasattr(v, "_test_block_errors"):
        assert {c for _, c, _ in v._test_block_errors(ws)} == {code}
    forward_errors, reverse_errors, gradient = drive(good)
    assert forward_errors == reverse_errors == [False] * 4 and not ws.is_any_error()
    # the other lanes of the failed drive got their whole gradient
    assert [failed_gradient[j] for j in (0, 2, 3)] == [gradient[j] for j in (0, 2, 3)]
    assert all(math.isfinite(g) for g in gradient)


P_LANES = [4.0, -1.0, -4.0, 16.0]  # x * x - p = 0 has no root on lanes 1 and 2
GOOD = [4.0, 1.0, 9.0, 16.0]


def record_roots(shape):
    """x * x = p from 1.0; "then_scale": out = x * 1.0; "root_of_root": out = w with w * w = x; "root_last":
    out = x."""
    f = v.Functions()
    f.start_recording()
    price = v.idouble(4.0)
    args = [price.mark_as_input()]
    root = v.root_scalar(lambda x: x * x - price, x0=1.0)
    if shape == "then_scale":
        root = root * 1.0
    elif shape == "root_of_root":
        inner = root
        root = v.root_scalar(lambda w: w * w - inner, x0=1.0)
    out = root.mark_as_output()
    f.stop_recording()
    return f, args, out


@pytest.mark.parametrize("backend", [None, "jit", "avx2-c"])
@pytest.mark.parametrize("shape, power, stops_short", [
    ("then_scale", 0.5, True),
    ("root_of_root", 0.25, True),
    ("root_last", 0.5, False),
])
def test_lanes_a_failed_solve_left_uncomputed_are_flagged_after_forward_and_reverse(shape, power, stops_short,
                                                                                     backend):
    if backend and not HAS_AVX2:
        pytest.skip("host lacks AVX2: the %s backend does not install" % backend)
    if backend == "avx2-c" and shutil.which("c++") is None:
        pytest.skip("no external C++ compiler (c++) on this host")
    f, args, out = record_roots(shape)
    blocks = f.find_blocks("newton")
    if backend:
        compiled = f.compile(backend)
        assert compiled["forward_kernels"] > 0 and compiled["reverse_kernels"] > 0
    ws = f.create_workspace("avx2")

    def drive(p):
        ws.set_val(args[0], p)
        ws.forward()
        after_forward = [ws.is_any_error(lane=j) for j in range(4)], [len(ws.errors(lane=j)) for j in range(4)]
        states = f.block_states(ws)
        ws.set_diff(out, 1.0)
        ws.reverse()
        after_reverse = [ws.is_any_error(lane=j) for j in range(4)], [len(ws.errors(lane=j)) for j in range(4)]
        return after_forward, after_reverse, states

    def expect_good():
        assert not ws.is_any_error()
        assert ws.val(out) == pytest.approx([p ** power for p in GOOD], rel=1e-14)
        assert ws.diff(args[0]) == pytest.approx([power * p ** (power - 1.0) for p in GOOD], rel=1e-12)
        assert [f.block_state(ws, b)["converged"] for b in blocks] == [[1.0] * 4] * len(blocks)

    # A good replay first, so that every block holds a state of its own.
    drive(GOOD)
    expect_good()
    assert f.last_forward_used_compiled() == (backend is not None)

    after_forward, after_reverse, states = drive(P_LANES)
    flagged = [True] * 4 if stops_short else [False, True, True, False]
    # Each failed lane lists its solve's failed check, after the forward and after the reverse alike.
    assert after_forward == after_reverse == (flagged, [0, 1, 1, 0])
    assert repr(states) == repr(f.block_states(ws))  # the reverse changes no block's state (NaN rows too)
    first = f.block_state(ws, blocks[0])
    assert first["converged"] == [1.0, 0.0, 0.0, 1.0]
    if shape == "root_of_root":
        # The second solve never ran on that replay: not converged on any lane, no figure of it.
        second = f.block_state(ws, blocks[1])
        assert second["converged"] == [0.0] * 4
        assert all(math.isnan(x) for k, row in second.items() if k != "converged" for x in row)
        assert states["top/newton[1]"].keys() == first.keys()
    values = ws.val(out)
    if not stops_short:
        for j in (0, 3):
            assert values[j] == pytest.approx(P_LANES[j] ** power, rel=1e-14)
    gradient = ws.diff(args[0])
    for j in (0, 3):
        want = 0.0 if stops_short else power * P_LANES[j] ** (power - 1.0)
        assert gradient[j] == pytest.approx(want, rel=1e-12)
    if hasattr(v, "_test_block_errors"):
        rows = v._test_block_errors(ws)
        # Both solves' lane errors (never "without a prior forward"), then the drive's end on lane 1.
        assert [c for _, c, _ in rows] == [-13] * (3 if stops_short else 2)
        assert not any("without a prior forward" in m for _, _, m in rows)
        ended = [m for _, _, m in rows if m.startswith("forward drive ended by the error of block")]
        assert len(ended) == (1 if stops_short else 0)
        if stops_short:
            assert "on lane 1: the rest of the tape was not replayed on any lane" in ended[0]
    # A forward on good data clears every flag, and the reverse carries every lane.
    drive(GOOD)
    expect_good()


@pytest.mark.parametrize("objective, x0, lanes, held, reason", [
    (lambda x, p: x * x - p, 1.0, [4.0, -2.0, 9.0, 16.0], 2.0,  # no root at p = -2: the record-time root
     "record-time root when the solve ran out of iterations"),
    (lambda x, p: x * x * x + p * x - 1.0, 0.0, [1.0, 0.0, 2.0, 3.0], 0.0,  # f'(0) = p = 0: the guess
     "last iterate when the derivative went flat"),
], ids=["ran out", "flat"])
def test_a_failed_lane_holds_what_the_texts_say(objective, x0, lanes, held, reason):
    """Recorded at p = lanes[0]; lane 1 fails at replay and holds what root_scalar's doc string says."""
    f = v.Functions()
    f.start_recording()
    p = v.idouble(lanes[0])
    arg = p.mark_as_input()
    root = v.root_scalar(lambda x: objective(x, p), x0=x0)
    recorded = root.val()
    out = root.mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("avx2")
    ws.set_val(arg, lanes)
    ws.forward()
    values = ws.val(out)
    assert [ws.is_any_error(lane=j) for j in range(4)] == [False, True, False, False]
    assert values[1] == held and (held == recorded) == (reason.startswith("record-time"))
    assert all(abs(objective(values[j], lanes[j])) < 1e-12 for j in (0, 2, 3))
    doc = " ".join(v.root_scalar.__doc__.split())
    assert reason in doc and "At replay a lane whose solve fails holds no root" in doc
    assert ("a root_scalar solve that ran out of iterations holds the root it recorded with, one whose derivative "
            "went flat its last iterate") in v.ComputeBlockError.__doc__


def test_the_record_time_solve_stops_as_flat_only_where_its_replay_flags_the_lane():
    """1e-20 (x^2 - p) has the small slope 2.8e-20 at its root: no fault. The solve at record time converges to
    sqrt(2) without a warning, and a replay at the recording's input gives the same root, unflagged."""
    f = v.Functions()
    f.start_recording()
    p = v.idouble(2.0)
    arg = p.mark_as_input()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = v.root_scalar(lambda x: 1e-20 * (x * x - p), x0=1.0)
    recorded = root.val()
    out = root.mark_as_output()
    f.stop_recording()
    assert [str(w.message) for w in caught] == []
    ws = f.create_workspace("avx2")
    ws.set_val(arg, 2.0)
    ws.forward()
    assert not ws.is_any_error()
    assert recorded == pytest.approx(math.sqrt(2.0), rel=2**-52)
    assert ws.val(out) == [pytest.approx(recorded, rel=2**-52)] * 4


# (objective of s and the input, the input's value at record time, x0, each lane's input, the flagged lanes)
FLAT_ROOTS = {
    # math.exp, not vx.math.exp: the residual does not read s, so its derivative is 0 everywhere; replayed at the
    # recording's own P the residual at the guess is exactly 0.
    "math_exp_at_the_recorded_input": (lambda s, p: math.exp(s) - p, 2.0, 0.5, [2.0, 2.0, 2.0, 2.0], [0, 1, 2, 3]),
    # A double root at the guess on lanes 1 and 3: residual and derivative exactly 0.
    "double_root_at_the_guess": (lambda s, a: (s - a) ** 2, 1.0, 1.0, [2.0, 1.0, 3.0, 1.0], [1, 3]),
}


@pytest.mark.parametrize("name", list(FLAT_ROOTS))
def test_a_root_where_the_derivative_is_flat_is_flagged_whatever_its_residual(name):
    """The lane keeps the values the replay computed (an infinite or NaN derivative), and says that they fail."""
    np = pytest.importorskip("numpy")
    objective, recorded, x0, lanes, flagged = FLAT_ROOTS[name]
    f = v.Functions()
    f.start_recording()
    p = v.idouble(recorded)
    arg = p.mark_as_input()
    out = v.root_scalar(lambda s: objective(s, p), x0=x0).mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("avx2")
    ws.set_val(arg, lanes)
    ws.forward()
    failed = [j in flagged for j in range(4)]
    # the row says why: a root no derivative passes through
    newton = [("newton", 0, "compute block failed: core Newton: df/dx at this lane's root is 0, not finite or below "
               "2^-1024 (a flat root, or a residual that does not read x): a root no derivative passes through; a "
               "reverse seeds an infinite, NaN or zero adjoint. Value kept.", True, "")]

    def expect_flagged():
        assert [ws.is_any_error(lane=j) for j in range(4)] == failed and ws.is_any_error()
        assert [ws.errors(lane=j) for j in range(4)] == [newton if bad else [] for bad in failed]
        if hasattr(v, "_test_block_errors"):
            # Each lane stopped on a residual of exactly 0: at a root no derivative passes through.
            assert [(c, m.startswith("core Newton: df/dx at this lane's root is 0, not finite or below 2^-1024"))
                    for _, c, m in v._test_block_errors(ws)] == [(-13, True)] * len(flagged)

    expect_flagged()
    [state] = f.block_states(ws).values()
    assert [state["converged"][j] for j in range(4)] == [0.0 if bad else 1.0 for bad in failed]
    assert [ws.val(out)[j] for j in flagged] == [x0] * len(flagged)  # the guess: where the lane stopped
    ws.set_diff(out, 1.0)
    ws.reverse()
    expect_flagged()
    gradient = ws.diff(arg)
    assert all(not math.isfinite(gradient[j]) for j in flagged)
    assert all(math.isfinite(gradient[j]) for j in range(4) if not failed[j])

    column = lanes + lanes[:1]  # a second lane group holds one scenario
    rows = [i for i in range(len(column)) if i % 4 in flagged]
    with pytest.raises(v.ComputeBlockError) as info:
        v.evaluate_core(f, {out: [arg]}, {arg: column}, 1, "avx2")
    assert np.flatnonzero(info.value.failed).tolist() == rows
    assert info.value.first_scenario == rows[0] and info.value.scenarios == len(rows)


DECAY_T = [5e4 * k for k in range(21)]  # seconds


def test_a_well_posed_fit_in_any_units_replays_unflagged_with_the_pseudo_inverse_adjoint():
    """N0 exp(-lambda t) with N0 = 1e8 counts and lambda = 1e-6 /s: the unknowns' units differ by 14 orders, yet
    the Jacobian has rank 2 (condition 2.8 with unit columns). Every replay fits it unflagged, and d N0 / d y_k is
    row 0 of the pseudo-inverse of the Jacobian at the fit (numpy's, computed on unit columns)."""
    np = pytest.importorskip("numpy")
    data = [1e8 * math.exp(-1e-6 * t) for t in DECAY_T]
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in data]
    args = [y.mark_as_input() for y in ys]
    res = v.least_squares(lambda p: [p[0] * v.math.exp(-p[1] * t) - y for t, y in zip(DECAY_T, ys)],
                          [0.9e8, 1.1e-6])
    out = res["x"][0].mark_as_output()
    f.stop_recording()
    t = np.array(DECAY_T)
    jac = np.column_stack([np.exp(-1e-6 * t), -1e8 * t * np.exp(-1e-6 * t)])
    norms = np.linalg.norm(jac, axis=0)
    pinv = np.linalg.pinv(jac / norms) / norms[:, None]
    assert pinv[0, 0] == pytest.approx(0.26595, abs=1e-5)
    for kind in ("scalar", "avx2", "arm64"):
        values, derivs = v.evaluate_core(f, {out: args}, {a: [y] * 5 for a, y in zip(args, data)}, 1, kind)
        assert values[out].tolist() == pytest.approx([1e8] * 5, rel=1e-9), kind
        for k, a in enumerate(args):
            assert derivs[out][a].tolist() == pytest.approx([pinv[0, k]] * 5, rel=1e-6, abs=1e-6 * pinv[0, 0]), (kind, k)


def record_failing_fit(cause):
    """A fit whose replay fails on lane 1 for the cause given (every lane for "singular"); the inputs are the data
    points, the output the fit's first parameter."""
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in DATA]
    args = [y.mark_as_input() for y in ys]
    if cause == "singular":  # p0 and p1 enter only as their sum
        res = v.least_squares(lambda p: [(p[0] + p[1]) * t - y for t, y in zip(T, ys)], [1.0, 0.0])
    else:
        res = v.least_squares(lambda p: [p[0] * v.math.exp(-p[1] * t) + p[2] - y for t, y in zip(T, ys)],
                              [1.0, 1.0, 0.0], max_nfev=30)
    out = res["x"][0].mark_as_output()
    f.stop_recording()
    return f, args, out


# (lane 1's data, the lanes flagged, the text errors() gives for them, their status in block_states)
FAILED_FITS = {
    "singular": (DATA, [0, 1, 2, 3], "least_squares: the Jacobian at the fit is singular in any units, nearly so, or within rounding of a "
                 "point where it is (a parameter "
                 "that moves no residual, or parameters that move the residuals only together), so no derivative "
                 "passes through the fit - remove or tie that parameter", -2.0),
    "not_finite": ([math.nan if k == 3 else y for k, y in enumerate(DATA)], [1], "least_squares: a residual or "
                   "Jacobian entry is not finite at this lane's start or fit, so its x is no fit - inputs that are not "
                   "finite, residuals that overflow there, or an infinite slope met by a zero factor: a square root "
                   "or a power below 1 of something that is 0 at the fit (sqrt(k * t), (k * t) ** 0.5 or "
                   "np.cbrt(k * t) at a datum t = 0: the root's infinite slope times d(k t)/dk = 0); write the "
                   "datum's power apart from the parameter's, sqrt(k) * sqrt(t), or check this scenario's inputs",
                   -2.0),
    "out_of_evaluations": ([3e5 * math.exp(-40.0 * t) - 7e4 for t in T], [1], "least_squares ran out of "
                           "evaluations (max_nfev) before it converged, so its x is no fit - raise max_nfev or start "
                           "nearer the fit", 0.0),
}


@pytest.mark.parametrize("cause", list(FAILED_FITS))
def test_a_failed_fit_names_its_cause_in_errors_and_reads_not_converged(cause):
    lane1, flagged, text, status = FAILED_FITS[cause]
    f, args, out = record_failing_fit(cause)
    ws = f.create_workspace("avx2")
    for a, x, y in zip(args, DATA, lane1):
        ws.set_val(a, [x, y, x, x])
    ws.forward()
    rows = [("lm", 0, "compute block failed: " + text, True, "")]
    assert [ws.errors(lane=j) for j in range(4)] == [rows if j in flagged else [] for j in range(4)]
    [state] = f.block_states(ws).values()
    assert [state["status_per_lane"][j] == status for j in range(4)] == [j in flagged for j in range(4)]
    assert all(state["status_per_lane"][j] > 0 for j in range(4) if j not in flagged)
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert [ws.errors(lane=j) for j in range(4)] == [rows if j in flagged else [] for j in range(4)]
    with pytest.raises(v.ComputeBlockError) as info:
        v.evaluate_core(f, {out: []}, {a: [x, y] for a, x, y in zip(args, DATA, lane1)}, 1, "scalar")
    assert "least_squares -- one that ran out of evaluations" in str(info.value)
    assert "remove or tie the parameter that moves no residual" in str(info.value)


def test_a_reverse_whose_adjoints_through_the_fit_overflow_names_that_in_errors():
    """r = (u - a) (1e-300, 2e-300): the fit u = a is good, but its Jacobian is so small that the adjoint a seed of
    1e300 carries through it, -(J^T)^+ 1e300, overflows. The forward reads no error; the reverse flags the lane
    with a text that says so (not an empty one), and a seed of 1 carries through unflagged."""
    f = v.Functions()
    f.start_recording()
    a = v.idouble(1.0)
    arg = a.mark_as_input()
    res = v.least_squares(lambda p: [(p[0] - a) * 1e-300, (p[0] - a) * 2e-300], [1.0])
    out = res["x"][0].mark_as_output()
    f.stop_recording()
    assert res["success"], res["message"]
    ws = f.create_workspace("scalar")
    ws.set_val(arg, 1.0)
    ws.forward()
    assert ws.errors() == []
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert ws.errors() == [] and ws.diff(arg) == pytest.approx(1.0, rel=1e-12)
    ws.set_diff(out, 1e300)
    ws.reverse()
    assert ws.errors() == [("lm", 0, "compute block failed: least_squares: the adjoints this reverse carries through "
                            "the fit are not finite (the Jacobian at the fit is too small for the adjoints seeded "
                            "after it), so the adjoints before it hold inf or NaN - its values are kept", True, "")]
    assert ws.val(out) == 1.0


MATURITIES = [0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0]


def exp_curve(p, t):
    return p[0] + p[1] * v.math.exp(-p[2] * t)


def nelson_siegel(p, t):
    e = v.math.exp(-t / p[3])
    g = p[3] * (1.0 - e) / t
    return p[0] + p[1] * g + p[2] * (g - e)


# (curve, its parameters on the curved set the tape is recorded on)
CURVES = {"exp_curve": (exp_curve, [0.03, 0.02, 0.5]), "nelson_siegel": (nelson_siegel, [0.04, -0.02, 0.01, 2.0])}


@pytest.mark.parametrize("name", list(CURVES))
def test_a_fit_to_a_flat_curve_is_flagged_on_every_lane(name):
    """Recorded on a curved set, replayed on flat quotes 0.01 .. 0.05: the fit ends with the curvature's weight
    at rounding, so the decay parameter moves no residual, though it did on the way there. Every lane is flagged
    singular (status -2, a row of errors()), on every kind; the curved set itself replays unflagged."""
    curve, params = CURVES[name]
    curved = [float(curve(params, t)) for t in MATURITIES]
    f = v.Functions()
    f.start_recording()
    qs = [v.idouble(q) for q in curved]
    args = [q.mark_as_input() for q in qs]
    res = v.least_squares(lambda p: [curve(p, t) - q for t, q in zip(MATURITIES, qs)], params)
    out = res["x"][-1].mark_as_output()
    f.stop_recording()
    assert res["success"]
    text = FAILED_FITS["singular"][2]
    levels = [0.01, 0.02, 0.03, 0.04, 0.05]
    for kind in ("scalar", "avx2"):
        ws = f.create_workspace(kind)
        lanes = ws.lanes
        for first in range(0, len(levels), lanes):
            group = (levels[first:first + lanes] + levels[-1:] * lanes)[:lanes]
            for a in args:
                ws.set_val(a, group if lanes > 1 else group[0])
            ws.forward()
            rows = [("lm", 0, "compute block failed: " + text, True, "")]
            assert [ws.errors(lane=j) for j in range(lanes)] == [rows] * lanes, (kind, group)
            assert all(ws.is_any_error(j) for j in range(lanes))
            [state] = f.block_states(ws).values()
            assert list(state["status_per_lane"]) == [-2.0] * lanes
        for a, q in zip(args, curved):
            ws.set_val(a, [q] * lanes if lanes > 1 else q)
        ws.forward()
        assert not any(ws.is_any_error(j) for j in range(lanes)), kind


STOPPED_SHORT = ("least_squares stopped short of a stationary point of the fit (the Gauss-Newton step from its x is "
                 "long next to it and would still lower the cost, or xtol stopped it where the fit's Jacobian still "
                 "changes over the step xtol allows), so its x is no fit - start from a point of the solution's "
                 "scale, or lower ftol and xtol")
STALLED_MESSAGE = ("The solve never left `x0`: the cost still falls along a parameter there, but no step it tried "
                   "lowered it (each left the model's domain, where the residuals are not finite, or was too small to "
                   "move the residuals). Start nearer the fit, inside the model's domain and on the data's scale.")
STOPPED_SHORT_MESSAGE = ("The solve stopped short of a stationary point of the fit: the Gauss-Newton step from `x` is "
                         "long next to it and would still lower the cost, or it met `xtol` where the fit's Jacobian "
                         "still changes over the step that `xtol` allows (of full rank, so no parameter is lost). "
                         "Start from a point of the solution's scale, or lower `ftol` and `xtol`.")


@pytest.mark.parametrize("c", [1e10, 1e12, 1e14, 1e16])
def test_a_solve_that_stops_short_says_so_at_record_time_and_at_replay(c):
    """r = (u - c, u - 2 c) from u = 0, every default: the minimiser is 1.5 c. MINPACK's forward-difference Jacobian
    is 0 at u = 0 (its step lost against residuals of 1e10 and more), and its first trust-region step from there
    lowers the cost by about 1e-12 relatively: either way the solve stops far short. The record-time result says so
    (success False, status -3), and so does the replay at the recording's own input (a row of errors()), or each
    reaches the minimiser."""
    plain = v.least_squares(lambda p: [p[0] - c, p[0] - 2.0 * c], [0.0])
    solved = abs(plain["x"][0] - 1.5 * c) <= 1e-7 * 1.5 * c
    stalled = plain["x"] == [0.0]  # a solve that never left its start says so
    assert (plain["success"], plain["status"], plain["message"]) == (
        (True, plain["status"], plain["message"]) if solved
        else (False, -3, STALLED_MESSAGE if stalled else STOPPED_SHORT_MESSAGE))
    f = v.Functions()
    f.start_recording()
    ci = v.idouble(c)
    arg = ci.mark_as_input()
    res = v.least_squares(lambda p: [p[0] - ci, p[0] - 2.0 * ci], [0.0])
    out = res["x"][0].mark_as_output()
    f.stop_recording()
    assert (res["success"], res["status"]) == (plain["success"], plain["status"])
    ws = f.create_workspace("scalar")
    ws.set_val(arg, c)
    ws.forward()
    replayed = ws.val(out)
    replayed = replayed[0] if isinstance(replayed, (list, tuple)) else float(replayed)
    if abs(replayed - 1.5 * c) <= 1e-7 * 1.5 * c:
        assert not ws.is_any_error(0)
        assert res["success"] or abs(res["x"][0].value - 1.5 * c) <= 1e-7 * 1.5 * c
    else:
        assert ws.errors(lane=0) == [("lm", 0, "compute block failed: " + STOPPED_SHORT, True, "")]
        [state] = f.block_states(ws).values()
        assert list(state["status_per_lane"]) == [-3.0]
        assert not res["success"]


# ---- one judgement of a fit, at record time and at replay ----------------------------------------

def _saturation(p, t):
    return p[0] * (1.0 - v.math.exp(-p[1] * t))


def _kowalik(p, t):
    return p[0] * (t * t + t * p[1]) / (t * t + t * p[2] + p[3])


def _decay(p, t):
    return p[0] * v.math.exp(-p[1] * t)


def _meyer(p, t):
    return p[0] * v.math.exp(p[1] / (t + p[2]))


def _lanczos(p, t):
    return p[0] * v.math.exp(-p[1] * t) + p[2] * v.math.exp(-p[3] * t) + p[4] * v.math.exp(-p[5] * t)


BOX_T, BOX_Y = [1, 2, 3, 5, 7, 10], [109, 149, 149, 191, 213, 224]
MISRA_T = [77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0]
MISRA_Y = [10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78]
MGH09_T = [4.0, 2.0, 1.0, 0.5, 0.25, 0.167, 0.125, 0.1, 0.0833, 0.0714, 0.0625]
MGH09_Y = [0.1957, 0.1947, 0.1735, 0.1600, 0.0844, 0.0627, 0.0456, 0.0342, 0.0323, 0.0235, 0.0246]
MGH10_T = [50.0 + 5.0 * k for k in range(16)]
MGH10_Y = [34780.0, 28610.0, 23650.0, 19630.0, 16370.0, 13720.0, 11540.0, 9744.0, 8261.0, 7030.0, 6005.0, 5147.0,
           4427.0, 3820.0, 3307.0, 2872.0]
LANCZOS3_T = [0.05 * k for k in range(24)]
LANCZOS3_Y = [2.5134, 2.0443, 1.6684, 1.3664, 1.1232, 0.9269, 0.7679, 0.6389, 0.5338, 0.4479, 0.3776, 0.3197, 0.2720,
              0.2325, 0.1997, 0.1723, 0.1493, 0.1301, 0.1138, 0.1000, 0.0883, 0.0783, 0.0698, 0.0624]
NS_T = [0.25, 0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0, 15.0, 20.0, 30.0]
DECAY_STEPS = [1e5 * k for k in range(6)]
DECAY_WEIGHTS = [10.0 ** (2 * (k - 2.5)) for k in range(6)]


def _ns_flat(t):
    e = math.exp(-t / 2.0)
    return 0.045 - 0.02 * 2.0 * (1.0 - e) / t


def _line(c, scale):
    return [c + scale * s for s in (1.0, -1.0, 2.0, -2.0)]


# (model f(p, t), the abscissae, the data the tape is recorded on, x0, weights or None, the minimiser or None,
#  what the record-time dict and the replay at the same data may read: "good", "singular" (-2), "short" (-3),
#  "flagged" (either), each with "or solved" where reaching the minimiser is good too)
FITS = {
    # the flat curve the tape is recorded on: b ends at rounding and c moves no residual
    "flat_curve_0.01": (exp_curve, MATURITIES, [0.01] * 7, [0.03, 0.01, 0.5], None, None, "singular", "singular"),
    "flat_curve_0.03": (exp_curve, MATURITIES, [0.03] * 7, [0.03, 0.01, 0.5], None, None, "singular", "singular"),
    # A exp(-k t) from 1000 times its solution: exp(-k t) below the data's rounding
    "decay_far_start": (_decay, list(range(10)), [2.0 * math.exp(-0.3 * t) for t in range(10)], [2000.0, 300.0], None,
                        [2.0, 0.3], "flagged or solved", "flagged or solved"),
    # u - (c + L s_k) from 0: residuals 1e3 times the distance to the minimiser and more
    "line_c1e6_L1e9": (lambda p, t: p[0], [0, 1, 2, 3], _line(1e6, 1e9), [0.0], None, [1e6], "short or solved",
                       "short or solved"),
    "line_c1e4_L1e7": (lambda p, t: p[0], [0, 1, 2, 3], _line(1e4, 1e7), [0.0], None, [1e4], "short or solved",
                       "short or solved"),
    # Nelson-Siegel on yields without a hump: within rounding of b2 = 0, where tau and b2 move the yields
    # together
    "nelson_siegel_no_hump": (nelson_siegel, NS_T, [_ns_flat(t) for t in NS_T], [0.04, -0.01, 0.01, 1.0], None,
                              None, "flagged", "singular"),
    # the exact fit of a weighted decay from 2e12 times its amplitude
    "weighted_decay_far_start": (_decay, DECAY_STEPS, [1e8 * math.exp(-1e-6 * t) for t in DECAY_STEPS],
                                 [2e20, 1.1e-6], DECAY_WEIGHTS, [1e8, 1e-6], "good", "good"),
    # BoxBOD's data from b2 = 100: a stationary point whose b2 column is 6e-42
    "boxbod_from_b2_100": (_saturation, BOX_T, BOX_Y, [100.0, 100.0], None, None, "singular", "singular"),
    "boxbod_from_nist_start_1": (_saturation, BOX_T, BOX_Y, [1.0, 1.0], None, None, "singular", "singular"),
    # NIST StRD reference regressions at their certified values, and a near-flat decay
    "misra1a_certified": (_saturation, MISRA_T, MISRA_Y, [2.3894212918e+02, 5.5015643181e-04], None, None, "good",
                          "good"),
    "mgh09_certified": (_kowalik, MGH09_T, MGH09_Y,
                        [1.9280693458e-01, 1.9128232873e-01, 1.2305650693e-01, 1.3606233068e-01], None, None, "good",
                        "good"),
    # the worse conditioned ones: Meyer's thermistor (MGH10, unit-column condition 2.9e3) and Lanczos3 (1.0e4)
    "mgh10_certified": (_meyer, MGH10_T, MGH10_Y, [5.6096364710e-03, 6.1813463463e+03, 3.4522363462e+02], None, None,
                        "good", "good"),
    "lanczos3_certified": (_lanczos, LANCZOS3_T, LANCZOS3_Y,
                           [8.6816414977e-02, 9.5498101505e-01, 8.4400777463e-01, 2.9515951832e+00, 1.5825685901e+00,
                            4.9863565084e+00], None, None, "good", "good"),
    "lanczos3_from_nist_start_2": (_lanczos, LANCZOS3_T, LANCZOS3_Y, [0.5, 0.7, 3.6, 4.2, 4.0, 6.3], None, None, "good",
                                   "good"),
    "near_flat_1e-10": (exp_curve, MATURITIES, [0.03 + 1e-10 * math.exp(-0.5 * t) for t in MATURITIES],
                        [0.03, 1e-10, 0.5], None, None, "good", "good"),
}
_STATUS = {"singular": {-2}, "short": {-3}, "flagged": {-2, -3}}


@pytest.mark.parametrize("name, rss", [("mgh10_certified", 8.7945855171e+01), ("lanczos3_certified", 1.6117193594e-08)])
def test_the_typed_in_reference_data_meet_their_certified_residual_sum(name, rss):
    """A wrong digit in the data or the certified values shows here, not as a verdict."""
    model, ts, data, x0 = FITS[name][:4]
    r = [model(x0, t) - q for t, q in zip(ts, data)]
    assert math.fsum(e * e for e in r) == pytest.approx(rss, rel=1e-9)


def _reached(x, solution):
    return solution is not None and all(abs(a - b) <= 1e-6 * abs(b) for a, b in zip(x, solution))


def _check(verdict, status, x, solution, where):
    if verdict == "good" or (verdict.endswith("or solved") and _reached(x, solution)):
        assert status > 0, (where, status, x)
    else:
        assert status in _STATUS[verdict.split()[0]], (where, status, x)


CURVED_AT_REVERSE = set()


@pytest.mark.parametrize("name", list(FITS))
def test_a_fit_is_judged_the_same_at_record_time_and_at_replay(name):
    """least_squares records a fit on the data it is given: its dict (success, status) and the replay at the
    same data (a row of errors(), status_per_lane) each read good only at a stationary point of a fit whose
    Jacobian has full rank with room to spare, singular (-2) before stopped short (-3)."""
    model, ts, data, x0, weights, solution, at_record, at_replay = FITS[name]
    ws_ = weights or [1.0] * len(ts)
    f = v.Functions()
    f.start_recording()
    qs = [v.idouble(q) for q in data]
    args = [q.mark_as_input() for q in qs]
    res = v.least_squares(lambda p: [w * (model(p, t) - q) for t, q, w in zip(ts, qs, ws_)], x0)
    out = res["x"][0].mark_as_output()
    f.stop_recording()
    x = [p.value() for p in res["x"]]
    _check(at_record, res["status"], x, solution, "record time")
    assert res["success"] == (res["status"] > 0)
    ws = f.create_workspace("scalar")
    for a, q in zip(args, data):
        ws.set_val(a, q)
    ws.forward()
    [state] = f.block_states(ws).values()
    status = state["status_per_lane"][0]
    _check(at_replay, status, state["solution_per_lane"], solution, "replay")
    assert ws.is_any_error(0) == (status <= 0)
    ws.set_diff(out, 1.0)
    ws.reverse()
    # Every fit here that converged is a strict minimum the reverse measures (MGH09 too, where the residuals'
    # curvature is 0.63 of the Jacobian's): none is flagged at the reverse.
    curved = [row for row in ws.errors() if "so the reverse cannot give the fit's derivative" in row[2]]
    assert bool(curved) == (name in CURVED_AT_REVERSE)
    assert ws.is_any_error(0) == (status <= 0 or name in CURVED_AT_REVERSE)
