"""A value of an open recording released where that recording does not see it (inside passive(), on another
thread by a hand-off, a worker or the cyclic collector) leaves no binding that a later value reads as the dead
variable, and what the module holds back for it is let go.

The model is y = x*x + p with p the constant 5, made after the value x*x died; recorded at x = 3, its replay
gives (14, 6) at x = 3 and (21, 8) at x = 4 (a p read as the dead x*x would give (18, 12) and (32, 16))."""

import gc
import queue
import threading

import numpy as np
import pytest

import _vexa_ng as v
from conftest import REAL_MASK_ASSIGN, cell_address, element_address

ORACLE = {3.0: (14.0, 6.0), 4.0: (21.0, 8.0)}


def replay(f, ax, ay, at):
    ws = f.create_workspace()
    ws.set_val(ax, at)
    ws.forward()
    ws.set_diff(ay, 1.0)
    ws.reverse()
    return ws.val(ay), ws.diff(ax)


# Values released, and constants made after them, in each form: several, so that a later value lands
# at a dead one's memory whatever the allocator's order.
K = 64


def recorded(make_ps, model):
    """Records the mean of model(x, p) over the constants p = make_ps(x), at x = 3, and returns its replays
    at 3 and 4."""
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    ax = x.mark_as_input()
    ps = make_ps(x)
    assert len(ps) == K
    ay = (sum((model(x, p) for p in ps), 0.0) / K).mark_as_output()
    del ps
    f.stop_recording()
    assert v._test_held_back() == 0  # nothing is held once the recording stopped
    return {at: replay(f, ax, ay, at) for at in ORACLE}


