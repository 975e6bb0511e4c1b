// Special values of exp, log, pow and the hyperbolic functions, bit for bit, in both precisions.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "math/lane_math.h"
#include "lane_bits.h"

using namespace vexang;
using namespace vexang::test;

namespace {



// One row of a table: the name serves only the failure message. The expected result is an integer
// pattern rather than a double, because comparing doubles would treat 0.0 and -0.0 as equal and
// could never match a NaN.
struct Case1 {
    const char* fn;
    double (*f)(double);
    double x;
    uint64_t want;
};
// Rows for pow alone, so neither a name nor a function pointer is stored.
struct Case2 {
    double x, y;
    uint64_t want;
};
// The single-precision row holds a 32-bit pattern; widening the result to double would lose the
// exact float pattern under test.
struct Case1F {
    const char* fn;
    float (*f)(float);
    float x;
    uint32_t want;
};

}  // namespace

// Results with one required pattern go into the table; those that are only bounded, such as a
// finite or subnormal value, are checked after the loop. The NaN rows are specific to the
// function: log must give kQNaN, while the hyperbolic functions and their inverses must give
// kOnes, so the two constants cannot be swapped.
TEST(SpecialValues, DoubleOneArgument) {
    // The last argument with a finite exponential. The table asks for infinity one representable
    // step above it and a later check asks for a finite value at it, which fixes the switch to a
    // single step.
    const double bound = 709.782712893384;
    // Some rows pin where a body switches to its limit, not just the limit itself. For example,
    // asinh and acosh must return infinity at 2e154, whose square, 4e308, is beyond the largest
    // double of about 1.8e308. A body rewritten to avoid the square would change these results.
    // Likewise sinh must be infinite at 709.9, while the check after the loop wants it finite at
    // 709.0.
    const Case1 cases[] = {
        {"exp", vexang::vexa_exp_impl, 0.0, b(1.0)},
        {"exp", vexang::vexa_exp_impl, -0.0, b(1.0)},
        {"exp", vexang::vexa_exp_impl, std::nextafter(bound, kInf), b(kInf)},
        {"exp", vexang::vexa_exp_impl, kInf, b(kInf)},
        {"exp", vexang::vexa_exp_impl, -kInf, b(0.0)},
        {"exp", vexang::vexa_exp_impl, -1000.5, b(0.0)},
        {"exp", vexang::vexa_exp_impl, -1000.0, b(0.0)},
        {"exp", vexang::vexa_exp_impl, -800.0, b(0.0)},
        {"log", vexang::vexa_log_impl, 1.0, b(0.0)},
        {"log", vexang::vexa_log_impl, kInf, b(kInf)},
        {"log", vexang::vexa_log_impl, 0.0, b(-kInf)},
        {"log", vexang::vexa_log_impl, -0.0, b(-kInf)},
        {"log", vexang::vexa_log_impl, -1.0, kQNaN},
        {"log", vexang::vexa_log_impl, -kInf, kQNaN},
        {"log", vexang::vexa_log_impl, kNaN, kQNaN},
        {"log", vexang::vexa_log_impl, kOddNaN, kQNaN},
        {"log", vexang::vexa_log_impl, -5e-324, kQNaN},
        {"sinh", vexang::vexa_sinh_impl, 0.0, b(0.0)},
        {"sinh", vexang::vexa_sinh_impl, -0.0, b(-0.0)},
        {"sinh", vexang::vexa_sinh_impl, 710.0, b(kInf)},
        {"sinh", vexang::vexa_sinh_impl, 709.9, b(kInf)},
        {"sinh", vexang::vexa_sinh_impl, -800.0, b(-kInf)},
        {"sinh", vexang::vexa_sinh_impl, kInf, b(kInf)},
        {"sinh", vexang::vexa_sinh_impl, kOddNaN, kOnes},
        {"cosh", vexang::vexa_cosh_impl, 0.0, b(1.0)},
        {"cosh", vexang::vexa_cosh_impl, -0.0, b(1.0)},
        {"cosh", vexang::vexa_cosh_impl, -800.0, b(kInf)},
        {"cosh", vexang::vexa_cosh_impl, -kInf, b(kInf)},
        {"cosh", vexang::vexa_cosh_impl, kNaN, kOnes},
        {"tanh", vexang::vexa_tanh_impl, -0.0, b(-0.0)},
        {"tanh", vexang::vexa_tanh_impl, 18.8, b(1.0)},
        {"tanh", vexang::vexa_tanh_impl, 19.0, b(1.0)},
        {"tanh", vexang::vexa_tanh_impl, -20.0, b(-1.0)},
        {"tanh", vexang::vexa_tanh_impl, kInf, b(1.0)},
        {"tanh", vexang::vexa_tanh_impl, kOddNaN, kOnes},
        {"asinh", vexang::vexa_asinh_impl, -0.0, b(-0.0)},
        {"asinh", vexang::vexa_asinh_impl, 0.0, b(0.0)},
        {"asinh", vexang::vexa_asinh_impl, 2e154, b(kInf)},
        {"asinh", vexang::vexa_asinh_impl, -2e154, b(-kInf)},
        {"asinh", vexang::vexa_asinh_impl, -kInf, b(-kInf)},
        {"asinh", vexang::vexa_asinh_impl, kOddNaN, kOnes},
        {"acosh", vexang::vexa_acosh_impl, 1.0, b(0.0)},
        {"acosh", vexang::vexa_acosh_impl, 0.999, kOnes},
        {"acosh", vexang::vexa_acosh_impl, -kInf, kOnes},
        {"acosh", vexang::vexa_acosh_impl, kInf, b(kInf)},
        {"acosh", vexang::vexa_acosh_impl, 2e154, b(kInf)},
        {"acosh", vexang::vexa_acosh_impl, kNaN, kOnes},
        {"atanh", vexang::vexa_atanh_impl, 1.0, b(kInf)},
        {"atanh", vexang::vexa_atanh_impl, -1.0, b(-kInf)},
        {"atanh", vexang::vexa_atanh_impl, -0.0, b(-0.0)},
        {"atanh", vexang::vexa_atanh_impl, 1.5, kOnes},
        {"atanh", vexang::vexa_atanh_impl, kInf, kOnes},
        {"atanh", vexang::vexa_atanh_impl, -kInf, kOnes},
        {"atanh", vexang::vexa_atanh_impl, kOddNaN, kOnes},
    };
    for (const Case1& c : cases)
        EXPECT_EQ(b(c.f(c.x)), c.want) << c.fn << "(" << c.x << ") = " << c.f(c.x);

    EXPECT_TRUE(std::isfinite(vexang::vexa_exp_impl(bound)));
    // Only NaN-ness is required of exp here, not a particular pattern as in the log rows.
    EXPECT_TRUE(std::isnan(vexang::vexa_exp_impl(kNaN)));
    double sub = vexang::vexa_exp_impl(-740.0);  // one rounding into the subnormal range
    EXPECT_GT(sub, 0.0);
    // The limit is the smallest normal double, so together with the check above it the result must
    // be a nonzero subnormal.
    EXPECT_LT(sub, 2.2250738585072014e-308);
    // Subnormals have fewer significant bits, so rounding first to full precision and then again
    // to the subnormal grid could change the last bit; the library result exposes that.
    EXPECT_EQ(b(sub), b(std::exp(-740.0)));
    EXPECT_TRUE(std::isfinite(vexang::vexa_log_impl(5e-324)));
    // 5e-324 is 2^-1074, the smallest positive double, so the expected logarithm is -1074 times ln
    // 2, about -744.44.
    EXPECT_NEAR(vexang::vexa_log_impl(5e-324), -744.4400719213812, 1e-12);
    EXPECT_TRUE(std::isfinite(vexang::vexa_sinh_impl(709.0)));
}

