// The reverse kernel compiler, its adjoint accumulation and its adjoint rules as templates over the
// code generator; each generator's translation unit stamps its members from them with a traits
// record (cache registers, guard mask register, chunking, failed flag, preparation).
//
// Register use of a reverse kernel: 0 the incoming adjoint; 1 to 9 the rule's temporaries (5 also
// the mask of comparisons); the cache registers; 14 the constant 0.0; 15 the generators' scratch
// (and the guard's mask on the AVX2 generator).
#pragma once

#include <cstdio>
#include <cstring>

#include "compile/artifact_install.h"
#include "compile/backend_ids.h"
#include "compile/compiled_kernel_table.h"
#include "compile/reverse_compile/reverse_emit.h"
#include "record/double/opcodes.h"

namespace vexang::reverse_detail {

template <class Gen>
struct GenTraits;  // specialised by each generator's translation unit

inline bool slot_in_map(const BankByteMaps* m, u64 code) {
    const u64 k = code & 15, slot = code >> 4;
    return m->maps[k] && slot < m->sizes[k];
}
inline u8 map_get(const BankByteMaps* m, u64 code) { return slot_in_map(m, code) ? m->maps[code & 15][code >> 4] : 0; }
inline void map_set(BankByteMaps* m, u64 code, u8 v) {
    if (slot_in_map(m, code)) m->maps[code & 15][code >> 4] = v;
}

// A differentiable double: kind nibble with bit 1 set and bit 3 clear; never the code 0.
inline bool differentiable(u64 code) { return code != 0 && (code & 0b1010) == 0b0010; }

inline bool born_in_segment(const Tape* tape, u64 code, u64 segment_start) {
    const GrowArray<SlotRecord>& t = tape->slot_tables[code & 15];
    const u64 slot = code >> 4;
    const u64 birth = slot < t.size ? t.data[slot].birth : 0;
    return birth >= segment_start;
}

inline void cache_reset(AdjointRegisterCache* c) {
    for (int i = 0; i < 16; ++i) {
        c->codes[i] = kFreeAdjointEntry;
        c->stamps[i] = 0;
    }
    c->clock = 0;
}

inline i32 cache_find(const AdjointRegisterCache* c, u64 code) {
    for (i32 i = 0; i < c->count; ++i)
        if (c->codes[i] == code) return i;
    return -1;
}

template <class Gen>
void cache_write_back(ReverseEmitContext<Gen>* ctx) {
    AdjointRegisterCache* c = &ctx->cache;
    for (i32 i = 0; i < c->count; ++i)
        if (c->codes[i] != kFreeAdjointEntry)
            ctx->generator->store_d(static_cast<u16>(c->first_reg + i), c->codes[i] >> 4, c->codes[i] & 15);
}

// Whether kernels of processor kind `kind` compute in single precision.
inline bool kind_is_single_precision(u8 kind) {
    for (u32 id = 0; id < kBackendCount; ++id)
        if (kBackendTable[id].generator != GenNone && kBackendTable[id].kind == kind)
            return backend_is_single_precision(id);
    return false;
}

// ---- zero guard and accumulation -------------------------------------------------------------------

template <class Gen>
void guard_t(ReverseEmitContext<Gen>* ctx, u16 reg) {
    if (ctx->routine_called && ctx->guard_src_reg < 7) {
        ctx->unsupported = 1;
        return;
    }
    ctx->generator->cmp_eq(ctx->guard_mask_reg, ctx->guard_src_reg, 14);
    ctx->generator->blend(reg, ctx->guard_mask_reg, 14, reg);
}

// Adds the product b x c into the register r holding the adjoint of code, as the interpreter does:
// one fused multiply-add into a per-lane cell; the rounded product, then the sum, into a scalar-bank
// cell (the interpreter lane-sums rounded products into it). The first free temporary holds the
// product.
template <class Gen>
void add_product_into(ReverseEmitContext<Gen>* ctx, u64 code, u16 r, u16 b, u16 c) {
    Gen& g = *ctx->generator;
    if (code & 4) {
        g.fma(r, b, c, r);
    } else {
        const u16 t = ctx->next_temp;
        g.mul(t, b, c);
        g.add(r, t, r);
    }
}

// Adds reg (product: b x c, rounded as add_product_into says) into the adjoint of code through the
// cache.
template <class Gen, bool Product>
void accumulate_t(ReverseEmitContext<Gen>* ctx, u64 code, u16 reg, u16 b, u16 c, bool guarded) {
    Gen& g = *ctx->generator;
    AdjointRegisterCache* cache = &ctx->cache;
    if (Product)
        guard_zero_adjoint(ctx, c);
    else if (guarded)
        guard_zero_adjoint(ctx, reg);
    if (const i32 i = cache_find(cache, code); i >= 0) {
        cache->stamps[i] = ++cache->clock;
        const u16 r = static_cast<u16>(cache->first_reg + i);
        if (Product)
            add_product_into(ctx, code, r, b, c);
        else
            g.add(r, r, reg);
        map_set(ctx->live, code, 1);
        return;
    }
    u64 evicted;
    const i32 e = adjoint_cache_acquire(cache, code, &evicted);
    const u16 r = static_cast<u16>(cache->first_reg + e);
    if (evicted != kFreeAdjointEntry) g.store_d(r, evicted >> 4, evicted & 15);
    bool read_cell = true;
    if (born_in_segment(ctx->tape, code, ctx->segment_start) && !map_get(ctx->live, code)) {
        if (map_get(ctx->carried, code)) {
            if (ctx->carried_list) vec_push(*ctx->carried_list, code);
        } else {
            read_cell = false;
        }
    }
    if (read_cell) {
        g.load_d(r, code >> 4, code & 15);
        if (Product)
            add_product_into(ctx, code, r, b, c);
        else
            g.add(r, r, reg);
    } else if (Product) {
        g.mul(r, b, c);
    } else {
        g.mov(r, reg);
    }
    map_set(ctx->live, code, 1);
}

// ---- adjoint rules ---------------------------------------------------------------------------------

// The value of a double operand or result into register k: a constant, a random variable's lanes
// or a frozen cell. Anything else (a bool's or an integer's cell, whose plane has another width)
// is never read: the kernel is refused instead.
template <class Gen>
void load_value(ReverseEmitContext<Gen>* ctx, u16 k, u64 code) {
    Gen& g = *ctx->generator;
    const u32 nibble = code & 15;
    if (!class_admits(kClassConstant | kClassDouble, code)) {
        ctx->unsupported = 1;
        return;
    }
    if (nibble == 0)
        g.load_const(k, code >> 4);
    else if (nibble & 1)
        g.load_v(k, code >> 4, nibble);
    else
        g.load_scalar(k, code >> 4, nibble);
}

// The mask of a select's condition into register k: a bool variable's bytes, nothing else.
template <class Gen>
void load_condition(ReverseEmitContext<Gen>* ctx, u16 k, u64 code) {
    if (!class_admits(kClassBool, code)) {
        ctx->unsupported = 1;
        return;
    }
    ctx->generator->load_bool(k, code >> 4, code & 15);
}

// The element code of element j of an array read, or false when it lies outside the constant pool.
inline bool array_element_code(const Tape* tape, const ArrayDescriptor& d, u8 opcode, u64 j, u64* code) {
    const u64 step = opcode == ArrayGetD3 ? 1 : 2;
    const u64 at = d.pool_offset + step * j;
    if (at < d.pool_offset || at >= tape->constants.size) return false;
    *code = tape->constants.data[at];
    return true;
}

// The read of an array with differentiable elements: the element the clamped index selects gets
// the incoming adjoint. At most 128 differentiable elements.
template <class Gen>
bool array_get_rule(ReverseEmitContext<Gen>* ctx, const DecodedEntry* e) {
    const Tape* tape = ctx->tape;
    const u64 x = e->operand1, y = e->operand2;
    // The index is a random integer: its lanes are read at the integer plane's width.
    if (!(x & 1) || !class_admits(kClassInteger, x)) return false;
    if (y == 0 || (y & 15) != 0 || (y >> 4) >= tape->constants.size) return false;
    const u64 k = tape->constants.data[y >> 4];
    if (k >= tape->array_descriptors.size) return false;
    const ArrayDescriptor& d = tape->array_descriptors.data[k];
    const u64 n = d.length;
    if (n == 0) return true;
    u64 count = 0;
    for (u64 j = 0; j < n; ++j) {
        u64 c = 0;
        if (!array_element_code(tape, d, e->opcode, j, &c)) return false;
        if (differentiable(c) && ++count > 128) return false;
    }
    Gen& g = *ctx->generator;
    GenTraits<Gen>::load_index(g, 1, x >> 4, x & 15);
    // The clamp selects integer lanes: iblend where the generator's member uses it.
    auto select = [&g](u16 d, u16 m, u16 a, u16 b) {
        if constexpr (requires { GenTraits<Gen>::kIntegerBlend; })
            g.iblend(d, m, a, b);
        else
            g.blend(d, m, a, b);
    };
    g.set_int_imm(2, 0);
    g.cmp_ilt(5, 1, 2);
    select(1, 5, 2, 1);
    g.set_int_imm(2, static_cast<i64>(n - 1));
    g.cmp_igt(5, 1, 2);
    select(1, 5, 2, 1);
    g.set_imm(3, 0.0);
    for (u64 j = 0; j < n; ++j) {
        u64 c = 0;
        array_element_code(tape, d, e->opcode, j, &c);
        if (!differentiable(c)) continue;
        g.set_int_imm(2, static_cast<i64>(j));
        g.cmp_ieq(5, 1, 2);
        g.blend(4, 5, 0, 3);
        accumulate_t<Gen, false>(ctx, c, 4, 0, 0, false);
    }
    return true;
}

// The value of a constant operand as the kernel's element type reads it (the single-precision
// copy in f32 kernels); false for a variable or a code outside the constant pool.
template <class Gen>
bool constant_operand(ReverseEmitContext<Gen>* ctx, u64 code, double* value) {
    if ((code & 15) != 0 || (code >> 4) >= ctx->tape->constants.size) return false;
    const u64 bits = ctx->tape->constants.data[code >> 4];
    double v;
    std::memcpy(&v, &bits, 8);
    *value = ctx->single ? static_cast<double>(static_cast<float>(v)) : v;
    return true;
}

// The base partial of x^y where x is +-0, over register 6 holding the formula ((A y) r) / x, with
// x in 1, y in 3, A y in 4 and 0.0 in 14 (the interpreter's pow_base_partial_at_zero): with
// w = y - y y, (A y) / 0 where w > 0 (0 < y < 1), (A y) + 0 where w = 0 (y = 1 gives A, y = 0
// gives +0), else +0; taken where x is zero and y >= 0, the formula's bits elsewhere. A constant
// exponent's case is chosen here: one blend, or none where it is negative.
template <class Gen>
void pow_base_limits(ReverseEmitContext<Gen>* ctx, u64 y) {
    Gen& g = *ctx->generator;
    double k = 0.0;
    if (constant_operand(ctx, y, &k)) {
        if (!(k >= 0.0)) return;
        const double w = ctx->single ? static_cast<double>(static_cast<float>(k) - static_cast<float>(k) * static_cast<float>(k))
                                     : k - k * k;
        u16 limit = 14;
        if (w > 0.0) {
            g.div(7, 4, 14);
            limit = 7;
        } else if (w == 0.0) {
            g.add(7, 4, 14);
            limit = 7;
        }
        g.cmp_eq(5, 1, 14);
        g.blend(6, 5, limit, 6);
        return;
    }
    g.mul(7, 3, 3);
    g.sub(7, 3, 7);
    g.add(8, 4, 14);
    g.cmp_eq(5, 7, 14);
    g.blend(8, 5, 8, 14);
    g.div(9, 4, 14);
    g.cmp_lt(5, 14, 7);
    g.blend(8, 5, 9, 8);
    g.cmp_ge(5, 3, 14);
    g.cmp_eq(4, 1, 14);
    g.mask_and(5, 5, 4);
    g.blend(6, 5, 8, 6);
}

template <class Gen>
bool emit_adjoint_t(ReverseEmitContext<Gen>* ctx, const DecodedEntry* e) {
    Gen& g = *ctx->generator;
    ctx->next_temp = 1;
    ctx->guard_src_reg = ctx->incoming_reg;
    ctx->routine_called = 0;
    const u64 x = e->operand1, y = e->operand2, r = e->result;
    // A record whose result or operands are of other value classes than its opcode reads (a
    // bool's code as a product's factor, a double as a select's condition) is declined, as the
    // forward lowering declines it: its kernel would read those planes at another width.
    if (!class_admits(op_result_class(e->opcode), r) || !op_operands_admitted(e->opcode, x, y)) return false;
    const bool d1 = differentiable(x);
    const bool d2 = e->arity >= 2 && differentiable(y);
    constexpr u16 A = 0;
    auto add = [&](u64 code, u16 reg, bool guarded) { accumulate_t<Gen, false>(ctx, code, reg, 0, 0, guarded); };
    auto add_product = [&](u64 code, u16 c) { accumulate_t<Gen, true>(ctx, code, 0, A, c, true); };
    switch (e->opcode) {
        case AddTT:
            if (d1) add(x, A, false);
            if (d2) add(y, A, false);
            return true;
        case SubTT:
            if (d1) add(x, A, false);
            if (d2) {
                const u16 t = ctx->next_temp++;
                g.neg(t, A);
                add(y, t, false);
            }
            return true;
        case MulTT:
            if (d1) {
                ctx->next_temp = 2;
                load_value(ctx, 1, y);
                add_product(x, 1);
            }
            if (d2) {
                const u16 t = ctx->next_temp++;
                load_value(ctx, t, x);
                add_product(y, t);
            }
            return true;
        case DivTT: {
            if (!d1 && !d2) return true;
            ctx->next_temp = 2;
            load_value(ctx, 1, y);
            if (d1) {
                const u16 ra = ctx->next_temp++;
                g.div(ra, A, 1);
                add(x, ra, true);
            }
            if (d2) {
                const u16 rb = ctx->next_temp++, rc = ctx->next_temp++, rd = ctx->next_temp++,
                          re = ctx->next_temp++, rf = ctx->next_temp++;
                load_value(ctx, rb, x);
                g.mul(rc, A, rb);
                g.mul(rd, 1, 1);
                g.div(re, rc, rd);
                g.neg(rf, re);
                add(y, rf, true);
            }
            return true;
        }
        case NegT:
            if (d1) {
                ctx->next_temp = 2;
                g.neg(1, A);
                add(x, 1, false);
            }
            return true;
        case ExpT:
            if (d1) {
                load_value(ctx, 1, r);
                g.mul(2, A, 1);
                add(x, 2, true);
            }
            return true;
        case LogT:
            if (d1) {
                load_value(ctx, 1, x);
                g.div(2, A, 1);
                add(x, 2, true);
            }
            return true;
        case SqrtT:
            if (d1) {
                ctx->next_temp = 2;
                load_value(ctx, 1, r);
                g.set_imm(2, 2.0);
                g.mul(3, 2, 1);
                g.div(4, A, 3);
                add(x, 4, true);
            }
            return true;
        case PowTT:
            if (d1 || d2) {
                load_value(ctx, 1, x);
                load_value(ctx, 2, r);
            }
            if (d1) {
                load_value(ctx, 3, y);
                g.mul(4, A, 3);
                g.mul(5, 4, 2);
                g.div(6, 5, 1);
                pow_base_limits(ctx, y);
                add(x, 6, true);
            }
            if (d2) {
                g.mov(9, A);
                ctx->guard_src_reg = 9;
                g.mov(7, 2);
                ctx->routine_called = 1;
                g.log_(8, 1);
                g.set_imm(14, 0.0);
                // 0 where the base is +-0 and r is 0: there y > 0, and 0^y is 0 near y (y itself
                // is not kept for this partial). A constant base other than 0 needs no blend.
                double base = 0.0;
                const bool constant_base = constant_operand(ctx, x, &base);
                if (!constant_base || base == 0.0) g.cmp_eq(5, 7, 14);
                g.mul(7, 9, 7);
                g.mul(7, 7, 8);
                if (!constant_base) {
                    load_value(ctx, 1, x);
                    g.cmp_eq(4, 1, 14);
                    g.mask_and(5, 5, 4);
                }
                if (!constant_base || base == 0.0) g.blend(7, 5, 14, 7);
                add(y, 7, true);
            }
            return true;
        case SinT:
        case CosT:
        case SinhT:
        case CoshT:
        case Expm1T:
            if (d1) {
                load_value(ctx, 1, x);
                g.mov(7, A);
                ctx->guard_src_reg = 7;
                ctx->routine_called = 1;
                switch (e->opcode) {
                    case SinT: g.cos_(6, 1); break;
                    case CosT: g.sin_(6, 1); break;
                    case SinhT: g.cosh_(6, 1); break;
                    case CoshT: g.sinh_(6, 1); break;
                    default: g.exp_(6, 1); break;
                }
                g.set_imm(14, 0.0);
                g.mul(8, 7, 6);
                if (e->opcode == CosT) {
                    g.neg(9, 8);
                    add(x, 9, true);
                } else {
                    add(x, 8, true);
                }
            }
            return true;
        case TanT:
        case TanhT:
            if (d1) {
                load_value(ctx, 1, r);
                g.mul(2, 1, 1);
                g.set_imm(3, 1.0);
                if (e->opcode == TanT)
                    g.add(4, 3, 2);
                else
                    g.sub(4, 3, 2);
                g.mul(5, A, 4);
                add(x, 5, true);
            }
            return true;
        case AsinT:
        case AcosT:
        case AsinhT:
        case AcoshT:
            if (d1) {
                load_value(ctx, 1, x);
                g.mul(2, 1, 1);
                g.set_imm(3, 1.0);
                if (e->opcode == AsinT || e->opcode == AcosT)
                    g.sub(4, 3, 2);
                else if (e->opcode == AsinhT)
                    g.add(4, 3, 2);
                else
                    g.sub(4, 2, 3);
                g.sqrt_(5, 4);
                g.div(6, A, 5);
                if (e->opcode == AcosT) {
                    g.neg(7, 6);
                    add(x, 7, true);
                } else {
                    add(x, 6, true);
                }
            }
            return true;
        case AtanT:
        case AtanhT:
            if (d1) {
                load_value(ctx, 1, x);
                g.mul(2, 1, 1);
                g.set_imm(3, 1.0);
                if (e->opcode == AtanT)
                    g.add(4, 3, 2);
                else
                    g.sub(4, 3, 2);
                g.div(5, A, 4);
                add(x, 5, true);
            }
            return true;
        case ErfT:
        case ErfcT:
            if (d1) {
                load_value(ctx, 1, x);
                g.mul(2, 1, 1);
                g.neg(3, 2);
                g.set_imm(4, 1.1283791670955126);
                g.mov(9, A);
                ctx->guard_src_reg = 9;
                g.mul(7, A, 4);
                ctx->routine_called = 1;
                g.exp_(6, 3);
                g.set_imm(14, 0.0);
                g.mul(8, 7, 6);
                if (e->opcode == ErfcT) g.neg(8, 8);
                add(x, 8, true);
            }
            return true;
        case CopyT:
            if (d1) add(x, A, false);
            return true;
        case Atan2TT:
            if (d1 || d2) {
                load_value(ctx, 1, x);
                load_value(ctx, 2, y);
                g.mul(3, 1, 1);
                g.mul(4, 2, 2);
                g.add(5, 4, 3);
            }
            if (d1) {
                g.mul(6, A, 2);
                g.div(7, 6, 5);
                add(x, 7, true);
            }
            if (d2) {
                g.mul(8, A, 1);
                g.div(9, 8, 5);
                g.neg(8, 9);
                add(y, 8, true);
            }
            return true;
        case CbrtT:
            if (d1) {
                load_value(ctx, 1, x);
                load_value(ctx, 2, r);
                g.mul(3, A, 2);
                g.set_imm(4, 3.0);
                g.mul(5, 4, 1);
                g.div(6, 3, 5);
                add(x, 6, true);
            }
            return true;
        case Log1pT:
            if (d1) {
                load_value(ctx, 1, x);
                g.set_imm(2, 1.0);
                g.add(3, 2, 1);
                g.div(4, A, 3);
                add(x, 4, true);
            }
            return true;
        case MaxTT:
        case MinTT:
            if (d1 || d2) {
                load_value(ctx, 1, x);
                load_value(ctx, 2, y);
                if (e->opcode == MaxTT)
                    g.cmp_lt(5, 1, 2);
                else
                    g.cmp_lt(5, 2, 1);
                g.set_imm(3, 0.0);
            }
            if (d1) {
                g.blend(4, 5, 3, A);
                add(x, 4, false);
            }
            if (d2) {
                g.blend(1, 5, A, 3);
                add(y, 1, false);
            }
            return true;
        case AbsT:
            if (d1) {
                load_value(ctx, 1, x);
                g.set_imm(2, 0.0);
                g.cmp_ge(5, 1, 2);
                g.neg(3, A);
                g.blend(4, 5, A, 3);
                add(x, 4, false);
            }
            return true;
        case IfTrue:
            if (d2) {
                load_condition(ctx, 5, x);
                g.set_imm(1, 0.0);
                g.blend(2, 5, A, 1);
                add(y, 2, false);
            }
            return true;
        case IfFalse:
            load_condition(ctx, 5, x);
            g.set_imm(1, 0.0);
            if (d2) {
                g.blend(2, 5, 1, A);
                add(y, 2, false);
            }
            g.blend(3, 5, A, 1);
            g.store_d(3, r >> 4, r & 15);
            return true;
        case ArrayGetD2:
        case ArrayGetD3:
        case ArrayGetD4:
            return array_get_rule(ctx, e);
        default:
            return false;
    }
}

// ---- the compiler ----------------------------------------------------------------------------------

inline u64 chunk_start_or_end(const Tape* tape, u64 chunk, u64 tape_bytes) {
    return chunk < tape->chunk_starts.size ? tape->chunk_starts.data[chunk] : tape_bytes;
}

// Walks segment s backwards on the generator g (constructed for the backend id's kind) and ends
// its kernel: the maps seeded from the analysis, the rules emitted, the cache written back, the
// entry marked attempted, end_kernel. Then the kernel is the generator's to hand over. The
// segment's byte range goes to start and end, its carried-state list to list; false when a rule
// or the zero guard could not emit what it needed.
template <class Gen>
bool walk_reverse_t(Tape* tape, ReverseKernelTable* table, u64 s, BankByteMaps* live, BankByteMaps* carried,
                    const CarriedStateAnalysis* analysis, u64 tape_bytes, u8 kind, Gen& g, GrowArray<u64>* list,
                    u64* start_out, u64* end_out) {
    using T = GenTraits<Gen>;
    clear_bank_maps(live);
    clear_bank_maps(carried);
    if (s < analysis->carried_out_begin.size && s < analysis->carried_out_end.size) {
        for (u64 i = analysis->carried_out_begin.data[s]; i < analysis->carried_out_end.data[s]; ++i) {
            const u64 c = analysis->carried_out.data[i];
            map_set(carried, c, 1);
            if (analysis->carried_out_flags.data[i] & kCarriedReverseLive) map_set(live, c, 1);
        }
    }
    const u64 ncp = tape->checkpoints.size;
    const u64 start = s == 0 ? 0 : chunk_start_or_end(tape, tape->checkpoints.data[s - 1].start_chunk, tape_bytes);
    const u64 end = s >= ncp ? tape_bytes : chunk_start_or_end(tape, tape->checkpoints.data[s].start_chunk, tape_bytes);
    *start_out = start;
    *end_out = end;

    codegen_planes_reset();
    T::prepare(g, kind);
    ReverseEmitContext<Gen> ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.generator = &g;
    ctx.live = live;
    ctx.carried = carried;
    ctx.tape = tape;
    ctx.segment = s;
    ctx.segment_start = start;
    ctx.carried_list = list;
    ctx.guard_mask_reg = T::kGuardMaskReg;
    ctx.single = kind_is_single_precision(kind) ? 1 : 0;
    ctx.cache.first_reg = T::kCacheFirst;
    ctx.cache.count = T::kCacheCount;
    cache_reset(&ctx.cache);
    bool failed = false;

    char name[64];
    std::snprintf(name, sizeof name, "vexang_rev_seg_%llu", static_cast<unsigned long long>(s));
    g.begin_kernel(name, T::kValueRegisters, 7, 0);
    cache_reset(&ctx.cache);
    g.set_imm(14, 0.0);

    ReverseTapeCursor cur;
    reverse_tape_cursor(&cur, tape, end);
    while (cur.position() > start && cur.chunk < tape->chunks.size) {
        if (cur.offset == 0) {
            if (cur.chunk == 0) break;
            --cur.chunk;
            cur.chunk_start = tape->chunk_starts.data[cur.chunk];
            cur.offset = tape->chunks.data[cur.chunk]->size;
            continue;
        }
        if (cur.offset < 16) break;  // not a whole record: nothing more to read
        DecodedEntry e;
        decode_record(&e, tape->chunks.data[cur.chunk], cur.offset - 16);
        cur.offset -= 16;
        const u8 op = e.opcode;
        const u64 r = e.result;
        if (op == DeallocVar) {
            map_set(live, r, 0);
            map_set(carried, r, 0);
            continue;
        }
        if (!map_get(live, r)) continue;
        // Only a double's adjoint is ever live; anything else has no adjoint plane to read.
        if (!class_admits(kClassDouble, r)) {
            failed = true;
            continue;
        }
        if constexpr (T::kChunks) {
            if (op != IfTrue && op != BoolIfTrue && op != iIntIfTrue && g.would_overflow_chunk(adjoint_routine_for(op))) {
                cache_write_back(&ctx);
                cache_reset(&ctx.cache);
                g.close_chunk();
                g.set_imm(14, 0.0);
            }
        }
        const i32 hit = cache_find(&ctx.cache, r);
        const u16 first = static_cast<u16>(ctx.cache.first_reg);
        if (op >= IfTrue && op <= iIntIfFalse) {
            if (hit >= 0) {
                g.store_d(static_cast<u16>(first + hit), r >> 4, r & 15);
                ctx.cache.codes[hit] = kFreeAdjointEntry;
            }
            g.load_d(0, r >> 4, r & 15);
        } else if (hit >= 0) {
            g.mov(0, static_cast<u16>(first + hit));
            ctx.cache.codes[hit] = kFreeAdjointEntry;
        } else {
            g.load_d(0, r >> 4, r & 15);
        }
        ctx.incoming_reg = 0;
        const GrowArray<u8>& flags = tape->slot_flags[r & 15];
        if ((r >> 4) < flags.size && (flags.data[r >> 4] & kSlotFlagAdjointTap)) {
            if (r & 4) {
                g.store_d(0, r >> 4, r & 15);
            } else {
                g.mov(1, 0);
                g.store_d(1, r >> 4, r & 15);
            }
        }
        if (!T::emit(&ctx, &e) || ctx.unsupported) failed = true;
        if (op != IfFalse && op != BoolIfFalse && op != iIntIfFalse) {
            if (const i32 i = cache_find(&ctx.cache, r); i >= 0) ctx.cache.codes[i] = kFreeAdjointEntry;
            map_set(live, r, 0);
            map_set(carried, r, 0);
        }
    }

    // Hand-over, up to the end of the kernel.
    cache_write_back(&ctx);
    cache_reset(&ctx.cache);
    reverse_entry_publish(&reverse_entries(table)[s], kReverseAttempted);
    g.end_kernel();
    return !failed;
}

// Files an installed kernel into entry s: its chunk arrays, the artifact, the carried-state list
// (both moved out of their holders), the tag, the tables it needs and the planes it dereferences
// (value_planes and adjoint_planes as kernel_planes_of_generated gave them), the state last.
inline void file_reverse_kernel(ReverseKernelEntry* entry, KernelArtifact* art, GrowArray<u64>* list,
                                KernelArtifact* chunk_artifacts, KernelEntryFn* chunk_entries, u64 chunks, u8 tag,
                                u8 needs_tables, u64 value_planes, u64 adjoint_planes) {
    entry->chunk_artifacts = chunk_artifacts;
    entry->chunk_entries = chunk_entries;
    entry->chunk_count = chunks;
    artifact_move(&entry->artifact, art);
    vec_free(entry->carried_codes);
    entry->carried_codes = *list;
    *list = GrowArray<u64>{};
    entry->tag = tag;
    entry->needs_tables = needs_tables;
    entry->value_planes = value_planes;
    entry->adjoint_planes = adjoint_planes;
    reverse_entry_publish(entry, kReverseInstalled);
}

template <class Gen>
bool compile_reverse_t(Tape* tape, ReverseKernelTable* table, u64 s, BankByteMaps* live, BankByteMaps* carried,
                       const CarriedStateAnalysis* analysis, u64 tape_bytes, u8 tag, u8 kind) {
    using T = GenTraits<Gen>;
    Gen g(kind);
    GrowArray<u64> list{};
    u64 start = 0, end = 0;
    const bool walked = walk_reverse_t(tape, table, s, live, carried, analysis, tape_bytes, kind, g, &list, &start, &end);
    ReverseKernelEntry* entry = &reverse_entries(table)[s];
    KernelArtifact art;
    std::memset(&art, 0, sizeof art);
    g.take_artifact(&art);
    bool ok = walked && !list.failed && !T::failed(g) && !codegen_allocation_failed() && processor::install(art);
    KernelArtifact* chunk_artifacts = nullptr;
    KernelEntryFn* chunk_entries = nullptr;
    u64 n = 0;
    if constexpr (T::kChunks) {
        const u64 c = g.chunk_count();
        if (ok && c > 1) {
            n = c - 1;
            chunk_artifacts = static_cast<KernelArtifact*>(engine_calloc(n, sizeof(KernelArtifact)));
            if (!chunk_artifacts) record_failure();
            chunk_entries = static_cast<KernelEntryFn*>(engine_calloc(c, sizeof(KernelEntryFn)));
            if (!chunk_entries) record_failure();
            ok = chunk_artifacts && chunk_entries;
            for (u64 k = 0; ok && k < n; ++k) {
                g.chunk_processor(&chunk_artifacts[k], k);
                if (!processor::install(chunk_artifacts[k])) {
                    for (u64 j = 0; j <= k; ++j) artifact_destroy(&chunk_artifacts[j]);
                    ok = false;
                }
            }
            if (ok) {
                chunk_entries[0] = art.entry;
                for (u64 k = 0; k < n; ++k) chunk_entries[k + 1] = chunk_artifacts[k].entry;
            } else {
                engine_free(chunk_artifacts);
                engine_free(chunk_entries);
                chunk_artifacts = nullptr;
                chunk_entries = nullptr;
                n = 0;
            }
        }
    }
    if (ok) {
        const u8 needs_tables = segment_needs_kernel_tables(tape, start, end) ? 1 : 0;
        u64 value_planes = 0, adjoint_planes = 0;
        kernel_planes_of_generated(needs_tables, &value_planes, &adjoint_planes);
        file_reverse_kernel(entry, &art, &list, chunk_artifacts, chunk_entries, n, tag, needs_tables, value_planes,
                            adjoint_planes);
    }
    artifact_destroy(&art);
    vec_free(list);
    return ok;
}

}  // namespace vexang::reverse_detail
