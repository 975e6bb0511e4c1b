// Type specs of the active bool and integer types.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyType_Spec* iboolTypeSpec();
PyType_Spec* iintTypeSpec();

}  // namespace vexa_py
