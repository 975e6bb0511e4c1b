// least_squares: the subset of scipy's least_squares(method='lm') the engine answers, with scipy's
// result fields in a dict. While recording, the solve is recorded as one Levenberg-Marquardt block
// (the residual body recorded once on the solution); replays re-minimise per lane and carry
// adjoints through the solution. The residual function is never called during a replay.
#include <cinttypes>
#include <iterator>
#include <limits>
#include <new>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/lm.h"
#include "core/passive_reads.h"
#include "vexaNG_module.h"

namespace vexa_py {

namespace {

const char kLeastSquaresDoc[] =
    "least_squares(fun, x0, **kw) -> dict\n\n"
    "Levenberg-Marquardt least squares recorded as a ComputeBlock: the\n"
    "residual body is recorded ONCE, the forward re-minimises on the replayed\n"
    "tape at bumped inputs, and the reverse is the implicit (IFT) adjoint\n"
    "through the solution, in the Gauss-Newton form below.\n"
    "Prefer this over unrolling a solver's iterations, which freezes the\n"
    "iteration count into the tape.\n\n"
    "`fun` receives its parameters as a list: of NumPy float64 scalars in\n"
    "the solve on plain values (with or without a recording, as the\n"
    "elements of the ndarray SciPy hands it) and of idoubles on the\n"
    "recording pass: write it with vx.math functions (vx.math.exp(p[0])),\n"
    "which take both, not idouble methods such as p[0].exp(), which a float\n"
    "lacks. The result's x, fun, jac and grad are lists too (x and fun of\n"
    "idoubles while recording). SciPy hands ndarrays; on a list 2 * p\n"
    "repeats it and p * 2.0 raises TypeError: write p = np.asarray(p) for\n"
    "ndarray arithmetic, in fun (on the recording pass an object array of\n"
    "idoubles, which records) and on the result. A negative\n"
    "base to a fractional power is NaN on every path, a step the solve\n"
    "rejects, never a Python complex: NumPy's power on float64 parameters,\n"
    "and the engine's arithmetic on idoubles (data marked on the recording),\n"
    "as on the recording pass and every replay. Residuals that are complex\n"
    "(of any dtype, whatever the imaginary part) are a point outside the\n"
    "model, as a NaN is: a trial step there is rejected, and at x0 the call\n"
    "raises ValueError naming the element. Residuals answered in float32\n"
    "(or float16) are differenced and judged on that precision, as SciPy's\n"
    "difference step follows the dtype fun answers.\n"
    "vx.math functions take scalars only: on an ArrayNG (data marked as\n"
    "inputs, a vectorised residual) use NumPy's ufuncs, np.exp(-p[1] * t),\n"
    "which record one operation per element. As in SciPy, fun is called\n"
    "as fun(x, *args, **kwargs) with the keywords args and kwargs.\n\n"
    "The block replays on 'scalar' and 'avx2' workspaces (lane by lane) and\n"
    "compiles with the rest of the tape, but refuses 'avx512' workspaces:\n"
    "create_workspace('avx512') raises ValueError naming the block, and\n"
    "'auto' takes 'avx2'.\n\n"
    "The IFT adjoint is the GAUSS-NEWTON form, -pinv(J) dr/dq, where the\n"
    "fit leaves no residual (above rounding): there it is the fit's\n"
    "derivative and costs no extra sweep. Where residuals\n"
    "are left the reverse adds the terms that form drops and gives the fit's\n"
    "own derivative, -(J^T J + S)^-1 (J^T dr/dq + T), with S =\n"
    "sum(r_i * d2r_i/dx2) and T = sum(r_i * d2r_i/dx dq) for every q that\n"
    "fun reads from outside (data, abscissae, weights, earlier results),\n"
    "both measured by central differences of the tape's sweeps (NIST's\n"
    "Misra1a, BoxBOD and MGH09 fitted at ftol = xtol = 1e-12: within 1e-6\n"
    "of re-fits polished by Newton's method). It is the derivative at the\n"
    "point where the fit stopped: at the default tolerances that point is\n"
    "as far from the minimiser as the fit is, and so is the derivative\n"
    "(everyday fits 7e-7 to 5e-5 off the minimiser's, an SVI smile 19 %);\n"
    "fit at 1e-12 where it must be the minimiser's to 1e-6. Central\n"
    "differences of replays at the default tolerances give the\n"
    "Gauss-Newton number (a replay from the recorded solution stops after\n"
    "about one step): record at 1e-14, or bump by 1e-2. A lane where\n"
    "J^T J + S is not positive definite (no strict minimum), too nearly\n"
    "singular for S as measured, or where S cannot be measured, is flagged\n"
    "(its errors() row says which, along which x[i]) and keeps the\n"
    "Gauss-Newton adjoints.\n\n"
    "A call that raises records nothing: the recording goes on as if the\n"
    "call had not been made. While recording, `fun` also answers once on\n"
    "idoubles of the solution before the block opens, with nothing\n"
    "recording: vx.is_recording() is False during that call, and so is\n"
    "each idouble's is_active(). A `fun` that raises on idoubles (a SciPy\n"
    "ufunc that takes floats only, a test of its argument's type,\n"
    "KeyboardInterrupt) records nothing either, and its exception carries\n"
    "a note naming that call; a `fun` that picks SciPy or vx.math by\n"
    "vx.is_recording() or is_active() takes the SciPy path there and\n"
    "fails: test isinstance(p[i], vx.idouble) instead. Only a `fun` that\n"
    "raises on the recording pass itself, after answering there (an\n"
    "interrupt arriving then, a `fun` that answers differently from call\n"
    "to call), leaves the block, which is then unusable: every replay of\n"
    "the tape flags every lane at it (the errors() row 'lm'), and the\n"
    "exception carries a note naming `fun`; record the model again.\n\n"
    "A replay does not fit afresh: each lane starts from the solution recorded\n"
    "at record time (not from x0), so at other inputs it can settle in another\n"
    "local minimum than a cold fit would.\n\n"
    "One judgement of the fit, at record time (this dict) and at every\n"
    "replay: a fit whose Jacobian at the solution is singular, nearly so, or\n"
    "within the residuals' rounding of a point where it is (a parameter that\n"
    "moves no residual there, as one used through math rather than vx.math;\n"
    "two that move them together; one whose effect died at the solution: no\n"
    "derivative passes through it) reads status -2; one that stopped short of\n"
    "a stationary point (the Gauss-Newton step from it would still fail the\n"
    "solve's own ftol, xtol and gtol tests, by a fall of the cost above the\n"
    "cost's own rounding) reads -3, and so does one that\n"
    "never left x0 while the cost still falls along a parameter there\n"
    "(beside a domain edge every step it tried can cross the edge) or that\n"
    "stopped on xtol with its residuals along a parameter's column; a fit\n"
    "that never left x0 names the start as the cause in its message (start\n"
    "inside the model's domain, on the data's scale); either reads success\n"
    "False here, and at replay, like a lane that runs out of evaluations or\n"
    "whose residuals or Jacobian are not finite, it is flagged (a square\n"
    "root or a power below 1 of a parameter times a datum that is 0, as\n"
    "sqrt(k * t) at t = 0, has the tape derivative inf * 0 there: write\n"
    "sqrt(k) * sqrt(t)):\n"
    "Workspace.is_any_error(lane) is True. For -3, start from a point of the\n"
    "solution's scale, or lower "
    "ftol. The replay ends at that block: when anything was recorded after\n"
    "it, nothing after it is replayed on any lane, so EVERY lane is flagged\n"
    "and its later values are stale, and reverse() over that forward computes\n"
    "no adjoints and flags every lane again. When the solution itself is the\n"
    "output, only the failed lanes are flagged.\n\n"
    "While recording, the dict is the block's: after the solve on plain\n"
    "values the block is recorded and its own forward runs once at the\n"
    "recording's values (the first replay: it goes on from that solve with\n"
    "the tape's exact Jacobian and judges the fit), and x, fun, cost, jac\n"
    "(the tape's Jacobian), grad, optimality, status, message and success\n"
    "are what it gives; the idoubles of x and fun hold its values. A replay\n"
    "at the recording's inputs gives the same x, to the bit, and the same\n"
    "verdict. Where the body, replayed at the solution, gives other residuals\n"
    "than the recording pass did beyond the last bits of their terms (a value\n"
    "it reads that no address holds any more), or the block's forward cannot\n"
    "run, the dict stays the solve's on plain values and its message says\n"
    "which held. After a solver block of the recording that failed at record\n"
    "time, a replay at the recording's inputs ends at that block and never\n"
    "reaches this fit: the dict then reads success False, its message\n"
    "beginning 'not reached by a replay at the recording's inputs' and naming\n"
    "the block (x and the rest are still what this block gives at record time).\n"
    "A solver nested in fun (root_scalar or least_squares inside it, at any\n"
    "depth) is judged at the fit: where it fails there, this fit fails on\n"
    "that lane, at record time as at every replay. The dict then reads\n"
    "success False, status -4 and a message naming the nested block and what\n"
    "it read, with one ConvergenceWarning saying the same; at replay its\n"
    "status_per_lane reads -4, and errors() holds a row for this block and one\n"
    "for the nested one. Nested solvers warn nothing themselves while this\n"
    "call records, and a nested failure at a point the solve does not hand\n"
    "out (a rejected step, a difference probe) fails nothing. A root_scalar\n"
    "at its default xtol runs out of iterations where its step at rounding,\n"
    "f's rounding over its slope, is 1e-15 or more (roots of 8 or more, and\n"
    "smaller roots of a shallow f) and fails this fit, though its roots are\n"
    "right to rounding: give nested solvers tolerances their results can\n"
    "meet (xtol=1e-14 * abs(x0)).\n"
    "With no recording, jac is the central differences of fun at x,\n"
    "each step relative to the unknown's size (eps**(1/3) |x_j|, eps that of\n"
    "the residuals' precision).\n\n"
    "nfev counts the calls of fun in the solve on plain values, the\n"
    "forward-difference Jacobian's n calls each time included, and max_nfev\n"
    "(default 100 n) bounds that count. SciPy's method='lm' counted so\n"
    "before 1.16, when its default with no jac given was\n"
    "max_nfev = 100 * n * (n + 1), n + 1 times this one; from 1.16 its\n"
    "default is 100 n and its count leaves those calls out. Either way the\n"
    "default here runs out after about n + 1 times fewer iterations than\n"
    "SciPy's: pass max_nfev=100 * n * (n + 1) for SciPy's budget. njev is\n"
    "0: that solve takes no Jacobian of its own. Neither counts the calls\n"
    "that judge the solution (4n or more), take jac (2n), answer on idoubles\n"
    "or record the body (one each), nor the block's forward at record time\n"
    "(which replays the tape and calls no fun).\n\n"
    "scipy.optimize.least_squares(method='lm') subset. Returns a dict with\n"
    "scipy's field names: x, fun, cost, jac, grad, optimality, nfev, njev,\n"
    "status, message, success. Keywords: method ('lm'), loss ('linear'),\n"
    "ftol, xtol, gtol, max_nfev (None: 100 n), num_residuals, args, kwargs.\n"
    "`bounds` and a `loss` other than 'linear' are rejected -- scipy's own\n"
    "method='lm' rejects them too; scipy's jac, x_scale, f_scale, diff_step,\n"
    "tr_solver, tr_options, jac_sparsity, verbose, callback and workers,\n"
    "which this subset does not honour, raise ValueError naming them; any\n"
    "other keyword raises TypeError, as a Python function does. fun and x0\n"
    "are positional: passed by keyword they raise TypeError saying so.\n\n"
    "A residual that is not finite at x0 (a NaN or infinite datum, a model\n"
    "that is NaN at the start, as sqrt or log of a negative parameter)\n"
    "raises ValueError naming the element and the point, as SciPy refuses\n"
    "such a start ('least_squares: residual element 2 is not finite (nan)\n"
    "at the initial point x = [1, 0.5]'), with or without a recording, and\n"
    "records nothing. The C interface's tape-free solve, VEXAPI_Ctl_LMSolveD,\n"
    "takes such a start and reports info 11 (VEXAPI_LM_INFO_NOT_FINITE);\n"
    "residuals or a difference Jacobian that turn not finite only later\n"
    "read status -2 here, with a message saying what is not finite.\n"
    "ftol, xtol and gtol below machine epsilon, negative or NaN raise\n"
    "ValueError, and so do 1 or more (or infinite), which let any point\n"
    "pass, and an ftol of 0.5 or more, which lets a point whose cost could\n"
    "still halve (the start itself) pass. Below 0.5 a stop is MINPACK's own\n"
    "ftol test, no check of the fit: at ftol 0.2 to 0.499 fits stopped\n"
    "where one Gauss-Newton step would still remove 94 to 100 % of the\n"
    "cost, at up to 2,900 times the minimum cost, and read success, as\n"
    "SciPy's do (scripts/measure_lm_loose_ftol.py). Pass ftol at 1e-8 (the\n"
    "default) or below for a fit. An allocation\n"
    "failure raises MemoryError. While recording, a\n"
    "read in fun's recording pass that turns a value of the recording into\n"
    "a plain number (np.asarray(y) of data marked as inputs, float(),\n"
    "math.exp) issues a UserWarning naming it: the tape holds that number\n"
    "as a constant. Data passed to a recorded fit are ArrayNGs, abscissae\n"
    "too (vx.ArrayNG(t)); a NumPy array passed through args or kwargs that\n"
    "holds the values of inputs marked on the recording (y_data beside the\n"
    "marked vx.ArrayNG(y_data)) issues a UserWarning naming it: fun reads its\n"
    "numbers, so those inputs never reach the fit.\n\n"
    "fun cannot call vx.external_function: the solve on plain values runs\n"
    "with the recording paused, and there external_function raises\n"
    "RuntimeError (a Python callback block is no part of a solver's body).\n"
    "Call it before least_squares, on the inputs it needs, and pass its\n"
    "outputs to fun as data through args, or write the model with vx.math.";

const char kFirstIdoubleCallFailedNote[] =
    "least_squares: the residual function %R failed on its first call on idoubles: while recording, least_squares "
    "calls it once on a list of idoubles holding the solution before the block opens, with nothing recording "
    "(vx.is_recording() is False there, and so is each idouble's is_active()); nothing was recorded. A residual "
    "function that chooses its arithmetic by vx.is_recording() or is_active() must take the vx.math path for "
    "idoubles: test isinstance(p[i], vx.idouble) instead.";

const char kNumpyArrayMetNote[] =
    "least_squares: the residual function %R failed on its first call on idoubles, where a NumPy array (%s) met "
    "them: while recording, least_squares calls it once on a list of idoubles holding the solution before the "
    "block opens (nothing was recorded), and NumPy's arithmetic of a NumPy array with idoubles makes an array of "
    "idouble objects, which an ArrayNG refuses. Data passed to a recorded fit are ArrayNGs, abscissae too: pass "
    "vx.ArrayNG(t) for a NumPy array t, and NumPy's ufuncs record per element on it.";

const char kRecordingPassFailedNote[] =
    "least_squares: the residual function %R failed while the block's body was being recorded, after it had "
    "answered on idoubles before the block opened; the LM block it leaves is unusable and cannot be taken back: "
    "every replay of this tape flags every lane at it (the errors() row 'lm'). Record the model again.";

const char kFrozenReadsHead[] =
    "least_squares: the residual function read values of the recording as plain numbers while the block's body "
    "was recorded";
const char kFrozenReadsTail[] =
    ": what it computed from them entered the tape as constants, so every replay fits those recorded numbers "
    "again and no derivative flows through them. Keep the ArrayNG or idouble in the computation (y rather than "
    "np.asarray(y), vx.math.exp rather than math.exp, no float()); Functions.passive_warnings() lists every read.";

const char kNestedFailureRaisedNote[] =
    "least_squares: the warning was raised as an exception after the block of the residual function %R was "
    "recorded (a block nested in it failed at the fit, as every replay at the recording's inputs reads): the "
    "block stays in the recording and every replay flags it. Record the model again once that block succeeds.";

const char kFrozenReadsRaisedNote[] =
    "least_squares: the warning was raised as an exception after the residual function %R had recorded the "
    "block's body; the LM block it leaves is unusable and cannot be taken back: every replay of this tape flags "
    "every lane at it (the errors() row 'lm'). Record the model again.";

// "args[1]", "kwargs['t']": where a NumPy array is passed to fun; empty for none (no Python error may be
// pending).
std::string numpyArrayPassed(PyObject* args, PyObject* kwargs) {
    if (!g_numpy) return std::string();
    PyObject* ndarray = PyObject_GetAttrString(g_numpy, "ndarray");
    if (!ndarray) {
        PyErr_Clear();
        return std::string();
    }
    std::string where;
    auto isArray = [&](PyObject* o) {
        const int r = PyObject_IsInstance(o, ndarray);
        if (r < 0) PyErr_Clear();
        return r > 0;
    };
    for (Py_ssize_t i = 0; args && where.empty() && i < PyTuple_Size(args); ++i)
        if (isArray(PyTuple_GetItem(args, i))) where = "args[" + std::to_string(i) + "]";
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    while (kwargs && where.empty() && PyDict_Next(kwargs, &at, &key, &value)) {
        std::string name;
        if (isArray(value) && pyStrToUtf8(key, name)) where = "kwargs['" + name + "']";
        if (PyErr_Occurred()) PyErr_Clear();
    }
    Py_DECREF(ndarray);
    return where;
}

// Where a NumPy array met the recording pass's idoubles, for the pending exception: "args[1]",
// "kwargs['t']" for a NumPy array passed there, "named in the error" when the exception's text names an
// ndarray; empty for neither. The exception stays pending.
std::string numpyArrayMet(PyObject* args, PyObject* kwargs) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    std::string where = numpyArrayPassed(args, kwargs);
    if (where.empty() && value) {
        if (PyObject* text = PyObject_Str(value)) {
            std::string s;
            if (pyStrToUtf8(text, s) && s.find("ndarray") != std::string::npos) where = "named in the error";
            Py_DECREF(text);
        }
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return where;
}

// The numbers of a 1-d NumPy array of floats or integers; false (no Python error pending) for anything else.
bool ndarrayNumbers(PyObject* o, std::vector<double>& out) {
    out.clear();
    PyObject* ndim = PyObject_GetAttrString(o, "ndim");
    const long dims = ndim ? PyLong_AsLong(ndim) : -1;
    Py_XDECREF(ndim);
    PyObject* dtype = dims == 1 ? PyObject_GetAttrString(o, "dtype") : nullptr;
    PyObject* kind = dtype ? PyObject_GetAttrString(dtype, "kind") : nullptr;
    Py_XDECREF(dtype);
    std::string k;
    const bool numbers = kind && pyStrToUtf8(kind, k) && (k == "f" || k == "i" || k == "u");
    Py_XDECREF(kind);
    PyObject* list = numbers ? PyObject_CallMethod(o, "tolist", nullptr) : nullptr;
    const Py_ssize_t n = list ? PyList_Size(list) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double v = PyFloat_AsDouble(PyList_GetItem(list, i));
        if (v == -1.0 && PyErr_Occurred()) break;
        out.push_back(v);
    }
    Py_XDECREF(list);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        out.clear();
        return false;
    }
    return !out.empty();
}

