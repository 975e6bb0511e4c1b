// Carried state of a sealed tape: what crosses each segment's boundaries. Per segment the
// variables it creates that later segments still hold (carried out, with flags), the random
// variables born earlier that it reads (forward reads), those merged with the liveness
// analysis's live-in variables (state accessed), and the carried-out variables whose last write
// in the segment is dead; for the tape the segment starts, the birth segment of every output and
// live-in entry, and the escaping variables.
#pragma once

#include "compile/analyses/segment_liveness.h"

namespace vexang {

// carried_out_flags bits.
inline constexpr u8 kCarriedReverseLive = 1;  // a later live operation or a block reads it, or a differentiable output
inline constexpr u8 kCarriedOutput = 2;       // on the tape's output list
inline constexpr u8 kCarriedAliveAtStop = 4;  // never released (or its release precedes its birth)

// state_accessed_kind values.
inline constexpr u8 kAccessForwardRead = 1;
inline constexpr u8 kAccessLiveIn = 2;

struct CarriedStateAnalysis {
    GrowArray<u64> carried_out;             // runs by segment, each by bank then slot
    GrowArray<u8> carried_out_flags;
    GrowArray<u64> carried_out_begin;       // one per segment
    GrowArray<u64> carried_out_end;
    GrowArray<u32> live_in_birth_seg;       // one per live-in entry of the liveness analysis
    u8 uses_liveness;
    GrowArray<u64> fwd_reads;
    GrowArray<u32> fwd_reads_birth_seg;
    GrowArray<u64> fwd_reads_begin;
    GrowArray<u64> fwd_reads_end;
    GrowArray<u64> state_accessed;          // forward reads, then live-in variables not read forward
    GrowArray<u32> state_accessed_birth_seg;
    GrowArray<u8> state_accessed_kind;      // 1 forward read, 2 live-in, 3 both
    GrowArray<u64> state_accessed_begin;
    GrowArray<u64> state_accessed_end;
    GrowArray<u64> dead_carried_out;
    GrowArray<u64> dead_carried_out_begin;
    GrowArray<u64> dead_carried_out_end;
    GrowArray<u32> output_birth_seg;        // one per output; 0xFFFFFFFF for passive and constant ones
    GrowArray<u64> seg_start;               // one per segment, ascending
    GrowArray<u64> escaping;                // in carried_out order
    u8 escape_notice_pending;
};

inline constexpr u32 kNoBirthSegment = 0xFFFFFFFF;

void carried_state_init(CarriedStateAnalysis* a);

// Null when an allocation fails (the liveness analysis then keeps its dead writes). On success
// the liveness analysis's dead-write arrays are released. The liveness may be null or failed.
CarriedStateAnalysis* build_carried_state(const Tape* tape, SegmentLiveness* liveness);

// Releases the storage of the twenty arrays; the record itself is its owner's to release.
void carried_state_free(CarriedStateAnalysis* a);

// The last segment whose start is not after the position; 0 with fewer than two segments.
u64 segment_of_position(const GrowArray<u64>& seg_start, u64 position);

// The state of one forward-read scan step.
struct CarriedStateBuild {
    bool ok;                  // false once an array could not grow
    const Tape* tape;
    u64 start;                // start position of the segment being scanned
    u32* stamps[16];          // per bank, one per slot: segment + 1 when already taken
    u64 stamp_count[16];
    u64 segment;
    CarriedStateAnalysis* record;
};

// The forward-read rule: takes a nonzero random code of a bank other than 0, born before the
// segment and not yet taken in it.
void note_state_access(CarriedStateBuild* b, u64 code);

}  // namespace vexang
