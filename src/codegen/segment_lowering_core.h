// The tape-side half of the segment lowering, shared by every instance: the op cursor, the dense
// variable index, the checks that keep a lowering of a loaded or rebuilt tape inside its planes
// and pool, and pass 1 (the position of the last reader of every variable over the whole tape).
#pragma once

#include "codegen/array_lowering.h"
#include "recording/tape.h"

namespace vexang {

// A walk over the op records from a byte position.
struct TapeCursor {
    const Tape* tape;
    u64 chunk;   // op chunk index
    u64 start;   // the chunk's start position
    u64 offset;  // offset within the chunk
    u64 length;  // the chunk's byte length
    u64 position() const { return start + offset; }
    // Decodes the record at the cursor and moves past it; false at the end of the op stream.
    bool read(DecodedEntry* e);
};

TapeCursor tape_cursor_at(const Tape* tape, u64 position);

// What a code is read as by the op that names it.
enum class CodeRole : u8 {
    None,        // not read
    Float,       // a constant or a double variable (LIVE or frozen)
    Int,         // a constant or an integer variable (LIVE or frozen)
    Bool,        // a bool variable
    BoolOrConst, // a bool variable or a constant
    BoolOrDouble, // a bool variable, or a double variable that counts as true where it is not 0
    Descriptor,  // a constant holding an array descriptor index
};

// What an op's result is: a double, integer or bool variable.
struct OpRoles {
    CodeRole result;  // Float, Int or Bool (always a variable)
    CodeRole a;
    CodeRole b;
};

// The roles of opcodes 0-72 (result None for anything else).
OpRoles lowering_op_roles(u8 opcode);

// Bank bases of the dense index: base[bank] + slot. Returns S (the index space, map length S + 1).
u64 lowering_bank_bases(const Tape* tape, u64 bases[16]);

// The tape's extents that every code a lowering touches must lie in.
struct LoweringBounds {
    const Tape* tape;
    u64 count[16];    // slot counts per bank
    u64 constants;    // pool entries
    const u64* pool;  // the pool
    explicit LoweringBounds(const Tape* tape);
    bool variable_ok(u64 code) const;                 // a variable slot of a value bank
    bool double_variable(u64 code) const;             // a variable of a double bank
    bool code_ok(u64 code, CodeRole role) const;      // an operand read in this role
    bool result_ok(u64 code, CodeRole role) const;    // a LIVE result of this class
    // The descriptor an array op names through operand 2, when it can be read.
    bool descriptor(u64 operand2, ArrayDescriptor* out) const;
    // The pool entries the op's form reads from the descriptor, and its element codes, lie inside
    // the pool and the banks. Kinds the form does not take (a lower bound of kind 5) pass: pass 2
    // refuses them.
    bool array_ok(u8 opcode, const ArrayDescriptor& d) const;
};

// Pass 1: last_use[index(code)] = position of the last op of the whole tape reading code (0 when
// none), or the end of the last segment of a block that reads it between its replays when later. last_use has S + 1 entries, zeroed by the caller. False when a record of the tape has an
// opcode above 72 other than DeallocVar, a code outside the tape's banks or pool, or an array whose
// entries pass the pool's end or hold invalid element codes: such a tape is never lowered.
bool lowering_last_uses(const Tape* tape, const LoweringBounds& b, const u64 bases[16], u64* last_use);

// The last uses of one tape, computed once for all the segments of one compile call, and the
// three register maps, filled once: every lowering that borrows them leaves them unbound again.
struct LastUseCache {
    const Tape* tape = nullptr;
    u64* last_use = nullptr;  // null until built; S + 1 entries
    bool ok = false;          // pass 1 accepted the tape
    u32* variable_map = nullptr;  // S + 1, all unbound between lowerings (null: not kept)
    u32* passive_map = nullptr;   // S + 1
    u32* constant_map = nullptr;  // constant count + 1
    LastUseCache() = default;
    LastUseCache(const LastUseCache&) = delete;
    LastUseCache& operator=(const LastUseCache&) = delete;
    ~LastUseCache();
    // Builds the cache for a tape (once); false when it cannot be allocated.
    bool build(const Tape* t);
};

}  // namespace vexang
