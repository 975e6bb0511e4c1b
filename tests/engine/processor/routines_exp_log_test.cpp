// The exp and log routines against vexa_exp_impl and vexa_log_impl, bit for bit: a million inputs
// each, the named specials, the same sweeps under the software divide, and the constant rows the
// bodies read.
#include "processor/routines_math_sweep.h"

#include "codegen/codegen_context.h"
#include "vexaNG/apiNG.h"

namespace vexang::test {
namespace {

// Holds the exp and log routines to the bits of the scalar implementations, which these two
// wrappers adapt to the two-operand oracle signature. The sweeps run the default harness and then
// a shorter scalar pass, and the last sweep test reruns them in a child process with the software
// divide. Separate tests pin the edge results and the constant table rows.
double exp_oracle(double x, double) { return vexa_exp_impl(x); }
double log_oracle(double x, double) { return vexa_log_impl(x); }

TEST(ExpLogRoutines, ExpSweep) {
    if (running_as_child()) {
        // Without this check, a child whose setting did not take effect would repeat the ordinary
        // sweep and still pass.
        ASSERT_TRUE(divless_enabled());
    }
    const std::vector<double> x =
        sweep_inputs(37, 1'000'000, -30, 10, {709.782712893384, 1000.0, 708.0, 745.1, 0.5, 1e-300, 0x1p-1022});
    EXPECT_EQ(sweep_mismatches(MathExp, x, nullptr, exp_oracle), 0u);
    // The scalar pass reuses the first 20000 inputs of the same sweep.
    EXPECT_EQ(sweep_mismatches(MathExp, std::vector<double>(x.begin(), x.begin() + 20000), nullptr, exp_oracle,
                               ProcJitX64ScalarF64),
              0u);
}

TEST(ExpLogRoutines, LogSweep) {
    if (running_as_child()) {
        ASSERT_TRUE(divless_enabled());
    }
    std::vector<double> x = sweep_inputs(38, 1'000'000, -1074, 1024, {1.0, 0.75, 1.5, 0x1p-1022, 2.0});
    EXPECT_EQ(sweep_mismatches(MathLog, x, nullptr, log_oracle), 0u);
    EXPECT_EQ(sweep_mismatches(MathLog, std::vector<double>(x.begin(), x.begin() + 20000), nullptr, log_oracle,
                               ProcJitX64ScalarF64),
              0u);
}

TEST(ExpLogRoutines, Specials) {
    // The nextafter inputs lie one representable step beyond the cutoffs 709.782712893384 and
    // -1000, where the results must be exactly infinity and +0.0. Log of either zero gives minus
    // infinity.
    expect_specials({
        {MathExp, 0.0, bits(1.0)},
        {MathExp, std::nextafter(709.782712893384, kInf), bits(kInf)},
        {MathExp, std::nextafter(-1000.0, -kInf), 0},
        {MathExp, kInf, bits(kInf)},
        {MathExp, -kInf, 0},
        {MathLog, 0.0, bits(-kInf)},
        {MathLog, -0.0, bits(-kInf)},
        {MathLog, -1.0, 0x7FF8000000000000ull},
        {MathLog, kNaN, 0x7FF8000000000000ull},
        {MathLog, kInf, bits(kInf)},
        {MathLog, 1.0, 0},
    });
    // log(2^-1074) goes through the 2^64 pre-scale.
    RoutineHarness h(MathLog);
    // The smallest subnormal times 2^64 is 2^-1010, a normal number. The expected value is -1074 *
    // ln 2, and the tolerance is about nine units in the last place at that size.
    double x = 0x1p-1074, out = 0;
    h.run(&x, nullptr, &out, 1);
    EXPECT_NEAR(out, -744.4400719213812, 1e-12);
}

TEST(ExpLogRoutines, SweepsUnderTheSoftDivide) {
    // The child must not start a child of its own.
    if (running_as_child()) GTEST_SKIP();
    // The pattern fits ExpSweep and LogSweep but not this test, whose name does not end in Sweep,
    // hence 2.
    expect_child_passes("ExpLogRoutines.*Sweep", 2);
}

// The rows of the exp and log groups hold the values the bodies are written against.
TEST(ExpLogRoutines, ConstantRows) {
    const double* t = VEXAPI_Ctl_TranscConstTable();
    const u64 exp_rows[20] = {bits(6755399441055744.0), bits(1.4426950408889634), bits(-0.693147180559663),
                              bits(-2.8235290563031577e-13), bits(2.0812763782371645e-09), bits(2.511210703042288e-08),
                              bits(2.755762628169491e-07), bits(2.7557234020253882e-06), bits(2.4801586874796863e-05),
                              bits(0.00019841269898558658), bits(0.0013888888889144978), bits(0.008333333333314938),
                              bits(0.041666666666666026), bits(0.1666666666666669), bits(0.5), bits(1.0), 0x3FF,
                              bits(kInf), bits(709.782712893384), bits(-1000.0)};
    const u64 log_rows[25] = {0x0010000000000000ull, bits(0x1p64), bits(1.3333333333333333), 0x7FF, 0x3FF, 0x40,
                              0x4330000000000800ull, 0x4330000000000800ull, bits(-1.0), bits(1.0), bits(2.0),
                              0x8000000000000000ull, bits(0.6666666666667334), bits(0.3999999999635252),
                              bits(0.28571429327942993), bits(0.222221451983938), bits(0.1818605932937786),
                              bits(0.15256290510034287), bits(0.15320769885027014), bits(0.6931471805599453),
                              bits(2.3190468138462996e-17), bits(kInf), 0x7FF8000000000000ull, bits(-kInf), 0};
    // Row k fills the four doubles from base + 4 * k with one value. The 20 exp rows from index 1
    // take 80 entries, so the log rows start at 81. Bits are compared because some rows hold raw
    // integers and one is NaN, which never equals itself.
    auto check = [&](u64 base, const u64* rows, int n, const char* group) {
        for (int k = 0; k < n; ++k)
            for (int l = 0; l < 4; ++l) EXPECT_EQ(bits(t[base + 4 * k + l]), rows[k]) << group << " K[" << k << "] lane " << l;
    };
    check(1, exp_rows, 20, "exp");
    check(81, log_rows, 25, "log");
}

}  // namespace
}  // namespace vexang::test
