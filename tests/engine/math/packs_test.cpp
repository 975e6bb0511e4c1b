// The lane vocabulary of the prelude: conversions, integer lanes, max/min, reductions, masks and
// bool banks, double-double operations and the soft divide.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>

#include "math/vexa_pack_engine.h"

namespace {

// Checks pack operations on hand-picked values and on random ones from fixed seeds, reading the
// results back one lane at a time. Operands are often one value broadcast to a whole pack, and the
// lane read is often not lane 0, so that work done only in the first lane would show. Where the
// sign of a zero or the payload of a NaN matters, results are compared as integers, because ==
// takes 0.0 and -0.0 as equal and a NaN as unequal to itself.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
uint32_t bitsf(float x) { return std::bit_cast<uint32_t>(x); }
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr long long kI64Min = std::numeric_limits<long long>::min();
constexpr int kI32Min = std::numeric_limits<int>::min();

}  // namespace

TEST(LanePacks, TruncationAndRoundingToIntegers) {
    struct C {
        double x;
        long long trunc, round;
    };
    // Halves round away from zero. 0.49999999999999994 guards against adding 0.5 and truncating,
    // since that sum rounds to 1.0; 2^52 + 1 guards against the same shortcut, since its sum
    // rounds to 2^52 + 2. NaN, infinity and values beyond the 64-bit range give the minimum
    // integer, which is also the correct answer for exactly -2^63.
    const C cases[] = {{7.5, 7, 8},
                       {-2.5, -2, -3},
                       {0.49999999999999994, 0, 0},
                       {-0.5, 0, -1},
                       {9223372036854775808.0, kI64Min, kI64Min},
                       {-9223372036854775808.0, kI64Min, kI64Min},
                       {-9223372036854775808.0 - 4096.0, kI64Min, kI64Min},
                       {kInf, kI64Min, kI64Min},
                       {kNaN, kI64Min, kI64Min},
                       {4503599627370497.0, 4503599627370497LL, 4503599627370497LL}};
    for (const C& c : cases) {
        Avx2Pack p = Avx2Pack::set1(c.x);
        EXPECT_EQ(vexa_lane_i(vexa_itrunc(p), 3), c.trunc) << c.x;
        EXPECT_EQ(vexa_lane_i(vexa_iround(ScalarPack::set1(c.x)), 0), c.round) << c.x;
    }
    EXPECT_EQ(vexa_trunc_to_i64(-9223372036854775808.0), kI64Min);
    // vexa_llround is llround for every double
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        double x = std::bit_cast<double>(rng());
        // std::llround has no specified result for NaN or for values outside long long, so these
        // are left out of the comparison.
        if (std::isnan(x) || std::fabs(x) >= 9223372036854775808.0) continue;
        ASSERT_EQ(vexa_llround(x), std::llround(x)) << x;
        // Random bit patterns seldom land on a half, so this draws multiples of 1, 1/2, 1/4 or 1/8
        // between -2048 and 2047. For example, 5 scaled by 2^-1 is 2.5 and must round to 3.
        double y = std::ldexp(static_cast<double>(rng() % 4096) - 2048.0, -static_cast<int>(rng() % 4));
        ASSERT_EQ(vexa_llround(y), std::llround(y)) << y;
    }
    // float lanes
    EXPECT_EQ(vexa_lane_i(vexa_itrunc(Avx2F32Pack::set1(3.0e9f)), 5), kI32Min);
    EXPECT_EQ(vexa_lane_i(vexa_itrunc(ScalarF32Pack::set1(NAN)), 0), kI32Min);
    EXPECT_EQ(vexa_lane_i(vexa_itrunc(ScalarF32Pack::set1(-2147483648.0f)), 0), kI32Min);
    EXPECT_EQ(vexa_lane_i(vexa_iround(ScalarF32Pack::set1(2.5f)), 0), 3);
    EXPECT_EQ(vexa_lane_i(vexa_iround(ScalarF32Pack::set1(-2.5f)), 0), -3);
    // Rounding a float lane beyond the int range keeps the low 32 bits, unlike truncation above,
    // which gives the minimum. 3000000000 - 2^32 = -1294967296.
    EXPECT_EQ(vexa_lane_i(vexa_iround(Avx512F32Pack::set1(3.0e9f)), 15), static_cast<int>(3000000000LL - 4294967296LL));
}

