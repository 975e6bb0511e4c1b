// Every lane of every pack width computes exactly what the engine's one-lane instance computes on
// that lane, with lanes from different regimes side by side.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "math/lane_math.h"
#include "math/vexa_pack_engine.h"
#include "host_isa.h"

using namespace vexang;

namespace {

// Runs the math functions on packs of several lanes and demands the bits that the one-lane
// functions give for the same arguments. mixed_inputs supplies one shuffled argument list;
// check_unary and check_binary cut it into packs, and check_f64_pack and check_f32_pack apply them
// to the functions of one pack type. all_bodies runs the same functions over whole arrays inside
// wrappers compiled for AVX2 or AVX-512, which may be called only after host_runs agrees. The last
// tests hold expm1 and log1p against the C++ library and exp_op against the one-lane exp.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Arguments across every regime boundary of the functions, shuffled so lanes mix regimes.
std::vector<double> mixed_inputs() {
    // 709.79 lies past the point where exp overflows a double, and 2e154 past the point where a
    // square does; 5e-324 is the smallest positive double.
    std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, 1e-310, -1e-310, 5e-324, 2.2250738585072014e-308,
                             709.782712893384, 709.79, 710.0, -745.2, -1000.0, -1000.5, 18.714973875, 18.8,
                             1.3407807929942596e154, 2e154, -2e154, 0.999, 1.5, kInf, -kInf, kNaN, 88.72283172607422,
                             89.5, 8.664339742, -104.0, -104.5, 1e300, -1e300, 3.0, -3.0, 1e-8};
    // The fixed seed gives the same arguments on each run, though another standard library may
    // distribute and shuffle them differently.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> e(-60.0, 60.0);
    for (int i = 0; i < 400; ++i) {
        // A factor from 1 to just under 1.5 times a power of two: a remainder of 500 with exponent
        // 3 gives 1.25 * 8 = 10.
        double x = std::ldexp(1.0 + 0.5 * (rng() % 1000) / 1000.0, static_cast<int>(e(rng)));
        v.push_back((rng() & 1) ? x : -x);
        v.push_back(std::bit_cast<double>(rng()));
    }
    std::shuffle(v.begin(), v.end(), rng);
    while (v.size() % 16) v.push_back(1.25);
    // The 37 listed and 800 drawn values make 837, padded to 848, so that loops over packs of 1,
    // 2, 4, 8 or 16 lanes leave no tail unread.
    return v;
}

// Compares bits, not values, so 0.0 and -0.0 count as different.
template <class T>
bool same(T a, T b) {
    if (std::isnan(a) && std::isnan(b)) return true;  // NaN payloads may differ by fma path
    return std::bit_cast<std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>>(a) ==
           std::bit_cast<std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>>(b);
}

template <class P, class F1, class G1>
void check_unary(const std::vector<double>& in, F1 pack_fn, G1 lane_fn, const char* name) {
    using T = typename P::Elem;
    for (size_t i = 0; i + P::W <= in.size(); i += P::W) {
        T lanes[P::W];
        // For a float pack the arguments are narrowed first, so 1e300 becomes infinity and 5e-324
        // zero; the one-lane function gets the narrowed value too.
        for (int l = 0; l < P::W; ++l) lanes[l] = static_cast<T>(in[i + l]);
        P r = pack_fn(P::load_dlanes(lanes));
        for (int l = 0; l < P::W; ++l)
            ASSERT_TRUE(same(r.v[l], lane_fn(lanes[l]))) << name << " W=" << P::W << " lane " << l << " x=" << lanes[l];
    }
}

template <class P, class F2, class G2>
void check_binary(const std::vector<double>& in, F2 pack_fn, G2 lane_fn, const char* name) {
    using T = typename P::Elem;
    // The second operand comes from the pack after the first, so the loop stops one pack early.
    // With W = 4, xs first takes elements 0 to 3 and ys 4 to 7.
    for (size_t i = 0; i + 2 * P::W <= in.size(); i += P::W) {
        T xs[P::W], ys[P::W];
        for (int l = 0; l < P::W; ++l) {
            xs[l] = static_cast<T>(in[i + l]);
            // fmod brings a finite operand below 64 in magnitude, 710 to 6 for instance, and turns
            // an infinity into a NaN.
            ys[l] = static_cast<T>(std::fmod(in[i + P::W + l], 64.0));
        }
        P r = pack_fn(P::load_dlanes(xs), P::load_dlanes(ys));
        for (int l = 0; l < P::W; ++l)
            ASSERT_TRUE(same(r.v[l], lane_fn(xs[l], ys[l]))) << name << " W=" << P::W << " lane " << l;
    }
}

