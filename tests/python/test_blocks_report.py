"""Block tree queries and trace reports of Functions: a tape with two Newton solver blocks opened
through the engine's C exports during a Python recording, nested sequential and client blocks, and
the Markdown report against the C export."""

import ctypes
import importlib.util
import math
import os

import pytest

import _vexa_ng as v
from conftest import ENGINE, var_code


class NewtonConfig(ctypes.Structure):
    _fields_ = [("x", ctypes.c_uint64), ("residual", ctypes.c_uint64), ("initial_guess", ctypes.c_uint64),
                ("fallback", ctypes.c_double), ("tol", ctypes.c_double), ("max_iter", ctypes.c_int32),
                ("reserved", ctypes.c_uint32)]


class ClientTable(ctypes.Structure):
    _fields_ = [("user", ctypes.c_void_p), ("supported_kinds", ctypes.c_uint32), ("reserved", ctypes.c_uint32)] + [
        (name, ctypes.c_void_p) for name in ("forward", "reverse", "describe", "state_destructor",
                                             "client_destructor")]


class ReportMark(ctypes.Structure):
    _fields_ = [("var_idx", ctypes.c_uint64), ("name", ctypes.c_char_p)]


class ReportOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint64), ("kind", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("range_begin", ctypes.c_uint64), ("range_end", ctypes.c_uint64), ("title", ctypes.c_char_p),
                ("inputs", ctypes.POINTER(ReportMark)), ("outputs", ctypes.POINTER(ReportMark)),
                ("input_count", ctypes.c_uint64), ("output_count", ctypes.c_uint64),
                ("input_values", ctypes.c_void_p), ("input_value_count", ctypes.c_uint64)]


assert ctypes.sizeof(ReportOptions) == 88 and ctypes.sizeof(ClientTable) == 56

ENGINE.VEXAPI_Ctl_CBOpenNewton.argtypes = [ctypes.c_char_p]
ENGINE.VEXAPI_Ctl_CBOpenNewton.restype = ctypes.c_int64
ENGINE.VEXAPI_Ctl_CBOpen.argtypes = [ctypes.c_char_p, ctypes.POINTER(ClientTable)]
ENGINE.VEXAPI_Ctl_CBOpen.restype = ctypes.c_int64
ENGINE.VEXAPI_Ctl_CBClose.argtypes = [ctypes.c_uint64]
ENGINE.VEXAPI_Ctl_CBNewtonConfigure.argtypes = [ctypes.c_uint64, ctypes.POINTER(NewtonConfig)]
ENGINE.VEXAPI_Ctl_TapeLoadBytes.argtypes = [ctypes.c_char_p, ctypes.c_uint64]
ENGINE.VEXAPI_Ctl_TapeLoadBytes.restype = ctypes.c_void_p
ENGINE.VEXAPI_Ctl_TapeReport.argtypes = [ctypes.c_void_p, ctypes.POINTER(ReportOptions), ctypes.c_char_p,
                                         ctypes.c_uint64]
ENGINE.VEXAPI_Ctl_TapeReport.restype = ctypes.c_uint64


def open_block(name, kinds=None):
    """A sequential block (kinds None) or a client block with that supported-kinds mask and no callbacks
    (it replays its own segments), opened under the innermost open block of this thread's recording."""
    table = None if kinds is None else ctypes.byref(ClientTable(supported_kinds=kinds))
    node = ENGINE.VEXAPI_Ctl_CBOpen(name.encode(), table)
    assert node > 0
    return node


def newton_tape():
    """Two Newton blocks named "newton" under the root, solving x*x = p and x*x = 2p from the guess g;
    z = 3*root0 + root1. Returns (functions, arg p, arg g, result z)."""
    f = v.Functions()
    f.start_recording()
    p, g = v.idouble(2.0), v.idouble(1.0)
    ap, ag = p.mark_as_input(), g.mark_as_input()
    roots = []
    for k in (1, 2):
        node = ENGINE.VEXAPI_Ctl_CBOpenNewton(b"newton")
        x = v.idouble(1.4)
        x.mark_as_input()
        r = x * x - p * k
        ENGINE.VEXAPI_Ctl_CBClose(node)
        config = NewtonConfig(var_code(x), var_code(r), var_code(g), -1.0, 1e-13, 60, 0)
        assert ENGINE.VEXAPI_Ctl_CBNewtonConfigure(node, ctypes.byref(config)) == 1
        roots.append(x)
    z = (roots[0] * 3.0 + roots[1]).mark_as_output()
    f.stop_recording()
    return f, ap, ag, z


@pytest.fixture(scope="module")
def newton():
    return newton_tape()


