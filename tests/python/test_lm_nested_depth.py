"""What a fit nested at any depth delivers counts in the judgement of the fit around it, and a reverse that cannot
measure a fit's curvature because a block nested in its residuals failed at the steps names that block.

A fit a exp(-c t) on exact data whose c is the root z of z - q(b), q(b) a weighted inner fit of exp(q) to
(1 + b^2)(1 + s e): the inner fit stops within its tolerances of its minimiser, and the outer residuals carry
that error through the root. The fit reads as the same fit with the inner fit called directly (the root written
out) reads: good, with no recording, at record time and at a replay on one and on four lanes."""
import math
import warnings

import pytest

import _vexa_ng as v

T = [0.5 * k for k in range(8)]
A = 2.0
S = [1.0, -1.0, 0.5]
W = [1.0, 2.0, 1.5]


def data(b):
    return [A * math.exp(-math.log(1.0 + b * b) * t) for t in T]


def q_of(b, e):
    return v.least_squares(
        lambda q: [w * (v.math.exp(q[0]) - (1.0 + b * b) * (1.0 + s * e)) for s, w in zip(S, W)], [0.5])["x"][0]


def c_of(b, e, through_root):
    if through_root:
        return v.root_scalar(lambda z: z - q_of(b, e), x0=0.5, xtol=1e-12)
    return q_of(b, e)


def residuals(ys, e, through_root):
    return lambda p: [p[0] * v.math.exp(-c_of(p[1], e, through_root) * t) - y for t, y in zip(T, ys)]


def verdicts(b, e, through_root):
    """Whether the fit reads good with no recording and at record time, the rows of a replay on one lane and on
    four (lanes at b, 0.3, 0.8, 1.2), and the b the recording found."""
    plain = v.least_squares(residuals(data(b), e, through_root), [1.0, 0.5])
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in data(b)]
    args = [y.mark_as_input() for y in ys]
    got = v.least_squares(residuals(ys, e, through_root), [1.0, 0.5])
    outs = [x.mark_as_output() for x in got["x"]]
    f.stop_recording()
    rows = []
    for kind, lanes_b in (("scalar", [b]), ("avx2", [b, 0.3, 0.8, 1.2])):
        ws = f.create_workspace(kind)
        assert ws.lanes == len(lanes_b)
        for k, a in enumerate(args):
            ws.set_val(a, data(b)[k] if ws.lanes == 1 else [data(lb)[k] for lb in lanes_b])
        ws.forward()
        rows.append(ws.errors())
    return plain["status"] > 0, got["status"] > 0, rows[0], rows[1], round(float(got["x"][1]), 9)


# Of the grid (b in 0.2..1.5, e = 0.01, 0.1, 0.3), the b at which the fit through the root read stopped
# short at record time and at every replay while only the fits directly in the body were weighed.
@pytest.mark.parametrize("e", [0.01, 0.1, 0.3])
@pytest.mark.parametrize("b", [0.2, 0.2 + 1.3 / 9, 0.2 + 7 * 1.3 / 9])
def test_a_fit_holding_a_root_holding_a_fit_reads_as_the_fit_written_out(b, e):
    written = verdicts(b, e, False)
    assert written[:4] == (True, True, [], []), written
    assert verdicts(b, e, True) == written


# What nested fits deliver does not hide a stall: a sqrt(t + s) on data with 1e-4 scatter just above the onset
# t = 2, started at the onset, its amplitude from a root over an inner fit, and from a fit over a fit that leaves
# residuals (whose curvature sweeps, replayed inside the outer fit's reverses with seeds of their own, add
# nothing): where the solve never leaves its start it reads stopped short, with no recording and while recording.
@pytest.mark.parametrize("recording", [False, True])
@pytest.mark.parametrize("through", ["root", "fit"])
def test_a_stall_beside_an_edge_with_fits_nested_deeper_still_reads_stopped_short(recording, through):
    def inner(p):
        return v.least_squares(lambda q: [q[0] - 1.1 * p[0], q[0] - 0.9 * p[0]], [1.0])["x"][0]

    def amplitude(p):
        if through == "root":
            return v.root_scalar(lambda z: z - inner(p), x0=1.0, xtol=1e-12)
        return v.least_squares(lambda u: [u[0] - 1.2 * inner(p), u[0] - 0.8 * inner(p)], [1.0])["x"][0]

    stalls = 0
    for k in range(0, 19, 3):
        d0 = 1e-15 * 10 ** (k / 3.0)
        ts = [2.0 + d0 + 0.1 * j for j in range(20)]
        ys = [1.5 * math.sqrt(t - 2.0) + 1e-4 * math.sin(13.0 * j + 15.8) for j, t in enumerate(ts)]
        f = v.Functions()
        if recording:
            f.start_recording()
            ys = [v.idouble(y) for y in ys]
            for y in ys:
                y.mark_as_input()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                got = v.least_squares(lambda p: [amplitude(p) * v.math.sqrt(t + p[1]) - y for t, y in zip(ts, ys)],
                                      [1.5, -2.0])
        finally:
            if recording:
                f.stop_recording()
        if [float(x) for x in got["x"]] == [1.5, -2.0]:
            stalls += 1
            assert got["status"] == -3 and not got["success"], (d0, got["status"], got["message"])
    assert stalls > 3


