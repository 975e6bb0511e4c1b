// root_scalar: Newton's method on a scalar Python function; while recording, the solve becomes one
// Newton block whose body is the function recorded once on the root, so that replays re-solve per
// lane and carry adjoints through the solution. The function is never called during a replay.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/solvers.h"
#include "core/passive_reads.h"

namespace vexa_py {

extern const char kRootScalarDoc[] =
    "root_scalar(f, *, x0=0.0, method='newton', xtol=1e-15, maxiter=100)\n"
    "    -> float, or idouble while recording\n\n"
    "Find a root of a scalar function via Newton's method.\n"
    "With no recording (or with it paused, inside vx.passive()) f is\n"
    "called on floats only and the call returns a float, the root: not an\n"
    "idouble, and nothing is recorded.\n"
    "Under recording this records ONE vexa-ng IFT solver node with the\n"
    "objective recorded once; the returned idouble carries that node's own\n"
    "root at the recording's inputs (the first replay: a replay there gives\n"
    "it to the bit), and replay re-solves per input set with the\n"
    "exact implicit-function-theorem adjoint. `f` is called at record time\n"
    "only, never during replay \xe2\x80\x94 but it IS called MULTIPLE times there\n"
    "(pre-solve iterations and derivative probes with float arguments,\n"
    "plus at least one recording pass with an idouble argument; the exact\n"
    "count is an engine detail). `f` must be idempotent and free of side\n"
    "effects. In the float calls made while recording, f's arithmetic on\n"
    "idoubles (values of the recording) gives idoubles with the engine's\n"
    "arithmetic, as on the recording pass and every replay: a negative\n"
    "base to a fractional power is NaN (as NumPy's), never a Python complex.\n\n"
    "A solve that does not converge does not raise: it returns its root\n"
    "and issues one ConvergenceWarning (a RuntimeWarning of this module)\n"
    "naming root_scalar, why, the iterations, the x it returns and |f(x)|\n"
    "there; it ends without converging when maxiter iterations pass, when\n"
    "the derivative is flat, or at a NaN it cannot step back from. On\n"
    "floats a step to a point where f answers NaN, an infinity or a\n"
    "complex number is halved back from it (up to 64 times), so the solve\n"
    "ends at a NaN only at x0 (x0=nan, or f NaN there) or where no shorter\n"
    "step leaves it; the Newton block (recorded, and at replay) stops at a\n"
    "NaN, as below.\n"
    "Outside a recording the solve on floats decides. While recording,\n"
    "the Newton block's own solve at the recording's inputs (the first\n"
    "replay) decides: the call returns its\n"
    "root and warns where, and only where, that solve fails, with the\n"
    "reason a replay's errors() row gives there, once the block is\n"
    "recorded, and |f| as the block computed it there (f is called no more\n"
    "once its block is recorded); a warning raised as an exception then\n"
    "leaves the block in the recording (every replay there flags it), and\n"
    "says so in its note, as does any error raised after the block.\n"
    "Flat is the replay's test: f'(x) is 0 or infinite,\n"
    "or so small that 1/f'(x) overflows (|f'(x)| at or below 2**-1024,\n"
    "the reciprocal of the largest float), where no finite derivative\n"
    "passes through the root. A small slope alone is not flat: 1e-20 *\n"
    "(x*x - 2) from x0=1.0 converges to sqrt(2), at record time and at\n"
    "replay alike. A converged solve warns nothing;\n"
    "warnings.simplefilter('error', ConvergenceWarning) turns the warning\n"
    "into an exception. A call in which f raised during the solve on floats\n"
    "records nothing: the recording goes on as if the call had not been\n"
    "made. While recording, f also answers once on an\n"
    "idouble of the root before the block opens, with nothing recording:\n"
    "vx.is_recording() is False during that call, and so is the idouble's\n"
    "is_active(). An f that raises on an idouble (a SciPy ufunc that takes\n"
    "floats only, a test of its argument's type, KeyboardInterrupt) records\n"
    "nothing either, and its exception carries a note naming that call; an\n"
    "f that picks SciPy or vx.math by vx.is_recording() or x.is_active()\n"
    "takes the SciPy path there and fails: test isinstance(x, vx.idouble)\n"
    "instead. Only an f that raises on the recording pass itself,\n"
    "after answering there (an interrupt arriving then, an f that answers\n"
    "differently from call to call), leaves the Newton block: every replay\n"
    "of the tape then flags every lane at it (the errors() row 'newton'),\n"
    "and the exception carries a note naming f; record the model again.\n"
    "maxiter below 1, and an xtol that is negative, infinite or NaN,\n"
    "raise ValueError.\n\n"
    "An f that holds a solver (least_squares or root_scalar inside f) is\n"
    "only as accurate as that solver's tolerances: a difference over a step\n"
    "of 1e-8 would be that scatter rather than the slope, so the solve on\n"
    "floats takes f's derivative over 2.5e-3 of |x| (the iterate's own\n"
    "scale; over 1e-8 where a probe that far fails or is not\n"
    "finite, as beside the edge of f's domain), and at\n"
    "replay the block takes the tape's exact derivative. Where a solver\n"
    "inside f failed at the last x or at its probes and Newton found no\n"
    "slope there, the warning names that solver and what it said. Newton's\n"
    "steps stop shrinking at f's accuracy: such a solve also converges\n"
    "where a step is no shorter than half the one before it and within\n"
    "1.5e-8 of |x| (the iterate's own scale, never the start's) and the\n"
    "point it reached is a root by the test below; at replay the\n"
    "Newton block does the same. Where the steps stall above that level,\n"
    "the warning names the last step: pass an xtol above it.\n\n"
    "On floats (outside a recording, and in the solve that finds the point\n"
    "a recording records f's body at) Newton's slope is a difference of f\n"
    "over a step on the scale over which f changes at x, where f's change\n"
    "stands clear of its rounding. From |x| = 1e-5 to 1024 it is the\n"
    "central difference over 1e-8 where that step resolves the slope (as\n"
    "before, to the bit), at 0 too where the difference over 4e-8 reads the\n"
    "same slope; from |x| = 1024 on, over 2**-26 of x's binade; below |x| =\n"
    "1e-5, over 2**-26 of x's binade where the difference over 4 times that\n"
    "reads the same slope. Where f is exactly 0 at an iterate, it is a\n"
    "root where f beside it shows one: a sign change across it, |f|\n"
    "growing past it, f on the line of the step that led there, f not 0\n"
    "on both sides of the stretch where it is 0, or the edge of a band of\n"
    "0s that f falls to as a power (max(0, 1 - x)**p). A tail that\n"
    "underflowed or rounded to 0 (exp(-x) beyond 745, tanh(x) - 1 beyond\n"
    "19) shows none: the solve ends where f last told, warned ('f falls\n"
    "toward 0 along the way the steps went and never crosses it ...').\n"
    "Where the first step does not serve, the\n"
    "step is searched among its powers of 4: a probe outside f's domain (f\n"
    "answers NaN, an infinity or a complex number there, or raises an\n"
    "Exception, which is dropped and named in any warning the solve gives)\n"
    "narrows it, down to x's neighbours, and past the edge on one side the\n"
    "difference is one-sided from x; where f's change clears its rounding\n"
    "but the differences over s and 4 s differ (a sigmoid seen over more\n"
    "than its scale, log beside its edge) it narrows while the narrower\n"
    "reads the steeper slope; where f's change is within 64 ulps of its\n"
    "values it grows, and the least step whose change clears that and whose\n"
    "difference agrees with the one over 4 times it (within 1/8) is taken.\n"
    "Narrower steps read a slope only where f's change falls as they\n"
    "narrow, grows (a pole) or keeps its size on each side (a jump); a\n"
    "change that does none of these is f's scatter (noise, an inner\n"
    "solver's error), and the slope is read where f's change clears 16\n"
    "times it. The first difference is confirmed where the step that led\n"
    "to x took |f| up and at a point the search has been at before; beside\n"
    "a sign change dropped as a pole's or a jump's every difference is\n"
    "one-sided from x, away from it.\n"
    "A point where f is unusable (NaN, a complex answer, an infinite slope,\n"
    "a landing where f is flat to its rounding) is stepped back from: the\n"
    "step that led there is halved. Where x stands on a piece of f beside a\n"
    "jump (a tariff's breakpoint), Newton moves by the slope of that piece.\n"
    "Where no step resolves the slope, Newton moves by a chord (the least\n"
    "across which f changes sign, else the least whose step stays within\n"
    "its span), as a secant step moves, and the point it reaches is\n"
    "measured afresh: a chord is never evidence of a root. Once f has been\n"
    "seen to change sign, at an iterate or at any probe, that sign change\n"
    "is kept to the end (safeguarded Newton, as rtsafe): the slope is the\n"
    "one-sided difference from x toward the end of the other sign, inside\n"
    "it, and a step that leaves it or does not halve the step before last\n"
    "gives way to bisection, so a root once bracketed is found (a hinge or\n"
    "a kink from its flat part, a sigmoid from its tail, a root at an\n"
    "infinite slope, as cbrt's). Its continuity shows as it narrows: the\n"
    "larger |f| at its ends falls as a power of its width where f is\n"
    "continuous (at any power: the power 1/8 at least over spans of 16 to\n"
    "256 times the width, and where the fall is slower, as |x - 2|**0.12's\n"
    "or |x|**0.01's, at one power over its last 16 halvings, the nearer\n"
    "half as fast as the farther), keeps its size across a jump (beside\n"
    "one, |f| stops falling at the jump's own scale), grows at both ends\n"
    "across a pole and scatters across f's rounding. A point reads\n"
    "converged only where f itself shows a root within xtol: f is 0 at\n"
    "a point evaluated (the last iteration's\n"
    "too); a slope confirmed at a short step's point (the differences over\n"
    "the step and 4 times it agree; one across a jump, beside a pole or\n"
    "wider than the way to a multiple root does not) puts the root within\n"
    "xtol by the test below, and f where the point's own step predicts the\n"
    "root is at most 1/e of f there (a root's fall over a Newton step; a\n"
    "pole's stays above it); or the sign change closed within xtol (the\n"
    "user's, wherever x lies) shows that fall, at xtol and at xtol/16. A sign\n"
    "change that does not is bisected on to neighbouring doubles and judged\n"
    "on the scale of xtol and of f's slope beside it: a jump that stands\n"
    "clear of f's scatter and of its slope over xtol is dropped and the\n"
    "solve goes on from its end whose piece leads away from it (from a\n"
    "start on a jump between two roots one is found); where none does, or\n"
    "the steps lead back across it, the solve fails with 'f jumps across 0\n"
    "at x = ..., from a to b: a discontinuity, no root' (a step table,\n"
    "floor, sign, heaviside, x rounded to a grid, a fee at a threshold: a\n"
    "jump is reported, not solved; a value at the break between its sides,\n"
    "as sign(0) = 0, is no root). A pole's sign change is dropped as well,\n"
    "and the solve starts again from x0 ('f changes sign across a pole at x\n"
    "= ...' where it ends there; a warning that ends elsewhere names a pole\n"
    "or a jump dropped on the way). Where f keeps a value or changes sign\n"
    "again within 8 xtol of it, or the jump lies within f's scatter, the\n"
    "warning says that its rounding or noise over its slope is wider than\n"
    "xtol (never a discontinuity). Where the solve ends beside a jump that\n"
    "does not cross 0, 'f jumps at x = ..., from a to b, without crossing\n"
    "0' names it. A chord's step that fell under xtol where no sign change\n"
    "was seen fails with its own reason (f flat to its rounding, as in a\n"
    "saturated tail: start where f is not flat, nearer the root). maxiter\n"
    "bounds the work: an iteration calls f at most 200 times before a sign\n"
    "change is seen (the iterate, 96 pairs of probes and 7 more) and 12\n"
    "times after (76 more where a sign change closed within xtol is judged,\n"
    "32 where its narrowing is read for a pole), and a halving, a bisection\n"
    "or a restart counts as an iteration (a longer step guessed where\n"
    "Newton's steps read a pole's law is checked at its end, and where f\n"
    "there does not bear it out it is undone, counting for none; a guess\n"
    "can leap a pair of roots narrower than itself). A well-posed\n"
    "simple root is found at\n"
    "any scale a double holds, small as large: x - 1e9 from 0, x*x - 1e18\n"
    "from 2e9, x**3 - 8e-30 from 1e-3, sqrt(x) - 1e-5 from 2e-10, x*x -\n"
    "1e-50 from 3e-25, x - 1e300 from 0 (with xtol=1e-14 * abs(root)). An f\n"
    "that answers a complex number at an iterate itself (c ** 0.5 on a\n"
    "float c below 0, where a Newton step landed) is outside its real\n"
    "domain there, as at a NaN: the step that led there is halved back, and\n"
    "the solve goes on. Only where f answers a complex number at x0, or no\n"
    "shorter step leaves that, does the solve end, and the warning says f\n"
    "answered a complex number. An f that raises at an iterate raises from\n"
    "the call.\n\n"
    "A replay's Newton starts at x0, a constant of the tape (an idouble\n"
    "passed as x0 is read as its number and frozen, with only a\n"
    "passive_warnings() row): replayed at inputs orders of magnitude from\n"
    "the recording's, the start lies far from each lane's root and lanes\n"
    "may be flagged. Solve for an unknown scaled to the input instead, so\n"
    "that one start serves every scale: for x / (x + K) - y, solve\n"
    "u / (u + 1) - y for u = x / K from x0=1.0 and use u * K.\n\n"
    "A solver nested in f is judged at the root: where it fails there (a\n"
    "least_squares that reads singular, a root_scalar that runs out of\n"
    "iterations), this solve fails at the root, at record time as at every\n"
    "replay: it returns its root with one ConvergenceWarning naming the\n"
    "nested block and what it read, and at replay the lane is flagged\n"
    "('converged' 0.0, an errors() row for this block and one for the nested\n"
    "one). Nested solvers warn nothing themselves while this call records,\n"
    "and a nested failure at an iterate or probe that is not the root fails\n"
    "nothing. Called inside a recorded least_squares' fun (or another\n"
    "root_scalar's f), root_scalar warns nothing either: the enclosing call\n"
    "judges it at its own solution and warns once.\n\n"
    "A short step is no root by itself: f/f' is also small where f' blew\n"
    "up over the step (a pole, the edge of sqrt or cbrt at 0) or fell off\n"
    "(a start far below a root of log). So the point a step under xtol\n"
    "reaches is evaluated and judged, on every door alike: it is the root\n"
    "(returned, with the slope there as the derivative handed out) where\n"
    "f vanishes there by Newton's own model: f is 0, or its own step is\n"
    "under xtol (8 xtol after a step under xtol, where iterates at\n"
    "rounding cycle) and the slope held within a factor of 2 over the step (or\n"
    "|f| down to 1/e of itself or below with the point's own way to the\n"
    "root under xtol,\n"
    "closing in on a multiple root by a fraction q a step: t / (1 - q) for\n"
    "its step t; a run of steps of one size, down an exponential\n"
    "whose scale is near xtol, is no root). Where f or its\n"
    "slope is not finite there (the step left f's domain, or reached an\n"
    "edge where the slope is infinite) the step is halved; otherwise the\n"
    "iteration goes on from there. This costs one more evaluation: f at\n"
    "the point and at its slope's probes over its step and 4 times it (5\n"
    "calls or more) on floats, one forward and one reverse of the block's\n"
    "body at replay. On floats the slope of a step that falls within 1024\n"
    "xtol is confirmed the same way (two calls more).\n\n"
    "xtol is ABSOLUTE: a solve converges once a Newton step is smaller\n"
    "than xtol (or f is exactly 0, shown a root beside it) and the point\n"
    "it reached is judged a\n"
    "root. Near a root the step Newton takes is\n"
    "f's rounding over its slope, |f's rounding| / |f'| (plus up to half\n"
    "an ulp of the root), and the default 1e-15 fails where that is near\n"
    "1e-15 or above: the steps stay above xtol, many solves run out of\n"
    "iterations, and at replay their lanes are flagged. So at roots of\n"
    "magnitude 8 or more (an ulp is 1.8e-15 from 8 on), and at smaller\n"
    "roots where f is shallow against its terms (terms near 1 and a slope\n"
    "of 0.17: 2.2e-16 / 0.17 = 1.3e-15). Measured at the defaults over\n"
    "1,000 scenarios (no recording, and replays; scripts/measure_root_xtol.py\n"
    "in the source tree reruns it): x*x - a failed on none with roots from\n"
    "1.6 to 7.2, 61 from 8 to 12 and 412 from 80 to 120; the calibration\n"
    "0.05 + 2c/(0.3 + c) = y from x0 = 1 on 107 and 121 with roots from\n"
    "1.4 to 2 (slope 0.12 to 0.21); the Colebrook equation in 1/sqrt(f) on\n"
    "91 and 78 with roots from 8 to 11. Pass an xtol a few times above\n"
    "the step at rounding. The rule, in f's terms: xtol = 4 * eps *\n"
    "max(|x|, |f's largest term| / |f'|) at the root, or more (eps =\n"
    "2.2e-16). xtol=1e-14 * abs(x0), with x0 of the root's magnitude,\n"
    "assumes f's terms are of about |x f'| (up to some 10 times it): with\n"
    "it none of those solves failed, and every root of x*x - a came within\n"
    "1 ulp. Where f's terms are much larger than x f' it falls below the\n"
    "step at rounding: 1 - exp(-r*T) - q at small r (terms near 1, x f'\n"
    "near r) warned on 18 of 24 right roots with r from 1e-4 to 1e-2\n"
    "(scripts/measure_root_xtol_terms.py); written -vx.math.expm1(-r*T) - q\n"
    "(terms near r) it warned on none, nor did either form at the rule's\n"
    "xtol.\n\n"

