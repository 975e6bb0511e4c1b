// Op emitters: the one sequence by which every recorder appends an op to the thread's tape.
//
// Recorder families (recorders on client addresses, the handle family, bools, integers and
// array reads) all end in the same steps: result kind, result slot, captures of the values the
// adjoint needs, code-width test, 16-byte reservation, call-site entry, op record, break-on-op.
// They are written once here, as inline helpers, so that the families cannot drift apart:
//
//   emit_op<Opcode>(tape, a, b, va, vb, vr, site, extra_kind)
//       the whole sequence for one op on variable codes (a constant operand is its bank-0 code;
//       b = 0 for a one-operand op); returns the result code, or 0 when a discrete result is
//       not random (nothing taken, nothing recorded); an operand of another value class than
//       the op reads drops the op as a code overflow does (the recording fails: error 8).
//   op_result_bank / result_slot_take / capture_operand_for_op / capture_result_when_needed /
//   op_record_append
//       the separate steps, for recorders that must do something between them (a recorder that
//       records a double result only when it is random checks the bank itself first).
//
// record_g_op dispatches an opcode byte to its two-operand emitter; emit_copy_of_kind and
// emit_copy record a CopyT into a fresh slot.
#pragma once

#include "recording/recording_control.h"
#include "recording/slots.h"

