"""A root_scalar whose objective holds a least_squares fit: r with A_fit(r) = A, A_fit the amplitude b0 of
b0 exp(-r t) + c fitted to data inside the objective, then a fit at that r. The objective is only as accurate
as the inner fit's tolerances; the solve converges where its Newton steps reach that accuracy, at record time
and at replay alike, and a replay at the recording's inputs reads the record-time root, verdict and later fit
to the bit. A Newton lane that fails says why."""

import math
import warnings

import numpy as np
import pytest

import _vexa_ng as v

so = pytest.importorskip("scipy.optimize")

T = np.linspace(0.0, 4.0, 9)


def decay(seed, noise, rate=0.7, b0=2.0, c=0.5):
    rng = np.random.default_rng(seed)
    y = b0 * np.exp(-rate * T) + c + (noise * rng.standard_normal(T.size) if noise else 0.0)
    return [float(q) for q in y], b0


def fit(r, ys):
    return v.least_squares(lambda p: [p[0] * v.math.exp(-r * t) + p[1] - y for t, y in zip(T, ys)], [1.0, 0.0])


def solve(ys, a, **kwargs):
    return v.root_scalar(lambda r: fit(r, ys)["x"][0] - a, x0=0.5, **kwargs)


def independent_root(ydata, a):
    """brentq over SciPy's own fit at tight tolerances."""
    y = np.array(ydata)

    def amplitude(r):
        res = so.least_squares(lambda p: p[0] * np.exp(-r * T) + p[1] - y, [1.0, 0.0], method="lm", ftol=1e-15,
                               xtol=1e-15, gtol=1e-15)
        return res.x[0] - a

    return so.brentq(amplitude, 0.3, 1.5, xtol=1e-15, rtol=8.9e-16)


# (seed, noise, the decay's rate): exact data, and 20 noisy sets of 9 points with noise 0.01
CASES = [(0, 0.0, 0.7), (0, 0.0, 0.9)] + [(seed, 0.01, 0.7) for seed in range(20)]


@pytest.mark.parametrize("seed, noise, rate", CASES, ids=[f"seed{s}_noise{n}_rate{r}" for s, n, r in CASES])
def test_a_root_around_a_fit_converges_and_replays_its_record_time_result(seed, noise, rate):
    ydata, a = decay(seed, noise, rate)
    truth = independent_root(ydata, a)
    # outside a recording: the same solve converges, with no warning
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        plain = solve(ydata, a)
    assert abs(plain - truth) <= 1e-8 * truth

    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(q) for q in ydata]
    args = [y.mark_as_input() for y in ys]
    ai = v.idouble(a)
    arg_a = ai.mark_as_input()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # record time converges: no ConvergenceWarning
        root = solve(ys, ai)
    later = fit(root, ys)
    outs = [root.mark_as_output()] + [b.mark_as_output() for b in later["x"]]
    recorded = [root.value()] + [b.value() for b in later["x"]]
    f.stop_recording()
    assert later["success"]
    assert abs(recorded[0] - truth) <= 1e-8 * truth

    for kind in ("scalar", "avx2"):
        ws = f.create_workspace(kind)
        for arg, q in zip(args, ydata):
            ws.set_val(arg, q)
        ws.set_val(arg_a, a)
        ws.forward()
        assert ws.errors() == [] and not ws.is_any_error(), kind
        got = [ws.val(o) for o in outs]
        assert got == (recorded if ws.lanes == 1 else [[e] * ws.lanes for e in recorded]), kind
        state = f.block_states(ws)["top/newton"]
        assert state["converged"] == [1.0] * ws.lanes
        # the accuracy claimed, the last step, is within what the inner fit's tolerances deliver: a
        # step at the noise level (1.5e-8 of x's scale), or the step before one that landed on an
        # objective of exactly 0, no more than twice that
        assert all(acc <= 3e-8 * max(abs(recorded[0]), 0.5) for acc in state["accuracy"])


def test_a_newton_lane_that_fails_says_what_stopped_it_with_its_numbers():
    f = v.Functions()
    f.start_recording()
    p = v.idouble(1.0)
    arg = p.mark_as_input()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = v.root_scalar(lambda x: x * x + p, x0=0.5, maxiter=30)  # no root
    out = root.mark_as_output()
    f.stop_recording()
    assert [w.category for w in caught] == [v.ConvergenceWarning]
    ws = f.create_workspace("scalar")
    ws.set_val(arg, 1.0)
    ws.forward()
    assert ws.val(out) == root.value()  # the record-time root: the fallback
    [(name, line, message, failed, context)] = ws.errors()
    state = f.block_states(ws)["top/newton"]
    step = state["accuracy"][0]
    head = "compute block failed: core Newton: lane hit max_iter (30) without converging (last |dx| "
    assert (name, failed) == ("newton", True) and message.startswith(head)
    numbers = message[len(head):].split(")")[0]  # "<|dx|>, |f| <|f|>"
    dx, fx = numbers.split(", |f| ")
    assert float(dx) == float(f"{step:.3g}") and math.isfinite(float(fx)) and float(fx) >= 1.0
    assert message.endswith("|dx| < tol 1e-15 is ABSOLUTE.")


