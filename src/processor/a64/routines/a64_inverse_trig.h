// Shared pieces of the inverse trigonometric routines.
#pragma once

#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang::a64rt {

// The first half of asin and acos (inverse trigonometric group), on d in v0: S[0] = d, S[1] =
// |d|, S[9] = x2, the reduced argument x in (S[2], S[3]) and the series term u in S[4]. Uses S[0]
// to S[16].
void emit_asin_acos_core(const RoutineWriter& c);

// vexa_atan2k_u1_unit of a = S[1] (inverse trigonometric group): dd result in (S[24], S[25]).
// Uses S[4] to S[6] and S[17] to S[27].
void emit_atan2k_unit(const RoutineWriter& c);

// vexa_atan2k_u1_gen of x = S[1] and ay = S[2] (atan2/cbrt group): dd result in (S[12], S[13]).
// Uses S[3] to S[20].
void emit_atan2k_gen(const RoutineWriter& c);

}  // namespace vexang::a64rt
