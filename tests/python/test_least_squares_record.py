"""least_squares while recording returns what its block's own forward gives at the recording's inputs (the
first replay), so that a replay there gives the same x to the bit and the same verdict; keywords it does not
take are refused; args and kwargs reach fun as SciPy passes them; the texts say what went wrong."""

import math

import numpy as np
import pytest
import scipy.optimize as scipy_optimize

import _vexa_ng as v

# NIST StRD "Longley" (linear regression, 16 observations of 6 predictors): y, then x1 .. x6.
LONGLEY_Y = [60323, 61122, 60171, 61187, 63221, 63639, 64989, 63761, 66019, 67857, 68169, 66513, 68655, 69564, 69331,
             70551]
LONGLEY_X = [
    [83.0, 88.5, 88.2, 89.5, 96.2, 98.1, 99.0, 100.0, 101.2, 104.6, 108.4, 110.8, 112.6, 114.2, 115.7, 116.9],
    [234289, 259426, 258054, 284599, 328975, 346999, 365385, 363112, 397469, 419180, 442769, 444546, 482704, 502601,
     518173, 554894],
    [2356, 2325, 3682, 3351, 2099, 1932, 1870, 3578, 2904, 2822, 2936, 4681, 3813, 3931, 4806, 4007],
    [1590, 1456, 1616, 1650, 3099, 3594, 3547, 3350, 3048, 2857, 2798, 2637, 2552, 2514, 2572, 2827],
    [107608, 108632, 109773, 110929, 112075, 113270, 115094, 116219, 117388, 118734, 120445, 121950, 123366, 125368,
     127852, 130081],
    list(range(1947, 1963)),
]
LONGLEY_CERTIFIED = [-3482258.63459582, 15.0618722713733, -0.358191792925910e-01, -2.02022980381683,
                     -1.03322686717359, -0.511041056535807e-01, 1829.15146461355]


def correct_digits(x, certified):
    return min(16.0 if a == c else -math.log10(abs(a - c) / abs(c)) for a, c in zip(x, certified))


def test_the_typed_in_longley_data_give_the_certified_values():
    """A wrong digit in the table shows here (a least-squares solve of the normal equations in 50 digits)."""
    import mpmath
    with mpmath.workdps(50):
        a = mpmath.matrix([[1] + [col[k] for col in LONGLEY_X] for k in range(16)])
        b = mpmath.lu_solve(a.T * a, a.T * mpmath.matrix(LONGLEY_Y))
        assert correct_digits([float(e) for e in b], LONGLEY_CERTIFIED) > 13


def longley(p, data):
    y, xs = data[0], data[1:]
    return [p[0] + sum(p[j + 1] * xs[j][k] for j in range(6)) - y[k] for k in range(16)]


def flat_curve(p, data):
    return [p[0] + p[1] * v.math.exp(-p[2] * t) - q for t, q in zip([0.5, 1, 2, 3, 5, 7, 10], data[0])]


def through_math_exp(p, data):
    # p[1] reaches the residuals through math.exp: a frozen read (a passive_warnings() row), no derivative
    return [p[0] * t + math.exp(p[1]) - q for t, q in zip([0.0, 1.0, 2.0, 3.0], data[0])]


def line(p, data):
    return [p[0] - q for q in data[0]]


def line_data(c, scale):
    return [[c + scale * s for s in (1.0, -1.0, 2.0, -2.0)]]


# (residuals of (p, data rows), the data rows the tape is recorded on, x0, options)
CASES = {
    "longley_defaults": (longley, [LONGLEY_Y] + LONGLEY_X, [1.0] * 7, {}),
    "longley_tolerances_1e-12": (longley, [LONGLEY_Y] + LONGLEY_X, [1.0] * 7,
                                 {"ftol": 1e-12, "xtol": 1e-12, "gtol": 1e-12}),
    "math_exp_parameter": (through_math_exp, [[1.5, 2.6, 3.4, 4.6]], [1.0, 0.0], {}),
    "flat_curve_0.03": (flat_curve, [[0.03] * 7], [0.03, 0.01, 0.5], {}),
    "line_c1e4_L1e7": (line, line_data(1e4, 1e7), [0.0], {}),
    "line_c1e6_L1e9": (line, line_data(1e6, 1e9), [0.0], {}),
}


def record(name):
    fun, data, x0, options = CASES[name]
    f = v.Functions()
    f.start_recording()
    cells = [[v.idouble(float(q)) for q in row] for row in data]
    args = [c.mark_as_input() for row in cells for c in row]
    res = v.least_squares(lambda p: fun(p, cells), x0, **options)
    outs = [b.mark_as_output() for b in res["x"]]
    warnings = f.passive_warnings() if hasattr(f, "passive_warnings") else None
    f.stop_recording()
    values = [float(q) for row in data for q in row]
    return f, args, outs, res, values, warnings


def replay(f, kind, args, outs, values):
    ws = f.create_workspace(kind)
    for a, q in zip(args, values):
        ws.set_val(a, [q] * ws.lanes if ws.lanes > 1 else q)
    ws.forward()
    [state] = f.block_states(ws).values()
    return ws, state


