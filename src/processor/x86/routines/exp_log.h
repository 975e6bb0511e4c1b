// Pieces of the exp, log and pow bodies that other routine families reuse.
#pragma once

#include "processor/x86/routines/routine_emit.h"

namespace vexang {

// r = r * 2^u for the integral double u in two halves, so that no intermediate power of two leaves
// the exponent range: h = rint(u / 2), then (r * 2^h) * 2^(u - h). k_round, k_half and k_bias are
// the group's rows of 1.5 * 2^52, 0.5 and the integer 1023. Overwrites t0 and t1; u is kept.
void emit_scale2(rt::Emitter& e, rt::Ymm r, rt::Ymm u, rt::Ymm t0, rt::Ymm t1, u32 k_round, u32 k_half, u32 k_bias);
// The two factors alone: h = 2^rint(u / 2) and l = 2^(u - rint(u / 2)), to scale several words.
void emit_scale2_factors(rt::Emitter& e, rt::Ymm u, rt::Ymm h, rt::Ymm l, u32 k_round, u32 k_half, u32 k_bias);

}  // namespace vexang

namespace vexang {

// dq = rint((S[arg_hi] + S[arg_lo]) / ln 2) into S[dq] and the reduced double-double
// (S[s_hi], S[s_lo]) = (S[arg_hi], S[arg_lo]) - dq ln 2 in two parts (S[tmp] a working row).
void emit_expk_reduce(const MathRoutineEmitContext& c, u32 arg_hi, u32 arg_lo, u32 dq, u32 tmp, u32 s_hi, u32 s_lo,
                      u32 k_round, u32 k_inv_ln2, u32 k_ln2_hi, u32 k_ln2_lo);

// The expk sequence (e^ of the double-double (S[arg_hi], S[arg_lo]) as one double) over the rows
// and constants of one group; the result, +0 where arg_hi is below the underflow threshold, is
// left in ymm0.
struct ExpkRows {
    u32 arg_hi, arg_lo, dq, tmp, s_hi, s_lo, s4, s8, p, t_hi, t_lo, u_hi, u_lo;
    u32 k_round, k_inv_ln2, k_ln2_hi, k_ln2_lo, k_poly, k_one, k_half, k_bias, k_under, k_sign;
};
void emit_expk_rows(const MathRoutineEmitContext& c, const ExpkRows& rows);

// Pow group: S[a] = S[c] * 2, S[b] = S[d] * 2 (vexa_dd_scale by K[38]).
void emit_dd_scale_dc(const MathRoutineEmitContext& c, u32 a, u32 b, u32 cc, u32 d);
// Pow group: into ymm r the mask of the lanes where y (S[1]) is an odd integer. Overwrites
// S[13]-S[15] and ymm0-ymm5 but r's result.
void emit_pow_odd_mask(const MathRoutineEmitContext& c, u32 r);

}  // namespace vexang
