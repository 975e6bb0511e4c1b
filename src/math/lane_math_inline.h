// One-lane exp and log laid in line into the interpreter's loops. An argument for which none of
// the body's special cases applies (exp: -708 <= x <= 709, whose result is a normal double; log:
// a positive normal finite x) takes the body's own operations in the same order, without the
// blends that would leave it untouched; every other argument (NaN included) goes to the
// out-of-line routine. exp applies 2^q in one multiply where the body applies it in two factors:
// with a normal result both are exact, so they give the same bits. So the bits are those of
// vexa_exp_impl and vexa_log_impl on every input.
//
// Built for FMA hosts, the fused multiply-adds are one instruction each; in a loop without FMA
// they would be library calls, so such loops call the out-of-line routines instead.
#pragma once

#include <cstdint>
#include <cstring>

#include "math/lane_math.h"
#include "math/vexa_pack_engine.h"

namespace vexang {

#include "math/lane_math_normal.inc"

// e^x with the bits of vexa_exp_impl.
[[gnu::always_inline]] inline double exp_lane_inline(double x) {
    if (__builtin_expect(x >= -708.0 && x <= 709.0, 1)) return exp_body_normal(ScalarPack::set1(x)).v[0];
    return vexa_exp_impl(x);
}

// log x with the bits of vexa_log_impl.
[[gnu::always_inline]] inline double log_lane_inline(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    // DBL_MIN <= x < inf, as one unsigned compare of the bits.
    if (__builtin_expect(b - 0x0010000000000000ull < 0x7FE0000000000000ull, 1)) return log_body_normal(ScalarPack::set1(x)).v[0];
    return vexa_log_impl(x);
}

}  // namespace vexang
