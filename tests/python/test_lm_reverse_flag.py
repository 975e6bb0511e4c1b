"""The LM reverse flags a lane by the error its derivative actually has. Svensson curves (six unknowns) fitted at the
default tolerances and at 1e-14 to a flat curve plus 1 bp of noise, on lanes whose J^T J + S has a unit-diagonal
condition up to 1e13 (at 1e9-1e10 the two humps' decays nearly equal, their coefficients cancelling): an unflagged
lane is within 1e-4 of the exact derivative (mpmath at 50 digits: J (J^T J + S)^-1 e_b3 from the model's exact
derivatives, at the lane's own x or at the fit polished by Newton's method on the gradient), and the lanes named
below, within 1e-5 of it, are not flagged. A fit whose residuals and Jacobian are near 1e-154 hands out the finite
derivative of the model written out (a linear fit of exp(u0) and a)."""
import math

import pytest

import _vexa_ng as v

np = pytest.importorskip("numpy")
mp = pytest.importorskip("mpmath")

T = np.array([0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 20, 30.0])
START = [0.03, -0.01, 0.01, 0.01, 1.0, 5.0]


def svensson(b, t):
    e1, e2 = v.math.exp(-t / b[4]), v.math.exp(-t / b[5])
    f1, f2 = (1.0 - e1) / (t / b[4]), (1.0 - e2) / (t / b[5])
    return b[0] + b[1] * f1 + b[2] * (f1 - e1) + b[3] * (f2 - e2)


def record(tol):
    f = v.Functions()
    f.start_recording()
    qs = [v.idouble(float(c)) for c in 0.04 + 0.001 * np.exp(-T / 3)]
    args = [q.mark_as_input() for q in qs]
    tols = {} if tol is None else dict(ftol=tol, xtol=tol, gtol=tol / 10, max_nfev=20000)
    res = v.least_squares(lambda b: [svensson(b, t) - q for t, q in zip(T, qs)], START, **tols)
    outs = [x.mark_as_output() for x in res["x"]]
    f.stop_recording()
    return f, args, outs


@pytest.fixture(scope="module")
def tapes():
    return {tol: record(tol) for tol in (None, 1e-14)}


def terms(b, q):
    """J, J^T J + S and J^T r at b (mpmath numbers), from the model's exact derivatives."""
    def level(tau, t):
        return (1 - mp.exp(-t / tau)) * tau / t

    def hump(tau, t):
        return level(tau, t) - mp.exp(-t / tau)
    J, S, r = mp.matrix(len(T), 6), mp.matrix(6, 6), mp.matrix(len(T), 1)
    for k, t in enumerate(T):
        t = mp.mpf(float(t))
        d = [[mp.diff(lambda s: g(s, t), b[i], n) for n in range(3)] for g, i in ((level, 4), (hump, 4), (hump, 5))]
        r[k] = b[0] + b[1] * d[0][0] + b[2] * d[1][0] + b[3] * d[2][0] - mp.mpf(float(q[k]))
        for i, c in enumerate([1, d[0][0], d[1][0], d[2][0], b[1] * d[0][1] + b[2] * d[1][1], b[3] * d[2][1]]):
            J[k, i] = c
        S[4, 4] += r[k] * (b[1] * d[0][2] + b[2] * d[1][2])
        S[5, 5] += r[k] * b[3] * d[2][2]
        for i, j, c in ((1, 4, d[0][1]), (2, 4, d[1][1]), (3, 5, d[2][1])):
            S[i, j] += r[k] * c
            S[j, i] += r[k] * c
    return J, J.T * J + S, J.T * r


