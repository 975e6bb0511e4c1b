#include "replay/forward_ops.h"

#include <cmath>
#include <cstring>

#include "lane_pack/lane_pack.h"
#include "math/lane_math.h"
#include "math/lane_math_inline.h"
#include "replay/discrete_ops.h"
#include "replay/double_cells.h"
#include "replay/forward_wide.h"
#include "replay/walk_attributes.h"
#include "replay/reverse_form.h"
#include "replay/value_trace.h"

// The wide kinds' lanes travel as GCC vectors between always-inline helpers, never across a
// call, so the vector ABI note does not apply here.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vexang {

namespace {

template <class K>
constexpr bool kTraces = K::kind == VEXAPI_WS_ScalarF64;

// |x|: fabs on the double; the float kinds widen, take fabs and narrow back.
inline double abs_lane(double x) { return std::fabs(x); }
inline float abs_lane(float x) { return static_cast<float>(std::fabs(static_cast<double>(x))); }

// One op's result, stored into its cell; opcodes that compute nothing here store nothing.
template <class K>
[[gnu::always_inline]] inline void eval_op(u8 op, u64 r, u64 a, u64 b, const Tape* tape, const void* constants, void* const* v) {
    using E = typename K::E;
    using P = LanePack<K>;
    auto x = [&]() VEXA_LAMBDA_INLINE { return load_operand<K>(constants, v, a); };
    auto y = [&]() VEXA_LAMBDA_INLINE { return load_operand<K>(constants, v, b); };
    P out;
    switch (op) {
        case AddTT: out = lane_map2<K>([](E p, E q) { return p + q; }, x(), y()); break;
        case SubTT: out = lane_map2<K>([](E p, E q) { return p - q; }, x(), y()); break;
        case MulTT: out = lane_map2<K>([](E p, E q) { return p * q; }, x(), y()); break;
        case DivTT: out = lane_map2<K>([](E p, E q) { return p / q; }, x(), y()); break;
        case NegT: out = lane_map<K>([](E p) { return -p; }, x()); break;
        case ExpT: out = lane_exp_pack<K>(x()); break;
        case CmpLT: out = lane_cmp_lt<K>(x(), y()); break;
        case CmpLE: out = lane_cmp_le<K>(x(), y()); break;
        case CmpGT: out = lane_cmp_gt<K>(x(), y()); break;
        case CmpGE: out = lane_cmp_ge<K>(x(), y()); break;
        case CmpEQ: out = lane_cmp_eq<K>(x(), y()); break;
        case CmpNE: out = lane_cmp_ne<K>(x(), y()); break;
        case IsNan: out = lane_is_nan<K>(x()); break;
        case IsFinite: out = lane_is_finite<K>(x()); break;
        case LogT: out = lane_log<K>(x()); break;
        case SqrtT: out = lane_map<K>([](E p) { return std::sqrt(p); }, x()); break;
        case PowTT: out = lane_pow<K>(x(), y()); break;
        case SinT: out = lane_sin<K>(x()); break;
        case CosT: out = lane_cos<K>(x()); break;
        case TanT: out = lane_tan<K>(x()); break;
        case AsinT: out = lane_asin<K>(x()); break;
        case AcosT: out = lane_acos<K>(x()); break;
        case AtanT: out = lane_atan<K>(x()); break;
        case SinhT: out = lane_sinh<K>(x()); break;
        case CoshT: out = lane_cosh<K>(x()); break;
        case TanhT: out = lane_tanh<K>(x()); break;
        case AsinhT: out = lane_asinh<K>(x()); break;
        case AcoshT: out = lane_acosh<K>(x()); break;
        case AtanhT: out = lane_atanh<K>(x()); break;
        case ErfT: out = lane_erf<K>(x()); break;
        case ErfcT: out = lane_erfc<K>(x()); break;
        case CopyT: out = x(); break;
        case IfTrue: out = y(); break;
        case IfFalse:
            // The result cell holds what the IfTrue record before it stored.
            out = lane_select<K>(x(), load_operand<K>(constants, v, r), y());
            break;
        case Atan2TT: out = lane_atan2<K>(x(), y()); break;
        case CbrtT: out = lane_cbrt<K>(x()); break;
        case IsInf: out = lane_is_inf<K>(x()); break;
        case Expm1T: out = lane_map<K>([](E p) { return std::expm1(p); }, x()); break;
        case Log1pT: out = lane_map<K>([](E p) { return std::log1p(p); }, x()); break;
        case FloorT: out = lane_map<K>([](E p) { return std::floor(p); }, x()); break;
        case CeilT: out = lane_map<K>([](E p) { return std::ceil(p); }, x()); break;
        case TruncT: out = lane_map<K>([](E p) { return std::trunc(p); }, x()); break;
        case MaxTT: out = lane_map2<K>([](E p, E q) { return q > p ? q : p; }, x(), y()); break;
        case MinTT: out = lane_map2<K>([](E p, E q) { return q < p ? q : p; }, x(), y()); break;
        case AbsT: out = lane_map<K>([](E p) { return abs_lane(p); }, x()); break;
        default:
            // The bool, integer, conversion and array ops; opcodes above 72 store nothing.
            if (!discrete_op<K>(op, r, a, b, tape, constants, v, &out)) return;
            break;
    }
    store_lanes<K>(v, r, out);
}

// The common double ops on double banks, computed from the operand cells straight into the
// result cell; false (nothing done) for any other op or bank class.
template <class K>
[[gnu::always_inline]] inline bool common_op(u8 op, u64 r, u64 a, u64 b, void* const* v) {
    using P = LanePack<K>;
    if (!double_codes(r, a, b)) return false;
    P x, y, z;
    switch (op) {
        case AddTT:
            double_operand<K>(v, a, x.v);
            double_operand<K>(v, b, y.v);
            for (int i = 0; i < K::W; ++i) z.v[i] = x.v[i] + y.v[i];
            break;
        case SubTT:
            double_operand<K>(v, a, x.v);
            double_operand<K>(v, b, y.v);
            for (int i = 0; i < K::W; ++i) z.v[i] = x.v[i] - y.v[i];
            break;
        case MulTT:
            double_operand<K>(v, a, x.v);
            double_operand<K>(v, b, y.v);
            for (int i = 0; i < K::W; ++i) z.v[i] = x.v[i] * y.v[i];
            break;
        case DivTT:
            double_operand<K>(v, a, x.v);
            double_operand<K>(v, b, y.v);
            for (int i = 0; i < K::W; ++i) z.v[i] = x.v[i] / y.v[i];
            break;
        case NegT:
            double_operand<K>(v, a, x.v);
            for (int i = 0; i < K::W; ++i) z.v[i] = -x.v[i];
            break;
        case CopyT: double_operand<K>(v, a, z.v); break;
        case ExpT:
            double_operand<K>(v, a, x.v);
            z = lane_exp_pack<K>(x);
            break;
        case LogT:
            double_operand<K>(v, a, x.v);
            z = lane_log<K>(x);
            break;
        default: return false;
    }
    store_double<K>(v, r, z.v);
    return true;
}

// exp or log of the wide f64 kinds through the host's pack routine, which reads the operand's
// cell and writes the result's cell itself: a per-lane cell is passed in place, any other goes
// through an aligned copy of whole vectors (a vector load of lanes stored in halves would wait
// for the stores to drain). False where the kind or the host has no such routine.
template <class K>
[[gnu::always_inline]] inline bool exp_log_in_place(u8 op, u64 r, u64 a, void* const* v) {
#if defined(VEXA_PACK_MATH_ISA)
    if constexpr (K::kind == VEXAPI_WS_Avx2F64 || K::kind == VEXAPI_WS_Avx512F64) {
        using V = typename WideLanes<K>::V;
        constexpr bool avx2 = K::kind == VEXAPI_WS_Avx2F64;
        if (!(avx2 ? pack_math_avx2_ok : pack_math_avx512_ok)) return false;
        // Direct calls: the routine is known at each site.
        auto apply = [op](double* out, const double* in) VEXA_LAMBDA_INLINE {
            if (op == ExpT) avx2 ? exp_pack_avx2_f64(out, in) : exp_pack_avx512_f64(out, in);
            else avx2 ? log_pack_avx2_f64(out, in) : log_pack_avx512_f64(out, in);
        };
        alignas(sizeof(V)) V in, out;
        const double* x;
        if ((a & 5) == 5) {
            x = double_cell<K>(v, a);
        } else {
            in = operand_v<K>(v, a);
            x = reinterpret_cast<const double*>(&in);
        }
        if (r & 4) {
            apply(double_cell<K>(v, r), x);
        } else {
            apply(reinterpret_cast<double*>(&out), x);
            double_cell<K>(v, r)[0] = out[0];
        }
        return true;
    }
#endif
    (void)op, (void)r, (void)a, (void)v;
    return false;
}

// common_op of the wide kinds, on whole vectors.
template <class K>
[[gnu::always_inline]] inline bool common_op_wide(u8 op, u64 r, u64 a, u64 b, void* const* v) {
    using V = typename WideLanes<K>::V;
    if (!double_codes(r, a, b)) return false;
    V z;
    switch (op) {
        case AddTT: z = operand_v<K>(v, a) + operand_v<K>(v, b); break;
        case SubTT: z = operand_v<K>(v, a) - operand_v<K>(v, b); break;
        case MulTT: z = operand_v<K>(v, a) * operand_v<K>(v, b); break;
        case DivTT: z = operand_v<K>(v, a) / operand_v<K>(v, b); break;
        case NegT: z = -operand_v<K>(v, a); break;
        case CopyT: z = operand_v<K>(v, a); break;
        case ExpT:
        case LogT: {
            if (exp_log_in_place<K>(op, r, a, v)) return true;
            LanePack<K> x, y;
            const V xv = operand_v<K>(v, a);
            std::memcpy(x.v, &xv, sizeof xv);
            y = op == ExpT ? lane_exp_pack<K>(x) : lane_log<K>(x);
            std::memcpy(&z, y.v, sizeof z);
            break;
        }
        default: return false;
    }
    store_v<K>(v, r, z);
    return true;
}

// Every other op, out of the loop's line.
template <class K>
[[gnu::noinline]] void other_op(u8 op, u64 r, u64 a, u64 b, const Tape* tape, const void* constants, void* const* v) {
    eval_op<K>(op, r, a, b, tape, constants, v);
}

// The bump of a scalar-f64 result cell: 8 bytes unconverted for double and integer cells, the
// truth of the value for a bool cell.
inline void bump_cell(void* const* v, u64 code, double value) {
    const u8 n = code_bank(code);
    u8* plane = static_cast<u8*>(v[n]);
    if (kind_discrete(n) && !(n & 2)) {
        plane[code_slot(code)] = truthy(value) ? 1 : 0;
    } else {
        std::memcpy(plane + code_slot(code) * 8, &value, 8);
    }
}

// The forward walk over chunks [first_chunk, end_chunk); `watch`: the scalar-f64 bump and traces.
template <class K, bool watch>
[[gnu::always_inline]] inline void forward_walk(const Tape* tape, void* const* values, u64 first_chunk, u64 end_chunk,
                                                u64 bump_code, double bump_value) {
    const void* constants = values[0];
    [[maybe_unused]] const u64 marks = watch ? tape->print_marks.size : 0;
    for (u64 ci = first_chunk; ci < end_chunk; ++ci) {
        const TapeChunk* chunk = tape->chunks.data[ci];
        if (!chunk) continue;
        const u8* data = chunk->data;
        const u64 used = chunk->size;
        for (u64 off = 0; off < used; off += 16) {
            // The records are read in order: fetch them a few lines ahead.
            __builtin_prefetch(data + off + 1024);
            u64 w0, w1;
            std::memcpy(&w0, data + off, 8);
            std::memcpy(&w1, data + off + 8, 8);
            // The codes by shifts alone (no mask constants held in registers).
            const OpFields f{static_cast<u8>(w0), (w0 << 16) >> 24, (w0 >> 48) | ((w1 << 40) >> 24), w1 >> 24};
            if (!(f.result & 1)) continue;
            bool done;
            if constexpr (K::W == 1) done = common_op<K>(f.opcode, f.result, f.a, f.b, values);
            else done = common_op_wide<K>(f.opcode, f.result, f.a, f.b, values);
            if (!done) {
                // A DeallocVar has no common op: it is told apart only here.
                if (f.opcode == DeallocVar) continue;
                other_op<K>(f.opcode, f.result, f.a, f.b, tape, constants, values);
            }
            if constexpr (watch) {
                if (f.result == bump_code) bump_cell(values, f.result, bump_value);
                if (marks) trace_forward_value(tape, values, f.result, tape->chunk_starts.data[ci] + off);
            } else {
                (void)bump_code;
                (void)bump_value;
            }
        }
    }
}

#if defined(VEXA_PACK_MATH_ISA)
// One record of the scalar-f64 forward as forward_walk takes it: a record the reverse form leaves
// to its general rule.
[[gnu::noinline]] VEXA_LOOP_AVX2 void forward_record_f64(const Tape* tape, void* const* values, const u8* rec) {
    using K = KindScalarF64;
    u64 w0, w1;
    std::memcpy(&w0, rec, 8);
    std::memcpy(&w1, rec + 8, 8);
    const OpFields f{static_cast<u8>(w0), (w0 << 16) >> 24, (w0 >> 48) | ((w1 << 40) >> 24), w1 >> 24};
    if (!(f.result & 1)) return;
    if (common_op<K>(f.opcode, f.result, f.a, f.b, values) || f.opcode == DeallocVar) return;
    other_op<K>(f.opcode, f.result, f.a, f.b, tape, values[0], values);
}

// The scalar-f64 forward over one chunk's entries [e, end) of the tape's reverse form, whose
// records are `data`: a common record of the home bank computes from its entry (operands by slot or
// code, the result by slot) with the operations of forward_one_lane_avx2, every other record is
// taken from the tape. Each rule keeps its own tail, as there.
[[gnu::noinline, VEXA_KEEP_RULE_TAILS]] VEXA_LOOP_AVX2 void forward_form_f64(
    const Tape* tape, void* const* values, const u32* e, const u32* const end, const u8* data) {
    static_assert(kFormAddHH == 1 && kFormDivNN == 16 && kFormLogN == 24 && kFormDealloc == 25);
    // By rule (the low five bits of an entry's first word; the plan's bits above are not read).
    static const void* const kJump[32] = {
        &&general, &&add_hh, &&add_hn, &&add_nh, &&add_nn, &&sub_hh, &&sub_hn, &&sub_nh, &&sub_nn,
        &&mul_hh,  &&mul_hn, &&mul_nh, &&mul_nn, &&div_hh, &&div_hn, &&div_nh, &&div_nn, &&neg_h,
        &&neg_n,   &&copy_h, &&copy_n, &&exp_h,  &&exp_n,  &&log_h,  &&log_n,  &&next,   &&general,
        &&general, &&general, &&general, &&general, &&general};
    const u32* const first = e;
    double* const home = static_cast<double*>(values[kFormHomeBank]);
    auto n = [values](u64 code) VEXA_LAMBDA_INLINE { return static_cast<const double*>(values[code & 15])[code >> 4]; };
    u32 w;
    // The last result's slot (all ones: none, or a record taken from the tape since) and value:
    // operand 1 naming it is taken from the register, not from the cell just stored. Operand 2
    // is always read from its cell, so that operand 1 stays the first operand of each instruction
    // (which NaN a binary op returns when both are NaNs), as in forward_one_lane_avx2.
    u32 last = ~u32{0};
    double z = 0.0;
    auto h = [&](u32 slot) VEXA_LAMBDA_INLINE {
        if (__builtin_expect(slot == last, 0)) return z;
        return home[slot];
    };
    if (e == end) return;
    w = e[0];
    goto* kJump[w & 31];
// The next entry; the entries are read in order: fetch them a few lines ahead.
#define VEXA_FORM_NEXT()                 \
    do {                                 \
        e += 3;                          \
        if (e == end) return;            \
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(e) + 1536)); \
        w = e[0];                        \
        goto* kJump[w & 31];             \
    } while (0)
