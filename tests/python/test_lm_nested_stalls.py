"""A stall of a fit reads stopped short whatever nested fits its parameters pass through: what a nested fit
delivers is what it measured at its stop (its own Gauss-Newton step there, carried through every block between),
never the bound its tolerances allow.

The onset family a sqrt(t + s) on 20 data with 1e-4 scatter, written by formula, the first datum d0 (1e-15 to
1e-9) above the onset t = 2, started at the onset (a, s) = (1.5, -2): the solve's steps in s cross the edge, and
where it never leaves its start it stalls there with a cost far above the fit's. The fit written out reads
stopped short at record time and at every replay. With s passed through an exact inner fit
least_squares(lambda q: [q[0] - s, 2 (q[0] - s)]) (at the default tolerances or loose ones), through a
root_scalar over that fit, or through a fit over that fit, the inner fit delivers s to rounding, but a bound of xtol ||D q|| carried through the
onset's slope (1e-2 in the residuals) read as the outer fit's accuracy and hid the stall: status 3, replays
unflagged."""
import math
import warnings

import pytest

import _vexa_ng as v

START = [1.5, -2.0]


def inner(s, tol=None):
    kw = {} if tol is None else {"ftol": tol, "xtol": tol}
    return v.least_squares(lambda q: [q[0] - s, 2.0 * (q[0] - s)], [-1.0], **kw)["x"][0]


def leaving(s):
    """s through a fit that leaves residuals: q fitted to [q - 1.1 s, q - 0.9 s], its minimiser q = s."""
    return v.least_squares(lambda q: [q[0] - 1.1 * s, q[0] - 0.9 * s], [-1.0])["x"][0]


SHIFTS = {
    "written out": lambda s: s,
    "through a fit": inner,
    "through a loose fit": lambda s: inner(s, 1e-3),
    "through a root over a fit": lambda s: v.root_scalar(lambda z: z - inner(s), x0=-2.0, xtol=1e-12),
    "through a fit of a fit": lambda s: v.least_squares(lambda u: [u[0] - inner(s), 3.0 * (u[0] - inner(s))],
                                                        [-1.0])["x"][0],
    "through a fit that leaves residuals": leaving,
    "through a root over a fit that leaves residuals": lambda s: v.root_scalar(lambda z: z - leaving(s), x0=-2.0,
                                                                               xtol=1e-12),
}


def onset_data(d0, seed):
    ts = [2.0 + d0 + 0.1 * k for k in range(20)]
    return ts, [1.5 * math.sqrt(t - 2.0) + 1e-4 * math.sin(13.0 * k + seed * 3.7 + 1.0) for k, t in enumerate(ts)]


def verdicts(d0, seed, how):
    """Whether the recorded fit never left its start, its status, and for a replay on one lane and one on four
    (every lane on the recording's data) which lanes it flags and the texts of its rows."""
    ts, ys = onset_data(d0, seed)
    shift = SHIFTS[how]
    f = v.Functions()
    f.start_recording()
    try:
        data = [v.idouble(y) for y in ys]
        args = [y.mark_as_input() for y in data]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got = v.least_squares(lambda p: [p[0] * v.math.sqrt(t + shift(p[1])) - y for t, y in zip(ts, data)],
                                  START)
        for x in got["x"]:
            x.mark_as_output()
    finally:
        f.stop_recording()
    flagged = []
    for kind, lanes in (("scalar", 1), ("avx2", 4)):
        ws = f.create_workspace(kind)
        assert ws.lanes == lanes
        for a, y in zip(args, ys):
            ws.set_val(a, y if lanes == 1 else [y] * lanes)
        ws.forward()
        flagged.append(([ws.is_any_error(lane) for lane in range(lanes)], [row[2] for row in ws.errors()]))
    return [float(x) for x in got["x"]] == START, got["status"], flagged


# The family's grid: d0 from 1e-15 to 1e-9, four scatters. Seeds 1 and 3 stall at every d0 (the fit written out
# never leaves its start and reads -3); seeds 0 and 2 leave it, stopping short up to d0 = 1e-12 and reaching the
# fit above. Through nested fits every case reads as written out: each stall and each stop short is still caught,
# and each good fit still reads good. (The fit two levels down, the slowest, on every other d0.)
@pytest.mark.parametrize("how, exponents", [("through a fit", range(7)), ("through a root over a fit", range(7)),
                                            ("through a loose fit", range(7)), ("through a fit of a fit", range(0, 7, 2))])
def test_the_onset_fits_with_their_parameter_through_nested_fits_read_as_the_fit_written_out(how, exponents):
    stalls = good = 0
    for e in exponents:
        for seed in range(4):
            d0 = 1e-15 * 10.0 ** e
            written = verdicts(d0, seed, "written out")
            if written[0]:
                stalls += 1
                assert written[1] == -3 and [r[0] for r in written[2]] == [[True], [True] * 4], (d0, seed, written)
                assert all("never left its start" in row for r in written[2] for row in r[1]), written
            elif written[1] > 0:
                good += 1
            assert verdicts(d0, seed, how) == written, (d0, seed, how)
    assert stalls == 2 * len(exponents) and good == 2 * sum(e >= 4 for e in exponents)


# A nested fit that leaves residuals (+-0.1 s at its minimiser), started at its own solution, meets its
# tolerances where it stands while s moves by a few 1e-12, and hands back its start: the outer solve
# steps s past the onset (t0 + s < 0) with its residuals still finite, and stops there. The inner fit's
# own Gauss-Newton step there (4e-12, carried through the onset's slope: 1e-4 in the first residual)
# is as large as the fall that shows the stall. Where every nested fit hands out its own minimiser the
# residuals are not finite: the outer fit stopped past its model's edge, short of any fit, and reads
# -3 at record time and at every replay as the fit written out does; every fit written out that reads
# good still reads good.
@pytest.mark.parametrize("how", ["through a fit that leaves residuals", "through a root over a fit that leaves residuals"])
def test_the_onset_fits_through_a_fit_that_leaves_residuals_read_as_the_fit_written_out(how):
    stalls = good = 0
    for d0 in (1e-15, 1e-13, 1e-11, 1e-9):
        for seed in range(4):
            written = verdicts(d0, seed, "written out")
            got = verdicts(d0, seed, how)
            if written[1] > 0:
                good += 1
                assert got[1] > 0 and [r[0] for r in got[2]] == [[False], [False] * 4], (d0, seed, got)
            else:
                stalls += written[0]
                assert got[1] == -3 and [r[0] for r in got[2]] == [[True], [True] * 4], (d0, seed, got)
    assert stalls == 8 and good == 4
