// Type specs of the kernel and workspace types: Argument, Result, Functions, Workspace, CmpSwitch.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyType_Spec* argumentTypeSpec();
PyType_Spec* resultTypeSpec();
PyType_Spec* functionsTypeSpec();
PyType_Spec* workspaceTypeSpec();
PyType_Spec* cmpSwitchTypeSpec();

}  // namespace vexa_py
