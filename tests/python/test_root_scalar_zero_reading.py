"""root_scalar with no recording: f exactly 0 is a root unless f's own values show a tail there, and where f's values
hold, f shows no root.

Beside SciPy's newton with the exact slope. A multiple root's rounding band (an expanded polynomial rounds to exactly
0 over a band about its double root), a decay clipped at a floor reached by a guess, a start exactly on a root, a band
edge at a small power, and a root a guess leaps into an underflow are roots SciPy finds too, and the call finds them
unwarned. Hinges on a computed quantity (a call on a log price, a shortfall of compound growth), whose f rounds to the strike's
last units near the edge, and a band edge at the power 1/2048 are roots at xtol, as SciPy finds them; a start on f's
own 0s (a clip's, a payoff window's wings, an indicator's, a staircase's) is kept, as SciPy keeps it. f's underflow
(0s reached through its subnormals: valleys, tails walked into it with a NaN or an overflow beyond, starts far out in a
hump's) and a rounding tail (tanh(x) - 1) show no root, and a root inside an underflow f crosses is found. A tail at a
coarse xtol, the least subnormal, and a cusp on a floor (f falls to a value it then holds) are no roots: SciPy hands
out a point there or fails, and the call warns. A step of f onto 0 reads either way, but its text never names an
underflow; a target f cannot reach names f levelling off."""
import math
import warnings

import mpmath
import pytest

import _vexa_ng as v
from conftest import plain_root_scalar

scipy_optimize = pytest.importorskip("scipy.optimize")
scipy_special = pytest.importorskip("scipy.special")
m = v.math
EPS = 2.0 ** -52


