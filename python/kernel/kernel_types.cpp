// The Functions and Workspace types. Their behaviour is not built yet: until it is, each type
// exists so that the module's layout is complete, and neither can be constructed from Python
// (Workspace never can: only the module makes it).
#include "kernel/kernel_types.h"

namespace vexa_py {

namespace {

constexpr unsigned long kNotConstructible = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Slot kEmptySlots[] = {{0, nullptr}};

PyType_Spec kFunctionsSpec = {"vexa._vexa_ngg.Functions", sizeof(PyObject), 0, kNotConstructible, kEmptySlots};
PyType_Spec kWorkspaceSpec = {"vexa._vexa_ngg.Workspace", sizeof(PyObject), 0, kNotConstructible, kEmptySlots};

}  // namespace

PyType_Spec* functionsTypeSpec() { return &kFunctionsSpec; }
PyType_Spec* workspaceTypeSpec() { return &kWorkspaceSpec; }

}  // namespace vexa_py
