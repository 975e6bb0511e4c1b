// Per-tape tables of compiled forward and reverse kernels, and what the replay engine reads of
// them: the dispatch record of one segment, the once-per-tape notice bits and the segment lists
// of the segment analyses. The recording core only holds the table pointers and frees the tables
// with the tape.
#pragma once

#include "codegen/codegen_context.h"
#include "compile/seg_lists_view.h"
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
    u64 value_planes;    // value-table entries the kernel dereferences (bit e: entry e)
    u64 adjoint_planes;  // adjoint-table entries; both 0 (nothing checked) where nobody noted them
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
    u64 value_planes;
    u64 adjoint_planes;
};

// The entries of both tables a kernel dereferences: what the generator noted since the last
// codegen_planes_reset, and the math tables (4 and 12) when it needs them.
inline void kernel_planes_of_generated(u8 needs_tables, u64* value_planes, u64* adjoint_planes) {
    *value_planes = codegen_planes_used(0) | (needs_tables ? (u64{1} << 4) | (u64{1} << 12) : 0);
    *adjoint_planes = codegen_planes_used(1);
}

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

}  // namespace vexang
