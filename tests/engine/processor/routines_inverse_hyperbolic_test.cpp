// asinh, acosh and atanh routines against vexa_asinh_impl, vexa_acosh_impl and vexa_atanh_impl,
// bit for bit.
#include "processor/routine_sweep.h"

namespace vexang::test {
namespace {

// Drives the sweep and the scalar-against-vector comparison from one table of routines, so an
// entry added here is covered by both. The table is built on the first call and shared by
// reference afterwards. The soft-divide test starts its own name again in a child process, and
// there the sweep runs with the flag that restricts it to results that are not NaN. Specials and
// constant rows are pinned by value.
const std::vector<SweptRoutine>& routines() {
    // 1.0000000000000002 and 0.9999999999999999 are the doubles next to 1, the edge of the domain
    // of acosh from above and of atanh from below.
    static const std::vector<SweptRoutine> r = {
        {MathAsinh, vexa_asinh_impl, -40, 520, {1.0, 1.3407807929942596e+154, 0.5, 1e-300, 0x1p-1022}},
        {MathAcosh, vexa_acosh_impl, -3, 520, {1.0, 1.0000000000000002, 2.0, 1.3407807929942596e+154}},
        {MathAtanh, vexa_atanh_impl, -40, 1, {1.0, 0.5, 0.9999999999999999, 1e-300, 0x1p-1022}},
    };
    return r;
}

void sweep_all(size_t n, bool non_nan_only) {
    sweep_routines(routines(), n, non_nan_only);
}

TEST(InverseHyperbolicRoutines, SweepsEqualTheLaneFunctions) { sweep_all(1000000, false); }

TEST(InverseHyperbolicRoutines, ScalarKindGivesWhatFourLanesGive) {
    for (const SweptRoutine& r : routines()) {
        std::vector<double> x = {1.0, 20.0, 1e20, kSweepNaN};
        const std::vector<double> s = sweep_args(7, 4000, r.lo, r.hi, r.boundaries);
        x.insert(x.end(), s.begin(), s.end());
        const std::vector<double> four = routine_results(r.id, x);
        const std::vector<double> one = routine_results(r.id, x, nullptr, ProcJitX64ScalarF64);
        // ASSERT stops at the first difference instead of reporting thousands; comparing bits lets
        // equal NaN patterns pass and tells -0.0 from 0.0.
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(one[i]), bits(four[i])) << r.id << " " << x[i];
    }
}

TEST(InverseHyperbolicRoutines, Specials) {
    const u64 ones = 0xFFFFFFFFFFFFFFFFull;
    struct Case {
        i32 id;
        double x;
        u64 want;
    };
    // Wanted results are bit patterns because all-ones is a NaN, which == would never accept. The
    // -2e154 row lies beyond 1.3407807929942596e+154, the largest double whose square is still
    // finite.
    const Case cases[] = {
        {MathAsinh, -0.0, bits(-0.0)},           {MathAsinh, 0.0, 0},
        {MathAsinh, kSweepInf, bits(kSweepInf)}, {MathAsinh, -kSweepInf, bits(-kSweepInf)},
        {MathAsinh, -2e154, bits(-kSweepInf)},   {MathAsinh, kSweepNaN, ones},
        {MathAcosh, 1.0, 0},                     {MathAcosh, 0.5, ones},
        {MathAcosh, -kSweepInf, ones},           {MathAcosh, kSweepInf, bits(kSweepInf)},
        {MathAcosh, kSweepNaN, ones},            {MathAtanh, 1.0, bits(kSweepInf)},
        {MathAtanh, -1.0, bits(-kSweepInf)},     {MathAtanh, 1.5, ones},
        {MathAtanh, -kSweepInf, ones},           {MathAtanh, -0.0, bits(-0.0)},
        {MathAtanh, kSweepNaN, ones},
    };
    for (const Case& c : cases) {
        // The case sits in lanes 0 and 2 between other arguments: 0.5 is outside the domain of
        // acosh and 2.0 outside that of atanh, so a NaN lane must not disturb its neighbours.
        const std::vector<double> r = routine_results(c.id, {c.x, 0.5, c.x, 2.0});
        EXPECT_EQ(bits(r[0]), c.want) << "routine " << c.id << " of " << c.x;
        EXPECT_EQ(bits(r[2]), c.want) << "routine " << c.id << " of " << c.x;
    }
}

// The soft divide leaves every lane whose result is not NaN unchanged.
TEST(InverseHyperbolicRoutines, NonNanLanesUnchangedUnderTheSoftDivide) {
    if (!running_as_child())
        return expect_divless_child_passes("InverseHyperbolicRoutines.NonNanLanesUnchangedUnderTheSoftDivide");
    // NaN results are left out because the software divide returns 0x7FF8000000000000 where the
    // hardware's default NaN has the sign bit set.
    sweep_all(200000, true);
}

TEST(InverseHyperbolicRoutines, ConstantRows) {
    // dbl reinterprets bits, so dbl(2047) is the integer 2047 in a double's storage, not the value
    // 2047.0.
    expect_constant_rows(
        kTranscBaseInverseHyperbolic,
        {{0, 0.0}, {1, 1.0}, {2, -1.0}, {3, 2.0}, {4, 0.5}, {5, dbl(0x8000000000000000ull)},
         {6, dbl(0x7FFFFFFFFFFFFFFFull)}, {7, kSweepInf}, {8, dbl(0xFFFFFFFFFFFFFFFFull)},
         {9, dbl(0x5FEFFFFFFFFFFFFFull)}, {10, 1.3333333333333333}, {11, dbl(2047)}, {12, dbl(1023)},
         {13, dbl(0x4330000000000800ull)}, {14, dbl(0x4330000000000800ull)}, {15, 6755399441055744.0},
         {16, 0.6931471805599453}, {17, 2.3190468138462996e-17}, {18, 0.13860436390467168},
         {19, 0.13169983884161537}, {20, 0.15391416834627195}, {21, 0.1818165239415646},
         {22, 0.22222224632662035}, {23, 0.2857142855111341}, {24, 0.400000000000914}, {25, 0.6666666666666649}});
    // Ties the decimal boundary used in routines() to row 9; if one changes, the sweep no longer
    // straddles the constant.
    EXPECT_EQ(1.3407807929942596e+154, dbl(0x5FEFFFFFFFFFFFFFull));
}

}  // namespace
}  // namespace vexang::test
