"""Measures how least_squares fits whose residuals hold another least_squares read against the same fits written
out: at tight tolerances, with no recording and while recording, through nested fits that leave residuals.

    build/python-venv/bin/python scripts/measure_nested_fits.py [--part tight|onset|depth|all] [--replay]

--part tight: a exp(-c t) on 8 exact data (t = 0, 0.5, ..., 3.5, a = 2, c = log(1 + b^2)) with c written out or
found by an inner fit of exp(q) to (1 + b^2)(1 + e) and (1 + b^2)(1 - e), which leaves residuals (+-e (1 + b^2))
and whose minimiser is q = log(1 + b^2) (tests/python/test_lm_fit_holding_a_fit.py's model); b from numpy's
default_rng(1).uniform(0.05, 3.0, 35), e = 0.01, 0.1, 0.3 and 0.5 (140 fits), from (1, 0.5), at
ftol = xtol = 1e-12 (outer and inner fits) and at the defaults (1e-8). The fit is (2, +-b): a fit's distance from
it is max(|a - 2|, ||b'| - b|).

--part onset: a sqrt(t + s) on 20 data t = 2 + d0 + 0.1 k with scatter sigma sin(13 k + 3.7 seed + 1)
(tests/python/test_lm_nested_stalls.py's onset family), d0 = 1e-15 to 1e-9 (each decade), seed 0 to 5, sigma =
1e-6 to 1e-1 (each decade), started at the onset (1.5, -2), with s written out, through an exact inner fit
(least_squares of [q - s, 2 (q - s)]), through an inner fit that leaves residuals (least_squares of
[q - 1.1 s, q - 0.9 s], its minimiser s) and through a root_scalar over that fit (xtol 1e-12). Each nested verdict is set against the fit written out on the same
door: a stall (the fit written out never left its start; it reads -3), stopped short (-3) after moving, or good.
Where a nested fit reads good and the fit written out does not, its distance from the written-out model's
minimiser nearest it (SciPy's trust-region fit with s bounded inside the domain, at tolerances of 1e-15) and its
cost there above the minimum are printed. With --replay, each recording is also replayed at its inputs on a
scalar workspace, and a replay whose flag is not the record-time verdict is counted.

--part depth: the fit of --part tight with c the root z of z - q(b) (root_scalar from 0.5, xtol 1e-12) over a
weighted inner fit q(b) of exp(q) to (1 + b^2)(1 + s e), s = 1, -1, 0.5 with weights 1, 2, 1.5
(tests/python/test_lm_nested_depth.py's model), against c = q(b) called directly (the root written out); b from
default_rng(1).uniform(0.05, 3.0, 30), e = 0.01, 0.1, 0.3 and 0.9, at the defaults.
"""

import argparse
import collections
import math
import warnings

import numpy as np
import scipy.optimize

import _vexa_ng as vx

# --part tight.
T = [0.5 * k for k in range(8)]


def decay_data(b):
    return [2.0 * math.exp(-math.log(1.0 + b * b) * t) for t in T]


def rate(b, e, tol):
    """c = log(1 + b^2): written out (e None) or through the inner fit that leaves residuals."""
    if e is None:
        return vx.math.log(1.0 + b * b)
    kw = {} if tol is None else {"ftol": tol, "xtol": tol}
    return vx.least_squares(lambda q: [vx.math.exp(q[0]) - (1.0 + b * b) * (1.0 + e),
                                       vx.math.exp(q[0]) - (1.0 + b * b) * (1.0 - e)], [0.5], **kw)["x"][0]


def solve(residuals, data, x0, tol, recorded, replay):
    """The fit's x, status and cost, and (recorded, with --replay) whether a replay at the recording's inputs
    flags the lane (None otherwise)."""
    kw = {} if tol is None else {"ftol": tol, "xtol": tol}
    fns = vx.Functions()
    args = []
    if recorded:
        fns.start_recording()
    try:
        ys = data
        if recorded:
            ys = [vx.idouble(y) for y in data]
            args = [y.mark_as_input() for y in ys]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got = vx.least_squares(lambda p: residuals(p, ys), x0, **kw)
        if recorded:
            for x in got["x"]:
                x.mark_as_output()
    finally:
        if recorded:
            fns.stop_recording()
    flagged = None
    if recorded and replay:
        ws = fns.create_workspace("scalar")
        for a, y in zip(args, data):
            ws.set_val(a, y)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ws.forward()
        flagged = ws.is_any_error(0)
    return [float(x) for x in got["x"]], int(got["status"]), float(got["cost"]), flagged


