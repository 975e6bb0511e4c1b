// Every lane of every pack width computes what the engine's one-lane instance computes on that
// lane, for sin, cos, tan, the inverse trigonometric functions, atan2, erf, erfc and cbrt, with
// lanes of different regimes (Cody-Waite, Payne-Hanek, infinities, NaN) side by side; and the
// Payne-Hanek fetch stays inside its table for every exponent.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "lane_bits.h"
#include "math/lane_math.h"
#include "math/vexa_pack_engine.h"
#include "host_isa.h"

using namespace vexang;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Arguments across every regime boundary, shuffled so that one pack mixes regimes.
std::vector<double> mixed_inputs() {
    // Several values are neighbours around a boundary, such as 0.49999999999999994 just below 0.5
    // and 1.0000000000000002 just above 1.
    std::vector<double> v = {0.0, -0.0, 1e-310, -5e-324, 0.5, -0.5, 0.49999999999999994, 1.0, -1.0, 1.0000000000000002,
                             2.2, 2.5, 2.5000000000000004, 4.2, 6.0, 27.3, -27.3, 14.99, 15.0, 15.01, -15.0, 0.99e14,
                             1e14, -1e14, 1.01e14, 1e22, 1e300, -1e300, 0x1p700, 0x1p701, 1.7976931348623157e308,
                             124.9, 125.0, 125.1, 10.1, -10.1, 4.3, 1e-4, 1e-8, 3e38, kInf, -kInf, kNaN, -kNaN};
    // The fixed seed repeats the same sequence of random words from run to run.
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> e(-40.0, 120.0);
    for (int i = 0; i < 300; ++i) {
        // A significand from 1.000 to 1.999 scaled by a power of two from 2^-40 to 2^119, which
        // spreads the values evenly over magnitudes rather than over the number line.
        double x = std::ldexp(1.0 + (rng() % 1000) / 1000.0, static_cast<int>(e(rng)));
        v.push_back((rng() & 1) ? x : -x);
        // Raw random bits cover the remaining exponents and can also produce NaN.
        v.push_back(std::bit_cast<double>(rng()));
    }
    std::shuffle(v.begin(), v.end(), rng);
    while (v.size() % 16) v.push_back(0.75);
    // The size is a multiple of 16, the widest pack, so loops over full packs leave no remainder:
    // 44 listed values and 600 random ones make 644, and 12 more bring it to 656.
    return v;
}

using test::same_bits;

// Applies pack_fn to consecutive full packs and compares each lane with lane_fn on the same
// element. A failed ASSERT returns from this helper only, so its caller goes on to the next
// function.
template <class P, class F, class G>
void check_unary(const std::vector<double>& in, F pack_fn, G lane_fn, const char* name) {
    using T = typename P::Elem;
    for (size_t i = 0; i + P::W <= in.size(); i += P::W) {
        T lanes[P::W];
        // The conversion to the pack's element type happens before both computations, so a float
        // pack and the float one-lane body see the same rounded argument.
        for (int l = 0; l < P::W; ++l) lanes[l] = static_cast<T>(in[i + l]);
        P r = pack_fn(P::load_dlanes(lanes));
        for (int l = 0; l < P::W; ++l)
            ASSERT_TRUE(same_bits(r.v[l], lane_fn(lanes[l]))) << name << " W=" << P::W << " lane " << l << " x=" << lanes[l];
    }
}

// The lambdas fix the pack type: a name that accepts several pack types cannot be passed on its
// own to a deduced parameter.
template <class P>
void check_f64_pack(const std::vector<double>& in) {
    check_unary<P>(in, [](P a) { return vexa_sin(a); }, vexang::vexa_sin_impl, "sin");
    check_unary<P>(in, [](P a) { return vexa_cos(a); }, vexang::vexa_cos_impl, "cos");
    check_unary<P>(in, [](P a) { return vexa_tan(a); }, vexang::vexa_tan_impl, "tan");
    check_unary<P>(in, [](P a) { return vexa_asin(a); }, vexang::vexa_asin_impl, "asin");
    check_unary<P>(in, [](P a) { return vexa_acos(a); }, vexang::vexa_acos_impl, "acos");
    check_unary<P>(in, [](P a) { return vexa_atan(a); }, vexang::vexa_atan_impl, "atan");
    check_unary<P>(in, [](P a) { return vexa_erf(a); }, vexang::vexa_erf_impl, "erf");
    check_unary<P>(in, [](P a) { return vexa_erfc(a); }, vexang::vexa_erfc_impl, "erfc");
    check_unary<P>(in, [](P a) { return vexa_cbrt(a); }, vexang::vexa_cbrt_impl, "cbrt");
    // atan2 with every argument against every quarter of the others (signs, zeros, infinities).
    for (size_t i = 0; i + 2 * P::W <= in.size(); i += P::W) {
        double ys[P::W], xs[P::W];
        for (int l = 0; l < P::W; ++l) {
            ys[l] = in[i + l];
            // The multipliers pair each y with an x from elsewhere in the list, so neighbouring
            // lanes meet unrelated partners: i = 8, l = 2 takes element 56 + 26 + 5 = 87.
            xs[l] = in[(i * 7 + l * 13 + 5) % in.size()];
        }
        P r = vexa_atan2(P::load_dlanes(ys), P::load_dlanes(xs));
        for (int l = 0; l < P::W; ++l)
            ASSERT_TRUE(same_bits(r.v[l], vexang::vexa_atan2_impl(ys[l], xs[l]))) << "atan2 W=" << P::W << " " << ys[l] << " " << xs[l];
    }
}

