// external_function: a Python callable and its Jacobian callable recorded as one client block. Both
// callables answer once while recording, before anything is recorded; the callable runs again at
// every forward replay of the block, and the reverse replay multiplies the output adjoints with the
// Jacobian the second callable returns. Python exceptions raised during a replay are kept for the
// call that started it; an answer of the wrong count or shape fails the block (its lanes flagged).
#include <cmath>
#include <cstdarg>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "kernel/kernel_objects.h"
#include "vexaNG/ComputeBlockT.h"

namespace vexa_py {

bool appendNumericCell(PyObject* o, RealCells& out) {
    Operand operand;
    if (!classifyOperand(o, operand)) return false;
    if (operand.kind == Operand::Address)
        out.emplace_back(*operand.cell);
    else
        out.emplace_back(operand.value);
    return true;
}

bool otherRealNumber(PyObject* o, double& out) {
    if (isComplexNumber(o)) return refuseComplexNumber(o);
    if (NgBool_Check(o) || NgInt_Check(o) || NgReal_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) return false;
    if (!PyType_GetSlot(Py_TYPE(o), Py_nb_float)) return false;
    return pyFloatConversion(o, out);
}

double numberRounding(PyObject* o) {
    long bytes = 0;
    if (numpyDtypeKind(o, &bytes) == 'f') {
        if (bytes == 2) return std::ldexp(1.0, -10);
        if (bytes == 4) return std::ldexp(1.0, -23);
    }
    return std::numeric_limits<double>::epsilon();
}

void notePendingError(const char* format, ...) {
    if (!PyErr_Occurred()) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    va_list arguments;
    va_start(arguments, format);
    PyObject* text = PyUnicode_FromFormatV(format, arguments);
    va_end(arguments);
    PyObject* done = text && value ? PyObject_CallMethod(value, "add_note", "O", text) : nullptr;
    Py_XDECREF(text);
    Py_XDECREF(done);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

PyObject* raiseSolveMemoryError(const char* who) {
    const int code = VEXAPI_Ctl_GetLastError();
    if (code != 1) {
        PyErr_Format(PyExc_MemoryError, "%s: an allocation failed (std::bad_alloc)", who);
        return nullptr;
    }
    // The error bytes are read into the text and cleared; a recording the failure failed keeps its
    // failure, and its stop says so.
    VEXAPI_Ctl_ClearError();
    PyErr_Format(PyExc_MemoryError,
                 "%s: the solve could not allocate its work (engine error 1: an allocation failed)%s", who,
                 VEXAPI_Ctl_IsRecordingOpen()
                     ? "; the recording open on this thread failed with it and makes no tape: stop_recording() "
                       "raises MemoryError, then record again"
                     : "");
    return nullptr;
}

std::string loadedExternalFunctionText(const char* name) {
    return std::string("external function '") + (name ? name : "?") +
           "' cannot replay: its callables f and jac are Python objects, which a saved tape does not carry, and this "
           "tape was loaded from one. Record the model again in this process (external_function while recording) "
           "and replay that tape.";
}

namespace {

// An owned reference, released on the way out.
class PyRef {
public:
    explicit PyRef(PyObject* o = nullptr) : p_(o) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_;
};

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What an external function wants of jac: one row per output, one entry per input.
std::string jacobianShape(size_t m, size_t n) {
    return "want " + counted(m, "row", "rows") + " of " + counted(n, "entry", "entries");
}

// The name of an object's type, for messages ("?" when it cannot be had; no error is left pending).
std::string typeName(PyObject* o) {
    std::string name = "?";
    if (PyObject* text = PyType_GetName(Py_TYPE(o))) {
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, nullptr)) name = utf8;
        Py_DECREF(text);
    }
    PyErr_Clear();
    return name;
}

// Where an answer failed to read: the answer itself (kWhole), or the element at an index.
constexpr size_t kWhole = static_cast<size_t>(-1);

// The answer of f as plain numbers. 1 on success; 0 when its count differs from expected (a
// non-negative count; *count receives the count it had); -1 with a Python error pending when it is
// no sequence (*bad = kWhole) or element *bad is no number.
int readOutputs(PyObject* r, long long expected, std::vector<double>& out, size_t* count, size_t* bad) {
    *bad = kWhole;
    PyRef list(PySequence_List(r));
    if (!list) return -1;
    const size_t k = static_cast<size_t>(PyList_Size(list.get()));
    *count = k;
    if (expected >= 0 && k != static_cast<size_t>(expected)) return 0;
    out.resize(k);
    for (size_t i = 0; i < k; ++i) {
        if (!pyRealAsDouble(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i)), out[i])) {
            *bad = i;
            return -1;
        }
    }
    return 1;
}