#define VEXA_FORM_STORE_NEXT()           \
    do {                                 \
        last = w >> 8;                   \
        home[last] = z;                  \
        VEXA_FORM_NEXT();                \
    } while (0)
#define VEXA_FORM_BINARY(name, expr)                        \
    name##_hh : z = h(e[1]) expr home[e[2]];                 \
    VEXA_FORM_STORE_NEXT();                                 \
    name##_hn : z = h(e[1]) expr n(e[2]);                    \
    VEXA_FORM_STORE_NEXT();                                 \
    name##_nh : z = n(e[1]) expr home[e[2]];                 \
    VEXA_FORM_STORE_NEXT();                                 \
    name##_nn : z = n(e[1]) expr n(e[2]);                    \
    VEXA_FORM_STORE_NEXT();
    VEXA_FORM_BINARY(add, +)
    VEXA_FORM_BINARY(sub, -)
    VEXA_FORM_BINARY(mul, *)
    VEXA_FORM_BINARY(div, /)
#undef VEXA_FORM_BINARY
neg_h:
    z = -h(e[1]);
    VEXA_FORM_STORE_NEXT();
neg_n:
    z = -n(e[1]);
    VEXA_FORM_STORE_NEXT();
copy_h:
    z = h(e[1]);
    VEXA_FORM_STORE_NEXT();
