"""A pole is never a root, and no user code runs after a root_scalar's block is recorded.

Newton's step f / f' falls under xtol where f is near 0, and also where f' blew up with f: the inverse of a
binding curve x / (x + K) - y from x0 = 3 with K = 2, y = 0.2 and xtol = 1e-14 |x0| steps onto the pole x = -K to
rounding (f about -1e15, f / f' about 4e-15). Such a solve fails with its own reason, "a pole of f", on both
doors and at every replay, and every solve that converges at a root converges as before (a sweep of roots against
mpmath). While recording, the warning's |f| is the block's: f is called no more once its block is recorded."""
import math
import warnings

import pytest

import _vexa_ng as v
from conftest import plain_root_scalar, record_root_scalar

mpmath = pytest.importorskip("mpmath")
scipy_optimize = pytest.importorskip("scipy.optimize")

M = v.math


record = record_root_scalar


def binding(x, k, y):
    return x / (x + k) - y


def reciprocal(x, a):
    return 1.0 / x - a


# (name, f, x0, xtol, inputs, whether the solve on floats lands on the pole too: None where it neither lands nor
# is asserted to find the root)
POLES = [
    # The solve on floats finds the root 0.5 (its difference slope steps elsewhere); the block's exact slope lands
    # on the pole, and every replay at these inputs with it.
    ("binding curve", binding, 3.0, 3e-14, [2.0, 0.2], False),
    ("binding curve at the default xtol", binding, 4.0, 1e-15, [1.0, 0.6], None),
    ("concentration", binding, 5e-9, 5e-23, [3e-9, 0.25], None),
    # 1/x - 1 from 1.9999: the first step lands at 2e-4, by the pole 0, where |f / f'| = 2e-4 is under xtol. With
    # no recording f has changed sign between the start and there: that sign change is kept, and its root found.
    ("reciprocal at a loose xtol", reciprocal, 1.9999, 1e-3, [1.0], False),
]


@pytest.mark.parametrize("name, f, x0, xtol, inputs, plain_lands", POLES, ids=[c[0] for c in POLES])
def test_a_pole_is_no_root_on_either_door(name, f, x0, xtol, inputs, plain_lands):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        plain = v.root_scalar(lambda x: f(x, *inputs), x0=x0, xtol=xtol)
    plain_texts = [str(w.message) for w in caught]
    if plain_lands:
        # The solve stops at the iterate by the pole and says so, naming that x and |f| there.
        assert len(plain_texts) == 1 and plain_texts[0].startswith("root_scalar did not converge (a pole of f"), \
            plain_texts
        assert f"the last x is {plain!r}, where |f(x)| = {abs(f(plain, *inputs))!r};" in plain_texts[0]
        assert abs(f(plain, *inputs)) > 1e3
    elif plain_lands is not None:
        # a root (f' is of order 1 at both roots: |f| within xtol's share)
        assert plain_texts == [] and abs(f(plain, *inputs)) < max(1e-12, xtol)
    else:  # no pole there: a root, or a warning for another reason
        assert (plain_texts == [] and abs(f(plain, *inputs)) < 1e-12) or "a pole of f" not in plain_texts[0]
    root, texts, fns, args, out = record(f, x0, xtol, inputs)
    # One warning with the block's reason; the x it names is the one returned: the block's fallback, where the
    # solve on floats ended, with |f| there.
    assert len(texts) == 1 and texts[0].startswith("root_scalar did not converge (a pole of f, not a root"), texts
    assert f"holds is its fallback {root!r} (where the solve on floats ended" in texts[0], texts[0]
    assert f"where |f(x)| = {abs(f(root, *inputs))!r};" in texts[0]
    assert root == plain
    ws = fns.create_workspace("scalar")
    for a, value in zip(args, inputs):
        ws.set_val(a, value)
    ws.forward()
    assert ws.is_any_error(0) and ws.val(out) == root
    rows = [row[2] for row in ws.errors()]
    assert len(rows) == 1 and "core Newton: a pole of f, not a root: at iteration " in rows[0], rows
    states = fns.block_states(ws)
    assert states["top/newton"]["converged"] == [0.0]


