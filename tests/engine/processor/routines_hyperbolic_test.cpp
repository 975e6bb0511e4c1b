// The sinh, cosh and tanh routines against vexa_sinh_impl, vexa_cosh_impl and vexa_tanh_impl, bit
// for bit: a million inputs each, the named specials, the same sweeps under the software divide,
// and the hyperbolic group's rows.
#include "processor/routines_math_sweep.h"

#include "codegen/codegen_context.h"
#include "vexaNG/apiNG.h"

namespace vexang::test {
namespace {

// Feeds generated inputs to three math routines and counts the lanes whose bits differ from a
// reference function. Each oracle fits a one-argument reference to the two-argument call that
// sweep_mismatches makes, and sweep runs a routine in both the vector and the scalar kernel kind.
// The sweep tests run again in a child process with the divide switch set; the specials and the
// table rows are checked against written-out bits instead.
double sinh_oracle(double x, double) { return vexa_sinh_impl(x); }
double cosh_oracle(double x, double) { return vexa_cosh_impl(x); }
double tanh_oracle(double x, double) { return vexa_tanh_impl(x); }

template <class Oracle>
void sweep(i32 id, u64 seed, Oracle oracle, const std::vector<double>& boundaries) {
    // Without this check a child whose switch had no effect would pass on the hardware divide and
    // prove nothing.
    if (running_as_child()) {
        ASSERT_TRUE(divless_enabled());
    }
    const std::vector<double> x = sweep_inputs(seed, 1'000'000, -30, 10, boundaries);
    EXPECT_EQ(sweep_mismatches(id, x, nullptr, oracle), 0u);
    // The 20000-value prefix keeps the specials and boundaries, since sweep_inputs puts them
    // first: 14 + 5 boundaries * 2 signs * 3 neighbours = 44 values.
    EXPECT_EQ(sweep_mismatches(id, std::vector<double>(x.begin(), x.begin() + 20000), nullptr, oracle, ProcJitX64ScalarF64),
              0u);
}

TEST(HyperbolicRoutines, SinhSweep) { sweep(MathSinh, 3, sinh_oracle, {710.0, 709.782712893384, 1000.0, 1e-8, 0.5}); }
TEST(HyperbolicRoutines, CoshSweep) { sweep(MathCosh, 4, cosh_oracle, {710.0, 709.782712893384, 1000.0, 1e-8, 0.5}); }
TEST(HyperbolicRoutines, TanhSweep) { sweep(MathTanh, 5, tanh_oracle, {18.714973875, 19.0, 1e-8, 0.5, 710.0}); }

TEST(HyperbolicRoutines, Specials) {
    expect_specials({
        {MathSinh, 0.0, 0},           {MathSinh, -0.0, bits(-0.0)},    {MathCosh, 0.0, bits(1.0)},
        {MathCosh, -0.0, bits(1.0)},  {MathTanh, -0.0, bits(-0.0)},    {MathSinh, 711.0, bits(kInf)},
        {MathSinh, -711.0, bits(-kInf)}, {MathCosh, -711.0, bits(kInf)}, {MathSinh, kInf, bits(kInf)},
        {MathSinh, -kInf, bits(-kInf)}, {MathCosh, -kInf, bits(kInf)},  {MathTanh, 19.0, bits(1.0)},
        {MathTanh, -19.0, bits(-1.0)}, {MathTanh, kInf, bits(1.0)},     {MathTanh, -kInf, bits(-1.0)},
        {MathSinh, kNaN, ~u64{0}},    {MathCosh, kNaN, ~u64{0}},       {MathTanh, -kNaN, ~u64{0}},
    });
}

TEST(HyperbolicRoutines, SweepsUnderTheSoftDivide) {
    if (running_as_child()) GTEST_SKIP();
    // The pattern has to match a whole test name, so it picks the three that end in Sweep and not
    // this test.
    expect_child_passes("HyperbolicRoutines.*Sweep", 3);
}

TEST(HyperbolicRoutines, ConstantRows) {
    const double* t = VEXAPI_Ctl_TranscConstTable();
    const u64 rows[25] = {bits(6755399441055744.0), bits(1.4426950408889634), bits(-0.693147180559663),
                          bits(-2.8235290563031577e-13), bits(1.602472219709932e-10), bits(2.092255183563157e-09),
                          bits(2.5052300237826445e-08), bits(2.7557248009021353e-07), bits(2.7557318923860444e-06),
                          bits(2.480158735605815e-05), bits(0.00019841269841480719), bits(0.0013888888888867633),
                          bits(0.008333333333333347), bits(0.0416666666666667), bits(0.16666666666666666), bits(0.5),
                          bits(1.0), 0x3FF, bits(-1000.0), 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, bits(kInf),
                          ~u64{0}, bits(710.0), bits(18.714973875)};
    // A constant fills four adjacent doubles, one per lane, so row 24 ends at 373 + 96 + 3 = 472.
    // Comparing bits also covers the integer and NaN rows.
    for (int k = 0; k < 25; ++k)
        for (int l = 0; l < 4; ++l) EXPECT_EQ(bits(t[373 + 4 * k + l]), rows[k]) << "hyperbolic K[" << k << "] lane " << l;
}

}  // namespace
}  // namespace vexang::test