copy_n:
    z = n(e[1]);
    VEXA_FORM_STORE_NEXT();
exp_h:
    z = exp_lane_inline(h(e[1]));
    VEXA_FORM_STORE_NEXT();
exp_n:
    z = exp_lane_inline(n(e[1]));
    VEXA_FORM_STORE_NEXT();
log_h:
    z = log_lane_inline(h(e[1]));
    VEXA_FORM_STORE_NEXT();
log_n:
    z = log_lane_inline(n(e[1]));
    VEXA_FORM_STORE_NEXT();
general:
    forward_record_f64(tape, values, data + static_cast<u64>(e - first) / 3 * 16);
    last = ~u32{0};
next:
    VEXA_FORM_NEXT();
#undef VEXA_FORM_STORE_NEXT
#undef VEXA_FORM_NEXT
}

// forward_walk of the one-lane kinds without the bump and traces, on AVX2+FMA hosts: the fields
// taken straight from the record's bytes, the common records (a result to compute, three codes on
// double banks) jumping through a table of every opcode, scalar-f64 exp and log laid in line.
// Each common op keeps its own tail (no merged tails): one jump per op, predicted per op.
template <class K>
[[gnu::noinline, VEXA_KEEP_RULE_TAILS]] VEXA_LOOP_AVX2 void forward_one_lane_avx2(
    const Tape* tape, void* const* values, u64 first_chunk, u64 end_chunk) {
    static_assert(K::W == 1);
    using E = typename K::E;
    constexpr bool inline_f64 = K::kind == VEXAPI_WS_ScalarF64;
    // The record: the opcode in byte 0; the result code from byte 1 (bit 0 "computed here", the
    // bank in the low nibble of byte 1, the slot from bit 12 of word 0), operand 1's code from
    // byte 6 (bank in its low nibble, slot on into word 1), operand 2's code from byte 11 (bank in
    // its low nibble, slot from bit 28 of word 1).
    static_assert(AddTT == 0 && SubTT == 1 && MulTT == 2 && DivTT == 3 && NegT == 4 && ExpT == 5 && LogT == 18 &&
                  CopyT == 35);
    // Every opcode a byte can hold: the common ones to their ops, the rest to `other`.
#define VEXA_O4 &&other, &&other, &&other, &&other
#define VEXA_O20 VEXA_O4, VEXA_O4, VEXA_O4, VEXA_O4, VEXA_O4
    static const void* const kJump[256] = {
        &&add,   &&sub,   &&mul,   &&div,   &&neg,   &&exp,   &&other, &&other, &&other, &&other, &&other, &&other,
        &&other, &&other, &&other, &&other, &&other, &&other, &&log,   &&other, &&other, &&other, &&other, &&other,
        &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&copy,
        VEXA_O20, VEXA_O20, VEXA_O20, VEXA_O20, VEXA_O20, VEXA_O20, VEXA_O20, VEXA_O20, VEXA_O20, VEXA_O20, VEXA_O20};
#undef VEXA_O20
#undef VEXA_O4
    static_assert(sizeof kJump / sizeof kJump[0] == 256);
    const void* constants = values[0];
    const u8* p;
    const u8* end;
    u64 w0, w1;
    // The code of the last common result (low 40 bits) and its value; no code is all ones in
    // its low 40 bits on a double bank.
    u64 last = ~u64{0};
    E x, y, z{};
    // The operands and the result cell of a common record (three double banks).
    auto first = [&]() VEXA_LAMBDA_INLINE {
        if constexpr (K::single) {
            E e;
            double_operand<K>(values, (w0 >> 48) | ((w1 << 40) >> 24), &e);
            return e;
        } else {
            // Operand 1's code is bytes 6 to 10 of the record; the last common result, still in
            // a register, when it names that result's cell.
            u64 t;
            std::memcpy(&t, p + 6, 8);
            if (((t ^ last) << 24) == 0) return z;
            return static_cast<const double*>(values[p[6] & 15])[(t << 24) >> 28];
        }
    };
    auto second = [&]() VEXA_LAMBDA_INLINE {
        if constexpr (K::single) {
            E e;
            double_operand<K>(values, w1 >> 24, &e);
            return e;
        } else {
            return static_cast<const double*>(values[p[11] & 15])[w1 >> 28];
        }
    };
// The head of the record at p: a common record jumps to its op, any other to `other` or `skip`.
#define VEXA_FORWARD_DISPATCH()                                                   \
    do {                                                                          \
        /* The records are read in order: fetch them a few lines ahead. */        \
        __builtin_prefetch(p + 4096);                                             \
        std::memcpy(&w0, p, 8);                                                   \
        std::memcpy(&w1, p + 8, 8);                                               \
        if (__builtin_expect(!(w0 & (u64(1) << 8)), 0)) goto skip;                \
        /* The bank bytes of the result and both operands: bit 3 set off double. */ \
        if (__builtin_expect(((p[1] | p[6] | p[11]) & 8) != 0, 0)) goto other;    \
        goto* kJump[static_cast<u8>(w0)];                                         \
    } while (0)
// Each common op ends in its own store and the head of the next record (one jump per op).
#define VEXA_FORWARD_STORE_NEXT()                                                 \
    do {                                                                          \
        static_cast<E*>(values[p[1] & 15])[(w0 << 16) >> 28] = z;                 \
        last = w0 >> 8;                                                           \
        p += 16;                                                                  \
        if (__builtin_expect(p >= end, 0)) goto chunk_done;                       \
        VEXA_FORWARD_DISPATCH();                                                  \
    } while (0)
    // Scalar f64 on a tape with a reverse form: the chunks it covers run from its entries.
    const ReverseForm* form = nullptr;
    if constexpr (inline_f64) form = values[kFormHomeBank] ? reverse_form_peek(tape) : nullptr;
    for (u64 ci = first_chunk; ci < end_chunk; ++ci) {
        const TapeChunk* chunk = tape->chunks.data[ci];
        if (!chunk || chunk->size == 0) continue;
        if (form && reverse_form_covers(form, tape, ci)) {
            const u32* e = form->entries + 3 * reverse_form_chunk_begin(form, ci);
            forward_form_f64(tape, values, e, e + 3 * (chunk->size / 16), chunk->data);
            last = ~u64{0};
            continue;
        }
        p = chunk->data;
        end = p + chunk->size;
        VEXA_FORWARD_DISPATCH();
    add:
        x = first();
        y = second();
        z = x + y;
        VEXA_FORWARD_STORE_NEXT();
    sub:
        x = first();
        y = second();
        z = x - y;
        VEXA_FORWARD_STORE_NEXT();
    mul:
        x = first();
        y = second();
        z = x * y;
        VEXA_FORWARD_STORE_NEXT();
    div:
        x = first();
        y = second();
        z = x / y;
        VEXA_FORWARD_STORE_NEXT();
    neg:
        z = -first();
        VEXA_FORWARD_STORE_NEXT();
    copy:
        z = first();
        VEXA_FORWARD_STORE_NEXT();
    exp:
        x = first();
        if constexpr (inline_f64) z = exp_lane_inline(x);
        else z = LaneMath<E>::exp(x);
        VEXA_FORWARD_STORE_NEXT();
    log:
        x = first();
        if constexpr (inline_f64) z = log_lane_inline(x);
        else z = LaneMath<E>::log(x);
        VEXA_FORWARD_STORE_NEXT();
    other:
        // A DeallocVar has no common op: it is told apart only here.
        if (static_cast<u8>(w0) != DeallocVar) {
            other_op<K>(static_cast<u8>(w0), (w0 << 16) >> 24, (w0 >> 48) | ((w1 << 40) >> 24), w1 >> 24, tape, constants, values);
            last = ~u64{0};
        }
    skip:
        p += 16;
        if (p < end) VEXA_FORWARD_DISPATCH();
    chunk_done:;
    }
#undef VEXA_FORWARD_STORE_NEXT
#undef VEXA_FORWARD_DISPATCH
}
#endif

