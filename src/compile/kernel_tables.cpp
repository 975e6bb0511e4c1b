#include "compile/kernel_tables.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace vexang {

// No compile path creates a forward kernel table yet: every tape has a null forward table
// pointer, so every segment's forward is interpreted.

void free_compiled_table(CompiledKernelTable* t) { engine_free(t); }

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

}  // namespace vexang
