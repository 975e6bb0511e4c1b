"""The reverse through a least_squares fit hands out its Gauss-Newton derivative only where that estimates the
fit's own: a lane whose residuals' curvature outweighs its Jacobian (rho >= 1/2) is flagged at the reverse, in
errors(), is_any_error() and evaluate_core; elsewhere the derivative stays the Gauss-Newton one. Oracles: central
differences of SciPy re-fits at tolerances of 1e-15, numpy's least-squares solve of J^T y = e_tau on the analytic
Jacobian, and rho from the analytic second derivatives."""
import math

import pytest

import _vexa_ng as v

np = pytest.importorskip("numpy")
optimize = pytest.importorskip("scipy.optimize")

T = np.array([0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 20, 30.0])
FLAT, HUMP, START = [0.04, -0.02, 0.0, 2.0], [0.04, -0.02, 0.03, 2.0], [0.03, -0.01, 0.01, 1.0]
CURVATURE = "the residuals' curvature outweighs the Jacobian along x["


def ns(b, t=T):
    u = t / b[3]
    e = np.exp(-u)
    f1 = (1 - e) / u
    return b[0] + b[1] * f1 + b[2] * (f1 - e)


def ns_jacobian(b, t=T):
    u = t / b[3]
    e = np.exp(-u)
    f1 = (1 - e) / u
    df1 = (e * (u + 1) - 1) / u ** 2
    return np.stack([np.ones_like(t), f1, f1 - e, (b[1] * df1 + b[2] * (df1 + e)) * (-t / b[3] ** 2)], axis=1)


def ns_residuals(qs):
    def fun(b):
        out = []
        for t, q in zip(T, qs):
            e = v.math.exp(-t / b[3])
            f1 = (1.0 - e) / (t / b[3])
            out.append(b[0] + b[1] * f1 + b[2] * (f1 - e) - q)
        return out
    return fun


def quotes(curve, seed):
    noise = 0.0 if seed is None else 1e-4 * np.random.default_rng(seed).standard_normal(len(T))
    return ns(np.array(curve)) + noise


def record_ns():
    """Recorded on a humped curve with noise, as a user calibrates once; replays start from its fit."""
    f = v.Functions()
    f.start_recording()
    qs = [v.idouble(float(y)) for y in quotes(HUMP, 1)]
    args = [q.mark_as_input() for q in qs]
    res = v.least_squares(ns_residuals(qs), START)
    outs = [x.mark_as_output() for x in res["x"]]
    f.stop_recording()
    return f, args, outs


@pytest.fixture(scope="module")
def ns_tape():
    return record_ns()


def refit_dtau_dq(q, x, k=8, h=1e-6):
    def tau(qs):
        return optimize.least_squares(lambda b: ns(b) - qs, x, method="lm", ftol=1e-15, xtol=1e-15, gtol=1e-15,
                                      max_nfev=20000).x[3]
    up, down = q.copy(), q.copy()
    up[k] += h
    down[k] -= h
    return (tau(up) - tau(down)) / (2 * h)


def replay_tau(tape, q):
    """A scalar replay at the quotes, tau seeded: x, the errors after the forward and the reverse, d tau / d q."""
    f, args, outs = tape
    ws = f.create_workspace("scalar")
    for a, y in zip(args, q):
        ws.set_val(a, float(y))
    ws.forward()
    x = np.array([ws.val(o) for o in outs])
    forward_errors = ws.errors()
    ws.set_diff(outs[3], 1.0)
    ws.reverse()
    return x, forward_errors, ws.errors(), np.array([ws.diff(a) for a in args]), ws


CASES = [("flat", FLAT, s) for s in range(1, 9)] + [("hump", HUMP, s) for s in range(1, 4)]


@pytest.mark.parametrize("shape, curve, seed", CASES)
def test_each_lane_is_flagged_at_the_reverse_or_its_derivative_is_within_twice_the_refits(ns_tape, shape, curve,
                                                                                        seed):
    q = quotes(curve, seed)
    x, forward_errors, reverse_errors, dq, ws = replay_tau(ns_tape, q)
    flagged = bool(forward_errors) or any(CURVATURE in row[2] for row in reverse_errors)
    if shape == "hump":
        assert not flagged and reverse_errors == [], reverse_errors
    if flagged:
        assert ws.is_any_error() and ws.is_any_error(lane=0)
        return
    assert reverse_errors == []
    want = refit_dtau_dq(q, x)
    assert 0.5 <= dq[8] / want <= 2.0, (dq[8], want, x)


