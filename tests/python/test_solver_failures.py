"""Solver blocks that fail at replay say so: a lane whose solve failed in the forward is still
reported after the reverse over it, until a forward without failures, and least_squares fed data
that is not finite reports its lane."""

import math

import pytest

import _vexa_ng as v

T = [0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0]
DATA = [2.5 * math.exp(-1.3 * t) + 0.4 + e for t, e in zip(T, [0.02, -0.015, 0.01, -0.005, 0.012, -0.02, 0.004])]


def record_root():
    """out = x with x * x - price = 0 from 1.0; the one input is the price."""
    f = v.Functions()
    f.start_recording()
    price = v.idouble(4.0)
    args = [price.mark_as_input()]
    out = v.root_scalar(lambda x: x * x - price, x0=1.0).mark_as_output()
    f.stop_recording()
    return f, args, out


def record_fit():
    """out = the rate of a p0 exp(-p1 t) + p2 fit to the data points, which are the inputs."""
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in DATA]
    args = [y.mark_as_input() for y in ys]
    res = v.least_squares(lambda p: [p[0] * v.math.exp(-p[1] * t) + p[2] - y for t, y in zip(T, ys)],
                          [1.0, 1.0, 0.0])
    out = res["x"][1].mark_as_output()
    f.stop_recording()
    return f, args, out


# (recording, each input's value, each input's value on lane 1 where the solve fails, engine code)
CASES = {
    "root_scalar_no_root": (record_root, [4.0], [-1.0], -13),
    "root_scalar_nan_price": (record_root, [4.0], [math.nan], -13),
    "least_squares_nan_data_point": (record_fit, DATA, [math.nan if k == 3 else y for k, y in enumerate(DATA)], -12),
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_failed_lane_is_reported_after_forward_and_reverse_until_a_good_forward(name):
    record, good, bad, code = CASES[name]
    f, args, out = record()
    ws = f.create_workspace("avx2")

    def drive(lane1):
        for a, x, y in zip(args, good, lane1):
            ws.set_val(a, [x, y, x, x])
        ws.forward()
        after_forward = [ws.is_any_error(lane=j) for j in range(4)]
        ws.set_diff(out, 1.0)
        ws.reverse()
        return after_forward, [ws.is_any_error(lane=j) for j in range(4)], ws.diff(args[0])

    forward_errors, reverse_errors, failed_gradient = drive(bad)
    assert forward_errors == reverse_errors == [False, True, False, False]
    if hasattr(v, "_test_block_errors"):
        assert {c for _, c, _ in v._test_block_errors(ws)} == {code}
    forward_errors, reverse_errors, gradient = drive(good)
    assert forward_errors == reverse_errors == [False] * 4 and not ws.is_any_error()
    # the other lanes of the failed drive got their whole gradient
    assert [failed_gradient[j] for j in (0, 2, 3)] == [gradient[j] for j in (0, 2, 3)]
    assert all(math.isfinite(g) for g in gradient)
