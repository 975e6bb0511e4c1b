"""root_scalar with no recording reads converged only where the recorded call (the Newton block, with the tape's
exact slope) would: at a point where f vanishes by a slope that resolves f there.

With no recording Newton's slope is a difference of f. From a start in a saturated tail (f flat to its rounding),
the step search widened the difference until f changed, to where f grows 1e100 times: Newton's step over that chord
fell under xtol and the start came back as the root, unwarned (1 - exp(-t / 1000) - 0.5 from 30000, where f is
0.5). Near a root at 0 of f of a scale of its own (exp(x / s) - 1, s = 1e-10) a step on x's own scale changes f by
less than its rounding, and the fallback step 1e-8 was a chord over 1e8 scales: the solve stopped 1e5 xtol from 0,
unwarned. The oracles: the roots worked out exactly, the recorded call, and SciPy's newton with the exact slope."""
import math
import warnings

import pytest

import _vexa_ng as v
from conftest import record_root_scalar

scipy_optimize = pytest.importorskip("scipy.optimize")
m = v.math
EPS = 2.0 ** -52


def plain(f, x0, xtol, inputs):
    """root_scalar on floats (no recording): the root and its ConvergenceWarnings' texts."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = v.root_scalar(lambda x: f(x, *inputs), x0=x0, xtol=xtol)
    return float(root), [str(w.message) for w in caught if issubclass(w.category, v.ConvergenceWarning)]


def recorded(f, x0, xtol, inputs):
    """The same call while recording, with f's data marked as inputs: the root and its warnings' texts."""
    root, texts, _, _, _ = record_root_scalar(f, x0, xtol, inputs)
    return root, texts


def a_root(x, root, xtol, scale):
    """Whether x lies within 8 xtol of the root, plus f's rounding over its slope (scale: f's largest term / |f'|)."""
    return math.isfinite(x) and abs(x - root) <= 8.0 * xtol + 4.0 * EPS * max(abs(x), scale)


def saturating(x, s, q):
    return 1.0 - m.exp(-x / s) - q


def exp_at_0(x, s):
    return m.exp(x / s) - 1.0


def log_at_0(x, s):
    return m.log(1.0 + x / s)


SCALES = [1e-10, 1e-4, 1.0, 1e2, 1e20]


# (name, f(x, *data), data, root, f's largest term / |f'| at the root, starts in units of the scale)
TAILS = [
    ("1 - exp(-x/s) - 0.5", saturating, lambda s: [s, 0.5], lambda s: s * math.log(2.0), lambda s: 2.0 * s,
     [17.0, 24.0, 36.0]),
    ("charging time, 1 - exp(-t/tau) - 0.5", saturating, lambda s: [s, 0.5], lambda s: s * math.log(2.0),
     lambda s: 2.0 * s, [30.0, 40.0, 50.0]),
    ("exp(x/s) - 1", exp_at_0, lambda s: [s], lambda s: 0.0, lambda s: s, [-15.0, -25.0, -40.0]),
]


@pytest.mark.parametrize("name, f, data, root, scale, starts", TAILS, ids=[c[0] for c in TAILS])
def test_a_start_in_a_saturated_tail_never_reads_converged_off_the_root_on_either_door(
        name, f, data, root, scale, starts):
    """From starts where f is flat to its rounding, with no recording and recorded, at the default xtol and at
    1e-14 |x0|: a call that warns nothing returned a root. The tail has no slope that resolves f (or its slope
    sends Newton out of f's domain, as the exact slope does); with no recording a chord that sees f change sign
    keeps that sign change, and the root in it is found."""
    for s in SCALES:
        for k in starts:
            x0 = k * s
            for xtol in (1e-15, 1e-14 * abs(x0)):
                x, texts = plain(f, x0, xtol, data(s))
                assert (texts and "converge" in texts[0]) or a_root(x, root(s), xtol, scale(s)), (s, x0, xtol, x)
                rx, rtexts = recorded(f, x0, xtol, data(s))
                assert rtexts or a_root(rx, root(s), xtol, scale(s)), (s, x0, xtol, rx)


def test_the_issues_tails_warn_with_the_reason_of_their_own():
    """The charging time from 30000 returned 30000 (f = 0.5) unwarned; Newton's step with a slope that resolves f
    goes where the exact slope goes, out of exp's range: the Newton block meets a NaN there, and with no recording
    the step is halved back until f is finite, and the root 1000 log 2 is found. exp(x/100) - 1 from -3120, whose
    slope 2.8e-16 no difference step resolves short of a chord, said so; the chords that sweep the tail now see f
    change sign across 0 and keep that sign change: the root 0 is found."""
    x, texts = plain(saturating, 30000.0, 1e-15, [1000.0, 0.5])
    rx, rtexts = recorded(saturating, 30000.0, 1e-15, [1000.0, 0.5])
    assert texts == [] and abs(x - 1000.0 * math.log(2.0)) <= 8e-15 + 4 * 2.0 ** -52 * 1000.0, (x, texts)
    assert len(rtexts) == 1 and "a NaN appeared" in rtexts[0] and rx == x, (rx, rtexts)
    x, texts = plain(lambda x, s: m.exp(x / s) - 1.0, -3120.0, 1e-15, [100.0])
    assert texts == [] and a_root(x, 0.0, 1e-15, 100.0), (x, texts)


