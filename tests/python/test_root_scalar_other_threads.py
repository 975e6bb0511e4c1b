"""Whether a recording is open is the calling thread's question.

A solve with no recording gives the same bits whatever other threads do: while another thread held an open
recording (not paused), a thread recording nothing got the fixed 1e-8 step's results back (x - 1e9 from 0 returned
0, a fit around roots of 1e9 read success at p = 2.0 where the answer is 1.0). And what a thread makes while its
recording is paused (an idouble, a branch scope) is the same whether or not some third thread records meanwhile.

The threads meet through events only, and every thread started is joined."""
import math
import struct
import threading
import warnings

import pytest

import _vexa_ng as v

from test_root_scalar_domain_edges import CASES, exact
from test_root_scalar_scales import SCALES


def bits(x):
    return struct.pack("<d", float(x))


def solve_everything():
    """The table of scales, the small roots and domain edges, and the fit around large roots, with no recording on
    this thread: each result's bits and the warnings' texts."""
    out = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _, f, x0, root in SCALES:
            out.append(bits(v.root_scalar(f, x0=x0, xtol=1e-14 * abs(root))))
        for _, f, _, x0, root, _ in CASES:
            out.append(bits(v.root_scalar(f, x0=x0, xtol=1e-14 * exact(root))))
        ys = [1e18, 1.21e18, 0.81e18]
        fit = v.least_squares(
            lambda p: [p[0] - v.root_scalar(lambda x, y=y: x * x - y, x0=2e9, xtol=1e-5) / 1e9 for y in ys], [0.5])
        out += [bits(fit["x"][0]), fit["status"], fit["success"]]
    out.append([str(w.message) for w in caught])
    return out


def other_thread(mode, ready, done, failures):
    """Holds a recording open (mode 'recording' or 'paused') or one that it stopped ('stopped') until done is set."""
    try:
        fns = v.Functions()
        fns.start_recording()
        x = v.idouble(1.5)
        x.mark_as_input()
        (x * x).mark_as_output()
        if mode == "stopped":
            fns.stop_recording()
        if mode == "paused":
            with v.passive():
                ready.set()
                done.wait()
        else:
            ready.set()
            done.wait()
        if mode != "stopped":
            fns.stop_recording()
    except BaseException as e:  # reported on the main thread
        failures.append(e)
        ready.set()


@pytest.fixture(scope="module")
def alone():
    return solve_everything()


def test_the_solves_alone_are_right(alone):
    # x - 1e9 from 0, and the fit's p = 1.0 (the mean of 1.0, 1.1 and 0.9)
    assert struct.unpack("<d", alone[0])[0] == 1e9
    assert abs(struct.unpack("<d", alone[-4])[0] - 1.0) <= 1e-12 and alone[-2] is True


@pytest.mark.parametrize("mode", ["recording", "paused", "stopped"])
def test_another_threads_recording_changes_no_bit_of_a_solve_here(alone, mode):
    ready, done, failures = threading.Event(), threading.Event(), []
    worker = threading.Thread(target=other_thread, args=(mode, ready, done, failures))
    worker.start()
    try:
        assert ready.wait(60)
        assert not failures, failures
        beside = solve_everything()
    finally:
        done.set()
        worker.join()
    assert not failures, failures
    assert beside == alone


def hold_recording(ready, done, failures, paused_value=None):
    """Holds a recording open on this thread until done is set; with paused_value (a list), makes an idouble inside
    passive() and hands it out there."""
    try:
        fns = v.Functions()
        fns.start_recording()
        x = v.idouble(1.5)
        x.mark_as_input()
        if paused_value is not None:
            with v.passive():
                paused_value.append(v.idouble(6.0))
                ready.set()
                done.wait()
        else:
            ready.set()
            done.wait()
        (x * x).mark_as_output()
        fns.stop_recording()
    except BaseException as e:  # reported on the main thread
        failures.append(e)
        ready.set()


@pytest.mark.parametrize("third_records", [False, True])
def test_a_value_made_in_a_pause_is_owned_alike_whatever_other_threads_do(third_records):
    """A value made while its thread's recording is paused is a constant of it; whether another thread may use it
    was decided by whether some third thread recorded at that moment."""
    failures, made = [], []
    ready, done = threading.Event(), threading.Event()
    third_ready, third_done = threading.Event(), threading.Event()
    third = threading.Thread(target=hold_recording, args=(third_ready, third_done, failures))
    owner = threading.Thread(target=hold_recording, args=(ready, done, failures, made))
    try:
        if third_records:
            third.start()
            assert third_ready.wait(60)
        owner.start()
        assert ready.wait(60)
        assert not failures, failures
        assert float(made[0] + 1.0) == 7.0
    finally:
        done.set()
        third_done.set()
        owner.join()
        if third_records:
            third.join()
    assert not failures, failures


def in_a_pause_then_recording(third_records, make_in_pause):
    """This thread records; make_in_pause() runs inside passive(), and what it returns is asked after the pause
    (while recording), with or without a third thread recording meanwhile."""
    failures = []
    ready, done = threading.Event(), threading.Event()
    third = threading.Thread(target=hold_recording, args=(ready, done, failures))
    if third_records:
        third.start()
        assert ready.wait(60)
    try:
        fns = v.Functions()
        fns.start_recording()
        x = v.idouble(1.5)
        x.mark_as_input()
        with v.passive():
            made = make_in_pause()
        answer = made()
        (x * x).mark_as_output()
        fns.stop_recording()
    finally:
        done.set()
        if third_records:
            third.join()
    assert not failures, failures
    return answer


@pytest.mark.parametrize("third_records", [False, True])
def test_a_branch_scope_begun_in_a_pause_answers_alike_whatever_other_threads_do(third_records):
    """A function scope made while the recording is paused began as the engine begins one with nothing recording
    only where another thread recorded (should_return_now() True there, False otherwise)."""
    def make():
        m = v.FunctionBranchManager()
        return m.should_return_now
    assert in_a_pause_then_recording(third_records, make) is True