// The float counterpart passes the same double inputs, which check_unary narrows; cbrt and atan2
// are compared in the double version only.
template <class P>
void check_f32_pack(const std::vector<double>& in) {
    check_unary<P>(in, [](P a) { return vexa_sin(a); }, vexang::vexa_sin_implf, "sinf");
    check_unary<P>(in, [](P a) { return vexa_cos(a); }, vexang::vexa_cos_implf, "cosf");
    check_unary<P>(in, [](P a) { return vexa_tan(a); }, vexang::vexa_tan_implf, "tanf");
    check_unary<P>(in, [](P a) { return vexa_asin(a); }, vexang::vexa_asin_implf, "asinf");
    check_unary<P>(in, [](P a) { return vexa_acos(a); }, vexang::vexa_acos_implf, "acosf");
    check_unary<P>(in, [](P a) { return vexa_atan(a); }, vexang::vexa_atan_implf, "atanf");
    check_unary<P>(in, [](P a) { return vexa_erf(a); }, vexang::vexa_erf_implf, "erff");
    check_unary<P>(in, [](P a) { return vexa_erfc(a); }, vexang::vexa_erfc_implf, "erfcf");
}

// The pack bodies over arrays as a generated kernel compiled for an instruction set runs them.
constexpr int kBodies = 10;
// Writes one block of n results per function, so function k of element i lands in out[k * n + i].
// Inlining is forced so that the bodies are compiled with the caller's target instruction set; as
// a separate function they would be built for the default one.
template <class P>
inline __attribute__((always_inline)) void all_bodies(const double* x, const double* y, double* out, size_t n) {
    for (size_t i = 0; i + P::W <= n; i += P::W) {
        // The loads and the store below take the pack number i / W next to the base pointer, not
        // the element index.
        P a = P::loadu(x, i / P::W), b = P::loadu(y, i / P::W);
        P r[kBodies] = {vexa_sin(a), vexa_cos(a), vexa_tan(a),  vexa_asin(a), vexa_acos(a),
                        vexa_atan(a), vexa_erf(a), vexa_erfc(a), vexa_cbrt(a), vexa_atan2(a, b)};
        for (int k = 0; k < kBodies; ++k) P::storeu(out + k * n, i / P::W, r[k]);
    }
}
#if defined(__x86_64__)
// The target attribute lets this one function use AVX2 while the rest of the file stays at the
// default level. It must not be inlined into the test, where the code would no longer sit behind
// the host check.
__attribute__((noinline, target("avx2,fma"))) void bodies_avx2(const double* x, const double* y, double* out, size_t n) {
    all_bodies<Avx2Pack>(x, y, out, n);
}
__attribute__((noinline, target("avx512f,avx512dq,avx512vl,avx2,fma"))) void bodies_avx512(const double* x, const double* y,
                                                                                         double* out, size_t n) {
    all_bodies<Avx512Pack>(x, y, out, n);
}
#endif

}  // namespace

TEST(TrigLaneIdentity, DoublePacksEqualTheOneLaneBody) {
    const std::vector<double> in = mixed_inputs();
    check_f64_pack<ScalarPack>(in);
    check_f64_pack<Avx2Pack>(in);
    check_f64_pack<Avx512Pack>(in);
}

// Narrowing moves some inputs into other regimes: 1e-310 becomes zero as a float, while 3e38
// remains finite just below the float limit.
TEST(TrigLaneIdentity, FloatPacksEqualTheOneLaneBody) {
    const std::vector<double> in = mixed_inputs();
    check_f32_pack<ScalarF32Pack>(in);
    check_f32_pack<Avx2F32Pack>(in);
    check_f32_pack<Avx512F32Pack>(in);
}

