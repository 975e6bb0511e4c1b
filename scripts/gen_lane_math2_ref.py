#!/usr/bin/env python3
"""Writes tests/data/lane_math2_ref.txt: high-precision references for the accuracy test of the
trigonometric, inverse trigonometric, error-function and cube-root bodies.

Same format as gen_lane_math_ref.py: "<function> <x bits> <y bits or -> <reference>", the bits in
hex (16 digits for double functions, 8 for float ones, whose names end in f), the reference the
exact value to 24 significant digits (mpmath, 120-bit working precision; mpmath reduces huge
trigonometric arguments exactly). atan2 takes the ordinate first. Each function samples its
domain and every regime of its reduction, huge arguments included, plus the regime boundaries.
Deterministic (fixed seed).

usage: gen_lane_math2_ref.py [output]
"""
import math
import os
import random
import sys

import mpmath

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_lane_math_ref import d2b, f2b, f32, fmt, neighbours  # noqa: E402

mpmath.mp.prec = 120
rng = random.Random(20261213)
N = 400


def loguni(lo, hi):
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


def sgn():
    return rng.choice([-1.0, 1.0])


FUNCS = {
    'sin': mpmath.sin, 'cos': mpmath.cos, 'tan': mpmath.tan,
    'asin': mpmath.asin, 'acos': mpmath.acos, 'atan': mpmath.atan,
    'atan2': lambda y, x: mpmath.atan2(y, x),
    'erf': mpmath.erf, 'erfc': mpmath.erfc,
    'cbrt': lambda x: mpmath.sign(x) * mpmath.cbrt(abs(x)),  # the real cube root
}


