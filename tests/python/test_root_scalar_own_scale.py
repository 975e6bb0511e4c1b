"""root_scalar with no recording judges a sign change on the user's xtol and on f's own values down to where they
tell, never on a width of its own choosing: a root at exactly 0 (where |x| / 64 is ulps of 1e-16 and f is its
rounding's staircase), a start an ulp beside a pole (where the first difference's probes straddle it), a root of a
small power (which falls slower than any fixed power over a window of widths), a start between a double pole and
its root, a root a few xtol from a pole, a start on a jump beside a root, a kink at its root. Each row is one a user
met, the rows as they were met first.

The oracles: roots worked out exactly (closed forms, mpmath), and what SciPy's newton with the exact slope returns
where it converges. A root is x within 8 xtol of the exact root plus f's rounding over its slope (4 eps times f's
largest term over |f'|, or |x|); a call that finds no root must say so, never hand out an x beside a pole or jump
unwarned."""
import math
import warnings

import pytest

import _vexa_ng as v
from conftest import record_root_scalar

mpmath = pytest.importorskip("mpmath")
scipy_optimize = pytest.importorskip("scipy.optimize")
m = v.math
EPS = 2.0 ** -52
mpmath.mp.dps = 50


def plain(f, x0, xtol, inputs=()):
    """root_scalar on floats (no recording): the root and its ConvergenceWarnings' texts."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = v.root_scalar(lambda x: f(x, *inputs), x0=x0, xtol=xtol)
    return float(root), [str(w.message) for w in caught if issubclass(w.category, v.ConvergenceWarning)]


def recorded(f, x0, xtol, inputs):
    """The same call while recording, with f's data marked as inputs: the root and its warnings' texts."""
    root, texts, _, _, _ = record_root_scalar(f, x0, xtol, list(inputs))
    return root, texts


def a_root(x, root, xtol, scale=0.0):
    """Whether x lies within 8 xtol of the root, plus f's rounding over its slope (scale: f's largest term / |f'|)."""
    return math.isfinite(x) and abs(x - root) <= 8.0 * xtol + 4.0 * EPS * max(abs(x), abs(root), scale)


def ulps(x, k):
    """The double k ulps from x (k < 0 below it)."""
    for _ in range(abs(k)):
        x = math.nextafter(x, math.copysign(math.inf, k))
    return x


# --- a root at exactly 0, f's terms far larger than its slope there -------------------------------------------

def npv(x, *flows):
    return sum(m.divide(c, (1.0 + x) ** k) for k, c in enumerate(flows))


def npv_roots(flows):
    """The real roots of the NPV: those of the polynomial in 1/(1 + x)."""
    roots = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the order of the coefficients, in newer mpmath
        found = mpmath.polyroots([mpmath.mpf(c) for c in flows[::-1]], maxsteps=400, extraprec=400)
    for z in found:
        if abs(mpmath.im(z)) < 1e-30 and mpmath.re(z) != 0:
            roots.append(float(1 / mpmath.re(z) - 1))
    return roots


def npv_slope(x, flows):
    return sum(-k * c / (1.0 + x) ** (k + 1) for k, c in enumerate(flows))


# (flows summing to 0 (an IRR of 0), x0, xtol)
ZERO_SUM_NPVS = [
    ((-19.0, -87.0, 423.0, -350.0, 33.0), -0.05, 1e-10),
    ((-19.0, -87.0, 423.0, -350.0, 33.0), -0.05, 1e-8),
    ((-100.0, 360.0, -428.0, 168.0), 0.3, 1e-8),
    ((-100.0, 360.0, -428.0, 168.0), -0.1, 1e-8),
    ((-100.0, 360.0, -428.0, 168.0), -0.05, 1e-12),
]


@pytest.mark.parametrize("flows, x0, xtol", ZERO_SUM_NPVS, ids=[f"{c[0]} from {x0} at {xtol}" for c, x0, xtol
                                                                 in ZERO_SUM_NPVS])
