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

// The engine's error code for a client block driven on a loaded tape before its table is installed
// again: an external function of a saved tape, whose callables did not travel with it.
inline constexpr int32_t kClientNotInstalled = -7;

// What a replay reports for an external function of a loaded tape, whose callables did not travel
// with the saved tape (name: the block's name).
std::string loadedExternalFunctionText(const char* name);

// callable(arg): a new reference, or null with the error pending.
inline PyObject* callWithOneArgument(PyObject* callable, PyObject* arg) {
    return PyObject_CallFunctionObjArgs(callable, arg, nullptr);
}

// Holds the first Python exception raised across several interpreter calls, so that later calls
// do not run with an exception pending; restore() puts it back (answering whether there was one).
class FirstPythonError {
public:
    FirstPythonError() = default;
    FirstPythonError(const FirstPythonError&) = delete;
    FirstPythonError& operator=(const FirstPythonError&) = delete;
    ~FirstPythonError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }
    // Takes a pending exception (keeping only the first one).
    void take() {
        if (!PyErr_Occurred()) return;
        if (type_) {
            PyErr_Clear();
            return;
        }
        PyErr_Fetch(&type_, &value_, &traceback_);
    }
    bool restore() {
        take();
        if (!type_) return false;
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
        return true;
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace vexa_py
