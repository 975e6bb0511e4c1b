// Diagnostics channels: a recording's DiagState, bound to its thread while it records, and the
// events delivered as text lines to a client sink or to the file named in VEXANG_DIAG.
#pragma once

#include "recording/runtime.h"
#include "vexaNG/apiNG.h"

namespace vexang {

struct DiagState {
    u32 mask;          // bit c: channel c enabled (0 .. 30)
    u8 floors[31];     // lowest level delivered, per channel
    DiagSink sink;
    u8 owned;          // the sink is a file opened from the environment
};

void diag_state_init(DiagState* s);
void diag_bind(DiagState* s, DiagState** old_state, const u32** old_mask);
DiagState* diag_bound_state();
void diag_close_owned_sink(DiagState* s);
void diag_unbind();

}  // namespace vexang
