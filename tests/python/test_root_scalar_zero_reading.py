"""root_scalar with no recording: f exactly 0 is a root unless f's own values show a tail there, and where f's values
hold, f shows no root.

Beside SciPy's newton with the exact slope. A multiple root's rounding band (an expanded polynomial rounds to exactly
0 over a band about its double root), a decay clipped at a floor reached by a guess, a start exactly on a root, a band
edge at a small power, and a root a guess leaps into an underflow are roots SciPy finds too, and the call finds them
unwarned. A tail at a coarse xtol, the least subnormal, and a cusp on a floor (f falls to a value it then holds) are
no roots: SciPy hands out a point there or fails, and the call warns. A step of f onto 0 reads either way, but its
text never names an underflow; a target f cannot reach names f levelling off."""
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


def test_the_tails_texts_say_what_was_read():
    """On a tail the text names where f's 0s begin and the value f's last units hold; at x0 it names x0 and the edge
    where x ended; a step of f onto 0 (a payoff rounded to cents, an indicator) is never called an underflow: its 0s
    are f's own, and where the call hands one out unwarned, f is 0 there."""
    x, texts, _ = plain_root_scalar(lambda x: m.exp(-x), 800.0, 1e-15)
    assert "f is exactly 0 at x0 = 800.0 and from x = 745.1" in texts[0], texts
    assert "hold at 5e-324 rather than fall to 0 (a tail that underflowed or rounded to 0)" in texts[0], texts
    assert "on the root's side" in texts[0] and m.exp(-x) > 0.0, (x, texts)
    for f, x0 in ((lambda x: round(m.max(0.0, 100.0 - x), 2), 50.0), (lambda x: 1.0 if x < 1.0 else 0.0, 2.0)):
        x, texts, _ = plain_root_scalar(f, x0)
        assert all("underflow" not in t for t in texts), texts
        if texts:
            assert "a step of f onto 0, not a fall to it" in texts[0], texts
        else:
            assert f(x) == 0.0, (x, texts)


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
