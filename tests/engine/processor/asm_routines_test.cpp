// The math routines of the AVX2 text kernels as step lists: each list executed by the evaluator
// against the lane math's one-lane body over a million inputs (bit for bit, NaN-ness equal), and
// printed into id 3 kernels whose results equal the interpreter's avx2-f64 replay.
#include <cstring>
#include <deque>

#include "compile/host_gate.h"
#include "compile/reverse_kernels_fixture.h"
#include "processor/asm_x86/asm_avx2_processor.h"
#include "processor/asm_x86/routine_program.h"
#include "processor/routines_math_sweep.h"
#include "replay/public_recording.h"
#include "vexaNG/apiNG_compile.h"

namespace vexang::test {
namespace {

namespace rp = processor::rp;

u64 bits_of(double x) {
    u64 b;
    std::memcpy(&b, &x, 8);
    return b;
}

const std::vector<double>& exp_inputs() {
    static const std::vector<double> x =
        sweep_inputs(37, 1'000'000, -30, 10,
                     {709.782712893384, 709.79, 1000.0, 708.0, 745.1, 745.13321910194122, 0.5, 1e-300, 0x1p-1022});
    return x;
}

TEST(AsmRoutinePrograms, ExpEvaluatesAsTheLaneMath) {
    const u64* table = reinterpret_cast<const u64*>(VEXAPI_Ctl_TranscConstTable());
    const std::vector<double>& x = exp_inputs();
    size_t mismatches = 0;
    for (size_t i = 0; i + 4 <= x.size(); i += 4) {
        rp::Lanes in;
        for (int l = 0; l < 4; ++l) in.v[l] = bits_of(x[i + l]);
        const rp::Lanes out = rp::evaluate(rp::exp_program(), table, 1, in);
        for (int l = 0; l < 4; ++l) {
            const double want = vexa_exp_impl(x[i + l]);
            const bool same = std::isnan(want) ? dbl(out.v[l]) != dbl(out.v[l]) : out.v[l] == bits_of(want);
            if (!same && ++mismatches <= 5) ADD_FAILURE() << "exp(" << x[i + l] << ")";
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(rp::exp_program().scratch_rows, 3u);
    EXPECT_EQ(rp::exp_program().constant_rows, 20u);
}

TEST(AsmRoutinePrograms, ExpTextLines) {
    processor::AsmAvx2F64Processor p(ProcAsmAvx2F64);
    p.group_base[0] = 1;
    p.scratch_base = 8;
    p.begin_kernel("k", 15, 15, 0);
    p.exp_(6, 7);
    p.end_kernel();
    EXPECT_FALSE(p.unsupported);
    const std::string t(p.body().data);
    EXPECT_NE(t.find("vexa_expv_avx2:\n    mov     rax, [rdi+32]\n    mov     rcx, [rdi+96]\n"
                     "    vmovupd [rcx+256], ymm0\n    vmovupd ymm1, [rax+8]\n    vfmadd231pd ymm1, ymm0, [rax+40]\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("    vblendvpd ymm1, ymm1, ymm2, ymm5\n    vmovapd ymm0, ymm1\n    ret\n"), std::string::npos);
    EXPECT_EQ(t.find("vdivpd"), std::string::npos);
}

// exp in id 3 kernels over the sweep, four inputs a register, against the interpreter.
TEST(AsmRoutineKernels, ExpEqualsTheInterpreter) {
    if (!host_supports_backend(3)) GTEST_SKIP() << "host lacks AVX2";
    struct Model {
        testing_support::PublicRecording rec;
        u64 cx = 0, cr = 0, cq = 0;
        Model() {
            double *x = rec.cell(0.5), *r = rec.cell(0.0), *q = rec.cell(0.0), *w = rec.cell(0.0);
            VEXAPI_MarkAsInput(x);
            VEXAPI_Et(x, r);
            VEXAPI_Mtt(r, x, w);  // a value live across the call
            VEXAPI_Et(w, q);
            VEXAPI_Att(q, w, q);
            VEXAPI_MarkAsOutput(r);
            VEXAPI_MarkAsOutput(q);
            cx = rec.code(x);
            cr = rec.code(r);
            cq = rec.code(q);
            rec.stop();
        }
    } compiled, plain;
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(compiled.rec.tape, 0, 0, static_cast<VEXAPI_CompileBackend>(3)), 1u);
    const std::vector<double>& x = exp_inputs();
    KernelWorkspace<KindAvx2F64> want(plain.rec.tape), got(compiled.rec.tape);
    size_t mismatches = 0;
    for (size_t i = 0; i + 4 <= 200000; i += 4) {
        for (int l = 0; l < 4; ++l) {
            want.set_value(plain.cx, l, x[i + l]);
            got.set_value(compiled.cx, l, x[i + l]);
        }
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, VEXAPI_WS_Avx2F64, &ws);
        VEXAPI_Ctl_ForwardWS(compiled.rec.tape, got.v, got.d, &got.flags, VEXAPI_WS_Avx2F64, &gs);
        ASSERT_TRUE(gs.forward_used_compiled);
        for (int l = 0; l < 4; ++l)
            for (const auto& [wc, gc] : {std::pair{plain.cr, compiled.cr}, std::pair{plain.cq, compiled.cq}}) {
                const double a = want.value(wc, l), b = got.value(gc, l);
                const bool same = std::isnan(a) ? std::isnan(b) : bits_of(a) == bits_of(b);
                if (!same && ++mismatches <= 5) ADD_FAILURE() << "x = " << x[i + l] << ": " << a << " vs " << b;
            }
    }
    EXPECT_EQ(mismatches, 0u);
    // The named values.
    const double named[4] = {709.79, -745.1, 0.0, -1000.5};
    for (int l = 0; l < 4; ++l) got.set_value(compiled.cx, l, named[l]);
    VEXAPI_Ctl_ForwardWS(compiled.rec.tape, got.v, got.d, &got.flags, VEXAPI_WS_Avx2F64, nullptr);
    EXPECT_EQ(got.value(compiled.cr, 0), INFINITY);
    EXPECT_EQ(got.value(compiled.cr, 1), 5e-324);
    EXPECT_EQ(got.value(compiled.cr, 2), 1.0);
    EXPECT_EQ(bits_of(got.value(compiled.cr, 3)), 0u);
}

// Reverse rules that call exp (erf, erfc, expm1) in id 3 kernels against the interpreter's adjoints.
TEST(AsmRoutineKernels, ReverseRulesCallingExp) {
    if (!host_supports_backend(3)) GTEST_SKIP() << "host lacks AVX2";
    struct Model : ReverseModel {
        Model() {
            double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
            VEXAPI_MarkAsInput(x);
            VEXAPI_MarkAsInput(y);
            VEXAPI_MarkAsInputScalar(s);
            double *e = cell(), *f = cell(), *g = cell();
            VEXAPI_Erft(x, e);
            VEXAPI_Mtt(e, y, f);
            VEXAPI_Erfct(f, out());
            VEXAPI_Expm1t(y, g);
            VEXAPI_Att(g, s, out());
            VEXAPI_Erft(s, out());
            finish(x, y, s, {e, f});
        }
    } compiled, plain;
    using K = KindAvx2F64;
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(16));  // another family
    ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(3)), 1u);
    for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
        KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
        prepare_reverse(want, plain, run, false);
        prepare_reverse(got, compiled, run, true);
        ReplayStats ws{}, gs{};
        ::testing::internal::CaptureStderr();  // the family mismatch notice
        VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
        ::testing::internal::GetCapturedStderr();
        VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
        ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
        ASSERT_EQ(compare_adjoints(plain, want, got), "") << "run " << run;
    }
}

}  // namespace
}  // namespace vexang::test
