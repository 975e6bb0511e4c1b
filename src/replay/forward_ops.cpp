#include "replay/forward_ops.h"

#include <cmath>
#include <cstring>

#include "lane_pack/lane_pack.h"
#include "math/lane_math.h"
#include "replay/discrete_ops.h"
#include "replay/double_cells.h"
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

template <class K, bool watch>
[[gnu::noinline]] void forward_base(const Tape* tape, void* const* values, u64 first, u64 end, u64 bump_code,
                                    double bump_value) {
    forward_walk<K, watch>(tape, values, first, end, bump_code, bump_value);
}

#if defined(VEXA_PACK_MATH_ISA)
template <class K>
[[gnu::noinline]] VEXA_LOOP_AVX2 void forward_avx2(const Tape* tape, void* const* values, u64 first, u64 end,
                                                   u64 bump_code, double bump_value) {
    forward_walk<K, false>(tape, values, first, end, bump_code, bump_value);
}

template <class K>
[[gnu::noinline]] VEXA_LOOP_AVX512 void forward_avx512(const Tape* tape, void* const* values, u64 first, u64 end,
                                                       u64 bump_code, double bump_value) {
    forward_walk<K, false>(tape, values, first, end, bump_code, bump_value);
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
    if constexpr (K::kind == VEXAPI_WS_Avx512F64 || K::kind == VEXAPI_WS_Avx512F32) {
        if (pack_math_avx512_ok && pack_math_avx2_ok)
            return forward_avx512<K>(tape, values, first_chunk, end_chunk, bump_code, bump_value);
    }
    if (pack_math_avx2_ok) return forward_avx2<K>(tape, values, first_chunk, end_chunk, bump_code, bump_value);
#endif
    forward_base<K, false>(tape, values, first_chunk, end_chunk, bump_code, bump_value);
}

template void forward_ops<KindScalarF64>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindScalarF32>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindAvx2F64>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindAvx2F32>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindAvx512F64>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindAvx512F32>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindArm64F64>(const Tape*, void* const*, u64, u64, u64, double);
template void forward_ops<KindArm64F32>(const Tape*, void* const*, u64, u64, u64, double);

}  // namespace vexang
