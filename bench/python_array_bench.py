"""Recording cost of ArrayNG (operators, sum, a ufunc and where through NumPy) against the idouble loop.

Records a * b + c and sum(a) over arrays of 10^6 marked inputs, and the same work as a Python loop
over idouble values, and prints the nanoseconds per recorded operation of each (median of the
repeats; a * b + c records 2 operations per element, sum(a) n - 1).

    python bench/python_array_bench.py [--repeats N] [--n N]

Uses the installed module (`pip install .`).
"""

import argparse
import ctypes
import os
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _vexa_ng as v  # noqa: E402

ENGINE = ctypes.CDLL(os.path.join(os.path.dirname(v.__file__), "libvexa-ng.so.3"))
ENGINE.VEXAPI_Ctl_StopRecording.restype = ctypes.c_void_p
ENGINE.VEXAPI_Ctl_FreeTape.argtypes = [ctypes.c_void_p]
ENGINE.VEXAPI_Ctl_TapeSize.argtypes = [ctypes.c_void_p]
ENGINE.VEXAPI_Ctl_TapeSize.restype = ctypes.c_uint64


class RecordingOption(ctypes.Structure):
    _fields_ = [("key", ctypes.c_uint64), ("value", ctypes.c_uint64)]


def recorded(setup, work, expected_ops):
    """Times work(*setup()) inside a plain recording; returns nanoseconds."""
    options = (RecordingOption * 1)(RecordingOption(3, 0))
    ENGINE.VEXAPI_Ctl_StartRecordingWithOptions(options, ctypes.c_uint64(1))
    operands = setup()
    start = time.perf_counter_ns()
    r = work(*operands)
    elapsed = time.perf_counter_ns() - start
    del r, operands
    tape = ENGINE.VEXAPI_Ctl_StopRecording()
    ops = ENGINE.VEXAPI_Ctl_TapeSize(tape)
    ENGINE.VEXAPI_Ctl_FreeTape(tape)
    assert ops == expected_ops, (ops, expected_ops)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--n", type=int, default=1_000_000)
    args = parser.parse_args()
    n = args.n
    rng = np.random.default_rng(1)
    data = [rng.uniform(0.5, 2.0, n) for _ in range(3)]

    def arrays(count):
        def setup():
            out = [v.ArrayNG(d) for d in data[:count]]
            for a in out:
                a.mark_as_input()
            return out
        return setup

    def scalars(count):
        def setup():
            out = [[v.idouble(x) for x in d] for d in data[:count]]
            for xs in out:
                for x in xs:
                    x.mark_as_input()
            return out
        return setup

    def loop_sum(xs):
        acc = xs[0]
        for x in xs[1:]:
            acc = acc + x
        return acc

    runs = {
        "ArrayNG a*b + c": (arrays(3), lambda a, b, c: a * b + c, 2 * n),
        "idouble loop a*b + c": (scalars(3), lambda a, b, c: [x * y + z for x, y, z in zip(a, b, c)], 2 * n),
        "ArrayNG sum(a)": (arrays(1), lambda a: a.sum(), n - 1),
        "idouble loop sum": (scalars(1), loop_sum, n - 1),
        "np.exp(a) (ufunc hook)": (arrays(1), lambda a: np.exp(a), n),
        "idouble loop exp": (scalars(1), lambda a: [v.math.exp(x) for x in a], n),
        "np.where(a < b, a, b)": (arrays(2), lambda a, b: np.where(a < b, a, b), 3 * n),
        "idouble loop iif": (scalars(2), lambda a, b: [v.iif(x < y, x, y) for x, y in zip(a, b)], 3 * n),
    }
    print(f"n = {n}, median of {args.repeats} runs, plain recording")
    for name, (setup, work, ops) in runs.items():
        recorded(setup, work, ops)  # warm-up
        ns = statistics.median(recorded(setup, work, ops) for _ in range(args.repeats)) / ops
        print(f"{name:24s} {ns:7.1f} ns per recorded op")


if __name__ == "__main__":
    main()