const char kMarkedDataPassedAsNumpy[] =
    "least_squares: %s is a NumPy array holding the values of inputs marked on this recording (an ArrayNG marked "
    "as input, say): fun reads its plain numbers, which the tape holds as constants, so the marked inputs never "
    "reach the fit and every derivative of the fit by them is 0. Pass the marked ArrayNG itself (y = "
    "vx.ArrayNG(y_data); y.mark_as_input(); args=(t, y)).";

// While recording: warns (UserWarning) for each NumPy array passed to fun whose numbers are those of
// inputs marked on the recording, one after another. False when a warning was raised as an exception
// (nothing is recorded then).
bool warnMarkedDataPassedAsNumpy(PyObject* args, PyObject* kwargs) {
    if (!g_numpy || !VEXAPI_Ctl_IsRecording()) return true;
    PyObject* ndarray = PyObject_GetAttrString(g_numpy, "ndarray");
    if (!ndarray) {
        PyErr_Clear();
        return true;
    }
    std::vector<double> numbers;
    auto check = [&](PyObject* o, const std::string& where) {
        const int r = PyObject_IsInstance(o, ndarray);
        if (r < 0) PyErr_Clear();
        if (r <= 0 || !ndarrayNumbers(o, numbers)) return true;
        if (!VEXAPI_Internal_MarkedInputsHold(numbers.data(), numbers.size())) return true;
        return PyErr_WarnFormat(PyExc_UserWarning, 1, kMarkedDataPassedAsNumpy, where.c_str()) == 0;
    };
    bool ok = true;
    for (Py_ssize_t i = 0; ok && args && i < PyTuple_Size(args); ++i)
        ok = check(PyTuple_GetItem(args, i), "args[" + std::to_string(i) + "]");
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    while (ok && kwargs && PyDict_Next(kwargs, &at, &key, &value)) {
        std::string name;
        if (!pyStrToUtf8(key, name)) {
            PyErr_Clear();
            continue;
        }
        ok = check(value, "kwargs['" + name + "']");
    }
    Py_DECREF(ndarray);
    return ok;
}

