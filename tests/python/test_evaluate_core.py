"""evaluate_core: batched replay over scenarios packed into lanes and split across threads, against
one scalar replay per scenario bit for bit; chunk bounds; failing checks as ComputeBlockError; the
argument errors; a Python callable's exception carried out of a worker thread; a new recording on
the same object while a batch runs; the module without NumPy."""

import math
import struct
import subprocess
import sys
import threading

import pytest

import _vexa_ng as v

np = pytest.importorskip("numpy")

CHUNKS = getattr(v, "_test_evaluate_chunks", None)


def model(x, y):
    """Transcendentals, a division and a recorded select."""
    t = (x * y).sin() * (x * 0.3).exp() + (x * x + 1.0).log() / (y + 2.0)
    return v.iif(x > 1.0, t * 1.5 + y.sqrt(), t - x.atan2(y))


def record(body=model, x0=0.4, y0=0.7):
    f = v.Functions()
    f.start_recording()
    x, y = v.idouble(x0), v.idouble(y0)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    r = body(x, y).mark_as_output()
    f.stop_recording()
    return f, ax, ay, r


def bits(xs):
    return [struct.pack("d", float(x)) for x in xs]


def scalar_replays(f, ax, ay, r, xs, ys):
    """One scalar workspace replay per scenario: values, d/dx, d/dy."""
    ws = f.create_workspace("scalar")
    out = ([], [], [])
    for x, y in zip(xs, ys):
        ws.set_val(ax, float(x))
        ws.set_val(ay, float(y))
        ws.forward()
        out[0].append(ws.val(r))
        ws.set_diff(r, 1.0)
        ws.reverse()
        out[1].append(ws.diff(ax))
        out[2].append(ws.diff(ay))
    return out


@pytest.mark.skipif(CHUNKS is None, reason="the module was built without its test seams")
@pytest.mark.parametrize("n, lanes, threads, chunks", [
    (10, 4, 8, [(0, 4), (4, 8), (8, 10)]),        # T lowered to the 3 lane groups
    (10, 2, 4, [(0, 4), (4, 8), (8, 10)]),        # the fourth chunk would start at 12
    (10, 1, 4, [(0, 3), (3, 6), (6, 9), (9, 10)]),
    (37, 4, 3, [(0, 16), (16, 32), (32, 37)]),
    (16, 8, 2, [(0, 8), (8, 16)]),
    (10, 4, 1, [(0, 10)]),
    (10, 4, 0, [(0, 10)]),
    (10, 4, -5, [(0, 10)]),
    (1, 8, 8, [(0, 1)]),
])
def test_chunk_bounds(n, lanes, threads, chunks):
    assert CHUNKS(n, lanes, threads) == chunks


@pytest.mark.parametrize("threads, kind", [(3, "avx2"), (1, "avx2"), (4, "avx512"), (5, "scalar"), (2, "arm64"),
                                           (3, None)])
def test_batch_equals_scalar_replays_bit_for_bit(threads, kind):
    f, ax, ay, r = record()
    xs = np.linspace(0.1, 2, 37)
    values, derivs = v.evaluate_core(f, {r: [ax, ay]}, {ax: xs, ay: 0.7}, threads, kind)
    want = scalar_replays(f, ax, ay, r, xs, [0.7] * 37)
    assert list(values) == [r] and list(derivs) == [r] and list(derivs[r]) == [ax, ay]
    assert values[r].dtype == np.float64 and values[r].shape == (37,)
    assert bits(values[r]) == bits(want[0])
    assert bits(derivs[r][ax]) == bits(want[1])
    assert bits(derivs[r][ay]) == bits(want[2])
    # The derivative is the model's: a central difference agrees away from the select's switch.
    h = 1e-6
    for i in (3, 30):
        x = float(xs[i])
        fd = (v.evaluate_core(f, {r: []}, {ax: x + h, ay: 0.7})[0][r][0] -
              v.evaluate_core(f, {r: []}, {ax: x - h, ay: 0.7})[0][r][0]) / (2 * h)
        assert abs(fd - derivs[r][ax][i]) < 1e-6 * max(1.0, abs(fd))


