// Special values and regime edges of sin, cos, tan, the inverse trigonometric functions, atan2,
// erf, erfc and cbrt, bit for bit, in both precisions.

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

// The value 1 is also the bit pattern of the smallest positive subnormal, 5e-324, so a row cannot
// ask for exactly that result: the loop would take it as a request for a NaN. The sin row for
// -5e-324 is unaffected because its sign bit is set.
constexpr uint64_t kAnyNaN = 1;  // marker: any NaN

// Each literal has enough digits to name a single double, and the second and third are exactly
// half and a quarter of the first. That lets them stand as expected values in comparisons of bits,
// where a last digit off would fail.
const double kPi = 3.141592653589793, kPi2 = 1.5707963267948966, kPi4 = 0.7853981633974483;


struct Case1 {
    const char* fn;
    double (*f)(double);
    double x;
    uint64_t want;
};
// There is no separate any-NaN marker for floats: kQNaNF plays both parts, and the loop in
// FloatBodies decides from the function's name which one is meant.
struct Case1F {
    // More than a label: the first letter selects how a NaN row is compared, so renaming a row can
    // loosen or tighten its check.
    const char* fn;
    float (*f)(float);
    float x;
    uint32_t want;
};

}  // namespace

TEST(TrigSpecialValues, DoubleOneArgument) {
    // Several arguments sit right at an edge. 1.0000000000000002 is the first double above 1,
    // hence the nearest input outside the domain of asin and acos. erfc(27.3) is about 4e-326,
    // less than half the smallest subnormal, so it rounds to zero. cbrt(5e-324) is the root of
    // 2^-1074, exactly 2^-358. The NaN rows of erf, erfc and cbrt name a definite pattern in place
    // of the marker, so there the returned bits count too.
    const Case1 cases[] = {
        {"sin", vexang::vexa_sin_impl, 0.0, b(0.0)},
        {"sin", vexang::vexa_sin_impl, -0.0, b(-0.0)},
        {"sin", vexang::vexa_sin_impl, 1e-310, b(1e-310)},
        {"sin", vexang::vexa_sin_impl, -5e-324, b(-5e-324)},
        {"sin", vexang::vexa_sin_impl, 1e300, b(-0.8178819121159085)},
        {"sin", vexang::vexa_sin_impl, kInf, kAnyNaN},
        {"sin", vexang::vexa_sin_impl, -kInf, kAnyNaN},
        {"sin", vexang::vexa_sin_impl, kOddNaN, kAnyNaN},
        {"cos", vexang::vexa_cos_impl, 0.0, b(1.0)},
        {"cos", vexang::vexa_cos_impl, -0.0, b(1.0)},
        {"cos", vexang::vexa_cos_impl, 1e300, b(-0.5753861119575491)},
        {"cos", vexang::vexa_cos_impl, 1e22, b(0.523214785395139)},
        {"cos", vexang::vexa_cos_impl, -kInf, kAnyNaN},
        {"cos", vexang::vexa_cos_impl, kNaN, kAnyNaN},
        {"tan", vexang::vexa_tan_impl, 0.0, b(0.0)},
        {"tan", vexang::vexa_tan_impl, -0.0, b(-0.0)},
        {"tan", vexang::vexa_tan_impl, kInf, kAnyNaN},
        {"tan", vexang::vexa_tan_impl, kNaN, kAnyNaN},
        {"asin", vexang::vexa_asin_impl, 0.0, b(0.0)},
        {"asin", vexang::vexa_asin_impl, -0.0, b(-0.0)},
        {"asin", vexang::vexa_asin_impl, 1.0, b(kPi2)},
        {"asin", vexang::vexa_asin_impl, -1.0, b(-kPi2)},
        {"asin", vexang::vexa_asin_impl, 1.0000000000000002, kAnyNaN},
        {"asin", vexang::vexa_asin_impl, -2.0, kAnyNaN},
        {"asin", vexang::vexa_asin_impl, kNaN, kAnyNaN},
        {"acos", vexang::vexa_acos_impl, 1.0, b(0.0)},
        {"acos", vexang::vexa_acos_impl, -1.0, b(kPi)},
        {"acos", vexang::vexa_acos_impl, 0.0, b(kPi2)},
        {"acos", vexang::vexa_acos_impl, 1.0000000000000002, kAnyNaN},
        {"acos", vexang::vexa_acos_impl, -2.0, kAnyNaN},
        {"atan", vexang::vexa_atan_impl, kInf, b(kPi2)},
        {"atan", vexang::vexa_atan_impl, -kInf, b(-kPi2)},
        {"atan", vexang::vexa_atan_impl, -0.0, b(-0.0)},
        {"atan", vexang::vexa_atan_impl, 1.0, b(kPi4)},
        {"atan", vexang::vexa_atan_impl, kNaN, kAnyNaN},
        {"erf", vexang::vexa_erf_impl, 0.0, b(0.0)},
        {"erf", vexang::vexa_erf_impl, -0.0, b(-0.0)},
        {"erf", vexang::vexa_erf_impl, 6.0, b(1.0)},
        {"erf", vexang::vexa_erf_impl, -7.0, b(-1.0)},
        {"erf", vexang::vexa_erf_impl, kInf, b(1.0)},
        {"erf", vexang::vexa_erf_impl, -kInf, b(-1.0)},
        {"erf", vexang::vexa_erf_impl, kOddNaN, kOnes},
        {"erfc", vexang::vexa_erfc_impl, 0.0, b(1.0)},
        {"erfc", vexang::vexa_erfc_impl, -0.0, b(1.0)},
        {"erfc", vexang::vexa_erfc_impl, 27.3, b(0.0)},
        {"erfc", vexang::vexa_erfc_impl, -27.3, b(2.0)},
        {"erfc", vexang::vexa_erfc_impl, kInf, b(0.0)},
        {"erfc", vexang::vexa_erfc_impl, -kInf, b(2.0)},
        {"erfc", vexang::vexa_erfc_impl, kOddNaN, kQNaN},
        {"erfc", vexang::vexa_erfc_impl, kNaN, kQNaN},
        {"cbrt", vexang::vexa_cbrt_impl, 0.0, b(0.0)},
        {"cbrt", vexang::vexa_cbrt_impl, -0.0, b(-0.0)},
        {"cbrt", vexang::vexa_cbrt_impl, kInf, b(kInf)},
        {"cbrt", vexang::vexa_cbrt_impl, -kInf, b(-kInf)},
        {"cbrt", vexang::vexa_cbrt_impl, -27.0, b(-3.0)},
        {"cbrt", vexang::vexa_cbrt_impl, 1.0, b(1.0)},
        {"cbrt", vexang::vexa_cbrt_impl, 8.0, b(2.0)},
        {"cbrt", vexang::vexa_cbrt_impl, 5e-324, b(std::ldexp(1.0, -358))},  // through the 2^64 pre-scale
        {"cbrt", vexang::vexa_cbrt_impl, -0x1p-1071, b(-0x1p-357)},
        {"cbrt", vexang::vexa_cbrt_impl, kOddNaN, kOnes},
    };
    for (const Case1& c : cases) {
        const double r = c.f(c.x);
        // The marker has to be tested first, since no NaN has the bits 1 and the exact comparison
        // would fail. Both branches use EXPECT, so one bad row does not hide the rows after it.
        if (c.want == kAnyNaN)
            EXPECT_TRUE(std::isnan(r)) << c.fn << "(" << c.x << ") = " << r;
        else
            EXPECT_EQ(b(r), c.want) << c.fn << "(" << c.x << ") = " << r;
    }
    // erf below 1e-8 is one multiply by 2/sqrt(pi); erf(2.5) and the next double take the two
    // polynomial regimes, both within an ulp of the exact 0.999593047982555041...
    EXPECT_EQ(b(vexang::vexa_erf_impl(1e-9)), b(1e-9 * 1.12837916709551262756245475959));
    // Doubles just below 1 lie 2^-53, about 1.1e-16, apart, so this tolerance admits two steps
    // either side of the literal.
    EXPECT_NEAR(vexang::vexa_erf_impl(2.5), 0.99959304798255504, 2.3e-16);
    // The same literal serves here: the argument moves by 4.4e-16 and the slope of erf at 2.5 is
    // about 0.002, so the true value changes by only about 1e-18.
    EXPECT_NEAR(vexang::vexa_erf_impl(std::nextafter(2.5, 3.0)), 0.99959304798255504, 2.3e-16);
    // A negative cube root carries its sign through the pair; cbrt(2) and cbrt(4) take the
    // remainders 2 and 0 of the exponent split.
    EXPECT_EQ(b(vexang::vexa_cbrt_impl(-2.0)), b(-vexang::vexa_cbrt_impl(2.0)));
    // The sign check above compares the routine with itself and would pass with a wrong magnitude;
    // these literals pin the magnitude. Unlike the cubes in the table, 2 and 4 have irrational
    // roots, so the final rounding is tested as well.
    EXPECT_EQ(b(vexang::vexa_cbrt_impl(2.0)), b(1.2599210498948732));
    EXPECT_EQ(b(vexang::vexa_cbrt_impl(4.0)), b(1.5874010519681994));
}

