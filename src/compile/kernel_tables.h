// Per-tape tables of compiled forward and reverse kernels, and what the replay engine reads of
// them: the dispatch record of one segment, the once-per-tape notice bits and the segment lists
// of the segment analyses. The recording core only holds the table pointers and frees the tables
// with the tape.
#pragma once

#include "recording/tape.h"

namespace vexang {

void free_compiled_table(CompiledKernelTable* t);
void free_reverse_table(ReverseKernelTable* t);

// A compiled segment kernel: called with the value table and the adjoint table.
using KernelEntryFn = void (*)(void* const* values, void* const* adjoints);

// One forward segment's kernel, borrowed from the tape's table. entry is null when the segment
// has no installed kernel; entry_count is chunk count + 1 with a chunk list, 1 without, 0 when
// entry is null.
struct KernelDispatch {
    KernelEntryFn entry;
    u8 tag;
    u8 needs_tables;
    const KernelEntryFn* entries;
    u64 entry_count;
};

// One reverse segment's kernel with the carried-state variables whose adjoints it expects flagged
// and holding a value.
struct ReverseKernelDispatch {
    KernelEntryFn entry;
    const u64* carried_codes;
    u64 carried_count;
    u8 tag;
    u8 needs_tables;
    const KernelEntryFn* entries;
    u64 entry_count;
};

// The segment lists of a tape's segment analyses, as the replay reads them. Every array belongs
// to the tape and lives as long as it; per-segment ranges index the flat entry arrays.
struct SegListsView {
    u64 segment_count;
    const u64* segment_starts;        // tape byte position of each segment's first op
    const u32* dep_segments;          // earlier segments defining random values a segment reads
    const u64* dep_begin;
    const u64* dep_end;
    const u64* escaping_codes;        // slots born in a segment and alive at its end
    const u8* escaping_flags;         // bit 0 adjoint needed beyond, bit 1 output, bit 2 never released
    const u64* escaping_begin;
    const u64* escaping_end;
    u8 liveness_valid;
    const u64* input_codes;           // cross-segment differentiable inputs (liveness only)
    const u64* input_begin;
    const u64* input_end;
    const u32* input_segment;
    const u64* dead_adjoint_codes;    // escaping variables whose adjoint is dead (liveness only)
    const u64* dead_adjoint_begin;
    const u64* dead_adjoint_end;
    const u32* output_segment;        // per tape output: segment of its slot's birth, ~0u for none
};

// Forward kernels. An empty dispatch means: interpret the segment.
KernelDispatch* compiled_kernel_for_segment(KernelDispatch* out, const Tape* tape, u64 segment);
bool compiled_table_complete(const Tape* tape);
void note_kernel_dispatched(Tape* tape);
bool claim_mismatch_notice(Tape* tape, u8 workspace_tag, bool* no_kernel_dispatched_yet);

// Reverse kernels.
ReverseKernelDispatch* reverse_kernel_for_segment(ReverseKernelDispatch* out, const Tape* tape, u64 segment);
bool reverse_table_complete(const Tape* tape);
u64 reverse_table_installed_count(const Tape* tape);
void note_reverse_kernel_dispatched(const Tape* tape);
bool claim_reverse_mismatch_notice(const Tape* tape, u8 workspace_tag, bool* no_kernel_dispatched_yet);

// Segment lists: the locked form may build the analyses, the unlocked form only reads them.
bool seg_lists_view(const Tape* tape, SegListsView* out);
bool seg_lists_view_unlocked(const Tape* tape, SegListsView* out);

// Test hook until the segment analyses build the lists: attaches hand-made lists to a sealed tape
// (null view: detaches), which both views then report. The arrays stay the caller's and must
// outlive the attachment; detach before the tape is freed. False when the view's segment count is
// not the tape's checkpoint count + 1 or every attachment place is taken.
bool test_attach_seg_lists(const Tape* tape, const SegListsView* view);

}  // namespace vexang
