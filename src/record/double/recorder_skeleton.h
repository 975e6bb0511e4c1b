// The recorder skeleton on client addresses: what every exported recorder of one double operation
// does around the shared emitter sequence (recording/emitters.h).
//
//   gate        no active recording on the thread: return, touching nothing;
//   lookup      every address operand through the ShadowMap, before any other work;
//   all passive unbind the out address and return;
//   constants   a passive operand (an unbound address or a by-value double) becomes a bank-0 code;
//   emit        emit_op<Opcode>: usage flag, result kind, result slot, captures, code width,
//               reservation, call-site entry, op record, break-on-op;
//   switch row  comparisons, max, min and abs, when the recording registers their class;
//   bind        the out address names the result (0 unbinds it).
//
// The handle recorders run the same emit step on resolved handles and return a handle instead of
// binding an address.
#pragma once

#include <cmath>

#include "recording/constant_pool.h"
#include "recording/emitters.h"
#include "recording/recording_context.h"
#include "recording/shadow_map.h"
#include "recording/switches.h"

namespace vexang {

// The record-time result of an op whose adjoint needs its result value, computed with the C
// library on the record-time operand values (only these rows need it).
template <u8 Op>
inline double record_time_result(double x, double y) {
    if constexpr (Op == ExpT) return std::exp(x);
    else if constexpr (Op == SqrtT) return std::sqrt(x);
    else if constexpr (Op == TanT) return std::tan(x);
    else if constexpr (Op == TanhT) return std::tanh(x);
    else if constexpr (Op == CbrtT) return std::cbrt(x);
    else if constexpr (Op == PowTT) return std::pow(x, y);
    else {
        static_assert(emit_row(Op).need_r == 0, "a row that needs its result value has no record-time result");
        return 0.0;
    }
}

// Opcodes whose recorders take a passive first operand to operand 2 (a + b, a * b).
constexpr bool recorder_moves_active_first(u8 op) { return op == AddTT || op == MulTT; }

// The comparison recorded when the first operand is passive and the operands trade places.
constexpr u8 mirrored_comparison(u8 op) {
    switch (op) {
        case CmpLT: return CmpGT;
        case CmpLE: return CmpGE;
        case CmpGT: return CmpLT;
        case CmpGE: return CmpLE;
        default: return op;
    }
}

constexpr bool is_comparison(u8 op) { return op >= CmpLT && op <= CmpNE; }

// Switch class and subkind of an op (class 0: the op registers no switch).
constexpr u8 switch_class_of(u8 op) {
    return is_comparison(op) ? kSwitchJump : (op == MaxTT || op == MinTT || op == AbsT) ? kSwitchKink : 0;
}
constexpr u32 switch_subkind_of(u8 op) {
    return is_comparison(op) ? u32{op} - CmpLT : op == MaxTT ? SwitchMax : op == MinTT ? SwitchMin : SwitchAbs;
}

// A double result without a derivative (rounding): recorded only for a random operand.
constexpr bool records_only_when_random(u8 op) {
    return emit_row(op).kind_mask == 5 && emit_row(op).kind_bits == 0;
}

// Address lookup through the context's private cache in front of the map.
[[gnu::always_inline]] inline u64 recorder_lookup(RecordingContext* c, const void* address) {
    const u64* e = shadow_cached_entry(c, address, false);
    return e ? *e : 0;
}

// The out address names the result (0 unbinds it); the variable it named loses a reference. In
// line when the address's page is cached, else through the map's binding path.
[[gnu::always_inline]] inline void recorder_bind(RecordingContext* c, void* out, u64 result) {
    u64* e = result ? shadow_cached_entry(c, out, true) : nullptr;
    if (!e) {
        shadow_bind_result(c, out, result);
        return;
    }
    u64 old = *e;
    *e = result;
    if (old >= 16) var_release_inline(&c->tape, old);
}

// Switch row of the op just emitted (comparisons, max, min, abs), when the recording registers
// its class.
template <u8 Op>
inline void recorder_switch_row(RecordingContext* c, u64 result, u64 a, double va, u64 b, double vb) {
    if constexpr (switch_class_of(Op) != 0) {
        if (result && switch_class_on(&c->tape, switch_class_of(Op)))
            record_switch(c, switch_class_of(Op), switch_subkind_of(Op), result, a, va, b, vb);
    }
}

// Switch row of the op just emitted, then the binding of the out address.
template <u8 Op>
inline void recorder_finish(RecordingContext* c, void* out, u64 result, u64 a, double va, u64 b, double vb) {
    recorder_switch_row<Op>(c, result, a, va, b, vb);
    recorder_bind(c, out, result);
}

// Whether a one-operand recorder reads its operand's value: only where a capture, a record-time
// result or a switch row may need it (the classification tests and rounding read nothing).
template <u8 Op>
constexpr bool unary_reads_value() {
    constexpr EmitRow R = emit_row(Op);
    return R.need_a != 0 || R.need_r != 0 || switch_class_of(Op) != 0;
}

// One-operand op once the operand is known: cx its active code, v its record-time value (read
// only where unary_reads_value says so). Emits the op and its switch row; returns the result
// code, 0 when nothing was recorded (rounding or a classification of a non-random operand).
template <u8 Op>
inline u64 record_unary_code(RecordingContext* c, u64 cx, double v, const CallSiteRecord* site) {
    if constexpr (records_only_when_random(Op)) {
        if (!(cx & 1)) return 0;
    }
    double r = 0.0;
    if constexpr (emit_row(Op).need_r != 0) r = record_time_result<Op>(v, 0.0);
    u64 result = emit_op<Op>(&c->tape, cx, 0, v, 0.0, r, site, 0);
    recorder_switch_row<Op>(c, result, cx, v, 0, 0.0);
    return result;
}

// Rounding of a random double to an integral double (FloorT for 67, CeilT for 68, TruncT for any
// other opcode); a passive or non-random operand leaves the out address unbound.
void record_floor_ceil_trunc(RecordingContext* c, u8 opcode, const double* x, double* out, const CallSiteRecord* site);

// One-operand recorder: out = f(*x).
template <u8 Op>
inline void record_unary(const double* x, void* out, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return;
    if constexpr (records_only_when_random(Op)) {
        record_floor_ceil_trunc(c, Op, x, static_cast<double*>(out), site);
    } else {
        u64 cx = recorder_lookup(c, x);
        if (!cx) {
            shadow_unbind(c, out);
            return;
        }
        double v = 0.0;
        if constexpr (unary_reads_value<Op>()) v = *x;
        recorder_bind(c, out, record_unary_code<Op>(c, cx, v, site));
    }
}

// Two-operand op once the operands are known: ca, cb the operands' codes (0 passive, not both),
// va, vb their record-time values. A passive operand becomes a constant: in its own position,
// except that a sum or product moves its active operand first and a comparison trades places
// with the mirrored opcode. A passive divisor with an exact reciprocal turns the division into a
// multiplication. Emits the op and its switch row (operands in the client's order, a passive one
// as code 0); returns the result code (0 for a comparison that cannot change on replay).
template <u8 Op>
[[gnu::always_inline]] inline u64 record_binary_code(RecordingContext* c, u64 ca, double va, u64 cb, double vb, const CallSiteRecord* site) {
    Tape* t = &c->tape;
    double r = 0.0;
    if constexpr (emit_row(Op).need_r != 0) r = record_time_result<Op>(va, vb);
    u64 result;
    if (ca && cb) {
        result = emit_op<Op>(t, ca, cb, va, vb, r, site, 0);
    } else if (ca) {
        if constexpr (Op == DivTT) {
            double reciprocal;
            if (exact_reciprocal(vb, &reciprocal))
                result = emit_op<MulTT>(t, ca, constant_code(t, reciprocal), va, reciprocal, 0.0, site, 0);
            else
                result = emit_op<DivTT>(t, ca, constant_code(t, vb), va, vb, 0.0, site, 0);
        } else {
            result = emit_op<Op>(t, ca, constant_code(t, vb), va, vb, r, site, 0);
        }
    } else {
        u64 k = constant_code(t, va);
        if constexpr (recorder_moves_active_first(Op))
            result = emit_op<Op>(t, cb, k, vb, va, r, site, 0);
        else if constexpr (is_comparison(Op))
            result = emit_op<mirrored_comparison(Op)>(t, cb, k, vb, va, r, site, 0);
        else
            result = emit_op<Op>(t, k, cb, va, vb, r, site, 0);
    }
    recorder_switch_row<Op>(c, result, ca, va, cb, vb);
    return result;
}

// Two-operand recorder once the operands are known: the op, then the out address names it.
template <u8 Op>
[[gnu::always_inline]] inline void record_binary(RecordingContext* c, u64 ca, double va, u64 cb, double vb, void* out,
                          const CallSiteRecord* site) {
    recorder_bind(c, out, record_binary_code<Op>(c, ca, va, cb, vb, site));
}

// The common case of a two-operand recorder on random operands, in one frame without calls:
// every address in the private cache, the operands random (no values to capture; an operand
// whose value the adjoint needs only gets its needed bit), a result slot ready in its table,
// room in the chunk, no call-site list and no break position. Ops that need their result's
// value, register switch rows or turn a division into a product are left out. When anything
// else holds, nothing is touched and the caller takes the full path; the same tape results.
template <u8 Op>
constexpr bool has_fast_path() {
    return emit_row(Op).need_r == 0 && switch_class_of(Op) == 0 && !records_only_when_random(Op) &&
           !is_comparison(Op) && emit_row(Op).arity == 2;
}

// Whether the private cache holds address; *e its entry then (nothing filled otherwise).
[[gnu::always_inline]] inline bool recorder_cache_hit(RecordingContext* c, const void* address, u64** e) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    u64 i = shadow_cache_index(a);
    *e = shadow_cache_entry(c->shadow_cache, i, a);
    return c->shadow_cache.key[i] == shadow_cache_key(a);
}

