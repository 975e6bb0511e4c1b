"""least_squares on fits beside their model's domain edge: a critical-point power law with Tc fitted and its last
datum 1 mK below Tc, an onset a sqrt(t - t0) with its first datum 5e-6 above t0, a log singularity a + b log(c - t)
with its last datum 1e-4 below c, a model that is NaN past b = 1.2 fitted at 1.2 - 1e-7, and sqrt(p - 1) near p = 1.
The residuals and the derivative are finite at the fit, but a central difference step relative to a parameter
crosses the edge: the fit reads as SciPy's lm reads it, with no recording, while recording and at a replay."""
import math

import numpy as np
import pytest

import _vexa_ng as v

scipy_optimize = pytest.importorskip("scipy.optimize")

BELOW = [10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001]
ONSET = [1.0 + 5e-6] + [1.0 + 0.1 * i for i in range(1, 11)]
LOG_T = [5.0 * i for i in range(10)] + [50.0 - 1e-4]


def noise(k):
    return math.sin(7.0 * k + 1.0)


# Each family: (residuals of (p, data, m) with m the math module, data, x0). The data are the inputs a
# recording marks; m is _vexa_ng.math for the engine's doors and numpy for SciPy.
def critical(scatter):
    data = [2.0 * (300.0 - (300.0 - d)) ** 0.35 * (1.0 + scatter * noise(k)) for k, d in enumerate(BELOW)]
    return (lambda p, y, m: [p[0] * m.exp(p[2] * m.log(p[1] - (300.0 - d))) - yk for d, yk in zip(BELOW, y)],
            data, [1.5, 300.5, 0.4])


def onset(scatter):
    data = [3.0 * math.sqrt(t - 1.0) * (1.0 + scatter * noise(k)) for k, t in enumerate(ONSET)]
    return (lambda p, y, m: [p[0] * m.sqrt(t - p[1]) - yk for t, yk in zip(ONSET, y)], data, [2.0, 0.99])


def log_singularity(scatter):
    data = [1.0 + 0.5 * math.log(50.0 - t) + scatter * noise(k) for k, t in enumerate(LOG_T)]
    return (lambda p, y, m: [p[0] + p[1] * m.log(p[2] - t) - yk for t, yk in zip(LOG_T, y)], data, [0.5, 1.0, 50.5])


def nan_past_edge():
    # a exp(-b t) + 0 sqrt(1.2 - b): NaN wherever b > 1.2.
    ts = [0.5 * k for k in range(8)]
    data = [math.exp(-(1.2 - 1e-7) * t) for t in ts]
    return (lambda p, y, m: [p[0] * m.exp(-p[1] * t) + 0.0 * m.sqrt(1.2 - p[1]) - yk for t, yk in zip(ts, y)],
            data, [0.8, 1.0])


def sqrt_near_one(e, scatter):
    ts = [1.0 + k for k in range(6)]
    data = [0.5 + math.sqrt(e) * t + scatter * math.sqrt(e) * math.sin(1.0 + 2.0 * k) for k, t in enumerate(ts)]
    return (lambda p, y, m: [p[0] + m.sqrt(p[1] - 1.0) * t - yk for t, yk in zip(ts, y)], data, [1.0, 1.5])


FAMILIES = {
    "critical exact": critical(0.0),
    "critical noisy 1e-3": critical(1e-3),
    "critical noisy 1e-2": critical(1e-2),
    "onset exact": onset(0.0),
    "onset noisy": onset(1e-3),
    "log exact": log_singularity(0.0),
    "log noisy": log_singularity(1e-3),
    "NaN past b = 1.2": nan_past_edge(),
    "sqrt(p - 1), p - 1 = 1e-6": sqrt_near_one(1e-6, 0.0),
    "sqrt(p - 1), p - 1 = 1e-6, noisy": sqrt_near_one(1e-6, 1e-3),
    "sqrt(p - 1), p - 1 = 1e-8": sqrt_near_one(1e-8, 0.0),
}


def scipy_fit(fun, data, x0):
    with np.errstate(invalid="ignore", divide="ignore"):
        return scipy_optimize.least_squares(lambda p: np.array(fun(p, data, np)), np.array(x0), method="lm")