// Whether element i of an answer is a complex number (no Python error left pending).
bool answerIsComplex(PyObject* answer, size_t i) {
    PyRef item(PySequence_GetItem(answer, static_cast<Py_ssize_t>(i)));
    const bool complex = item && isComplexNumber(item.get());
    PyErr_Clear();
    return complex;
}

// Whether entry j of row i of jac's answer is a complex number (no Python error left pending).
bool entryIsComplex(PyObject* answer, size_t i, size_t j) {
    PyRef row(PySequence_GetItem(answer, static_cast<Py_ssize_t>(i)));
    const bool complex = row && answerIsComplex(row.get(), j);
    PyErr_Clear();
    return complex;
}

// The shape jac answered with, and where reading it failed.
struct JacobianRead {
    size_t rows = 0;         // its row count
    size_t row = kWhole;     // the first row of another length, or of an entry that is no number
    size_t entries = 0;      // that row's length
    size_t entry = kWhole;   // the entry that is no number
};

// The answer of jac as an m x n row-major matrix. 1 on success; 0 when its row count differs from m
// (read.row == kWhole) or row read.row has read.entries entries, not n; -1 with a Python error
// pending when it (read.row == kWhole) or row read.row (read.entry == kWhole) is no sequence, or entry
// read.entry of that row is no number.
int readJacobian(PyObject* J, size_t m, size_t n, std::vector<double>& out, JacobianRead& read) {
    PyRef list(PySequence_List(J));
    if (!list) return -1;
    read.rows = static_cast<size_t>(PyList_Size(list.get()));
    if (read.rows != m) return 0;
    out.assign(m * n, 0.0);
    for (size_t i = 0; i < m; ++i) {
        read.row = i;
        PyRef items(PySequence_List(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i))));
        if (!items) return -1;
        read.entries = static_cast<size_t>(PyList_Size(items.get()));
        if (read.entries != n) return 0;
        for (size_t j = 0; j < n; ++j) {
            double a = 0.0;
            if (!pyRealAsDouble(PyList_GetItem(items.get(), static_cast<Py_ssize_t>(j)), a)) {
                read.entry = j;
                return -1;
            }
            out[i * n + j] = a;
        }
    }
    read.row = kWhole;
    return 1;
}

// The text of a jac answer of the wrong shape, at record time or at replay.
std::string jacobianShapeText(const std::string& name, bool atReplay, size_t m, size_t n, const JacobianRead& read) {
    std::string text = "external function '" + name + "': jac ";
    if (read.row == kWhole)
        text += "returned " + counted(read.rows, "row", "rows") +
                (atReplay ? " at replay, but " + counted(m, "output was", "outputs were") + " recorded"
                          : " at record time, but f returned " + counted(m, "value", "values"));
    else
        text += "row " + std::to_string(read.row) + " has " + counted(read.entries, "entry", "entries") +
                (atReplay ? " at replay, but " + counted(n, "input was", "inputs were") + " recorded"
                          : " at record time, but " + counted(n, "input was", "inputs were") + " given");
    return text + " (" + jacobianShape(m, n) + ")";
}

// Keeps the pending Python error for the call that started the replay and fails the block with it,
// so that the lanes are flagged: the block's outputs (or, in the reverse, its adjoints) were not
// computed. callable is "f" or "jac", pass "forward" or "reverse".
[[noreturn]] void failWithPythonError(const std::string& name, const char* callable, const char* pass) {
    PyObject* type = PyErr_Occurred();
    Py_XINCREF(type);
    capturePythonError();
    std::string kind = "an exception";
    if (type) {
        if (PyObject* text = PyType_GetName(reinterpret_cast<PyTypeObject*>(type))) {
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, nullptr)) kind = utf8;
            Py_DECREF(text);
        }
        PyErr_Clear();
        Py_DECREF(type);
    }
    throw std::runtime_error("external function '" + name + "': " + callable + " failed at replay with " + kind +
                             ", which " + pass + "() raises; " +
                             (pass[0] == 'f' ? "the block's outputs were not computed"
                                             : "no adjoint was carried through the block"));
}