def newton_with_the_slope(f, fprime, x0, xtol, maxiter=100):
    """SciPy's Newton with the exact slope: its root, or None where it fails (warns, raises, or does not converge)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return float(scipy_optimize.newton(f, x0, fprime=fprime, tol=xtol, maxiter=maxiter))
    except (RuntimeError, RuntimeWarning, OverflowError, ZeroDivisionError, ValueError):
        return None


def near(a, b, width):
    return lambda x: abs(x - a) <= width or abs(x - b) <= width


CLIP = math.log(1e6)  # where exp(-x) - 1e-6 is 0: every x from there on is a root of the clipped decay
HINGE = float(mpmath.log(mpmath.mpf(1.05)))  # where 100 exp(x) - 105 is 0: every x below it is a root of the call
SHORTFALL = float(mpmath.mpf(1.05) ** (mpmath.mpf(1) / 5) - 1)  # every r above it is a root of the shortfall
BUTTERFLY = lambda x: m.max(0.0, x - 90.0) - 2.0 * m.max(0.0, x - 100.0) + m.max(0.0, x - 110.0)

# (name, f, f' on floats, x0, xtol, is x a root): real roots where f is exactly 0 at or beside the point a step reaches
ROOTS = [
    ("(x + 0.125)**2 by Horner from 1.2467", lambda x: (x + 0.25) * x + 0.015625, lambda x: 2.0 * x + 0.25,
     1.2467363930761721, 1e-15, near(-0.125, -0.125, 2e-9)),
    ("(x + 2)**2 by Horner from 3", lambda x: (x + 4.0) * x + 4.0, lambda x: 2.0 * x + 4.0, 3.0, 1e-15,
     near(-2.0, -2.0, 2e-8)),
    ("(x + 0.125)**2 (x - 2.375) by Horner from -1", lambda x: ((x - 2.125) * x - 0.578125) * x - 0.037109375,
     lambda x: (3.0 * x - 4.25) * x - 0.578125, -1.0, 1e-15, near(-0.125, 2.375, 2e-8)),
    ("4PL curve 2 - 2/(1 + (x/10)**1.5) from 10 (root 0)", lambda x: 2.0 - 2.0 / (1.0 + (x / 10.0) ** 1.5),
     lambda x: 0.3 * (x / 10.0) ** 0.5 / (1.0 + (x / 10.0) ** 1.5) ** 2, 10.0, 1e-15, lambda x: 0.0 <= x <= 3e-10),
    ("max(exp(-x) - 1e-6, 0) from 0 (a guess lands in the band)", lambda x: m.max(m.exp(-x) - 1e-6, 0.0),
     lambda x: -math.exp(-x) if math.exp(-x) > 1e-6 else 0.0, 0.0, 1e-15, lambda x: x >= CLIP - 1e-12),
    ("max(x**-2 - 1e-6, 0) from 1", lambda x: m.max(x ** -2 - 1e-6, 0.0),
     lambda x: -2.0 * x ** -3 if x < 1e3 else 0.0, 1.0, 1e-15, lambda x: x >= 1e3 - 1e-9),
    ("(x - 1)**3 by Horner at its root, xtol 1e-12", lambda x: ((x - 3.0) * x + 3.0) * x - 1.0,
     lambda x: (3.0 * x - 6.0) * x + 3.0, 1.0, 1e-12, lambda x: x == 1.0),
    ("(x - 1)**2 by Horner at its root", lambda x: (x - 2.0) * x + 1.0, lambda x: 2.0 * x - 2.0, 1.0, 1e-15,
     lambda x: x == 1.0),
    ("a hat max(0, 1 - |x - 0.75|/0.5) at 2", lambda x: m.max(0.0, 1.0 - abs(x - 0.75) / 0.5), lambda x: 0.0, 2.0,
     1e-15, lambda x: x == 2.0),
    ("max(0, x**-2 - 1e-6) at 1500", lambda x: m.max(0.0, x ** -2 - 1e-6), lambda x: 0.0, 1500.0, 1e-15,
     lambda x: x == 1500.0),
    ("a butterfly payoff at 115", BUTTERFLY, lambda x: 0.0, 115.0, 1e-15, lambda x: x == 115.0),
    ("max(0, 1 - x)**(1/64) from 0", lambda x: m.max(0.0, 1.0 - x) ** (1.0 / 64.0),
     lambda x: -(1.0 / 64.0) * (1.0 - x) ** (-63.0 / 64.0) if x < 1.0 else 0.0, 0.0, 1e-15, lambda x: x >= 1.0),
    ("max(0, 1 - x)**(1/64) at 2", lambda x: m.max(0.0, 1.0 - x) ** (1.0 / 64.0), lambda x: 0.0, 2.0, 1e-15,
     lambda x: x == 2.0),
    ("exp(-x) (552.63 - x) from 4.81 (a guess leaps the root into the underflow)",
     lambda x: m.exp(-x) * (552.63 - x), lambda x: -math.exp(-x) * (553.63 - x), 4.81, 1e-15,
     near(552.63, 552.63, 1e-12)),
    # hinges on a computed quantity: f rounds to multiples of the strike's last unit near the edge, a line at xtol
    ("a call max(0, 100 exp(x) - 105) from 1.05, xtol 1e-12", lambda x: m.max(0.0, 100.0 * m.exp(x) - 105.0),
     lambda x: 100.0 * math.exp(x) if x > HINGE else 0.0, 1.05, 1e-12, lambda x: x <= HINGE + 8e-12),
    ("a call max(0, 100 exp(x) - 105) from 1.05, xtol 1e-15", lambda x: m.max(0.0, 100.0 * m.exp(x) - 105.0),
     lambda x: 100.0 * math.exp(x) if x > HINGE else 0.0, 1.05, 1e-15, lambda x: x <= HINGE + 2e-15),
    ("a shortfall max(0, 105 - 100 (1 + r)**5) from -0.5", lambda r: m.max(0.0, 105.0 - 100.0 * m.pow(1.0 + r, 5.0)),
     lambda r: -500.0 * (1.0 + r) ** 4 if r < SHORTFALL else 0.0, -0.5, 1e-12, lambda r: r >= SHORTFALL - 8e-12),
    ("max(0, 1 - x)**(1/2048) from 0", lambda x: m.max(0.0, 1.0 - x) ** (1.0 / 2048.0),
     lambda x: -(1.0 / 2048.0) * (1.0 - x) ** (-2047.0 / 2048.0) if x < 1.0 else 0.0, 0.0, 1e-12,
     lambda x: x >= 1.0 - 1e-11),
    # f changes sign across the 0s of its underflow: the root inside them is found
    ("exp(-x) - exp(x - 2000) from 0 (its root 1000 lies inside its underflow)", lambda x: m.exp(-x) - m.exp(x - 2000.0),
     lambda x: -math.exp(-x) - math.exp(x - 2000.0), 0.0, 1e-12, lambda x: 745.0 < x < 1255.0),
]


@pytest.mark.parametrize("name, f, fprime, x0, xtol, is_root", ROOTS, ids=[c[0] for c in ROOTS])
def test_a_zero_of_f_that_shows_no_tail_is_a_root(name, f, fprime, x0, xtol, is_root):
    scipy_x = newton_with_the_slope(f, fprime, x0, xtol)
    # the table's own check: where SciPy's newton with the exact slope returns, it is at a root too
    assert scipy_x is None or is_root(scipy_x) or f(scipy_x) == 0.0, scipy_x
    x, texts, calls = plain_root_scalar(f, x0, xtol)
    assert texts == [] and is_root(x), (x, texts)
    assert calls <= 800, calls


def erfc(x):
    return float(scipy_special.erfc(x))


# (name, f, f' on floats, x0, xtol): no root, where f's values hold (a tail's last units, a floor)
NO_ROOTS = [
    ("erfc(x) from 30 at xtol 0.01", erfc, lambda x: -2.0 / math.sqrt(math.pi) * math.exp(-x * x), 30.0, 0.01),
    ("erfc(x) from -2 at xtol 0.01", erfc, lambda x: -2.0 / math.sqrt(math.pi) * math.exp(-x * x), -2.0, 0.01),
    ("1/(1 + exp(x)) from -10 at xtol 0.03", lambda x: 1.0 / (1.0 + m.exp(x)),
     lambda x: -0.25 / math.cosh(0.5 * x) ** 2, -10.0, 0.03),
    ("exp(-x/0.01) from 8 at xtol 0.01", lambda x: m.exp(-x / 0.01), lambda x: -100.0 * math.exp(-x / 0.01), 8.0,
     0.01),
    ("exp(-x/1e-20) at the least subnormal, xtol 1e-30", lambda x: m.exp(-x / 1e-20),
     lambda x: -1e20 * math.exp(-x / 1e-20), 744.7125e-20, 1e-30),
    ("a cusp on a floor sqrt(max(0, x - 1)) + 1e-10 from 4", lambda x: m.sqrt(m.max(0.0, x - 1.0)) + 1e-10,
     lambda x: 0.5 / math.sqrt(x - 1.0) if x > 1.0 else 0.0, 4.0, 1e-9),
    ("exp(-x) from 800 (a start on a tail)", lambda x: m.exp(-x), lambda x: -math.exp(-x), 800.0, 1e-15),
]


@pytest.mark.parametrize("name, f, fprime, x0, xtol", NO_ROOTS, ids=[c[0] for c in NO_ROOTS])
def test_where_f_holds_its_values_f_shows_no_root(name, f, fprime, x0, xtol):
    scipy_x = newton_with_the_slope(f, fprime, x0, xtol)
    # f has no root: whatever SciPy hands out is no root by mpmath (f there is positive)
    if scipy_x is not None and "cusp" in name:
        assert mpmath.sqrt(max(0, mpmath.mpf(scipy_x) - 1)) + mpmath.mpf("1e-10") > 0
    x, texts, _ = plain_root_scalar(f, x0, xtol)
    assert len(texts) == 1 and "root_scalar did not converge" in texts[0], (x, texts)


# (name, f, x0, xtol): starts on f's own 0s (a clip's, a payoff's, a step's), where x0 is a root and kept, as SciPy's
# newton keeps it
STARTS = [
    ("a call max(0, 100 exp(x) - 105) at -0.95", lambda x: m.max(0.0, 100.0 * m.exp(x) - 105.0), -0.95, 1e-12),
    ("a shortfall max(0, 105 - 100 (1 + r)**5) at 0.5", lambda r: m.max(0.0, 105.0 - 100.0 * m.pow(1.0 + r, 5.0)),
     0.5, 1e-15),
    ("an excess max(0, 1000 (1 + x) - 1000.5) at -1", lambda x: m.max(0.0, 1000.0 * (1.0 + x) - 1000.5), -1.0, 1e-6),
    ("a butterfly at -1 (its window 90 .. 110 far from x0)", BUTTERFLY, -1.0, 1e-12),
    ("a butterfly at -10, xtol 1e-15", BUTTERFLY, -10.0, 1e-15),
    ("a butterfly at 0", BUTTERFLY, 0.0, 1e-12),
    ("an indicator 1 if x < 1 else 0 at 2", lambda x: 1.0 if x < 1.0 else 0.0, 2.0, 1e-12),
    ("an indicator at its edge 1", lambda x: 1.0 if x < 1.0 else 0.0, 1.0, 1e-15),
    ("stairs 0.1 ceil(max(0, 1 - x)/0.1) at 1.5", lambda x: 0.1 * m.ceil(m.max(0.0, 1.0 - x) / 0.1), 1.5, 1e-12),
]


@pytest.mark.parametrize("name, f, x0, xtol", STARTS, ids=[c[0] for c in STARTS])
def test_a_start_on_f_own_zeros_is_kept(name, f, x0, xtol):
    assert scipy_optimize.newton(f, x0, fprime=lambda x: 1.0, tol=xtol) == x0  # (f(x0) == 0: SciPy returns x0)
    x, texts, calls = plain_root_scalar(f, x0, xtol)
    assert texts == [] and x == x0, (x, texts)
    assert calls <= 800, calls


# (name, f, x0, xtol, maxiter): f's 0s there are its underflow or a rounding tail's, with no sign change across them:
# no root, whatever lies beyond them (f's values again, a NaN, an overflow)
UNDERFLOWS = [
    ("a valley exp(-x) + exp(x - 2000) from 0", lambda x: m.exp(-x) + m.exp(x - 2000.0), 0.0, 1e-12, 100),
    ("a valley exp(-x) + exp(x - 2000) on its floor", lambda x: m.exp(-x) + m.exp(x - 2000.0), 1000.0, 1e-12, 100),
    ("two far Gaussians exp(-x*x) + exp(-(x - 100)**2) from 50",
     lambda x: m.exp(-x * x) + m.exp(-(x - 100.0) * (x - 100.0)), 50.0, 1e-12, 100),
    ("x**50 exp(-x) from 100 at maxiter 1000 (an overflow's NaN beyond its 0s)",
     lambda x: m.pow(x, 50.0) * m.exp(-x), 100.0, 1e-12, 1000),
    ("exp(-x)/sqrt(1000 - x) from 0 (a NaN beyond its 0s)", lambda x: m.exp(-x) / m.sqrt(1000.0 - x), 0.0, 1e-12, 100),
    ("exp(-x*x) from 187.48 (a start in a hump's underflow)", lambda x: m.exp(-x * x), 187.48, 1e-12, 100),
    ("exp(-x*x) from -1e5", lambda x: m.exp(-x * x), -1e5, 1e-12, 100),
    ("x exp(-x*x) from 100", lambda x: x * m.exp(-x * x), 100.0, 1e-12, 100),
    ("tanh(x) - 1 from 10", lambda x: m.tanh(x) - 1.0, 10.0, 1e-12, 100),
    ("tanh(x) - 1 from 30 (a start on its rounding tail)", lambda x: m.tanh(x) - 1.0, 30.0, 1e-12, 100),
]


@pytest.mark.parametrize("name, f, x0, xtol, maxiter", UNDERFLOWS, ids=[c[0] for c in UNDERFLOWS])
def test_f_underflow_and_rounding_tails_show_no_root(name, f, x0, xtol, maxiter):
    x, texts, _ = plain_root_scalar(f, x0, xtol, maxiter)
    # f has no root where the call ended: mpmath's f there is not 0 (x exp(-x*x)'s only root is 0)
    assert len(texts) == 1 and "root_scalar did not converge" in texts[0], (x, texts)
    assert "a step of f onto 0" not in texts[0], texts
    assert x != 0.0


def test_the_tails_texts_say_what_was_read():
    """On a tail the text names where f's 0s begin and the value f's last units hold; at x0 it names x0 and the edge
    where x ended; a step of f onto 0 (a payoff rounded to cents, an indicator) is never called an underflow: its 0s
    are f's own, and where the call hands one out unwarned, f is 0 there."""
    x, texts, _ = plain_root_scalar(lambda x: m.exp(-x), 800.0, 1e-15)
    assert "f is exactly 0 at x0 = 800.0 and from x = 745.1" in texts[0], texts
    assert "hold at 5e-324 rather than fall to 0 (a tail that underflowed or rounded to 0)" in texts[0], texts
    assert "on the root's side" in texts[0] and m.exp(-x) > 0.0, (x, texts)
    for f, x0 in ((lambda x: round(m.max(0.0, 100.0 - x), 2), 50.0), (lambda x: 1.0 if x < 1.0 else 0.0, 0.0)):
        x, texts, _ = plain_root_scalar(f, x0)
        assert (x0 == 50.0 or texts) and not any("underflow" in t or "a tail" in t for t in texts), texts
        if texts:
            assert "a step of f onto 0, not a fall to it" in texts[0], texts
        else:
            assert f(x) == 0.0, (x, texts)
    # the step's edge E is where f last is not 0, within xtol of the step
    for xtol in (1e-15, 1e-12):
        _, texts, _ = plain_root_scalar(lambda x: 1.0 if x < 1.0 else 0.0, 0.0, xtol)
        e = float(texts[0].split("up to x = ")[1].split(" ")[0])
        assert 1.0 - 2.0 * xtol <= e < 1.0, texts