def test_newton_tree_paths_and_lookups(newton):
    f = newton[0]
    rows = f.blocks()
    assert [(b["id"], b["name"], b["path"], b["parent"], b["depth"]) for b in rows] == [
        (0, "top", "top", None, 0), (1, "newton", "top/newton[0]", 0, 1), (2, "newton", "top/newton[1]", 0, 1)]
    root, first, second = rows
    assert root["is_sequential"] and root["supported_kinds"] == 255 and len(root["kinds"]) == 8
    assert not first["is_sequential"] and first["supported_kinds"] == 0x45
    assert first["kinds"] == ["scalar", "avx2", "arm64"]
    assert root["begin"] == 0 and first["begin"] < first["end"] <= second["begin"] < second["end"] <= root["end"]
    assert f.find_block("newton") == 1 == f.block_by_path("top/newton[0]") == f.block_by_path("top/newton")
    assert f.find_blocks("newton") == [1, 2] and f.find_blocks("newt") == [] and f.find_blocks("top") == [0]
    assert f.block_by_path("top/newton[1]") == 2 and f.block_by_path("top") == 0
    for bad in ("top/", "", "top[1]", "top/newton[2]", "top/newton[1]/x", "newton", "top//newton", "top/Newton"):
        with pytest.raises(KeyError, match="no block at path"):
            f.block_by_path(bad)
    with pytest.raises(KeyError, match="find_block matches EXACT names"):
        f.find_block("newton\0")
    for method in (f.find_block, f.find_blocks, f.block_by_path):
        with pytest.raises(TypeError, match=f"{method.__name__} expects a str"):
            method(b"newton")


def test_newton_outline(newton, capfd):
    f = newton[0]
    b = {d["id"]: (d["begin"], d["end"]) for d in f.blocks()}
    f.print_blocks()
    kinds = "kinds{scalar,avx2,arm64}"
    want = [f"root 'top' [0..{b[0][1]}) kinds{{scalar,avx2,avx512,arm64,scalar-f32,avx2-f32,avx512-f32,arm64-f32}}",
            f"  (inline [0..{b[1][0]}))", f"  block 'newton' [{b[1][0]}..{b[1][1]}) {kinds}",
            f"  (inline [{b[1][1]}..{b[2][0]}))", f"  block 'newton' [{b[2][0]}..{b[2][1]}) {kinds}",
            f"  (inline [{b[2][1]}..{b[0][1]}))"]
    assert capfd.readouterr().out.splitlines() == want
    f.print_blocks(2)
    assert capfd.readouterr().out.splitlines() == [f"root 'newton' [{b[2][0]}..{b[2][1]}) {kinds}"]
    f.print_blocks(10**6)
    assert capfd.readouterr().out == "(no block tree)\n"


def test_block_state_reads_the_solver_rows(newton):
    f, ap, ag, z = newton
    ps = [2.0, 3.0, 4.0, 5.0]
    ws = f.create_workspace("avx2")
    ws.set_val(ap, ps)
    ws.set_val(ag, 1.0)
    ws.forward()
    assert not ws.is_any_error()
    for block, k in ((1, 1), (2, 2)):
        state = f.block_state(ws, block)
        assert sorted(state) == ["accuracy", "converged", "dy_dx_at_solution", "iterations", "iters_per_lane",
                                 "solution"]
        assert state["converged"] == [1.0] * 4
        assert state["solution"] == pytest.approx([math.sqrt(k * p) for p in ps], rel=1e-15)
        assert state["dy_dx_at_solution"] == pytest.approx([2 * math.sqrt(k * p) for p in ps], rel=1e-12)
    assert ws.val(z) == pytest.approx([3 * math.sqrt(p) + math.sqrt(2 * p) for p in ps], rel=1e-15)
    states = f.block_states(ws)
    assert list(states) == ["top/newton[0]", "top/newton[1]"]
    assert states["top/newton[1]"] == f.block_state(ws, 2)
    assert f.block_state(ws, 0) == {}  # sequential: no describe hook
    fresh = f.create_workspace("scalar")
    assert f.block_state(fresh, 1) == {} and f.block_states(fresh) == {"top/newton[0]": {}, "top/newton[1]": {}}