def test_replays_flag_only_the_lanes_that_land_on_the_pole():
    """From x0 = 3 the first step lands on the pole -K where K = 3 (1 - y) / (1 + y): lanes 0 and 2 hold such
    (K, y), lanes 1 and 3 a root; only lanes 0 and 2 are flagged, with the pole's text, each as its own one-lane
    replay reads it, and the root lanes' dx/dy is (x + K)^2 / K."""
    ks, ys = [2.0, 2.0, 3.0 * 0.6 / 1.4, 4.0], [0.2, 0.3, 0.4, 0.5]
    root, texts, fns, (ak, ay), out = record(binding, 3.0, 3e-14, [2.0, 0.3])
    assert texts == [] and abs(root - 0.6 / 0.7) < 1e-15
    ws = fns.create_workspace("avx2")
    ws.set_val(ak, ks)
    ws.set_val(ay, ys)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    one = fns.create_workspace("scalar")
    for lane, (k, y) in enumerate(zip(ks, ys)):
        at_pole = lane % 2 == 0
        assert ws.is_any_error(lane) == at_pole, lane
        rows = [row[2] for row in ws.errors(lane=lane)]
        assert (len(rows) == 1 and "a pole of f" in rows[0]) if at_pole else rows == [], (lane, rows)
        if not at_pole:
            x = ws.val(out)[lane]
            assert abs(x - y * k / (1.0 - y)) <= 2e-15 * x
            assert ws.diff(ay)[lane] == pytest.approx((x + k) ** 2 / k, rel=1e-12)
        one.set_val(ak, k)
        one.set_val(ay, y)
        one.forward()
        assert one.is_any_error(0) == at_pole and one.val(out) == ws.val(out)[lane]


def test_every_pole_landing_of_the_binding_family_is_caught_and_no_lane_converges_elsewhere():
    """x / (x + K) - y over K 1-10, y 0.1-0.9, x0 1-20 at the advised xtol 1e-14 x0 and at the default, replayed at
    every (K, y): a lane converges only at the root y K / (1 - y); the lanes that land on the pole are flagged with
    its reason (18 and 1 of 1800, where SciPy's Newton with the exact slope returns -K on 17 and 1)."""
    for xtol_of, poles in ((lambda x0: 1e-14 * x0, 18), (lambda x0: 1e-15, 1)):
        flagged = scipy_landed = 0
        for x0 in [float(k) for k in range(1, 21)]:
            _, _, fns, (ak, ay), out = record(binding, x0, xtol_of(x0), [1.0, 0.5])
            ws = fns.create_workspace("scalar")
            for k in [float(k) for k in range(1, 11)]:
                for y in [j / 10 for j in range(1, 10)]:
                    ws.set_val(ak, k)
                    ws.set_val(ay, y)
                    ws.forward()
                    if not ws.is_any_error(0):
                        assert abs(ws.val(out) - y * k / (1 - y)) <= 1e-9 * y * k / (1 - y), (k, y, x0)
                    flagged += any("a pole of f" in row[2] for row in ws.errors())
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", RuntimeWarning)  # SciPy's steps across the pole
                        landed = scipy_optimize.newton(lambda t: t / (t + k) - y, x0,
                                                       fprime=lambda t: k / (t + k) ** 2, tol=xtol_of(x0),
                                                       maxiter=100, disp=False)
                    scipy_landed += abs(landed + k) < 1e-6 * k
        assert flagged == poles and scipy_landed in (poles - 1, poles), (flagged, scipy_landed)


