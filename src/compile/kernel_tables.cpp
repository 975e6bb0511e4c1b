#include "compile/kernel_tables.h"

#include <cstring>

namespace vexang {

// No compile path creates a kernel table or a segment analysis yet: every tape has null table
// pointers, so every segment is interpreted and no segment lists exist.

void free_compiled_table(CompiledKernelTable* t) { engine_free(t); }
void free_reverse_table(ReverseKernelTable* t) { engine_free(t); }

KernelDispatch* compiled_kernel_for_segment(KernelDispatch* out, const Tape*, u64) {
    std::memset(out, 0, sizeof(*out));
    return out;
}

bool compiled_table_complete(const Tape*) { return false; }

void note_kernel_dispatched(Tape*) {}

bool claim_mismatch_notice(Tape*, u8, bool* no_kernel_dispatched_yet) {
    if (no_kernel_dispatched_yet) *no_kernel_dispatched_yet = false;
    return false;
}

ReverseKernelDispatch* reverse_kernel_for_segment(ReverseKernelDispatch* out, const Tape*, u64) {
    std::memset(out, 0, sizeof(*out));
    return out;
}

bool reverse_table_complete(const Tape*) { return false; }

u64 reverse_table_installed_count(const Tape*) { return 0; }

void note_reverse_kernel_dispatched(const Tape*) {}

bool claim_reverse_mismatch_notice(const Tape*, u8, bool* no_kernel_dispatched_yet) {
    if (no_kernel_dispatched_yet) *no_kernel_dispatched_yet = false;
    return false;
}

bool seg_lists_view(const Tape*, SegListsView* out) {
    std::memset(out, 0, sizeof(*out));
    return false;
}

bool seg_lists_view_unlocked(const Tape*, SegListsView* out) {
    std::memset(out, 0, sizeof(*out));
    return false;
}

}  // namespace vexang
