"""The reverse through a least_squares fit hands out the fit's own derivative: where the fit leaves residuals, the
residuals' curvature and every input's cross term (data, abscissae, weights) are taken from the tape; an exact fit
keeps the Gauss-Newton derivative. Oracles: central differences of re-fits (SciPy's lm with the analytic Jacobian
at tolerances of 1e-15, polished by Newton on the gradient), numpy's least-squares solve of J^T y = e_tau on the
analytic Jacobian. (A lane the reverse flags, a stationary point that is no minimum, is tested on the C block: the
Python solve leaves such a point.)"""
import math

import pytest

import _vexa_ng as v

np = pytest.importorskip("numpy")
optimize = pytest.importorskip("scipy.optimize")

T = np.array([0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 20, 30.0])
FLAT, HUMP, START = [0.04, -0.02, 0.0, 2.0], [0.04, -0.02, 0.03, 2.0], [0.03, -0.01, 0.01, 1.0]
FLAGGED = "so the reverse cannot give the fit's derivative"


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
    """Recorded on a humped curve with noise, as a user calibrates once; replays start from its fit. The fits run to
    tolerances of 1e-14, so that each stops at its minimiser to rounding (at the default 1e-8 a fit stops short of it
    by up to 1e-4 of the derivative there, a curve without a hump by 1e-3)."""
    f = v.Functions()
    f.start_recording()
    qs = [v.idouble(float(y)) for y in quotes(HUMP, 1)]
    args = [q.mark_as_input() for q in qs]
    res = v.least_squares(ns_residuals(qs), START, ftol=1e-14, xtol=1e-14, gtol=1e-15, max_nfev=4000)
    outs = [x.mark_as_output() for x in res["x"]]
    f.stop_recording()
    return f, args, outs


@pytest.fixture(scope="module")
def ns_tape():
    return record_ns()


def refit(fun, jac, x):
    """SciPy's fit from x, then Newton on the cost's gradient J^T r = 0 (its Jacobian from central differences of
    the gradient) while the step falls: the minimiser to the rounding of the gradient."""
    x = optimize.least_squares(fun, x, jac=jac, method="lm", ftol=1e-15, xtol=1e-15, gtol=1e-15, max_nfev=20000).x

    def grad(p):
        return jac(p).T @ fun(p)
    last = math.inf
    for _ in range(20):
        g = grad(x)
        s = 1e-6 * np.maximum(np.abs(x), 1e-6)
        h = np.stack([(grad(x + si * e) - grad(x - si * e)) / (2 * si) for si, e in zip(s, np.eye(len(x)))], axis=1)
        dx = np.linalg.solve(h, -g)
        size = np.sum(np.abs(dx) / np.maximum(np.abs(x), 1e-6))
        if not size < last:
            break
        x, last = x + dx, size
    return x


def refit_dtau_dq(q, x, k=8, h=1e-6):
    """Central differences of re-fits at h and h / 2, extrapolated (a flat curve's tau turns fast enough in q
    that one difference at 1e-6 is 5e-5 off)."""
    def tau(qs):
        return refit(lambda b: ns(b) - qs, ns_jacobian, x)[3]

    def central(s):
        up, down = q.copy(), q.copy()
        up[k] += s
        down[k] -= s
        return (tau(up) - tau(down)) / (2 * s)
    return (4 * central(h / 2) - central(h)) / 3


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
def test_each_lane_is_flagged_or_gives_the_refits_derivative(ns_tape, shape, curve, seed):
    q = quotes(curve, seed)
    x, forward_errors, reverse_errors, dq, ws = replay_tau(ns_tape, q)
    flagged = bool(forward_errors) or any(FLAGGED in row[2] for row in reverse_errors)
    if shape == "hump":
        assert not flagged and reverse_errors == [], reverse_errors
    if flagged:
        assert ws.is_any_error() and ws.is_any_error(lane=0)
        return
    assert reverse_errors == []
    want = refit_dtau_dq(q, x)
    # An unflagged lane is within 1e-5 of the derivative at its own x; a flat curve's fit stops where its
    # ill-conditioned derivative differs from the re-fits' by a few 1e-6.
    assert dq[8] == pytest.approx(want, rel=1e-6 if shape == "hump" else 1e-5), (dq[8], want, x)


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


# Everyday models with 1-5 % noise: model(p, t) on numbers and on recorded values, its Jacobian in p, the truth,
# the abscissae, the relative noise and whether the residuals are weighted.
def _mm(p, t, m=np):
    return p[0] * t / (p[1] + t)


def _mm_jac(p, t):
    return np.stack([t / (p[1] + t), -p[0] * t / (p[1] + t) ** 2], axis=1)


def _decay(p, t, m=np):
    return p[0] * m.exp(-p[1] * t)


def _decay_jac(p, t):
    e = np.exp(-p[1] * t)
    return np.stack([e, -p[0] * t * e], axis=1)


