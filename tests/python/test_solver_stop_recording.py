"""An objective that stops the recording its solver runs in is refused, wherever the solver calls it: in the
solve on floats (the recording paused) or while the block's body is recorded. Unrefused, the solver handed a
float back with no error and the tape kept a block that never closed: every replay flagged every lane with
errors() empty, and an output recorded before the call replayed 0.0. After the refusal the same Functions stops
its recording and records again."""

import pytest

import _vexa_ng as v

REFUSED = ("stop_recording called inside the function of a solver call (root_scalar or least_squares) that runs "
           "in this recording: the solver needs the recording until it returns -- stop it after the solver call "
           "has returned. Nothing was stopped.")
# A start there is refused as anywhere in a recording, and says where the stop goes.
START = ("start_recording called while already recording: {} records on this thread{}, and a solver call "
         "(root_scalar or least_squares) runs in that recording -- call stop_recording() on {} after the solver "
         "call has returned. Nothing was started.")


def root_scalar(objective, p):
    return v.root_scalar(lambda x: objective(x, x * x - p), x0=1.0)


def least_squares(objective, p):
    return v.least_squares(lambda q: [objective(q[0], q[0] * q[0] - p)], [1.0])


def nested(objective, p):
    """A root_scalar in the function of a least_squares: the inner solver's function stops."""
    return v.least_squares(lambda q: [q[0] - root_scalar(objective, p)], [1.0])


def stopper(f, on_idouble):
    """An objective that, at its first call on a float (the solve on floats), or on an idouble once the solver has
    called it on one before (the block's body), starts a recording on another Functions and on f, then stops f's
    recording, and records what each call raised."""
    seen = {"idouble": 0, "raised": []}

    def objective(x, value):
        if isinstance(x, v.idouble):
            seen["idouble"] += 1
        at = seen["idouble"] > 1 if on_idouble else not isinstance(x, v.idouble)
        if at and not seen["raised"]:
            for start in (v.Functions().start_recording, f.start_recording):
                with pytest.raises(RuntimeError) as refused:
                    start()
                seen["raised"].append(str(refused.value))
            try:
                f.stop_recording()
            except RuntimeError as e:
                seen["raised"].append(str(e))
                raise
        return value

    return objective, seen


@pytest.mark.parametrize("solver, block", [(root_scalar, "newton"), (least_squares, "lm"), (nested, "lm")])
@pytest.mark.parametrize("on_idouble", [False, True], ids=["solve_on_floats", "block_body"])
def test_a_stop_inside_a_solver_is_refused_and_the_functions_records_again(solver, block, on_idouble):
    f = v.Functions()
    f.start_recording()
    p = v.idouble(4.0)
    a = p.mark_as_input()
    before = (p * 3.0).mark_as_output()
    objective, seen = stopper(f, on_idouble)
    with pytest.raises(RuntimeError) as raised:
        solver(objective, p)
    pause = "" if on_idouble else ", paused (inside passive() or a callback)"
    assert seen["raised"] == [START.format("another Functions object", pause, "the Functions object that started it"),
                              START.format("this Functions object", pause, "it"), REFUSED]
    assert str(raised.value) == REFUSED
    assert v.is_recording()
    f.stop_recording()
    assert not v.is_recording()
    # The output recorded before the call replays. A refusal in the solve on floats left the tape as it
    # was; one in the block's body left the half-recorded block, which every replay flags by its name.
    ws = f.create_workspace("scalar")
    ws.set_val(a, 5.0)
    ws.forward()
    assert ws.val(before) == 15.0
    assert [(row[0], row[3]) for row in ws.errors()] == ([(block, True)] if on_idouble else [])

    f.start_recording()
    x = v.idouble(2.0)
    ax = x.mark_as_input()
    y = (x * x + v.root_scalar(lambda r: r * r - x, x0=1.0)).mark_as_output()
    f.stop_recording()
    ws = f.create_workspace("scalar")
    ws.set_val(ax, 9.0)
    ws.forward()
    assert ws.val(y) == pytest.approx(84.0, rel=1e-14)
    assert ws.errors() == []


def test_a_solver_with_no_recording_leaves_a_recording_made_in_its_function_alone():
    """The recording is not the solver's: begun and stopped inside the function, it seals as anywhere else."""
    g = v.Functions()
    tapes = []

    def objective(x):
        g.start_recording()
        t = v.idouble(float(x))
        at = t.mark_as_input()
        out = (t * 2.0).mark_as_output()
        g.stop_recording()
        tapes.append((at, out))
        return x * x - 4.0

    assert v.root_scalar(objective, x0=1.0) == pytest.approx(2.0, rel=1e-15)
    at, out = tapes[-1]
    ws = g.create_workspace("scalar")
    ws.set_val(at, 1.5)
    ws.forward()
    assert ws.val(out) == 3.0


def test_a_stop_by_a_functions_that_holds_no_recording_keeps_its_own_error_inside_a_solver():
    f, g = v.Functions(), v.Functions()
    f.start_recording()
    p = v.idouble(4.0)
    p.mark_as_input()

    def objective(x):
        g.stop_recording()
        return x * x - p

    with pytest.raises(RuntimeError, match="didn't own the active recording"):
        v.root_scalar(objective, x0=1.0)
    f.stop_recording()