def test_block_state_refusals(newton):
    f = newton[0]
    ws = f.create_workspace("scalar")
    other_f, other_p, other_g, _ = newton_tape()
    other = other_f.create_workspace("scalar")
    other.set_val(other_p, 2.0)  # at p = 0 from g = 0 both roots would be flat
    other.set_val(other_g, 1.0)
    with pytest.raises(ValueError, match=r"^block_state: the workspace belongs to a different Functions object$"):
        f.block_state(other, 1)
    with pytest.raises(ValueError, match="^block_states: the workspace belongs to a different Functions object$"):
        f.block_states(other)
    other.forward()  # refused without harm: the workspace still serves its own Functions
    assert other_f.block_state(other, 1)["converged"] == [1.0]
    with pytest.raises(TypeError, match="^block_state expects a Workspace$"):
        f.block_state(f, 1)
    with pytest.raises(TypeError, match="^block_states expects a Workspace$"):
        f.block_states(None)
    with pytest.raises(ValueError, match=r"^block id 1000000 is not a live block of this kernel's tape \(list"):
        f.block_state(ws, 10**6)
    # A workspace whose Functions has since loaded another tape reads no freed record.
    other_f.load_tape(f.save_tape())
    with pytest.raises(RuntimeError, match="no longer holds the tape"):
        other_f.block_state(other, 1)
    # A workspace made before any tape: the session has none.
    empty = v.Functions()
    with pytest.raises(ValueError, match=r"^block_state: this Functions has no sealed tape \(stop_recording"):
        empty.block_state(empty.create_workspace(), 0)


def test_solver_blocks_limit_the_workspace_kinds(newton):
    f = newton[0]
    with pytest.raises(ValueError, match="block 'newton' on this tape does not support the 'avx512' workspace"):
        f.create_workspace("avx512")
    assert f.create_workspace("auto").kind == "avx2"


def test_loaded_tape_keeps_the_tree(newton):
    f, ap, ag, z = newton
    g = v.Functions()
    g.load_tape(f.save_tape())
    assert g.blocks() == f.blocks()
    ws = g.create_workspace("scalar")
    ws.set_val(ap, 9.0)
    ws.set_val(ag, 1.0)
    ws.forward()
    assert g.block_state(ws, g.block_by_path("top/newton[1]"))["solution"] == pytest.approx([math.sqrt(18)])


def test_nested_outline_and_kind_texts(capfd):
    """top [a [b] gap [?]] and a client block of mask 4 ("none,avx2"): the gap lines at every level."""
    f = v.Functions()
    f.start_recording()
    x = v.idouble(0.5)
    ax = x.mark_as_input()
    y = x.sin()
    a = open_block("a")
    y = y * 2.0
    b = open_block("b")
    y = y.exp()
    ENGINE.VEXAPI_Ctl_CBClose(b)
    y = y + 1.0
    c = open_block("", kinds=4)
    y = y.cos()
    ENGINE.VEXAPI_Ctl_CBClose(c)
    y = y - 3.0
    ENGINE.VEXAPI_Ctl_CBClose(a)
    d = open_block("d")
    y = y * y
    ENGINE.VEXAPI_Ctl_CBClose(d)
    out = y.mark_as_output()
    f.stop_recording()
    r = {d["path"]: (d["begin"], d["end"]) for d in f.blocks()}
    assert list(r) == ["top", "top/a", "top/a/b", "top/a/?", "top/d"]
    assert [d["depth"] for d in f.blocks()] == [0, 1, 2, 2, 1]
    ids = {d["path"]: d["id"] for d in f.blocks()}
    assert f.block_by_path("top/a/?") == ids["top/a/?"] and f.block_by_path("top/a/b[0]") == ids["top/a/b"]
    f.print_blocks()
    lines = capfd.readouterr().out.splitlines()
    top, a_, b_, q_, d_ = (r[k] for k in r)
    all_kinds = "kinds{scalar,avx2,avx512,arm64,scalar-f32,avx2-f32,avx512-f32,arm64-f32}"
    assert lines == [
        f"root 'top' [0..{top[1]}) {all_kinds}",
        f"  (inline [0..{a_[0]}))",
        f"  block 'a' [{a_[0]}..{a_[1]}) {all_kinds}",
        f"    (inline [{a_[0]}..{b_[0]}))",
        f"    block 'b' [{b_[0]}..{b_[1]}) {all_kinds}",
        f"    (inline [{b_[1]}..{q_[0]}))",
        f"    block '?' [{q_[0]}..{q_[1]}) kinds{{none,avx2}}",
        f"    (inline [{q_[1]}..{a_[1]}))",
        f"  (inline [{a_[1]}..{d_[0]}))",
        f"  block 'd' [{d_[0]}..{d_[1]}) {all_kinds}",
        f"  (inline [{d_[1]}..{top[1]}))",
    ]
    # The client block lacks bit 0: a defaulted kind falls back, an explicit vector kind is refused.
    with pytest.raises(ValueError, match="block '[?]' on this tape does not support the 'avx512'"):
        f.create_workspace("avx512")
    assert f.create_workspace("auto").kind == "avx2"
    ws = f.create_workspace("avx2")
    ws.set_val(ax, 0.5)
    ws.forward()
    want = (math.cos(math.exp(math.sin(0.5) * 2.0) + 1.0) - 3.0) ** 2
    assert ws.val(out) == pytest.approx([want] * 4, rel=1e-15)


