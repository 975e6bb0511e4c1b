"""root_scalar with no recording: jumps, infinite slopes, poles, kinks, exact zeros, bumps, noise, texts, cost."""
import bisect
import math
import struct

import numpy as np
import pytest

import _vexa_ng as vx
from conftest import plain_root_scalar

mpmath = pytest.importorskip("mpmath")
scipy_optimize = pytest.importorskip("scipy.optimize")
EPS = 2.0 ** -52
HALF_PI = math.pi / 2  # a hair below the pole of tan: tan(HALF_PI) = 1.6e16
m = vx.math


def solve(f, x0, xtol=1e-15, maxiter=100):
    """The root, the text of its ConvergenceWarning (None when unwarned) and the calls of f."""
    x, texts, calls = plain_root_scalar(f, x0, xtol, maxiter)
    assert len(texts) <= 1, texts
    return x, (texts[0] if texts else None), calls


def near(x, root, xtol, extra=0.0):
    return abs(x - root) <= 8.0 * xtol + 4.0 * EPS * abs(root) + extra


def signed_power(r, p):
    return lambda x: math.copysign(abs(x - r) ** p, x - r)


def white_noise(x):
    """A deterministic noise in [-1, 1]: splitmix64 of x's bits."""
    z = (struct.unpack("<Q", struct.pack("<d", x))[0] + 0x9E3779B97F4A7C15) % 2 ** 64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % 2 ** 64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % 2 ** 64
    return (z ^ (z >> 31)) / 2.0 ** 63 - 1.0


# (name, f, starts, xtols): a jump across 0 whose value at the break lies between its sides, and no root.
JUMPS = [
    ("x - 1 + 0.5 sign(x - 0.75)", lambda x: (x - 1.0) + 0.5 * m.sign(x - 0.75), [0.0, 2.0, 0.75, 0.76],
     [1e-15, 1e-8]),
    ("2 heaviside(x - 3) - 1.2 + 0.01 (x - 3)", lambda x: 2.0 * np.heaviside(x - 3.0, 0.5) - 1.2 + 0.01 * (x - 3.0),
     [0.0, 3.0, 5.0], [1e-8]),
    ("x - 1 + 530 sign(x - 0.5)", lambda x: (x - 1.0) + 530.0 * m.sign(x - 0.5), [0.5], [1e-15, 1e-8, 1e-4]),
    ("0.02 x + 10 heaviside(x - 1e6) - 20003", lambda x: 0.02 * x + 10.0 * np.heaviside(x - 1e6, 0.5) - 20003.0,
     [0.0, 5e5, 1e6, 2e6], [1e-15, 1e-8]),
]


@pytest.mark.parametrize("name, f, starts, xtols", JUMPS, ids=[c[0] for c in JUMPS])
def test_a_jump_with_its_midpoint_value_is_named_never_a_root(name, f, starts, xtols):
    for x0 in starts:
        for xtol in xtols:
            x, text, _ = solve(f, x0, xtol)
            assert text is not None and "f jumps across 0" in text, (x0, xtol, x, text)


@pytest.mark.parametrize("x0", [0.0, 3.0, 1.301])
@pytest.mark.parametrize("xtol", [1e-15, 1e-10, 1e-6])
def test_cbrt_root_at_an_infinite_slope_is_a_root(x0, xtol):
    x, text, _ = solve(lambda x: m.cbrt(x - 1.3), x0, xtol)
    assert text is None and near(x, 1.3, xtol), (x, text)


@pytest.mark.parametrize("p", [0.2, 0.25, 0.3, 0.4, 0.5])
def test_signed_power_roots_at_an_infinite_slope_are_roots(p):
    missed = []
    for r in (0.7, -3.2, 25.0):
        for x0 in (r - 1.3, r + 2.1, r + 1e-3):
            for xtol in (1e-10, 1e-6):
                x, text, _ = solve(signed_power(r, p), x0, xtol)
                if text is not None or not near(x, r, xtol):
                    missed.append((r, x0, xtol, x, text and text[:80]))
    assert not missed, missed


@pytest.mark.parametrize("x0", [-1.0 + 1e-14, -1.0 + 1e-11])
@pytest.mark.parametrize("xtol", [1e-15, 1e-10])
def test_a_start_beside_a_binding_curves_pole_finds_the_root(x0, xtol):
    x, text, _ = solve(lambda x: x / (x + 1.0) - 0.5, x0, xtol)
    assert text is None and near(x, 1.0, xtol), (x, text)


