"""Measures root_scalar solves whose objective holds a least_squares fit, with no recording and recorded, against
brentq over SciPy's own fits at tight tolerances.

    build/python-venv/bin/python scripts/measure_root_around_fits.py [--count N] [--seed S]

Saturation: b with A_fit(b) = 1.2292495, A_fit the amplitude of A (1 - exp(-k t)) fitted from [1, 0.3] at
ftol = xtol = 1e-13 to b (1 - exp(-0.3 t_j)) + noise sin(2.1 (j + shift) + 0.4), t_j = 0.3 + 0.5 j
(tests/python/test_root_around_a_fit.py's saturation family); per case random.Random(seed) draws the points (5 to
8), the noise (0.01 to 0.05), the shift (0 to 9) and x0 (0.8 to 2); the target is an input of the recording.
The reference is brentq over SciPy's lm fit at tolerances 1e-15, polished by Newton's method on the cost's
gradient. Counted: solves that warned, the largest distance from the reference, and replays at the recording's
inputs that do not give the record-time root to the bit.

Decay: r with A_fit(r) = A, A_fit the amplitude b0 of b0 exp(-r t) + c fitted inside the objective to 9
points on [0, 4] (2 exp(-0.7 t) + 0.5 with noise 0.01 from numpy's default_rng(seed), seeds 0 to 19, and the
exact data), from x0 = 0.5 at the defaults, then a fit at that r (the test's family): iterations at record time
(the Newton block's), the relative distance from brentq over SciPy's fit at 1e-15, and the replay against the
record-time root and later fit.
"""

import argparse
import math
import random
import warnings

import numpy as np
import scipy.optimize as so

import _vexa_ng as vx
from measure_common import recorded_root

SAT_TARGET = 1.2292495


def saturation(npts, noise, shift):
    t = [0.3 + 0.5 * j for j in range(npts)]
    wiggle = [noise * math.sin(2.1 * (j + shift) + 0.4) for j in range(npts)]

    def fit(b):
        ys = [b * (1.0 - vx.math.exp(-0.3 * tj)) + w for tj, w in zip(t, wiggle)]
        return vx.least_squares(lambda p: [p[0] * (1.0 - vx.math.exp(-p[1] * tj)) - y for tj, y in zip(t, ys)],
                                [1.0, 0.3], ftol=1e-13, xtol=1e-13)

    tt, ww = np.array(t), np.array(wiggle)

    def scipy_amplitude(b):
        y = b * (1.0 - np.exp(-0.3 * tt)) + ww
        res = so.least_squares(lambda p: p[0] * (1.0 - np.exp(-p[1] * tt)) - y, [1.0, 0.3], method="lm",
                               ftol=1e-15, xtol=1e-15, gtol=1e-15)
        a, k = res.x
        for _ in range(3):  # Newton's method on the cost's gradient
            e = np.exp(-k * tt)
            r = a * (1.0 - e) - y
            jac = np.stack([1.0 - e, a * tt * e], axis=1)
            cross = np.sum(r * tt * e)
            hess = jac.T @ jac + np.array([[0.0, cross], [cross, -a * np.sum(r * tt * tt * e)]])
            a, k = np.array([a, k]) - np.linalg.solve(hess, jac.T @ r)
        return a - SAT_TARGET

    for lo, hi in ((0.8, 2.0), (0.5, 3.0)):
        try:
            return fit, so.brentq(scipy_amplitude, lo, hi, xtol=1e-14)
        except ValueError:  # no sign change: SciPy's fit strays at this end
            continue
    return fit, None


def warned(caught):
    return any(issubclass(w.category, vx.ConvergenceWarning) for w in caught)