// A failure inside the residual functor; it travels through the solve as an exception.
class PyResidualsAbort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// appendNumericCell, and beside it any other object with a float conversion that is no ibool (a
// NumPy floating scalar such as np.float32, a 0-d array): its float() as a plain value. False, with
// no Python error pending, for anything else; false with the error pending when the conversion
// itself raised or the value belongs to a recording open on another thread.
bool appendNumber(PyObject* o, RealCells& out) {
    if (appendNumericCell(o, out)) return true;
    if (PyErr_Occurred()) return false;
    if (isComplexNumber(o)) return refuseComplexNumber(o, "least_squares");
    double value = 0.0;
    if (!otherRealNumber(o, value)) return false;
    out.emplace_back(value);
    return true;
}

// A plain parameter as fun takes it in the solve on plain values: a NumPy float64 (a float whose
// power of a negative base to a fractional exponent is NaN, as the elements of SciPy's ndarray are),
// a float where NumPy is missing. A new reference, or null with the error pending.
PyObject* plainParameter(double value) {
    static PyObject* float64 = nullptr;
    if (!float64 && g_numpy) {
        float64 = PyObject_GetAttrString(g_numpy, "float64");
        if (!float64) PyErr_Clear();
    }
    if (!float64) return PyFloat_FromDouble(value);
    PyObject* number = PyFloat_FromDouble(value);
    if (!number) return nullptr;
    PyObject* item = callWithOneArgument(float64, number);
    Py_DECREF(number);
    return item;
}

