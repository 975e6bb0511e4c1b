// The AVX-512 text routines inside kernels: a model with all nineteen math ops and a divide, compiled
// forward and reverse with id 4 (avx512-f64), gives the interpreter's values and adjoints bit for
// bit (NaN-ness where the NaN comes out of the arithmetic, the pattern where a final blend fixes
// it); id 6 (avx512-f32) refuses the routine calls and the segment stays on the interpreter; under
// VEXANG_DIVLESS (a child) the text holds no divide instruction and no bit that is not a NaN moves.
#include <cstring>

#include "codegen/codegen_context.h"
#include "compile/child_process.h"
#include "compile/compiled_kernel_table.h"
#include "compile/host_gate.h"
#include "compile/reverse_kernels_fixture.h"
#include "processor/asm_x86_models.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

u64 bits_of(double x) {
    u64 b;
    std::memcpy(&b, &x, 8);
    return b;
}

// Outputs in recording order; fixed[k]: output k is a routine's result whose NaN pattern a final
// blend sets (compared bit for bit), else NaN-ness only.
struct AllMath512 : ReverseModel {
    std::vector<bool> fixed;
    AllMath512() {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        double *a = cell(), *b = cell(), *t = cell(), *u = cell();
        VEXAPI_Et(x, a);
        VEXAPI_Lt(y, b);
        VEXAPI_Powtt(y, x, t);
        VEXAPI_Att(a, b, u);
        const auto one = [&](void (*f)(const double*, double*), double* in, bool blend_sets_nan) {
            f(in, out());
            fixed.push_back(blend_sets_nan);
        };
        one(VEXAPI_Sint, u, false);
        one(VEXAPI_Cost, t, false);
        one(VEXAPI_Tant, x, false);
        one(VEXAPI_Sinht, x, true);
        one(VEXAPI_Cosht, y, true);
        one(VEXAPI_Tanht, u, true);
        one(VEXAPI_Erft, x, true);
        one(VEXAPI_Erfct, y, true);
        one(VEXAPI_Atant, u, false);
        one(VEXAPI_Asint, x, false);
        one(VEXAPI_Acost, x, false);
        one(VEXAPI_Asinht, y, true);
        one(VEXAPI_Acosht, y, true);
        one(VEXAPI_Atanht, x, true);
        one(VEXAPI_Cbrtt, u, true);
        one(VEXAPI_Lt, x, true);
        VEXAPI_Atan2tt(x, y, out());
        fixed.push_back(true);
        VEXAPI_Powtt(x, s, out());
        fixed.push_back(true);
        VEXAPI_Dtt(u, y, out());
        fixed.push_back(false);
        VEXAPI_Mtt(a, t, out());  // exp's and pow's results through a product
        fixed.push_back(false);
        finish(x, y, s, {a, b, t, u});
    }
};

template <class K>
void set_inputs(KernelWorkspace<K>& w, const AllMath512& m, int run) {
    for (int l = 0; l < K::W; ++l) {
        w.set_value(m.cx, l, kRevInputs[(run * K::W + l) % kRevInputCount]);
        w.set_value(m.cy, l, kRevInputs[(run * K::W + l + 5) % kRevInputCount]);
    }
    w.set_value(m.cs, 0, kRevInputs[(run + 3) % kRevInputCount]);
}

