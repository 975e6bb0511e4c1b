"""A near-exact fit at tight tolerances reads good wherever it stopped within them of its minimiser, on every door.

u0^2 exp(-u1 t) on 8 data written by formula with noise of 1e-11 to 1e-9 (absolute) on values of 0.01 to 100,
solved at ftol = xtol = 1e-10, 1e-12 and 1e-13. The oracles: MINPACK (SciPy's least_squares with method='lm',
lmdif) converged at the point the solve returned, and the Gauss-Newton step there, at 40 digits, is under xtol of
x. There the cost's fall along a parameter, relative to the cost, can exceed ftol while being far below the
cost's own rounding (residuals of 1e-9 computed from terms of 1): the stall rule read such points as "never left
its start ... the cost still falls" wherever a solve started at them (a replay, the record-time block, a plain
call from its own x), and the recorded call read -3 where the plain one read 3."""
import math
import random
import warnings

import mpmath
import numpy as np
import pytest
import scipy.optimize

import _vexa_ng as v

T = [0.5 * k for k in range(8)]


def cases(seed, count):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        u0 = 10.0 ** rng.uniform(-1.0, 1.0)
        u1 = rng.uniform(0.2, 2.0)
        amp = 10.0 ** rng.uniform(-11.0, -9.0)
        phase = rng.uniform(0.0, 6.28)
        ys = [u0 * u0 * math.exp(-u1 * t) + amp * math.sin(7.0 * k + phase) for k, t in enumerate(T)]
        out.append((ys, [u0 * rng.uniform(0.3, 1.7), u1 * rng.uniform(0.3, 1.7)]))
    return out


def model(p, ys, m):
    return [p[0] * p[0] * m.exp(-p[1] * t) - y for t, y in zip(T, ys)]


def gauss_newton_step(x, ys):
    """||p|| / ||x|| for the Gauss-Newton step p from x, at 40 digits."""
    with mpmath.workdps(40):
        u = [mpmath.mpf(a) for a in x]
        r = mpmath.matrix([u[0] ** 2 * mpmath.exp(-u[1] * t) - y for t, y in zip(T, ys)])
        j = mpmath.matrix([[2 * u[0] * mpmath.exp(-u[1] * t), -t * u[0] ** 2 * mpmath.exp(-u[1] * t)] for t in T])
        p = mpmath.lu_solve(j.T * j, j.T * r)
        return float(mpmath.norm(p) / mpmath.norm(mpmath.matrix(u)))


def doors(ys, x0, tol):
    """The plain call's x and status, the plain call's status from that x (the same bits), the recorded call's
    status, and the rows of replays at the recording's data on one lane and on four."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        plain = v.least_squares(lambda p: model(p, ys, v.math), x0, ftol=tol, xtol=tol)
        x = [float(a) for a in plain["x"]]
        again = v.least_squares(lambda p: model(p, ys, v.math), x, ftol=tol, xtol=tol)
        f = v.Functions()
        f.start_recording()
        try:
            data = [v.idouble(y) for y in ys]
            args = [d.mark_as_input() for d in data]
            recorded = v.least_squares(lambda p: model(p, data, v.math), x0, ftol=tol, xtol=tol)
        finally:
            f.stop_recording()
    rows = []
    for kind, lanes in (("scalar", 1), ("avx2", 4)):
        ws = f.create_workspace(kind)
        for a, y in zip(args, ys):
            ws.set_val(a, y if lanes == 1 else [y] * lanes)
        ws.forward()
        rows += ws.errors()
    return x, plain["status"], again["status"], recorded["status"], rows


@pytest.mark.parametrize("tol", [1e-10, 1e-12, 1e-13])
def test_near_exact_fits_within_tight_tolerances_of_their_minimiser_read_good_on_every_door(tol):
    minima = 0
    for k, (ys, x0) in enumerate(cases(9, 24)):
        x, plain, again, recorded, rows = doors(ys, x0, tol)
        mp = scipy.optimize.least_squares(lambda p: np.array(model(p, ys, np)), x, method="lm", ftol=tol, xtol=tol,
                                          gtol=1e-8)
        if not (mp.status > 0 and gauss_newton_step(x, ys) < tol):
            continue
        minima += 1
        assert min(plain, again, recorded) > 0 and rows == [], (k, x, plain, again, recorded, rows)
    assert minima >= 20
