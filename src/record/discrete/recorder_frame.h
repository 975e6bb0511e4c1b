// The frame every recorder of active bools, integers and array reads runs:
//
//   1 gate      active_recording_context(): without an active recording the export returns at
//               once (0 where it returns a value), writing no client byte and changing no binding
//               but its out address's, which a paused recording clears (lifecycle.h);
//   2 operands  an address through the ShadowMap, a handle through g_handle_resolve (a handle of
//               another session, or one naming no variable, is a passive operand with a kind-6
//               warning); the record-time value always comes from the client;
//   3 fold      a passive operand folds the operation by its value, with the family's own table:
//               the result is passive, is the other operand (one more reference, no op), or is a
//               one-operand op on the other operand (bool_fold for bools);
//   4-9 emit    emit_op (recording/emitters.h): result kind, the random test (a discrete result
//               that is not random is passive and takes nothing), result slot, frozen captures of
//               active operands that are not random, the 40-bit test, the op record with its
//               call-site entry;
//   10 deliver  a result policy: AddressResult binds the out address, HandleResult returns a
//               handle; `fresh` delivers a new result code (its one reference goes to the caller)
//               or 0 (passive), `share` an existing code with one more reference;
//   11 _DBG     the twin passes its site to step 9 where the export appends ops itself.
//
// The fold and the random test come before any allocation, so an operation on values that do
// not depend on an input costs its lookups and no tape space.
#pragma once

#include "record/double/recorder_skeleton.h"
#include "record/handle/handle_recorders.h"
#include "recording/lifecycle.h"

