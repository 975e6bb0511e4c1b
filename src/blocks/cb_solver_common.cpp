// What the solver blocks share: their per-run state's allocation and release, the preamble of the
// configuration exports, and the reverse through the solution.
#include <limits>

#include "blocks/cb_solver_node.h"
#include "recording/recording_context.h"
#include "recording/slots.h"

namespace vexang {

void solver_latch_lanes(CBExec* exec, const SolverLaneFaults& faults, i32 code, const char* message,
                        const char* detail_message, i64 block, u32 lanes, bool ends_drive) {
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        if (!((faults.failed >> l) & 1)) continue;
        const char* text = (faults.detail >> l) & 1 ? detail_message : message;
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

void solver_reverse_through_root(const CBView* view, u64 x, u64 residual, const double* dy_dx, u32 lanes) {
    double xbar[8];
    VEXAPI_Ctl_CBReplaySelfReverse(view, 1);
    for (u32 l = 0; l < lanes; ++l) xbar[l] = VEXAPI_Ctl_CBDiff(view, x, l);
    VEXAPI_Ctl_CBResetDiffSegmentRange(view, view->seg_begin, view->seg_end);
    // IEEE division: a lane whose dy/dx is 0 seeds an infinity or a NaN, on that lane only.
    for (u32 l = 0; l < lanes; ++l) VEXAPI_Ctl_CBSetDiff(view, residual, l, -xbar[l] / dy_dx[l]);
    VEXAPI_Ctl_CBReplaySelfReverse(view, 1);
}

bool cb_describe_unreached_solver(CBNode* node, u32 lanes, void* context, VEXAPI_CBEmitFn emit) {
    const bool newton = node->as_newton() != nullptr, brent = node->as_brent() != nullptr;
    CBLMNode* lm = node->as_lm();
    if (!newton && !brent && !lm) return false;
    if (!emit) return true;
    const u64 n = lanes == 0 ? 1 : lanes > 8 ? 8 : lanes;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (!lm) {
        const double nan8[8] = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
        const double zero8[8] = {};
        const u32 c = static_cast<u32>(n);
        emit(context, "iterations", nan8, 1);
        emit(context, "solution", nan8, c);
        emit(context, "dy_dx_at_solution", nan8, c);
        emit(context, "accuracy", nan8, c);
        emit(context, "iters_per_lane", nan8, c);
        if (newton) emit(context, "converged", zero8, c);
        return true;
    }
    const u64 nx = lm->unknowns.size, nxy = nx * lm->residuals.size;
    // The longest row: the per-lane Jacobians (the configure bounds NX and NY to int32).
    u64 most = nxy > nx ? nxy : nx;
    most = (most > 1 ? most : 1) * n;
    if (most > (u64{1} << 32)) return true;
    auto* nan = static_cast<double*>(engine_malloc(most * sizeof(double)));
    if (!nan) return true;
    for (u64 i = 0; i < most; ++i) nan[i] = kNaN;
    const u32 c = static_cast<u32>(n);
    emit(context, "iterations", nan, 1);
    if (nx) emit(context, "solution", nan, static_cast<u32>(nx));
    if (nxy) emit(context, "jacobian", nan, static_cast<u32>(nxy));
    emit(context, "cost", nan, 1);
    emit(context, "nfev", nan, 1);
    emit(context, "njev", nan, 1);
    emit(context, "status", nan, 1);
    if (nx) emit(context, "solution_per_lane", nan, static_cast<u32>(nx * n));
    if (nxy) emit(context, "jacobian_per_lane", nan, static_cast<u32>(nxy * n));
    emit(context, "nfev_per_lane", nan, c);
    emit(context, "njev_per_lane", nan, c);
    emit(context, "status_per_lane", nan, c);
    emit(context, "iterations_per_lane", nan, c);
    emit(context, "cost_per_lane", nan, c);
    engine_free(nan);
    return true;
}

void solver_emit_row(void* context, VEXAPI_CBEmitFn emit, const char* name, const double* values, i32 lanes) {
    emit(context, name, values, lanes <= 0 ? 1u : lanes > 8 ? 8u : static_cast<u32>(lanes));
}

}  // namespace vexang
