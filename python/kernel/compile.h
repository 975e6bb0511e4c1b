// Functions.compile(backend): the backend names, the compilation with the interpreter lock
// released and standard error captured, and the default workspace kind it sets.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyObject* functionsCompile(PyObject* self, PyObject* args, PyObject* kwds);
extern const char kCompileDoc[];

}  // namespace vexa_py
