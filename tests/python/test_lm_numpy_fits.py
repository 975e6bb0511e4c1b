"""least_squares on the data a SciPy user hands it, against SciPy's least_squares(method='lm') from the same starts.
A Hill fit whose trial steps make K < 0 read K ** n as a Python complex on float parameters: its real part read
success away from the minimum (NumPy data), ended the fit (a list), or raised TypeError in fun (ArrayNG). And a fit
whose residuals are float32 was differenced with a double's step, below float32's rounding, and never fitted.
scripts/measure_lm_numpy_inputs.py runs the whole grids."""

import warnings

import numpy as np
import pytest
import scipy.optimize as so

import _vexa_ng as v

X = np.array([0.1, 0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 10.0])
TRUE = np.array([2.0, 1.5, 2.5])
Y = TRUE[0] * X ** TRUE[2] / (TRUE[1] ** TRUE[2] + X ** TRUE[2])
# Starts whose solves step to K < 0 (the first is the one a user met), and ones that do not.
STARTS = [[0.5, 5.0, 2.0], [0.5, 0.1, 4.0], [1.0, 10.0, 0.5], [5.0, 0.5, 1.0], [5.0, 5.0, 4.0], [1.0, 1.0, 1.0]]


def hill(p, x, y):
    return p[0] * x ** p[2] / (p[1] ** p[2] + x ** p[2]) - y


def hill_list(p, x, y):
    return [p[0] * xi ** p[2] / (p[1] ** p[2] + xi ** p[2]) - yi for xi, yi in zip(x, y)]


def scipy_fit(fun, x0, args):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return so.least_squares(fun, x0, method="lm", args=args)


def at(x, target, rel=1e-6):
    return bool(np.all(np.abs(np.asarray(x, dtype=float) - target) <= rel * np.abs(target)))


@pytest.mark.parametrize("recorded", [False, True], ids=["no recording", "recorded"])
@pytest.mark.parametrize("kind", ["numpy", "list", "ArrayNG"])
def test_a_hill_fit_that_steps_where_its_model_turns_complex_goes_on_as_scipys(kind, recorded):
    reached = 0
    for x0 in STARTS:
        f = v.Functions()
        if recorded:
            f.start_recording()
        try:
            if kind == "numpy":
                fun, args = hill, (X, Y)
            elif kind == "list":
                fun, args = hill_list, (list(map(float, X)), list(map(float, Y)))
            else:
                y = v.ArrayNG(Y)
                if recorded:
                    y.mark_as_input()
                fun, args = hill, (v.ArrayNG(X), y)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # NumPy's "invalid value encountered in power"
                got = v.least_squares(fun, x0, args=args)
        finally:
            if recorded:
                f.stop_recording()
        x = [float(p) for p in got["x"]]
        # Never success away from the minimum.
        assert not got["success"] or at(x, TRUE), (x0, x, got["message"])
        reached += at(x, TRUE)
    scipy_reached = sum(at(scipy_fit(hill, x0, (X, Y)).x, TRUE) for x0 in STARTS)
    assert reached >= scipy_reached == len(STARTS)


def decay(p, t, y):
    return p[0] * np.exp(-p[1] * t) + p[2] - y


def line(p, t, y):
    return p[0] * t + p[1] - y


def michaelis(p, t, y):
    return p[0] * t / (p[1] + t) - y


FLOAT32_FITS = [
    (decay, np.linspace(0.0, 5.0, 20), lambda t: 3.0 * np.exp(-0.8 * t) + 0.5, [[1.0, 0.1, 0.0], [5.0, 2.0, -1.0]]),
    (line, np.linspace(0.0, 10.0, 15), lambda t: 2.5 * t - 1.0, [[0.0, 0.0], [-3.0, 5.0]]),
    (michaelis, np.array([0.5, 1, 1.5, 2, 3, 4, 6, 8, 12, 18, 25, 40.0]), lambda t: 300.0 * t / (0.5 + t),
     [[100.0, 1.0], [500.0, 2.0]]),
]


@pytest.mark.parametrize("answer", ["float32 residuals", "as written"])
@pytest.mark.parametrize("model, t64, truth, starts", FLOAT32_FITS, ids=["decay", "line", "Michaelis-Menten"])
def test_fits_on_float32_data_fit_where_scipys_do(model, t64, truth, starts, answer):
    t, y = t64.astype(np.float32), truth(t64).astype(np.float32)

    def fun(p):
        r = model(p, t, y)
        return r.astype(np.float32) if answer == "float32 residuals" else r

    for x0 in starts:
        ref = scipy_fit(fun, x0, ())
        got = v.least_squares(fun, x0)
        assert ref.success and got["success"], (x0, got["message"])
        assert at(got["x"], ref.x, 1e-3), (x0, got["x"], ref.x)


def test_float32_residuals_read_good_only_at_a_fit():
    # Stopped by max_nfev far from the minimum: a failure, as with doubles; and the start of an exact fit
    # at the minimum reads good on float32's rounding, not a double's.
    t = np.linspace(0.0, 5.0, 20).astype(np.float32)
    y = (3.0 * np.exp(-0.8 * t.astype(float)) + 0.5).astype(np.float32)

    def fun(p):
        return decay(p, t, y).astype(np.float32)

    assert not v.least_squares(fun, [1.0, 0.1, 0.0], max_nfev=8)["success"]
    fit = v.least_squares(fun, [1.0, 0.1, 0.0])
    again = v.least_squares(fun, [float(p) for p in fit["x"]])
    assert again["success"] and at(again["x"], np.array(fit["x"], dtype=float), 1e-4)
