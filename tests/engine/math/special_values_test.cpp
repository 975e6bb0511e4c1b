// Special values of exp, log, pow and the hyperbolic functions, bit for bit, in both precisions.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "math/lane_math.h"

using namespace vexang;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kOddNaN = std::bit_cast<double>(0xFFF4000000000123ull);  // negative signalling-pattern payload
const float kInfF = std::numeric_limits<float>::infinity();
const float kNaNF = std::numeric_limits<float>::quiet_NaN();
const float kOddNaNF = std::bit_cast<float>(0xFFA00123u);
constexpr uint64_t kQNaN = 0x7FF8000000000000ull, kOnes = ~0ull;
constexpr uint32_t kQNaNF = 0x7FC00000u, kOnesF = ~0u;

uint64_t b(double x) { return std::bit_cast<uint64_t>(x); }
uint32_t bf(float x) { return std::bit_cast<uint32_t>(x); }

struct Case1 {
    const char* fn;
    double (*f)(double);
    double x;
    uint64_t want;
};
struct Case2 {
    double x, y;
    uint64_t want;
};
struct Case1F {
    const char* fn;
    float (*f)(float);
    float x;
    uint32_t want;
};

}  // namespace

TEST(SpecialValues, DoubleOneArgument) {
    const double bound = 709.782712893384;
    const Case1 cases[] = {
        {"exp", lane_exp, 0.0, b(1.0)},
        {"exp", lane_exp, -0.0, b(1.0)},
        {"exp", lane_exp, std::nextafter(bound, kInf), b(kInf)},
        {"exp", lane_exp, kInf, b(kInf)},
        {"exp", lane_exp, -kInf, b(0.0)},
        {"exp", lane_exp, -1000.5, b(0.0)},
        {"exp", lane_exp, -1000.0, b(0.0)},
        {"exp", lane_exp, -800.0, b(0.0)},
        {"log", lane_log, 1.0, b(0.0)},
        {"log", lane_log, kInf, b(kInf)},
        {"log", lane_log, 0.0, b(-kInf)},
        {"log", lane_log, -0.0, b(-kInf)},
        {"log", lane_log, -1.0, kQNaN},
        {"log", lane_log, -kInf, kQNaN},
        {"log", lane_log, kNaN, kQNaN},
        {"log", lane_log, kOddNaN, kQNaN},
        {"log", lane_log, -5e-324, kQNaN},
        {"sinh", lane_sinh, 0.0, b(0.0)},
        {"sinh", lane_sinh, -0.0, b(-0.0)},
        {"sinh", lane_sinh, 710.0, b(kInf)},
        {"sinh", lane_sinh, 709.9, b(kInf)},
        {"sinh", lane_sinh, -800.0, b(-kInf)},
        {"sinh", lane_sinh, kInf, b(kInf)},
        {"sinh", lane_sinh, kOddNaN, kOnes},
        {"cosh", lane_cosh, 0.0, b(1.0)},
        {"cosh", lane_cosh, -0.0, b(1.0)},
        {"cosh", lane_cosh, -800.0, b(kInf)},
        {"cosh", lane_cosh, -kInf, b(kInf)},
        {"cosh", lane_cosh, kNaN, kOnes},
        {"tanh", lane_tanh, -0.0, b(-0.0)},
        {"tanh", lane_tanh, 18.8, b(1.0)},
        {"tanh", lane_tanh, 19.0, b(1.0)},
        {"tanh", lane_tanh, -20.0, b(-1.0)},
        {"tanh", lane_tanh, kInf, b(1.0)},
        {"tanh", lane_tanh, kOddNaN, kOnes},
        {"asinh", lane_asinh, -0.0, b(-0.0)},
        {"asinh", lane_asinh, 0.0, b(0.0)},
        {"asinh", lane_asinh, 2e154, b(kInf)},
        {"asinh", lane_asinh, -2e154, b(-kInf)},
        {"asinh", lane_asinh, -kInf, b(-kInf)},
        {"asinh", lane_asinh, kOddNaN, kOnes},
        {"acosh", lane_acosh, 1.0, b(0.0)},
        {"acosh", lane_acosh, 0.999, kOnes},
        {"acosh", lane_acosh, -kInf, kOnes},
        {"acosh", lane_acosh, kInf, b(kInf)},
        {"acosh", lane_acosh, 2e154, b(kInf)},
        {"acosh", lane_acosh, kNaN, kOnes},
        {"atanh", lane_atanh, 1.0, b(kInf)},
        {"atanh", lane_atanh, -1.0, b(-kInf)},
        {"atanh", lane_atanh, -0.0, b(-0.0)},
        {"atanh", lane_atanh, 1.5, kOnes},
        {"atanh", lane_atanh, kInf, kOnes},
        {"atanh", lane_atanh, -kInf, kOnes},
        {"atanh", lane_atanh, kOddNaN, kOnes},
    };
    for (const Case1& c : cases)
        EXPECT_EQ(b(c.f(c.x)), c.want) << c.fn << "(" << c.x << ") = " << c.f(c.x);

    EXPECT_TRUE(std::isfinite(lane_exp(bound)));
    EXPECT_TRUE(std::isnan(lane_exp(kNaN)));
    double sub = lane_exp(-740.0);  // one rounding into the subnormal range
    EXPECT_GT(sub, 0.0);
    EXPECT_LT(sub, 2.2250738585072014e-308);
    EXPECT_EQ(b(sub), b(std::exp(-740.0)));
    EXPECT_TRUE(std::isfinite(lane_log(5e-324)));
    EXPECT_NEAR(lane_log(5e-324), -744.4400719213812, 1e-12);
    EXPECT_TRUE(std::isfinite(lane_sinh(709.0)));
}

