// The adjoint rule of one op record: from the adjoint of the result, the contribution to each
// differentiable operand, added through the accumulators. Every formula is evaluated lane by lane
// in the kind's precision with one rounding per operation in exactly the association written; the
// functions the recording kept as the result's value (exp, sqrt, tan, tanh, cbrt, pow) are read
// back as r instead of being recomputed.
//
// Include only from the interpreter's translation units: this header instantiates per kind.
#pragma once

#include "replay/forward_ops.h"  // the lane math operations, after the one-lane bodies they call
#include "replay/adjoint_accumulate.h"
#include "replay/discrete_ops.h"

namespace vexang {

// One record as the reverse walker hands it over; operand 2 is 0 for one-operand opcodes.
struct AdjointRecord {
    u8 opcode;
    u64 result;
    u64 a;
    u64 b;
    const Tape* tape;  // the descriptor list of array reads
};

// 2/sqrt(pi) in the kind's precision.
template <class E>
inline constexpr E kTwoOverSqrtPi = static_cast<E>(1.1283791670955126);

// The base partial of x^y at x = +0 or -0 for the incoming adjoint a, where the formula gives
// `written`: 0 where y > 1 or y = 0 (x^0 is the constant 1), a where y = 1, an infinite slope
// (a y) / +0 where 0 < y < 1, and `written` where y < 0 (the value is infinite) or y is NaN. The
// cases come from w = y - y y, which is 0 exactly at y = 0 and y = 1, positive exactly on (0, 1)
// and NaN at y = +inf; the compiled reverse kernels blend the same operations.
template <class E>
inline E pow_base_partial_at_zero(E a, E y, E written) {
    if (!(y >= E(0))) return written;
    const E w = y - y * y;
    if (w > E(0)) return (a * y) / E(0);
    if (w == E(0)) return (a * y) + E(0);
    return E(0);
}

template <class K>
[[gnu::always_inline]] inline void adjoint_op(const AdjointRecord& rec, const LanePack<K>& a, const void* constants,
                                              void* const* values, void* const* adjoints, AdjFlagPlanes* flags,
                                              const AdjTraceContext* trace) {
    using E = typename K::E;
    using P = LanePack<K>;
    const bool d1 = kind_differentiable(code_bank(rec.a)) && rec.a != 0;
    const bool d2 = kind_differentiable(code_bank(rec.b)) && rec.b != 0;
    auto x = [&]() VEXA_LAMBDA_INLINE { return load_operand<K>(constants, values, rec.a); };
    auto y = [&]() VEXA_LAMBDA_INLINE { return load_operand<K>(constants, values, rec.b); };
    auto r = [&]() VEXA_LAMBDA_INLINE { return load_operand<K>(constants, values, rec.result); };
    auto map1 = [](auto f, const P& p) VEXA_LAMBDA_INLINE { return lane_map<K>(f, p); };
    auto map2 = [](auto f, const P& p, const P& q) VEXA_LAMBDA_INLINE { return lane_map2<K>(f, p, q); };
    auto plain = [&](u64 target, const P& c) VEXA_LAMBDA_INLINE { adj_accumulate<K>(adjoints, flags, target, c, trace); };
    auto masked = [&](u64 target, const P& c) VEXA_LAMBDA_INLINE { adj_accumulate_masked<K>(adjoints, flags, target, a, c, trace); };
    // A one-operand rule with the zero rule: operand 1 receives f(a_i, x_i).
    auto unary = [&](auto f) VEXA_LAMBDA_INLINE {
        if (d1) masked(rec.a, map2(f, a, x()));
    };
    auto unary_r = [&](auto f) VEXA_LAMBDA_INLINE {
        if (d1) masked(rec.a, map2(f, a, r()));
    };

    switch (rec.opcode) {
        case AddTT:
            if (d1) plain(rec.a, a);
            if (d2) plain(rec.b, a);
            break;
        case SubTT:
            if (d1) plain(rec.a, a);
            if (d2) plain(rec.b, map1([](E g) { return -g; }, a));
            break;
        case MulTT:
            if (d1) adj_accumulate_fma<K>(adjoints, flags, rec.a, a, y(), trace);
            if (d2) adj_accumulate_fma<K>(adjoints, flags, rec.b, a, x(), trace);
            break;
        case DivTT: {
            if (!d1 && !d2) break;
            const P yv = y();
            if (d1) masked(rec.a, map2([](E g, E q) { return g / q; }, a, yv));
            if (d2) {
                const P xv = x();
                P c;
                for (int i = 0; i < K::W; ++i) c.v[i] = -((a.v[i] * xv.v[i]) / (yv.v[i] * yv.v[i]));
                masked(rec.b, c);
            }
            break;
        }
        case NegT:
            if (d1) plain(rec.a, map1([](E g) { return -g; }, a));
            break;
        case ExpT: unary_r([](E g, E rv) { return g * rv; }); break;
        case LogT: unary([](E g, E xv) { return g / xv; }); break;
        case SqrtT: unary_r([](E g, E rv) { return g / (rv * E(2)); }); break;
        case PowTT: {
            if (!d1 && !d2) break;
            const P xv = x();
            const P rv = r();
            // At a base of +0 or -0 the formulas break down (0/0, -inf * 0): there the partials
            // are the function's own limits. Other lanes keep the formulas' bits; the lanes are
            // only looked at again when some base is zero.
            unsigned zero_lanes = 0;
            for (int i = 0; i < K::W; ++i) zero_lanes |= static_cast<unsigned>(xv.v[i] == E(0));
            if (d1) {
                const P yv = y();
                P c;
                for (int i = 0; i < K::W; ++i) c.v[i] = ((a.v[i] * yv.v[i]) * rv.v[i]) / xv.v[i];
                if (zero_lanes)
                    for (int i = 0; i < K::W; ++i)
                        if (xv.v[i] == E(0)) c.v[i] = pow_base_partial_at_zero(a.v[i], yv.v[i], c.v[i]);
                masked(rec.a, c);
            }
            if (d2) {
                const P lx = lane_log<K>(xv);
                P c;
                for (int i = 0; i < K::W; ++i) c.v[i] = lx.v[i] * (a.v[i] * rv.v[i]);
                // r is 0 at a zero base exactly where y > 0 (y's value is not kept for this
                // partial): 0^y is 0 on a neighbourhood of y.
                if (zero_lanes)
                    for (int i = 0; i < K::W; ++i)
                        if (xv.v[i] == E(0) && rv.v[i] == E(0)) c.v[i] = E(0);
                masked(rec.b, c);
            }
            break;
        }
        case SinT:
            if (d1) masked(rec.a, map2([](E g, E c) { return g * c; }, a, lane_cos<K>(x())));
            break;
        case CosT:
            if (d1) masked(rec.a, map2([](E g, E s) { return -(g * s); }, a, lane_sin<K>(x())));
            break;
        case TanT: unary_r([](E g, E rv) { return g * ((rv * rv) + E(1)); }); break;
        case AsinT: unary([](E g, E xv) { return g / std::sqrt(E(1) - (xv * xv)); }); break;
        case AcosT: unary([](E g, E xv) { return -(g / std::sqrt(E(1) - (xv * xv))); }); break;
        case AtanT: unary([](E g, E xv) { return g / ((xv * xv) + E(1)); }); break;
        case SinhT:
            if (d1) masked(rec.a, map2([](E g, E c) { return g * c; }, a, lane_cosh<K>(x())));
            break;
        case CoshT:
            if (d1) masked(rec.a, map2([](E g, E s) { return s * g; }, a, lane_sinh<K>(x())));
            break;
        case TanhT: unary_r([](E g, E rv) { return g * (E(1) - (rv * rv)); }); break;
        case AsinhT: unary([](E g, E xv) { return g / std::sqrt((xv * xv) + E(1)); }); break;
        case AcoshT: unary([](E g, E xv) { return g / std::sqrt((xv * xv) - E(1)); }); break;
        case AtanhT: unary([](E g, E xv) { return g / (E(1) - (xv * xv)); }); break;
        case ErfT:
        case ErfcT: {
            if (!d1) break;
            const P e = lane_exp_pack<K>(map1([](E xv) { return -(xv * xv); }, x()));
            P c;
            for (int i = 0; i < K::W; ++i) c.v[i] = e.v[i] * (a.v[i] * kTwoOverSqrtPi<E>);
            if (rec.opcode == ErfcT) c = map1([](E v) { return -v; }, c);
            masked(rec.a, c);
            break;
        }
        case CopyT:
            if (d1) plain(rec.a, a);
            break;
        case IfTrue:
        case IfFalse: {
            // Walking backwards IfFalse comes first: its value gets the false lanes, then the
            // result's adjoint keeps only the true lanes for the IfTrue record met next.
            const P c = x();
            const bool when = rec.opcode == IfTrue;
            P part;
            for (int i = 0; i < K::W; ++i) part.v[i] = truthy(c.v[i]) == when ? a.v[i] : E(0);
            if (d2) plain(rec.b, part);
            if (!when) {
                E* cell = static_cast<E*>(adjoints[rec.result & 15]) + cell_index<K>(rec.result);
                if (rec.result & 4) {
                    for (int i = 0; i < K::W; ++i) cell[i] = truthy(c.v[i]) ? a.v[i] : E(0);
                } else {
                    cell[0] = truthy(c.v[0]) ? a.v[0] : E(0);
                }
            }
            break;
        }
        case Atan2TT: {
            if (!d1 && !d2) break;
            const P xv = x();
            const P yv = y();
            P den;
            for (int i = 0; i < K::W; ++i) den.v[i] = (yv.v[i] * yv.v[i]) + (xv.v[i] * xv.v[i]);
            if (d1) {
                P c;
                for (int i = 0; i < K::W; ++i) c.v[i] = (a.v[i] * yv.v[i]) / den.v[i];
                masked(rec.a, c);
            }
            if (d2) {
                P c;
                for (int i = 0; i < K::W; ++i) c.v[i] = -((a.v[i] * xv.v[i]) / den.v[i]);
                masked(rec.b, c);
            }
            break;
        }
        case CbrtT: {
            if (!d1) break;
            const P xv = x();
            const P rv = r();
            P c;
            for (int i = 0; i < K::W; ++i) c.v[i] = (rv.v[i] * a.v[i]) / (xv.v[i] * E(3));
            masked(rec.a, c);
            break;
        }
        case Expm1T:
            if (d1) masked(rec.a, map2([](E g, E e) { return e * g; }, a, lane_exp_pack<K>(x())));
            break;
        case Log1pT: unary([](E g, E xv) { return g / (xv + E(1)); }); break;
        case MaxTT:
        case MinTT: {
            if (!d1 && !d2) break;
            const P xv = x();
            const P yv = y();
            P to1, to2;
            for (int i = 0; i < K::W; ++i) {
                const bool second = rec.opcode == MaxTT ? yv.v[i] > xv.v[i] : yv.v[i] < xv.v[i];
                to1.v[i] = second ? E(0) : a.v[i];
                to2.v[i] = second ? a.v[i] : E(0);
            }
            if (d1) plain(rec.a, to1);
            if (d2) plain(rec.b, to2);
            break;
        }
        case AbsT:
            if (d1) plain(rec.a, map2([](E g, E xv) { return xv >= E(0) ? g : -g; }, a, x()));
            break;
        case ArrayGetD2:
        case ArrayGetD3:
        case ArrayGetD4:
            array_get_adjoint<K>(rec.opcode, rec.a, rec.b, rec.tape, a, constants, values, adjoints, flags, trace);
            break;
        default:
            // Comparisons, classifications and rounding carry no adjoint, nor do the bool,
            // integer, conversion and other array ops; DeallocVar never reaches a rule.
            break;
    }
}

}  // namespace vexang
