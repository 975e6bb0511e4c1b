// Seams for the module's tests, compiled only with VEXA_PYTHON_TEST_HOOKS: open a traced recording
// before recordings can be opened from Python, and call the shared kernels that no Python-facing
// operation reaches yet.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyMethodDef* testHookFunctions();

}  // namespace vexa_py