// Forward and reverse with id 4 against the interpreter; the forward text has no vdivpd when the
// soft divide is on.
void check_id4() {
    using K = KindAvx512F64;
    {
        AllMath512 compiled, plain;
        ASSERT_EQ(VEXAPI_Ctl_TapeCompile(compiled.tape(), 0, 0, static_cast<VEXAPI_CompileBackend>(4)), 1u);
        const KernelArtifact& art = compiled_table(compiled.tape())->entries()[0].artifact;
        ASSERT_NE(art.source_text, nullptr);
        const std::string text(art.source_text, art.source_length);
        EXPECT_NE(text.find("vexa_expv_avx512:"), std::string::npos);
        EXPECT_NE(text.find("vexa_cbrtv_avx512:"), std::string::npos);
        EXPECT_EQ(text.find("vdivpd") == std::string::npos, divless_enabled());
        // Lanes that mix the regimes: the shared inputs, then a sweep of larger arguments.
        for (int run = 0; run < 2 * kRevInputCount + 8; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
            set_inputs(want, plain, run);
            set_inputs(got, compiled, run);
            if (run >= 2 * kRevInputCount)
                for (int l = 0; l < K::W; ++l)
                    for (auto* w : {&want, &got}) {
                        const double big[8] = {15.0, 1e14, 1e300, 709.78, 710.0, 18.714973875, 27.3, -1e-9};
                        w->set_value(plain.cx, l, big[(l + run) % 8] * (run % 2 ? -1.0 : 1.0));
                        w->set_value(plain.cy, l, big[(l + 3 * run) % 8]);
                    }
            ReplayStats gs{};
            VEXAPI_Ctl_ForwardWS(plain.tape(), want.v, want.d, &want.flags, K::kind, nullptr);
            VEXAPI_Ctl_ForwardWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
            ASSERT_TRUE(gs.forward_used_compiled);
            for (size_t k = 0; k < plain.out_codes.size(); ++k)
                for (int l = 0; l < K::W; ++l) {
                    const double u = want.value(plain.out_codes[k], l), v = got.value(compiled.out_codes[k], l);
                    const bool same = std::isnan(u) ? (plain.fixed[k] ? bits_of(u) == bits_of(v) : std::isnan(v))
                                                    : bits_of(u) == bits_of(v);
                    EXPECT_TRUE(same) << "output " << k << " lane " << l << " run " << run << ": " << u << " vs " << v;
                }
        }
    }
    AllMath512 compiled, plain;
    asm_x86::reverse_equal<K>(4, compiled, plain);
}

TEST(AsmAvx512RoutineKernels, AllMathOpsForwardAndReverse) {
    VEXA_REQUIRE_BACKEND(4);
    check_id4();
}

// Single-precision kernels call no routine: the math segment is refused, forward and reverse, and
// replays on the interpreter with its values.
TEST(AsmAvx512RoutineKernels, SinglePrecisionRefusesTheRoutines) {
    VEXA_REQUIRE_BACKEND(6);
    using K = KindAvx512F32;
    AllMath512 compiled, plain;
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(compiled.tape(), 0, 0, static_cast<VEXAPI_CompileBackend>(6)), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(6)), 0u);
    for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
        KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
        for (auto [w, m] : {std::pair{&want, &plain}, std::pair{&got, &compiled}}) {
            for (int l = 0; l < K::W; ++l) {
                w->set_value(m->cx, l, static_cast<float>(kRevInputs[(run * K::W + l) % kRevInputCount]));
                w->set_value(m->cy, l, static_cast<float>(kRevInputs[(run * K::W + l + 5) % kRevInputCount]));
            }
            w->set_value(m->cs, 0, static_cast<float>(kRevInputs[(run + 3) % kRevInputCount]));
        }
        ReplayStats gs{};
        VEXAPI_Ctl_ForwardWS(plain.tape(), want.v, want.d, &want.flags, K::kind, nullptr);
        VEXAPI_Ctl_ForwardWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
        EXPECT_FALSE(gs.forward_used_compiled);
        for (size_t k = 0; k < plain.out_codes.size(); ++k)
            for (int l = 0; l < K::W; ++l) {
                const float u = want.value(plain.out_codes[k], l), v = got.value(compiled.out_codes[k], l);
                EXPECT_TRUE(std::memcmp(&u, &v, 4) == 0 || (u != u && v != v)) << "output " << k << " lane " << l;
            }
    }
}

TEST(AsmAvx512RoutineKernels, AllMathOpsUnderTheSoftDivide) {
    VEXA_REQUIRE_BACKEND(4);
    if (!running_as_child()) {
        const ChildRun r = run_child("AsmAvx512RoutineKernels.AllMathOpsUnderTheSoftDivide", {{"VEXANG_DIVLESS", "1"}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(child_value(r.out, "checked"), "yes") << r.out << r.err;
        return;
    }
    ASSERT_TRUE(divless_enabled());
    check_id4();
    if (::testing::Test::HasFailure()) return;
    std::printf("checked=yes\n");
}

}  // namespace
}  // namespace vexang::test
