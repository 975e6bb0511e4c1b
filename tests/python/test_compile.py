"""Functions.compile(): backend names, the compiled replay against the interpreter bit for bit, the
capture of standard error with the installer reason, the other reasons why nothing compiled, raw mode,
the default workspace kind, and a recording on the same object while a compile runs on another thread."""

import ast
import ctypes
import math
import os
import platform
import shutil
import struct
import subprocess
import sys
import threading
import time
import warnings

import pytest

import _vexa_ng as v
from conftest import ENGINE

SELECT = getattr(v, "_test_kernel", None)
HOST_SCALAR_ID = ENGINE.VEXAPI_Ctl_HostScalarJitBackend()
needs_avx2 = pytest.mark.skipif(HOST_SCALAR_ID != 16, reason="host lacks AVX2: the x86 JIT backends do not install")
X86 = platform.machine() in ("x86_64", "AMD64")
needs_cxx = pytest.mark.skipif(shutil.which("c++") is None, reason="no external C++ compiler (c++) on this host")


def big_model(x, y, rounds=17):
    """About 500 recorded ops: transcendentals, and selects on recorded comparisons when the module's
    test seam is there."""
    acc = x * 0.5 + y
    for k in range(rounds):
        t = (acc * 0.01 + x).sin() * (y * 0.1).exp() + (acc * acc + 1.0).log()
        u = (t.atan2(y) + (x * 0.2).tanh()).erf() - (y + k).sqrt() * 0.01
        if SELECT is not None:
            u = SELECT("select", t < u, t * 1.5, u - 0.25)
        acc = acc * 0.9 + u.cbrt() + (t * 0.3).cos()
    return acc


def record(model=big_model):
    f = v.Functions()
    f.start_recording()
    x, y = v.idouble(0.3), v.idouble(1.7)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    out = model(x, y).mark_as_output()
    f.stop_recording()
    return f, ax, ay, out


def bits(values):
    values = values if isinstance(values, list) else [values]
    return [struct.pack("d", x) for x in values]


def replay(f, kind, ax, ay, out):
    ws = f.create_workspace(kind)
    n = ws.lanes
    xs = [0.3 + 0.37 * j for j in range(n)] if n > 1 else 0.45
    ys = [1.7 - 0.21 * j for j in range(n)] if n > 1 else 1.25
    ws.set_val(ax, xs)
    ws.set_val(ay, ys)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    return bits(ws.val(out)), bits(ws.diff(ax)), bits(ws.diff(ay))


def test_backend_names_and_an_empty_session():
    f = v.Functions()
    for bad in ("AVX2", "Auto", "jit ", "avx2-f32"):
        with pytest.raises(ValueError, match=rf"^compile: unknown backend '{bad}' \(valid: 'auto', 'jit', "):
            f.compile(bad)
    with pytest.raises(TypeError):
        f.compile(backend=13)
    names = ["jit", "jit-scalar", "avx2", "avx512", "arm64-jit", "avx2-c", "avx512-c", "scalar-c"]
    for name, display in [(None, "scalar"), ("", "scalar"), ("scalar", "scalar"), ("auto", "jit")] + [
            (n, n) for n in names]:
        assert f.compile(name) == {"forward_kernels": 0, "reverse_kernels": 0, "backend": display,
                                   "unavailable": None}
    assert f.create_workspace().kind == "scalar"


@needs_avx2
@pytest.mark.parametrize("backend,kind", [("auto", "avx2"), ("jit", "avx2"), ("jit-scalar", "scalar")])
def test_jit_replays_like_the_interpreter(backend, kind):
    f, ax, ay, out = record()
    interpreted = v.Functions()
    interpreted.load_tape(f.save_tape())
    result = f.compile(backend)
    assert result["backend"] == ("jit" if backend == "auto" else backend) and result["unavailable"] is None
    assert result["forward_kernels"] > 0 and result["reverse_kernels"] > 0
    assert f.create_workspace().kind == kind  # the default kind follows the first compile that installs
    assert replay(f, kind, ax, ay, out) == replay(interpreted, kind, ax, ay, out)
    assert f.last_forward_used_compiled() and f.last_reverse_used_compiled()
    assert not interpreted.last_forward_used_compiled()
    # Compiling again installs nothing new and changes no default; for another kind it says so, once.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        again = f.compile("scalar")
    assert again["forward_kernels"] == result["forward_kernels"]
    assert len(caught) == (kind != "scalar") and (again["unavailable"] is None) == (kind == "scalar")
    assert f.create_workspace().kind == kind