def test_a_target_f_cannot_reach_names_f_levelling_off():
    """tanh(x) + 2 levels off at 1 as x falls: the steps walk on, f holds 1, and the text says so, as the recorded
    door's does ("levelled off")."""
    _, texts, _ = plain_root_scalar(lambda x: m.tanh(x) + 2.0, 0.0, 1e-12)
    assert len(texts) == 1 and "maxiter=100 reached: |f| had levelled off at 1, away from 0" in texts[0], texts


def test_a_call_priced_below_its_floor_names_the_sign_change_whose_ends_hold():
    """A call on S = 100, K = 90 priced at 9, below its floor 10: f(sigma) = price - 9 falls to 1 as sigma falls to 0
    and is -9 below 0 (the price's terms at a negative sigma). The steps close in on sigma = 0, where f's sign change
    keeps 1 and -9 at its ends as it narrows: the text says so, at maxiter 100 and 1000."""
    def f(sig):
        d1 = (m.log(100.0 / 90.0) + 0.5 * sig * sig) / sig
        d2 = d1 - sig
        return 100.0 * 0.5 * (1.0 + m.erf(d1 / math.sqrt(2.0))) - 90.0 * 0.5 * (1.0 + m.erf(d2 / math.sqrt(2.0))) - 9.0
    for maxiter in (100, 1000):
        x, texts, _ = plain_root_scalar(f, 0.2, 1e-12, maxiter)
        assert len(texts) == 1 and f"maxiter={maxiter} reached; the sign change it kept" in texts[0], texts
        assert "(f = -9.0)" in texts[0] and "(f = 1.0)" in texts[0] and "which no root's fall does" in texts[0], texts
