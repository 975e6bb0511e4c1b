// atan, asin, acos and atan2 routines against vexa_atan_impl, vexa_asin_impl, vexa_acos_impl and
// vexa_atan2_impl, bit for bit.
#include "processor/routine_sweep.h"

namespace vexang::test {
namespace {

// Compares three one-argument routines through a shared table, and atan2 through pairs built
// separately, because its interesting cases depend on how the two operands relate. sweep_all joins
// both parts and serves the full sweep as well as the soft-divide run, which repeats its own test
// in a child process. The scalar comparison uses the same table and pair builder, but checks one
// kernel kind against the other instead of against the reference functions.
const std::vector<SweptRoutine>& routines() {
    static const std::vector<SweptRoutine> r = {
        {MathAtan, vexa_atan_impl, -40, 80, {1.0, 0.5, 1e-200, 0x1p-1022}},
        {MathAsin, vexa_asin_impl, -40, 1, {1.0, 0.5, 0.9999999999999999, 1.0000000000000002}},
        {MathAcos, vexa_acos_impl, -40, 1, {1.0, 0.5, 0.9999999999999999, 1.0000000000000002}},
    };
    return r;
}

// Ordinates and abscissas: both wide, with x often subnormal, ratios below 1e-200 and a grid of
// signed zeros, infinities, NaN and ordinary values in every pairing.
void atan2_args(size_t n, std::vector<double>& y, std::vector<double>& x) {
    // Eleven values crossed with themselves give 121 pairs. They are appended, so y and x must
    // have equal lengths on entry.
    const double grid[] = {0.0, -0.0, kSweepInf, -kSweepInf, kSweepNaN, 1.0, -1.0, 0x1p-1074, -3e-310, 2.5, DBL_MAX};
    for (double a : grid)
        for (double b : grid) y.push_back(a), x.push_back(b);
    std::vector<double> ys = sweep_args(17, n, -60, 60, {1.0, 1e-200, 0x1p-1022});
    std::vector<double> xs = sweep_args(71, n, -60, 60, {1.0, 5.56268464626801e-309, 0x1p-1022});
    std::mt19937_64 rng(5);
    // n is the total length, including what the caller had already put in. Starting from empty
    // lists, drawing begins at index 121; with the four pairs of the scalar test it begins at 125.
    // Five of the eight switch outcomes keep the drawn pair as it is.
    for (size_t i = y.size(); i < n; ++i) {
        double a = ys[i], b = xs[i];
        switch (rng() % 8) {
            // The mask clears the exponent field and keeps the sign and fraction, so b is
            // subnormal or a signed zero.
            case 0: b = dbl(rng() & 0x800FFFFFFFFFFFFFull); break;               // subnormal x
            // The factor runs from 2^-700 down to 2^-999. As 1e-200 is about 2^-664, the ratio
            // falls below it even at the largest factor.
            case 1: a = b * std::exp2(-700.0 - static_cast<double>(rng() % 300)); break;  // tiny ratio
            case 2: a = b; break;                                                  // |y| = |x|
            default: break;
        }
        y.push_back(a), x.push_back(b);
    }
}

void sweep_all(size_t n, bool non_nan_only) {
    sweep_routines(routines(), n, non_nan_only);
    std::vector<double> y, x;
    atan2_args(n, y, x);
    // The ordinate goes first, in the order vexa_atan2_impl takes its arguments; swapping the
    // lists would test a different angle.
    EXPECT_EQ(sweep_mismatches(MathAtan2, y, &x, vexa_atan2_impl, ProcJitAvx2F64, non_nan_only), 0u);
}

TEST(InverseTrigRoutines, SweepsEqualTheLaneFunctions) { sweep_all(1000000, false); }

TEST(InverseTrigRoutines, ScalarKindGivesWhatFourLanesGive) {
    for (const SweptRoutine& r : routines()) {
        std::vector<double> x = {1.0, 20.0, 1e20, kSweepNaN};
        const std::vector<double> s = sweep_args(7, 4000, r.lo, r.hi, r.boundaries);
        x.insert(x.end(), s.begin(), s.end());
        const std::vector<double> four = routine_results(r.id, x);
        const std::vector<double> one = routine_results(r.id, x, nullptr, ProcJitX64ScalarF64);
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(one[i]), bits(four[i])) << r.id << " " << x[i];
    }
    // These four pairs come before the grid and put different regimes side by side: a negative
    // abscissa, 20 / 3e-310 whose quotient overflows, a large ratio and a NaN.
    std::vector<double> y = {1.0, 20.0, 1e20, kSweepNaN}, x = {-1.0, 3e-310, 1.0, 2.0};
    atan2_args(4000, y, x);
    const std::vector<double> four = routine_results(MathAtan2, y, &x);
    const std::vector<double> one = routine_results(MathAtan2, y, &x, ProcJitX64ScalarF64);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(one[i]), bits(four[i])) << y[i] << " " << x[i];
}