def close(a, b, rtol=1e-6):
    return all(abs(x - y) <= rtol * max(abs(y), 1e-300) for x, y in zip(a, b))


@pytest.mark.parametrize("name", sorted(FAMILIES))
def test_a_fit_beside_its_edge_reads_as_scipy_reads_it(name):
    fun, data, x0 = FAMILIES[name]
    ref = scipy_fit(fun, data, x0)
    assert ref.success, ref.message
    # The row shows the fault: a central step of eps^1/3 |x_j| at the fit crosses the edge.
    h = np.cbrt(np.finfo(float).eps)
    crossed = False
    for j in range(len(x0)):
        for s in (1.0, -1.0):
            p = list(ref.x)
            p[j] += s * h * abs(p[j])
            crossed = crossed or not all(math.isfinite(r) for r in fun(p, data, v.math))
    assert crossed

    got = v.least_squares(lambda p: fun(p, data, v.math), x0)
    assert got["success"] and got["status"] > 0, got["message"]
    assert close(got["x"], ref.x), (got["x"], list(ref.x))
    assert all(math.isfinite(j) for row in got["jac"] for j in row), got["jac"]


@pytest.mark.parametrize("name", sorted(FAMILIES))
def test_a_fit_beside_its_edge_reads_good_while_recording_and_at_its_replay(name):
    fun, data, x0 = FAMILIES[name]
    plain = v.least_squares(lambda p: fun(p, data, v.math), x0)
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in data]
    args = [y.mark_as_input() for y in ys]
    got = v.least_squares(lambda p: fun(p, ys, v.math), x0)
    outs = [x.mark_as_output() for x in got["x"]]
    f.stop_recording()
    assert got["success"] and got["status"] > 0, got["message"]
    assert (got["status"] > 0) == (plain["status"] > 0)
    assert close([float(x) for x in got["x"]], plain["x"], 1e-6)
    ws = f.create_workspace("scalar")
    for a, y in zip(args, data):
        ws.set_val(a, y)
    ws.forward()
    assert ws.errors() == []
    assert close([ws.val(o) for o in outs], plain["x"], 1e-6)


def test_a_column_with_an_unbounded_slope_reads_not_finite_naming_the_parameter():
    # sqrt(p - 1) t + a - 1 from (p, a) = (1, 1): the residuals are 0 there, and the slope in p is infinite.
    got = v.least_squares(lambda p: [v.math.sqrt(p[0] - 1.0) * (1.0 + k) + p[1] - 1.0 for k in range(4)], [1.0, 1.0])
    assert not got["success"] and got["status"] == -2, got["message"]
    assert "parameter 0" in got["message"], got["message"]
    assert "Data or inputs" not in got["message"], got["message"]


def test_a_stop_on_a_loose_xtol_reads_stopped_short_naming_xtol():
    # Nelson-Siegel on exact yields at xtol 0.1 from a unit tau: the unit-column Jacobian where the solve stops is
    # of full rank by a wide margin; the verdict is stopped short and its text names xtol, with no parameter to
    # remove.
    mats = [0.25, 0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0, 15.0, 20.0, 30.0]
    p = [0.042332597383258119, -0.0014056665438950712, 0.0219536631064048, 1.9607192454457172]

    def ns(t, b, m):
        e = m.exp(-t / b[3])
        g = b[3] * (1.0 - e) / t
        return b[0] + b[1] * g + b[2] * (g - e)

    quotes = [ns(t, p, math) for t in mats]
    got = v.least_squares(lambda b: [ns(t, b, v.math) - q for t, q in zip(mats, quotes)], [0.03, 0.0, 0.0, 1.0],
                          xtol=0.1)
    assert got["status"] == -3 and not got["success"], got["message"]
    assert "`xtol`" in got["message"] and "Remove" not in got["message"], got["message"]


# Exact fits started at their solution 1e-4 to 1e-12 (relative) from the edge: sqrt(u0 - c) t + u1 and
# log(u0 - c) + u1 t, and the mirror forms; SciPy's lm (MINPACK's lmdif) reads converged without moving,
# and so does least_squares with no recording, while recording and at the replay at the recording's data.
EDGE_TS = [0.5 + 0.25 * k for k in range(10)]


