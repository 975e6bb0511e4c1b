"""root_scalar while recording returns its Newton block's own solve at the recording's inputs (the first replay): the
call's root is a replay's at those inputs to the bit, on every kind and lane, interpreted and compiled, and the call
warns where, and only where, that replay flags. The objectives here are weak poles scaled by a marked factor and at
extreme scales, where the body's value at a point is not the recording pass's to the bit (that pass computes pow
with the C library, the tape with the engine's own, and the cancellation against the pole's constant and the factor
carry the last bit far): the call follows the block there too, never the solve on plain values."""

import math
import warnings

import pytest

import _vexa_ng as vx
from conftest import ENGINE, record_root_scalar

HAS_AVX2 = ENGINE.VEXAPI_Ctl_HostScalarJitBackend() == 16  # the x86 JIT backends install


def replays(fns, args, inputs, out):
    """The replays at the recording's inputs, every lane alike: (where, root, flagged) on the scalar and avx2
    kinds, interpreted, then compiled by the AVX2 JIT where the host has it."""
    found = []

    def drive(label):
        for kind in ("scalar", "avx2"):
            ws = fns.create_workspace(kind)
            for a, value in zip(args, inputs):
                ws.set_val(a, value)
            ws.forward()
            values = [ws.val(out)] if kind == "scalar" else ws.val(out)
            found.extend((f"{label} {kind} lane {lane}", x, ws.is_any_error(lane)) for lane, x in enumerate(values))

    drive("interpreted")
    if HAS_AVX2:
        compiled = fns.compile("jit")
        assert compiled["forward_kernels"] > 0, compiled
        drive("jit")
    return found


def assert_call_is_first_replay(f, x0, xtol, inputs, maxiter=100):
    root, texts, fns, args, out = record_root_scalar(f, x0, xtol, inputs, maxiter)
    assert len(texts) <= 1, texts
    for where, x, flagged in replays(fns, args, inputs, out):
        assert x.hex() == root.hex(), (where, x, root, texts)
        assert flagged == bool(texts), (where, texts)
    if texts:  # the warning names the root the call returned
        assert f" {root!r}" in texts[0], (root, texts[0])
    return root, texts


def scaled_pole(x, a):
    return a * (vx.math.pow(vx.math.abs(x - 1), -2.5) - 0.001 ** -2.5)


@pytest.mark.parametrize("a, x0, xtol, root, warned", [
    (1.0, 1 + 1e-9, 1e-12, 1.001, False),
    (1e3, 1 + 1e-9, 1e-12, 1.001, False),
    (1e5, 1 + 1e-9, 1e-12, 1.001, False),
    (1e10, 1 + 1e-9, 1e-12, 1.001, False),
    (1e100, 1 + 1e-9, 1e-12, 1.001, False),
    # One ulp above the pole: the block's slope there underflows, and every replay flags it.
    (1e264, math.nextafter(1.0, 2.0), 1e-15, math.nextafter(1.0, 2.0), True),
])
def test_a_weak_pole_scaled_by_a_marked_factor(a, x0, xtol, root, warned):
    """A (|x - 1|^-2.5 - 0.001^-2.5) with A marked: the solve on plain values ends an ulp from the block's root
    (1.0010000000000001 for 1.001), and the body's value there is not the recording pass's to the bit; the call
    returns the block's root and verdict, whatever A."""
    got, texts = assert_call_is_first_replay(scaled_pole, x0, xtol, [a])
    assert got == root and bool(texts) == warned, (got, texts)


@pytest.mark.parametrize("form", ["scaled_pole", "square", "exp", "reciprocal"])
def test_the_call_is_the_first_replay_over_scales_of_a_marked_factor(form):
    """A f(x) with A = 1e5, 1e20, ..., 1e200 marked, for the weak pole above and three plain roots."""
    f, x0, xtol = {
        "scaled_pole": (scaled_pole, 1 + 1e-9, 1e-12),
        "square": (lambda x, a: a * (x * x - 2.0), 1.0, 1e-12),
        "exp": (lambda x, a: a * (vx.math.exp(x) - 3.0), 0.0, 1e-12),
        "reciprocal": (lambda x, a: a * (1.0 / x - 7.0), 0.1, 1e-12),
    }[form]
    for e in range(5, 201, 15):
        assert_call_is_first_replay(f, x0, xtol, [10.0 ** e])


