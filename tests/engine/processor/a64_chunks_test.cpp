// Kernels of the AArch64 machine-code ids cut at the smallest chunk limit. The limit is read once
// per process, so this program sets VEXANG_KERNEL_CHUNK_BYTES=16384 before main: every kernel it
// compiles is chunked at 16384 bytes. On an AArch64 host (natively or under qemu) the chunks,
// called in order, give the interpreter's results.
#include <cstdlib>

#include "compile/a64_driver.h"
#include "compile/artifact_install.h"
#include "compile/reverse_kernel_tables.h"
#include "compile/reverse_kernels_fixture.h"
#include "processor/a64_harness.h"
#include "replay/forward_drive.h"
#include "host_isa.h"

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

// r = function k mod 19 of a (pow and atan2 with b as their second operand): the nineteen math
// functions of the double routines.
void record_math(int k, double* a, double* b, double* r) {
    switch (k % 19) {
        case 0: VEXAPI_Et(a, r); break;
        case 1: VEXAPI_Lt(a, r); break;
        case 2: VEXAPI_Powtt(a, b, r); break;
        case 3: VEXAPI_Sinht(a, r); break;
        case 4: VEXAPI_Cosht(a, r); break;
        case 5: VEXAPI_Tanht(a, r); break;
        case 6: VEXAPI_Asinht(a, r); break;
        case 7: VEXAPI_Acosht(a, r); break;
        case 8: VEXAPI_Atanht(a, r); break;
        case 9: VEXAPI_Sint(a, r); break;
        case 10: VEXAPI_Cost(a, r); break;
        case 11: VEXAPI_Tant(a, r); break;
        case 12: VEXAPI_Asint(a, r); break;
        case 13: VEXAPI_Acost(a, r); break;
        case 14: VEXAPI_Atant(a, r); break;
        case 15: VEXAPI_Atan2tt(a, b, r); break;
        case 16: VEXAPI_Erft(a, r); break;
        case 17: VEXAPI_Erfct(a, r); break;
        default: VEXAPI_Cbrtt(a, r); break;
    }
}

// One segment of the nineteen math functions (every one whose adjoint rule calls a routine among
// them) over scaled copies of x and y, with a scalar s, for the reverse kernels.
struct LongMathReverse : ReverseModel {
    LongMathReverse() {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        for (int k = 0; k < 95; ++k) {
            double *a = cell(), *r = cell();
            VEXAPI_Mtc(k % 2 ? x : y, 0.15 + 0.01 * k, a);
            record_math(k, a, s, r);
            VEXAPI_Mtt(r, s, out());
        }
        finish(x, y, s, {});
    }
};

class A64Chunks : public ::testing::TestWithParam<u32> {};

// Three runs of the reverse sweep: the compiled tape (its kernels used) gives the adjoints of the
// plain one on the interpreter.
void expect_interpreter_adjoints(ReverseModel& compiled, ReverseModel& plain, u32 id) {
    Tape* t = compiled.tape();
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

// The reverse kernel of the math model under id 15, cut into chunks, gives the interpreter's
// adjoints.
TEST(A64ChunksMath, ChunkedReverseMathKernelEqualsTheInterpreter) {
    LongMathReverse compiled, plain;
    Tape* t = compiled.tape();
    ::testing::internal::CaptureStderr();
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(17));
    const u64 installed = VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(15));
    ::testing::internal::GetCapturedStderr();
    if (!kA64Host) {
        EXPECT_EQ(installed, 0u);
        GTEST_SKIP() << vexa_test::host_skip_text(vexa_test::HostIsa::Aarch64, "AArch64 kernels (the AArch64 lane runs them under qemu)");
    }
    ASSERT_EQ(installed, 1u);
    EXPECT_GE(reverse_segment_kernel_blob_count(t, 0), 2u);
    expect_interpreter_adjoints(compiled, plain, 15);
}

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
        GTEST_SKIP() << vexa_test::host_skip_text(vexa_test::HostIsa::Aarch64, "AArch64 kernels (the AArch64 lane runs them under qemu)");
    }
    ASSERT_EQ(installed, 1u);
    EXPECT_GE(reverse_segment_kernel_blob_count(t, 0), 3u);
    expect_interpreter_adjoints(compiled, plain, id);
}

