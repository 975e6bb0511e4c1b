// Process-wide objects that module initialisation creates and the rest of the module reads.
// Each holds a reference of its own for the life of the process.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

// A type whose allocation and release slots are kept for the object makers and deallocators.
struct KeptType {
    PyTypeObject* type = nullptr;
    allocfunc alloc = nullptr;
    freefunc free = nullptr;
};

extern KeptType g_idouble;
extern KeptType g_ibool;
extern KeptType g_iint;
extern KeptType g_argument;
extern KeptType g_result;
extern KeptType g_arrayNG;
extern KeptType g_boolArrayNG;

extern PyTypeObject* g_functionsType;
extern PyTypeObject* g_workspaceType;
extern PyTypeObject* g_functionBranchManagerType;
extern PyTypeObject* g_ifBranchManagerType;
extern PyTypeObject* g_passiveType;
extern PyTypeObject* g_errorCheckType;
extern PyTypeObject* g_cmpSwitchType;

extern PyObject* g_backendUnavailableWarning;
extern PyObject* g_unseededReverseWarning;
extern PyObject* g_convergenceWarning;
extern PyObject* g_computeBlockError;
extern PyObject* g_capturedMin;
extern PyObject* g_capturedMax;
extern PyObject* g_numpy;  // null when NumPy could not be imported

}  // namespace vexa_py
