// The math submodule. Its functions are not built yet: the submodule has no functions.
#include "math/control_types.h"

namespace vexa_py {

namespace {

PyMethodDef kMathMethods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef kMathModule = {PyModuleDef_HEAD_INIT, "_vexa_ng.math", nullptr, -1, kMathMethods,
                           nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyObject* createMathModule() { return PyModule_Create2(&kMathModule, PYTHON_ABI_VERSION); }

}  // namespace vexa_py