// A new list of the cells: an idouble joining the variable of each active cell, else a float.
PyObject* paramsToList(RealCells& cells) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(cells.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < cells.size(); ++i) {
        NgReal copy(cells[i]);
        PyObject* item = NgReal_FromDouble(&copy);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// The text of a residual (column < 0) or Jacobian entry that is not finite at the parameters.
std::string notFiniteAtText(const char* what, int64_t row, int64_t column, double value, const RealCells& params) {
    std::vector<double> x;
    x.reserve(params.size());
    for (const NgReal& p : params) x.push_back(p.value);
    return vexaNG::lmNotFiniteText(what, row, column, value, x.data(), x.size(), "at the initial point");
}

// The text of a residual element that is complex at the start: element i, the value, the point.
std::string complexAtText(int64_t i, PyObject* item, const RealCells& params) {
    std::string point = notFiniteAtText("residual element", i, -1, 0.0, params);
    point = point.substr(point.find(" at the initial point"));
    std::string value;
    if (PyObject* text = PyObject_Str(item)) {
        pyStrToUtf8(text, value);
        Py_DECREF(text);
    }
    PyErr_Clear();
    return "residual element " + std::to_string(i) + " is complex (" + value + "), no real number," + point +
           ": the model is complex there, outside its real domain (start inside it)";
}

// The residual function as the solver sees it.
struct PyResiduals {
    PyObject* fun;            // borrowed
    PyObject* extraArgs = nullptr;    // borrowed: a tuple passed after the parameter list, or null
    PyObject* extraKwargs = nullptr;  // borrowed: a dict passed as keywords, or null
    bool recordingPassFailed = false;  // an abort while the calling thread recorded (the block's body)
    bool firstIdoubleCallFailed = false;  // an abort in answerOnIdoubles, before the block opened
    bool frozenReadsRaised = false;  // the recording pass's warning of frozen reads became an exception
    bool declared = false;
    int64_t expected = -1;
    bool firstCallDone = false;
    // The relative rounding of the residuals fun answered on its first call on plain values: a
    // double's epsilon, or that of the narrowest NumPy float among them (float32's 2**-23), whose
    // precision the solve's difference steps and judgement then follow.
    double rounding = std::numeric_limits<double>::epsilon();

    // The residuals at params: fun's answer on a list of them (idoubles for the active ones; every
    // one an idouble with asIdoubles), checked.
    // On the recording pass (the calling thread records), a read of a value of the recording as a
    // plain number (a passive_warnings() row) issues a UserWarning naming it.
    RealCells operator()(const RealCells& params, bool asIdoubles = false) {
        const bool recording = VEXAPI_Ctl_IsRecording() != 0;
        try {
            const std::vector<PassiveWarning> before =
                recording ? livePassiveWarnings() : std::vector<PassiveWarning>();
            RealCells r = evaluate(params, asIdoubles);
            if (recording && !warnOfPassiveReadsSince(before, kFrozenReadsHead, kFrozenReadsTail)) {
                frozenReadsRaised = true;
                throw PyResidualsAbort("the residuals callable raised");
            }
            return r;
        } catch (...) {
            if (recording) recordingPassFailed = true;
            throw;
        }
    }

    // fun once on idoubles of the values x, with the calling thread's recording paused (the caller
    // pauses it), so that an fun that raises on idoubles, or answers them with something it may not,
    // fails before the block opens. Throws as operator() does.
    void answerOnIdoubles(const std::vector<double>& x) {
        RealCells params;
        for (double value : x) params.emplace_back(value);
        try {
            (*this)(params, true);
        } catch (...) {
            firstIdoubleCallFailed = true;
            throw;
        }
    }

    void evaluatePlain(const double* x, int n, int m, double* out) {
        RealCells params;
        for (int i = 0; i < n; ++i) params.emplace_back(x[i]);
        RealCells r = (*this)(params);
        for (int i = 0; i < m && static_cast<size_t>(i) < r.size(); ++i) out[i] = r[static_cast<size_t>(i)].value;
    }

private:
    // fun(list, *args, **kwargs): a new reference, or null with the error pending.
    PyObject* callResiduals(PyObject* list) {
        if (!extraArgs && !extraKwargs) return callWithOneArgument(fun, list);
        const Py_ssize_t extra = extraArgs ? PyTuple_Size(extraArgs) : 0;
        PyObject* all = PyTuple_New(1 + extra);
        if (!all) return nullptr;
        Py_INCREF(list);
        PyTuple_SetItem(all, 0, list);
        for (Py_ssize_t i = 0; i < extra; ++i) {
            PyObject* item = PyTuple_GetItem(extraArgs, i);
            Py_INCREF(item);
            PyTuple_SetItem(all, 1 + i, item);
        }
        PyObject* r = PyObject_Call(fun, all, extraKwargs);
        Py_DECREF(all);
        return r;
    }

    RealCells evaluate(const RealCells& params, bool asIdoubles) {
        if (PyErr_Occurred()) throw PyResidualsAbort("the residuals callable raised");
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(params.size()));
        if (!list) throw PyResidualsAbort("failed to build the argument list");
        // In the solve on plain values (the recording paused, if any) the parameters are NumPy float64s:
        // a model that turns complex on Python floats is NaN there, a step the solve rejects.
        const bool plain = !asIdoubles && VEXAPI_Ctl_IsRecording() == 0;
        for (size_t i = 0; i < params.size(); ++i) {
            NgReal copy(params[i]);
            PyObject* item = asIdoubles                  ? newRealObject(&copy)
                             : plain && !copy.isActive() ? plainParameter(copy.value)
                                                         : NgReal_FromDoublePlain(&copy);
            if (!item) {
                Py_DECREF(list);
                throw PyResidualsAbort("failed to wrap a parameter");
            }
            PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
        }
        PyObject* r = callResiduals(list);
        Py_DECREF(list);
        if (!r) throw PyResidualsAbort("the residuals callable raised");
        PyObject* values = PyUnicode_Check(r) || PyBytes_Check(r) ? nullptr : PySequence_List(r);
        if (!values) {
            // A float, None, a str ...: what it returned and what it must return, in place of the
            // interpreter's "'float' object is not iterable".
            PyErr_Clear();
            PyObject* type = PyType_GetName(Py_TYPE(r));
            PyErr_Format(PyExc_TypeError,
                         "least_squares: the residual function must return a sequence of numbers, one per residual "
                         "(a list, a tuple or a 1-d array), not %S",
                         type ? type : Py_None);
            Py_XDECREF(type);
            Py_DECREF(r);
            throw PyResidualsAbort("residuals must return a sequence");
        }
        Py_DECREF(r);
        const int64_t k = PyList_Size(values);
        const bool first = !firstCallDone;
        firstCallDone = true;
        char text[200];
        if (expected < 0) {
            expected = k;
        } else if (k != expected) {
            Py_DECREF(values);
            if (declared)
                std::snprintf(text, sizeof text, "residuals returned %lld values, but num_residuals declared %lld",
                              static_cast<long long>(k), static_cast<long long>(expected));
            else
                std::snprintf(text, sizeof text,
                              "residuals returned %lld values, but %lld on the first call -- the residual count must "
                              "not change",
                              static_cast<long long>(k), static_cast<long long>(expected));
            throw PyResidualsAbort(text);
        }
        RealCells out;
        for (int64_t i = 0; i < k; ++i) {
            PyObject* item = PyList_GetItem(values, static_cast<Py_ssize_t>(i));
            // A complex residual in the solve on plain values: the point lies outside the model's real
            // domain, as where it is NaN (a trial step rejected); at the start the solve cannot begin.
            if (plain && isComplexNumber(item)) {
                if (first) {
                    const std::string text = complexAtText(i, item, params);
                    Py_DECREF(values);
                    throw PyResidualsAbort(text);
                }
                out.emplace_back(std::numeric_limits<double>::quiet_NaN());
                continue;
            }
            if (!appendNumber(item, out)) {
                Py_DECREF(values);
                const bool complex = isComplexNumber(item);
                PyErr_Clear();
                char element[128];
                std::snprintf(element, sizeof element, "residual element %lld is %s", static_cast<long long>(i),
                              complex ? "complex, no real number" : "not a number");
                throw PyResidualsAbort(element);
            }
            if (first && plain) rounding = std::fmax(rounding, numberRounding(item));
            const double v = out.back().value;
            if (first && !std::isfinite(v)) {
                Py_DECREF(values);
                throw PyResidualsAbort(notFiniteAtText("residual element", i, -1, v, params));
            }
        }
        Py_DECREF(values);
        return out;
    }
};

