"""root_scalar at roots of small scale and beside the edge of f's domain.

With no recording (and in the solve that finds the point a recording records at) Newton's slope is a difference on
plain numbers. Over the fixed step of 1e-8 a probe beside a root of 1e-10 falls below 0, where sqrt and log are NaN
(or raise, or give a complex number), and x -+ 1e-8 square to the same double beside a root of 1e-25: those solves
returned their start with a warning, or raised, where Newton with the exact slope and the recorded block find the
root. The oracle is SciPy's newton with the exact slope (fprime) and the root worked out with mpmath."""
import math
import warnings

import pytest

import _vexa_ng as v

scipy_optimize = pytest.importorskip("scipy.optimize")
mpmath = pytest.importorskip("mpmath")


def sqrt(x):
    return v.math.sqrt(x) if isinstance(x, v.idouble) else math.sqrt(x)  # math.sqrt raises below 0


def log(x):
    return v.math.log(x) if isinstance(x, v.idouble) else math.log(x)  # raises at 0 and below


def x_minus_1e9_raising_below_0(x):
    if not isinstance(x, v.idouble) and x < 0.0:
        raise ValueError("f is defined for x >= 0 only")
    return x - 1e9


LN10 = math.log(10.0)
SQRT_1E_9 = math.sqrt(1e-9)

# (name, f, f', x0, exact root as an mpmath expression of the constants f holds, the root's condition): well-posed
# simple roots from which Newton with the exact slope converges. The condition is |f's terms| / |x f'(x)| at the root
# (1 where f is x's own scale): f's rounding moves the root of f as computed by that many ulps of it (log(x) + 30
# rounds to 1.8e-15, about 13 ulps of its root 9.4e-14 over the slope 1.1e13).
CASES = [
    ("sqrt(x) - 1e-5 from 2e-10", lambda x: v.math.sqrt(x) - 1e-5, lambda x: 0.5 / math.sqrt(x), 2e-10,
     lambda: mpmath.mpf(1e-5) ** 2, 2),
    ("log(x) + 30 from 1e-13", lambda x: v.math.log(x) + 30.0, lambda x: 1.0 / x, 1e-13, lambda: mpmath.exp(-30), 30),
    ("pH: -log10(c) - 9 from 1.5e-9", lambda c: -v.math.log10(c) - 9.0, lambda c: -1.0 / (c * LN10), 1.5e-9,
     lambda: mpmath.mpf(10) ** -9, 21),
    ("sqrt(x) - sqrt(5e-9) from 1e-8", lambda x: v.math.sqrt(x) - math.sqrt(5e-9), lambda x: 0.5 / math.sqrt(x),
     1e-8, lambda: mpmath.mpf(math.sqrt(5e-9)) ** 2, 2),
    ("log(x) - log(2e-12) from 1e-12", lambda x: v.math.log(x) - math.log(2e-12), lambda x: 1.0 / x, 1e-12,
     lambda: mpmath.exp(mpmath.mpf(math.log(2e-12))), 27),
    ("math.log(x) + 40 from 1e-17 (raises at 0)", lambda x: log(x) + 40.0, lambda x: 1.0 / x, 1e-17,
     lambda: mpmath.exp(-40), 40),
    ("x*x - 1e-50 from 3e-25", lambda x: x * x - 1e-50, lambda x: 2.0 * x, 3e-25,
     lambda: mpmath.sqrt(mpmath.mpf(1e-50)), 1),
    ("c ** 0.5 - sqrt(1e-9) from 2e-9", lambda c: c ** 0.5 - SQRT_1E_9, lambda c: 0.5 / math.sqrt(c), 2e-9,
     lambda: mpmath.mpf(SQRT_1E_9) ** 2, 2),
    ("x - 1e300 from 0", lambda x: x - 1e300, lambda x: 1.0, 0.0, lambda: mpmath.mpf(1e300), 1),
    ("x - 1e9 from 1e-6, f raises below 0", x_minus_1e9_raising_below_0, lambda x: 1.0, 1e-6,
     lambda: mpmath.mpf(1e9), 1),
    ("math.sqrt(x) - 0.5 from 1e-9 (raises below 0)", lambda x: sqrt(x) - 0.5, lambda x: 0.5 / math.sqrt(x), 1e-9,
     lambda: mpmath.mpf(0.25), 2),
]


