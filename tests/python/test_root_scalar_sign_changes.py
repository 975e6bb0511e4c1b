"""root_scalar with no recording reads converged only where f itself shows a root within xtol, and keeps a sign
change of f once it has seen one.

A central difference over 1e-8 that straddles a jump of f reads jump / 2e-8 as a slope: Newton's step fell under
xtol and the point read converged where f is far from 0 (a step table, floor, x rounded to a grid). Such a
difference is no slope: the one over 4e-8 reads another. A sign change within xtol is a root only where f is
continuous across it; a jump across 0 is named. A hinge from its flat part stopped one chord short of the kink
after the search had seen f change sign; that sign change is now kept and bisected. The oracles: roots worked out
exactly (or by mpmath), the recorded call (the tape's exact slope), and f itself at the x returned."""
import bisect
import math

import pytest

import _vexa_ng as v
from conftest import plain_root_scalar, record_root_scalar

np = pytest.importorskip("numpy")
mpmath = pytest.importorskip("mpmath")
scipy_interpolate = pytest.importorskip("scipy.interpolate")
m = v.math
EPS = 2.0 ** -52


# root_scalar on floats (no recording): the root, its ConvergenceWarnings' texts and the calls of f.
plain = plain_root_scalar


TABLE = scipy_interpolate.interp1d(np.arange(11.0), np.arange(11.0) ** 2, kind="previous")
NEAREST = scipy_interpolate.interp1d(np.arange(11.0), np.arange(11.0) ** 2, kind="nearest")
BREAKS, LEVELS = [1e-4, 2e-4, 3e-4, 4e-4], [0.1, 0.3, 0.6, 0.8, 0.95]

# (name, f on floats, starts): f has no root; it jumps (across 0 or not) or keeps its sign past a step.
JUMPS = [
    ("interp1d 'previous' - 2.5", lambda x: float(TABLE(float(x))) - 2.5, [8.0, 2.0, 5.5]),
    ("interp1d 'nearest' - 30", lambda x: float(NEAREST(float(x))) - 30.0, [5.5, 6.0, 3.0]),
    ("floor(x) - 0.5", lambda x: math.floor(float(x)) - 0.5, [3.0, 1.0, 2.5]),
    ("ceil(x) - 0.5", lambda x: math.ceil(float(x)) - 0.5, [3.0, 0.5]),
    ("round(x) - 0.5", lambda x: round(float(x)) - 0.5, [3.0, 0.5]),
    ("sign(x - 1.3) + 0.5", lambda x: math.copysign(1.0, float(x) - 1.3) + 0.5, [1.3 * (1.0 + 1e-6), 1.3, 2.0]),
    ("(x >= 3) + 0.5", lambda x: float(float(x) >= 3.0) + 0.5, [3.0, 2.9]),
    ("(x >= 3) - 0.5", lambda x: float(float(x) >= 3.0) - 0.5, [3.0, 2.0]),
    ("(1e16 + x) - 1e16 - 3", lambda x: (1e16 + float(x)) - 1e16 - 3.0, [1.0, 3.0, 4.5]),
    ("(2**51 + x) - 2**51 - 0.3", lambda x: (2.0 ** 51 + float(x)) - 2.0 ** 51 - 0.3, [0.3, 1.0]),
    ("bisect lookup - 0.5", lambda x: LEVELS[bisect.bisect_right(BREAKS, float(x))] - 0.5, [3e-4, 2.5e-4, 1e-3]),
]


@pytest.mark.parametrize("name, f, starts", JUMPS, ids=[c[0] for c in JUMPS])
def test_a_jump_is_never_a_root_and_one_across_0_is_named(name, f, starts):
    """From breakpoints and between them, at SciPy's tolerances and the default: every call warns, and a warning
    that names a jump across 0 names the x returned, where f's neighbours take the signs it names."""
    for x0 in starts:
        for xtol in (1e-8, 1e-6 * abs(x0), 1e-15):
            x, texts, _ = plain(f, x0, xtol)
            assert len(texts) == 1, (x0, xtol, x, f(x))
            if "f jumps across 0" in texts[0]:
                assert f"f jumps across 0 at x = {x!r}, from " in texts[0], texts[0]
                below, above = f(math.nextafter(x, -math.inf)), f(math.nextafter(x, math.inf))
                assert (below < 0.0 < above or above < 0.0 < below or f(x) * below < 0.0 or f(x) * above < 0.0), x


