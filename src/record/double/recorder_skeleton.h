// The recorder skeleton on client addresses: what every exported recorder of one double operation
// does around the shared emitter sequence (recording/emitters.h).
//
//   gate        no active recording on the thread: return, touching nothing but the out address,
//               which a paused recording clears (the value written there is a constant);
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
#include "recording/lifecycle.h"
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
    if (old >= 16) var_release_floored(&c->tape, c->release_floor, old);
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
    // Only a result that is not random keeps its record-time value (a random one gets its needed
    // bit alone): the C library is called for that case only.
    if constexpr (emit_row(Op).need_r != 0) {
        if (!(op_result_bank(emit_row(Op), cx, 0, 0) & 1)) r = record_time_result<Op>(v, 0.0);
    }
    u64 result = emit_op<Op>(&c->tape, cx, 0, v, 0.0, r, site, 0);
    recorder_switch_row<Op>(c, result, cx, v, 0, 0.0);
    return result;
}

// Rounding of a random double to an integral double (FloorT for 67, CeilT for 68, TruncT for any
// other opcode); a passive or non-random operand leaves the out address unbound.
void record_floor_ceil_trunc(RecordingContext* c, u8 opcode, const double* x, double* out, const CallSiteRecord* site);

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
    // A passive operand becomes a bank-0 constant, which adds no kind bits: the result is random
    // exactly when this is. Only a result that is not random keeps its record-time value.
    if constexpr (emit_row(Op).need_r != 0) {
        if (!(op_result_bank(emit_row(Op), ca, cb, 0) & 1)) r = record_time_result<Op>(va, vb);
    }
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

// Whether the full path of an op reads no random operand's value: such an operand only gets its
// needed bit (emit_op captures the values of variables that are not random), and the op keeps
// no record-time result and registers no switch row (a passive divisor's value, which may turn
// a division into a product, is no operand's). The common paths then hand the full path no
// values once their operands are known to be random.
template <u8 Op>
constexpr bool record_values_unread() {
    return emit_row(Op).need_r == 0 && switch_class_of(Op) == 0;
}

// Whether the private cache holds address; *delta the distance from it to its entry then.
[[gnu::always_inline]] inline bool recorder_cache_delta(RecordingContext* c, uintptr_t a, u64* delta) {
    u64 i = shadow_cache_index(a);
    *delta = c->shadow_cache.delta[i];
    return c->shadow_cache.key[i] == shadow_cache_key(a);
}

// Whether two addresses share one 4 KiB part and one shard: one cache entry then serves both,
// at the same distance (neighbouring operands of a stencil, a temporary next to the last one).
[[gnu::always_inline]] inline bool recorder_same_part(uintptr_t a, uintptr_t b) {
    return ((a ^ b) & ~u64{0xFF8}) == 0;
}

// The distance of address u to its entry: known when u shares the part of v (distance dv),
// else through the cache. False on a cache miss.
[[gnu::always_inline]] inline bool recorder_cache_delta_near(RecordingContext* c, uintptr_t u, uintptr_t v, u64 dv,
                                                             u64* delta) {
    if (recorder_same_part(u, v)) [[likely]] {
        *delta = dv;
        return true;
    }
    return recorder_cache_delta(c, u, delta);
}

// The out address's entry takes result (0 unbinds); the variable it named loses a reference.
[[gnu::always_inline]] inline void recorder_bind_entry(RecordingContext* c, u64* e, u64 result) {
    u64 old = *e;
    *e = result;
    if (old >= 16) context_release_floored(c, old);
}

