// external_function: a Python callable and its Jacobian callable recorded as one client block. The
// callable runs once while recording and again at every forward replay of the block; the reverse
// replay multiplies the output adjoints with the Jacobian the second callable returns. Python
// exceptions raised during a replay are kept for the call that started it.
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

namespace {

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

    template <class Ws>
    void forwardOn(Ws& ws) {
        InterpreterLock lock;
        FirstPythonError error;
        PyObject* r = callOnInputs(f, ws);
        PyObject* list = r ? PySequence_List(r) : nullptr;
        Py_XDECREF(r);
        if (list) {
            const size_t n = std::min(outputCodes.size(), static_cast<size_t>(PyList_Size(list)));
            try {
                for (size_t i = 0; i < n; ++i) {
                    const double v = PyFloat_AsDouble(PyList_GetItem(list, static_cast<Py_ssize_t>(i)));
                    error.take();
                    writeOutput(ws, outputCodes[i], v);
                }
            } catch (...) {
                Py_DECREF(list);
                if (error.restore()) capturePythonError();
                throw;
            }
            Py_DECREF(list);
        }
        if (error.restore()) capturePythonError();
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

    template <class Ws>
    void reverseOn(Ws& ws) {
        InterpreterLock lock;
        FirstPythonError error;
        PyObject* J = callOnInputs(jac, ws);
        PyObject* rows = J ? PySequence_List(J) : nullptr;
        Py_XDECREF(J);
        if (rows) {
            const size_t m = std::min(outputCodes.size(), static_cast<size_t>(PyList_Size(rows)));
            for (size_t i = 0; i < m; ++i) {
                PyObject* row = PySequence_List(PyList_GetItem(rows, static_cast<Py_ssize_t>(i)));
                if (!row) break;
                const size_t n = std::min(inputCodes.size(), static_cast<size_t>(PyList_Size(row)));
                for (size_t j = 0; j < n; ++j) {
                    const double a = PyFloat_AsDouble(PyList_GetItem(row, static_cast<Py_ssize_t>(j)));
                    error.take();
                    if (!differentiableDouble(inputCodes[j]) || outputCodes[i] == 0) continue;
                    uint8_t* outFlag = nullptr;
                    double* out = adjointCell(ws, outputCodes[i], &outFlag);
                    if (!out || *outFlag != 1) continue;
                    uint8_t* inFlag = nullptr;
                    double* in = adjointCell(ws, inputCodes[j], &inFlag);
                    if (!in) continue;
                    const double c = *out * a;
                    if (*inFlag == 1) {
                        *in = c + *in;
                    } else {
                        ws.wipeStaleAdjoints();
                        *in = 0.0;
                        *inFlag = 1;
                        *in = c;
                    }
                }
                Py_DECREF(row);
            }
            Py_DECREF(rows);
        }
        if (error.restore()) capturePythonError();
    }
};

PyObject* externalFunction(PyObject*, PyObject* args) {
    PyObject* inputs = nullptr;
    PyObject* f = nullptr;
    PyObject* jac = nullptr;
    const char* blockName = "py_ext_func";
    if (!PyArg_ParseTuple(args, "OOO|s", &inputs, &f, &jac, &blockName)) return nullptr;
    if (!VEXAPI_Ctl_IsRecording()) {
        PyErr_SetString(PyExc_RuntimeError, "external_function requires an active recording");
        return nullptr;
    }
    try {
        PyObject* list = PySequence_List(inputs);
        if (!list) return nullptr;
        const Py_ssize_t n = PyList_Size(list);
        auto block = std::make_shared<PyExtFuncBlock>();
        RealCells X;
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (!appendNumericCell(PyList_GetItem(list, j), X)) {
                Py_DECREF(list);
                PyErr_SetString(PyExc_TypeError, "external_function inputs must be numeric");
                return nullptr;
            }
        }
        Py_DECREF(list);
        block->inputCodes.reserve(X.size());
        for (NgReal& x : X) block->inputCodes.push_back(VEXAPI_MarkAsOutput(&x.value));
        Py_INCREF(f);
        block->f = f;
        Py_INCREF(jac);
        block->jac = jac;
        PyExtFuncBlock::attach(block, blockName);

        PyObject* values = PyList_New(n);
        if (!values) return nullptr;
        for (Py_ssize_t j = 0; j < n; ++j) {
            PyObject* x = PyFloat_FromDouble(X[static_cast<size_t>(j)].value);
            if (!x) {
                Py_DECREF(values);
                return nullptr;
            }
            PyList_SetItem(values, j, x);
        }
        PyObject* r = callWithOneArgument(f, values);
        Py_DECREF(values);
        if (!r) return nullptr;
        PyObject* results = PySequence_List(r);
        Py_DECREF(r);
        if (!results) return nullptr;
        const Py_ssize_t m = PyList_Size(results);

        uint64_t K = 0;
        for (uint64_t code : block->inputCodes) K |= code & 15;
        const int k = static_cast<int>(K & 7);
        block->outputCodes.assign(static_cast<size_t>(m), 0);
        RealCells Y;
        PyObject* out = PyList_New(m);
        if (!out) {
            Py_DECREF(results);
            return nullptr;
        }
        // An element that is no number reads -1.0 (as the conversion gives it); the first such
        // error is raised once every output is marked, so the block stays consistent.
        FirstPythonError error;
        for (Py_ssize_t j = 0; j < m; ++j) {
            const double v = PyFloat_AsDouble(PyList_GetItem(results, j));
            error.take();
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
            block->outputCodes[static_cast<size_t>(j)] = code;
            PyObject* item = NgReal_FromDouble(&y);
            if (!item) {
                Py_DECREF(results);
                Py_DECREF(out);
                return nullptr;
            }
            PyList_SetItem(out, j, item);
        }
        Py_DECREF(results);
        if (error.restore()) {
            Py_DECREF(out);
            return nullptr;
        }
        return out;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

}  // namespace

PyObject* rootScalar(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kRootScalarDoc[];

PyMethodDef* blockFunctionTable() {
    static PyMethodDef table[] = {
        {"external_function", externalFunction, METH_VARARGS, nullptr},
        {"root_scalar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rootScalar)),
         METH_VARARGS | METH_KEYWORDS, kRootScalarDoc},
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

}  // namespace vexa_py