template <class P>
void check_f64_pack(const std::vector<double>& in) {
    check_unary<P>(in, [](P a) { return vexa_exp(a); }, vexang::vexa_exp_impl, "exp");
    check_unary<P>(in, [](P a) { return vexa_log(a); }, vexang::vexa_log_impl, "log");
    check_unary<P>(in, [](P a) { return vexa_sinh(a); }, vexang::vexa_sinh_impl, "sinh");
    check_unary<P>(in, [](P a) { return vexa_cosh(a); }, vexang::vexa_cosh_impl, "cosh");
    check_unary<P>(in, [](P a) { return vexa_tanh(a); }, vexang::vexa_tanh_impl, "tanh");
    check_unary<P>(in, [](P a) { return vexa_asinh(a); }, vexang::vexa_asinh_impl, "asinh");
    check_unary<P>(in, [](P a) { return vexa_acosh(a); }, vexang::vexa_acosh_impl, "acosh");
    check_unary<P>(in, [](P a) { return vexa_atanh(a); }, vexang::vexa_atanh_impl, "atanh");
    check_binary<P>(in, [](P a, P b) { return vexa_pow(a, b); }, vexang::vexa_pow_impl, "pow");
    check_binary<P>(in, [](P a, P b) { return vexa_div(a, b); }, vexang::vexa_div_impl, "div");
}

template <class P>
void check_f32_pack(const std::vector<double>& in) {
    check_unary<P>(in, [](P a) { return vexa_exp(a); }, vexang::vexa_exp_implf, "expf");
    check_unary<P>(in, [](P a) { return vexa_log(a); }, vexang::vexa_log_implf, "logf");
    check_unary<P>(in, [](P a) { return vexa_sinh(a); }, vexang::vexa_sinh_implf, "sinhf");
    check_unary<P>(in, [](P a) { return vexa_cosh(a); }, vexang::vexa_cosh_implf, "coshf");
    check_unary<P>(in, [](P a) { return vexa_tanh(a); }, vexang::vexa_tanh_implf, "tanhf");
    check_unary<P>(in, [](P a) { return vexa_asinh(a); }, vexang::vexa_asinh_implf, "asinhf");
    check_unary<P>(in, [](P a) { return vexa_acosh(a); }, vexang::vexa_acosh_implf, "acoshf");
    check_unary<P>(in, [](P a) { return vexa_atanh(a); }, vexang::vexa_atanh_implf, "atanhf");
    check_binary<P>(in, [](P a, P b) { return vexa_pow(a, b); }, vexang::vexa_pow_implf, "powf");
    check_binary<P>(in, [](P a, P b) { return vexa_div(a, b); }, vexang::vexa_div_implf, "divf");
}

// Ten results per argument, the pack bodies over arrays: the code a generated kernel compiled for
// an instruction set gets, vectorised by the compiler.
template <class P>
inline __attribute__((always_inline)) void all_bodies(const double* x, const double* y, double* out, size_t n) {
    // The second argument of loadu and storeu counts packs, not elements: with W = 4, i = 8 is
    // pack 2.
    for (size_t i = 0; i + P::W <= n; i += P::W) {
        P a = P::loadu(x, i / P::W), b = P::loadu(y, i / P::W);
        P r[10] = {vexa_exp(a),  vexa_log(a),   vexa_sinh(a),  vexa_cosh(a),   vexa_tanh(a),
                   vexa_asinh(a), vexa_acosh(a), vexa_atanh(a), vexa_pow(a, b), vexa_div(a, b)};
        // Function k fills the n results from out[k * n] on, so out needs room for 10 * n
        // elements.
        for (int k = 0; k < 10; ++k) P::storeu(out + k * n, i / P::W, r[k]);
    }
}
#if defined(__x86_64__)
// The target attribute allows AVX2 and FMA inside this function, and all_bodies, being
// always_inline, is compiled here under it. noinline keeps these instructions out of callers that
// also run on hosts without them.
__attribute__((noinline, target("avx2,fma"))) void bodies_avx2(const double* x, const double* y, double* out, size_t n) {
    all_bodies<Avx2Pack>(x, y, out, n);
}
__attribute__((noinline, target("avx512f,avx512dq,avx512vl,avx2,fma"))) void bodies_avx512(const double* x, const double* y,
                                                                                         double* out, size_t n) {
    all_bodies<Avx512Pack>(x, y, out, n);
}
#endif

}  // namespace

