"""A recording owns its values until it stops, paused or not: while the recording's thread is inside
passive(), inside passive() in an arm the recording opened, or inside the tape-free solve of root_scalar or
least_squares (which pause the recording), another thread's writes, reads, conversions, copies and marks of
those values raise the thread rule's RuntimeError, and the recording's own thread goes on to a tape that
replays what the program computes. Before, a worker's `a[1] = 5.0` in such a stretch was accepted: the
recording computed 33 at 3 and its tape replayed 27 (it still read a[1] as x).

The orders right before stay right: the owner itself inside passive(), the values of a recording that has
stopped, and a third thread recording its own model at the same time.

The threads meet through queues and events only (no sleeps)."""

import copy
import pickle
import queue
import threading

import numpy as np
import pytest

import _vexa_ng as v

FOREIGN = "of a recording that is open on another thread: a recording belongs to the thread that started it"
TIMEOUT = 30


class Worker:
    """A thread (recording a model of its own when asked) that runs the calls it is handed, one at a time,
    and hands back ("value", result) or ("error", exception)."""

    def __init__(self, record=False):
        self.requests, self.answers = queue.Queue(), queue.Queue()
        self.record = record
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()
        assert self.answers.get(timeout=TIMEOUT) == "ready"

    def _serve(self):
        f = v.Functions()
        if self.record:
            f.start_recording()
            own = v.idouble(2.0)
            own.mark_as_input()
            self.own = own * own  # a value of this thread's own recording
        self.answers.put("ready")
        while (call := self.requests.get()) is not None:
            try:
                self.answers.put(("value", call()))
            except Exception as e:  # noqa: BLE001 - handed back to the test
                self.answers.put(("error", e))
        if self.record:
            f.stop_recording()

    def run(self, call):
        self.requests.put(call)
        return self.answers.get(timeout=TIMEOUT)

    def stop(self):
        self.requests.put(None)
        self.thread.join(TIMEOUT)
        assert not self.thread.is_alive()


def assign(a, i, value):
    a[i] = value


def calls(values):
    """(name, call) for a worker's operations on the recording thread's values: writes, reads, conversions,
    arithmetic, copies and marks."""
    x, a, b, i, ba = values["x"], values["a"], values["b"], values["i"], values["ba"]
    return [
        ("a[1] = 5.0", lambda: assign(a, 1, 5.0)),
        ("a[1] = idouble", lambda: assign(a, 1, v.idouble(5.0))),
        ("a[0:2][1] = 5.0", lambda: assign(a[0:2], 1, 5.0)),
        ("a[1]", lambda: a[1]),
        ("a.tolist()", lambda: a.tolist()),
        ("float(x)", lambda: float(x)),
        ("int(x)", lambda: int(x)),
        ("bool(x)", lambda: bool(x)),
        ("hash(x)", lambda: hash(x)),
        ("x.is_integer()", lambda: x.is_integer()),
        ("bool(b)", lambda: bool(b)),
        ("int(i)", lambda: int(i)),
        ("np.asarray(a)", lambda: np.asarray(a)),
        ("np.frombuffer(a)", lambda: np.frombuffer(a)),
        ("memoryview(a)", lambda: memoryview(a)),
        ("np.asarray(ba)", lambda: np.asarray(ba)),
        ("x * 2", lambda: x * 2.0),
        ("x + x", lambda: x + x),
        ("a.sum()", lambda: a.sum()),
        ("np.exp(a)", lambda: np.exp(a)),
        ("~ba", lambda: ~ba),
        ("i + 1", lambda: i + 1),
        ("copy.copy(x)", lambda: copy.copy(x)),
        ("copy.deepcopy(x)", lambda: copy.deepcopy(x)),
        ("a.copy()", lambda: a.copy()),
        ("copy.deepcopy(a)", lambda: copy.deepcopy(a)),
        ("idouble(x)", lambda: v.idouble(x)),
        ("ArrayNG(a)", lambda: v.ArrayNG(a)),
        ("pickle.dumps(x)", lambda: pickle.dumps(x)),
        ("pickle.dumps(b)", lambda: pickle.dumps(b)),
        ("pickle.dumps(i)", lambda: pickle.dumps(i)),
        ("x.mark_as_output()", lambda: x.mark_as_output()),
        ("a.mark_as_output()", lambda: a.mark_as_output()),
        ("b.mark_as_output()", lambda: b.mark_as_output()),
    ]


def refusals(worker, values):
    """The names of the calls the worker was NOT refused with the thread rule's error."""
    holes = []
    for name, call in calls(values):
        kind, answer = worker.run(call)
        if not (kind == "error" and isinstance(answer, RuntimeError) and FOREIGN in str(answer)):
            holes.append(f"{name}: {kind} {answer!r}")
    return holes


def in_passive(run):
    with v.passive():
        run()


def in_arm(run, x):
    m = v.FunctionBranchManager()
    b = v.IfBranchManager(m)
    if b.if_(x < 4.0):
        with v.passive():
            run()
    del b, m


def in_root_scalar(run):
    seen = []

    def fn(r):
        if not seen and not v.is_recording():  # the tape-free solve: the recording is paused
            seen.append(True)
            run()
        return r * r - 2.0
    v.root_scalar(fn, x0=1.0)
    assert seen


