// Slot banks: allocation, reuse through free lists, reference counts, needed bits, slot flags and
// frozen record-time values.
#pragma once

#include <cstddef>

#include "recording/tape.h"

namespace vexang {

bool slot_table_grow(Tape* t, u8 bank, u64 slot);

// Tables of at least this many slots (1 MiB) grow differently: see slot_alloc and slot_table_grow.
inline constexpr u64 kTableStepFrom = (u64{1} << 20) / sizeof(SlotRecord);
// Growth of the table to cover slot, then the slot's birth record (when the growth succeeded).
[[gnu::noinline, gnu::cold]] void slot_grow_and_write_birth(Tape* t, u8 bank, u64 slot, u8 reused);

inline bool slot_table_ensure(Tape* t, u8 bank, u64 slot) {
    return slot < t->slot_tables[bank].size || slot_table_grow(t, bank, slot);
}

[[gnu::always_inline]] inline void slot_write_birth(Tape* t, u8 bank, u64 slot, u8 reused) {
    t->slot_tables[bank].data[slot] = SlotRecord{2, t->byte_pos, 0, reused, {}};
    // The captured list may be shorter than the table when its growth failed (recording failed).
    if (bank_is_frozen(bank) && slot < t->frozen_captured[bank].size) t->frozen_captured[bank].data[slot] = 0;
}

// A result slot: the last freed slot when slot reuse is on and the free list has one, else the
// next fresh slot. The slot is returned even when its record could not be written (the
// recording has failed then).
[[gnu::always_inline]] inline u64 slot_alloc(Tape* t, u8 bank) {
    GrowArray<u64>& free_list = t->free_lists[bank];
    u64 slot;
    u8 reused = 0;
    if (t->opt_slot_reuse && free_list.size) {
        slot = free_list.data[--free_list.size];
        reused = 1;
    } else {
        slot = t->next_fresh[bank]++;
    }
    GrowArray<SlotRecord>& table = t->slot_tables[bank];
    if (slot < table.size) [[likely]] {
        slot_write_birth(t, bank, slot, reused);
    } else if (slot == table.size && slot < table.capacity && slot >= kTableStepFrom && slot < kMaxSlot &&
               !table.failed && !bank_is_frozen(bank)) {
        // A large table covers its next slot inside its capacity at no cost: the birth record
        // written now sets every byte of it, so nothing was zeroed ahead.
        table.size = slot + 1;
        slot_write_birth(t, bank, slot, reused);
    } else {
        slot_grow_and_write_birth(t, bank, slot, reused);
    }
    return slot;
}

// A fresh slot, never one from the free list (inputs and rebinds).
inline u64 slot_alloc_fresh(Tape* t, u8 bank) {
    u64 slot = t->next_fresh[bank]++;
    if (slot_table_ensure(t, bank, slot)) slot_write_birth(t, bank, slot, 0);
    return slot;
}

inline SlotRecord* slot_record(Tape* t, u64 code) {
    u8 bank = code_bank(code);
    u64 slot = code_slot(code);
    return slot < t->slot_tables[bank].size ? &t->slot_tables[bank].data[slot] : nullptr;
}
inline const SlotRecord* slot_record(const Tape* t, u64 code) {
    u8 bank = code_bank(code);
    u64 slot = code_slot(code);
    return slot < t->slot_tables[bank].size ? &t->slot_tables[bank].data[slot] : nullptr;
}

inline void var_add_ref(Tape* t, u64 code) {
    if (code < 16) return;
    if (SlotRecord* r = slot_record(t, code)) r->references += 2;
}

void var_release(Tape* t, u64 code);
void slot_release_logged(Tape* t, u64 code);

// A bank's floor of var_release_floored, padded to the stride of the banks' slot tables and free
// lists, so that one bank offset finds all three.
struct ReleaseFloor {
    u64 floor;
    u64 pad[3];
};
static_assert(sizeof(ReleaseFloor) == sizeof(GrowArray<u64>));
// The floor of the bank whose tables sit bank_offset bytes after the first bank's.
[[gnu::always_inline]] inline u64 release_floor_at(const ReleaseFloor* floors, u64 bank_offset) {
    return reinterpret_cast<const ReleaseFloor*>(reinterpret_cast<const char*>(floors) + bank_offset)->floor;
}

// var_release in line for a code of the given bank (the code's own bank): a slot that keeps a
// reference (or its value-needed bit) after this release only has its count lowered; one that
// loses its last goes to the free list when may_free(bank, slot, bank offset) allows (the logged
// release when print marks or checkpoints exist, and the free-list growth, out of line). Every
// case but the two common ones (another reference remains; the last one goes and the slot fits
// on the free list) is left to release untouched, as one tail call.
template <class MayFree, class Release>
[[gnu::always_inline]] inline void var_release_in_bank(Tape* t, u64 code, u64 bank, MayFree may_free, Release release) {
    const u64 slot = code_slot(code);
    // The bank's slot table and free list sit at the same stride from one base: found once.
    static_assert(sizeof(GrowArray<SlotRecord>) == sizeof(GrowArray<u64>));
    const u64 bank_offset = bank * sizeof(GrowArray<u64>);
    char* const bank_base = reinterpret_cast<char*>(t) + bank_offset;
    GrowArray<SlotRecord>& table = *reinterpret_cast<GrowArray<SlotRecord>*>(bank_base + offsetof(Tape, slot_tables));
    if (code >= 16 && slot < table.size) [[likely]] {
        SlotRecord* r = &table.data[slot];
        const u64 references = r->references;
        // The last reference first: the release of every temporary.
        if (references == 2) [[likely]] {
            GrowArray<u64>& free_list = *reinterpret_cast<GrowArray<u64>*>(bank_base + offsetof(Tape, free_lists));
            // The list's size and storage read before the record's stores, which could alias them.
            const u64 n = free_list.size;
            u64* const list = free_list.data;
            if (may_free(bank, slot, bank_offset) && n < free_list.capacity) [[likely]] {
                r->references = 0;
                r->death = t->byte_pos + 1;
                list[n] = slot;
                free_list.size = n + 1;
                return;
            }
        } else if (references >= 3) {
            r->references = references - 2;
            return;
        }
    }
    release(t, code);
}

// The bank of most releases: random differentiable doubles with one value per lane, every active
// double a client type makes (its inputs' kind and its ops' results).
inline constexpr u64 kCommonReleaseBank = 7;

// var_release_in_bank on the code's bank. The common bank is told apart by a compare and branch,
// so that its tables' and free list's addresses are constants from the tape and their loads (the
// free list's size, the last link of a release to the next op's slot) wait for no load of the
// code; the compiler is kept from folding that branch into the general case.
template <class MayFree, class Release = void (*)(Tape*, u64)>
[[gnu::always_inline]] inline void var_release_with(Tape* t, u64 code, MayFree may_free, Release release = var_release) {
    u64 bank = code & 15;
    if (bank == kCommonReleaseBank) [[likely]]
        return var_release_in_bank(t, code, kCommonReleaseBank, may_free, release);
    asm("" : "+r"(bank));
    var_release_in_bank(t, code, bank, may_free, release);
}

// The free-list push allowed without print marks or checkpoints, from the bank's watermark up.
[[gnu::always_inline]] inline void var_release_inline(Tape* t, u64 code) {
    var_release_with(t, code, [t](u64 bank, u64 slot, u64) {
        return !(t->print_marks.size | t->checkpoints.size) && slot >= t->watermark[bank];
    });
}

// The same tests folded into one per-bank floor: a slot at or above floor[bank] may go to the
// free list. The recording keeps the floors (see context_sync_release_floors): the bank's
// watermark while the tape has neither print marks nor checkpoints, else all ones (every last
// release then takes var_release's logged path). The same outcome, one test where there were
// three.
[[gnu::always_inline]] inline void var_release_floored(Tape* t, const ReleaseFloor* floor, u64 code) {
    var_release_with(t, code, [floor](u64, u64 slot, u64 bank_offset) { return slot >= release_floor_at(floor, bank_offset); });
}

bool slot_flag_set(Tape* t, u64 code, u8 bits);
void var_mark_needed(Tape* t, u64 code, u8 skip_flag);

// var_mark_needed in line where the slot's record exists and its flag byte exists or is the next
// one of the flag list inside its capacity (a fresh result); anything else out of line.
[[gnu::always_inline]] inline void var_mark_needed_inline(Tape* t, u64 code, u8 skip_flag) {
    u8 bank = code_bank(code);
    u64 slot = code_slot(code);
    GrowArray<SlotRecord>& table = t->slot_tables[bank];
    if (slot < table.size) [[likely]] {
        if (skip_flag) {
            table.data[slot].references |= 1;
            return;
        }
        GrowArray<u8>& flags = t->slot_flags[bank];
        if (slot < flags.size) [[likely]] {
            table.data[slot].references |= 1;
            flags.data[slot] |= kSlotFlagValueRead;
            return;
        }
        if (slot == flags.size && slot < flags.capacity && !flags.failed) {
            table.data[slot].references |= 1;
            flags.size = slot + 1;
            flags.data[slot] = kSlotFlagValueRead;
            return;
        }
    }
    var_mark_needed(t, code, skip_flag);
}
bool var_is_needed(const Tape* t, u64 code);
u64 var_ref_count(const Tape* t, u64 code);
bool slot_is_reused(const Tape* t, u64 code);

bool frozen_store(Tape* t, u64 code, double value);
// At stop: false when a record with a random result reads a frozen operand (or a frozen element
// of an element-list array) whose record-time value was never captured (the replays would compute from a value the tape does not have);
// otherwise every frozen plane is extended with +0.0 to cover its bank's slots, so that every
// frozen cell a record names, also those of results no replay computes, lies inside its plane.
bool frozen_planes_seal(Tape* t);
bool frozen_value_set(Tape* t, u64 code, double value);
void capture_operand_value(Tape* t, u64 operand, u8 adjoint_needs_it, double value);
void capture_result_value(Tape* t, u64 result, u8 no_store, double value);

}  // namespace vexang
