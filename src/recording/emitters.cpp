#include "recording/emitters.h"

#include <array>
#include <utility>

namespace vexang {

void code_overflow() { record_code_overflow(); }

void op_record_refused(bool wide) {
    if (wide) record_code_overflow();
    else record_operand_class_refused();
}

void op_call_site_note(Tape* t, u64 p, const CallSiteRecord* site) {
    const CallSiteRecord* entry = t->opt_call_sites ? site : nullptr;
    GrowArray<const CallSiteRecord*>& list = t->per_op_sites;
    if (list.size == 0 && entry == nullptr) return;
    if (list.failed) return;
    u64 index = p / 16;
    if (list.size < index && !vec_resize_fill(list, index, static_cast<const CallSiteRecord*>(nullptr))) return;
    vec_push(list, entry);
    // Once the list is in use every op adds its entry here: the appends leave the inline path
    // (the rollover keeps the limit at 0 while the list has entries), so that the recorders'
    // common paths need no test of the list.
    if (list.size) t->fast_limit = 0;
}

namespace {

using EmitFn = u64 (*)(Tape*, u64, u64, double, double, double, const CallSiteRecord*, u64);

template <u8 Op>
u64 emit_two_operand_op(Tape* t, u64 a, u64 b, double va, double vb, double vr, const CallSiteRecord* site,
                        u64 extra_kind) {
    return emit_op<Op>(t, a, b, va, vb, vr, site, extra_kind);
}

// One emitter per opcode of arity 2; null for every other byte.
constexpr auto kTwoOperandEmitters = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<EmitFn, 256>{
        (emit_row(static_cast<u8>(I)).arity == 2 && I < kOpcodeCount ? &emit_two_operand_op<static_cast<u8>(I)>
                                                                       : nullptr)...};
}(std::make_index_sequence<256>{});

u64 emit_copy_into(Tape* t, u64 src, u8 bank, bool capture, double src_value) {
    u64 result = make_code(slot_alloc_fresh(t, bank), bank);
    // Every replay reads the copy's operand, and a frozen copy is a leaf of its own: a frozen
    // source and a frozen result keep the record-time value.
    if (capture && (src & 15) != 0 && !(src & 1)) capture_operand_value(t, src, 0, src_value);
    if (capture && !(bank & 1) && bank_is_frozen(bank)) capture_result_value(t, result, 0, src_value);
    op_record_append(t, CopyT, result, src, 0, nullptr);
    return result;
}

}  // namespace

u64 record_g_op(Tape* t, u8 opcode, u64 a, u64 b, double va, double vb, double vr, const CallSiteRecord* site,
                u64 extra_kind) {
    EmitFn f = kTwoOperandEmitters[opcode];
    return f ? f(t, a, b, va, vb, vr, site, extra_kind) : 0;
}

u64 emit_copy_of_kind(Tape* t, u64 src, u32 kind, double src_value) {
    return emit_copy_into(t, src, static_cast<u8>(kind & 0xF), true, src_value);
}

u64 emit_copy(Tape* t, u64 src) { return emit_copy_into(t, src, static_cast<u8>(src & 7), false, 0.0); }

}  // namespace vexang