def test_columns_outputs_and_kinds():
    def body(x, y):
        return x * y + 1.0

    f = v.Functions()
    f.start_recording()
    x, y, k = v.idouble(1.0), v.idouble(2.0), v.iint(3)
    ax, ay, ak = x.mark_as_input(), y.mark_as_input(), k.mark_as_input()
    r = body(x, y).mark_as_output()
    ri = (k * 2 + round(x)).mark_as_output()
    rb = (x > y).mark_as_output()
    f.stop_recording()

    # Lengths 3 and 5 give 5 scenarios; the shorter column repeats its last value.
    values, derivs = v.evaluate_core(f, {r: ax, ri: (ax, ay), rb: []},
                                     {ax: [1.0, 2.0, 3.0], ay: np.arange(5.0), ak: np.array([1, 2], np.uint8)},
                                     2, "avx2")
    assert values[r].tolist() == [1.0, 3.0, 7.0, 10.0, 13.0]
    assert derivs[r][ax].tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert values[ri].dtype == np.int64 and values[ri].tolist() == [3, 6, 7, 7, 7]
    assert [a.tolist() for a in derivs[ri].values()] == [[0.0] * 5] * 2  # an int output has no derivative
    assert values[rb].dtype == np.bool_ and values[rb].tolist() == [True, True, True, False, False]
    assert derivs[rb] == {}
    # The two keywords give the positional result.
    again = v.evaluate_core(f, {r: ax, ri: (ax, ay), rb: []},
                            {ax: [1.0, 2.0, 3.0], ay: np.arange(5.0), ak: np.array([1, 2], np.uint8)},
                            workspace="avx2", num_threads=2)
    assert {k: a.tolist() for k, a in again[0].items()} == {k: a.tolist() for k, a in values.items()}
    assert {k: {w: a.tolist() for w, a in d.items()} for k, d in again[1].items()} == \
        {k: {w: a.tolist() for w, a in d.items()} for k, d in derivs.items()}
    # No inputs: one scenario at the recorded values; no request: nothing but a replay.
    values, derivs = v.evaluate_core(f, {r: [ax]}, {})
    assert values[r].shape == (1,) and derivs[r][ax].shape == (1,)
    assert v.evaluate_core(f, {}, {ax: np.arange(9.0)}, 4) == ({}, {})
    # A repeated Argument keeps one array in the dict.
    values, derivs = v.evaluate_core(f, {r: [ay, ay]}, {ax: 2.5, ay: 1.0})
    assert list(derivs[r]) == [ay] and derivs[r][ay].tolist() == [2.5]


def checked(x, y):
    v.register_error_with_args(v.VEXAErrorCheck((x - 7.0) * (x - 7.0) > 0.25, "e.py", 3), "not seven: ", x)
    return x * y


@pytest.mark.parametrize("threads, kind", [(1, "scalar"), (2, "avx2"), (3, "avx2"), (8, "avx512")])
def test_a_check_failing_in_scenario_7_only(threads, kind):
    f, ax, ay, r = record(checked, 1.0, 2.0)
    with pytest.raises(v.ComputeBlockError) as info:
        v.evaluate_core(f, {r: [ax]}, {ax: np.arange(10.0), ay: 2.0}, threads, kind)
    e = info.value
    assert e.first_scenario == 7 and e.scenarios == 1
    assert str(e).startswith("evaluate(): the run flagged at least one scenario -- an error check failed there")
    assert e.values[r].tolist() == [2.0 * i for i in range(10)]
    assert e.derivs[r][ax].tolist() == [2.0] * 10
    values, _ = v.evaluate_core(f, {r: []}, {ax: [1.0, 2.0, 9.0], ay: 2.0}, threads, kind)
    assert values[r].tolist() == [2.0, 4.0, 18.0]


def close(got, want, rel):
    return abs(got - want) <= rel * max(1.0, abs(want))


A_VALUES = [0.5, 1.0, -1.0, 2.0, 3.0, 4.0, 5.0, -2.0, 6.0]  # no square root at scenarios 2 and 7