def test_a_flagged_lane_reads_so_in_errors_is_any_error_and_evaluate_core_and_the_others_keep_theirs(ns_tape):
    # Noise seed 2 on the curve without a hump: the fit stops with b2 at -4e-7, where the Gauss-Newton
    # d tau / d q8 is -2.8e6 and re-fits give about -90 to -290 (rho about 4e7).
    f, args, outs = ns_tape
    lanes = [quotes(FLAT, 2), quotes(HUMP, 1), quotes(HUMP, None), quotes(FLAT, 2)]
    ws = f.create_workspace("avx2")
    for k, a in enumerate(args):
        ws.set_val(a, [float(q[k]) for q in lanes])
    ws.forward()
    assert ws.errors() == []
    ws.set_diff(outs[3], 1.0)
    ws.reverse()
    assert [ws.is_any_error(lane=j) for j in range(4)] == [True, False, False, True]
    [(name, line, text, failed, _)] = ws.errors(lane=0)
    assert failed and text.startswith("compute block failed: least_squares: " + CURVATURE), text
    assert "tie or fix the parameter the data barely pin, or differentiate re-fits" in text
    assert ws.errors(lane=1) == ws.errors(lane=2) == []
    # the unflagged lanes hold what a replay of their own gives
    for j in (1, 2):
        _, _, _, dq, _ = replay_tau(ns_tape, lanes[j])
        assert [ws.diff(a)[j] for a in args] == dq.tolist()
    with pytest.raises(v.ComputeBlockError) as info:
        v.evaluate_core(f, {outs[3]: args}, {a: [float(q[k]) for q in lanes] for k, a in enumerate(args)}, 1, "avx2")
    assert np.flatnonzero(info.value.failed).tolist() == [0, 3]


@pytest.mark.parametrize("curve", [HUMP, [0.05, -0.03, -0.02, 1.5], FLAT])
def test_an_exact_fit_is_never_flagged_and_keeps_the_gauss_newton_derivative(ns_tape, curve):
    q = quotes(curve, None)
    x, forward_errors, reverse_errors, dq, _ = replay_tau(ns_tape, q)
    if forward_errors:  # the exact flat curve: b2's column may read singular, flagged by the forward
        assert curve is FLAT
        return
    assert reverse_errors == []
    want = np.linalg.lstsq(ns_jacobian(x).T, np.eye(4)[3], rcond=None)[0]
    assert np.allclose(dq, want, rtol=1e-9, atol=1e-9 * np.abs(want).max())


def saturation(b, t):
    return b[0] * (1.0 - v.math.exp(-b[1] * t))


MISRA_T = [77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0]
MISRA_Y = [10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78]
BOX_T, BOX_Y = [1, 2, 3, 5, 7, 10], [109, 149, 149, 191, 213, 224]
NIST = {"Misra1a": (MISRA_T, MISRA_Y, [2.3894212918e+02, 5.5015643181e-04], 0.00285),
        "BoxBOD": (BOX_T, BOX_Y, [2.1380940889e+02, 5.4723748542e-01], 0.213)}


def saturation_rho(t, y, b):
    """rho = ||R^-T S~ R^-1||_2 on unit columns, from the analytic S of b1 (1 - exp(-b2 t)) - y."""
    t, y = np.array(t, float), np.array(y, float)
    e = np.exp(-b[1] * t)
    r = b[0] * (1 - e) - y
    J = np.stack([1 - e, b[0] * t * e], axis=1)
    S = np.array([[0.0, np.sum(r * t * e)], [np.sum(r * t * e), np.sum(-r * b[0] * t * t * e)]])
    d = np.linalg.norm(J, axis=0)
    R = np.linalg.qr(J / d)[1]
    Ri = np.linalg.inv(R)
    return np.abs(np.linalg.eigvalsh(Ri.T @ (S / np.outer(d, d)) @ Ri)).max()


@pytest.mark.parametrize("name", sorted(NIST))
def test_nist_fits_as_they_are_read_unflagged_with_a_small_rho(name):
    t, y, certified, rho = NIST[name]
    assert saturation_rho(t, y, certified) == pytest.approx(rho, rel=0.01)
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(float(d)) for d in y]
    args = [d.mark_as_input() for d in ys]
    res = v.least_squares(lambda b: [saturation(b, tk) - d for tk, d in zip(t, ys)], certified, ftol=1e-12,
                          xtol=1e-12, gtol=1e-12)
    outs = [x.mark_as_output() for x in res["x"]]
    f.stop_recording()
    ws = f.create_workspace("scalar")
    for a, d in zip(args, y):
        ws.set_val(a, float(d))
    ws.forward()
    ws.set_diff(outs[1], 1.0)
    ws.reverse()
    assert ws.errors() == [] and not ws.is_any_error()
    assert all(math.isfinite(ws.diff(a)) for a in args)
