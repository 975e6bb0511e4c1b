// Python callables and solvers recorded as compute blocks: external_function (a client block whose
// forward calls a Python callable and whose reverse multiplies by its Jacobian), root_scalar (a
// Newton block) and least_squares (a Levenberg-Marquardt block); the helpers they share.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "core/objects.h"
#include "core/py_api.h"

namespace vexa_py {

// The solver calls (root_scalar, least_squares) begun on this thread: an objective that begins one
// holds a solver, whose result is only as accurate as its own tolerances.
inline thread_local uint64_t g_solverCalls = 0;

// The solver calls on this thread that returned without converging (a least_squares dict reading
// success False, a root_scalar that warned), and what the last one said: an objective that holds a
// solver names its failure where Newton finds no derivative.
inline thread_local uint64_t g_solverFailures = 0;
inline thread_local std::string g_lastSolverFailure;
// The solver calls (root_scalar, least_squares) running on this thread, and whether the outermost of
// them records its block. A solver called inside another's function while the outermost one records
// gives no warning of its own: the outermost block's verdict, taken at the point it hands out, holds
// the failures of the blocks nested in it there (a failure at a trial point of its solve is none), and
// it warns once.
inline thread_local int g_solverDepth = 0;
inline thread_local bool g_outermostSolverRecords = false;
// The solver calls running on this thread that began with a recording open on it (paused or not, as
// in passive()): while one runs, that recording is the thread's one, stop_recording refuses to stop
// it under the solver, and a refused start_recording says so (see solverHoldsRecording()).
inline thread_local int g_solverCallsInRecording = 0;

// The scope of one solver call: quiet() is true for a call nested in a solver call that records.
class SolverCallScope {
public:
    SolverCallScope()
        : quiet_(g_solverDepth > 0 && g_outermostSolverRecords), inRecording_(VEXAPI_Ctl_IsRecordingOpen() != 0) {
        if (g_solverDepth++ == 0) g_outermostSolverRecords = VEXAPI_Ctl_IsRecording() != 0;
        if (inRecording_) ++g_solverCallsInRecording;
    }
    ~SolverCallScope() {
        if (inRecording_) --g_solverCallsInRecording;
        if (--g_solverDepth == 0) g_outermostSolverRecords = false;
    }
    SolverCallScope(const SolverCallScope&) = delete;
    SolverCallScope& operator=(const SolverCallScope&) = delete;
    bool quiet() const { return quiet_; }

private:
    bool quiet_;
    bool inRecording_;
};

// Whether a solver call running on this thread runs in the recording open on it: its function is
// executing (on floats in the solve, or on idoubles while the block's body is recorded), and the
// recording must outlive the call. A stop there would leave the solver without the recording it
// records its block in, or a block that never closes in the tape.
inline bool solverHoldsRecording() { return g_solverCallsInRecording > 0; }

// Why a least_squares lane failed, in the function's own terms, from the engine's text of that lane's
// failure; "" for any other text.
const char* leastSquaresLaneText(const char* engineText);

// The first failure of a block nested in the solver block whose record-time forward ran last on this
// thread, at the point that forward handed out: "block N of this recording, 'name', reads: text", or empty.
std::string nestedFailureAtRecording();

// The module functions external_function and root_scalar, and least_squares (added on its own).
PyMethodDef* blockFunctionTable();
PyMethodDef* leastSquaresFunctionTable();
// Test builds only: _test_block_errors(workspace), the errors latched by the workspace's last drive.
PyMethodDef* blockTestHookFunctions();

// Cells that never move while they are bound (a deque grows without relocating its elements).
using RealCells = std::deque<NgReal>;

// Appends a number as a cell: an idouble (or an active iint's conversion) joins its variable, a
// float or int-flagged object gives its value. False, with no Python error pending, for anything
// else (ibool, str, an int beyond the double range ...).
bool appendNumericCell(PyObject* o, RealCells& out);

// A real number that is no module value and no float or int (a NumPy real scalar of any width, a 0-d
// array, a Fraction: anything else with a float conversion that is no str or bytes) as a double; a
// np.longdouble is rounded to the nearest double. False with no Python error pending for anything else;
// false with TypeError pending for a complex number (never read as its real part), and with the error
// pending when the conversion itself raised.
bool otherRealNumber(PyObject* o, double& out);

// A PyArg "O&" converter of a real number into a double (as the "d" format reads it, a complex
// number refused rather than read as its real part).
inline int realArgument(PyObject* o, void* out) { return pyRealAsDouble(o, *static_cast<double*>(out)) ? 1 : 0; }

// The relative rounding of the precision a number is computed in: its NumPy dtype's machine epsilon
// for a float narrower than a double (float32's 2**-23, float16's 2**-10), a double's otherwise.
double numberRounding(PyObject* o);

// The engine's error code for a client block driven on a loaded tape before its table is installed
// again: an external function of a saved tape, whose callables did not travel with it.
inline constexpr int32_t kClientNotInstalled = -7;

// What a replay reports for an external function of a loaded tape, whose callables did not travel
// with the saved tape (name: the block's name).
std::string loadedExternalFunctionText(const char* name);

// Adds a note to the pending exception (its __notes__, shown under its traceback); the exception
// stays pending. The text is formatted as PyUnicode_FromFormat does; a note that cannot be made is
// dropped.
void notePendingError(const char* format, ...);

// MemoryError for an allocation that failed in a solver's call (who: "least_squares", "root_scalar"),
// with the engine's error when it reported one (read and cleared; a recording it failed says so);
// returns null.
PyObject* raiseSolveMemoryError(const char* who);

// callable(arg): a new reference, or null with the error pending.
inline PyObject* callWithOneArgument(PyObject* callable, PyObject* arg) {
    return PyObject_CallFunctionObjArgs(callable, arg, nullptr);
}

}  // namespace vexa_py
