"""A block nested in a least_squares residual function or a root_scalar objective that fails at the point the
enclosing block hands out fails the enclosing lane, and every door reads that one verdict: the record-time dict
(success, status, a message naming the nested block) or root_scalar's warning, one ConvergenceWarning, the
enclosing block's status per lane, is_any_error and errors() of a replay at the recording's inputs (which reads the
record-time values to the bit). A nested block that fails only at points the enclosing solve does not hand out
fails nothing. The cases: roots with too few iterations inside a fit (a mean of square roots, an implied-volatility
smile), a singular fit inside a fit, Colebrook roots at root_scalar's defaults inside a fit, a singular fit inside a
root."""

import math
import warnings

import pytest

import _vexa_ng as v


def mean_of_roots(maxiter):
    """p fitted to the mean of sqrt(y_k), each square root found by root_scalar from 1.0 (the mean is 3)."""
    data = [4.0, 9.0, 16.0]

    def model(ys):
        def residuals(p):
            roots = [v.root_scalar(lambda s, y=y: s * s - y, x0=1.0, maxiter=maxiter) for y in ys]
            return [p[0] - (roots[0] + roots[1] + roots[2]) / 3.0]

        return v.least_squares(residuals, [1.0])

    return data, model


def normal_cdf(x):
    return v.math.cdf_normal(x) if isinstance(x, v.idouble) else 0.5 * math.erfc(-x / math.sqrt(2.0))


def call_price(sigma, strike, forward=100.0, tau=1.0):
    sd = sigma * math.sqrt(tau)
    d1 = (v.math.log(forward / strike) + 0.5 * sd * sd) / sd
    return forward * normal_cdf(d1) - strike * normal_cdf(d1 - sd)


STRIKES = [80.0, 90.0, 100.0, 110.0, 120.0]


def smile(maxiter):
    """A parabola in log-moneyness fitted to implied volatilities, each found by root_scalar from 0.5."""

    def vol(strike):
        m = math.log(strike / 100.0)
        return 0.2 - 0.1 * m + 0.4 * m * m

    data = [float(call_price(vol(k), k)) for k in STRIKES]

    def model(quotes):
        def residuals(p):
            out = []
            for strike, quote in zip(STRIKES, quotes):
                iv = v.root_scalar(lambda s, k=strike, q=quote: call_price(s, k) - q, x0=0.5, maxiter=maxiter,
                                   xtol=1e-12)
                m = math.log(strike / 100.0)
                out.append(p[0] + p[1] * m + p[2] * m * m - iv)
            return out

        return v.least_squares(residuals, [0.3, 0.0, 0.0])

    return data, model


T = [0.4 * k for k in range(8)]


def two_stage_decay(inner_moves_all):
    """A decay a exp(-k t) fitted to data, k from an inner fit k^2 = rate^2 whose second parameter moves no
    residual when inner_moves_all is False (the inner fit is singular at every point)."""
    data = [2.0 * math.exp(-0.7 * t) * (1.0 + 0.02 * math.sin(3.1 * i)) for i, t in enumerate(T)]

    def model(ys):
        def residuals(p):
            def inner(q):
                extra = q[1] if inner_moves_all else 0.0 * q[1]
                return [q[0] * q[0] - p[1] * p[1] + extra, q[0] + 2.0 * extra - p[1]]

            k = v.least_squares(inner, [0.5, 0.0])["x"][0]
            return [p[0] * v.math.exp(-k * t) - y for t, y in zip(T, ys)]

        return v.least_squares(residuals, [1.0, 0.5])

    return data, model


RE = [1e5, 3e5, 1e6, 3e6, 1e7]


def colebrook(seed):
    """The relative roughness of a pipe fitted to friction factors, each from the Colebrook equation in
    x = 1 / sqrt(f) solved by root_scalar from 7.0 at its defaults (roots 7.4 to 10.2)."""
    rough = 1e-5 * (1.0 + 0.3 * seed)

    def friction(re, r):
        x = 7.0
        for _ in range(200):
            x = -2.0 * math.log10(r / 3.7 + 2.51 * x / re)
        return 1.0 / (x * x)

    data = [friction(re, rough) * (1.0 + 0.01 * math.sin(1.3 * i + seed)) for i, re in enumerate(RE)]

    def model(fs):
        def residuals(p):
            out = []
            for re, fk in zip(RE, fs):
                x = v.root_scalar(lambda x, re=re: x + 2.0 * v.math.log10(p[0] * 1e-5 / 3.7 + 2.51 * x / re), x0=7.0)
                out.append((1.0 / (x * x) - fk) * 100.0)
            return out

        return v.least_squares(residuals, [1.0])

    return data, model