def weak_pole(k, c, odd):
    """A (S |x/xs - 1|^-k - C), S the sign of x/xs - 1 where odd, else 1; A and xs are the marked inputs."""
    def f(x, a, xs):
        u = x / xs - 1
        s = vx.math.sign(u) if odd else 1.0
        return a * (s * vx.math.pow(vx.math.abs(u), -k) - c)
    return f


# (k, C, odd, A, xs, x0, xtol, maxiter)
EXTREME_SCALES = [
    (0.5920098865431552, 257531.2873978683, False, 53.73864522160948, -2.493306316610785e-78,
     -2.493306317525399e-78, 2.493306318418012e-92, 100),
    (2.5, 44016.37671653133, True, 72102198.39584117, 1.5825574901137152e-27, 1.5828091000892011e-27,
     1.6045317258749858e-39, 100),
    # The block's own solve levels off far from the root the solve on plain values found: the call warns.
    (0.4019068327645751, 42448.46901742286, True, 88073704865.67017, 2.9308589315379397e-21, 2.930858931537938e-21,
     2.930858931546898e-35, 100),
    # maxiter=1: the block converges in its one step where the solve on plain values ran out.
    (2.5, 3383250785367908.0, True, 4.993912429790603e+264, 4.996576280454667e+270, 4.9965793495185445e+270,
     4.996579349044526e+260, 1),
    (0.35580751156567986, 117.47496992021573, True, 37037408.57225113, 1.650301003461912e-214,
     1.6503010034619112e-214, 1.6503035151423974e-228, 100),
    (0.4818637812442775, 1421.487837887973, True, 382529610.93701035, 2.018138207347396e-107,
     2.0181382073461488e-107, 2.0181387856310843e-119, 100),
    # The solve on plain values reads a sign change within xtol as f's rounding; the block finds the root.
    (0.7381987247355923, 375559.2116986892, True, 265.5742277300749, 2.638933651409745e-88, 2.6389337241200515e-88,
     2.638933725489096e-96, 100),
]


@pytest.mark.parametrize("k, c, odd, a, xs, x0, xtol, maxiter", EXTREME_SCALES)
def test_weak_poles_at_extreme_scales(k, c, odd, a, xs, x0, xtol, maxiter):
    assert_call_is_first_replay(weak_pole(k, c, odd), x0, xtol, [a, xs], maxiter)


def test_a_body_that_reads_a_value_no_address_holds_says_so():
    """The body reads a value made inside an earlier root_scalar's body and lets it go before the block's forward
    runs: that forward reads no number there (NaN) where the recording pass read one, fails, and the call warns with
    both values and why, naming the root it returns (the block's fallback, the solve on plain values')."""
    fns = vx.Functions()
    fns.start_recording()
    a = vx.idouble(9.0)
    a.mark_as_input()
    held = []

    def objective(r):
        if vx.is_recording():
            held.append(r / 2.0)  # made inside the block
        return r * r - a

    vx.root_scalar(objective, x0=1.0, xtol=1e-14)

    def g(q):
        if not vx.is_recording():
            return q * q - 2.25
        r = q * q - held[0]
        held.clear()  # the value dies, and its address with it, before the block's forward runs
        return r

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = vx.root_scalar(g, x0=1.0, xtol=1e-14)
    fns.stop_recording()
    texts = [str(w.message) for w in caught if issubclass(w.category, vx.ConvergenceWarning)]
    assert root.value() == 1.5
    assert len(texts) == 1 and texts[0].startswith("root_scalar did not converge (a NaN appeared; the block's body, "
                                                   "replayed at the recording's point x = 1.5, gives f = nan where "
                                                   "the recording computed 0.75: f reads a value that no address "
                                                   "holds any more"), texts
    assert "hold that value until the recording stops" in texts[0]
