"""A least_squares whose residuals hold another solver: the reverse's extra sweeps of the fit's body (its curvature
check, on lanes with residuals left) re-run the inner solver at other points, and must leave it as the forward left
it. The fit a exp(-c t) to data y, with c = log(1 + b^2) found by an inner least_squares or a root_scalar, gives the
same d a / d y and d b / d y as the same fit with c written out, on noisy lanes and an exact one; errors() stays
empty, and the blocks' rows after the reverse are those before it."""
import math

import pytest

import _vexa_ng as v

T = [0.5 * k for k in range(8)]
A, B = 2.0, 0.8


def datum(lane, k):
    """Up to 3 % of noise on lanes 0-2, lane 3 exact."""
    exact = A * math.exp(-math.log(1.0 + B * B) * T[k])
    return exact if lane == 3 else exact * (1.0 + 0.03 * math.sin(1.7 * k + 2.3 * lane))


def c_of(b, inner):
    if inner == "least_squares":
        return v.least_squares(lambda q: [v.math.exp(q[0]) - (1.0 + b * b)], [0.5], ftol=1e-14, xtol=1e-14)["x"][0]
    if inner == "root_scalar":
        return v.root_scalar(lambda c: v.math.exp(c) - (1.0 + b * b), x0=0.5, xtol=1e-14)
    return v.math.log(1.0 + b * b)


def record(inner):
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(datum(0, k)) for k in range(len(T))]
    args = [y.mark_as_input() for y in ys]

    def residuals(p):
        c = c_of(p[1], inner)
        return [p[0] * v.math.exp(-c * t) - y for t, y in zip(T, ys)]

    res = v.least_squares(residuals, [1.0, 0.5], ftol=1e-12, xtol=1e-12)
    outs = [x.mark_as_output() for x in res["x"]]
    f.stop_recording()
    return f, args, outs


def lanes_of(x, n):
    return list(x) if n > 1 else [x]


def rows(f, ws):
    return {name: {k: list(r) for k, r in state.items()} for name, state in f.block_states(ws).items()}


def replay(tape, kind, seed):
    """Forward at every lane's data, the reverse with x[seed] seeded 1: x, d x[seed] / d y, errors, rows."""
    f, args, outs = tape
    ws = f.create_workspace(kind)
    n = ws.lanes
    for k, a in enumerate(args):
        ws.set_val(a, [datum(l, k) for l in range(n)] if n > 1 else datum(0, k))
    ws.forward()
    errors = list(ws.errors())
    x = [lanes_of(ws.val(o), n) for o in outs]
    before = rows(f, ws)
    ws.set_diff(outs[seed], [1.0] * n if n > 1 else 1.0)
    ws.reverse()
    errors += list(ws.errors())
    dy = [lanes_of(ws.diff(a), n) for a in args]
    return x, dy, errors, before, rows(f, ws)


@pytest.fixture(scope="module")
def tapes():
    return {inner: record(inner) for inner in ("least_squares", "root_scalar", "written_out")}


@pytest.mark.parametrize("kind", ["scalar", "avx2"])
@pytest.mark.parametrize("inner", ["least_squares", "root_scalar"])
def test_a_fit_holding_a_solver_has_the_adjoints_of_the_fit_written_out(tapes, inner, kind):
    for seed in (0, 1):
        x, dy, errors, before, after = replay(tapes[inner], kind, seed)
        x0, dy0, errors0, _, _ = replay(tapes["written_out"], kind, seed)
        assert errors == [] and errors0 == [], (errors, errors0)
        assert before == after, "the blocks' rows after the reverse"
        for l in range(len(x[0])):
            assert [xi[l] for xi in x] == pytest.approx([xi[l] for xi in x0], rel=1e-8), l
            want = [d[l] for d in dy0]
            scale = max(map(abs, want))
            assert scale > 0.0
            got = [d[l] for d in dy]
            assert max(abs(g - w) for g, w in zip(got, want)) <= 1e-6 * scale, (inner, kind, seed, l, got, want)
