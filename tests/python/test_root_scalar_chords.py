"""root_scalar with no recording moves by a chord where no difference resolves f's slope, and never judges by one.

Where the slope search found no step short of a chord, the solve stopped at its start ("f's slope at the last x is
not resolved"), where Newton over the fixed step 1e-8 had found the root: x**3 - 8 from 1e-6, a sigmoid of scale
1e-10 from 0, roots 1e-10 from a domain edge, sqrt from 1e-30. Now Newton moves by the chord (one that brackets a
sign change of f, or whose step stays within its span), and the point it reaches is measured afresh; a point reads
converged only where f is 0, where a slope that resolves f there puts the root within xtol, or where f changes sign
within xtol of it. The oracles: the exact roots, the recorded call (the tape's exact slope) and SciPy's newton."""
import math

import pytest

import _vexa_ng as v
from conftest import plain_root_scalar, record_root_scalar
mpmath = pytest.importorskip("mpmath")

scipy_optimize = pytest.importorskip("scipy.optimize")
m = v.math
EPS = 2.0 ** -52


# root_scalar on floats (no recording): the root, its ConvergenceWarnings' texts and the calls of f.
plain = plain_root_scalar


def near(x, root, xtol):
    """Within 8 xtol of the root, plus a few ulps of it."""
    return math.isfinite(x) and abs(x - root) <= 8.0 * xtol + 4.0 * EPS * abs(root)


def raises_below(a):
    def f(x):
        if x < a:
            raise ValueError("outside f's domain")
        return x * x - 1e18

    return f


# (name, f, x0, xtol, root): shapes Newton over 1e-8 solved, and that the slope search had stopped at their start.
FOUND = [
    *[(f"x**{k} - {c} from {x0:g}", (lambda k, c: lambda x: x ** k - c)(k, c), x0, 1e-14 * c ** (1.0 / k),
       c ** (1.0 / k))
      for k, c in ((2, 8.0), (3, 8.0), (3, 2.0), (5, 8.0)) for x0 in (1e-7, 1e-6, 1e-5, 1e-4)],
    ("x*x - 1e18, raising below 0.9, from 1", raises_below(0.9), 1.0, 1e-6, 1e9),
    *[(f"{name}(x/{s:g}) - {q} from 0", (lambda g, s, q: lambda x: g(x / s) - q)(g, s, q), 0.0, 1e-14 * s * r, s * r)
      for name, g, q, r in (("tanh", m.tanh, 0.9, math.atanh(0.9)), ("tanh", m.tanh, 0.3, math.atanh(0.3)),
                            ("erf", m.erf, 0.5, 0.4769362762044699),
                            ("algebraic", lambda z: z / m.sqrt(1.0 + z * z), 0.5, 1.0 / math.sqrt(3.0)))
      for s in (1e-12, 1e-10, 1e-9)],
    ("log(x - 1) - log(1e-10) from 1 + 3e-11", lambda x: math.log(x - 1.0) - math.log(1e-10), 1.0 + 3e-11, 4 * EPS,
     1.0 + 1e-10),
    ("sqrt(x - 1) - 1e-5 from 1 + 3e-11", lambda x: math.sqrt(x - 1.0) - 1e-5, 1.0 + 3e-11, 4 * EPS, 1.0 + 1e-10),
    ("acos(x) - 1e-5 from cos(5e-6)", lambda x: math.acos(x) - 1e-5, math.cos(5e-6), 4 * EPS, math.cos(1e-5)),
    ("log(x - 30) - log(3e-13) from 30 + 1e-13", lambda x: math.log(x - 30.0) - math.log(3e-13), 30.0 + 1e-13,
     64 * EPS, 30.0 + 3e-13),
    ("sqrt(x) - 1 from 1e-30", lambda x: m.sqrt(x) - 1.0, 1e-30, 1e-15, 1.0),
    ("x ** (1/3) - 1 from 1e-300", lambda x: x ** (1.0 / 3.0) - 1.0, 1e-300, 1e-15, 1.0),
    ("sqrt(x) - 2 from 0", lambda x: m.sqrt(x) - 2.0, 0.0, 1e-15, 4.0),
    ("x / (x + 1e-10) - 0.5 from 0", lambda x: x / (x + 1e-10) - 0.5, 0.0, 1e-20, 1e-10),
]


@pytest.mark.parametrize("name, f, x0, xtol, root", FOUND, ids=[row[0] for row in FOUND])
def test_shapes_newton_over_1e_8_solved_are_found_unwarned(name, f, x0, xtol, root):
    x, texts, _ = plain(f, x0, xtol)
    assert texts == [] and near(x, root, xtol), (x, root, texts)


def test_x_cubed_from_a_small_start_finds_what_scipy_and_the_recorded_call_find():
    """At 1e-6 no difference on x's scale resolves the slope 3e-12 of x**3 - 8, and every wider one is curvature:
    the chord across the root moves Newton there, where the exact slope sends it far out and back."""
    for x0 in (1e-6, 1e-5):
        reference = scipy_optimize.newton(lambda x: x ** 3 - 8.0, x0, fprime=lambda x: 3.0 * x * x, maxiter=200)
        x, texts, _ = plain(lambda x: x ** 3 - 8.0, x0, 1e-14)
        rx, rtexts, _, _, _ = record_root_scalar(lambda x, c: x ** 3 - c, x0, 1e-14, [8.0])
        assert texts == [] and rtexts == [] and x == rx == reference == 2.0, (x, rx, reference, texts, rtexts)


