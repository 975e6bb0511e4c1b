// The polynomial tail the sine and cosine routines share.
#pragma once

#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang::a64rt {

// v0 = sin of the reduced dd t = (S[1], S[2]) (trigonometric group); uses S[18] to S[21] and
// writes v0-v5.
void emit_sin_kernel(const RoutineWriter& c);

}  // namespace vexang::a64rt