TEST(InverseTrigRoutines, Specials) {
    const double pi = 3.141592653589793, pio2 = 1.5707963267948966;
    struct Case {
        i32 id;
        double x, want;
    };
    const Case cases[] = {
        {MathAsin, 0.0, 0.0},    {MathAsin, -0.0, -0.0}, {MathAsin, 1.0, pio2}, {MathAsin, -1.0, -pio2},
        {MathAcos, 0.0, pio2},   {MathAcos, -0.0, pio2}, {MathAcos, 1.0, 0.0},  {MathAcos, -1.0, pi},
        {MathAtan, kSweepInf, pio2}, {MathAtan, -kSweepInf, -pio2}, {MathAtan, -0.0, -0.0},
    };
    for (const Case& c : cases) {
        const std::vector<double> r = routine_results(c.id, {c.x, 0.3, c.x, -0.7});
        // Comparing bits matters for the zero rows: asin and atan must keep the sign of -0.0,
        // while acos gives pi/2 for either zero.
        EXPECT_EQ(bits(r[0]), bits(c.want)) << "routine " << c.id << " of " << c.x << " gave " << r[0];
        EXPECT_EQ(bits(r[2]), bits(c.want)) << "routine " << c.id << " of " << c.x;
    }
    for (const i32 id : {MathAsin, MathAcos, MathAtan}) {
        const std::vector<double> r = routine_results(id, {kSweepNaN, 1.5, -2.0, 0.25});
        EXPECT_TRUE(std::isnan(r[0])) << id;
        // 1.5 and -2.0 are outside [-1, 1], so asin and acos must give NaN there. atan is defined
        // for both, so only its NaN lane is checked. Any NaN pattern is accepted.
        if (id != MathAtan) {
            EXPECT_TRUE(std::isnan(r[1]) && std::isnan(r[2])) << id;
        }
    }
    // Tests both sides of zero at 0.5, plus the next double from -0.5 towards zero, all in one
    // call, so neighbouring lanes fall on different sides of that boundary.
    const std::vector<double> acos_half = routine_results(MathAcos, {-0.5, 0.5, -0.49999999999999994, 0.5});
    EXPECT_EQ(acos_half[0], 2.0943951023931957);
    EXPECT_EQ(bits(acos_half[1]), bits(vexa_acos_impl(0.5)));
    EXPECT_EQ(bits(acos_half[2]), bits(vexa_acos_impl(-0.49999999999999994)));
    struct Case2 {
        double y, x, want;
    };
    // Zero signs pick the result here: with a negative or -0.0 abscissa, y = 0.0 gives pi and y =
    // -0.0 gives -pi, while with x = 0.0 the result is y's own zero.
    const Case2 c2[] = {{0.0, -0.0, pi},          {-0.0, -0.0, -pi},        {0.0, 0.0, 0.0},   {-0.0, 0.0, -0.0},
                        {0.0, -3.0, pi},          {-0.0, -3.0, -pi},        {2.0, 0.0, pio2},  {-2.0, -0.0, -pio2},
                        {kSweepInf, kSweepInf, pi / 4}, {-kSweepInf, -kSweepInf, -3 * pi / 4}};
    std::vector<double> y, x;
    for (const Case2& c : c2) y.push_back(c.y), x.push_back(c.x);
    // The NaN pairs follow the ten table rows, at results 10 and 11, and are kept apart because
    // they are compared with the all-ones pattern rather than with a double.
    y.push_back(kSweepNaN), x.push_back(1.0);
    y.push_back(1.0), x.push_back(kSweepNaN);
    const std::vector<double> r = routine_results(MathAtan2, y, &x);
    for (size_t i = 0; i < std::size(c2); ++i) EXPECT_EQ(bits(r[i]), bits(c2[i].want)) << c2[i].y << " " << c2[i].x;
    EXPECT_EQ(bits(r[std::size(c2)]), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(bits(r[std::size(c2) + 1]), 0xFFFFFFFFFFFFFFFFull);
}

// The soft divide leaves every lane whose result is not NaN unchanged.
TEST(InverseTrigRoutines, NonNanLanesUnchangedUnderTheSoftDivide) {
    if (!running_as_child())
        return expect_divless_child_passes("InverseTrigRoutines.NonNanLanesUnchangedUnderTheSoftDivide");
    // Only results that are not NaN are compared, since the software divide's NaN pattern differs
    // from the hardware's default one.
    sweep_all(150000, true);
}

TEST(InverseTrigRoutines, ConstantRows) {
    // These twenty coefficients are expected in two groups, from row 17 in the inverse trig group
    // and from row 19 in the atan2 group, so a change has to reach both copies.
    const double ak[20] = {1.0629848419144875e-05, -0.00012562064996728687, 0.0007055766429639341, -0.0025186561449871336,
                           0.006462628990369912,   -0.012828133366339903,   0.02080247999241458,   -0.02890023447847403,
                           0.03597850050351046,    -0.04184857970359251,    0.0470843011653284,    -0.05249142105884484,
                           0.0587946590969581,     -0.06666208847787955,    0.07692253302962038,   -0.09090904427733876,
                           0.11111110837689624,    -0.14285714275626857,    0.19999999999797735,   -0.3333333333333176};
    const double as[12] = {0.16666666666664975,  0.07500000000378582,  0.044642856813771024, 0.030381959280381322,
                           0.022371761819320483, 0.017359569912236146, 0.013887151845016092, 0.012153605255773773,
                           0.006606077476277171, 0.019290454772679107, -0.015819182433299966, 0.031615876506539346};
    std::vector<std::pair<u32, double>> it = {
        {0, 0.0}, {1, 1.0}, {2, -1.0}, {3, 2.0}, {4, 0.5}, {5, -0.5}, {6, dbl(0x8000000000000000ull)},
        {7, dbl(0x7FFFFFFFFFFFFFFFull)}, {8, kSweepInf}, {9, 1.5707963267948966}, {10, 6.123233995736766e-17},
        {11, 0.7853981633974483}, {12, 3.061616997868383e-17}, {13, 1.5707963267948966}, {14, 6.123233995736766e-17},
        {15, 3.141592653589793}, {16, 1.2246467991473532e-16}};
    for (u32 i = 0; i < 20; ++i) it.push_back({17 + i, ak[i]});
    // The second set follows directly: 17 + 20 = 37, and the last row is 37 + 11 = 48.
    for (u32 i = 0; i < 12; ++i) it.push_back({37 + i, as[i]});
    expect_constant_rows(kTranscBaseInverseTrig, it);
    std::vector<std::pair<u32, double>> a2 = {
        {0, 0.0}, {1, 1.0}, {3, -0.0}, {4, -2.0}, {8, dbl(0x8000000000000000ull)}, {9, dbl(0x7FFFFFFFFFFFFFFFull)},
        {10, kSweepInf}, {11, dbl(0xFFFFFFFFFFFFFFFFull)}, {12, 1.5707963267948966}, {13, 6.123233995736766e-17},
        {14, 0.7853981633974483}, {15, 3.141592653589793}, {16, dbl(0x0004000000000001ull)}, {17, 9007199254740992.0},
        {18, 1e-200}};
    for (u32 i = 0; i < 20; ++i) a2.push_back({19 + i, ak[i]});
    expect_constant_rows(kTranscBaseAtan2Cbrt, a2);
    // This is 2^-1024 + 2^-1074, the smallest double whose reciprocal is finite, as 1 / 2^-1024
    // already overflows. The check ties row 16 to the decimal boundary that atan2_args gives for
    // abscissas.
    EXPECT_EQ(dbl(0x0004000000000001ull), 5.56268464626801e-309);
}

}  // namespace
}  // namespace vexang::test
