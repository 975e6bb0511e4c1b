#!/usr/bin/env python3
"""Writes tests/data/solver_root_ref.txt: roots and their parameter derivatives for the solver-block tests.

Two families, computed with mpmath at 50 digits and rounded to the nearest double:
    cubic <P> <Q> <root> <dx/dP> <dx/dQ> <steps> <brent root>
                                             x^3 + P x - Q = 0 (P > 0: one real root)
    cosine <p> <root> <dx/dp>                 cos(x) - p x = 0 on [0, 2]
The derivatives follow from the implicit-function theorem at the high-precision root:
dx/dP = -x / (3 x^2 + P), dx/dQ = 1 / (3 x^2 + P); dx/dp = -x / (sin(x) + p).
steps is the number of residual evaluations that Brent's zeroin (first step a bisection,
eps = 2^-52) makes in double precision on the bracket [-3, 3] with tol = 1e-14 before it stops, and
brent root the point it stops at: a second transcription of the method over Python floats, with
the residual evaluated in the order the tests record it, ((x * x) * x + P * x) - Q, so every
value is exactly the double the engine computes.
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


def zeroin(f, lo, hi, tol, max_iter=100):
    """(evaluations of f after the two ends until zeroin stops, the point it stops at); the search
    starts with d = e = 0. None for the point when it runs out."""
    flo, fhi = f(lo), f(hi)
    if flo == 0:
        return 0, lo
    if fhi == 0:
        return 0, hi
    assert flo * fhi < 0
    a, fa, b, fb = lo, flo, hi, fhi
    if abs(flo) < abs(fhi):
        a, fa, b, fb = hi, fhi, lo, flo
    c, fc, d, e = a, fa, 0.0, 0.0
    for i in range(max_iter):
        if fb * fc > 0:
            c, fc = a, fa
            d = e = b - a
        if abs(fb) > abs(fc):
            a, b, c = b, c, b
            fa, fb, fc = fb, fc, fb
        tol1 = 0.5 * tol + 2.0**-51 * abs(b)
        xm = 0.5 * (c - b)
        if tol1 >= abs(xm) or fb == 0:
            return i, b
        bisect = True
        if abs(e) >= tol1 and abs(fa) > abs(fb):
            s = fb / fa
            if a == c:
                p, q = 2.0 * xm * s, 1.0 - s
            else:
                qq, r = fa / fc, fb / fc
                p = s * (2.0 * xm * qq * (qq - r) - (b - a) * (r - 1.0))
                q = (qq - 1.0) * (r - 1.0) * (s - 1.0)
            if p > 0:
                q = -q
            else:
                p = -p
            if 2.0 * p < 3.0 * xm * q - abs(q * tol1) and p < abs(q * e * 0.5):
                e, d = d, p / q
                bisect = False
        if bisect:
            d = e = xm
        a, fa = b, fb
        b = b + d if abs(d) > tol1 else (b + tol1 if xm > 0 else b - tol1)
        fb = f(b)
    return max_iter, None


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "tests/data/solver_root_ref.txt"
    lines = []
    for p, q in CUBIC:
        x, dp, dq = cubic(p, q)
        assert abs(x**3 + p * x - q) < mp.mpf(10)**-40
        steps, root = zeroin(lambda t: ((t * t) * t + p * t) - q, -3.0, 3.0, 1e-14)
        lines.append(f"cubic {p!r} {q!r} {float(x)!r} {float(dp)!r} {float(dq)!r} {steps} {root!r}")
    for p in COSINE:
        x, dp = cosine(p)
        assert 0 < x < 2 and abs(mp.cos(x) - p * x) < mp.mpf(10)**-40
        lines.append(f"cosine {p!r} {float(x)!r} {float(dp)!r}")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
