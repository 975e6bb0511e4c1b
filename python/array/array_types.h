// Type specs of the arrays of active doubles and bools, and the array function table.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyType_Spec* arrayNGTypeSpec();
PyType_Spec* boolArrayNGTypeSpec();
PyMethodDef* arrayFunctionTable();

}  // namespace vexa_py