def test_an_npv_whose_flows_sum_to_0_has_its_root_at_0_found(flows, x0, xtol):
    """The NPV's terms are some 400 and its slope at 0 about 160: f's rounding over its slope is some 1e-14 wide,
    far under xtol. The call hands out a root (0, or another of the polynomial's roots) unwarned, on both doors, as
    SciPy's newton with the exact slope does; it never names a jump or f's rounding there."""
    roots = npv_roots(flows)
    scale = max(abs(c) for c in flows) / abs(npv_slope(0.0, flows))
    theirs = scipy_optimize.newton(lambda x: float(npv(x, *flows)), x0, fprime=lambda x: npv_slope(x, flows),
                                   tol=xtol, maxiter=100)
    assert any(a_root(theirs, r, xtol, scale) for r in roots), theirs
    x, texts = plain(npv, x0, xtol, flows)
    assert texts == [] and any(a_root(x, r, xtol, scale) for r in roots), (x, texts)
    rx, rtexts = recorded(npv, x0, xtol, flows)
    assert rtexts == [] and any(a_root(rx, r, xtol, scale) for r in roots), (rx, rtexts)


@pytest.mark.parametrize("xtol", [1e-8, 1e-10, 1e-12])
def test_a_root_at_0_whose_terms_are_a_thousand_times_its_slope_is_found(xtol):
    """1000 (exp(x) - 1) - 999 x: f'(0) = 1, terms 1000, so f's rounding over its slope is near 1e-13, under xtol.
    From 0.1 the root 0 is handed out unwarned (the other root, near -0.002, lies on the far side of 0)."""
    f = lambda x: 1000.0 * (m.exp(x) - 1.0) - 999.0 * x
    x, texts = plain(f, 0.1, xtol)
    assert texts == [] and a_root(x, 0.0, xtol, 1000.0), (x, texts)


# --- a start an ulp beside a pole: the first difference's probes straddle it ---------------------------------

A = 0.1 * 3  # a hair above 0.3


# (name, f, x0, xtol, the exact root the start leads to, f's terms / |f'| there)
ODD_POLE_STARTS = [
    ("1/(x - a)**3 - 0.125, a = 0.1 * 3, from 0.3", lambda x: m.divide(1.0, (x - A) ** 3) - 0.125, 0.3, 1e-6,
     A + 2.0, 1.0),
    ("1/(x - a)**3 - 0.125, a = 0.1 * 3, from 0.3 at 1e-8", lambda x: m.divide(1.0, (x - A) ** 3) - 0.125, 0.3, 1e-8,
     A + 2.0, 1.0),
    ("1/(x - 1)**3 + 1 from an ulp above 1", lambda x: m.divide(1.0, (x - 1.0) ** 3) + 1.0, ulps(1.0, 1), 1e-6, 0.0,
     1.0),
    ("1/(x - 1)**3 + 1 from an ulp below 1", lambda x: m.divide(1.0, (x - 1.0) ** 3) + 1.0, ulps(1.0, -1), 1e-6, 0.0,
     1.0),
    ("sign(x - 1) |x - 1|**-5 + 32 from an ulp above 1", lambda x: m.sign(x - 1.0) * m.pow(m.abs(x - 1.0), -5.0)
     + 32.0, ulps(1.0, 1), 1e-3, 0.5, 1.0),
    ("sign(x - 1) |x - 1|**-2 - 32 from an ulp above 1", lambda x: m.sign(x - 1.0) * m.pow(m.abs(x - 1.0), -2.0)
     - 32.0, ulps(1.0, 1), 1e-6, 1.0 + 32.0 ** -0.5, 1.0),
    # the root an xtol below the pole: the probes of the start's slope lie past both, and the pole's sign change,
    # seen at neighbouring doubles, has the root within 8 xtol of it
    ("tan(x) - 1e12 from the double below pi/2", lambda x: m.tan(x) - 1e12, 1.5707963267948966, 1e-12,
     float(mpmath.atan(mpmath.mpf(1e12))), 1.0),
    # the root 4.5 doubles above the pole, f's slope halving from one double to the next: smooth on x's grid
    ("1/(x - 1) - 1e15 from two doubles above 1", lambda x: m.divide(1.0, x - 1.0) - 1e15, ulps(1.0, 2), 1e-12,
     float(1 + mpmath.mpf(1e-15)), 1.0),
    # the pole on a double, the root 2.25 doubles above it: f's run over the doubles about the root stops at the pole
    ("1/(x + 2.5) - 1e15 from the double above -2.5", lambda x: m.divide(1.0, x + 2.5) - 1e15, ulps(-2.5, 1), 1e-12,
     float(-2.5 + mpmath.mpf(1e-15)), 1.0),
    # the pole's sign change seen first, at neighbouring doubles, with the root 4.5 doubles below it
    ("tan(x) - 1e15 from the double below pi/2", lambda x: m.tan(x) - 1e15, 1.5707963267948966, 1e-12,
     float(mpmath.atan(mpmath.mpf(1e15))), 1.0),
] + [
    # a start 8 doubles and more above a pole, its root d beyond: the first difference's probes lie past the pole
    # and the root; narrower ones that keep f's sign read the slope of the start's piece
    (f"sign(x - a) |x - a|**-{k} - d**-{k} from a + d / 10, a = {a}", lambda x, a=a, k=k, q=d ** -k:
     m.sign(x - a) * m.pow(m.abs(x - a), -float(k)) - q, a + 0.1 * d, xtol, float(mpmath.mpf(a) + mpmath.mpf(d)), 1.0)
    for a, d, k, xtol in ((-2.9970585883497534, 3.62468651973075e-14, 2, 3.62468651973075e-17),
                          (1849.2286007340058, 2.7715401870008858e-11, 4, 1e-15),
                          (-5652732010.300188, 0.00011012061073113551, 4, 1.1012061073113552e-07))
]


