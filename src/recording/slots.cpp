#include "recording/slots.h"

#include "recording/block_pool.h"

namespace vexang {

namespace {

// A large table grows into a block kept from a freed tape when one fits: its pages are already
// there, so the growth and the births written into it take no page faults.
constexpr u64 kPooledTableBytes = u64{1} << 20;

// From this many slots on, a table's covered size grows in steps of kTableStep slots inside a
// capacity that doubles: each step zeroes 128 KiB that the next births write while it is still
// in cache, where a doubling would zero megabytes at once and the births fetch them again.
constexpr u64 kTableStep = 4096;

void slot_table_reserve_pooled(GrowArray<SlotRecord>& table, u64 size) {
    if (table.failed || table.capacity >= size || size > UINT64_MAX / sizeof(SlotRecord)) return;
    const u64 need = size * sizeof(SlotRecord);
    if (need < kPooledTableBytes) return;
    u64 got = 0;
    void* block = block_pool_take(need, UINT64_MAX, &got, true);
    if (!block) return;
    // Counted as an allocation, like the growth it stands for.
    if (engine_alloc_fault_injected()) {
        block_release(block, got);
        record_failure();
        table.failed = 1;
        return;
    }
    if (table.size) std::memcpy(block, table.data, table.size * sizeof(SlotRecord));
    block_release(table.data, table.capacity * sizeof(SlotRecord));
    table.data = static_cast<SlotRecord*>(block);
    table.capacity = got / sizeof(SlotRecord);
}

}  // namespace

bool slot_table_grow(Tape* t, u8 bank, u64 slot) {
    // A slot that no 40-bit code can name is never recorded; growing a table to cover it would
    // ask the allocator for terabytes.
    if (slot >= kMaxSlot) {
        record_failure();
        return false;
    }
    GrowArray<SlotRecord>& table = t->slot_tables[bank];
    u64 size = table.size < 16 ? 16 : table.size;
    if (size >= kTableStepFrom) {
        size = slot + 1 > size + kTableStep ? slot + 1 : size + kTableStep;
        // Never past the last slot a code can name: every slot inside a table then fits a code.
        if (size > kMaxSlot) size = kMaxSlot;
    } else {
        while (size <= slot) {
            if (size > UINT64_MAX / 2) {
                record_failure();
                return false;
            }
            size *= 2;
        }
    }
    slot_table_reserve_pooled(table, size);
    if (table.capacity < size && !table.failed) {
        u64 c = table.capacity < 16 ? 16 : table.capacity;
        while (c < size) c = c > UINT64_MAX / 2 ? size : 2 * c;
        vec_reserve(table, c);
    }
    vec_resize_zero(table, size);
    bool ok = !table.failed && table.size >= size;
    if (bank_is_frozen(bank)) {
        GrowArray<u8>& captured = t->frozen_captured[bank];
        vec_resize_fill(captured, size, u8{0});
        ok = ok && !captured.failed && captured.size >= size;
    }
    return ok;
}

void slot_grow_and_write_birth(Tape* t, u8 bank, u64 slot, u8 reused) {
    if (slot_table_grow(t, bank, slot)) slot_write_birth(t, bank, slot, reused);
}

void var_release(Tape* t, u64 code) {
    if (code < 16) return;
    SlotRecord* r = slot_record(t, code);
    if (!r) return;
    // A release without a reference to drop (a client releasing twice) must not wrap the count
    // or free a slot that another variable may own by now.
    if (r->references < 2) return;
    r->references -= 2;
    if (r->references != 0) return;
    r->death = t->byte_pos + 1;
    if (t->print_marks.size || t->checkpoints.size) {
        slot_release_logged(t, code);
        return;
    }
    u8 bank = code_bank(code);
    u64 slot = code_slot(code);
    if (slot < t->watermark[bank]) return;
    vec_push(t->free_lists[bank], slot);
}

void slot_release_logged(Tape* t, u64 code) {
    u8 bank = code_bank(code);
    u64 slot = code_slot(code);
    SlotRecord* r = slot_record(t, code);
    if (r) r->death = t->byte_pos + 1;
    u64 birth = r ? r->birth : 0;
    if (t->checkpoints.size && birth < t->last_checkpoint_pos) vec_push(t->release_log, code);
    for (u64 i = 0; i < t->print_marks.size; ++i) {
        PrintMark& m = t->print_marks.data[i];
        if (m.var == code && m.end == ~u64{0}) m.end = t->byte_pos;
    }
    if (slot >= t->watermark[bank]) vec_push(t->free_lists[bank], slot);
}

bool slot_flag_set(Tape* t, u64 code, u8 bits) {
    u8 bank = code_bank(code);
    u64 slot = code_slot(code);
    GrowArray<u8>& flags = t->slot_flags[bank];
    if (slot >= flags.size && !vec_resize_fill(flags, slot + 1, u8{0})) return false;
    flags.data[slot] |= bits;
    return true;
}

void var_mark_needed(Tape* t, u64 code, u8 skip_flag) {
    u8 bank = code_bank(code);
    u64 slot = code_slot(code);
    if (!slot_table_ensure(t, bank, slot)) return;
    t->slot_tables[bank].data[slot].references |= 1;
    if (!skip_flag) slot_flag_set(t, code, kSlotFlagValueRead);
}

bool var_is_needed(const Tape* t, u64 code) {
    if (code < 16) return false;
    const SlotRecord* r = slot_record(t, code);
    return r && (r->references & 1);
}

u64 var_ref_count(const Tape* t, u64 code) {
    if (code < 16) return 0;
    const SlotRecord* r = slot_record(t, code);
    return r ? r->references >> 1 : 0;
}

bool slot_is_reused(const Tape* t, u64 code) {
    const SlotRecord* r = slot_record(t, code);
    return r && r->reused;
}

bool frozen_store(Tape* t, u64 code, double value) {
    u8 bank = code_bank(code);
    u64 slot = code_slot(code);
    GrowArray<u8>& captured = t->frozen_captured[bank];
    if (slot < captured.size && captured.data[slot] == 1) return true;
    GrowArray<u64>& plane = t->frozen_planes[bank];
    if (slot >= plane.size && !vec_resize_fill(plane, slot + 1, u64{0})) return false;
    if (slot >= captured.size && !vec_resize_fill(captured, slot + 1, u8{0})) return false;
    u64 bits;
    std::memcpy(&bits, &value, 8);
    plane.data[slot] = bits;
    captured.data[slot] = 1;
    return true;
}

namespace {

bool frozen_operand_captured(const Tape* t, u64 code) {
    const u8 bank = code_bank(code);
    if (code < 16 || !bank_is_frozen(bank)) return true;
    const GrowArray<u8>& captured = t->frozen_captured[bank];
    const u64 slot = code_slot(code);
    return slot < captured.size && captured.data[slot] == 1;
}

// The element codes an array read of the record reads from their planes: the elements of an
// element list (descriptor kinds 1 and 3); the pair kinds read a frozen element by the value
// beside its code. True when the record reads no array or every such element was captured.
bool array_elements_captured(const Tape* t, const OpFields& f) {
    if (f.opcode < ArrayGetD0 || f.opcode > ArrayGetI4 || f.b == 0 || code_bank(f.b) != 0) return true;
    const u64 entry = code_slot(f.b);
    if (entry >= t->constants.size) return true;
    const u64 index = t->constants.data[entry];
    if (index >= t->array_descriptors.size) return true;
    const ArrayDescriptor& d = t->array_descriptors.data[index];
    if (d.kind != 1 && d.kind != 3) return true;
    if (d.pool_offset > t->constants.size || d.length > t->constants.size - d.pool_offset) return true;
    const u64* codes = t->constants.data + d.pool_offset;
    for (u64 i = 0; i < d.length; ++i)
        if (!frozen_operand_captured(t, codes[i])) return false;
    return true;
}

}  // namespace

bool frozen_planes_seal(Tape* t) {
    // The records are read only when some frozen slot has no value: tapes without frozen leaves,
    // or whose every frozen slot was captured, pay one pass over the captured bytes.
    bool complete = true;
    for (u8 b = 0; complete && b < 16; ++b) {
        if (!bank_is_frozen(b) || t->next_fresh[b] <= 1) continue;
        const GrowArray<u8>& captured = t->frozen_captured[b];
        if (captured.size < t->next_fresh[b]) {
            complete = false;
            break;
        }
        for (u64 s = 1; s < t->next_fresh[b]; ++s)
            if (captured.data[s] != 1) {
                complete = false;
                break;
            }
    }
    if (!complete) {
        for (u64 ci = 0; ci < t->chunks.size; ++ci) {
            const TapeChunk* c = t->chunks.data[ci];
            if (!c) continue;
            for (u64 off = 0; off + 16 <= c->size; off += 16) {
                const OpFields f = op_record_unpack(c->data + off);
                if (f.opcode == DeallocVar || !kind_random(code_bank(f.result))) continue;
                if (!frozen_operand_captured(t, f.a)) return false;
                if (op_descriptor(f.opcode).arity >= 2 && !frozen_operand_captured(t, f.b)) return false;
                if (!array_elements_captured(t, f)) return false;
            }
        }
    }
    for (u8 b = 0; b < 16; ++b) {
        if (!bank_is_frozen(b) || t->next_fresh[b] <= 1) continue;
        GrowArray<u64>& plane = t->frozen_planes[b];
        if (plane.size < t->next_fresh[b] && !vec_resize_fill(plane, t->next_fresh[b], u64{0})) {
            record_failure();  // the recording then stops without a tape
            return true;
        }
    }
    return true;
}

bool frozen_value_set(Tape* t, u64 code, double value) {
    u8 bank = code_bank(code);
    if (bank != 2 && bank != 6) return false;
    if (code_slot(code) == 0 || code_slot(code) >= t->next_fresh[bank]) return false;
    var_mark_needed(t, code, 0);
    return frozen_store(t, code, value);
}

void capture_operand_value(Tape* t, u64 operand, u8 adjoint_needs_it, double value) {
    if (operand < 16 || code_bank(operand) == 0) return;  // passive or a constant: nothing to keep
    if (!kind_random(code_bank(operand))) {
        var_mark_needed(t, operand, 0);
        frozen_store(t, operand, value);
    } else if (adjoint_needs_it) {
        var_mark_needed(t, operand, 0);
    }
}

void capture_result_value(Tape* t, u64 result, u8 no_store, double value) {
    var_mark_needed(t, result, 0);
    if (!no_store) frozen_store(t, result, value);
}

}  // namespace vexang