# A friction-factor fit: the relative roughness r from friction factors f at Reynolds numbers Re (1% scatter),
# each f = 1 / x^2 with x the Colebrook root of x + 2 log10(r / 3.7 + 2.51 x / Re) (x from 6 to 9). At root_scalar's
# default xtol (1e-15, absolute) the roots fail at some of the curvature's steps, where every residual is still
# finite: the reverse's row names that block, its reason and its tolerance, and advises the tolerance, not the data.
# With the xtol scaled to the root every fit's reverse is clean.
RE = [4e3 * 3.0 ** k for k in range(8)]


def colebrook_x(re, r, xtol):
    kw = {} if xtol is None else {"xtol": xtol}
    return v.root_scalar(lambda x: x + 2.0 * v.math.log(r / 3.7 + 2.51 * x / re) / math.log(10.0), x0=8.0, **kw)


def friction(re, r):
    x = 8.0
    for _ in range(60):
        arg = r / 3.7 + 2.51 * x / re
        x -= (x + 2.0 * math.log10(arg)) / (1.0 + 2.0 / math.log(10.0) * (2.51 / re) / arg)
    return 1.0 / (x * x)


def colebrook_reverse_rows(k, xtol):
    r = 1e-5 * 10 ** (k / 6.0)
    data = [friction(re, r) * (1.0 + 0.01 * math.sin(7.0 * j + k)) for j, re in enumerate(RE)]
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in data]
    args = [y.mark_as_input() for y in ys]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = v.least_squares(lambda p: [1.0 / colebrook_x(re, p[0] * 1e-4, xtol) ** 2 / y - 1.0
                                         for re, y in zip(RE, ys)], [r * 1.3e4])
    out = got["x"][0].mark_as_output()
    f.stop_recording()
    assert got["success"], got["message"]
    ws = f.create_workspace("scalar")
    for a, y in zip(args, data):
        ws.set_val(a, y)
    ws.forward()
    assert ws.errors() == []
    ws.set_diff(out, 1.0)
    ws.reverse()
    return ws.errors()


# (Roughnesses whose fit ends where each nested root, at xtol 1e-15 under its rounding, meets f == 0 or closes
# on neighbouring doubles: which roughnesses do is a matter of the last bits of the roots the fit's own solve
# took.)
@pytest.mark.parametrize("k", [4, 5])
def test_a_curvature_a_nested_root_spoils_names_the_root_and_its_tolerance(k):
    rows = colebrook_reverse_rows(k, None)
    assert len(rows) == 1, rows
    text = rows[0][2]
    assert "the residuals' curvature along x[0] cannot be measured" in text, text
    assert "of this recording, 'newton', nested in the residual function, failed at the steps" in text, text
    assert "max_iter (100)" in text and "tol 1e-15" in text and "xtol=1e-14 * abs(x0)" in text, text
    assert "the data barely pin" not in text, text
    assert colebrook_reverse_rows(k, 1e-14 * 8.0) == []


# Sound fits whose solution the recorded block starts from and cannot leave: at its Gauss-Newton target, within
# xtol of its start, each inner fit started at its own solution meets its tolerances where it stands and hands
# back the c of the start, so that no step lowers the cost the residuals still show. The fit read stopped short
# there, at record time and at every replay of its data, while the call with no recording read converged at the
# same bits. b from numpy's default_rng(1).uniform(0.05, 3.0, 30); a replay on four lanes holds the fit's own data
# on its first lane and sound fits on the others.
@pytest.mark.parametrize("through_root", [True, False])
@pytest.mark.parametrize("b, e", [(0.9444247464103528, 0.1), (1.5598737928657576, 0.9), (2.8485158690548693, 0.9),
                                  (2.886888721308171, 0.9)])
def test_a_sound_fit_at_its_minimiser_through_nested_fits_reads_good_on_every_door(b, e, through_root):
    plain = v.least_squares(residuals(data(b), e, through_root), [1.0, 0.5])
    f = v.Functions()
    f.start_recording()
    ys = [v.idouble(y) for y in data(b)]
    args = [y.mark_as_input() for y in ys]
    got = v.least_squares(residuals(ys, e, through_root), [1.0, 0.5])
    f.stop_recording()
    assert plain["status"] > 0, plain["message"]
    assert int(got["status"]) == plain["status"] and got["success"], got["message"]
    assert [float(x) for x in got["x"]] == list(plain["x"])
    for lanes_b in ([b], [b, 1.2, 2.0, 2.6]):
        ws = f.create_workspace("scalar" if len(lanes_b) == 1 else "avx2")
        for k, a in enumerate(args):
            ws.set_val(a, data(b)[k] if ws.lanes == 1 else [data(lb)[k] for lb in lanes_b])
        ws.forward()
        assert ws.errors() == [], (lanes_b, ws.errors())
