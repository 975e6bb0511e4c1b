"""While recording, root_scalar's root is the Newton block's, whose slope is the tape's: the exact function's. f's
computed values can hold where that slope says they change, and a point is a root only where f's own values show
one. Three such places:

- a tail: Newton's own steps walk A erfc(x / s) (A = 1e11, s = 1.57e-5) into erfc's underflow, where f is exactly 0
  while the tape's slope (A / s times exp(-(x / s)**2), which has not underflowed yet) is not; 1 - (1 - exp(-t))**2
  rounds to exactly 0 beyond t = 37.4 while its slope is about 2e-17. erfc has no root, and neither has the other.
- a target below f's rounding: 1 - (1 - exp(-t))**2 - q at q = 1e-100 is exactly -q for every t beyond 37.4; the
  slope there is about 2e-17, so Newton's step q / |f'| is under any xtol, and the exact root is 230.95.
- a start in a tail's underflow: erfc(x / s) at s = 1e-20 from x0 = 27.2264 s, where erfc is exactly 0 already.

Each is warned at record time, naming what was read and the x the call returns, and every replay at those inputs
flags the lane with the block's own text, on every lane alike. Every other zero of f stays a root: an exact hit, a
hinge landed on, a clipped decay, expanded multiple roots (their rounding bands), a reliability target f resolves,
and a start exactly on a root, which keeps x0."""
import math
import warnings

import pytest

import _vexa_ng as v
from conftest import record_root_scalar

mpmath = pytest.importorskip("mpmath")
scipy_optimize = pytest.importorskip("scipy.optimize")

M = v.math
S = 1.57e-5


def erfc_tail(x, a):
    return a * M.erfc(x / S)


def erfc_scaled(x, s):
    return M.erfc(x / s)


def reliability(t, q):
    """1 - R(t)**2 - q, R(t) = 1 - exp(-t): the chance that both of two parts failed by t, less a target."""
    return 1 - (1 - M.exp(-t)) ** 2 - q


def weibull_survival(t, q, lam=2.0, k=1.5):
    """1 - CDF(t) - q with CDF = 1 - exp(-(t / lam)**k), written as users write it."""
    return 1 - (1 - M.exp(-M.pow(t / lam, k))) - q


def reliability_root(q):
    with mpmath.workdps(60):
        return mpmath.findroot(lambda t: 2 * mpmath.exp(-t) - mpmath.exp(-2 * t) - q, mpmath.log(2 / mpmath.mpf(q)))


def weibull_root(q, lam=2.0, k=1.5):
    return lam * (-math.log(q)) ** (1 / k)


def replay(fns, args, out, inputs, kind="scalar"):
    ws = fns.create_workspace(kind)
    for a, value in zip(args, inputs):
        ws.set_val(a, value)
    ws.forward()
    return ws