S = [0.5, 1.0, 2.0, 4.0, 8.0, 16.0]


def root_around_a_singular_fit():
    """b with Vmax_fit(b) = 1.5, Vmax fitted to Michaelis-Menten data b S / (0.8 + S) (noise 0.2) by a fit whose
    third parameter moves no residual: the inner fit is singular at every b."""
    noise = [0.2 * math.sin(2.3 * i + 0.4) for i in range(len(S))]
    data = [1.5]

    def model(target):
        def amplitude(b):
            ys = [b * s / (0.8 + s) + e for s, e in zip(S, noise)]
            fit = v.least_squares(lambda q: [q[0] * s / (q[1] + s) + 0.0 * q[2] - y for s, y in zip(S, ys)],
                                  [1.0, 1.0, 0.0])
            return fit["x"][0] - target[0]

        return v.root_scalar(amplitude, x0=1.0, xtol=1e-10)

    return data, model


CASES = {
    "roots_maxiter_2_in_a_fit": (lambda: mean_of_roots(2), True),
    "roots_converged_in_a_fit": (lambda: mean_of_roots(100), False),
    "smile_maxiter_3": (lambda: smile(3), True),
    "singular_fit_in_a_fit": (lambda: two_stage_decay(False), True),
    "fit_in_a_fit": (lambda: two_stage_decay(True), False),
    "singular_fit_in_a_root": (root_around_a_singular_fit, True),
}
CASES.update({f"colebrook_defaults_{seed}": ((lambda s=seed: colebrook(s)), None) for seed in range(6)})


def record(make):
    data, model = make()
    f = v.Functions()
    f.start_recording()
    cells = [v.idouble(d) for d in data]
    args = [c.mark_as_input() for c in cells]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = model(cells)
    outs = [x.mark_as_output() for x in result["x"]] if isinstance(result, dict) else [result.mark_as_output()]
    f.stop_recording()
    warned = [w for w in caught if issubclass(w.category, v.ConvergenceWarning)]
    return f, args, data, outs, result, warned


@pytest.mark.parametrize("name", list(CASES))
def test_a_nested_failure_at_the_solution_is_one_verdict_on_every_door(name):
    make, expected = CASES[name]
    f, args, data, outs, result, warned = record(make)
    fit = isinstance(result, dict)
    recorded = [x.value() for x in result["x"]] if fit else [result.value()]
    record_failed = not result["success"] if fit else bool(warned)
    if expected is not None:
        assert record_failed == expected, result["message"] if fit else warned

    for kind in ("scalar", "avx2"):
        ws = f.create_workspace(kind)
        lanes = ws.lanes
        for a, d in zip(args, data):
            ws.set_val(a, d)
        ws.forward()
        for o, x in zip(outs, recorded):
            assert ws.val(o) == ([x] * lanes if lanes > 1 else x)
        states = f.block_states(ws)
        top = "top/lm" if fit else "top/newton"
        for lane in range(lanes):
            errors = list(ws.errors(lane=lane))
            # the enclosing block's row says a nested block failed; the nested block's own row says how
            own = [e for e in errors if "block nested in" in e[2]]
            nested = [e for e in errors if "block nested in" not in e[2] and ": " in e[2]]
            assert ws.is_any_error(lane) == record_failed, (kind, lane, errors)
            assert bool(own) == bool(nested) == record_failed, (kind, lane, errors)
            if lane == 0:
                first_nested = nested[0] if nested else None
        if fit:
            assert list(states[top]["status_per_lane"]) == [float(result["status"])] * lanes
        else:
            assert list(states[top]["converged"])[:lanes] == [0.0 if record_failed else 1.0] * lanes
        if record_failed:
            assert len(warned) == 1, [str(w.message) for w in warned]
            text = result["message"] if fit else str(warned[0].message)
            assert "block nested in" in text
            if fit:
                assert result["status"] == -4
            # the message names the nested block the replay's first nested row names, and what it read
            assert f"'{first_nested[0]}', reads: " in text
            assert first_nested[2].split("compute block failed: ")[-1][:60] in text
        else:
            assert not warned and not errors, (warned, errors)
            if fit:
                assert result["status"] > 0


