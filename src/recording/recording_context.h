// RecordingContext: the state of one recording thread. Its leading part is the Tape being
// recorded; recording control adds the address map and the recording-only state.
#pragma once

#include "recording/tape.h"

namespace vexang {

struct RecordingContext {
    Tape tape;
};

inline Tape* context_tape(RecordingContext* c) { return &c->tape; }

// A new context with a fresh tape of the given chunk bytes; null on allocation failure.
RecordingContext* context_new(u64 chunk_bytes);

// Frees a context and everything it holds (its tape included). Used when a recording is
// abandoned: a failed stop, or a thread that exits while it records.
void context_discard(RecordingContext* c);

}  // namespace vexang
