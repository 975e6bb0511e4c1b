"""root_scalar at any scale, and its record-time verdict.

With no recording (and in the solve that finds the point a recording records at) Newton's slope is a central
difference on plain numbers; a fixed step of 1e-8 returned its start for roots of large scale (x -+ 1e-8 round to
x, or |f| is so large that both probes round alike) and ran out for roots smaller than the step. While recording,
the Newton block's own solve at the recording's inputs is the verdict: the warning comes where, and only where, a
replay there flags the lane, with its reason, naming the root the call returns."""
import math
import random
import warnings

import pytest

import _vexa_ng as v
from conftest import record_root_scalar

scipy_optimize = pytest.importorskip("scipy.optimize")


def fixed_step_newton(f, x0, xtol, maxiter=100, h=1e-8):
    """Newton's iteration with the central difference over a fixed 1e-8, as the solve on plain numbers took it
    everywhere before: where that step resolves the slope, the solve must give these bits still. The x, and
    whether the iteration ended before maxiter steps."""
    x = x0
    for _ in range(maxiter):
        fx = f(x)
        fm, fp = f(x - h), f(h + x)
        d = (fp - fm) / (h + h)
        if fx == 0.0 or math.isnan(fx) or math.isnan(d) or not math.isfinite(1.0 / d):
            return x, True
        step = fx / d
        x = x - step
        if xtol > abs(step):
            return x, True
    return x, False


# (name, f, x0, root): roots and values of f from 1e-12 to 1e12, each well posed (a simple root, Newton with the
# exact slope converges from x0).
SCALES = [
    ("x - 1e9 from 0", lambda x: x - 1e9, 0.0, 1e9),
    ("x*x - 1e18 from 2e9", lambda x: x * x - 1e18, 2e9, 1e9),
    ("x*x - 1e16 from 2e8", lambda x: x * x - 1e16, 2e8, 1e8),
    ("unix time", lambda t: 2.0 * (t - 1.7e9) - 7200.0, 1.7e9, 1.7e9 + 3600.0),
    ("x**3 - 8e-30 from 1e-3", lambda x: x * x * x - 8e-30, 1e-3, 2e-10),
    ("x - 1e12 from 0", lambda x: x - 1e12, 0.0, 1e12),
    ("x*x - 1e-24 from 3e-12", lambda x: x * x - 1e-24, 3e-12, 1e-12),
    ("1e-12 (x - 1e12) from 0", lambda x: 1e-12 * (x - 1e12), 0.0, 1e12),
    ("1e12 x - 1 from 0", lambda x: 1e12 * x - 1.0, 0.0, 1e-12),
    ("exp(x) - 1e12 from 27", lambda x: v.math.exp(x) - 1e12, 27.0, math.log(1e12)),
]

# Objectives of moderate scale, where the fixed step resolves the slope: the same bits as before.
CONTROLS = [
    ("x*x - 2 from 1", lambda x: x * x - 2.0, 1.0),
    ("exp(x) - 2 from 0", lambda x: v.math.exp(x) - 2.0, 0.0),
    ("sin(x) - 0.5 from 0", lambda x: v.math.sin(x) - 0.5, 0.0),
    ("x**3 - x - 1 from 1.5", lambda x: x * x * x - x - 1.0, 1.5),
    ("log(x) - 1 from 2", lambda x: v.math.log(x) - 1.0, 2.0),
    ("calibration from 1", lambda c: 0.05 + 2.0 * c / (0.3 + c) - 1.6, 1.0),
    ("x*x - 300 from 20", lambda x: x * x - 300.0, 20.0),
]


def record_root(f, x0, xtol, inputs):
    """root_scalar(lambda x: f(x, *ins)) recorded over the inputs marked with the values given: the root, the
    warnings' texts, and a replay at the recording's inputs (value of the root, flagged, errors() texts)."""
    root, texts, fns, args, out = record_root_scalar(f, x0, xtol, inputs)
    ws = fns.create_workspace("scalar")
    for a, value in zip(args, inputs):
        ws.set_val(a, value)
    ws.forward()
    rows = [row[2] for row in ws.errors()]
    return root, texts, (ws.val(out), ws.is_any_error(0), rows)


@pytest.mark.parametrize("name, f, x0, root", SCALES, ids=[c[0] for c in SCALES])
def test_a_well_posed_root_is_found_at_any_scale_on_both_doors(name, f, x0, root):
    xtol = 1e-14 * abs(root)
    with warnings.catch_warnings():
        warnings.simplefilter("error", v.ConvergenceWarning)
        plain = v.root_scalar(f, x0=x0, xtol=xtol)
        recorded, texts, (replayed, flagged, rows) = record_root(lambda x, one: f(x) * one, x0, xtol, [1.0])
    # SciPy's Newton with the exact slope, as the oracle of where the root lies.
    reference = scipy_optimize.newton(lambda x: float(f(x)), x0, tol=xtol, maxiter=200)
    assert abs(reference - root) <= 2 * math.ulp(root)
    assert abs(plain - root) <= 2 * math.ulp(root), plain
    assert abs(recorded - root) <= 2 * math.ulp(root), recorded
    assert texts == [] and not flagged and rows == [] and replayed == recorded