def _arrhenius(p, t, m=np):
    return m.exp(p[0] - p[1] / t)


def _arrhenius_jac(p, t):
    e = np.exp(p[0] - p[1] / t)
    return np.stack([e, -e / t], axis=1)


def _dose(p, t, m=np):
    # 4-parameter log-logistic: bottom + (top - bottom) / (1 + (t / ec50)^h), (t / ec50)^h = exp(h log(t / ec50))
    return p[0] + (p[1] - p[0]) / (1.0 + m.exp(p[3] * m.log(t / p[2])))


def _dose_jac(p, t):
    z = np.exp(p[3] * np.log(t / p[2]))
    d = 1.0 + z
    return np.stack([1.0 - 1.0 / d, 1.0 / d, (p[1] - p[0]) * z * p[3] / p[2] / d ** 2,
                     -(p[1] - p[0]) * z * np.log(t / p[2]) / d ** 2], axis=1)


def _line(p, t, m=np):
    return p[0] + p[1] * t


def _line_jac(p, t):
    return np.stack([np.ones_like(t), t], axis=1)


MODELS = {
    "michaelis_menten": (_mm, _mm_jac, [2.5, 1.8], np.array([0.1, 0.2, 0.3, 0.5, 0.7, 1, 1.5, 2, 3, 5, 7, 10, 15, 20,
                                                             30.0]), 0.05, False),
    "decay": (_decay, _decay_jac, [3.0, 0.4], np.array([0, 0.5, 1, 1.5, 2, 3, 4, 5, 6, 8.0]), 0.02, False),
    "arrhenius": (_arrhenius, _arrhenius_jac, [20.0, 6000.0], np.linspace(280.0, 390.0, 12), 0.05, False),
    "dose_response": (_dose, _dose_jac, [5.0, 95.0, 3.0, 1.2], np.array([0.03, 0.1, 0.3, 0.6, 1, 2, 3, 5, 10, 30, 100,
                                                                        300.0]), 0.03, False),
    "weighted_line": (_line, _line_jac, [1.0, 0.5], np.arange(10.0), 0.03, True),
}


class _VMath:
    exp = staticmethod(v.math.exp)
    log = staticmethod(v.math.log)


@pytest.mark.parametrize("name", sorted(MODELS))
def test_abscissae_data_and_weights_as_inputs_give_the_refits_derivative(name):
    model, jac, truth, t, noise, weighted = MODELS[name]
    rng = np.random.default_rng(7)
    y = model(np.array(truth), t) * (1.0 + noise * rng.standard_normal(len(t)))
    w = 0.5 + 0.25 * (np.arange(len(t)) % 4) if weighted else np.ones(len(t))
    f = v.Functions()
    f.start_recording()
    ts, ys, ws_ = ([v.idouble(float(c)) for c in col] for col in (t, y, w))
    args = [c.mark_as_input() for c in ts + ys + ws_]
    res = v.least_squares(lambda p: [wk * (model(p, tk, _VMath) - yk) for tk, yk, wk in zip(ts, ys, ws_)],
                          [0.8 * c for c in truth], ftol=1e-14, xtol=1e-14, gtol=1e-15, max_nfev=4000)
    out = res["x"][1].mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    for a, c in zip(args, np.concatenate([t, y, w])):
        ws.set_val(a, float(c))
    ws.forward()
    x = np.array([ws.val(o) for o in [out]])
    assert ws.errors() == []
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert ws.errors() == []
    got = np.array([ws.diff(a) for a in args])
    [state] = f.block_states(ws).values()
    sol = np.array(state["solution_per_lane"])
    n = len(t)

    def fit(tt, yy, ww):
        return refit(lambda p: ww * (model(p, tt) - yy), lambda p: ww[:, None] * jac(p, tt), sol)[1]

    want = np.empty(3 * n)
    for k in range(3 * n):
        cols = [t.copy(), y.copy(), w.copy()]
        g, i = divmod(k, n)
        h = 1e-5 * max(abs(cols[g][i]), 1.0)
        cols[g][i] += h
        up = fit(*cols)
        cols[g][i] -= 2 * h
        want[k] = (up - fit(*cols)) / (2 * h)
    for g, what in enumerate(["abscissae", "data", "weights"]):
        part = slice(g * n, (g + 1) * n)
        top = np.abs(want[part]).max()
        assert np.allclose(got[part], want[part], rtol=0, atol=1e-6 * top), (what, got[part], want[part], x)


MISRA_T = [77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0]
MISRA_Y = [10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78]
MGH09_T = [4.0, 2.0, 1.0, 0.5, 0.25, 0.167, 0.125, 0.1, 0.0833, 0.0714, 0.0625]
MGH09_Y = [0.1957, 0.1947, 0.1735, 0.1600, 0.0844, 0.0627, 0.0456, 0.0342, 0.0323, 0.0235, 0.0246]


def _saturation(b, t, m=np):
    return b[0] * (1.0 - m.exp(-b[1] * t))


