// The reverse compile API: per segment, last to first, the reverse compiler member of the backend
// id's code generator builds the adjoint kernel into the tape's reverse kernel table, under the
// reverse compile lock (not the forward one, so a tape's forward and reverse kernels can be
// compiled at once on two threads).
#include <atomic>
#include <cstring>
#include <mutex>

#include "compile/analyses/segment_walk.h"
#include "compile/block_kinds.h"
#include "compile/compiled_kernel_table.h"
#include "compile/host_gate.h"
#include "compile/reverse_compile/reverse_emit.h"
#include "compile/reverse_kernel_tables.h"

namespace vexang {

namespace {

// Ids without a code generator: the exports refuse them after the gate (an id beyond the table
// with a notice naming it). So are the ids whose workspace kind a block of the tape does not
// replay on, with the notice the forward compile prints for them, once per refused call.
bool reverse_id_refused(const Tape* tape, u32 backend) {
    if (!backend_id_known(backend) || backend == 9 || backend == 10) return true;
    if (const CBNode* refusing = block_refusing_tag(tape, backend_dispatch_tag(backend))) {
        block_refusal_notice(backend, refusing);
        return true;
    }
    return false;
}

}  // namespace

u64 compile_reverse_segments(Tape* tape, ReverseKernelTable* table, u64 first, u64 last, u8 backend) {
    const u64 total = tape_position(tape);
    if (backend_is_single_precision(backend) && !ensure_f32_planes(tape)) return 0;
    const CarriedStateAnalysis* analysis = reverse_table_carried(table);
    if (!analysis) return 0;
    BankByteMaps live, carried;
    std::memset(&carried, 0, sizeof(carried));
    if (!alloc_bank_maps(&live, tape) || !alloc_bank_maps(&carried, tape)) {
        free_bank_maps(&live);
        free_bank_maps(&carried);
        return 0;
    }
    const ReverseSegmentCompiler member = reverse_compiler_for(backend);
    const u8 tag = backend_dispatch_tag(backend), kind = backend_processor_kind(backend);
    ReverseKernelEntry* entries = reverse_entries(table);
    u64 count = 0;
    if (member == compile_reverse_segment_c) {
        count = compile_reverse_segments_c(tape, table, first, last, &live, &carried, analysis, total, tag, kind);
        free_bank_maps(&live);
        free_bank_maps(&carried);
        return count;
    }
    for (u64 s = last + 1; s-- > first;) {
        if (reverse_entry_state(&entries[s]) != kReverseNeverCompiled) continue;
        if (!member) continue;  // no reverse compiler for this generator: the entry stays as it is
        if (member(tape, table, s, &live, &carried, analysis, total, tag, kind)) ++count;
    }
    free_bank_maps(&live);
    free_bank_maps(&carried);
    return count;
}

u64 compile_reverse_range(Tape* tape, u64 first, u64 last, u8 backend) {
    u64 result = 0;
    {
        std::lock_guard<std::mutex> lock(*reverse_compile_lock());
        if (ReverseKernelTable* t = reverse_table_acquire(tape)) {
            std::atomic_ref<u32>(t->flags).fetch_and(kReverseDispatchedBit, std::memory_order_acq_rel);
            if (const SegmentLiveness* l = reverse_liveness_build_locked(tape, t)) {
                if (reverse_carried_build_locked(tape, t) && !l->failed)
                    result = compile_reverse_segments(tape, t, first, last, backend);
            }
        }
    }
    report_escaping_carried_state(tape);
    return result;
}

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI uint64_t VEXAPI_Ctl_TapeCompileReverse(Tape* tape, VEXAPI_CompileBackend backend) {
    if (!tape || !host_gate_backend(backend) || reverse_id_refused(tape, backend)) return 0;
    return compile_reverse_range(tape, 0, tape->checkpoints.size, static_cast<u8>(backend));
}

VEXAPI uint64_t VEXAPI_Ctl_TapeCompileReverseRange(Tape* tape, uint64_t first, uint64_t last,
                                                    VEXAPI_CompileBackend backend) {
    if (!tape || !host_gate_backend(backend) || !backend_id_known(backend)) return 0;
    if (first > last || last > tape->checkpoints.size || reverse_id_refused(tape, backend)) return 0;
    return compile_reverse_range(tape, first, last, static_cast<u8>(backend));
}

VEXAPI uint64_t VEXAPI_Ctl_TapeReverseKernelCount(const Tape* tape) {
    return tape ? reverse_table_installed_count(tape) : 0;
}

}  // extern "C"
