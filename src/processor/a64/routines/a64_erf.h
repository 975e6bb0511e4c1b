// Blocks of the erf and erfc routines (erf group).
#pragma once

#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang::a64rt {

// S[a] = coefficient i (0-20) of the erf polynomial of the piece of |x| = S[r].
void emit_erf_coef(const RoutineWriter& c, u32 a, u32 i, u32 r);
// (S[a], S[b]) = double-double erf coefficient j (0-2) of the piece of S[r].
void emit_erf_coef_dd(const RoutineWriter& c, u32 a, u32 b, u32 j, u32 r);
// S[a] = the erfc coefficient whose four piece values start at K[k], for the piece of S[r].
void emit_erfc_coef(const RoutineWriter& c, u32 a, u32 k, u32 r);
// S[a] = fma(S[cc], S[b], S[d]).
void emit_fma_rows(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d);
// S[a] = e^(S[b] + S[cc]) of the double-double (S[b], S[cc]); working slots S[20]-S[27].
void emit_expk(const RoutineWriter& c, u32 a, u32 b, u32 cc);

}  // namespace vexang::a64rt