TEST(LanePacks, IntegerLanesWrapAndShiftLogically) {
    Avx512Pack a = Avx512Pack::seti1(std::numeric_limits<long long>::max());
    EXPECT_EQ(vexa_lane_i(vexa_iadd(a, Avx512Pack::seti1(1)), 7), kI64Min);
    EXPECT_EQ(vexa_lane_i(vexa_iadd(ScalarPack::seti1(std::numeric_limits<long long>::max()), ScalarPack::seti1(1)), 0), kI64Min);
    // A logical shift brings in zeros, so the top four bits of -1 come down as 15; an arithmetic
    // shift would leave -1.
    EXPECT_EQ(vexa_lane_i(vexa_ishr(ScalarPack::seti1(-1), 60), 0), 15);
    EXPECT_EQ(vexa_lane_i(vexa_ishr(Avx2F32Pack::seti1(-1), 28), 2), 15);
    // (2^32 + 1)^2 = 2^64 + 2^33 + 1, and dropping the 2^64 leaves 0x200000001. The surviving 2^33
    // comes from the cross products of the 32-bit halves, so a multiply of the low halves alone
    // would return 1.
    EXPECT_EQ(vexa_lane_i(vexa_imul(Avx2Pack::seti1(0x100000001LL), Avx2Pack::seti1(0x100000001LL)), 1), 0x200000001LL);
    EXPECT_EQ(vexa_lane_i(vexa_isub(ScalarF32Pack::seti1(kI32Min), ScalarF32Pack::seti1(1)), 0), 2147483647);
    // 2^53 + 1 has no double of its own and lies halfway between two, so the conversion rounds to
    // the even one, 2^53.
    EXPECT_EQ(vexa_itod(ScalarPack::seti1(9007199254740993LL)).v[0], 9007199254740992.0);
}

TEST(LanePacks, MaxMinReturnFirstOperandOnTiesAndNaN) {
    // The second operand wins only when it compares strictly greater (or smaller, for min). A NaN
    // therefore passes through from the first position but is dropped from the second, and
    // swapping the arguments changes the result.
    auto mx = [](double a, double b) { return vexa_max(Avx2Pack::set1(a), Avx2Pack::set1(b)).v[2]; };
    auto mn = [](double a, double b) { return vexa_min(ScalarPack::set1(a), ScalarPack::set1(b)).v[0]; };
    EXPECT_TRUE(std::isnan(mx(kNaN, 1.0)));
    EXPECT_EQ(mx(1.0, kNaN), 1.0);
    EXPECT_EQ(bits(mx(0.0, -0.0)), bits(0.0));
    EXPECT_EQ(bits(mx(-0.0, 0.0)), bits(-0.0));
    EXPECT_TRUE(std::isnan(mn(kNaN, 1.0)));
    EXPECT_EQ(mn(1.0, kNaN), 1.0);
    EXPECT_EQ(bits(mn(-0.0, 0.0)), bits(-0.0));
    EXPECT_EQ(bits(vexa_fabs(Avx2Pack::set1(-0.0)).v[0]), 0u);
    // Negation flips the sign bit even of a NaN and keeps the payload.
    EXPECT_EQ(bits((-Avx512Pack::set1(kNaN)).v[3]), bits(kNaN) ^ 0x8000000000000000ull);
}

