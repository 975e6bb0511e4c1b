// The math routines of the AVX-512 assembly text: the same step programs as the AVX2 text
// (routine_program.h), printed on zmm registers with k-mask compares and blends. The kernel text
// calls them as "vexa_<name>v_avx512" and appends the bodies it called after the kernel.
#pragma once

#include "processor/asm_x86/asm_avx2_processor.h"
#include "processor/asm_x86/routine_program.h"

namespace vexang::processor {

// "vexa_expv_avx512" ... "vexa_cbrtv_avx512" in the AsmRoutine order; "" beyond the table.
const char* asm_avx512_routine_label(u32 routine);

// The printer of an AVX-512 routine's body (the lines between the label and "ret", appended to
// c.code), null while the routine has none; a kernel that calls a routine without a body is
// unsupported.
AsmRoutineBody asm_avx512_routine_body(u32 routine);

namespace rp {
// Appends the program's lines as AVX-512 text (zmm registers, 64-byte constant and scratch rows);
// returns the result register.
u32 render_avx512(const Program& p, const MathRoutineEmitContext& c);
}  // namespace rp

}  // namespace vexang::processor
