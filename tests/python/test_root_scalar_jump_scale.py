"""root_scalar with no recording judges a sign change closed within xtol on the scale of xtol and f's slope, tells
f's own scatter from a jump, and goes on past a jump to the roots beside it.

A fee at a large threshold (x + 0.1 (x >= 2.5e7) - (2.5e7 + 0.05)) read converged at the threshold: the jump was
small beside x, though far above what f changes over xtol there. An inner solver's noise, and the rounding of
cosh(x) - 1 or of a compounding factor near their roots, read as jumps ("a discontinuity, no root") where they
are f's scatter. A start on a jump between two roots (a volume tariff at its break, a saw) ended at the jump.
The oracles: SciPy's brentq on the same f, roots in closed form (with mpmath), f itself on either side of the x
a warning names, and the recorded call (the tape's exact slope on the piece it stands on)."""
import bisect
import math
import random

import pytest

import _vexa_ng as v
from conftest import plain_root_scalar, record_root_scalar

mpmath = pytest.importorskip("mpmath")
scipy_optimize = pytest.importorskip("scipy.optimize")
scipy_integrate = pytest.importorskip("scipy.integrate")
m = v.math
EPS = 2.0 ** -52
plain = plain_root_scalar


def names_a_jump_across_0_at(text, x, f):
    """The text names a jump across 0 at the x returned, and f's values beside x change sign there."""
    assert f"f jumps across 0 at x = {x!r}, from " in text, text
    below, above = f(math.nextafter(x, -math.inf)), f(math.nextafter(x, math.inf))
    return below * above < 0.0 or f(x) * below < 0.0 or f(x) * above < 0.0


# A fee at T of at least a thousand units in T's last place and 10 xtol: x + fee (x >= T) - (T + fee / 2).
FEES = [(T, fee) for T in (1e5, 2.5e7, 1e9) for fee in (max(1e3 * math.ulp(T), 1e-5), 0.1, 1e-3 * T)]


@pytest.mark.parametrize("T, fee", FEES)
def test_a_small_jump_at_a_large_x_is_never_a_root(T, fee):
    """f changes by xtol beside the threshold, far less than the fee: from afar, at it and an ulp-scale step
    beside it, every call warns and names the jump across 0 at the threshold."""
    f = lambda x: x + fee * (x >= T) - (T + 0.5 * fee)
    for x0 in (0.0, 0.5 * T, T, T * (1.0 - 1e-12), T * (1.0 + 1e-12)):
        for xtol in (1e-15, 1e-6, 2.5e-7):
            x, texts, _ = plain(f, x0, xtol)
            assert len(texts) == 1 and names_a_jump_across_0_at(texts[0], x, f), (x0, xtol, x, texts)
            assert abs(x - T) <= math.ulp(T), (x0, xtol, x)


SAMPLES = sorted(random.Random(3).gauss(0.0, 1.0) for _ in range(101))

# (name, f, starts): jumps across 0 with no root, named where the solve ends at them.
NO_ROOT = [
    ("floor(x) - 0.5", lambda x: math.floor(x) - 0.5, [3.0, 2.5]),
    ("(x >= 3) - 0.5", lambda x: float(x >= 3.0) - 0.5, [3.0, 2.0]),
    ("(x >= 2.5e7) - 0.5", lambda x: float(x >= 2.5e7) - 0.5, [2.5e7, 1e7]),
    ("(1e16 + x) - 1e16 - 3", lambda x: (1e16 + x) - 1e16 - 3.0, [1.0, 4.5]),
    ("step table - 0.5", lambda x: [0.1, 0.3, 0.6, 0.8][bisect.bisect_right([1.0, 2.0, 3.0], x)] - 0.5, [2.0, 2.5]),
    ("ECDF of 101 normals - 0.5", lambda x: bisect.bisect_right(SAMPLES, x) / 101 - 0.5, [0.0, 1.0, -2.0]),
]


