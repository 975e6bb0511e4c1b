// The pow routine body: log|x| as a double-double, its product with y, the double-double
// exponential expk and the sign and special-case ladder, step for step as vexa_pow_impl, so that
// every lane gives the interpreter's bits. All constants are the pow group's.
#include "processor/x86/math_routine_body.h"
#include "processor/x86/routines/dd_blocks.h"
#include "processor/x86/routines/exp_log.h"
#include "processor/x86/routines/trig_reduction.h"

namespace vexang {

using namespace rt;

namespace {

constexpr RoutineGroup P = RoutineGroup::Pow;

// Sets d = a * K[m] + K[c]. The constant is loaded into d first, so d and a must be different
// registers.
void fma_kk(Emitter& e, Ymm d, Ymm a, u32 m, u32 c) {
    e.load(d, e.K(c));
    e.fma(d, a, e.K(m));
}

// L = log|x| into (S[10], S[11]).
void pow_log(const MathRoutineEmitContext& c) {
    Emitter e(c);
    e.load(y0, e.S(0));
    e.and_(y0, y0, e.K(42));  // ax
    e.store(e.S(13), y0);
    // Lanes with |x| below K[0] are scaled by K[1] before the exponent is read. The integer K[5]
    // is taken off e again below, so K[1] has to equal 2^K[5].
    e.cmp(y5, y0, e.K(0), kLtOq);
    e.mul(y1, y0, e.K(1));
    e.sel(y1, y5, y1, y0);  // d
    e.store(e.S(14), y1);
    e.mul(y2, y1, e.K(2));
    e.shr(y2, y2, 52);
    e.iand(y2, y2, e.K(3));
    e.isub(y2, y2, e.K(4));  // e
    e.shl(y3, y2, 52);
    // Subtracting e from the exponent field gives m = d * 2^-e with the mantissa bits untouched.
    e.isub(y3, y1, y3);  // m
    e.store(e.S(15), y3);
    e.cmp(y5, y0, e.K(0), kLtOq);
    e.isub(y4, y2, e.K(5));
    e.sel(y2, y5, y4, y2);
    // AVX2 has no packed conversion from 64-bit integers to double, so the integer add places e in
    // the low mantissa bits of a double and the subtraction removes the offset.
    e.iadd(y2, y2, e.K(6));
    e.sub(y2, y2, e.K(7));
    e.store(e.S(12), y2);  // ef
    // With x = (m - 1) / (m + 1), the rest sums ef ln 2 + 2x + x^3 (K[19], K[20]) + x^5 t. Only
    // the tail t is evaluated in plain double.
    emit_dd_add2_cs(c, 16, 17, 36, 15);
    emit_dd_add2_cs(c, 18, 19, 37, 15);
    emit_dd_div<P>(c, 5, 6, 16, 17, 18, 19, 37);
    emit_dd_squ<P>(c, 7, 8, 5, 6);
    // t over x2 = S[7]
    e.load(y0, e.S(7));
    e.mul(y1, y0, y0);  // x4
    e.mul(y2, y1, y1);  // x8
    e.store(e.S(20), y2);
    e.mul(y3, y2, y2);  // x16
    e.store(e.S(21), y3);
    fma_kk(e, y4, y0, 11, 12);
    fma_kk(e, y5, y0, 13, 14);
    e.fma(y5, y1, y4);  // x4 (x2 K11 + K12) + (x2 K13 + K14)
    fma_kk(e, y4, y0, 15, 16);
    fma_kk(e, y3, y0, 17, 18);
    e.fma(y3, y1, y4);  // x4 (x2 K15 + K16) + (x2 K17 + K18)
    e.fma(y3, y2, y5);  // x8 * ... + ...
    e.load(y1, e.S(21));
    e.fma(y3, y1, e.K(10));
    e.store(e.S(9), y3);
    emit_dd_mul_ks<P>(c, 10, 11, 8, 9, 12);
    emit_dd_scale_dc(c, 13, 14, 5, 6);
    emit_dd_add_dd(c, 10, 11, 10, 11, 13, 14);
    emit_dd_mul_dd<P>(c, 15, 16, 7, 8, 5, 6);
    emit_dd_mul_dk<P>(c, 13, 14, 15, 16, 19, 20);
    emit_dd_add_dd(c, 10, 11, 10, 11, 13, 14);
    emit_dd_mul_dd<P>(c, 17, 18, 7, 8, 15, 16);
    emit_dd_mul_ds<P>(c, 13, 14, 17, 18, 9);
    emit_dd_add_dd(c, 10, 11, 10, 11, 13, 14);
}

// r = e^(S[3], S[4]) into S[2], with the underflow and overflow selections.
void pow_expk(const MathRoutineEmitContext& c) {
    Emitter e(c);
    // S[13] serves as both tmp and s4, which works because the reduction is finished with tmp
    // before s4 is stored. S[10] and S[11] are overwritten too, so L must already have been
    // multiplied by y.
    emit_expk_rows(c, ExpkRows{3, 4, 22, 13, 10, 11, 13, 14, 9, 15, 16, 17, 18, 21, 22, 23, 24, 25, 37, 39, 4, 35, 41});
    e.load(y4, e.S(3));
    // The comparison is ordered, so a NaN exponent is not turned into inf here.
    e.cmp(y5, y4, e.K(47), kGtOq);
    e.sel(y0, y5, e.K(43), y0);
    e.store(e.S(2), y0);
}

}  // namespace

void emit_expk_reduce(const MathRoutineEmitContext& c, u32 arg_hi, u32 arg_lo, u32 dq, u32 tmp, u32 s_hi, u32 s_lo,
                      u32 k_round, u32 k_inv_ln2, u32 k_ln2_hi, u32 k_ln2_lo) {
    Emitter e(c);
    e.load(y0, e.S(arg_hi));
    e.add(y0, y0, e.S(arg_lo));
    // Adding 1.5 * 2^52 pushes the fraction bits out, and subtracting it again leaves the rounded
    // integer. For an argument of 1, 1 / ln 2 = 1.44 gives dq = 1 and s = 0.307.
    e.load(y1, e.K(k_round));
    e.fma(y1, y0, e.K(k_inv_ln2));
    e.sub(y1, y1, e.K(k_round));
    e.store(e.S(dq), y1);
    e.mul(y2, y1, e.K(k_ln2_hi));
    e.store(e.S(tmp), y2);
    // The products are added, so the two ln 2 rows must hold negated parts.
    emit_dd_add2_ds(c, s_hi, s_lo, arg_hi, arg_lo, tmp);
    e.load(y1, e.S(dq));
    e.mul(y2, y1, e.K(k_ln2_lo));
    e.store(e.S(tmp), y2);
    emit_dd_add2_ds(c, s_hi, s_lo, s_hi, s_lo, tmp);
}

void emit_expk_rows(const MathRoutineEmitContext& c, const ExpkRows& m) {
    Emitter e(c);
    emit_expk_reduce(c, m.arg_hi, m.arg_lo, m.dq, m.tmp, m.s_hi, m.s_lo, m.k_round, m.k_inv_ln2, m.k_ln2_hi, m.k_ln2_lo);
    emit_dd_add_ss(c, m.s_hi, m.s_lo, m.s_hi, m.s_lo);
    const u32 k = m.k_poly;
    e.load(y2, e.S(m.s_hi));  // s
    e.mul(y3, y2, y2);
    e.mul(y4, y3, y3);
    e.store(e.S(m.s4), y4);
    e.mul(y5, y4, y4);
    e.store(e.S(m.s8), y5);
    // Estrin evaluation of a degree 9 polynomial: K[k] is the coefficient of s^9 and K[k + 9] the
    // constant term.
    fma_kk(e, y0, y2, k + 2, k + 3);
    fma_kk(e, y1, y2, k + 4, k + 5);
    e.fma(y1, y3, y0);
    fma_kk(e, y0, y2, k + 6, k + 7);
    fma_kk(e, y5, y2, k + 8, k + 9);
    e.fma(y5, y3, y0);
    e.fma(y5, y4, y1);
    fma_kk(e, y0, y2, k, k + 1);
    e.load(y1, e.S(m.s8));
    e.fma(y5, y1, y0);
    e.store(e.S(m.p), y5);
    // e^s is formed as 1 + s + s^2 p, with everything but p in double-double.
    emit_dd_add_cd(c, m.t_hi, m.t_lo, m.k_one, m.s_hi, m.s_lo);
    dd_detail::squ(c, m.k_sign, m.u_hi, m.u_lo, m.s_hi, m.s_lo);
    dd_detail::mul_ds(c, m.k_sign, m.u_hi, m.u_lo, e.S(m.u_hi), e.S(m.u_lo), e.S(m.p));
    emit_dd_add_dd(c, m.t_hi, m.t_lo, m.t_hi, m.t_lo, m.u_hi, m.u_lo);
    e.load(y0, e.S(m.t_hi));
    e.add(y0, y0, e.S(m.t_lo));
    e.load(y1, e.S(m.dq));
    // At dq = 1024 a single factor 2^1024 would overflow, while two factors of 2^512 stay finite.
    emit_scale2(e, y0, y1, y2, y3, m.k_round, m.k_half, m.k_bias);
    e.load(y4, e.S(m.arg_hi));
    e.cmp(y5, y4, e.K(m.k_under), kLtOq);
    e.zero(y2);
    e.sel(y0, y5, y2, y0);
}

void emit_dd_scale_dc(const MathRoutineEmitContext& c, u32 a, u32 b, u32 cc, u32 d) {
    Emitter e(c);
    // Both words are read before either is stored, so the destination rows may overlap the source
    // rows.
    e.load(y0, e.S(cc));
    e.mul(y0, y0, e.K(38));
    e.load(y1, e.S(d));
    e.mul(y1, y1, e.K(38));
    e.store(e.S(a), y0);
    e.store(e.S(b), y1);
}

void emit_pow_odd_mask(const MathRoutineEmitContext& c, u32 r) {
    Emitter e(c);
    // y is odd when rint(y) = y but rint(y / 2) differs from y / 2. For 3, 1.5 is not integral, so
    // the mask is set; 4 fails the second test and 2.5 the first.
    emit_rint2<P>(c, 13, 1);
    e.load(y0, e.S(1));
    e.mul(y0, y0, e.K(39));
    e.store(e.S(14), y0);
    emit_rint2<P>(c, 15, 14);
    const Ymm m{r}, t{r == 0 ? 1u : 0u};
    e.load(t, e.S(15));
    e.cmp(t, t, e.S(14), kNeqOq);
    e.load(m, e.S(13));
    e.cmp(m, m, e.S(1), kEqOq);
    e.and_(m, t, m);
}

u32 emit_pow_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    e.store(e.S(0), y0);
    e.store(e.S(1), y1);
    pow_log(c);
    emit_dd_mul_ds<P>(c, 3, 4, 10, 11, 1);  // D = L * y
    pow_expk(c);
    // The sign of an odd integer power of a negative x; NaN for a non-integer power of one.
    emit_pow_odd_mask(c, 2);
    // The factor is -1 for odd y and 1 otherwise, then NaN for non-integer y, and 1 again wherever
    // x > 0. So (-2)^3 gives -8 and (-2)^0.5 gives NaN.
    e.load(y3, e.K(37));
    e.sel(y3, y2, e.K(36), y3);
    e.store(e.S(16), y3);
    emit_rint2<P>(c, 13, 1);
    e.load(y3, e.S(16));
    e.load(y0, e.S(13));
    e.cmp(y0, y0, e.S(1), kEqOq);
    e.load(y1, e.K(44));
    e.sel(y3, y0, y3, y1);
    e.load(y4, e.S(0));  // x
    e.cmp(y0, y4, e.K(40), kGtOq);
    e.sel(y3, y0, e.K(37), y3);
    e.load(y1, e.S(2));
    e.mul(y1, y1, y3);
    // y = +-inf: |x| - 1 with the sign of y decides 1, +inf or +0.
    e.and_(y0, y4, e.K(42));
    e.sub(y0, y0, e.K(37));
    e.load(y5, e.S(1));
    e.and_(y2, y5, e.K(41));
    // For x = 0.5 and y = -inf, -0.5 becomes +0.5 and selects +inf; y = +inf keeps -0.5 and
    // selects +0.
    e.xor_(y0, y0, y2);  // efx
    e.cmp(y2, y0, e.K(40), kEqOq);
    e.load(y3, e.K(43));
    e.sel(y3, y2, e.K(37), y3);
    e.cmp(y2, y0, e.K(40), kLtOq);
    e.zero(y0);
    e.sel(y3, y2, y0, y3);
    e.and_(y2, y5, e.K(42));
    e.cmp(y2, y2, e.K(43), kEqOq);
    e.sel(y1, y2, y3, y1);
    e.store(e.S(2), y1);
    // x = +-inf or +-0
    e.and_(y2, y5, e.K(41));
    // An integer comparison is needed because the sign mask read as a double is -0, which would
    // also equal +0.
    e.ieq(y2, y2, e.K(41));
    e.cmp(y3, y4, e.K(40), kEqOq);
    // The magnitude is 0 when exactly one of "y negative" and "x zero" holds, else inf: 0^-2 gives
    // inf and inf^-2 gives 0.
    e.xor_(y2, y2, y3);
    e.zero(y0);
    e.load(y3, e.K(43));
    e.sel(y3, y2, y0, y3);  // w
    e.store(e.S(16), y3);
    // The mask is rebuilt because ymm2 has been reused. Only an odd y passes on the sign of x, so
    // (-0)^-3 is -inf.
    emit_pow_odd_mask(c, 2);
    e.load(y4, e.S(0));
    e.load(y3, e.K(37));
    e.sel(y3, y2, y4, y3);  // g
    e.and_(y3, y3, e.K(41));
    e.load(y0, e.S(16));
    e.xor_(y0, y0, y3);
    e.and_(y1, y4, e.K(42));
    e.cmp(y1, y1, e.K(43), kEqOq);
    e.cmp(y2, y4, e.K(40), kEqOq);
    e.or_(y1, y1, y2);
    e.load(y2, e.S(2));
    e.sel(y2, y1, y0, y2);
    // NaN operand: all ones; y = +-0 or x = 1: 1.
    e.load(y5, e.S(1));
    e.cmp(y0, y4, y4, kUnordQ);
    e.cmp(y1, y5, y5, kUnordQ);
    e.or_(y0, y0, y1);
    e.sel(y2, y0, e.K(45), y2);
    // This selection must follow the NaN one, so that NaN^0 and 1^NaN both give 1.
    e.cmp(y0, y5, e.K(40), kEqOq);
    e.cmp(y1, y4, e.K(37), kEqOq);
    e.or_(y0, y0, y1);
    e.sel(y0, y0, e.K(37), y2);
    e.store(e.S(2), y0);
    return 0;
}

}  // namespace vexang