@pytest.mark.parametrize("name, f, x0, xtol, root, scale", ODD_POLE_STARTS, ids=[c[0] for c in ODD_POLE_STARTS])
def test_a_start_an_ulp_beside_an_odd_pole_finds_the_root_not_the_pole(name, f, x0, xtol, root, scale):
    """f is some 1e24 or more at the start: a sign change across the pole, born narrower than xtol, is a pole's,
    never a root's. The root the start's side leads to is handed out, unwarned."""
    x, texts = plain(f, x0, xtol)
    assert texts == [] and a_root(x, root, xtol, scale), (x, texts)


def test_a_root_62_doubles_from_a_pole_of_order_6_at_xtol_two_doubles_is_found():
    """|x - a|**-6 - d**-6 in plain floats (infinite at a) from between the pole and its root a - d, at xtol 2
    doubles: f curves by a fifth over xtol there, and runs smoothly over the doubles about the root."""
    a, d = 2.275148323071135, 2.7736497613430082e-14

    def f(x):
        return math.inf if x == a else abs(x - a) ** -6 - d ** -6

    x, texts = plain(lambda x: f(x), a - 0.5 * d, 1e-15)
    assert texts == [] and a_root(x, float(mpmath.mpf(a) - mpmath.mpf(d)), 1e-15), (x, texts)


# (name, p, x0, xtol): |x - 1|**-p + 1 > 0 everywhere, no root
EVEN_POLE_STARTS = [
    ("p = 3 from 1 + 8.88e-9", 3.0, 1.0 + 8.88e-9, 1e-5),
    ("p = 8 from 1 + 2.2e-9", 8.0, 1.0 + 2.2e-9, 1e-5),
    ("p = 3 from an ulp above 1", 3.0, ulps(1.0, 1), 1e-3),
    ("p = 2 from an ulp below 1", 2.0, ulps(1.0, -1), 1e-6),
    ("p = 8 from 1 - 1e-9", 8.0, 1.0 - 1e-9, 1e-6),
]


@pytest.mark.parametrize("name, p, x0, xtol", EVEN_POLE_STARTS, ids=[c[0] for c in EVEN_POLE_STARTS])
def test_a_start_within_xtol_of_an_even_pole_with_no_root_warns(name, p, x0, xtol):
    """Newton leaving a pole of order p moves from u to u (1 + 1/p): its step is under xtol and f where it points is
    under half f at the point, yet f is 1e22 there and has no root. The call warns."""
    x, texts = plain(lambda x: m.pow(m.abs(x - 1.0), -p) + 1.0, x0, xtol)
    assert texts, f"x = {x!r} (f = {abs(x - 1.0) ** -p + 1.0:.3g}) unwarned"


