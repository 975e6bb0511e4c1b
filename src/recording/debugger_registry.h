// Debugger registry: fixed 64-byte records through which debugger tools find the ShadowMap of
// every recording thread.
#pragma once

#include "recording/runtime.h"

namespace vexang {

void dbg_registry_enter(RecordingContext* c);
void dbg_registry_leave();
void dbg_registry_update_sole();

}  // namespace vexang
