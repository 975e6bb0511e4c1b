// The cube root routine against vexa_cbrt_impl, bit for bit.
#include "processor/routine_sweep.h"

namespace vexang::test {
namespace {

// The second parameter is unused but needed: sweep_mismatches calls its oracle with two arguments
// and passes 0.0 as the second when there is no y vector.
double cbrt_oracle(double x, double) { return vexa_cbrt_impl(x); }

// The 16 specials and the 9 boundaries, each in both signs with two neighbours (54 values), come
// first; random values fill the rest of the million.
std::vector<double> cbrt_args() {
    // Subnormals (the 2^64 pre-scale), the smallest normal, exponents around each remainder mod 3.
    return sweep_args(18, 1000000, -1074, 1024, {0x1p-1022, 0x1p-1074, 0x1p-1060, 1.0, 2.0, 4.0, 8.0, 0.125, 27.0});
}

TEST(CbrtRoutine, SweepEqualsTheLaneFunction) {
    const std::vector<double> x = cbrt_args();
    EXPECT_EQ(sweep_mismatches(MathCbrt, x, nullptr, cbrt_oracle), 0u);
}

TEST(CbrtRoutine, ScalarKindGivesWhatFourLanesGive) {
    // These eight values fill two whole groups of four, so the NaN shares a register with normal
    // values. Index 2 must stay 1e20 for the last check.
    std::vector<double> x = {1.0, 20.0, 1e20, kSweepNaN, -0x1p-1070, 27.0, -DBL_MAX, 3e-310};
    const std::vector<double> sweep = sweep_args(19, 20000, -1074, 1024, {});
    x.insert(x.end(), sweep.begin(), sweep.end());
    const std::vector<double> four = routine_results(MathCbrt, x);
    const std::vector<double> one = routine_results(MathCbrt, x, nullptr, ProcJitX64ScalarF64);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(one[i]), bits(four[i])) << x[i];
    // Agreement between the kinds would not show an error they share, so one result is pinned to
    // the cube root of 1e20.
    EXPECT_EQ(four[2], 4641588.833612779);
}

TEST(CbrtRoutine, Specials) {
    const std::vector<double> x = {0.0, -0.0, kSweepInf, -kSweepInf, kSweepNaN, 27.0, -8.0, 0x1p-1074};
    const std::vector<double> r = routine_results(MathCbrt, x);
    EXPECT_EQ(bits(r[0]), bits(0.0));
    EXPECT_EQ(bits(r[1]), bits(-0.0));
    EXPECT_EQ(bits(r[2]), bits(kSweepInf));
    EXPECT_EQ(bits(r[3]), bits(-kSweepInf));
    // NaN comes back as the all-ones pattern, not as the bits of the quiet NaN passed in, and only
    // a bit comparison can show that.
    EXPECT_EQ(bits(r[4]), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(r[5], 3.0);
    EXPECT_EQ(r[6], -2.0);
    EXPECT_EQ(bits(r[7]), bits(vexa_cbrt_impl(0x1p-1074)));
    // cbrt(-x) is the bitwise negation of cbrt(x) for every finite x.
    std::vector<double> pos = sweep_args(20, 100000, -1074, 1024, {});
    // pos holds both signs despite its name. NaN lanes must go because a NaN result need not
    // follow the sign of its input.
    std::erase_if(pos, [](double v) { return !std::isfinite(v); });
    std::vector<double> neg(pos.size());
    for (size_t i = 0; i < pos.size(); ++i) neg[i] = -pos[i];
    const std::vector<double> rp = routine_results(MathCbrt, pos), rn = routine_results(MathCbrt, neg);
    for (size_t i = 0; i < pos.size(); ++i) ASSERT_EQ(bits(rn[i]), bits(rp[i]) ^ 0x8000000000000000ull) << pos[i];
}

// No divide: the switch changes nothing, NaN lanes included.
TEST(CbrtRoutine, UnchangedUnderTheSoftDivide) {
    // The parent only starts the child and returns; the child falls through to the sweep below.
    if (!running_as_child()) return expect_divless_child_passes("CbrtRoutine.UnchangedUnderTheSoftDivide");
    const std::vector<double> x = sweep_args(21, 200000, -1074, 1024, {0x1p-1022});
    EXPECT_EQ(sweep_mismatches(MathCbrt, x, nullptr, cbrt_oracle), 0u);
}

TEST(CbrtRoutine, ConstantRows) {
    // Each pair is a row index and its value: row 6 covers doubles base + 24 to base + 27. Indices
    // left out, such as 3 and 12, are not checked here.
    expect_constant_rows(kTranscBaseAtan2Cbrt,
                         {{0, 0.0}, {1, 1.0}, {2, 2.0}, {5, 3.0}, {6, 0.3333333333333333}, {7, -0.6666666666666666},
                          {8, dbl(0x8000000000000000ull)}, {9, dbl(0x7FFFFFFFFFFFFFFFull)}, {10, kSweepInf},
                          {11, dbl(0xFFFFFFFFFFFFFFFFull)}, {39, 2.2250738585072014e-308}, {40, 1.8446744073709552e+19},
                          {41, dbl(2047)}, {42, dbl(1022)}, {43, dbl(64)}, {44, dbl(1025)},
                          {45, dbl(0x4330000000000800ull)}, {46, dbl(0x4330000000000800ull)}, {47, 6755399441055744.0},
                          {48, 6144.0}, {49, 6143.0}, {50, 1.2599210498948732}, {51, -2.589933375300507e-17},
                          {52, 1.5874010519681996}, {53, -1.0869008194197823e-16}, {54, -0.6402458984806929},
                          {55, 2.961551030200395}, {56, -5.733530609229478}, {57, 6.0399036898945875},
                          {58, -3.85841935510445}, {59, 2.230727530249661}});
}

}  // namespace
}  // namespace vexang::test
