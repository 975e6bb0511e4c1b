"""While recording, root_scalar's Newton block reads a point where f is exactly 0 by the same judgement of the edge of
f's 0s as the solve on plain numbers: 0s that f reaches through its subnormals are its underflow, no root; 0s that f
reaches from normal values are judged on xtol's scale, where f's values are resolved.

A hinge on a computed quantity, max(0, 100 exp(x) - K) with K an input, rounds 100 exp(x) - K to 0 over some 30
doubles at its edge; Newton's last step lands there, on the tie or one past it, and the edge reads as a root's fall:
the block converges at log(K / 100) with d root / d K = 1 / (100 exp(root)), the function's own, at the recording's
K and at every replay. The same where a step overshoots into the hinge's 0s (a concave hinge), on a clipped decay
written 0.5 (g + |g|), and for a start exactly on the hinge's tie. A tail walked into its underflow is still flagged.
Beside SciPy's newton with the exact slope, and mpmath for the exact roots and derivatives."""
import math
import warnings

import mpmath
import pytest

import _vexa_ng as vx
from conftest import record_root_scalar

scipy_optimize = pytest.importorskip("scipy.optimize")
M = vx.math


def hinge(x, k):
    return M.max(100.0 * M.exp(x) - k, 0.0)


def hinge_tie_flat(x, k):
    """The same hinge with 0.0 on the left: on a tie max takes its left operand, so the tape's slope there is 0."""
    return M.max(0.0, 100.0 * M.exp(x) - k)


def concave_hinge(x, k):
    return M.max(k - x * x, 0.0)


def hinge_root(k):
    return mpmath.log(mpmath.mpf(k) / 100)


def hinge_slope(k):
    """d root / d K = 1 / (100 exp(root)) = 1 / K."""
    return 1 / mpmath.mpf(k)


def concave_root(k):
    return mpmath.sqrt(mpmath.mpf(k))


def concave_slope(k):
    return 1 / (2 * mpmath.sqrt(mpmath.mpf(k)))


def replay(fns, args, out, inputs, kind="scalar"):
    """A forward and a reverse seeded at the root, at the inputs given."""
    ws = fns.create_workspace(kind)
    for a, value in zip(args, inputs):
        ws.set_val(a, value)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    return ws


def scipy_newton(f, fprime, x0, xtol):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return float(scipy_optimize.newton(f, x0, fprime=fprime, tol=xtol, maxiter=100))


def hinge_on_floats(k):
    return (lambda x: max(100.0 * math.exp(x) - k, 0.0),
            lambda x: 100.0 * math.exp(x) if 100.0 * math.exp(x) - k > 0.0 else 0.0)


def concave_on_floats(k):
    return lambda x: max(k - x * x, 0.0), lambda x: -2.0 * x if k - x * x > 0.0 else 0.0


# (name, f, x0, xtol, the K recorded, the Ks replayed, the exact root and d root / d K as functions of K, f and f' on
# floats, whether SciPy's newton with the exact slope ends at the edge too: where it does not, its step landed inside
# f's 0s and it hands out that point)
EDGES = [
    ("a hinge at xtol 1e-12", hinge, 1.05, 1e-12, 105.0, [110.0, 101.0, 150.0], hinge_root, hinge_slope,
     hinge_on_floats, True),
    ("a hinge at xtol 1e-15", hinge, 1.05, 1e-15, 105.0, [110.0, 101.0, 150.0], hinge_root, hinge_slope,
     hinge_on_floats, True),
    ("a hinge whose tie is flat, at xtol 1e-12", hinge_tie_flat, 1.05, 1e-12, 105.0, [110.0, 101.0], hinge_root,
     hinge_slope, hinge_on_floats, True),
    ("a hinge whose tie is flat, at xtol 1e-15", hinge_tie_flat, 1.05, 1e-15, 105.0, [110.0, 101.0], hinge_root,
     hinge_slope, hinge_on_floats, True),
    ("a concave hinge overshot into its 0s", concave_hinge, 0.5, 1e-12, 1.0, [2.0, 0.81], concave_root, concave_slope,
     concave_on_floats, False),
]


