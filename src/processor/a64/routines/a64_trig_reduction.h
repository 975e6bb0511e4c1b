// Rounding helpers of the math routine bodies and the Payne-Hanek reduction of the sine, cosine
// and tangent routines for the largest arguments (|d| >= 1e14). Each reproduces its lane-math
// helper bit for bit: vexa_rint2, vexa_iround (for integral values below 2^51), vexa_rempisub
// and vexa_rempi.
#pragma once

#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang::a64rt {

// The indices rint2 reads in its group: the sign mask, the magnitude mask and 2^52.
struct Rint2Constants {
    u32 sign, magnitude, two52;
};
constexpr Rint2Constants rint2_constants(RoutineGroup g) {
    return g == RoutineGroup::Pow ? Rint2Constants{41, 42, 46} : Rint2Constants{7, 8, 11};
}

namespace rint_detail {
void rint2(const RoutineWriter& ctx, Rint2Constants k, bool in_register, u32 a, u32 b);
}  // namespace rint_detail

// S[a] = round to nearest even of S[b] over the whole double range (|x| > 2^52 and NaN pass
// through). Trigonometric and pow members. Writes v0-v5.
template <RoutineGroup G = RoutineGroup::Trig>
void emit_rint2(const RoutineWriter& ctx, u32 a, u32 b) {
    static_assert(G == RoutineGroup::Trig || G == RoutineGroup::Pow, "no such member");
    rint_detail::rint2(ctx, rint2_constants(G), false, a, b);
}
// The same on v0 in place (no load, no store).
template <RoutineGroup G = RoutineGroup::Trig>
void emit_rint2_reg(const RoutineWriter& ctx) {
    static_assert(G == RoutineGroup::Trig || G == RoutineGroup::Pow, "no such member");
    rint_detail::rint2(ctx, rint2_constants(G), true, 0, 0);
}

// The rest serve the trigonometric group.

// S[a] = the 64-bit integer lanes of the integral doubles S[b], exact below 2^51 in magnitude.
// Writes v0.
void emit_iround_exact(const RoutineWriter& ctx, u32 a, u32 b);

// With x = S[i]: S[a] = x - rint(4x)/4 and S[c] = rint(4x) - 4 rint(x) as integer lanes. Uses
// S[15]-S[17]; a may be i.
void emit_rempisub(const RoutineWriter& ctx, u32 i, u32 a, u32 c);

// For each lane j: n = lane j of S[i] (a double index into the 2/pi table behind the group), then
// table entries n .. n + 3 into lane j of S[d0] .. S[d3], through x9-x12 (x13 forms a far offset).
void emit_rempitab_gather(const RoutineWriter& ctx, u32 i, u32 d0, u32 d1, u32 d2, u32 d3);

// The reduction of d = S[0]: r as a dd in (S[6], S[7]) with |r| <= pi/4 and the quadrant count q
// in S[8] (integer lanes), d = r + q pi/2 modulo 2 pi; arguments below 0.7 in magnitude give
// (d, +0). Temporaries S[9]-S[19]; writes v0-v6 and x9-x13.
void emit_rempi(const RoutineWriter& ctx);

}  // namespace vexang::a64rt