# A root around a noisy saturation fit: b with A_fit(b) = 1.2292495, A_fit the amplitude of A (1 - exp(-k t))
# fitted from [1, 0.3] at ftol = xtol = 1e-13 to b (1 - exp(-0.3 t_j)) + noise sin(2.1 (j + shift) + 0.4),
# t_j = 0.3 + 0.5 j. The objective is nearly linear in b, but each fit stops anywhere within its tolerances
# of its fit: a derivative taken over a tiny step is that scatter, and Newton's iterates ran off to where
# the fits fail (the third set ended at 349 after 100 iterations with no recording).
SAT_TARGET = 1.2292495


def saturation(npts, noise, shift):
    t = [0.3 + 0.5 * j for j in range(npts)]
    wiggle = [noise * math.sin(2.1 * (j + shift) + 0.4) for j in range(npts)]

    def fit(b, **kwargs):
        ys = [b * (1.0 - v.math.exp(-0.3 * tj)) + w for tj, w in zip(t, wiggle)]
        return v.least_squares(lambda p: [p[0] * (1.0 - v.math.exp(-p[1] * tj)) - y for tj, y in zip(t, ys)],
                               [1.0, 0.3], ftol=1e-13, xtol=1e-13, **kwargs)

    tt, ww = np.array(t), np.array(wiggle)

    def scipy_amplitude(b):
        y = b * (1.0 - np.exp(-0.3 * tt)) + ww
        res = so.least_squares(lambda p: p[0] * (1.0 - np.exp(-p[1] * tt)) - y, [1.0, 0.3], method="lm",
                               ftol=1e-15, xtol=1e-15, gtol=1e-15)
        a, k = res.x
        for _ in range(3):  # polished by Newton's method on the gradient of the cost
            e = np.exp(-k * tt)
            r = a * (1.0 - e) - y
            jac = np.stack([1.0 - e, a * tt * e], axis=1)
            cross = np.sum(r * tt * e)
            hess = jac.T @ jac + np.array([[0.0, cross], [cross, -a * np.sum(r * tt * tt * e)]])
            a, k = np.array([a, k]) - np.linalg.solve(hess, jac.T @ r)
        return a - SAT_TARGET

    return fit, so.brentq(scipy_amplitude, 0.3, 3.0, xtol=1e-14)


SATURATION = [(5, 0.01, 0), (7, 0.05, 0), (7, 0.05, 1)]


@pytest.mark.parametrize("npts, noise, shift", SATURATION, ids=[f"{n}pts_noise{s}_shift{k}" for n, s, k in SATURATION])
def test_a_root_around_a_noisy_saturation_fit_finds_the_root_on_both_doors(npts, noise, shift):
    fit, truth = saturation(npts, noise, shift)

    def objective(b):
        return fit(b)["x"][0] - SAT_TARGET

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        plain = v.root_scalar(objective, x0=1.0)
    # no recording: as near as the fits' own scatter lets Newton come (a fit on plain numbers, with its
    # difference Jacobian, stops a few 1e-8 off its fit; Newton's steps stall at 1.5e-8 |x|)
    assert abs(plain - truth) <= 6e-8

    f = v.Functions()
    f.start_recording()
    target = v.idouble(SAT_TARGET)
    arg = target.mark_as_input()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        root = v.root_scalar(lambda b: fit(b)["x"][0] - target, x0=1.0)
    out = root.mark_as_output()
    recorded = root.value()
    f.stop_recording()
    # record time is the Newton block's own forward: the tape's derivative, fits with the tape's Jacobian
    # started from their record-time solutions
    assert abs(recorded - truth) <= 1e-8

    ws = f.create_workspace("scalar")
    ws.set_val(arg, SAT_TARGET)
    ws.forward()
    assert ws.errors() == [] and ws.val(out) == recorded
    assert f.block_states(ws)["top/newton"]["converged"] == [1.0]


def test_a_root_whose_inner_fit_fails_says_so_rather_than_a_flat_derivative():
    fit, _ = saturation(5, 0.01, 0)
    f = v.Functions()
    f.start_recording()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = v.root_scalar(lambda b: fit(b, max_nfev=3)["x"][0] - SAT_TARGET, x0=1.0)
    out = root.mark_as_output()
    f.stop_recording()
    [warning] = [w for w in caught if w.category is v.ConvergenceWarning]
    text = str(warning.message)
    assert "a block nested in f failed" in text and "least_squares" in text and "evaluations" in text
    assert "the derivative is flat" not in text
    # the replay at the recording's inputs: the same value, the Newton row naming the failed block beside
    # that block's own row
    ws = f.create_workspace("scalar")
    ws.forward()
    assert ws.val(out) == root.value()
    rows = {name: message for name, _, message, _, _ in ws.errors()}
    assert "a block nested in its objective failed at this lane's root" in rows["newton"]
    assert "flat objective" not in rows["newton"] and "evaluations" in rows["lm"]
    assert rows["lm"].split("compute block failed: ")[-1] in text  # record time names what the replay reads


def test_a_root_around_a_fit_beside_its_domain_edge_takes_the_small_step_where_the_wide_probe_fails():
    # the fit's data are sqrt(b - 1): a probe 2.5e-3 below x0 = 1.001 leaves the domain, and the fit there
    # raises on its non-finite start; the solve takes that derivative over 1e-8 instead
    t = [0.5, 1.0, 1.5, 2.0]

    def objective(b):
        s = v.math.sqrt(b - 1.0)
        return v.least_squares(lambda p: [p[0] * tk - s * tk for tk in t], [1.0])["x"][0] - 0.5

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        root = v.root_scalar(objective, x0=1.001)
    assert abs(root - 1.25) <= 1e-12