def on_worker(fn):
    """fn() on a worker thread that records nothing; its answer, or its exception raised here."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join(60)
    if "error" in out:
        raise out["error"]
    return out["value"]


class Sub(v.idouble):
    pass


def released_in_passive(dead, constant):
    def make_ps(x):
        doomed = [dead(x) for _ in range(K)]
        with v.passive():
            doomed.clear()  # the recording is paused: the engine sees no release
            return [constant() for _ in range(K)]
    return make_ps


def handed_off_through_a_queue(x):
    to_worker, back = queue.Queue(), queue.Queue()

    def worker():
        for _ in range(K):
            d = to_worker.get()
            del d  # its last reference
        for _ in range(K):
            back.put(v.idouble(5.0))

    t = threading.Thread(target=worker)
    t.start()
    for _ in range(K):
        to_worker.put(x * x)
    t.join(60)
    return [back.get(timeout=10) for _ in range(K)]


def deleted_by_a_worker(x):
    box = [x * x for _ in range(K)]
    return on_worker(lambda: (box.clear(), [v.idouble(5.0) for _ in range(K)])[1])


def collected_on_a_worker(dead, constant):
    def make_ps(x):
        enabled = gc.isenabled()
        gc.disable()  # no collection on this thread before the worker's
        try:
            cycle = [dead(x) for _ in range(K)]
            cycle.append(cycle)
            del cycle
            return on_worker(lambda: (gc.collect(), [constant() for _ in range(K)])[1])
        finally:
            if enabled:
                gc.enable()
    return make_ps


def subclass_in_a_cycle(x):
    d = Sub(x * x)
    d.me = d  # a cycle through the instance's own dictionary
    return d


def bound_through_the_c_api(make, address):
    """A value made in a pause (no recording claims it), then bound to x*x by another extension module's
    masked assignment while recording."""
    def dead(x):
        with v.passive():
            o = make()
        assert REAL_MASK_ASSIGN(x * x, address(o)) == 0
        return o
    return dead


def plus(x, p):
    return x * x + p


FORMS = {
    "passive idouble": (released_in_passive(lambda x: x * x, lambda: v.idouble(5.0)), plus),
    "passive subclass": (released_in_passive(lambda x: Sub(x * x), lambda: Sub(5.0)), plus),
    "passive iint": (released_in_passive(lambda x: round(x * x), lambda: v.iint(5)), plus),
    "passive ibool": (released_in_passive(lambda x: x > 3.5, lambda: v.ibool(True)),
                      lambda x, p: v.iif(p, x * x + 5.0, x)),
    "passive ArrayNG": (released_in_passive(lambda x: x * v.ArrayNG(np.ones(3)), lambda: v.ArrayNG(np.full(3, 5.0))),
                        lambda x, p: x * x + p.sum() / 3.0),
    "passive BoolArrayNG": (released_in_passive(lambda x: v.ArrayNG(np.array([2.0, 4.0])) * x > 10.0,
                                                lambda: v.BoolArrayNG([True, True])),
                            lambda x, p: v.iif(p[0], x * x + 5.0, x)),
    "passive idouble bound through the C API": (
        released_in_passive(bound_through_the_c_api(lambda: v.idouble(0.0), cell_address), lambda: v.idouble(5.0)),
        plus),
    "passive ArrayNG bound through the C API": (
        released_in_passive(bound_through_the_c_api(lambda: v.ArrayNG(np.ones(3)), lambda a: element_address(a, 0)),
                            lambda: v.ArrayNG(np.full(3, 5.0))),
        lambda x, p: x * x + p.sum() / 3.0),
    "queue hand-off": (handed_off_through_a_queue, plus),
    "deleted by a worker": (deleted_by_a_worker, plus),
    "collector on a worker": (collected_on_a_worker(lambda x: x * x, lambda: v.idouble(5.0)), plus),
    "collector on a worker, subclass": (collected_on_a_worker(subclass_in_a_cycle, lambda: Sub(5.0)), plus),
}


@pytest.mark.parametrize("form", FORMS, ids=list(FORMS))
def test_a_value_released_unseen_leaves_no_binding(form):
    make_ps, model = FORMS[form]
    assert recorded(make_ps, model) == ORACLE


def test_ten_thousand_passive_blocks_in_one_recording():
    n = 10_000
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    ax = x.mark_as_input()
    total = 0.0
    for _ in range(n):
        d = x * x
        with v.passive():
            del d
            p = v.idouble(5.0)
        total = total + p
        del p
    assert v._test_held_back() == 0  # each block's release was unbound as the recording resumed
    ay = (x * x + total / n).mark_as_output()
    f.stop_recording()
    assert {at: replay(f, ax, ay, at) for at in ORACLE} == ORACLE


def test_values_released_on_a_worker_are_let_go_by_their_recording():
    n = 10_000
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    ax = x.mark_as_input()
    doomed = [x * x for _ in range(n)]
    constants = on_worker(lambda: (doomed.clear(), [v.idouble(5.0) for _ in range(n)])[1])
    assert v._test_held_back() == n  # none of their memory went back for reuse
    more = [x * 1.0 for _ in range(n)]  # values its pool cannot serve: what the recording held is let go first
    assert v._test_held_back() == 0
    del more
    ay = (x * x + sum(constants, 0.0) / n).mark_as_output()
    f.stop_recording()
    assert {at: replay(f, ax, ay, at) for at in ORACLE} == ORACLE


@pytest.mark.parametrize("where", ["passive", "worker"])
def test_a_recording_that_stops_holds_nothing(where):
    n = 10_000
    f = v.Functions()
    f.start_recording()
    x = v.idouble(3.0)
    x.mark_as_input()
    doomed = [x * x for _ in range(n)]
    if where == "passive":
        with v.passive():
            doomed.clear()
            assert v._test_held_back() == n
            f.stop_recording()  # inside the block: nothing unbound them, the stop dropped their bindings
    else:
        on_worker(doomed.clear)
        assert v._test_held_back() == n
        f.stop_recording()
    assert v._test_held_back() == 0
    assert not v.is_recording()


def test_a_thread_that_ends_recording_leaves_nothing_held():
    n = 1000

    def body():
        f = v.Functions()
        f.start_recording()
        x = v.idouble(3.0)
        x.mark_as_input()
        doomed = [x * x for _ in range(n)]
        with v.passive():
            doomed.clear()
            held = v._test_held_back()
        return f, held  # the recording stays open: the thread ends while it records

    f, held = on_worker(body)
    assert held >= n
    del f
    g = v.Functions()
    g.start_recording()  # the ended thread's recording was discarded with it: what it held is let go
    g.stop_recording()
    assert v._test_held_back() == 0



def test_a_thread_that_ends_recording_lets_go_at_once():
    n = 500
    handed, done, out = queue.Queue(), threading.Event(), {}

    def body():
        f = v.Functions()
        f.start_recording()
        x = v.idouble(3.0)
        x.mark_as_input()
        handed.put([x * x for _ in range(n)])
        done.wait(60)
        out["f"] = f  # the thread ends while it records

    t = threading.Thread(target=body)
    t.start()
    doomed = handed.get(timeout=60)
    del doomed  # released on this thread: held back for the worker's recording
    assert v._test_held_back() == n
    done.set()
    t.join(60)
    assert v._test_held_back() == 0  # let go as the thread ended, with no start or stop anywhere since
