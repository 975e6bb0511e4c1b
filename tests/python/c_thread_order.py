"""One order of a thread of C code and a Functions object, for test_functions_workspace.py: a C library's
own thread starts f in one callback into Python; while that thread is out of the interpreter, the calling
thread records or loads f; back in a later callback, the C thread starts or stops again, then records with
a Functions object of its own.

Imports nothing that imports threading, so that a program of its own can run it before threading was ever
imported: python -S c_thread_order.py <worker library> prints what it saw."""

import ctypes
import warnings
import _thread

import _vexa_ng as v


def square_around(f, between=lambda: None):
    """f records y = x * x at 3 with between() done after the input is marked; the tape replays 9 and 6."""
    f.start_recording()
    x = v.idouble(3.0)
    ax = x.mark_as_input()
    between()
    assert v.is_recording()
    ay = (x * x).mark_as_output()
    f.stop_recording()
    ws = f.create_workspace()
    ws.set_val(ax, 3.0)
    ws.forward()
    ws.set_diff(ay, 1.0)
    ws.reverse()
    assert (ws.val(ay), ws.diff(ax)) == (9.0, 6.0)


def run(lib, meanwhile, back_with, data=None):
    """The order over lib (the worker library of the test); a dict of what was seen, with the repr of an
    exception a callback raised under the key of its call (0 or 1)."""
    f, seen = v.Functions(), {}

    def body(call):
        try:
            if call == 0:
                seen["ident"] = _thread.get_ident()
                f.start_recording()
                return
            seen["still open"] = v.is_recording()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                if back_with == "start":
                    square_around(f)
                else:
                    try:
                        f.stop_recording()
                    except RuntimeError as e:
                        seen["stop"] = str(e)
                seen["warnings"] = [str(w.message) for w in caught]
            seen["after"] = v.is_recording()
            square_around(v.Functions())
            seen["recorded"] = True
        except BaseException as e:  # noqa: BLE001 - handed back to the caller
            seen[call] = repr(e)

    callback = ctypes.CFUNCTYPE(None, ctypes.c_int)(body)
    assert lib.worker_start(ctypes.cast(callback, ctypes.c_void_p)) == 0
    lib.worker_wait_out()
    try:
        f.create_workspace()
    except RuntimeError as e:
        seen["create_workspace"] = str(e)
    if meanwhile == "record":
        square_around(f)
    else:
        f.load_tape(data)
    lib.worker_go_on()
    lib.worker_join()
    square_around(f)
    return seen


if __name__ == "__main__":
    import sys
    assert "threading" not in sys.modules, "the interpreter imported threading at start-up"
    worker = ctypes.CDLL(sys.argv[1])
    worker.worker_start.argtypes = [ctypes.c_void_p]
    seen = run(worker, "record", "start")
    seen["threading imported"] = "threading" in sys.modules
    main = _thread.get_ident()
    import threading
    seen["main thread"] = (threading.main_thread().ident == main and
                           threading.current_thread() is threading.main_thread())
    print(repr(seen))
