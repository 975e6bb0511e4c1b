// The pow routine against vexa_pow_impl, bit for bit: a million (x, y) pairs (every binade of x
// with both signs, integer, odd, non-integer and huge y, the specials crossed with each other),
// the named specials, the same sweep under the software divide, and the pow group's rows.
#include "processor/routines_math_sweep.h"

#include "codegen/codegen_context.h"
#include "vexaNG/apiNG.h"

namespace vexang::test {
namespace {

// Builds a million operand pairs, runs them through the routine and counts the results whose bits
// differ from the reference. pow_pairs places the crossed specials first and random pairs after
// them, so a shortened list still has the named cases for the scalar kind. The sweep runs again in
// a child process with the divide switch set, while the specials and constant rows are checked
// against fixed bit patterns.
double pow_oracle(double x, double y) { return vexa_pow_impl(x, y); }

void pow_pairs(std::vector<double>& x, std::vector<double>& y) {
    const double specials[] = {0.0,  -0.0, 1.0,  -1.0,   kInf, -kInf, kNaN, 2.0,     -2.0,    0.5,    -8.0, 1.0 / 3,
                               3.0,  -3.0, 1e300, 1e-300, 0x1p-1074, -0x1p-1074, 0x1p53, 0x1p53 + 2, 0x1p52 + 1, -0x1p52 - 1,
                               1.0000000000000002, 0.9999999999999999, 709.0, -745.0, 1023.5, -1075.5};
    // 28 specials crossed with themselves make 784 pairs, among them integers near 2^52 and 2^53,
    // where a double's parity is about to run out: 2^52 + 1 is odd, but from 2^53 on all doubles
    // are even.
    for (double a : specials)
        for (double b : specials) x.push_back(a), y.push_back(b);
    std::mt19937_64 rng(372);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::vector<double> xs = sweep_inputs(371, 1'000'000, -40, 40, {1.0, 2.0, 10.0});
    for (size_t i = 0; x.size() < 1'000'000; ++i) {
        // One draw supplies several choices from different bits: 63 for the sign, 8 to 10 for the
        // kind of exponent, 12 and 13 for a base near 1.
        const u64 r = rng();
        const double sign = (r >> 63) ? -1.0 : 1.0;
        double b = 0;
        switch ((r >> 8) & 7) {
            // The cast must come before the subtraction: a remainder of 0 becomes -100, where
            // unsigned arithmetic would wrap to a huge value.
            case 0: b = static_cast<double>(static_cast<i64>((r >> 16) % 201) - 100); break;     // integer
            case 1: b = 2.0 * static_cast<double>((r >> 16) % 50) + 1.0; b *= sign; break;        // odd
            // Magnitudes start at 2^52, where doubles have no fraction bits left, so these
            // exponents are all integers.
            case 2: b = sign * std::ldexp(1.0 + unit(rng), 52 + static_cast<int>((r >> 16) % 40)); break;  // huge
            case 3: b = specials[(r >> 16) % std::size(specials)]; break;
            default: b = sign * std::exp2(-20 + 30 * unit(rng));
        }
        double a = xs[i % xs.size()];
        if (((r >> 12) & 3) == 0) a = sign * (1.0 + (unit(rng) - 0.5) * 1e-3);  // near 1: big |y| stays finite
        x.push_back(a);
        y.push_back(b);
    }
}

TEST(PowRoutine, Sweep) {
    if (running_as_child()) {
        ASSERT_TRUE(divless_enabled());
    }
    std::vector<double> x, y;
    pow_pairs(x, y);
    EXPECT_EQ(sweep_mismatches(MathPow, x, &y, pow_oracle), 0u);
    // Cutting the lists keeps the 784 crossed specials at the front, and has to wait until the
    // full sweep has used them.
    x.resize(20000), y.resize(20000);
    EXPECT_EQ(sweep_mismatches(MathPow, x, &y, pow_oracle, ProcJitX64ScalarF64), 0u);
}

TEST(PowRoutine, Specials) {
    struct Case {
        double x, y;
        u64 want;
    };
    // An exponent of zero or a base of 1 gives 1 even beside a NaN. Other NaN operands give all
    // ones, but a negative base with a fractional exponent gives 0x7FF8000000000000. 2^53 + 2 is
    // even, so -2.0 raised to it overflows to plus infinity.
    const Case cases[] = {
        {5.0, 0.0, bits(1.0)},           {kNaN, -0.0, bits(1.0)},       {1.0, kNaN, bits(1.0)},
        {kNaN, 2.0, ~u64{0}},            {2.0, kNaN, ~u64{0}},          {-8.0, 1.0 / 3, 0x7FF8000000000000ull},
        {-2.0, 3.0, bits(-8.0)},         {-2.0, 2.0, bits(4.0)},        {-0.0, -1.0, bits(-kInf)},
        {0.0, -1.0, bits(kInf)},         {-0.0, 3.0, bits(-0.0)},       {-kInf, 3.0, bits(-kInf)},
        {-kInf, 2.0, bits(kInf)},        {0.5, kInf, 0},                {0.5, -kInf, bits(kInf)},
        {-1.0, kInf, bits(1.0)},         {-1.0, -kInf, bits(1.0)},      {-2.0, 0x1p53 + 2, bits(kInf)},
    };
    RoutineHarness h(MathPow);
    ASSERT_TRUE(h.ready());
    for (const Case& c : cases) {
        double out = 0;
        h.run(&c.x, &c.y, &out, 1);
        EXPECT_EQ(bits(out), c.want) << "pow(" << c.x << ", " << c.y << ")";
    }
}

TEST(PowRoutine, SweepUnderTheSoftDivide) {
    if (running_as_child()) GTEST_SKIP();
    // Without a wildcard the filter runs just the sweep, so one passed test is expected.
    expect_child_passes("PowRoutine.Sweep", 1);
}

TEST(PowRoutine, ConstantRows) {
    const double* t = VEXAPI_Ctl_TranscConstTable();
    const u64 rows[48] = {
        0x0010000000000000ull, bits(0x1p64), bits(1.3333333333333333), 0x7FF, 0x3FF, 0x40, 0x4330000000000800ull,
        0x4330000000000800ull, bits(0.6931471805599453), bits(2.3190468138462996e-17), bits(0.11625552407993504),
        bits(0.10323968090107295), bits(0.117754809412464), bits(0.13332981086846274), bits(0.15384622711451226),
        bits(0.18181818085005078), bits(0.22222222223008356), bits(0.28571428571424917), bits(0.4000000000000001),
        bits(0.6666666666666666), bits(3.8055496254241206e-17), bits(6755399441055744.0), bits(1.4426950408889634),
        bits(-0.693147180559663), bits(-2.8235290563031577e-13), bits(2.5106968342095042e-08),
        bits(2.7628616677027065e-07), bits(2.7557249672502357e-06), bits(2.480149739898198e-05),
        bits(0.0001984126988090698), bits(0.001388888893997713), bits(0.008333333333323714),
        bits(0.04166666666654095), bits(0.16666666666666674), bits(0.500000000000001), bits(-1000.0), bits(-1.0),
        bits(1.0), bits(2.0), bits(0.5), 0, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, bits(kInf),
        0x7FF8000000000000ull, ~u64{0}, bits(0x1p52), bits(709.782712893384)};
    // The 48 rows of four lanes fill 181 to 372, right up to index 373, where the hyperbolic rows
    // start; adding a row here would shift them.
    for (int k = 0; k < 48; ++k)
        for (int l = 0; l < 4; ++l) EXPECT_EQ(bits(t[181 + 4 * k + l]), rows[k]) << "pow K[" << k << "] lane " << l;
}

}  // namespace
}  // namespace vexang::test