#if defined(__x86_64__)
// Same comparison as the portable tests, but with the packs compiled for real vector instructions,
// where the compiler may generate quite different code for the same bodies.
TEST(TrigLaneIdentity, PacksBuiltForTheHostInstructionSetsEqualTheOneLaneBody) {
    std::vector<double> x = mixed_inputs(), y(x.size());
    // 7 shares no factor with the 656 inputs, so y is a permutation of x: y[0] is x[5] and y[1] is
    // x[12].
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[(i * 7 + 5) % x.size()];
    const size_t n = x.size();
    // Has one entry fewer than kBodies because atan2 takes two arguments and is compared apart;
    // the order must match the array r in all_bodies.
    double (*const one[kBodies - 1])(double) = {vexang::vexa_sin_impl,  vexang::vexa_cos_impl,  vexang::vexa_tan_impl,
                                                vexang::vexa_asin_impl, vexang::vexa_acos_impl, vexang::vexa_atan_impl,
                                                vexang::vexa_erf_impl,  vexang::vexa_erfc_impl, vexang::vexa_cbrt_impl};
    for (int isa = 0; isa < 2; ++isa) {
        // Without this check the call below would stop on an illegal instruction on a host that
        // lacks the set.
        if (!vexa_test::host_runs(isa == 0 ? vexa_test::HostIsa::Avx2 : vexa_test::HostIsa::Avx512, "the vector bodies"))
            continue;
        // n is a multiple of both pack widths, so all_bodies fills the buffer completely.
        std::vector<double> out(kBodies * n);
        (isa == 0 ? bodies_avx2 : bodies_avx512)(x.data(), y.data(), out.data(), n);
        for (size_t i = 0; i < n; ++i) {
            for (int k = 0; k < kBodies - 1; ++k) ASSERT_TRUE(same_bits(out[k * n + i], one[k](x[i]))) << isa << " fn " << k << " x=" << x[i];
            // atan2 is the last body, so its results occupy the final block of n.
            ASSERT_TRUE(same_bits(out[(kBodies - 1) * n + i], vexang::vexa_atan2_impl(x[i], y[i]))) << isa << " atan2 " << x[i] << " " << y[i];
        }
    }
}
#endif

// Every exponent field, zeros, subnormals, the pre-scaled range, infinities and NaN, indexes a
// row inside the Payne-Hanek tables (this test runs under AddressSanitizer, which reports any
// read past them); infinity and NaN read the zero row, so their reduction is +0 (the bodies then
// inject the NaN), and every finite argument reduces into [-pi/4, pi/4].
TEST(TrigLaneIdentity, PayneHanekRowsStayInsideTheTable) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(lane_rempitab()[3876 + k], 0.0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(lane_rempitabf()[412 + k], 0.0f);
    // Steps through the 2048 exponent fields eight at a time, one field per lane.
    for (uint64_t e = 0; e < 2048; e += 8) {
        double lanes[8];
        // The multiplication varies the fraction from field to field. For field 2047 the fraction
        // is nonzero, so that lane is a NaN.
        for (int l = 0; l < 8; ++l) lanes[l] = std::bit_cast<double>(((e + l) << 52) | (0x9E3779B97F4A7ull * (e + l + 1) & 0xFFFFFFFFFFFFFull));
        // One negative argument per pack puts both signs through the reduction together.
        lanes[3] = -lanes[3];
        VexaDDI<Avx512Pack> r = vexa_rempi(Avx512Pack::load_dlanes(lanes));
        for (int l = 0; l < 8; ++l) {
            if (e + l == 2047) {
                EXPECT_EQ(r.dd.x.v[l], 0.0) << lanes[l];  // the zero row: the bodies inject the NaN afterwards
                EXPECT_EQ(r.dd.y.v[l], 0.0) << lanes[l];
            } else if (std::fabs(lanes[l]) >= 0.7) {
                // The limit is slightly above pi/4 to leave room for rounding. Arguments below 0.7
                // are reduced as well but have no bound checked.
                EXPECT_LE(std::fabs(r.dd.x.v[l]), 0.7853981633974484) << lanes[l];
            }
        }
    }
    // The float version has 256 exponent fields above a 23-bit fraction, so sixteen packs of
    // sixteen lanes cover them, with field 255 as the NaN.
    for (uint32_t e = 0; e < 256; e += 16) {
        float lanes[16];
        for (int l = 0; l < 16; ++l) lanes[l] = std::bit_cast<float>(((e + l) << 23) | (0x5A5A5u * (e + l + 1) & 0x7FFFFFu));
        VexaDDI<Avx512F32Pack> r = vexa_rempif(Avx512F32Pack::load_dlanes(lanes));
        for (int l = 0; l < 16; ++l) {
            if (e + l == 255) {
                EXPECT_EQ(r.dd.x.v[l], 0.0f) << lanes[l];
                EXPECT_EQ(r.dd.y.v[l], 0.0f) << lanes[l];
            } else if (std::fabs(lanes[l]) >= 0.7f) {
                EXPECT_LE(std::fabs(r.dd.x.v[l]), 0.7853982f) << lanes[l];
            }
        }
    }
    // Infinite and NaN lanes beside finite huge ones: the finite lanes are unaffected.
    const double mixed[4] = {kInf, 1e300, kNaN, -1e22};
    Avx2Pack s = vexa_sin(Avx2Pack::load_dlanes(mixed));
    EXPECT_TRUE(std::isnan(s.v[0]) && std::isnan(s.v[2]));
    // A literal for sin(1e300), so this lane is held to a fixed value and not merely to the
    // engine's own one-lane result.
    EXPECT_EQ(s.v[1], -0.8178819121159085);
    EXPECT_EQ(s.v[3], vexang::vexa_sin_impl(-1e22));
}