// x0 as parameter cells; false with the Python error set.
bool x0ToParams(PyObject* x0, RealCells& out) {
    PyObject* list = PySequence_List(x0);
    if (!list) {
        PyErr_SetString(PyExc_TypeError, "least_squares: x0 must be a sequence");
        return false;
    }
    const Py_ssize_t n = PyList_Size(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!appendNumber(PyList_GetItem(list, i), out)) {
            Py_DECREF(list);
            // A value of a recording open on another thread keeps the thread rule's error.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "least_squares: x0 elements must be numbers");
            return false;
        }
        if (!std::isfinite(out.back().value)) {
            Py_DECREF(list);
            PyErr_SetString(PyExc_ValueError, "least_squares: x0 must be finite (scipy parity: `x0` is infeasible)");
            return false;
        }
    }
    Py_DECREF(list);
    return true;
}

// Whether the keyword's value is the str `text` exactly (a failed encoding counts as no).
bool keywordIs(PyObject* value, const char* text) {
    std::string s;
    if (!pyStrToUtf8(value, s)) {
        PyErr_Clear();
        return false;
    }
    return s == text;
}

PyObject* floatList(const double* values, size_t count) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        PyObject* x = PyFloat_FromDouble(values[i]);
        if (!x) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), x);
    }
    return list;
}