// a: an active random code; b: an active random code or a constant's bank-0 code.
template <u8 Op>
[[gnu::always_inline]] inline bool record_fast(RecordingContext* c, u64 a, u64 b, u64* out_entry) {
    constexpr EmitRow R = emit_row(Op);
    Tape* t = &c->tape;
    if (t->per_op_sites.size) return false;
    if (g_break_on_op_pos.load(std::memory_order_relaxed) != kBreakUnset) return false;
    u8 k = op_result_bank(R, a, b, 0);
    // a is random (the callers test it): a result bank that takes its kind bits is random too.
    if constexpr (!(R.kind_mask & 1)) {
        if (!(k & 1)) return false;
    }
    u8 live = op_live_mask(static_cast<u8>(a & 15), static_cast<u8>(b & 15));
    const bool mark_a = (R.need_a & live) != 0, mark_b = (R.need_b & live) != 0 && (b & 15) != 0;
    GrowArray<SlotRecord>& ta = t->slot_tables[a & 15];
    GrowArray<SlotRecord>& tb = t->slot_tables[b & 15];
    if (mark_a && code_slot(a) >= ta.size) return false;
    if (mark_b && code_slot(b) >= tb.size) return false;
    GrowArray<SlotRecord>& table = t->slot_tables[k];
    GrowArray<u64>& free_list = t->free_lists[k];
    const bool reuse = t->opt_slot_reuse && free_list.size;
    u64 slot = reuse ? free_list.data[free_list.size - 1] : t->next_fresh[k];
    // A random bank is never frozen: no test here.
    static_assert([] {
        for (u8 k = 1; k < 16; k += 2)
            if (bank_is_frozen(k)) return false;
        return true;
    }());
    // A large table covers its next slot inside its capacity, as slot_alloc does.
    const bool extend = slot >= table.size;
    if (extend && !(slot == table.size && slot < table.capacity && slot >= kTableStepFrom && !table.failed)) return false;
    u64 result = make_code(slot, k);
    if ((result | a | b) >> 40) return false;
    TapeChunk* chunk = t->current_chunk;
    if (!chunk || chunk->size + 16 > t->fast_limit) return false;
    // Everything holds: the op is recorded as emit_op records it.
    if constexpr (emit_uses_div(Op)) t->uses_div = 1;
    if constexpr (emit_uses_transc(Op)) t->uses_transc = 1;
    if (reuse) free_list.size -= 1;
    else t->next_fresh[k] += 1;
    if (extend) table.size = slot + 1;
    table.data[slot] = SlotRecord{2, t->byte_pos, 0, static_cast<u8>(reuse), {}};
    if (mark_a) ta.data[code_slot(a)].references |= 1;
    if (mark_b) tb.data[code_slot(b)].references |= 1;
    u8* dst = chunk->data + chunk->size;
    chunk->size += 16;
    t->byte_pos += 16;
    op_record_pack_narrow(dst, Op, result, a, b);
    u64 old = *out_entry;
    *out_entry = result;
    if (old >= 16) var_release_inline(t, old);
    return true;
}

