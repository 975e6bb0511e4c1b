#include "recording/recording_context.h"

#include "recording/debugger_registry.h"

namespace vexang {

RecordingContext* context_new(u64 chunk_bytes) {
    auto* c = static_cast<RecordingContext*>(engine_calloc(1, sizeof(RecordingContext)));
    if (!c) {
        record_failure();
        return nullptr;
    }
    tape_init(&c->tape, chunk_bytes);
    c->checks.combined_byte = 1;
    call_site_registry_init(&c->check_texts);
    diag_state_init(&c->diag);
    return c;
}

const void* context_shadow_map_address(RecordingContext* c) { return &c->map; }

void context_destroy(RecordingContext* c, u32 flags) {
    if (!c) return;
    call_site_registry_free_arrays(&c->check_texts);
    vec_free(c->checks.context_stack);
    vec_free(c->checks.contexts);
    vec_free(c->checks.records);
    vec_free(c->checks.message_offsets);
    vec_free(c->warnings);
    shadow_map_release(c->map);
    tape_destroy(&c->tape);
    if (flags & 1) engine_free(c);
}

void context_discard(RecordingContext* c) {
    if (!c) return;
    diag_close_owned_sink(&c->diag);
    if (diag_bound_state() == &c->diag) diag_unbind();
    dbg_registry_leave();
    context_destroy(c, 1);
}

}  // namespace vexang