TEST(LanePacks, LaneSumUsesTheFixedHalvingOrder) {
    double cell = 0;
    // Halving adds lanes (0,2) and (1,3) first: 0 + 2 = 2. From left to right, 1e16 + 1 would
    // round back to 1e16 and the total would be 1.
    double lanes4[4] = {1e16, 1.0, -1e16, 1.0};
    Avx2Pack::store_reduce(&cell, 0, Avx2Pack::load_dlanes(lanes4));
    EXPECT_EQ(cell, 2.0);
    double lanes8[8] = {1e16, 1, 0, 0, -1e16, 1, 0, 0};  // pairs (0,4), (1,5) first
    EXPECT_EQ(Avx512Pack::reduce_add(Avx512Pack::load_dlanes(lanes8)), 2.0);
    float lanes16[16] = {};
    lanes16[0] = 1e8f;
    lanes16[8] = -1e8f;
    lanes16[1] = 1.0f;
    lanes16[9] = 1.0f;  // a left-to-right sum would lose both ones
    EXPECT_EQ(Avx512F32Pack::reduce_add(Avx512F32Pack::load_dlanes(lanes16)), 2.0f);
    double scalar_cell[2] = {3.5, 9.0};
    Avx2Pack p = Avx2Pack::load_lane0(scalar_cell, 0);
    EXPECT_EQ(p.v[0], 3.5);
    for (int l = 1; l < 4; ++l) EXPECT_EQ(bits(p.v[l]), 0u);
    // Lanes 1 to 3 are zero, so the sum is the loaded value again. The result 3.5 shows that the
    // cell is overwritten rather than added to, which would give 7.0, and the neighbouring 9.0
    // shows that a single element is written.
    Avx2Pack::store_reduce(scalar_cell, 0, p);
    EXPECT_EQ(scalar_cell[0], 3.5);
    EXPECT_EQ(scalar_cell[1], 9.0);
}

TEST(LanePacks, MasksBoolBanksAndCompares) {
    unsigned char bank[20];
    // The filler is neither 0 nor 1, so a byte that a store did not reach can be told from a
    // stored bool.
    std::memset(bank, 0xAA, sizeof bank);
    unsigned char src[16] = {0, 2, 255, 0, 1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9};
    Avx512F32Mask m = Avx512F32Mask::load_b(src, 0);
    vexa_store_b(bank, 0, m);
    for (int l = 0; l < 16; ++l) EXPECT_EQ(bank[l], src[l] ? 1 : 0) << l;
    EXPECT_EQ(bank[16], 0xAA);
    // The scalar forms index single bytes: src[2] = 255 is read as true and stored as 1 in byte 17
    // alone.
    vexa_store_b_scalar(bank, 17, Avx2Mask::load_b_scalar(src, 2));
    EXPECT_EQ(bank[17], 1);
    EXPECT_EQ(bank[18], 0xAA);
    // The index counts whole packs, so 1 means byte offset 4. The source bytes 0, 2, 255, 0 become
    // 0, 1, 1, 0, the opposite of what the first store left in those four bytes, so a missing
    // write cannot go unnoticed.
    vexa_store_b(bank, 1, Avx2KMask::load_b(src, 0));  // W = 4: bytes 4..7
    EXPECT_EQ(bank[4], 0);
    EXPECT_EQ(bank[5], 1);
    EXPECT_EQ(bank[6], 1);
    EXPECT_EQ(bank[7], 0);
    EXPECT_EQ(bank[15], 1);  // untouched since the 16-byte store
    // The complement must stay within the lane count: 4, 1 and 16 bits in these three checks.
    // Stray bits above it would make an all-false mask nonzero.
    EXPECT_EQ(vexa_not(Avx2KMask::imm(1)).k, 0);
    EXPECT_EQ(vexa_not(ScalarKMask::imm(0)).k, 1);
    EXPECT_EQ(vexa_not(Avx512F32Mask::imm(0)).k, 0xFFFF);
    // ordered compares are false with NaN; ne is true with NaN on every pack
    Avx2Pack n = Avx2Pack::set1(kNaN), one = Avx2Pack::set1(1.0);
    EXPECT_FALSE(Avx2Mask::lt(n, one).get(0));
    EXPECT_FALSE(Avx2Mask::eq(n, n).get(1));
    EXPECT_TRUE(Avx2Mask::ne(n, one).get(2));
    EXPECT_TRUE(ScalarMask::ne(ScalarPack::set1(kNaN), ScalarPack::set1(1.0)).get(0));
    EXPECT_TRUE(Avx512Mask::ne(Avx512Pack::set1(kNaN), Avx512Pack::set1(kNaN)).get(7));
    EXPECT_TRUE(Avx2Mask::is_inf(Avx2Pack::set1(-kInf)).get(0));
    EXPECT_FALSE(Avx2Mask::is_inf(n).get(0));
    EXPECT_FALSE(Avx2Mask::is_finite(n).get(0));
    EXPECT_TRUE(Avx512F32Mask::is_finite(Avx512F32Pack::set1(3.4e38f)).get(15));
    // A true lane of this vector mask has all its bits set, which reads as -1.
    EXPECT_EQ(Avx2Mask::lt(one, Avx2Pack::set1(2.0)).m[3], -1);
}