@pytest.mark.parametrize("name, f, x0, xtol, k, others, exact, slope, on_floats, scipy_at_edge", EDGES,
                         ids=[c[0] for c in EDGES])
def test_a_hinges_edge_reached_by_a_step_is_a_root_with_the_functions_own_derivative(
        name, f, x0, xtol, k, others, exact, slope, on_floats, scipy_at_edge):
    root, texts, fns, (ak,), out = record_root_scalar(f, x0, xtol, [k])
    assert texts == [], texts
    assert abs(root - float(exact(k))) <= 4 * xtol, root
    for kk in [k] + others:
        ws = replay(fns, [ak], out, [kk])
        x = ws.val(out)
        assert not ws.is_any_error(0), (kk, ws.errors())
        assert fns.block_states(ws)["top/newton"]["converged"] == [1.0], kk
        assert abs(x - float(exact(kk))) <= 4 * xtol, (kk, x)
        assert ws.diff(ak) == pytest.approx(float(slope(kk)), rel=1e-9), kk
        g, gprime = on_floats(kk)
        theirs = scipy_newton(g, gprime, x0, xtol)
        if scipy_at_edge:
            assert abs(theirs - x) <= 4 * xtol, (kk, theirs, x)
        else:
            # SciPy stops where f is 0 inside its 0s, a root of f with no derivative through it; the block narrows
            # the edge the step crossed and hands that root out.
            assert g(theirs) == 0.0 and abs(theirs - float(exact(kk))) > 1e-3, (kk, theirs)


def test_each_lane_reads_its_own_edge_as_its_one_lane_replay():
    """One tape, four lanes at four strikes: each lane converges at its own edge, its value and adjoint those of its
    one-lane replay to the bit, whatever phase of the reading the lanes beside it are in."""
    ks = [105.0, 110.0, 150.0, 101.0]
    _, _, fns, (ak,), out = record_root_scalar(hinge, 1.05, 1e-15, [105.0])
    ws = fns.create_workspace("avx2")
    ws.set_val(ak, ks)
    ws.forward()
    ws.set_diff(out, [1.0] * 4)
    ws.reverse()
    for lane, kk in enumerate(ks):
        assert not ws.is_any_error(lane), (lane, ws.errors())
        one = replay(fns, [ak], out, [kk])
        assert ws.val(out)[lane] == one.val(out) and ws.diff(ak)[lane] == one.diff(ak), lane
        assert abs(one.val(out) - float(hinge_root(kk))) <= 4e-15, lane


A, S, C = 31955.9, 44.34, 0.00508


def clipped_decay(x, a, s, c):
    """A max(exp(-x/s) - c, 0), the max written 0.5 (g + |g|)."""
    g = M.exp(-x / s) - c
    return a * (0.5 * (g + M.abs(g)))


def test_a_clipped_decay_written_with_abs_converges_at_its_edge():
    """From -985.76 at xtol 1.5e-9 Newton's last step lands where g rounds below 0 and f is 0 with a flat slope: the
    edge is narrowed and handed out at s log(1/c), with d root / d c = -s / c, d root / d s = log(1/c) and d root / d A
    = 0 (mpmath), as SciPy's newton with the exact slope ends there too; a replay at another c finds its own edge."""
    xtol = 1.5e-9
    root, texts, fns, args, out = record_root_scalar(clipped_decay, -985.76, xtol, [A, S, C])
    assert texts == [], texts
    s, c = mpmath.mpf(S), mpmath.mpf(C)
    exact = float(s * mpmath.log(1 / c))
    assert abs(root - exact) <= 4 * xtol, root

    def g(x):
        v = math.exp(-x / S) - C
        return A * 0.5 * (v + abs(v))

    theirs = scipy_newton(g, lambda x: -A / S * math.exp(-x / S) if math.exp(-x / S) > C else 0.0, -985.76, xtol)
    assert abs(theirs - root) <= 4 * xtol, theirs
    ws = replay(fns, args, out, [A, S, C])
    assert not ws.is_any_error(0) and ws.val(out) == root
    assert [ws.diff(a) for a in args] == pytest.approx([0.0, float(mpmath.log(1 / c)), float(-s / c)], rel=1e-9,
                                                       abs=1e-12)
    ws = replay(fns, args, out, [A, S, 0.004])
    assert not ws.is_any_error(0)
    assert abs(ws.val(out) - float(s * mpmath.log(1 / mpmath.mpf(0.004)))) <= 4 * xtol