@pytest.mark.parametrize("name", list(CASES))
def test_the_record_time_result_is_the_replay_at_the_recordings_inputs(name):
    f, args, outs, res, values, _ = record(name)
    x = [b.value() for b in res["x"]]
    n = len(x)
    assert all(type(b) is v.idouble for b in res["x"] + res["fun"])
    assert res["success"] == (res["status"] > 0)
    for kind in ("scalar", "avx2"):
        ws, state = replay(f, kind, args, outs, values)
        # every lane: the record-time x to the bit, and the record-time verdict
        solutions = list(state["solution_per_lane"])
        assert [solutions[l * n:(l + 1) * n] for l in range(ws.lanes)] == [x] * ws.lanes, kind
        assert list(state["status_per_lane"]) == [float(res["status"])] * ws.lanes, kind
        assert [ws.is_any_error(l) for l in range(ws.lanes)] == [res["status"] <= 0] * ws.lanes
        if res["status"] > 0:
            assert [ws.val(o) for o in outs] == (x if ws.lanes == 1 else [[e] * ws.lanes for e in x])
            # the dict's jac is the tape's Jacobian at that x, and fun, cost and grad go with it
            assert [e for row in res["jac"] for e in row] == list(state["jacobian"])
    fun = [r.value() for r in res["fun"]]
    assert res["cost"] == pytest.approx(0.5 * math.fsum(r * r for r in fun), rel=1e-14, abs=1e-300)
    for j in range(n):
        terms = [r * row[j] for r, row in zip(fun, res["jac"])]
        assert abs(res["grad"][j] - math.fsum(terms)) <= 1e-13 * math.fsum(map(abs, terms)) + 1e-300


@pytest.mark.parametrize("name", ["longley_defaults", "longley_tolerances_1e-12"])
def test_longley_reads_success_at_record_time_only_with_six_correct_digits(name):
    *_, res, _, _ = record(name)
    digits = correct_digits([b.value() for b in res["x"]], LONGLEY_CERTIFIED)
    assert res["success"] and digits >= 6, (res["status"], digits)


def test_a_parameter_read_through_math_exp_is_flagged_at_record_time_as_at_replay():
    f, args, outs, res, values, warnings = record("math_exp_parameter")
    assert (res["status"], res["success"]) == (-2, False)
    if warnings is not None:
        assert warnings, "the frozen read of math.exp leaves a passive_warnings() row"


@pytest.mark.parametrize("name, status", [("flat_curve_0.03", {-2}), ("line_c1e4_L1e7", {1, 2, 3, 4, -3}),
                                          ("line_c1e6_L1e9", {1, 2, 3, 4, -3})])
def test_the_flat_curve_and_the_large_residual_lines_read_one_verdict(name, status):
    *_, res, _, _ = record(name)
    assert res["status"] in status
    if name.startswith("line") and res["success"]:
        c = float(name.split("_")[1][1:])  # the minimiser: the data's mean
        assert abs(res["x"][0].value() - c) <= 1e-6 * c


# ---- no recording: the result's jac ----

def test_the_jacobian_of_an_arrhenius_fit_gives_scipys_standard_errors():
    """k = A exp(-E / T) with A about 1e10: each difference step is relative to its unknown, so the A column is
    right and the standard errors a curve_fit user computes, sqrt(diag(inv(J^T J)) s^2), are SciPy's."""
    temps = np.linspace(300.0, 400.0, 11)
    rng = np.random.default_rng(138)
    rates = 1e10 * np.exp(-7000.0 / temps) * (1.0 + 0.03 * rng.standard_normal(temps.size))

    def residuals(p):
        return [p[0] * math.exp(-p[1] / t) - k for t, k in zip(temps, rates)]

    def standard_errors(jac, fun, n):
        jac, fun = np.asarray(jac, float), np.asarray(fun, float)
        s2 = fun @ fun / (fun.size - n)
        return np.sqrt(np.diag(np.linalg.inv(jac.T @ jac)) * s2)

    want = scipy_optimize.least_squares(residuals, [1e10, 7000.0], method="lm", x_scale="jac")
    got = v.least_squares(residuals, [1e10, 7000.0])
    assert got["x"] == pytest.approx(want.x, rel=1e-6)
    errors = standard_errors(got["jac"], got["fun"], 2)
    assert errors == pytest.approx(standard_errors(want.jac, want.fun, 2), rel=1e-4)
    assert errors[0] > 1e8  # the A column is no longer lost next to A


# ---- keywords ----

def decay(p, t, y, scale=1.0):
    return [scale * p[0] * v.math.exp(-p[1] * tk) - yk for tk, yk in zip(t, y)]


T = [0.0, 0.5, 1.0, 1.5, 2.0, 3.0]
Y = [4.0 * math.exp(-0.7 * t) for t in T]


@pytest.mark.parametrize("recording", [False, True])
def test_args_and_kwargs_reach_fun_as_scipy_passes_them(recording):
    want = scipy_optimize.least_squares(decay, [1.0, 1.0], method="lm", args=(T, Y), kwargs={"scale": 2.0})
    f = v.Functions()
    if recording:
        f.start_recording()
    got = v.least_squares(decay, [1.0, 1.0], args=(T, Y), kwargs={"scale": 2.0})
    if recording:
        f.stop_recording()
    x = [float(b) if not isinstance(b, v.idouble) else b.value() for b in got["x"]]
    assert x == pytest.approx(list(want.x), rel=1e-7) and x == pytest.approx([2.0, 0.7], rel=1e-7)
    assert got["success"]


