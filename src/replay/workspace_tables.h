// The caller's replay tables: flag-plane state changes shared by every replay drive.
#pragma once

#include "recording/tape.h"

namespace vexang {

// Byte 0 of every non-null flag plane becomes stale (2); a null table does nothing.
void mark_adj_flags_stale(AdjFlagPlanes* flags);

// Zeroes every non-null flag plane over max(next-fresh counter, 1) bytes of its bank: the whole
// plane, state byte included, so the state becomes clean (0). The table must not be null.
void clear_adj_flags(const Tape* tape, AdjFlagPlanes* flags);

// The plane state as readers see it: byte 0 of the first non-null plane in bank order, 0 when the
// table is null or has no plane.
u8 adj_flags_state(const AdjFlagPlanes* flags);

}  // namespace vexang