// The interpreter lock for the life of the guard; refuses (throws) once the interpreter is no
// longer initialised, when taking the lock could hang the process.
class InterpreterLock {
public:
    InterpreterLock() {
        if (!Py_IsInitialized())
            throw std::runtime_error("py_ext_func: the Python interpreter is shutting down; the callable was not run");
        state_ = PyGILState_Ensure();
    }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;
    ~InterpreterLock() { PyGILState_Release(state_); }

private:
    PyGILState_STATE state_;
};

// Kind tests on the nibble of a code.
bool frozenCode(uint64_t code) { return vexaNG::detail::bankFrozen(code & 15); }
bool differentiableDouble(uint64_t code) {
    const unsigned n = code & 15;
    return n != 0 && !(n & 8) && (n & 2);
}

class PyExtFuncBlock final : public vexaNG::ComputeBlockT<PyExtFuncBlock> {
public:
    PyExtFuncBlock() {
        name = "py_ext_func";
        supportedKinds = 1;
    }
    ~PyExtFuncBlock() override {
        if ((f || jac) && Py_IsInitialized()) {
            PyGILState_STATE state = PyGILState_Ensure();
            Py_XDECREF(f);
            Py_XDECREF(jac);
            PyGILState_Release(state);
        }
    }

    std::vector<uint64_t> inputCodes;
    std::vector<uint64_t> outputCodes;
    PyObject* f = nullptr;
    PyObject* jac = nullptr;

    void forwardScalar(ScalarWorkSpace& ws) { forwardOn(ws); }
    void reverseScalar(ScalarWorkSpace& ws) { reverseOn(ws); }
    void forwardAvx2(Avx2WorkSpace& ws) { forwardOn(ws); }
    void reverseAvx2(Avx2WorkSpace& ws) { reverseOn(ws); }

private:
    // Lane 0 of a value (the value itself on the scalar kind).
    template <class V>
    static double lane0(const V& v) {
        if constexpr (std::is_same_v<V, double>)
            return v;
        else
            return v[0];
    }

    // The value of an input code in lane 0: frozen codes from the tape's frozen plane (checked by
    // the workspace), constants from the constant pool, the rest from their bank's plane. A code
    // beyond its bank reads 0.
    template <class Ws>
    static double inputValue(Ws& ws, uint64_t code) {
        const unsigned bank = code & 15;
        const uint64_t slot = code >> 4;
        if (frozenCode(code)) return lane0(ws.val(code));
        if (bank == 0) {
            const uint64_t count = VEXAPI_Ctl_TapeConstantsCount(ws.boundTape());
            if (slot >= count || !ws.valueTable()[0]) return 0.0;
            return lane0(ws.val(code));
        }
        if (slot == 0 || slot > ws.bankCount(bank) || !ws.valueTable()[bank]) return 0.0;
        return lane0(ws.val(code));
    }

    // callable([input values as floats]); a new reference or null with the error pending.
    template <class Ws>
    PyObject* callOnInputs(PyObject* callable, Ws& ws) {
        ws.checkTape();
        PyObject* args = PyList_New(static_cast<Py_ssize_t>(inputCodes.size()));
        if (!args) return nullptr;
        for (size_t j = 0; j < inputCodes.size(); ++j) {
            PyObject* x = PyFloat_FromDouble(inputValue(ws, inputCodes[j]));
            if (!x) {
                Py_DECREF(args);
                return nullptr;
            }
            PyList_SetItem(args, static_cast<Py_ssize_t>(j), x);
        }
        PyObject* r = callWithOneArgument(callable, args);
        Py_DECREF(args);
        return r;
    }

    // Writes lane 0's value into every lane of an output (never a frozen, constant or unmarked code).
    template <class Ws>
    static void writeOutput(Ws& ws, uint64_t code, double v) {
        const unsigned bank = code & 15;
        const uint64_t slot = code >> 4;
        if (code == 0 || bank == 0 || frozenCode(code)) return;
        if (slot == 0 || slot > ws.bankCount(bank) || !ws.valueTable()[bank]) return;
        ws.setVal(code, v);
    }