def root_tape(after):
    """out = sqrt(a) by root_scalar, or 2 sqrt(a) + 1 (something recorded after the solve)."""
    f = v.Functions()
    f.start_recording()
    a = v.idouble(9.0)
    arg = a.mark_as_input()
    root = v.root_scalar(lambda t: t * t - a, x0=1.0, xtol=1e-12)
    out = (root * 2.0 + 1.0 if after else root).mark_as_output()
    f.stop_recording()
    return f, arg, out


@pytest.mark.parametrize("kind, after, marked", [
    ("scalar", False, {2, 7}), ("scalar", True, {2, 7}),
    ("avx2", False, {2, 7}),               # the root is the output: only the failed lanes
    ("avx2", True, set(range(8))),         # the drive ends at the block: lane groups [0, 4) and [4, 8)
])
def test_a_failed_batch_names_its_scenarios(kind, after, marked):
    f, arg, out = root_tape(after)
    with pytest.raises(v.ComputeBlockError) as info:
        v.evaluate_core(f, {out: [arg]}, {arg: A_VALUES}, 2, kind)
    e = info.value
    assert isinstance(e.failed, np.ndarray) and e.failed.dtype == np.bool_ and e.failed.shape == (9,)
    assert set(np.flatnonzero(e.failed).tolist()) == marked
    assert e.scenarios == int(e.failed.sum()) and e.first_scenario == min(marked)
    assert "ErrorCollectionMode" not in str(e) and "`.failed`" in str(e)
    for i, a in enumerate(A_VALUES):  # every scenario not marked holds this run's value and derivative
        if not e.failed[i]:
            scale = 2.0 if after else 1.0
            assert close(e.values[out][i], scale * math.sqrt(a) + (1.0 if after else 0.0), 1e-12), i
            assert close(e.derivs[out][arg][i], scale * 0.5 / math.sqrt(a), 1e-10), i


def ext_tape(fn):
    f = v.Functions()
    f.start_recording()
    a, b = v.idouble(0.5), v.idouble(1.5)
    aa, ab = a.mark_as_input(), b.mark_as_input()
    (y,) = v.external_function([a, b], fn, lambda xs: [[math.cos(xs[0]) * xs[1], math.sin(xs[0])]])
    r = (y * 2.0).mark_as_output()
    f.stop_recording()
    return f, aa, ab, r


@pytest.mark.parametrize("threads", [1, 4])
def test_a_raising_callable_raises_out_of_evaluate_core(threads):
    calls = []

    def fn(xs):
        calls.append(threading.get_ident())
        if xs[0] > 1.45:
            raise KeyError("callable failed at %g" % xs[0])
        return [math.sin(xs[0]) * xs[1]]

    f, aa, ab, r = ext_tape(fn)
    values, derivs = v.evaluate_core(f, {r: [aa, ab]}, {aa: np.linspace(0.1, 1.4, 12), ab: 3.0}, threads)
    want = [2.0 * math.sin(a) * 3.0 for a in np.linspace(0.1, 1.4, 12)]
    assert np.allclose(values[r], want, rtol=1e-15) and np.allclose(derivs[r][ab], [w / 3.0 for w in want])
    if threads > 1:
        assert len(set(calls[1:])) == threads and threading.get_ident() not in calls[1:]
    with pytest.raises(KeyError, match="callable failed at 1.5"):
        v.evaluate_core(f, {r: [aa]}, {aa: np.linspace(0.1, 1.5, 15), ab: 3.0}, threads)
    # The slot is empty again: the next batch runs clean.
    assert v.evaluate_core(f, {r: []}, {aa: 0.5, ab: 1.0}, threads)[0][r].tolist() == [2.0 * math.sin(0.5)]