# --- roots of a small power: continuity at any power ---------------------------------------------------------

# (name, f, x0, xtol, root): sign(e) |e|**p and sign(e) / log1p(1/|e|), e = x - 2, a root at any power
SMALL_POWERS = [(f"|x - 2|**{p} from 2.3", lambda x, p=p: m.sign(x - 2.0) * m.pow(m.abs(x - 2.0), p), 2.3, 1e-6)
                for p in (0.12, 0.13, 0.14)] + [
    ("|x - 2|**0.05 from 1.7", lambda x: m.sign(x - 2.0) * m.pow(m.abs(x - 2.0), 0.05), 1.7, 1e-8),
    ("|x - 2|**0.2 from 3", lambda x: m.sign(x - 2.0) * m.pow(m.abs(x - 2.0), 0.2), 3.0, 1e-10),
] + [(f"1/log1p(1/|x - 2|) from 2.3 at {xtol:g}",
      lambda x: m.sign(x - 2.0) / m.log1p(m.divide(1.0, m.abs(x - 2.0))), 2.3, xtol) for xtol in (1e-3, 1e-4)]


@pytest.mark.parametrize("name, f, x0, xtol", SMALL_POWERS, ids=[c[0] for c in SMALL_POWERS])
def test_a_root_of_a_small_power_is_a_root_not_a_jump(name, f, x0, xtol):
    """f is continuous and vanishes at 2, faster or slower than any fixed power: the sign change about 2 is a
    root's. Near 2, x - 2 is exact, so f has no rounding of its own but x's."""
    x, texts = plain(f, x0, xtol)
    assert texts == [] and a_root(x, 2.0, xtol), (x, texts)


# --- a start between a double pole and its root --------------------------------------------------------------

# (a, d, x0 as a + k d, xtol): (x - a)**-2 - d**-2, roots a -+ d; f keeps its sign across a. xtol 1e-15 a: at
# or above x's spacing there, where the recorded door's Newton can meet it; the last two rows' roots lie 45 ulps
# from the pole, with xtol the pole's distance or a tenth of it
DOUBLE_POLES = [
    (1000.0, 1e-9, 0.6, 1e-12),
    (1000.0, 1e-9, 0.9, 1e-12),
    (1.0, 1e-12, 0.6, 1e-15),
    (1.0, 1e-12, 0.1, 1e-15),
    (1e-3, 1e-15, 0.6, 1e-18),
    (1000.0, 1e-11, 0.6, 1e-12),
    (1000.0, 1e-11, 0.9, 1e-11),
]


@pytest.mark.parametrize("a, d, k, xtol", DOUBLE_POLES, ids=[f"a={c[0]:g} d={c[1]:g} from a + {c[2]} d"
                                                              for c in DOUBLE_POLES])
def test_a_start_between_a_double_pole_and_its_root_finds_the_root_on_its_side(a, d, k, xtol):
    """f keeps its sign across the double pole a: from a + k d (0 < k < 1) f falls to the root a + d on the start's
    side, where SciPy's newton with the exact slope goes; a - d across the pole is no answer, warned or not."""
    q = d ** -2
    root = float(mpmath.mpf(a) + 1 / mpmath.sqrt(mpmath.mpf(q)))
    x0 = a + k * d
    scale = q / (2.0 / d ** 3)
    theirs = scipy_optimize.newton(lambda x: 1.0 / (x - a) ** 2 - q, x0, fprime=lambda x: -2.0 / (x - a) ** 3,
                                   tol=xtol, maxiter=100)
    assert a_root(theirs, root, xtol, scale), theirs
    f = lambda x, a, q: m.divide(1.0, (x - a) * (x - a)) - q
    x, texts = plain(f, x0, xtol, (a, q))
    assert texts == [] and a_root(x, root, xtol, scale), (x, texts)
    rx, rtexts = recorded(f, x0, xtol, (a, q))
    assert rtexts == [] and a_root(rx, root, xtol, scale), (rx, rtexts)