    "At replay a lane whose solve fails holds no root: it holds the\n"
    "record-time root when the solve ran out of iterations (maxiter\n"
    "reached) or met a NaN (as when the lane's inputs hold one: it stops\n"
    "at the first NaN, as at record time, and its errors() row says a NaN\n"
    "appeared), and its last iterate when the derivative went flat\n"
    "(exactly 0), which may lie far from any root; where |f| had levelled\n"
    "off away from 0 over the last step, its row says f does not reach 0\n"
    "where the steps led (a target above a calibration plateau). A lane\n"
    "whose step fell under xtol at a pole of f fails too ('a pole of f'):\n"
    "where |f| and |f'| both more than doubled over the step that led\n"
    "there, f/f' is small because f' blew up, not because f is near 0\n"
    "(x / (x + K) - y stepped onto x = -K to rounding); where |f'| grew\n"
    "less than beside a pole (under the power 1.3 of |f|'s growth; beside\n"
    "a pole of order 1, 2 or 3 the power is 2, 1.5 or 4/3) the\n"
    "iterates left a root behind under an xtol far above the roots' scale\n"
    "('no root reached'). Such a lane holds\n"
    "the record-time root; with no recording the solve stops there and\n"
    "returns that x with its warning. A lane\n"
    "also fails as flat where it stops on a root (a residual of exactly\n"
    "0 included) whose derivative is 0, not finite or\n"
    "at or below 2**-1024 (a double root at x0, an f computed through\n"
    "math rather than vx.math, which does not depend on x, or a slope as\n"
    "small as 1e-310 * (x - a)'s): it holds that root, through which no\n"
    "derivative passes, and its adjoints (infinite, NaN or 0) are no\n"
    "derivatives. After a replay, Functions.block_states(ws)\n"
    "gives each Newton block's state per lane, keyed by block path\n"
    "('top/newton'): 'converged' (1.0 or 0.0), 'iterations', 'accuracy',\n"
    "'solution' and 'dy_dx_at_solution'; block_state(ws, block_id) gives\n"
    "one block's. Check 'converged' there, or |f(root)| against your\n"
    "tolerance after the solve.\n\n"
    "At replay, a lane whose solve fails (maxiter reached, a NaN, a pole\n"
    "or a flat derivative) is flagged: Workspace.is_any_error(lane) is True. The\n"
    "replay ends at that solve: when anything was recorded after it (even\n"
    "out = root * 1.0, or a second solve), nothing after it is replayed on\n"
    "any lane, so EVERY lane is flagged and its later values are stale, and\n"
    "reverse() over that forward computes no adjoints and flags every lane\n"
    "again. When the root itself is the output, only the failed lanes are\n"
    "flagged and the other lanes keep their values and adjoints.\n\n"
    "Further:\n"
    "  * unknown keyword arguments raise TypeError: a scipy-style\n"
    "    root_scalar(f, tol=...) is refused, not run with the xtol default.\n"
    "  * `f` must not itself record an external function: its body is\n"
    "    replayed per Newton iteration by the solver node, and a nested\n"
    "    Python-callback block inside that segment is not a supported\n"
    "    composition.\n"
    "  * a read in f's recording pass that turns a value of the recording\n"
    "    into a plain number (float(a), math.exp(a) of an input a) issues\n"
    "    a UserWarning naming it: the tape holds that number as a constant.";

std::string nestedFailureAtRecording() {
    char text[512];
    const int64_t block = VEXAPI_Internal_CBNestedFailureAtRecording(text, sizeof text);
    if (block < 0) return std::string();
    std::string all(text), name = "?", message = all;
    if (const size_t colon = all.find(": "); colon != std::string::npos) {
        name = all.substr(0, colon);
        message = all.substr(colon + 2);
    }
    // A least_squares lane in the function's own terms, as errors() reads it.
    if (const char* own = leastSquaresLaneText(message.c_str()); *own) message = own;
    return "block " + std::to_string(block) + " of this recording, '" + name + "', reads: " + message;
}

namespace {

const char kFirstIdoubleCallFailedNote[] =
    "root_scalar: the objective %R failed on its first call on an idouble: while recording, root_scalar calls it "
    "once on an idouble holding the root before the block opens, with nothing recording (vx.is_recording() is "
    "False there, and so is x.is_active()); nothing was recorded. An objective that chooses its arithmetic by "
    "vx.is_recording() or x.is_active() must take the vx.math path for an idouble: test isinstance(x, vx.idouble) "
    "instead.";

const char kRecordingPassFailedNote[] =
    "root_scalar: the objective %R failed while its body was being recorded, after it had answered on an idouble "
    "before the block opened; the Newton block it leaves cannot be taken back: every replay of this tape flags "
    "every lane at it (the errors() row 'newton'). Record the model again.";

const char kBlockFailedNote[] =
    "root_scalar: the warning was raised as an exception after the Newton block of the objective %R was recorded "
    "(the solve did not converge at the recording's inputs): the block "
    "stays in the recording and every replay there flags it. Record the model again once the solve converges at those "
    "inputs (a start nearer the root, an xtol scaled to it, a larger maxiter).";

const char kRaisedAfterBlockNote[] =
    "root_scalar: this error was raised after the Newton block of the objective %R was recorded: the block stays "
    "in the recording, and the call returned nothing. Record the model again.";

const char kFrozenReadsHead[] =
    "root_scalar: the objective read values of the recording as plain numbers while the block's body was "
    "recorded";
const char kFrozenReadsTail[] =
    ": what it computed from them entered the tape as constants, so every replay solves the recorded equation "
    "again and no derivative flows through them. Keep the idouble in the computation (vx.math.exp(x) rather "
    "than math.exp(x), no float(x) or np.asarray); Functions.passive_warnings() lists every read.";

const char kFrozenReadsRaisedNote[] =
    "root_scalar: the warning was raised as an exception after the objective %R had recorded the block's body; "
    "the Newton block it leaves cannot be taken back: every replay of this tape flags every lane at it (the "
    "errors() row 'newton'). Record the model again.";

// The Python objective as the solver sees it. After the first failed evaluation every further one
// answers NaN without calling f (the first exception stays pending).
struct PyRootObjective {
    PyObject* f;       // borrowed
    uint8_t* failed;
    bool frozenReadsRaised = false;  // the recording pass's warning of frozen reads became an exception
    bool holdsSolvers = false;       // f began a solver call (root_scalar, least_squares) on some call
    // What a solver f called said where it failed, at the last iterate or its derivative's probes
    // (empty: none failed there).
    std::string solverFailure{};
    // A probe the solve takes again with a smaller step where it fails: an exception f raises there
    // (an Exception, not an interrupt) is dropped and the probe answers NaN.
    bool probeMayFail = false;
    // f answered a complex number at an iterate (counted as NaN there).
    bool complexAnswer = false;
    // The relative rounding of f's answers on plain values: a double's epsilon, or that of the
    // narrowest NumPy float f answered in (float32's 2**-23, float16's 2**-10).
    double rounding = std::numeric_limits<double>::epsilon();
    // What f raised at the last probe whose exception was dropped ("ValueError: math domain error").
    std::string droppedRaise{};