TEST(TrigSpecialValues, Atan2SignedZerosAndInfinities) {
    struct Case2 {
        double y, x;
        uint64_t want;
    };
    // kPi2 is exactly twice kPi4, so this sum is three times kPi4 with a single rounding.
    const double p34 = kPi2 + kPi4;
    // Rows are y first, then x, as in the call. With y zero and x negative, the sign of the zero
    // picks the side: 0.0 gives pi and -0.0 gives -pi. For 1e300 over 1e-310 the quotient
    // overflows, yet the angle must still be pi/2. A NaN wins over an infinity in either position.
    const Case2 cases[] = {
        {0.0, 0.0, b(0.0)},       {-0.0, 0.0, b(-0.0)},     {0.0, -0.0, b(kPi)},      {-0.0, -0.0, b(-kPi)},
        {0.0, -5.0, b(kPi)},      {-0.0, -5.0, b(-kPi)},    {0.0, 5.0, b(0.0)},       {-3.0, 0.0, b(-kPi2)},
        {-3.0, -0.0, b(-kPi2)},   {1.0, 0.0, b(kPi2)},      {kInf, kInf, b(kPi4)},    {kInf, -kInf, b(p34)},
        {-kInf, -kInf, b(-p34)},  {-kInf, kInf, b(-kPi4)},  {5.0, kInf, b(0.0)},      {-5.0, kInf, b(-0.0)},
        {5.0, -kInf, b(kPi)},     {-5.0, -kInf, b(-kPi)},   {kInf, 3.0, b(kPi2)},     {-kInf, -3.0, b(-kPi2)},
        {1e300, 1e-310, b(kPi2)}, {1.0, 1.0, b(kPi4)},      {kNaN, 0.0, kOnes},       {0.0, kNaN, kOnes},
        {kOddNaN, kInf, kOnes},   {kInf, kOddNaN, kOnes},
    };
    for (const Case2& c : cases)
        EXPECT_EQ(b(vexang::vexa_atan2_impl(c.y, c.x)), c.want) << "atan2(" << c.y << ", " << c.x << ") = " << vexang::vexa_atan2_impl(c.y, c.x);
    // Every signed-zero and infinite combination gives the C library's angle.
    const double edge[] = {0.0, -0.0, 2.0, -2.0, kInf, -kInf};
    // All 36 ordered pairs are compared with the host library at run time. NaN is not among the
    // values; its result bits are pinned by the table above.
    for (double y : edge)
        for (double x : edge) EXPECT_EQ(b(vexang::vexa_atan2_impl(y, x)), b(std::atan2(y, x))) << y << " " << x;
    // A subnormal abscissa keeps full accuracy through the 2^53 rescale.
    EXPECT_EQ(b(vexang::vexa_atan2_impl(1e-310, 3e-310)), b(std::atan2(1e-310, 3e-310)));
}

