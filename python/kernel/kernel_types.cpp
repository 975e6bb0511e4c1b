// The kernel and workspace types. Their behaviour is not built yet: until it is, each type exists
// so that the module's layout is complete, and none of them can be constructed from Python
// (Workspace and CmpSwitch never can: only the module makes them).
#include "kernel/kernel_types.h"

namespace vexa_py {

namespace {

constexpr unsigned long kNotConstructible = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Slot kEmptySlots[] = {{0, nullptr}};

PyType_Spec kArgumentSpec = {"vexa._vexa_ngg.Argument", sizeof(PyObject), 0, kNotConstructible, kEmptySlots};
PyType_Spec kResultSpec = {"vexa._vexa_ngg.Result", sizeof(PyObject), 0, kNotConstructible, kEmptySlots};
PyType_Spec kFunctionsSpec = {"vexa._vexa_ngg.Functions", sizeof(PyObject), 0, kNotConstructible, kEmptySlots};
PyType_Spec kWorkspaceSpec = {"vexa._vexa_ngg.Workspace", sizeof(PyObject), 0, kNotConstructible, kEmptySlots};
PyType_Spec kCmpSwitchSpec = {"vexa._vexa_ngg.CmpSwitch", sizeof(PyObject), 0, kNotConstructible, kEmptySlots};

}  // namespace

PyType_Spec* argumentTypeSpec() { return &kArgumentSpec; }
PyType_Spec* resultTypeSpec() { return &kResultSpec; }
PyType_Spec* functionsTypeSpec() { return &kFunctionsSpec; }
PyType_Spec* workspaceTypeSpec() { return &kWorkspaceSpec; }
PyType_Spec* cmpSwitchTypeSpec() { return &kCmpSwitchSpec; }

}  // namespace vexa_py