@pytest.mark.parametrize("name, f, x0", CONTROLS, ids=[c[0] for c in CONTROLS])
def test_where_the_fixed_step_resolves_the_slope_the_solve_is_what_it_was(name, f, x0):
    """Where the fixed step's iteration ends, the solve ends within 2 ulps of its x, unwarned (once a sign change
    is seen the solve keeps it and steps by a difference inside it). Where it circles the root at f's rounding to
    maxiter (x*x - 300 at xtol 1e-15, under an ulp of its root), the solve closes the sign change the circle
    keeps: it ends on one of the two doubles about the root, unwarned."""
    for xtol in (1e-15, 1e-12):
        reference, ended = fixed_step_newton(f, x0, xtol)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", v.ConvergenceWarning)
            x = v.root_scalar(f, x0=x0, xtol=xtol)
        if ended:
            assert not caught and abs(x - reference) <= 2.0 * math.ulp(reference), (x, reference)
        else:
            assert not caught and abs(x - reference) <= 2.0 * math.ulp(reference), (x, reference)
            assert f(x) * f(math.nextafter(x, -math.inf)) <= 0.0 or f(x) * f(math.nextafter(x, math.inf)) <= 0.0


# p0 fitted to sqrt(y_k) / scale, each sqrt a root of x*x - y_k from x0. With the fixed step every inner solve
# returned its start: around roots of 1e9 the fit read success at p0 = 2.0 (the answer is 1.0); around roots of
# 1e-25 (x -+ 1e-8 square alike) it read -2 with no recording.
@pytest.mark.parametrize("scale, x0, xtol", [(1e9, 2e9, 1e-5), (1e-25, 3e-25, 1e-39)], ids=["1e9", "1e-25"])
def test_a_fit_around_roots_of_any_scale_fits_right_on_both_doors(scale, x0, xtol):
    ys = [k * scale * scale for k in (1.0, 1.21, 0.81)]

    def residuals(p, data):
        return [p[0] - v.root_scalar(lambda x, y=y: x * x - y, x0=x0, xtol=xtol) / scale for y in data]

    best = sum(math.sqrt(y) / scale for y in ys) / len(ys)
    with warnings.catch_warnings():
        warnings.simplefilter("error", v.ConvergenceWarning)
        plain = v.least_squares(lambda p: residuals(p, ys), [0.5])
        fns = v.Functions()
        fns.start_recording()
        data = [v.idouble(y) for y in ys]
        for d in data:
            d.mark_as_input()
        recorded = v.least_squares(lambda p: residuals(p, data), [0.5])
        fns.stop_recording()
    for fit in (plain, recorded):
        assert fit["success"] and fit["status"] == recorded["status"], (fit["status"], fit["message"])
        assert abs(float(fit["x"][0]) - best) <= 1e-12, fit["x"]


def _names(text, x):
    """Whether a warning names x as the x the solve hands out: its last iterate or the Newton block's fallback."""
    return f"the last x is {x!r}," in text or f"holds is its fallback {x!r} (" in text


def _reason(text):
    """A warning's or an errors() row's reason, in a word."""
    for word, keys in [("nested", ("nested",)), ("levelled", ("levelled",)), ("flat root", ("no derivative passes",)),
                       ("nan", ("NaN appeared",)), ("pole", ("a pole of f",)), ("maxiter", ("maxiter", "max_iter")), ("flat", ("flat",))]:
        if any(k in text for k in keys):
            return word
    return text


# (name, f(x, *inputs), x0, inputs): objectives whose record-time solve on plain numbers and whose block read
# differently before (the recording warned where the replay converges, or named another x than it returned).
VERDICTS = [
    ("calibration at rounding", lambda c, y0: 0.05 + 2.0 * c / (0.3 + c) - y0, 1.0, [1.6978956727919383]),
    ("sqrt(c x) - 1 from 4", lambda x, c: (c * x) ** 0.5 - 1.0, 4.0, [1.0]),
    ("x*x + c from 1", lambda x, c: x * x + c, 1.0, [1.0]),
    ("1/x - c from 5", lambda x, c: 1.0 / x - c, 5.0, [0.5]),
    ("1 - exp(-x) - c from 1", lambda x, c: 1.0 - v.math.exp(-x) - c, 1.0, [1.2]),
    ("above a calibration plateau", lambda c, y0: 0.05 + 2.0 * c / (0.3 + c) - y0, 1.0, [2.2]),
]


@pytest.mark.parametrize("name, f, x0, inputs", VERDICTS, ids=[c[0] for c in VERDICTS])
def test_record_time_reads_what_its_block_reads(name, f, x0, inputs):
    root, texts, (replayed, flagged, rows) = record_root(f, x0, 1e-15, inputs)
    # The root the call returns is the replay's at the recording's inputs, to the bit.
    assert replayed == root or (math.isnan(replayed) and math.isnan(root))
    if not flagged:
        assert texts == [], texts
        return
    # One warning, with the reason the replay's row gives, naming the x the call returns.
    assert len(texts) == 1, texts
    assert _reason(texts[0]) == _reason(rows[0]), (texts[0], rows)
    assert _names(texts[0], root), (root, texts[0])


def test_the_recording_warns_on_the_calibrations_a_replay_flags():
    """30 calibrations 0.05 + 2 c / (0.3 + c) = y0 at the defaults from x0 = 1 (roots 1 to 2, where the default
    xtol is at the step at rounding): the recording warns on exactly the data sets a replay at its inputs flags."""
    rng = random.Random(3)  # the recording warned on 4 of these where a replay flags 2
    warned, flagged = [], []
    for k in range(30):
        y0 = 0.05 + 2.0 * (c := rng.uniform(1.0, 2.0)) / (0.3 + c)
        root, texts, (replayed, lane_flagged, _) = record_root(
            lambda c, y: 0.05 + 2.0 * c / (0.3 + c) - y, 1.0, 1e-15, [y0])
        assert replayed == root and len(texts) <= 1
        if texts:
            warned.append(k)
            assert _names(texts[0], root), texts[0]
        if lane_flagged:
            flagged.append(k)
    assert warned == flagged
