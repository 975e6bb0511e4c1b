// The type doc string of idouble.
#pragma once

namespace vexa_py {

inline constexpr const char kIdoubleDoc[] =
    "idouble(value=0.0) -- an ACTIVE floating-point number.\n"
    "\n"
    "Behaves like a float, and additionally remembers how it was computed while a recording is open. Arithmetic between an idouble and anything numeric yields an idouble and extends the recorded graph; arithmetic between plain floats does not, and a value that never touched an idouble contributes no derivative.\n"
    "\n"
    "    f = vexa.Functions(); f.start_recording()\n"
    "    x  = vexa.idouble(2.0)\n"
    "    ax = x.mark_as_input()          # -> Argument handle\n"
    "    ay = (x * x + 3.0).mark_as_output()\n"
    "    f.stop_recording()\n"
    "\n"
    "mark_as_input()/mark_as_output() return HANDLES. After recording stops the Python object holds only the value it had at record time -- replay reads and writes through the handles (ws.set_val / ws.val / ws.diff), never through this object.\n"
    "\n"
    "COMPARISONS ARE THE ONE HAZARD. `if x > k:` needs a plain bool, which collapses the comparison and freezes the direction it took at record time; a later replay with a different input still follows the recorded branch. Use vexa.iif(x > k, a, b) when the condition depends on an input. Such conversions are counted and located -- see Functions.passive_warnings().\n"
    "\n"
    "Math: np.exp(x) and friends dispatch correctly; vexa.math.exp(x) is the scalar spelling. `float(x)` and `x.val()` extract the passive value and cut the derivative chain, which is what you want for printing and not what you want mid-computation.";

}  // namespace vexa_py
