"""The price of a European call under Black-Scholes and its five sensitivities, from Python.

The model is recorded once on active numbers (idouble) with spot, strike, rate, volatility and
maturity as inputs. The sealed tape is replayed on one 4-lane "avx2" workspace: forward for the
prices of four scenarios at once, in reverse for the derivatives of each price. Each figure is
printed next to its closed-form value; the program exits non-zero when any differs by more than
1e-10 (relative to the larger of 1 and the closed form).
"""

import math
import sys

import _vexa_ng as vx

SCENARIOS = [  # spot, strike, rate, volatility, maturity
    (100.0, 100.0, 0.05, 0.20, 1.00),
    (110.0, 100.0, 0.03, 0.25, 0.50),
    (90.0, 105.0, 0.01, 0.30, 2.00),
    (100.0, 80.0, 0.07, 0.15, 0.25),
]
NAMES = ["price", "delta", "d/dK", "rho", "vega", "d/dT"]


def call_price(spot, strike, rate, vol, maturity):
    sqrt_t = maturity.sqrt()
    d1 = ((spot / strike).log() + (rate + 0.5 * vol * vol) * maturity) / (vol * sqrt_t)
    d2 = d1 - vol * sqrt_t
    n1 = 0.5 * (-d1 / math.sqrt(2.0)).erfc()
    n2 = 0.5 * (-d2 / math.sqrt(2.0)).erfc()
    return spot * n1 - strike * (-rate * maturity).exp() * n2


def closed_form(spot, strike, rate, vol, maturity):
    sq = math.sqrt(maturity)
    d1 = (math.log(spot / strike) + (rate + 0.5 * vol * vol) * maturity) / (vol * sq)
    d2 = d1 - vol * sq
    n1, n2 = 0.5 * math.erfc(-d1 / math.sqrt(2.0)), 0.5 * math.erfc(-d2 / math.sqrt(2.0))
    pdf1 = math.exp(-0.5 * d1 * d1) / math.sqrt(2.0 * math.pi)
    disc = math.exp(-rate * maturity)
    return [spot * n1 - strike * disc * n2, n1, -disc * n2, strike * maturity * disc * n2, spot * pdf1 * sq,
            spot * pdf1 * vol / (2.0 * sq) + rate * strike * disc * n2]


def main():
    f = vx.Functions()
    f.start_recording()
    inputs = [vx.idouble(x) for x in SCENARIOS[0]]
    args = [x.mark_as_input() for x in inputs]
    price = call_price(*inputs).mark_as_output()
    f.stop_recording()

    ws = f.create_workspace("avx2")
    for k, arg in enumerate(args):
        ws.set_val(arg, [s[k] for s in SCENARIOS])
    ws.forward()
    prices = ws.val(price)
    ws.set_diff(price, 1.0)
    ws.reverse()
    sensitivities = [ws.diff(arg) for arg in args]

    worst = 0.0
    for lane, scenario in enumerate(SCENARIOS):
        got = [prices[lane]] + [s[lane] for s in sensitivities]
        want = closed_form(*scenario)
        print("S=%g K=%g r=%g vol=%g T=%g" % scenario)
        for name, g, w in zip(NAMES, got, want):
            err = abs(g - w) / max(1.0, abs(w))
            worst = max(worst, err)
            print(f"  {name:6s} {g:22.15f} {w:22.15f}  rel.err {err:.1e}")
    print(f"largest relative error {worst:.1e}")
    return 0 if worst <= 1e-10 else 1


if __name__ == "__main__":
    sys.exit(main())