@pytest.mark.parametrize("keyword", ["ftoll", "maxfev", "foo", "x0_scale"])
def test_a_keyword_it_does_not_take_raises_type_error_naming_it(keyword):
    with pytest.raises(TypeError) as caught:
        v.least_squares(decay, [1.0, 1.0], args=(T, Y), **{keyword: 1})
    assert str(caught.value) == f"least_squares() got an unexpected keyword argument '{keyword}'"


# fun and x0 are positional; SciPy takes them by keyword too, and the parse alone said "function takes exactly 2
# arguments (1 given)" to least_squares(fun, x0=[...]).
@pytest.mark.parametrize("args, kwargs, given", [
    ((decay,), {"x0": [1.0, 1.0]}, "1 positional given, x0 as a keyword"),
    (([1.0, 1.0],), {"fun": decay}, "1 positional given, fun as a keyword"),
    ((), {"fun": decay, "x0": [1.0, 1.0]}, "0 positional given, fun and x0 as keywords"),
    ((), {}, "none given"),
    ((decay, [1.0, 1.0], "2-point"), {}, "3 positional given"),  # SciPy's third positional is jac
], ids=["x0 keyword", "fun keyword", "both keywords", "nothing", "three positional"])
def test_fun_and_x0_passed_otherwise_than_positionally_raise_type_error_saying_how_to_call(args, kwargs, given):
    with pytest.raises(TypeError) as caught:
        v.least_squares(*args, **kwargs, args=(T, Y))
    assert str(caught.value) == ("least_squares() takes fun and x0 as positional arguments: "
                                 f"least_squares(fun, x0, ...) ({given})")


@pytest.mark.parametrize("keyword, value", [("jac", "2-point"), ("x_scale", 1.0), ("f_scale", 1.0),
                                            ("diff_step", None), ("tr_solver", None), ("tr_options", {}),
                                            ("jac_sparsity", None), ("verbose", 0), ("callback", None),
                                            ("workers", None)])
def test_scipys_keywords_the_subset_does_not_honour_are_refused_by_name(keyword, value):
    with pytest.raises(ValueError) as caught:
        v.least_squares(decay, [1.0, 1.0], args=(T, Y), **{keyword: value})
    assert str(caught.value).startswith(f"least_squares: '{keyword}' is not supported: ")
    assert str(caught.value).endswith(f"leave '{keyword}' out")


# ---- texts ----

@pytest.mark.parametrize("returned, name", [(5.0, "float"), (None, "NoneType"), ("ab", "str")])
def test_a_residual_that_returns_no_sequence_says_what_it_must_return(returned, name):
    with pytest.raises(TypeError) as caught:
        v.least_squares(lambda p: returned, [0.0])
    assert str(caught.value) == ("least_squares: the residual function must return a sequence of numbers, one per "
                                 f"residual (a list, a tuple or a 1-d array), not {name}")


def test_max_nfev_none_is_scipys_default_and_numpy_floats_are_numbers():
    default = v.least_squares(decay, [1.0, 1.0], args=(T, Y))
    assert v.least_squares(decay, [1.0, 1.0], args=(T, Y), max_nfev=None) == default
    for number in (np.float32, np.float64):
        assert v.least_squares(decay, [number(1.0), number(1.0)], args=(T, Y)) == default
    # residuals of NumPy floats too
    assert v.least_squares(lambda p: np.array(decay(p, T, Y), dtype=np.float64), [1.0, 1.0])["x"] == default["x"]
    with pytest.raises(TypeError, match="x0 elements must be numbers"):
        v.least_squares(decay, [1.0, "1.0"], args=(T, Y))


def test_a_residual_not_finite_at_the_start_names_its_index_and_the_point():
    with pytest.raises(ValueError) as caught:
        v.least_squares(lambda p: [p[0], p[1], math.log(p[1] - 2.0) if p[1] > 2.0 else math.nan], [1.5, 0.25])
    assert str(caught.value) == ("least_squares: residual element 2 is not finite (nan) at the initial point "
                                 "x = [1.5, 0.25]")


# ---- exact fits: the record-time result is the block's forward ----

FALLBACK = "the tape-free solve's result"
DECAY_T = [0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0]


def exact_fit_problem(form, rng):
    """(the inputs' values, their handles, the residual function, x0, the data's cells) of a fit the model reproduces exactly:
    p0 exp(-p1 t) + p2 on data made from random parameters (residuals a list of idoubles, or one ArrayNG from
    np.exp), or a exp(b t) on data exp(a) exp(sin(a) t) computed on the recording from an input a."""
    if form == "from_an_input":
        a = v.idouble(rng.uniform(-1.5, 1.5))
        handles = [a.mark_as_input()]
        ys = [v.math.exp(a) * v.math.exp(v.math.sin(a) * t) for t in DECAY_T]
        return [a.value()], handles, (lambda q: [q[0] * v.math.exp(q[1] * t) - y for t, y in zip(DECAY_T, ys)]), \
            [1.0, 0.0], ys
    p = [rng.uniform(0.5, 5.0), rng.uniform(0.1, 2.0), rng.uniform(-1.0, 1.0)]
    data = [p[0] * math.exp(-p[1] * t) + p[2] for t in DECAY_T]
    if form == "list":
        ys = [v.idouble(y) for y in data]
        handles = [y.mark_as_input() for y in ys]
        fun = lambda q: [q[0] * v.math.exp(-q[1] * t) + q[2] - y for t, y in zip(DECAY_T, ys)]
    else:
        ys = v.ArrayNG(data)
        handles = ys.mark_as_input()
        ts = v.ArrayNG(DECAY_T)
        fun = lambda q: q[0] * np.exp(-q[1] * ts) + q[2] - ys
    return data, handles, fun, [1.0, 1.0, 0.0], ys