def reciprocal(c):
    return (lambda x: 1.0 / x - c), (lambda x: -1.0 / (x * x)), 1.0 / c


def tangent(c, branch=0):
    return (lambda x: math.tan(x) - c), (lambda x: 1.0 / math.cos(x) ** 2), math.atan(c) + branch * math.pi


def below(x, ulps):
    for _ in range(ulps):
        x = math.nextafter(x, -math.inf)
    return x


# (name, (f, f', the root on the start's side of the pole), starts beside the pole on the root's side)
POLE_SIDES = [
    ("1/x - 2", reciprocal(2.0), [1e-14, 1e-8, 1e-3]),
    ("1/x + 3", reciprocal(-3.0), [-1e-14, -1e-8]),
    ("1/x - 1e6", reciprocal(1e6), [1e-15, 1e-12]),
    ("tan(x) - 1 below pi/2", tangent(1.0), [HALF_PI - 1e-12, HALF_PI - 1e-8, HALF_PI - 1e-4]),
    ("tan(x) + 2 above -pi/2", tangent(-2.0), [-HALF_PI + 1e-12, -HALF_PI + 1e-8]),
    ("tan(x) - 1 above pi/2", tangent(1.0, 1), [HALF_PI + 1e-12, HALF_PI + 1e-8]),
    ("tan(x) - 1 ulps below pi/2", tangent(1.0), [below(HALF_PI, 1), below(HALF_PI, 8)]),
    ("tan(x) - 1000 ulps below pi/2", tangent(1000.0), [below(HALF_PI, 8)]),
]


@pytest.mark.parametrize("name, fns, x0", [(n, fns, x0) for n, fns, starts in POLE_SIDES for x0 in starts],
                         ids=[f"{n} from {x0!r}" for n, _, starts in POLE_SIDES for x0 in starts])
def test_a_start_beside_a_pole_finds_the_root_scipys_newton_finds(name, fns, x0):
    f, fprime, root = fns
    theirs = scipy_optimize.newton(f, x0, fprime=fprime, maxiter=100, tol=1e-300, disp=False)
    if not abs(theirs - root) <= 1e-9 * max(1.0, abs(root)):
        pytest.skip(f"SciPy's newton ends at {theirs!r}")
    x, text, _ = solve(f, x0, 1e-12)
    assert text is None and near(x, root, 1e-12), (x, text)


@pytest.mark.parametrize("x0", [1.5, 1.57, 1.5707963257948956, 1.5707963267947957, HALF_PI,
                                math.nextafter(HALF_PI, 0.0)])
def test_a_root_within_xtol_of_a_pole_is_never_a_silent_non_root(x0):
    """tan(x) - 1e15: the root lies 1e-15 below the pole, so within 8 xtol of it f is huge of either sign."""
    root = float(mpmath.atan(mpmath.mpf(10) ** 15))
    f = lambda x: math.tan(x) - 1e15 if math.isfinite(x) else math.nan
    for xtol in (1e-15, 1e-12, 1e-10):
        x, text, _ = solve(f, x0, xtol)
        if text is None:
            assert math.tan(x) > 0.0, f"x = {x!r} on the pole's far side, f = {f(x)!r}, unwarned"
            branch = round((x - root) / math.pi)
            assert near(x, root + branch * math.pi, xtol), (xtol, x)


K = 8e7


def kink(x):
    return 0.01 * (min(x, K) - K) + 1e-5 * max(x - K, 0.0)


@pytest.mark.parametrize("x0", [4e7, 1e8])
@pytest.mark.parametrize("xtol", [1e-3, 8e-5])
def test_the_flat_side_of_a_kink_never_reads_converged_off_the_kink(x0, xtol):
    assert near(scipy_optimize.brentq(kink, 4e7, 1.2e8, xtol=xtol), K, xtol)
    x, text, _ = solve(kink, x0, xtol)
    assert text is not None or near(x, K, xtol), (x, (x - K) / xtol)


INCOMES = np.sort(np.random.default_rng(7).lognormal(10.5, 0.8, 100))
RANKS = (np.arange(100) + 0.5) / 100


