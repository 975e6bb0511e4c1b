// The polynomial tail the sine and cosine routines share.
#pragma once

#include "processor/x86/routines/routine_emit.h"

namespace vexang {

// ymm0 = sin of the reduced dd t = (S[1], S[2]) (trigonometric group); uses S[18] to S[21] and
// writes ymm0-ymm5.
void emit_sin_kernel(const MathRoutineEmitContext& c);

}  // namespace vexang