TEST(DoubleDouble, ExactSumsAndProducts) {
    const double tiny = std::ldexp(1.0, -60);
    VexaDD<ScalarPack> s = vexa_dd_add_ss(ScalarPack::set1(1.0), ScalarPack::set1(tiny));
    EXPECT_EQ(s.x.v[0], 1.0);
    EXPECT_EQ(s.y.v[0], tiny);
    // The smaller operand comes first here. A two-sum that relies on the larger one being first
    // would compute (1e-20 - 1) + 1 = 0 and lose the low part.
    s = vexa_dd_add2_ss(ScalarPack::set1(1e-20), ScalarPack::set1(1.0));
    EXPECT_EQ(s.x.v[0], 1.0);
    EXPECT_EQ(s.y.v[0], 1e-20);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1e5, 1e5);
    for (int i = 0; i < 1000; ++i) {
        double a = u(rng), b = u(rng);
        VexaDD<ScalarPack> p = vexa_dd_mul_ss(ScalarPack::set1(a), ScalarPack::set1(b));
        long double exact = static_cast<long double>(a) * static_cast<long double>(b);
        // The head and tail together equal the exact product, so each side rounds the same real
        // number once to long double and the results must agree.
        ASSERT_EQ(static_cast<long double>(p.x.v[0]) + static_cast<long double>(p.y.v[0]), exact);
        ASSERT_EQ(p.x.v[0], a * b);
    }
    // The sign is taken from the sign bit, not from a comparison with zero, so -0.0 negates as
    // well.
    EXPECT_EQ(bits(vexa_mulsign(ScalarPack::set1(2.0), ScalarPack::set1(-0.0)).v[0]), bits(-2.0));
    EXPECT_EQ(bits(vexa_mulsign(ScalarPack::set1(kNaN), ScalarPack::set1(-1.0)).v[0]), bits(kNaN) ^ 0x8000000000000000ull);
    // rint2: ties to even over the whole range, -0 kept
    const double r[][2] = {{-0.3, -0.0}, {2.5, 2.0}, {3.5, 4.0}, {-2.5, -2.0}, {4503599627370497.0, 4503599627370497.0}, {1e300, 1e300}};
    for (const auto& c : r) EXPECT_EQ(bits(vexa_rint2(ScalarPack::set1(c[0])).v[0]), bits(c[1])) << c[0];
    EXPECT_EQ(bitsf(vexa_rint2f(ScalarF32Pack::set1(-0.3f)).v[0]), bitsf(-0.0f));
}