def exact_db3_dq(x, q, polish):
    """J (J^T J + S)^-1 e_b3 at 50 digits, S = sum_k r_k d^2 r_k / dx^2: at x, or (polish) at the minimiser Newton's
    method on the gradient reaches from x."""
    with mp.workdps(50):
        b = mp.matrix([mp.mpf(float(c)) for c in x])
        for _ in range(8 if polish else 0):
            _, h, g = terms(b, q)
            b -= mp.lu_solve(h, g)
        J, h, _ = terms(b, q)
        e = mp.matrix(6, 1)
        e[3] = 1
        return np.array([float(c) for c in J * mp.lu_solve(h, e)])


# (tolerances, level, noise seed, whether the lane must read unflagged). The reference is the derivative at the
# minimiser polished from the lane's x where the fit ran to 1e-14 and the condition pins its x (below 1e8), else at
# the lane's own x (the reverse's point: where the fit stopped). Seeds 1 and 4 (1e-14) were flagged before with
# J^T J + S positive definite; 9 and 29 have the two decays within 6 % and 2 %, their hump coefficients of 5e-2
# cancelling; 10 at 1e-14 conditions of 1e13.
LANES = [(None, 0.04, 1, True), (None, 0.04, 2, True), (None, 0.04, 9, True), (None, 0.04, 16, True),
         (None, 0.04, 25, False), (None, 0.04, 29, False), (None, 0.02, 33, False), (None, 0.02, 34, True),
         (None, 0.06, 8, False), (None, 0.06, 32, False), (1e-14, 0.04, 4, True), (1e-14, 0.04, 19, False),
         (1e-14, 0.02, 10, True), (1e-14, 0.06, 10, True)]
POLISHED = {(0.04, 4), (0.04, 19)}


@pytest.mark.parametrize("tol, level, seed, good", LANES)
def test_a_lane_is_flagged_only_where_its_derivative_is_off(tapes, tol, level, seed, good):
    f, args, outs = tapes[tol]
    q = level + 1e-4 * np.random.default_rng(seed).standard_normal(len(T))
    ws = f.create_workspace("scalar")
    for a, c in zip(args, q):
        ws.set_val(a, float(c))
    ws.forward()
    assert ws.errors() == []
    x = np.array([ws.val(o) for o in outs])
    ws.set_diff(outs[3], 1.0)
    ws.reverse()
    got = np.array([ws.diff(a) for a in args])
    flagged = [row[2] for row in ws.errors()]
    assert all("J^T J + S is too nearly singular" in t for t in flagged), flagged
    if good:
        assert flagged == []
    if not flagged:
        want = exact_db3_dq(x, q, polish=tol is not None and (level, seed) in POLISHED)
        assert np.abs(got - want).max() <= (1e-5 if good else 1e-4) * np.abs(want).max(), (got, want, x)


@pytest.mark.parametrize("scale", [1e-150, 1e-153, 1e-154])
def test_a_fit_near_underflow_hands_out_the_finite_derivative(scale):
    # exp(u0) - a t_k to data of size `scale` with 5 % of curvature left: exp(u0) and a are the linear least-squares
    # fit, so d u0 / d y = (d c / d y) / c, c the intercept.
    t = np.arange(5.0)
    y = scale * (2.0 + 0.5 * t + 0.1 * np.sin(3 * t))
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(float(c)) for c in y]
    args = [c.mark_as_input() for c in ys]
    res = v.least_squares(lambda p: [v.math.exp(p[0]) - p[1] * tk - yk for tk, yk in zip(t, ys)],
                          [math.log(2 * scale), -0.5 * scale])
    out = res["x"][0].mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    for a, c in zip(args, y):
        ws.set_val(a, float(c))
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert ws.errors() == [] and not ws.is_any_error()
    got = np.array([ws.diff(a) for a in args])
    design = np.stack([np.ones_like(t), -t], axis=1)
    dc_dy = np.linalg.pinv(design)[0]
    c = np.linalg.lstsq(design, y / scale, rcond=None)[0][0] * scale
    want = dc_dy / c
    assert np.all(np.isfinite(got))
    assert np.allclose(got, want, rtol=1e-9, atol=1e-9 * np.abs(want).max()), (got, want)
