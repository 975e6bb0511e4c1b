/*
 * Walks the records of a tape, checks that the codes they name lie inside the tape's banks and
 * constant pool, and finds the last position at which each variable is read. A code holds its bank
 * in the low four bits and its slot or pool index above them, and lowering_bank_bases turns bank
 * and slot into one dense index. LastUseCache::build drives the work: it sizes the table from
 * those bases, takes the tape's extents in a LoweringBounds and passes both to lowering_last_uses,
 * which goes through the op records first and then raises the positions for blocks and client
 * blocks.
 */
#include "codegen/segment_lowering_core.h"

#include <cstring>

#include "compile/analyses/block_reads.h"
#include "compile/analyses/segment_walk.h"
#include "record/double/opcodes.h"
#include "recording/runtime.h"

namespace vexang {

bool TapeCursor::read(DecodedEntry* e) {
    const u64 chunks = analyses::chunk_count(tape);
    while (offset + 16 > length) {
        // This also ends a tape without chunks (1 >= 0), so the zeroed cursor from tape_cursor_at
        // never touches a chunk.
        if (chunk + 1 >= chunks) return false;
        ++chunk;
        start = tape->chunk_starts.data[chunk];
        offset = 0;
        length = analyses::chunk_used(tape, chunk);
    }
    analyses::decode_fields(e, tape->chunks.data[chunk], offset);
    offset += 16;
    // When no later chunk holds records, the cursor stays just past the record it read and the
    // next call returns false.
    if (offset >= length) {
        // Move on to the next chunk that holds records, so that position() names the next op.
        for (u64 c = chunk + 1; c < chunks; ++c) {
            const u64 used = analyses::chunk_used(tape, c);
            if (used == 0) continue;
            chunk = c;
            start = tape->chunk_starts.data[c];
            offset = 0;
            length = used;
            break;
        }
    }
    return true;
}

TapeCursor tape_cursor_at(const Tape* tape, u64 position) {
    TapeCursor c{tape, 0, 0, 0, 0};
    if (analyses::chunk_count(tape) == 0) return c;
    c.chunk = analyses::chunk_at_position(tape, position);
    c.start = tape->chunk_starts.data[c.chunk];
    // The position must be a record boundary, because read decodes 16 bytes from exactly this
    // offset.
    c.offset = position - c.start;
    c.length = analyses::chunk_used(tape, c.chunk);
    return c;
}

namespace {

// The role of an operand from the classes the opcode table admits for it.
CodeRole role_of_classes(u16 mask) {
    // Masks are matched whole. A mix not listed here becomes None, which code_ok accepts without a
    // check, so a new mix in the opcode table needs its own case.
    switch (mask) {
        case kClassConstant | kClassDouble: return CodeRole::Float;
        case kClassConstant | kClassInteger: return CodeRole::Int;
        case kClassBool: return CodeRole::Bool;
        case kClassConstant | kClassBool: return CodeRole::BoolOrConst;
        case kClassBool | kClassDouble: return CodeRole::BoolOrDouble;
        case kClassConstant: return CodeRole::Descriptor;
        default: return CodeRole::None;
    }
}

}  // namespace

// From the opcode table: the result's class by its descriptor, the operands' by their rows.
OpRoles lowering_op_roles(u8 op) {
    using C = CodeRole;
    if (op >= kOpcodeCount) return {C::None, C::None, C::None};
    const OpOperandClasses& c = op_operand_classes(op);
    const u16 r = op_result_class(op);
    const C result = r == kClassDouble ? C::Float : r == kClassInteger ? C::Int : C::Bool;
    // With arity other than 2 the second role is None, so lowering_last_uses neither checks nor
    // marks that field.
    return {result, role_of_classes(c.a), op_descriptor(op).arity == 2 ? role_of_classes(c.b) : C::None};
}

u64 lowering_bank_bases(const Tape* tape, u64 bases[16]) {
    u64 s = 0;
    for (u32 b = 0; b < 16; ++b) {
        bases[b] = s;
        const u64 n = VEXAPI_Ctl_TapeBankCount(tape, b);
        // Slots start at 1, so a bank of n slots takes n + 1 indices and its base stands for no
        // variable. With 3 slots in bank 1, 2 in bank 2 and none elsewhere, the bases are 0 and 4,
        // bank 2 slot 1 has index 5, and the sum is 7.
        if (n) s += n + 1;
    }
    return s;
}

// Counts and pool pointer are taken once, so the object describes the tape as it was at
// construction.
LoweringBounds::LoweringBounds(const Tape* t) : tape(t) {
    for (u32 b = 0; b < 16; ++b) count[b] = VEXAPI_Ctl_TapeBankCount(t, b);
    constants = t->constants.size;
    pool = t->constants.data;
}

namespace {

// Banks whose cells a kernel reads or writes: not the pool, the transcendental constants, the
// math scratch rows or the unused bank.
constexpr bool value_bank(u32 bank) { return bank != 0 && bank != 4 && bank != 12 && bank != 14; }
// Bit 3 clear leaves banks 1, 2, 3, 5, 6 and 7. The integer and bool banks below split the value
// banks with bit 3 set, so each value bank has exactly one class.
constexpr bool double_bank(u32 bank) { return value_bank(bank) && !(bank & 8); }
constexpr bool int_bank(u32 bank) { return bank == 10 || bank == 11 || bank == 15; }
constexpr bool bool_bank(u32 bank) { return bank == 8 || bank == 9 || bank == 13; }

}  // namespace

bool LoweringBounds::variable_ok(u64 code) const {
    const u32 bank = static_cast<u32>(code & 15);
    const u64 slot = code >> 4;
    return value_bank(bank) && slot >= 1 && slot <= count[bank];
}

bool LoweringBounds::double_variable(u64 code) const {
    return double_bank(static_cast<u32>(code & 15)) && variable_ok(code);
}

bool LoweringBounds::code_ok(u64 code, CodeRole role) const {
    const u32 bank = static_cast<u32>(code & 15);
    switch (role) {
        case CodeRole::None: return true;
        // Pool indices start at 0 and stay below the constant count, while variable slots start at
        // 1 and include the bank's count.
        case CodeRole::Float: return bank == 0 ? (code >> 4) < constants : double_bank(bank) && variable_ok(code);
        case CodeRole::Int: return bank == 0 ? (code >> 4) < constants : int_bank(bank) && variable_ok(code);
        case CodeRole::Bool: return bool_bank(bank) && variable_ok(code);
        case CodeRole::BoolOrConst: return bank == 0 ? (code >> 4) < constants : bool_bank(bank) && variable_ok(code);
        case CodeRole::BoolOrDouble: return (bool_bank(bank) || double_bank(bank)) && variable_ok(code);
        case CodeRole::Descriptor: return bank == 0 && (code >> 4) < constants;
    }
    return false;
}

bool LoweringBounds::result_ok(u64 code, CodeRole role) const {
    const u32 bank = static_cast<u32>(code & 15);
    // Bit 0 of the bank marks a LIVE variable, so a frozen one is refused whatever its class.
    if (!(bank & 1) || !variable_ok(code)) return false;
    switch (role) {
        case CodeRole::Float: return double_bank(bank);
        case CodeRole::Int: return int_bank(bank);
        case CodeRole::Bool: return bool_bank(bank);
        default: return false;
    }
}

bool LoweringBounds::descriptor(u64 operand2, ArrayDescriptor* out) const {
    // The role check bounds the pool index used on the next line.
    if (!code_ok(operand2, CodeRole::Descriptor)) return false;
    return VEXAPI_Ctl_TapeArrayInfo(tape, pool[operand2 >> 4], out) != 0;
}

bool LoweringBounds::array_ok(u8 opcode, const ArrayDescriptor& d) const {
    const ArrayOpClass c = array_op_class(opcode);
    bool pairs = false, elements = false;
    if (c.lower_bound) {
        if (d.kind > 4) return true;  // refused by pass 2 when the op is lowered
        // Kind 4 is both: pairs whose first entry may be an element code. Kind 2 has pairs without
        // codes, and kind 0 gets only its extent checked.
        pairs = d.kind == 2 || d.kind == 4;
        elements = d.kind == 1 || d.kind == 3 || d.kind == 4;
    } else {
        pairs = c.table_of_pairs || c.element_pairs;
        elements = c.element_list;
    }
    // Entries offset .. offset + n - 1, n = length or twice the length, inside the pool.
    if (d.pool_offset > constants || d.length > constants) return false;
    // Offset and length were each bounded first, so the subtraction below cannot wrap. With 10
    // constants and offset 6, two pairs need 4 entries and fit, three need 6 and are refused.
    const u64 n = pairs ? 2 * d.length : d.length;
    if (n > constants - d.pool_offset) return false;
    if (!elements) return true;
    const CodeRole role = c.integer_result && !c.lower_bound ? CodeRole::Int : CodeRole::Float;
    for (u64 i = 0; i < d.length; ++i) {
        const u64 code = pool[pairs ? d.pool_offset + 2 * i : d.pool_offset + i];
        if (pairs && (code == 0 || !(code & 1))) continue;  // the pair's value is read
        // Bank 0 is refused separately because code_ok would take it as a constant, and elements
        // must be variables.
        if ((code & 15) == 0 || !code_ok(code, role)) return false;
    }
    return true;
}

bool lowering_last_uses(const Tape* tape, const LoweringBounds& b, const u64 bases[16], u64* last_use) {
    // Plain assignment suffices for the op records, which are visited in tape order: reads at 32
    // and then 80 leave 80. The block passes further down compare before they store.
    const auto mark = [&](u64 code, u64 p) { last_use[bases[code & 15] + (code >> 4)] = p; };
    const u64 chunks = analyses::chunk_count(tape);
    for (u64 ci = 0; ci < chunks; ++ci) {
        const TapeChunk* chunk = tape->chunks.data[ci];
        if (!chunk) continue;
        const u64 used = analyses::chunk_used(tape, ci);
        const u64 start = tape->chunk_starts.data[ci];
        for (u64 off = 0; off < used; off += 16) {
            const OpFields f = op_record_unpack(chunk->data + off);
            const u64 p = start + off;
            // This must precede the opcode range check, which would refuse the whole tape. A
            // release is not a read, so nothing is marked.
            if (f.opcode == DeallocVar) {
                if (!b.variable_ok(f.result)) return false;
                continue;
            }
            if (f.opcode >= kOpcodeCount) return false;
            const OpRoles r = lowering_op_roles(f.opcode);
            // A LIVE result must be a variable of its class; any other result is only dropped.
            if ((f.result & 1) ? !b.result_ok(f.result, r.result) : !b.variable_ok(f.result)) return false;
            if (!b.code_ok(f.a, r.a) || !b.code_ok(f.b, r.b)) return false;
            if ((f.a & 1)) mark(f.a, p);
            if (r.b != CodeRole::None && (f.b & 1)) mark(f.b, p);
            // These ops also count as readers of their own result, so the value it held before
            // stays needed up to this position.
            if (f.opcode == IfFalse || f.opcode == BoolIfFalse || f.opcode == iIntIfFalse) mark(f.result, p);
            if (r.b == CodeRole::Descriptor) {
                ArrayDescriptor d;
                if (!b.descriptor(f.b, &d)) continue;  // pass 2 refuses the op when it lowers it
                if (!b.array_ok(f.opcode, d)) return false;
                const ArrayOpClass c = array_op_class(f.opcode);
                bool pairs;
                if (c.lower_bound) {
                    if (d.kind != 1 && d.kind != 3 && d.kind != 4) continue;
                    pairs = d.kind == 4;
                } else {
                    if (!c.element_list) continue;
                    pairs = c.element_pairs;
                }
                // array_ok has just accepted the extent and the element codes, which keeps the
                // pool index and the mark in range.
                for (u64 i = 0; i < d.length; ++i) {
                    const u64 code = b.pool[pairs ? d.pool_offset + 2 * i : d.pool_offset + i];
                    if (pairs && (code == 0 || !(code & 1))) continue;
                    mark(code, p);
                }
            }
        }
    }
    // A block reads its variables between its replays: each counts as read at the end of the
    // block's last segment, after every record the block covers.
    BlockReads reads{};
    if (!collect_block_reads(tape, &reads)) return false;
    for (u64 i = 0; i < reads.block_count(); ++i) {
        const u64 p = analyses::segment_end(tape, reads.last_seg.data[i]);
        for (u64 j = reads.run_begin(i); j < reads.codes_end.data[i]; ++j) {
            const u64 code = reads.codes.data[j];
            if (!b.variable_ok(code)) continue;
            u64& last = last_use[bases[code & 15] + (code >> 4)];
            // Only a later position wins: with a block ending at 400, a last read at 160 becomes
            // 400, but one at 480 stays.
            if (last < p) last = p;
        }
    }
    block_reads_free(&reads);
    // A client block may read any variable alive when it starts.
    ClientSpans spans{};
    if (!collect_client_spans(tape, &spans)) return false;
    for (u8 k = 1; k < 16 && spans.start.size; ++k) {
        for (u64 j = 1; j <= b.count[k]; ++j) {
            const u64 code = make_code(j, k);
            u64 seg;
            // j never passes the bank's count, so this fails only when the bank holds no values,
            // and the whole bank is skipped.
            if (!b.variable_ok(code)) break;
            // A client block that began before the variable's birth counts too: one spanning 64 to
            // 256 gives 256 for a variable alive from 96 to 128. The result is 0 when no block
            // reads it.
            const u64 p = client_read_end(spans, analyses::birth_position(tape, code), analyses::slot_last_alive(tape, k, j), &seg);
            u64& last = last_use[bases[k] + j];
            if (last < p) last = p;
        }
    }
    client_spans_free(&spans);
    return true;
}

namespace {

void free_cache_arrays(LastUseCache& c) {
    engine_free(c.last_use);
    engine_free(c.variable_map);
    engine_free(c.passive_map);
    engine_free(c.constant_map);
    c.last_use = nullptr;
    c.variable_map = c.passive_map = c.constant_map = nullptr;
}

}  // namespace

LastUseCache::~LastUseCache() { free_cache_arrays(*this); }

bool LastUseCache::build(const Tape* t) {
    // The tape is recognised by its address alone, so a cache must not be reused after its tape
    // changes. True means only that the cache exists; whether the tape was accepted is in ok.
    if (last_use && tape == t) return true;
    free_cache_arrays(*this);
    tape = t;
    u64 bases[16];
    const u64 s = lowering_bank_bases(t, bases);
    last_use = static_cast<u64*>(engine_calloc(s + 1, sizeof(u64)));
    if (!last_use) return false;
    const LoweringBounds b(t);
    ok = lowering_last_uses(t, b, bases, last_use);
    // The maps are an option: without them every lowering allocates its own.
    variable_map = static_cast<u32*>(engine_malloc((s + 1) * sizeof(u32)));
    passive_map = static_cast<u32*>(engine_malloc((s + 1) * sizeof(u32)));
    constant_map = static_cast<u32*>(engine_malloc((b.constants + 1) * sizeof(u32)));
    // The maps are kept all together or not at all, and last_use remains valid either way.
    if (!variable_map || !passive_map || !constant_map) {
        engine_free(variable_map);
        engine_free(passive_map);
        engine_free(constant_map);
        variable_map = passive_map = constant_map = nullptr;
        return true;
    }
    // Filling bytes with 0xFF makes each u32 entry 0xFFFFFFFF, the unbound mark.
    std::memset(variable_map, 0xFF, (s + 1) * sizeof(u32));
    std::memset(passive_map, 0xFF, (s + 1) * sizeof(u32));
    std::memset(constant_map, 0xFF, (b.constants + 1) * sizeof(u32));
    return true;
}

}  // namespace vexang