// The result slot's birth record and the op record's first word (w0: opcode and the first
// operand's low bits) with its result once every test of record_fast has passed: the writes of
// emit_op (the record's second word is in place). With kByteFromTest the tape's byte position
// is tested_byte_pos, read by record_fast for its break test; else it is read here.
template <u8 Op, bool kByteFromTest>
[[gnu::always_inline]] inline void record_fast_commit(RecordingContext* c, u64 tested_byte_pos, u8* op_record, u64 w0,
                                                      SlotRecord* record, u8 reused, u64* needed_a, u64* needed_b,
                                                      bool mark_r, u64 result, u64* out_entry) {
    Tape* t = &c->tape;
    if constexpr (emit_uses_div(Op)) t->uses_div = 1;
    if constexpr (emit_uses_transc(Op)) t->uses_transc = 1;
    const u64 byte_pos = kByteFromTest ? tested_byte_pos : t->byte_pos;
    // The birth record {2, byte_pos, 0, reused, zero padding}: its second half one constant.
    static_assert(offsetof(SlotRecord, death) == 16 && offsetof(SlotRecord, reused) == 24);
    alignas(16) static constexpr u64 kTail[2][2] = {{0, 0}, {0, 1}};
    record->references = 2;
    record->birth = byte_pos;
    std::memcpy(reinterpret_cast<char*>(record) + 16, kTail[reused], 16);
    // The operands' needed bits after the result's birth record, then the result's needed bit
    // and value-read flag, as emit_op orders them.
    *needed_a |= 1;
    *needed_b |= 1;
    if (mark_r) {
        record->references |= 1;
        GrowArray<u8>& flags = t->slot_flags[result & 15];
        const u64 slot = code_slot(result);
        if (slot < flags.size) {
            flags.data[slot] |= kSlotFlagValueRead;
        } else {
            // The flag list covers the slot as slot_flag_set covers it: the bytes up to it zero
            // (a short gap, the slots of the results between two needed ones, in one 16-byte
            // store when the capacity has room for it past the slot).
            const u64 from = flags.size;
            if (slot - from < 16 && from + 16 <= flags.capacity) {
                static constexpr u8 kZero[16] = {};
                std::memcpy(flags.data + from, kZero, 16);
            } else {
                for (u64 i = from; i < slot; ++i) flags.data[i] = 0;
            }
            flags.size = slot + 1;
            flags.data[slot] = kSlotFlagValueRead;
        }
    }
    t->byte_pos = byte_pos + 16;
    const u64 w0_result = op_record_w0_with_result(w0, result);
    std::memcpy(op_record, &w0_result, 8);
    recorder_bind_entry(c, out_entry, result);
}

// Whether a slot's flag byte exists, or the flag list can cover it inside its capacity.
[[gnu::always_inline]] inline bool slot_flag_ready(const GrowArray<u8>& flags, u64 slot) {
    return slot < flags.size || (slot < flags.capacity && !flags.failed);
}

// What record_fast did: recorded the op, or left it to the full path before writing anything,
// or after reserving the op record at the end of the current chunk and writing its bits that
// name no result (record_fast_operands reads the operand codes back and gives the room back).
enum class FastPath : u8 { kRecorded, kDeclined, kDeclinedWritten };

// The operand codes of the op record record_fast reserved at the end of the current chunk; the
// chunk's size again what it was before, so that the full path writes its record there.
inline OpFields record_fast_operands(Tape* t) {
    TapeChunk* chunk = t->fast_chunk;
    chunk->size -= 16;
    return op_record_unpack(chunk->data + chunk->size);
}

// What the second operand of record_fast is: none (a one-operand op, b = 0), an address's random
// code, or a constant's bank-0 code.
enum class FastOperand : u8 { kNone, kAddress, kConstant };

