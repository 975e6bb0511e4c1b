"""Calls a new user gets wrong, each answered openly: an array filled with an active number stays
active, raw-mode compiles warn about nothing, and a workspace asked for while the recording is still
open is refused by name."""

import platform
import warnings

import numpy as np
import pytest

import _vexa_ng as v


@pytest.mark.parametrize("kind", ["idouble", "iint"])
def test_an_active_fill_makes_an_active_array(kind):
    """sum(ArrayNG(3, fill=k)) * s replays with the replayed k, and its gradient flows back to the
    fill; nothing is read as a plain number on the way."""
    f = v.Functions()
    f.start_recording()
    s = v.idouble(5.0)
    s_arg = s.mark_as_input()
    k = s if kind == "idouble" else v.iint(2)
    k_arg = s_arg if kind == "idouble" else k.mark_as_input()
    out = (np.sum(v.ArrayNG(3, fill=k)) * s).mark_as_output()
    f.stop_recording()
    assert f.passive_warnings() == []

    ws = f.create_workspace()
    ws.set_val(s_arg, 10.0)
    if kind == "iint":
        ws.set_vali(k_arg, 7)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    # 3 s * s, d/ds = 6 s; or 3 k * s, d/ds = 3 k
    assert (ws.val(out), ws.diff(s_arg)) == ((300.0, 60.0) if kind == "idouble" else (210.0, 21.0))


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="an x86-64 host refuses AArch64 code")
@pytest.mark.parametrize("raw, warned", [("1", 0), ("0", 1)])
def test_raw_mode_keeps_the_cause_and_warns_about_nothing(monkeypatch, capfd, raw, warned):
    monkeypatch.setenv("VEXA_NG_COMPILE_RAW_STDERR", raw)
    f = v.Functions()
    f.start_recording()
    x = v.idouble(1.5)
    x.mark_as_input()
    (x * x).mark_as_output()
    f.stop_recording()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = f.compile("arm64-jit")
    capfd.readouterr()
    assert result["unavailable"].startswith("the 'arm64-jit' backend could not be installed: AArch64 machine code")
    assert [w.category for w in caught] == [v.BackendUnavailableWarning] * warned


def test_a_workspace_waits_for_the_stop():
    """While the object's own recording is open, create_workspace() raises by name and compile() (no
    sealed tape yet) compiles nothing; after the stop both serve the tape."""
    f = v.Functions()
    f.start_recording()
    try:
        x = v.idouble(2.0)
        arg = x.mark_as_input()
        out = (x * x).mark_as_output()
        with pytest.raises(RuntimeError, match=r"recording of this Functions object is still open -- call "
                                               r"stop_recording\(\) first"):
            f.create_workspace()
        assert f.compile() == {"forward_kernels": 0, "reverse_kernels": 0, "backend": "scalar",
                               "unavailable": None}
    finally:
        f.stop_recording()
    ws = f.create_workspace()
    ws.set_val(arg, 3.0)
    ws.forward()
    assert ws.val(out) == 9.0