// The soft divide equals the hardware quotient for every input whose quotient is not NaN.
TEST(SoftDivide, MatchesHardwareDivision) {
    std::mt19937_64 rng(11);
    // A NaN quotient is expected as one fixed positive quiet pattern, not as the hardware's own
    // NaN, whose sign may differ. A failed ASSERT leaves only this lambda, so the calling loops
    // carry on.
    auto check = [](double a, double b) {
        double q = vexa_div(ScalarPack::set1(a), ScalarPack::set1(b)).v[0];
        double h = a / b;
        if (std::isnan(h)) {
            ASSERT_EQ(bits(q), 0x7FF8000000000000ull) << a << " / " << b;
        } else {
            ASSERT_EQ(bits(q), bits(h)) << std::hexfloat << a << " / " << b;
        }
    };
    auto checkf = [](float a, float b) {
        float q = vexa_div(ScalarF32Pack::set1(a), ScalarF32Pack::set1(b)).v[0];
        float h = a / b;
        if (std::isnan(h)) {
            ASSERT_EQ(bitsf(q), 0x7FC00000u) << a << " / " << b;
        } else {
            ASSERT_EQ(bitsf(q), bitsf(h)) << std::hexfloat << a << " / " << b;
        }
    };
    const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, 1.0, -3.0, 5e-324, -2.2250738585072014e-308,
                               1.7976931348623157e308, std::bit_cast<double>(0x3E8FFFFFFFFFFFFFull), 2.0 - std::ldexp(1.0, -52)};
    for (double a : specials)
        for (double b : specials) check(a, b);
    // The divisor is 2^-22 * (1 - 2^-53), so the true quotient is a hair above the midpoint
    // between 2^22 and the next double. It must round up; a slightly low estimate would return
    // 2^22.
    EXPECT_EQ(vexa_div(ScalarPack::set1(1.0), ScalarPack::set1(std::bit_cast<double>(0x3E8FFFFFFFFFFFFFull))).v[0],
              std::nextafter(4194304.0, 1e300));
    // For odd j the divisor is 2 * (1 - j * 2^-53), which puts the quotient just above a midpoint
    // between two doubles. These are hard cases for the final rounding.
    for (int j = 1; j < 2000; j += 2) check(std::ldexp(1.0, j % 40 - 20), 2.0 - j * std::ldexp(1.0, -52));
    for (int i = 0; i < 100000; ++i) {
        double a = std::bit_cast<double>(rng()), b = std::bit_cast<double>(rng());
        check(a, b);
        std::uniform_real_distribution<double> u(1.0, 2.0);
        double c = u(rng), d = u(rng);
        check(c, d);
        // Scaling by 2^-1070 leaves the numerator only about four fraction bits, and the quotient
        // must then be rounded at subnormal precision.
        check(std::ldexp(c, -1070), d);  // subnormal numerator and quotient
        check(c, std::ldexp(d, -1060));  // overflow
        checkf(std::bit_cast<float>(static_cast<uint32_t>(rng())), std::bit_cast<float>(static_cast<uint32_t>(rng())));
        checkf(static_cast<float>(c), static_cast<float>(d));
        checkf(std::ldexp(static_cast<float>(c), -140), static_cast<float>(d));
    }
    const float fs[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1.0f, 1e-45f, 3.4e38f};
    for (float a : fs)
        for (float b : fs) checkf(a, b);
    // every lane of a vector pack
    double al[8] = {1, 2, 3, 0, -0.0, 7e-310, 1e300, -5}, bl[8] = {3, 0, -7, 0, 4, 3, 1e-300, 1e-320};
    Avx512Pack q = vexa_div(Avx512Pack::load_dlanes(al), Avx512Pack::load_dlanes(bl));
    for (int l = 0; l < 8; ++l) {
        if (std::isnan(al[l] / bl[l]))
            EXPECT_EQ(bits(q.v[l]), 0x7FF8000000000000ull);
        else
            EXPECT_EQ(bits(q.v[l]), bits(al[l] / bl[l])) << l;
    }
}