# (name, f, x0, xtol, inputs, the warning's words, the replay row's words, f on floats at the point handed out,
# the exact root nearest it, None where f has none)
NO_ROOTS = [
    ("erfc walked into its underflow", erfc_tail, 25.5 * S, 1e-15, [1e11],
     "a tail that underflowed or rounded to 0, which is no root", "core Newton: f is exactly 0 here though",
     0.0, None),
    ("erfc from nearer its underflow", erfc_tail, 26.0 * S, 1e-15, [1e11],
     "a tail that underflowed or rounded to 0, which is no root", "core Newton: f is exactly 0 here though",
     0.0, None),
    # x0 itself in erfc's underflow: erfc(27.2264) is 2.4e-324 (mpmath), which rounds to 0; no step tells the way f
    # fell, both sides are read, and f tells on one only, where its last values are erfc's subnormals.
    ("erfc from x0 in its underflow", erfc_scaled, 27.2264 * 1e-20, 1e-34, [1e-20],
     "f is exactly 0 at x0 though its slope there is not", "core Newton: f is exactly 0 here though", 0.0, None),
    ("the same at xtol 1e-23", erfc_scaled, 27.2264 * 1e-20, 1e-23, [1e-20],
     "f is exactly 0 at x0 though its slope there is not", "core Newton: f is exactly 0 here though", 0.0, None),
    ("a survival product rounded to 0", reliability, 1.0, 1e-12, [0.0],
     "a tail that underflowed or rounded to 0, which is no root", "core Newton: f is exactly 0 here though",
     0.0, None),
    ("a reliability target of 1e-100", reliability, 1.0, 1e-12, [1e-100],
     "f holds its value, |f| = 1e-100, bit for bit", "core Newton: f holds its value 1e-100 bit for bit",
     -1e-100, reliability_root(1e-100)),
    ("the same from 20", reliability, 20.0, 1e-12, [1e-100],
     "f holds its value, |f| = 1e-100, bit for bit", "core Newton: f holds its value 1e-100 bit for bit",
     -1e-100, reliability_root(1e-100)),
    ("a reliability target of 1e-50", reliability, 5.0, 1e-12, [1e-50],
     "f holds its value, |f| = 1e-50, bit for bit", "core Newton: f holds its value 1e-50 bit for bit",
     -1e-50, reliability_root(1e-50)),
    ("a Weibull survival target of 1e-100", weibull_survival, 1.0, 1e-12, [1e-100],
     "f holds its value, |f| = 1e-100, bit for bit", "core Newton: f holds its value 1e-100 bit for bit",
     -1e-100, weibull_root(1e-100)),
]


@pytest.mark.parametrize("name, f, x0, xtol, inputs, said, row, f_there, exact", NO_ROOTS,
                         ids=[c[0] for c in NO_ROOTS])
def test_held_values_are_warned_at_record_time_and_flagged_at_every_replay(name, f, x0, xtol, inputs, said, row,
                                                                            f_there, exact):
    root, texts, fns, args, out = record_root_scalar(f, x0, xtol, inputs)
    # f at the point, on floats, is what the block read there; the exact root (where there is one) lies far beyond
    # xtol and beyond f's rounding over its slope: the point is a silent non-root were it not warned.
    assert f(root, *inputs) == f_there
    if exact is not None:
        assert abs(root - float(exact)) > 10.0
    assert len(texts) == 1 and texts[0].startswith("root_scalar did not converge (") and said in texts[0], texts
    assert f"the last x is {root!r}, where |f(x)| = {abs(f_there)!r}; that x is the solve's result, but it is " \
           "not a root" in texts[0], texts[0]
    ws = replay(fns, args, out, inputs)
    assert ws.is_any_error(0) and ws.val(out) == root
    rows = [r[2] for r in ws.errors()]
    assert len(rows) == 1 and row in rows[0], rows
    assert fns.block_states(ws)["top/newton"]["converged"] == [0.0]


def test_a_start_in_erfcs_underflow_keeps_x0_and_says_it_is_no_root():
    """erfc(27.2264) is 2.4e-324 (mpmath), above 0 and below half the least subnormal: f rounds to 0 at x0, and erfc has
    no root. The call keeps x0, warned; SciPy's newton with the exact slope hands x0 out as a root."""
    s, x0 = 1e-20, 27.2264e-20
    assert 0 < mpmath.erfc(mpmath.mpf(x0) / mpmath.mpf(s)) < 2.5e-324
    root, texts, _, _, _ = record_root_scalar(erfc_scaled, x0, 1e-30, [s])
    assert root == x0 and len(texts) == 1 and "a tail that underflowed or rounded to 0" in texts[0], texts
    assert scipy_optimize.newton(lambda x: math.erfc(x / s), x0, fprime=lambda x: -2 / math.sqrt(math.pi) / s *
                                 math.exp(-(x / s) ** 2), tol=1e-30, maxiter=100) == x0


