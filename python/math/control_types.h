// Type specs of recorded control flow and error checks, and the math submodule.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyType_Spec* functionBranchManagerTypeSpec();
PyType_Spec* ifBranchManagerTypeSpec();
PyType_Spec* passiveTypeSpec();
PyType_Spec* errorCheckTypeSpec();

// Creates the submodule "_vexa_ng.math" (new reference, or null with an error).
PyObject* createMathModule();

}  // namespace vexa_py