// record_fast once the result's bank k is known (see below).
template <u8 Op, FastOperand kB>
[[gnu::always_inline]] inline FastPath record_fast_in_bank(RecordingContext* c, u64 a, u64 b, u64* out_entry, const u64 k) {
    constexpr EmitRow R = emit_row(Op);
    Tape* t = &c->tape;
    // a is random (the callers test it): a result bank that takes its kind bits is random too.
    if constexpr (!(R.kind_mask & 1)) {
        if (!(k & 1)) return FastPath::kDeclined;
    }
    // A random bank is never frozen: no captured flag to clear.
    static_assert([] {
        for (u8 k = 1; k < 16; k += 2)
            if (bank_is_frozen(k)) return false;
        return true;
    }());
    const u8 live = op_live_mask(static_cast<u8>(a & 15), kB == FastOperand::kConstant ? u8{0} : static_cast<u8>(b & 15));
    // Only an address's code takes a needed bit (a random code is never 0).
    const bool mark_a = (R.need_a & live) != 0, mark_b = kB == FastOperand::kAddress && (R.need_b & live) != 0;
    // A random result whose value the adjoint needs gets its needed bit and value-read flag.
    const bool mark_r = (R.need_r & live) != 0;
    // The reference counts that take the operands' needed bits; a scratch word for an operand
    // that gets none (one pointer each instead of a code and a flag).
    u64 unmarked = 0;
    u64* needed_a = &unmarked;
    u64* needed_b = &unmarked;
    if (mark_a) {
        if (code_slot(a) >= t->slot_tables[a & 15].size) [[unlikely]]
            return FastPath::kDeclined;
        needed_a = &t->slot_tables[a & 15].data[code_slot(a)].references;
    }
    if (mark_b) {
        if (code_slot(b) >= t->slot_tables[b & 15].size) [[unlikely]]
            return FastPath::kDeclined;
        needed_b = &t->slot_tables[b & 15].data[code_slot(b)].references;
    }
    // The limit is 0 while the call-site list is in use (op_call_site_note), so that one test
    // covers the room and the list; without a current chunk the room test fails on the size of
    // g_chunk_no_room.
    TapeChunk* chunk = t->fast_chunk;
    const u64 pos = chunk->size;
    if (pos + 16 > t->fast_limit) [[unlikely]]
        return FastPath::kDeclined;
    // Only the op at the break position needs the full path's break test (an unset position,
    // all ones, is no op's position). With a constant operand it comes after the reservation
    // (below), where it needs no register of its own (its code and cache index are still live
    // here) and reads the byte position the commit writes from.
    if constexpr (kB != FastOperand::kConstant) {
        if (break_on_op_pos() == t->byte_pos) [[unlikely]]
            return FastPath::kDeclined;
    }
    // The op record reserved now, so that neither the operand codes nor the chunk need stay in
    // registers (the size is stored before the record's bytes, which could alias it, and the
    // record's address is all the commit needs): its second word written here, its first, which
    // names the result, kept in a register and written once by the commit (no read back of the
    // record). When the op is declined below, the first word is written without its result and
    // the room given back, and the full path writes its record at this same position.
    u8* const op_record = chunk->data + pos;
    tape_write_ahead(op_record);
    chunk->size = pos + 16;
    const OpRecordWords words = op_record_words_narrow(Op, 0, a, b);
    const u64 w0 = words.w0;
    std::memcpy(op_record + 8, &words.w1, 8);
    const auto declined_written = [&] {
        std::memcpy(op_record, &w0, 8);
        return FastPath::kDeclinedWritten;
    };
    // The result slot, inside its table (a small table that must grow first is left to the full
    // path). A slot inside its table fits a code: slot_table_grow covers no slot past the last.
    GrowArray<SlotRecord>& table = t->slot_tables[k];
    GrowArray<u64>& free_list = t->free_lists[k];
    // The break test of an op on a constant (see above): the op record given back to the full
    // path when it is at the break position.
    constexpr bool kLateBreakTest = kB == FastOperand::kConstant;
    const u64 byte_pos = kLateBreakTest ? t->byte_pos : 0;
    if (kLateBreakTest && break_on_op_pos() == byte_pos) [[unlikely]]
        return declined_written();
    const u64 n = free_list.size;
    // The option and the list's length in one test (the floor is all ones without slot reuse).
    if (n > c->reuse_floor) {
        // A freed slot lies inside its table: every release pushes a slot only after finding its
        // record in the table (var_release_with, var_release, whose logged step slot_release_logged
        // is), and a recording's tables never shrink.
        const u64 slot = free_list.data[n - 1];
        if (mark_r && !slot_flag_ready(t->slot_flags[k], slot)) [[unlikely]]
            return declined_written();
        free_list.size = n - 1;
        record_fast_commit<Op, kLateBreakTest>(c, byte_pos, op_record, w0, &table.data[slot], 1, needed_a, needed_b,
                                               mark_r, make_code(slot, static_cast<u8>(k)), out_entry);
        return FastPath::kRecorded;
    }
    const u64 slot = t->next_fresh[k];
    if (slot >= table.size) {
        // A large table covers its next slot inside its capacity, as slot_alloc does: the slot
        // from kTableStepFrom (2^15) to the last one a code names (2^36 - 1), in one test.
        static_assert(kTableStepFrom == u64{1} << 15 && kMaxSlot == u64{1} << 36);
        if (!(slot == table.size && slot < table.capacity && (slot >> 15) - 1 < (u64{1} << 21) - 1 && !table.failed))
            return declined_written();
        if (mark_r && !slot_flag_ready(t->slot_flags[k], slot)) return declined_written();
        table.size = slot + 1;
    } else if (mark_r && !slot_flag_ready(t->slot_flags[k], slot)) {
        return declined_written();
    }
    t->next_fresh[k] = slot + 1;
    // Fresh slots are taken in order, so their records are written front to back like the tape
    // (a model whose values the reverse needs keeps most of its slots): their lines are asked for
    // as far ahead.
    tape_write_ahead(&table.data[slot]);
    record_fast_commit<Op, kLateBreakTest>(c, byte_pos, op_record, w0, &table.data[slot], 0, needed_a, needed_b,
                                           mark_r, make_code(slot, static_cast<u8>(k)), out_entry);
    return FastPath::kRecorded;
}

