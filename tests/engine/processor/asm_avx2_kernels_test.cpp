// AVX2 assembly text kernels (backend ids 3 and 5) built by the system compiler driver and loaded,
// against the interpreter on the avx2-f64 and avx2-f32 workspaces, bit for bit: forward segments of
// arithmetic, comparisons with NaN operands, masks, selects, integer operations and conversions at
// the edges of the integer range over every slot kind; reverse kernels of the arithmetic and select
// rules, with a lane sum whose value depends on its order. Without AVX2 nothing is installed;
// a toolchain that fails leaves every segment on the interpreter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "compile/backend_ids.h"
#include "compile/child_process.h"
#include "compile/compiled_kernel_table.h"
#include "compile/host_gate.h"
#include "compile/reverse_kernels_fixture.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_bool.h"
#include "vexaNG/apiNG_compile.h"
#include "vexaNG/apiNG_int.h"
#include "asm_x86_models.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using namespace asm_x86;

class AsmAvx2Forward : public ::testing::TestWithParam<u32> {};

TEST_P(AsmAvx2Forward, EqualsTheInterpreterBitForBit) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    ForwardModel compiled, plain;
    Tape* t = compiled.rec.tape;
    ASSERT_EQ(t->checkpoints.size, 1u);
    ::testing::internal::CaptureStderr();
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 0, 1, static_cast<VEXAPI_CompileBackend>(id));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(n, 2u);
    const CompiledKernelEntry& e = compiled_table(t)->entries()[1];
    EXPECT_STREQ(e.artifact.entry_name, "vexang_seg_1");
    EXPECT_EQ(e.artifact.kind, id == 3 ? ProcAsmAvx2F64 : ProcAsmAvx2F32);
    EXPECT_EQ(e.tag, id == 3 ? 1 : 19);
    if (id == 3)
        replay_both<KindAvx2F64>(plain, compiled, true, "id 3");
    else
        replay_both<KindAvx2F32>(plain, compiled, true, "id 5");
}

INSTANTIATE_TEST_SUITE_P(Ids, AsmAvx2Forward, ::testing::Values(3u, 5u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

class AsmAvx2Reverse : public ::testing::TestWithParam<u32> {};

TEST_P(AsmAvx2Reverse, EqualsTheInterpreterBitForBit) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    ArithModel compiled, plain;
    if (id == 3)
        reverse_equal<KindAvx2F64>(id, compiled, plain);
    else
        reverse_equal<KindAvx2F32>(id, compiled, plain);
}

INSTANTIATE_TEST_SUITE_P(Ids, AsmAvx2Reverse, ::testing::Values(3u, 5u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

// y = x * s with x = (1e16, 1, -1e16, 1, ...) and every seed 1: the kernel stores the scalar adjoint
// of s as the lane sum in the fixed pairwise order, 2 in double lanes ((l0 + l2) + (l1 + l3)) and 4
// in float lanes (m_j = l_j + l_(j+4), then (m0 + m2) + (m1 + m3)), exactly as the AVX2 machine-code
// kernels do. (The interpreter adds the lanes in lane order, a documented difference: 1 here.)
TEST(AsmAvx2Reverse, ScalarAdjointIsThePairwiseLaneSum) {
    VEXA_REQUIRE_BACKEND(3);
    expect_pairwise_lane_sum<KindAvx2F64>(3, 13);  // against the machine-code kernel
    expect_pairwise_lane_sum<KindAvx2F32>(5, 21);
}

// Without AVX2 the ids install nothing, say so once, and the replay stays the interpreter's.
TEST(AsmAvx2Gate, WithoutAvx2NothingIsInstalled) {
    if (!running_as_child()) {
        const ChildRun r = run_child("AsmAvx2Gate.WithoutAvx2NothingIsInstalled", {{"VEXANG_HOST_ISA_DISABLE", "avx2"}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(child_value(r.out, "installed"), "0 0 0 0") << r.out;
        for (const char* which : {"AVX2 assembly backend", "AVX2 assembly f32 backend"}) {
            const std::string n = std::string("[vexa] the ") + which + " needs a CPU with AVX2";
            const size_t at = r.err.find(n);
            EXPECT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(n, at + 1), std::string::npos) << "once: " << r.err;
        }
        return;
    }
    std::string counts;
    for (const u32 id : {3u, 5u}) {
        ForwardModel compiled, plain;
        const u64 f = VEXAPI_Ctl_TapeCompile(compiled.rec.tape, 0, 1, static_cast<VEXAPI_CompileBackend>(id));
        const u64 r = VEXAPI_Ctl_TapeCompileReverse(compiled.rec.tape, static_cast<VEXAPI_CompileBackend>(id));
        if (!counts.empty()) counts += ' ';
        counts += std::to_string(f);
        counts += ' ';
        counts += std::to_string(r);
        if (id == 3)
            replay_both<KindAvx2F64>(plain, compiled, false, "no avx2, id 3");
        else
            replay_both<KindAvx2F32>(plain, compiled, false, "no avx2, id 5");
    }
    std::printf("installed=%s\n", counts.c_str());
}

// A toolchain that fails: one failure report per segment, nothing installed, interpreted results.
TEST(AsmAvx2Install, FailingToolchainLeavesTheInterpreter) {
    VEXA_REQUIRE_BACKEND(3);
    const char* old = std::getenv("VEXANG_PROC_CC");
    const std::string saved = old ? old : "";
    setenv("VEXANG_PROC_CC", "false", 1);
    ForwardModel compiled, plain;
    ::testing::internal::CaptureStderr();
    const u64 n = VEXAPI_Ctl_TapeCompile(compiled.rec.tape, 0, 1, static_cast<VEXAPI_CompileBackend>(3));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (old) setenv("VEXANG_PROC_CC", saved.c_str(), 1);
    else unsetenv("VEXANG_PROC_CC");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err, std::string("vexang::processor::install: toolchain failed (rc=1)\n  cmd: false\n") +
                       "vexang::processor::install: toolchain failed (rc=1)\n  cmd: false\n");
    EXPECT_EQ(err.find("Linux-only"), std::string::npos);
    replay_both<KindAvx2F64>(plain, compiled, false, "failed toolchain");
}

}  // namespace
}  // namespace vexang::test
