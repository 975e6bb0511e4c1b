// AArch64 text kernels (ids 7 and 8) built by the installer and run in place of the interpreter. On
// an AArch64 host (natively, or under qemu in the cross lane, where the installer's compiler
// variable names the cross compiler) every forward segment the generator can print, and every
// reverse kernel, leaves the planes as the interpreter of the arm64-f64 and arm64-f32 workspaces
// leaves them; a kernel keeps the caller's d8-d15. On other hosts the installer refuses each
// segment with one line and the replay is the interpreter's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compile/artifact_install.h"
#include "compile/reverse_kernels_fixture.h"
#include "lane_pack/workspace_kinds.h"
#include "processor/asm_a64/asm_arm64_processor.h"
#include "processor/asm_a64_model.h"

namespace vexang::test {
namespace {

#if defined(__aarch64__)
constexpr bool kA64Host = true;
#else
constexpr bool kA64Host = false;
#endif

const char* const kRefusal =
    "vexang::processor::install: AsmArm64F64 text needs an AArch64 host; not installed, the segment replays on the "
    "interpreter\n";

// The installer builds the text with VEXANG_PROC_CC: the AArch64 cross compiler when this program
// runs under qemu (the host's own cc would make an x86-64 library), the system compiler otherwise.
void point_compiler_at_aarch64() {
    if (!kA64Host || std::getenv("VEXANG_PROC_CC")) return;
    if (access("/usr/bin/aarch64-linux-gnu-gcc", X_OK) == 0)
        setenv("VEXANG_PROC_CC", "aarch64-linux-gnu-gcc -shared -fPIC {FLAGS} -o {OUT} {IN}", 0);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Double banks compare NaN against NaN; integer and bool banks byte for byte.
template <class K>
std::string first_difference(AsmWorkspace<K>& got, AsmWorkspace<K>& want) {
    using E = typename K::E;
    for (int b : {1, 3, 5, 7, 9, 11, 13, 15}) {
        const std::vector<u8>&g = got.value_store[b], &w = want.value_store[b];
        if (g.size() != w.size()) return "bank " + std::to_string(b) + " size";
        if (b & 8) {
            using I = typename K::I;
            const size_t size = (b & 2) ? sizeof(I) : 1;
            for (size_t at = 0; at + size <= g.size(); at += size)
                if (std::memcmp(g.data() + at, w.data() + at, size) != 0) {
                    i64 x = 0, y = 0;
                    std::memcpy(&x, g.data() + at, size);
                    std::memcpy(&y, w.data() + at, size);
                    return "bank " + std::to_string(b) + " cell " + std::to_string(at / size) + ": want " +
                           std::to_string(y) + ", got " + std::to_string(x);
                }
            continue;
        }
        for (size_t at = 0; at + sizeof(E) <= g.size(); at += sizeof(E)) {
            E x, y;
            std::memcpy(&x, g.data() + at, sizeof x);
            std::memcpy(&y, w.data() + at, sizeof y);
            const bool same = (x != x && y != y) || std::memcmp(&x, &y, sizeof x) == 0;
            if (!same)
                return "bank " + std::to_string(b) + " cell " + std::to_string(at / sizeof(E)) + ": want " +
                       std::to_string(y) + ", got " + std::to_string(x);
        }
    }
    return "";
}

struct IdCase {
    u32 id;
    i32 workspace;
};
const IdCase kIds[] = {{7, VEXAPI_WS_Arm64F64}, {8, VEXAPI_WS_Arm64F32}};

class AsmA64Kernels : public ::testing::TestWithParam<IdCase> {};

TEST_P(AsmA64Kernels, ForwardSegmentsReplayAsTheInterpreter) {
    point_compiler_at_aarch64();
    const IdCase c = GetParam();
    AsmModel compiled, plain;
    Tape* t = compiled.tape();
    ::testing::internal::CaptureStderr();
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 0, 3, static_cast<VEXAPI_CompileBackend>(c.id));
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string which;
    for (u64 s = 0; s < 4; ++s) which += VEXAPI_Ctl_TapeSegmentCompiled(t, s) ? '1' : '0';
    // Float kernels refuse the array operations; nine scattered elements are refused in both.
    const u64 printable = c.id == 7 ? 3 : 2;
    if (kA64Host) {
        EXPECT_EQ(which, c.id == 7 ? "1110" : "1100") << err;
        EXPECT_EQ(n, printable);
    } else {
        EXPECT_EQ(which, "0000");
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(count(err, kRefusal), printable) << err;  // one line per segment handed to the installer
    }
    with_workspace_kind(c.workspace, [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run < 10; ++run) {
            AsmWorkspace<K> want(plain.tape()), got(t);
            set_asm_inputs(want, plain, run);
            set_asm_inputs(got, compiled, run);
            ReplayStats ws{}, gs{};
            VEXAPI_Ctl_ForwardWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
            EXPECT_EQ(VEXAPI_Ctl_WSLastForwardUsedCompiled(&gs), kA64Host);
            ASSERT_EQ(first_difference(got, want), "") << "id " << c.id << " run " << run;
        }
    });
}

// Ops whose adjoint rules call no routine (those kernels wait for the routine bodies), in one
// segment, and a second segment over their results.
struct RevModel : ReverseModel {
    std::deque<bool> conds;
    double mixed[4] = {};
    i64 index = 0;
    RevModel() {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_iIntMarkAsInput(&index);
        VEXAPI_CheckPoint();
        double* xy = cell();
        VEXAPI_Mtt(x, y, xy);
        VEXAPI_MarkAdjointTap(xy);
        VEXAPI_Att(x, y, out());
        VEXAPI_Stt(x, s, out());
        VEXAPI_Mtt(x, x, out());
        VEXAPI_Dtt(x, y, out());
        VEXAPI_Dct(2.0, y, out());
        VEXAPI_Mtc(s, 3.0, out());
        VEXAPI_Nt(x, out());
        VEXAPI_Et(x, out());
        VEXAPI_Lt(y, out());
        VEXAPI_Sqrtt(y, out());
        VEXAPI_Tant(x, out());
        VEXAPI_Tanht(x, out());
        VEXAPI_Atant(x, out());
        VEXAPI_Asint(x, out());
        VEXAPI_Acost(x, out());
        VEXAPI_Asinht(y, out());
        VEXAPI_Acosht(y, out());
        VEXAPI_Atanht(x, out());
        VEXAPI_Cbrtt(y, out());
        VEXAPI_Atan2tt(x, y, out());
        VEXAPI_Maxtt(x, y, out());
        VEXAPI_Mintt(x, s, out());
        VEXAPI_Abst(x, out());
        bool* lt = &conds.emplace_back(*x < *y);
        VEXAPI_CmpLT(x, y, lt);
        VEXAPI_If(lt, x, xy, out());
        mixed[0] = *x;
        mixed[1] = 4.0;
        mixed[2] = *y;
        mixed[3] = *s;
        VEXAPI_Assign(x, &mixed[0], 0);
        VEXAPI_Assign(y, &mixed[2], 0);
        VEXAPI_Assign(s, &mixed[3], 0);
        VEXAPI_iIntArrayGetD(mixed, 1, 4, &index, out());
        VEXAPI_CheckPoint();
        double* w = cell();
        VEXAPI_Mtt(xy, s, w);
        VEXAPI_Att(w, xy, out());
        VEXAPI_Dtt(w, y, out());
        finish(x, y, s, {xy}, &index);
    }
};

TEST_P(AsmA64Kernels, ReverseKernelsEqualTheInterpreter) {
    point_compiler_at_aarch64();
    const IdCase c = GetParam();
    RevModel compiled, plain;
    ::testing::internal::CaptureStderr();
    VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(c.id));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const u64 kernels = VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape());
    if (kA64Host) {
        EXPECT_EQ(kernels, 3u) << err;
    } else {
        EXPECT_EQ(kernels, 0u);
        EXPECT_EQ(count(err, kRefusal), 3u) << err;
    }
    with_workspace_kind(c.workspace, [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
            prepare_reverse(want, plain, run, false);
            prepare_reverse(got, compiled, run, true);
            ReplayStats ws{}, gs{};
            VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
            ASSERT_EQ(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs), kA64Host);
            ASSERT_EQ(compare_adjoints(plain, want, got), "") << "id " << c.id << " run " << run;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ids, AsmA64Kernels, ::testing::ValuesIn(kIds),
                         [](const ::testing::TestParamInfo<IdCase>& i) { return "id" + std::to_string(i.param.id); });

