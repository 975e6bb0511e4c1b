"""Measures least_squares on the numbers a SciPy user hands it, against SciPy's least_squares(method='lm') from
the same starts: a fit that steps where its model turns complex, and fits on float32 data.

    build/python-venv/bin/python scripts/measure_lm_numpy_inputs.py [--part hill|float32|all]

hill: the Hill model p0 x**p2 / (p1**p2 + x**p2) - y on 12 points x = 0.1 to 10 with exact data from V = 2,
K = 1.5, n = 2.5, from the 60 starts V in (0.5, 1, 5) x K in (0.1, 0.5, 1, 5, 10) x n in (0.5, 1, 2, 4); the
data as NumPy arrays, as lists of floats (the residuals a list comprehension) and as ArrayNGs; with no recording
and recorded (the data marked as inputs where they are ArrayNGs). A trial step with K < 0 makes K**n complex on
Python floats and NaN on NumPy's float64. A fit reaches the minimum when its x is within 1e-6 of [2, 1.5, 2.5]
(relative); "away" counts fits that read success elsewhere.

float32: the decay p0 exp(-p1 t) + p2 - y, the line p0 t + p1 - y and Michaelis-Menten p0 t / (p1 + t) - y on
float32 arrays t, y (data written by formula, rounded to float32), from several starts, with no recording, as written
(on float64 parameters NumPy computes them in float64, as on SciPy's ndarray) and answering float32 residuals
(.astype(np.float32)): status, whether x agrees with SciPy's lm fit from the same start to 1e-3 (relative), and
whether a fit reading good lies away from SciPy's.
"""

import argparse
import itertools
import warnings

import numpy as np
import scipy.optimize as so

import _vexa_ng as vx

HILL_X = np.array([0.1, 0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 10.0])
HILL_TRUE = np.array([2.0, 1.5, 2.5])
HILL_Y = HILL_TRUE[0] * HILL_X ** HILL_TRUE[2] / (HILL_TRUE[1] ** HILL_TRUE[2] + HILL_X ** HILL_TRUE[2])
HILL_STARTS = [list(s) for s in itertools.product((0.5, 1.0, 5.0), (0.1, 0.5, 1.0, 5.0, 10.0), (0.5, 1.0, 2.0, 4.0))]
KINDS = ("numpy", "list", "ArrayNG")


def hill_vector(p, x, y):
    return p[0] * x ** p[2] / (p[1] ** p[2] + x ** p[2]) - y


def hill_list(p, x, y):
    return [p[0] * xi ** p[2] / (p[1] ** p[2] + xi ** p[2]) - yi for xi, yi in zip(x, y)]


def hill_fit(kind, recorded, x0):
    """least_squares on the Hill data of the kind given: (x, success) as floats, or (None, text) where it raised."""
    fns = vx.Functions()
    if recorded:
        fns.start_recording()
    try:
        if kind == "numpy":
            fun, x, y = hill_vector, HILL_X, HILL_Y
        elif kind == "list":
            fun, x, y = hill_list, [float(v) for v in HILL_X], [float(v) for v in HILL_Y]
        else:
            fun, x, y = hill_vector, vx.ArrayNG(HILL_X), vx.ArrayNG(HILL_Y)
            if recorded:
                y.mark_as_input()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got = vx.least_squares(fun, x0, args=(x, y))
        return np.array([float(v) for v in got["x"]]), bool(got["success"])
    except Exception as e:  # noqa: BLE001 - a raise is one of the outcomes counted
        return None, f"{type(e).__name__}: {e}"[:120]
    finally:
        if recorded:
            fns.stop_recording()


def at_minimum(x):
    return x is not None and bool(np.all(np.abs(x - HILL_TRUE) <= 1e-6 * np.abs(HILL_TRUE)))


def scipy_fit(fun, x0, args):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return so.least_squares(fun, x0, method="lm", args=args)


def part_hill():
    scipy_reach = scipy_away = 0
    for x0 in HILL_STARTS:
        got = scipy_fit(hill_vector, x0, (HILL_X, HILL_Y))
        scipy_reach += at_minimum(got.x)
        scipy_away += bool(got.success) and not at_minimum(got.x)
    print(f"Hill, 60 starts: SciPy's lm reaches the minimum from {scipy_reach}, reads success away from it on "
          f"{scipy_away}", flush=True)
    for kind in KINDS:
        for recorded in (False, True):
            reach = away = failed = 0
            raised = {}
            for x0 in HILL_STARTS:
                x, success = hill_fit(kind, recorded, x0)
                if x is None:
                    raised[success] = raised.get(success, 0) + 1
                    continue
                reach += at_minimum(x)
                away += success and not at_minimum(x)
                failed += not success
            text = (f"Hill, data as {kind}, {'recorded' if recorded else 'no recording'}: reaches the minimum from "
                    f"{reach} of 60 (SciPy {scipy_reach}), success away from it {away}, failure read {failed}")
            if raised:
                text += f", raised {sum(raised.values())}: {raised}"
            print(text, flush=True)


def decay(p, t, y):
    return p[0] * np.exp(-p[1] * t) + p[2] - y


def line(p, t, y):
    return p[0] * t + p[1] - y


def michaelis(p, t, y):
    return p[0] * t / (p[1] + t) - y


FLOAT32_FITS = {
    "decay 3 exp(-0.8 t) + 0.5": (decay, np.linspace(0.0, 5.0, 20), lambda t: 3.0 * np.exp(-0.8 * t) + 0.5,
                                  [[1.0, 0.1, 0.0], [1.0, 1.0, 1.0], [5.0, 2.0, -1.0], [2.0, 0.5, 0.0]]),
    "line 2.5 t - 1": (line, np.linspace(0.0, 10.0, 15), lambda t: 2.5 * t - 1.0,
                       [[0.0, 0.0], [1.0, 1.0], [-3.0, 5.0], [100.0, -50.0]]),
    "Michaelis-Menten 300 t / (0.5 + t)": (michaelis, np.array([0.5, 1, 1.5, 2, 3, 4, 6, 8, 12, 18, 25, 40.0]),
                                           lambda t: 300.0 * t / (0.5 + t),
                                           [[100.0, 1.0], [200.0, 0.1], [500.0, 2.0], [250.0, 0.5]]),
}


def part_float32():
    for name, (model, t64, truth, starts) in FLOAT32_FITS.items():
        t = t64.astype(np.float32)
        y = truth(t64).astype(np.float32)
        for answer in ("as written", "float32 residuals"):
            def fun(p, model=model, answer=answer):
                r = model(p, t, y)
                return r.astype(np.float32) if answer == "float32 residuals" else r

            fits = agree = good_away = 0
            statuses = {}
            for x0 in starts:
                ref = scipy_fit(fun, x0, ())
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    got = vx.least_squares(fun, x0)
                x = np.array([float(v) for v in got["x"]])
                statuses[got["status"]] = statuses.get(got["status"], 0) + 1
                close = bool(np.all(np.abs(x - ref.x) <= 1e-3 * np.maximum(np.abs(ref.x), 1e-3)))
                fits += bool(got["success"])
                agree += close
                good_away += bool(got["success"]) and not close
            print(f"float32 {name}, {answer}: {len(starts)} starts, statuses {dict(sorted(statuses.items()))}, "
                  f"success on {fits}, x within 1e-3 of SciPy's on {agree}, success away from SciPy's fit "
                  f"{good_away}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--part", choices=("hill", "float32", "all"), default="all")
    args = parser.parse_args()
    if args.part in ("hill", "all"):
        part_hill()
    if args.part in ("float32", "all"):
        part_float32()


if __name__ == "__main__":
    main()
