#include "recording/recording_context.h"

namespace vexang {

RecordingContext* context_new(u64 chunk_bytes) {
    auto* c = static_cast<RecordingContext*>(malloc_or_fail(sizeof(RecordingContext)));
    if (!c) return nullptr;
    tape_init(&c->tape, chunk_bytes);
    return c;
}

void context_discard(RecordingContext* c) {
    if (!c) return;
    tape_destroy(&c->tape);
    engine_free(c);
}

}  // namespace vexang