# --- starts beside poles of order 4 and up --------------------------------------------------------------------

# (name, f, x0, xtol, root)
HIGH_ORDER_POLES = [
    ("sign(x - 1) |x - 1|**-5 + 32 from 1 + 1e-9", lambda x: m.sign(x - 1.0) * m.pow(m.abs(x - 1.0), -5.0) + 32.0,
     1.0 + 1e-9, 1e-12, 0.5),
] + [(f"1/(x - 1.3)**5 - 32 from {k} ulps above 1.3", lambda x: m.divide(1.0, (x - 1.3) ** 5) - 32.0, ulps(1.3, k),
      1e-12, 1.8) for k in (1, 3, 1000)] + [
    # the same pole at scales whose steps multiply to 0 or overflow: the steps' growth is read by their signs
    (f"((x - 1.3 S) / S)**-5 - 32 at S = {S:g} from 3 ulps above", lambda x, S=S: ((x - 1.3 * S) / S) ** -5 - 32.0,
     ulps(1.3 * S, 3), 1e-14 * S, 1.8 * S) for S in (1e-200, 1e200)] + [
    # an exponential walked down by steps of its scale, |f| falling by 1/e each: a pole of infinite order
    ("exp(x/s) - 1e30 at s = 1e-200 from 207 s", lambda x: m.exp(x / 1e-200) - 1e30, 2.072326583694641e-198, 1e-15,
     1e-200 * math.log(1e30)),
]


@pytest.mark.parametrize("name, f, x0, xtol, root", HIGH_ORDER_POLES, ids=[c[0] for c in HIGH_ORDER_POLES])
def test_a_start_beside_a_pole_of_order_5_finds_the_root_within_maxiter(name, f, x0, xtol, root):
    """Newton leaves a pole of order 5 by a factor 6/5 a step, some 200 steps from 1e-9 to the root: a search that
    reads the pole's growth moves faster. The root on the start's side is handed out, unwarned, in 100 iterations,
    at scales of 1e-200 and 1e200 too (steps of 1e-200 multiply to 0), and down an exponential, the limit of
    infinite order (138 steps of s from 207 s to the root)."""
    x, texts = plain(f, x0, xtol)
    assert texts == [] and a_root(x, root, xtol, 1.0), (x, texts)
    # (a root on f's own scale, where xtol lies far above it: within a part in 64 of the root)
    assert abs(x - root) <= 2.0 ** -6 * abs(root), (x, root)


# --- a simple root a few xtol from a pole ---------------------------------------------------------------------

# (order k, K): 1/(x - 1)**k - D**-k, D = 1e-7, xtol = D / K; starts 1 % of D beside the root 1 + D
ROOTS_BY_POLES = [(1, 12), (2, 12), (4, 12), (8, 12), (2, 25), (6, 25), (4, 64), (8, 64), (3, 256)]


@pytest.mark.parametrize("k, K", ROOTS_BY_POLES, ids=[f"order {k}, xtol D/{K}" for k, K in ROOTS_BY_POLES])
def test_a_root_a_few_xtol_from_a_pole_is_found_not_called_rounding(k, K):
    """The root 1 + D lies K xtol from the pole; f's rounding over its slope is some eps D / k, far under xtol. From
    either side, 1 % of D from the root, the root is handed out unwarned; probes reaching past the pole say nothing
    about f's rounding at the root."""
    D = 1e-7
    q = D ** -k
    root = float(1 + mpmath.mpf(q) ** (mpmath.mpf(-1) / k))
    xtol = D / K
    f = lambda x, q: m.divide(1.0, (x - 1.0) ** k) - q
    for x0 in (root - 0.01 * D, root + 0.01 * D):
        x, texts = plain(f, x0, xtol, (q,))
        assert texts == [] and a_root(x, root, xtol, D / k), (x0, x, texts)


# --- a start on a jump beside a root --------------------------------------------------------------------------

