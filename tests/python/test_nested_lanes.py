"""Three levels of nesting on a workspace of several lanes: a least_squares whose residuals hold a root_scalar whose
objective holds a least_squares. Every lane reads what the one-lane replay of its own inputs reads: its values (a
value computed after the fit included), its adjoints, whether it is flagged and its errors() rows, after the forward
and after the reverse. The fit a exp(-z t_k) to data y_k, z the root of z + c(z) - b, c = q0 the exact fit of
q0 + w q1 = z, q0 - w q1 = z^2 with w = a y_0. A new workspace holds 0 in the fit's unknowns, where w is 0 and the
inner fit is singular: no lane may read that. With one lane's y_0 at 0 its inner fit is singular at every point: that
lane is flagged and its rows stay readable after the reverse, while the other lanes read what they read without it."""
import math

import pytest

import _vexa_ng as v

T = [0.5 * k for k in range(6)]


def root_of(b):
    return -1.5 + math.sqrt(2.25 + 2.0 * b)


Y = [2.0 * math.exp(-root_of(0.8) * t) * (1.0 + 0.02 * math.sin(1.3 * k + 0.4)) for k, t in enumerate(T)]


def record(after):
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in Y]
    args = [y.mark_as_input() for y in ys]

    def residuals(p):
        w = p[0] * ys[0]

        def objective(z):
            q = v.least_squares(lambda q: [q[0] + w * q[1] - z, q[0] - w * q[1] - z * z], [0.3, 0.2],
                                ftol=1e-12, xtol=1e-12)["x"]
            return z + q[0] - p[1]

        z = v.root_scalar(objective, x0=0.5, xtol=1e-13)
        return [p[0] * v.math.exp(-z * t) - y for t, y in zip(T, ys)]

    res = v.least_squares(residuals, [1.5, 0.5], ftol=1e-12, xtol=1e-12)
    assert res["success"], res["message"]
    outs = [x.mark_as_output() for x in res["x"]]
    if after:
        outs.append((res["x"][0] * res["x"][1]).mark_as_output())
    f.stop_recording()
    return f, args, outs


@pytest.fixture(scope="module")
def tapes():
    return {after: record(after) for after in (False, True)}


def failed_rows(ws, lane):
    return [row for row in ws.errors(lane=lane) if row[3]]


def replay(tape, kind, data):
    """Forward with lane l's data data[l], the reverse with the last output seeded 1: per lane the values, the
    adjoints of the data, and the flag and failed rows after the forward and after the reverse."""
    f, args, outs = tape
    ws = f.create_workspace(kind)
    n = ws.lanes
    per_lane = (lambda x: list(x)) if n > 1 else (lambda x: [x])
    for k, a in enumerate(args):
        ws.set_val(a, [d[k] for d in data] if n > 1 else data[0][k])
    ws.forward()
    values = [per_lane(ws.val(o)) for o in outs]
    fwd = [(ws.is_any_error(l), failed_rows(ws, l)) for l in range(n)]
    ws.set_diff(outs[-1], [1.0] * n if n > 1 else 1.0)
    ws.reverse()
    rev = [(ws.is_any_error(l), failed_rows(ws, l)) for l in range(n)]
    dy = [per_lane(ws.diff(a)) for a in args]
    return [{"values": [x[l] for x in values], "dy": [d[l] for d in dy], "forward": fwd[l], "reverse": rev[l]}
            for l in range(n)]


@pytest.mark.parametrize("after, failing", [(False, None), (True, None), (False, 0), (False, 2)],
                         ids=["equal", "equal-value-after", "lane0-fails", "lane2-fails"])
def test_every_lane_reads_its_one_lane_replay(tapes, after, failing):
    kind, lanes = "avx2", 4
    data = [[0.0 if (l == failing and k == 0) else y for k, y in enumerate(Y)] for l in range(lanes)]
    many = replay(tapes[after], kind, data)
    for l in range(lanes):
        one = replay(tapes[after], "scalar", [data[l]])[0]
        assert many[l] == one, (l, many[l], one)
        fails = l == failing
        assert one["forward"][0] == fails and one["reverse"][0] == fails, (l, one)
        if fails:
            # The inner fit's row, after the reverse as after the forward.
            assert any("singular" in row[2] for row in one["forward"][1]), one
            assert all(row in one["reverse"][1] for row in one["forward"][1]), one
        else:
            assert one["dy"][0] != 0.0 and all(math.isfinite(d) for d in one["dy"]), one
            a, b = one["values"][:2]
            z = root_of(b)
            grad = sum((a * math.exp(-z * t) - y) * math.exp(-z * t) for t, y in zip(T, data[l]))
            # The root's own accuracy (its steps may stop at the inner fit's noise) bounds the fit's.
            assert abs(grad) < 1e-7, (l, grad)
            if after:
                assert one["values"][2] == a * b


def record_settled():
    """A fit of 4 points whose parameter b reaches the data only through a root around an inner fit: on some data the
    outer fit is singular, and the judgement settles that lane in its first round of probes while it takes other lanes
    on to a second (the Gauss-Newton targets); the settled lane must not be replayed at its own target, where the
    inner fit fails, as its one-lane replay never is."""
    t, c = [0.3, 0.8, 1.3, 1.8], [0.20947441010141957, 0.7490112364240201, 0.5050883126818992, 0.420568189870527]
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in SETTLED_Y]
    args = [y.mark_as_input() for y in ys]

    def residuals(p):
        inner = p[1] * c[0] + ys[0] * 0.1
        def objective(z):  # the inner fit is recorded inside the root's objective, though it reads no z
            q = v.least_squares(lambda q: [v.math.exp(q[0]) - (1.0 + inner ** 2), 0.2 * (q[0] - c[2] * ys[1])],
                                [0.4], ftol=1e-12, xtol=1e-12)["x"][0]
            return z + 0.3 * z * z - q - c[1]

        z = v.root_scalar(objective, x0=0.5, xtol=1e-12)
        return [p[0] * v.math.exp(-z * tk) - y for tk, y in zip(t, ys)]

    res = v.least_squares(residuals, [1.0, 0.5], ftol=1e-12, xtol=1e-12)
    outs = [x.mark_as_output() for x in res["x"]]
    f.stop_recording()
    return f, args, outs


SETTLED_Y = [1.1600928553589225, 0.8224314899256805, 0.5830512208543036, 0.4133459507617025]


def test_a_lane_the_judgement_settled_is_not_probed_further():
    tape = record_settled()
    data = [[y * (1.0 + 0.1 * l * math.cos(k + l)) for k, y in enumerate(SETTLED_Y)] for l in range(4)]
    many = replay(tape, "avx2", data)
    ones = [replay(tape, "scalar", [data[l]])[0] for l in range(4)]
    assert [one["forward"][0] for one in ones] == [False, False, False, True]
    for l in range(4):
        assert many[l] == ones[l], (l, many[l], ones[l])
