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