def test_scipy_hands_out_the_held_point_silently_where_the_block_warns():
    """SciPy's newton with the exact slope takes the same path as the block on the reliability target and returns a
    point where f is exactly -q, as a root: the exact root is 230.95, and the block says f shows none there."""
    q = 1e-100
    got = scipy_optimize.newton(lambda t: 1 - (1 - math.exp(-t)) ** 2 - q, 1.0,
                                fprime=lambda t: -2 * (1 - math.exp(-t)) * math.exp(-t), tol=1e-12, maxiter=100)
    assert 1 - (1 - math.exp(-got)) ** 2 - q == -q and abs(got - float(reliability_root(q))) > 10.0
    root, texts, _, _, _ = record_root_scalar(reliability, 1.0, 1e-12, [q])
    assert len(texts) == 1 and "f holds its value" in texts[0] and abs(root - got) < 2.0


def test_each_lane_is_read_on_its_own_and_as_its_one_lane_replay_reads_it():
    """One tape, recorded at q = 1e-100, replayed on four lanes at a held target, a resolved one, 0 (f rounds to 0
    on a tail) and 1e-50: lanes 0, 2 and 3 are flagged with their own texts while lane 1 converges beside them to
    the root mpmath gives, with the adjoint d root / d q = -1 / f'(root); each lane's value and flag are its one-lane
    replay's, bit for bit."""
    qs = [1e-100, 1e-3, 0.0, 1e-50]
    _, _, fns, (aq,), out = record_root_scalar(reliability, 1.0, 1e-12, [1e-100])
    ws = fns.create_workspace("avx2")
    ws.set_val(aq, qs)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    words = ["core Newton: f holds its value 1e-100", None, "core Newton: f is exactly 0 here though",
             "core Newton: f holds its value 1e-50"]
    for lane, (q, word) in enumerate(zip(qs, words)):
        rows = [r[2] for r in ws.errors(lane=lane)]
        assert ws.is_any_error(lane) == (word is not None), lane
        assert (rows == []) if word is None else (len(rows) == 1 and word in rows[0]), (lane, rows)
        one = replay(fns, [aq], out, [q])
        assert one.is_any_error(0) == ws.is_any_error(lane) and one.val(out) == ws.val(out)[lane], lane
    x = ws.val(out)[1]
    exact = reliability_root(1e-3)
    assert abs(x - float(exact)) < 1e-12
    slope = -2 * (1 - math.exp(-x)) * math.exp(-x)
    assert ws.diff(aq)[1] == pytest.approx(1.0 / slope, rel=1e-9)


def horner(x, *c):
    """c[0] x**n + ... + c[n], by Horner's rule."""
    r = c[0]
    for ck in c[1:]:
        r = r * x + ck
    return r


def expanded(a, k):
    """The coefficients of (x - a)**k, highest first."""
    return [math.comb(k, j) * (-a) ** j for j in range(k + 1)]


# (name, f, x0, xtol, inputs, the exact root, how near x must be to it: xtol, or a multiple root's rounding band,
# f on floats and f' for SciPy's newton)
ROOTS = [
    ("an exact hit", lambda x, a: x - a, 1.0, 1e-12, [3.0], 3.0, 0.0, lambda x: x - 3.0, lambda x: 1.0),
    ("a hinge landed on", lambda x, a: M.max(x - a, 0.0), 5.0, 1e-15, [3.0], 3.0, 0.0, lambda x: max(x - 3.0, 0.0),
     lambda x: 1.0),
    ("a clipped decay", lambda x, c: M.max(M.exp(-x) - c, 0.0), 0.0, 1e-15, [1e-6], math.log(1e6), 1e-14,
     lambda x: max(math.exp(-x) - 1e-6, 0.0), lambda x: -math.exp(-x)),
    ("a double root expanded", horner, 1.2467363930761721, 1e-15, expanded(-0.125, 2), -0.125, 2e-9,
     lambda x: horner(x, *expanded(-0.125, 2)), lambda x: 2 * x + 0.25),
    ("(x - 1)**3 expanded", horner, 1.7, 1e-15, expanded(1.0, 3), 1.0, 2e-5, lambda x: horner(x, *expanded(1.0, 3)),
     lambda x: 3 * (x - 1) ** 2),
    ("(x - 2)**4 expanded", horner, 3.3, 1e-15, expanded(2.0, 4), 2.0, 1e-3, lambda x: horner(x, *expanded(2.0, 4)),
     lambda x: 4 * (x - 2) ** 3),
    ("a reliability target f resolves", reliability, 1.0, 1e-12, [1e-3], float(reliability_root(1e-3)), 1e-12,
     lambda t: 1 - (1 - math.exp(-t)) ** 2 - 1e-3, lambda t: -2 * (1 - math.exp(-t)) * math.exp(-t)),
]