@pytest.mark.parametrize("name, f, starts", NO_ROOT, ids=[c[0] for c in NO_ROOT])
def test_a_jump_across_0_with_no_root_is_still_named(name, f, starts):
    for x0 in starts:
        for xtol in (1e-8, 1e-15):
            x, texts, _ = plain(f, x0, xtol)
            assert len(texts) == 1 and names_a_jump_across_0_at(texts[0], x, f), (x0, xtol, x, texts)


def inner_minimize(penalty):
    return lambda a: scipy_optimize.minimize_scalar(lambda t: (t - a) ** 2 + penalty(t)).x - 0.5


# (name, f, starts, brentq's bracket, f's scatter: the inner solver's tolerance on f's scale).
NOISY = [
    ("minimize_scalar, cosh", inner_minimize(math.cosh), [1.0, 2.0], (0.0, 3.0), 3e-8),
    ("minimize_scalar, log1p", inner_minimize(lambda t: math.log1p(t * t)), [1.0, 2.0], (0.0, 3.0), 3e-8),
    ("brentq cube", lambda a: scipy_optimize.brentq(lambda t: t ** 3 + t - a, -10.0, 10.0) - 0.7, [1.0, 0.0],
     (0.0, 3.0), 4e-12),
    ("quad exp", lambda x: scipy_integrate.quad(math.exp, 0.0, x)[0] - 1.5, [1.0, 0.2], (0.0, 3.0), 1.5e-8),
]


@pytest.mark.parametrize("name, f, starts, bracket, noise", NOISY, ids=[c[0] for c in NOISY])
def test_a_noisy_f_is_found_at_an_xtol_above_its_noise(name, f, starts, bracket, noise):
    """An inner solver's noise is f's scatter, never a jump: at an xtol above it over f's slope the root is
    found, unwarned; under it the solve finds the root or warns, and never names a jump."""
    root = scipy_optimize.brentq(f, *bracket, xtol=1e-14)
    slope = (f(root + 1e-4) - f(root - 1e-4)) / 2e-4
    for x0 in starts:
        for xtol in (1e-6, 1e-7, 1e-12):
            x, texts, _ = plain(f, x0, xtol)
            assert not any("jumps" in t for t in texts), (x0, xtol, x, texts)
            near = abs(x - root) <= xtol + noise / abs(slope)
            if xtol > 1e-12:
                assert texts == [] and near, (x0, xtol, x, root, texts)
            else:
                assert texts or near, (x0, xtol, x, root)


def mp(x):
    return mpmath.mpf(x)


def rounding_rows():
    """(name, f, starts, root, f' at the root, terms: f's rounding in units of eps)."""
    mpmath.mp.dps = 40
    rows, near_0, rates = [], [0.5, 1.0, 1e-3], [0.05, 0.01, 0.2]
    for c in (1e-6, 1e-8, 1e-10):
        r = mpmath.acosh(1 + mp(c))
        rows.append((f"cosh(x) - 1 - {c}", lambda x, c=c: math.cosh(x) - 1.0 - c, near_0, r, mpmath.sinh(r), 1.0))
        r = mpmath.acos(1 - mp(c))
        rows.append((f"1 - cos(x) - {c}", lambda x, c=c: 1.0 - math.cos(x) - c, near_0, r, mpmath.sin(r), 1.0))
        r = mpmath.sqrt((1 + mp(c)) ** 2 - 1)
        rows.append((f"sqrt(1 + x*x) - 1 - {c}", lambda x, c=c: math.sqrt(1.0 + x * x) - 1.0 - c, near_0, r,
                     r / mpmath.sqrt(1 + r * r), 1.0))
    for n, T, q in ((1e6, 10.0, 1.5), (1e7, 1.0, 1.05), (365.0, 30.0, 2.0)):
        r = mp(n) * (mp(q) ** (1 / (mp(n) * mp(T))) - 1)
        rows.append((f"(1 + r/{n:g})**({n:g}*{T:g}) - {q}", lambda x, n=n, T=T, q=q: (1.0 + x / n) ** (n * T) - q,
                     rates, r, mp(T) * mp(q) / (1 + r / mp(n)), n * T * q))
    return [(name, f, starts, float(r), float(d), terms) for name, f, starts, r, d, terms in rows]