@needs_avx2
def test_auto_installs_the_avx2_jit():
    """'auto' is id 13: its kernels run on avx2 workspaces (the default kind afterwards), not on avx512 or
    scalar ones."""
    f, ax, ay, out = record(lambda x, y: (x * y).exp() + y.sin())
    assert f.compile("auto")["forward_kernels"] == 1
    for kind, compiled in (("avx512", False), ("scalar", False), ("avx2", True), (None, True)):
        ws = f.create_workspace(kind)
        ws.set_val(ax, 0.5)
        ws.set_val(ay, 0.25)
        ws.forward()
        assert f.last_forward_used_compiled() is compiled, kind


@needs_cxx
def test_external_compiler_and_the_written_back_output(monkeypatch, capfd):
    f, ax, ay, out = record(lambda x, y: (x * y).exp() + y.sin() * x.atan2(y) - (x + 2.0).log())
    interpreted = v.Functions()
    interpreted.load_tape(f.save_tape())
    noisy = "echo compiler-chatter >&2; c++ -shared -fPIC -O2 -ffp-contract=off -fno-fast-math {FLAGS} -o {OUT} {IN}"
    monkeypatch.setenv("VEXANG_PROC_CXX", noisy)
    monkeypatch.setenv("VEXANG_PROC_CC", noisy.replace("c++", "cc"))
    capfd.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = f.compile("scalar-c")
    assert result["forward_kernels"] > 0 and result["unavailable"] is None and result["backend"] == "scalar-c"
    # Output without an installer diagnostic is written back unchanged.
    assert "compiler-chatter" in capfd.readouterr().err
    assert replay(f, "scalar", ax, ay, out) == replay(interpreted, "scalar", ax, ay, out)
    assert f.last_forward_used_compiled()


FAILING = "echo toolchain-noise >&2; exit 3"


@pytest.fixture
def failing_compiler(monkeypatch, capfd):
    monkeypatch.setenv("VEXANG_PROC_CXX", FAILING)
    monkeypatch.setenv("VEXANG_PROC_CC", FAILING)
    monkeypatch.delenv("VEXA_NG_COMPILE_RAW_STDERR", raising=False)
    capfd.readouterr()
    return monkeypatch


def test_failing_compiler_gives_one_warning_and_no_output(failing_compiler, capfd):
    f, ax, ay, out = record()
    with pytest.warns(v.BackendUnavailableWarning) as caught:
        result = f.compile("scalar-c")
    assert len(caught) == 1
    reason = "the 'scalar-c' backend could not be installed: toolchain failed (rc=3)"
    assert result == {"forward_kernels": 0, "reverse_kernels": 0, "backend": "scalar-c", "unavailable": reason}
    text = str(caught[0].message)
    assert text.startswith(reason + ". The tape now has 0 forward / 0 reverse kernels installed (this or an "
                                    "earlier compile); uncompiled segments replay on the interpreter")
    assert text.endswith(" Set VEXA_NG_COMPILE_RAW_STDERR=1 to see the raw toolchain output.")
    assert capfd.readouterr().err == ""
    assert f.create_workspace().kind == "scalar"  # nothing installed: no default kind
    # A repeated attempt on the same tape tries nothing again, and says that an earlier one did.
    with pytest.warns(v.BackendUnavailableWarning) as caught:
        again = f.compile("scalar-c")
    assert len(caught) == 1 and again["unavailable"] == (
        "the 'scalar-c' backend could not be installed: an earlier compile attempted 1 of the tape's 1 segments "
        "without installing a kernel, and a segment is attempted once per tape: record or load the tape again to "
        "compile it")
    assert capfd.readouterr().err == ""