@pytest.mark.parametrize("name, f, x0, xtol, inputs, exact, near, on_floats, fprime", ROOTS,
                         ids=[c[0] for c in ROOTS])
def test_every_other_zero_stays_a_root_as_scipy_finds_it(name, f, x0, xtol, inputs, exact, near, on_floats, fprime):
    root, texts, fns, args, out = record_root_scalar(f, x0, xtol, inputs)
    assert texts == [], texts
    assert abs(root - exact) <= max(xtol, near), root
    ws = replay(fns, args, out, inputs)
    assert not ws.is_any_error(0) and ws.val(out) == root
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        theirs = scipy_optimize.newton(on_floats, x0, fprime=fprime, tol=xtol, maxiter=100, disp=False)
    assert abs(theirs - exact) <= 2 * max(xtol, near), theirs


def clipped_decay(x, c):
    return M.max(M.exp(-x) - c, 0.0)


def hat(x, c):
    return M.max(1.0 - M.abs(x - c) / 0.5, 0.0)


# Starts exactly on a root, f(x0) == 0: (name, f, x0, inputs, whether the tape's slope there is flat, f on floats, f')
STARTS = [
    ("x - 3 at 3", lambda x, a: x - a, 3.0, [3.0], False, lambda x: x - 3.0, lambda x: 1.0),
    ("x**2 - 4 at 2", lambda x, a: x * x - a, 2.0, [4.0], False, lambda x: x * x - 4.0, lambda x: 2 * x),
    ("inside expanded (x + 0.125)**2's rounding band", horner, -0.1249999999, expanded(-0.125, 2), False,
     lambda x: horner(x, *expanded(-0.125, 2)), lambda x: 2 * x + 0.25),
    ("expanded (x - 1)**2 at 1", horner, 1.0, expanded(1.0, 2), True, lambda x: horner(x, *expanded(1.0, 2)),
     lambda x: 2 * x - 2),
    ("a decay clipped at a floor, at 20", clipped_decay, 20.0, [1e-6], True,
     lambda x: max(math.exp(-x) - 1e-6, 0.0), lambda x: 0.0),
    ("a hat at 2", hat, 2.0, [0.75], True, lambda x: max(1.0 - abs(x - 0.75) / 0.5, 0.0), lambda x: 0.0),
]


@pytest.mark.parametrize("name, f, x0, inputs, flat, on_floats, fprime", STARTS, ids=[c[0] for c in STARTS])
def test_a_start_on_a_root_keeps_x0_as_scipy_does(name, f, x0, inputs, flat, on_floats, fprime):
    """x0 where f is exactly 0 and f's values show no tail there (f tells on both sides of it, or the slope is flat
    where the exact function is 0 over a stretch) is kept, as SciPy's newton keeps it. Where the tape's slope there is
    flat, the lane says, as it always did, that no derivative passes through the root; it is never read as a tail."""
    assert on_floats(x0) == 0.0
    root, texts, fns, args, out = record_root_scalar(f, x0, 1e-12, inputs)
    assert root == x0
    ws = replay(fns, args, out, inputs)
    assert ws.val(out) == x0
    assert all("tail" not in t for t in texts), texts
    if flat:
        assert len(texts) == 1 and "no derivative passes through it" in texts[0], texts
        rows = [r[2] for r in ws.errors()]
        assert len(rows) == 1 and "a root no derivative passes through" in rows[0], rows
    else:
        assert texts == [] and not ws.is_any_error(0), texts
        assert fns.block_states(ws)["top/newton"]["converged"] == [1.0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert scipy_optimize.newton(on_floats, x0, fprime=fprime, tol=1e-12, maxiter=100, disp=False) == x0