def test_the_jumps_users_met_are_named_where_they_cross_0():
    x, texts, _ = plain(lambda x: math.floor(float(x)) - 0.5, 3.0, 1e-8)
    assert abs(x - 1.0) <= 1e-15 and "f jumps across 0 at x = " in texts[0], (x, texts)
    assert "from -0.5 to 0.5: a discontinuity, no root" in texts[0], texts
    x, texts, _ = plain(lambda x: math.copysign(1.0, float(x) - 1.3) + 0.5, 1.3 * (1.0 + 1e-6), 1e-8)
    assert abs(x - 1.3) <= 1e-15 and "from -0.5 to 1.5: a discontinuity, no root" in texts[0], (x, texts)


def clip(x, lo, hi):
    return min(max(x, lo), hi)


TABLE_X, TABLE_Y = [0.0, 1.0, 2.0, 3.0, 4.0], [0.0, 0.0, 1.0, 3.0, 3.0]

# (name, f, starts, the root): hinges, clipped ramps and piecewise-linear tables from their flat parts.
HINGES = [
    ("max(x - 100, 0) - 5", lambda x: max(x - 100.0, 0.0) - 5.0, [0.0, 50.0, 99.0], 105.0),
    ("max(x - 100, 0) - 0.5", lambda x: max(x - 100.0, 0.0) - 0.5, [50.0, 0.0], 100.5),
    ("max(x - 1, 0) - 0.5", lambda x: max(x - 1.0, 0.0) - 0.5, [-3.0, 0.0], 1.5),
    ("max(100 - x, 0) - 5", lambda x: max(100.0 - x, 0.0) - 5.0, [200.0, 150.0], 95.0),
    ("min(x, 0) + 5", lambda x: min(x, 0.0) + 5.0, [3.0, 100.0], -5.0),
    ("clip(x, 1, 2) - 1.5", lambda x: clip(x, 1.0, 2.0) - 1.5, [0.0, 5.0, -20.0], 1.5),
    ("clip(x / 1e6, 1, 2) - 1.25", lambda x: clip(x / 1e6, 1.0, 2.0) - 1.25, [0.0, 5e6], 1.25e6),
    ("np.interp table - 2", lambda x: float(np.interp(float(x), TABLE_X, TABLE_Y)) - 2.0, [0.5, 4.5, -3.0], 2.5),
]


@pytest.mark.parametrize("name, f, starts, root", HINGES, ids=[c[0] for c in HINGES])
def test_a_hinge_from_its_flat_part_is_found(name, f, starts, root):
    for x0 in starts:
        for xtol in (1e-15, 1e-8):
            x, texts, _ = plain(f, x0, xtol)
            assert texts == [] and abs(x - root) <= max(xtol, 4.0 * EPS * abs(root)), (x0, xtol, x, texts)


def test_a_flat_tail_the_search_brackets_is_no_root_but_the_root_in_it_is_found():
    """The last search took two chords across the sigmoid's step, which agreed within 1/8, and the point a step
    reached in the tail (f exactly -1e-10 there, as where the step was taken) was judged with them: -9.64e-7
    read converged, 7.3e-7 from the root."""
    for s, y in [(1e-8, 1e-10), (1e-15, 1e-4), (1.0, 1e-10)]:
        root = float(-mpmath.mpf(s) * mpmath.log((1 - mpmath.mpf(y)) / mpmath.mpf(y)))
        for k in (5.0, 10.0, 30.0):
            x, texts, _ = plain(lambda x: 1.0 / (1.0 + m.exp(-x / s)) - y, root - k * s)
            assert texts or abs(x - root) <= 8e-15 + 4.0 * EPS * abs(root), (s, y, k, x)
    x, texts, _ = plain(lambda x: 1.0 / (1.0 + m.exp(-x / 1e-8)) - 1e-10, -2.302585092994046e-07 - 5e-8)
    assert texts == [] and abs(x + 2.302585092994046e-07) <= 1e-15, (x, texts)


