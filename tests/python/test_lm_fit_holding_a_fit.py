"""A least_squares whose residuals hold another least_squares is only as accurate as the inner fit: the inner fit
leaves residuals and stops within its tolerances of its minimiser, so the outer residuals carry that error. The
fit a exp(-c t) on exact data with c = log(1 + b^2) found by an inner fit of exp(q) to (1 + b^2)(1 +- e) reads as
the same fit with c written out reads (good), with no recording, at record time and at the replay, on every lane."""
import math

import pytest

import _vexa_ng as v

T = [0.5 * k for k in range(8)]
A = 2.0


def data(b):
    return [A * math.exp(-math.log(1.0 + b * b) * t) for t in T]


def c_of(b, e):
    if e is None:  # written out
        return v.math.log(1.0 + b * b)
    return v.least_squares(lambda q: [v.math.exp(q[0]) - (1.0 + b * b) * (1.0 + e),
                                      v.math.exp(q[0]) - (1.0 + b * b) * (1.0 - e)], [0.5])["x"][0]


def residuals(ys, e):
    return lambda p: [p[0] * v.math.exp(-c_of(p[1], e) * t) - y for t, y in zip(T, ys)]


@pytest.mark.parametrize("e", [0.01, 0.1, 0.5])
@pytest.mark.parametrize("b", [0.3, 0.8, 1.2])
def test_a_fit_holding_a_fit_reads_good_where_the_fit_written_out_does(b, e):
    written = v.least_squares(residuals(data(b), None), [1.0, 0.5])
    assert written["success"], written["message"]
    plain = v.least_squares(residuals(data(b), e), [1.0, 0.5])
    assert plain["success"], plain["message"]
    assert abs(plain["x"][1] - b) <= 1e-7, plain["x"]

    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in data(b)]
    args = [y.mark_as_input() for y in ys]
    got = v.least_squares(residuals(ys, e), [1.0, 0.5])
    outs = [x.mark_as_output() for x in got["x"]]
    f.stop_recording()
    assert got["success"] and got["status"] > 0, (got["status"], got["message"])
    assert abs(float(got["x"][1]) - b) <= 1e-7

    # The replay on four lanes, each at its own b: every lane reads good and lands on its b.
    lanes_b = [b, 0.3, 0.8, 1.2]
    ws = f.create_workspace("avx2")
    assert ws.lanes == 4
    for k, a in enumerate(args):
        ws.set_val(a, [data(lb)[k] for lb in lanes_b])
    ws.forward()
    assert ws.errors() == []
    assert all(abs(x - lb) <= 1e-7 for x, lb in zip(ws.val(outs[1]), lanes_b)), ws.val(outs[1])


# What a nested fit delivers does not hide a stall: a sqrt(t + s) on data with 1e-4 scatter just above the onset
# t = 2, started at the onset, with the amplitude from an inner fit (the mean of 1.1 a and 0.9 a): where the solve
# never leaves its start it reads stopped short, with no recording and while recording.
@pytest.mark.parametrize("recording", [False, True])
def test_a_stall_beside_an_edge_with_a_nested_fit_still_reads_stopped_short(recording):
    stalls = 0
    for e in range(0, 19, 3):
        d0 = 1e-15 * 10 ** (e / 3.0)
        ts = [2.0 + d0 + 0.1 * k for k in range(20)]
        ys = [1.5 * math.sqrt(t - 2.0) + 1e-4 * math.sin(13.0 * k + 15.8) for k, t in enumerate(ts)]
        f = v.Functions()
        if recording:
            f.start_recording()
            ys = [v.idouble(y) for y in ys]
            for y in ys:
                y.mark_as_input()

        def amplitude(p):
            return v.least_squares(lambda q: [q[0] - 1.1 * p[0], q[0] - 0.9 * p[0]], [1.0])["x"][0]

        try:
            got = v.least_squares(lambda p: [amplitude(p) * v.math.sqrt(t + p[1]) - y for t, y in zip(ts, ys)],
                                  [1.5, -2.0])
        finally:
            if recording:
                f.stop_recording()
        if [float(x) for x in got["x"]] == [1.5, -2.0]:
            stalls += 1
            assert got["status"] == -3 and not got["success"], (d0, got["status"], got["message"])
    assert stalls > 3
