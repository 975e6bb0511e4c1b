// What the solver blocks share: their per-run state's allocation and release, the preamble of the
// configuration exports, which configured variables a body writes, and the reverse through the
// solution.
#include <algorithm>
#include <cmath>
#include <limits>

#include "blocks/cb_solver_node.h"
#include "recording/recording_context.h"
#include "recording/slots.h"
#include "replay/forward_drive.h"

namespace vexang {

void solver_latch_lanes(CBExec* exec, const SolverLaneFaults& faults, i32 code, const SolverLaneTexts& texts,
                        i64 block, u32 lanes, bool ends_drive) {
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        if (!((faults.failed >> l) & 1)) continue;
        const char* text = (faults.not_finite >> l) & 1 && texts.not_finite ? texts.not_finite
                           : (faults.flat >> l) & 1                          ? texts.flat
                           : (faults.detail >> l) & 1                        ? texts.detail
                                                                             : texts.failed;
        if (ends_drive) {
            CBExec::add_error(exec, code, text, block, static_cast<i32>(l));
        } else {
            CBExec::report_lane(exec, code, text, block, static_cast<i32>(l));
        }
    }
}

void free_solver_state(void*, void* state) { engine_free(state); }

void* alloc_solver_state(u64 bytes) {
    void* s = engine_calloc(1, bytes);
    if (!s) record_failure();
    return s;
}

CBNode* solver_node_to_configure(u64 index, Tape** tape) {
    RecordingContext* ctx = active_recording_context();
    if (!ctx || index == ~u64{0}) return nullptr;
    Tape* t = context_tape(ctx);
    *tape = t;
    return cb_node_at(t, index);
}

void solver_mark_needed(Tape* tape, u64 code) {
    if (code == 0 || code_bank(code) == 0 || code_slot(code) >= tape->next_fresh[code_bank(code)]) return;
    var_mark_needed(tape, code, 0);
}

void solver_find_written(const Tape* t, u64 seg_begin, u64 seg_end, const u64* codes, u64 n, u64* order,
                         u8* written) {
    for (u64 i = 0; i < n; ++i) {
        order[i] = codes[i] & kCodeMask40;
        written[i] = 0;
    }
    std::sort(order, order + n);
    if (seg_begin >= seg_end) return;
    const u64 end = segment_end_chunk(t, seg_end - 1);
    for (u64 c = segment_begin_chunk(t, seg_begin); c < end; ++c) {
        const TapeChunk* chunk = t->chunks.data[c];
        if (!chunk) continue;
        for (u64 off = 0; off + 16 <= chunk->size; off += 16) {
            const OpFields f = op_record_unpack(chunk->data + off);
            if (f.opcode == DeallocVar || !std::binary_search(order, order + n, f.result)) continue;
            for (u64 i = 0; i < n; ++i)
                if ((codes[i] & kCodeMask40) == f.result) written[i] = 1;
        }
    }
}

bool solver_body_writes(const Tape* t, const CBNode* node, u64 x) {
    u64 order = 0;
    u8 written = 0;
    if (t && node) solver_find_written(t, node->seg_begin, node->seg_end, &x, 1, &order, &written);
    return written != 0;
}

void solver_seed_residual(const CBView* view, u64 x, u64 residual, u32 lanes) {
    VEXAPI_Ctl_CBResetDiffSegmentRange(view, view->seg_begin, view->seg_end);
    for (u32 l = 0; l < lanes; ++l) VEXAPI_Ctl_CBSetDiff(view, x, l, 0.0);
    for (u32 l = 0; l < lanes; ++l) VEXAPI_Ctl_CBSetDiff(view, residual, l, 1.0);
}

u32 solver_reverse_through_root(const CBView* view, u64 x, u64 residual, const double* dy_dx, u32 lanes) {
    double xbar[8], seed[8];
    VEXAPI_Ctl_CBReplaySelfReverse(view, 1);
    for (u32 l = 0; l < lanes; ++l) xbar[l] = VEXAPI_Ctl_CBDiff(view, x, l);
    // IEEE division: a flat lane (dy/dx 0, not finite or too small to divide by, which its block
    // reports) seeds an infinity, a NaN or a zero, on that lane only. A slope whose reciprocal is
    // finite can still be too small for the adjoint x carries (1e-308 with an adjoint of 2): that
    // lane's seed overflows, and the lane is returned.
    u32 overflowed = 0;
    for (u32 l = 0; l < lanes; ++l) {
        seed[l] = -xbar[l] / dy_dx[l];
        if (std::isfinite(xbar[l]) && !std::isfinite(seed[l])) overflowed |= u32{1} << l;
    }
    VEXAPI_Ctl_CBResetDiffSegmentRange(view, view->seg_begin, view->seg_end);
    for (u32 l = 0; l < lanes; ++l) VEXAPI_Ctl_CBSetDiff(view, residual, l, seed[l]);
    VEXAPI_Ctl_CBReplaySelfReverse(view, 1);
    // x's value on entering the block reaches nothing after it: whatever adjoint x holds now (the
    // rest of the tape's, less the residual's share) must not flow on to where x was made, when
    // that lies before the block.
    for (u32 l = 0; l < lanes; ++l) VEXAPI_Ctl_CBSetDiff(view, x, l, 0.0);
    return overflowed;
}

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

const double kSolverNaNRow[8] = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
const double kSolverZeroRow[8] = {};

void solver_emit_row(void* context, VEXAPI_CBEmitFn emit, const char* name, const double* values, i32 lanes) {
    emit(context, name, values, lanes <= 0 ? 1u : lanes > 8 ? 8u : static_cast<u32>(lanes));
}

}  // namespace vexang