def test_a_nested_failure_away_from_the_fit_fails_nothing():
    """A decay a exp(-b t) fitted from b = 40 with 0 * w added to each residual, w the root of w^2 = 10 - b by
    root_scalar, which has none for b > 10: the inner solve fails at the start and converges at the fit (b near
    0.7). Outside a recording the inner root_scalar warns for itself; recorded, nothing warns, the fit succeeds
    and a replay at the recording's inputs flags nothing."""
    data = [2.0 * math.exp(-0.7 * t) * (1.0 + 0.02 * math.sin(3.1 * i)) for i, t in enumerate(T)]

    def fit(ys):
        def residuals(p):
            w = v.root_scalar(lambda w: w * w - (10.0 - p[1]), x0=1.0, xtol=1e-12)
            return [p[0] * v.math.exp(-p[1] * t) - y + 0.0 * w for t, y in zip(T, ys)]

        return v.least_squares(residuals, [1.0, 40.0])

    with pytest.warns(v.ConvergenceWarning):
        assert fit(data)["success"]
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(d) for d in data]
    args = [y.mark_as_input() for y in ys]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        res = fit(ys)
    outs = [x.mark_as_output() for x in res["x"]]
    f.stop_recording()
    assert res["success"], res["message"]
    ws = f.create_workspace("avx2")
    for a, d in zip(args, data):
        ws.set_val(a, d)
    ws.forward()
    assert not ws.is_any_error() and not list(ws.errors())
    assert [ws.val(o) for o in outs] == [[x.value()] * 4 for x in res["x"]]
    assert list(f.block_states(ws)["top/lm"]["status_per_lane"]) == [float(res["status"])] * 4


def test_three_levels_on_equal_lanes_read_the_one_lane_replay():
    """A fit whose residuals hold a root whose objective holds a fit, replayed on 4 lanes holding the same inputs:
    the outer fit solves lane by lane, and while it solves one lane the body runs on every lane at points it does
    not hand out; what the nested blocks read there flags no lane. Every lane reads what the one-lane replay
    reads, a value computed after the fit included, and so do the adjoints."""
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(2.0 * math.exp(-0.6 * t) + 0.01 * math.sin(2.1 * i + 0.4)) for i, t in enumerate(T[:5])]
    args = [y.mark_as_input() for y in ys]

    def amplitude(r):
        fit = v.least_squares(lambda q: [q[0] * v.math.exp(-r * t) - y for t, y in zip(T, ys)], [1.0], ftol=1e-12,
                              xtol=1e-12)
        return fit["x"][0]

    def residuals(p):
        r = v.root_scalar(lambda r: amplitude(r) - p[0], x0=0.5, xtol=1e-10)
        return [p[1] * v.math.exp(-r * t) - y for t, y in zip(T, ys)]

    res = v.least_squares(residuals, [1.5, 1.0])
    q = res["x"][0] * res["x"][1]
    out = q.mark_as_output()
    f.stop_recording()
    assert res["success"], res["message"]
    readings = []
    for kind in ("scalar", "avx2"):
        ws = f.create_workspace(kind)
        for a, y in zip(args, ys):
            ws.set_val(a, y.value())
        ws.forward()
        assert not ws.is_any_error() and not list(ws.errors())
        ws.set_diff(out, 1.0)
        ws.reverse()
        assert not ws.is_any_error()
        lanes = ws.lanes
        vals = ws.val(out) if lanes > 1 else [ws.val(out)]
        diffs = [ws.diff(a) if lanes > 1 else [ws.diff(a)] for a in args]
        readings.append((vals, diffs))
    (one, one_d), (four, four_d) = readings
    assert one == [q.value()] and four == one * 4
    assert four_d == [d * 4 for d in one_d]


def test_a_fits_message_quoting_a_nested_newton_text_ends_each_sentence_once():
    """A fit whose nested root_scalar ran out at the fit quotes that block's text, which ends in '.': the message
    and its warning read 'ABSOLUTE. The residuals', not 'ABSOLUTE.. The residuals'."""
    import re
    import warnings

    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in (1.0, 2.0, 3.0)]
    for y in ys:
        y.mark_as_input()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = v.least_squares(lambda p: [v.root_scalar(lambda z: z * z - p[0] * p[0], x0=3.0, maxiter=2) * t - y
                                         for t, y in zip((1.0, 2.0, 3.0), ys)], [1.5])
    f.stop_recording()
    texts = [got["message"]] + [str(w.message) for w in caught]
    assert "core Newton" in got["message"] and "The residuals there are not the model's" in got["message"], texts
    assert not any(re.search(r"(?<!\.)\.\.(?!\.)", text) for text in texts), texts