ROUNDING = rounding_rows()


@pytest.mark.parametrize("name, f, starts, root, slope, terms", ROUNDING, ids=[c[0] for c in ROUNDING])
def test_f_at_its_rounding_is_never_a_jump(name, f, starts, root, slope, terms):
    """Near the root f's rounding is wider than the default xtol over its slope: a warning names f's rounding,
    never a jump; an x read converged lies within xtol and f's rounding over its slope of the root."""
    for x0 in starts:
        for xtol in (1e-15, 1e-12):
            x, texts, _ = plain(f, x0, xtol)
            assert all("is not a root's" in t and "jumps" not in t for t in texts), (x0, xtol, x, texts)
            assert texts or abs(x - root) <= 8.0 * xtol + 8.0 * EPS * max(abs(x), terms / abs(slope)), \
                (x0, xtol, x, root)


def test_the_rounding_users_met_is_named():
    for f, x0 in ((lambda x: math.cosh(x) - 1.0 - 1e-8, 0.5), (lambda x: 1.0 - math.cos(x) - 1e-10, 0.5),
                  (lambda x: math.sqrt(1.0 + x * x) - 1.0 - 1e-8, 0.5), (lambda r: (1.0 + r / 1e6) ** 1e7 - 1.5, 0.05)):
        x, texts, _ = plain(f, x0)
        assert len(texts) == 1 and f"f's sign change at x = {x!r} (from " in texts[0], (x0, x, texts)


PRICES, BREAKS = [10.0, 9.0, 8.0, 7.0], [100.0, 500.0, 1000.0]


def tariff(q):
    return q * PRICES[bisect.bisect_right(BREAKS, q)] - 950.0


def saw(c, a, J):
    return lambda x: a * (x - c) - (0.5 * J if x >= c else -0.5 * J)


def cliff(c, r1, r2):
    return lambda x: x - r1 if x < c else x - r2


def around(c, *rel):
    return [c] + [c * (1.0 + s * e) for e in rel for s in (-1.0, 1.0)]


# (name, f, starts, the two roots beside the jump): f jumps across 0 between them.
BETWEEN = [("tariff at 100", tariff, around(100.0, 1e-9, 1e-11) + [math.nextafter(100.0, 0.0)], (95.0, 950.0 / 9.0))]
BETWEEN += [(f"saw c={c:g} a={a:g} J={J:g}", saw(c, a, J), around(c, 1e-9, 1e-12), (c - J / (2 * a), c + J / (2 * a)))
            for c in (1.0, 100.0, 1e5, -50.0) for a in (1.0, 10.0) for J in (0.5, 5.0)]
# Cliffs (c, r1, r2): f = x - r1 below c, x - r2 from c up (r1 < c < r2), so f jumps down across 0 at c.
CLIFFS = [(1.0, 0.5, 2.0), (-3.0, -5.0, 0.0), (100.0, 90.0, 120.0), (1e5, 1e5 - 1.0, 1e5 + 1.0)]
BETWEEN += [(f"cliff c={c:g}", cliff(c, r1, r2), [c, math.nextafter(c, -math.inf), math.nextafter(c, math.inf)],
             (r1, r2)) for c, r1, r2 in CLIFFS]


def near_one_of(x, roots, xtol):
    return min(abs(x - r) for r in roots) <= 8.0 * xtol + 4.0 * EPS * max(abs(x), 1.0)


