"""root_scalar with no recording reads f exactly 0 as a root only where f's values beside the point show one.

On a tail that falls to 0 with no root ahead (exp(-x), x exp(-x) past its peak, a logistic tail, erfc), Newton's
steps are all about one size, a law a guessed step follows; each doubled step is borne out by f (it keeps its sign
and falls as the law says) until f underflows to exactly 0, and that point once read as a root, unwarned. Beside
SciPy's newton with the exact slope: where it fails (or walks into the underflow and stops where f is 0), the call
warns, naming the tail; where a root lies ahead (a far target on the same tail), both find it. A true root f hits exactly (an integer root, a zero band's edge, a
double root landed on) stays a root."""
import math
import warnings

import mpmath
import pytest

import _vexa_ng as v
from conftest import plain_root_scalar

scipy_optimize = pytest.importorskip("scipy.optimize")
m = v.math
TAIL = "f falls toward 0 along the way the steps went and never crosses it"


def newton_with_the_slope(f, fprime, x0, xtol, maxiter):
    """SciPy's Newton with the exact slope: its root, or None where it fails (warns, raises, or does not converge)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return float(scipy_optimize.newton(f, x0, fprime=fprime, tol=xtol, maxiter=maxiter))
    except (RuntimeError, RuntimeWarning, OverflowError, ZeroDivisionError):
        return None


# (name, f, f', x0, xtol, maxiter): tails with no root ahead of the start
NO_ROOT_AHEAD = [
    ("exp(-x) from 0", lambda x: m.exp(-x), lambda x: -math.exp(-x), 0.0, 1e-12, 100),
    ("exp(-x) from 0 (math.exp)", lambda x: math.exp(-x), lambda x: -math.exp(-x), 0.0, 1e-12, 100),
    ("x exp(-x) from 2", lambda x: x * m.exp(-x), lambda x: (1.0 - x) * math.exp(-x), 2.0, 1e-12, 100),
    ("(x - 30) exp(-x) from 32", lambda x: (x - 30.0) * m.exp(-x), lambda x: (31.0 - x) * math.exp(-x), 32.0,
     1e-12, 100),
    ("1/(1 + exp(x)) from 0", lambda x: 1.0 / (1.0 + m.exp(x)),
     lambda x: -0.25 / math.cosh(0.5 * x) ** 2, 0.0, 1e-12, 100),
    ("erfc(x) from 0", lambda x: m.erfc(x), lambda x: -2.0 / math.sqrt(math.pi) * math.exp(-x * x), 0.0, 1e-12,
     1000),
    ("exp(-x) from 0, maxiter 1000", lambda x: m.exp(-x), lambda x: -math.exp(-x), 0.0, 1e-12, 1000),
    ("(x - 1) exp(-x / 1e3) from 2e3", lambda x: (x - 1.0) * m.exp(-x / 1e3),
     lambda x: (1.0 - (x - 1.0) / 1e3) * math.exp(-x / 1e3), 2e3, 1e-9, 100),
]


@pytest.mark.parametrize("name, f, fprime, x0, xtol, maxiter", NO_ROOT_AHEAD, ids=[c[0] for c in NO_ROOT_AHEAD])
def test_a_tail_that_underflows_to_0_is_warned_as_a_tail(name, f, fprime, x0, xtol, maxiter):
    # SciPy's newton fails there too, or, given iterations enough to walk into the underflow, stops where f is 0
    scipy_x = newton_with_the_slope(f, fprime, x0, xtol, maxiter)
    assert scipy_x is None or f(scipy_x) == 0.0, scipy_x
    x, texts, _ = plain_root_scalar(f, x0, xtol, maxiter)
    assert len(texts) == 1 and TAIL in texts[0], (x, texts)
    # the x handed out is where f last told: not 0 there, on the way the steps went
    assert f(x) != 0.0 and math.isfinite(x), x


# (name, f, f', x0, xtol, the root): far targets on the same tails, which the guesses reach
FAR_TARGETS = [
    ("exp(-x) - 1e-300 from 0", lambda x: m.exp(-x) - 1e-300, lambda x: -math.exp(-x), 0.0, 1e-12,
     300.0 * math.log(10.0)),
    ("x exp(-x) - 1e-100 from 2", lambda x: x * m.exp(-x) - 1e-100, lambda x: (1.0 - x) * math.exp(-x), 2.0, 1e-12,
     float(-mpmath.lambertw(-mpmath.mpf("1e-100"), -1))),
    ("x**-6 - 1e-60 from 1", lambda x: x ** -6 - 1e-60, lambda x: -6.0 * x ** -7, 1.0, 1e-3, 1e10),
    ("1/(1 + exp(x)) - 1e-250 from 0", lambda x: 1.0 / (1.0 + m.exp(x)) - 1e-250,
     lambda x: -0.25 / math.cosh(0.5 * x) ** 2, 0.0, 1e-12, float(mpmath.log(mpmath.mpf(10) ** 250 - 1))),
]


@pytest.mark.parametrize("name, f, fprime, x0, xtol, root", FAR_TARGETS, ids=[c[0] for c in FAR_TARGETS])
def test_a_far_target_on_a_tail_is_found(name, f, fprime, x0, xtol, root):
    x, texts, _ = plain_root_scalar(f, x0, xtol)
    assert texts == [] and abs(x - root) <= 8.0 * xtol + 4.0 * 2.0 ** -52 * abs(root), (x, root, texts)


# (name, f, x0, xtol, is x a root): roots f hits exactly, and true zero bands, whose every x past the edge is a root
EXACT = [
    ("x - 3 from 0", lambda x: x - 3.0, 0.0, 1e-15, lambda x: x == 3.0),
    ("2 x - 6 from 10", lambda x: 2.0 * x - 6.0, 10.0, 1e-15, lambda x: x == 3.0),
    ("(x - 1)**2 from 3", lambda x: (x - 1.0) ** 2, 3.0, 1e-15, lambda x: abs(x - 1.0) <= 1e-7),
    ("x - 3 from 3 (f 0 at x0)", lambda x: x - 3.0, 3.0, 1e-15, lambda x: x == 3.0),
    ("max(0, 1 - x) from 0", lambda x: m.max(0.0, 1.0 - x), 0.0, 1e-15, lambda x: x >= 1.0),
    ("max(0, 1 - x) from -1", lambda x: m.max(0.0, 1.0 - x), -1.0, 1e-15, lambda x: x >= 1.0),
    ("max(0, 1 - x)**0.5 from 0", lambda x: m.max(0.0, 1.0 - x) ** 0.5, 0.0, 1e-15, lambda x: x >= 1.0),
    ("max(0, 1 - x)**3 from 0.5", lambda x: m.max(0.0, 1.0 - x) ** 3, 0.5, 1e-15, lambda x: x >= 1.0 - 1e-5),
    ("clipped ramp min(max(x - 1, 0), 1) - 0.5 from 1.2", lambda x: m.min(m.max(x - 1.0, 0.0), 1.0) - 0.5, 1.2,
     1e-15, lambda x: x == 1.5),
    ("exp(x) - 1 from 1e-310 (f's rounding about 0)", lambda x: m.exp(x) - 1.0, 1e-310, 1e-15,
     lambda x: abs(x) <= 1e-15),
]


@pytest.mark.parametrize("name, f, x0, xtol, is_root", EXACT, ids=[c[0] for c in EXACT])
def test_a_root_f_hits_exactly_stays_a_root(name, f, x0, xtol, is_root):
    x, texts, _ = plain_root_scalar(f, x0, xtol)
    assert texts == [] and is_root(x), (x, texts)


def test_a_start_where_f_is_0_on_a_tail_is_warned():
    """exp(-x) at 800 is 0 up to 745 on one side and for ever on the other; 1/(1 + exp(x)) at 1e3 likewise: no
    root's evidence. The solve ends where f last told, beside the underflow's edge, and says so."""
    for f, x0, edge in ((lambda x: m.exp(-x), 800.0, 745.13), (lambda x: 1.0 / (1.0 + m.exp(x)), 1e3, 709.78)):
        x, texts, _ = plain_root_scalar(f, x0, 1e-12)
        assert len(texts) == 1 and f"f is exactly 0 at x0 = {x0!r}" in texts[0], texts
        assert f(x) != 0.0 and abs(x - edge) < 0.01, x


def test_the_flat_text_says_what_was_read():
    """A slope read as 0 at a turning point, and one read below 2**-1024 on a tail's subnormals, are named as read."""
    _, texts, _ = plain_root_scalar(lambda x: x * x + 1.0, 0.0)
    assert texts and "the derivative is flat (f's differences at the last x read a slope of 0" in texts[0], texts
    _, texts, _ = plain_root_scalar(lambda x: x ** -60, 1.0, 1e-12, 1000)
    assert texts and "the derivative is flat (f's slope at the last x reads" in texts[0], texts
    assert "below 2**-1024" in texts[0], texts
