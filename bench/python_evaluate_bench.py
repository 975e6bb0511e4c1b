"""Batched replay of one tape from Python on one thread and on two.

Records s <- exp(sin(s * x[k])) / 4 over 1,000 steps from s = x[0], k cycling through eight inputs
(4,000 operations), then times vx.evaluate_core(f, {out: inputs}, columns, num_threads=n) over a batch
of scenarios for n = 1 and n = 2 and prints the scenarios per second of each (median of the repeats,
the two thread counts taking turns so that a change of the machine's load falls on both) and the
2-thread figure over the 1-thread one.

    python bench/python_evaluate_bench.py [--scenarios N] [--repeats N] [--workspace KIND]

Uses the installed module (`pip install .`) with NumPy.
"""

import argparse
import os
import statistics
import time

# The module imports NumPy when it can; keep its BLAS worker threads from competing for the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _vexa_ng as vx  # noqa: E402

INPUTS = 8
STEPS = 1000
OPS_PER_STEP = 4


def record():
    f = vx.Functions()
    f.start_recording()
    xs = [vx.idouble(0.5 + 0.125 * k) for k in range(INPUTS)]
    args = [x.mark_as_input() for x in xs]
    s = xs[0]
    for i in range(STEPS):
        s = 0.25 * vx.math.exp(vx.math.sin(s * xs[(i + 1) % INPUTS]))
    out = s.mark_as_output()
    f.stop_recording()
    return f, args, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenarios", type=int, default=4096)
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--workspace", default="auto")
    opts = parser.parse_args()

    f, args, out = record()
    rng = np.random.default_rng(7)
    columns = {a: 0.5 + 0.125 * k + 0.01 * rng.random(opts.scenarios) for k, a in enumerate(args)}
    request = {out: args}

    def run(threads):
        start = time.perf_counter_ns()
        values, derivs = vx.evaluate_core(f, request, columns, num_threads=threads, workspace=opts.workspace)
        return time.perf_counter_ns() - start, values, derivs

    # Warm-up, and the two thread counts must agree to the bit.
    _, v1, d1 = run(1)
    _, v2, d2 = run(2)
    assert np.array_equal(v1[out], v2[out]), "values differ between 1 and 2 threads"
    assert all(np.array_equal(d1[out][a], d2[out][a]) for a in args), "derivatives differ between 1 and 2 threads"
    assert np.all(np.isfinite(v1[out])), "non-finite values"

    times = {1: [], 2: []}
    for _ in range(opts.repeats):
        for threads in (1, 2):
            times[threads].append(run(threads)[0])
    rate = {n: opts.scenarios / (statistics.median(t) * 1e-9) for n, t in times.items()}

    print(f"{STEPS * OPS_PER_STEP} operations, {opts.scenarios} scenarios per call, workspace={opts.workspace}, "
          f"median of {opts.repeats} calls")
    for n in (1, 2):
        print(f"num_threads={n}  {statistics.median(times[n]) * 1e-6:8.2f} ms  {rate[n]:10.0f} scenarios/s")
    print(f"2/1 ratio       {rate[2] / rate[1]:.2f}")


if __name__ == "__main__":
    main()
