// The math routine bodies of the AArch64 text kernels: each routine is the x86 step list of the
// same function (processor/asm_x86/routine_program.h) printed line for line as NEON instructions on
// two double lanes, on the same register numbers (v0-v5), reading the same rows of the same constant
// group, with each scratch row s of the step list kept in the caller's frame at [sp, #16(s+1)].
// v6 holds a constant or scratch operand loaded for one line and is the accumulator of the
// three-line fused multiply-add; x13 addresses far constant rows. No body touches another register.
#pragma once

#include "processor/asm_a64/asm_arm64_processor.h"

namespace vexang {

namespace processor::rp {
struct Program;
}

// The sign-mask row of every group as the AArch64 sub-sequences pass it: a step that flips the sign
// bits by this row prints as `fneg`, whatever the group (no per-group copies of a block).
inline constexpr u32 kArm64NegateRow = 0xFFFF;

// Appends the lines of a step list; returns the result register, or -1 when the list holds a step
// this rendering has no form for (nothing sensible is printed then: the kernel must be dropped).
// Every marked block of the list prints through the sub-sequence emitter of its name
// (asm_arm64_subsequences.h), so a body is the composition of its blocks and the steps between them.
int render_arm64_program(const processor::rp::Program& p, Arm64RoutineEmitContext& ctx);
// Appends steps [from, to) of a step list, each block that begins there at nesting depth `depth`
// through its emitter; sets ctx.failed at a step without an AArch64 form.
void render_arm64_steps(const processor::rp::Program& p, Arm64RoutineEmitContext& ctx, u32 from, u32 to, u32 depth);

// The Payne-Hanek table lookup of sin, cos and tan: for each lane, the four qwords at the lane's
// index (a multiple of 4, as a 64-bit integer in slot 10) of the table at qword const_base + 284,
// into slots 11 to 14; x9 = the table address, x10 the index, x11 and x12 scratch.
void emit_payne_hanek_gather(Arm64RoutineEmitContext& ctx);

// Body emitters, one per routine; the result register is returned.
int emit_exp_body(Arm64RoutineEmitContext& ctx);
int emit_log_body(Arm64RoutineEmitContext& ctx);
int emit_pow_body(Arm64RoutineEmitContext& ctx);
int emit_sinh_body(Arm64RoutineEmitContext& ctx);
int emit_cosh_body(Arm64RoutineEmitContext& ctx);
int emit_tanh_body(Arm64RoutineEmitContext& ctx);
int emit_atan_body(Arm64RoutineEmitContext& ctx);
int emit_asin_body(Arm64RoutineEmitContext& ctx);
int emit_acos_body(Arm64RoutineEmitContext& ctx);
int emit_sin_body(Arm64RoutineEmitContext& ctx);
int emit_cos_body(Arm64RoutineEmitContext& ctx);
int emit_tan_body(Arm64RoutineEmitContext& ctx);
int emit_asinh_body(Arm64RoutineEmitContext& ctx);
int emit_acosh_body(Arm64RoutineEmitContext& ctx);
int emit_atanh_body(Arm64RoutineEmitContext& ctx);
int emit_erf_body(Arm64RoutineEmitContext& ctx);
int emit_erfc_body(Arm64RoutineEmitContext& ctx);
int emit_atan2_body(Arm64RoutineEmitContext& ctx);
int emit_cbrt_body(Arm64RoutineEmitContext& ctx);

}  // namespace vexang