def exact(root):
    with mpmath.workdps(40):
        return float(root())


def record_and_replay(f, x0, xtol):
    """root_scalar(lambda x: f(x) * one) recorded with one = 1.0 an input: the root, the ConvergenceWarnings' texts,
    and a replay at the recording's inputs on 4 lanes (values of the root, whether any lane is flagged)."""
    fns = v.Functions()
    fns.start_recording()
    one = v.idouble(1.0)
    a = one.mark_as_input()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = v.root_scalar(lambda x: f(x) * one, x0=x0, xtol=xtol)
    out = root.mark_as_output()
    fns.stop_recording()
    ws = fns.create_workspace("avx2")
    ws.set_val(a, 1.0)
    ws.forward()
    texts = [str(w.message) for w in caught if issubclass(w.category, v.ConvergenceWarning)]
    lanes = ws.val(out)
    lanes = list(lanes) if hasattr(lanes, "__len__") else [lanes]
    return root.val(), texts, lanes, any(ws.is_any_error(k) for k in range(len(lanes)))


@pytest.mark.parametrize("name, f, fprime, x0, root, condition", CASES, ids=[c[0] for c in CASES])
def test_small_roots_and_roots_beside_a_domain_edge_on_every_door(name, f, fprime, x0, root, condition):
    r = exact(root)
    xtol = 1e-14 * r
    ulps = 2 * condition * math.ulp(r)
    # SciPy's Newton with the exact slope converges from x0 (it raises where it does not).
    reference = scipy_optimize.newton(lambda x: float(f(x)), x0, fprime=fprime, tol=xtol, maxiter=100)
    assert abs(reference - r) <= ulps, reference
    with warnings.catch_warnings():
        warnings.simplefilter("error", v.ConvergenceWarning)
        plain = v.root_scalar(f, x0=x0, xtol=xtol)
    assert abs(plain - r) <= ulps, plain
    assert abs(plain - reference) <= ulps, (plain, reference)
    recorded, texts, replayed, flagged = record_and_replay(f, x0, xtol)
    assert texts == [] and not flagged, texts
    assert abs(recorded - r) <= ulps, recorded
    assert all(lane == recorded for lane in replayed), (replayed, recorded)


def test_a_complex_answer_at_an_iterate_is_stepped_back_from_as_a_nan_is():
    """From 1e-8, Newton with the exact slope steps to a negative c, where c ** 0.5 on floats is a complex number:
    a point outside f's real domain, as vx.math's NaN would be, never a TypeError: the step is halved back into
    the domain and the root 1e-9 is found."""
    f = lambda c: c ** 0.5 - SQRT_1E_9
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        x = v.root_scalar(f, x0=1e-8)
    texts = [str(w.message) for w in caught if issubclass(w.category, v.ConvergenceWarning)]
    assert texts == [] and abs(x - 1e-9) <= 1e-15 * 8, (x, texts)
    # A function that answers complex numbers everywhere: the solve stops at its start.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert v.root_scalar(lambda x: complex(x, 1.0), x0=1.0) == 1.0
    texts = [str(w.message) for w in caught if issubclass(w.category, v.ConvergenceWarning)]
    assert len(texts) == 1 and "complex" in texts[0], texts


MODERATE = [
    ("x*x - 2 from 1", lambda x: x * x - 2.0, 1.0),
    ("exp(x) - 2 from 0", lambda x: v.math.exp(x) - 2.0, 0.0),
    ("log(x) - 1 from 2", lambda x: v.math.log(x) - 1.0, 2.0),
    ("x**3 - x - 1 from 1.5", lambda x: x * x * x - x - 1.0, 1.5),
    ("x*x - 1e-6 from 1e-3", lambda x: x * x - 1e-6, 1e-3),
]


