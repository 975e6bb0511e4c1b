"""A recording in which a failure dropped an operation makes no tape: stop_recording raises with the engine's
error, also when the error was cleared and the recording resumed in between (through the C interface, as a
client extension might). The program, recorded at x = 2: t = x * x; an integer's cell given to VEXAPI_Et as a
double's (error 8: the operation is dropped and the recording pauses); u = t * x; [clear, resume]; y = u + x.
Before the failure was kept, the stop after a clear sealed a tape that replayed (11, 1) at x = 3 where the program
gives (30, 28). A recording that never failed is unchanged by a pause, a clear and a resume there."""

import ctypes
import subprocess
import sys

import pytest

import _vexa_ng as v
from conftest import ENGINE, cell_address


@pytest.mark.parametrize("fail, clear, resume", [(True, True, True), (True, True, False), (True, False, False),
                                                 (False, True, True)],
                         ids=["failed, cleared, resumed", "failed, cleared", "failed", "never failed"])
def test_a_failed_recording_stays_failed(fail, clear, resume):
    ENGINE.VEXAPI_Ctl_ClearError()  # an error byte an earlier test left on this thread (a refused load: 4)
    f = v.Functions()
    f.start_recording()
    x = v.idouble(2.0)
    ax = x.mark_as_input()
    t = x * x
    k = round(t)  # an iint of the recording
    if fail:
        out = ctypes.c_double(0.0)
        ENGINE.VEXAPI_Et(cell_address(k), ctypes.byref(out))
        assert ENGINE.VEXAPI_Ctl_GetLastError() == 8
        ENGINE.VEXAPI_VarDestructor(ctypes.byref(out))
    else:
        ENGINE.VEXAPI_Ctl_PauseRecording()
    if clear:
        ENGINE.VEXAPI_Ctl_ClearError()
    if resume:
        ENGINE.VEXAPI_Ctl_ResumeRecording()
    u = t * x  # a plain float while the recording stays paused
    y = u + x
    ay = y.mark_as_output() if isinstance(y, v.idouble) else None
    if fail:
        with pytest.raises(RuntimeError, match=r"^stop_recording: the recording failed and made no tape \(engine "
                                               r"error 8: an operation met an operand of another value class"):
            f.stop_recording()
        assert ENGINE.VEXAPI_Ctl_IsRecordingOpen() == 0
        f.start_recording()  # the thread records again
        f.stop_recording()
        return
    f.stop_recording()
    ws = f.create_workspace()
    for at in (2.0, 3.0):
        ws.set_val(ax, at)
        ws.forward()
        ws.set_diff(ay, 1.0)
        ws.reverse()
        assert (ws.val(ay), ws.diff(ax)) == pytest.approx((at ** 3 + at, 3 * at * at + 1), rel=1e-12)


# A recording that runs out of memory, in a process of its own whose address space is capped a little
# above what it holds when the recording starts (so that the engine's growing tape is what fails: the
# loop's Python objects reuse freed memory). The stop used to raise "RuntimeError: std::bad_alloc",
# naming no engine error, and leave VEXAPI_Ctl_GetLastError() at 0.
OUT_OF_MEMORY = r"""
import ctypes, os, resource
import _vexa_ng as v
engine = ctypes.CDLL(os.path.join(os.path.dirname(v.__file__), "libvexa-ng.so.3"))

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

f = v.Functions()
f.start_recording()
x = v.idouble(1.0)
x.mark_as_input()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (64 << 20), hard))
y, i = x, 0
try:
    while i < 50_000_000 and not (i % 4096 == 0 and engine.VEXAPI_Ctl_GetLastError()):
        y = y * 1.0000001 + 0.5
        i += 1
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(engine.VEXAPI_Ctl_GetLastError())
try:
    f.stop_recording()
except MemoryError as e:
    print("MemoryError:", e)
print(engine.VEXAPI_Ctl_GetLastError(), engine.VEXAPI_Ctl_IsRecordingOpen())
f.start_recording()
z = v.idouble(2.0)
az = z.mark_as_input()
w = (z * z).mark_as_output()
f.stop_recording()
ws = f.create_workspace()
ws.set_val(az, 3.0)
ws.forward()
print(ws.val(w))
"""


def test_a_stop_after_an_allocation_failure_names_the_engines_error(tmp_path):
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "1"  # the recording failed for want of memory
    assert lines[1] == ("MemoryError: stop_recording: the recording failed and made no tape (engine error 1: an "
                        "allocation failed) -- record again; a failed recording stays failed whatever is cleared or "
                        "resumed in it")
    assert lines[2] == "0 0"  # read into the text and cleared, as every failed stop's error; nothing left open
    assert lines[3] == "9.0"  # the thread records again