S = 0.00882506796841688 * 9.363868725001316
J = 3.062898316693334e-09 * 9.363868725001316
C = 1.0 - 256e-10 * 1.00044  # 256 xtol left of the root 1


# (name, f): the jump's midpoint value at the break, a value at the break nearer the left piece, and the
# right-continuous twin
JUMPS_BESIDE_ROOT = [
    ("s (x - 1) + J (1 - sign(x - c)) / 2", lambda x: S * (x - 1.0) + J * (1.0 - m.sign(x - C)) / 2.0),
    ("s (x - 1) + (J if x < c else 0.9 J at c else 0)",
     lambda x: S * (x - 1.0) + (J if x < C else 0.9 * J if x == C else 0.0)),
    ("s (x - 1) + (J if x < c else 0)", lambda x: S * (x - 1.0) + (J if x < C else 0.0)),
]


@pytest.mark.parametrize("name, f", JUMPS_BESIDE_ROOT, ids=[c[0] for c in JUMPS_BESIDE_ROOT])
@pytest.mark.parametrize("k", [0, 1, -1, 2, -2, 4, -4])
def test_a_start_on_a_jump_beside_a_root_finds_the_root_its_right_piece_leads_to(name, f, k):
    """f jumps across 0 at c, 256 xtol left of the root 1 (the left piece's root lies further left): from c and the
    doubles beside it, the piece right of c leads to the root 1, handed out unwarned."""
    x, texts = plain(f, ulps(C, k), 1e-10)
    assert texts == [] and a_root(x, 1.0, 1e-10), (x, texts)


# --- a continuous kink at its root ---------------------------------------------------------------------------

# (xs, A, r, x0, xtol): A/2 ((1 + r)(x/xs - 1) + (1 - r)|x/xs - 1|), slopes A/xs right of xs and r A/xs left of it
KINKS = [
    (64345.56966498549, 6.043082340622333e-06, 0.0003350999459395118, 100583.15235817326, 6.434556966498549e-06),
    (9.937819302623974e+44, 2471462459.989453, 4.944761822737116e-05, 1.7952306079879984e+47,
     9.937819302623975e+34),
    (1.0, 1.0, 1e-8, 2.8, 1e-10),
    (1e-60, 1.0, 1e-5, 0.2e-60, 1e-74),
    (0.2991175051354456, 0.06971418858339526, 0.00017838794295802455, 0.29907605421548483, 1.7934862705646903e-10),
    (4.3766623697897596e-08, 33467.74413241093, 0.05655202089895493, 8.266371087950166e-08, 3.5759670880776844e-18),
    (-7.025809553285935e+38, 0.0009965147718902557, 0.0005316043788317022, 8.88253465050108e+37,
     5.152652403591155e+28),
]


@pytest.mark.parametrize("xs, A, r, x0, xtol", KINKS, ids=[f"xs={c[0]:g} r={c[2]:g}" for c in KINKS])
def test_a_kink_at_its_root_is_a_root_not_a_jump(xs, A, r, x0, xtol):
    """f is continuous, its slope r A / xs left of the root xs and A / xs right of it: the sign change at xs is a
    root's, handed out unwarned on both doors. x/xs rounds to 1 within eps xs of xs: f's rounding is xs's own."""
    f = lambda x, A, r, xs: A / 2.0 * ((1.0 + r) * (x / xs - 1.0) + (1.0 - r) * m.abs(x / xs - 1.0))
    x, texts = plain(f, x0, xtol, (A, r, xs))
    assert texts == [] and a_root(x, xs, xtol, xs), (x, texts)
    rx, rtexts = recorded(f, x0, xtol, (A, r, xs))
    assert rtexts == [] and a_root(rx, xs, xtol, xs), (rx, rtexts)


# --- a jump that keeps its sign, beside pieces of unequal slope -----------------------------------------------

