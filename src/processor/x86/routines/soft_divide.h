// The software divide of the x86-64 generator: a correctly rounded packed-double quotient built
// from multiplies, adds, fused multiply-adds and integer lane operations only (no divide and no
// reciprocal-estimate instruction), used for every lane divide and every reciprocal of a routine
// body while VEXANG_DIVLESS is on. Only NaN results differ from the hardware quotient: they are
// always 0x7FF8000000000000.
#pragma once

#include "processor/x86/routines/routine_emit.h"

namespace vexang {

class BinAvx2F64Processor;

// Appends ymm0 = ymm0 / ymm1. The context's group must be the divide group; the code writes
// ymm0-ymm5 and S[0]-S[20] and expects rax and rcx to hold value planes 4 and 12. Returns the
// register of the quotient (0).
u32 emit_div_body(const MathRoutineEmitContext& c);

// For the integral double e in ymm2 with e + 1023 and 1023 - e in 1..2046: S[a] = 2^e and
// S[b] = 2^-e. Writes ymm3.
void emit_pow2_pair(const MathRoutineEmitContext& c, u32 a, u32 b);

// Appends ymm d = ymm n / ymm m (registers 0-5, any of them equal) and leaves the other five of
// ymm0-ymm5 as they were: the six registers go to the spill rows, the quotient replaces the
// spilled copy of d, and all six come back. The divide group, its scratch rows and the spill rows
// are those of the calling thread's codegen context at emission time; rax and rcx must hold value
// planes 4 and 12, as they do inside every routine body.
void soft_div_spilled(ByteBuffer& code, u32 d, u32 n, u32 m);

// The lane divide d = a / b of a kernel body with the switch on (kinds 11 and 20): loads rax and
// rcx itself, keeps every vector register but d (ymm0-ymm5 pass through the spill rows of the
// thread's codegen context) and uses the processor's divide base and scratch base. Marks the
// processor failed, emitting nothing, when a constant, scratch or spill row would lie beyond a
// 32-bit displacement.
void emit_inline_soft_divide(BinAvx2F64Processor& p, u16 d, u16 a, u16 b);

}  // namespace vexang
