// The type doc string of idouble.
#pragma once

namespace vexa_py {

// Holds one long help text, built from adjacent string literals that the compiler joins into a
// single array; line breaks in the output come only from the written \n escapes. Being inline
// constexpr, the array can be included from several sources without duplicate definitions. The
// text sorts NumPy functions into those that record, those that freeze and those that raise, so a
// function whose handling changes has to move between these lists. The sample recording can be
// checked by hand: with x = 2.0 the output x * x + 3.0 is 7.0, and its derivative 2 * x is 4.0.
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
    "Math: vexa.math.exp(x) is the scalar spelling. NumPy functions on a scalar idouble (NumPy 2) reach its own methods and operators, and these RECORD: exp, exp2, expm1, log, log2, log10, log1p, sqrt, cbrt, square, reciprocal, sin, cos, tan, arcsin, arccos, arctan, sinh, cosh, tanh, arcsinh, arccosh, arctanh (and the names asin ... atanh), absolute (abs), negative, positive, conjugate, add, subtract, multiply, divide (true_divide), power (pow), floor_divide, remainder (mod), floor, ceil and trunc (these three give an iint), and sum, prod, mean, max, min, real and nan_to_num of the one value. These FREEZE: they compare through bool(), so the replay follows the branch the recording took, and their only trace is a row of Functions.passive_warnings(): maximum, minimum, fmax, fmin and clip (np.maximum(S - K, 0.0) recorded at S = 100, K = 105 replays 0, with derivative 0, at S = 120), sign, the comparisons (greater, less, equal, ... give plain bools), logical_and, logical_or and logical_not (the first two may return an operand, and leave no warning when the idouble is their second operand), and i0. Write vexa.math.max(a, b), vexa.math.min, vexa.math.sign, the comparison operators (x > k gives an ibool) and vexa.iif(cond, a, b) instead: they record, and a replay decides again per lane (on ArrayNG, np.maximum, minimum, fmax and fmin record a select themselves; np.clip raises TypeError there). The rest raise TypeError or AttributeError: arctan2 (write vexa.math.atan2), copysign (vexa.math.copysign), hypot, fmod, fabs, rint, round, degrees, radians, deg2rad, rad2deg, logaddexp, logaddexp2, float_power, heaviside, nextafter, spacing, isnan, isinf, isfinite, signbit, sinc, divmod, modf, frexp and logical_xor.\n"
    "\n"
    "`float(x)` and `x.val()` extract the passive value and cut the derivative chain, which is what you want for printing and not what you want mid-computation.";

}  // namespace vexa_py