#if defined(__aarch64__)
// Calls fn(v, d) with d8-d15 holding in[0..7] and returns what they hold afterwards in out; the
// caller's own d8-d15 are saved around the whole sequence.
void call_with_d8_d15(KernelEntryFn fn, void* const* v, void* const* d, const double in[8], double out[8]) {
    asm volatile(
        "stp d8, d9, [sp, #-64]!\n stp d10, d11, [sp, #16]\n stp d12, d13, [sp, #32]\n stp d14, d15, [sp, #48]\n"
        "str %[out], [sp, #-16]!\n"
        "ldp d8, d9, [%[in]]\n ldp d10, d11, [%[in], #16]\n ldp d12, d13, [%[in], #32]\n ldp d14, d15, [%[in], #48]\n"
        "mov x0, %[v]\n mov x1, %[d]\n blr %[fn]\n"
        "ldr x9, [sp], #16\n"
        "stp d8, d9, [x9]\n stp d10, d11, [x9, #16]\n stp d12, d13, [x9, #32]\n stp d14, d15, [x9, #48]\n"
        "ldp d10, d11, [sp, #16]\n ldp d12, d13, [sp, #32]\n ldp d14, d15, [sp, #48]\n ldp d8, d9, [sp], #64\n"
        :
        : [in] "r"(in), [out] "r"(out), [v] "r"(v), [d] "r"(d), [fn] "r"(fn)
        : "x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16",
          "x17", "x30", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21", "v22",
          "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31", "memory", "cc");
}
#endif