def test_a_start_on_a_hinges_tie_keeps_x0_with_its_derivative():
    """x0 where 100 exp(x0) - 105 rounds to exactly 0: the tape's slope there is 100 exp(x0), f tells on the side above
    and is 0 as far as the reading goes below; the edge where it told falls to 0 as a line, so x0 is a root, kept
    with d root / d K = 1 / 105, as SciPy's newton keeps it."""
    near = math.log(1.05)
    ties = [near + j * 2.0 ** -57 for j in range(-40, 41) if 100.0 * math.exp(near + j * 2.0 ** -57) - 105.0 == 0.0]
    assert len(ties) > 10
    x0 = ties[len(ties) // 2]
    root, texts, fns, (ak,), out = record_root_scalar(hinge, x0, 1e-12, [105.0])
    assert root == x0 and texts == [], texts
    ws = replay(fns, [ak], out, [105.0])
    assert not ws.is_any_error(0) and ws.diff(ak) == pytest.approx(1.0 / 105.0, rel=1e-9)
    f, fprime = hinge_on_floats(105.0)
    assert scipy_newton(f, fprime, x0, 1e-12) == x0


def test_a_start_on_a_root_at_0_with_xtol_0_is_kept_by_both_doors():
    """exp(x) - a at a = 1 from x0 = 0 with xtol 0: f is 0 at x0 and its sides are read from the least subnormal out,
    where 2^(1/4) times a distance rounds to itself; both doors keep x0 unwarned (d root / d a = 1)."""
    root, texts, fns, (aa,), out = record_root_scalar(lambda x, a: M.exp(x) - a, 0.0, 0.0, [1.0])
    assert root == 0.0 and texts == [], texts
    ws = replay(fns, [aa], out, [1.0])
    assert not ws.is_any_error(0) and ws.diff(aa) == 1.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert vx.root_scalar(lambda x: M.exp(x) - 1.0, x0=0.0, xtol=0.0) == 0.0
    assert not [w for w in caught if issubclass(w.category, vx.ConvergenceWarning)]


# (name, f, x0, xtol, inputs, maxiter, f at x on mpmath numbers): tails with no root that Newton's steps walk into
# f's underflow, where f is exactly 0
UNDERFLOWS = [
    ("x**50 exp(-x) with pow from 100", lambda x, a: M.pow(x, a) * M.exp(-x), 100.0, 1e-12, [50.0], 1000,
     lambda x: mpmath.mpf(x) ** 50 * mpmath.exp(-mpmath.mpf(x))),
    ("a exp(-x) from 0", lambda x, a: a * M.exp(-x), 0.0, 1e-12, [1.0], 1000, lambda x: mpmath.exp(-mpmath.mpf(x))),
]


@pytest.mark.parametrize("name, f, x0, xtol, inputs, maxiter, exact", UNDERFLOWS, ids=[c[0] for c in UNDERFLOWS])
def test_a_tail_walked_into_its_underflow_is_never_handed_out_unflagged(name, f, x0, xtol, inputs, maxiter, exact):
    root, texts, fns, args, out = record_root_scalar(f, x0, xtol, inputs, maxiter)
    # f there is above 0 (mpmath): no root lies at the point, which f on doubles rounds to 0
    assert exact(root) > 0
    assert len(texts) == 1 and texts[0].startswith("root_scalar did not converge"), texts
    ws = replay(fns, args, out, inputs)
    assert ws.is_any_error(0) and fns.block_states(ws)["top/newton"]["converged"] == [0.0]
