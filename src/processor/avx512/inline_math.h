// The inline math kernels of the AVX-512 generator and the double-double building blocks they are
// assembled from. Every kernel is straight-line code over the eight lanes of zmm0 (and zmm1) that
// gives, lane for lane, the bits of its lane-math template: the same constants, the same rounded
// operations in the same order, a fused multiply-add exactly where the template has one, and lane
// selection only by compare-into-mask and blend.
//
// Frame: the argument in zmm0 (pow and atan2: the first in zmm0, the second in zmm1), rax and rcx
// loaded by the call site; a kernel writes zmm0-zmm5, its scratch rows and k1 (exp) or k2, k3 (the
// others), and sin, cos and tan also rdx and r8, nothing else.
//
// Blocks: a double-double (dd) is a high and a low word in two scratch rows. Parameters are the
// output rows (high, low), then the operand rows or constant indices; a block loads every input
// before it stores an output, so an output may overwrite an input. The blocks that negate take
// the sign-constant index of their caller's group (sign).
#pragma once

#include "processor/avx512/inline_emit.h"

namespace vexang::avx512_math {

// ---- blocks without negation -------------------------------------------------------------------
void emit_dd_add2_dd(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 yh, u32 yl);
void emit_dd_add2_ds(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 y);
void emit_dd_add2_ss(const InlineKernelContext& c, u32 a, u32 b, u32 x, u32 y);
// The full two-sum of constant k and row m, the constant in the first role: x = m + C(k).
void emit_dd_add2_ks(const InlineKernelContext& c, u32 a, u32 b, u32 k, u32 m);
void emit_dd_add_dd(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 yh, u32 yl);
void emit_dd_add_ds(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 y);
void emit_dd_add_sd(const InlineKernelContext& c, u32 a, u32 b, u32 k, u32 yh, u32 yl);
void emit_dd_add_ss(const InlineKernelContext& c, u32 a, u32 b, u32 x, u32 y);
void emit_dd_add_ss_const(const InlineKernelContext& c, u32 a, u32 b, u32 k, u32 y);
void emit_dd_sub_dd(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 yh, u32 yl);
// (a, b) = mask m ? (xh, xl) : (yh, yl); a must not be xl or yl. Writes zmm0, zmm1.
void emit_dd_blend(const InlineKernelContext& c, u32 a, u32 b, u32 m, u32 xh, u32 xl, u32 yh, u32 yl);
// The same with the mask as lanes in zmm m (2-5, the sign bit of each lane); writes k3.
void emit_dd_blend_lanes(const InlineKernelContext& c, u32 a, u32 b, u32 m, u32 xh, u32 xl, u32 yh, u32 yl);
// zmm0 = fma(x.hi, y.hi, fma(x.lo, y.hi, x.hi * y.lo)); no output rows. Writes zmm0, 1, 3, 4.
void emit_dd_mul_dd_c(const InlineKernelContext& c, u32 xh, u32 xl, u32 yh, u32 yl);
// Row a = the int64 lanes of the integral doubles of row b (C(k) = 1.5 * 2^52). Writes zmm0.
void emit_iround_exact(const InlineKernelContext& c, u32 a, u32 b, u32 k);

// ---- family blocks (sign: the group's sign-constant index) -------------------------------------
void emit_dd_mul_ss(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 x, u32 y);
void emit_dd_mul_ds(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl, u32 y);
void emit_dd_mul_ds_const(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl, u32 k);
void emit_dd_mul_const_ds(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 kh, u32 kl, u32 y);
void emit_dd_mul_dd(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl, u32 yh, u32 yl);
void emit_dd_mul_dd_const(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl, u32 kh, u32 kl);
void emit_dd_squ(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl);
// One divide each (1.0 = C(one)); under VEXANG_DIVLESS the spilled soft divide.
void emit_dd_rec(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 dh, u32 dl, u32 one);
void emit_dd_div(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 nh, u32 nl, u32 dh, u32 dl, u32 one);

// The two factors of 2^u for the integral double u in zmm u: h = 2^rint(u / 2), l = 2^(u - rint(u / 2)),
// with the group's 1.5 * 2^52, 0.5 and integer 1023 at k_round, k_half and k_bias.
void emit_scale2_factors(Emitter& e, Z u, Z h, Z l, u32 k_round, u32 k_half, u32 k_bias);

// (a, b) = (x.hi, x.lo) + C(k), the full two-sum.
void emit_dd_add2_ds_const(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 k);
// 1 / row x as a dd (one divide); C(one) = 1.0.
void emit_dd_rec_s(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 x, u32 one);
// The dd square root of row r into rows 15, 16 (rows 5-8 written); C(k_one) = 1.0, C(k_half) = 0.5.
void emit_dd_sqrt_s(const InlineKernelContext& c, u32 sign, u32 r, u32 k_one, u32 k_half);
// The dd square root of (xh, xl) into (a, b) (rows 16-20 written).
void emit_dd_sqrt(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl, u32 k_one, u32 k_half);

// ---- kernels -------------------------------------------------------------------------------------
u32 emit_exp_body(const InlineKernelContext& c);
u32 emit_log_body(const InlineKernelContext& c);
u32 emit_pow_body(const InlineKernelContext& c);
u32 emit_sinh_body(const InlineKernelContext& c);
u32 emit_cosh_body(const InlineKernelContext& c);
u32 emit_tanh_body(const InlineKernelContext& c);
u32 emit_cbrt_body(const InlineKernelContext& c);
u32 emit_asinh_body(const InlineKernelContext& c);
u32 emit_acosh_body(const InlineKernelContext& c);
u32 emit_atanh_body(const InlineKernelContext& c);
u32 emit_erf_body(const InlineKernelContext& c);
u32 emit_erfc_body(const InlineKernelContext& c);
u32 emit_atan_body(const InlineKernelContext& c);
u32 emit_asin_body(const InlineKernelContext& c);
u32 emit_acos_body(const InlineKernelContext& c);
u32 emit_atan2_body(const InlineKernelContext& c);
u32 emit_sin_body(const InlineKernelContext& c);
u32 emit_cos_body(const InlineKernelContext& c);
u32 emit_tan_body(const InlineKernelContext& c);

// e^d for d = (row 1, row 2) as a dd into rows 3, 4 (hyperbolic group); emit_expk2_abs first stores
// x (zmm0) in row 0, |x| in row 1 and 0.0 in row 2.
void emit_expk2(const InlineKernelContext& c);
void emit_expk2_abs(const InlineKernelContext& c);
// log of the dd in rows 2, 3 as a dd in rows 11, 12 (inverse hyperbolic group; rows 4-17).
void emit_logk2(const InlineKernelContext& c);
// The first half of asin and acos on zmm0 (inverse trigonometric group): the reduced argument in
// rows 2, 3, the series term in row 4; rows 0-16.
void emit_asin_acos_core(const InlineKernelContext& c);
// atan2k of a = row 1 as a dd in rows 24, 25 (inverse trigonometric group).
void emit_atan2k_unit(const InlineKernelContext& c);
// atan2k of x = row 1, ay = row 2 as a dd in rows 12, 13 (atan2/cbrt group).
void emit_atan2k_gen(const InlineKernelContext& c);
// Trigonometric group. Row a (or zmm0 in place when in_register) = round to nearest even of row b
// over the whole double range.
void emit_rint2(const InlineKernelContext& c, bool in_register, u32 a, u32 b);
// With x = row i: row a = x - rint(4x)/4, row c = rint(4x) - 4 rint(x) as integers; rows 15-17.
void emit_rempisub(const InlineKernelContext& c, u32 i, u32 a, u32 cc);
// For each lane j, n = lane j of row i: the 2/pi table words n .. n + 3 into lane j of rows d0-d3,
// by scalar moves through rdx and r8.
void emit_rempitab_fetch(const InlineKernelContext& c, u32 i, u32 d0, u32 d1, u32 d2, u32 d3);
// Payne-Hanek reduction of row 0: r as a dd in rows 6, 7, the quadrant count in row 8; rows 9-19.
void emit_rempi(const InlineKernelContext& c);
// zmm0 = sin of the reduced dd (row 1, row 2); rows 18-21.
void emit_sincos_tail(const InlineKernelContext& c);
// The special-case ladder of sinh, cosh and tanh over r in zmm0: |x| above C(kt) or r infinite or
// NaN gives C(ks); the sign of x when with_sign; a NaN x gives all ones.
u32 emit_hyperbolic_tail(const InlineKernelContext& c, u32 kt, u32 ks, bool with_sign);

// ---- the soft divide -----------------------------------------------------------------------------
// zmm0 = zmm0 / zmm1, correctly rounded, from the divide group; rows 0-20, zmm0-zmm5, k2, k3.
u32 emit_div_body(const InlineKernelContext& c);
// Row p = 2^E and row q = 2^-E for the integral double E in zmm2. Writes zmm3.
void emit_div_pow2_pair(const InlineKernelContext& c, u32 p, u32 q);
// zmm dst = zmm a / zmm b (each 0-5) with the other five of zmm0-zmm5 kept, through six spill rows
// from spill.scratch_base; the divide itself with the divide context.
void emit_div_spilled(const InlineKernelContext& spill, const InlineKernelContext& divide, u32 dst, u32 a, u32 b);

// The linked inline kernel of id (MathRoutineId 0-5, kInlineSoftDivide), or null.
InlineKernelEmitter linked_kernel(i32 id);

}  // namespace vexang::avx512_math