@pytest.mark.parametrize("name, f, x0", MODERATE, ids=[c[0] for c in MODERATE])
def test_where_1e_8_resolves_the_slope_an_iteration_costs_three_evaluations(name, f, x0):
    """The root of Newton over the fixed step 1e-8 written out (with the point the last short step reached
    evaluated once more to judge it a root, and where f is exactly 0 at the start a probe on each side of it, at
    xtol, where f is not 0 and so shows the root; at x = 0, at an iterate whose step
    falls within 1024 xtol and at the point a step under xtol reached, the difference over 4e-8 checking that
    1e-8 reads a slope), to 2 ulps, in no more evaluations of f: once a sign change is seen the solve keeps it
    and steps by a difference inside it, one-sided toward the root."""
    calls = []

    def counted(x):
        calls.append(x)
        return f(x)

    def evaluations(x, confirm=False, start=False):
        if f(x) == 0.0:
            return [x, x + 1e-12, x - 1e-12] if start else [x]
        return [x, x - 1e-8, 1e-8 + x] + ([x - 4e-8, 4e-8 + x] if x == 0.0 or confirm else [])

    root = v.root_scalar(counted, x0=x0, xtol=1e-12)
    x, fixed = x0, []
    for _ in range(100):
        fx, d = f(x), (f(1e-8 + x) - f(x - 1e-8)) / 2e-8
        short = fx != 0.0 and 1e-12 > abs(fx / d)
        # a step within 1024 xtol (or 4096 ulps) of x may end the solve: its slope is confirmed too
        near = fx != 0.0 and abs(fx / d) < 1024.0 * max(1e-12, 4.0 * (math.nextafter(abs(x), math.inf) - abs(x)))
        fixed += evaluations(x, near, start=not fixed)
        if fx == 0.0:
            break
        x, step = x - fx / d, fx / d
        if short:
            fixed += evaluations(x, True)
            break
    assert abs(root - x) <= 2.0 * math.ulp(x) and len(calls) <= len(fixed), (root, x, len(calls), len(fixed))


# (family, f of the root r, f', the root's condition |f's terms| / |x f'(x)| at r)
FAMILIES = [
    ("log(x) - log(r)", lambda r: (lambda x: v.math.log(x) - math.log(r)), lambda x: 1.0 / x,
     lambda r: abs(math.log(r))),
    ("-log10(x) + log10(r)", lambda r: (lambda x: -v.math.log10(x) + math.log10(r)),
     lambda x: -1.0 / (x * LN10), lambda r: abs(math.log10(r)) * LN10),
    ("sqrt(x) - sqrt(r)", lambda r: (lambda x: v.math.sqrt(x) - math.sqrt(r)), lambda x: 0.5 / math.sqrt(x),
     lambda r: 2.0),
    ("x ** 0.5 - sqrt(r)", lambda r: (lambda x: x ** 0.5 - math.sqrt(r)), lambda x: 0.5 / math.sqrt(x),
     lambda r: 2.0),
    ("x*x - r*r", lambda r: (lambda x: x * x - r * r), lambda x: 2.0 * x, lambda r: 1.0),
]


@pytest.mark.parametrize("family, make, fprime, condition", FAMILIES, ids=[c[0] for c in FAMILIES])
def test_small_roots_from_1e_8_down_are_found_wherever_newton_with_the_exact_slope_finds_them(
        family, make, fprime, condition):
    """Roots 3 * 10^-e, e = 8, 19, ..., 140, from starts half and twice the root: each one from which SciPy's newton
    with the exact slope converges is found with no recording, within a few ulps (times its condition) of SciPy's."""
    found = 0
    for e in range(8, 141, 11):
        r = 3.0 * 10.0 ** -e
        f = make(r)
        xtol = 1e-14 * r * max(1.0, condition(r))
        for x0 in (0.5 * r, 2.0 * r):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    reference = scipy_optimize.newton(lambda x: float(f(x)), x0, fprime=fprime, tol=xtol)
            except (RuntimeError, RuntimeWarning):
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("error", v.ConvergenceWarning)
                root = v.root_scalar(f, x0=x0, xtol=xtol)
            assert abs(root - reference) <= 4 * max(1.0, condition(r)) * math.ulp(r), (r, x0, root, reference)
            found += 1
    assert found >= 20