// The three operand forms: two addresses (tt), an address and a value (tc), a value and an
// address (ct).
template <u8 Op>
[[gnu::always_inline]] inline void record_tt_body(RecordingContext* c, const double* a, const double* b, void* out,
                                                  const CallSiteRecord* site) {
    u64 ca = recorder_lookup(c, a);
    u64 cb = recorder_lookup(c, b);
    if (!ca && !cb) {
        shadow_unbind(c, out);
        return;
    }
    record_binary<Op>(c, ca, *a, cb, *b, out, site);
}

template <u8 Op>
[[gnu::always_inline]] inline void record_tc_body(RecordingContext* c, const double* a, double value, void* out,
                                                  const CallSiteRecord* site) {
    u64 ca = recorder_lookup(c, a);
    if (!ca) {
        shadow_unbind(c, out);
        return;
    }
    record_binary<Op>(c, ca, *a, 0, value, out, site);
}

// The full paths out of line, behind the common-case paths.
template <u8 Op>
[[gnu::noinline]] void record_tt_full(RecordingContext* c, const double* a, const double* b, void* out,
                                      const CallSiteRecord* site) {
    record_tt_body<Op>(c, a, b, out, site);
}
template <u8 Op>
[[gnu::noinline]] void record_tc_full(RecordingContext* c, const double* a, double value, void* out,
                                      const CallSiteRecord* site) {
    record_tc_body<Op>(c, a, value, out, site);
}

