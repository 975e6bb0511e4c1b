"""Record-time cost of least_squares: many fits in one recording against the same fits in one recording each.

Each fit is a ten-point exponential, p0 exp(-p1 t) - y, in one of two forms:
  - plain: data made on the recording from two marked inputs (y = a exp(-b t) times a fixed noise
    factor), a residual written with vx.math on a list;
  - array: the README's vectorised form, data marked as inputs in an ArrayNG, element operations on it
    before the fit (NumPy's ufuncs), a residual of NumPy ufuncs on ArrayNGs passed through `args`.
Each fit's x is added into a total marked as the output, so that the recording keeps every fit. Prints,
side by side in one run, for each form:
  - the per-call median (milliseconds) of the first and last tenth of K fits in one recording, and
    their ratio, for each K;
  - the whole of K fits in one recording against the same K fits in K recordings (start, fit, stop);
  - one fit recorded after about 10^6 operations (an ArrayNG model of marked inputs), median of repeats.

    python bench/python_least_squares_record_bench.py [--ks 1000,3000,10000] [--separate 10000]
                                                      [--forms plain,array] [--ops 1000000]

Uses the installed module (`pip install .`).
"""

import argparse
import math
import os
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _vexa_ng as v  # noqa: E402

T = [0.25 * k for k in range(10)]
NOISE = [1.0 + 0.01 * math.sin(7.0 * k + 1.0) for k in range(10)]


T_ARRAY = v.ArrayNG(np.array(T))
LOG_NOISE = np.log(np.array(NOISE))


def array_residuals(p, t, y):
    return p[0] * np.exp(-p[1] * t) - y


def one_fit_array(i):
    """Records one fit in the vectorised form (data marked in an ArrayNG, element operations on it);
    returns the time of the least_squares call and x."""
    a = 1.0 + 0.5 * math.sin(i)
    b = 0.5 + 0.25 * math.cos(i)
    y = v.ArrayNG(np.array([a * math.exp(-b * t) for t in T]))
    y.mark_as_input()
    ys = np.exp(np.log(y) + LOG_NOISE)  # element operations on the marked data: y times the noise
    start = time.perf_counter_ns()
    res = v.least_squares(array_residuals, [1.0, 0.3], args=(T_ARRAY, ys))
    elapsed = time.perf_counter_ns() - start
    assert res["success"], res["message"]
    return elapsed, res["x"]


def one_fit(i):
    """Records one fit (its data from two new inputs); returns the time of the least_squares call and x."""
    a = v.idouble(1.0 + 0.5 * math.sin(i))
    b = v.idouble(0.5 + 0.25 * math.cos(i))
    a.mark_as_input()
    b.mark_as_input()
    ys = [a * v.math.exp(-b * t) * n for t, n in zip(T, NOISE)]
    start = time.perf_counter_ns()
    res = v.least_squares(lambda p: [p[0] * v.math.exp(-p[1] * t) - y for t, y in zip(T, ys)], [1.0, 0.3])
    elapsed = time.perf_counter_ns() - start
    assert res["success"], res["message"]
    return elapsed, res["x"]


def one_recording(k, fit):
    """K fits in one recording: the per-call times (ns) and the whole time (s)."""
    f = v.Functions()
    begin = time.perf_counter()
    f.start_recording()
    total = v.idouble(0.0)
    times = []
    for i in range(k):
        ns, x = fit(i)
        times.append(ns)
        total = total + x[0] + x[1]
    total.mark_as_output()
    f.stop_recording()
    return times, time.perf_counter() - begin


def separate_recordings(k, fit):
    """The same K fits, each in a recording of its own: the whole time (s)."""
    begin = time.perf_counter()
    for i in range(k):
        f = v.Functions()
        f.start_recording()
        _, x = fit(i)
        (x[0] + x[1]).mark_as_output()
        f.stop_recording()
    return time.perf_counter() - begin


def fit_after_ops(ops, repeats):
    """One fit recorded after about `ops` operations: the median time (ms) of its least_squares call."""
    n = ops // 4
    data = np.linspace(0.5, 1.5, n)
    times = []
    for r in range(repeats):
        f = v.Functions()
        f.start_recording()
        a = v.ArrayNG(data)
        a.mark_as_input()
        s = (np.exp(a) * a + a).sum()  # exp, *, + and the sum's n - 1 additions: about 4 n operations
        ns, x = one_fit(r)
        (s + x[0]).mark_as_output()
        f.stop_recording()
        times.append(ns)
    return statistics.median(times) / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ks", default="1000,3000,10000")
    parser.add_argument("--separate", type=int, default=10000)
    parser.add_argument("--forms", default="plain,array")
    parser.add_argument("--ops", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    fits = {"plain": one_fit, "array": one_fit_array}
    for name in args.forms.split(","):
        fit = fits[name]
        fit(0)  # warm-up, no recording
        wholes = {}
        print(f"{name} form, K fits in one recording: per-call median (ms) of the first and last tenth")
        for k in (int(s) for s in args.ks.split(",")):
            times, whole = one_recording(k, fit)
            tenth = max(1, k // 10)
            first = statistics.median(times[:tenth]) / 1e6
            last = statistics.median(times[-tenth:]) / 1e6
            wholes[k] = whole
            print(f"  K = {k:6d}: first {first:7.3f}  last {last:7.3f}  last/first {last / first:5.2f}  "
                  f"(whole recording {whole:7.2f} s)")
        k = args.separate
        if k:
            alone = separate_recordings(k, fit)
            together = wholes[k] if k in wholes else one_recording(k, fit)[1]
            print(f"  {k} fits: one recording {together:.2f} s, {k} recordings {alone:.2f} s, "
                  f"ratio {together / alone:.2f}")
    if args.ops:
        print(f"one fit after about {args.ops} operations: {fit_after_ops(args.ops, args.repeats):.3f} ms "
              f"(median of {args.repeats})")


if __name__ == "__main__":
    main()