// a: an active random code; b: as kB says. Records the op as emit_op records it, or leaves it to
// the full path. A leaf
// with few live values, so that the common case saves no registers: the tests on the codes and
// the chunk, the op record without its result (the operand codes then live in memory), the
// result slot, then the writes.
template <u8 Op, FastOperand kB>
[[gnu::always_inline]] inline FastPath record_fast(RecordingContext* c, u64 a, u64 b, u64* out_entry) {
    constexpr EmitRow R = emit_row(Op);
    const u64 ab = a | b;
    // A code wider than 40 bits (bound when a recording failed, met again if the client clears
    // the error and resumes) is the full path's code overflow; a discrete code (a bool's or an
    // integer's address given as a double's) the full path's refusal of its class. Both in one
    // test: every operand here is a random code or a constant, and of those the ops with a common
    // path read exactly the ones without the discrete bit.
    static_assert(op_operand_classes(Op).a == (kClassConstant | kClassDouble) &&
                  (R.arity == 1 || op_operand_classes(Op).b == (kClassConstant | kClassDouble)));
    if (ab & (~kCodeMask40 | 8)) [[unlikely]]
        return FastPath::kDeclined;
    // op_result_bank without extra kind bits; a constant's code adds none (its nibble is 0), so that
    // the bank does not wait for the constant cache's load.
    u64 k = (((kB == FastOperand::kConstant ? a : ab) & R.kind_mask) | R.kind_bits) & 15;
    // The bank of a client's active doubles told apart by a branch: the addresses of its slot
    // table, free list and fresh-slot counter are then constants from the tape, and the free-list
    // pop waits for no operand code's load (the releases do the same, see var_release_with).
    if (k == kCommonReleaseBank) [[likely]]
        return record_fast_in_bank<Op, kB>(c, a, b, out_entry, kCommonReleaseBank);
    asm("" : "+r"(k));  // keeps the compiler from folding the two calls back into one
    return record_fast_in_bank<Op, kB>(c, a, b, out_entry, k);
}

// The full path of a one-operand op once the operand's and the out address's entries are known
// (both in the private cache): cx the operand's code, v its value. The same steps as
// record_unary without a call site.
template <u8 Op>
[[gnu::noinline]] void record_unary_known(u64 cx, double v, u64* out_entry, RecordingContext* c) {
    recorder_bind_entry(c, out_entry, cx ? record_unary_code<Op>(c, cx, v, nullptr) : 0);
}
template <u8 Op>
[[gnu::noinline]] void record_unary_declined(double v, u64* out_entry, RecordingContext* c) {
    record_unary_known<Op>(record_fast_operands(&c->tape).a, v, out_entry, c);
}
template <u8 Op>
[[gnu::noinline]] void record_unary_full(const double* x, void* out, const CallSiteRecord* site, RecordingContext* c) {
    u64 cx = recorder_lookup(c, x);
    if (!cx) {
        shadow_unbind(c, out);
        return;
    }
    double v = 0.0;
    if constexpr (unary_reads_value<Op>()) v = *x;
    recorder_bind(c, out, record_unary_code<Op>(c, cx, v, site));
}

// A one-operand op takes the common path of the two-operand ones (record_fast with no second
// operand) under the same conditions.
template <u8 Op>
constexpr bool has_unary_fast_path() {
    return emit_row(Op).arity == 1 && switch_class_of(Op) == 0 && !records_only_when_random(Op);
}