@pytest.mark.parametrize("name, f, starts, roots", BETWEEN, ids=[c[0] for c in BETWEEN])
def test_a_start_on_a_jump_between_two_roots_finds_one(name, f, starts, roots):
    """The jump is dropped and the solve goes on to a root. The default xtol is used only where it is above the
    spacing of floats at the roots."""
    xtols = (1e-8, 1e-15) if max(math.ulp(r) for r in roots) < 1e-15 else (1e-8,)
    for x0 in starts:
        for xtol in xtols:
            x, texts, _ = plain(f, x0, xtol)
            assert texts == [] and near_one_of(x, roots, xtol), (x0, xtol, x, texts)


def recorded_saw(x, c, a, J):
    return a * (x - c) - v.iif(m.geq(x, c), 0.5 * J, -0.5 * J)


def recorded_tariff(q, below, above):
    return q * v.iif(m.geq(q, 100.0), above, below) - 950.0


# (name, f(x, *inputs), inputs, the jump, starts, the root of the piece below it and the one from it up).
RECORDED = [("tariff at 100", recorded_tariff, [10.0, 9.0], 100.0, around(100.0, 1e-9), (95.0, 950.0 / 9.0))]
RECORDED += [(f"saw c={c:g} a={a:g} J={J:g}", recorded_saw, [c, a, J], c, around(c, 1e-9, 1e-12),
              (c - J / (2 * a), c + J / (2 * a)))
             for c, a, J in ((1.0, 1.0, 0.5), (1e5, 10.0, 5.0), (-50.0, 10.0, 0.5))]


@pytest.mark.parametrize("name, f, inputs, jump, starts, roots", RECORDED, ids=[c[0] for c in RECORDED])
def test_the_recorded_door_finds_the_root_of_the_piece_it_starts_on(name, f, inputs, jump, starts, roots):
    """With the tape's exact slope Newton's first step lands on the root of the piece x0 stands on; the plain
    door finds a root too."""
    for x0 in starts:
        piece_root = roots[1] if x0 >= jump else roots[0]
        rx, rtexts, _, _, _ = record_root_scalar(f, x0, 1e-8, inputs)
        assert rtexts == [] and near_one_of(rx, (piece_root,), 1e-8), (x0, rx, rtexts)
        x, texts, _ = plain(lambda x: f(x, *inputs), x0, 1e-8)
        assert texts == [] and near_one_of(x, roots, 1e-8), (x0, x, texts)


STEP_X = [0.25, 0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0, 20.0, 30.0]
STEP_Y = [1.0, 1.2, 1.5, 1.9, 2.2, 2.6, 2.8, 3.0, 3.3, 3.4]


def test_a_step_table_names_its_jumps_never_an_edge_of_f_s_domain():
    """interp1d 'previous' less 2.45 crosses 0 only by its jump at 5: from every break up to 10 the call names
    that jump, where it read an infinite slope at an edge of f's domain from 10. The same table less 0.5 never
    crosses 0: from the breaks at 7 and 10 the call ends at the jump there, named as one that keeps its sign,
    from and to f on either side of the x it returns."""
    interpolate = pytest.importorskip("scipy.interpolate")
    table = interpolate.interp1d(STEP_X, STEP_Y, kind="previous", bounds_error=False, fill_value=(1.0, 3.4))
    f = lambda x: float(table(x)) - 2.45
    for x0 in STEP_X[:8]:
        for xtol in (1e-15, 1e-8):
            x, texts, _ = plain(f, x0, xtol)
            assert len(texts) == 1 and names_a_jump_across_0_at(texts[0], x, f), (x0, xtol, x, texts)
            assert abs(x - 5.0) <= math.ulp(5.0) and "infinite" not in texts[0], (x0, x, texts)
    g = lambda x: float(table(x)) - 0.5
    for x0 in (7.0, 10.0):
        x, texts, _ = plain(g, x0, 1e-15)
        below, above = g(x), g(math.nextafter(x, math.inf))
        assert len(texts) == 1 and f"f jumps at x = {x!r}, from {below!r} to {above!r}, without crossing 0" in texts[0], (
            x0, x, texts)
        assert below > 0.0 and above > 0.0 and abs(x - x0) <= math.ulp(x0), (x0, x)