namespace vexang {

// One operand after step 2: its code (0 passive) and its record-time value in the form the
// recording core takes it (a bool as 1.0 or 0.0; an integer as its 64-bit pattern).
struct FrameOperand {
    u64 code;
    double value;
};

// A client bool byte: 0 false, anything else true. Read as a byte, never as a C++ bool.
inline bool bool_byte(const void* p) { return *static_cast<const u8*>(p) != 0; }
inline double bool_value(bool v) { return v ? 1.0 : 0.0; }
inline void bool_byte_store(void* p, bool v) { *static_cast<u8*>(p) = v ? 1 : 0; }

inline FrameOperand frame_operand_bool_at(RecordingContext* c, const void* p) {
    return {recorder_lookup(c, p), bool_value(bool_byte(p))};
}

// The out address names code (0 unbinds it); the variable it named loses a reference. In line
// when the address's page exists (also for an unbind, the common result of a fold), else through
// the map's binding path, which creates the page.
inline void frame_bind(RecordingContext* c, void* out, u64 code) {
    u64 page = shadow_find_page(c->map, out);
    if (!page) {
        if (code) shadow_bind_result(c, out, code);
        return;
    }
    u64* e = shadow_entry(page, out);
    u64 old = *e;
    *e = code;
    if (old >= 16) var_release_inline(&c->tape, old);
}

// Step 10 for the address forms: the out address names the result.
struct AddressResult {
    RecordingContext* c;
    void* out;
    void fresh(u64 code) { frame_bind(c, out, code); }
    void share(u64 code) {
        var_add_ref(&c->tape, code);
        frame_bind(c, out, code);
    }
};

// Step 10 for the handle forms: the result code, which the export returns as a handle (0 for
// passive); a shared code gets the reference the handle will hold.
struct HandleResult {
    RecordingContext* c;
    u64 code = 0;
    void fresh(u64 result) { code = result; }
    void share(u64 other) {
        var_add_ref(&c->tape, other);
        code = other;
    }
};

// What step 3 makes of an operation with one passive operand.
enum class FoldOutcome : u8 {
    Passive,  // the result is passive
    Other,    // the result is the other operand
    NotOther, // the result is a recorded not of the other operand (when it is random)
};

// The bool fold table, by the passive operand's value v (symmetric in the operands).
template <u8 Op>
constexpr FoldOutcome bool_fold(bool v) {
    static_assert(Op == BoolAnd || Op == BoolOr || Op == BoolXor);
    if constexpr (Op == BoolAnd) return v ? FoldOutcome::Other : FoldOutcome::Passive;
    else if constexpr (Op == BoolOr) return v ? FoldOutcome::Passive : FoldOutcome::Other;
    else return v ? FoldOutcome::NotOther : FoldOutcome::Other;
}

// dst := a source under the branch mask, the source a variable code s or, when 0, the constant
// of its value sv (a select code of lifecycle.h gives the type); the client has already stored
// the new value into dst, and restore() puts back the value dst held before, whose record-time
// value is before. Under a passive false mask dst gets its old value back and keeps its binding;
// under a random mask dst names a select on the mask and gets its old value back when the mask is
// false at record time. Returns true when the assignment is plain (no mask, or a passive true
// one): the caller binds dst then.
template <class Restore>
inline bool masked_address_assign(RecordingContext* c, u8 select, u64 s, double sv, void* dst, double before,
                                  Restore restore) {
    u64 m = 0;
    double mv = 0.0;
    switch (branch_mask_state(c, &m, &mv)) {
        case MaskState::None:
        case MaskState::PassiveTrue: return true;
        case MaskState::PassiveFalse: restore(); return false;
        case MaskState::Random: {
            u64 d = shadow_lookup(c, dst);
            shadow_bind_result(c, dst, mask_select(&c->tape, select, m, mv, s, sv, d, before));
            if (mv == 0.0) restore();
            return false;
        }
    }
    return false;
}

// The same from a handle src with its value sv: a plain assignment binds dst to the handle's
// variable (one more reference unless consume hands the handle's over); otherwise a consumed
// handle's reference is given back.
template <class Restore>
inline void masked_address_assign_handle(RecordingContext* c, u8 select, u64 src, double sv, void* dst, u8 consume,
                                         double before, Restore restore) {
    u64 s = g_handle_resolve(src);
    if (masked_address_assign(c, select, s, sv, dst, before, restore)) {
        assign_code(c, s, dst, consume);
        return;
    }
    if (consume) var_release(&c->tape, s);
}

// A handle marked as input: *h becomes the handle of a fresh input slot of the kind (its old
// variable released); returns the bare varIdx.
inline u64 mark_input_handle(RecordingContext* c, u64* h, u8 kind) {
    u64 code = g_handle_mark_input(c, *h, kind, ~u64{0});
    *h = g_handle_make(code);
    return code;
}

// A bool not of a (steps 3-10): a passive operand gives a passive result.
template <class Result>
inline void record_bool_not_frame(RecordingContext* c, FrameOperand a, Result& out, const CallSiteRecord* site) {
    out.fresh(a.code ? emit_op<BoolNot>(&c->tape, a.code, 0, a.value, 0.0, 0.0, site, 0) : 0);
}

// A bool and, or or xor of a and b (steps 3-10): with both active the op is recorded with a and
// b in argument order; with one passive the fold table decides.
template <u8 Op, class Result>
inline void record_bool_binary_frame(RecordingContext* c, FrameOperand a, FrameOperand b, Result& out,
                                     const CallSiteRecord* site) {
    if (a.code && b.code) {
        out.fresh(emit_op<Op>(&c->tape, a.code, b.code, a.value, b.value, 0.0, site, 0));
        return;
    }
    const FrameOperand& other = a.code ? a : b;
    const bool v = (a.code ? b.value : a.value) != 0.0;
    switch (bool_fold<Op>(v)) {
        case FoldOutcome::Passive: out.fresh(0); return;
        case FoldOutcome::Other: out.share(other.code); return;
        case FoldOutcome::NotOther:
            out.fresh((other.code & 1) ? emit_op<BoolNot>(&c->tape, other.code, 0, other.value, 0.0, 0.0, site, 0) : 0);
            return;
    }
}

}  // namespace vexang