@pytest.mark.parametrize("x0", [np.median(INCOMES), INCOMES.mean(), INCOMES[10], INCOMES[95]])
def test_the_90th_percentile_through_interp_is_found_or_warned(x0):
    root = INCOMES[89] + (0.9 - RANKS[89]) * (INCOMES[90] - INCOMES[89]) / (RANKS[90] - RANKS[89])
    x, text, _ = solve(lambda x: np.interp(x, INCOMES, RANKS) - 0.9, float(x0), 1e-6)
    assert text is not None or near(x, root, 1e-6), (x, (x - root) / 1e-6)


def tax(x):
    return 0.2 * min(x, 4e7) + 0.4 * max(x - 4e7, 0.0)


# (name, f, x0, xtol, maxiter, root, how far from the root x may be)
EXACT_ZEROS = [
    ("x - 1 from 0", lambda x: x - 1.0, 0.0, 1e-15, 2, 1.0, 0.0),
    ("x - 1 from 3", lambda x: x - 1.0, 3.0, 1e-15, 2, 1.0, 0.0),
    ("x*x - 4 from 3", lambda x: x * x - 4.0, 3.0, 1e-15, 5, 2.0, 0.0),
    ("two-bracket tax", lambda x: tax(x) - tax(4e7), 42315789.47, 1e-15, 100, 4e7, 8e-15 + 4 * EPS * 4e7),
    ("two-bracket tax at xtol 1e-6", lambda x: tax(x) - tax(4e7), 42315789.47, 1e-6, 100, 4e7, 8e-6 + 4 * EPS * 4e7),
]


@pytest.mark.parametrize("name, f, x0, xtol, maxiter, root, within", EXACT_ZEROS, ids=[c[0] for c in EXACT_ZEROS])
def test_f_exactly_0_is_a_root_whatever_the_count(name, f, x0, xtol, maxiter, root, within):
    x, text, _ = solve(f, x0, xtol, maxiter)
    assert text is None and abs(x - root) <= within, (x, text)


def bump(x):
    return max(x - 1.0, 0.0) * (1.0 + 100.0 * math.exp(-(x - 3.0) ** 2)) - 0.05


@pytest.mark.parametrize("x0", [-3.0, -1.0, 0.0])
@pytest.mark.parametrize("xtol", [1e-15, 1e-10])
def test_a_bump_inside_the_first_sign_change_keeps_the_root(x0, xtol):
    with mpmath.workdps(30):
        root = float(mpmath.findroot(lambda x: (x - 1) * (1 + 100 * mpmath.exp(-(x - 3) ** 2)) - 0.05, 1.0169))
    assert root == 1.0168971622158505
    x, text, _ = solve(bump, x0, xtol)
    assert text is None and near(x, root, xtol), (x, text)


XTOL_NOISE = 7e-6
# (name, f, the noise over f's slope at the root, starts)
NOISY = [
    ("noise of 0.9 xtol", lambda x: (x - 700.0) + 0.9 * XTOL_NOISE * white_noise(x), 0.9 * XTOL_NOISE,
     [490.0, 650.0, 1e4, 0.0, 1e-300]),
    ("noise of half f's size", lambda x: (x - 700.0) * (1.0 + 0.5 * white_noise(x)), 0.0, [0.0, 1e-300]),
    ("noise of 1000 f's rounding", lambda x: (x - 700.0) + 1e3 * EPS * (abs(x) + 700.0) * white_noise(x),
     1.4e3 * EPS * 700.0, [0.0, 1e-300]),
]


@pytest.mark.parametrize("name, f, noise, x0", [(n, f, e, x0) for n, f, e, starts in NOISY for x0 in starts],
                         ids=[f"{n} from {x0!r}" for n, _, _, starts in NOISY for x0 in starts])
def test_noise_under_xtol_never_reads_a_far_point(name, f, noise, x0):
    x, text, _ = solve(f, x0, XTOL_NOISE)
    assert text is not None or near(x, 700.0, XTOL_NOISE, noise), (x, (x - 700.0) / XTOL_NOISE)


@pytest.mark.parametrize("root", [700.0, 1.0, 1e-3])
@pytest.mark.parametrize("k", [0.5, 0.9])
@pytest.mark.parametrize("xtol", [7e-6, 1e-8])
@pytest.mark.parametrize("x0", [0.0, 1e-300])
def test_noise_at_xtols_scale_from_0_or_a_tiny_start_finds_the_root(root, k, xtol, x0):
    """Every difference on the scale of a tiny x reads the noise, whatever its step: the slope is read where f's
    change clears it."""
    f = lambda x: (x - root) + k * xtol * white_noise(x)
    x, text, _ = solve(f, x0, xtol)
    assert text is None and near(x, root, xtol, k * xtol), (x, text)