def part_tight(replay):
    bs = [float(b) for b in np.random.default_rng(1).uniform(0.05, 3.0, 35)]
    print("tight: a exp(-c t) on exact data, c = log(1 + b^2) written out or through an inner fit that leaves "
          f"residuals; {len(bs)} b from default_rng(1).uniform(0.05, 3), e = 0.01, 0.1, 0.3, 0.5")
    for tol in (1e-12, None):
        for recorded in (False, True):
            door = "recorded" if recorded else "no recording"
            written = collections.Counter()
            nested = collections.Counter()
            off, mismatched = [], 0
            for b in bs:
                x, status, _, flag = solve(lambda p, ys: [p[0] * vx.math.exp(-rate(p[1], None, tol) * t) - y
                                                          for t, y in zip(T, ys)],
                                           decay_data(b), [1.0, 0.5], tol, recorded, replay)
                written[status > 0] += 1
                mismatched += flag is not None and flag != (status <= 0)
                for e in (0.01, 0.1, 0.3, 0.5):
                    x, status, _, flag = solve(lambda p, ys: [p[0] * vx.math.exp(-rate(p[1], e, tol) * t) - y
                                                              for t, y in zip(T, ys)],
                                               decay_data(b), [1.0, 0.5], tol, recorded, replay)
                    nested[status] += 1
                    mismatched += flag is not None and flag != (status <= 0)
                    if status <= 0:
                        off.append((max(abs(x[0] - 2.0), abs(abs(x[1]) - b)), status, b, e))
            fails = sum(c for s, c in nested.items() if s <= 0)
            text = (f"  ftol = xtol = {tol if tol else 1e-8:g}, {door}: written out {written[True]} of "
                    f"{sum(written.values())} good; through the inner fit {fails} of {sum(nested.values())} failed "
                    f"(statuses {dict(sorted(nested.items()))})")
            if off:
                text += (f", x {min(o[0] for o in off):.2g} to {max(o[0] for o in off):.2g} from the fit: "
                         + ", ".join(f"b {o[2]:.4g} e {o[3]:g} ({o[1]})" for o in off))
            if replay and recorded:
                text += f"; replays unlike record time: {mismatched}"
            print(text, flush=True)


# --part onset.
START = [1.5, -2.0]


def exact_inner(s):
    return vx.least_squares(lambda q: [q[0] - s, 2.0 * (q[0] - s)], [-1.0])["x"][0]


def leaving_inner(s):
    return vx.least_squares(lambda q: [q[0] - 1.1 * s, q[0] - 0.9 * s], [-1.0])["x"][0]


SHIFTS = {"written out": lambda s: s, "through an exact fit": exact_inner,
          "through a fit that leaves residuals": leaving_inner,
          "through a root over a fit that leaves residuals":
              lambda s: vx.root_scalar(lambda z: z - leaving_inner(s), x0=-2.0, xtol=1e-12)}


def onset(d0, seed, sigma):
    ts = [2.0 + d0 + 0.1 * k for k in range(20)]
    return ts, [1.5 * math.sqrt(t - 2.0) + sigma * math.sin(13.0 * k + seed * 3.7 + 1.0) for k, t in enumerate(ts)]


def onset_cost(x, ts, ys):
    if any(t + x[1] < 0.0 for t in ts):
        return math.inf
    return 0.5 * sum((x[0] * math.sqrt(t + x[1]) - y) ** 2 for t, y in zip(ts, ys))


def onset_minimiser(x, ts, ys, d0):
    """The written-out model's minimiser from x, s bounded inside the domain."""
    edge = -(2.0 + d0)
    lo = np.nextafter(edge, 0.0)
    start = [x[0], max(x[1], float(np.nextafter(lo, 0.0)))]
    ts_a, ys_a = np.array(ts), np.array(ys)
    got = scipy.optimize.least_squares(lambda p: p[0] * np.sqrt(np.maximum(ts_a + p[1], 0.0)) - ys_a, start,
                                       bounds=([-np.inf, lo], [np.inf, np.inf]), method="trf",
                                       ftol=1e-15, xtol=1e-15, gtol=1e-15)
    return [float(v) for v in got.x], float(got.cost), float(got.x[1]) - edge


