// AVX-512 assembly text kernels (backend ids 4 and 6) built by the system compiler driver and
// loaded, against the interpreter on the avx512-f64 and avx512-f32 workspaces, bit for bit: the
// forward and reverse models of the AVX2 text kernels (arithmetic, comparisons with NaN operands,
// masks, selects, integer operations and conversions at the edges of the integer range, the
// arithmetic and select adjoint rules), whose texts GNU as takes without a warning; a lane sum
// whose value depends on its order; kernels with math routine calls (refused in f32 kernels);
// without AVX-512, and with VEXANG_DIVLESS on, in child processes. Skipped without AVX-512.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "asm_x86_models.h"
#include "codegen/codegen_context.h"
#include "compile/child_process.h"
#include "compile/host_gate.h"
#include "compile/reverse_kernel_tables.h"
#include "gnu_tools.h"
#include "processor/asm_x86/asm_avx512_processor.h"
#include "processor/asm_x86/asm_avx512_routines.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using namespace asm_x86;
using processor::asm_avx512_routine_body;

bool have_avx512() { return vexa_test::host_runs_backend(4); }

// The routines the math model calls all have bodies.
bool routine_bodies() {
    for (const u32 r : {processor::kAsmExp, processor::kAsmSin, processor::kAsmPow})
        if (!asm_avx512_routine_body(r)) return false;
    return true;
}
bool divide_body() { return asm_avx512_routine_body(processor::kAsmDiv) != nullptr; }

std::string artifact_text(const KernelArtifact& a) {
    return a.source_text ? std::string(a.source_text, a.source_length) : std::string();
}

// GNU as takes every installed forward and reverse kernel text of the tape without a warning.
void expect_texts_assemble(const Tape* t, const std::string& what) {
    GnuTools as;
    ASSERT_TRUE(as.ready());
    std::string messages;
    const CompiledKernelTable* f = compiled_table(t);
    for (u64 i = 0; f && i < t->checkpoints.size + 1; ++i) {
        const std::string text = artifact_text(f->entries()[i].artifact);
        if (text.empty()) continue;
        EXPECT_TRUE(as.assembles_cleanly(text, messages)) << what << " forward " << i << ":\n" << messages;
    }
    const ReverseKernelTable* r = reverse_table_of(t);
    for (u64 i = 0; r && i < r->entry_count; ++i) {
        const std::string text = artifact_text(reverse_entries(r)[i].artifact);
        if (text.empty()) continue;
        EXPECT_TRUE(as.assembles_cleanly(text, messages)) << what << " reverse " << i << ":\n" << messages;
    }
}

class AsmAvx512Forward : public ::testing::TestWithParam<u32> {};

TEST_P(AsmAvx512Forward, EqualsTheInterpreterBitForBit) {
    const u32 id = GetParam();
    if (!have_avx512()) GTEST_SKIP() << "host lacks AVX-512 (F+DQ+VL): the AVX-512 text kernels are not tested";
    ForwardModel compiled, plain;
    Tape* t = compiled.rec.tape;
    ASSERT_EQ(t->checkpoints.size, 1u);
    ::testing::internal::CaptureStderr();
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 0, 1, static_cast<VEXAPI_CompileBackend>(id));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(n, 2u);
    const CompiledKernelEntry& e = compiled_table(t)->entries()[1];
    EXPECT_STREQ(e.artifact.entry_name, "vexang_seg_1");
    EXPECT_EQ(e.artifact.kind, id == 4 ? ProcAsmAvx512F64 : ProcAsmAvx512F32);
    EXPECT_EQ(e.tag, id == 4 ? 2 : 20);
    expect_texts_assemble(t, "id " + std::to_string(id));
    if (id == 4)
        replay_both<KindAvx512F64>(plain, compiled, true, "id 4");
    else
        replay_both<KindAvx512F32>(plain, compiled, true, "id 6");
}

