#include "recording/recording_context.h"

#include <atomic>
#include <cstring>

#include "recording/debugger_registry.h"

namespace vexang {

namespace {

// One context block kept from the last stop for the next start: the block is half a megabyte
// (the address map), and a fresh one costs a calloc of new pages on every start. Its map is all
// zero again after the release (the release clears what it made).
std::atomic<RecordingContext*> g_spare_context{nullptr};

RecordingContext* context_block() {
    RecordingContext* c = g_spare_context.exchange(nullptr, std::memory_order_acquire);
    if (!c) return static_cast<RecordingContext*>(engine_calloc(1, sizeof(RecordingContext)));
    // Counted as an allocation, like the calloc it stands for.
    if (engine_alloc_fault_injected()) {
        context_recycle(c);
        return nullptr;
    }
    std::memset(static_cast<void*>(c), 0, offsetof(RecordingContext, map));
    char* after_map = reinterpret_cast<char*>(c) + offsetof(RecordingContext, map) + sizeof(ShadowMap);
    std::memset(after_map, 0, sizeof(RecordingContext) - offsetof(RecordingContext, map) - sizeof(ShadowMap));
    return c;
}

}  // namespace

void context_recycle(RecordingContext* c) {
    if (!c) return;
    RecordingContext* old = g_spare_context.exchange(c, std::memory_order_acq_rel);
    engine_free(old);
}

RecordingContext* context_new(u64 chunk_bytes) {
    auto* c = context_block();
    if (!c) {
        record_failure();
        return nullptr;
    }
    shadow_cache_reset(c->shadow_cache);
    tape_init(&c->tape, chunk_bytes);
    context_sync_release_floors(c);
    c->checks.combined_byte = 1;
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
    vec_free(c->input_values);
    if (c->lm_record && c->lm_record_free) c->lm_record_free(c->lm_record);
    c->lm_record = nullptr;
    c->lm_record_free = nullptr;
    shadow_map_release(c->map);
    // Flag 2: the tape was moved out at stop and left only zeros behind.
    if (!(flags & 2)) tape_destroy(&c->tape);
    if (flags & 1) engine_free(c);
}

void context_discard(RecordingContext* c) {
    if (!c) return;
    diag_close_owned_sink(&c->diag);
    if (diag_bound_state() == &c->diag) diag_unbind();
    dbg_registry_leave();
    context_destroy(c, 1);
}

void context_release(u64 code, RecordingContext* c) { var_release(&c->tape, code); }

}  // namespace vexang
