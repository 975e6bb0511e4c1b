// Segment liveness of a sealed tape: a backward walk from the last segment to the first that
// lists, per segment, the differentiable variables born before the segment that its live
// operations read or that a block reads at one of its ends (live-in), and the differentiable
// results it writes that nothing downstream reads (dead writes). The tape's outputs and every
// variable a block reads between its replays are the walk's roots. A tape holding an operation the walk cannot model gets a record marked
// failed, whose lists are incomplete and never used.
#pragma once

#include "recording/tape.h"

namespace vexang {

struct SegmentLiveness {
    GrowArray<u64> live_in;            // runs by segment, last segment's run first
    GrowArray<u64> live_in_begin;      // one per segment
    GrowArray<u64> live_in_end;
    GrowArray<u64> dead_writes;        // emptied by the carried-state build
    GrowArray<u64> dead_writes_begin;
    GrowArray<u64> dead_writes_end;
    u8 failed;
};

// Null when an allocation fails (the calling thread's failure error is set); nothing survives.
SegmentLiveness* build_segment_liveness(const Tape* tape);

// Releases the six arrays and the record; accepts null.
void segment_liveness_free(SegmentLiveness* liveness);

}  // namespace vexang