def _edge_model(form, side, c, p, t, m):
    a = side * (p[0] - c)
    return m.sqrt(a) * t + p[1] if form == "sqrt" else m.log(a) + p[1] * t


@pytest.mark.parametrize("form", ["sqrt", "log"])
@pytest.mark.parametrize("side", [1.0, -1.0])
@pytest.mark.parametrize("c", [1.0, 1000.0, 0.001, -2.0, 0.0])
def test_an_exact_fit_beside_its_edge_reads_converged_on_every_door(form, side, c):
    for d in (1e-4, 1e-6, 1e-8, 1e-10, 1e-11, 1e-12):
        u0 = c + side * d * (abs(c) if c else 1.0)
        data = [_edge_model(form, side, c, [u0, 0.7], t, math) for t in EDGE_TS]
        with np.errstate(invalid="ignore"):  # lmdif's steps that cross the edge
            ref = scipy_optimize.least_squares(
                lambda p: [_edge_model(form, side, c, p, t, np) - y for t, y in zip(EDGE_TS, data)], [u0, 0.7],
                method="lm")
        assert ref.status > 0 and list(ref.x) == [u0, 0.7], (d, ref.status)
        plain = v.least_squares(lambda p: [_edge_model(form, side, c, p, t, v.math) - y for t, y in zip(EDGE_TS, data)],
                                [u0, 0.7])
        assert plain["success"] and plain["status"] > 0, (d, plain["message"])
        f = v.Functions()
        f.start_recording()
        ys = [v.idouble(y) for y in data]
        args = [y.mark_as_input() for y in ys]
        got = v.least_squares(lambda p: [_edge_model(form, side, c, p, t, v.math) - y for t, y in zip(EDGE_TS, ys)],
                              [u0, 0.7])
        outs = [x.mark_as_output() for x in got["x"]]
        f.stop_recording()
        assert got["success"] and got["status"] > 0, (d, got["message"])
        ws = f.create_workspace("scalar")
        for a, y in zip(args, data):
            ws.set_val(a, y)
        ws.forward()
        assert ws.errors() == [], d


# The same forms on data written by formula, as users write theirs: sqrt(d) t + 1 and log(d) + 0.3 t, d 1e-4 to
# 1e-12 of c (of 1 at c = 0) from the edge, u0 = c +- d the nearest double. The residuals at the fit are the
# rounding of u0 and of the data, not 0: SciPy's lm reads converged, started at the fit and from a warm start (the
# x of a fit from 1.5 d, 1e-4 and 1e-6 from the edge), and so does least_squares with no recording, while
# recording and at the replay; the warm start reads alike on both doors.
def _formula_fit(form, side, c, d):
    data = [math.log(d) + 0.3 * t if form == "log" else math.sqrt(d) * t + 1.0 for t in EDGE_TS]
    return data, [c + side * d, 0.3 if form == "log" else 1.0]


def _doors(form, side, c, data, x0):
    """SciPy's leastsq (lmdif) status, least_squares with no recording, while recording, and the replay's errors."""
    with np.errstate(invalid="ignore", divide="ignore"):
        ier = scipy_optimize.leastsq(lambda p: [_edge_model(form, side, c, p, t, np) - y for t, y in zip(EDGE_TS, data)],
                                     x0, full_output=True)[4]
    plain = v.least_squares(lambda p: [_edge_model(form, side, c, p, t, v.math) - y for t, y in zip(EDGE_TS, data)], x0)
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in data]
    args = [y.mark_as_input() for y in ys]
    got = v.least_squares(lambda p: [_edge_model(form, side, c, p, t, v.math) - y for t, y in zip(EDGE_TS, ys)], x0)
    for x in got["x"]:
        x.mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    for a, y in zip(args, data):
        ws.set_val(a, y)
    ws.forward()
    return ier in (1, 2, 3, 4), plain, got, ws.errors()


