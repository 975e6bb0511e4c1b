#include "persist/stream_codes.h"

#include <cstring>

#include "blocks/cb_node.h"
#include "recording/error_checks.h"
#include "recording/slots.h"

namespace vexang {

namespace {

u64 load_u64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

bool is_lookup(u8 opcode) { return opcode >= ArrayGetD0 && opcode <= ArrayGetI4; }

// The array class an array read is recorded for (its descriptor's kind); -1 for LowerBound,
// which reads any class by the descriptor's own kind.
int lookup_class(u8 opcode) {
    if (opcode >= ArrayGetD0 && opcode <= ArrayGetD3) return opcode - ArrayGetD0;
    if (opcode >= ArrayGetI0 && opcode <= ArrayGetI3) return opcode - ArrayGetI0;
    if (opcode == ArrayGetD4 || opcode == ArrayGetI4) return 4;
    return -1;
}

bool valid_op(const Tape* t, const u8* rec) {
    const OpFields f = op_record_unpack(rec);
    if (!is_opcode(f.opcode)) return false;
    if (!valid_var_code(t, f.result)) return false;
    if (f.opcode == DeallocVar) return true;
    // The result's value class as the descriptor gives it, and each operand's as the opcode
    // reads it: a replay or a kernel reads a cell at the width of the class it expects.
    if (!class_admits(op_result_class(f.opcode), f.result)) return false;
    if (!op_operands_admitted(f.opcode, f.a, f.b)) return false;
    // The replays read the operand words of every record (also where they pass over a result that
    // is not theirs to compute), and the reverse rules may read a frozen result's value.
    if (!frozen_cell_present(t, f.result)) return false;
    const u8 arity = op_descriptor(f.opcode).arity;
    if (!readable_operand_code(t, f.a)) return false;
    if (arity >= 2 && !readable_operand_code(t, f.b)) return false;
    if (is_lookup(f.opcode)) {
        // Operand 2 is the constant whose 64 bits are the index of the array's descriptor.
        if (code_bank(f.b) != 0) return false;
        const u64 d = t->constants.data[code_slot(f.b)];
        if (d >= t->array_descriptors.size) return false;
        // A read of another class would take values for codes, or pairs for single words.
        const int cls = lookup_class(f.opcode);
        if (cls >= 0 && t->array_descriptors.data[d].kind != cls) return false;
    }
    return true;
}

bool pool_offset_ok(const GrowArray<u8>& pool, u64 offset) { return offset < pool.size; }

bool entry_ok(const Tape* t, const u8* e, bool in_context) {
    const u64 payload = load_u64(e + 1);
    switch (e[0]) {
        case kEntryOffset: return pool_offset_ok(t->checks.check_strings, payload);
        case kEntryInteger:
        case kEntryDouble: return true;
        case kEntryVariable: return !in_context && !(code_bank(payload) & 8) && readable_var_code(t, payload);
        default: return false;  // 3, 4 and 8 carry client pointers
    }
}

// A record never reads the slot it writes: the recorders take a result slot that no live operand
// holds, and the replays would disagree on the adjoint such a record leaves in that slot.
bool reads_its_result(const u8* rec) {
    const OpFields f = op_record_unpack(rec);
    if (f.opcode == DeallocVar || !is_opcode(f.opcode)) return false;
    return f.a == f.result || (op_descriptor(f.opcode).arity >= 2 && f.b == f.result);
}

}  // namespace

bool validate_op_records(const Tape* t) {
    for (u64 ci = 0; ci < t->chunks.size; ++ci) {
        const TapeChunk* c = t->chunks.data[ci];
        if (!c) continue;
        for (u64 off = 0; off + 16 <= c->size; off += 16)
            if (!valid_op(t, c->data + off) || reads_its_result(c->data + off)) return false;
    }
    return true;
}

namespace {

// Bits of the per-slot map of the lifetime check.
constexpr u8 kSeenReferenced = 1;  // a record names the slot
constexpr u8 kSeenWritten = 2;     // a record writes the slot

// One reference of a slot by the record at position p (as its result or an operand) against the
// slot's lifetime columns; seen marks the first reference of the slot's last life.
// segment_end is the start of the segment after the one holding p (the tape's end in the last);
// second_write says the record may write a result already written by the record before it (the
// second record of a select pair).
bool lifetime_reference_ok(const Tape* t, GrowArray<u8>* seen, u64 code, u64 p, u64 segment_end, bool as_result,
                           bool second_write) {
    if (code == 0 || code_bank(code) == 0) return true;
    const u8 bank = code_bank(code);
    const u64 slot = code_slot(code);
    const GrowArray<SlotRecord>& table = t->slot_tables[bank];
    if (slot >= table.size) return false;
    const SlotRecord& r = table.data[slot];
    if (as_result) seen[bank].data[slot] |= kSeenWritten;
    // A use before the birth belongs to an earlier life: only a slot from the free list had one,
    // and a checkpoint empties the free lists, so every life of such a slot begins in the segment
    // of its last birth.
    if (p < r.birth) return r.reused == 1 && r.birth < segment_end;
    // The slot is released after the last record that names it was written.
    if (r.death != 0 && p + 16 >= r.death) return false;
    // A life has one writer: the record at its birth (and the second of a select pair after it).
    if (as_result && p != r.birth && !(second_write && p == r.birth + 16)) return false;
    u8& first = seen[bank].data[slot];
    if (first & kSeenReferenced) return true;
    first |= kSeenReferenced;
    // A result slot is born when its record is written; a slot from the free list is only ever
    // handed out for a result.
    if (as_result) return p == r.birth;
    return r.reused == 0;
}

}  // namespace

bool validate_slot_lifetimes(const Tape* t) {
    const u64 end = t->byte_pos;
    GrowArray<u8> seen[16]{};
    bool ok = true;
    for (int b = 0; ok && b < 16; ++b) {
        const GrowArray<SlotRecord>& table = t->slot_tables[b];
        for (u64 s = 1; ok && s < table.size; ++s) {
            const SlotRecord& r = table.data[s];
            // Births and deaths name record boundaries of this tape (a death is the position + 1).
            if (r.birth % 16 || r.birth > end || r.reused > 1) ok = false;
            else if (r.death != 0 && ((r.death - 1) % 16 || r.death - 1 > end || r.death <= r.birth)) ok = false;
        }
        if (ok && table.size && !vec_resize_zero(seen[b], table.size)) ok = false;
    }
    // The segments' start positions, ascending (checked so when the checkpoints were read).
    const auto segment_start = [&](u64 k) {
        const u64 chunk = t->checkpoints.data[k].start_chunk;
        return chunk < t->chunk_starts.size && chunk < t->chunks.size ? t->chunk_starts.data[chunk] : end;
    };
    u64 next_segment = 0;  // index of the first checkpoint whose segment starts after p
    u64 p = 0;
    for (u64 ci = 0; ok && ci < t->chunks.size; ++ci) {
        const TapeChunk* c = t->chunks.data[ci];
        if (!c) continue;
        for (u64 off = 0; ok && off + 16 <= c->size; off += 16, p += 16) {
            while (next_segment < t->checkpoints.size && segment_start(next_segment) <= p) ++next_segment;
            const u64 segment_end = next_segment < t->checkpoints.size ? segment_start(next_segment) : end;
            const OpFields f = op_record_unpack(c->data + off);
            if (f.opcode == DeallocVar) continue;
            const u8 arity = op_descriptor(f.opcode).arity;
            const bool second = f.opcode == IfFalse || f.opcode == BoolIfFalse || f.opcode == iIntIfFalse;
            ok = lifetime_reference_ok(t, seen, f.a, p, segment_end, false, false) &&
                 (arity < 2 || lifetime_reference_ok(t, seen, f.b, p, segment_end, false, false)) &&
                 lifetime_reference_ok(t, seen, f.result, p, segment_end, true, second);
        }
    }
    // A slot that no record writes (an input, a frozen leaf) or that is an adjoint tap lives past
    // the records: its value is set or its adjoint read around the replays. A recording never
    // releases one (marking it keeps its value-needed bit), and a release position on it would
    // keep its adjoint out of the reverse kernels. A tap has one life, too: the recording makes it
    // in a fresh slot, and on a slot from the free list the reverse would carry the tap's adjoint
    // into the life before it.
    for (int b = 1; ok && b < 16; ++b) {
        const GrowArray<SlotRecord>& table = t->slot_tables[b];
        const GrowArray<u8>& flags = t->slot_flags[b];
        for (u64 s = 1; ok && s < table.size; ++s) {
            const SlotRecord& r = table.data[s];
            const bool tap = s < flags.size && (flags.data[s] & kSlotFlagAdjointTap);
            if (tap && (r.death != 0 || r.reused != 0)) ok = false;
            else if (r.death != 0 && !(seen[b].data[s] & kSeenWritten)) ok = false;
        }
    }
    for (GrowArray<u8>& m : seen) vec_free(m);
    return ok;
}

namespace {

// Every code whose value a reader takes from its plane after the forward pass, so that a compiled
// forward must store it: the operands and results whose values the records' adjoints read (the
// descriptor's need bits over the operands' differentiable kinds, as the recorders mark them),
// the outputs, the switch functions, the combined check and the blocks' all-ok check, and the
// slots flagged as read or as adjoint taps (every marking that flags a slot so also sets its
// value-needed bit). Codes of bank 0 are skipped.
template <class F>
void for_each_needed_code(const Tape* t, F&& f) {
    const auto variable = [&](u64 code) {
        if (code >= 16 && code_bank(code) != 0) f(code);
    };
    for (u64 ci = 0; ci < t->chunks.size; ++ci) {
        const TapeChunk* c = t->chunks.data[ci];
        if (!c) continue;
        for (u64 off = 0; off + 16 <= c->size; off += 16) {
            const OpFields r = op_record_unpack(c->data + off);
            if (r.opcode >= kOpcodeCount) continue;
            const OpDescriptor& d = op_descriptor(r.opcode);
            const u64 b = d.arity >= 2 ? r.b : 0;
            const u8 live = op_live_mask(static_cast<u8>(r.a & 15), static_cast<u8>(b & 15));
            if (d.need_a & live) variable(r.a);
            if (d.need_b & live) variable(b);
            if (d.need_r & live) variable(r.result);
        }
    }
    for (u64 i = 0; i < t->outputs.size; ++i) variable(t->outputs.data[i]);
    for (u64 i = 0; i < t->switch_rows.size; ++i) variable(t->switch_rows.data[i].g);
    variable(t->checks.combined_error_idx);
    variable(t->checks.cb_all_ok_idx);
    for (u8 bank = 1; bank < 16; ++bank) {
        const GrowArray<u8>& flags = t->slot_flags[bank];
        for (u64 slot = 1; slot < flags.size; ++slot)
            if (flags.data[slot] & (kSlotFlagValueRead | kSlotFlagAdjointTap)) variable(make_code(slot, bank));
    }
}

}  // namespace

bool validate_value_needed(const Tape* t) {
    bool ok = true;
    for_each_needed_code(t, [&](u64 code) {
        if (!var_is_needed(t, code)) ok = false;
    });
    return ok;
}

void derive_value_needed(Tape* t) {
    for_each_needed_code(t, [&](u64 code) {
        if (SlotRecord* r = slot_record(t, code)) r->references |= 1;
    });
}

bool validate_array_codes(const Tape* t) {
    for (u64 i = 0; i < t->array_descriptors.size; ++i) {
        const ArrayDescriptor& d = t->array_descriptors.data[i];
        const u64* w = t->constants.data + d.pool_offset;  // inside the pool: checked when read
        if (d.kind == 1 || d.kind == 3) {
            for (u64 k = 0; k < d.length; ++k)
                if (!readable_var_code(t, w[k])) return false;
        } else if (d.kind == 2 || d.kind == 4) {
            for (u64 k = 0; k < d.length; ++k)
                if (w[2 * k] != 0 && !readable_var_code(t, w[2 * k])) return false;
        }
    }
    return true;
}

bool validate_and_link_checks(Tape* t) {
    ErrorCheckState& s = t->checks;
    const GrowArray<u8>& pool = s.check_strings;
    // Every text offset is below the pool size; the pool ends with a NUL so each text ends in it.
    if (pool.size && pool.data[pool.size - 1] != 0) return false;
    if (s.combined_error_idx != 0 && !((s.combined_error_idx & 1) && valid_var_code(t, s.combined_error_idx)))
        return false;
    // The block drives set a check cell in every lane: only the per-lane random bool bank fits.
    if (s.cb_all_ok_idx != 0 && !(code_bank(s.cb_all_ok_idx) == 13 && valid_var_code(t, s.cb_all_ok_idx)))
        return false;

    // Contexts: the root at offset 0 (its own parent), each later one after its parent.
    const GrowArray<u8>& ctx = s.context_records;
    GrowArray<u8> is_start{};
    bool ok = vec_resize_zero(is_start, ctx.size + 1);
    u64 pos = 0;
    while (ok && pos < ctx.size) {
        if (ctx.size - pos < kContextHeadBytes) { ok = false; break; }
        const u64 parent = load_u64(ctx.data + pos);
        const u64 n = ctx.data[pos + 8];
        if (n > (ctx.size - pos - kContextHeadBytes) / kEntryBytes) { ok = false; break; }
        if (pos == 0 ? parent != 0 : !(parent < pos && is_start.data[parent])) { ok = false; break; }
        for (u64 i = 0; i < n && ok; ++i) ok = entry_ok(t, ctx.data + pos + kContextHeadBytes + i * kEntryBytes, true);
        is_start.data[pos] = 1;
        pos += kContextHeadBytes + n * kEntryBytes;
    }

    // Records: kinds 2 and 10 only.
    GrowArray<u8>& rec = s.check_records;
    pos = 0;
    while (ok && pos < rec.size) {
        if (rec.size - pos < kCheckHeadBytes) { ok = false; break; }
        u8* h = rec.data + pos;
        const u64 n = h[kCheckHeadBytes - 1];
        if (n > (rec.size - pos - kCheckHeadBytes) / kEntryBytes) { ok = false; break; }
        const u64 cond = load_u64(h + 1);
        const u64 text = load_u64(h + 9);
        const u64 link = load_u64(h + 19);
        if (!pool_offset_ok(pool, text)) { ok = false; break; }
        if (h[0] == kCheckKindOffset) {
            ok = valid_random_bool_code(t, cond) && (ctx.size == 0 ? link == 0 : (link < ctx.size && is_start.data[link]));
        } else if (h[0] == kCheckKindBlockFailed) {
            CBNode* node = cb_node_at(t, link);
            ok = node && !node->is_sequential() && code_bank(cond) == 13 && valid_var_code(t, cond);
            if (ok) node->check_code = cond;
        } else {
            ok = false;  // kind 1 (and any other) would make a reader follow a raw pointer
        }
        for (u64 i = 0; i < n && ok; ++i) ok = entry_ok(t, h + kCheckHeadBytes + i * kEntryBytes, false);
        pos += kCheckHeadBytes + n * kEntryBytes;
    }
    vec_free(is_start);
    return ok;
}

}  // namespace vexang
