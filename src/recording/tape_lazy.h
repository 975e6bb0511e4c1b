// Members of a sealed tape built on first query: the segment-state index and the derived planes
// (single-precision and integer copies of the constants and frozen planes). Each is built by the
// first thread that asks, without a lock, and published with one compare-and-swap on the tape's
// pointer; a thread that loses the race frees its copy and uses the published one.
#pragma once

#include "recording/tape.h"

namespace vexang {

struct DerivedPlanes {
    float* f32_constants;      // one per pool entry
    i32* i32_constants;        // low 32 bits of each pattern
    u64 constant_count;
    float* f32_frozen[16];     // per bank; null for an empty frozen plane
    u64 frozen_count[16];
};

struct SegStateIndex {
    u64 segment_count;         // checkpoints + 1
    u64* offsets;              // segment_count + 1 entries
    u64* codes;                // codes born per segment, bank by bank, slot by slot
};

void seg_state_index_free(SegStateIndex* s);
void derived_planes_free(DerivedPlanes* d);

// The tape's structure, built and published on first use; null when it cannot be built (the
// calling thread's failure error is then set).
const DerivedPlanes* derived_planes_get(const Tape* t);
const SegStateIndex* seg_state_index_get(const Tape* t);

}  // namespace vexang