@pytest.mark.parametrize("form", ["sqrt", "log"])
@pytest.mark.parametrize("side", [1.0, -1.0])
@pytest.mark.parametrize("c", [1.0, 1000.0, 0.001, -2.0, 0.0])
def test_an_exact_fit_by_formula_beside_its_edge_reads_as_lmdif_on_every_door(form, side, c):
    for p in (4, 6, 8, 10, 12):
        d = 10.0 ** -p * (abs(c) if c else 1.0)
        data, at_fit = _formula_fit(form, side, c, d)
        starts = [("at the fit", at_fit)]
        if p <= 6:
            first = v.least_squares(lambda q: [_edge_model(form, side, c, q, t, v.math) - y
                                               for t, y in zip(EDGE_TS, data)], [c + side * 1.5 * d, at_fit[1] + 0.1])
            assert first["success"], (p, first["message"])
            starts.append(("warm", list(first["x"])))
        for where, x0 in starts:
            ref, plain, got, errors = _doors(form, side, c, data, x0)
            assert ref, (p, where)
            assert plain["success"], (p, where, plain["status"], plain["message"])
            assert got["success"], (p, where, got["status"], got["message"])
            assert errors == [], (p, where, errors)


# a sqrt(t + s) on 20 data with 1e-4 scatter from d0 (1e-15 to 1e-9) above the onset t = 2, started at the
# onset: the solve's steps in s cross the edge and it stops where it started, with a gradient in a of 0.6 of
# the residuals. It never reads converged there: stopped short (-3) with no recording and while recording.
@pytest.mark.parametrize("recording", [False, True])
def test_a_solve_that_never_left_its_start_beside_an_onset_reads_stopped_short(recording):
    stalls = 0
    for e in range(0, 19, 3):
        d0 = 1e-15 * 10 ** (e / 3.0)
        for seed in (0, 4):
            ts = [2.0 + d0 + 0.1 * k for k in range(20)]
            ys = [1.5 * math.sqrt(t - 2.0) + 1e-4 * math.sin(13.0 * k + seed * 3.7 + 1.0) for k, t in enumerate(ts)]
            if recording:
                f = v.Functions()
                f.start_recording()
                data = [v.idouble(y) for y in ys]
                for y in data:
                    y.mark_as_input()
            else:
                data = ys
            try:
                got = v.least_squares(lambda p: [p[0] * v.math.sqrt(t + p[1]) - y for t, y in zip(ts, data)],
                                      [1.5, -2.0])
            finally:
                if recording:
                    f.stop_recording()
            if [float(x) for x in got["x"]] == [1.5, -2.0]:
                stalls += 1
                assert got["status"] == -3 and not got["success"], (d0, seed, got["status"], got["message"])
    assert stalls > 3


# log(u0 - 1) + u1 t on exact data whose minimiser is 1e-10 from the edge, tolerances 1e-10: from starts
# above the edge the solves stop on their xtol within 1e-9 of the fit, where the slope in u0 (1e10) leaves
# residuals of 1e-3 to 1 (every one alike: along u0's column). Those stops are no fit: they read stopped
# short, with no recording and while recording; a stop that reads good has the fit's residuals.
@pytest.mark.parametrize("recording", [False, True])
def test_an_xtol_stop_beside_a_log_edge_with_residuals_far_from_the_fit_reads_stopped_short(recording):
    ts = [0.5 + 0.25 * k for k in range(10)]
    data = [math.log(1e-10) + 0.7 * t for t in ts]
    short = 0
    for x0 in ([1.5, 0.0], [1.5, 1.0], [2.0, 0.5], [1.1, 0.0], [1.01, 0.5], [3.0, 2.0], [10.0, 0.5]):
        if recording:
            f = v.Functions()
            f.start_recording()
            ys = [v.idouble(y) for y in data]
            for y in ys:
                y.mark_as_input()
        else:
            ys = data
        try:
            got = v.least_squares(lambda p: [v.math.log(p[0] - 1.0) + p[1] * t - y for t, y in zip(ts, ys)], x0,
                                  ftol=1e-10, xtol=1e-10, gtol=1e-10)
        finally:
            if recording:
                f.stop_recording()
        far = max(abs(float(r)) for r in got["fun"]) > 1e-3
        if far:
            short += 1
            assert got["status"] == -3 and not got["success"], (x0, got["status"], got["message"])
        else:
            assert got["success"], (x0, got["status"], got["message"])
    assert short > 3
