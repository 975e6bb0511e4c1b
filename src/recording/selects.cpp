/*
 * Turns a choice between two values under a condition into two tape records that share one result
 * slot. The forms for constant branches intern their constants, and every form ends in
 * record_select, which picks the opcode pair, checks the operands, takes the slot, captures the
 * values that the need masks ask for and then appends the pair. Both refusals in record_select
 * come before the slot is taken, so a refused select leaves no reference behind.
 */
#include "recording/selects.h"

#include "recording/constant_pool.h"
#include "recording/emitters.h"

namespace vexang {

void emit_select_pair(Tape* t, u8 first_op, u8 second_op, u64 result, u64 cond, u64 x, u64 y,
                      const CallSiteRecord* site) {
    // One call takes both records, so the if-true half is not left alone on the tape. Both name
    // the same result and cond; the first carries x, the second y.
    op_record_pair_append(t, first_op, second_op, result, cond, x, y, site);
}

u64 record_select(Tape* t, u8 code, u64 cond, u64 x, u64 y, double cond_value, double x_value, double y_value,
                  double result_value, const CallSiteRecord* site) {
    u8 first, second;
    switch (code) {
        case kSelectDouble: first = IfTrue, second = IfFalse; break;
        case kSelectBool: first = BoolIfTrue, second = BoolIfFalse; break;
        case kSelectInt: first = iIntIfTrue, second = iIntIfFalse; break;
        default: return 0;
    }
    // A condition that is not a bool, or a branch of another class than the result, fails the
    // recording (the kernels read the condition's plane as bytes and the branches at the
    // result's width).
    if (!op_operands_admitted(first, cond, x) || !op_operands_admitted(second, cond, y)) [[unlikely]] {
        record_operand_class_refused();
        return 0;
    }
    // r1 alone decides the result's bank. x | y stands in for its branch operand so that the kind
    // bits of both branches count; the merged slot bits name no variable.
    const OpDescriptor& r1 = op_descriptor(first);
    const OpDescriptor& r2 = op_descriptor(second);
    // A select result always gets a slot: the random condition makes it random.
    u8 k = op_result_bank(r1, cond, x | y, 0);
    // Bit 8 without the random bit 1 drops bit 4: 12 becomes 8, while 13 stays 13.
    if ((k & 9) == 8) k &= ~4u;
    u64 result = result_slot_take(t, k);
    bool random = k & 1;
    u8 dc = kind_differentiable(cond & 15), dx = kind_differentiable(x & 15), dy = kind_differentiable(y & 15);
    // Bit 0 stands for cond and bit 1 for the branch, to match the need masks. With only x
    // differentiable, live1 is 2 and live2 is 0, so the second record asks for nothing.
    u8 live1 = dc | dx << 1, live2 = dc | dy << 1;
    // cond and the result belong to both records, so the need of either one keeps them; x and y
    // each follow their own record alone.
    bool need_cond = (r1.need_a & live1) || (r2.need_a & live2);
    capture_operand_for_op(t, cond, need_cond, random, cond_value);
    capture_operand_for_op(t, x, (r1.need_b & live1) != 0, random, x_value);
    capture_operand_for_op(t, y, (r2.need_b & live2) != 0, random, y_value);
    capture_result_when_needed(t, result, (r1.need_r & (live1 | live2)) != 0, random, result_value);
    emit_select_pair(t, first, second, result, cond, x, y, site);
    return result;
}

namespace {

// A select with constant branches: x's constant is interned before y's.
u64 select_cc(Tape* t, u8 code, u64 cond, double x_const, double y_const, const CallSiteRecord* site) {
    // Two statements fix the interning order; as arguments of one call, C++ would leave it open.
    u64 x = constant_code(t, x_const);
    u64 y = constant_code(t, y_const);
    return record_select(t, code, cond, x, y, 0.0, 0.0, 0.0, 0.0, site);
}
u64 select_ch(Tape* t, u8 code, u64 cond, double x_const, u64 y, double cond_value, double y_value,
              const CallSiteRecord* site) {
    return record_select(t, code, cond, constant_code(t, x_const), y, cond_value, 0.0, y_value, 0.0, site);
}
u64 select_hc(Tape* t, u8 code, u64 cond, u64 x, double y_const, double cond_value, double x_value,
              const CallSiteRecord* site) {
    return record_select(t, code, cond, x, constant_code(t, y_const), cond_value, x_value, 0.0, 0.0, site);
}

}  // namespace

// The unnamed argument is the condition's value; select_cc has no use for it and passes 0.0 on.
u64 record_select_double_cc(Tape* t, u64 cond, double x_const, double y_const, double, const CallSiteRecord* site) {
    return select_cc(t, kSelectDouble, cond, x_const, y_const, site);
}
u64 record_select_double_ch(Tape* t, u64 cond, double x_const, u64 y, double cond_value, double y_value,
                            const CallSiteRecord* site) {
    return select_ch(t, kSelectDouble, cond, x_const, y, cond_value, y_value, site);
}
u64 record_select_double_hc(Tape* t, u64 cond, u64 x, double y_const, double cond_value, double x_value,
                            const CallSiteRecord* site) {
    return select_hc(t, kSelectDouble, cond, x, y_const, cond_value, x_value, site);
}
// Integer constants arrive as doubles and reach constant_code in that form.
u64 record_select_int_cc(Tape* t, u64 cond, double x_const, double y_const, double, const CallSiteRecord* site) {
    return select_cc(t, kSelectInt, cond, x_const, y_const, site);
}
u64 record_select_int_ch(Tape* t, u64 cond, double x_const, u64 y, double cond_value, double y_value,
                         const CallSiteRecord* site) {
    return select_ch(t, kSelectInt, cond, x_const, y, cond_value, y_value, site);
}
u64 record_select_int_hc(Tape* t, u64 cond, u64 x, double y_const, double cond_value, double x_value,
                         const CallSiteRecord* site) {
    return select_hc(t, kSelectInt, cond, x, y_const, cond_value, x_value, site);
}
// The bool forms take no call site and pass null for it.
u64 record_select_bool_cc(Tape* t, u64 cond, double x_const, double y_const) {
    return select_cc(t, kSelectBool, cond, x_const, y_const, nullptr);
}
u64 record_select_bool_ch(Tape* t, u64 cond, double x_const, u64 y, double cond_value, double y_value) {
    return select_ch(t, kSelectBool, cond, x_const, y, cond_value, y_value, nullptr);
}
u64 record_select_bool_hc(Tape* t, u64 cond, u64 x, double y_const, double cond_value, double x_value) {
    return select_hc(t, kSelectBool, cond, x, y_const, cond_value, x_value, nullptr);
}
u64 record_select_bool(Tape* t, u64 cond, u64 x, u64 y, double cond_value, double x_value, double y_value) {
    return record_select(t, kSelectBool, cond, x, y, cond_value, x_value, y_value, 0.0, nullptr);
}

}  // namespace vexang