@pytest.mark.parametrize("k", [3, 4, 5, 6])
def test_a_multiple_root_read_converged_is_within_xtol_on_both_doors(k):
    """(x - 1)**k: at a distance e under 1e-8 from the root the difference over 1e-8 reads k e**(k-1) plus the
    curvature's share, Newton's step looks tiny and the point was judged with the same biased slope (1 + 2.1e-9
    at xtol 1e-10 for k = 3). The recorded call's test bounded the distance past the next step, not the point's
    own (1 + 1.55e-15 from 2 at the default xtol)."""
    f = lambda x, a: (x - a) ** k
    for x0, xtol in [(1.3, 1e-10), (0.7, 1e-10), (2.0, 1e-15), (1.3, 1e-14)]:
        x, texts, _ = plain(lambda x: f(x, 1.0), x0, xtol)
        rx, rtexts, _, _, _ = record_root_scalar(f, x0, xtol, [1.0])
        for found, warned in ((x, texts), (rx, rtexts)):
            assert warned or abs(found - 1.0) <= xtol + 4.0 * EPS, (x0, xtol, found, warned)
    x, texts, _ = plain(lambda x: (x - 1.0) ** 3, 1.3, 1e-10)
    assert texts == [] and abs(x - 1.0) <= 1e-10, (x, texts)


def test_a_pole_a_step_lands_on_is_never_a_root():
    # Newton's step from 3 + sqrt(3/4) on (1/(x - 3))**2 - 4 lands 9.5e-9 from the pole 3.
    x, texts, _ = plain(lambda x: (1.0 / (x - 3.0)) ** 2 - 4.0, 3.0 + math.sqrt(0.75), 1e-10)
    assert texts or abs(abs(x - 3.0) - 0.5) <= 1e-10, (x, texts)
    x, texts, _ = plain(lambda x: (1.0 / (x - 3.0)) ** 4 - 16.0, 3.0 + math.sqrt(0.75), 1e-10)
    assert texts or abs(abs(x - 3.0) - 0.5) <= 1e-10, (x, texts)
    # no real root: starts just beyond the 1e-8 step from a double pole
    for d in (1.0e-8, 1.2e-8, 1.4e-8):
        x, texts, _ = plain(lambda x: 1.0 / (x - 1.0) ** 2 + 1.687, 1.0 + d, 1e-10)
        assert len(texts) == 1, (d, x)
    # a start 5e-16 beside the pole of (x - a)/(x - b), xtol above that distance
    a, b = 1e-7, -5.53e-8
    for x0 in (b + 5e-16, b - 5e-16, b * (1.0 + 4e-9)):
        x, texts, _ = plain(lambda x: (x - a) / (x - b), x0, 3e-14)
        assert texts or abs(x - a) <= 3e-14, (x0, x, texts)
        assert not texts or "a pole of f" not in texts[0] or abs((x - a) / (x - b)) > 1.0


def test_a_start_on_a_pole_is_no_root_on_the_recorded_door():
    """tan(x) - 2 from math.pi / 2: f / f' is under an ulp of x, so the first step did not move x, and the point it
    reached was judged against itself: the start came back with f = 1.6e16 and no warning."""
    for x0 in (math.pi / 2, 3.0 * math.pi / 2):
        rx, rtexts, _, _, _ = record_root_scalar(lambda x: m.tan(x) - 2.0, x0, 1e-15, [])
        assert rtexts or abs(math.tan(rx) - 2.0) <= 1e-14, (x0, rx, rtexts)
        assert rx != x0 or rtexts


def test_the_texts_say_what_was_met():
    # maxiter=N reached says N iterations
    for maxiter in (3, 100):
        _, texts, _ = plain(lambda x: x * x + 1.0, 3.0, maxiter=maxiter)
        assert f"maxiter={maxiter} reached): after {maxiter} iterations" in texts[0], texts
    # tanh has no pole: its root at the scale 1e-200 lies within the default xtol of the start
    x, texts, _ = plain(lambda x: m.tanh(x / 1e-200) - 0.5, 2e-200)
    assert texts == [] or "pole" not in texts[0], texts
    # a sign change the bracket closes on that is a pole's is dropped, and the root beyond it found
    x, texts, _ = plain(lambda x: x / (x + 3e-9) - 0.25, 5e-9, 5e-23)
    assert texts == [] and abs(x - 1e-9) <= 5e-23 + 4.0 * EPS * 1e-9, (x, texts)
    # tan(x) - 2 from beside its pole: a root, never the pole
    for x0 in (math.pi / 2 - 1e-8, math.pi / 2 + 1e-8, math.pi / 2):
        x, texts, _ = plain(lambda x: m.tan(x) - 2.0, x0, 1e-10)
        assert texts or abs(math.tan(x) - 2.0) <= 1e-8 * (1.0 + math.tan(x) ** 2), (x0, x, texts)
