// Branch recording: function and if scopes kept by the client, and the recording's branch mask,
// which the masked assignments read.
//
// Conditions are combined with the bool ops of the address family on the scope bytes; an
// intermediate bool lives in a byte of the export's own frame, bound only for the length of the
// call. A condition that does not depend on an input folds, so only random conditions record ops.
// A scope part whose set byte is 0 is never bound.
//
// Without an active recording (none open on the thread, or its recording paused) every condition
// is passive, so each export takes the steps it takes for passive conditions on the values and set
// bytes alone (the plain_ forms below): the client runs the arms and returns where the model does.
// Nothing is recorded and no binding changes; the branch mask is not touched.
#include "record/discrete/recorder_frame.h"

namespace vexang {

namespace {

// ---- without an active recording ----

constexpr ScopeBool kPlainTrue{1, 0};
constexpr ScopeBool kPlainFalse{0, 0};

void plain_function_begin(BranchScope* f) {
    f->entry = kPlainTrue;
    f->returned = kPlainFalse;
    f->current = kPlainTrue;
}

void plain_function_return(BranchScope* f, u8* return_now) {
    if (f->current.value) {
        f->returned = ScopeBool{1, 1};
        *return_now = 1;
    } else {
        *return_now = 0;
    }
}

void plain_if_begin(IfScope* s, const BranchScope* f) {
    s->outer = f->current;
    s->taken = kPlainFalse;
}

// An arm that runs marks the chain taken (an else needs not) and runs where the chain began.
void plain_arm_runs(BranchScope* f, IfScope* s, bool mark_taken) {
    if (mark_taken) s->taken = kPlainTrue;
    f->current = s->outer;
}

void plain_if_arm(const u8* cond, BranchScope* f, IfScope* s, u8* run) {
    *run = *cond != 0;
    if (*run) plain_arm_runs(f, s, true);
}

void plain_elif_arm(const u8* cond, BranchScope* f, IfScope* s, u8* run) {
    *run = !s->taken.value && *cond;
    if (*run) plain_arm_runs(f, s, true);
}

void plain_else_arm(BranchScope* f, IfScope* s, u8* run) {
    *run = !s->taken.value;
    if (*run) plain_arm_runs(f, s, false);
}

void plain_if_end(BranchScope* f, const IfScope* s) { f->current = s->outer; }

// ---- recording ----

// A stack temporary: the client-visible value byte of an intermediate bool. Its binding is
// dropped when it goes out of scope.
class TempBool {
public:
    explicit TempBool(RecordingContext* c) : c_(c) {}
    ~TempBool() { shadow_unbind(c_, &value_); }
    TempBool(const TempBool&) = delete;
    TempBool& operator=(const TempBool&) = delete;
    u8* byte() { return &value_; }
    bool value() const { return value_ != 0; }

private:
    RecordingContext* c_;
    u8 value_ = 0;
};

FrameOperand operand_at(RecordingContext* c, const u8* p) { return frame_operand_bool_at(c, p); }

// t := a op b (and, or) or t := !a, the engine writing the plain value into t.
template <u8 Op>
void op_into(RecordingContext* c, FrameOperand a, FrameOperand b, TempBool& t) {
    bool va = a.value != 0.0, vb = b.value != 0.0;
    bool_byte_store(t.byte(), Op == BoolAnd ? (va && vb) : (va || vb));
    AddressResult r{c, t.byte()};
    record_bool_binary_frame<Op>(c, a, b, r, nullptr);
}
template <u8 Op>
void op_into(RecordingContext* c, const u8* a, const u8* b, TempBool& t) {
    op_into<Op>(c, operand_at(c, a), operand_at(c, b), t);
}
void not_into(RecordingContext* c, FrameOperand a, TempBool& t) {
    bool_byte_store(t.byte(), a.value == 0.0);
    AddressResult r{c, t.byte()};
    record_bool_not_frame(c, a, r, nullptr);
}

// x := y for a value byte: x takes y's binding (one more reference; none when y is unbound) and
// its value.
void assign_byte(RecordingContext* c, u8* x, const u8* y) {
    assign_address(c, y, x, 0);
    *x = *y;
}

// x := {value, set 0}: a passive scope part.
void scope_set_plain(RecordingContext* c, ScopeBool* x, bool value) {
    shadow_unbind(c, &x->value);
    bool_byte_store(&x->value, value);
    x->set = 0;
}

// x := y for scope parts: value and set byte, and y's binding (an unset part has none).
void scope_copy(RecordingContext* c, ScopeBool* x, const ScopeBool* y) {
    assign_byte(c, &x->value, &y->value);
    x->set = y->set;
}

// x := t with its set byte set.
void scope_take(RecordingContext* c, ScopeBool* x, TempBool& t) {
    assign_byte(c, &x->value, t.byte());
    x->set = 1;
}

// A scope part as an operand of the mask computation: its value byte when set, else a passive
// operand of its default value.
FrameOperand scope_part(RecordingContext* c, const ScopeBool& x, bool default_value) {
    return x.set ? operand_at(c, &x.value) : FrameOperand{0, bool_value(default_value)};
}

bool scope_random(RecordingContext* c, const ScopeBool& x) { return x.set && (shadow_lookup(c, &x.value) & 1); }

// The branch mask := !returned && entry && current of f, each part at its default (false, true,
// true) while unset. With a random part the mask takes the combined bool and is present; else it
// is unbound, holds the plain value and is present only when that value is false.
void branch_mask_update(RecordingContext* c, BranchScope* f) {
    BranchMask& mask = c->branch;
    if (scope_random(c, f->returned) || scope_random(c, f->entry) || scope_random(c, f->current)) {
        TempBool t1(c), t2(c), t3(c);
        not_into(c, scope_part(c, f->returned, false), t1);
        op_into<BoolAnd>(c, operand_at(c, t1.byte()), scope_part(c, f->entry, true), t2);
        op_into<BoolAnd>(c, operand_at(c, t2.byte()), scope_part(c, f->current, true), t3);
        assign_byte(c, &mask.condition, t3.byte());
        mask.active = 1;
        return;
    }
    bool returned = f->returned.set && f->returned.value;
    bool entry = !f->entry.set || f->entry.value;
    bool current = !f->current.set || f->current.value;
    bool value = !returned && entry && current;
    shadow_unbind(c, &mask.condition);
    bool_byte_store(&mask.condition, value);
    mask.active = value ? 0 : 1;
}

void function_begin(BranchScope* f) {
    if (!f) return;
    RecordingContext* c = active_recording_context();
    if (!c) return plain_function_begin(f);
    scope_set_plain(c, &f->returned, false);
    scope_set_plain(c, &f->current, true);
    // entry := the mask (present byte as set byte; an absent mask is unbound).
    assign_byte(c, &f->entry.value, &c->branch.condition);
    f->entry.set = c->branch.active;
}

void function_return(BranchScope* f, u8* return_now) {
    if (!f || !return_now) return;
    RecordingContext* c = active_recording_context();
    if (!c) return plain_function_return(f, return_now);
    if (scope_random(c, f->current)) {
        TempBool t(c);
        op_into<BoolOr>(c, &f->returned.value, &f->current.value, t);
        scope_take(c, &f->returned, t);
        branch_mask_update(c, f);
        *return_now = 0;
    } else if (f->current.value) {
        shadow_unbind(c, &f->returned.value);
        f->returned.value = 1;
        f->returned.set = 1;
        *return_now = 1;
    } else {
        *return_now = 0;
    }
}

// The mask goes back to what it was at function begin: entry's value, set byte and binding (an
// unset entry is unbound, so a mask absent at begin is left unbound).
void function_end(BranchScope* f) {
    RecordingContext* c = active_recording_context();
    if (!c || !f) return;
    assign_byte(c, &c->branch.condition, &f->entry.value);
    c->branch.active = f->entry.set;
    shadow_unbind(c, &f->entry.value);
    shadow_unbind(c, &f->returned.value);
    shadow_unbind(c, &f->current.value);
}

void if_begin(IfScope* s, const BranchScope* f) {
    if (!s || !f) return;
    RecordingContext* c = active_recording_context();
    if (!c) return plain_if_begin(s, f);
    scope_copy(c, &s->outer, &f->current);
    scope_set_plain(c, &s->taken, false);
}

// The first arm: under a random condition current := outer && cond and the arm runs masked.
void if_arm(const u8* cond, BranchScope* f, IfScope* s, u8* run) {
    if (!cond || !f || !s || !run) return;
    RecordingContext* c = active_recording_context();
    if (!c) return plain_if_arm(cond, f, s, run);
    *run = *cond != 0;
    if (shadow_lookup(c, cond) & 1) {
        TempBool t(c);
        op_into<BoolAnd>(c, &s->outer.value, cond, t);
        scope_take(c, &f->current, t);
        assign_byte(c, &s->taken.value, cond);
        s->taken.set = 1;
        branch_mask_update(c, f);
        *run = 1;
    } else if (*cond) {
        scope_set_plain(c, &s->taken, true);
        scope_copy(c, &f->current, &s->outer);
    }
}

// An elif arm: current := outer && !taken && cond, taken := taken || cond, unless the arm is
// decided at record time.
void elif_arm(const u8* cond, BranchScope* f, IfScope* s, u8* run) {
    if (!cond || !f || !s || !run) return;
    RecordingContext* c = active_recording_context();
    if (!c) return plain_elif_arm(cond, f, s, run);
    *run = !s->taken.value && *cond;
    if (!s->taken.set && s->taken.value) return;
    if ((shadow_lookup(c, cond) & 1) || s->taken.set) {
        {
            TempBool t1(c), t2(c), t3(c);
            not_into(c, operand_at(c, &s->taken.value), t1);
            op_into<BoolAnd>(c, &s->outer.value, t1.byte(), t2);
            op_into<BoolAnd>(c, t2.byte(), cond, t3);
            scope_take(c, &f->current, t3);
        }
        TempBool t4(c);
        op_into<BoolOr>(c, &s->taken.value, cond, t4);
        scope_take(c, &s->taken, t4);
        branch_mask_update(c, f);
        *run = 1;
    } else if (*cond) {
        scope_set_plain(c, &s->taken, true);
        scope_copy(c, &f->current, &s->outer);
    }
}

// The else arm: current := outer && !taken.
void else_arm(BranchScope* f, IfScope* s, u8* run) {
    if (!f || !s || !run) return;
    RecordingContext* c = active_recording_context();
    if (!c) return plain_else_arm(f, s, run);
    *run = !s->taken.value;
    if (s->taken.set) {
        TempBool t1(c), t2(c);
        not_into(c, operand_at(c, &s->taken.value), t1);
        op_into<BoolAnd>(c, &s->outer.value, t1.byte(), t2);
        scope_take(c, &f->current, t2);
        branch_mask_update(c, f);
        *run = 1;
    } else if (!s->taken.value) {
        scope_copy(c, &f->current, &s->outer);
    }
}

void if_end(BranchScope* f, IfScope* s) {
    if (!f || !s) return;
    RecordingContext* c = active_recording_context();
    if (!c) return plain_if_end(f, s);
    scope_copy(c, &f->current, &s->outer);
    branch_mask_update(c, f);
    shadow_unbind(c, &s->outer.value);
    shadow_unbind(c, &s->taken.value);
}

}  // namespace

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI void VEXAPI_iVarBranchFunctionBegin(BranchScope* f) { function_begin(f); }
VEXAPI void VEXAPI_iVarBranchFunctionBegin_DBG(BranchScope* f, const CallSiteRecord*) { function_begin(f); }
VEXAPI void VEXAPI_iVarBranchFunctionReturn(BranchScope* f, uint8_t* return_now) { function_return(f, return_now); }
VEXAPI void VEXAPI_iVarBranchFunctionReturn_DBG(BranchScope* f, uint8_t* return_now, const CallSiteRecord*) {
    function_return(f, return_now);
}
VEXAPI void VEXAPI_iVarBranchFunctionEnd(BranchScope* f) { function_end(f); }
VEXAPI void VEXAPI_iVarBranchFunctionEnd_DBG(BranchScope* f, const CallSiteRecord*) { function_end(f); }
VEXAPI void VEXAPI_iVarBranchIfBegin(IfScope* s, const BranchScope* f) { if_begin(s, f); }
VEXAPI void VEXAPI_iVarBranchIfBegin_DBG(IfScope* s, const BranchScope* f, const CallSiteRecord*) { if_begin(s, f); }
VEXAPI void VEXAPI_iVarBranchIf(const bool* cond, BranchScope* f, IfScope* s, uint8_t* run) {
    if_arm(reinterpret_cast<const u8*>(cond), f, s, run);
}
VEXAPI void VEXAPI_iVarBranchIf_DBG(const bool* cond, BranchScope* f, IfScope* s, uint8_t* run, const CallSiteRecord*) {
    if_arm(reinterpret_cast<const u8*>(cond), f, s, run);
}
VEXAPI void VEXAPI_iVarBranchIfElse(const bool* cond, BranchScope* f, IfScope* s, uint8_t* run) {
    elif_arm(reinterpret_cast<const u8*>(cond), f, s, run);
}
VEXAPI void VEXAPI_iVarBranchIfElse_DBG(const bool* cond, BranchScope* f, IfScope* s, uint8_t* run,
                                        const CallSiteRecord*) {
    elif_arm(reinterpret_cast<const u8*>(cond), f, s, run);
}
VEXAPI void VEXAPI_iVarBranchElse(BranchScope* f, IfScope* s, uint8_t* run) { else_arm(f, s, run); }
VEXAPI void VEXAPI_iVarBranchElse_DBG(BranchScope* f, IfScope* s, uint8_t* run, const CallSiteRecord*) {
    else_arm(f, s, run);
}
VEXAPI void VEXAPI_iVarBranchIfEnd(BranchScope* f, IfScope* s) { if_end(f, s); }
VEXAPI void VEXAPI_iVarBranchIfEnd_DBG(BranchScope* f, IfScope* s, const CallSiteRecord*) { if_end(f, s); }

}  // extern "C"