def part_onset(replay):
    print("onset: a sqrt(t + s), first datum d0 = 1e-15 to 1e-9 above the onset, seeds 0 to 5, scatter 1e-6 to "
          "1e-1, from the onset (1.5, -2); the fit written out's reading -> the nested fit's statuses")
    for recorded in (False, True):
        door = "recorded" if recorded else "no recording"
        table = {how: collections.Counter() for how in list(SHIFTS)[1:]}
        good_against, mismatched = [], 0
        for sigma in (1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1):
            for e in range(7):
                d0 = 1e-15 * 10.0 ** e
                for seed in range(6):
                    ts, ys = onset(d0, seed, sigma)
                    readings = {}
                    for how, shift in SHIFTS.items():
                        x, status, _, flag = solve(
                            lambda p, data, shift=shift: [p[0] * vx.math.sqrt(t + shift(p[1])) - y
                                                          for t, y in zip(ts, data)],
                            ys, START, None, recorded, replay)
                        mismatched += flag is not None and flag != (status <= 0)
                        readings[how] = (x, status)
                    wx, ws = readings["written out"]
                    written = "stall" if wx == START else ("good" if ws > 0 else f"{ws}")
                    for how in table:
                        x, status = readings[how]
                        table[how][(written, status)] += 1
                        if status > 0 and written != "good":
                            xm, cm, inside = onset_minimiser(x, ts, ys, d0)
                            cost = onset_cost(x, ts, ys)
                            good_against.append((how, written, sigma, d0, seed,
                                                 max(abs(a - b) for a, b in zip(x, xm)), cost / cm - 1.0, inside,
                                                 x[1] + 2.0 + d0))
        print(f"  {door}:")
        for how, counts in table.items():
            print(f"    {how}: " + ", ".join(f"{w} -> {s}: {c}" for (w, s), c in sorted(counts.items(), key=str)))
        for how, written, sigma, d0, seed, dist, excess, inside, at in good_against:
            print(f"    good where written out reads {written}: {how}, scatter {sigma:g}, d0 {d0:g}, seed {seed}: "
                  f"{dist:.2g} from the minimiser, cost {100.0 * excess:.3g} % above it (s {at:.2g} and the "
                  f"minimiser's {inside:.2g} inside the edge)")
        if replay and recorded:
            print(f"    replays unlike record time: {mismatched}")
        print(flush=True)


# --part depth.
WEIGHTS, SIGNS = [1.0, 2.0, 1.5], [1.0, -1.0, 0.5]


def weighted_inner(b, e):
    return vx.least_squares(lambda q: [w * (vx.math.exp(q[0]) - (1.0 + b * b) * (1.0 + s * e))
                                       for s, w in zip(SIGNS, WEIGHTS)], [0.5])["x"][0]


def part_depth(replay):
    bs = [float(b) for b in np.random.default_rng(1).uniform(0.05, 3.0, 30)]
    print("depth: a exp(-c t) on exact data, c the root z of z - q(b) over a weighted inner fit q(b) of exp(q) to "
          "(1 + b^2)(1 + s e), against c = q(b) (the root written out); 30 b from default_rng(1).uniform(0.05, 3)")
    for e in (0.01, 0.1, 0.3, 0.9):
        for recorded in (False, True):
            cells, mismatched = [], 0
            for label, through_root in (("root written out", False), ("through the root", True)):
                def c_of(b, through_root=through_root):
                    if through_root:
                        return vx.root_scalar(lambda z: z - weighted_inner(b, e), x0=0.5, xtol=1e-12)
                    return weighted_inner(b, e)

                statuses, costs = collections.Counter(), []
                for b in bs:
                    x, status, cost, flag = solve(lambda p, ys: [p[0] * vx.math.exp(-c_of(p[1]) * t) - y
                                                                 for t, y in zip(T, ys)],
                                                  decay_data(b), [1.0, 0.5], None, recorded, replay)
                    statuses[status] += 1
                    mismatched += flag is not None and flag != (status <= 0)
                    if status <= 0:
                        costs.append(cost)
                text = f"{label}: {sum(c for st, c in statuses.items() if st > 0)} of {len(bs)} good"
                if costs:
                    text += (f", failed {dict(sorted((st, c) for st, c in statuses.items() if st <= 0))} at costs "
                             f"{min(costs):.2g} to {max(costs):.2g}")
                cells.append(text)
            door = "recorded" if recorded else "no recording"
            extra = f"; replays unlike record time: {mismatched}" if replay and recorded else ""
            print(f"  e = {e:g}, {door}: " + "; ".join(cells) + extra, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--part", choices=["tight", "onset", "depth", "all"], default="all")
    parser.add_argument("--replay", action="store_true")
    args = parser.parse_args()
    if args.part in ("tight", "all"):
        part_tight(args.replay)
    if args.part in ("onset", "all"):
        part_onset(args.replay)
    if args.part in ("depth", "all"):
        part_depth(args.replay)


if __name__ == "__main__":
    main()