def part_saturation(count, seed, verbose):
    rng = random.Random(seed)
    plain_warned = recorded_warned = unlike = unbracketed = 0
    plain_off = recorded_off = warned_off = 0.0
    warned_steps = []
    for _ in range(count):
        npts, noise, shift, x0 = rng.randint(5, 8), rng.uniform(0.01, 0.05), rng.randint(0, 9), rng.uniform(0.8, 2.0)
        fit, truth = saturation(npts, noise, shift)
        if truth is None:
            unbracketed += 1
            continue
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", vx.ConvergenceWarning)
            plain = vx.root_scalar(lambda b: fit(b)["x"][0] - SAT_TARGET, x0=x0)
        plain_warned += warned(caught)
        if warned(caught):
            warned_off = max(warned_off, abs(plain - truth))
            warned_steps.append(npts)
            if verbose:
                print(f"  no recording, {npts} points, noise {noise:.3g}, shift {shift}, x0 {x0:.3g}: "
                      f"{[str(w.message)[:300] for w in caught]}")
        else:
            plain_off = max(plain_off, abs(plain - truth))
        root, texts, replayed, flagged = recorded_root(lambda b, target: fit(b)["x"][0] - target, [SAT_TARGET], x0=x0)
        recorded_warned += bool(texts)
        if verbose and texts:
            print(f"  recorded, {npts} points, noise {noise:.3g}, shift {shift}, x0 {x0:.3g}: "
                  f"{[text[:300] for text in texts]}")
        recorded_off = max(recorded_off, abs(root - truth))
        unlike += flagged != bool(texts) or replayed != root
    print(f"saturation: {count - unbracketed} roots (random.Random({seed}); {unbracketed} drawn with no reference "
          f"root bracketed in [0.5, 3]): no recording converged "
          f"with no warning on {count - unbracketed - plain_warned}, within {plain_off:.2g} of brentq, and warned on "
          f"{plain_warned} ({sorted(set(warned_steps))} points; within {warned_off:.2g}); recorded warned on {recorded_warned}, within {recorded_off:.2g}; replays "
          f"unlike record time: {unlike}", flush=True)


T = np.linspace(0.0, 4.0, 9)


def decay_data(seed, noise):
    rng = np.random.default_rng(seed)
    y = 2.0 * np.exp(-0.7 * T) + 0.5 + (noise * rng.standard_normal(T.size) if noise else 0.0)
    return [float(q) for q in y]


def decay_fit(r, ys):
    return vx.least_squares(lambda p: [p[0] * vx.math.exp(-r * t) + p[1] - y for t, y in zip(T, ys)], [1.0, 0.0])


def brentq_root(ydata, a):
    y = np.array(ydata)

    def amplitude(r):
        res = so.least_squares(lambda p: p[0] * np.exp(-r * T) + p[1] - y, [1.0, 0.0], method="lm", ftol=1e-15,
                               xtol=1e-15, gtol=1e-15)
        return res.x[0] - a

    return so.brentq(amplitude, 0.3, 1.5, xtol=1e-15, rtol=8.9e-16)


def part_decay():
    iterations, offs, unlike, failed = [], {}, 0, 0
    for label, seed, noise in [("exact", 0, 0.0)] + [(f"noise {s}", s, 0.01) for s in range(20)]:
        ydata, a = decay_data(seed, noise), 2.0
        truth = brentq_root(ydata, a)
        fns = vx.Functions()
        fns.start_recording()
        try:
            ys = [vx.idouble(q) for q in ydata]
            args = [y.mark_as_input() for y in ys]
            ai = vx.idouble(a)
            arg_a = ai.mark_as_input()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", vx.ConvergenceWarning)
                root = vx.root_scalar(lambda r: decay_fit(r, ys)["x"][0] - ai, x0=0.5)
            later = decay_fit(root, ys)
            outs = [root.mark_as_output()] + [b.mark_as_output() for b in later["x"]]
            recorded = [root.value()] + [b.value() for b in later["x"]]
        finally:
            fns.stop_recording()
        failed += warned(caught) or not later["success"]
        ws = fns.create_workspace("scalar")
        for h, q in zip(args, ydata):
            ws.set_val(h, q)
        ws.set_val(arg_a, a)
        ws.forward()
        unlike += ws.is_any_error(0) or [ws.val(o) for o in outs] != recorded
        iterations.append(int(fns.block_states(ws)["top/newton"]["iterations"][0]))
        offs[label] = abs(recorded[0] - truth) / truth
    noisy = [v for k, v in offs.items() if k != "exact"]
    print(f"decay: 20 noisy sets and the exact data: {failed} warned or failed; {min(iterations)} to "
          f"{max(iterations)} iterations; noisy within {max(noisy):.2g} of brentq (relative), exact within "
          f"{offs['exact']:.2g}; replays unlike record time: {unlike}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--verbose", action="store_true", help="print the warnings")
    args = parser.parse_args()
    part_saturation(args.count, args.seed, args.verbose)
    part_decay()


if __name__ == "__main__":
    main()