// The order of the special cases matters: a zero exponent or a base of 1 gives 1 even when the
// other argument is NaN, so both must be decided before NaN propagates.
TEST(SpecialValues, DoublePowLadder) {
    // As a double this is not an integer, so a negative base has no real result: pow(-8, third)
    // must be NaN, not -2.
    const double third = 1.0 / 3.0;
    // The sign of a result from a negative base depends on whether the exponent is an odd integer.
    // 9007199254740991 is 2^53 - 1 and 4503599627370497 is 2^52 + 1, both odd and exactly
    // representable, so -1 stays negative. The range rows work the same way at both ends: 2^1024
    // is the first power of two past the largest double, and 2^-1100 is far below the smallest
    // subnormal, 2^-1074.
    const Case2 cases[] = {
        {2.0, 0.0, b(1.0)},          {kNaN, 0.0, b(1.0)},          {kNaN, -0.0, b(1.0)},
        {1.0, kNaN, b(1.0)},         {1.0, kInf, b(1.0)},          {kNaN, 2.0, kOnes},
        {2.0, kNaN, kOnes},          {kOddNaN, 3.0, kOnes},        {-8.0, third, kQNaN},
        {-2.0, 0.5, kQNaN},          {-0.0, 3.0, b(-0.0)},         {-0.0, -3.0, b(-kInf)},
        {0.0, -2.0, b(kInf)},        {-0.0, 2.0, b(0.0)},          {-kInf, 3.0, b(-kInf)},
        {-kInf, -3.0, b(-0.0)},      {kInf, -1.0, b(0.0)},         {-kInf, 2.0, b(kInf)},
        {0.5, kInf, b(0.0)},         {0.5, -kInf, b(kInf)},        {2.0, kInf, b(kInf)},
        {2.0, -kInf, b(0.0)},        {-1.0, kInf, b(1.0)},         {-1.0, -kInf, b(1.0)},
        {2.0, 1025.0, b(kInf)},      {2.0, 1024.0, b(kInf)},       {2.0, -1100.0, b(0.0)},
        {-1.0, 9007199254740991.0, b(-1.0)},                       {-1.0, 4503599627370497.0, b(-1.0)},
        {2.0, 3.0, b(8.0)},          {-2.0, 3.0, b(-8.0)},         {-2.0, 2.0, b(4.0)},
    };
    for (const Case2& c : cases)
        EXPECT_EQ(b(vexang::vexa_pow_impl(c.x, c.y)), c.want) << "pow(" << c.x << ", " << c.y << ") = " << vexang::vexa_pow_impl(c.x, c.y);
    // From 2^53 upwards each double is an even integer, so this exponent, 2^53 + 2, must give a
    // positive result.
    EXPECT_GT(vexang::vexa_pow_impl(-2.0, 9007199254740994.0), 0.0);
    // Comparing with the negated result for the positive base ties the two signs to the same
    // magnitude, bit for bit.
    EXPECT_EQ(b(vexang::vexa_pow_impl(-2.5, 3.0)), b(-vexang::vexa_pow_impl(2.5, 3.0)));
}

