// A recorded model with exp, log, pow, sinh, cosh, tanh, erf and erfc among additions, products and
// quotients, compiled through the compile API with ids 13 and 16, replays bit for bit as an
// uncompiled copy; with id 21 (single precision, no math routines) the segment stays interpreted.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "compile/host_gate.h"
#include "math/lane_math.h"
#include "lane_pack/workspace_kinds.h"
#include "processor/routine_harness.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_compile.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;

// Checks that a kernel compiled from a tape of math calls gives the interpreter's results.
// MathModel records three chained rounds of operations; replays_as_uncompiled_copy compiles one
// instance, leaves a second alone, and replays both on the same random inputs before comparing the
// stored values. Two further tests run each routine with a different kind of argument in each
// lane, and offer the model to a backend that must decline it.
struct MathModel {
    PublicRecording rec;
    // Operations and the lists below refer to cells by address. A deque keeps those addresses
    // valid as it grows at the end, where a vector could move the cells.
    std::deque<double> cells;
    u64 cx = 0, cy = 0, cs = 0;
    double* d() { return &cells.emplace_back(0.0); }
    MathModel() {
        double* x = rec.cell(0.5);
        double* y = rec.cell(1.5);
        double* s = rec.cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        std::vector<double*> v = {x, y, s};
        // Each round works on the last two values so far. Round 0 takes a = s and b = y; after it
        // pushes its 14 results, round 1 takes a = r[13] and b = r[12] of round 0, so a is then a
        // quarter of b and errors carry forward through the chain.
        for (int round = 0; round < 3; ++round) {
            const size_t n = v.size();
            double* a = v[n - 1];
            double* b = v[n - 2];
            double* r[14];
            for (double*& p : r) p = d();
            VEXAPI_Et(a, r[0]);
            VEXAPI_Lt(b, r[1]);
            VEXAPI_Powtt(a, b, r[2]);
            VEXAPI_Sinht(a, r[3]);
            VEXAPI_Cosht(b, r[4]);
            VEXAPI_Tanht(a, r[5]);
            VEXAPI_Erft(b, r[6]);
            VEXAPI_Erfct(a, r[7]);
            VEXAPI_Powtc(b, 3.0, r[8]);
            VEXAPI_Att(r[0], r[1], r[9]);
            VEXAPI_Mtt(r[9], r[5], r[10]);
            VEXAPI_Dtt(r[10], r[4], r[11]);
            VEXAPI_Stt(r[11], r[6], r[12]);
            VEXAPI_Mtc(r[12], 0.25, r[13]);
            for (double* p : r) v.push_back(p);
        }
        // Marks r[2], r[3], r[7] and r[8] of each round too, although no later operation reads
        // them.
        for (double& c : cells) VEXAPI_MarkAsOutput(&c);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        rec.stop();
    }
};

double input(std::mt19937_64& rng) {
    static const double picks[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1e-310, 1.0, -1.0, 2.5, 27.3, 710.0, -745.0,
                                   0.5, -8.0, 3.0, 1e300, 19.0, 2.2, 4.2, 6.0};
    const u64 r = rng();
    // Three draws in four give a signed number with magnitude between 2^-11 and 2^12; the rest
    // come from picks. For example, r % 24 == 13 makes the low three bits 5, so the sign is
    // negative and the exponent 13 - 12 = 1, giving a value between -4 and -2.
    return (r & 3) ? std::ldexp(1.0 + (r >> 11) * 0x1p-53, static_cast<int>(r % 24) - 12) * ((r & 4) ? -1 : 1)
                   : picks[(r >> 8) % std::size(picks)];
}