# (name, f(x, p), the same on mpmath numbers, parameters, starts): simple roots of every kind, with roots at
# rounding where the default xtol lets steps bounce.
ROOTS = [
    ("x*x - a", lambda x, a: x * x - a, lambda x, a: x * x - a, [10.0 ** (k / 4) for k in range(-32, 33)],
     [1e-3, 0.5, 1.0, 3.0, 10.0, 1e3]),
    ("x^3 - x - a", lambda x, a: x * x * x - x - a, lambda x, a: x ** 3 - x - a, [k / 4 for k in range(-20, 21)],
     [-2.0, 0.0, 1.5, 3.0]),
    ("exp(x) - a", lambda x, a: M.exp(x) - a, lambda x, a: mpmath.exp(x) - a, [10.0 ** (k / 2) for k in range(-10, 11)],
     [0.0, 1.0, 5.0]),
    ("log(x) - a", lambda x, a: M.log(x) - a, lambda x, a: mpmath.log(x) - a, [k / 2 for k in range(-10, 11)],
     [0.1, 1.0, 10.0]),
    ("calibration", lambda c, y: 0.05 + 2.0 * c / (0.3 + c) - y, lambda c, y: 0.05 + 2 * c / (mpmath.mpf(0.3) + c) - y,
     [0.06 + k * 0.05 for k in range(39)], [0.1, 1.0, 5.0]),
    ("colebrook", lambda u, re: u + 2.0 * M.log10(1e-4 / 3.7 + 2.51 * u / re),
     lambda u, re: u + 2 * mpmath.log10(mpmath.mpf(1e-4) / 3.7 + 2.51 * u / re), [10.0 ** (3.5 + k / 4) for k in range(19)],
     [5.0, 8.0, 12.0]),
    ("1/x - a", reciprocal, lambda x, a: 1 / x - a, [0.1 + k * 0.05 for k in range(37)], [0.5, 1.0]),
    ("tan(x) - a", lambda x, a: M.tan(x) - a, lambda x, a: mpmath.tan(x) - a, [10.0 ** (k / 4) for k in range(33)],
     [1.0, 1.5]),
    ("x/(x+K) - 0.5", lambda x, k: x / (x + k) - 0.5, lambda x, k: x / (x + k) - 0.5, [0.5 + k / 4 for k in range(39)],
     [0.5, 1.0, 3.0]),
]


@pytest.mark.parametrize("name, f, exact, params, starts", ROOTS, ids=[c[0] for c in ROOTS])
def test_no_solve_that_converges_at_a_root_reads_a_pole(name, f, exact, params, starts):
    """Every replayed lane that converges lies at a root mpmath finds from it at 40 digits; no lane and no solve on
    floats reads a pole, at the default, a fixed and the advised xtol (with the rule off, the same lanes converge:
    a lane the rule flags would otherwise have converged)."""
    converged = 0
    for x0 in starts:
        for xtol in (1e-15, 1e-12, 1e-14 * abs(x0)):
            _, _, fns, (ap,), out = record(f, x0, xtol, [params[0]])
            ws = fns.create_workspace("scalar")
            for p in params:
                ws.set_val(ap, p)
                ws.forward()
                assert not any("a pole of f" in row[2] for row in ws.errors()), (p, x0, xtol)
                if not ws.is_any_error(0):
                    converged += 1
                    x = ws.val(out)
                    with mpmath.workdps(40):
                        r = float(mpmath.findroot(lambda t: exact(t, mpmath.mpf(p)), mpmath.mpf(x)))
                    assert abs(r - x) <= 1e-9 * max(1.0, abs(r)), (p, x0, xtol, x, r)
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    try:
                        v.root_scalar(lambda x: f(x, p), x0=x0, xtol=xtol)
                    except (ValueError, ZeroDivisionError, OverflowError):
                        continue
                assert not any("a pole of f" in str(w.message) for w in caught), (p, x0, xtol)
    assert converged > 0


def no_root(x, a):
    return x * x + a


def flat_start(x, a):
    return x * x + a


# (name, f, x0, inputs, reason): recorded solves whose block fails; the old call ran f on a float at the returned
# x for the warning's |f| (out of iterations: the fallback; flat: its last iterate).
BLOCK_FAILS = [
    ("out of iterations", no_root, 1.0, [2.0], "maxiter=100 reached"),
    ("flat", flat_start, 0.0, [1.0], "the derivative is flat"),
    ("pole", binding, 3.0, [2.0, 0.2], "a pole of f"),
]


