// The hyperbolic pieces: e^|x| as a double-double (vexa_expk2, with an erf-group member for erfc),
// the common finish of sinh, cosh and tanh, and the tanh body. The routine dispatch assembles sinh
// and cosh from the same pieces.
#include "processor/x86/routines/hyperbolic.h"

#include "processor/x86/math_routine_body.h"
#include "processor/x86/routines/dd_blocks.h"
#include "processor/x86/routines/exp_log.h"

namespace vexang {

using namespace rt;

namespace {

// The rows and constants of one member of the expk2 sequence.
struct Expk2Member {
    u32 arg_hi, arg_lo, res_hi, res_lo;
    u32 dq, tmp, s_hi, s_lo, s2_hi, s2_lo, s4_hi, s4_lo, p;
    u32 k_round, k_inv_ln2, k_ln2_hi, k_ln2_lo, k_poly, k_sixth, k_half, k_one, k_bias, k_under, k_sign;
};

void expk2(const MathRoutineEmitContext& c, const Expk2Member& m) {
    Emitter e(c);
    // dq = rint((a.hi + a.lo) / ln 2); s = a - dq ln 2 in two parts
    emit_expk_reduce(c, m.arg_hi, m.arg_lo, m.dq, m.tmp, m.s_hi, m.s_lo, m.k_round, m.k_inv_ln2, m.k_ln2_hi, m.k_ln2_lo);
    dd_detail::squ(c, m.k_sign, m.s2_hi, m.s2_lo, m.s_hi, m.s_lo);
    dd_detail::squ(c, m.k_sign, m.s4_hi, m.s4_lo, m.s2_hi, m.s2_lo);
    // p over s1 = s.hi, s2 = s2.hi, s4 = s4.hi and s8 = s4.hi^2
    const u32 k = m.k_poly;
    e.load(y2, e.S(m.s_hi));
    e.load(y3, e.S(m.s2_hi));
    e.load(y4, e.S(m.s4_hi));
    e.mul(y5, y4, y4);
    e.store(e.S(m.tmp), y5);
    e.load(y0, e.K(k + 3));
    e.fma(y0, y2, e.K(k + 2));
    e.load(y1, e.K(k + 5));
    e.fma(y1, y2, e.K(k + 4));
    e.fma(y1, y3, y0);  // s2 (s1 k2 + k3) + (s1 k4 + k5)
    e.load(y0, e.K(k + 7));
    e.fma(y0, y2, e.K(k + 6));
    e.load(y5, e.K(k + 9));
    e.fma(y5, y2, e.K(k + 8));
    e.fma(y5, y3, y0);  // s2 (s1 k6 + k7) + (s1 k8 + k9)
    e.fma(y5, y4, y1);  // s4 * ... + ...
    e.load(y0, e.K(k + 1));
    e.fma(y0, y2, e.K(k));
    e.load(y1, e.S(m.tmp));
    e.fma(y5, y1, y0);  // s8 (s1 k0 + k1) + ...
    e.store(e.S(m.p), y5);
    // t = 1 + s (1 + s (1/2 + s / 6)), then + s4 p
    dd_detail::mul_ds(c, m.k_sign, m.res_hi, m.res_lo, e.S(m.s_hi), e.S(m.s_lo), e.K(m.k_sixth));
    emit_dd_add_cd(c, m.res_hi, m.res_lo, m.k_half, m.res_hi, m.res_lo);
    for (int i = 0; i < 2; ++i) {
        dd_detail::mul_dd(c, m.k_sign, m.res_hi, m.res_lo, m.res_hi, m.res_lo, e.S(m.s_hi), e.S(m.s_lo));
        emit_dd_add_cd(c, m.res_hi, m.res_lo, m.k_one, m.res_hi, m.res_lo);
    }
    dd_detail::mul_ds(c, m.k_sign, m.s2_hi, m.s2_lo, e.S(m.s4_hi), e.S(m.s4_lo), e.S(m.p));
    emit_dd_add_dd(c, m.res_hi, m.res_lo, m.res_hi, m.res_lo, m.s2_hi, m.s2_lo);
    // Both words times 2^dq; +0 below the underflow threshold.
    e.load(y0, e.S(m.dq));
    emit_scale2_factors(e, y0, y1, y2, m.k_round, m.k_half, m.k_bias);
    e.load(y3, e.S(m.res_hi));
    e.mul(y3, y3, y1);
    e.mul(y3, y3, y2);
    e.load(y4, e.S(m.res_lo));
    e.mul(y4, y4, y1);
    e.mul(y4, y4, y2);
    e.load(y5, e.S(m.arg_hi));
    e.cmp(y5, y5, e.K(m.k_under), kLtOq);
    e.zero(y0);
    e.sel(y3, y5, y0, y3);
    e.sel(y4, y5, y0, y4);
    e.store(e.S(m.res_hi), y3);
    e.store(e.S(m.res_lo), y4);
}

}  // namespace

void emit_expk2(const MathRoutineEmitContext& c) {
    expk2(c, Expk2Member{1, 2, 3, 4, 13, 14, 7, 8, 9, 10, 11, 12, 15, 0, 1, 2, 3, 4, 14, 15, 16, 17, 18, 19});
}

void emit_expk2(const MathRoutineEmitContext& c, u32 a, u32 b, u32 cc, u32 d) {
    expk2(c, Expk2Member{cc, d, a, b, 15, 22, 16, 17, 18, 19, 20, 21, 23, 9, 10, 11, 12, 26, 15, 2, 1, 13, 14, 4});
}

void emit_hyp_exp_abs(const MathRoutineEmitContext& c) {
    Emitter e(c);
    e.store(e.S(0), y0);
    e.and_(y1, y0, e.K(20));
    e.store(e.S(1), y1);
    e.zero(y2);
    e.store(e.S(2), y2);
    emit_expk2(c);
}

u32 emit_hyp_tail(const MathRoutineEmitContext& c, u32 k_limit, u32 k_value, u32 with_sign) {
    Emitter e(c);
    e.load(y1, e.S(1));
    e.cmp(y1, y1, e.K(k_limit), kGtOq);
    e.cmp(y2, y0, y0, kUnordQ);
    e.or_(y1, y1, y2);
    e.sel(y0, y1, e.K(k_value), y0);
    e.load(y3, e.S(0));
    if (with_sign) {
        e.and_(y2, y3, e.K(19));
        e.xor_(y0, y0, y2);
    }
    e.cmp(y1, y3, y3, kUnordQ);
    e.sel(y0, y1, e.K(22), y0);
    return 0;
}

u32 emit_tanh_body(const MathRoutineEmitContext& c) {
    constexpr RoutineGroup H = RoutineGroup::Hyperbolic;
    Emitter e(c);
    emit_hyp_exp_abs(c);
    emit_dd_rec<H>(c, 5, 6, 3, 4, 16);
    e.load(y0, e.S(5));
    e.xor_(y0, y0, e.K(19));
    e.store(e.S(11), y0);
    e.load(y0, e.S(6));
    e.xor_(y0, y0, e.K(19));
    e.store(e.S(12), y0);
    emit_dd_add2_dd(c, 7, 8, 3, 4, 11, 12);
    emit_dd_add2_dd(c, 9, 10, 3, 4, 5, 6);
    emit_dd_div<H>(c, 3, 4, 7, 8, 9, 10, 16);
    e.load(y0, e.S(3));
    e.add(y0, y0, e.S(4));
    return emit_hyp_tail(c, 24, 16, 1);
}

}  // namespace vexang