    // f on the replayed inputs: all outputs written, or none. A Python error (f raised, its answer
    // is no sequence or holds something that is no number) is kept for the call that started the
    // replay and fails the block, as an answer of another count than was recorded does (the
    // exception latches it on every lane).
    template <class Ws>
    void forwardOn(Ws& ws) {
        InterpreterLock lock;
        PyRef r(callOnInputs(f, ws));
        std::vector<double> values;
        size_t count = 0, bad = kWhole;
        const int status =
            r ? readOutputs(r.get(), static_cast<long long>(outputCodes.size()), values, &count, &bad) : -1;
        if (status < 0) failWithPythonError(name, "f", "forward");
        if (status == 0)
            throw std::runtime_error("external function '" + name + "': f returned " +
                                     counted(count, "value", "values") + " at replay, but " +
                                     counted(outputCodes.size(), "output was", "outputs were") + " recorded");
        for (size_t i = 0; i < values.size(); ++i) writeOutput(ws, outputCodes[i], values[i]);
    }

    // The adjoint cell of a code in lane 0, or null when its bank has no adjoint or flag plane.
    template <class Ws>
    static double* adjointCell(Ws& ws, uint64_t code, uint8_t** flag) {
        const unsigned bank = code & 15;
        const uint64_t slot = code >> 4;
        double* plane = static_cast<double*>(ws.adjointTable()[bank]);
        uint8_t* flags = ws.flagPlanes()->planes[bank];
        if (!plane || !flags || slot == 0 || slot > ws.bankCount(bank)) return nullptr;
        *flag = &flags[slot];
        return &plane[vexaNG::detail::bankPerLane(bank) ? slot * Ws::L : slot];
    }

    // Whether the workspace's last forward raised an error at this block (every reverse over that
    // forward lists its records before it runs any block).
    template <class Ws>
    bool failedInLastForward(Ws& ws) const {
        CBExec* exec = ws.exec();
        if (!exec || nodeId < 0) return false;
        const uint64_t count = VEXAPI_Ctl_CBExecErrorCount(exec);
        for (uint64_t i = 0; i < count; ++i)
            if (VEXAPI_Ctl_CBExecErrorAtBlock(exec, i) == nodeId) return true;
        return false;
    }

    // jac on the replayed inputs, then the adjoints: every entry read before any adjoint changes.
    // Python errors are kept for the call that started the replay and fail the block, as a jac of
    // another shape than the recorded outputs and inputs does.
    template <class Ws>
    void reverseOn(Ws& ws) {
        // A forward that failed here computed none of the block's outputs and flagged its lanes:
        // the reverse carries nothing through the block and does not ask jac at inputs f could
        // not answer.
        if (failedInLastForward(ws)) return;
        InterpreterLock lock;
        PyRef J(callOnInputs(jac, ws));
        const size_t m = outputCodes.size(), n = inputCodes.size();
        std::vector<double> a;
        JacobianRead read;
        const int status = J ? readJacobian(J.get(), m, n, a, read) : -1;
        if (status < 0) failWithPythonError(name, "jac", "reverse");
        if (status == 0)
            throw std::runtime_error(jacobianShapeText(name, true, m, n, read));
        for (size_t i = 0; i < m; ++i) {
            if (outputCodes[i] == 0) continue;
            uint8_t* outFlag = nullptr;
            double* out = adjointCell(ws, outputCodes[i], &outFlag);
            if (!out || *outFlag != 1) continue;
            for (size_t j = 0; j < n; ++j) {
                if (!differentiableDouble(inputCodes[j])) continue;
                uint8_t* inFlag = nullptr;
                double* in = adjointCell(ws, inputCodes[j], &inFlag);
                if (!in) continue;
                const double c = *out * a[i * n + j];
                if (*inFlag == 1) {
                    *in = c + *in;
                } else {
                    ws.wipeStaleAdjoints();
                    *in = 0.0;
                    *inFlag = 1;
                    *in = c;
                }
            }
        }
    }
};