INSTANTIATE_TEST_SUITE_P(Ids, AsmAvx512Forward, ::testing::Values(4u, 6u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

class AsmAvx512Reverse : public ::testing::TestWithParam<u32> {};

TEST_P(AsmAvx512Reverse, EqualsTheInterpreterBitForBit) {
    const u32 id = GetParam();
    if (!have_avx512()) GTEST_SKIP() << "host lacks AVX-512 (F+DQ+VL): the AVX-512 text kernels are not tested";
    ArithModel compiled, plain;
    if (id == 4)
        reverse_equal<KindAvx512F64>(id, compiled, plain);
    else
        reverse_equal<KindAvx512F32>(id, compiled, plain);
    expect_texts_assemble(compiled.tape(), "id " + std::to_string(id));
}

INSTANTIATE_TEST_SUITE_P(Ids, AsmAvx512Reverse, ::testing::Values(4u, 6u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

// The scalar adjoint of a per-lane product is the lane sum in the fixed halving order, as the
// AVX-512 machine-code kernels store it.
TEST(AsmAvx512Reverse, ScalarAdjointIsThePairwiseLaneSum) {
    if (!have_avx512()) GTEST_SKIP() << "host lacks AVX-512 (F+DQ+VL)";
    expect_pairwise_lane_sum<KindAvx512F64>(4, 14);
    expect_pairwise_lane_sum<KindAvx512F32>(6, 22);
}

// Every value bank: bytes equal, or in the floating banks both lanes NaN.
template <class K>
std::string value_difference(const testing_support::Workspace<K>& want, const testing_support::Workspace<K>& got) {
    using E = typename K::E;
    for (int b : {1, 3, 5, 7, 9, 11, 13, 15}) {
        const std::vector<u8>& w = want.value_store[b];
        const std::vector<u8>& g = got.value_store[b];
        if (w.size() != g.size()) return "bank " + std::to_string(b) + " size";
        const size_t step = (b & 8) ? 1 : sizeof(E);
        for (size_t at = 0; at + step <= w.size(); at += step) {
            if (std::memcmp(&w[at], &g[at], step) == 0) continue;
            if (!(b & 8)) {
                E p, q;
                std::memcpy(&p, &w[at], sizeof p);
                std::memcpy(&q, &g[at], sizeof q);
                if (p != p && q != q) continue;
            }
            return "bank " + std::to_string(b) + " byte " + std::to_string(at);
        }
    }
    return "";
}

// Math routines around arithmetic: refused while the routine bodies are missing and always in f32
// kernels (the segment stays on the interpreter); otherwise equal to the interpreter (NaN as NaN).
struct MathModel {
    PublicRecording rec;
    u64 cx = 0, cy = 0;
    std::deque<double> keep;
    double* d() { return &keep.emplace_back(0.0); }
    MathModel() {
        double *x = rec.cell(0.3), *y = rec.cell(1.7);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        double* p = d();
        VEXAPI_Mtt(x, y, p);
        VEXAPI_Et(p, d());
        VEXAPI_Sint(x, d());
        VEXAPI_Powtt(y, x, d());
        VEXAPI_Att(p, x, d());
        for (double& v : keep) VEXAPI_MarkAsOutput(&v);
        cx = rec.code(x);
        cy = rec.code(y);
        rec.stop();
    }
};

TEST(AsmAvx512Math, RoutineKernelsAreRefusedOrEqual) {
    if (!have_avx512()) GTEST_SKIP() << "host lacks AVX-512 (F+DQ+VL)";
    const double inputs[] = {0.3, -2.5, 700.0, NAN, -0.0, 1e300, 3.0, INFINITY, 0.5, -1e-310};
    for (const u32 id : {4u, 6u}) {
        MathModel compiled, plain;
        const u64 n = VEXAPI_Ctl_TapeCompile(compiled.rec.tape, 0, 0, static_cast<VEXAPI_CompileBackend>(id));
        EXPECT_EQ(n, id == 4 && routine_bodies() ? 1u : 0u) << "id " << id;
        auto check = [&](auto kd) {
            using K = decltype(kd);
            using E = typename K::E;
            KernelWorkspace<K> want(plain.rec.tape), got(compiled.rec.tape);
            for (int l = 0; l < K::W; ++l) {
                for (auto* w : {&want, &got}) {
                    w->set_value(plain.cx, l, static_cast<E>(inputs[l % 10]));
                    w->set_value(plain.cy, l, static_cast<E>(inputs[(l + 3) % 10]));
                }
            }
            ReplayStats ws{}, gs{};
            VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ForwardWS(compiled.rec.tape, got.v, got.d, &got.flags, K::kind, &gs);
            EXPECT_EQ(gs.forward_used_compiled != 0, n != 0);
            EXPECT_EQ(value_difference<K>(want, got), "") << "id " << id;
        };
        if (id == 4)
            check(KindAvx512F64{});
        else
            check(KindAvx512F32{});
        if (n) expect_texts_assemble(compiled.rec.tape, "math id " + std::to_string(id));
    }
}

// Without AVX-512 the ids install nothing, say so once, and the replay stays the interpreter's.
TEST(AsmAvx512Gate, WithoutAvx512NothingIsInstalled) {
    if (!running_as_child()) {
        const ChildRun r =
            run_child("AsmAvx512Gate.WithoutAvx512NothingIsInstalled", {{"VEXANG_HOST_ISA_DISABLE", "avx512"}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(child_value(r.out, "installed"), "0 0 0 0") << r.out;
        for (const char* which : {"AVX-512 assembly backend", "AVX-512 assembly f32 backend"}) {
            const std::string n = std::string("[vexa] the ") + which + " needs a CPU with AVX-512";
            const size_t at = r.err.find(n);
            EXPECT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(n, at + 1), std::string::npos) << "once: " << r.err;
        }
        return;
    }
    std::string counts;
    for (const u32 id : {4u, 6u}) {
        for (int twice = 0; twice < 2; ++twice) {
            ForwardModel compiled, plain;
            const u64 f = VEXAPI_Ctl_TapeCompile(compiled.rec.tape, 0, 1, static_cast<VEXAPI_CompileBackend>(id));
            const u64 r = VEXAPI_Ctl_TapeCompileReverse(compiled.rec.tape, static_cast<VEXAPI_CompileBackend>(id));
            if (twice) continue;
            if (!counts.empty()) counts += ' ';
            counts += std::to_string(f) + ' ' + std::to_string(r);
            if (id == 4)
                replay_both<KindAvx512F64>(plain, compiled, false, "no avx512, id 4");
            else
                replay_both<KindAvx512F32>(plain, compiled, false, "no avx512, id 6");
        }
    }
    std::printf("installed=%s\n", counts.c_str());
}

// VEXANG_DIVLESS=1: no vdivpd anywhere in the text (the divide calls the soft-divide routine, a
// reverse kernel spills around it), a kernel with a divide is refused while that routine has no
// body, and every non-NaN result stays the interpreter's.
TEST(AsmAvx512Divless, NoHardwareDivideAndTheSameResults) {
    if (!have_avx512()) GTEST_SKIP() << "host lacks AVX-512 (F+DQ+VL)";
    if (!running_as_child()) {
        const ChildRun r = run_child("AsmAvx512Divless.NoHardwareDivideAndTheSameResults", {{"VEXANG_DIVLESS", "1"}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
        return;
    }
    ASSERT_TRUE(divless_enabled());
    for (const bool reverse : {false, true}) {
        processor::AsmAvx512F64Processor p(ProcAsmAvx512F64);
        p.reverse_kernel = reverse;
        set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
        p.begin_kernel("k", 32, 8, 0);
        p.div(7, 8, 9);
        p.div(2, 0, 1);
        p.end_kernel();
        const std::string t(p.body().data);
        EXPECT_EQ(t.find("vdivpd"), std::string::npos) << t;
        EXPECT_EQ(t.find("SLEEF"), std::string::npos) << "the divide alone brings no notice";
        EXPECT_EQ(p.unsupported != 0, !divide_body());
        EXPECT_EQ(t.find("call vexa_divv_avx512") != std::string::npos, !reverse);
    }
    ForwardModel compiled, plain;  // segment 0 divides, segment 1 does not
    const u64 n = VEXAPI_Ctl_TapeCompile(compiled.rec.tape, 0, 1, static_cast<VEXAPI_CompileBackend>(4));
    EXPECT_EQ(n, divide_body() ? 2u : 1u);
    for (u64 i = 0; i < 2; ++i) {
        const KernelArtifact& a = compiled_table(compiled.rec.tape)->entries()[i].artifact;
        EXPECT_EQ(artifact_text(a).find("vdivpd"), std::string::npos);
    }
    for (int run = 0; run * KindAvx512F64::W < 2 * kGridSize; ++run) {
        KernelWorkspace<KindAvx512F64> want(plain.rec.tape), got(compiled.rec.tape);
        set_inputs<KindAvx512F64>(want, plain, run);
        set_inputs<KindAvx512F64>(got, compiled, run);
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, KindAvx512F64::kind, nullptr);
        VEXAPI_Ctl_ForwardWS(compiled.rec.tape, got.v, got.d, &got.flags, KindAvx512F64::kind, nullptr);
        EXPECT_EQ(value_difference<KindAvx512F64>(want, got), "") << "run " << run;
    }
    ArithModel rcompiled, rplain;  // both segments divide
    VEXAPI_Ctl_TapeCompileReverse(rcompiled.tape(), static_cast<VEXAPI_CompileBackend>(4));
    const u64 kernels = VEXAPI_Ctl_TapeReverseKernelCount(rcompiled.tape());
    EXPECT_EQ(kernels, divide_body() ? rcompiled.tape()->checkpoints.size + 1 : 0u);
    if (kernels) reverse_equal<KindAvx512F64>(4, rcompiled, rplain);
}

}  // namespace
}  // namespace vexang::test
