#include "recording/debugger_registry.h"

namespace vexang {

// Placeholder until the debugger registry lands.
void dbg_registry_enter(RecordingContext*) {}
void dbg_registry_leave() {}
void dbg_registry_update_sole() {}

}  // namespace vexang
