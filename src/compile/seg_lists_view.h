// The replay engine's view of a tape's segment analyses: borrowed pointers into the liveness and
// carried-state analyses that the reverse kernel table owns. The analyses are built once, on
// first demand, under the reverse compile lock, and never change afterwards, so a view stays
// valid until the tape is destroyed.
#pragma once

#include "recording/tape.h"

namespace vexang {

struct ReverseKernelTable;
struct CarriedStateAnalysis;

// Per-segment lists are runs [x_begin[s], x_end[s]) of the flat arrays. An empty array may be
// null. The seven liveness-derived pointers are null unless has_liveness.
struct SegListsView {
    u64 segment_count;                  // checkpoint count + 1
    const u64* carried_out;             // per segment: variables created in it and alive after it
    const u8* carried_out_flags;        // bit 0 reverse-live, bit 1 output, bit 2 alive at stop
    const u64* carried_out_begin;
    const u64* carried_out_end;
    const u64* live_in;                 // differentiable variables born earlier that live ops read
    const u64* live_in_begin;
    const u64* live_in_end;
    const u32* live_in_birth_seg;
    u8 has_liveness;
    const u64* dead_carried_out;        // carried-out variables whose last write is dead
    const u64* dead_carried_out_begin;
    const u64* dead_carried_out_end;
    const u64* fwd_reads;               // random variables born earlier that the segment reads
    const u32* fwd_reads_birth_seg;
    const u64* fwd_reads_begin;
    const u64* fwd_reads_end;
    const u32* output_birth_seg;        // per tape output; 0xFFFFFFFF for a passive or constant one
    const u64* seg_start;               // tape byte position of each segment's start, ascending
};

// Fills the view from the table and its carried-state analysis.
void export_seg_lists(const ReverseKernelTable* table, const CarriedStateAnalysis* analysis, SegListsView* out);

// Builds what is missing under the reverse compile lock and fills the view; true when the
// carried-state analysis exists. Delivers a pending escaping-state warning afterwards.
bool seg_lists_view(const Tape* tape, SegListsView* out);

// Takes no lock and builds nothing: true, with the view filled, when the tape's table already
// holds a carried-state analysis and fits the tape; otherwise false and the view untouched.
bool seg_lists_view_unlocked(const Tape* tape, SegListsView* out);

// As seg_lists_view, and true only when the segment is below the view's segment count.
bool seg_state_view(const Tape* tape, u64 segment, SegListsView* out);

// Delivers the escaping carried-state warning (channel 11) at most once per tape, on the first
// call made on a thread with that channel enabled.
void report_escaping_carried_state(const Tape* tape);

// Test hook for replays over hand-made lists: attaches a view to a sealed tape (null view:
// detaches); both view operations then report it instead of the analyses. The arrays stay the
// caller's and must outlive the attachment; detach before the tape is freed. False when the
// view's segment count is not the tape's checkpoint count + 1 or every attachment place is taken.
bool test_attach_seg_lists(const Tape* tape, const SegListsView* view);

}  // namespace vexang
