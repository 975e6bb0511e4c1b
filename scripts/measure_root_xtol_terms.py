"""Counts the root_scalar solves that warn at xtol = 1e-14 * abs(x0) where f's terms are much larger than
x f' (1 - exp(-r T) - q at small r: terms near 1, x f' near r), against the same roots written with expm1
(-expm1(-r T) - q: terms near r), and at the xtol the rule in f's terms gives (a few times eps times f's
largest term over |f'| at the root). No recording: each solve on plain numbers, on its own.

    build/python-venv/bin/python scripts/measure_root_xtol_terms.py [--count N] [--seed S]

The rates r are drawn log-uniformly from 1e-4 to 1e-2 (random.Random(seed)), T = 1, and q = 1 - exp(-r T)
rounded once to a double (mpmath at 40 digits), not written with the objective's own arithmetic (1 - exp(-r T)
in doubles leaves f exactly 0 at r, where an iterate can land); each solve starts from x0 = r U(0.5, 2). The
error of each root is taken against the exact root of the objective on that q, relative to the root.
"""

import argparse
import math
import random
import warnings

import mpmath

import _vexa_ng as vx

EPS = 2.0 ** -52
T = 1.0


def written_with_exp(q):
    return lambda x: 1.0 - vx.math.exp(-x * T) - q


def written_with_expm1(q):
    return lambda x: -vx.math.expm1(-x * T) - q


def largest_term(form, q, root):
    """The size of f's largest term at the root: 1 and exp(-r T) near 1, or -expm1(-r T) and q near r."""
    return max(1.0, math.exp(-root * T), abs(q)) if form == "exp" else max(abs(math.expm1(-root * T)), abs(q))


def solve(f, x0, xtol):
    """The root and whether the solve warned."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", vx.ConvergenceWarning)
        root = vx.root_scalar(f, x0=x0, xtol=xtol)
    return root, any(issubclass(w.category, vx.ConvergenceWarning) for w in caught)


def exact_root(q):
    with mpmath.workdps(40):
        return float(-mpmath.log(1 - mpmath.mpf(q)) / T)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=24)
    parser.add_argument("--seed", type=int, default=163)
    parser.add_argument("--factor", type=float, default=4.0, help="xtol = factor * eps * largest term / |f'|")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    cases = []
    for _ in range(args.count):
        r = 10.0 ** rng.uniform(-4.0, -2.0)
        with mpmath.workdps(40):
            q = float(1 - mpmath.exp(-mpmath.mpf(r) * T))
        cases.append((r, q, r * rng.uniform(0.5, 2.0)))
    print(f"{args.count} rates r from 1e-4 to 1e-2 (random.Random({args.seed})), T = {T:g}, "
          f"q = 1 - exp(-r T) rounded once, x0 = r U(0.5, 2); no recording")
    for form, objective in (("exp", written_with_exp), ("expm1", written_with_expm1)):
        for label in ("1e-14 |x0|", "f's terms"):
            warned, errors, steps = 0, [], []
            for r, q, x0 in cases:
                root = exact_root(q)
                slope = T * math.exp(-root * T)
                at_rounding = EPS * largest_term(form, q, root) / slope
                xtol = 1e-14 * abs(x0) if label == "1e-14 |x0|" else args.factor * at_rounding
                got, warn = solve(objective(q), x0, xtol)
                warned += warn
                errors.append(abs(got - root) / root)
                steps.append(at_rounding / xtol)
            name = "1 - exp(-r T) - q" if form == "exp" else "-expm1(-r T) - q"
            rule = "1e-14 * abs(x0)" if label == "1e-14 |x0|" else f"{args.factor:g} eps * (largest term) / |f'|"
            print(f"{name}, xtol = {rule}: "
                  f"{warned} of {len(cases)} warned; step at rounding / xtol {min(steps):.2g} to {max(steps):.2g}; "
                  f"root's relative error up to {max(errors):.2g}")


if __name__ == "__main__":
    main()
