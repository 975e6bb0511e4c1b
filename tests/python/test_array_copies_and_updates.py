"""Which copies keep a recording's variables: what a passive() block makes from two inputs (constants,
or the same variables), judged by a replay at other inputs; and the arrays' augmented assignments,
which rebind the name (no in-place slot) where element writes, also through a slice view, update the
owner and are recorded."""

import numpy as np
import pytest

import _vexa_ng as v

A = v.ArrayNG
RECORDED, REPLAYED = (2.0, 3.0), (5.0, 7.0)

# What a passive block makes from inputs x0, x1 and a = ArrayNG([x0, x1]), and whether its first two
# entries keep the variables (True) or hold record-time constants (False); the entries are x0 and x1,
# both x0 for the fill.
MADE_IN_PASSIVE = {
    "list(a)": (lambda a, x0, x1: list(a), False),
    "a[i]": (lambda a, x0, x1: [a[0], a[1]], False),
    "a.tolist()": (lambda a, x0, x1: a.tolist(), False),
    "a.copy()": (lambda a, x0, x1: a.copy(), False),
    "ArrayNG(a)": (lambda a, x0, x1: A(a), False),
    "ArrayNG([x0, x1])": (lambda a, x0, x1: A([x0, x1]), False),
    "ArrayNG(2, fill=x)": (lambda a, x0, x1: A(2, fill=x0), False),
    "idouble(x)": (lambda a, x0, x1: [v.idouble(x0), v.idouble(x1)], False),
    "a[0:2]": (lambda a, x0, x1: a[0:2], True),
    "[x0, x1]": (lambda a, x0, x1: [x0, x1], True),
}


@pytest.mark.parametrize("form", list(MADE_IN_PASSIVE))
def test_what_passive_turns_into_constants(form):
    make, keeps = MADE_IN_PASSIVE[form]
    f = v.Functions()
    f.start_recording()
    x0, x1 = v.idouble(RECORDED[0]), v.idouble(RECORDED[1])
    handles = [x0.mark_as_input(), x1.mark_as_input()]
    a = A([x0, x1])
    with v.passive():
        made = make(a, x0, x1)
    out = ((x0 - x0) + made[0] * made[1]).mark_as_output()  # x0 - x0 keeps the output on the tape
    f.stop_recording()
    ws = f.create_workspace("scalar")
    for h, x in zip(handles, REPLAYED):
        ws.set_val(h, x)
    ws.forward()
    second = 0 if "fill" in form else 1
    assert ws.val(out) == (REPLAYED[0] * REPLAYED[second] if keeps else RECORDED[0] * RECORDED[second])


def test_augmented_assignment_rebinds_and_element_writes_update_in_place():
    a = A([1.0, 2.0, 3.0])
    view = a[1:]
    view *= 2
    b = a
    a += 1
    assert np.asarray(b).tolist() == [1.0, 2.0, 3.0] and np.asarray(view).tolist() == [4.0, 6.0]
    assert np.asarray(a).tolist() == [2.0, 3.0, 4.0]
    with pytest.raises(TypeError, match="^ArrayNG assignment index must be int$"):
        b[1:] *= 2
    assert np.asarray(b).tolist() == [1.0, 2.0, 3.0]

    f = v.Functions()
    f.start_recording()
    a = A([1.0, 2.0, 3.0])
    handles = a.mark_as_input()
    view = a[1:]
    for i in range(len(view)):
        view[i] = view[i] * 2.0
    out = np.sum(a).mark_as_output()
    f.stop_recording()
    assert np.asarray(a).tolist() == [1.0, 4.0, 6.0]
    ws = f.create_workspace("scalar")
    for h, x in zip(handles, [10.0, 20.0, 30.0]):
        ws.set_val(h, x)
    ws.forward()
    ws.set_diff(out, 1.0)
    ws.reverse()
    assert ws.val(out) == 110.0 and [ws.diff(h) for h in handles] == [1.0, 2.0, 2.0]