TEST(SpecialValues, DoublePowLadder) {
    const double third = 1.0 / 3.0;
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
        EXPECT_EQ(b(lane_pow(c.x, c.y)), c.want) << "pow(" << c.x << ", " << c.y << ") = " << lane_pow(c.x, c.y);
    EXPECT_GT(lane_pow(-2.0, 9007199254740994.0), 0.0);
    EXPECT_EQ(b(lane_pow(-2.5, 3.0)), b(-lane_pow(2.5, 3.0)));
}

TEST(SpecialValues, FloatBodies) {
    const float bound = 88.72283172607422f;
    const Case1F cases[] = {
        {"expf", lane_expf, 0.0f, bf(1.0f)},
        {"expf", lane_expf, -0.0f, bf(1.0f)},
        {"expf", lane_expf, std::nextafter(bound, kInfF), bf(kInfF)},
        {"expf", lane_expf, -104.5f, bf(0.0f)},
        {"expf", lane_expf, -104.0f, bf(0.0f)},
        {"expf", lane_expf, -kInfF, bf(0.0f)},
        {"logf", lane_logf, -0.0f, bf(-kInfF)},
        {"logf", lane_logf, -1.0f, kQNaNF},
        {"logf", lane_logf, kOddNaNF, kQNaNF},
        {"logf", lane_logf, kInfF, bf(kInfF)},
        {"sinhf", lane_sinhf, 89.5f, bf(kInfF)},
        {"sinhf", lane_sinhf, -0.0f, bf(-0.0f)},
        {"coshf", lane_coshf, kNaNF, kOnesF},
        {"tanhf", lane_tanhf, 9.0f, bf(1.0f)},
        {"tanhf", lane_tanhf, 8.7f, bf(1.0f)},
        {"tanhf", lane_tanhf, -0.0f, bf(-0.0f)},
        {"asinhf", lane_asinhf, -0.0f, bf(-0.0f)},
        {"asinhf", lane_asinhf, 2e19f, bf(kInfF)},
        {"asinhf", lane_asinhf, kOddNaNF, kOnesF},
        {"acoshf", lane_acoshf, 1.0f, bf(0.0f)},
        {"acoshf", lane_acoshf, 0.5f, kOnesF},
        {"atanhf", lane_atanhf, 1.0f, bf(kInfF)},
        {"atanhf", lane_atanhf, -1.0f, bf(-kInfF)},
        {"atanhf", lane_atanhf, 2.0f, kOnesF},
    };
    for (const Case1F& c : cases)
        EXPECT_EQ(bf(c.f(c.x)), c.want) << c.fn << "(" << c.x << ") = " << c.f(c.x);
    EXPECT_TRUE(std::isfinite(lane_expf(bound)));
    EXPECT_GT(lane_expf(-103.9f), 0.0f);
    EXPECT_TRUE(std::isnan(lane_expf(kNaNF)));
    EXPECT_TRUE(std::isfinite(lane_logf(1.4e-45f)));
    EXPECT_EQ(bf(lane_powf(kNaNF, 0.0f)), bf(1.0f));
    EXPECT_EQ(bf(lane_powf(1.0f, kNaNF)), bf(1.0f));
    EXPECT_EQ(bf(lane_powf(kNaNF, 2.0f)), kOnesF);
    EXPECT_EQ(bf(lane_powf(-0.0f, 3.0f)), bf(-0.0f));
    EXPECT_EQ(bf(lane_powf(-8.0f, 1.0f / 3.0f)), kQNaNF);
    EXPECT_EQ(bf(lane_powf(-2.0f, 3.0f)), bf(-8.0f));
    EXPECT_EQ(bf(lane_powf(2.0f, 128.0f)), bf(kInfF));
}
