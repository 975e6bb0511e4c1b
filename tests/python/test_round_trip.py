"""Every kind of recording Python makes saves, loads in a fresh interpreter and replays there with
the bits of the recorded tape: values, error rows and adjoints on a vector workspace (a scalar one
where the tape allows no other)."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

import _vexa_ng as v

LANES = [0.7, -0.4, 1.9, 0.05]

# Shared by this process and the fresh one: sets the inputs, replays forward, reads every result
# and the error rows, seeds every differentiable result and reads every differentiable input.
REPLAY = r'''
import json, warnings
import _vexa_ng as v

def signature(f, spec):
    try:
        ws = f.create_workspace("avx2")
    except ValueError:
        ws = f.create_workspace("scalar")
    args = [(v.Argument(a["code"]), a["values"]) for a in spec["args"]]
    results = [v.Result(r) for r in spec["results"]]
    for a, values in args:
        ws.set_val(a, values if ws.lanes == len(values) else values[0])
    ws.forward()
    def text(x):
        xs = x if isinstance(x, list) else [x]
        return [y.hex() if isinstance(y, float) else repr(y) for y in xs]
    out = [text(ws.val(r)) for r in results]
    out.append(repr(ws.errors()))
    differentiable = lambda code: (code & 15) in (2, 3, 6, 7)
    for r in results:
        if differentiable(r.var_idx()):
            ws.set_diff(r, 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ws.reverse()
    out += [text(ws.diff(a)) for a, _ in args if differentiable(a.var_idx())]
    return json.dumps(out)
'''
exec(REPLAY)

CHILD = REPLAY + r'''
import sys
for tape, spec in json.load(open(sys.argv[1])):
    f = v.Functions()
    f.load_tape(open(tape, "rb").read())
    print(signature(f, json.load(open(spec))))
'''


class Recorder:
    """One recording; inputs keep their per-lane replay values, outputs their handles."""

    def __init__(self, **options):
        self.f = v.Functions()
        self.args, self.results = [], []
        self.options = options

    def __enter__(self):
        self.f.start_recording(**self.options)
        return self

    def __exit__(self, *exc):
        self.f.stop_recording()
        return False

    def input(self, value, lanes=LANES, kind=v.idouble):
        x = kind(value)
        self.args.append({"code": x.mark_as_input().var_idx(), "values": list(lanes)})
        return x

    def output(self, *ys):
        for y in ys:
            handles = y.mark_as_output()
            for h in (handles if isinstance(handles, list) else [handles]):
                self.results.append(h.var_idx())


def plain(r):
    x, y = r.input(0.5), r.input(1.0, [1.3, 2.5, 0.35, 7.0])
    r.output(x.exp() * y.sin() + (x * x).log1p() / y.cbrt() + x.atan2(y) * x.erf(), x.pow(y), abs(x) - x.tanh())


def switches(r):
    x, y = r.input(0.3), r.input(-0.2, [0.25, -1.0, 2.0, 0.05])
    lt = bool(x < y)  # a comparison read as a plain bool: a switch row
    r.output(v.iif(x > y, x * 3.0, y - x), max(x, y) * 2.0, x * (2.0 if lt else 5.0))


def where(r):
    xs = v.ArrayNG([1.0, 5.0, 3.0])
    ys = v.ArrayNG([2.0, 4.0, 3.5])
    for h in xs.mark_as_input() + ys.mark_as_input():
        r.args.append({"code": h.var_idx(), "values": [0.5 + 0.75 * len(r.args) + k for k in range(4)]})
    r.output(np.where(xs < ys, xs, ys), v.where_arr(xs > 2.0, xs * ys, 0.5))


def checks(r):
    x = r.input(2.0, [1.0, -2.0, 0.5, -0.25])
    v.register_error_with_args(v.VEXAErrorCheck(x > 0, "m.py", 12), "x must be positive: ", x)
    outer = v._context_begin("outer")
    v.register_error_with_args(v.VEXAErrorCheck(x < 1, "n.py", 8), "small ", 1.5, " ", v.iint(4))
    v._context_end(outer)
    r.output(x * 2.0)


def arrays_and_lookups(r):
    x = r.input(1.7, [-5.0, 0.5, 2.0, 3.5])
    grid, table = [0.0, 1.0, 2.0, 3.0], [0.1, 1.0 / 3.0, 2.0 ** 0.5, 1e-300, 7.25]
    a = v.ArrayNG([1.0, 2.0, 3.0]) * x
    r.output(v.get(table, v.lower_bound(grid, x)), v.lower_bound([0.0, x, x * 2, 5.0], 2.5), a.sum(), np.exp(a))


def int_and_bool_inputs(r):
    x = r.input(1.5)
    n = r.input(4, [1, -3, 7, 0], kind=v.iint)
    b = r.input(True, [True, False, False, True], kind=v.ibool)
    k = n + 2
    r.output(k, x * k, v.iif(b, x, -x), b & (x > 1.0), round(x) * n)


def root(x0):
    def record(r):
        a = r.input(2.0, [2.0, 9.0, 0.5, 30.0])
        kw = {} if x0 is None else {"x0": x0() if callable(x0) else x0}
        r.output(v.root_scalar(lambda t: t * t * t + 1.0 * t - a, **kw))
    return record


def least_squares(r):
    a, b = r.input(1.0, [1.0, 0.5, -2.0, 3.0]), r.input(0.5, [0.5, 4.0, 1.0, -1.0])
    res = v.least_squares(lambda p: [p[0] + 2.0 * p[1] - a, p[0] - p[1] - b, 0.5 * p[0] - 0.1], [0.0, 0.0])
    r.output(*res["x"])


def nested(r):
    a = r.input(0.25, [0.25, 4.0, 1.5, 9.0])
    s = v.root_scalar(lambda t: t * t - a, x0=1.0)
    res = v.least_squares(lambda p: [p[0] - s, p[0] - 2.0 * s], [0.0])
    r.output(res["x"][0] * s)


CASES = {
    "plain": (plain, {}), "traced": (plain, {"trace": True}), "switches": (switches, {"register_switches": 3}),
    "where": (where, {}), "checks": (checks, {}), "arrays and lookups": (arrays_and_lookups, {}),
    "int and bool inputs": (int_and_bool_inputs, {}),
    "root_scalar default x0": (root(None), {}), "root_scalar x0 float": (root(1.5), {}),
    "root_scalar x0 int": (root(2), {}), "root_scalar x0 -0.0": (root(-0.0), {}),
    "root_scalar x0 a pool constant": (root(1.0), {}), "root_scalar x0 numpy": (root(np.float64(0.75)), {}),
    "root_scalar x0 idouble": (root(lambda: v.idouble(1.25)), {}), "root_scalar traced": (root(3.0), {"trace": True}),
    "least_squares": (least_squares, {}), "solvers nested": (nested, {}),
}


def test_recordings_replay_bit_equal_in_a_fresh_process(tmp_path):
    want, files = {}, []
    for i, (name, (body, options)) in enumerate(CASES.items()):
        r = Recorder(**options)
        with r:
            body(r)
        spec = {"args": r.args, "results": r.results}
        want[name] = signature(r.f, spec)
        data = r.f.save_tape()
        # The loader takes what the writer wrote, also in this process.
        g = v.Functions()
        g.load_tape(data)
        assert signature(g, spec) == want[name], name
        tape, spec_path = tmp_path / f"{i}.vngs", tmp_path / f"{i}.json"
        tape.write_bytes(data)
        spec_path.write_text(json.dumps(spec))
        files.append((name, tape, spec_path))
    script, listing = tmp_path / "child.py", tmp_path / "list.json"
    script.write_text(CHILD)
    listing.write_text(json.dumps([(str(t), str(p)) for _, t, p in files]))
    done = subprocess.run([sys.executable, str(script), str(listing)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    got = done.stdout.splitlines()
    assert len(got) == len(files)
    for (name, _, _), line in zip(files, got):
        assert line == want[name], name


def test_replayed_values_are_the_solutions():
    # The signature is not vacuous: the recorded solver tapes re-solve at the replay inputs.
    r = Recorder()
    with r:
        root(1.5)(r)
    ws = r.f.create_workspace("avx2")
    ws.set_val(v.Argument(r.args[0]["code"]), r.args[0]["values"])
    ws.forward()
    for t, a in zip(ws.val(v.Result(r.results[0])), r.args[0]["values"]):
        assert math.isclose(t * t * t + t, a, rel_tol=1e-12)
