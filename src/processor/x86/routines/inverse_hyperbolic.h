// The inverse hyperbolic routines' shared block: the natural logarithm of a double-double.
#pragma once

#include "processor/x86/routines/routine_emit.h"

namespace vexang {

// vexa_logk2 of the dd in (S[2], S[3]) (inverse hyperbolic group), dd result in (S[11], S[12]).
// Overwrites S[4] to S[17] and ymm0-ymm5.
void emit_logk2(const MathRoutineEmitContext& c);

}  // namespace vexang