// Releases an owned reference (may be null) on the way out.
class PyObjectHold {
public:
    explicit PyObjectHold(PyObject* o) : o_(o) {}
    ~PyObjectHold() { Py_XDECREF(o_); }
    PyObjectHold(const PyObjectHold&) = delete;
    PyObjectHold& operator=(const PyObjectHold&) = delete;

private:
    PyObject* o_;
};

// The keywords least_squares answers; SciPy's keywords of least_squares that this subset does
// not honour (refused by name, as a typo or a keyword of another function is refused as Python
// refuses it).
const char* const kKeywordsTaken[] = {"method", "bounds", "loss", "ftol", "xtol", "gtol", "max_nfev", "num_residuals",
                                      "args", "kwargs"};
const char* const kScipyKeywordsRefused[] = {"jac", "x_scale", "f_scale", "diff_step", "tr_solver", "tr_options",
                                             "jac_sparsity", "verbose", "callback", "workers"};

bool nameIn(const std::string& name, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (name == names[i]) return true;
    return false;
}

// The keyword checks, in this order: a keyword least_squares does not take (TypeError, as Python
// raises it), method, bounds, loss, then SciPy's keywords the subset does not honour. False with the
// error set.
bool checkKeywords(PyObject* kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    std::string refused;
    while (PyDict_Next(kwargs, &at, &key, &value)) {
        std::string name;
        if (!pyStrToUtf8(key, name)) return false;
        if (nameIn(name, kScipyKeywordsRefused, std::size(kScipyKeywordsRefused))) {
            if (refused.empty()) refused = name;
            continue;
        }
        if (!nameIn(name, kKeywordsTaken, std::size(kKeywordsTaken))) {
            PyErr_Format(PyExc_TypeError, "least_squares() got an unexpected keyword argument '%U'", key);
            return false;
        }
    }
    if (PyObject* method = PyDict_GetItemString(kwargs, "method"); method && !keywordIs(method, "lm")) {
        PyErr_SetString(PyExc_ValueError, "least_squares: only method='lm' is supported");
        return false;
    }
    if (PyDict_GetItemString(kwargs, "bounds")) {
        PyErr_SetString(PyExc_ValueError,
                        "least_squares: 'bounds' is not supported with method='lm' (scipy rejects it too)");
        return false;
    }
    if (PyObject* loss = PyDict_GetItemString(kwargs, "loss"); loss && !keywordIs(loss, "linear")) {
        PyErr_SetString(PyExc_ValueError, "least_squares: only loss='linear' is supported");
        return false;
    }
    if (!refused.empty()) {
        PyErr_Format(PyExc_ValueError,
                     "least_squares: '%s' is not supported: this subset of scipy's least_squares(method='lm') "
                     "differentiates fun itself (central differences with no recording, the tape's exact Jacobian "
                     "while recording) and takes only method, loss='linear', ftol, xtol, gtol, max_nfev, "
                     "num_residuals, args and kwargs; leave '%s' out",
                     refused.c_str(), refused.c_str());
        return false;
    }
    return true;
}