// One-operand recorder: out = f(*x).
template <u8 Op>
inline void record_unary(const double* x, void* out, const CallSiteRecord* site) {
    RecordingContext* c = write_gate_for(out);
    if (!c) return;
    if constexpr (records_only_when_random(Op)) {
        record_floor_ceil_trunc(c, Op, x, static_cast<double*>(out), site);
    } else if constexpr (has_unary_fast_path<Op>()) {
        if (site) [[unlikely]]
            return record_unary_full<Op>(x, out, site, c);
        const uintptr_t ux = reinterpret_cast<uintptr_t>(x), uo = reinterpret_cast<uintptr_t>(out);
        u64 dx, dout;
        if (!recorder_cache_delta(c, ux, &dx)) [[unlikely]]
            return record_unary_full<Op>(x, out, site, c);
        if (!recorder_cache_delta_near(c, uo, ux, dx, &dout)) [[unlikely]]
            return record_unary_full<Op>(x, out, site, c);
        u64* const eo = reinterpret_cast<u64*>(uo + dout);
        const u64 cx = *reinterpret_cast<const u64*>(ux + dx);
        double v = 0.0;
        if constexpr (unary_reads_value<Op>()) {
            v = *x;
            asm("" : "+x"(v));
        }
        const FastPath f = (cx & 1) ? record_fast<Op, FastOperand::kNone>(c, cx, 0, eo) : FastPath::kDeclined;
        if (f == FastPath::kRecorded) [[likely]]
            return;
        if (f == FastPath::kDeclinedWritten) return record_unary_declined<Op>(v, eo, c);
        return record_unary_known<Op>(cx, v, eo, c);
    } else {
        record_unary_full<Op>(x, out, site, c);
    }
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

// The full paths out of line, behind the common-case paths; the context passed last, so that the
// client's arguments stay in the registers they came in.
template <u8 Op>
[[gnu::noinline]] void record_tt_full(const double* a, const double* b, void* out, const CallSiteRecord* site,
                                      RecordingContext* c) {
    record_tt_body<Op>(c, a, b, out, site);
}
template <u8 Op>
[[gnu::noinline]] void record_tc_full(const double* a, double value, void* out, const CallSiteRecord* site,
                                      RecordingContext* c) {
    record_tc_body<Op>(c, a, value, out, site);
}

// The full path of two addresses once the three entries are known (every address in the
// private cache): ca and cb the operands' codes, va and vb their values, out_entry the out
// address's entry. The same steps as record_tt_body without a call site.
template <u8 Op>
[[gnu::noinline]] void record_tt_known(u64 ca, u64 cb, u64* out_entry, double va, double vb, RecordingContext* c) {
    if (!ca && !cb) {
        recorder_bind_entry(c, out_entry, 0);
        return;
    }
    recorder_bind_entry(c, out_entry, record_binary_code<Op>(c, ca, va, cb, vb, nullptr));
}

template <u8 Op>
[[gnu::noinline]] void record_tt_declined(u64* out_entry, double va, double vb, RecordingContext* c) {
    const OpFields f = record_fast_operands(&c->tape);
    record_tt_known<Op>(f.a, f.b, out_entry, va, vb, c);
}

template <u8 Op>
inline void record_tt(const double* a, const double* b, void* out, const CallSiteRecord* site) {
    RecordingContext* c = write_gate_for(out);
    if (!c) return;
    if constexpr (has_fast_path<Op>()) {
        // Each test leaves for the full path as soon as it fails.
        if (site) [[unlikely]]
            return record_tt_full<Op>(a, b, out, site, c);
        // The second operand in the first one's part, or the out address in the first operand's
        // part (an expression's temporaries, an update in place), shares its cache entry.
        const uintptr_t ua = reinterpret_cast<uintptr_t>(a), ub = reinterpret_cast<uintptr_t>(b),
                        uo = reinterpret_cast<uintptr_t>(out);
        u64 da, db, dout;
        if (!recorder_cache_delta(c, ua, &da)) [[unlikely]]
            return record_tt_full<Op>(a, b, out, site, c);
        if (!recorder_cache_delta_near(c, ub, ua, da, &db)) [[unlikely]]
            return record_tt_full<Op>(a, b, out, site, c);
        if (!recorder_cache_delta_near(c, uo, ua, da, &dout)) [[unlikely]]
            return record_tt_full<Op>(a, b, out, site, c);
        u64* const eo = reinterpret_cast<u64*>(uo + dout);
        const u64 ca = *reinterpret_cast<const u64*>(ua + da), cb = *reinterpret_cast<const u64*>(ub + db);
        if (!(ca & cb & 1)) [[unlikely]]
            return record_tt_known<Op>(ca, cb, eo, *a, *b, c);
        // Both operands random: the full path reads neither value (see record_values_unread),
        // so the addresses need not stay in registers and the common path reads nothing.
        static_assert(record_values_unread<Op>());
        const FastPath f = record_fast<Op, FastOperand::kAddress>(c, ca, cb, eo);
        if (f == FastPath::kRecorded) [[likely]]
            return;
        if (f == FastPath::kDeclinedWritten) return record_tt_declined<Op>(eo, 0.0, 0.0, c);
        return record_tt_known<Op>(ca, cb, eo, 0.0, 0.0, c);
    }
    record_tt_body<Op>(c, a, b, out, site);
}

// The full path of an address and a value once the address's code ca (active), its value va,
// the value's constant code k and the out address's entry are known, without a call site. The
// value itself is not needed: a constant's code takes no capture.
template <u8 Op>
[[gnu::noinline]] void record_tc_known(u64 ca, double va, u64 k, u64* out_entry, RecordingContext* c) {
    static_assert(emit_row(Op).need_r == 0 && switch_class_of(Op) == 0 && Op != DivTT);
    recorder_bind_entry(c, out_entry, emit_op<Op>(&c->tape, ca, k, va, 0.0, 0.0, nullptr, 0));
}

// The operand is random: its value is not read (record_values_unread).
template <u8 Op>
[[gnu::noinline]] void record_tc_declined(u64* out_entry, RecordingContext* c) {
    const OpFields f = record_fast_operands(&c->tape);
    record_tc_known<Op>(f.a, 0.0, f.b, out_entry, c);
}

// A value missing from the constant cache, or an active operand that is not random: the value's
// constant code found or interned here (as the full path does), then the op recorded on the
// common path when it allows, else on the full path.
template <u8 Op>
[[gnu::noinline]] void record_tc_intern(u64 ca, double va, double value, u64* out_entry, RecordingContext* c) {
    const u64 k = constant_code(&c->tape, value);
    if ((ca & 1) && k) {
        const FastPath f = record_fast<Op, FastOperand::kConstant>(c, ca, k, out_entry);
        if (f == FastPath::kRecorded) return;
        if (f == FastPath::kDeclinedWritten) record_fast_operands(&c->tape);  // the room given back
    }
    record_tc_known<Op>(ca, va, k, out_entry, c);
}

template <u8 Op>
inline void record_tc(const double* a, double value, void* out, const CallSiteRecord* site) {
    RecordingContext* c = write_gate_for(out);
    if (!c) return;
    if constexpr (has_fast_path<Op>() && Op != DivTT) {
        if (site) [[unlikely]]
            return record_tc_full<Op>(a, value, out, site, c);
        const uintptr_t ua = reinterpret_cast<uintptr_t>(a), uo = reinterpret_cast<uintptr_t>(out);
        u64 da, dout;
        if (!recorder_cache_delta(c, ua, &da)) [[unlikely]]
            return record_tc_full<Op>(a, value, out, site, c);
        if (!recorder_cache_delta_near(c, uo, ua, da, &dout)) [[unlikely]]
            return record_tc_full<Op>(a, value, out, site, c);
        u64* const eo = reinterpret_cast<u64*>(uo + dout);
        const u64 ca = *reinterpret_cast<const u64*>(ua + da);
        // One test for the common case, a random operand. A passive one unbinds the out address;
        // any other active one takes the full path from its value's constant code, as below.
        if (!(ca & 1)) [[unlikely]] {
            if (!ca) return recorder_bind_entry(c, eo, 0);
            return record_tc_intern<Op>(ca, *a, value, eo, c);
        }
        // The value becomes a constant here as on the full path (interned on a cache miss), and
        // the full path goes on from that code when the op is not common.
        u64 bits;
        std::memcpy(&bits, &value, 8);
        // A random operand: the full path reads its value nowhere (see record_values_unread).
        static_assert(record_values_unread<Op>());
        const u32 slot = constant_cache_slot(bits);
        const ConstantCache& cache = c->tape.constant_cache;
        if (cache.keys[slot] != bits || cache.values[slot] == 0) [[unlikely]]
            return record_tc_intern<Op>(ca, 0.0, value, eo, c);
        const u64 k = cache.values[slot] << 4;
        const FastPath f = record_fast<Op, FastOperand::kConstant>(c, ca, k, eo);
        if (f == FastPath::kRecorded) [[likely]]
            return;
        if (f == FastPath::kDeclinedWritten) return record_tc_declined<Op>(eo, c);
        return record_tc_known<Op>(ca, 0.0, k, eo, c);
    }
    record_tc_body<Op>(c, a, value, out, site);
}
template <u8 Op>
inline void record_ct(double value, const double* b, void* out, const CallSiteRecord* site) {
    RecordingContext* c = write_gate_for(out);
    if (!c) return;
    u64 cb = recorder_lookup(c, b);
    if (!cb) {
        shadow_unbind(c, out);
        return;
    }
    record_binary<Op>(c, 0, value, cb, *b, out, site);
}

}  // namespace vexang
