"""Counts the root_scalar solves, with no recording (or, with --recorded, recorded), that find a well-posed simple root at scales from 1e-300 to
1e300 wherever SciPy's newton (with the exact derivative) finds it: the solves from which SciPy converged, and of
those the ones whose root is within 4 times the root's condition, in ulps, of SciPy's and that issued no warning.

    build/python-venv/bin/python scripts/measure_root_scales.py [--seed S] [--step K] [--xtol-relative R] [--recorded]

The roots: r = 10^e U(1, 9) for e = -300 to 300 in steps of K = 7 (one draw of random.Random(seed), seed 5, per
exponent and family, in the table's order) of log(x) - log(r), log10(x) - log10(r), sqrt(x) - sqrt(r),
x ** 0.5 - r ** 0.5, x * x - r * r and x * x * x - r * r * r (these two only where the datum is a normal double),
and the roots log(y) of exp(x) - y with y = 10^e U(1, 9); each datum (log(r), r * r, log(y), ...) is the exact
value rounded once (mpmath), and the root compared is SciPy's. Each is solved from 0.3, 0.7, 1.5 and 3 times the
root.
The root's condition is |f's largest term| / |x f'| at the root (at least 1): |log r| for log and log10, 2 for
the square roots, 1 for the powers, 1 / |log y| for exp. Both solvers get the same absolute xtol: by default the
rule in f's terms, 4 eps |f's largest term| / |f'(root)| = 4 eps * condition * |root|; with --xtol-relative R,
R * |root|.
"""

import argparse
import math
import random
import sys
import warnings

import mpmath
import numpy as np
import scipy.optimize

import _vexa_ng as vx
from measure_common import recorded_root

EPS = 2.0 ** -52
STARTS = (0.3, 0.7, 1.5, 3.0)


def _np(fn):
    """A NumPy function on a float that answers NaN outside its domain (SciPy's side)."""
    def call(x):
        with np.errstate(all="ignore"):
            return float(fn(np.float64(x)))
    return call


def _pow_half(x):
    return x ** 0.5


def rounded(fn, d):
    """fn(d) at 40 digits, rounded once to a double: data not written with the objective's own arithmetic (log(r)
    in doubles leaves log(x) - log(r) exactly 0 at x = r, where an iterate can land and stop on any xtol)."""
    with mpmath.workdps(40):
        return float(fn(mpmath.mpf(d)))


# name, (root, datum) of the draw d = 10^e U(1, 9), f(datum) for root_scalar, (f, f') for SciPy, condition(root, datum)
FAMILIES = [
    ("log(x) - log(r)", lambda d: (d, rounded(mpmath.log, d)),
     lambda c: (lambda x: vx.math.log(x) - c),
     lambda c: (lambda x: _np(np.log)(x) - c, lambda x: 1.0 / x),
     lambda r, c: max(1.0, abs(c))),
    ("log10(x) - log10(r)", lambda d: (d, rounded(mpmath.log10, d)),
     lambda c: (lambda x: vx.math.log10(x) - c),
     lambda c: (lambda x: _np(np.log10)(x) - c, lambda x: 1.0 / (x * math.log(10.0))),
     lambda r, c: max(1.0, abs(c) * math.log(10.0))),
    ("sqrt(x) - sqrt(r)", lambda d: (d, rounded(mpmath.sqrt, d)),
     lambda c: (lambda x: vx.math.sqrt(x) - c),
     lambda c: (lambda x: _np(np.sqrt)(x) - c, lambda x: 0.5 / math.sqrt(x)),
     lambda r, c: 2.0),
    ("x ** 0.5 - r ** 0.5", lambda d: (d, rounded(mpmath.sqrt, d)),
     lambda c: (lambda x: x ** 0.5 - c),
     lambda c: (lambda x: _np(_pow_half)(x) - c, lambda x: 0.5 / math.sqrt(x)),
     lambda r, c: 2.0),
    ("x * x - r * r", lambda d: (d, rounded(lambda u: u * u, d)),
     lambda a: (lambda x: x * x - a),
     lambda a: (lambda x: x * x - a, lambda x: 2.0 * x),
     lambda r, a: 1.0),
    ("x * x * x - r * r * r", lambda d: (d, rounded(lambda u: u * u * u, d)),
     lambda a: (lambda x: x * x * x - a),
     lambda a: (lambda x: x * x * x - a, lambda x: 3.0 * x * x),
     lambda r, a: 1.0),
    ("exp(x) - y", lambda d: (rounded(mpmath.log, d), d),
     lambda y: (lambda x: vx.math.exp(x) - y),
     lambda y: (lambda x: _np(np.exp)(x) - y, lambda x: _np(np.exp)(x)),
     lambda r, y: max(1.0, 1.0 / abs(r)) if r != 0.0 else math.inf),
]


