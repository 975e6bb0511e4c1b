// Recorded control flow, error checks and the math submodule. Their behaviour is not built yet:
// the types exist without a constructor and the submodule has no functions.
#include "math/control_types.h"

namespace vexa_py {

namespace {

constexpr unsigned long kNotConstructible = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Slot kEmptySlots[] = {{0, nullptr}};

PyType_Spec kFunctionBranchManagerSpec = {"vexa._vexa_ngg.FunctionBranchManager", sizeof(PyObject), 0,
                                          kNotConstructible, kEmptySlots};
PyType_Spec kIfBranchManagerSpec = {"vexa._vexa_ngg.IfBranchManager", sizeof(PyObject), 0, kNotConstructible,
                                    kEmptySlots};
PyType_Spec kPassiveSpec = {"vexa._vexa_ngg.passive", sizeof(PyObject), 0, kNotConstructible, kEmptySlots};
PyType_Spec kErrorCheckSpec = {"vexa._vexa_ngg.VEXAErrorCheck", sizeof(PyObject), 0, kNotConstructible,
                               kEmptySlots};

PyMethodDef kMathMethods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef kMathModule = {PyModuleDef_HEAD_INIT, "_vexa_ng.math", nullptr, -1, kMathMethods,
                           nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyType_Spec* functionBranchManagerTypeSpec() { return &kFunctionBranchManagerSpec; }
PyType_Spec* ifBranchManagerTypeSpec() { return &kIfBranchManagerSpec; }
PyType_Spec* passiveTypeSpec() { return &kPassiveSpec; }
PyType_Spec* errorCheckTypeSpec() { return &kErrorCheckSpec; }

PyObject* createMathModule() { return PyModule_Create2(&kMathModule, PYTHON_ABI_VERSION); }

}  // namespace vexa_py
