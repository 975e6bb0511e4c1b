// What the solver blocks share: their per-run state's allocation and release, the preamble of the
// configuration exports, which configured variables a body writes, and the reverse through the
// solution.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/cb_messages.h"
#include "blocks/cb_solver_codes.h"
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

u32 solver_replay_at_solution(const CBView& view) {
    CBExec* e = view.exec;
    const u64 from = e ? e->errors.size : 0;
    const u8 lost = e ? e->errors.failed : 0;
    VEXAPI_Ctl_CBReplaySelfForward(&view);
    if (!e) return 0;
    const u32 lanes = view.lanes ? view.lanes : 1;
    const u32 all = lanes >= 32 ? ~u32{0} : (u32{1} << lanes) - 1;
    u32 failed = 0;
    for (u64 i = from; i < e->errors.size; ++i) {
        const i32 lane = e->errors.data[i].lane;
        failed |= lane < 0 ? all : lane < 32 ? (u32{1} << lane) & all : 0;
    }
    // An error whose record could not be kept names no lane: it fails them all.
    if (!failed && e->errors.failed && !lost) failed = all;
    return failed;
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

namespace {

enum class Refusal : u8 { None, Number, Constant, Frozen, Unkept, Inside, AfterClose, OtherClass };

// Whether the variable in code's slot was handed out before checkpoint b was cut: its slot lies
// below the bank's count at that checkpoint. A slot below it is never handed out again later (each
// checkpoint raises the banks' watermarks to their counts and empties their free lists), so that
// variable is the one made before.
bool made_before_checkpoint(const Tape* t, u64 b, u64 code) {
    return b < t->checkpoints.size && code_slot(code) < t->checkpoints.data[b].next_fresh[code_bank(code)];
}

// Whether the recording has kept the record-time value of a frozen variable.
bool frozen_value_kept(const Tape* t, u64 code) {
    const GrowArray<u8>& kept = t->frozen_captured[code_bank(code)];
    return code_slot(code) < kept.size && kept.data[code_slot(code)] == 1;
}

// Whether a record of segment `first` or later, up to the end of the tape so far, writes code.
bool written_from_segment(const Tape* t, u64 first, u64 code) {
    u64 order = 0;
    u8 written = 0;
    solver_find_written(t, first, t->checkpoints.size + 1, &code, 1, &order, &written);
    return written != 0;
}

Refusal classify(const Tape* t, const CBNode* node, SolverCodeRole role, u64 code) {
    const u8 bank = code_bank(code);
    // The block's open cut checkpoint seg_begin - 1, its close seg_end - 1 (seg_end 0: still open).
    const bool closed = node->seg_end != 0;
    switch (role) {
        case SolverCodeRole::SolvedFor:
            if (code == 0) return Refusal::Number;
            if (!valid_operand_code(t, code)) return Refusal::OtherClass;
            if (bank == 0) return Refusal::Constant;
            if (bank == 2 || bank == 6) return Refusal::Frozen;
            if (!solver_code_admitted(t, kSolverUnknownClass, code)) return Refusal::OtherClass;
            if (closed && !made_before_checkpoint(t, node->seg_end - 1, code)) return Refusal::AfterClose;
            return Refusal::None;
        case SolverCodeRole::Start:
            if (code == 0) return Refusal::Number;
            if (!solver_code_admitted(t, kSolverValueClass, code)) return Refusal::OtherClass;
            // A frozen value is read from the tape's frozen plane: only one whose record-time value
            // the recording kept so far (a random record read it) is there; any other reads 0.
            if (bank_is_frozen(bank) && !frozen_value_kept(t, code)) return Refusal::Unkept;
            // Constants and kept frozen values hold their recorded value; a variable made before
            // the block opened is computed (or set) before the block runs.
            if (!kind_random(bank) || node->seg_begin == 0 || made_before_checkpoint(t, node->seg_begin - 1, code))
                return Refusal::None;
            // Made since: an input the caller sets is readable, a value the tape computes is not.
            if (!written_from_segment(t, node->seg_begin, code)) return Refusal::None;
            return closed && !made_before_checkpoint(t, node->seg_end - 1, code) ? Refusal::AfterClose
                                                                                 : Refusal::Inside;
        case SolverCodeRole::Residual:
            return solver_code_admitted(t, kSolverValueClass, code) ? Refusal::None : Refusal::OtherClass;
    }
    return Refusal::None;
}

// Appends the formatted text at text + *n (of `bytes`), keeping *n inside the buffer.
template <class... A>
void append(char* text, size_t bytes, size_t* n, const char* format, A... args) {
    if (*n + 1 >= bytes) return;
    const int k = std::snprintf(text + *n, bytes - *n, format, args...);
    if (k > 0) *n = std::min(bytes - 1, *n + static_cast<size_t>(k));
}

void print_refusal(const CBNode* node, const char* block_class, const char* field, SolverCodeRole role,
                   Refusal why, u64 code) {
    char text[2048];
    size_t n = 0;
    const char* bank = kBankNames[code_bank(code)];
    const auto slot = static_cast<unsigned long long>(code_slot(code & kCodeMask40));
    append(text, sizeof text, &n, kCBFmtConfigRefusedHead, block_class, static_cast<long long>(node->index),
           node->name ? node->name : "", field);
    switch (why) {
        case Refusal::Number: append(text, sizeof text, &n, "%s", kCBMsgConfigGivenNumber); break;
        case Refusal::Constant: append(text, sizeof text, &n, kCBFmtConfigGivenConstant, bank, slot); break;
        case Refusal::Frozen: append(text, sizeof text, &n, kCBFmtConfigGivenFrozen, bank, slot); break;
        case Refusal::Unkept: append(text, sizeof text, &n, kCBFmtConfigGivenUnkept, bank, slot); break;
        case Refusal::Inside: append(text, sizeof text, &n, kCBFmtConfigGivenInside, bank, slot); break;
        case Refusal::AfterClose: append(text, sizeof text, &n, kCBFmtConfigGivenAfterClose, bank, slot); break;
        default: append(text, sizeof text, &n, kCBFmtConfigGivenOtherClass, bank, slot); break;
    }
    const char* cause = nullptr;
    switch (role) {
        case SolverCodeRole::Start:
            cause = why == Refusal::Number || why == Refusal::Unkept ? kCBMsgConfigStartNumber
                    : why == Refusal::OtherClass ? kCBMsgConfigStartClass
                                                 : kCBMsgConfigStartUnmade;
            append(text, sizeof text, &n, "%s", cause);
            append(text, sizeof text, &n, kCBFmtConfigStartWhere, block_class);
            break;
        case SolverCodeRole::SolvedFor:
            cause = why == Refusal::Number       ? kCBMsgConfigSolvedNumber
                    : why == Refusal::AfterClose ? kCBMsgConfigSolvedAfterClose
                    : why == Refusal::OtherClass ? kCBMsgConfigSolvedClass
                                                 : kCBMsgConfigSolvedFixed;
            append(text, sizeof text, &n, "%s", cause);
            append(text, sizeof text, &n, kCBFmtConfigSolvedWhere, block_class);
            break;
        case SolverCodeRole::Residual:
            append(text, sizeof text, &n, "%s%s", kCBMsgConfigResidualClass, kCBMsgConfigResidualWhere);
            break;
    }
    append(text, sizeof text, &n, "%s", kCBMsgConfigRefusedTail);
    std::fputs(text, stderr);
    std::fflush(stderr);
}

}  // namespace

bool solver_configure_admits(Tape* t, const CBNode* node, const char* block_class, const char* field,
                             SolverCodeRole role, u64 code) {
    const Refusal why = classify(t, node, role, code);
    if (why == Refusal::None) return true;
    print_refusal(node, block_class, field, role, why, code);
    record_operand_class_refused();
    return false;
}

void solver_find_written(const Tape* t, u64 seg_begin, u64 seg_end, const u64* codes, u64 n, u64* order,
                         u8* written) {
    for (u64 i = 0; i < n; ++i) {
        order[i] = codes[i] & kCodeMask40;
        written[i] = 0;
    }
    std::sort(order, order + n);
    for_each_record_result(t, seg_begin, seg_end, [&](u64 result) {
        if (!std::binary_search(order, order + n, result)) return;
        for (u64 i = 0; i < n; ++i)
            if ((codes[i] & kCodeMask40) == result) written[i] = 1;
    });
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