def record_exact_fit(form, rng):
    """A recording of an exact fit; the tape, the result, the data, the data's handles, and the handles of x, of
    fun and (for data computed on the recording) of the data."""
    f = v.Functions()
    f.start_recording()
    data, handles, fun, x0, ys = exact_fit_problem(form, rng)
    res = v.least_squares(fun, x0)
    x_outs = [b.mark_as_output() for b in res["x"]]
    fun_outs = [r.mark_as_output() for r in res["fun"]]
    data_outs = [y.mark_as_output() for y in ys] if form == "from_an_input" else []
    f.stop_recording()
    return f, res, data, handles, x_outs, fun_outs, data_outs, ys


def replay_exact_fit(f, data, handles):
    ws = f.create_workspace("scalar")
    for h, y in zip(handles, data):
        ws.set_val(h, y)
    ws.forward()
    [state] = f.block_states(ws).values()
    return ws, state


FORM_SEEDS = {"list": 142, "array": 143, "from_an_input": 144}
@pytest.mark.parametrize("form", ["list", "array", "from_an_input"])
def test_an_exact_fits_record_time_result_is_the_replay_at_its_inputs_to_the_bit(form):
    """At a fit the model reproduces the residuals are rounding while their terms are not, and the recording's exp
    (the C library's) and the replay's (the engine's) may differ in a term's last bit: the record-time result is
    still the block's own forward, with no fallback, so a replay at the recording's inputs gives its x, fun and
    status to the bit."""
    rng = np.random.default_rng(FORM_SEEDS[form])
    for trial in range(30):
        f, res, data, handles, x_outs, fun_outs, _, _ = record_exact_fit(form, rng)
        assert FALLBACK not in res["message"], (trial, res["message"])
        assert res["success"], (trial, res["message"])
        ws, state = replay_exact_fit(f, data, handles)
        assert [ws.val(o) for o in x_outs] == [b.value() for b in res["x"]], trial
        assert [ws.val(o) for o in fun_outs] == [r.value() for r in res["fun"]], trial
        assert list(state["status_per_lane"]) == [float(res["status"])], trial
        assert ws.errors() == []


def test_an_exact_fit_to_data_computed_from_an_input_is_the_blocks_forward():
    """Data exp(a) exp(sin(a) t) computed on the recording from an input a, fitted exactly by p0 exp(p1 t): the
    record-time result is the block's forward, never the fallback; a replay at a that computes the data to the
    same bits gives its x, fun and status to the bit, and one whose data differ in their last bits a good fit within
    rounding of it."""
    rng = np.random.default_rng(FORM_SEEDS["from_an_input"])
    for trial in range(30):
        f, res, data, handles, x_outs, fun_outs, data_outs, ys = record_exact_fit("from_an_input", rng)
        assert FALLBACK not in res["message"], (trial, res["message"])
        assert res["success"], (trial, res["message"])
        ws, state = replay_exact_fit(f, data, handles)
        x = [b.value() for b in res["x"]]
        if [ws.val(o) for o in data_outs] == [y.value() for y in ys]:
            assert [ws.val(o) for o in x_outs] == x, trial
            assert [ws.val(o) for o in fun_outs] == [r.value() for r in res["fun"]], trial
            assert list(state["status_per_lane"]) == [float(res["status"])], trial
        else:
            assert [ws.val(o) for o in x_outs] == pytest.approx(x, rel=1e-14), trial
            assert state["status_per_lane"][0] > 0 and ws.errors() == [], trial