def normal(value):
    return math.isfinite(value) and abs(value) >= sys.float_info.min


def scipy_root(f, fprime, x0, xtol):
    """SciPy's root and whether it converged (a NaN or a zero derivative on the way is no convergence)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            root, info = scipy.optimize.newton(f, x0, fprime=fprime, tol=xtol, maxiter=100, full_output=True,
                                               disp=False)
        except (ArithmeticError, ValueError, RuntimeError):
            return math.nan, False
    return float(root), bool(info.converged) and math.isfinite(root)


def vexa_root(objective, datum, x0, xtol, recorded):
    """root_scalar's root and whether it warned: with no recording, or recorded with the datum marked as an input
    (the root the call returns, the Newton block's own solve at the recording's inputs)."""
    if recorded:
        root, texts, _, _ = recorded_root(lambda x, d: objective(d)(x), [datum], x0=x0, xtol=xtol)
        return root, bool(texts)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", vx.ConvergenceWarning)
        root = vx.root_scalar(objective(datum), x0=x0, xtol=xtol)
    return root, any(issubclass(w.category, vx.ConvergenceWarning) for w in caught)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--step", type=int, default=7)
    parser.add_argument("--xtol-relative", type=float, default=None)
    parser.add_argument("--recorded", action="store_true", help="record each solve, its datum an input")
    parser.add_argument("--verbose", action="store_true", help="print every solve that does not match")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    solves = converged = matched = warned = 0
    per_family = []
    for name, draw, vexa_f, scipy_f, condition in FAMILIES:
        counts = [0, 0, 0]
        for e in range(-300, 301, args.step):
            root, datum = draw(10.0 ** e * rng.uniform(1.0, 9.0))
            if not normal(datum) or not normal(root):
                continue
            cond = condition(root, datum)
            xtol = args.xtol_relative * abs(root) if args.xtol_relative else 4.0 * EPS * cond * abs(root)
            for k in STARTS:
                x0 = k * root
                solves += 1
                reference, ok = scipy_root(*scipy_f(datum), x0, xtol)
                if not ok:
                    continue
                counts[0] += 1
                got, warn = vexa_root(vexa_f, datum, x0, xtol, args.recorded)
                warned += warn
                close = abs(got - reference) <= 4.0 * cond * math.ulp(reference)
                if close and not warn:
                    counts[1] += 1
                elif args.verbose:
                    print(f"  {name}, root {root!r} from {k} times it: SciPy {reference!r}, root_scalar {got!r}"
                          f" ({abs(got - reference) / math.ulp(reference):.3g} ulps, condition {cond:.3g})"
                          f"{', warned' if warn else ''}")
            counts[2] += len(STARTS)
        converged += counts[0]
        matched += counts[1]
        per_family.append((name, counts))
    xtol_text = (f"xtol = {args.xtol_relative:g} |root|" if args.xtol_relative
                 else "xtol = 4 eps * condition * |root|")
    print(f"e = -300 to 300 in steps of {args.step}, random.Random({args.seed}), starts {STARTS} times the root, "
          f"{xtol_text}, {'recorded' if args.recorded else 'no recording'}")
    for name, (c, m, n) in per_family:
        print(f"  {name}: {m} of {c} matched ({n} solves)")
    print(f"{matched} of {converged} solves from which SciPy's newton converged matched it within 4 times the "
          f"root's condition in ulps, with no warning ({solves} solves; root_scalar warned on {warned} of those "
          f"{converged})")


if __name__ == "__main__":
    main()