def test_argument_errors():
    f, ax, ay, r = record()
    ext, ea, eb, er = ext_tape(lambda xs: [xs[0]])
    g = v.Functions()
    g.start_recording()
    k, c = v.iint(2), v.ibool(True)
    ak, ac = k.mark_as_input(), c.mark_as_input()
    x = v.idouble(1.0)
    x.mark_as_input()
    rk = (k + 1).mark_as_output()
    g.stop_recording()
    cases = [
        (lambda: v.evaluate_core(object(), {}, {}), TypeError, "expected a Functions kernel"),
        (lambda: v.evaluate_core(f, [], {}), TypeError, "request and inputs must be dicts"),
        (lambda: v.evaluate_core(f, {}, None), TypeError, "request and inputs must be dicts"),
        (lambda: v.evaluate_core(f, {}, {}, 1, "AVX2"), ValueError,
         "evaluate_core: unknown workspace 'AVX2' (valid: 'auto', 'scalar', 'avx2', 'avx512', 'arm64')"),
        (lambda: v.evaluate_core(ext, {}, {}, 1, "avx512"), ValueError,
         "evaluate_core: block 'py_ext_func' on this tape does not support the 'avx512' workspace kind (use "
         "workspace='scalar' or 'auto')"),
        (lambda: v.evaluate_core(f, {}, {r: 1.0}), TypeError, "inputs keys must be Arguments"),
        (lambda: v.evaluate_core(f, {ax: []}, {}), TypeError, "request keys must be Results"),
        (lambda: v.evaluate_core(f, {r: [ax, r]}, {}), TypeError, "request lists must hold Arguments"),
        (lambda: v.evaluate_core(f, {r: "ax"}, {}), TypeError, "request lists must hold Arguments"),
        (lambda: v.evaluate_core(f, {}, {ax: []}), ValueError,
         "evaluate: an input column is empty (length 0); every input needs at least one value"),
        (lambda: v.evaluate_core(f, {}, {v.Argument(0): 1.0}), TypeError,
         "evaluate: Arg(0) is a constants-pool reference, not a settable input"),
        (lambda: v.evaluate_core(f, {}, {v.Argument(2 ** 30 * 16 + 7): 1.0}), ValueError, None),
        (lambda: v.evaluate_core(f, {v.Result(2 ** 30 * 16 + 7): []}, {}), ValueError, None),
        (lambda: v.evaluate_core(f, {r: [v.Argument(2 ** 30 * 16 + 7)]}, {}), ValueError, None),
        (lambda: v.evaluate_core(g, {}, {ak: np.array([1.5])}), TypeError,
         "evaluate: an iint input takes integer or bool values, not an array of dtype kind 'f'"),
        (lambda: v.evaluate_core(g, {}, {ac: ["x"]}), TypeError,
         "evaluate: an ibool input takes integer or bool values, not an array of dtype kind 'U'"),
        (lambda: v.evaluate_core(g, {}, {ak: np.array([1, 2 ** 63], np.uint64)}), OverflowError,
         "evaluate: an iint input value exceeds int64 (unsigned array element > 2**63-1)"),
        (lambda: v.evaluate_core(g, {}, {ak: []}), ValueError,
         "evaluate: an input column is empty (length 0); every input needs at least one value"),
        # A column of two dimensions is refused, not read as its flat order of scenarios.
        (lambda: v.evaluate_core(f, {r: []}, {ay: 1.0, ax: np.ones((3, 2))}), ValueError,
         f"evaluate: the column of input {ax!r} has shape (3, 2); a column is one value or a one-dimensional "
         "sequence of values, one per scenario"),
        (lambda: v.evaluate_core(g, {}, {ak: [[1], [2]]}), ValueError,
         f"evaluate: the column of input {ak!r} has shape (2, 1); a column is one value or a one-dimensional "
         "sequence of values, one per scenario"),
        (lambda: v.evaluate_core(f, {}, {}, threads=2), TypeError, None),
        (lambda: v.evaluate_core(funcs=f, request={}, inputs={}), TypeError, None),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as info:
            call()
        if text is not None:
            assert str(info.value) == text
    # Ints and bools in their columns; a uint64 array within int64 is taken.
    values, _ = v.evaluate_core(g, {rk: []}, {ak: np.array([5, 2 ** 62], np.uint64), ac: [True, False]})
    assert values[rk].tolist() == [6, 2 ** 62 + 1]


def test_new_recording_on_the_object_while_a_batch_runs():
    """start_recording() and a new tape on the same object while evaluate_core runs on other threads:
    the callable of the old tape holds the batch at its first scenario until the new tape is recorded,
    then the batch finishes on the tape it started with, and the new tape records and replays."""
    running, recorded, armed = threading.Event(), threading.Event(), []

    def fn(xs):
        if armed:  # not while recording
            running.set()
            assert recorded.wait(10)
        return [math.sin(xs[0]) * xs[1]]

    f, aa, ab, r = ext_tape(fn)
    armed.append(True)
    got = {}
    xs = np.linspace(0.1, 2.0, 50)

    def batch():
        got["out"] = v.evaluate_core(f, {r: [aa, ab]}, {aa: xs, ab: 3.0}, 2)

    worker = threading.Thread(target=batch)
    worker.start()
    assert running.wait(10)
    f.start_recording()
    x = v.idouble(2.0)
    a = x.mark_as_input()
    z = (x.exp() * 3.0).mark_as_output()
    f.stop_recording()
    recorded.set()
    worker.join()
    values, derivs = got["out"]
    assert np.allclose(values[r], 6.0 * np.sin(xs), rtol=1e-15, atol=0)
    assert np.allclose(derivs[r][aa], 6.0 * np.cos(xs), rtol=1e-15, atol=0)
    assert np.allclose(derivs[r][ab], 2.0 * np.sin(xs), rtol=1e-15, atol=0)
    out, _ = v.evaluate_core(f, {z: []}, {a: [0.5, 1.0]})
    assert out[z].tolist() == [math.exp(0.5) * 3.0, math.exp(1.0) * 3.0]


NO_NUMPY = """
import sys
sys.modules["numpy"] = None
import _vexa_ng as v
f = v.Functions()
f.start_recording()
x = v.idouble(1.0)
a = x.mark_as_input()
r = (x * 3.0).mark_as_output()
f.stop_recording()
try:
    v.evaluate_core(f, {r: [a]}, {a: 2.0})
except ImportError as e:
    print("ImportError", "NumPy" in str(e))
"""


def test_without_numpy():
    done = subprocess.run([sys.executable, "-c", NO_NUMPY], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout == "ImportError True\n", done.stderr


def test_compiled_batch_and_the_compiled_flags():
    f, ax, ay, r = record()
    reference = v.Functions()
    reference.load_tape(f.save_tape())
    xs = np.linspace(0.1, 2, 23)
    want = v.evaluate_core(reference, {r: [ax, ay]}, {ax: xs, ay: 0.7}, 1, "scalar")
    assert not reference.last_forward_used_compiled() and not reference.last_reverse_used_compiled()
    done = f.compile("auto")
    if done["forward_kernels"] == 0:
        pytest.skip("the host's vector JIT did not install: " + str(done["unavailable"]))
    values, derivs = v.evaluate_core(f, {r: [ax, ay]}, {ax: xs, ay: 0.7}, 3)
    assert f.last_forward_used_compiled() and f.last_reverse_used_compiled()
    assert bits(values[r]) == bits(want[0][r])
    assert bits(derivs[r][ax]) == bits(want[1][r][ax]) and bits(derivs[r][ay]) == bits(want[1][r][ay])
    # Values only: the reverse flag stays as the last reverse left it.
    v.evaluate_core(f, {r: []}, {ax: xs, ay: 0.7}, 2, "scalar")
    assert not f.last_forward_used_compiled() and f.last_reverse_used_compiled()


def test_the_kind_of_the_last_compile_is_the_default():
    f, ax, ay, r = record()
    done = f.compile("jit-scalar")
    if done["forward_kernels"] == 0:
        pytest.skip("the host's scalar JIT did not install: " + str(done["unavailable"]))
    xs = np.linspace(0.1, 2, 9)
    compiled = v.evaluate_core(f, {r: [ax]}, {ax: xs, ay: 0.7}, 2)
    assert f.last_forward_used_compiled() and f.last_reverse_used_compiled()
    interpreted = v.evaluate_core(f, {r: [ax]}, {ax: xs, ay: 0.7}, 2, "avx2")
    assert not f.last_forward_used_compiled() and not f.last_reverse_used_compiled()
    assert bits(compiled[0][r]) == bits(interpreted[0][r])
    assert bits(compiled[1][r][ax]) == bits(interpreted[1][r][ax])