def test_warning_filter_as_error_writes_the_text(failing_compiler, capfd):
    f, *_ = record(lambda x, y: x * y + 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", v.BackendUnavailableWarning)
        result = f.compile("scalar-c")
    assert result["unavailable"] == "the 'scalar-c' backend could not be installed: toolchain failed (rc=3)"
    err = capfd.readouterr().err
    assert err.startswith(result["unavailable"] + ". The tape now has") and err.endswith("raw toolchain output.\n")
    assert "toolchain-noise" not in err


@pytest.mark.parametrize("value,raw", [("1", True), ("00", True), ("0", False), ("", False)])
def test_raw_mode_switch(failing_compiler, capfd, value, raw):
    failing_compiler.setenv("VEXA_NG_COMPILE_RAW_STDERR", value)
    f, *_ = record(lambda x, y: x * y + 1.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = f.compile("scalar-c")
    err = capfd.readouterr().err
    if raw:
        assert not caught and result["unavailable"] == (
            "the 'scalar-c' backend could not be installed: this compile attempted 1 of the tape's 1 segments and "
            "installed no kernel (raw mode: a cause the toolchain gave is on standard error)")
        assert "toolchain-noise" in err and "vexang::processor::install: toolchain failed (rc=3)" in err
    else:
        assert result["unavailable"].endswith("toolchain failed (rc=3)") and len(caught) == 1
        assert err == ""


@needs_cxx
def test_recording_while_another_thread_compiles():
    """start_recording() and a new recording on the same object while a compile of its tape runs: the
    compile finishes on the tape it started with, the new tape records and replays, and neither is freed
    under the other."""
    f, ax, ay, out = record(lambda x, y: big_model(x, y, rounds=5))
    reference = v.Functions()
    reference.load_tape(f.save_tape())
    old = replay(reference, "scalar", ax, ay, out)
    done, started = {}, threading.Event()

    def compile_it():
        started.set()
        done["result"] = f.compile("scalar-c")

    compiling = threading.Thread(target=compile_it)
    compiling.start()
    started.wait()
    time.sleep(0.1)  # the compile has taken the tape and released the interpreter lock
    f.start_recording()
    x = v.idouble(2.0)
    a = x.mark_as_input()
    r = (x.exp() * 3.0).mark_as_output()
    f.stop_recording()
    compiling.join()
    assert done["result"]["backend"] == "scalar-c" and done["result"]["forward_kernels"] > 0
    ws = f.create_workspace()
    assert ws.kind == "scalar"
    ws.set_val(a, 0.5)
    ws.forward()
    assert ws.val(r) == math.exp(0.5) * 3.0
    assert replay(reference, "scalar", ax, ay, out) == old


E_ACUTE = "\u00e9"


@pytest.mark.parametrize("chatter,reason", [
    # 150 two-byte characters: cut at byte 197 would split one, so 98 characters stay.
    ("printf 'vexang::processor::fake: %s\\n' \"$(printf '\\303\\251%.0s' $(seq 150))\"", E_ACUTE * 98 + "..."),
    ("printf 'vexang::processor::fake: padded  \\r\\n'", "padded"),
    ("printf 'vexang::processor::fake without a colon\\nlater: line\\n'", "the backend could not be installed"),
    # The engine's notice comes first; the reason is taken from the first installer line after it.
    ("printf 'segment 0: no kernels were installed for it.\\n'", "toolchain failed (rc=3)"),
])
def test_installer_reason(failing_compiler, capfd, chatter, reason):
    failing_compiler.setenv("VEXANG_PROC_CXX", chatter + " >&2; exit 3")
    failing_compiler.setenv("VEXANG_PROC_CC", chatter + " >&2; exit 3")
    f, *_ = record(lambda x, y: x * y + 1.0)
    with pytest.warns(v.BackendUnavailableWarning):
        result = f.compile("scalar-c")
    assert result["unavailable"] == "the 'scalar-c' backend could not be installed: " + reason
    assert len(reason.encode()) <= 200
    assert capfd.readouterr().err == ""


def test_the_toolchain_inherits_the_capture_only(tmp_path):
    """The external compiler writes into the capture through descriptor 2; the saved copy of the real
    standard error is close-on-exec, so the toolchain never holds it."""
    listing, err = tmp_path / "fds.txt", tmp_path / "stderr.txt"
    script = (
        "import _vexa_ng as v\n"
        "f = v.Functions(); f.start_recording(); x = v.idouble(1.0); x.mark_as_input()\n"
        "(x * 2.0).mark_as_output(); f.stop_recording()\n"
        "print(f.compile('scalar-c')['unavailable'])\n")
    command = f"ls -l /proc/$$/fd/ > {listing}; exit 3"
    env = dict(os.environ, VEXANG_PROC_CXX=command, VEXANG_PROC_CC=command)
    env.pop("VEXA_NG_COMPILE_RAW_STDERR", None)
    with open(err, "w") as stderr:
        run = subprocess.run([sys.executable, "-W", "ignore", "-c", script], env=env, stdout=subprocess.PIPE,
                             stderr=stderr, text=True, timeout=60, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert run.returncode == 0 and run.stdout.strip().endswith("toolchain failed (rc=3)")
    fds = listing.read_text()
    assert " 2 -> " in fds and str(err) not in fds
    assert err.read_text() == ""


@needs_cxx
@pytest.mark.parametrize("tmpdir", ["missing", "file"])
def test_a_tmpdir_that_is_no_directory_falls_back_to_tmp(tmp_path, tmpdir):
    """The engine reads TMPDIR once per process: each row runs in a child of its own."""
    (tmp_path / "file").write_text("")
    script = ("import _vexa_ng as v\n"
              "f = v.Functions(); f.start_recording(); x = v.idouble(1.0); x.mark_as_input()\n"
              "(x.sin() * 2.0).mark_as_output(); f.stop_recording()\n"
              "print(f.compile('scalar-c'))\n")
    env = dict(os.environ, TMPDIR=str(tmp_path / tmpdir))
    for name in ("VEXANG_PROC_CXX", "VEXANG_PROC_CC", "VEXA_NG_COMPILE_RAW_STDERR"):
        env.pop(name, None)
    run = subprocess.run([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=300, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert ast.literal_eval(run.stdout) == {"forward_kernels": 1, "reverse_kernels": 1, "backend": "scalar-c",
                                            "unavailable": None}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]  # nothing made under the unusable TMPDIR


# ---- why nothing compiled ------------------------------------------------------------------------

LEFT_ON_THE_INTERPRETER = ("' backend left 1 of 1 segments without a forward kernel: it does not compile log1p or "
                           "expm1, which this tape uses (write log(1 + x) and exp(x) - 1 instead, or record or load "
                           "the tape again and compile it with a C++ backend: 'avx2-c', 'avx512-c' or 'scalar-c')")


@needs_avx2
@pytest.mark.parametrize("model", [lambda x, y: v.math.log1p(x) * y, lambda x, y: x.expm1() + y],
                         ids=["log1p", "expm1"])
def test_log1p_and_expm1_say_why_the_jit_compiled_nothing(model, capfd):
    f, ax, ay, out = record(model)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = f.compile("jit")
    assert result["forward_kernels"] == 0 and result["unavailable"] == "the 'jit" + LEFT_ON_THE_INTERPRETER
    assert [(w.category, str(w.message).split(". The tape now has 0 forward / ")[0]) for w in caught] == [
        (v.BackendUnavailableWarning, result["unavailable"])]
    assert capfd.readouterr().err == ""
    # the same model rewritten without them compiles
    g, *_ = record(lambda x, y: (1.0 + x).log() * y + ((x).exp() - 1.0))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert g.compile("jit") == {"forward_kernels": 1, "reverse_kernels": 1, "backend": "jit", "unavailable": None}


@needs_cxx
def test_a_cpp_backend_compiles_log1p_and_expm1():
    f, *_ = record(lambda x, y: v.math.log1p(x) * y.expm1())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert f.compile("scalar-c")["forward_kernels"] == 1


HOST_CAUSE = r"""
import warnings, _vexa_ng as v
def compiled(name):
    f = v.Functions(); f.start_recording(); x = v.idouble(1.0); x.mark_as_input()
    (x * 2.0).exp().mark_as_output(); f.stop_recording()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = f.compile(name)
    assert [w.category for w in caught] == [v.BackendUnavailableWarning], caught
    return r["forward_kernels"], r["unavailable"]
for name in NAMES.split():
    print(compiled(name))
    print(compiled(name))  # the engine's notice is printed once per process; the cause is given every time
"""


AVX2, AVX512 = "AVX2", "AVX-512 F/DQ/VL"


@pytest.mark.skipif(not X86, reason="x86-64 instruction sets")
@pytest.mark.parametrize("disable, lacking", [
    ("avx512", {"avx512": AVX512, "avx512-c": AVX512}),
    # disabling AVX2 disables AVX-512 too
    ("avx2", {"jit": AVX2, "jit-scalar": AVX2, "avx2": AVX2, "avx2-c": AVX2, "avx512": AVX512}),
])
def test_an_instruction_set_switched_off_is_the_reason(disable, lacking):
    env = dict(os.environ, VEXANG_HOST_ISA_DISABLE=disable)
    env.pop("VEXA_NG_COMPILE_RAW_STDERR", None)
    run = subprocess.run([sys.executable, "-c", HOST_CAUSE.replace("NAMES", repr(" ".join(lacking)))], env=env,
                         text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                         cwd=os.path.dirname(os.path.abspath(__file__)))
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert [ast.literal_eval(line) for line in run.stdout.splitlines()] == [
        (0, f"the '{name}' backend could not be installed: this host's CPU lacks {lacking[name]}, or "
            "VEXANG_HOST_ISA_DISABLE switches it off") for name in lacking for _ in range(2)]


@pytest.mark.skipif(not X86 or ENGINE.VEXAPI_Ctl_HostSupportsBackend(14) != 0 or
                    bool(os.environ.get("VEXANG_HOST_ISA_DISABLE")), reason="this host runs AVX-512")
def test_a_host_without_avx512_says_so():
    f, *_ = record(lambda x, y: x * y)
    for _ in range(2):
        with pytest.warns(v.BackendUnavailableWarning):
            r = f.compile("avx512")
        assert r["unavailable"] == "the 'avx512' backend could not be installed: this host's CPU lacks " + AVX512


@pytest.mark.skipif(not X86, reason="an x86-64 host refuses AArch64 code")
def test_the_other_architecture_is_the_reason():
    f, *_ = record(lambda x, y: x * y)
    for _ in range(2):
        with pytest.warns(v.BackendUnavailableWarning):
            r = f.compile("arm64-jit")
        # refused before a segment is tried, each time: the cause stands
        assert r["unavailable"] == ("the 'arm64-jit' backend could not be installed: AArch64 machine code needs an "
                                    "AArch64 host and this host is not one")
    if HOST_SCALAR_ID == 16:
        # the segments are left to the next compile
        r = f.compile("auto")
        assert r["forward_kernels"] > 0 and r["unavailable"] is None


def test_no_compiler_to_start_is_the_reason(monkeypatch, tmp_path, capfd):
    for name in ("VEXANG_PROC_CXX", "VEXANG_PROC_CC", "VEXA_NG_COMPILE_RAW_STDERR"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))  # no c++ to find
    f, *_ = record(lambda x, y: x * y)
    with pytest.warns(v.BackendUnavailableWarning):
        r = f.compile("scalar-c")
    assert r["unavailable"] == ("the 'scalar-c' backend could not be installed: toolchain failed (rc=127): no "
                                "compiler could be started (the system's c++, or the command VEXANG_PROC_CXX gives)")
    assert capfd.readouterr().err == ""


# ---- a tape is compiled once ---------------------------------------------------------------------

HAS_AVX512 = ENGINE.VEXAPI_Ctl_HostSupportsBackend(14) == 1
# backend -> (display name, workspace kind of its kernels)
KINDS = {"jit-scalar": ("jit-scalar", "scalar"), "auto": ("jit", "avx2"), "avx512": ("avx512", "avx512"),
         "avx2-c": ("avx2-c", "avx2"), "jit": ("jit", "avx2"), "avx2": ("avx2", "avx2"),
         "scalar": ("scalar", "scalar")}
ONCE = "a tape is compiled once: record or load it again to compile it "


def lane_inputs(ws, ax, ay):
    ws.set_val(ax, [0.3 + 0.1 * j for j in range(ws.lanes)] if ws.lanes > 1 else 0.3)
    ws.set_val(ay, [1.7 - 0.1 * j for j in range(ws.lanes)] if ws.lanes > 1 else 1.7)


def runs_compiled(f, kind, ax, ay, out):
    ws = f.create_workspace(kind)
    lane_inputs(ws, ax, ay)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    return f.last_forward_used_compiled(), f.last_reverse_used_compiled()


def avx512_gate(*names):
    return pytest.mark.skipif("avx512" in names and not HAS_AVX512,
                              reason="host lacks AVX-512 (the engine's host gate): the avx512 JIT does not install")


@needs_avx2
@pytest.mark.parametrize("first,second", [
    pytest.param(a, b, marks=avx512_gate(a, b)) for a, b in [
        ("auto", "jit-scalar"), ("jit-scalar", "auto"), ("auto", "avx512"), ("avx512", "auto"),
        ("jit-scalar", "avx512"), ("avx512", "jit-scalar"), ("auto", "avx2-c")]])
def test_a_second_compile_for_another_backend_says_it_installed_nothing(first, second, capfd):
    f, ax, ay, out = record(lambda x, y: (x * y).exp() + y.sin() * x)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        done = f.compile(first)
    assert done["unavailable"] is None and done["forward_kernels"] == 1 and done["reverse_kernels"] == 1
    kind = KINDS[first][1]
    with pytest.warns(v.BackendUnavailableWarning) as caught:
        again = f.compile(second)
    assert len(caught) == 1
    display, other = KINDS[second]
    if other == kind:  # the same workspace kind, another code generator: no compiler runs
        why = (f"this tape was already compiled for {kind} workspaces by another code generator (1 forward / 1 "
               f"reverse kernels, which {kind} workspaces replay), and {ONCE}with another backend")
    else:
        why = f"this tape was already compiled for {kind} workspaces (1 forward / 1 reverse kernels), and {ONCE}" \
              "for another kind"
    assert again == {"forward_kernels": 1, "reverse_kernels": 1, "backend": display,
                     "unavailable": f"the '{display}' backend could not be installed: {why}"}
    assert str(caught[0].message).startswith(again["unavailable"] + ". The tape now has 1 forward / 1 reverse")
    assert capfd.readouterr().err == ""
    assert f.create_workspace().kind == kind  # the default stays with the kernels' kind
    assert runs_compiled(f, kind, ax, ay, out) == (True, True)
    if other != kind:
        assert runs_compiled(f, other, ax, ay, out) == (False, False)


@needs_avx2
@pytest.mark.parametrize("first,second", [
    pytest.param(a, b, marks=avx512_gate(a)) for a, b in [
        ("auto", "jit"), ("auto", "avx2"), ("jit-scalar", "scalar"), ("avx512", "avx512")]])
def test_compiling_again_with_the_same_backend_reports_the_kernels(first, second):
    f, ax, ay, out = record(lambda x, y: (x * y).exp() + y.sin() * x)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        done = f.compile(first)
        again = f.compile(second)
    assert again == dict(done, backend=KINDS[second][0])
    assert again["unavailable"] is None and again["forward_kernels"] == 1


def record_with_block(block):
    """z = block(x, y) + x * y: a root of r * r - x (root_scalar, named 'newton'), a least-squares fit
    (least_squares) or an external function of both."""
    f = v.Functions()
    f.start_recording()
    x, y = v.idouble(2.0), v.idouble(0.5)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    if block == "root_scalar":
        z = v.root_scalar(lambda r: r * r - x, x0=1.0)
    elif block == "least_squares":
        z = v.least_squares(lambda p: [p[0] + 2.0 * p[1] - x, p[0] - p[1] - y], [0.0, 0.0])["x"][0]
    elif block is None:
        z = (x * y).exp() + y.sin() * x
    else:
        (z,) = v.external_function([x, y], lambda xs: [math.sin(xs[0]) * xs[1]],
                                   lambda xs: [[math.cos(xs[0]) * xs[1], math.sin(xs[0])]])
    out = (z + x * y).mark_as_output()
    f.stop_recording()
    return f, ax, ay, out


def block_nodes(f):
    return [b for b in f.blocks() if not b["is_sequential"]]


@needs_avx2
@pytest.mark.parametrize("block,refused,then,replays", [
    pytest.param("root_scalar", "avx512", "auto", "scalar, avx2, arm64", marks=avx512_gate("avx512")),
    pytest.param("least_squares", "avx512", "auto", "scalar, avx2, arm64", marks=avx512_gate("avx512")),
    ("external_function", "auto", "jit-scalar", "scalar"),
    # The other architecture's code is refused before any segment is tried.
    pytest.param(None, "arm64-jit", "auto", None, marks=pytest.mark.skipif(not X86, reason="an x86-64 host")),
])
def test_a_refused_compile_compiles_nothing_and_keeps_the_segments(block, refused, then, replays, capfd):
    f, ax, ay, out = record_with_block(block)
    reference, *_ = record_with_block(block)  # a loaded tape would not hold the Python callables
    with pytest.warns(v.BackendUnavailableWarning) as caught:
        r = f.compile(refused)
    assert len(caught) == 1
    if block is None:
        why = "AArch64 machine code needs an AArch64 host and this host is not one"
    else:
        (node,) = block_nodes(f)
        why = (f"block '{node['name']}' of this tape does not replay on {KINDS[refused][1]} workspaces, so nothing "
               f"was compiled and the segments stay untried for a backend of a kind every block replays on "
               f"({replays})")
    assert r == {"forward_kernels": 0, "reverse_kernels": 0, "backend": KINDS.get(refused, (refused,))[0],
                 "unavailable": f"the '{KINDS.get(refused, (refused,))[0]}' backend could not be installed: {why}"}
    assert capfd.readouterr().err == ""  # the engine's notice is the captured diagnostic
    assert f.create_workspace().kind == "scalar"  # nothing installed: no default kind
    # The segments are untried: a kind the blocks replay on compiles every one of them.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        done = f.compile(then)
    segments = f.blocks()[0]["end"]  # the root spans every segment
    assert done["unavailable"] is None and done["forward_kernels"] == segments > (block is not None)
    assert done["reverse_kernels"] > 0
    kind = KINDS[then][1]
    assert f.create_workspace().kind == kind
    ws, want = f.create_workspace(kind), reference.create_workspace(kind)
    for w in (ws, want):
        lane_inputs(w, ax, ay)
        w.forward()
        w.set_diff(out, 1.0)
        w.reverse()
    assert f.last_forward_used_compiled() and not reference.last_forward_used_compiled()
    assert bits(ws.val(out)) == bits(want.val(out)) and bits(ws.diff(ax)) == bits(want.diff(ax))