def test_a_body_that_reads_a_value_no_address_holds_takes_the_tape_free_result_and_says_why():
    """The recording pass reads a value made inside an earlier root_scalar's body (its objective kept it) and then
    lets it go: no address holds it, and the record-time forward keeps what blocks hand out, not what their bodies
    compute on the way, so the block's forward reads NaN there, the record-time result stays the tape-free solve's
    and the message names the residual and the two values. (A value the recording computed from its inputs is
    computed again by the record-time forward, as a replay computes it, whether or not an address still holds it;
    an earlier root_scalar root or least_squares x keeps what that block's record-time forward gave, the replay's;
    an external_function's output the value it was marked with.)"""
    f = v.Functions()
    f.start_recording()
    a = v.idouble(9.0)
    a.mark_as_input()
    held = []

    def objective(r):
        if v.is_recording():
            held.append(r / 2.0)  # made inside the block
        return r * r - a

    v.root_scalar(objective, x0=1.0, xtol=1e-14)

    def fun(q):
        if not v.is_recording():
            return [q[0] - 3.0, q[0] - 6.0]
        r = [q[0] - held[0], q[0] - 2.0 * held[0]]
        held.clear()  # the value dies, and its address with it, before the block's forward runs
        return r

    res = v.least_squares(fun, [0.0])
    f.stop_recording()
    assert res["x"][0].value() == pytest.approx(4.5)
    assert res["success"] and ("(the tape-free solve's result: the block's body, replayed at the recording's "
                               "point, gives residual 0 = nan where the recording computed ") in res["message"]
    assert "a value the block reads from before it differs from what the recording read there" in res["message"]

    # A root_scalar root, let go in the same way: its block's record-time forward, no fallback, the replay's x.
    f.start_recording()
    a = v.idouble(9.0)
    arg = a.mark_as_input()
    held = [v.root_scalar(lambda r: r * r - a, x0=1.0, xtol=1e-14)]
    res = v.least_squares(fun, [0.0])
    out = res["x"][0].mark_as_output()
    f.stop_recording()
    assert res["success"] and "the tape-free solve's result" not in res["message"], res["message"]
    ws = f.create_workspace("scalar")
    ws.set_val(arg, 9.0)
    ws.forward()
    assert ws.val(out) == res["x"][0].value() == pytest.approx(4.5)

    # An earlier fit's x, let go in the same way: its block's record-time forward, no fallback, the replay's x.
    f.start_recording()
    a = v.idouble(3.0)
    arg = a.mark_as_input()
    first = v.least_squares(lambda q: [q[0] - a], [0.0])
    held = [first["x"][0]]
    del first
    res = v.least_squares(fun, [0.0])
    out = res["x"][0].mark_as_output()
    f.stop_recording()
    assert res["success"] and "the tape-free solve's result" not in res["message"], res["message"]
    ws = f.create_workspace("scalar")
    ws.set_val(arg, 3.0)
    ws.forward()
    assert ws.val(out) == res["x"][0].value() == pytest.approx(4.5)

    # A value computed from an input, let go in the same way: computed again, no fallback.
    f.start_recording()
    held = [v.idouble(1.5)]
    held[0].mark_as_input()
    held[0] = held[0] * 2.0
    res = v.least_squares(fun, [0.0])
    f.stop_recording()
    assert res["x"][0].value() == pytest.approx(4.5)
    assert res["success"] and "the tape-free solve's result" not in res["message"], res["message"]


# ---- a root of 0 whose argument holds a parameter ----

ROOT_T = [0.0, 0.5, 1.0, 2.0, 4.0]
INFINITE_SLOPE = "an infinite slope met by a zero factor"


@pytest.mark.parametrize("model, written_apart", [
    pytest.param(lambda k, t: v.math.sqrt(k * t), lambda k, t: v.math.sqrt(k) * math.sqrt(t), id="sqrt"),
    pytest.param(lambda k, t: (k * t) ** 0.5, lambda k, t: k ** 0.5 * t ** 0.5, id="power_0.5"),
    pytest.param(lambda k, t: 1.0 - v.math.exp(-(k * t) ** 0.7),
                 lambda k, t: 1.0 - v.math.exp(-(k ** 0.7) * t ** 0.7), id="stretched_exp_0.7"),
])
def test_a_root_of_a_parameter_times_a_zero_datum_is_named_and_written_apart_reads_good(model, written_apart):
    """d sqrt(k t)/dk at t = 0 is the root's infinite slope times t = 0: NaN on the tape, in any reverse-mode tool.
    The record-time message and the replay's errors() row name that cause and how to write the model; written with
    the datum's power apart from the parameter's, the same fit reads good at record time and at replay."""
    data = [float(model(1.7, t)) for t in ROOT_T]

    def record(m):
        f = v.Functions()
        f.start_recording()
        ys = [v.idouble(y) for y in data]
        handles = [y.mark_as_input() for y in ys]
        res = v.least_squares(lambda q: [m(q[0], t) - y for t, y in zip(ROOT_T, ys)], [1.0])
        res["x"][0].mark_as_output()
        f.stop_recording()
        ws = f.create_workspace("scalar")
        for h, y in zip(handles, data):
            ws.set_val(h, y)
        ws.forward()
        return res, ws.errors()

    res, errors = record(model)
    assert (res["status"], res["success"]) == (-2, False)
    assert res["message"].startswith("A Jacobian entry is not finite at the solution, so the fit has no derivative "
                                     "there: the Jacobian entry (residual 0, parameter 0) is not finite")
    assert INFINITE_SLOPE in res["message"] and "sqrt(k) * sqrt(t)" in res["message"]
    [(block, _, text, failed, _)] = errors
    assert (block, failed) == ("lm", True)
    assert text.startswith("compute block failed: least_squares: a residual or Jacobian entry is not finite")
    assert INFINITE_SLOPE in text and "sqrt(k) * sqrt(t)" in text
    res, errors = record(written_apart)
    assert res["success"] and errors == [], res["message"]
    assert res["x"][0].value() == pytest.approx(1.7, rel=1e-9)


