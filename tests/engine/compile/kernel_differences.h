// The differences between a compiled kernel's replay and the interpreter's that the README
// documents, each by name, and the classifier of one compared cell the kernel tests share:
//   kNaNPayload      NaN bit patterns: two NaNs meet, a NaN is negated, sin/cos/tan of inf or NaN,
//                    floor/ceil/trunc of a signalling NaN (both NaN)
//   kZeroSign        reverse: a first -0.0 contribution onto a zeroed adjoint cell gives +0.0
//   kZeroAdjointNaN  reverse: a product rule with a NaN operand and a zero adjoint gives NaN
//   kLaneSumOrder    reverse, several lanes: a scalar adjoint summed pairwise, not in lane order
#pragma once

#include <cmath>
#include <cstring>
#include <limits>

#include "recording/runtime.h"

namespace vexang::test {

enum Documented { kNaNPayload, kZeroSign, kZeroAdjointNaN, kLaneSumOrder, kDocumentedCount };
inline const char* const kDocumentedNames[kDocumentedCount] = {"NaN payload", "adjoint zero sign", "zero-adjoint NaN",
                                                               "lane-sum order"};

// Ulps of the lane contributions' magnitude a lane-sum difference may span: the kernel sums each
// lane's contributions in a register (products fused into the sum) and the lanes once at
// write-back, the interpreter adds every op's lane sum to the cell.
inline constexpr double kLaneSumUlps = 64.0;

// The largest difference the lane-sum order explains for a scalar adjoint whose lane
// contributions add up to `magnitude` in absolute value: a few ulps of that magnitude, and no less
// than a few of the smallest subnormals (each rounding of a subnormal sum is exact to that unit).
template <class E>
E lane_sum_tolerance(double magnitude) {
    const double eps = std::numeric_limits<E>::epsilon();
    const double unit = std::numeric_limits<E>::denorm_min();
    return static_cast<E>(kLaneSumUlps * (eps * magnitude + unit));
}

// Classifies one compared cell: -1 equal, a Documented value, or kDocumentedCount for a fault.
// `lane_magnitude`, for a scalar adjoint a kernel of several lanes sums: the sum over the lanes of
// |that lane's contribution| (the interpreter's adjoint with only that lane seeded); negative for
// every other cell.
template <class E>
int classify(E want, E got, bool reverse, double lane_magnitude) {
    if (std::memcmp(&want, &got, sizeof want) == 0) return -1;
    if (want != want && got != got) return kNaNPayload;
    if (reverse && want == 0 && got == 0) return kZeroSign;
    if (reverse && got != got) return kZeroAdjointNaN;
    if (reverse && lane_magnitude >= 0 && std::isfinite(want) && std::isfinite(got) &&
        std::fabs(static_cast<double>(want) - static_cast<double>(got)) <= lane_sum_tolerance<E>(lane_magnitude))
        return kLaneSumOrder;
    return kDocumentedCount;
}

// Whether a seed of lane `seed_lane` on `code` stays when only lane `l` is seeded: a per-lane
// variable's seed of that lane; a scalar variable's single seed in lane 0, whose contributions the
// kernels carry in lane 0.
inline bool seed_in_lane(u64 code, int seed_lane, int l) { return (code & 4) ? seed_lane == l : l == 0; }

// The sum over the W lanes of |adjoint_with_lane(l)|, the interpreter's adjoint of a scalar cell
// with only lane l seeded; not finite when a contribution is not.
template <class F>
double lane_contribution_magnitude(int lanes, F&& adjoint_with_lane) {
    double m = 0.0;
    for (int l = 0; l < lanes; ++l) m += std::fabs(static_cast<double>(adjoint_with_lane(l)));
    return m;
}

}  // namespace vexang::test