    // At an iterate: a failure of f's solvers is then that iterate's (and its probes').
    void operator()(const NgReal& x, NgReal& out) {
        solverFailure.clear();
        droppedRaise.clear();
        NgReal copy(x);
        evaluate(copy, out);
    }
    void operator()(const idoubleNGG& x, NgReal& out) {
        NgReal copy(x.value);
        if (recordFlag) VEXAPI_AssignG(x.handle, &copy.value, 0);
        evaluate(copy, out);
    }

    // f once on an idouble of the value x, with the calling thread's recording paused, so that
    // nothing records: an f that raises on an idouble (a ufunc that takes floats only, a test of the
    // argument's type), or answers it with something that is no number, fails here, before the
    // block opens. False, with the failed byte set and the error pending, when f failed.
    bool answersOnIdouble(double x) {
        const bool recording = VEXAPI_Ctl_IsRecording() != 0;
        if (recording) VEXAPI_Ctl_PauseRecording();
        bool answered = false;
        {
            EngineArithmeticScope engine(recording);
            NgReal cell(x);
            PyObject* arg = newRealObject(&cell);
            PyObject* r = arg ? callWithOneArgument(f, arg) : nullptr;
            Py_XDECREF(arg);
            if (r) {
                Operand operand;
                double number = 0.0;
                answered = classifyOperand(r, operand) || (!PyErr_Occurred() && otherRealNumber(r, number));
                Py_DECREF(r);
                if (!answered && !PyErr_Occurred())
                    PyErr_SetString(PyExc_TypeError, "root_scalar: objective must return an idouble or a number");
            }
        }
        if (recording) VEXAPI_Ctl_ResumeRecording();
        if (!answered) *failed = 1;
        return answered;
    }

private:
    // The pending exception as "Type: message" (the exception stays pending).
    static std::string raisedText() {
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        std::string name = "an exception", said;
        if (PyObject* n = type ? PyObject_GetAttrString(type, "__name__") : nullptr) {
            pyStrToUtf8(n, name);
            Py_DECREF(n);
        }
        if (PyObject* text = value ? PyObject_Str(value) : nullptr) {
            pyStrToUtf8(text, said);
            Py_DECREF(text);
        }
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
        return said.empty() ? name : name + ": " + said.substr(0, 200);
    }
    void fail(NgReal& out) {
        *failed = 1;
        out.value = std::numeric_limits<double>::quiet_NaN();
    }
    void evaluate(NgReal& x, NgReal& out) {
        if (*failed) {
            out.value = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        PyObject* arg = NgReal_FromDoublePlain(&x);
        if (!arg) return fail(out);
        // On the recording pass (the calling thread records), a read of a value of the recording as a
        // plain number (a passive_warnings() row) issues a UserWarning naming it.
        const bool recording = VEXAPI_Ctl_IsRecording() != 0;
        const std::vector<PassiveWarning> before = recording ? livePassiveWarnings() : std::vector<PassiveWarning>();
        const uint64_t solverCalls = g_solverCalls, solverFailures = g_solverFailures;
        PyObject* r = callWithOneArgument(f, arg);
        if (g_solverCalls != solverCalls) holdsSolvers = true;
        if (g_solverFailures != solverFailures && solverFailure.empty()) solverFailure = g_lastSolverFailure;
        Py_DECREF(arg);
        if (!r && probeMayFail && PyErr_ExceptionMatches(PyExc_Exception)) {
            droppedRaise = raisedText();
            PyErr_Clear();
            out.value = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        if (!r) return fail(out);
        if (recording && !warnOfPassiveReadsSince(before, kFrozenReadsHead, kFrozenReadsTail)) {
            frozenReadsRaised = true;
            Py_DECREF(r);
            return fail(out);
        }
        Operand operand;
        if (!classifyOperand(r, operand)) {
            // A complex number (Python's or NumPy's; a negative base to a fractional power on floats): x
            // lies outside f's real domain, as where f answers NaN.
            if (!recording && !PyErr_Occurred() && isComplexNumber(r)) {
                Py_DECREF(r);
                if (!probeMayFail) complexAnswer = true;
                out.value = std::numeric_limits<double>::quiet_NaN();
                return;
            }
            // Any other real number (a NumPy scalar of any width, a 0-d array, a Fraction) as a float;
            // a narrower float's rounding is kept.
            double number = 0.0;
            if (!PyErr_Occurred() && otherRealNumber(r, number)) {
                rounding = std::fmax(rounding, numberRounding(r));
                Py_DECREF(r);
                out.value = number;
                return;
            }
            Py_DECREF(r);
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "root_scalar: objective must return an idouble or a number");
            return fail(out);
        }
        if (operand.kind == Operand::Address)
            vexaNG::bindCopy(out, *operand.cell);
        else
            out.value = operand.value;
        Py_DECREF(r);
    }
};

// Why a solve on plain numbers ended without converging, as the Newton block's lane would read it:
// holdsSolvers, f holds a solver (a solve that ran out says how far its steps got).
VexaNewtonVerdict plainVerdict(const vexaNG::NewtonOutcome& outcome, double x, double residual, bool holdsSolvers) {
    VexaNewtonVerdict verdict{};
    verdict.reason = outcome.stop == vexaNG::NewtonOutcome::NotANumber || std::isnan(x) || std::isnan(residual)
                         ? VEXA_NEWTON_NOT_A_NUMBER
                     : outcome.stop == vexaNG::NewtonOutcome::Pole && outcome.poleLike ? VEXA_NEWTON_POLE
                     : outcome.stop == vexaNG::NewtonOutcome::Pole                     ? VEXA_NEWTON_AWAY
                     : outcome.stop == vexaNG::NewtonOutcome::FlatDerivative ? VEXA_NEWTON_FLAT
                     : holdsSolvers                                          ? VEXA_NEWTON_STALLED
                                                                             : VEXA_NEWTON_MAX_ITER;
    verdict.last_step = outcome.lastStep;
    verdict.last_residual = std::fabs(residual);
    verdict.residual_at_solution = std::fabs(residual);
    return verdict;
}

// Why the solve on plain numbers stopped where f's slope was not resolved, in the user's words: what
// was met, and what to do.
std::string unresolvedReason(vexaNG::NewtonUnresolved why) {
    switch (why) {
        case vexaNG::NewtonUnresolved::Edge:
            return "f's slope at the last x is not resolved: x lies beside an edge of f's domain, where f "
                   "curves away within every difference step that stays inside it, and Newton's steps over "
                   "chords fell under xtol or left f as it was, which is no evidence of a root; start "
                   "farther inside f's domain, nearer the root";
        case vexaNG::NewtonUnresolved::Narrow:
            return "f's slope at the last x is not resolved: every narrower difference step reads a steeper "
                   "slope, down to x's neighbours (f turns on a scale finer than a double resolves there), and "
                   "Newton's steps over chords fell under xtol or left f as it was, which is no evidence of a "
                   "root; start nearer the root";
        default:
            return "f's slope at the last x is not resolved: f is flat to its rounding there (as in a saturated "
                   "tail), only a chord to where f changes, far from x, measures a slope, and Newton's steps over "
                   "such chords fell under xtol or left f as it was, which is no evidence of a root; start where "
                   "f is not flat, nearer the root";
    }
}

// Why the solve on plain numbers stopped where the slope it read is flat, saying what was read.
// raised: f raised at a probe of the slope there (the probes read are those that answered).
std::string flatReason(const vexaNG::NewtonOutcome& outcome, bool raised) {
    if (outcome.flatLevel)
        return raised ? "the derivative is flat (f at the last x and at the probes of its slope that answered is "
                        "one value: f is flat there, or flat to its rounding)"
                      : "the derivative is flat (f at the last x and at its slope's probes beside it is one value: f "
                        "is flat there, or flat to its rounding)";
    if (outcome.flatSlope == 0.0)
        return "the derivative is flat (f's differences at the last x read a slope of 0: f turns there, or is flat "
               "to its rounding)";
    if (std::isinf(outcome.flatSlope)) return "the derivative is flat (f's slope at the last x reads infinite)";
    char reason[160];
    std::snprintf(reason, sizeof reason, "the derivative is flat (f's slope at the last x reads %.3g, below 2**-1024)",
                  outcome.flatSlope);
    return reason;
}

// A double as Python prints it.
std::string doubleText(double v) {
    char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) {
        PyErr_Clear();
        return std::to_string(v);
    }
    std::string out(text);
    PyMem_Free(text);
    return out;
}

// Why the solve on plain numbers ended on a sign change of f that is no root (newtonJudgeSignChange): f
// jumps across 0 there, or passes a pole. x: the end of the sign change the solve hands out.
std::string signChangeReason(const vexaNG::NewtonOutcome& outcome, double x) {
    const std::string at = doubleText(x), from = doubleText(outcome.jumpFrom), to = doubleText(outcome.jumpTo);
    if (outcome.stop == vexaNG::NewtonOutcome::RoundingSignChange)
        return "f's sign change at x = " + at + " (from " + from + " to " + to +
               ") is not a root's: within 8 xtol of it f keeps a value or changes sign again (f's rounding or "
               "noise over its slope is wider than xtol, or roots lie closer together than xtol), so no x is "
               "known to lie within xtol of a root; pass an xtol above f's rounding or noise over its slope";
    if (outcome.stop == vexaNG::NewtonOutcome::JumpKeepsSign)
        return "f jumps at x = " + at + ", from " + from + " to " + to +
               ", without crossing 0: a discontinuity, where f has no slope for Newton to follow; start on a "
               "piece of f whose slope leads to a root, nearer it";
    if (outcome.stop == vexaNG::NewtonOutcome::PoleSignChange)
        return "f changes sign across a pole at x = " + at + ", from " + from + " to " + to +
               ": |f| grows toward it, no root";
    return "f jumps across 0 at x = " + at + ", from " + from + " to " + to + ": a discontinuity, no root";
}

// Why a solve ended without converging (the block's forward at the recording's inputs, or the solve
// on plain numbers), in the warning's words: the reason a replay's errors() row gives.
// solverFailure: what a solver f holds said where it failed at the last x or its derivative's probes.
std::string notConvergedReason(const VexaNewtonVerdict& verdict, int maxiter, const std::string& solverFailure) {
    char reason[1024];
    switch (verdict.reason) {
        case VEXA_NEWTON_NOT_A_NUMBER: return "a NaN appeared";
        case VEXA_NEWTON_NESTED: return "a block nested in f failed at the root";
        case VEXA_NEWTON_POLE:
            std::snprintf(reason, sizeof reason,
                          "a pole of f, not a root: the Newton step fell under xtol where |f| (%.3g) and |f'| had "
                          "both more than doubled over the step before, so f/f' was small because f' blew up",
                          verdict.last_residual);
            return reason;
        case VEXA_NEWTON_AWAY:
            std::snprintf(reason, sizeof reason,
                          "no root reached: the Newton step fell under xtol where |f| (%.3g) and |f'| had both more "
                          "than doubled over the step before, as the iterates moved away from a root (|f'| grew by "
                          "less than the power 1.3 of |f|'s growth, where beside a pole of order 1, 2 or 3 it grows "
                          "by the power 2, 1.5 or 4/3); a step under an xtol far above the roots' scale is no "
                          "evidence of one",
                          verdict.last_residual);
            return reason;
        case VEXA_NEWTON_FLAT:
            if (!solverFailure.empty()) {
                std::snprintf(reason, sizeof reason,
                              "a solver inside f failed at the last x or at its derivative's probes, so f has no "
                              "derivative there to follow: %.700s",
                              solverFailure.c_str());
                return reason;
            }
            return "the derivative is flat (0, infinite or below 2**-1024)";
        case VEXA_NEWTON_LEVELLED:
            std::snprintf(reason, sizeof reason,
                          "the derivative is flat where |f| had levelled off at %.3g, away from 0: f does not reach 0 "
                          "where the steps led",
                          verdict.last_residual);
            return reason;
        case VEXA_NEWTON_FLAT_ROOT:
            return "the derivative at the last x is 0, not finite or below 2**-1024: no derivative passes through it";
        case VEXA_NEWTON_TAIL:
            // (no step taken, last_step infinite: f was 0 at x0 itself)
            if (std::isinf(verdict.last_step))
                return "f is exactly 0 at x0 though its slope there is not, and stays 0 on one side of it as far as "
                       "the doubles reach, where f's last values before its 0s hold rather than fall to 0: a tail "
                       "that underflowed or rounded to 0, which is no root; check that f has a root, and start "
                       "where f is not 0, on the root's side";
            return "f is exactly 0 at the last x though its slope there is not, and stays 0 the way the steps went as "
                   "far as the doubles reach: a tail that underflowed or rounded to 0, which is no root; check that f "
                   "has a root, and start on its side, nearer it";
        case VEXA_NEWTON_HELD:
            std::snprintf(reason, sizeof reason,
                          "f holds its value, |f| = %.3g, bit for bit from the last x as far as the doubles reach "
                          "on one side, where its slope puts a root within xtol: f's values show no root there (a "
                          "target below f's rounding); write f so that its value keeps the digits the target needs "
                          "there",
                          verdict.last_residual);
            return reason;
        case VEXA_NEWTON_STALLED:
            std::snprintf(reason, sizeof reason,
                          "maxiter=%d reached; f holds a solver, whose result is only as accurate as its own "
                          "tolerances, and the last Newton step was %.3g, above xtol and 1.5e-8 |x|: pass an xtol "
                          "above that step, or tighten the inner solver's tolerances",
                          maxiter, verdict.last_step);
            return reason;
        default:
            std::snprintf(reason, sizeof reason, "maxiter=%d reached", maxiter);
            return reason;
    }
}

// What the x a solve that ended without converging hands out is: its last iterate, a root through
// which no derivative passes (flat at it), or the fallback the Newton block takes where its own solve
// fails (where the solve on floats ended).
enum class NotConvergedAt { LastX, FlatRoot, Fallback };

// One ConvergenceWarning for a solve that ended without converging (reason: why), naming the x the
// solve hands out (the call's result, unless the warning is raised as an exception) and |f| there.
// False when the warning became an exception.
// quiet: the call is nested in a solver call that records, which warns for it; the failure is only
// noted (what an enclosing root's warning names).
bool warnNotConverged(const std::string& reason, int iterations, double x, double residual, double xtol,
                      bool quiet = false, NotConvergedAt at = NotConvergedAt::LastX) {
    ++g_solverFailures;
    g_lastSolverFailure = "root_scalar did not converge (" + reason + ")";
    if (quiet) return true;
    PyObject* xObj = PyFloat_FromDouble(x);
    PyObject* fObj = PyFloat_FromDouble(std::fabs(residual));
    PyObject* tolObj = PyFloat_FromDouble(xtol);
    const char* plural = iterations == 1 ? "" : "s";
    int status = -1;
    if (xObj && fObj && tolObj && at == NotConvergedAt::FlatRoot)
        status = PyErr_WarnFormat(g_convergenceWarning, 1,
                                  "root_scalar did not converge (%s): after %d iteration%s the last x is %R, "
                                  "where |f(x)| = %R; that x is the solve's result, but no derivative passes "
                                  "through it (xtol=%R)",
                                  reason.c_str(), iterations, plural, xObj, fObj, tolObj);
    else if (xObj && fObj && tolObj && at == NotConvergedAt::Fallback)
        status = PyErr_WarnFormat(g_convergenceWarning, 1,
                                  "root_scalar did not converge (%s): after %d iteration%s the x the Newton block "
                                  "holds is its fallback %R (where the solve on floats ended, not the block's last "
                                  "iterate), where |f(x)| = %R; that x is the solve's result, but the block's own "
                                  "solve did not converge to it (xtol=%R)",
                                  reason.c_str(), iterations, plural, xObj, fObj, tolObj);
    else if (xObj && fObj && tolObj)
        status = PyErr_WarnFormat(g_convergenceWarning, 1,
                                  "root_scalar did not converge (%s): after %d iteration%s the last x is %R, "
                                  "where |f(x)| = %R; that x is the solve's result, but it is not a root within "
                                  "xtol=%R",
                                  reason.c_str(), iterations, plural, xObj, fObj, tolObj);
    Py_XDECREF(xObj);
    Py_XDECREF(fObj);
    Py_XDECREF(tolObj);
    return status == 0;
}

// One ConvergenceWarning for a root at which a block nested in f failed (nested: that block and what
// it read). False when the warning became an exception.
bool warnNestedFailed(const std::string& nested, double x) {
    PyObject* xObj = PyFloat_FromDouble(x);
    int status = -1;
    if (xObj)
        status = PyErr_WarnFormat(g_convergenceWarning, 1,
                                  "root_scalar did not converge (a block nested in f failed at the root x = %R: "
                                  "%s): f there is not the model's, so that x, the solve's result, is no root, and "
                                  "every replay at the recording's inputs flags it",
                                  xObj, nested.c_str());
    Py_XDECREF(xObj);
    return status == 0;
}

// Why the solve on floats ended without converging at x (f there: residual), in the warning's words: the
// verdict's reason, or the text of the stop the loop on floats names (a complex answer, probes that all left f's
// domain, an unresolved or infinite slope, a sign change judged no root's), with the sign changes it dropped on its
// way, what f raised at a probe of its slope (droppedRaise) and, where f answers in a narrower float, the xtol
// its rounding allows. solverFailure: what a solver inside f said where it failed there.
std::string plainNotConvergedReason(const vexaNG::NewtonOutcome& outcome, const PyRootObjective& objective, double x,
                                    double residual, int maxiter, const std::string& solverFailure,
                                    const std::string& droppedRaise) {
    std::string reason =
        notConvergedReason(plainVerdict(outcome, x, residual, objective.holdsSolvers), maxiter, solverFailure);
    if (objective.complexAnswer && outcome.stop == vexaNG::NewtonOutcome::NotANumber)
        reason += ": f answered a complex number, outside its real domain";
    else if (outcome.probesOutside && (outcome.stop == vexaNG::NewtonOutcome::NotANumber ||
                                       outcome.stop == vexaNG::NewtonOutcome::FlatDerivative))
        reason = "every probe of f's slope at the last x left f's domain, however near or far from x: f "
                 "answered NaN, an infinity or a complex number there" +
                 (droppedRaise.empty() ? std::string()
                                            : ", or raised (the last: " + droppedRaise + ")") +
                 ", so Newton has no slope to follow";
    else if (outcome.stop == vexaNG::NewtonOutcome::FlatDerivative && solverFailure.empty())
        reason = flatReason(outcome, !droppedRaise.empty());
    else if (outcome.stop == vexaNG::NewtonOutcome::Unresolved)
        reason = unresolvedReason(outcome.unresolvedWhy);
    else if (outcome.stop == vexaNG::NewtonOutcome::Jump ||
             outcome.stop == vexaNG::NewtonOutcome::JumpKeepsSign ||
             outcome.stop == vexaNG::NewtonOutcome::PoleSignChange ||
             outcome.stop == vexaNG::NewtonOutcome::RoundingSignChange)
        reason = signChangeReason(outcome, x);
    else if (outcome.stop == vexaNG::NewtonOutcome::InfiniteSlope)
        reason = "f's slope at the last x is infinite: its differences grow without bound as the step "
                 "narrows, down to x's neighbours (an edge of f's domain where the slope is infinite, as "
                 "sqrt's at 0), so Newton cannot step from there; start inside f's domain, away from "
                 "that edge and nearer the root";
    if (outcome.levelled && outcome.stop == vexaNG::NewtonOutcome::OutOfIterations) {
        char text[240];
        std::snprintf(text, sizeof text,
                      ": |f| had levelled off at %.3g, away from 0: f held that value at the last three iterates, "
                      "each step aimed at 0, so f does not reach 0 where the steps led; check that f's target lies "
                      "within its range",
                      std::fabs(residual));
        reason += text;
    }
    if (outcome.keptHeld && outcome.stop == vexaNG::NewtonOutcome::OutOfIterations)
        reason += "; the sign change it kept, between x = " + doubleText(outcome.heldLo) + " (f = " +
                  doubleText(outcome.heldFlo) + ") and x = " + doubleText(outcome.heldHi) + " (f = " +
                  doubleText(outcome.heldFhi) +
                  "), kept those values of f at its ends over its last 16 narrowings, which no root's fall does: "
                  "f jumps there, or levels off short of 0 on one side of it; check that f's target lies within its "
                  "range";
    // A sign change the solve dropped on its way, where it ended elsewhere: never read as none seen.
    if (outcome.droppedPole)
        reason += "; on its way f changed sign across a pole at x = " + doubleText(outcome.poleLo) +
                  ", from " + doubleText(outcome.poleFlo) + " to " + doubleText(outcome.poleFhi) +
                  ", which is no root";
    if (outcome.droppedJump)
        reason += "; on its way f jumped across 0 at x = " + doubleText(outcome.jumpLo) + ", from " +
                  doubleText(outcome.jumpFlo) + " to " + doubleText(outcome.jumpFhi) +
                  ", which is no root, and the solve went on past it";
    // A tail f falls to 0 along, where a step found f exactly 0 with no sign change beyond.
    if (outcome.tailZero) {
        const std::string held = doubleText(outcome.tailHeld);
        const std::string advice = outcome.tailAtStart
                                       ? "; check that f has a root, and start where f is not 0, on the root's side"
                                       : "; check that f has a root, and start on its side, nearer it";
        std::string tail;
        if (!outcome.tailLastUnits)
            tail = "f holds " + held + " up to x = " + doubleText(outcome.tailAt) +
                   " and is exactly 0 from there on, as far as the doubles reach: a step of f onto 0, not a fall "
                   "to it, which shows no root" + advice;
        else if (outcome.tailAtStart)
            tail = "f is exactly 0 at x0 = " + doubleText(outcome.tailStart) + " and from x = " +
                   doubleText(outcome.tailAt) +
                   " on, away from where f is not 0, as far as the doubles reach, and f's last values before it "
                   "hold at " + held + " rather than fall to 0 (a tail that underflowed or rounded to 0), which "
                   "shows no root" + advice;
        else
            tail = "f falls toward 0 along the way the steps went and never crosses it: it is exactly 0 at x = " +
                   doubleText(outcome.tailAt) + " and beyond (a tail that underflowed or rounded to 0), which is no "
                   "root" + advice;
        reason = outcome.stop == vexaNG::NewtonOutcome::Tail ? tail : reason + "; " + tail;
    }
    // What f raised at a probe of the slope at the last x, where the text does not name it yet.
    if (!droppedRaise.empty() && reason.find(droppedRaise) == std::string::npos)
        reason += "; f raised at a probe of its slope there (the last: " + droppedRaise + ")";
    // f answers in a narrower float than a double: an xtol under its rounding over the slope is
    // one Newton's steps never fall under.
    if (objective.rounding > std::numeric_limits<double>::epsilon() &&
        (outcome.stop == vexaNG::NewtonOutcome::OutOfIterations ||
         outcome.stop == vexaNG::NewtonOutcome::Jump ||
         outcome.stop == vexaNG::NewtonOutcome::RoundingSignChange)) {
        char text[320];
        std::snprintf(text, sizeof text,
                      "; f answers in a float narrower than a double, whose rounding (%.3g of its values) "
                      "over f's slope keeps Newton's steps above an xtol that small: pass an xtol of %.3g "
                      "* max(|x|, |f's largest term| / |f'|) or more",
                      objective.rounding, 4.0 * objective.rounding);
        reason += text;
    }
    return reason;
}

// The iterates the Newton block's forward evaluated: up to the one it stopped at, or all of them.
int blockIterations(const VexaNewtonVerdict& verdict, int maxiter) {
    return verdict.reason == VEXA_NEWTON_MAX_ITER || verdict.reason == VEXA_NEWTON_STALLED ? maxiter
                                                                                            : verdict.iteration + 1;
}

// What the x the block hands out is: a lane that ran out, met a NaN or stopped at a pole holds the fallback (the
// solve on floats' x); the others their last iterate, at which no derivative passes where f is 0 there and flat.
NotConvergedAt blockHandsOut(const VexaNewtonVerdict& verdict) {
    const bool fallsBack = verdict.reason == VEXA_NEWTON_MAX_ITER || verdict.reason == VEXA_NEWTON_STALLED ||
                           verdict.reason == VEXA_NEWTON_NOT_A_NUMBER || verdict.reason == VEXA_NEWTON_POLE ||
                           verdict.reason == VEXA_NEWTON_AWAY;
    if (fallsBack) return NotConvergedAt::Fallback;
    return verdict.reason == VEXA_NEWTON_FLAT_ROOT && verdict.residual_at_solution == 0.0 ? NotConvergedAt::FlatRoot
                                                                                         : NotConvergedAt::LastX;
}

// Why the block's forward at the recording's inputs ended without converging, in the warning's words. Where the
// body reads no number at the recording's point (recordedAt) where the recording pass read one (recordedF), the
// text says so: a value that no address holds any more and that the forward at record time does not compute again
// (one made inside an earlier solver's body, then let go). A replay computes it again, so its root may be another.
std::string blockNotConvergedReason(const VexaNewtonVerdict& verdict, int maxiter, const std::string& solverFailure,
                                    double recordedAt, double recordedF, double bodyAtRoot) {
    std::string reason = notConvergedReason(verdict, maxiter, solverFailure);
    if (std::isfinite(recordedF) && !std::isfinite(bodyAtRoot))
        reason += "; the block's body, replayed at the recording's point x = " + doubleText(recordedAt) +
                  ", gives f = " + doubleText(bodyAtRoot) + " where the recording computed " + doubleText(recordedF) +
                  ": f reads a value that no address holds any more (such as one made inside an earlier solver's "
                  "body, then let go), and a replay, which computes it again, may find another root: hold "
                  "that value until the recording stops";
    return reason;
}

// root_scalar's arguments, checked: false (with the error set) where the call's are not a callable f, a real x0
// and xtol (finite, at least 0), the method 'newton' and a maxiter of 1 or more.
bool rootScalarArguments(PyObject* args, PyObject* kwargs, PyObject*& f, double& x0, double& xtol, int& maxiter) {
    static const char* keywords[] = {"f", "x0", "method", "xtol", "maxiter", nullptr};
    const char* method = "newton";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O&sO&i:root_scalar", const_cast<char**>(keywords), &f,
                                     realArgument, &x0, &method, realArgument, &xtol, &maxiter))
        return false;
    if (!PyCallable_Check(f)) {
        PyErr_SetString(PyExc_TypeError, "root_scalar: f must be callable");
        return false;
    }
    if (std::strlen(method) != 6 || std::memcmp(method, "newton", 6) != 0) {
        PyErr_SetString(PyExc_ValueError, "method must be 'newton'");
        return false;
    }
    if (maxiter < 1) {
        PyErr_Format(PyExc_ValueError, "root_scalar: maxiter must be at least 1, not %d", maxiter);
        return false;
    }
    if (!(xtol >= 0.0) || !std::isfinite(xtol)) {
        PyObject* value = PyFloat_FromDouble(xtol);
        if (value) {
            PyErr_Format(PyExc_ValueError, "root_scalar: xtol must be a finite number >= 0, not %R", value);
            Py_DECREF(value);
        }
        return false;
    }
    return true;
}

}  // namespace

