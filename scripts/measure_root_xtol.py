"""Counts the root_scalar solves that fail at the default xtol (1e-15, absolute), and at
xtol = 1e-14 * abs(x0), over seeded families of roots: with no recording (each solve on its own), and
at the replays of one recording (its data marked as inputs, the batch replayed on a scalar workspace).
The README's figures on which roots fail at the default xtol are this script's output:

    build/python-venv/bin/python scripts/measure_root_xtol.py [--count N] [--seed S]

Each family draws its datum uniformly between the data whose roots end each range (numpy's
default_rng(seed)), so that the data are not written with the objective's own arithmetic (a root r of
x * x - a with a = r * r computed in doubles leaves f exactly 0 there); every solve starts from the x0
the table gives (the middle of the range where it gives none).
"""

import argparse
import math
import warnings

import numpy as np

import _vexa_ng as vx


def square(a):
    return lambda x: x * x - a


def calibration(y):
    return lambda c: 0.05 + 2.0 * c / (0.3 + c) - y


def trig(a, slope=0.17):
    sin = vx.math.sin if isinstance(a, vx.idouble) else math.sin
    cos = vx.math.cos if isinstance(a, vx.idouble) else math.cos
    return lambda x: slope * (x - a) + (sin(x) ** 2 + cos(x) ** 2 - 1.0)


def trig_unit(a):
    return trig(a, 1.0)


def colebrook(re):
    log10 = vx.math.log10 if isinstance(re, vx.idouble) else math.log10
    return lambda y: y + 2.0 * log10(1e-6 / 3.7 + 2.51 * y / re)


# name, objective of its data, the datum whose root is r, x0 (None: the middle of the range), ranges
FAMILIES = [
    ("x * x - a", square, lambda r: r * r, None, [(1.6, 7.2), (8.0, 12.0), (80.0, 120.0)]),
    ("calibration 0.05 + 2 c / (0.3 + c) = y", calibration, lambda r: 0.05 + 2.0 * r / (0.3 + r), 1.0,
     [(0.5, 1.0), (1.0, 1.4), (1.4, 2.0)]),
    ("0.17 (x - a) + (sin^2 + cos^2 - 1)", trig, lambda r: r, None, [(0.5, 3.9)]),
    ("1.0 (x - a) + (sin^2 + cos^2 - 1)", trig_unit, lambda r: r, None, [(0.5, 3.9)]),
    ("Colebrook in y = 1/sqrt(f), roughness 1e-6", colebrook,
     lambda r: 2.51 * r / (10.0 ** (-r / 2.0) - 1e-6 / 3.7), None, [(5.6, 6.9), (6.7, 8.7), (8.0, 11.0)]),
]


def failures_plain(objective, data, x0, xtol):
    failed = 0
    for d in data:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", vx.ConvergenceWarning)
            vx.root_scalar(objective(float(d)), x0=x0, xtol=xtol)
        failed += any(issubclass(w.category, vx.ConvergenceWarning) for w in caught)
    return failed


def failures_replayed(objective, data, x0, xtol):
    f = vx.Functions()
    f.start_recording()
    p = vx.idouble(float(data[0]))
    p_in = p.mark_as_input()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vx.ConvergenceWarning)
        out = vx.root_scalar(objective(p), x0=x0, xtol=xtol).mark_as_output()
    f.stop_recording()
    try:
        vx.evaluate_core(f, {out: []}, {p_in: [float(d) for d in data]}, workspace="scalar")
    except vx.ComputeBlockError as e:
        return int(np.count_nonzero(e.failed))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    print(f"failed of {args.count} with no recording (replays of one recording in brackets), seed {args.seed}")
    for name, objective, data_of, x0, ranges in FAMILIES:
        for lo, hi in ranges:
            data = rng.uniform(data_of(lo), data_of(hi), args.count)
            start = x0 if x0 is not None else 0.5 * (lo + hi)
            cells = []
            for label, xtol in (("default", 1e-15), ("1e-14 |x0|", 1e-14 * abs(start))):
                plain = failures_plain(objective, data, start, xtol)
                replayed = failures_replayed(objective, data, start, xtol)
                cells.append(f"{label}: {plain} ({replayed})")
            print(f"{name}, roots {lo} to {hi} from x0 = {start:g}: " + "; ".join(cells))


if __name__ == "__main__":
    main()