def trig_double():
    v = [rng.uniform(-15.0, 15.0) for _ in range(N)]                   # small reduction
    v += [sgn() * loguni(15.0, 1e14) for _ in range(N)]                # medium
    v += [sgn() * loguni(1e14, 1.7e308) for _ in range(N)]             # Payne-Hanek, with the pre-scale above 2^700
    v += [sgn() * loguni(1e-300, 1.0) for _ in range(N // 4)]
    v += neighbours(15.0) + neighbours(-15.0) + neighbours(1e14) + neighbours(-1e14)
    v += [14.99, 15.01, 0.99e14, 1.01e14, 1e300, -1e300, 1e22, 2.0 ** 700, 2.0 ** 701, 1.7976931348623157e308,
          6381956970095103.0 * 2.0 ** 797, 5e-324, 2.2250738585072014e-308, 0.7, 0.69999999999999996]
    v += [k * math.pi / 2 for k in range(-40, 41) if k] + [k * math.pi / 2 * 1e6 for k in range(1, 20)]
    return v


def trig_float():
    F = f32
    v = [F(rng.uniform(-125.0, 125.0)) for _ in range(N)]
    v += [F(sgn() * loguni(125.0, 3.4e38)) for _ in range(N)]
    v += [F(sgn() * loguni(1e-38, 1.0)) for _ in range(N // 4)]
    v += [F(124.9), F(125.0), F(125.1), F(-125.0), F(3.4028234663852886e38), F(2.0 ** 90), F(2.0 ** 91)]
    v += [F(k * math.pi / 2) for k in range(-40, 41) if k]
    return v


def cases_double():
    c = {}
    t = trig_double()
    c['sin'] = t
    c['cos'] = t
    c['tan'] = t
    a = [rng.uniform(-1.0, 1.0) for _ in range(N)] + [sgn() * loguni(1e-300, 1.0) for _ in range(N // 4)] + \
        [sgn() * (1.0 - loguni(1e-16, 0.5)) for _ in range(N // 4)] + neighbours(0.5) + neighbours(-0.5) + \
        [1.0, -1.0, 0.9999999999999999, -0.9999999999999999, 5e-324]
    c['asin'] = a
    c['acos'] = a
    c['atan'] = [sgn() * loguni(1e-300, 1e300) for _ in range(N)] + [rng.uniform(-4.0, 4.0) for _ in range(N // 4)] + \
                neighbours(1.0) + neighbours(-1.0) + [1.7976931348623157e308, 5e-324]
    pairs = [(sgn() * loguni(1e-300, 1e300), sgn() * loguni(1e-300, 1e300)) for _ in range(N)]
    pairs += [(rng.uniform(-10, 10), rng.uniform(-10, 10)) for _ in range(N // 2)]
    pairs += [(sgn() * loguni(1e-320, 1e-300), sgn() * loguni(5e-324, 1e-305)) for _ in range(N // 8)]
    pairs += [(sgn() * loguni(1e-10, 1e10), sgn() * loguni(5e-324, 2e-308)) for _ in range(N // 8)]
    pairs += [(1e300, 1e-310), (1.0, 5e-324), (-3.0, 2e-310), (1e-310, -1e-310), (1.0, 1.0), (1.0, -1.0),
              (1e-300, 1e300), (-1e-300, -1e300), (1.0, 1e-200)]
    c['atan2'] = pairs
    c['erf'] = [rng.uniform(-6.0, 6.0) for _ in range(N)] + [sgn() * loguni(1e-300, 1.0) for _ in range(N // 4)] + \
               neighbours(2.5) + neighbours(-2.5) + neighbours(1e-8) + [5.9999999999999991, 0.5, 1.0, 4.0]
    c['erfc'] = [rng.uniform(-6.0, 27.2) for _ in range(N)] + [rng.uniform(-1.0, 4.5) for _ in range(N // 2)] + \
                [sgn() * loguni(1e-300, 1.0) for _ in range(N // 8)] + \
                neighbours(1.0) + neighbours(2.2) + neighbours(4.2) + [26.0, 26.5, 27.0, 27.29, -5.0, -1.5]
    c['cbrt'] = [sgn() * loguni(5e-324, 1.7e308) for _ in range(N)] + [sgn() * loguni(5e-324, 2.2e-308) for _ in range(N // 8)] + \
                [1.0, 2.0, 4.0, 8.0, -27.0, 0.5, 0.25, 1e-310, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308]
    return c


def cases_float():
    F = f32
    c = {}
    t = trig_float()
    c['sin'] = t
    c['cos'] = t
    c['tan'] = t
    a = [F(rng.uniform(-1.0, 1.0)) for _ in range(N)] + [F(sgn() * loguni(1e-38, 1.0)) for _ in range(N // 4)] + \
        [F(sgn() * (1.0 - loguni(6e-8, 0.5))) for _ in range(N // 4)] + [0.5, -0.5, 1.0, -1.0, F(0.99999994)]
    c['asin'] = a
    c['acos'] = a
    c['atan'] = [F(sgn() * loguni(1e-38, 3e38)) for _ in range(N)] + [F(rng.uniform(-4.0, 4.0)) for _ in range(N // 4)] + [1.0, -1.0]
    c['erf'] = [F(rng.uniform(-6.0, 6.0)) for _ in range(N)] + [F(sgn() * loguni(1e-38, 1.0)) for _ in range(N // 4)] + \
               [2.5, F(2.5000002), F(1e-4), F(9.9999997e-05), 5e-5]
    c['erfc'] = [F(rng.uniform(-6.0, 10.05)) for _ in range(N)] + [F(rng.uniform(-1.0, 4.5)) for _ in range(N // 2)] + \
                [F(sgn() * loguni(1e-38, 1.0)) for _ in range(N // 8)] + [1.0, F(2.2), F(4.3), 9.0, 10.0, F(10.09)]
    for name in c:
        c[name] = [F(v) for v in c[name]]
    return c


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'tests/data/lane_math2_ref.txt'
    lines = []
    for prec, cases, tobits, width in (('', cases_double(), d2b, 16), ('f', cases_float(), f2b, 8)):
        for name, args in cases.items():
            fn = FUNCS[name]
            for a in args:
                if name == 'atan2':
                    y, x = a
                    lines.append(f"{name}{prec} {tobits(y):0{width}x} {tobits(x):0{width}x} {fmt(fn(mpmath.mpf(y), mpmath.mpf(x)))}")
                else:
                    lines.append(f"{name}{prec} {tobits(a):0{width}x} - {fmt(fn(mpmath.mpf(a)))}")
    with open(out, 'w') as f:
        f.write("\n".join(lines) + "\n")


if __name__ == '__main__':
    main()