@pytest.mark.parametrize("name, f, x0, inputs, reason", BLOCK_FAILS, ids=[c[0] for c in BLOCK_FAILS])
def test_no_user_code_runs_after_the_block_is_recorded(name, f, x0, inputs, reason):
    """An f that raises ZeroDivisionError on any float once it has answered on an idouble (as x**3 / x does at a
    float 0.0): the call still warns, with |f| as the block computed it at the x returned."""
    recorded = []

    def objective(x, *ins):
        if isinstance(x, v.idouble):
            recorded.append(True)
        elif recorded:
            raise ZeroDivisionError("float division by zero")
        return f(x, *ins)

    root, texts, fns, args, out = record(objective, x0, 3e-14, inputs)
    assert len(texts) == 1 and texts[0].startswith(f"root_scalar did not converge ({reason}"), texts
    assert f"where |f(x)| = {abs(f(root, *inputs))!r};" in texts[0]
    assert f"{root!r}" in texts[0]


def test_a_warning_raised_after_the_block_says_so_and_claims_no_return():
    """A ConvergenceWarning raised as an exception: its text says what the solve's result is, never that it was
    returned (nothing was), and while recording its note says the block stays."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", v.ConvergenceWarning)
        with pytest.raises(v.ConvergenceWarning) as plain:
            v.root_scalar(lambda x: x * x + 2.0, x0=1.0)
        fns = v.Functions()
        fns.start_recording()
        a = v.idouble(2.0)
        a.mark_as_input()
        try:
            with pytest.raises(v.ConvergenceWarning) as recorded:
                v.root_scalar(lambda x: x * x + a, x0=1.0)
        finally:
            fns.stop_recording()
    for caught in (plain, recorded):
        assert "returned" not in str(caught.value) and "that x is the solve's result" in str(caught.value)
    assert "the block stays in the recording" in " ".join(getattr(recorded.value, "__notes__", []))
    assert "holds is its fallback" in str(recorded.value) and "the last x is" in str(plain.value)


# Starts beside a pole, at scales 1e-200 .. 1e200: f in u = x / s. A start within 1e-13 of a simple pole, at xtol
# 1e-14 |x0|; a start one ulp from a weak pole between two roots; a start within a few ulps of a double pole.
EPS = 2.0 ** -52
SIMPLE_A, SIMPLE_B = 1473126.5466860856, -0.0011384136593141272
WEAK_P, WEAK_W = 1.000000000539389, 3.07e-20


def simple_pole(x, a, b, s):
    return a * (M.divide(1.0, x / s - 1.0) + b)


def weak_pole(x, s, p, w):
    return (x / s - 1.0) + M.divide(w, x / s - p)


def double_pole(x, a, c, s):
    return M.divide(a, (x / s - 1.0) * (x / s - 1.0)) + c


def roots_beside(f, inputs):
    """The exact roots of the data as doubles, in x (mpmath, 50 digits)."""
    with mpmath.workdps(50):
        if f is simple_pole:
            a, b, s = (mpmath.mpf(v) for v in inputs)
            return [s * (1 - 1 / b)]
        if f is weak_pole:
            s, p, w = (mpmath.mpf(v) for v in inputs)
            h = mpmath.sqrt((p - 1) ** 2 - 4 * w)
            return [s * (1 + p - h) / 2, s * (1 + p + h) / 2]
        a, c, s = (mpmath.mpf(v) for v in inputs)
        return [s * (1 - mpmath.sqrt(-a / c)), s * (1 + mpmath.sqrt(-a / c))]


def beside(s, ulps):
    """The double ulps steps from the weak pole p s (upward where ulps > 0)."""
    x = WEAK_P * s
    for _ in range(abs(ulps)):
        x = math.nextafter(x, math.copysign(math.inf, ulps))
    return x


# (name, f, inputs, x0, xtol)
BESIDE_POLES = [
    # 2.2e-14 beside the pole: on floats a judged point 5.2e-14 from the pole, where f = -2.8e19, read as a root
    # (a step halved from 4 xtol to 1, judged as one under xtol); the root is at 879.4 s.
    ("simple pole at -1e-211, 2.2e-14 beside it", simple_pole, [SIMPLE_A, SIMPLE_B, -1.0212653384401667e-211],
     -1.0212653384401444e-211, 1e-14 * 1.0212653384401444e-211),
] + [
    (f"simple pole at s={s:.3g}", simple_pole, [SIMPLE_A, SIMPLE_B, s], x0, 1e-14 * abs(x0)) for s, x0 in [
        (-2.7248147111868082e-101, -2.7248147111868136e-101), (-2.4879838247904753e-24, -2.487983824790408e-24),
        (-1.1823994921992824e-200, -1.1823994921992874e-200), (-6.452513707412701e-36, -6.452513707412633e-36),
        # a halved step short of xtol from the start, whose point lies within xtol of the pole
        (1.1527313767977678e-203, 1.1527313767977635e-203), (2.6973550771852768e-61, 2.697355077185289e-61),
        (-5.257097965096635e-42, -5.257097965096659e-42), (1.036511980454927e-12, 1.0365119804549285e-12)]
] + [
    # One ulp from the weak pole: the first step reaches x's neighbour, where x / s rounds as at the start; the
    # block read f and f' there, the start's to the bit, as a slope that held.
    (f"weak pole at s={s:.3g}, {ulps:+d} ulp", weak_pole, [s, WEAK_P, WEAK_W], beside(s, ulps), 1e-14 * abs(s))
    for s, ulps in [(1e-151, -1), (-1e-151, 1), (5.623413251903491e-199, -1), (3.1622776601683795e-106, 1),
                    (3.1622776601683795e-106, -1), (1.7782794100389228e-132, 1), (1.0, 1), (-1e200, -1)]
] + [
    (f"weak pole at s={inputs[0]:.3g}, p={inputs[1]!r}", weak_pole, inputs, x0, 1e-14 * abs(x0)) for inputs, x0 in [
        ([-2.328015025490158e-74, 1.000000001799368, 6.065754061011687e-19], -2.3280150296791134e-74),
        ([2.0016799219051407e-117, 1.0000002622394821, 1.1877986445138312e-14], 2.001680446824647e-117),
        ([-5.719922212203653e-118, 1.0000000811861962, 5.209173324283724e-16], -5.719922676582379e-118)]
] + [
    # Stepped away from a double pole an ulp at a time, f' stays within a factor 2 a few ulps out, where f / f' is
    # under xtol; f' falls as f**1.5 does.
    (f"double pole at s={inputs[2]:.3g}", double_pole, inputs, x0, xtol) for inputs, x0, xtol in [
        ([9173386.056873167, -0.011074384268231843, -1.4667068800911474e-59], -1.4667068800911472e-59,
         1.466706880091147e-73),
        ([3368043.0479272036, -0.11884134635678226, 4.9325371415424384e-154], 4.932537141542439e-154,
         4.932537141542439e-169),
        ([2549784.996332653, -0.000524977191412765, -3.0107832082641162e-176], -3.0107832082641166e-176,
         3.0107832082641167e-190),
        ([5728766.103014793, -1.1928924070342918e-05, 4.292463215843684e-90], 4.292463215843683e-90,
         4.292463215843683e-102)]
]


@pytest.mark.parametrize("name, f, inputs, x0, xtol", BESIDE_POLES, ids=[c[0] for c in BESIDE_POLES])
def test_a_start_beside_a_pole_ends_at_a_root_or_warns_on_either_door(name, f, inputs, x0, xtol):
    """Each door hands out, unwarned, only a point within 8 xtol (and rounding) of a root mpmath finds; while
    recording, the replay at the recording's inputs flags the lane exactly where the call warned, and otherwise
    replays the root."""
    roots = roots_beside(f, inputs)

    def silent_non_root(x, texts):
        if texts:
            return False
        return min(abs(mpmath.mpf(x) - r) for r in roots) > 8 * xtol + 4 * EPS * abs(x)

    plain, plain_texts, _ = plain_root_scalar(lambda x: f(x, *inputs), x0, xtol)
    assert not silent_non_root(plain, plain_texts), (plain, f(plain, *inputs))
    root, texts, fns, args, out = record(f, x0, xtol, inputs)
    assert not silent_non_root(root, texts), (root, f(root, *inputs))
    ws = fns.create_workspace("scalar")
    for a, value in zip(args, inputs):
        ws.set_val(a, value)
    ws.forward()
    assert ws.is_any_error(0) == bool(texts) and ws.val(out) == root