// args and kwargs as fun takes them: a tuple and a dict (new references, null when not given);
// false with the error set.
bool extraArguments(PyObject* kwargs, PyObject** tuple, PyObject** dict) {
    *tuple = *dict = nullptr;
    if (!kwargs) return true;
    if (PyObject* a = PyDict_GetItemString(kwargs, "args")) {
        *tuple = PySequence_Tuple(a);
        if (!*tuple) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "least_squares: args must be a tuple of extra arguments of fun, as "
                                             "scipy passes them: fun(x, *args, **kwargs)");
            return false;
        }
    }
    if (PyObject* k = PyDict_GetItemString(kwargs, "kwargs")) {
        *dict = PyDict_New();
        if (!*dict || PyDict_Update(*dict, k) < 0) {
            Py_CLEAR(*tuple);
            Py_CLEAR(*dict);
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "least_squares: kwargs must be a dict of keyword arguments of fun, as "
                                             "scipy passes them: fun(x, *args, **kwargs)");
            return false;
        }
    }
    return true;
}

// fun and x0 are the two positional arguments. A call that passes either by keyword (as SciPy takes them) or
// passes another number of them is told how to call, where the parse alone would say "function takes
// exactly 2 arguments (1 given)"; false with the error set.
bool parseFunAndX0(PyObject* args, PyObject* kwargs, PyObject** fun, PyObject** x0) {
    const Py_ssize_t given = PyTuple_Size(args);
    if (given == 2) return PyArg_ParseTuple(args, "OO", fun, x0) != 0;
    if (given < 0) return false;
    std::string asKeywords;
    int keywordCount = 0;
    for (const char* name : {"fun", "x0"}) {
        if (!kwargs || !PyDict_GetItemString(kwargs, name)) continue;
        asKeywords += keywordCount++ ? std::string(" and ") + name : std::string(name);
    }
    std::string said = given == 0 && keywordCount == 0 ? "none given" : std::to_string(given) + " positional given";
    if (keywordCount) said += ", " + asKeywords + (keywordCount == 1 ? " as a keyword" : " as keywords");
    PyErr_Format(PyExc_TypeError,
                 "least_squares() takes fun and x0 as positional arguments: least_squares(fun, x0, ...) (%s)",
                 said.c_str());
    return false;
}

// The solve's tolerances and counts from least_squares' keywords: false (with the error set) where one is not a
// number (a NaN tolerance too), or a count is out of range.
bool optionsFromKeywords(PyObject* kwargs, vexaNG::LMOptions& options) {
    double* tolerances[3] = {&options.ftol, &options.xtol, &options.gtol};
    const char* tolNames[3] = {"ftol", "xtol", "gtol"};
    for (int i = 0; i < 3; ++i) {
        if (PyObject* o = PyDict_GetItemString(kwargs, tolNames[i])) {
            double v = 0.0;
            if (!pyRealAsDouble(o, v, "least_squares")) return false;
            if (std::isnan(v)) {
                // A NaN passes every test of size and would stop the solve at once, as converged.
                PyErr_Format(PyExc_ValueError,
                             "least_squares: %s must be a number no lower than machine epsilon (2.22e-16), "
                             "not nan",
                             tolNames[i]);
                return false;
            }
            *tolerances[i] = v;
        }
    }
    int32_t* counts[2] = {&options.max_nfev, &options.num_residuals};
    const char* countNames[2] = {"max_nfev", "num_residuals"};
    for (int i = 0; i < 2; ++i) {
        if (PyObject* o = PyDict_GetItemString(kwargs, countNames[i])) {
            // max_nfev=None is scipy's default (100 times the number of parameters).
            if (i == 0 && o == Py_None) continue;
            const long v = PyLong_AsLong(o);
            if (v == -1 && PyErr_Occurred()) return false;
            if (v > INT32_MAX || v < INT32_MIN) {
                PyErr_Format(PyExc_OverflowError, "least_squares: %s is out of range", countNames[i]);
                return false;
            }
            *counts[i] = static_cast<int32_t>(v);
        }
    }
    return true;
}

