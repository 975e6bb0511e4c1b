// The interpreter's per-lane transcendental operations: on every workspace kind, lane k of each
// lane_* op is the engine's one-lane body of the kind's element type applied to lane k (the C
// library's atan2f and cbrtf on the float kinds).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "lane_bits.h"
#include "lane_pack/lane_math_ops.h"

using namespace vexang;

namespace {

using test::same_bits;

// Feeds packs of test values to the lane_* operations and compares each result lane, by its bits,
// with a scalar function called on that lane's own input. The typed test is instantiated once per
// kind: it builds tables that pair a named operation with its scalar body, then walks the inputs
// K::W at a time. One pack takes the inputs in order and a second takes them from scattered
// positions, so that two-operand functions see mixed pairs.
std::vector<double> inputs() {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {0.0, -0.0, 0.5, -1.0, 1.0, 2.5, 15.0, 1e14, 1e300, 124.9, 125.1, 27.3, -27.3,
                             1e-310, 710.0, inf, -inf, std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> e(-30.0, 60.0);
    for (int i = 0; i < 110; ++i) {
        // The cast truncates toward zero, so magnitudes run from about 2^-30 to just under 2^60. A
        // remainder of 0 with an exponent draw of 3.7 gives 1.0 * 2^3 = 8.0.
        double x = std::ldexp(1.0 + (rng() % 997) / 997.0, static_cast<int>(e(rng)));
        v.push_back((rng() & 1) ? x : -x);
    }
    return v;  // 128 values: whole packs at every width
}

template <class K>
struct LaneMathOps : ::testing::Test {};

using Kinds = ::testing::Types<KindScalarF64, KindScalarF32, KindAvx2F64, KindAvx2F32, KindAvx512F64, KindAvx512F32,
                               KindArm64F64, KindArm64F32>;
TYPED_TEST_SUITE(LaneMathOps, Kinds);

TYPED_TEST(LaneMathOps, EveryLaneIsTheOneLaneBody) {
    using K = TypeParam;
    using E = typename K::E;
    // The element size selects the table at compile time. The branch not taken is discarded, so
    // bodies of the other precision are never matched against this kind's function pointer types.
    constexpr bool f64 = sizeof(E) == 8;
    using U1 = LanePack<K> (*)(const LanePack<K>&);
    using U2 = LanePack<K> (*)(const LanePack<K>&, const LanePack<K>&);
    // Pairs a pack operation with its expected one-lane function; the name serves only the failure
    // message.
    struct One {
        const char* name;
        U1 op;
        E (*body)(E);
    };
    struct Two {
        const char* name;
        U2 op;
        E (*body)(E, E);
    };
    std::vector<One> ones;
    std::vector<Two> twos;
    if constexpr (f64) {
        ones = {{"exp", lane_exp<K>, vexa_exp_impl},       {"log", lane_log<K>, vexa_log_impl},
                {"sin", lane_sin<K>, vexa_sin_impl},       {"cos", lane_cos<K>, vexa_cos_impl},
                {"tan", lane_tan<K>, vexa_tan_impl},       {"asin", lane_asin<K>, vexa_asin_impl},
                {"acos", lane_acos<K>, vexa_acos_impl},    {"atan", lane_atan<K>, vexa_atan_impl},
                {"sinh", lane_sinh<K>, vexa_sinh_impl},    {"cosh", lane_cosh<K>, vexa_cosh_impl},
                {"tanh", lane_tanh<K>, vexa_tanh_impl},    {"asinh", lane_asinh<K>, vexa_asinh_impl},
                {"acosh", lane_acosh<K>, vexa_acosh_impl}, {"atanh", lane_atanh<K>, vexa_atanh_impl},
                {"erf", lane_erf<K>, vexa_erf_impl},       {"erfc", lane_erfc<K>, vexa_erfc_impl},
                {"cbrt", lane_cbrt<K>, vexa_cbrt_impl}};
        twos = {{"pow", lane_pow<K>, vexa_pow_impl}, {"atan2", lane_atan2<K>, vexa_atan2_impl}};
    } else {
        ones = {{"exp", lane_exp<K>, vexa_exp_implf},       {"log", lane_log<K>, vexa_log_implf},
                {"sin", lane_sin<K>, vexa_sin_implf},       {"cos", lane_cos<K>, vexa_cos_implf},
                {"tan", lane_tan<K>, vexa_tan_implf},       {"asin", lane_asin<K>, vexa_asin_implf},
                {"acos", lane_acos<K>, vexa_acos_implf},    {"atan", lane_atan<K>, vexa_atan_implf},
                {"sinh", lane_sinh<K>, vexa_sinh_implf},    {"cosh", lane_cosh<K>, vexa_cosh_implf},
                {"tanh", lane_tanh<K>, vexa_tanh_implf},    {"asinh", lane_asinh<K>, vexa_asinh_implf},
                {"acosh", lane_acosh<K>, vexa_acosh_implf}, {"atanh", lane_atanh<K>, vexa_atanh_implf},
                {"erf", lane_erf<K>, vexa_erf_implf},       {"erfc", lane_erfc<K>, vexa_erfc_implf},
                {"cbrt", lane_cbrt<K>, [](float x) { return cbrtf(x); }}};
        // A lambda without captures converts to a plain function pointer, which is what the body
        // field holds.
        twos = {{"pow", lane_pow<K>, vexa_pow_implf}, {"atan2", lane_atan2<K>, [](float y, float x) { return atan2f(y, x); }}};
    }
    const std::vector<double> in = inputs();
    // The loop below reads K::W values from each start index without a bounds check, so the count
    // must divide evenly into packs of up to 16 lanes.
    ASSERT_EQ(in.size() % 16, 0u);
    for (size_t i = 0; i < in.size(); i += K::W) {
        LanePack<K> a, b;
        for (int l = 0; l < K::W; ++l) {
            // On the float kinds the value is narrowed here, before both the operation and the
            // body see it. 1e300 becomes infinity and 1e-310 becomes zero.
            a.v[l] = static_cast<E>(in[i + l]);
            // The offset grows by 5 per lane, so neighbouring lanes get unrelated second operands,
            // and the modulo wraps it. With i = 124 and l = 3 the index is 176 % 128 = 48.
            b.v[l] = static_cast<E>(in[(i + 37 + 5 * l) % in.size()]);
        }
        for (const One& f : ones) {
            LanePack<K> r = f.op(a);
            for (int l = 0; l < K::W; ++l) ASSERT_TRUE(same_bits(r.v[l], f.body(a.v[l]))) << f.name << " lane " << l << " x=" << a.v[l];
        }
        for (const Two& f : twos) {
            LanePack<K> r = f.op(a, b);
            for (int l = 0; l < K::W; ++l)
                ASSERT_TRUE(same_bits(r.v[l], f.body(a.v[l], b.v[l]))) << f.name << " lane " << l << " " << a.v[l] << ", " << b.v[l];
        }
    }
}

}  // namespace