def test_untouched_tapes():
    f = v.Functions()
    assert f.blocks() == [] and f.find_blocks("top") == []
    for call, text in ((lambda: f.find_block("top"), "no block named 'top': this Functions has no sealed tape"),
                       (lambda: f.block_by_path("top"), "no block at path 'top': this Functions has no sealed tape")):
        with pytest.raises(KeyError, match=text):
            call()
    for name, call in (("trace_report", f.trace_report), ("trace_toc", f.trace_toc),
                       ("trace_range", lambda: f.trace_range(0, 1))):
        with pytest.raises(RuntimeError, match=rf"^{name}: this Functions has no sealed tape \(stop_recording"):
            call()
    f.start_recording()
    x = v.idouble(1.0)
    x.mark_as_input()
    (x * 2.0).mark_as_output()
    with pytest.raises(RuntimeError, match="^trace_report: this Functions has no sealed tape"):
        f.trace_report()
    f.stop_recording()
    assert f.blocks() == [{"id": 0, "name": "top", "path": "top", "begin": 0, "end": 1, "is_sequential": True,
                           "parent": None, "depth": 0, "supported_kinds": 255,
                           "kinds": ["scalar", "avx2", "avx512", "arm64", "scalar-f32", "avx2-f32", "avx512-f32",
                                     "arm64-f32"]}]


def test_print_blocks_without_a_tape(capfd):
    v.Functions().print_blocks()
    assert capfd.readouterr().out == "(no block tree)\n"


# ---- reports ----

SOURCE = """\
import _vexa_ng as v


def build():
    f = v.Functions()
    f.start_recording(trace=True)
    x = v.idouble(0.75)
    y = v.idouble(2.0)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    t = x.exp() * 3.0  # SOURCE_MARKER
    z = t.sin() + x
    w = y * 2.0
    rz, rw = z.mark_as_output(), w.mark_as_output()
    f.stop_recording()
    return f, ax, ay, rz, rw
"""


