// idouble's method table (61 entries) and its attributes real and imag.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyMethodDef* idoubleMethods();
PyGetSetDef* idoubleGetSet();

}  // namespace vexa_py