#if defined(__x86_64__)
TEST(LaneIdentity, PacksBuiltForTheHostInstructionSetsEqualTheOneLaneBody) {
    std::vector<double> x = mixed_inputs(), y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = std::fmod(x[(i + 7) % x.size()], 64.0);
    const size_t n = x.size();
    // The order must match the first eight entries of r in all_bodies; pow and div take two
    // arguments and are compared apart, as rows 8 and 9.
    double (*const one[8])(double) = {vexang::vexa_exp_impl,   vexang::vexa_log_impl,   vexang::vexa_sinh_impl,
                                      vexang::vexa_cosh_impl,  vexang::vexa_tanh_impl,  vexang::vexa_asinh_impl,
                                      vexang::vexa_acosh_impl, vexang::vexa_atanh_impl};
    for (int isa = 0; isa < 2; ++isa) {
        // The check must come before the call, as a host without the instruction set cannot
        // execute the wrapper. A missing set skips its own round, and the other is still tried.
        if (!vexa_test::host_runs(isa == 0 ? vexa_test::HostIsa::Avx2 : vexa_test::HostIsa::Avx512, "the vector bodies"))
            continue;
        std::vector<double> out(10 * n);
        (isa == 0 ? bodies_avx2 : bodies_avx512)(x.data(), y.data(), out.data(), n);
        for (size_t i = 0; i < n; ++i) {
            for (int k = 0; k < 8; ++k) ASSERT_TRUE(same(out[k * n + i], one[k](x[i]))) << isa << " fn " << k << " x=" << x[i];
            ASSERT_TRUE(same(out[8 * n + i], vexang::vexa_pow_impl(x[i], y[i]))) << isa << " pow " << x[i] << " " << y[i];
            ASSERT_TRUE(same(out[9 * n + i], vexang::vexa_div_impl(x[i], y[i]))) << isa << " div " << x[i] << " " << y[i];
        }
    }
}
#endif

// These packs are instantiated outside the target wrappers, so no host check comes first.
TEST(LaneIdentity, DoublePacksEqualTheOneLaneBody) {
    const std::vector<double> in = mixed_inputs();
    check_f64_pack<ScalarPack>(in);
    check_f64_pack<Avx2Pack>(in);
    check_f64_pack<Avx512Pack>(in);
}

TEST(LaneIdentity, FloatPacksEqualTheOneLaneBody) {
    const std::vector<double> in = mixed_inputs();
    check_f32_pack<ScalarF32Pack>(in);
    check_f32_pack<Avx2F32Pack>(in);
    check_f32_pack<Avx512F32Pack>(in);
}

TEST(LaneIdentity, Expm1AndLog1pAreTheLibraryPerLane) {
    const std::vector<double> in = mixed_inputs();
    for (size_t i = 0; i + 8 <= in.size(); i += 8) {
        Avx512Pack a = Avx512Pack::load_dlanes(in.data() + i);
        Avx512Pack e = vexa_expm1(a), l = vexa_log1p(a);
        for (int k = 0; k < 8; ++k) {
            ASSERT_TRUE(same(e.v[k], std::expm1(in[i + k])));
            ASSERT_TRUE(same(l.v[k], std::log1p(in[i + k])));
        }
    }
    // The double 0.1 must arrive in the lane rounded to float.
    const double cell = 0.1;
    EXPECT_EQ(Avx2F32Pack::bcast_f64(&cell, 0).v[7], 0.1f);
}

TEST(LaneIdentity, ExpOpAppliesTheBodyToEveryLaneOfEveryKind) {
    const std::vector<double> in = mixed_inputs();
    // Lanes compared per kind; the rest of the 16-element buffers is ignored. Odd kinds are float
    // and even ones double, so kind 5 covers 16 floats and kind 6 two doubles.
    const int lanes[8] = {1, 1, 4, 8, 8, 16, 2, 4};
    for (int kind = 0; kind < 8; ++kind) {
        const bool f32 = kind & 1;
        double dout[16], din[16];
        float fout[16], fin[16];
        for (size_t i = 0; i + 16 <= in.size(); i += 16) {
            for (int l = 0; l < 16; ++l) {
                din[l] = in[i + l];
                fin[l] = static_cast<float>(in[i + l]);
            }
            void* r = exp_op(kind, f32 ? static_cast<void*>(fout) : static_cast<void*>(dout),
                             f32 ? static_cast<const void*>(fin) : static_cast<const void*>(din));
            ASSERT_EQ(r, f32 ? static_cast<void*>(fout) : static_cast<void*>(dout));
            for (int l = 0; l < lanes[kind]; ++l) {
                if (f32)
                    ASSERT_TRUE(same(fout[l], vexang::vexa_exp_implf(fin[l]))) << kind << " " << l;
                else
                    ASSERT_TRUE(same(dout[l], vexang::vexa_exp_impl(din[l]))) << kind << " " << l;
            }
        }
    }
    double o, x = 1.0;
    // Kind 8 is one past the last entry of the table above and must yield a null result.
    EXPECT_EQ(exp_op(8, &o, &x), nullptr);
}
