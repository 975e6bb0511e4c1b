// The doc strings of idouble's methods and attributes.
#pragma once

namespace vexa_py {

// Recorded one-argument math: three wordings, each with the method's own name throughout.
#define VEXA_DOC_MATH_NP(n)                                                                            \
    n "() -> idouble. Elementwise " n ", RECORDED: the derivative flows through it. np." n "(x) and vexa.math." n \
      "(x) reach the same implementation."
// Used for names whose np spelling is not promised by the text, such as expm1, cbrt, and both asin
// and arcsin. The argument must be a string literal, because the pieces are joined by literal
// concatenation: "cbrt" followed by "() -> idouble." becomes one string at compile time, and a
// const char* variable would not compile.
#define VEXA_DOC_MATH_MAYBE_NP(n)                                                                      \
    n "() -> idouble. Elementwise " n ", RECORDED: the derivative flows through it. vexa.math." n           \
      "(x) is the same implementation; the NumPy spelling dispatches here too where NumPy provides one."
// For erf and erfc, the two table entries whose text says outright that there is no np function of
// that name.
#define VEXA_DOC_MATH_NO_NP(n)                                                                         \
    n "() -> idouble. Elementwise " n ", RECORDED: the derivative flows through it. vexa.math." n           \
      "(x) is the same implementation. NumPy has no np." n "."
// Shared by floor, ceil and trunc. The second argument is the name of the engine function that the
// matching kMath row calls, and it is printed in parentheses, so the two have to change together.
// The closing paragraph separates two routes: x.floor() goes through the math table and gives an
// idouble, while math.floor(x) calls __floor__ and gives an iint for an active value. As an
// example of the zero adjoint, floor(2.3) is 2 and stays 2 for small bumps, but a bump from 2.9 to
// 3.1 jumps by 1.
#define VEXA_DOC_ROUNDING(n, exported)                                                                 \
    n "() -> idouble. Elementwise " n ", RECORDED since vexa-ng 2.21.0 (" exported                         \
      "): the result is an active idouble that re-evaluates at every replay, and nothing is frozen or counted. " \
      "vexa.math." n "(x) and np." n "(x) are the same implementation.\n"                                     \
      "\n"                                                                                                     \
      "THE ADJOINT IS 0. That is the true derivative of " n                                                    \
      " almost everywhere; at an integer the mathematical derivative does not exist and the engine still "     \
      "returns 0, so a finite-difference check that straddles an integer will NOT agree with it. Rounding is a " \
      "step function -- if you need a differentiable model of one, this is not it.\n"                         \
      "\n"                                                                                                     \
      "math." n "(x) is the INTEGER spelling and returns an iint, just as it returns an int for a float."

inline constexpr const char kDocValue[] = "passive double value";
// The methods value, val and passive share one implementation, plainValue, so a change to how the
// number is read reaches all of them.
inline constexpr const char kDocVal[] =
    "val() -> float. The passive value this idouble holds right now. Reading it CUTS the derivative chain: the "
    "number comes out, the dependency does not follow. Fine for printing and assertions; not what you want "
    "mid-computation. During replay, read through Workspace.val(handle) instead -- this object keeps only its "
    "record-time value.";
inline constexpr const char kDocPassive[] =
    "passive() -> float. The passive value, recorded as a CONSTANT from here on. Unlike val() this is meant to be "
    "used inside a recording when a quantity genuinely must not carry a derivative.";
// The implementation also answers False whenever no recording is open, whatever the value was
// connected to earlier, so the check is meaningful only between start and stop.
inline constexpr const char kDocIsActive[] =
    "is_active() -> bool. True if this value is connected to the tape -- i.e. it descends from an input, so a "
    "replay can change it. A False here on something you expected to differentiate means the chain was broken "
    "upstream (usually by float(), val(), or a Python literal).";
// The number is the raw code from the engine, low flag bits included, and it is 0 when the
// library's lifetime flag is off. is_active() tests bits of this same code.
inline constexpr const char kDocVarIndex[] =
    "var_index() -> int. The raw tape slot behind this value. Diagnostic; prefer the Argument/Result handles for "
    "anything you write.";
// All the mark_as_ methods go through the markAs template. Called outside a recording they still
// return a handle object, but one built on code 0.
inline constexpr const char kDocMarkAsInput[] =
    "mark_as_input() -> Argument. Declare this value an INPUT of the recording and return its handle. Replay sets "
    "it with Workspace.set_val(handle, x) and reads its derivative with Workspace.diff(handle).";
inline constexpr const char kDocMarkAsInputNoDiff[] =
    "mark_as_input_no_diff() -> Argument. An input that can be varied per replay but carries NO adjoint -- cheaper "
    "when you need to change a quantity without differentiating with respect to it.";
// The handle has the same Python type as that of mark_as_input(), although this value is not meant
// to be set; only the engine call behind it differs.
inline constexpr const char kDocMarkAsDiff[] =
    "mark_as_diff() -> Argument. Declare that an adjoint should be propagated to this value, without making it a "
    "settable input. Use for an intermediate you want the sensitivity of.";
// The only one of the marking methods that yields a Result instead of an Argument. Seeding with
// 1.0 makes reverse() produce plain derivatives of this output; a seed of 2.0 would double each of
// them.
inline constexpr const char kDocMarkAsOutput[] =
    "mark_as_output() -> Result. Declare this value an OUTPUT of the recording and return its handle. Read it with "
    "Workspace.val(handle); seed it with Workspace.set_diff(handle, 1.0) before reverse().";
// For example, x = 3.0 at record time gives True, and a replay with 3.5 still follows the branch
// taken for True.
inline constexpr const char kDocIsInteger[] =
    "is_integer() -> bool. Passive check, as float.is_integer(). COLLAPSES the value: on an active idouble the "
    "answer is frozen at the record-time number, and `if x.is_integer():` freezes the branch with it. Registered "
    "in the passive-warning report with the calling line, so passive_warnings() names the site.";
// Python's own float method does the work, so 0.75 gives (3, 4), and NaN or an infinity raises as
// it does for a float.
inline constexpr const char kDocAsIntegerRatio[] =
    "as_integer_ratio() -> (int, int). float parity. COLLAPSES the value: on an active idouble the pair is frozen "
    "at the record-time number and registered in the passive-warning report with the calling line.";
// The text is the exact hexadecimal form that float.hex() gives, for example 0x1.0000000000000p+0
// for 1.0.
inline constexpr const char kDocHex[] =
    "hex() -> str. float parity. COLLAPSES the value: on an active idouble the string is frozen at the "
    "record-time number and registered in the passive-warning report with the calling line.";
inline constexpr const char kDocConjugate[] = "conjugate() -> idouble. Complex parity: returns self, since these are real.";
inline constexpr const char kDocConj[] = "conj() -> idouble. Alias of conjugate().";
// Truncation is toward zero, so 2.7 gives 2 and -2.7 gives -2. The conversion goes through a
// Python int, which has no 64-bit limit; NaN raises ValueError and an infinity raises
// OverflowError.
inline constexpr const char kDocToInt[] =
    "to_int() -> int. The truncated PASSIVE value as a Python int. This COLLAPSES the value: the result is off the "
    "tape and no replay can change it. (Measured: returns int, and unlike int(x) it does not raise the "
    "passive-warning count.) There is no idouble->iint conversion; to get an active integer from active data, use "
    "vexa.lower_bound().";
// The texts for isfinite, isinf and isnan describe one template, classify, so a change to how it
// records applies to all of them.
inline constexpr const char kDocIsFinite[] =
    "isfinite() -> ibool while recording, bool otherwise. RECORDED: the classification is a tape operation "
    "(VEXAPI_IsFinite), so it is re-evaluated on every replay with that replay's value, per lane. It costs NO "
    "active-to-passive conversion.\n"
    "\n"
    "Collapsing the result does: `if x.isfinite():` forces a bool and freezes the answer as it came out at record "
    "time. Use vexa.iif(x.isfinite(), a, b) to keep the decision on the tape.";
inline constexpr const char kDocIsInf[] =
    "isinf() -> ibool while recording, bool otherwise. RECORDED: the classification is a tape operation "
    "(VEXAPI_IsInf), so it is re-evaluated on every replay with that replay's value, per lane, and it is True for "
    "BOTH infinities. It costs NO active-to-passive conversion; collapsing the result with `if` does, and freezes "
    "the answer as recorded.\n"
    "\n"
    "Needs vexa-ng >= 2.15.0. Against an older engine this returned a frozen, UNCOUNTED bool -- the tape kept the "
    "record-time answer and no passive warning was raised. If you are reading a trace from an older wheel, that is "
    "why an isinf branch may look wrong.";
// NaN compares unequal to everything, itself included, so a test such as x == x is no replacement
// that keeps this wording true: it would go through the comparison operators instead of the
// recorded classification.
inline constexpr const char kDocIsNan[] =
    "isnan() -> ibool while recording, bool otherwise. RECORDED: the classification is a tape operation "
    "(VEXAPI_IsNan), so it is re-evaluated on every replay with that replay's value, per lane. It costs NO "
    "active-to-passive conversion; collapsing the result with `if` does, and freezes the answer as recorded.\n"
    "\n"
    "A NaN at RECORD time usually means the recorded graph is wrong, not just this replay.";
// The macro arguments pair each Python name with the recorder in its kMath row: floor with
// VEXAPI_G_Floort, ceil with VEXAPI_G_Ceilt and trunc with VEXAPI_G_Trunct.
inline constexpr const char kDocFloor[] = VEXA_DOC_ROUNDING("floor", "VEXAPI_G_Floort");
inline constexpr const char kDocCeil[] = VEXA_DOC_ROUNDING("ceil", "VEXAPI_G_Ceilt");
inline constexpr const char kDocTrunc[] = VEXA_DOC_ROUNDING("trunc", "VEXAPI_G_Trunct");
// Self is the first argument, the y of atan2(y, x): 1.0 with other = -1.0 gives about 2.356, three
// quarters of pi.
inline constexpr const char kDocAtan2[] = "atan2(other) -> idouble. Two-argument arctangent, recorded.";
inline constexpr const char kDocPow[] = "pow(exponent) -> idouble. Power, recorded. `x ** y` is the same thing.";
// For example, 3.0 with other = -0.5 gives -3.0; the size of other plays no part.
inline constexpr const char kDocCopysign[] = "copysign(other) -> idouble. Magnitude of self with the sign of other.";
inline constexpr const char kDocReal[] = "real -> idouble. Complex parity: returns self, since these are real.";
inline constexpr const char kDocImag[] = "imag -> idouble. Complex parity: always zero.";

}  // namespace vexa_py