// Follows the double tests at the limits of single precision, with the pow cases written out one
// by one after the table.
TEST(SpecialValues, FloatBodies) {
    const float bound = 88.72283172607422f;
    // The thresholds move with the format: asinhf is infinite at 2e19, whose square, 4e38, exceeds
    // the largest float of about 3.4e38.
    const Case1F cases[] = {
        {"expf", vexang::vexa_exp_implf, 0.0f, bf(1.0f)},
        {"expf", vexang::vexa_exp_implf, -0.0f, bf(1.0f)},
        {"expf", vexang::vexa_exp_implf, std::nextafter(bound, kInfF), bf(kInfF)},
        {"expf", vexang::vexa_exp_implf, -104.5f, bf(0.0f)},
        {"expf", vexang::vexa_exp_implf, -104.0f, bf(0.0f)},
        {"expf", vexang::vexa_exp_implf, -kInfF, bf(0.0f)},
        {"logf", vexang::vexa_log_implf, -0.0f, bf(-kInfF)},
        {"logf", vexang::vexa_log_implf, -1.0f, kQNaNF},
        {"logf", vexang::vexa_log_implf, kOddNaNF, kQNaNF},
        {"logf", vexang::vexa_log_implf, kInfF, bf(kInfF)},
        {"sinhf", vexang::vexa_sinh_implf, 89.5f, bf(kInfF)},
        {"sinhf", vexang::vexa_sinh_implf, -0.0f, bf(-0.0f)},
        {"coshf", vexang::vexa_cosh_implf, kNaNF, kOnesF},
        {"tanhf", vexang::vexa_tanh_implf, 9.0f, bf(1.0f)},
        {"tanhf", vexang::vexa_tanh_implf, 8.7f, bf(1.0f)},
        {"tanhf", vexang::vexa_tanh_implf, -0.0f, bf(-0.0f)},
        {"asinhf", vexang::vexa_asinh_implf, -0.0f, bf(-0.0f)},
        {"asinhf", vexang::vexa_asinh_implf, 2e19f, bf(kInfF)},
        {"asinhf", vexang::vexa_asinh_implf, kOddNaNF, kOnesF},
        {"acoshf", vexang::vexa_acosh_implf, 1.0f, bf(0.0f)},
        {"acoshf", vexang::vexa_acosh_implf, 0.5f, kOnesF},
        {"atanhf", vexang::vexa_atanh_implf, 1.0f, bf(kInfF)},
        {"atanhf", vexang::vexa_atanh_implf, -1.0f, bf(-kInfF)},
        {"atanhf", vexang::vexa_atanh_implf, 2.0f, kOnesF},
    };
    for (const Case1F& c : cases)
        EXPECT_EQ(bf(c.f(c.x)), c.want) << c.fn << "(" << c.x << ") = " << c.f(c.x);
    EXPECT_TRUE(std::isfinite(vexang::vexa_exp_implf(bound)));
    // Half the smallest float subnormal is 2^-150, about e^-103.97. The result for -103.9 lies
    // above that and rounds up to a nonzero value, while the table's -104.0 lies below it and
    // gives zero.
    EXPECT_GT(vexang::vexa_exp_implf(-103.9f), 0.0f);
    EXPECT_TRUE(std::isnan(vexang::vexa_exp_implf(kNaNF)));
    // The literal rounds to the smallest positive float, so log has to handle a subnormal argument
    // instead of treating it as zero.
    EXPECT_TRUE(std::isfinite(vexang::vexa_log_implf(1.4e-45f)));
    EXPECT_EQ(bf(vexang::vexa_pow_implf(kNaNF, 0.0f)), bf(1.0f));
    EXPECT_EQ(bf(vexang::vexa_pow_implf(1.0f, kNaNF)), bf(1.0f));
    EXPECT_EQ(bf(vexang::vexa_pow_implf(kNaNF, 2.0f)), kOnesF);
    EXPECT_EQ(bf(vexang::vexa_pow_implf(-0.0f, 3.0f)), bf(-0.0f));
    EXPECT_EQ(bf(vexang::vexa_pow_implf(-8.0f, 1.0f / 3.0f)), kQNaNF);
    EXPECT_EQ(bf(vexang::vexa_pow_implf(-2.0f, 3.0f)), bf(-8.0f));
    // 2^128 is the first power of two beyond the float range.
    EXPECT_EQ(bf(vexang::vexa_pow_implf(2.0f, 128.0f)), bf(kInfF));
}
