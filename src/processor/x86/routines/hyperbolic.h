// The double-double exponential of the hyperbolic routines (vexa_expk2) and its erf-group member.
#pragma once

#include "processor/x86/routines/routine_emit.h"

namespace vexang {

// Hyperbolic group: (S[3], S[4]) = e^(S[1], S[2]), working rows S[7]-S[15].
void emit_expk2(const MathRoutineEmitContext& c);
// Erf group: (S[a], S[b]) = e^(S[cc], S[d]), working rows S[15]-S[23].
void emit_expk2(const MathRoutineEmitContext& c, u32 a, u32 b, u32 cc, u32 d);

}  // namespace vexang
