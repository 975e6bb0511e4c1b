"""Measures the README's scaled-unknown root, u / (u + 1) - y recorded from x0 = 1 (u = x / K), replayed over y: the
lanes each xtol flags and how far the unflagged roots lie from y / (1 - y), against SciPy's newton from the same
start.

    build/python-venv/bin/python scripts/measure_root_scaled_xtol.py

The root u = y / (1 - y) grows without bound as y nears 1, and with it Newton's step at rounding: f's terms are near
1 and f' = 1 / (u + 1)**2, so the README's rule asks for an xtol of 4 eps max(|u|, 1 / |f'|) = 4 eps (u + 1)**2 or
more (eps = 2**-52): 1e-14 holds up to u of about 2.4, and at y = 0.999 (u = 999) the rule asks for 8.9e-10. Lanes:
y = 0.9 .. 0.999 (100 values, evenly spaced) and y = 0.001 .. 0.9 (100 values); the recording at y = 0.2, K = 2.
"""

import warnings

import numpy as np
import scipy.optimize as so

import _vexa_ng as vx

XTOLS = [1e-14, 1e-12, 1e-10, 1e-9, 4e-9]
RANGES = {"y = 0.9 .. 0.999": np.linspace(0.9, 0.999, 100), "y = 0.001 .. 0.9": np.linspace(0.001, 0.9, 100)}


def recorded(xtol):
    fns = vx.Functions()
    fns.start_recording()
    try:
        K, y = vx.idouble(2.0), vx.idouble(0.2)
        k_in, y_in = K.mark_as_input(), y.mark_as_input()
        u = vx.root_scalar(lambda u: u / (u + 1.0) - y, x0=1.0, xtol=xtol)
        out = u.mark_as_output()
    finally:
        fns.stop_recording()
    return fns, k_in, y_in, out


def main():
    for name, ys in RANGES.items():
        scipy_ok = 0
        for yv in ys:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                r = so.newton(lambda u: u / (u + 1.0) - yv, 1.0, full_output=True, disp=False)[1]
            scipy_ok += bool(r.converged)
        print(f"{name}: SciPy's newton (secant) from 1 converges on {scipy_ok} of {len(ys)}", flush=True)
        for xtol in XTOLS:
            fns, k_in, y_in, out = recorded(xtol)
            ws = fns.create_workspace("scalar")
            flagged, worst, where = 0, 0.0, []
            for yv in ys:
                ws.set_val(k_in, 2.0)
                ws.set_val(y_in, float(yv))
                ws.forward()
                if ws.is_any_error(0):
                    flagged += 1
                    where.append(f"{yv:.4g}")
                    continue
                exact = yv / (1.0 - yv)
                worst = max(worst, abs(ws.val(out) - exact) / exact)
            print(f"  xtol {xtol:g}: {flagged} of {len(ys)} lanes flagged; unflagged within {worst:.2g} of y / (1 - y) "
                  f"(relative)" + (f"; flagged at y = {', '.join(where)}" if where else ""), flush=True)


if __name__ == "__main__":
    main()