# (a, s1, b, s2, X): a + s1 (x - c)/X left of c = 3 X, b + s2 (x - c)/X right of it; a and b of one sign
TARIFFS = [(1.0, 1e-2, 2.0, 1e2, 1.0), (1.0, 1e2, 3.0, 1e-2, 1e-290), (-1.0, 1e2, -3.0, 1e-2, 1e300),
           (-2.0, 1e-2, -1.0, 1e2, 1e-8), (0.5, 1.0, 0.7, 1e-2, 1e100)]


@pytest.mark.parametrize("a, s1, b, s2, X", TARIFFS, ids=[f"{c[0]:g}|{c[2]:g} at {c[4]:g}" for c in TARIFFS])
def test_a_jump_that_keeps_its_sign_never_reads_as_a_root(a, s1, b, s2, X):
    """f keeps its sign across the jump at c: from c and beside it, an unwarned x is a root of one of the pieces
    (its own side's), never a point beside the jump."""
    c = 3.0 * X
    f = lambda x: v.iif(m.less(x, c), a + s1 * (x - c) / X, b + s2 * (x - c) / X)
    left, right = c - a / s1 * X, c - b / s2 * X  # each piece's root, a root of f where it lies on its piece
    roots = ([left] if left < c else []) + ([right] if right >= c else [])
    for x0 in (c, ulps(c, 1), ulps(c, -1), c + 1e-9 * X, c - 1e-9 * X):
        for xtol in (1e-15 * X, 1e-10 * X):
            x, texts = plain(f, x0, xtol)
            assert texts or any(a_root(x, r, xtol) for r in roots), (x0, xtol, x, f(x))


@pytest.mark.parametrize("p, xs", [(0.7, 5e15), (0.9, 5e15), (0.7, 7e30), (0.7, 3e259), (0.9, 3e259)])
def test_a_start_on_a_pole_finds_the_root_not_the_pole_again(p, xs):
    """(1 - p)(u - 1)/(u - p), u = x/xs, from the doubles beside p xs (the pole): the probes' sign change across
    the pole is dropped and the search starts again from x0, where a narrower pair across the same pole was kept
    and bisected onto it ("a NaN appeared"). A pair inside a dropped sign change, the same way round, is that sign
    change: the root xs is found, as SciPy's newton with the exact slope finds it."""
    f = lambda x: (1.0 - p) * m.divide(x / xs - 1.0, x / xs - p)
    for x0 in (ulps(p * xs, 1), ulps(p * xs, -1)):
        x, texts = plain(f, x0, 1e-15)
        assert texts == [] and abs(x - xs) <= 4.0 * EPS * xs, (x0, x, texts)


def test_a_step_across_a_jump_to_a_piece_that_leads_back_is_no_root():
    """A tariff at scale 1e-100 whose pieces keep one sign (no root), at xtol 1e-15: Newton's short step from the
    right piece crosses the jump, where f is 0.11 of what it was (under 1/e, as a multiple root's fall), but the
    left piece leads back across the jump. The point was handed out unwarned, f = 4.6e-100; the call now warns."""
    a, s1, b, s2, c = 5.0077589163781666e-101, -4.2807780426999225, 4.129342362282392e-101, 35.86728022580614, \
        -2.0941805183501131e-100
    f = lambda x: v.iif(m.less(x, c), a + s1 * (x - c), b + s2 * (x - c))
    x, texts = plain(f, -6.104887223302421e-100, 1e-15)
    assert texts, (x, f(x))


def test_two_tiny_roots_far_under_xtol_hand_out_a_root():
    """Roots at 3e-20 and 1e-20, at xtol 1e-15, from 2.1e-20: both lie within xtol of each other and of 0, so any x
    within the absolute xtol would pass a test of distance alone (2.1e-20 or 3.48e-20, where |f| is near 0.4). An
    unwarned x is a root on f's own scale: within 2**-6 of 3e-20 or 1e-20, where |f| is under 0.04."""
    two = lambda x, a, b: ((x - a) / a) * ((x - b) / b)
    x, texts = plain(two, 2.1e-20, 1e-15, [3e-20, 1e-20])
    assert (texts == [] and any(abs(x - r) <= 2.0 ** -6 * r for r in (3e-20, 1e-20))) or (
        len(texts) == 1 and "changes sign again" in texts[0]), (x, texts)
