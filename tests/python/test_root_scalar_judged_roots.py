"""A Newton step under xtol is no root by itself: the point it reached is judged, on every door.

f / f' is small where f is near 0, and also where f' blew up over the step (sqrt or cbrt beside 0, a start on a
pole) or fell off (a start far below a root of log), and a step under xtol may leave f's domain (log10(c) + 20 from
1e-19 stepped to -1.3e-19). Each solve below returned such a point as a root, unwarned and unflagged at replay. Now
a result reads good (no ConvergenceWarning, no flagged lane) only within xtol of a root, where f is finite, with
the slope there as its derivative; otherwise the solve goes on or says why it failed.
"""
import math
import warnings

import pytest
import scipy.optimize

import _vexa_ng as v
from conftest import record_root_scalar

m = v.math


def plain(f, x0, xtol, inputs):
    """root_scalar on floats (no recording): the root and its ConvergenceWarnings' texts."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = v.root_scalar(lambda x: f(x, *inputs), x0=x0, xtol=xtol)
    return float(root), [str(w.message) for w in caught if issubclass(w.category, v.ConvergenceWarning)]


def near_a_root(x, roots, xtol):
    return any(abs(x - r) <= max(xtol, 1e-12 * abs(r)) for r in roots)


# (name, f(x, *p), x0, xtol, p recorded, lanes of p replayed on avx2, the roots of f for p)
SHAPES = [
    # The first step lands at or beside 0, where the slope is infinite and f is still -e.
    ("sqrt beside 0", lambda x, e: m.sqrt(x) - e, 4 * 7e-6 ** 2, 1e-15, [7e-6],
     [[7e-6], [1e-6], [3e-7], [2e-5]], lambda e: [e * e]),
    ("cbrt beside 0", lambda x, e: m.cbrt(x) - e, 3.375e-12 * (1 - 1e-6), 1e-15, [1e-4],
     [[1e-4], [2e-4], [5e-5], [1e-3]], lambda e: [e ** 3]),
    # A step under xtol steps out of the domain.
    ("log10 out of its domain", lambda c, p: m.log10(c) + p, 1e-19, 1e-15, [20.0],
     [[20.0], [19.5], [20.5], [21.0]], lambda p: [10.0 ** -p]),
    ("log out of its domain", lambda c, p: m.log(c) + p, 1e-260, 1e-15, [600.0],
     [[600.0], [599.0], [601.0], [598.5]], lambda p: [math.exp(-p)]),
    ("sqrt out of its domain", lambda c, e: m.sqrt(c) - e, 1e-17, 1e-15, [1e-9],
     [[1e-9], [2e-9], [5e-10], [3e-9]], lambda e: [e * e]),
    # A start far below a root of log, and starts on a pole.
    ("log from a tiny start", lambda x, p: m.log(x) + p, 1e-300, 1e-15, [30.0],
     [[30.0], [29.0], [31.0], [35.0]], lambda p: [math.exp(-p)]),
    ("1/x from a start on its pole", lambda x, a: 1.0 / x - a, 1e-20, 1e-15, [2.0],
     [[2.0], [3.0], [1.5], [4.0]], lambda a: [1.0 / a]),
    ("tan from a start on its pole", lambda x, a: m.tan(x) - a, math.pi / 2 - 1e-14, 3e-14, [1.0],
     [[1.0], [2.0], [0.5], [3.0]], lambda a: [math.atan(a) + k * math.pi for k in range(-3, 4)]),
]


@pytest.mark.parametrize("name, f, x0, xtol, p, lanes, roots", SHAPES, ids=[c[0] for c in SHAPES])
def test_a_short_step_reads_good_only_at_a_root_on_every_door(name, f, x0, xtol, p, lanes, roots):
    x, texts = plain(f, x0, xtol, [float(q) for q in p])
    assert texts or near_a_root(x, roots(*p), xtol), (x, texts)
    assert texts or math.isfinite(float(f(v.idouble(x), *p))), x
    root, texts, fns, args, out = record_root_scalar(f, x0, xtol, p)
    assert texts or near_a_root(root, roots(*p), xtol), (root, texts)
    # Replayed on four lanes at other inputs: a lane reads good only at its own root, as its one-lane replay.
    ws, one = fns.create_workspace("avx2"), fns.create_workspace("scalar")
    for k, a in enumerate(args):
        ws.set_val(a, [lane[k] for lane in lanes])
    ws.forward()
    for lane, q in enumerate(lanes):
        got = ws.val(out)[lane]
        assert ws.is_any_error(lane) or near_a_root(got, roots(*q), xtol), (lane, q, got)
        for k, a in enumerate(args):
            one.set_val(a, q[k])
        one.forward()
        assert one.is_any_error(0) == ws.is_any_error(lane) and one.val(out) == got, lane


def test_a_replay_started_at_four_times_the_root_beside_sqrt_edge_finds_its_root():
    """Recorded soundly at e = 2e-6 from its root 4e-12, replayed at e = 1e-6 (1 + k 1e-9): the block starts at 4
    times the new root, and its first step lands on 0, where the slope is infinite (6 of 13 such lanes held about
    1e-16, unflagged). Every lane reads good at its root, with dx/de = 2 sqrt(x)
    at the x handed out."""
    root, texts, fns, (ae,), out = record_root_scalar(lambda x, e: m.sqrt(x) - e, 4e-12, 1e-15, [2e-6])
    assert texts == [] and root == pytest.approx(4e-12, rel=1e-12, abs=0.0)
    ws = fns.create_workspace("avx2")
    es = [1e-6 * (1 + k * 1e-9) for k in range(4)]
    ws.set_val(ae, es)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    for lane, e in enumerate(es):
        x = ws.val(out)[lane]
        assert not ws.is_any_error(lane) and x == pytest.approx(e * e, rel=0.0, abs=1e-15), (lane, x)
        assert ws.diff(ae)[lane] == pytest.approx(2 * math.sqrt(x), rel=1e-12, abs=0.0), lane


def test_the_derivative_handed_out_is_the_slope_at_the_root_handed_out():
    """pH 13 from 3e-14 at the defaults stops on a short step 2.4e-6 (relative) from 1e-13: d c / d pH is -ln(10) c
    at the c handed out (it was 2.2e-3 off: the slope before the last step)."""
    root, texts, fns, (aph,), out = record_root_scalar(lambda c, ph: -m.log10(c) - ph, 3e-14, 1e-15, [13.0])
    assert texts == [] and abs(root - 1e-13) < 1e-15
    for kind, phs in (("scalar", [13.0]), ("avx2", [13.0, 12.0, 14.0, 13.5])):
        ws = fns.create_workspace(kind)
        ws.set_val(aph, phs if kind == "avx2" else phs[0])
        ws.forward()
        ws.set_diff(out, 1.0)
        ws.reverse()
        cs = ws.val(out) if kind == "avx2" else [ws.val(out)]
        ds = ws.diff(aph) if kind == "avx2" else [ws.diff(aph)]
        for c, d in zip(cs, ds):
            assert d == pytest.approx(-math.log(10.0) * c, rel=1e-9, abs=0.0), (kind, c, d)


# Nested bodies: x passed through a root_scalar inside f. Written out, x^3 - 8 from 1e8 finds 2, and the binding
# curve from 3 + 3e-12 lands beside its pole -2 and walks away from it, with a warning.
def through_a_root(x):
    return v.root_scalar(lambda r: r - x, x0=1.0, xtol=1e-14)


NESTED = [
    ("x^3 - 8 from 1e8", lambda x: through_a_root(x) ** 3 - 8.0, 1e8, [2.0]),
    ("binding curve beside its pole", lambda x: through_a_root(x) / (through_a_root(x) + 2.0) - 0.2, 3 + 3e-12, [0.5]),
]


@pytest.mark.parametrize("name, f, x0, roots", NESTED, ids=[c[0] for c in NESTED])
def test_a_body_holding_solvers_stops_on_its_iterates_scale_and_at_a_root(name, f, x0, roots):
    x, texts = plain(lambda s: f(s), x0, 1e-15, [])
    assert texts or near_a_root(x, roots, 1e-12), (x, texts)
    root, texts, fns, _, out = record_root_scalar(lambda s: f(s), x0, 1e-15, [])
    assert texts or near_a_root(root, roots, 1e-12), (root, texts)
    ws = fns.create_workspace("scalar")
    ws.forward()
    assert ws.is_any_error(0) == bool(texts) and ws.val(out) == root


# Sound roots stay unwarned on both doors and unflagged at replay, at the same x as before within a few ulps:
# (name, f(x, p), x0, xtol, p, the root)
SOUND = [
    ("x*x - 2", lambda x, a: x * x - a, 1.0, 1e-15, 2.0, math.sqrt(2.0)),
    ("steep exp", lambda x, a: m.exp(10.0 * x) - a, 0.5, 1e-15, 5.0, math.log(5.0) / 10.0),
    ("flat-ish", lambda x, a: 1e-20 * (x * x - a), 1.0, 1e-15, 2.0, math.sqrt(2.0)),
    ("root at 0", lambda x, a: m.sin(x) * a, 0.5, 1e-15, 1.0, 0.0),
    ("double root", lambda x, a: (x - a) * (x - a), 3.0, 1e-15, 1.0, 1.0),
    ("large scale", lambda x, a: x - a, 0.0, 1e-14 * 1e9, 1e9, 1e9),
    ("small scale", lambda x, a: x * x - a, 3e-25, 1e-14 * 3e-25, 1e-50, 1e-25),
    ("beside sqrt's edge", lambda x, a: m.sqrt(x) - a, 2e-10, 1e-15, 1e-5, 1e-10),
]


@pytest.mark.parametrize("name, f, x0, xtol, a, exact", SOUND, ids=[c[0] for c in SOUND])
def test_sound_roots_stay_good_on_every_door(name, f, x0, xtol, a, exact):
    tol = max(xtol, 4e-16 * abs(exact)) if name != "double root" else 4e-15
    x, texts = plain(f, x0, xtol, [a])
    assert texts == [] and abs(x - exact) <= tol, (x, texts)
    root, texts, fns, (aa,), out = record_root_scalar(f, x0, xtol, [a])
    assert texts == [] and abs(root - exact) <= tol, (root, texts)
    ws = fns.create_workspace("avx2")
    ws.set_val(aa, a)
    ws.forward()
    assert not any(ws.is_any_error(lane) for lane in range(4)) and all(x == root for x in ws.val(out))


@pytest.mark.parametrize("r", [3e-18, 3e-40, 3e-100, 3e-300])
def test_tiny_roots_of_saturating_f_are_found_with_no_recording(r):
    """tanh(x / r - 1) and atan(x / r - 1) from 1.05 r and 0.9 r at xtol = 1e-14 x0: the slope is measured on x's own
    scale (over 1e-8 it was a chord over 3e9 times the root, and every solve ran out), as SciPy's newton with the exact
    slope finds them."""
    for f, fp in ((lambda x: m.tanh(x / r - 1.0), lambda x: (1.0 - math.tanh(x / r - 1.0) ** 2) / r),
                  (lambda x: m.atan(x / r - 1.0), lambda x: 1.0 / (r * (1.0 + (x / r - 1.0) ** 2)))):
        for x0 in (1.05 * r, 0.9 * r):
            x, texts = plain(lambda s: f(s), x0, 1e-14 * x0, [])
            ref = scipy.optimize.newton(lambda s: float(f(s)), x0, fprime=fp, tol=1e-14 * x0, maxiter=100)
            assert texts == [] and abs(x - ref) <= 4 * math.ulp(r) and abs(x - r) <= 4 * math.ulp(r), (x0, x, ref)


@pytest.mark.parametrize("r", [3e-12, 3e-15, 3e-18])
def test_tiny_roots_beside_a_pole_are_found_with_no_recording(r):
    """(x / r - 1) / (x / r - p) with its pole 1.35e-3 of the root away: over 1e-8 the slope was a chord across
    the pole, and every solve warned 'flat'."""
    p = 1 + 1.35e-3
    f = lambda x: (x / r - 1.0) / (x / r - p)  # noqa: E731
    fp = lambda x: (1.0 - p) / (r * (x / r - p) ** 2)  # noqa: E731
    for x0 in ((1 - 5e-4) * r, (1 + 3e-4) * r):
        x, texts = plain(lambda s: f(s), x0, 1e-14 * x0, [])
        ref = scipy.optimize.newton(lambda s: float(f(s)), x0, fprime=fp, tol=1e-14 * x0, maxiter=100)
        assert texts == [] and abs(x - ref) <= 4 * math.ulp(r) and abs(x - r) <= 4 * math.ulp(r), (x0, x, ref)


def test_every_probe_outside_fs_domain_says_so_and_names_what_f_raised():
    """Where every probe of the slope leaves f's domain, the warning says so, with what f raised there."""
    def f(x):
        if x != 1.0:
            raise ValueError("outside the table")
        return 0.5

    x, texts = plain(lambda s: f(float(s)), 1.0, 1e-15, [])
    assert len(texts) == 1 and "every probe of f's slope at the last x left f's domain" in texts[0], texts
    assert "ValueError: outside the table" in texts[0], texts