@pytest.mark.parametrize("f", [exp_at_0, log_at_0], ids=["exp(x/s) - 1", "log(1 + x/s)"])
def test_a_root_at_0_is_found_at_every_scale_on_both_doors(f):
    """Roots at 0 from -0.5 s .. 0.7 s at xtol = 1e-14 |x0| (the rule's xtol is 4 eps s here): within 8 xtol of 0
    on both doors, unwarned, as SciPy's newton with the exact slope finds it. With no recording these came back
    2.4e-19 (1e5 xtol) off at s = 1e-10 unwarned, or far off with a warning at 1e-14 .. 1e-8."""
    fprime = (lambda x, s: math.exp(x / s) / s) if f is exp_at_0 else (lambda x, s: 1.0 / (s + x))
    for e in range(-14, 7, 2):
        s = 10.0 ** e
        for k in (-0.5, -0.2, 0.3, 0.7):
            x0 = k * s
            xtol = 1e-14 * abs(x0)
            reference = scipy_optimize.newton(lambda x: float(f(x, s)), x0, fprime=lambda x: fprime(x, s), tol=xtol)
            assert abs(reference) <= 8.0 * xtol
            x, texts = plain(f, x0, xtol, [s])
            assert texts == [] and abs(x) <= 8.0 * xtol, (s, x0, x, texts)
            rx, rtexts = recorded(f, x0, xtol, [s])
            assert rtexts == [] and abs(rx) <= 8.0 * xtol, (s, x0, rx, rtexts)


# (name, f(x, *data), f' on floats, data, exact root): simple roots of the same families.
SOUND = [
    ("1 - exp(-x/s) - q", saturating, lambda x, s, q: math.exp(-x / s) / s, lambda s: [s, 0.3],
     lambda s: -s * math.log(0.7)),
    ("exp(x/s) - y", lambda x, s, y: m.exp(x / s) - y, lambda x, s, y: math.exp(x / s) / s, lambda s: [s, 5.0],
     lambda s: s * math.log(5.0)),
    ("log(1 + x/s) - c", lambda x, s, c: m.log(1.0 + x / s) - c, lambda x, s, c: 1.0 / (s + x),
     lambda s: [s, 0.25], lambda s: s * math.expm1(0.25)),
    ("tanh(x/s - 1)", lambda x, s: m.tanh(x / s - 1.0), lambda x, s: (1.0 - math.tanh(x / s - 1.0) ** 2) / s,
     lambda s: [s], lambda s: s),
]


@pytest.mark.parametrize("name, f, fprime, data, root", SOUND, ids=[c[0] for c in SOUND])
def test_sound_roots_of_the_same_families_stay_unwarned_on_both_doors(name, f, fprime, data, root):
    """From starts the exact-slope Newton (SciPy's, with f') converges from, at the rule's xtol: both doors find
    the root unwarned, within a few ulps (times its condition) of SciPy's and of each other."""
    checked = 0
    for s in SCALES + [1e-300, 1e-30, 1e300]:
        r = root(s)
        xtol = 1e-13 * r
        for k in (0.5, 0.8, 1.3, 2.0):
            x0 = k * r
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    reference = scipy_optimize.newton(lambda x: float(f(x, *data(s))), x0,
                                                      fprime=lambda x: fprime(x, *data(s)), tol=xtol)
            except (RuntimeError, RuntimeWarning, OverflowError):
                continue
            x, texts = plain(f, x0, xtol, data(s))
            rx, rtexts = recorded(f, x0, xtol, data(s))
            assert texts == [] and rtexts == [], (s, x0, texts, rtexts)
            for found in (x, rx):
                assert abs(found - reference) <= 8.0 * xtol, (s, x0, found, reference)
            checked += 1
    assert checked >= 24


def test_a_stop_with_no_pole_says_no_root_was_reached_and_a_pole_still_says_pole():
    """Two roots far below the default xtol, stepped away from: every step is under xtol and |f| and |f'| grew,
    but f' less than beside a pole; both doors said "a pole of f". The binding curve landing on its pole still does.
    With no recording the solve keeps the sign change its first step crosses: the point it hands out lies within
    xtol of a root (both roots lie within xtol of each other), or the warning says f changes sign again (whether
    that point is a root by f's own scale: test_root_scalar_own_scale.py)."""
    two = lambda x, a, b: ((x - a) / a) * ((x - b) / b)
    x, texts = plain(two, 2.1e-20, 1e-15, [3e-20, 1e-20])
    assert (texts == [] and min(abs(x - 3e-20), abs(x - 1e-20)) <= 1e-15) or (
        len(texts) == 1 and "changes sign again" in texts[0]), (x, texts)
    assert not any("pole" in text for text in texts)
    texts = recorded(two, 2.1e-20, 1e-15, [3e-20, 1e-20])[1]
    assert len(texts) == 1 and texts[0].startswith("root_scalar did not converge (no root reached"), texts
    assert "pole of f" not in texts[0]
    binding = lambda x, k, y: x / (x + k) - y
    texts = recorded(binding, 3.0, 3e-14, [2.0, 0.2])[1]
    assert len(texts) == 1 and texts[0].startswith("root_scalar did not converge (a pole of f, not a root"), texts


