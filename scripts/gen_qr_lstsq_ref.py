#!/usr/bin/env python3
"""Writes tests/data/qr_lstsq_ref.txt: minimum-norm least-squares references for the pivoted QR solve.

Each case solves B^T y = c for an m-by-n B with NumPy's lstsq (SVD, rcond = tol), which gives the
minimum-norm least-squares solution and the numerical rank. Format, one case per block:
    case <name> <m> <n> <tol> <rank>
    B <m*n values, column-major>
    c <n values>
    y <m values>
Values are printed with repr (shortest round-trip form). Deterministic (fixed seed).

usage: gen_qr_lstsq_ref.py [output]
"""
import sys

import numpy as np

rng = np.random.default_rng(20261212)
TOL = 1e-12


def case(name, b, c):
    b = np.asarray(b, dtype=float)
    c = np.asarray(c, dtype=float)
    y, _, rank, _ = np.linalg.lstsq(b.T, c, rcond=TOL)
    m, n = b.shape
    lines = [f"case {name} {m} {n} {TOL!r} {rank}",
             "B " + " ".join(repr(float(v)) for v in b.flatten(order="F")),
             "c " + " ".join(repr(float(v)) for v in c),
             "y " + " ".join(repr(float(v)) for v in y)]
    return "\n".join(lines)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "tests/data/qr_lstsq_ref.txt"
    cases = []
    # Full rank, square: the exact solution.
    cases.append(case("square_full", rng.normal(size=(4, 4)), rng.normal(size=4)))
    # More residuals than unknowns (m > n), full column rank: the least-norm exact solution.
    cases.append(case("underdetermined", rng.normal(size=(6, 3)), rng.normal(size=3)))
    cases.append(case("lm_sized", rng.normal(size=(20, 7)), rng.normal(size=7)))
    # Fewer residuals than unknowns: a least-squares solution of an overdetermined system.
    cases.append(case("overdetermined", rng.normal(size=(3, 6)), rng.normal(size=6)))
    # Two identical rows of B: equal entries of y.
    b = rng.normal(size=(5, 3))
    b[3] = b[1]
    cases.append(case("identical_rows", b, rng.normal(size=3)))
    # Rank 2 of min(m, n) = 4, and rank 1.
    cases.append(case("rank2", rng.normal(size=(5, 2)) @ rng.normal(size=(2, 4)), rng.normal(size=4)))
    cases.append(case("rank1", np.outer(rng.normal(size=6), rng.normal(size=3)), rng.normal(size=3)))
    # A third direction 1e-14 of the others: below the tolerance, so it leaves the rank.
    base = rng.normal(size=(4, 2)) @ rng.normal(size=(2, 3))
    b = base + 1e-14 * np.linalg.norm(base) * np.outer(rng.normal(size=4), rng.normal(size=3))
    cases.append(case("tiny_pivot", b, rng.normal(size=3)))
    # All zero: rank 0, y = 0.
    cases.append(case("zero", np.zeros((3, 2)), rng.normal(size=2)))
    with open(out, "w") as f:
        f.write("\n".join(cases) + "\n")


if __name__ == "__main__":
    main()