@pytest.fixture(scope="module")
def traced(tmp_path_factory):
    """A traced recording made in a module of its own, so the report cites a file the test controls."""
    path = tmp_path_factory.mktemp("src") / "traced_model.py"
    path.write_text(SOURCE)
    spec = importlib.util.spec_from_file_location("traced_model", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return (path,) + module.build()


def c_report(tape_bytes, kind, flags=0, begin=0, end=0, title=None, inputs=(), outputs=()):
    """The report of the C export for a tape loaded from the bytes, with the given options."""
    tape = ENGINE.VEXAPI_Ctl_TapeLoadBytes(tape_bytes, len(tape_bytes))
    assert tape
    try:
        ins = (ReportMark * max(1, len(inputs)))(*[ReportMark(c, n.encode()) for c, n in inputs])
        outs = (ReportMark * max(1, len(outputs)))(*[ReportMark(c, n.encode()) for c, n in outputs])
        o = ReportOptions(88, kind, flags, begin, end, title, ins if inputs else None, outs if outputs else None,
                          len(inputs), len(outputs), None, 0)
        n = ENGINE.VEXAPI_Ctl_TapeReport(tape, ctypes.byref(o), None, 0)
        buf = ctypes.create_string_buffer(n)
        assert ENGINE.VEXAPI_Ctl_TapeReport(tape, ctypes.byref(o), buf, n) == n
        return buf.raw.decode()
    finally:
        ENGINE.VEXAPI_Ctl_FreeTape(tape)


def test_report_dependency_and_toc(traced):
    _, f, ax, ay, rz, rw = traced
    text = f.trace_report(inputs={ax: "x", ay: "y"}, outputs={rz: "z", rw: "w"})
    assert text.startswith("# VEXA tape\n\nGenerated from a sealed VEXA-NG tape.")
    assert "## 3. Input to output dependency" in text
    section = text.split("## 3. Input to output dependency")[1].split("\n## ")[0]
    rows = [line for line in section.splitlines() if line.startswith("| `z` |") or line.startswith("| `w` |")]
    assert rows[0].startswith("| `z` | ") and rows[0].endswith(" | `x` | `y` |")
    assert rows[1].startswith("| `w` | ") and rows[1].endswith(" | `y` | `x` |")
    # Keys may be the var_idx ints; names are taken in the dict's order.
    assert f.trace_report(inputs={ax.var_idx(): "x", ay: "y"}, outputs={rz.var_idx(): "z", rw: "w"}) == text
    toc = f.trace_toc()
    n = int(toc.split("\n\n")[1].split(" tape entries")[0])
    assert toc.startswith("# Tape contents\n") and n == 5
    assert f"| 0 | `[0, {n})` | {n} | `build` | `traced_model.py` |" in toc


def test_report_range_equals_the_c_export(traced):
    _, f, ax, ay, rz, rw = traced
    data = f.save_tape()
    g = v.Functions()
    g.load_tape(data)
    marks = dict(inputs=((ax.var_idx(), "x"), (ay.var_idx(), "y")), outputs=((rz.var_idx(), "z"),))
    for begin, end, math_layout, source in ((1, 4, False, True), (0, 5, True, True), (2, 3, False, False),
                                            (4, 2, False, True)):
        # source=True passed explicitly is the request that lets a loaded tape read its files (4)
        flags = (1 if math_layout else 0) | (4 if source else 2)
        want = c_report(data, 2, flags, begin, end, b"Slice", **marks)
        for h in (f, g):
            got = h.trace_range(begin, end, title="Slice", inputs={ax: "x", ay: "y"}, outputs={rz: "z"},
                                math=math_layout, source=source)
            assert got.encode() == want.encode()
    assert g.trace_report(source=False) == c_report(data, 0, 2)
    assert g.trace_toc() == c_report(data, 1)


def test_report_source_switch(traced):
    path, f, ax, *_ = traced
    assert "SOURCE_MARKER" in f.trace_report()
    # The source is read when the report is made: a changed file shows in the next report, and a report
    # without source shows neither text.
    original = path.read_text()
    path.write_text(original.replace("SOURCE_MARKER", "EDITED_MARKER"))
    try:
        assert "EDITED_MARKER" in f.trace_report()
        quiet = f.trace_report(source=False)
        assert "EDITED_MARKER" not in quiet and "SOURCE_MARKER" not in quiet and "## 6. Source" not in quiet
        assert "EDITED_MARKER" not in f.trace_range(0, 5, source=False)
    finally:
        path.write_text(original)


def test_loaded_tape_reads_its_files_only_on_request(traced):
    _, f, *_ = traced
    data = f.save_tape()
    g = v.Functions()
    g.load_tape(data)
    # The recorded tape quotes its file by default; the loaded one only when source=True is passed.
    assert "SOURCE_MARKER" in f.trace_report() and f.trace_report() == f.trace_report(source=True)
    assert g.trace_report() == g.trace_report(source=False) == c_report(data, 0, 0) == c_report(data, 0, 2)
    assert "SOURCE_MARKER" not in g.trace_report() and "## 6. Source" not in g.trace_report()
    assert "SOURCE_MARKER" not in g.trace_range(0, 5)
    assert g.trace_report(source=True) == f.trace_report() == c_report(data, 0, 4)
    assert "SOURCE_MARKER" in g.trace_range(0, 5, source=True)
    assert c_report(data, 0, 4 | 2) == c_report(data, 0, 2)  # no source wins


def test_report_arguments(traced):
    _, f, ax, ay, rz, rw = traced
    assert f.trace_report(title="").startswith("# VEXA tape\n")
    assert f.trace_report(title="Pricer").startswith("# Pricer\n")
    assert f.trace_range(4, 2, title="Empty")  # begin above end: the engine clamps, no error
    cases = [
        (dict(inputs={ax: 3}), TypeError, "^trace_report: mark names must be str, not <class 'int'>$"),
        (dict(inputs={1.5: "x"}), TypeError,
         r"^trace_report: mark keys must be Argument/Result handles \(or their var_idx ints\), not <class 'float'>$"),
        (dict(outputs={-1: "z"}), OverflowError, "negative"),
        (dict(outputs=[(rz, "z")]), TypeError,
         r"^trace_report expects a dict \{Argument/Result: str name\}, not <class 'list'>$"),
        (dict(title=3), TypeError, "str or None"),
        (dict(x=1), TypeError, "'x'"),
    ]
    for kwargs, error, text in cases:
        with pytest.raises(error, match=text):
            f.trace_report(**kwargs)
    with pytest.raises(TypeError, match="^trace_range: mark names must be str"):
        f.trace_range(0, 5, outputs={rz: None})
    with pytest.raises(TypeError):
        f.trace_report(None)  # keyword-only
    with pytest.raises(TypeError):
        f.trace_toc(1)