# Newton's steps down an exponential or a high power are of one size while |f| falls by a fixed factor a step:
# with steps near xtol that run read as the linear approach to a multiple root, far from the root.
RUNS = [
    ("exp(x / 1e-15) - 1 from 5e-14", lambda x, s: m.exp(x / s) - 1.0, 5e-14, 1e-15, [1e-15], 0.0),
    ("exp(x / 1e-16) - 1 from 3e-15", lambda x, s: m.exp(x / s) - 1.0, 3e-15, 1e-16, [1e-16], 0.0),
    ("(x / 1e-14)**20 - 1 from 3e-14", lambda x, s: (x / s) ** 20 - 1.0, 3e-14, 1e-15, [1e-14], 1e-14),
    ("(x / 1e-14)**20 - 1 from 8e-14", lambda x, s: (x / s) ** 20 - 1.0, 8e-14, 1e-15, [1e-14], 1e-14),
]


@pytest.mark.parametrize("name, f, x0, xtol, data, root", RUNS, ids=[row[0] for row in RUNS])
def test_a_run_of_equal_steps_reads_converged_on_neither_door(name, f, x0, xtol, data, root):
    x, texts, _ = plain(lambda x: f(x, *data), x0, xtol)
    assert texts or near(x, root, xtol), (x, texts)
    rx, rtexts, _, _, _ = record_root_scalar(f, x0, xtol, data)
    assert rtexts or near(rx, root, xtol), (rx, rtexts)


def test_saturated_tails_are_never_read_converged_at_a_non_root():
    """From where f is flat to its rounding a chord to where f changes moves Newton; a point is judged only by a
    slope that resolves f there. Every unwarned x is the root, or a point where f is exactly 0 on floats (f's
    own evidence: exp(x / 100) - 1 is 0 on floats for |x| under 1.1e-14)."""
    cases = [
        (lambda x: 1.0 - m.exp(-x / 1000.0) - 0.5, [30000.0, 40000.0, 60000.0], 1000.0 * math.log(2.0)),
        (lambda x: m.exp(x / 100.0) - 1.0, [-3120.0, -4000.0], 0.0),
        (lambda x: m.tanh(x / 1e-3) - 0.5, [0.05, -0.05, 1.0], 1e-3 * math.atanh(0.5)),
        (lambda x: m.erf(x / 3.0) - 0.5, [-5.25, 30.0, 527.0], 3.0 * 0.4769362762044699),
    ]
    for f, starts, root in cases:
        for x0 in starts:
            for xtol in (1e-15, 1e-12):
                x, texts, _ = plain(f, x0, xtol)
                assert texts or near(x, root, xtol) or float(f(x)) == 0.0, (x0, xtol, x, texts)


def test_f_exactly_0_at_the_start_ends_the_solve_where_f_beside_it_shows_the_root():
    """exp(x) - 1 rounds to 0 at 1e-310, and f at 1e-310 -+ xtol is not 0: a probe on each side shows the root 0
    there. exp(-x) at 800 is 0 up to 745 on one side and for ever on the other: no root's evidence, and the solve
    says where f stops telling."""
    x, texts, calls = plain(lambda x: m.exp(x) - 1.0, 1e-310, 1e-15)
    assert (x, texts, calls) == (1e-310, [], 3)
    x, texts, calls = plain(lambda x: m.exp(-x), 800.0, 1e-15)
    assert len(texts) == 1 and "f is exactly 0 at x0 = 800.0 and from x = 745.1" in texts[0], texts
    assert "as far as the doubles reach" in texts[0] and "hold at 5e-324" in texts[0], texts
    assert 745.0 < x < 745.2 and math.exp(-x) > 0.0, x  # where f last told, beside the underflow's edge


def test_maxiter_bounds_the_work():
    """On erf's plateau each iteration was a full search and each halving of a step onto it another, none counted:
    1,804 calls at maxiter=3. An iteration costs at most 4 + 2 * 96 calls, and the last point is judged once
    more. Once the chords see f change sign the bracket is kept, and the root is found within the bound."""
    root = 3.0 * float(mpmath.erfinv(0.5))
    for maxiter in (1, 2, 3, 5, 20):
        x, texts, calls = plain(lambda x: m.erf(x / 3.0) - 0.5, -5.25, 1e-12, maxiter=maxiter)
        assert (texts or near(x, root, 1e-12)) and calls <= (maxiter + 1) * 196, (maxiter, calls)


def test_a_triple_pole_reads_as_a_pole():
    """The exact slope's step from p + 1 on 4 - 1/(x - p)**3 lands on p to rounding: |f'| grew as the power 4/3
    of |f|'s growth, a pole's, where the recorded call read "no root reached". The difference of f lands beside
    p and finds the root."""
    f = lambda x, p, c: c - 1.0 / (x - p) ** 3
    for p in (0.05, 0.17, 0.3, 0.45, 0.9, 1.7):
        _, rtexts, _, _, _ = record_root_scalar(f, p + 1.0, 1e-15, [p, 4.0])
        assert len(rtexts) == 1 and "a pole of f, not a root" in rtexts[0], (p, rtexts)
        x, texts, _ = plain(lambda x: f(x, p, 4.0), p + 1.0, 1e-15)
        assert texts == [] and near(x, p + 4.0 ** (-1.0 / 3.0), 1e-15), (p, x, texts)