@pytest.mark.parametrize("root, x0", [(1.0, -209.0), (1.0, -49.0), (1.0, 101.0), (700.0, -146300.0)])
@pytest.mark.parametrize("k", [0.5, 0.9])
def test_noise_at_xtols_scale_from_far_starts_finds_the_root(root, x0, k):
    """Differences over 1e-8 read the noise's slope, hundreds of times f's, and a Newton step by it takes |f| up:
    the slope there is confirmed, and read where f's change clears the noise (no random walk to maxiter)."""
    f = lambda x: (x - root) + k * XTOL_NOISE * white_noise(x)
    x, text, _ = solve(f, x0, XTOL_NOISE)
    assert text is None and near(x, root, XTOL_NOISE, k * XTOL_NOISE), (x, text)


STEPS = lambda x: [0.1, 0.3, 0.6, 0.8][bisect.bisect_right([1.0, 2.0, 3.0], x)] - 0.55
# (name, f, x0, maxiter, whether the solve must run out of iterations)
RUN_OUT = [
    ("floor(x) - 0.5", lambda x: math.floor(x) - 0.5, 3.0, 10, False),
    ("step table", STEPS, 2.5, 10, False),
    ("(x - 1)**3", lambda x: (x - 1.0) ** 3, 0.0, 5, True),
]


@pytest.mark.parametrize("name, f, x0, maxiter, runs_out", RUN_OUT, ids=[c[0] for c in RUN_OUT])
def test_a_solve_that_ran_out_counts_maxiter_iterations(name, f, x0, maxiter, runs_out):
    x, text, _ = solve(f, x0, 1e-15, maxiter)
    assert text is not None, x
    if runs_out or "maxiter=" in text:
        assert f"maxiter={maxiter} reached" in text and f"after {maxiter} iterations" in text, text


# (name, f, x0, the word naming what the sign change of f was): no root anywhere.
DROPPED = [
    ("1/(x - 1) + 1e-3 x from 3", lambda x: 1.0 / (x - 1.0) + 1e-3 * x, 3.0, "pole"),
    ("1/(x - 1) + 1e-3 x from 0.5", lambda x: 1.0 / (x - 1.0) + 1e-3 * x, 0.5, "pole"),
    ("(x >= 1) - 0.5 + 1e-3 x", lambda x: float(x >= 1.0) - 0.5 + 1e-3 * x, 3.0, "jump"),
]


@pytest.mark.parametrize("name, f, x0, word", DROPPED, ids=[c[0] for c in DROPPED])
def test_a_dropped_sign_change_is_named_in_the_warning(name, f, x0, word):
    x, text, _ = solve(f, x0, 1e-12)
    assert text is not None and word in text, (x, text)


def test_a_line_costs_at_most_eight_calls():
    # At 0 the slope is confirmed over 4 times its step; the difference's rounding leaves the first step 5e-10
    # short of 1, and one step inside the sign change it shows lands on 1.
    x, text, calls = solve(lambda x: x - 1.0, 0.0)
    assert text is None and x == 1.0 and calls <= 8, (x, text, calls)


SMOOTH = [
    ("x*x - 2", lambda x: x * x - 2.0, 1.0, math.sqrt(2.0)),
    ("exp(x) - 3", lambda x: math.exp(x) - 3.0, 0.0, math.log(3.0)),
    ("atan(x) - 0.5", lambda x: math.atan(x) - 0.5, 0.0, math.tan(0.5)),
]


@pytest.mark.parametrize("name, f, x0, root", SMOOTH, ids=[c[0] for c in SMOOTH])
def test_a_smooth_root_costs_at_most_three_and_a_half_secant_solves(name, f, x0, root):
    theirs = [0]

    def counted(x):
        theirs[0] += 1
        return f(x)

    assert near(scipy_optimize.newton(counted, x0, tol=1e-12, maxiter=100), root, 1e-12)
    x, text, calls = solve(f, x0, 1e-12)
    assert text is None and near(x, root, 1e-12) and calls <= 3.5 * theirs[0], (x, text, calls, theirs[0])


@pytest.mark.parametrize("xtol", [1e-15, 1e-8])
def test_a_step_table_with_no_root_ends_warned_within_300_calls(xtol):
    x, text, calls = solve(lambda x: math.floor(x) - 0.5, 3.0, xtol)
    assert text is not None and calls <= 300, (x, text, calls)
