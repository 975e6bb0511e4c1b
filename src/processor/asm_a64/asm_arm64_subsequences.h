// The sub-sequences of the AArch64 routine bodies: each appends one fixed block (a double-double
// step, a rounding step, pow's y classification) to the routine being printed, on scratch slots
// S[i] ([sp, #16(i+1)]), constant rows C[k] of the context's group and vector registers v0-v6.
// Each is the AArch64 rendering of the x86 block of the same name, printed once for every group:
// the error terms of products start from `fneg`, not from a group's sign-mask row. A dd value is
// two slots (hi, lo); results are stored hi first; every input is loaded before the first store,
// so an output pair may be an input pair.
#pragma once

#include "processor/asm_a64/asm_arm64_processor.h"

namespace vexang {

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
// (oh, ol) = v<m> ? (th, tl) : (fh, fl); oh must not be tl or fl.
void emit_dd_blend(A64Ctx& c, u32 oh, u32 ol, u32 m, u32 th, u32 tl, u32 fh, u32 fl);
// S[out] = S[in] rounded to nearest even over the whole double range (|x| > 2^52, infinities and
// NaN unchanged, the sign kept: -0.5 gives -0), with the pow group's rows (sign 41, magnitude 42,
// 2^52 46) in the pow group and the trigonometric group's (7, 8, 11) elsewhere.
void emit_rint2(A64Ctx& c, u32 out, u32 in);
// S[out] = S[in] + 1.5 * 2^52 as a 64-bit integer less the same pattern: the integer view of an
// integral double below 2^51 in magnitude (trigonometric group, row 12).
void emit_int_view(A64Ctx& c, u32 out, u32 in);
// S[out] = S[a] * S[b] + S[c], one rounding.
void emit_fma_rows(A64Ctx& c, u32 out, u32 a, u32 b, u32 cc);
// pow's y classification, y in S[1] (pow group): the y-odd mask into v<m>, clear for NaN and
// infinite y; overwrites v0-v5 but v<m>, and S[13] to S[15].
void emit_pow_yclass(A64Ctx& c, u32 m);

}  // namespace vexang