def test_a_solve_whose_difference_jacobian_overflows_never_reads_converged():
    """p in units of 1e-310 (subnormal) times 1e310: the residuals are finite, every difference of the Jacobian
    overflows. The result reads -2 with a text naming the entry, never a tolerance met at the start."""
    res = v.least_squares(lambda p: [(p[0] * 1e300) * 1e10 * t - y for t, y in zip([1.0, 2.0, 3.0], [1.0, 2.1, 2.9])],
                          [1e-310])
    assert (res["status"], res["success"]) == (-2, False)
    assert res["message"].startswith("A Jacobian entry is not finite at the solution"), res["message"]
    assert "overflow" in res["message"]


# ---- many fits in one recording ----

def record_many_fits(seed, fits=16):
    """One recording of many fits: data from inputs marked before the first fit and between fits, inputs let go
    between blocks, data computed from earlier fits' x (the last one's and one long before), values let go after a
    later block read them; the list and the vectorised forms. Returns the tape, the inputs' handles and values,
    and per fit the handles of x, its record-time x and status."""
    rng = np.random.default_rng(seed)
    f = v.Functions()
    f.start_recording()
    early = [v.idouble(rng.uniform(0.5, 2.0)) for _ in range(2)]
    handles = [e.mark_as_input() for e in early]
    values = [e.value() for e in early]
    results, outs, messages = [], [], []
    t = [0.0, 0.3, 0.7, 1.2, 2.0, 3.0]
    for k in range(fits):
        a = v.idouble(rng.uniform(0.5, 2.0))
        handles.append(a.mark_as_input())
        values.append(a.value())
        if k % 3 == 0:
            base = early[0] * a                            # an input marked before the first fit
        elif k % 3 == 1:
            base = results[-1][0] + 0.1 * a                # the last fit's x
        else:
            base = results[k // 2][1] * a                  # a fit long before
        ys = [base * v.math.exp(-(0.3 + 0.01 * k) * tk) + early[1] for tk in t]
        del a, base                                        # the input and what it fed are let go
        if k % 4 == 3:
            # the body reads a value computed from the last fit's x and an input let go at once, and lets go of
            # it before the block's forward runs: computed again there, as a replay computes it
            c = v.idouble(rng.uniform(0.5, 2.0))
            handles.append(c.mark_as_input())
            values.append(c.value())
            hold = [results[-1][0] * c]
            del c

            def fun(q):
                r = [q[0] * v.math.exp(-q[1] * tk) + q[2] - (y + hold[0]) for tk, y in zip(t, ys)]
                if v.is_recording():
                    hold.clear()
                return r

            res = v.least_squares(fun, [1.0, 0.5, 0.0])
        elif k % 2:  # the list form and the vectorised one
            res = v.least_squares(lambda q: [q[0] * v.math.exp(-q[1] * tk) + q[2] - y for tk, y in zip(t, ys)],
                                  [1.0, 0.5, 0.0])
        else:
            ts, ya = v.ArrayNG(t), v.ArrayNG(ys)
            res = v.least_squares(lambda q: q[0] * np.exp(-q[1] * ts) + q[2] - ya, [1.0, 0.5, 0.0])
            del ts, ya
        del ys
        messages.append(res["message"])
        results.append(res["x"])
        outs.append(([b.mark_as_output() for b in res["x"]], [b.value() for b in res["x"]], res["status"]))
    f.stop_recording()
    assert not [m for m in messages if FALLBACK in m], messages
    return f, handles, values, outs


def assert_fits_replay_at_the_inputs(f, handles, values, outs):
    ws = f.create_workspace("scalar")
    for h, q in zip(handles, values):
        ws.set_val(h, q)
    ws.forward()
    for k, (handles_x, x, status) in enumerate(outs):
        assert [ws.val(o) for o in handles_x] == x, k
    statuses = [s["status_per_lane"][0] for s in f.block_states(ws).values() if "status_per_lane" in s]
    assert statuses == [float(status) for _, _, status in outs]
    assert ws.errors() == []


def test_many_fits_in_one_recording_are_each_the_replay_at_the_recordings_inputs():
    """Each fit's record time is the replay at the recording's inputs to the bit, for early and late blocks alike."""
    assert_fits_replay_at_the_inputs(*record_many_fits(145))


def test_many_fits_on_threads_at_once_are_each_the_replay_at_their_recordings_inputs():
    import threading
    recorded, failures = {}, []

    def run(seed):
        try:
            recorded[seed] = record_many_fits(seed, fits=12)
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    threads = [threading.Thread(target=run, args=(seed,)) for seed in (1451, 1452, 1453)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not failures, failures
    for seed in (1451, 1452, 1453):
        assert_fits_replay_at_the_inputs(*recorded[seed])


def test_fits_before_and_after_fits_nested_in_solvers_are_the_replay_at_the_inputs():
    """Fits recorded before and after a fit nested in a root_scalar objective and one nested in another fit's
    residuals read, at record time, what a replay at the recording's inputs gives, to the bit."""
    f = v.Functions()
    f.start_recording()
    a, b = v.idouble(1.3), v.idouble(0.4)
    handles = [a.mark_as_input(), b.mark_as_input()]
    t = [0.0, 0.5, 1.0, 2.0, 3.0]
    outs = []

    def fit(ys, x0=(1.0, 0.5)):
        res = v.least_squares(lambda q: [q[0] * v.math.exp(-q[1] * tk) - y for tk, y in zip(t, ys)], list(x0))
        assert FALLBACK not in res["message"], res["message"]
        return res

    first = fit([a * v.math.exp(-b * tk) for tk in t])
    outs.append(first)
    # a root whose objective holds a fit: r such that the fit to data scaled by r has p0 = 2
    root = v.root_scalar(lambda r: fit([r * first["x"][0] * v.math.exp(-b * tk) for tk in t])["x"][0] - 2.0,
                         x0=1.0, xtol=1e-13)
    outs.append(fit([root * v.math.exp(-first["x"][1] * tk) for tk in t]))
    # a fit whose residuals hold a fit
    inner = lambda p: fit([p * v.math.exp(-b * tk) for tk in t])["x"][0]
    nested = v.least_squares(lambda q: [inner(q[0]) - 1.5 * a, q[0] * 0.0 + q[0] - 1.5 * a], [1.0])
    outs.append(nested)
    outs.append(fit([nested["x"][0] * outs[-2]["x"][0] * v.math.exp(-b * tk) for tk in t]))
    x_outs = [[p.mark_as_output() for p in res["x"]] for res in outs]
    f.stop_recording()
    ws = f.create_workspace("scalar")
    ws.set_val(handles[0], 1.3)
    ws.set_val(handles[1], 0.4)
    ws.forward()
    for k, (res, xo) in enumerate(zip(outs, x_outs)):
        assert [ws.val(o) for o in xo] == [p.value() for p in res["x"]], k


# Inputs whose exp the recording pass (the C library) and a replay (the engine) round differently, and whose
# two values give different sums with 1e6: a residual q + B - (exp(u) + B) then differs between the recording
# pass and the replay by a unit of B's last place, far more than the fit's own terms (q, about exp(u)) round.
EXP_LAST_BIT = [9.412657811830307, 8.005621493575159, 9.180318131597328, 9.31490337192614, 8.142710035606505,
                9.28535531788938, 8.110799391473138, 8.629556980211238, 8.844992654787982, 9.556029562649002]


@pytest.mark.parametrize("baseline", [1e6, -1e6, 2.0 ** 20])
def test_a_baseline_that_no_unknown_carries_takes_no_fallback(baseline):
    """The record-time comparison counts the size of what each residual is computed from: the baseline's last
    place, where the data's last bit of exp moves it, is rounding, never a lost value; x is the replay's."""
    rng = np.random.default_rng(1455)
    for draw in range(5):
        us = [float(u) for u in rng.choice(EXP_LAST_BIT, 4, replace=False)]
        f = v.Functions()
        f.start_recording()
        cells = [v.idouble(u) for u in us]
        handles = [c.mark_as_input() for c in cells]
        ys = [v.math.exp(c) for c in cells]
        res = v.least_squares(lambda q: [q[k] + baseline - (ys[k] + baseline) for k in range(4)], [1.0] * 4)
        outs = [p.mark_as_output() for p in res["x"]]
        f.stop_recording()
        assert FALLBACK not in res["message"], (draw, res["message"])
        ws = f.create_workspace("scalar")
        for h, u in zip(handles, us):
            ws.set_val(h, u)
        ws.forward()
        assert [ws.val(o) for o in outs] == [p.value() for p in res["x"]], draw
        assert list(f.block_states(ws).values())[0]["status_per_lane"][0] == float(res["status"]), draw


@pytest.mark.parametrize("let_go", [False, True])
def test_a_root_scalar_root_and_a_fit_to_data_computed_from_it_are_the_replay_at_the_inputs(let_go):
    """root_scalar while recording hands out its Newton block's own forward at the recording's inputs (the first
    replay), as least_squares does: the root, and a fit to data computed from it, are a replay's to the bit, whether
    or not the root is held when the fit is made. (The solve on plain numbers steps by difference quotients, and its
    root can differ from the block's in its last bits.)"""
    rng = np.random.default_rng(1456)
    t = [0.0, 0.5, 1.0, 2.0, 3.0]
    for trial in range(12):
        av, bv = rng.uniform(0.5, 3.0), rng.uniform(0.2, 1.0)
        f = v.Functions()
        f.start_recording()
        a, b = v.idouble(av), v.idouble(bv)
        handles = [a.mark_as_input(), b.mark_as_input()]
        root = v.root_scalar(lambda r: v.math.exp(b * r) + r - 3.0 * a, x0=0.0, xtol=1e-12)
        root_out, root_value = root.mark_as_output(), root.value()
        ys = [root * v.math.exp(-b * tk) for tk in t]
        if let_go:
            del root
        res = v.least_squares(lambda q: [q[0] * v.math.exp(-q[1] * tk) - y for tk, y in zip(t, ys)], [1.0, 0.5])
        x_outs = [p.mark_as_output() for p in res["x"]]
        f.stop_recording()
        assert FALLBACK not in res["message"], (trial, res["message"])
        ws = f.create_workspace("scalar")
        ws.set_val(handles[0], av)
        ws.set_val(handles[1], bv)
        ws.forward()
        assert ws.val(root_out) == root_value, trial
        assert [ws.val(o) for o in x_outs] == [p.value() for p in res["x"]], trial
        assert ws.errors() == [], trial


def test_fits_to_data_an_external_function_writes_between_them_are_the_replay_at_the_inputs():
    """Before each fit an external function's output (a value no replay of the recording's plain records computes,
    read where the client holds it) is set into one element of an ArrayNG made before the first fit, at the same
    address every time: each record-time result is the replay's at the recording's inputs."""
    rng = np.random.default_rng(1503)
    t = [0.0, 0.4, 0.9, 1.5, 2.2, 3.0]
    f = v.Functions()
    f.start_recording()
    buf = v.ArrayNG(np.zeros(4))
    handles, values, outs, messages = [], [], [], []
    for k in range(30):
        a = v.idouble(rng.uniform(0.5, 2.0))
        handles.append(a.mark_as_input())
        values.append(a.value())
        buf[1] = v.external_function([a], lambda xs: [2.0 * xs[0] + 0.5], lambda xs: [[2.0]])[0]
        ys = [buf[1] * v.math.exp(-0.4 * tk) for tk in t]
        res = v.least_squares(lambda q: [q[0] * v.math.exp(-q[1] * tk) - y for tk, y in zip(t, ys)], [1.0, 0.3])
        messages.append(res["message"])
        outs.append(([b.mark_as_output() for b in res["x"]], [b.value() for b in res["x"]], res["status"]))
    f.stop_recording()
    assert not [m for m in messages if FALLBACK in m], messages
    assert_fits_replay_at_the_inputs(f, handles, values, outs)


@pytest.mark.parametrize("failure", ["out_of_evaluations", "singular"])
def test_fits_after_a_failed_fit_read_not_reached_at_record_time_as_a_replay_reads_them(failure):
    """A replay at the recording's inputs ends at a failed fit: record time, the first replay, reads every later fit
    not reached (success False, the text naming the failed block) and every fit before it as it was."""
    t = [0.0, 0.5, 1.0, 1.5, 2.0, 2.5]
    f = v.Functions()
    f.start_recording()
    inputs = [v.idouble(q) for q in (2.0, 3.0, 1.5)]
    handles = [q.mark_as_input() for q in inputs]
    data = [[q * v.math.exp(-0.7 * tk) for tk in t] for q in inputs]

    def fit(ys, **kw):
        return v.least_squares(lambda p: [p[0] * v.math.exp(-p[1] * tk) - y for tk, y in zip(t, ys)], [1.0, 0.1], **kw)

    before = fit(data[0])
    if failure == "out_of_evaluations":
        failed = fit(data[1], max_nfev=3)
    else:  # a parameter that moves no residual
        failed = v.least_squares(lambda p: [p[0] * v.math.exp(-0.7 * tk) + 0.0 * p[1] - y for tk, y in zip(t, data[1])],
                                 [1.0, 0.1])
    after = fit(data[2])
    outs = [x.mark_as_output() for res in (before, failed, after) for x in res["x"]]
    f.stop_recording()
    assert before["success"] and not failed["success"]
    assert not after["success"] and "not reached by a replay at the recording's inputs" in after["message"]
    assert "block 2 of this recording" in after["message"], after["message"]
    ws = f.create_workspace("scalar")
    for h, q in zip(handles, (2.0, 3.0, 1.5)):
        ws.set_val(h, q)
    ws.forward()
    assert [ws.val(o) for o in outs[:2]] == [x.value() for x in before["x"]]
    assert ws.is_any_error(0) and [row[0] for row in ws.errors()] == ["lm"]
    statuses = [s["status_per_lane"][0] for s in f.block_states(ws).values()]
    assert statuses[0] == before["status"] and statuses[1] == failed["status"] and math.isnan(statuses[2])


@pytest.mark.parametrize("passed, warned", [("marked_data_as_numpy", True), ("marked_arrayng", False),
                                            ("unmarked_numpy", False)])
def test_data_marked_as_inputs_but_passed_as_numpy_warns_that_they_never_reach_the_fit(passed, warned):
    """The README's fit with y marked as inputs in an ArrayNG while fun receives the NumPy array y_data: the tape holds
    y_data's numbers as constants, every d b / d y is 0, and least_squares says so (UserWarning naming args[1]); the
    marked ArrayNG itself, or a NumPy array of data no input holds, warns nothing. As an error, it records nothing."""
    import warnings
    t = v.ArrayNG(np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0]))
    y_data = np.array([5.1, 3.0, 1.9, 1.1, 0.72, 0.41])

    def residuals(b, t, y):
        return b[0] * np.exp(-b[1] * t) - y

    f = v.Functions()
    f.start_recording()
    y = v.ArrayNG(y_data)
    y.mark_as_input()
    data = {"marked_data_as_numpy": y_data, "marked_arrayng": y, "unmarked_numpy": y_data * 1.5}[passed]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = v.least_squares(residuals, [1.0, 1.0], args=(t, data))
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert bool([m for m in texts if "args[1] is a NumPy array holding the values of inputs marked" in m]) == warned
    if warned:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning):
                v.least_squares(residuals, [1.0, 1.0], args=(t, data))
    [b.mark_as_output() for b in res["x"]]
    f.stop_recording()
    assert len(f.find_blocks("lm")) == 1
