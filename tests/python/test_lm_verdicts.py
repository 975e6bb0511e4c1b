"""least_squares' verdict where the differences resolve the Jacobian: the tape-free solve (no recording open)
reads as the block reads at the same data, and a replay of a recording flags what the tape-free solve flags."""
import math

import numpy as np
import pytest

import _vexa_ng as v


def small_unit_line(p):
    """1000 (1e-8 v0 + 1e-8 v1 (1 + 1e-3 t) - 4 (1 + t)), t = 1, 2, 3: zero residual at (-3.996e11, 4e11)."""
    return [1000.0 * (1e-8 * p[0] + 1e-8 * p[1] * (1.0 + 1e-3 * t) - 4.0 * (1.0 + t)) for t in (1.0, 2.0, 3.0)]


def test_the_small_unit_line_is_flagged_or_solved():
    # The solve once read success at (1.2e9, 0) with ||r|| = 5657: its difference steps at v1 = 0 were
    # below the residuals' rounding.
    got = v.least_squares(small_unit_line, [1e8, 0.0], ftol=1e-12, xtol=1e-12, gtol=1e-12)
    solved = all(abs(x - s) <= 1e-6 * abs(s) for x, s in zip(got["x"], [-3.996e11, 4e11]))
    assert got["success"] == solved, (got["x"], got["status"], got["message"])
    if not solved:
        assert got["status"] in (-2, -3)


@pytest.mark.parametrize("u0", [1e-6, 0.05, -0.3, 2.0])
def test_a_level_near_zero_reads_good(u0):
    # [u - 1, u + 1]: the solve stops within 3e-9 of the minimiser 0, where steps relative to |u| are
    # below the residuals' rounding; it once read -3 there.
    got = v.least_squares(lambda p: [p[0] - 1.0, p[0] + 1.0], [u0])
    assert got["success"] and got["status"] > 0, got["message"]
    assert abs(got["x"][0]) < 1e-7


# Cubics in moderate units with noise of about 0.01 whose best one-column cost reduction at the solution
# is a few ulps of the cost: at tolerances of 1e-15 they once read -3.
CUBICS = [([-0.013302525254366149, -0.28498675993140976, 0.84575606543273385, 0.03285103136752307],
           [-0.0036, 0.0075, 0.0046, -0.0086, 0.0014, -0.0029, -0.0052, 0.0102, 0.0078]),
          ([1.6762530186196622, -1.6195059624224379, -0.046278765775265462, 0.17406139776182572],
           [-0.0042, 0.0066, -0.012, 0.0023, 0.0118, 0.0001, -0.0018, 0.0035, 0.0087])]
TS = [0.5 * k - 2.0 for k in range(9)]


def cubic_data(p, noise):
    return [p[0] + p[1] * t + p[2] * t * t + p[3] * t * t * t + e for t, e in zip(TS, noise)]


def cubic_residuals(data):
    return lambda q: [1.0 * q[0] + t * q[1] + (t * t) * q[2] + (t * t * t) * q[3] - y for t, y in zip(TS, data)]


TIGHT = {"ftol": 1e-15, "xtol": 1e-15, "gtol": 1e-15, "max_nfev": 800}


def record_fit(residuals_of, data, x0, options):
    """A recording of least_squares on data marked as inputs; the tape, the inputs' handles and the x handles."""
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in data]
    args = [y.mark_as_input() for y in ys]
    res = v.least_squares(residuals_of(ys), x0, **options)
    outs = [x.mark_as_output() for x in res["x"]]
    f.stop_recording()
    return f, args, outs


def replay(f, args, outs, data, seed=None):
    """A scalar replay at the data: x, the errors of the forward and, with a seed index, of the reverse and
    the data's adjoints."""
    ws = f.create_workspace("scalar")
    for a, y in zip(args, data):
        ws.set_val(a, y)
    ws.forward()
    x = [ws.val(o) for o in outs]
    forward_errors = ws.errors()
    if seed is None:
        return x, forward_errors
    ws.set_diff(outs[seed], 1.0)
    ws.reverse()
    return x, forward_errors, ws.errors(), [ws.diff(a) for a in args]


@pytest.mark.parametrize("p, noise", CUBICS)
def test_a_sound_linear_fit_at_tolerances_of_1e_15_reads_good(p, noise):
    data = cubic_data(p, noise)
    got = v.least_squares(cubic_residuals(data), [1.0] * 4, **TIGHT)
    assert got["success"], got["message"]
    f, args, outs = record_fit(cubic_residuals, data, [1.0] * 4, TIGHT)
    x, errors = replay(f, args, outs, data)
    assert errors == []
    assert all(abs(a - b) <= 1e-9 * max(1.0, abs(b)) for a, b in zip(x, got["x"]))


def parallel_residuals(data, d=7.0e-10, s=(1.0, -1.0, 2.0, -2.0, 0.5, -0.5)):
    """Columns (1, 1 + d s_k): unit-column condition 2.2e9, above the 1e-8 line."""
    return lambda q: [q[0] + q[1] * (1.0 + d * sk) - y for sk, y in zip(s, data)]


