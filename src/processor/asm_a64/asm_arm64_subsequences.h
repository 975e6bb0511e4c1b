// The sub-sequences of the AArch64 routine bodies: each appends one fixed block (a double-double
// step, a rounding step, a coefficient select, pow's y classification, a shared core) to the
// routine being printed, on scratch slots S[i] ([sp, #16(i+1)]), constant rows C[k] of the
// context's group and vector registers v0-v6. Each is the AArch64 rendering of the x86 block of the
// same name (processor/asm_x86/routine_dd.h, routine_cores.h), printed once for every group: the
// error terms of products start from `fneg`, not from a group's sign-mask row. A dd value is two
// slots (hi, lo); results are stored hi first; every input is loaded before the first store, so
// an output pair may be an input pair. A block inside a block prints through its own emitter, and
// the routine bodies print every block of their step lists through these emitters.
#pragma once

#include "processor/asm_a64/asm_arm64_processor.h"

namespace vexang {

namespace processor::rp {
struct BlockMark;
}

using A64Ctx = Arm64RoutineEmitContext;

// Two-sums (any magnitudes): (a) + (b) into (oh, ol).
void emit_dd_add2_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl);
void emit_dd_add2_ds(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b);
void emit_dd_add2_cs(A64Ctx& c, u32 oh, u32 ol, u32 row, u32 s);  // S[s] + C[row]
void emit_dd_add2_ss(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 b);
void emit_dd_add2_dc(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 row);  // (a) + C[row]
// Fast sums (first operand not smaller) and the fast difference.
void emit_dd_add_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl);
void emit_dd_add_cd(A64Ctx& c, u32 oh, u32 ol, u32 row, u32 bh, u32 bl);
void emit_dd_add_ds(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b);
void emit_dd_add_ss(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 b);
void emit_dd_sub_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl);
// Products, square, reciprocals and quotient (one fdiv each for the last three).
void emit_dd_mul_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl);
void emit_dd_mul_ds(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b);
void emit_dd_mul_ss(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 b);
void emit_dd_mul_const(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 row);      // (a) * C[row]
void emit_ddconst_mul_s(A64Ctx& c, u32 oh, u32 ol, u32 row_h, u32 row_l, u32 b);  // (C[h], C[l]) * S[b]
void emit_dd_squ(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al);
void emit_dd_rec(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 one);
void emit_dd_rec_s(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 one);
void emit_dd_div(A64Ctx& c, u32 oh, u32 ol, u32 nh, u32 nl, u32 dh, u32 dl, u32 one);
// The dd square root of (a) with the inverse hyperbolic rows (1.0 at 1, 0.5 at 4); slots 16 to 20
// are its work space, so (a) lies outside them.
void emit_dd_sqrt(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al);
// (oh, ol) = v<m> ? (th, tl) : (fh, fl); oh must not be tl or fl.
void emit_dd_blend(A64Ctx& c, u32 oh, u32 ol, u32 m, u32 th, u32 tl, u32 fh, u32 fl);

// S[out] = S[in] rounded to nearest even over the whole double range (|x| > 2^52, infinities and
// NaN unchanged, the sign kept: -0.5 gives -0), with the pow group's rows (sign 41, magnitude 42,
// 2^52 46) in the pow group and the trigonometric group's (7, 8, 11) elsewhere.
void emit_rint2(A64Ctx& c, u32 out, u32 in);
// The same on v0 in place (v1-v4 overwritten).
void emit_rint2_reg(A64Ctx& c);
// S[out] = S[in] + 1.5 * 2^52 as a 64-bit integer less the same pattern: the integer view of an
// integral double below 2^51 in magnitude (trigonometric group, row 12).
void emit_int_view(A64Ctx& c, u32 out, u32 in);
// S[out] = S[a] * S[b] + S[c], one rounding.
void emit_fma_rows(A64Ctx& c, u32 out, u32 a, u32 b, u32 cc);
// Erf group, per lane by x = S[x]: S[out] = x > 2.5 ? C[65 + i] : C[44 + i]; the dd pair j
// (C[88 + 4j], C[89 + 4j]) or (C[86 + 4j], C[87 + 4j]); erfc's S[out] = x < 1 ? C[r] : < 2.2 ?
// C[r + 1] : < 4.2 ? C[r + 2] : C[r + 3].
void emit_erf_coef_select(A64Ctx& c, u32 out, u32 i, u32 x);
void emit_erf_ddcoef_select(A64Ctx& c, u32 oh, u32 ol, u32 j, u32 x);
void emit_erfc_coef_select(A64Ctx& c, u32 out, u32 first_row, u32 x);
// pow's y classification, y in S[1] (pow group): the y-odd mask into v<m>, clear for NaN and
// infinite y; overwrites v0-v5 but v<m>, and S[13] to S[15].
void emit_pow_yclass(A64Ctx& c, u32 m);

// The shared cores, on the fixed slots of their routines:
// hyperbolic: x in v0 to S[0] = x, S[1] = |x|, S[2] = 0 and E = e^|x| in (S[3], S[4]) (the expk2
// core of (S[1], S[2])); the tail on the result r in v0: |x| > C[limit] or NaN r gives C[value],
// then the sign of x when asked, NaN x all ones; the result in v0.
void emit_hyp_head(A64Ctx& c);
void emit_expk2_core(A64Ctx& c);
void emit_hyp_tail(A64Ctx& c, u32 limit_row, u32 value_row, bool with_sign);
// Inverse hyperbolic: log of the dd (S[2], S[3]) into (S[11], S[12]).
void emit_logk2_core(A64Ctx& c);
// Inverse trigonometric: asin/acos from d in v0 (argument in (S[2], S[3]), series in S[4]);
// atan of |d| = S[1] into (S[24], S[25]). atan2/cbrt: x in S[1], |y| in S[2] to (S[12], S[13]).
void emit_asin_acos_head(A64Ctx& c);
void emit_atan2k_unit_core(A64Ctx& c);
void emit_atan2k_core(A64Ctx& c);
// Erf group: e^ of the dd (S[hi], S[lo]) into S[out]; as a dd into (S[oh], S[ol]).
void emit_erf_expk(A64Ctx& c, u32 out, u32 hi, u32 lo);
void emit_erfc_expk2(A64Ctx& c, u32 oh, u32 ol, u32 hi, u32 lo);
// Trigonometric: the Payne-Hanek reduction of d = S[0] into (S[6], S[7]) and the quadrant count
// S[8] (with the table lookup); its step S[out] = x - rint(4x) / 4 of x = S[in] and the integer
// quadrant increment into S[quadrant]; the sine tail on the reduced dd (S[1], S[2]) into v0.
void emit_rempi(A64Ctx& c);
void emit_rempisub(A64Ctx& c, u32 in, u32 out, u32 quadrant);
void emit_sincos_tail(A64Ctx& c);

// Prints a marked block of a step list through the emitter of its name; false when no AArch64
// emitter prints it (its steps are then printed one by one).
bool emit_marked_block(A64Ctx& c, const processor::rp::BlockMark& m);

}  // namespace vexang
