"""A recording in which a failure dropped an operation makes no tape: stop_recording raises with the engine's
error, also when the error was cleared and the recording resumed in between (through the C interface, as a
client extension might). The program, recorded at x = 2: t = x * x; an integer's cell given to VEXAPI_Et as a
double's (error 8: the operation is dropped and the recording pauses); u = t * x; [clear, resume]; y = u + x.
Before the failure was kept, the stop after a clear sealed a tape that replayed (11, 1) at x = 3 where the program
gives (30, 28). A recording that never failed is unchanged by a pause, a clear and a resume there."""

import ctypes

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
