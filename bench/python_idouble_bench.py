"""Recording cost of idouble arithmetic from Python.

Runs a model of 10^6 recorded operations (250,000 iterations of y = (y * a + x) * b - x) on plain
floats, then on idouble inside a plain recording and inside a traced recording opened through the C
interface, and inside a recording of a Functions object (whose values belong to it, so that every
release is checked against it), and prints the nanoseconds per operation of each (median of the
repeats) and the idouble cost above the float model.

    python bench/python_idouble_bench.py [--repeats N]

Uses the installed module (`pip install .`); the traced run needs the module's test seams
(VEXA_PYTHON_TEST_HOOKS=ON, as scripts/test_python.sh builds it) and is skipped without them.
"""

import argparse
import ctypes
import os
import statistics
import time

# The module imports NumPy when it can; keep its BLAS worker threads from competing for the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import _vexa_ng as v  # noqa: E402

ITERATIONS = 250_000
OPS_PER_ITERATION = 4


class RecordingOption(ctypes.Structure):
    _fields_ = [("key", ctypes.c_uint64), ("value", ctypes.c_uint64)]


ENGINE = ctypes.CDLL(os.path.join(os.path.dirname(v.__file__), "libvexa-ng.so.3"))
ENGINE.VEXAPI_Ctl_StopRecording.restype = ctypes.c_void_p
ENGINE.VEXAPI_Ctl_FreeTape.argtypes = [ctypes.c_void_p]
ENGINE.VEXAPI_Ctl_TapeSize.argtypes = [ctypes.c_void_p]
ENGINE.VEXAPI_Ctl_TapeSize.restype = ctypes.c_uint64
ENGINE.VEXAPI_MarkAsInput.argtypes = [ctypes.c_void_p]


def model(x, y, a, b, n):
    for _ in range(n):
        y = (y * a + x) * b - x
    return y


def run_float():
    start = time.perf_counter_ns()
    model(0.25, 1.0, 0.5, 1.5, ITERATIONS)
    return time.perf_counter_ns() - start


def run_recorded(trace):
    x, y = v.idouble(0.25), v.idouble(1.0)
    options = (RecordingOption * 1)(RecordingOption(3, 1 if trace else 0))
    ENGINE.VEXAPI_Ctl_StartRecordingWithOptions(options, ctypes.c_uint64(1))
    if trace:
        v._test_trace_begin()
    ENGINE.VEXAPI_MarkAsInput(ctypes.c_void_p(id(x) + 16))
    ENGINE.VEXAPI_MarkAsInput(ctypes.c_void_p(id(y) + 16))
    start = time.perf_counter_ns()
    r = model(x, y, 0.5, 1.5, ITERATIONS)
    elapsed = time.perf_counter_ns() - start
    del r
    if trace:
        v._test_trace_end()
    tape = ENGINE.VEXAPI_Ctl_StopRecording()
    ops = ENGINE.VEXAPI_Ctl_TapeSize(tape)
    ENGINE.VEXAPI_Ctl_FreeTape(tape)
    assert ops == ITERATIONS * OPS_PER_ITERATION, ops
    return elapsed


def run_session():
    f = v.Functions()
    f.start_recording()
    x, y = v.idouble(0.25), v.idouble(1.0)
    x.mark_as_input()
    y.mark_as_input()
    start = time.perf_counter_ns()
    r = model(x, y, 0.5, 1.5, ITERATIONS)
    elapsed = time.perf_counter_ns() - start
    del r
    f.stop_recording()
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    ops = ITERATIONS * OPS_PER_ITERATION
    runs = {"float": lambda: run_float(), "idouble plain": lambda: run_recorded(False)}
    if hasattr(v, "_test_trace_begin"):
        runs["idouble traced"] = lambda: run_recorded(True)
    runs["idouble session"] = run_session
    medians = {}
    for name, fn in runs.items():
        fn()  # warm-up: pools, tape chunks, call-site table
        medians[name] = statistics.median(fn() for _ in range(args.repeats)) / ops
    base = medians["float"]
    print(f"{ops} ops per run, median of {args.repeats} runs")
    for name, ns in medians.items():
        extra = "" if name == "float" else f"  ({ns - base:6.1f} ns above float, {ns / base:5.1f}x)"
        print(f"{name:15s} {ns:7.1f} ns/op{extra}")


if __name__ == "__main__":
    main()