def test_a_raise_in_the_step_search_is_named_in_the_warning():
    """f raises below 0 and is constant above: no probe resolves a slope, some raised. The warning says the
    derivative is flat and names what f raised (it dropped it)."""

    def f(x):
        if not isinstance(x, v.idouble) and x < 0.0:
            raise ValueError("f is defined for x >= 0 only")
        return x * 0.0 + 1.0

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        v.root_scalar(f, x0=1e-9)
    texts = [str(w.message) for w in caught if issubclass(w.category, v.ConvergenceWarning)]
    assert len(texts) == 1 and "flat" in texts[0], texts
    assert "ValueError: f is defined for x >= 0 only" in texts[0], texts


def test_a_replay_starts_at_the_recordings_x0_and_an_unknown_scaled_to_the_input_replays_at_any_scale():
    """A replay's Newton starts at the x0 of the recording, a constant: the binding curve recorded at K = 2 from
    x0 = 1 flags lanes at K orders of magnitude away, where a fresh solve from x0 = 0.25 K finds the root. Solved
    for u = x / K (u0 = 1) and scaled back, every lane from K = 1e-9 to 1e3 reads good at 0.25 K."""
    ks = [10.0 ** e for e in range(-9, 4)]
    flagged = {}
    for scaled in (False, True):
        fns = v.Functions()
        fns.start_recording()
        K, y = v.idouble(2.0), v.idouble(0.2)
        k_in, y_in = K.mark_as_input(), y.mark_as_input()
        if scaled:
            root = v.root_scalar(lambda u: u / (u + 1.0) - y, x0=1.0, xtol=1e-14) * K
        else:
            root = v.root_scalar(lambda x: x / (x + K) - y, x0=1.0, xtol=1e-14)
        out = root.mark_as_output()
        fns.stop_recording()
        ws = fns.create_workspace("scalar")
        flagged[scaled] = []
        for k in ks:
            ws.set_val(k_in, k)
            ws.set_val(y_in, 0.2)
            ws.forward()
            if ws.is_any_error(0):
                flagged[scaled].append(k)
            else:
                assert ws.val(out) == pytest.approx(0.25 * k, rel=1e-12), (scaled, k)
    assert flagged[True] == []
    assert 1e-9 in flagged[False] and len(flagged[False]) >= 5, flagged
    for k in flagged[False]:
        x, texts = plain(lambda x, k: x / (x + k) - 0.2, 0.25 * k, 1e-14 * 0.25 * k, [k])
        assert texts == [] and x == pytest.approx(0.25 * k, rel=1e-12)


def test_a_step_onto_sqrts_edge_is_found_recorded_and_with_no_recording_where_it_lands_on_or_above_0():
    """sqrt(x) - e from 4 e^2: the exact slope lands on 0, where the slope is infinite, and the block halves that
    step. With no recording the difference of f lands a hair either side of 0: on or above it no difference
    resolves the slope (the differences grow as the step narrows) and the step is halved too; below it f is NaN
    and the call says so. Never a silent non-root."""
    f = lambda x, e: m.sqrt(x) - e
    found = nan = 0
    for k in range(-12, 14):
        e = 10.0 ** (k / 2)
        xtol = 1e-14 * e * e
        rx, rtexts = recorded(f, 4 * e * e, xtol, [e])
        assert rtexts == [] and abs(rx - e * e) <= 8 * xtol, (e, rx, rtexts)
        x, texts = plain(f, 4 * e * e, xtol, [e])
        if texts:
            assert len(texts) == 1 and "a NaN appeared" in texts[0] and x < 0.0, (e, x, texts)
            nan += 1
        else:
            assert abs(x - e * e) <= 8 * xtol, (e, x)
            found += 1
    assert found >= 10 and found + nan == 26, (found, nan)


def test_subnormal_iterates_take_a_step_no_smaller_than_the_least_double():
    """At a subnormal x, 2^-26 of x's binade lies below the least double: the step search starts from that one and
    grows (a step of 0 never grows), and a root there is found as it is recorded."""
    for f, x0, root, xtol in [(lambda x, r: x - r, 3e-310, 1e-310, 1e-320),
                              (lambda x, s: m.exp(x / s) - 1.0, 1e-310, 0.0, 1e-315)]:
        data = [root] if root else [1e-300]
        x, texts = plain(f, x0, xtol, data)
        rx, rtexts = recorded(f, x0, xtol, data)
        assert texts == [] and abs(x - root) <= 8 * xtol, (x, texts)
        assert rtexts == [] and abs(rx - root) <= 8 * xtol, (rx, rtexts)
    x, texts = plain(lambda x: x * 0.0 + 1.0, 5e-324, 1e-15, [])
    assert x == 5e-324 and len(texts) == 1 and "flat" in texts[0], texts