namespace vexang {

// The descriptor row of an opcode as a compile-time value.
using EmitRow = OpDescriptor;
constexpr EmitRow emit_row(u8 opcode) { return op_descriptor(opcode); }

constexpr bool emit_uses_transc(u8 op) { return opcode_uses_transc(op); }
constexpr bool emit_uses_div(u8 op) { return opcode_uses_div(op); }

// The recording's one out-of-line failure call for a code wider than 40 bits.
[[gnu::cold, gnu::noinline]] void code_overflow();

// Result bank: ((a | b) & mask | bits | extra) & 0xF. The caller skips the op when
// (bank & 9) == 8 (a discrete result that is not random).
inline u8 op_result_bank(const EmitRow& r, u64 a, u64 b, u64 extra_kind) {
    return static_cast<u8>((((a | b) & r.kind_mask) | r.kind_bits | extra_kind) & 0xF);
}

// A result slot of the bank (free list first when slot reuse is on), its SlotRecord written;
// returns the result code.
[[gnu::always_inline]] inline u64 result_slot_take(Tape* t, u8 bank) { return make_code(slot_alloc(t, bank), bank); }

// Capture for one operand of an op: a constant (or absent) operand is left alone; a variable is
// handled when its value is needed or the result is random: a non-random variable's record-time
// value is captured, a random one gets its value-needed bit when needed.
[[gnu::always_inline]] inline void capture_operand_for_op(Tape* t, u64 x, bool needed, bool result_random, double value) {
    if ((x & 15) == 0) return;
    if (!needed && !result_random) return;
    if (!(x & 1)) {
        capture_operand_value(t, x, needed, value);
    } else if (needed) {
        const SlotRecord* r = slot_record(t, x);
        if (!(r && code_slot(x) != 0 && (r->references & 1))) var_mark_needed_inline(t, x, 1);
    }
}

[[gnu::always_inline]] inline void capture_result_when_needed(Tape* t, u64 result, bool needed, bool random, double value) {
    if (!needed) return;
    if (random) var_mark_needed_inline(t, result, 0);  // a random result keeps no frozen value
    else capture_result_value(t, result, 0, value);
}

// The call-site entry of the op at position p: once the list is in use (the first op recorded
// with a site while tracking is on) every op adds one entry, null where it has no site. Out of
// line: the append's fast path must not pay for the list's bookkeeping.
[[gnu::noinline]] void op_call_site_note(Tape* t, u64 p, const CallSiteRecord* site);

// Room for n bytes of op records in one chunk at the tape's byte position: in place on the fast
// path, else from the rollover (which opens the next chunk). Null when there is no current chunk
// or no space (the recording has failed then).
[[gnu::always_inline]] inline u8* op_space_reserve(Tape* t, u64 n) {
    TapeChunk* c = t->current_chunk;
    if (!c) return nullptr;
    if (c->size + n <= t->fast_limit) {
        u8* dst = c->data + c->size;
        tape_write_ahead(dst);
        c->size += n;
        t->byte_pos += n;
        return dst;
    }
    return static_cast<u8*>(tape_chunk_rollover(t, n));
}

// Reservation, call-site entry, op record, break-on-op for codes that fit 40 bits. False when
// there is no chunk space (the recording has failed earlier).
[[gnu::always_inline]] inline bool op_record_write(Tape* t, u8 opcode, u64 result, u64 a, u64 b, const CallSiteRecord* site) {
    u64 p = t->byte_pos;
    u8* dst = op_space_reserve(t, 16);
    if (!dst) return false;
    if (t->per_op_sites.size | reinterpret_cast<uintptr_t>(site)) op_call_site_note(t, p, site);
    op_record_pack_narrow(dst, opcode, result, a, b);
    break_on_op_maybe(p);
    return true;
}

// Code-width test, then op_record_write. False when the op was dropped (a code wider than 40
// bits: the recording has failed; no chunk space: it has failed earlier).
[[gnu::always_inline]] inline bool op_record_append(Tape* t, u8 opcode, u64 result, u64 a, u64 b, const CallSiteRecord* site) {
    if ((result | a | b) >> 40) {
        code_overflow();
        return false;
    }
    return op_record_write(t, opcode, result, a, b, site);
}

// The one out-of-line call of a dropped op: a code wider than 40 bits, else an operand of another
// value class than the op reads.
[[gnu::cold, gnu::noinline]] void op_record_refused(bool wide);

// op_record_append with the op's operand classes tested in the same branch as the code width: an
// operand of another class than the op reads (a bool's code as a double's) would have every
// replay read its cell at another width, so the op is dropped and the recording fails (error 8,
// paused; it stops with no tape). The result keeps its slot, as after a code overflow.
//
// The codes a recording meets name the pool or a bank that holds variables (the address map
// holds only codes the engine made, and a handle resolves only to a slot handed out), never the
// engine's tables (banks 4, 12, 14): for an op that reads doubles (or constants) alone, the
// discrete bit of its operands tells another class, and joins the width test in one mask.
template <u8 Op>
constexpr bool emit_reads_doubles_only() {
    constexpr OpOperandClasses c = op_operand_classes(Op);
    return c.a == (kClassConstant | kClassDouble) &&
           (c.b == (kClassConstant | kClassDouble) || (emit_row(Op).arity == 1 && c.b == kClassConstant));
}

// Otherwise the bits an operand's class mask refuses, repeated in each 16-bit quarter of a word:
// a shift by the code's low 6 bits (the machine's own shift count) lands on its nibble's bit, so
// the test costs a shift per operand and no mask.
constexpr u64 emit_refused_by_nibble(u16 admitted) {
    const u64 r = static_cast<u16>(~admitted);
    return r | r << 16 | r << 32 | r << 48;
}

template <u8 Op>
[[gnu::always_inline]] inline bool op_operands_refused(u64 a, u64 b) {
    if constexpr (emit_reads_doubles_only<Op>()) {
        return ((a | b) & 8) != 0;
    } else {
        constexpr OpOperandClasses c = op_operand_classes(Op);
        constexpr u64 ra = emit_refused_by_nibble(c.a), rb = emit_refused_by_nibble(c.b);
        return (((ra >> (a & 63)) | (rb >> (b & 63))) & 1) != 0;
    }
}

template <u8 Op>
[[gnu::always_inline]] inline bool op_record_append_checked(Tape* t, u64 result, u64 a, u64 b, const CallSiteRecord* site) {
    if (((result | a | b) >> 40) | op_operands_refused<Op>(a, b)) [[unlikely]] {
        op_record_refused((result | a | b) >> 40);
        return false;
    }
    return op_record_write(t, Op, result, a, b, site);
}

// The two records of a select pair {first, result, cond, x} and {second, result, cond, y}, both
// or neither, always in one chunk; each gets its call-site entry and break-on-op test.
inline bool op_record_pair_append(Tape* t, u8 first, u8 second, u64 result, u64 cond, u64 x, u64 y,
                                  const CallSiteRecord* site) {
    if ((result | cond | x | y) >> 40) {
        code_overflow();
        return false;
    }
    u64 p = t->byte_pos;
    u8* dst = op_space_reserve(t, 32);
    if (!dst) return false;
    if (t->per_op_sites.size | reinterpret_cast<uintptr_t>(site)) {
        op_call_site_note(t, p, site);
        op_call_site_note(t, p + 16, site);
    }
    op_record_pack_narrow(dst, first, result, cond, x);
    op_record_pack_narrow(dst + 16, second, result, cond, y);
    break_on_op_maybe(p);
    break_on_op_maybe(p + 16);
    return true;
}

// The whole sequence for one op on variable codes (see the top of this file).
template <u8 Op>
[[gnu::always_inline]] inline u64 emit_op(Tape* t, u64 a, u64 b, double va, double vb, double vr, const CallSiteRecord* site,
                   u64 extra_kind) {
    constexpr EmitRow R = emit_row(Op);
    if constexpr (emit_uses_div(Op)) t->uses_div = 1;
    if constexpr (emit_uses_transc(Op)) t->uses_transc = 1;
    u8 k = op_result_bank(R, a, b, extra_kind);
    if ((k & 9) == 8) return 0;
    u64 result = result_slot_take(t, k);
    bool random = k & 1;
    u8 live = op_live_mask(static_cast<u8>(a & 15), static_cast<u8>(b & 15));
    if constexpr (R.need_a != 0 || R.need_b != 0 || R.need_r != 0) {
        capture_operand_for_op(t, a, (R.need_a & live) != 0, random, va);
        capture_operand_for_op(t, b, (R.need_b & live) != 0, random, vb);
        capture_result_when_needed(t, result, (R.need_r & live) != 0, random, vr);
    } else if (random) {
        capture_operand_for_op(t, a, false, true, va);
        capture_operand_for_op(t, b, false, true, vb);
    }
    op_record_append_checked<Op>(t, result, a, b, site);
    return result;
}

// One two-operand op by opcode; 0 (nothing recorded) for an opcode whose arity is not 2, or a
// discrete result that is not random.
u64 record_g_op(Tape* t, u8 opcode, u64 a, u64 b, double va, double vb, double vr, const CallSiteRecord* site,
                u64 extra_kind);

// CopyT of src into a fresh slot of the kind nibble (kind & 0xF); a copy carries no call site.
u64 emit_copy_of_kind(Tape* t, u64 src, u32 kind, double src_value);
// CopyT of src into a fresh slot of src's kind & 7.
u64 emit_copy(Tape* t, u64 src);

}  // namespace vexang