TEST(TrigSpecialValues, FloatBodies) {
    // The float nearest pi/2, which lies slightly above the true value; the acosf(-1) result in
    // the table likewise lies above pi.
    const float p2 = 1.5707963705062866f;
    // The 1e-40f row needs subnormals kept: flushing the input or the result to zero would fail
    // it. erfcf(10.1f) is about 3e-46, under half the smallest float subnormal, so zero is the
    // rounded result.
    const Case1F cases[] = {
        {"sinf", vexang::vexa_sin_implf, 0.0f, bf(0.0f)},
        {"sinf", vexang::vexa_sin_implf, -0.0f, bf(-0.0f)},
        {"sinf", vexang::vexa_sin_implf, 1e-40f, bf(1e-40f)},
        {"sinf", vexang::vexa_sin_implf, kInfF, kQNaNF},
        {"cosf", vexang::vexa_cos_implf, 0.0f, bf(1.0f)},
        {"cosf", vexang::vexa_cos_implf, -0.0f, bf(1.0f)},
        {"cosf", vexang::vexa_cos_implf, -kInfF, kQNaNF},
        {"tanf", vexang::vexa_tan_implf, -0.0f, bf(-0.0f)},
        {"tanf", vexang::vexa_tan_implf, kNaNF, kQNaNF},
        {"asinf", vexang::vexa_asin_implf, 1.0f, bf(p2)},
        {"asinf", vexang::vexa_asin_implf, -1.0f, bf(-p2)},
        {"asinf", vexang::vexa_asin_implf, -0.0f, bf(-0.0f)},
        {"acosf", vexang::vexa_acos_implf, 1.0f, bf(0.0f)},
        {"acosf", vexang::vexa_acos_implf, -1.0f, bf(3.1415927410125732f)},
        {"atanf", vexang::vexa_atan_implf, kInfF, bf(p2)},
        {"atanf", vexang::vexa_atan_implf, -kInfF, bf(-p2)},
        {"atanf", vexang::vexa_atan_implf, -0.0f, bf(-0.0f)},
        {"erff", vexang::vexa_erf_implf, -0.0f, bf(-0.0f)},
        {"erff", vexang::vexa_erf_implf, 6.0f, bf(1.0f)},
        {"erff", vexang::vexa_erf_implf, -kInfF, bf(-1.0f)},
        {"erff", vexang::vexa_erf_implf, kOddNaNF, kOnesF},
        {"erfcf", vexang::vexa_erfc_implf, 10.1f, bf(0.0f)},
        {"erfcf", vexang::vexa_erfc_implf, -10.1f, bf(2.0f)},
        {"erfcf", vexang::vexa_erfc_implf, kInfF, bf(0.0f)},
        {"erfcf", vexang::vexa_erfc_implf, -kInfF, bf(2.0f)},
        {"erfcf", vexang::vexa_erfc_implf, -0.0f, bf(1.0f)},
        {"erfcf", vexang::vexa_erfc_implf, kOddNaNF, kQNaNF},
    };
    for (const Case1F& c : cases) {
        const float r = c.f(c.x);
        // For names not starting with 'e', kQNaNF accepts any NaN. erff and erfcf go to the exact
        // comparison, so erfcf of a NaN must return precisely kQNaNF. A new row whose name starts
        // with 'e' gets the strict check too.
        if (c.want == kQNaNF && c.fn[0] != 'e')
            EXPECT_TRUE(std::isnan(r)) << c.fn << "(" << c.x << ") = " << r;
        else
            EXPECT_EQ(bf(r), c.want) << c.fn << "(" << c.x << ") = " << r;
    }
    // erf below 1e-4 is the float-float product with 2/sqrt(pi), rounded once.
    const float x = 5e-5f;
    // The double literal widens x, so the product is formed in double and the cast is the only
    // rounding to float.
    EXPECT_EQ(bf(vexang::vexa_erf_implf(x)), bf(static_cast<float>(1.1283791670955126 * x)));
    // The Cody-Waite regime ends strictly below 125; both sides stay within an ulp.
    EXPECT_NEAR(vexang::vexa_sin_implf(124.9f), std::sin(static_cast<double>(124.9f)), 6e-8);
    // 125 is exact as a float, so the reference needs no cast. The neighbours do: 124.9f can
    // differ from 124.9 by up to 3.8e-6, far more than the tolerance. All three sines have
    // magnitudes between 0.5 and 1, where floats are 2^-24, about 6e-8, apart.
    EXPECT_NEAR(vexang::vexa_sin_implf(125.0f), std::sin(125.0), 6e-8);
    EXPECT_NEAR(vexang::vexa_sin_implf(125.1f), std::sin(static_cast<double>(125.1f)), 6e-8);
}