template <class K, bool watch>
[[gnu::noinline]] void forward_base(const Tape* tape, void* const* values, u64 first, u64 end, u64 bump_code,
                                    double bump_value) {
    forward_walk<K, watch>(tape, values, first, end, bump_code, bump_value);
}

#if defined(VEXA_PACK_MATH_ISA)
template <class K>
[[gnu::noinline]] VEXA_LOOP_AVX2 void forward_avx2(const Tape* tape, void* const* values, u64 first, u64 end,
                                                   u64 bump_code, double bump_value) {
    if constexpr (K::W == 1) forward_one_lane_avx2<K>(tape, values, first, end);
    else forward_walk<K, false>(tape, values, first, end, bump_code, bump_value);
}

#endif

}  // namespace

template <class K>
void forward_ops(const Tape* tape, void* const* values, u64 first_chunk, u64 end_chunk, u64 bump_code,
                 double bump_value) {
    if (end_chunk > tape->chunks.size) end_chunk = tape->chunks.size;
    if (first_chunk >= end_chunk) return;
    if (kTraces<K> && (bump_code != 0 || tape->print_marks.size != 0))
        return forward_base<K, kTraces<K>>(tape, values, first_chunk, end_chunk, bump_code, bump_value);
#if defined(VEXA_PACK_MATH_ISA)
    // The wide kinds' own walks where the host has their unit (forward_wide.h); the 8- and 16-lane
    // kinds on an AVX2 host without AVX-512 take the walk below built for AVX2.
    if constexpr (K::kind == VEXAPI_WS_Avx2F64) {
        if (forward_wide_avx2_f64(tape, values, first_chunk, end_chunk)) return;
    } else if constexpr (K::kind == VEXAPI_WS_Avx2F32) {
        if (forward_wide_avx2_f32(tape, values, first_chunk, end_chunk)) return;
    } else {
        if constexpr (K::kind == VEXAPI_WS_Avx512F64) {
            if (forward_wide_avx512_f64(tape, values, first_chunk, end_chunk)) return;
        } else if constexpr (K::kind == VEXAPI_WS_Avx512F32) {
            if (forward_wide_avx512_f32(tape, values, first_chunk, end_chunk)) return;
        }
        if (pack_math_avx2_ok) return forward_avx2<K>(tape, values, first_chunk, end_chunk, bump_code, bump_value);
    }
#endif
    forward_base<K, false>(tape, values, first_chunk, end_chunk, bump_code, bump_value);
}

#if defined(VEXA_PACK_MATH_ISA)
template <class K>
void forward_wide_other(u8 op, u64 r, u64 a, u64 b, const Tape* tape, void* const* values) {
    other_op<K>(op, r, a, b, tape, values[0], values);
}

template void forward_wide_other<KindAvx2F64>(u8, u64, u64, u64, const Tape*, void* const*);
template void forward_wide_other<KindAvx2F32>(u8, u64, u64, u64, const Tape*, void* const*);
template void forward_wide_other<KindAvx512F64>(u8, u64, u64, u64, const Tape*, void* const*);
template void forward_wide_other<KindAvx512F32>(u8, u64, u64, u64, const Tape*, void* const*);
#endif

template void forward_ops<KindScalarF64>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindScalarF32>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindAvx2F64>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindAvx2F32>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindAvx512F64>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindAvx512F32>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindArm64F64>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindArm64F32>(const Tape*, void* const*, u64, u64, u64, double);

}  // namespace vexang