// A kernel that writes v7 to v15 (and a value plane) leaves the caller's d8-d15 as they were.
TEST(AsmA64KernelsFrame, CallerRegistersSurvive) {
    point_compiler_at_aarch64();
    AsmArm64F64Processor p(ProcAsmArm64F64);
    p.begin_kernel("vexa_frame_kernel", 32, 15, 0);
    for (u16 r = 7; r <= 15; ++r) p.set_imm(r, 100.0 + r);
    p.add(7, 8, 15);
    p.store_v(7, 1, 5);
    p.end_kernel();
    ASSERT_FALSE(p.unsupported);
    KernelArtifact a;
    p.take_artifact(&a);
    ::testing::internal::CaptureStderr();
    const bool installed = processor::install(a);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!kA64Host) {
        EXPECT_FALSE(installed);
        EXPECT_EQ(err, kRefusal);
        artifact_destroy(&a);
        GTEST_SKIP() << "AArch64 kernels run on an AArch64 host (the cross lane runs them under qemu)";
    }
    ASSERT_TRUE(installed) << err;
#if defined(__aarch64__)
    std::vector<double> plane(8, 0.0);
    void* v[64] = {};
    void* d[16] = {};
    v[5] = plane.data();
    const double in[8] = {1.5, -2.25, 3.125, 1e300, -0.0, 7.0, 42.0, -1e-300};
    double out[8] = {};
    call_with_d8_d15(a.entry, v, d, in, out);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(std::memcmp(&in[i], &out[i], 8), 0) << "d" << 8 + i;
    EXPECT_EQ(plane[2], 108.0 + 115.0);
    EXPECT_EQ(plane[3], 108.0 + 115.0);
#endif
    artifact_destroy(&a);
}

}  // namespace
}  // namespace vexang::test