template <u8 Op>
inline void record_tt(const double* a, const double* b, void* out, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return;
    if constexpr (has_fast_path<Op>()) {
        // Each test leaves for the full path as soon as it fails.
        if (site) [[unlikely]]
            return record_tt_full<Op>(c, a, b, out, site);
        u64 *ea, *eb, *eo;
        if (!recorder_cache_hit(c, a, &ea)) [[unlikely]]
            return record_tt_full<Op>(c, a, b, out, site);
        if (!recorder_cache_hit(c, b, &eb)) [[unlikely]]
            return record_tt_full<Op>(c, a, b, out, site);
        if (recorder_cache_hit(c, out, &eo) && (*ea & *eb & 1) && record_fast<Op>(c, *ea, *eb, eo)) [[likely]]
            return;
        return record_tt_full<Op>(c, a, b, out, site);
    }
    record_tt_body<Op>(c, a, b, out, site);
}

// The full path of an address and a value once the address's code ca (active) and the value's
// constant code k are known, without a call site.
template <u8 Op>
[[gnu::noinline]] void record_tc_known(RecordingContext* c, u64 ca, double va, u64 k, double value, void* out) {
    static_assert(emit_row(Op).need_r == 0 && switch_class_of(Op) == 0 && Op != DivTT);
    recorder_bind(c, out, emit_op<Op>(&c->tape, ca, k, va, value, 0.0, nullptr, 0));
}

template <u8 Op>
inline void record_tc(const double* a, double value, void* out, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return;
    if constexpr (has_fast_path<Op>() && Op != DivTT) {
        if (site) [[unlikely]]
            return record_tc_full<Op>(c, a, value, out, site);
        u64 *ea, *eo;
        if (!recorder_cache_hit(c, a, &ea)) [[unlikely]]
            return record_tc_full<Op>(c, a, value, out, site);
        if (!recorder_cache_hit(c, out, &eo) || !(*ea & 1)) [[unlikely]]
            return record_tc_full<Op>(c, a, value, out, site);
        // The operand is active: the value becomes a constant here as on the full path (interned
        // on a cache miss), and the full path goes on from that code when the op is not common.
        const u64 k = constant_code(&c->tape, value);
        if (k && record_fast<Op>(c, *ea, k, eo)) return;
        return record_tc_known<Op>(c, *ea, *a, k, value, out);
    }
    record_tc_body<Op>(c, a, value, out, site);
}

template <u8 Op>
inline void record_ct(double value, const double* b, void* out, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return;
    u64 cb = recorder_lookup(c, b);
    if (!cb) {
        shadow_unbind(c, out);
        return;
    }
    record_binary<Op>(c, 0, value, cb, *b, out, site);
}

}  // namespace vexang
