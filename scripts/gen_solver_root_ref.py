#!/usr/bin/env python3
"""Writes tests/data/solver_root_ref.txt: roots and their parameter derivatives for the solver-block tests.

Two families, computed with mpmath at 50 digits and rounded to the nearest double:
    cubic <P> <Q> <root> <dx/dP> <dx/dQ>     x^3 + P x - Q = 0 (P > 0: one real root)
    cosine <p> <root> <dx/dp>                 cos(x) - p x = 0 on [0, 2]
The derivatives follow from the implicit-function theorem at the high-precision root:
dx/dP = -x / (3 x^2 + P), dx/dQ = 1 / (3 x^2 + P); dx/dp = -x / (sin(x) + p).
Values are printed with repr (shortest round-trip form).

usage: gen_solver_root_ref.py [output]
"""
import sys

import mpmath as mp

mp.mp.dps = 50

# Lanes of the main cubic test, then the cubic u^3 + (q + 1) u - p of the nested test's lanes.
CUBIC = [(0.5, 1.0), (1.0, 2.0), (2.0, -1.0), (3.0, 10.0), (0.25, 0.3), (5.0, -4.0), (1.5, 7.0), (0.75, 2.5),
         (2.0, 1.5), (3.0, 2.5), (1.0, 0.7), (4.0, 4.0)]
COSINE = [0.5, 1.0, 2.0, 0.25, 3.0, 0.1, 1.5, 0.75]


def cubic(p, q):
    P, Q = mp.mpf(p), mp.mpf(q)
    x = mp.findroot(lambda t: t**3 + P * t - Q, mp.sign(Q) * mp.cbrt(abs(Q)))
    den = 3 * x**2 + P
    return x, -x / den, 1 / den


def cosine(p):
    P = mp.mpf(p)
    x = mp.findroot(lambda t: mp.cos(t) - P * t, (mp.mpf(0), mp.mpf(2)), solver="anderson")
    return x, -x / (mp.sin(x) + P)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "tests/data/solver_root_ref.txt"
    lines = []
    for p, q in CUBIC:
        x, dp, dq = cubic(p, q)
        assert abs(x**3 + p * x - q) < mp.mpf(10)**-40
        lines.append(f"cubic {p!r} {q!r} {float(x)!r} {float(dp)!r} {float(dq)!r}")
    for p in COSINE:
        x, dp = cosine(p)
        assert 0 < x < 2 and abs(mp.cos(x) - p * x) < mp.mpf(10)**-40
        lines.append(f"cosine {p!r} {float(x)!r} {float(dp)!r}")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
