// The shared cores and group pieces of the routine step lists, each built on its own group's rows
// and fixed scratch rows (the comments at their definitions give the layout). Each marks its
// steps as one block (routine_program.h), so a rendering can print it through an emitter of its
// own.
#pragma once

#include "processor/asm_x86/routine_program.h"

namespace vexang::processor::rp {

// Hyperbolic group: x in ymm0 to E = e^|x| in (S[3], S[4]); the expk2 of (S[1], S[2]) into
// (S[3], S[4]); the overflow, sign and NaN ladder on the result in ymm0.
void emit_hyp_head(Program& p);
void emit_expk2_core(Program& p);
void emit_hyp_tail(Program& p, u32 limit, u32 value, bool with_sign);
// Inverse hyperbolic group: log of the dd (S[2], S[3]) into (S[11], S[12]).
void emit_logk2_core(Program& p);
// Inverse trigonometric group: the asin/acos argument and series; atan of |d| = S[1] into
// (S[24], S[25]). atan2/cbrt group: the general quadrant core into (S[12], S[13]).
void emit_asin_acos_head(Program& p);
// The dd square root of S[r] into (S[15], S[16]), with 1.0 at K[k1] and 0.5 at K[kh].
void emit_dd_sqrt_s(Program& p, u32 r, u32 k1, u32 kh);
void emit_atan2k_unit_core(Program& p);
void emit_atan2k_core(Program& p);
// Erf group: the per-lane coefficient selects and the two exponentials.
void emit_erf_coef_select(Program& p, u32 a, u32 i, u32 r);
void emit_erf_ddcoef_select(Program& p, u32 a, u32 b, u32 j, u32 r);
void emit_erfc_coef_select(Program& p, u32 a, u32 k, u32 r);
void emit_erf_expk(Program& p, u32 a, u32 b, u32 cc);
void emit_erfc_expk2(Program& p, u32 a, u32 b, u32 c, u32 d);
// Trigonometric group: the Payne-Hanek reduction, its quarter-turn step, the sine tail.
void emit_rempi(Program& p);
void emit_rempisub(Program& p, u32 i, u32 a, u32 c);
void emit_sincos_tail(Program& p);
// Pow group: the y-odd mask into ymm r.
void emit_pow_yclass(Program& p, u8 r);
// Divide group: 2^E and 2^-E of the integral E in ymm2 into S[a] and S[b].
void emit_div_pow2_pair(Program& p, u32 a, u32 b);

}  // namespace vexang::processor::rp
