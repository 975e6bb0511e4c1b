// The math routines of the AVX-512 assembly text: the same step programs as the AVX2 text
// (routine_program.h), printed on zmm registers with k-mask compares and blends. The kernel text
// calls them as "vexa_<name>v_avx512" and appends the bodies it called after the kernel.
#pragma once

#include <vector>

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

// The k register of each step of a list, by the live ranges of its masks: k[i] is the register a
// mask-defining step i (a compare, or a logic step over two masks) writes, src_a and src_s the ones
// a blend (src_a) or a mask logic step (src_a, src_s) reads; 0 elsewhere. ok is false when the
// list reads a mask as a value, blends on a value's sign bit, or needs more registers than the
// pool holds. live_across_divide: a mask is live across a divide step.
struct MaskPlan {
    std::vector<u8> k, src_a, src_s;
    u8 highest = 0;
    bool ok = true;
    bool live_across_divide = false;
};
MaskPlan plan_masks(const Program& p, const u8* pool, u32 pool_size);

// The spilled soft divide in AVX-512 form: zmm d = zmm a / zmm b without a divide instruction,
// zmm0-zmm5 saved to and restored from the 64-byte spill rows of the thread's codegen context
// around the divide list (on its scratch rows and constant group; rax and rcx hold v[4] and
// v[12]); every zmm register but d is kept, k1-k3 are overwritten. Registers above 5 are moved,
// not spilled.
void render_spilled_divide_avx512(ByteBuffer& out, u32 d, u32 a, u32 b);
}  // namespace rp

}  // namespace vexang::processor