@pytest.mark.parametrize("scatter", [1e6, 1e9])
@pytest.mark.parametrize("x0", [[1.0, 1.0], [-3e5, 2e4], [1e9, -1e9]])
def test_nearly_parallel_columns_never_read_good(scatter, x0):
    data = [5.0 + scatter * e for e in (0.3, -0.7, 0.2, 0.9, -0.4, -0.3)]
    got = v.least_squares(parallel_residuals(data), x0)
    assert not got["success"] and got["status"] == -2, got["message"]
    f, args, outs = record_fit(parallel_residuals, data, x0, {})
    _, errors = replay(f, args, outs, data)
    assert errors != []


@pytest.mark.parametrize("m", [3, 5])
def test_exp_fitted_to_zeros_never_reads_good_nor_passes_a_nan_adjoint(m):
    # exp(u) on data that are all 0 has no minimiser: from u = -20 a lane runs until exp(u) is subnormal.
    # On five zeros the replay once stopped at u = -744.17, read good, and its reverse gave NaN adjoints.
    data = [0.0] * m
    got = v.least_squares(lambda q: [v.math.exp(q[0]) - y for y in data], [-20.0], max_nfev=5000)
    assert not got["success"]
    f, args, outs = record_fit(lambda ys: (lambda q: [v.math.exp(q[0]) - y for y in ys]), data, [-20.0],
                               {"max_nfev": 5000})
    x, forward_errors, reverse_errors, adjoints = replay(f, args, outs, data, seed=0)
    assert forward_errors != [] and reverse_errors != [], x
    assert all(math.isfinite(a) for a in adjoints) or reverse_errors != []


# Powers of 2 in the residuals' size and the unknowns' units leave a fit the same in binary: the verdict
# (status) never changes with them.
FITS = {
    "level": (lambda p: [p[0] - 1.0, p[0] + 1.0], [0.05]),
    "small-unit line": (small_unit_line, [1e8, 1.0]),
    "decay": (lambda p: [p[0] * math.exp(-p[1] * t) + 0.1 - y for t, y in
                         zip([0.0, 0.5, 1.0, 2.0, 3.0, 5.0], [2.1, 1.62, 1.26, 0.78, 0.52, 0.29])], [1.0, 1.0]),
    "cubic": (cubic_residuals(cubic_data(*CUBICS[0])), [1.0, 1.0, 1.0, 1.0]),
}


@pytest.mark.parametrize("name", sorted(FITS))
@pytest.mark.parametrize("res_exp, unit_exp", [(0, 0), (-30, 0), (17, 0), (0, 9), (-11, -11), (23, -5)])
def test_powers_of_two_never_change_a_verdict(name, res_exp, unit_exp):
    fun, x0 = FITS[name]
    opts = {"ftol": 1e-12, "xtol": 1e-12, "gtol": 1e-12, "max_nfev": 2000}
    base = v.least_squares(fun, x0, **opts)
    w, s = math.ldexp(1.0, res_exp), math.ldexp(1.0, unit_exp)
    scaled = v.least_squares(lambda p: [w * r for r in fun([pi * s for pi in p])], [xi / s for xi in x0], **opts)
    assert (scaled["status"], scaled["success"]) == (base["status"], base["success"])
    assert all(a * s == b for a, b in zip(scaled["x"], base["x"]))


# An exact decay in rescaled units, s (u0 exp(-u1 t / T) + u2) on data 1.3 s exp(-0.7 t / T) written by formula,
# started at the fit (u2 = 0 there): the residuals are the data's rounding (a norm of 1e-24 at s = 1e-8), the
# unit-column Jacobian's condition is 4.5. SciPy's lm reads converged there, and so does least_squares, with no
# recording and while recording; the residuals' rounding comes from every term of the fit, u2's at 0 included.
@pytest.mark.parametrize("s", [1e-8, 1e-3, 1.0, 1e5])
def test_an_exact_decay_in_rescaled_units_started_at_its_fit_reads_good(s):
    scipy_optimize = pytest.importorskip("scipy.optimize")
    for T in (1e-3, 1.0, 1e3):
        ts = [0.4 * k * T for k in range(10)]
        data = [1.3 * s * math.exp(-0.7 / T * t) for t in ts]

        def fun(ys, m):
            return lambda p: [s * (p[0] * m.exp(-p[1] * (t / T)) + p[2]) - y for t, y in zip(ts, ys)]

        ier = scipy_optimize.leastsq(fun(data, np), [1.3, 0.7, 0.0], full_output=True)[4]
        assert ier in (1, 2, 3, 4), (T, ier)
        plain = v.least_squares(fun(data, v.math), [1.3, 0.7, 0.0])
        assert plain["success"], (T, plain["status"], plain["message"])
        f = v.Functions()
        f.start_recording()
        ys = [v.idouble(y) for y in data]
        for y in ys:
            y.mark_as_input()
        got = v.least_squares(fun(ys, v.math), [1.3, 0.7, 0.0])
        f.stop_recording()
        assert got["success"], (T, got["status"], got["message"])
