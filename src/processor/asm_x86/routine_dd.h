// Building blocks of the routine step lists: double-double arithmetic on pairs of scratch rows
// (high word, low word), the exact two-factor scale by a power of two and the fused product with
// two constant rows. Each block computes in ymm0-ymm5 and stores its high word, then its low word,
// as (S[a], S[b]); it loads every input before it stores, so an output pair may be an input pair.
// Blocks that negate a fused operand do it by XOR with the group's sign-mask row (sign).
#pragma once

#include "processor/asm_x86/routine_program.h"

namespace vexang::processor::rp {

// The sign-mask row (bits 0x8000000000000000) of each group: the double-double blocks that negate a
// fused operand take it as their first argument, one clone per group.
enum SignRow : u32 {
    kSignRowErf = 4, kSignRowInverseHyperbolic = 5, kSignRowInverseTrig = 6, kSignRowTrig = 7, kSignRowAtan2Cbrt = 8,
    kSignRowLog = 11, kSignRowHyperbolic = 19, kSignRowPow = 41,
};

// d = a * K[m] + K[c], one rounding.
void fma_kk(Program& p, u8 d, u8 a, u32 m, u32 c);
// The factors 2^h and 2^(q - h) of q (exactly integral, in register u), h = rint(q / 2), into h
// and l, with M at K[k_round], 0.5 at K[k_half] and the integer 1023 at K[k_bias].
void scale2_factors(Program& p, u8 u, u8 h, u8 l, u32 k_round, u32 k_half, u32 k_bias);
// r = (r * 2^h) * 2^(q - h); t0, t1 temporaries.
void scale2(Program& p, u8 r, u8 u, u8 t0, u8 t1, u32 k_round, u32 k_half, u32 k_bias);

// s = (S[ah], S[al]) - q ln 2 in (S[sh], S[sl]), q = rint((S[ah] + S[al]) / ln 2) kept in S[dq]
// (M at K[k_round], 1/ln 2 at K[k_inv], -ln 2 in two parts at K[k_hi], K[k_lo]); S[tmp] scratch.
void expk_reduce(Program& p, u32 ah, u32 al, u32 dq, u32 tmp, u32 sh, u32 sl, u32 k_round, u32 k_inv, u32 k_hi,
                 u32 k_lo);
// expk: e^ of the dd (S[arg_hi], S[arg_lo]) as one double left in ymm0, +0 where arg_hi is below
// K[k_under]; the rows and constants of one group.
struct ExpkRows {
    u32 arg_hi, arg_lo, dq, tmp, s_hi, s_lo, s4, s8, p, t_hi, t_lo, u_hi, u_lo;
    u32 k_round, k_inv_ln2, k_ln2_hi, k_ln2_lo, k_poly, k_one, k_half, k_bias, k_under, k_sign;
};
void emit_expk_rows(Program& p, const ExpkRows& m);
// expk2: e^ of the dd (S[arg_hi], S[arg_lo]) as a dd in (S[res_hi], S[res_lo]), +0 below K[k_under].
struct Expk2Rows {
    u32 arg_hi, arg_lo, res_hi, res_lo;
    u32 dq, tmp, s_hi, s_lo, s2_hi, s2_lo, s4_hi, s4_lo, p;
    u32 k_round, k_inv_ln2, k_ln2_hi, k_ln2_lo, k_poly, k_sixth, k_half, k_one, k_bias, k_under, k_sign;
};
void emit_expk2_rows(Program& p, const Expk2Rows& m);

// S[a] = round to nearest even of S[b] over the whole double range (|x| > 2^52 and NaN pass
// through), with the sign mask, magnitude mask and 2^52 at K[k_sign], K[k_abs], K[k_two52].
void emit_rint2(Program& p, u32 a, u32 b, u32 k_sign, u32 k_abs, u32 k_two52);
// The same on ymm0 in place.
void emit_rint2_reg(Program& p, u32 k_sign, u32 k_abs, u32 k_two52);
// S[a] = the 64-bit integer of the exactly integral S[b] (1.5 * 2^52 at K[k_round]).
void emit_int_view(Program& p, u32 a, u32 b, u32 k_round);

// Full two-sums (any magnitudes): S[r] + K[k] with the constant first; (S[c], S[d]) + S[e];
// (S[c], S[d]) + (S[e], S[f]).
void emit_dd_add2_cs(Program& p, u32 a, u32 b, u32 k, u32 r);
void emit_dd_add2_ds(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e);
void emit_dd_add2_dd(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f);
// Fast sum K[k] + S[d] (the constant not smaller).
void emit_dd_add_cs(Program& p, u32 a, u32 b, u32 k, u32 d);
// Two-sums S[c] + S[d] and (S[c], S[d]) + K[e] (then + S[d]).
void emit_dd_add2_ss(Program& p, u32 a, u32 b, u32 c, u32 d);
void emit_dd_add2_dc(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e);
// Fast sums (first operand not smaller): (S[c], S[d]) + (S[e], S[f]); (S[c], S[d]) + S[e];
// K[c] + (S[d], S[e]); and the fast difference (S[c], S[d]) - (S[e], S[f]).
void emit_dd_add_dd(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f);
void emit_dd_add_ds(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e);
void emit_dd_add_cd(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e);
void emit_dd_sub_dd(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f);
// Fast sum of S[c] and S[d] (with c, d the words of one dd: its normalisation).
void emit_dd_add_ss(Program& p, u32 a, u32 b, u32 c, u32 d);
// (S[a], S[b]) = sign bit of ymm m ? (S[c], S[d]) : (S[e], S[f]); S[a] is stored before the low rows
// are read, so it must not be S[d] or S[f]. Writes ymm0, ymm1.
void emit_dd_blend(Program& p, u32 a, u32 b, u8 m, u32 c, u32 d, u32 e, u32 f);
// Products: (xh, xl) * y; (S[c], S[d]) * (yh, yl); the square of (S[c], S[d]).
void emit_dd_mul_ds(Program& p, u32 sign, u32 a, u32 b, Operand xh, Operand xl, Operand y);
void emit_dd_mul_dd(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d, Operand yh, Operand yl);
void emit_dd_squ(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d);
// (S[c], S[d]) * (K[e], K[f]), the order of emit_dd_mul_dd.
void emit_dd_mul_dc(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f);
// (S[a], S[b]) * (S[c], S[d]) collapsed to one double in ymm0: fma(a, c, fma(b, c, a * d)); nothing
// is stored.
void emit_dd_mul_dd_c(Program& p, u32 a, u32 b, u32 c, u32 d);
// The exact product of S[c] and S[d].
void emit_dd_mul_ss(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d);
// 1 / S[c] as a double-double: (t, t * fma(-x, t, 1)).
void emit_dd_rec_s(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 one);
// 1 / (S[c], S[d]) and (S[c], S[d]) / (S[e], S[f]), with 1.0 at K[one]; one divide each.
void emit_dd_rec(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d, u32 one);
void emit_dd_div(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 one);

// The dd square root of (S[c], S[d]) into (S[a], S[b]): t = sqrt(c + d); ((t t + (c, d)) * 1/t) * 0.5,
// with 1.0 at K[1] and 0.5 at K[4] (the inverse hyperbolic rows). Rows 16-20 are its scratch, so c
// and d lie outside them.
void emit_dd_sqrt(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d);

// S[a] = fma(S[c], S[b], S[d]) for per-lane coefficients in scratch rows.
void emit_fma_rows(Program& p, u32 a, u32 b, u32 c, u32 d);

// The group cores built on these blocks live with their routines: emit_expk2_core, emit_hyp_head and
// emit_hyp_tail (hyperbolic), emit_asin_acos_head, emit_atan2k_unit_core, emit_atan2k_core and
// emit_dd_sqrt_s (inverse trig and atan2), emit_logk2_core (inverse hyperbolic), emit_rempi,
// emit_rempisub and emit_sincos_tail (trig), the erf coefficient selects, emit_erf_expk and
// emit_erfc_expk2 (erf), emit_pow_yclass (pow), emit_div_pow2_pair (divide).

}  // namespace vexang::processor::rp
