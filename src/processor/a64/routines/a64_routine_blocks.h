// Double-double building blocks and shared pieces of the AArch64 math routine bodies. A
// double-double is the unevaluated sum of a high and a low double held in two stack slots; each
// block reproduces one vexa_dd_* helper of the lane-math prelude step for step (the same rounded
// operations, the same fused products, the same order of additions), so a routine built from them
// agrees bit for bit with the interpreter.
//
// Every block loads its operands from slots S[i] and constants K[k] of the routine's group,
// computes in v0-v5 (v6 holds a slot or constant operand) and stores the high word, then the low
// word, as (S[a], S[b]). It loads every input before it stores (except where a block says
// otherwise), so an output slot may also be an input slot. A fused product with a negated operand
// negates it with FNEG. The group template argument of the family blocks names the constant group
// they serve.
#pragma once

#include "processor/a64/routines/a64_routine_emit.h"
#include "processor/x86/routines/routine_emit.h"  // RoutineGroup, sign_mask_index

namespace vexang::a64rt {

// ---- blocks without a sign-mask constant -------------------------------------------------------

void emit_dd_add2_dd(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e, u32 f);
void emit_dd_add2_ds(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e);
void emit_dd_add2_dc(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e);
void emit_dd_add2_cs(const RoutineWriter& c, u32 a, u32 b, u32 k, u32 r);
void emit_dd_add_dd(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e, u32 f);
void emit_dd_add_cd(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e);
void emit_dd_add_ss(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d);
void emit_dd_add_ds(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e);
void emit_dd_sub_dd(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e, u32 f);
// Full two-sum of S[cc] and S[d]; the fast two-sum with the constant K[k] first.
void emit_dd_add2_ss(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d);
void emit_dd_add_cs(const RoutineWriter& c, u32 a, u32 b, u32 k, u32 d);
// (S[a], S[b]) = mask register m ? (S[cc], S[d]) : (S[e], S[f]), per lane. The high word is stored
// before the low slots are read, so S[a] must not be S[d] or S[f]. Writes v0, v1.
void emit_dd_blend(const RoutineWriter& c, u32 a, u32 b, u32 m, u32 cc, u32 d, u32 e, u32 f);
// v0 = fma(x.hi, y.hi, fma(x.lo, y.hi, x.hi * y.lo)) of x = (S[a], S[b]), y = (S[cc], S[d]);
// nothing stored. Writes v0, v1, v3, v4.
void emit_dd_mul_dd_c(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d);

// ---- blocks with the group's sign-mask index ---------------------------------------------------

namespace dd_detail {
void mul_ds(const RoutineWriter& c, u32 a, u32 b, Mem xh, Mem xl, Mem y);
void mul_dd(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, Mem yh, Mem yl);
void squ(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d);
void rec(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 one);
void div(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e, u32 f, u32 one);
void rec_s(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 one);
void mul_ss(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d);
}  // namespace dd_detail

template <RoutineGroup G>
void emit_dd_mul_ss(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d) {
    dd_detail::mul_ss(c, a, b, cc, d);
}
template <RoutineGroup G>
void emit_dd_mul_ds(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e) {
    dd_detail::mul_ds(c, a, b, Emitter::S(cc), Emitter::S(d), Emitter::S(e));
}
template <RoutineGroup G>
void emit_dd_mul_dc(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e) {
    dd_detail::mul_ds(c, a, b, Emitter::S(cc), Emitter::S(d), Emitter::K(e));
}
template <RoutineGroup G>
void emit_dd_mul_dd(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e, u32 f) {
    dd_detail::mul_dd(c, a, b, cc, d, Emitter::S(e), Emitter::S(f));
}
template <RoutineGroup G>
void emit_dd_mul_dk(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 kh, u32 kl) {
    dd_detail::mul_dd(c, a, b, cc, d, Emitter::K(kh), Emitter::K(kl));
}
template <RoutineGroup G>
void emit_dd_mul_ks(const RoutineWriter& c, u32 a, u32 b, u32 kh, u32 kl, u32 e) {
    dd_detail::mul_ds(c, a, b, Emitter::K(kh), Emitter::K(kl), Emitter::S(e));
}
template <RoutineGroup G>
void emit_dd_squ(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d) {
    dd_detail::squ(c, a, b, cc, d);
}
template <RoutineGroup G>
void emit_dd_rec(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e) {
    dd_detail::rec(c, a, b, cc, d, e);
}
template <RoutineGroup G>
void emit_dd_div(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d, u32 e, u32 f, u32 g) {
    dd_detail::div(c, a, b, cc, d, e, f, g);
}
template <RoutineGroup G>
void emit_dd_rec_s(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d) {
    dd_detail::rec_s(c, a, b, cc, d);
}

// Inverse hyperbolic group: vexa_dd_sqrt of (S[c], S[d]) into (S[a], S[b]) (1.0 at K[1], 0.5 at
// K[4]). Overwrites slots 16-20, so c and d lie outside them.
void emit_dd_sqrt(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d);

// Inverse trigonometric group: vexa_dd_sqrt_s of S[r] with 1.0 at K[k1] and 0.5 at K[kh], result
// in (S[15], S[16]). Overwrites slots 5-8, 15 and 16, so r lies outside them.
void emit_dd_sqrt_s(const RoutineWriter& c, u32 r, u32 k1, u32 kh);

// Pow group: S[a] = round to nearest even of S[b] (sign mask K41, magnitude mask K42, 2^52 K46).
void emit_rint2_pow(const RoutineWriter& c, u32 a, u32 b);

// ---- pieces shared by the exp, log, pow and hyperbolic families -------------------------------

// r = r * 2^u for the integral double u in two halves (h = rint(u / 2), then (r 2^h) 2^(u - h)).
// k_round, k_half and k_bias are the group's 1.5 * 2^52, 0.5 and integer 1023. Overwrites t0, t1.
void emit_scale2(Emitter& e, Vr r, Vr u, Vr t0, Vr t1, u32 k_round, u32 k_half, u32 k_bias);
void emit_scale2_factors(Emitter& e, Vr u, Vr h, Vr l, u32 k_round, u32 k_half, u32 k_bias);

// dq = rint((S[arg_hi] + S[arg_lo]) / ln 2) into S[dq] and the reduced double-double
// (S[s_hi], S[s_lo]) = (S[arg_hi], S[arg_lo]) - dq ln 2 in two parts (S[tmp] a working slot).
void emit_expk_reduce(const RoutineWriter& c, u32 arg_hi, u32 arg_lo, u32 dq, u32 tmp, u32 s_hi, u32 s_lo,
                      u32 k_round, u32 k_inv_ln2, u32 k_ln2_hi, u32 k_ln2_lo);

// The bodies, each returning its result register.
u32 emit_exp_body(const RoutineWriter& c);
u32 emit_log_body(const RoutineWriter& c);
u32 emit_pow_body(const RoutineWriter& c);
u32 emit_sinh_body(const RoutineWriter& c);
u32 emit_cosh_body(const RoutineWriter& c);
u32 emit_tanh_body(const RoutineWriter& c);
u32 emit_asinh_body(const RoutineWriter& c);
u32 emit_acosh_body(const RoutineWriter& c);
u32 emit_atanh_body(const RoutineWriter& c);
u32 emit_sin_body(const RoutineWriter& c);
u32 emit_cos_body(const RoutineWriter& c);
u32 emit_tan_body(const RoutineWriter& c);
u32 emit_asin_body(const RoutineWriter& c);
u32 emit_acos_body(const RoutineWriter& c);
u32 emit_atan_body(const RoutineWriter& c);
u32 emit_atan2_body(const RoutineWriter& c);  // y in v0, x in v1
u32 emit_cbrt_body(const RoutineWriter& c);
u32 emit_erf_body(const RoutineWriter& c);
u32 emit_erfc_body(const RoutineWriter& c);

// The pieces of the exp, pow and hyperbolic bodies that erf and erfc reuse.
struct ExpkRows {
    u32 arg_hi, arg_lo, dq, tmp, s_hi, s_lo, s4, s8, p, t_hi, t_lo, u_hi, u_lo;
    u32 k_round, k_inv_ln2, k_ln2_hi, k_ln2_lo, k_poly, k_one, k_half, k_bias, k_under;
};
// The expk sequence: e^ of (S[arg_hi], S[arg_lo]) as one double in v0 (+0 below K[k_under]).
void emit_expk_rows(const RoutineWriter& c, const ExpkRows& rows);
// Erf group: (S[a], S[b]) = the expk2 sequence of (S[cc], S[d]); working slots S[15]-S[23].
void emit_expk2(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d);

}  // namespace vexang::a64rt
