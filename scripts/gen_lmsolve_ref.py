#!/usr/bin/env python3
"""Writes tests/data/lmsolve_ref.txt: scipy.optimize.leastsq on standard least-squares problems.

leastsq wraps MINPACK lmdif with a forward-difference Jacobian; its default epsfcn (machine
epsilon) gives the same difference step as epsfcn 0, and without diag it runs mode 1 with
factor 100, so the tape-free solve must stop with the same info after the same residual calls.
The residuals are evaluated in the order the C++ tests evaluate them (tests/engine/blocks/
minpack_problems.h), so every value is the same double.

One line per problem and tolerance set:
    <name> <m> <n> <ftol> <xtol> <gtol> <maxfev> <info> <nfev> <x_0> .. <x_{n-1}>
Values are printed with repr (shortest round-trip form).

usage: gen_lmsolve_ref.py [output]
"""
import math
import sys

import numpy as np
from scipy.optimize import leastsq

S5 = math.sqrt(5.0)
S10 = math.sqrt(10.0)
BARD_Y = [0.14, 0.18, 0.22, 0.25, 0.29, 0.32, 0.35, 0.39, 0.37, 0.58, 0.73, 0.96, 1.34, 2.10, 4.39]


def rosenbrock(x):
    return [10.0 * (x[1] - x[0] * x[0]), 1.0 - x[0]]


def powell_singular(x):
    return [x[0] + 10.0 * x[1], S5 * (x[2] - x[3]), (x[1] - 2.0 * x[2]) * (x[1] - 2.0 * x[2]),
            S10 * (x[0] - x[3]) * (x[0] - x[3])]


def freudenstein_roth(x):
    return [-13.0 + x[0] + ((5.0 - x[1]) * x[1] - 2.0) * x[1], -29.0 + x[0] + ((1.0 + x[1]) * x[1] - 14.0) * x[1]]


def brown_badly_scaled(x):
    return [x[0] - 1.0e6, x[1] - 2.0e-6, x[0] * x[1] - 2.0]


def bard(x):
    out = []
    for i in range(15):
        t1, t2 = float(i + 1), float(15 - i)
        t3 = min(t1, t2)
        den = x[1] * t2 + x[2] * t3
        out.append(BARD_Y[i] - (x[0] + t1 / den))
    return out


PROBLEMS = [
    ("rosenbrock", rosenbrock, 2, [-1.2, 1.0]),
    ("powell_singular", powell_singular, 4, [3.0, -1.0, 0.0, 1.0]),
    ("freudenstein_roth", freudenstein_roth, 2, [0.5, -2.0]),
    ("brown_badly_scaled", brown_badly_scaled, 3, [1.0, 1.0]),
    ("bard", bard, 15, [1.0, 1.0, 1.0]),
]
# leastsq's defaults, then tight tolerances with a small gtol.
TOLERANCES = [(1.49012e-08, 1.49012e-08, 0.0), (1e-13, 1e-13, 1e-15)]


def main():
    out = open(sys.argv[1], "w") if len(sys.argv) > 1 else sys.stdout
    for name, f, m, x0 in PROBLEMS:
        n = len(x0)
        for ftol, xtol, gtol in TOLERANCES:
            maxfev = 200 * (n + 1)
            x, _, info_dict, _, ier = leastsq(lambda v: np.array(f(list(v))), np.array(x0), full_output=True,
                                               ftol=ftol, xtol=xtol, gtol=gtol, maxfev=maxfev)
            fields = [name, m, n, repr(ftol), repr(xtol), repr(gtol), maxfev, ier, info_dict["nfev"]]
            fields += [repr(float(v)) for v in x]
            print(" ".join(str(v) for v in fields), file=out)


if __name__ == "__main__":
    main()