// One long segment of math calls: 475 ops over the nineteen functions of scaled inputs, each marked
// as an output, so that a chunk holds a few routines only.
struct LongMath {
    testing_support::PublicRecording rec;
    std::deque<double> cells;
    u64 cx = 0, cy = 0;
    LongMath() {
        double *x = rec.cell(0.5), *y = rec.cell(1.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        cx = rec.code(x);
        cy = rec.code(y);
        for (int k = 0; k < 475; ++k) {
            double* a = &cells.emplace_back(0.0);
            double* r = &cells.emplace_back(0.0);
            VEXAPI_Mtc(x, 0.1 + 0.01 * k, a);
            record_math(k, a, y, r);
            VEXAPI_MarkAsOutput(r);
        }
        rec.stop();
    }
};

// The forward driver cuts the segment into three or more chunks named K, K_c1, K_c2, ..., none
// empty; called in order they give the values of the uncut kernel and of the interpreter.
TEST_P(A64Chunks, ChunkedMathKernelsEqualTheUncutKernelAndTheInterpreter) {
    const u32 id = GetParam();
    LongMath m;
    Tape* t = m.rec.tape;
    const u64 begin = 0, end = VEXAPI_Ctl_TapeBytes(t);
    const u8 kind = id == 15 ? ProcJitArm64F64 : id == 23 ? ProcJitArm64F32 : ProcJitArm64ScalarF64;
    Arm64SegmentKernel cut, whole;
    ::testing::internal::CaptureStderr();
    const bool built_cut = compile_segment_arm64_jit_kernel(t, "K", begin, end, kind, kernel_chunk_bytes(), &cut);
    const bool built_whole = compile_segment_arm64_jit_kernel(t, "K", begin, end, kind, 0, &whole);
    ::testing::internal::GetCapturedStderr();
    if (id == 23 || !kA64Host) {
        EXPECT_FALSE(built_cut);  // the float kind refuses the calls; other hosts refuse the code
        EXPECT_FALSE(built_whole);
        return;
    }
    ASSERT_TRUE(built_cut && built_whole);
    EXPECT_EQ(whole.chunk_count, 0u);
    ASSERT_GE(cut.chunk_count, 2u);  // three chunks or more
    EXPECT_STREQ(cut.main.entry_name, "K");
    EXPECT_STREQ(cut.chunk_artifacts[0].entry_name, "K_c1");
    EXPECT_STREQ(cut.chunk_artifacts[1].entry_name, "K_c2");
    EXPECT_GT(cut.main.code_length, 8u);
    for (u64 c = 0; c < cut.chunk_count; ++c) {
        EXPECT_GT(cut.chunk_artifacts[c].code_length, 8u) << c;
        EXPECT_LE(cut.chunk_artifacts[c].code_length, 16384u) << c;
    }
    with_workspace_kind(id == 15 ? VEXAPI_WS_Arm64F64 : VEXAPI_WS_ScalarF64, [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run < 3; ++run) {
            KernelWorkspace<K> ref(t), a(t), b(t);
            for (KernelWorkspace<K>* w : {&ref, &a, &b})
                for (int l = 0; l < K::W; ++l) {
                    w->set_value(m.cx, l, 0.3 + 0.7 * run - 0.45 * l);
                    w->set_value(m.cy, l, 1.5 - run + 0.25 * l);
                }
            VEXAPI_Ctl_ForwardRangeWS(t, ref.v, ref.d, &ref.flags, K::kind, 0, 0, nullptr);
            for (u64 c = 0; c <= cut.chunk_count; ++c) cut.entries[c](a.v, a.d);
            whole.main.entry(b.v, b.d);
            for (const std::vector<u8>* got : {&a.value_store[5], &b.value_store[5]}) {
                ASSERT_EQ(got->size(), ref.value_store[5].size());
                for (size_t at = 0; at + 8 <= got->size(); at += 8) {
                    double g, w;
                    std::memcpy(&g, got->data() + at, 8);
                    std::memcpy(&w, ref.value_store[5].data() + at, 8);
                    ASSERT_TRUE(same_value(g, w)) << "run " << run << " cell " << at / 8 << ": " << g << " want " << w;
                }
            }
        }
    });
    arm64_segment_kernel_destroy(&cut);
    arm64_segment_kernel_destroy(&whole);
}

INSTANTIATE_TEST_SUITE_P(Ids, A64Chunks, ::testing::Values(15u, 23u, 17u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

}  // namespace
}  // namespace vexang::test