// The fit as least_squares returns it: a dict as SciPy's OptimizeResult holds it (x, fun, cost, jac, grad,
// optimality, nfev, njev, status, message, success); null (with the error set) where it could not be built.
PyObject* fitDict(vexaNG::LMResult& result) {
    PyObject* x = paramsToList(result.x);
    PyObject* f = x ? paramsToList(result.fun) : nullptr;
    PyObject* jac = f ? PyList_New(result.jacRows) : nullptr;
    for (int32_t i = 0; jac && i < result.jacRows; ++i) {
        PyObject* row = floatList(result.jac.data() + static_cast<size_t>(i) * result.jacColumns,
                                  static_cast<size_t>(result.jacColumns));
        if (!row) Py_CLEAR(jac);
        else PyList_SetItem(jac, i, row);
    }
    PyObject* grad = jac ? floatList(result.grad.data(), result.grad.size()) : nullptr;
    if (!grad) {
        Py_XDECREF(x);
        Py_XDECREF(f);
        Py_XDECREF(jac);
        return nullptr;
    }
    return Py_BuildValue("{s:N,s:N,s:d,s:N,s:N,s:d,s:i,s:i,s:i,s:s,s:O}", "x", x, "fun", f, "cost", result.cost,
                         "jac", jac, "grad", grad, "optimality", result.optimality, "nfev", result.nfev, "njev",
                         result.njev, "status", result.status, "message", result.message.c_str(), "success",
                         result.success ? Py_True : Py_False);
}

PyObject* leastSquares(PyObject*, PyObject* args, PyObject* kwargs) {
    ++g_solverCalls;  // an objective that calls it holds a solver (root_scalar)
    const SolverCallScope scope;
    PyObject* fun = nullptr;
    PyObject* x0 = nullptr;
    if (!parseFunAndX0(args, kwargs, &fun, &x0)) return nullptr;
    if (!PyCallable_Check(fun)) {
        PyErr_SetString(PyExc_TypeError, "least_squares: fun must be callable");
        return nullptr;
    }
    if (kwargs && !checkKeywords(kwargs)) return nullptr;
    try {
        RealCells params;
        if (!x0ToParams(x0, params)) return nullptr;
        vexaNG::LMOptions options;
        if (kwargs && !optionsFromKeywords(kwargs, options)) return nullptr;
        PyObject *extraArgs = nullptr, *extraKwargs = nullptr;
        if (!extraArguments(kwargs, &extraArgs, &extraKwargs)) return nullptr;
        PyObjectHold holdArgs(extraArgs), holdKwargs(extraKwargs);
        if (!warnMarkedDataPassedAsNumpy(extraArgs, extraKwargs)) return nullptr;
        PyResiduals functor{fun};
        functor.extraArgs = extraArgs;
        functor.extraKwargs = extraKwargs;
        functor.declared = options.num_residuals >= 0;
        functor.expected = functor.declared ? options.num_residuals : -1;

        std::optional<vexaNG::LMResult> solved;
        bool aborted = false, outOfMemory = false;
        std::string text;
        try {
            solved.emplace(vexaNG::LMOptimize(functor, params, options));
        } catch (const PyResidualsAbort& e) {
            aborted = true;
            text = e.what();
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "least_squares: unknown exception from the solve";
        }
        if (aborted && !PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, ("least_squares: " + text).c_str());
        if (PyErr_Occurred()) {
            // fun failed on its first call on idoubles, before the block opened (nothing recorded),
            // or answered there and failed on the recording pass itself (an interrupt that arrived
            // then, a fun that answers differently from call to call): the half-recorded block
            // cannot be taken back. Either way the exception says which.
            if (functor.frozenReadsRaised) notePendingError(kFrozenReadsRaisedNote, fun);
            else if (functor.recordingPassFailed) notePendingError(kRecordingPassFailedNote, fun);
            if (functor.firstIdoubleCallFailed) {
                // A NumPy array of data beside the idoubles is the common cause: the note names it.
                const std::string where =
                    PyErr_ExceptionMatches(PyExc_TypeError) ? numpyArrayMet(extraArgs, extraKwargs) : std::string();
                if (where.empty()) notePendingError(kFirstIdoubleCallFailedNote, fun);
                else notePendingError(kNumpyArrayMetNote, fun, where.c_str());
            }
            return nullptr;
        }
        if (outOfMemory) return raiseSolveMemoryError("least_squares");
        if (!text.empty()) {
            PyErr_SetString(PyExc_ValueError, text.c_str());
            return nullptr;
        }

        vexaNG::LMResult& result = *solved;
        if (!result.success) {
            ++g_solverFailures;
            g_lastSolverFailure = "least_squares: " + result.message;
        }
        // A block nested in fun failed at the fit: one warning (the dict says it too), unless this fit
        // is itself nested in a solver call that records, whose verdict holds this one.
        if (result.status == vexaNG::kLMStatusNested && !scope.quiet() &&
            PyErr_WarnFormat(g_convergenceWarning, 1, "least_squares: %s", result.message.c_str()) < 0) {
            notePendingError(kNestedFailureRaisedNote, fun);
            return nullptr;
        }
        return fitDict(result);
    } catch (const std::bad_alloc&) {
        if (PyErr_Occurred()) return nullptr;
        return raiseSolveMemoryError("least_squares");
    } catch (const std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
    }
}

}  // namespace

PyMethodDef* leastSquaresFunctionTable() {
    static PyMethodDef table[] = {
        {"least_squares", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(leastSquares)),
         METH_VARARGS | METH_KEYWORDS, kLeastSquaresDoc},
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

}  // namespace vexa_py
