"""Powers at a zero base: the derivative is the function's own there (0 for x ** 1.5 at 0, 0 for d/dp
of 0 ** p at p > 0, 2 ** 0.75 ln 2 for the gradient of sum([0, 1, 2] ** p)), and fits whose data hold
a zero (a Hill curve with a zero-dose control, a power law from x = 0) read good at record time and at
replays at the recorded and at new data, agreeing with SciPy."""

import math

import pytest

import _vexa_ng as v

scipy_optimize = pytest.importorskip("scipy.optimize")


def gradient(build, point):
    """d out / d input at each point of a one-input recording built by build(x) -> out."""
    f = v.Functions()
    f.start_recording()
    x = v.idouble(point[0])
    arg = x.mark_as_input()
    out = build(x).mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    got = []
    for p in point:
        ws.set_val(arg, p)
        ws.forward()
        ws.set_diff(out, 1.0)
        ws.reverse()
        got.append((ws.val(out), ws.diff(arg)))
    return got


@pytest.mark.parametrize("name, build, points, want", [
    ("x ** 1.5", lambda x: x ** 1.5, [0.0, -0.0, 4.0], [(0.0, 0.0), (0.0, 0.0), (8.0, 3.0)]),
    ("x ** 2.5", lambda x: x ** 2.5, [0.0, 1.0], [(0.0, 0.0), (1.0, 2.5)]),
    ("x ** 0.5", lambda x: x ** 0.5, [0.0, 4.0], [(0.0, math.inf), (2.0, 0.25)]),
    ("0.0 ** p", lambda p: 0.0 ** p, [1.5, 0.25, 3.0], [(0.0, 0.0)] * 3),
    ("x ** y at (x, 2)", lambda x: x ** (x * 0.0 + 2.0), [0.0, 3.0], [(0.0, 0.0), (9.0, 6.0)]),
])
def test_a_power_at_a_zero_base_has_the_functions_derivative(name, build, points, want):
    got = gradient(build, points)
    for (val, d), (want_val, want_d) in zip(got, want):
        assert val == want_val, name
        assert d == pytest.approx(want_d, rel=1e-14) and not math.isnan(d), (name, got)


def test_the_exponent_partial_of_0_to_the_p_is_0_and_of_2_to_the_p_is_its_closed_form():
    p0 = 0.75
    f = v.Functions()
    f.start_recording()
    p = v.idouble(p0)
    arg = p.mark_as_input()
    a = v.ArrayNG([0.0, 1.0, 2.0])
    out = (a ** p).sum().mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    ws.set_val(arg, p0)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert ws.val(out) == pytest.approx(1.0 + 2.0 ** p0, rel=1e-15)
    assert ws.diff(arg) == pytest.approx(2.0 ** p0 * math.log(2.0), rel=1e-14)  # 1.1657...


@pytest.mark.parametrize("kind", ["scalar", "avx2"])
def test_an_array_with_a_zero_element_to_a_constant_power(kind):
    """d/dx_i of sum(x ** k) is k x_i ** (k - 1): 0 at a zero element for k > 1."""
    f = v.Functions()
    f.start_recording()
    a = v.ArrayNG([0.0, 1.0, 2.0])
    args = a.mark_as_input()
    out = ((a ** 1.5).sum() + (a ** 3.5).sum()).mark_as_output()
    f.stop_recording()
    ws = f.create_workspace(kind)
    for arg, x in zip(args, [0.0, 1.0, 2.0]):
        ws.set_val(arg, x)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    for arg, x in zip(args, [0.0, 1.0, 2.0]):
        want = 1.5 * x ** 0.5 + 3.5 * x ** 2.5
        got = ws.diff(arg)
        for g in (got if isinstance(got, list) else [got]):
            assert g == pytest.approx(want, rel=1e-14)


# ---- fits whose data hold a zero ----

DOSES = [0.0, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0]
HILL_NOISE = [0.05, -0.04, 0.03, -0.06, 0.02, 0.04, -0.03, 0.01]
HILL_Y = [10.0 * s ** 1.6 / (2.0 ** 1.6 + s ** 1.6) + e for s, e in zip(DOSES, HILL_NOISE)]

POWER_X = [0.0, 0.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
POWER_NOISE = [0.01, -0.02, 0.015, -0.01, 0.02, -0.005, 0.01, -0.015]
POWER_Y = [2.0 * x ** 0.7 + 1.0 + e for x, e in zip(POWER_X, POWER_NOISE)]


def hill(p, s):
    return p[0] * s ** p[2] / (p[1] ** p[2] + s ** p[2])


def power_law(p, x):
    return p[0] * x ** p[1] + p[2]


# (model, abscissae, data, x0, abscissae recorded as inputs too)
FITS = {
    "hill_with_zero_dose_control": (hill, DOSES, HILL_Y, [8.0, 1.5, 1.2], True),
    "power_law_from_x_0": (power_law, POWER_X, POWER_Y, [1.0, 1.0, 0.0], False),
}


def scipy_fit(model, ts, data, x0):
    return scipy_optimize.least_squares(lambda p: [model(p, t) - q for t, q in zip(ts, data)], x0, method="lm")


@pytest.mark.parametrize("name", list(FITS))
def test_a_fit_with_a_zero_datum_reads_good_at_record_time_and_replay(name):
    model, ts, data, x0, ts_inputs = FITS[name]
    want = scipy_fit(model, ts, data, x0)
    assert want.success
    f = v.Functions()
    f.start_recording()
    qs = [v.idouble(q) for q in data]
    q_args = [q.mark_as_input() for q in qs]
    if ts_inputs:
        tv = [v.idouble(t) for t in ts]
        t_args = [t.mark_as_input() for t in tv]
    else:
        tv, t_args = ts, []
    res = v.least_squares(lambda p: [model(p, t) - q for t, q in zip(tv, qs)], x0)
    outs = [x.mark_as_output() for x in res["x"]]
    f.stop_recording()
    assert res["success"] and res["status"] > 0, res["message"]
    x_rec = [x.value() for x in res["x"]]
    assert x_rec == pytest.approx(list(want.x), rel=1e-6)

    ws = f.create_workspace("scalar")

    def replay(data_now):
        for a, q in zip(q_args, data_now):
            ws.set_val(a, q)
        for a, t in zip(t_args, ts):
            ws.set_val(a, t)
        ws.forward()
        [state] = f.block_states(ws).values()
        return state["status_per_lane"][0], [ws.val(o) for o in outs]

    status, x = replay(data)
    assert status > 0 and not ws.is_any_error(0), ws.errors(lane=0)
    assert x == pytest.approx(list(want.x), rel=1e-6)
    ws.set_diff(outs[0], 1.0)
    ws.reverse()
    assert not ws.is_any_error(0)
    assert all(math.isfinite(ws.diff(a)) for a in q_args)

    new_data = [q * (1.0 + 0.03 * math.sin(k)) for k, q in enumerate(data)]
    want_new = scipy_fit(model, ts, new_data, x0)
    assert want_new.success
    status, x = replay(new_data)
    assert status > 0 and not ws.is_any_error(0), ws.errors(lane=0)
    assert all(math.isfinite(e) for e in x)
    assert x == pytest.approx(list(want_new.x), rel=1e-5)
