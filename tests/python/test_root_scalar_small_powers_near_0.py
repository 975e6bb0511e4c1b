"""root_scalar with no recording reads a root of a small power where f's values show one, and a start within xtol of
a pole where the slope is resolved between the pole and x's neighbours.

A root of a small power shows as |f| at a sign change's ends falling by 2^-p a halving as the sign change narrows, to
the last double: the narrowing's last 16 halvings are read at any power that stands clear of f's scatter (above xtol
where the doubles below it hold fewer, as at sqrt(2) with xtol 5 ulps of it). A jump keeps its size there, and still
reads as a jump. The oracles: the exact roots (closed form, mpmath) and SciPy's newton with the exact slope, where it
converges (on a root of power p < 1/2 Newton's steps overshoot by 1/p - 1 and it mostly does not)."""
import math

import pytest

from conftest import plain_root_scalar

mpmath = pytest.importorskip("mpmath")
scipy_optimize = pytest.importorskip("scipy.optimize")


def near(x, root, xtol):
    """Within 8 xtol of the root, plus a few ulps of it."""
    return math.isfinite(x) and abs(x - root) <= 8.0 * xtol + 4.0 * math.ulp(root)


def signed_power(p):
    return lambda e: math.copysign(abs(e) ** p, e)


def near_0(p, r):
    """copysign(|v|**p, v) + v/2, v = x/r - 1: a root of power p at r, a few xtol from 0 (and its slope)."""
    g = signed_power(p)
    return (lambda x: g(x / r - 1.0) + (x / r - 1.0) / 2.0,
            lambda x: (p * abs(x / r - 1.0) ** (p - 1.0) + 0.5) / r)


def at_sqrt2(p):
    """copysign(|x*x - 2|**p, x*x - 2): roots -+sqrt(2), never exactly 0 on doubles."""
    g = signed_power(p)
    return lambda x: g(x * x - 2.0), lambda x: 2.0 * p * abs(x) * abs(x * x - 2.0) ** (p - 1.0)


def at_0(p):
    g = signed_power(p)
    return lambda x: g(x), lambda x: p * abs(x) ** (p - 1.0)


SQRT2 = float(mpmath.sqrt(2))

# (name, f and its slope, x0, xtol, the exact roots)
ROOTS = [
    *[(f"copysign(|v|**{p:g}, v) + v/2, v = x/{r:g} - 1, from {x0:g}", near_0(p, r), x0, xtol, [r])
      for p in (1 / 64, 1 / 32, 1 / 8) for r, xtol in ((1e-15, 1e-15), (3e-10, 1e-10), (1e-5, 1e-6))
      for x0 in (0.0, -2 * r, 3 * r, 0.1)],
    *[(f"copysign(|x*x - 2|**{p:g}, x*x - 2) from {x0:g}", at_sqrt2(p), x0, xtol, [SQRT2, -SQRT2])
      for p in (1 / 64, 1 / 32, 1 / 16, 0.1) for x0 in (1.0, 1.4) for xtol in (1e-15, 1e-10, 1e-6)],
    *[(f"copysign(|x|**{p:g}, x) from {x0:g}", at_0(p), x0, xtol, [0.0])
      for p in (1 / 64, 0.05, 0.1) for x0 in (0.5, -0.3) for xtol in (1e-15, 1e-10, 1e-6)],
]


@pytest.mark.parametrize("name, fs, x0, xtol, roots", ROOTS, ids=[r[0] + f" xtol={r[3]:g}" for r in ROOTS])
def test_small_power_roots_are_found(name, fs, x0, xtol, roots):
    f, fprime = fs
    x, texts, _ = plain_root_scalar(f, x0, xtol)
    assert not texts and any(near(x, r, xtol) for r in roots), (x, texts)
    # (SciPy's newton with the exact slope: where it converges, on one of the same roots)
    try:
        y, result = scipy_optimize.newton(f, x0, fprime=fprime, tol=xtol, maxiter=100, full_output=True, disp=False)
    except (ZeroDivisionError, OverflowError, ValueError):
        return
    if result.converged and any(near(y, r, xtol) for r in roots):
        assert any(near(x, r, xtol) and near(y, r, xtol) for r in roots)


def test_a_jump_beside_a_slow_power_still_reads_as_a_jump():
    """A jump of 4 and 64 units of f's change over xtol at its slope, beside a linear piece on each side (the break's
    value one side's), keeps its jump text: its |f| stops falling at the jump's own scale."""
    for c, xtol in ((1.0, 1e-9), (math.pi * 1e-3, 1e-12), (3.7e5, 1e-6)):
        for units in (4.0, 64.0):
            jump = units * xtol
            x, texts, _ = plain_root_scalar(lambda x: (x - c) + (jump if x >= c else -jump), c + 0.3, xtol)
            assert texts and "a discontinuity, no root" in texts[0], (c, units, x, texts)
            assert abs(x - c) <= 8.0 * xtol


# (name, f, x0, xtol, roots): starts within xtol of a pole, where the differences over x's neighbours read the
# rounding of x / s (doubles of 1 spaced unlike x's) and those over the first steps straddle the pole.
POLE_STARTS = [
    *[(f"|x/{s:g} - 1|**-1 - 1 from {k} ulps above", (lambda s: lambda x: abs(x / s - 1.0) ** -1.0 - 1.0)(s),
       s + k * math.ulp(s), xtol, [0.0, 2.0 * s])
      for s in (1e-6, 1.0, 1e6) for k in (64, 250) for xtol in (1e-9 * s, 1e-8 * s)],
    ("|x/1e-6 - 1|**-1 - 1 from 64 ulps above at the default xtol",
     lambda x: abs(x / 1e-6 - 1.0) ** -1.0 - 1.0, 1e-6 + 64 * math.ulp(1e-6), 1e-15, [0.0, 2e-6]),
]


@pytest.mark.parametrize("name, f, x0, xtol, roots", POLE_STARTS, ids=[r[0] + f" xtol={r[3]:g}" for r in POLE_STARTS])
def test_starts_within_xtol_of_a_pole_find_a_root(name, f, x0, xtol, roots):
    x, texts, _ = plain_root_scalar(f, x0, xtol)
    assert not texts and any(near(x, r, xtol) for r in roots), (x, texts)
