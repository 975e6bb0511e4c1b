// The out-of-line math routines of BinAvx2F64Processor as seen by the routine placement: what a
// routine body is given, what it returns, and where the placement finds the body of each routine.
//
// A body appends its instructions to the code buffer and returns the number of the ymm register
// that holds its result. It reads its argument from ymm0 (and ymm1 for pow and atan2), may
// overwrite ymm0-ymm5, rax, rcx and its scratch rows (sin, cos and tan also rdx and r8) and never
// touches rdi, rsi or the stack. When the routine runs, rax holds value plane 4 (the transcendental
// constant table) and rcx value plane 12 (the scratch rows): constant k of the group is the row of
// four equal doubles at [rax + (group_base + 4k) * 8], scratch row i the 32-byte row at
// [rcx + (scratch_base + i) * 32].
//
// Bodies live in files of their own under routines/, one per family. sinh and cosh have no body
// function: the dispatch assembles them from the hyperbolic pieces declared below and the
// double-double blocks. A routine whose body the dispatch cannot find fails the kernel (the
// segment stays on the interpreter).
#pragma once

#include "processor/x86/routines/routine_emit.h"

namespace vexang {

// A routine body: returns the ymm register holding the result.
using MathRoutineBody = u32 (*)(const MathRoutineEmitContext&);

u32 emit_exp_body(const MathRoutineEmitContext& c);
u32 emit_log_body(const MathRoutineEmitContext& c);
u32 emit_pow_body(const MathRoutineEmitContext& c);
u32 emit_tanh_body(const MathRoutineEmitContext& c);
u32 emit_erf_body(const MathRoutineEmitContext& c);
u32 emit_erfc_body(const MathRoutineEmitContext& c);
u32 emit_sin_body(const MathRoutineEmitContext& c);
u32 emit_cos_body(const MathRoutineEmitContext& c);
u32 emit_tan_body(const MathRoutineEmitContext& c);
u32 emit_atan_body(const MathRoutineEmitContext& c);
u32 emit_asin_body(const MathRoutineEmitContext& c);
u32 emit_acos_body(const MathRoutineEmitContext& c);
u32 emit_asinh_body(const MathRoutineEmitContext& c);
u32 emit_acosh_body(const MathRoutineEmitContext& c);
u32 emit_atanh_body(const MathRoutineEmitContext& c);
u32 emit_atan2_body(const MathRoutineEmitContext& c);
u32 emit_cbrt_body(const MathRoutineEmitContext& c);

// The hyperbolic pieces sinh and cosh are assembled from (with the double-double reciprocal, sum
// and difference blocks): (S[3], S[4]) = e^|x| of the argument in ymm0, and the finish of a
// hyperbolic routine on the value in ymm0, which returns the result register.
void emit_hyp_exp_abs(const MathRoutineEmitContext& c);
u32 emit_hyp_tail(const MathRoutineEmitContext& c, u32 k_limit, u32 k_value, u32 with_sign);

// Test hook: a body that the dispatch uses for routine id in place of the linked one (null: back
// to the linked body). Returns the previous stand-in. Not for concurrent use with compiles.
MathRoutineBody set_math_routine_stand_in(i32 id, MathRoutineBody body);

}  // namespace vexang