def _saturation_jac(b, t):
    e = np.exp(-b[1] * t)
    return np.stack([1 - e, b[0] * t * e], axis=1)


def _kowalik(b, t, m=np):
    return b[0] * (t * t + t * b[1]) / (t * t + t * b[2] + b[3])


def _kowalik_jac(b, t):
    n, d = t * t + t * b[1], t * t + t * b[2] + b[3]
    return np.stack([n / d, b[0] * t / d, -b[0] * n * t / d ** 2, -b[0] * n / d ** 2], axis=1)


NIST = {"Misra1a": (_saturation, _saturation_jac, MISRA_T, MISRA_Y, [2.3894212918e+02, 5.5015643181e-04]),
        "BoxBOD": (_saturation, _saturation_jac, [1, 2, 3, 5, 7, 10], [109, 149, 149, 191, 213, 224],
                   [2.1380940889e+02, 5.4723748542e-01]),
        "MGH09": (_kowalik, _kowalik_jac, MGH09_T, MGH09_Y,
                  [1.9280693458e-01, 1.9128232873e-01, 1.2305650693e-01, 1.3606233068e-01])}


@pytest.mark.parametrize("name", sorted(NIST))
def test_nist_fits_give_the_refits_derivative_unflagged(name):
    model, jac, t, y, certified = NIST[name]
    t = np.array(t, float)
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(float(d)) for d in y]
    args = [d.mark_as_input() for d in ys]
    res = v.least_squares(lambda b: [model(b, tk, _VMath) - d for tk, d in zip(t, ys)], certified, ftol=1e-14,
                          xtol=1e-14, gtol=1e-15)
    outs = [x.mark_as_output() for x in res["x"]]
    f.stop_recording()
    ws = f.create_workspace("scalar")
    for a, d in zip(args, y):
        ws.set_val(a, float(d))
    ws.forward()
    ws.set_diff(outs[1], 1.0)
    ws.reverse()
    assert ws.errors() == [] and not ws.is_any_error()
    got = np.array([ws.diff(a) for a in args])
    x = np.array([ws.val(o) for o in outs])
    want = []
    for k in range(len(y)):
        h = 1e-5 * abs(y[k])
        yy = [np.array(y, float) + s * h * np.eye(len(y))[k] for s in (1, -1)]
        b = [refit(lambda p, yk=yk: model(p, t) - yk, lambda p: jac(p, t), x)[1] for yk in yy]
        want.append((b[0] - b[1]) / (2 * h))
    want = np.array(want)
    assert np.allclose(got, want, rtol=0, atol=1e-6 * np.abs(want).max()), (got, want)


def _svi(p, k, m=np):
    d = k - p[3]
    return p[0] + p[1] * (p[2] * d + m.sqrt(d * d + p[4] * p[4]))


def _svi_jac(p, k):
    d = k - p[3]
    s = np.sqrt(d * d + p[4] * p[4])
    return np.stack([np.ones_like(k), p[2] * d + s, p[1] * d, -p[1] * (p[2] + d / s), p[1] * p[4] / s], axis=1)


class _VMathSqrt(_VMath):
    sqrt = staticmethod(v.math.sqrt)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_an_svi_smile_at_the_default_tolerances_is_not_flagged_and_gives_the_refits_derivative(seed):
    # A noisy smile (1 % of the variance) fitted at the default tolerances: the reverse measures the curvature
    # where the solve stopped, and d sigma / d w is the re-fits' within 1e-6.
    k = np.linspace(-1.0, 1.0, 15)
    truth = [0.04, 0.4, -0.4, 0.1, 0.2]
    w = _svi(np.array(truth), k) * (1.0 + 0.01 * np.random.default_rng(seed).standard_normal(len(k)))
    f = v.Functions()
    f.start_recording()
    ws_ = [v.idouble(float(c)) for c in w]
    args = [c.mark_as_input() for c in ws_]
    res = v.least_squares(lambda p: [_svi(p, kk, _VMathSqrt) - wk for kk, wk in zip(k, ws_)],
                          [0.03, 0.3, -0.3, 0.0, 0.3])
    out = res["x"][4].mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    for a, c in zip(args, w):
        ws.set_val(a, float(c))
    ws.forward()
    assert ws.errors() == []
    [state] = f.block_states(ws).values()
    sol = np.array(state["solution_per_lane"])
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert ws.errors() == []
    got = np.array([ws.diff(a) for a in args])
    want = []
    for j in range(len(k)):
        h = 1e-6
        up, down = w.copy(), w.copy()
        up[j] += h
        down[j] -= h
        want.append((refit(lambda p: _svi(p, k) - up, lambda p: _svi_jac(p, k), sol)[4] -
                     refit(lambda p: _svi(p, k) - down, lambda p: _svi_jac(p, k), sol)[4]) / (2 * h))
    want = np.array(want)
    assert np.allclose(got, want, rtol=0, atol=1e-6 * np.abs(want).max()), (got, want)
