"""root_scalar with no recording finds the root Newton's own steps reach, but for a pair of roots narrower than a
guessed step, which the guess can leap, and hands out a point as a root only where f's own values there show one.

A step longer than Newton's own is a guess about f: leaving a pole, Newton's steps grow by a law two steps can
read, but at a turning point that f does not cross (a cubic's hump, an equation of state's loop, t exp(-t)'s
maximum, a bump's flank) the same readings can hold for two steps and then fail. A guess kept there carries the
search past the root Newton's own steps reach: into a wander that outlasts maxiter, onto another root handed out
unwarned, or to where f overflows and raises out of the call. The oracle is SciPy's newton with the exact slope
(and brentq where a bracket is at hand). Next to them: a root just past a kink on its flat side, a V touching 0 at
its vertex, and roots beside double poles."""
import math
import warnings
from fractions import Fraction

import pytest

from conftest import plain_root_scalar

scipy_optimize = pytest.importorskip("scipy.optimize")
EPS = 2.0 ** -52


def newton_with_the_slope(f, fprime, x0, xtol):
    """SciPy's Newton with the exact slope: its root, or None where it does not converge (or warns, or f raises)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return float(scipy_optimize.newton(f, x0, fprime=fprime, tol=xtol, maxiter=100))
    except (RuntimeError, RuntimeWarning, OverflowError, ZeroDivisionError):
        return None


def near(x, root, xtol):
    """Whether x lies within 8 xtol of the root, plus its rounding."""
    return math.isfinite(x) and abs(x - root) <= 8.0 * xtol + 4.0 * EPS * abs(root)


def polynomial(coefficients):
    """p and p' (Horner's rule) for coefficients from the highest power down."""
    n = len(coefficients) - 1
    slope = [c * (n - k) for k, c in enumerate(coefficients[:-1])]

    def horner(cs):
        def value(x):
            s = 0.0
            for c in cs:
                s = s * x + c
            return s
        return value

    return horner(coefficients), horner(slope)


def poly_row(name, coefficients, x0, xtol=1e-12):
    f, fprime = polynomial(coefficients)
    return (name, f, fprime, x0, xtol)


# Random polynomials (N(0, 1) coefficients, starts N(0, 2), numpy's default_rng(5), rows 116, 283, 573, 732, 16 and
# 110 of 3000), each where SciPy's Newton converges: a step lengthened on Newton's path lands past a turning point
# of p, and a search that keeps it wanders there until maxiter.
POLYNOMIALS = [
    poly_row("cubic, row 116", [-0.6657762623743938, -0.31839120057526804, 0.9355282866027194, -0.6024860526591809],
             1.6872825414916963),
    poly_row("cubic, row 283", [0.2745162801537509, 0.14609888714408487, -0.36570547211848337, -0.8646954026399924],
             -1.3704418316918192),
    poly_row("quartic, row 573", [0.038633182155860105, -0.4739074308954315, -1.4527223059520904,
                                  0.6427724691036211, -0.19842592159415362], -0.464162979042881),
    poly_row("quartic, row 732", [1.8556819309204755, 0.5640795001382068, -1.0602965182959962,
                                  -0.42747872490850863, 0.07436669806003883], -1.5312323063534128),
    poly_row("quintic, row 16", [0.34781036998853543, -0.9414132864509847, 0.9070489576858102, 0.01765561090983897,
                                 -0.6152185330350691, -0.6335089254336164], -1.9868635805037147),
    poly_row("quintic, row 110", [0.6281267915471365, 0.28765917679832087, 0.2527304950821622, 1.7300316088755747,
                                  0.8205397313385244, -0.9744854542313894], -1.9295211105826655),
    # One real root each. From 0 the iterates 3, 2.04, 1.39, 0.91 run down the right flank of x**3 - x + 1's hump;
    # a step twice the last there lands at -0.046, where |f| rose.
    poly_row("x**3 - x + 1 from 0", [1.0, 0.0, -1.0, 1.0], 0.0),
    poly_row("x**3 - 2x + 2.5 from 0", [1.0, 0.0, -2.0, 2.5], 0.0),
    poly_row("x**3 - 2x + 2.5 from 0.5", [1.0, 0.0, -2.0, 2.5], 0.5),
]

HUMP_C = 0.19676459153968523
BUMP_R, BUMP_A, BUMP_DL, BUMP_DR, BUMP_W = (math.sqrt(2.0), 13.722365444960896, 0.7253624369849052,
                                            0.12782755637235957, 0.2088913536196473)


def bump_factor(x):
    return (1.0 + BUMP_A * math.exp(-((x - BUMP_R + BUMP_DL) / BUMP_W) ** 2)
            + BUMP_A * math.exp(-((x - BUMP_R - BUMP_DR) / BUMP_W) ** 2))


def bump_factor_slope(x):
    u, w = (x - BUMP_R + BUMP_DL) / BUMP_W, (x - BUMP_R - BUMP_DR) / BUMP_W
    return -2.0 * BUMP_A / BUMP_W * (u * math.exp(-u * u) + w * math.exp(-w * w))


# (name, f, f', x0, xtol, a bracket of SciPy's root or None)
SHAPES = [
    # t exp(-t) - c from the far side of its maximum: Newton's own steps come back over the maximum to the root
    # left of it. Lengthened steps carry t out to -2.7e8, where exp(-t) overflows and f raises out of the call.
    ("t exp(-t) - c from beyond its maximum", lambda t: t * math.exp(-t) - HUMP_C,
     lambda t: (1.0 - t) * math.exp(-t), 7.28401224964381, 1e-12, (0.0, 1.0)),
    # (x - sqrt 2) times two Gaussian bumps, started on the left bump's flank (f < 0 there): a lengthened step
    # overshoots on the flank and the search never reaches sqrt 2.
    ("(x - sqrt 2) with Gaussian bumps", lambda x: (x - BUMP_R) * bump_factor(x),
     lambda x: bump_factor(x) + (x - BUMP_R) * bump_factor_slope(x), 1.2180588748343388, 1e-6,
     (1.2180588748343388, 2.0)),
]

VDW_A, VDW_B, VDW_RT, VDW_P = 3.640, 0.04267, 0.08314 * 280, 41.6


def pr_row(a, b, z0, label):
    """Peng-Robinson's Z from its pressure form: Z / (Z - B) - A Z / (Z^2 + 2 B Z - B^2) - Z, started between the
    covolume B and the liquid root."""
    f = lambda z: z / (z - b) - a * z / (z * z + 2.0 * b * z - b * b) - z
    fprime = lambda z: -b / (z - b) ** 2 + a * (z * z + b * b) / (z * z + 2.0 * b * z - b * b) ** 2 - 1.0
    return (f"Peng-Robinson Z, CO2 {label}", f, fprime, z0, 1e-12, None)


# Cubic equations of state at three-root pressures, started between the covolume and the liquid root: the liquid
# root is the one Newton's own steps reach. Two lengthened steps with f > 0 leap over it and the unstable middle
# root, to where f's slope has changed sign, and Newton's step there points back to the middle root: another root,
# handed out unwarned. Van der Waals CO2 at 280 K and 41.6 bar: the liquid root is 0.0936279969035, the middle
# 0.0968358556896.
EQUATIONS_OF_STATE = [
    (f"van der Waals V, CO2 at 280 K, xtol {xtol:g}", lambda V: VDW_RT / (V - VDW_B) - VDW_A / V ** 2 - VDW_P,
     lambda V: -VDW_RT / (V - VDW_B) ** 2 + 2.0 * VDW_A / V ** 3, 0.06, xtol, (0.06, 0.095))
    for xtol in (1e-15, 1e-12, 1e-9)
] + [
    pr_row(0.08510196122629772, 0.012600160240583566, 0.01874741541918198, "at 280 K and 11 bar"),
    pr_row(0.19369384890187266, 0.029362729369861833, 0.04409425662079758, "at 284 K and 26 bar"),
    pr_row(0.3250664011481839, 0.051624566863661174, 0.08325780535385807, "at 292 K and 47 bar"),
]

SCIPY_ROWS = [row + (None,) for row in POLYNOMIALS] + SHAPES + EQUATIONS_OF_STATE


@pytest.mark.parametrize("name, f, fprime, x0, xtol, bracket", SCIPY_ROWS, ids=[row[0] for row in SCIPY_ROWS])
def test_the_root_newtons_own_steps_reach_is_found_unwarned(name, f, fprime, x0, xtol, bracket):
    """Where SciPy's Newton with the exact slope converges, the plain door hands out the same root, unwarned (f
    raising out of the call fails the row), and where brentq brackets that root it agrees."""
    reference = newton_with_the_slope(f, fprime, x0, xtol)
    assert reference is not None, "SciPy's Newton with the exact slope is this row's oracle"
    if bracket is not None:
        assert near(scipy_optimize.brentq(f, *bracket, xtol=1e-300), reference, xtol)
    x, texts, calls = plain_root_scalar(f, x0, xtol)
    assert texts == [] and near(x, reference, xtol), (x, reference, texts, calls)


def kink(s_left, s_right, k, d):
    """Slope s_left up to the kink at k, s_right past it; the root k (1 + d) lies just past the kink."""
    return lambda x: s_left * (min(x, k) - k) + s_right * max(x - k, 0.0) - s_right * d * k


# (s_left, s_right, K, d, xtol, x0): roots d K past a kink on its flat side, started on the steep side. A point
# within xtol of the kink reads converged by the steep side's slope or by a sign change judged on the steep side's
# scale, while the flat piece's own Newton step from there to the root is 100 to 100,000 xtol.
KINKS = [
    (1e-2, 1e-6, 1e4, 1e-9, 1e-8, 9000.0),
    (1e-2, 1e-5, 8e7, 1e-8, 0.008, 7.2e7),
    (1e-2, 1e-8, 1e4, 1e-9, 1e-10, 9000.0),
    (1.0, 1e-4, 1e4, 1e-12, 1e-10, 5000.0),
    (1.0, 1e-6, 1.0, 1e-9, 1e-12, 0.5),
    # the root well past the kink: found
    (1e-2, 1e-6, 1e4, 1e-3, 1e-8, 9000.0),
]


@pytest.mark.parametrize("s_left, s_right, k, d, xtol, x0", KINKS, ids=[f"ratio {r[0] / r[1]:g}, K {r[2]:g}, d {r[3]:g}"
                                                                         for r in KINKS])
def test_a_root_just_past_a_kink_is_found_or_warned(s_left, s_right, k, d, xtol, x0):
    """f's own values on the flat piece decide: the point handed out unwarned lies within a few xtol of the root
    (brentq's, K (1 + d)), or the call warns. Never unwarned far from the root."""
    f = kink(s_left, s_right, k, d)
    reference = scipy_optimize.brentq(f, x0, 2.0 * k, xtol=1e-300)
    assert near(reference, k * (1.0 + d), xtol)
    x, texts, calls = plain_root_scalar(f, x0, xtol)
    assert texts or near(x, reference, xtol), (x, reference, (x - reference) / xtol, calls)


# (left slope, right slope, x0): a V that touches 0 at its vertex x = 1 with no sign change, and f = 0 exactly
# there. A short step lands on the vertex; across it f' changes only by the slope ratio, no pole's law.
VERTICES = [
    (0.00913, -0.01552, 273.0),
    (-0.00913, 0.01552, 273.0),
    (0.00913, -0.01552, -50.0),
]


@pytest.mark.parametrize("s_left, s_right, x0", VERTICES)
def test_a_v_touching_0_at_its_vertex_is_a_root(s_left, s_right, x0):
    f = lambda x: s_left * min(x - 1.0, 0.0) + s_right * max(x - 1.0, 0.0)
    x, texts, calls = plain_root_scalar(f, x0, 1e-8)
    assert texts == [] and abs(x - 1.0) <= 1e-8, (x, texts, calls)


# (D, x0 in units of D beyond the pole): (v - D) / v^2, v = x - 1, keeps its sign across the double pole at 1 and
# has its root at 1 + D. SciPy's Newton with the exact slope finds the root from starts under 1.5 D (beyond 2 D its
# steps go outward, where f falls towards 0); further out the search crosses the root and the pole on its way
# back, and the sign change it sees holds the root (brentq's) as well as the pole: it is a root's, not dropped as
# the pole's. (From beyond 2 D at D 1e-8 and above the search need not cross the root at all: no rows here.)
DOUBLE_POLE_ROOTS = [(1e-12, 1.4), (1e-10, 1.4), (1e-6, 1.2), (1e-12, 2.5), (1e-12, 6.0), (1e-12, 21.0),
                     (1e-10, 2.5), (1e-10, 3.5), (1e-9, 11.0)]


@pytest.mark.parametrize("d, k", DOUBLE_POLE_ROOTS, ids=[f"D {d:g}, x0 1 + {k:g} D" for d, k in DOUBLE_POLE_ROOTS])
def test_a_root_beside_a_double_pole_is_found_from_beyond_it(d, k):
    f = lambda x: ((x - 1.0) - d) / (x - 1.0) ** 2
    fprime = lambda x: (2.0 * d - (x - 1.0)) / (x - 1.0) ** 3
    x0, xtol, root = 1.0 + k * d, 1e-3 * d, float(1 + Fraction(d))
    reference = newton_with_the_slope(f, fprime, x0, xtol)
    if reference is None:
        reference = scipy_optimize.brentq(f, 1.0 + d / 2.0, x0, xtol=1e-300)
    assert near(reference, root, xtol)
    x, texts, calls = plain_root_scalar(f, x0, xtol)
    assert texts == [] and near(x, reference, xtol), (x, reference, texts, calls)


# (D, the root's side, the start's offset from the root in units of D): 1 / v^2 - D^-2, v = x / s - 1, s = 3.7,
# roots at s (1 +- D) beside the double pole at s, xtol D s / 300. Started on a root (the double nearest it) or 1 %
# of D inside it, towards the pole. v rounds on 1's grid, so near D = 1e-12 f changes sign between neighbouring
# doubles by about 1e20: that sign change, whose ends are the root's own two doubles, is a root's (SciPy's Newton
# with the exact slope stops there too).
DOUBLE_POLE_SCALED = [(1e-12, 1, 0.0), (1e-12, -1, 0.0), (1e-10, 1, 0.0), (1e-10, -1, 0.0), (1e-9, 1, -0.01)]


@pytest.mark.parametrize("d, side, offset", DOUBLE_POLE_SCALED,
                         ids=[f"D {d:g}, root s (1 {'+' if side > 0 else '-'} D), x0 {o:+g} D"
                              for d, side, o in DOUBLE_POLE_SCALED])
def test_a_root_of_a_double_pole_at_a_scale_not_a_power_of_2_is_found_from_on_it(d, side, offset):
    s = 3.7
    f = lambda x: 1.0 / (x / s - 1.0) ** 2 - d ** -2
    fprime = lambda x: -2.0 / (s * (x / s - 1.0) ** 3)
    root = float(Fraction(s) * (1 + side * Fraction(d)))
    x0 = float(Fraction(s) * (1 + side * (1 + Fraction(offset)) * Fraction(d)))
    xtol = d * s / 300.0
    reference = newton_with_the_slope(f, fprime, x0, xtol)
    assert reference is not None and abs(reference - root) <= xtol, "SciPy's Newton with the exact slope finds it"
    x, texts, calls = plain_root_scalar(f, x0, xtol)
    assert texts == [] and abs(x - root) <= xtol, (x, root, texts, calls)
