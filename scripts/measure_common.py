"""What the scripts/measure_*.py share: a root_scalar recorded over marked inputs and replayed there."""

import warnings

import _vexa_ng as vx


def recorded_root(f, inputs, **options):
    """root_scalar(lambda x: f(x, *ins), **options) recorded with ins inputs marked with the values given, then
    replayed once on a scalar workspace at those values: the root the call returned, its ConvergenceWarnings'
    texts, the replay's root and whether the replay flagged its lane."""
    fns = vx.Functions()
    fns.start_recording()
    try:
        ins = [vx.idouble(value) for value in inputs]
        handles = [x.mark_as_input() for x in ins]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", vx.ConvergenceWarning)
            root = vx.root_scalar(lambda x: f(x, *ins), **options)
        out = root.mark_as_output()
    finally:
        fns.stop_recording()
    ws = fns.create_workspace("scalar")
    for handle, value in zip(handles, inputs):
        ws.set_val(handle, value)
    ws.forward()
    texts = [str(w.message) for w in caught if issubclass(w.category, vx.ConvergenceWarning)]
    return root.value(), texts, ws.val(out), ws.is_any_error(0)
