// The register-allocating segment lowering: one template over the generator (its SegmentEmitter
// operations) and the lowering traits (pools and generator differences, register_allocator.h).
// It translates the op records of one tape segment into generator calls, keeping values in
// registers across ops and storing only what a later op, a later segment or the tape's reserved
// marks still read.
//
// Pass 1 walks the whole tape for the last reader of every variable (or takes them from a
// LastUseCache built once per compile call); pass 2 walks the segment. A false result means the
// segment cannot be compiled by this generator (an opcode above 72, an array op whose descriptor
// cannot be read or has no elements, a code outside the tape's banks or pool anywhere in the
// tape); the kernel is then not ended and the caller takes nothing. What the generator cannot
// serve only sets its failed flag.
#pragma once

#include <cmath>
#include <cstring>

#include "codegen/array_lowering.h"
#include "codegen/fallback_lowering.h"
#include "codegen/register_allocator.h"
#include "codegen/segment_lowering_core.h"
#include "math/math_routines.h"
#include "record/double/opcodes.h"
#include "recording/runtime.h"

namespace vexang {

namespace lowering_detail {

// The truth of a constant as a select operand: not 0 (NaN counts as not 0).
inline bool constant_truth(const u64* pool, u64 pool_index) {
    // The pool stores raw 64-bit patterns, so memcpy reinterprets the bits as a double without
    // converting the number. A negative zero compares equal to 0.0 and therefore counts as false.
    double x;
    std::memcpy(&x, &pool[pool_index], 8);
    return !(x == 0.0);
}

// The four working arrays of one lowering, freed on every return path.
struct LoweringMaps {
    // Both per-variable arrays are indexed by bank base plus slot, constant_map by pool index. The
    // u32 maps hold the bound register number or the unbound mark.
    u32* variable_map = nullptr;
    u32* constant_map = nullptr;
    u32* passive_map = nullptr;
    u64* last_use = nullptr;
    // A pointer stays null while the matching array is borrowed from the cache, so this destructor
    // releases only what this call allocated and the cache keeps its own arrays.
    ~LoweringMaps() {
        engine_free(variable_map);
        engine_free(constant_map);
        engine_free(passive_map);
        engine_free(last_use);
    }
};

// Mask m = (x != 0) per lane, NaN counting as true, as the interpreter reads a double variable
// named as a bool operand. Register 0 (never in a pool) holds the zero; m may be register 0.
template <class G>
inline void truth_of_double(G& g, u16 m, u16 x) {
    // The zero goes in first, so x must not be register 0. The compare reads it before writing m,
    // which is why m may be register 0.
    g.set_imm(0, 0.0);
    g.cmp_ne(m, x, 0);
}

}  // namespace lowering_detail

// Lowers the ops at tape byte positions [start, end) (end all ones: the end of the op stream).
// cache: the tape's last uses from an earlier call of the same compile, or null.
template <class G, class T>
bool lower_segment(G& g, const char* name, const Tape* tape, u64 start, u64 end, LastUseCache* cache = nullptr) {
    using namespace lowering_detail;
    static_assert(SegmentEmitter<G>);
    static_assert(!T::chunks || EmitterChunks<G>, "chunking traits need would_overflow_chunk and close_chunk");
    static_assert(!T::int_loads || EmitterHasIntLoads<G>);
    static_assert(!T::iblend || EmitterHasIblend<G>);
    static_assert(!T::select_by_index_int || EmitterHasSelectByIndexInt<G>);
    static_assert(!T::read_table_int || EmitterHasReadTableInt<G>);
    // The last pool register is first + count - 1: a pool starting at 1 with 15 registers ends at
    // 15, so max_value_register must be at least 15.
    static_assert(T::value_count <= 64 && T::value_first + T::value_count <= T::max_value_register + 1);
    static_assert(T::mask_count <= 64 && (!T::mask_pool || T::mask_first + T::mask_count <= T::max_mask_register + 1));
    // One base per bank nibble. An operand code is slot << 4 | bank, and its flat index is
    // bases[code & 15] + (code >> 4): code 0x35 is slot 3 of bank 5, at bases[5] + 3.
    u64 bases[16];
    const u64 s = lowering_bank_bases(tape, bases);
    const LoweringBounds bounds(tape);
    LoweringMaps maps;
    // A cache counts only for the very tape it was built from. Its last uses can be borrowed
    // without its maps, but a non-null variable_map is taken to mean that all three maps are
    // present.
    const bool cached = cache && cache->tape == tape && cache->last_use;
    const bool shared_maps = cached && cache->variable_map;
    if (!shared_maps) {
        maps.variable_map = static_cast<u32*>(engine_malloc((s + 1) * sizeof(u32)));
        maps.constant_map = static_cast<u32*>(engine_malloc((bounds.constants + 1) * sizeof(u32)));
        maps.passive_map = static_cast<u32*>(engine_malloc((s + 1) * sizeof(u32)));
    }
    // One element more than s keeps the request above zero bytes even for a tape without
    // variables. Last uses start at zero and are filled in by lowering_last_uses below.
    if (!cached) maps.last_use = static_cast<u64*>(engine_calloc(s + 1, sizeof(u64)));
    if ((!shared_maps && (!maps.variable_map || !maps.constant_map || !maps.passive_map)) ||
        (!cached && !maps.last_use)) {
        // When memory runs out, the fallback lowers the segment with the same arguments except the
        // cache. The generator has not been touched yet, so the fallback can begin the kernel
        // itself; maps frees whatever was allocated.
        return lower_segment_fallback(g, name, tape, start, end);
    }
    // Filling with 0xFF bytes makes each u32 entry 0xFFFFFFFF, the unbound mark. Borrowed maps are
    // not cleared here: they must arrive unbound, which the Unbind guard of the previous call
    // takes care of.
    if (!shared_maps) {
        std::memset(maps.variable_map, 0xFF, (s + 1) * sizeof(u32));
        std::memset(maps.constant_map, 0xFF, (bounds.constants + 1) * sizeof(u32));
        std::memset(maps.passive_map, 0xFF, (s + 1) * sizeof(u32));
    }
    u32* const variable_map = shared_maps ? cache->variable_map : maps.variable_map;
    u32* const constant_map = shared_maps ? cache->constant_map : maps.constant_map;
    u32* const passive_map = shared_maps ? cache->passive_map : maps.passive_map;
    const u64* last_use = cached ? cache->last_use : maps.last_use;
    // A cached result carries its verdict in ok, so a tape that failed the walk once is refused
    // again without a new walk. This happens before begin_kernel, so the generator sees nothing of
    // a refused tape.
    if (cached ? !cache->ok : !lowering_last_uses(tape, bounds, bases, maps.last_use)) return false;

    // The real end is needed twice: as the loop limit and as the position handed to the final
    // write-back.
    if (end == ~u64{0}) end = VEXAPI_Ctl_TapeBytes(tape);
    RegisterAllocator<G, T> ra;
    ra.init(&g, tape, bases, variable_map, constant_map, passive_map, last_use, start);
    // Borrowed maps go back unbound on every return path.
    struct Unbind {
        // Null when the maps belong to this call, as they are then freed anyway. The guard is
        // declared after ra and so is destroyed before it, while the allocator and the maps still
        // exist. Without it, the next lowering would find registers bound that hold nothing of its
        // own.
        RegisterAllocator<G, T>* ra;
        ~Unbind() {
            if (ra) ra->forget_all_bindings();
        }
    } unbind{shared_maps ? &ra : nullptr};
    g.begin_kernel(name, T::begin_values, T::begin_masks, 0);

    TapeCursor cur = tape_cursor_at(tape, start);
    DecodedEntry e;
    while (cur.position() < end) {
        // Taken before the read, because reading moves the cursor on: the allocator must see the
        // position of this op, not of the next one.
        ra.current_position = cur.position();
        // An entry that cannot be read ends the walk just as reaching end does: the write-back and
        // end_kernel below still run.
        if (!cur.read(&e)) break;
        const u8 op = e.opcode;
        // A result code with bit 0 clear gets no generator call; the allocator just drops that
        // variable. Skipping here, ahead of the chunk test, means such an op cannot open a new
        // chunk.
        if (op == DeallocVar || !(e.result & 1)) {
            ra.drop_variable(e.result);
            continue;
        }
        if constexpr (T::chunks) {
            // The second half of a select reads the value its first half left in the result
            // variable, so no chunk is cut directly before it and the generator is not even asked.
            if (op != IfFalse && op != BoolIfFalse && op != iIntIfFalse &&
                g.would_overflow_chunk(math_routine_id(op))) {
                // The order matters: live values are stored while the old chunk is still open,
                // then the bindings are cleared, then the chunk is closed. As no operand of this
                // op is loaded yet, the whole op lands in the new chunk and fetches its inputs
                // afresh.
                ra.write_back_all(ra.current_position);
                ra.forget_all_bindings();
                g.close_chunk();
            }
        }
        if (op >= kOpcodeCount) return false;
        const u64 a = e.operand1, b = e.operand2, rc = e.result;
        u16 d = 0;
        switch (op) {
            case AddTT: case SubTT: case MulTT: case DivTT: case PowTT: case Atan2TT: case MaxTT: case MinTT: {
                // Operands are fetched before the result is bound, here and in the cases below.
                // With x = x + y, binding first would make the fetch of x find the new, still
                // empty result register.
                const u16 x = ra.load_float_operand(a);
                const u16 y = ra.load_float_operand(b);
                d = ra.bind_result(rc);
                switch (op) {
                    case AddTT: g.add(d, x, y); break;
                    case SubTT: g.sub(d, x, y); break;
                    case MulTT: g.mul(d, x, y); break;
                    case DivTT: g.div(d, x, y); break;
                    case PowTT: g.pow_(d, x, y); break;
                    case Atan2TT: g.atan2_(d, x, y); break;
                    case MaxTT: g.max_(d, x, y); break;
                    default: g.min_(d, x, y); break;
                }
                break;
            }
            case NegT: case ExpT: case LogT: case SqrtT: case SinT: case CosT: case TanT: case AsinT: case AcosT:
            case AtanT: case SinhT: case CoshT: case TanhT: case AsinhT: case AcoshT: case AtanhT: case ErfT:
            case ErfcT: case CopyT: case CbrtT: case FloorT: case CeilT: case TruncT: case AbsT: case Expm1T:
            case Log1pT: {
                const u16 x = ra.load_float_operand(a);
                d = ra.bind_result(rc);
                switch (op) {
                    case NegT: g.neg(d, x); break;
                    case ExpT: g.exp_(d, x); break;
                    case LogT: g.log_(d, x); break;
                    case SqrtT: g.sqrt_(d, x); break;
                    case SinT: g.sin_(d, x); break;
                    case CosT: g.cos_(d, x); break;
                    case TanT: g.tan_(d, x); break;
                    case AsinT: g.asin_(d, x); break;
                    case AcosT: g.acos_(d, x); break;
                    case AtanT: g.atan_(d, x); break;
                    case SinhT: g.sinh_(d, x); break;
                    case CoshT: g.cosh_(d, x); break;
                    case TanhT: g.tanh_(d, x); break;
                    case AsinhT: g.asinh_(d, x); break;
                    case AcoshT: g.acosh_(d, x); break;
                    case AtanhT: g.atanh_(d, x); break;
                    case ErfT: g.erf_(d, x); break;
                    case ErfcT: g.erfc_(d, x); break;
                    case CopyT: g.mov(d, x); break;
                    case CbrtT: g.cbrt_(d, x); break;
                    case FloorT: g.floor_(d, x); break;
                    case CeilT: g.ceil_(d, x); break;
                    case TruncT: g.trunc_(d, x); break;
                    case AbsT: g.fabs_(d, x); break;
                    case Expm1T:
                        // Without a native routine the generator marks the kernel as failed, but
                        // lowering carries on and the function can still return true.
                        if constexpr (T::native_expm1) g.expm1_(d, x); else g.set_unsupported(d, x);
                        break;
                    default:
                        if constexpr (T::native_expm1) g.log1p_(d, x); else g.set_unsupported(d, x);
                        break;
                }
                break;
            }
            case BoolAnd: case BoolOr: case BoolXor: {
                // A double operand becomes a mask after the result is bound, so that no later
                // fetch of this op can overwrite it: the first into d when both are doubles,
                // else into register 0.
                const bool ad = bounds.double_variable(a), bd = bounds.double_variable(b);
                // Register 0 stands in for a double operand, whose mask is made there further
                // down. If both operands are doubles, x is redirected to d.
                u16 x = ad ? 0 : ra.load_bool_operand(a);
                u16 y = bd ? 0 : ra.load_bool_operand(b);
                d = ra.bind_result(rc);
                if (ad && bd) {
                    // The first mask cannot wait in register 0, because truth_of_double puts its
                    // zero there for the second operand. So a's truth goes to d, b's to register
                    // 0, and the mask operation combines d with 0 into d.
                    truth_of_double(g, d, ra.load_float_operand(a));
                    x = d;
                    truth_of_double(g, 0, ra.load_float_operand(b));
                } else if (ad || bd) {
                    truth_of_double(g, 0, ra.load_float_operand(ad ? a : b));
                }
                if (op == BoolAnd) g.mask_and(d, x, y);
                else if (op == BoolOr) g.mask_or(d, x, y);
                else g.mask_xor(d, x, y);
                break;
            }
            case BoolNot: {
                const bool ad = bounds.double_variable(a);
                const u16 x = ad ? 0 : ra.load_bool_operand(a);
                d = ra.bind_result(rc);
                // Only now is the mask built in register 0, which x already names.
                if (ad) truth_of_double(g, 0, ra.load_float_operand(a));
                g.mask_not(d, x);
                break;
            }
            case CmpLT: case CmpLE: case CmpGT: case CmpGE: case CmpEQ: case CmpNE: {
                const u16 x = ra.load_float_operand(a);
                const u16 y = ra.load_float_operand(b);
                d = ra.bind_result(rc);
                switch (op) {
                    case CmpLT: g.cmp_lt(d, x, y); break;
                    case CmpLE: g.cmp_le(d, x, y); break;
                    case CmpGT: g.cmp_gt(d, x, y); break;
                    case CmpGE: g.cmp_ge(d, x, y); break;
                    case CmpEQ: g.cmp_eq(d, x, y); break;
                    default: g.cmp_ne(d, x, y); break;
                }
                break;
            }
            case IsNan: case IsFinite: case IsInf: {
                const u16 x = ra.load_float_operand(a);
                d = ra.bind_result(rc);
                if (op == IsNan) g.is_nan(d, x);
                else if (op == IsFinite) g.is_finite(d, x);
                else g.is_inf(d, x);
                break;
            }
            case iIntAdd: case iIntSub: case iIntMul: case iIntCmpLT: case iIntCmpGT: case iIntCmpEQ: {
                const u16 x = ra.load_int_operand(a);
                const u16 y = ra.load_int_operand(b);
                d = ra.bind_result(rc);
                switch (op) {
                    case iIntAdd: g.iadd(d, x, y); break;
                    case iIntSub: g.isub(d, x, y); break;
                    case iIntMul: g.imul(d, x, y); break;
                    case iIntCmpLT: g.cmp_ilt(d, x, y); break;
                    case iIntCmpGT: g.cmp_igt(d, x, y); break;
                    default: g.cmp_ieq(d, x, y); break;
                }
                break;
            }
            case iIntRound: case iIntTrunc: {
                const u16 x = ra.load_float_operand(a);
                d = ra.bind_result(rc);
                if (op == iIntRound) g.iround(d, x); else g.itrunc(d, x);
                break;
            }
            case iIntToDouble: {
                const u16 x = ra.load_int_operand(a);
                d = ra.bind_result(rc);
                g.itod(d, x);
                break;
            }
            case ArrayGetD0: case ArrayGetD1: case ArrayGetD2: case ArrayGetD3: case ArrayGetI0: case ArrayGetI1:
            case ArrayGetI2: case ArrayGetI3: case LowerBound: case ArrayGetD4: case ArrayGetI4: {
                const ArrayOpClass c = array_op_class(op);
                ArrayDescriptor desc;
                // For these ops b names an array descriptor, not a variable; a is the index or the
                // value searched for, and is fetched as floating point even when the result is an
                // integer.
                if (!bounds.descriptor(b, &desc)) return false;
                bool list = c.element_list, pairs = c.element_pairs;
                // A lower bound takes its form from the descriptor instead of the opcode: kinds 1,
                // 3 and 4 are element lists, with 4 holding pairs, while 0 and 2 are constant
                // tables.
                if (c.lower_bound) {
                    if (desc.kind > 4) return false;
                    list = desc.kind == 1 || desc.kind == 3 || desc.kind == 4;
                    pairs = desc.kind == 4;
                }
                if (desc.length == 0) return false;
                if (!list) {
                    const u16 x = ra.load_float_operand(a);
                    d = ra.bind_result(rc);
                    const bool stride2 = c.lower_bound ? desc.kind == 2 : c.table_of_pairs;
                    // In a table of pairs the second member of each pair is read. With pool_offset
                    // 10 and length 3, the pool entries are 11, 13 and 15; a plain table would use
                    // 10, 11 and 12.
                    const u64 first = desc.pool_offset + (stride2 ? 1 : 0);
                    const u32 stride = stride2 ? 2 : 1;
                    const i64 count = static_cast<i64>(desc.length);
                    if (c.lower_bound) {
                        g.lower_bound_table(d, first, stride, count, x);
                    } else if (c.integer_result) {
                        if constexpr (T::read_table_int) g.read_table_int(d, first, stride, count, x);
                        else g.read_table(d, first, stride, count, x);
                    } else {
                        g.read_table(d, first, stride, count, x);
                    }
                    break;
                }
                // This function owns refs until array_element_refs_free below, so a return added
                // in between would have to free them too.
                ArrayElementRef* refs = array_element_refs(bounds.pool, desc, pairs);
                if (!refs) return false;
                // Elements are read from memory: store every dirty one first; it stays bound, clean.
                for (u64 i = 0; i < desc.length; ++i) {
                    if (!refs[i].is_variable) continue;
                    const u64 code = refs[i].slot << 4 | refs[i].bank;
                    const u32 r = variable_map[bases[code & 15] + (code >> 4)];
                    // The unbound test must come first, since the mark 0xFFFFFFFF would index far
                    // outside dirty.
                    if (r == kUnbound32 || RegisterAllocator<G, T>::in_mask_pool(code) || !ra.dirty[r]) continue;
                    ra.store_variable(static_cast<u16>(r), code);
                    // Register and tape now agree, so clearing the flag spares a second store of
                    // the same value.
                    ra.dirty[r] = 0;
                }
                const u16 x = ra.load_float_operand(a);
                d = ra.bind_result(rc);
                const i64 count = static_cast<i64>(desc.length);
                if (c.lower_bound) {
                    g.lower_bound_vars(d, refs, count, x);
                } else if (c.integer_result) {
                    if constexpr (T::select_by_index_int) g.select_by_index_int(d, refs, count, x);
                    else g.select_by_index(d, refs, count, x);
                } else {
                    g.select_by_index(d, refs, count, x);
                }
                array_element_refs_free(refs);
                break;
            }
            case IfTrue: {
                // The condition in a is not looked at here: the then value is copied to all lanes,
                // and IfFalse replaces the lanes where the condition is false. With lanes true,
                // false and values 5 and 7, d is 5, 5 here and 5, 7 after IfFalse.
                const u16 y = ra.load_float_operand(b);
                d = ra.bind_result(rc);
                g.mov(d, y);
                break;
            }
            case IfFalse: {
                // The result is also an input, as it holds the then value. The blend reads d after
                // bind_result, so this relies on bind_result handing back the register that
                // already holds rc.
                d = ra.load_variable_operand(rc);
                const u16 m = ra.load_bool_operand(a);
                const u16 y = ra.load_float_operand(b);
                d = ra.bind_result(rc);
                g.blend(d, m, d, y);
                break;
            }
            case BoolIfTrue: {
                // Bank nibble 0 marks a constant, and the remaining bits are its pool index. Its
                // truth is the same for each lane, so an immediate mask is enough.
                if ((b & 15) == 0) {
                    d = ra.bind_result(rc);
                    g.mask_imm(d, constant_truth(bounds.pool, b >> 4) ? 1 : 0);
                } else {
                    const u16 y = ra.load_bool_operand(b);
                    d = ra.bind_result(rc);
                    // The operation set has no move for masks; y and y gives y, which copies it
                    // even when masks live in a register file of their own.
                    g.mask_and(d, y, y);
                }
                break;
            }
            case BoolIfFalse: {
                d = ra.load_bool_operand(rc);
                const u16 m = ra.load_bool_operand(a);
                if ((b & 15) == 0) {
                    d = ra.bind_result(rc);
                    // With a constant else value the select shrinks. For true it is d or not m,
                    // which sets the lanes where m is false; for false it is d and m, which clears
                    // them.
                    if (constant_truth(bounds.pool, b >> 4)) {
                        g.mask_not(0, m);
                        g.mask_or(d, d, 0);
                    } else {
                        g.mask_and(d, d, m);
                    }
                } else {
                    const u16 y = ra.load_bool_operand(b);
                    d = ra.bind_result(rc);
                    // Computes (m and d) or (not m and y). The else part is finished in register 0
                    // before d is overwritten, so y may share d's register. It survives the next
                    // mask_and because mask operations leave register 0 alone unless they write
                    // it. A lane with m false, d true, y false gives false.
                    g.mask_not(0, m);
                    g.mask_and(0, 0, y);
                    g.mask_and(d, m, d);
                    g.mask_or(d, d, 0);
                }
                break;
            }
            case iIntIfTrue: {
                const u16 m = ra.load_bool_operand(a);
                const u16 y = ra.load_int_operand(b);
                d = ra.bind_result(rc);
                // Both choices are y, so each lane receives y whatever m holds; this is a copy
                // made with the blend, and iIntIfFalse does the real choosing.
                if constexpr (T::iblend) g.iblend(d, m, y, y); else g.blend(d, m, y, y);
                break;
            }
            case iIntIfFalse: {
                d = ra.load_variable_operand(rc);
                const u16 m = ra.load_bool_operand(a);
                const u16 y = ra.load_int_operand(b);
                d = ra.bind_result(rc);
                // As in IfFalse, lanes with m true keep the then value already in d, and the
                // others take y.
                if constexpr (T::iblend) g.iblend(d, m, d, y); else g.blend(d, m, d, y);
                break;
            }
            default:
                return false;
        }
        // The register is now newer than the tape. Nothing is stored yet; that waits for a chunk
        // cut, an array read from memory, the end of the segment or the allocator itself.
        ra.mark_dirty(rc, d);
    }
    // Stores are part of the kernel, so this must precede end_kernel. Passing end lets the
    // allocator judge which values are still read beyond the segment.
    ra.write_back_all(end);
    g.end_kernel();
    return true;
}

}  // namespace vexang