PyObject* rootScalar(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* f = nullptr;
    double x0 = 0.0, xtol = 1e-15;
    int maxiter = 100;
    if (!rootScalarArguments(args, kwargs, f, x0, xtol, maxiter)) return nullptr;
    uint8_t failed = 0;
    PyRootObjective objective{f, &failed};
    ++g_solverCalls;
    // Nested in a solver call that records: that call's verdict holds this solve's, and it warns.
    const SolverCallScope scope;
    const bool quiet = scope.quiet();
    const bool recording = VEXAPI_Ctl_IsRecording() != 0;
    // Once the Newton block is recorded it stays: a call that raises after that says so in a note.
    bool blockRecorded = false;
    auto resultAfterBlock = [&](NgReal& result) -> PyObject* {
        PyObject* out = NgReal_FromDouble(&result);
        if (!out) notePendingError(kRaisedAfterBlockNote, f);
        return out;
    };
    // f at x on a plain number (with the recording paused while it records, as in the solve): |f| where
    // a warning names x. False when f failed there.
    auto valueAt = [&](double x, double& value) {
        const bool paused = VEXAPI_Ctl_IsRecording() != 0;
        if (paused) VEXAPI_Ctl_PauseRecording();
        NgReal at(x);
        NgReal cell(kResultCell);
        {
            EngineArithmeticScope engine(recording);
            objective(at, cell);
        }
        if (paused) VEXAPI_Ctl_ResumeRecording();
        value = cell.value;
        return !failed && !PyErr_Occurred();
    };
    try {
        // The solve on plain numbers comes before anything is recorded: a call in which f raised
        // leaves the tape as it was. With no recording it decides, and warns; while recording it
        // finds the point the block's body is recorded at, and the block's own forward at the
        // recording's inputs (the first replay) decides: the root, the verdict and the warning are
        // that forward's, as every replay there reads them.
        NgReal guess(x0);
        NgReal root(0.0);
        vexaNG::NewtonOutcome outcome;
        vexaNG::newtonSolvePlain(root, objective, guess, xtol, maxiter, &outcome);
        if (failed || PyErr_Occurred()) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "root_scalar: objective evaluation failed");
            return nullptr;
        }
        // What a solver inside f said where the solve ended (the calls that follow clear it).
        const std::string plainSolverFailure = objective.solverFailure;
        // What f raised at the last iterate's probes, where they all left f's domain.
        const std::string plainDroppedRaise = objective.droppedRaise;
        // The plain solve's warning, naming x (the root the call returns) and |f| there: the plain
        // solve's value where x is the last point it evaluated, else f there (only where no block was
        // recorded: the recording pass's value is known at its root). False when f failed.
        auto warnPlain = [&](double x, bool quietly) {
            double residual = outcome.residual;
            bool called = false;
            if (!quietly && !(outcome.residualKnown && std::memcmp(&x, &root.value, sizeof x) == 0)) {
                called = true;
                if (!valueAt(x, residual)) return false;
            }
            const std::string reason =
                plainNotConvergedReason(outcome, objective, x, residual, maxiter,
                                        called ? objective.solverFailure : plainSolverFailure, plainDroppedRaise);
            // A solve that ran out took maxiter steps; the evaluation after the last judged where it led.
            return warnNotConverged(reason, std::min(outcome.iterations, maxiter), x, residual, xtol, quietly);
        };
        const bool recordsBlock = recording && VEXAPI_Ctl_IsRecording();
        if (!recordsBlock) {
            if (!outcome.converged() && !warnPlain(root.value, quiet)) return nullptr;
            return PyFloat_FromDouble(root.value);
        }
        if (!objective.answersOnIdouble(root.value)) {
            notePendingError(kFirstIdoubleCallFailedNote, f);
            return nullptr;
        }
        NgReal result(0.0);
        NewtonState block{};
        VexaNewtonVerdict verdict{};
        vexaNG::NewtonOutcome recordPass;
        double bodyAtRoot = std::numeric_limits<double>::quiet_NaN();
        vexaNG::newtonRecordBlock(result, objective, guess, root.value, xtol, maxiter, &recordPass, &block, &verdict,
                                  &bodyAtRoot);
        blockRecorded = true;
        if (failed || PyErr_Occurred()) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "root_scalar: objective evaluation failed");
            // f answered on an idouble before the block opened and failed on the recording pass
            // itself (an interrupt that arrived then, an f that answers differently from call to
            // call): the half-recorded block cannot be taken back.
            notePendingError(objective.frozenReadsRaised ? kFrozenReadsRaisedNote : kRecordingPassFailedNote, f);
            return nullptr;
        }
        if (block.lanes != 1) {
            // No forward of the block could be run: the solve on plain values decides, and its root
            // is the one returned, with |f| there as the recording pass computed it.
            if (!outcome.converged()) {
                outcome.residual = recordPass.residual;
                outcome.residualKnown = true;  // no call of f once the block is recorded
                if (!warnPlain(result.value, quiet)) {
                    notePendingError(kBlockFailedNote, f);
                    return nullptr;
                }
            }
            return resultAfterBlock(result);
        }
        if (verdict.reason == VEXA_NEWTON_CONVERGED) return resultAfterBlock(result);
        // The block's forward failed: the verdict every replay at these inputs reads, once, naming
        // the root it hands out (the call's result). A block nested in f that failed at the root
        // fails it, and the warning names that block. The block stays in the recording, as a replay
        // reads it, also where the warning becomes an exception.
        if (verdict.reason == VEXA_NEWTON_NESTED) {
            if (const std::string nested = nestedFailureAtRecording(); !nested.empty()) {
                if (quiet) {
                    warnNotConverged("a block nested in f failed at the root: " + nested, 0, result.value, 0.0, xtol,
                                     true);
                } else if (!warnNestedFailed(nested, result.value)) {
                    notePendingError(kBlockFailedNote, f);
                    return nullptr;
                }
                return resultAfterBlock(result);
            }
        }
        // |f| at the root the block hands out, as its forward computed it: f is not called again once its
        // block is recorded. What a solver inside f said where the solve on floats ended, where that is
        // the x the block hands out.
        const double residual = verdict.residual_at_solution;
        const std::string solverFailure =
            std::memcmp(&result.value, &root.value, sizeof root.value) == 0 ? plainSolverFailure : std::string();
        const std::string reason =
            blockNotConvergedReason(verdict, maxiter, solverFailure, root.value, recordPass.residual, bodyAtRoot);
        if (!warnNotConverged(reason, blockIterations(verdict, maxiter), result.value, residual, xtol, quiet,
                              blockHandsOut(verdict))) {
            notePendingError(kBlockFailedNote, f);
            return nullptr;
        }
        return resultAfterBlock(result);
    } catch (const std::bad_alloc&) {
        if (!PyErr_Occurred()) raiseSolveMemoryError("root_scalar");
        if (blockRecorded) notePendingError(kRaisedAfterBlockNote, f);
        return nullptr;
    } catch (const std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
        if (blockRecorded) notePendingError(kRaisedAfterBlockNote, f);
        return nullptr;
    }
}

}  // namespace vexa_py
