"""Workspaces and evaluate_core hold defined values before the first forward: an input the caller
does not set replays as +0.0 (a Python recording, traced or not, keeps no value for its inputs),
the same bits on every replay and every new workspace; a handle whose code lies inside the tape's banks but names
no input (setters) or no input, output or adjoint tap (readers) raises the wrong-handle error."""

import struct

import pytest

import _vexa_ng as v
from conftest import var_code

np = pytest.importorskip("numpy")

WRONG = r"names slot {} of bank {}, which holds \d+ slot\(s\) on this tape -- not a handle this kernel minted"


def record(trace=False):
    """z = x + y and w = (x * y) * 3 at x = 1.25, y = 2.5; also the code of the temporary x * y."""
    f = v.Functions()
    f.start_recording(trace=trace)
    try:
        x, y = v.idouble(1.25), v.idouble(2.5)
        ax, ay = x.mark_as_input(), y.mark_as_input()
        t = x * y
        temp = var_code(t)
        rz, rw = (x + y).mark_as_output(), (t * 3.0).mark_as_output()
    finally:
        f.stop_recording()
    return f, ax, ay, rz, rw, temp


def bits(xs):
    return [struct.pack("<d", float(x)) for x in (xs if isinstance(xs, list) else [xs])]


@pytest.mark.parametrize("trace, y_unset", [(False, 0.0), (True, 0.0)])
@pytest.mark.parametrize("kind", ["scalar", "avx2"])
def test_an_unset_input_replays_as_documented_every_time(trace, y_unset, kind):
    f, ax, ay, rz, rw, _ = record(trace)
    lanes = f.create_workspace(kind).lanes
    xs = [0.5 + k for k in range(lanes)] if lanes > 1 else 0.5
    seen = set()
    for _ in range(20):  # fresh workspaces: no replay may see what the heap held before
        ws = f.create_workspace(kind)
        ws.set_val(ax, xs)
        for _ in range(2):
            ws.forward()
            seen.add(tuple(bits(ws.val(rz)) + bits(ws.val(rw))))
    assert len(seen) == 1
    want_x = xs if lanes > 1 else [xs]
    assert seen.pop() == tuple(bits([x + y_unset for x in want_x]) + bits([x * y_unset * 3.0 for x in want_x]))


@pytest.mark.parametrize("trace, y_unset", [(False, 0.0), (True, 0.0)])
def test_evaluate_core_with_an_unset_input(trace, y_unset):
    f, ax, ay, rz, rw, _ = record(trace)
    xs = np.linspace(-1.0, 2.0, 11)
    runs = [v.evaluate_core(f, {rz: [ax], rw: [ax, ay]}, {ax: xs}, threads, kind)
            for threads, kind in ((1, "scalar"), (3, "avx2"), (2, "scalar"))]
    for values, derivs in runs:
        assert bits(list(values[rz])) == bits([x + y_unset for x in xs])
        assert bits(list(values[rw])) == bits([x * y_unset * 3.0 for x in xs])
        assert bits(list(derivs[rw][ay])) == bits([x * 3.0 for x in xs])
        assert bits(list(derivs[rw][ax])) == bits([y_unset * 3.0] * len(xs))


def test_handles_that_name_no_input_or_output_raise():
    f, ax, ay, rz, rw, temp = record()
    other, ox, oy, orz, orw, otemp = record()
    assert temp & 15 == 7 and temp != ax.var_idx() and temp != ay.var_idx()
    slot, bank = temp >> 4, "RD"
    message = WRONG.format(slot, bank)
    ws = f.create_workspace("avx2")
    ws.set_val(ax, 1.0)
    ws.set_val(ay, 2.0)
    ws.forward()
    ws.set_diff(rz, 1.0)
    ws.reverse()
    before = ws.val(rz) + ws.diff(ax)
    for call in (lambda: ws.set_val(v.Argument(temp), 1.0), lambda: ws.set_val(v.Argument(rz.var_idx()), 1.0),
                 lambda: ws.val(v.Result(temp)), lambda: ws.val(v.Argument(temp)),
                 lambda: ws.set_diff(v.Result(temp), 1.0), lambda: ws.diff(v.Argument(temp))):
        with pytest.raises(ValueError, match=WRONG.format(r"\d+", bank)):
            call()
    with pytest.raises(ValueError, match=rf"set_val: Arg\(RD\[{slot}\]\) " + message):
        ws.set_val(v.Argument(temp), 1.0)
    assert ws.val(rz) + ws.diff(ax) == before  # nothing was written
    # The handles this tape minted: inputs, outputs; an output is readable through an Argument too.
    assert ws.val(v.Result(rz.var_idx())) == ws.val(rz) and ws.val(v.Argument(ax.var_idx())) == ws.val(ax)
    # evaluate_core: a key, an output and a wrt handle are checked alike.
    for inputs, outputs in (({v.Argument(temp): [1.0]}, {rz: [ax]}), ({ax: [1.0]}, {v.Result(temp): [ax]}),
                            ({ax: [1.0]}, {rz: [v.Argument(temp)]}), ({v.Argument(rz.var_idx()): [1.0]}, {rz: []})):
        with pytest.raises(ValueError, match="evaluate: .*" + WRONG.format(r"\d+", bank)):
            v.evaluate_core(f, outputs, inputs, 1, "scalar")
    values, _ = v.evaluate_core(f, {rz: []}, {ax: [1.0], ay: [2.0]}, 1, "scalar")
    assert list(values[rz]) == [3.0]
