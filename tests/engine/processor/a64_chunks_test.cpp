// Kernels of the AArch64 machine-code ids cut at the smallest chunk limit. The limit is read once
// per process, so this program sets VEXANG_KERNEL_CHUNK_BYTES=16384 before main: every kernel it
// compiles is chunked at 16384 bytes. On an AArch64 host (natively or under qemu) the chunks,
// called in order, give the interpreter's results.
#include <cstdlib>

#include "compile/artifact_install.h"
#include "compile/reverse_kernel_tables.h"
#include "compile/reverse_kernels_fixture.h"
#include "processor/a64_harness.h"

namespace vexang::test {
namespace {

const bool kSmallChunks = [] { return setenv("VEXANG_KERNEL_CHUNK_BYTES", "16384", 1) == 0; }();

// One long segment: a chain over x, y and s with products, quotients and sums, and a scalar
// accumulation, so that the reverse kernel holds many adjoints in its cache across chunk cuts.
struct LongChain : ReverseModel {
    LongChain() {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        double* last = x;
        for (int k = 0; k < 1200; ++k) {
            double *p = cell(), *q = cell(), *n = cell();
            VEXAPI_Mtt(last, y, p);
            VEXAPI_Dtt(p, s, q);
            VEXAPI_Att(q, k % 3 ? x : y, n);
            last = n;
            if (k % 150 == 0) VEXAPI_Mtt(n, n, out());
        }
        VEXAPI_Stt(last, s, out());
        finish(x, y, s, {});
    }
};

class A64Chunks : public ::testing::TestWithParam<u32> {};

TEST_P(A64Chunks, ChunkedReverseKernelsEqualTheInterpreter) {
    ASSERT_TRUE(kSmallChunks);
    EXPECT_EQ(kernel_chunk_bytes(), 16384u);
    const u32 id = GetParam();
    LongChain compiled, plain;
    Tape* t = compiled.tape();
    ::testing::internal::CaptureStderr();
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(id == 17 ? 15 : 17));
    const u64 installed = VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(id));
    ::testing::internal::GetCapturedStderr();
    if (!kA64Host) {
        EXPECT_EQ(installed, 0u);
        GTEST_SKIP() << "AArch64 kernels run on an AArch64 host (the cross lane runs them under qemu)";
    }
    ASSERT_EQ(installed, 1u);
    EXPECT_GE(reverse_segment_kernel_blob_count(t, 0), 3u);
    const i32 workspace = id == 15 ? VEXAPI_WS_Arm64F64 : id == 23 ? VEXAPI_WS_Arm64F32 : VEXAPI_WS_ScalarF64;
    with_workspace_kind(workspace, [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run < 3; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(t);
            prepare_reverse(want, plain, run, false);
            prepare_reverse(got, compiled, run, true);
            ReplayStats ws{}, gs{};
            ::testing::internal::CaptureStderr();
            VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            ::testing::internal::GetCapturedStderr();
            VEXAPI_Ctl_ReverseWS(t, got.v, got.d, &got.flags, K::kind, &gs);
            ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
            ASSERT_EQ(compare_adjoints(plain, want, got), "") << "id " << id << " run " << run;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ids, A64Chunks, ::testing::Values(15u, 23u, 17u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

}  // namespace
}  // namespace vexang::test
