#include "recording/diagnostics.h"

#include <cstring>

namespace vexang {

// Placeholder until the diagnostics channels land: states bind, nothing is ever delivered.

void diag_state_init(DiagState* s) {
    std::memset(s, 0, sizeof(*s));
    std::memset(s->floors, 2, sizeof(s->floors));
}

void diag_bind(DiagState* s, DiagState** old_state, const u32** old_mask) {
    ThreadRecordingState& t = thread_state();
    if (old_state) *old_state = t.diag_state;
    if (old_mask) *old_mask = t.channel_mask;
    t.diag_state = s;
    t.channel_mask = s ? &s->mask : nullptr;
    t.level_floors = s ? s->floors : nullptr;
}

DiagState* diag_bound_state() { return thread_state().diag_state; }

void diag_close_owned_sink(DiagState* s) {
    if (!s || !s->owned) return;
    s->sink = DiagSink{};
    s->owned = 0;
}

void diag_unbind() { diag_bind(nullptr, nullptr, nullptr); }

}  // namespace vexang

extern "C" VEXAPI void VEXAPI_Ctl_DiagInitFromEnv(void) {}
