// Type specs of the kernel and workspace types: Functions and Workspace (the handle types in
// kernel/handle_types.h).
#pragma once

#include "core/py_api.h"
#include "kernel/handle_types.h"

namespace vexa_py {

PyType_Spec* functionsTypeSpec();
PyType_Spec* workspaceTypeSpec();

}  // namespace vexa_py
