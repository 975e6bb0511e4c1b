"""While recording, least_squares and root_scalar first solve on plain numbers with the recording paused. The
function's arithmetic on the recording's values there follows the engine's, as on the recording pass and with
NumPy data and no recording: a negative base to a fractional power is NaN, a step the solve rejects. It was a
Python complex, and a 4-parameter dose-response with marked abscissae and concentration raised TypeError
("unsupported operand type(s) for -: 'complex' and 'idouble'") where the same fit with no recording reads
status 2."""

import warnings

import numpy as np
import pytest

import _vexa_ng as v

# b3 + (b0 - b3) / (1 + (c t / b2) ** b1), 30 % noise; from x0 the solve tries steps with b2 < 0.
T = [0.1, 0.3, 1.0, 3.0, 10.0, 30.0, 100.0, 300.0]
C = 0.8
Y = [1.3777845294819535, 1.4019241090661627, 0.9282643069365103, 0.5674062968800854, 0.2866618329134941,
     0.22096620399486544, 0.09096142510595553, 0.06176677023388974]
X0 = [1.0, 1.0, 4.0, 0.0]


def dose_response(b, t, c, y):
    return [b[3] + (b[0] - b[3]) / (1 + (c * tk / b[2]) ** b[1]) - yk for tk, yk in zip(t, y)]


def test_a_dose_response_with_marked_abscissae_records_the_fit_it_gives_with_no_recording():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # NumPy's "invalid value encountered in power"
        plain = v.least_squares(dose_response, X0, args=(np.array(T), np.float64(C), np.array(Y)))
    assert plain["status"] == 2

    f = v.Functions()
    f.start_recording()
    t = [v.idouble(tk) for tk in T]
    c = v.idouble(C)
    y = [v.idouble(yk) for yk in Y]
    inputs = [x.mark_as_input() for x in t + [c] + y]
    fit = v.least_squares(dose_response, X0, args=(t, c, y))
    outputs = [b.mark_as_output() for b in fit["x"]]
    f.stop_recording()

    assert fit["status"] == plain["status"] and fit["success"]
    assert [b.value() for b in fit["x"]] == pytest.approx(plain["x"], rel=1e-4)  # both at the default tolerances
    assert f.passive_warnings() == []
    assert type(v.idouble(2.0) + 1.0) is float  # outside that solve a plain idouble's arithmetic is Python's
    assert [b["name"] for b in f.blocks()] == ["top", "lm"]

    ws = f.create_workspace("scalar")
    for handle, value in zip(inputs, T + [C] + Y):
        ws.set_val(handle, value)
    ws.forward()
    assert not ws.is_any_error()
    assert [ws.val(h) for h in outputs] == [b.value() for b in fit["x"]]


def test_root_scalar_meets_a_negative_base_at_record_time_as_with_no_recording():
    # Newton from 4 lands on 0, where the slope of sqrt is infinite: on both doors the step that led there is
    # halved and the solve goes on to the root 1.
    def solve(c):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            root = v.root_scalar(lambda x: (c * x) ** 0.5 - 1.0, x0=4.0)
        texts = [str(w.message) for w in caught if "root_scalar" in str(w.message)]
        return root, texts

    plain_root, plain = solve(np.float64(1.0))
    f = v.Functions()
    f.start_recording()
    c = v.idouble(1.0)
    arg = c.mark_as_input()
    root, recorded = solve(c)
    out = root.mark_as_output()
    f.stop_recording()
    assert plain == [] and plain_root == pytest.approx(1.0, rel=1e-15)
    # While recording, the block's own solve decides: the tape's slope of sqrt at 0 is infinite, an edge Newton
    # cannot step from, so the step that led there is halved and the solve goes on to the root 1, as a replay at
    # the recording's inputs reads it.
    assert recorded == [] and root.val() == pytest.approx(1.0, rel=1e-15)
    ws = f.create_workspace("scalar")
    ws.set_val(arg, 1.0)
    ws.forward()
    assert not ws.is_any_error(0) and ws.val(out) == root.val()