// A new list of the cells' values as floats; null with the Python error set.
PyObject* floatsOf(const RealCells& cells) {
    PyObject* values = PyList_New(static_cast<Py_ssize_t>(cells.size()));
    if (!values) return nullptr;
    for (size_t j = 0; j < cells.size(); ++j) {
        PyObject* x = PyFloat_FromDouble(cells[j].value);
        if (!x) {
            Py_DECREF(values);
            return nullptr;
        }
        PyList_SetItem(values, static_cast<Py_ssize_t>(j), x);
    }
    return values;
}

PyObject* externalFunction(PyObject*, PyObject* args) {
    PyObject* inputs = nullptr;
    PyObject* f = nullptr;
    PyObject* jac = nullptr;
    const char* blockName = "py_ext_func";
    if (!PyArg_ParseTuple(args, "OOO|s", &inputs, &f, &jac, &blockName)) return nullptr;
    if (!VEXAPI_Ctl_IsRecording()) {
        if (VEXAPI_Ctl_IsRecordingOpen()) {
            // Paused: inside vx.passive(), or inside a solver's function, which the solve on plain values
            // calls with the recording paused.
            PyErr_SetString(PyExc_RuntimeError,
                            "external_function cannot record while the recording is paused: inside vx.passive(), "
                            "or inside least_squares' residual function or root_scalar's objective, which are "
                            "solved on plain values with the recording paused (a Python callback block is no "
                            "part a solver's body can hold). Call it before the solver, on the solver's inputs, "
                            "and pass its outputs in as data (args), or write the model with vx.math functions");
            return nullptr;
        }
        PyErr_SetString(PyExc_RuntimeError, "external_function requires an active recording");
        return nullptr;
    }
    try {
        const std::string name = blockName;
        PyObject* list = PySequence_List(inputs);
        if (!list) return nullptr;
        const Py_ssize_t n = PyList_Size(list);
        RealCells X;
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (!appendNumericCell(PyList_GetItem(list, j), X)) {
                Py_DECREF(list);
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "external_function inputs must be numeric");
                return nullptr;
            }
        }
        Py_DECREF(list);

        // f and jac answer on the record-time values before anything is recorded, so that a call
        // that raises leaves the tape as it was.
        std::vector<double> results;
        {
            PyRef values(floatsOf(X));
            if (!values) return nullptr;
            PyRef r(callWithOneArgument(f, values.get()));
            if (!r) return nullptr;
            size_t count = 0, bad = kWhole;
            if (readOutputs(r.get(), -1, results, &count, &bad) < 0) {
                if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyErr_Clear();
                    if (bad == kWhole)
                        PyErr_Format(PyExc_TypeError,
                                     "external function '%s': f must return a sequence of numbers, one per output, "
                                     "not %s",
                                     blockName, typeName(r.get()).c_str());
                    else
                        PyErr_Format(PyExc_TypeError, "external function '%s': value %zu that f returned is %s",
                                     blockName, bad,
                                     answerIsComplex(r.get(), bad) ? "complex, no real number" : "not a number");
                }
                return nullptr;
            }
        }
        const size_t m = results.size();
        {
            PyRef values(floatsOf(X));
            if (!values) return nullptr;
            PyRef J(callWithOneArgument(jac, values.get()));
            if (!J) return nullptr;
            std::vector<double> a;
            JacobianRead read;
            const int status = readJacobian(J.get(), m, X.size(), a, read);
            if (status < 0) {
                if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyErr_Clear();
                    std::string where = read.row == kWhole    ? "jac's answer is no sequence of rows"
                                        : read.entry == kWhole ? "jac row " + std::to_string(read.row) +
                                                                     " is no sequence of numbers"
                                                               : "jac row " + std::to_string(read.row) + ", entry " +
                                                                     std::to_string(read.entry) +
                                                                     (entryIsComplex(J.get(), read.row, read.entry)
                                                                          ? " is complex, no real number"
                                                                          : " is not a number");
                    PyErr_Format(PyExc_TypeError, "external function '%s': %s (%s, one per output and input)",
                                 blockName, where.c_str(), jacobianShape(m, X.size()).c_str());
                }
                return nullptr;
            }
            if (status == 0) {
                PyErr_SetString(PyExc_ValueError, jacobianShapeText(name, false, m, X.size(), read).c_str());
                return nullptr;
            }
        }

        auto block = std::make_shared<PyExtFuncBlock>();
        block->inputCodes.reserve(X.size());
        for (NgReal& x : X) block->inputCodes.push_back(VEXAPI_MarkAsOutput(&x.value));
        Py_INCREF(f);
        block->f = f;
        Py_INCREF(jac);
        block->jac = jac;
        PyExtFuncBlock::attach(block, blockName);

        uint64_t K = 0;
        for (uint64_t code : block->inputCodes) K |= code & 15;
        const int k = static_cast<int>(K & 7);
        block->outputCodes.assign(m, 0);
        RealCells Y;
        PyObject* out = PyList_New(static_cast<Py_ssize_t>(m));
        if (!out) return nullptr;
        for (size_t j = 0; j < m; ++j) {
            const double v = results[j];
            NgReal& y = Y.emplace_back(v);
            uint64_t code;
            if (k & 1) {
                code = VEXAPI_MarkAsInputWithFlags(&y.value, k);
            } else if (k & 2) {
                code = (k & 4) ? VEXAPI_MarkAsDiff(&y.value) : VEXAPI_MarkAsDiffScalar(&y.value);
                VEXAPI_Ctl_CaptureFrozenValue(code, v);
            } else {
                code = VEXAPI_MarkAsInput(&y.value);
            }
            block->outputCodes[j] = code;
            PyObject* item = NgReal_FromDouble(&y);
            if (!item) {
                Py_DECREF(out);
                return nullptr;
            }
            PyList_SetItem(out, static_cast<Py_ssize_t>(j), item);
        }
        return out;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

}  // namespace

