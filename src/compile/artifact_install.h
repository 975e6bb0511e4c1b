// Making kernel artifacts runnable in this process and undoing it.
#pragma once

#include "codegen/kernel_artifact.h"

namespace vexang {

// Undoes what installing made: frees the executable mapping (machine-code kinds; mapped size
// set to 0) or unloads the library (every other kind) when a handle or mapping base is set, then
// clears handle and entry function; then deletes each temporary file whose path is set, frees
// the path and clears it. Unloading comes first, so the library file is no longer in use.
void artifact_release(KernelArtifact* a);

}  // namespace vexang
