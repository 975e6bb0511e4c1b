#!/usr/bin/env python3
"""Writes tests/data/lane_math_ref.txt: high-precision references for the lane math accuracy test.

One case a line: "<function> <x bits> <y bits or -> <reference>". Bits are the argument's IEEE
pattern in hex (16 digits for double functions, 8 for float ones, whose names end in f); the
reference is the exact value of the function at the argument, to 24 significant digits (mpmath,
120-bit working precision). Each function samples its whole domain (log-uniform magnitudes,
both signs where the domain has them) plus its regime boundaries. Deterministic (fixed seed).

usage: gen_lane_math_ref.py [output]
"""
import math
import random
import struct
import sys

import mpmath

mpmath.mp.prec = 120
rng = random.Random(20261212)


def d2b(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def f2b(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def loguni(lo, hi):
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


def neighbours(v, k=2):
    """v and its k nearest doubles on either side."""
    out = [v]
    up = down = v
    for _ in range(k):
        up = math.nextafter(up, math.inf)
        down = math.nextafter(down, -math.inf)
        out += [up, down]
    return out


FUNCS = {
    'exp': lambda x: mpmath.exp(x),
    'log': lambda x: mpmath.log(x),
    'pow': lambda x, y: mpmath.power(x, y),
    'sinh': lambda x: mpmath.sinh(x),
    'cosh': lambda x: mpmath.cosh(x),
    'tanh': lambda x: mpmath.tanh(x),
    'asinh': lambda x: mpmath.asinh(x),
    'acosh': lambda x: mpmath.acosh(x),
    'atanh': lambda x: mpmath.atanh(x),
}

N = 400


def cases_double():
    c = {}
    c['exp'] = [rng.uniform(-745.0, 709.78) for _ in range(N)] + \
               [rng.choice([-1, 1]) * loguni(1e-300, 1.0) for _ in range(N // 4)] + \
               neighbours(709.782712893384)[::2] + [-708.39, -708.4, -720.0, -744.0, -745.1, 0.5 * math.log(2)] + \
               [k * math.log(2) for k in range(-5, 6)]
    c['log'] = [loguni(5e-324, 1.7e308) for _ in range(N)] + \
               [1.0 + rng.choice([-1, 1]) * loguni(1e-16, 0.3) for _ in range(N // 4)] + \
               [5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 0.75, 1.5, 1.7976931348623157e308,
                math.nextafter(1.0, 0), math.nextafter(1.0, 2)]
    pw = []
    for _ in range(N):
        x = loguni(1e-8, 1e8)
        y = rng.uniform(-40.0, 40.0)
        pw.append((x, y))
    for _ in range(N // 4):
        x = 1.0 + rng.choice([-1, 1]) * loguni(1e-15, 1e-3)
        y = rng.choice([-1, 1]) * loguni(1.0, 1e12)
        pw.append((x, y))
    for _ in range(N // 4):
        x = -loguni(1e-3, 1e3)
        y = float(rng.randint(-60, 60))
        pw.append((x, y))
    pw += [(2.0, 1023.0), (2.0, -1022.0), (2.0, -1074.0), (10.0, 308.0), (0.5, 1074.0), (1e-300, 1.02),
           (3.0, 0.5), (7.0, 1.0 / 3.0)]
    c['pow'] = [p for p in pw if 1e-300 < abs(float(mpmath.power(p[0], p[1]))) < 1.7e308]
    c['sinh'] = [rng.choice([-1, 1]) * loguni(1e-300, 709.0) for _ in range(N)] + \
                [rng.uniform(-709.0, 709.0) for _ in range(N // 4)] + [709.0, -709.0, 1e-8, 0.5, 1.0]
    c['cosh'] = [rng.choice([-1, 1]) * loguni(1e-300, 709.0) for _ in range(N)] + \
                [rng.uniform(-709.0, 709.0) for _ in range(N // 4)] + [709.0, -709.0, 1e-8]
    c['tanh'] = [rng.choice([-1, 1]) * loguni(1e-300, 18.7) for _ in range(N)] + \
                [18.714973875, -18.7, 1e-8, 0.5, 1.0, 5.0]
    c['asinh'] = [rng.choice([-1, 1]) * loguni(1e-300, 1.3e154) for _ in range(N)] + \
                 [rng.uniform(-2.0, 2.0) for _ in range(N // 4)] + [1.0, -1.0, 1.0000000000000002, 1.3e154, -1.3e154]
    c['acosh'] = [loguni(1.0, 1.3e154) for _ in range(N)] + \
                 [1.0 + loguni(1e-16, 1.0) for _ in range(N // 4)] + [1.0000000000000002, 2.0, 1.3e154]
    c['atanh'] = [rng.choice([-1, 1]) * loguni(1e-300, 1.0) for _ in range(N)] + \
                 [rng.choice([-1, 1]) * (1.0 - loguni(1e-16, 0.5)) for _ in range(N // 4)] + \
                 [0.5, -0.5, 0.9999999999999999, -0.9999999999999999]
    return c


def cases_float():
    c = {}
    F = lambda v: f32(v)
    c['exp'] = [F(rng.uniform(-103.9, 88.72)) for _ in range(N)] + \
               [F(rng.choice([-1, 1]) * loguni(1e-30, 1.0)) for _ in range(N // 4)] + \
               [88.72283172607422, -87.3, -100.0, -103.9]
    c['log'] = [F(loguni(1.5e-45, 3.4e38)) for _ in range(N)] + \
               [F(1.0 + rng.choice([-1, 1]) * loguni(1e-7, 0.3)) for _ in range(N // 4)] + \
               [F(1.4e-45), F(1.1754943508222875e-38), 0.75, 1.5, F(3.4028234663852886e38)]
    pw = []
    for _ in range(N):
        pw.append((F(loguni(1e-4, 1e4)), F(rng.uniform(-9.0, 9.0))))
    for _ in range(N // 4):
        pw.append((F(-loguni(1e-2, 1e2)), float(rng.randint(-18, 18))))
    pw += [(2.0, 127.0), (2.0, -126.0), (3.0, 0.5)]
    c['pow'] = [(F(x), F(y)) for x, y in pw if 1.2e-38 < abs(float(mpmath.power(F(x), F(y)))) < 3.4e38]
    c['sinh'] = [F(rng.choice([-1, 1]) * loguni(1e-38, 88.0)) for _ in range(N)] + [88.0, -88.0]
    c['cosh'] = [F(rng.choice([-1, 1]) * loguni(1e-38, 88.0)) for _ in range(N)] + [88.0, -88.0]
    c['tanh'] = [F(rng.choice([-1, 1]) * loguni(1e-38, 8.66)) for _ in range(N)] + [8.664339742, 0.5]
    c['asinh'] = [F(rng.choice([-1, 1]) * loguni(1e-38, 1.8e19)) for _ in range(N)] + \
                 [F(rng.uniform(-2.0, 2.0)) for _ in range(N // 4)] + [1.0, -1.0]
    c['acosh'] = [F(loguni(1.0, 1.8e19)) for _ in range(N)] + [F(1.0 + loguni(1e-7, 1.0)) for _ in range(N // 4)]
    c['atanh'] = [F(rng.choice([-1, 1]) * loguni(1e-38, 0.9999999)) for _ in range(N)] + \
                 [F(1.0 - 2.0 ** -24), F(-(1.0 - 2.0 ** -24)), 0.5]
    for name in c:
        if name != 'pow':
            c[name] = [F(v) for v in c[name]]
    return c


def fmt(v):
    return mpmath.nstr(v, 24, min_fixed=1, max_fixed=0)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'tests/data/lane_math_ref.txt'
    lines = []
    for prec, cases, tobits, width in (('', cases_double(), d2b, 16), ('f', cases_float(), f2b, 8)):
        for name, args in cases.items():
            fn = FUNCS[name]
            for a in args:
                if name == 'pow':
                    x, y = a
                    ref = fn(mpmath.mpf(x), mpmath.mpf(y))
                    lines.append(f"{name}{prec} {tobits(x):0{width}x} {tobits(y):0{width}x} {fmt(ref)}")
                else:
                    ref = fn(mpmath.mpf(a))
                    lines.append(f"{name}{prec} {tobits(a):0{width}x} - {fmt(ref)}")
    with open(out, 'w') as f:
        f.write("\n".join(lines) + "\n")


if __name__ == '__main__':
    main()
