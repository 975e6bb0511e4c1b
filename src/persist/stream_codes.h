// Code checks of the tape loaders: every code a replay, a drive or a query indexes by is checked
// against the banks of the tape being loaded before the load succeeds.
#pragma once

#include "recording/tape.h"

namespace vexang {

// Banks 4, 12 and 14 are engine tables of a value table (transcendental constants, math scratch
// rows, unused): no variable lives there.
inline constexpr bool bank_holds_variables(u8 bank) { return bank != 0 && bank != 4 && bank != 12 && bank != 14; }

// A variable's code: 40 bits, a variable bank, 1 <= slot < the bank's next-fresh counter.
inline bool valid_var_code(const Tape* t, u64 code) {
    const u8 bank = code_bank(code);
    const u64 slot = code_slot(code);
    return code_fits(code) && bank_holds_variables(bank) && slot >= 1 && slot < t->next_fresh[bank];
}

// An operand: 0, a constant (slot below the pool size) or a variable.
inline bool valid_operand_code(const Tape* t, u64 code) {
    if (code == 0) return true;
    if (code_bank(code) == 0) return code_fits(code) && code_slot(code) < t->constants.size;
    return valid_var_code(t, code);
}

// Whether a replay finds the cell of a code: a slot of a bank that keeps record-time values
// (2, 6, 8, 10) is read from the tape's frozen plane of that bank and must lie inside it; the
// other banks' planes are sized from their counters.
inline bool frozen_cell_present(const Tape* t, u64 code) {
    const u8 bank = code_bank(code);
    return !bank_is_frozen(bank) || code_slot(code) < t->frozen_planes[bank].size;
}

// A variable a replay reads: a valid variable whose cell is there.
inline bool readable_var_code(const Tape* t, u64 code) { return valid_var_code(t, code) && frozen_cell_present(t, code); }

// An operand a replay reads: 0, a constant, or a readable variable.
inline bool readable_operand_code(const Tape* t, u64 code) {
    return valid_operand_code(t, code) && (code == 0 || code_bank(code) == 0 || frozen_cell_present(t, code));
}

// A random bool variable (an error-check condition, a block's check).
inline bool valid_random_bool_code(const Tape* t, u64 code) { return (code & 0xB) == 9 && valid_var_code(t, code); }

// Every op record of the tape: opcode in the table, each code inside its bank and, for banks of
// frozen values, inside the frozen plane, the result's value class as the opcode's descriptor
// gives it and each operand's as the opcode reads it (its row of the operand class table), and
// for lookups a constant naming a descriptor; no record reads the slot it writes. False at the
// first offender.
bool validate_op_records(const Tape* t);

// The slot lifetime columns against the op records: a birth names a record boundary at or before
// every use of the slot's last life, a death (0 while alive) lies after every such use, the life's
// only writer is the record at its birth (with the second record of a select pair after it), and
// a slot not taken from the free list has no use before its birth, one taken from it none before
// its birth's segment; a slot no record writes (an input, a frozen leaf) and an adjoint tap are
// never released. False at the first offender.
bool validate_slot_lifetimes(const Tape* t);

// The value-needed bit of the slots' reference words (the compilers store a result to its plane
// only when a later record reads it or that bit is set) against what the tape implies: every
// operand or result an adjoint of the records reads, every output, switch function, adjoint tap
// and slot flagged as read, and the combined and all-ok checks have it. False at the first slot without it.
bool validate_value_needed(const Tape* t);

// Sets the value-needed bit of every slot validate_value_needed asks it of (a rebuilt tape, whose
// caller gives no reference words).
void derive_value_needed(Tape* t);

// The code words of every array descriptor (kinds 1 and 3: one code per element; 2 and 4: a
// code or 0 before each value).
bool validate_array_codes(const Tape* t);

// The error-check buffers and codes: record kinds 2 and 10 only (nothing that carries a raw
// pointer), entries 5, 6, 7 and 9, texts as offsets inside a NUL-terminated pool, contexts with
// their parent before them, condition codes random bools; sets the block check codes.
bool validate_and_link_checks(Tape* t);

}  // namespace vexang