def in_least_squares(run):
    seen = []

    def residual(p):
        if not seen and not v.is_recording():
            seen.append(True)
            run()
        return [p[0] - 1.0, 2.0 * (p[1] - 0.5)]
    v.least_squares(residual, [0.0, 0.0])
    assert seen


STRETCHES = {
    "passive": lambda run, x: in_passive(run),
    "recorded arm": in_arm,
    "root_scalar tape-free solve": lambda run, x: in_root_scalar(run),
    "least_squares tape-free solve": lambda run, x: in_least_squares(run),
    "recording, not paused": lambda run, x: run(),  # refused before as well
}


def record_with_worker_in(stretch, worker):
    """Main records x (an input, at 3) and a = x * [1, 1, 1]; the worker works on them inside the stretch;
    then y = x * a.sum(). Returns the holes, y's recorded value and y replayed at 3 and 4."""
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    ax = x.mark_as_input()
    a = x * v.ArrayNG(np.ones(3))
    values = {"x": x, "a": a, "b": x > 1.0, "i": round(x), "ba": a > 2.0}
    holes = []
    STRETCHES[stretch](lambda: holes.extend(refusals(worker, values)), x)
    y = x * a.sum()
    ay = y.mark_as_output()
    recorded = y.val()
    f.stop_recording()
    replays = []
    for at in (3.0, 4.0):
        ws = f.create_workspace()
        ws.set_val(ax, at)
        ws.forward()
        replays.append(ws.val(ay))
    return holes, recorded, replays


@pytest.mark.parametrize("stretch", list(STRETCHES))
def test_a_paused_recordings_values_are_refused_on_another_thread(stretch):
    worker = Worker()
    try:
        holes, recorded, replays = record_with_worker_in(stretch, worker)
    finally:
        worker.stop()
    assert holes == []
    assert (recorded, replays) == (27.0, [27.0, 48.0])  # y = 3 x^2: the worker wrote nothing


@pytest.mark.parametrize("stretch", ["passive", "least_squares tape-free solve"])
def test_a_third_thread_recording_its_own_model_is_refused_too_and_keeps_its_own(stretch):
    """A worker that records a model of its own is refused the main thread's values as well, and its own
    values stay its own."""
    worker = Worker(record=True)
    try:
        holes, recorded, replays = record_with_worker_in(stretch, worker)
        kind, own = worker.run(lambda: float(worker.own * 2.0))
    finally:
        worker.stop()
    assert holes == [] and (kind, own) == ("value", 8.0)
    assert (recorded, replays) == (27.0, [27.0, 48.0])


def test_the_owner_in_passive_and_the_values_of_a_stopped_recording_work_as_before():
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    ax = x.mark_as_input()
    a = x * v.ArrayNG(np.ones(3))
    with v.passive():  # the owner itself: constants, no error and no row
        assert (float(x), np.asarray(a).tolist(), float(x * 2.0), float(a[1])) == (3.0, [3.0] * 3, 6.0, 3.0)
        a[2] = 1.0
    y = x * a.sum()
    ay = y.mark_as_output()
    f.stop_recording()
    assert f.passive_warnings() == []
    ws = f.create_workspace()
    ws.set_val(ax, 4.0)
    ws.forward()
    assert ws.val(ay) == 4.0 * (4.0 + 4.0 + 1.0)
    worker = Worker()
    try:  # once stopped, the values are plain numbers on every thread
        assert worker.run(lambda: (float(x), float(x * 2.0), float(a.sum()), np.asarray(a).tolist())) == (
            "value", (3.0, 6.0, 7.0, [3.0, 3.0, 1.0]))
        assert worker.run(lambda: assign(a, 1, 5.0)) == ("value", None)
        assert worker.run(lambda: float(pickle.loads(pickle.dumps(x)))) == ("value", 3.0)
    finally:
        worker.stop()
    assert a.tolist() == [3.0, 5.0, 1.0]


def test_values_made_while_nothing_records_are_free_on_every_thread_while_a_recording_is_paused():
    plain = v.ArrayNG(np.ones(2))
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    x.mark_as_input()
    worker = Worker()
    try:
        with v.passive():
            assert worker.run(lambda: (plain * 2.0).tolist()) == ("value", [2.0, 2.0])
            assert worker.run(lambda: float(v.idouble(1.5) * 2.0)) == ("value", 3.0)
    finally:
        worker.stop()
        f.stop_recording()


def test_the_refusal_holds_while_the_owner_pauses_and_resumes_between_the_workers_calls():
    """Pausing and resuming in turn, with the worker's calls in between: every one refused, whichever flag
    the recording's thread has set."""
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    x.mark_as_input()
    a = x * v.ArrayNG(np.ones(3))
    worker = Worker()
    outcomes = []
    try:
        for _ in range(3):
            with v.passive():
                outcomes.append(worker.run(lambda: assign(a, 1, 5.0))[0])
            outcomes.append(worker.run(lambda: assign(a, 1, 5.0))[0])
    finally:
        worker.stop()
        f.stop_recording()
    assert outcomes == ["error"] * 6 and a[1] == 3.0