const char kExternalFunctionDoc[] =
    "external_function(inputs, f, jac, name='py_ext_func') -> list\n\n"
    "Record a Python function as one block of the calling thread's open recording (positional arguments only). "
    "inputs is an iterable of numbers (idouble, iint, float, int, bool). f(xs) takes a list of floats, one per "
    "input, and returns a sequence of numbers, one per output; jac(xs) returns the Jacobian at xs: a sequence of "
    "rows, one per output, each a sequence of the output's derivatives by the inputs, one per input. Both are "
    "called once now, with the record-time values, before anything is recorded; at replay f runs again in every "
    "forward() and jac in every reverse() over a forward in which f answered, always with floats. The result is a list with one idouble per value f "
    "returned: each replay writes them from f's answer at the replayed inputs, and the reverse carries their "
    "adjoints to the inputs through jac. name names the block (Functions.blocks(), Workspace.errors()). The block "
    "replays on 'scalar' workspaces only.\n\n"
    "Raises RuntimeError outside a recording and while it is paused: inside vx.passive(), and inside "
    "least_squares' residual function or root_scalar's objective, which are solved on plain values with the "
    "recording paused (a Python callback block is no part a solver's body can hold: call external_function before "
    "the solver and pass its outputs in as data); TypeError for an input that is not a number (an ibool, a str ...) "
    "or when f or jac answers with something that is not a sequence of numbers (of rows of numbers, for jac); "
    "ValueError when jac's answer has another shape than one row per value of f and one entry per input; and "
    "whatever f or jac raise. A call that raises records nothing. At replay nothing of a bad answer is used: an "
    "exception of f or jac (KeyboardInterrupt included), or an answer that is not a sequence of numbers, is raised "
    "by the forward() or reverse() that called it; an answer with another count of values, rows or entries than "
    "was recorded is not raised. Either way the lanes are flagged (Workspace.is_any_error()), so that the values "
    "(or adjoints) that replay did not compute never read as good until a replay that runs through, and "
    "Workspace.errors() names the external function and the exception's type or the counts. A "
    "saved tape does not carry f and jac: a replay of the loaded tape flags every lane at this block, so record "
    "the model again in the process that replays it.";

PyObject* rootScalar(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kRootScalarDoc[];

PyMethodDef* blockFunctionTable() {
    static PyMethodDef table[] = {
        {"external_function", externalFunction, METH_VARARGS, kExternalFunctionDoc},
        {"root_scalar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rootScalar)),
         METH_VARARGS | METH_KEYWORDS, kRootScalarDoc},
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

}  // namespace vexa_py
