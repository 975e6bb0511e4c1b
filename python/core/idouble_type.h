// The idouble type: number protocol, hash, rich comparison, constructor and text forms.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyType_Spec* idoubleTypeSpec();

// Raises the integer-division TypeError and answers true when a or b is an active iint and both
// are numeric; otherwise false with no error.
bool rejectActiveIntDivision(PyObject* a, PyObject* b, const char* operation);

}  // namespace vexa_py
