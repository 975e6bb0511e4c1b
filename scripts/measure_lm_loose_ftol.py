"""Measures where least_squares stops, and how it reads the stop, at loose ftol (0.2 to 0.499): its status with no
recording and recorded, the cost there against the minimum, and the share of the cost one Gauss-Newton step from
there would still remove (in its linear model); and where SciPy's MINPACK fit (method='lm') stops at ftol 0.999999,
which least_squares refuses.

    build/python-venv/bin/python scripts/measure_lm_loose_ftol.py [--sets N]

Michaelis-Menten V x / (K + x) on 12 points x = 0.5 to 40 (V = 300, K = 0.5) with normal noise of 5, from
[100, 1]; a saturation a (1 - exp(-k t)) on 10 points t = 0.5 to 5 (a = 2, k = 0.7) with normal noise of 0.02,
from [1, 1] and from [1, 2]; each data set from numpy's default_rng(seed), seeds 0 to N - 1 (N = 10). The minimum
is SciPy's lm fit from the model's own parameters at tolerances of 1e-15.
"""

import argparse
import warnings

import numpy as np
import scipy.optimize as so

import _vexa_ng as vx

MM_X = np.array([0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 12.0, 18.0, 25.0, 40.0])
SAT_T = np.linspace(0.5, 5.0, 10)

MODELS = {
    "Michaelis-Menten": (MM_X, lambda p, x, m: p[0] * x / (p[1] + x), [300.0, 0.5], 5.0, [[100.0, 1.0]]),
    "saturation": (SAT_T, lambda p, t, m: p[0] * (1.0 - m.exp(-p[1] * t)), [2.0, 0.7], 0.02, [[1.0, 1.0], [1.0, 2.0]]),
}


def data(xs, model, truth, noise, seed):
    rng = np.random.default_rng(seed)
    return [float(model(truth, x, np) + noise * rng.standard_normal()) for x in xs]


def cost(model, p, xs, ys):
    return 0.5 * sum((float(model(p, x, np)) - y) ** 2 for x, y in zip(xs, ys))


def gauss_newton_share(model, p, xs, ys):
    """The share of the cost one Gauss-Newton step from p removes in its linear model (central differences)."""
    p = np.array(p, dtype=float)
    r = np.array([float(model(p, x, np)) - y for x, y in zip(xs, ys)])
    jac = np.empty((len(xs), p.size))
    for j in range(p.size):
        h = 1e-6 * max(abs(p[j]), 1e-3)
        up, down = p.copy(), p.copy()
        up[j] += h
        down[j] -= h
        jac[:, j] = [(float(model(up, x, np)) - float(model(down, x, np))) / (2 * h) for x in xs]
    step = np.linalg.lstsq(jac, -r, rcond=None)[0]
    return 1.0 - float(np.sum((r + jac @ step) ** 2) / np.sum(r ** 2))


def fit(model, xs, ys, x0, ftol, recorded):
    fns = vx.Functions()
    if recorded:
        fns.start_recording()
    try:
        data_ = [vx.idouble(y) for y in ys] if recorded else ys
        if recorded:
            for d in data_:
                d.mark_as_input()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got = vx.least_squares(lambda p: [model(p, x, vx.math) - y for x, y in zip(xs, data_)], x0, ftol=ftol)
    finally:
        if recorded:
            fns.stop_recording()
    return [float(v) for v in got["x"]], int(got["status"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sets", type=int, default=10)
    args = parser.parse_args()
    for name, (xs, model, truth, noise, starts) in MODELS.items():
        sets = [data(xs, model, truth, noise, seed) for seed in range(args.sets)]
        minima = []
        for ys in sets:
            best = so.least_squares(lambda p: np.array([model(p, x, np) for x in xs]) - ys, truth, method="lm",
                                    ftol=1e-15, xtol=1e-15, gtol=1e-15)
            minima.append(cost(model, best.x, xs, ys))
        for x0 in starts:
            for ftol in (0.499, 0.4, 0.3, 0.2):
                for recorded in (False, True):
                    statuses, ratios, shares = {}, [], []
                    for ys, least in zip(sets, minima):
                        x, status = fit(model, xs, ys, x0, ftol, recorded)
                        statuses[status] = statuses.get(status, 0) + 1
                        if status > 0:
                            ratios.append(cost(model, x, xs, ys) / least)
                            shares.append(gauss_newton_share(model, x, xs, ys))
                    text = (f"{name} from {x0} at ftol {ftol:g}, {'recorded' if recorded else 'no recording'}: "
                            f"statuses {dict(sorted(statuses.items()))}")
                    if ratios:
                        text += (f"; read good at {min(ratios):,.4g} to {max(ratios):,.4g} times the minimum cost, "
                                 f"a Gauss-Newton step removing {100 * min(shares):.3g} to {100 * max(shares):.3g} % "
                                 f"of it")
                    print(text, flush=True)
        x0 = starts[0]
        stayed = []
        for ys in sets:
            got = so.least_squares(lambda p: np.array([model(p, x, np) for x in xs]) - ys, x0, method="lm",
                                   ftol=0.999999)
            stayed.append(bool(np.all(got.x == x0)))
        print(f"{name}: SciPy's lm at ftol 0.999999 from {x0} stopped at its start on {sum(stayed)} of {len(sets)}",
              flush=True)
    # The exact decay 2 exp(-0.7 t) on 5 points from [1, 0.1] (least_squares refuses ftol 0.5 or more).
    t = np.array([0.0, 0.5, 1.0, 1.5, 2.0])
    y = 2.0 * np.exp(-0.7 * t)
    got = so.least_squares(lambda p: p[0] * np.exp(-p[1] * t) - y, [1.0, 0.1], method="lm", ftol=0.999999)
    start = 0.5 * float(np.sum((np.exp(-0.1 * t) - y) ** 2))
    print(f"exact decay 2 exp(-0.7 t) from [1, 0.1]: SciPy's lm at ftol 0.999999 read status {got.status} after "
          f"{got.nfev} evaluations at cost {got.cost:.2g} (start {start:.2g}, fit 0)")


if __name__ == "__main__":
    main()