template <class K>
void replays_as_uncompiled_copy(u32 id) {
    MathModel compiled, plain;
    Tape* t = compiled.rec.tape;
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, VEXAPI_CompileBackend(id)), 1u) << "id " << id;
    std::mt19937_64 rng(id);
    std::vector<double> scratch(kScratchRows * 4, 0.0);
    for (int run = 0; run < 256; ++run) {
        testing_support::Workspace<K> want(plain.rec.tape), got(t);
        for (auto* w : {&want, &got}) {
            w->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
            w->v[VEXAPI_VT_MathScratch] = scratch.data();
        }
        for (int l = 0; l < K::W; ++l) {
            const double a = input(rng), b = input(rng);
            want.set_value(plain.cx, l, a), got.set_value(compiled.cx, l, a);
            want.set_value(plain.cy, l, b), got.set_value(compiled.cy, l, b);
        }
        const double s = input(rng);
        want.set_value(plain.cs, 0, s), got.set_value(compiled.cs, 0, s);
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, &ws);
        VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
        // The reference must really have been interpreted, and the other replay really compiled;
        // otherwise the comparison below could pass without testing the kernel against the
        // interpreter.
        ASSERT_FALSE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&ws));
        ASSERT_TRUE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&gs)) << "id " << id;
        for (int b : {1, 3, 5, 7}) {
            const std::vector<u8>& w = want.value_store[b];
            const std::vector<u8>& g = got.value_store[b];
            ASSERT_EQ(w.size(), g.size());
            for (size_t at = 0; at + 8 <= w.size(); at += 8) {
                u64 x, y;
                std::memcpy(&x, &w[at], 8);
                std::memcpy(&y, &g[at], 8);
                // NaN lanes compare as NaN: where both operands of a sum or product are NaN, which
                // payload survives follows the operand order the compiled loop happens to use.
                if (std::isnan(std::bit_cast<double>(x)) && std::isnan(std::bit_cast<double>(y))) continue;
                // Comparing integers makes +0.0 and -0.0 differ, and a NaN on one side only still
                // fails, since the skip above needs both.
                ASSERT_EQ(x, y) << "id " << id << " run " << run << " bank " << b << " cell " << at / 8 << ": interpreter "
                                << std::bit_cast<double>(x) << ", kernel " << std::bit_cast<double>(y);
            }
        }
    }
}

TEST(MathRoutineModel, CompiledWithIds13And16ReplaysAsTheInterpreter) {
    VEXA_REQUIRE_BACKEND(13);
    replays_as_uncompiled_copy<KindAvx2F64>(13);
    replays_as_uncompiled_copy<KindScalarF64>(16);
}

// Four lanes in four regimes of a routine give what four one-lane calls give, and the interpreter's
// bits.
TEST(MathRoutineModel, FourRegimesInOneRegister) {
    struct Case {
        i32 id;
        double x[4], y[4];
        double (*f)(double, double);
    };
    // Each row mixes regimes so that one lane's special case can disturb its neighbours if
    // blending is wrong. In the exp row, 0.5 is ordinary, 800 overflows to infinity, -1200 gives
    // zero and the last is NaN. One-operand routines leave y zero, and their lambdas ignore it.
    const Case cases[] = {
        {MathExp, {0.5, 800.0, -1200.0, NAN}, {}, [](double a, double) { return vexa_exp_impl(a); }},
        {MathLog, {1e-310, -1.0, 0.0, 3.0}, {}, [](double a, double) { return vexa_log_impl(a); }},
        {MathPow, {-8.0, 0.0, 2.0, -2.0}, {1.0 / 3, -1.0, NAN, 3.0}, [](double a, double b) { return vexa_pow_impl(a, b); }},
        {MathSinh, {1e-20, -711.0, 3.0, NAN}, {}, [](double a, double) { return vexa_sinh_impl(a); }},
        {MathCosh, {0.0, 711.0, -3.0, -INFINITY}, {}, [](double a, double) { return vexa_cosh_impl(a); }},
        {MathTanh, {-19.0, 0.1, 18.0, NAN}, {}, [](double a, double) { return vexa_tanh_impl(a); }},
        {MathErf, {1e-9, 2.5, 3.0, 6.0}, {}, [](double a, double) { return vexa_erf_impl(a); }},
        {MathErfc, {0.5, -2.0, 3.0, 10.0}, {}, [](double a, double) { return vexa_erfc_impl(a); }},
    };
    for (const Case& c : cases) {
        RoutineHarness four(c.id), one(c.id, ProcJitX64ScalarF64);
        ASSERT_TRUE(four.ready() && one.ready());
        double a[4], b[4];
        four.run(c.x, c.y, a, 4);
        one.run(c.x, c.y, b, 4);
        for (int l = 0; l < 4; ++l) {
            // The first check catches lanes that influence each other, the second an error shared
            // by both widths. Both compare bits, so unlike the model test a NaN must match in its
            // payload as well.
            EXPECT_EQ(std::bit_cast<u64>(a[l]), std::bit_cast<u64>(b[l])) << "routine " << c.id << " lane " << l;
            EXPECT_EQ(std::bit_cast<u64>(a[l]), std::bit_cast<u64>(c.f(c.x[l], c.y[l]))) << "routine " << c.id << " lane " << l;
        }
    }
}

TEST(MathRoutineModel, SinglePrecisionLeavesTheSegmentInterpreted) {
    VEXA_REQUIRE_BACKEND(21);
    MathModel m;
    // The call returns 0 here where ids 13 and 16 return 1, and segment 0 must not be marked as
    // compiled.
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(m.rec.tape, 0, 0, VEXAPI_CompileBackend(21)), 0u);
    EXPECT_FALSE(VEXAPI_Ctl_TapeSegmentCompiled(m.rec.tape, 0));
}

}  // namespace
}  // namespace vexang::test
