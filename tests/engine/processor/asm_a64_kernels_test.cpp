// AArch64 text kernels (ids 7 and 8) built by the installer and run in place of the interpreter. On
// an AArch64 host (natively, or under qemu in the cross lane, where the installer's compiler
// variable names the cross compiler) every forward segment the generator can print, and every
// reverse kernel, leaves the planes as the interpreter of the arm64-f64 and arm64-f32 workspaces
// leaves them; a kernel keeps the caller's d8-d15. On other hosts the installer refuses each
// segment with one line and the replay is the interpreter's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "compile/artifact_install.h"
#include "compile/reverse_kernels_fixture.h"
#include "lane_pack/workspace_kinds.h"
#include "compile/a64_driver.h"
#include "math/lane_math.h"
#include "math/math_routines.h"
#include "processor/asm_a64/asm_arm64_processor.h"
#include "processor/asm_a64/asm_arm64_routines.h"
#include "processor/asm_a64/asm_arm64_subsequences.h"
#include "math/transc_const_table.h"
#include "math/vexa_pack_engine.h"
#include "processor/asm_a64_model.h"
#include "host_isa.h"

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
        // The gate refuses the id before a segment is tried: no installer speaks.
        EXPECT_EQ(which, "0000");
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(count(err, "vexang::processor::"), 0u) << err;
        for (u64 s = 0; s < 4; ++s) EXPECT_EQ(VEXAPI_Ctl_TapeSegmentKernelState(t, s, 0, c.id, nullptr), 0) << s;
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

// Ops whose adjoint rules call no routine, in one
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
        EXPECT_EQ(count(err, "vexang::processor::"), 0u) << err;
        for (u64 s = 0; s <= compiled.tape()->checkpoints.size; ++s)
            EXPECT_EQ(VEXAPI_Ctl_TapeSegmentKernelState(compiled.tape(), s, 1, c.id, nullptr), 0) << s;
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
        GTEST_SKIP() << vexa_test::host_skip_text(vexa_test::HostIsa::Aarch64, "AArch64 kernels (the AArch64 lane runs them under qemu)");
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


// ---- math routines -----------------------------------------------------------------------------

bool has_body(i32 id) {
    for (const Arm64RoutineTableEntry& e : kArm64MathRoutineTable)
        if (e.routine_id == id) return e.body != nullptr;
    return false;
}

struct MathCase {
    i32 id;
    const char* name;
    void (AsmArm64F64Processor::*one)(u16, u16);
    void (AsmArm64F64Processor::*two)(u16, u16, u16);
    double (*f1)(double);
    double (*f2)(double, double);
};
using P = AsmArm64F64Processor;
const MathCase kMath[] = {
    {MathExp, "exp", &P::exp_, nullptr, vexa_exp_impl, nullptr},
    {MathLog, "log", &P::log_, nullptr, vexa_log_impl, nullptr},
    {MathPow, "pow", nullptr, &P::pow_, nullptr, vexa_pow_impl},
    {MathSin, "sin", &P::sin_, nullptr, vexa_sin_impl, nullptr},
    {MathCos, "cos", &P::cos_, nullptr, vexa_cos_impl, nullptr},
    {MathTan, "tan", &P::tan_, nullptr, vexa_tan_impl, nullptr},
    {MathAsin, "asin", &P::asin_, nullptr, vexa_asin_impl, nullptr},
    {MathAcos, "acos", &P::acos_, nullptr, vexa_acos_impl, nullptr},
    {MathAtan, "atan", &P::atan_, nullptr, vexa_atan_impl, nullptr},
    {MathSinh, "sinh", &P::sinh_, nullptr, vexa_sinh_impl, nullptr},
    {MathCosh, "cosh", &P::cosh_, nullptr, vexa_cosh_impl, nullptr},
    {MathTanh, "tanh", &P::tanh_, nullptr, vexa_tanh_impl, nullptr},
    {MathAsinh, "asinh", &P::asinh_, nullptr, vexa_asinh_impl, nullptr},
    {MathAcosh, "acosh", &P::acosh_, nullptr, vexa_acosh_impl, nullptr},
    {MathAtanh, "atanh", &P::atanh_, nullptr, vexa_atanh_impl, nullptr},
    {MathErf, "erf", &P::erf_, nullptr, vexa_erf_impl, nullptr},
    {MathErfc, "erfc", &P::erfc_, nullptr, vexa_erfc_impl, nullptr},
    {MathAtan2, "atan2", nullptr, &P::atan2_, nullptr, vexa_atan2_impl},
    {MathCbrt, "cbrt", &P::cbrt_, nullptr, vexa_cbrt_impl, nullptr},
};

// The argument table of the routine checks: zeros, infinities, NaN, denormals, the regime edges
// (15 and 1e14 of the trigonometric reductions, 709.78 and 710 of exp, 18.714973875 of tanh,
// the erf and erfc breaks), huge values, then log-uniform magnitudes of both signs.
std::vector<double> routine_arguments() {
    std::vector<double> v = {0.0, -0.0, INFINITY, -INFINITY, NAN, -NAN, 0x1p-1074, -3e-310, 2.2250738585072014e-308,
                             15.0, std::nextafter(15.0, 0.0), std::nextafter(15.0, 100.0), 1e14,
                             std::nextafter(1e14, 0.0), 1e300, -1e300, DBL_MAX, -DBL_MAX, 709.78, 710.0, -710.0,
                             -745.2, -1000.0, 18.714973875, -18.714973875, 0.5, -0.5, 1.0, -1.0, 2.0, -3.0, 0.99,
                             1.0 - 0x1p-53, 1.0 + 0x1p-52, 2.5, -2.5, 4.2, 2.2, 1e-300, 6.0, 27.0, 26.5, 0.1, 1e-8};
    std::mt19937_64 rng(67);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    while (v.size() < 300) v.push_back(((rng() & 1) ? -1.0 : 1.0) * std::exp2(-40.0 + 80.0 * u(rng)));
    while (v.size() < 400) v.push_back(((rng() & 1) ? -1.0 : 1.0) * std::exp2(-1074.0 + 2097.0 * u(rng)));
    return v;
}

// One kernel per routine: slot 0 (and 1) of plane 5 in, the result to slot 2.
struct OneOpKernel {
    KernelArtifact a{};
    bool installed = false;
    explicit OneOpKernel(const MathCase& c) {
        AsmArm64F64Processor p(ProcAsmArm64F64);
        for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];
        p.begin_kernel("vexa_one_op", 32, 15, 0);
        p.load_v(7, 0, 5);
        p.load_v(8, 1, 5);
        if (c.one) {
            (p.*c.one)(9, 7);
        } else {
            (p.*c.two)(9, 7, 8);
        }
        p.store_v(9, 2, 5);
        p.end_kernel();
        if (p.unsupported) return;
        p.take_artifact(&a);
        ::testing::internal::CaptureStderr();
        installed = processor::install(a);
        ::testing::internal::GetCapturedStderr();
    }
    ~OneOpKernel() { artifact_destroy(&a); }
    // Two lanes of f(x, y).
    void run(const double x[2], const double y[2], double r[2]) {
        double plane[6] = {x[0], x[1], y[0], y[1], 0.0, 0.0};
        void* v[64] = {};
        void* d[16] = {};
        v[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        v[5] = plane;
        a.entry(v, d);
        r[0] = plane[4];
        r[1] = plane[5];
    }
};

u64 bits_of(double x) { return std::bit_cast<u64>(x); }

// Each printed routine in a one-op kernel gives the lane math's bits on both lanes over the
// argument table (pairs of it for pow and atan2); NaN where the lane math gives NaN.
TEST(AsmA64Routines, OneOpKernelsGiveTheLaneMath) {
    point_compiler_at_aarch64();
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Aarch64);
    const std::vector<double> args = routine_arguments();
    int checked = 0;
    for (const MathCase& c : kMath) {
        if (!has_body(c.id)) continue;
        OneOpKernel k(c);
        ASSERT_TRUE(k.installed) << c.name;
        ++checked;
        const size_t n = c.one ? args.size() : 60;  // pairs over the first 60 arguments
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < (c.one ? 1 : n); j += 2) {
                const double x[2] = {args[i], c.one ? args[(i + 1) % args.size()] : args[i]};
                const double y[2] = {c.one ? 0.0 : args[j], c.one ? 0.0 : args[j + 1]};
                double r[2];
                k.run(x, y, r);
                for (int l = 0; l < 2; ++l) {
                    const double want = c.one ? c.f1(x[l]) : c.f2(x[l], y[l]);
                    if (std::isnan(want) && std::isnan(r[l])) continue;
                    ASSERT_EQ(bits_of(r[l]), bits_of(want))
                        << c.name << "(" << x[l] << (c.one ? "" : ", " + std::to_string(y[l])) << ") lane " << l
                        << ": " << r[l] << " want " << want;
                }
            }
    }
    EXPECT_EQ(checked, 19);
}

// pow's odd-integer and special ladder, with the NaN patterns its final blends set.
TEST(AsmA64Routines, PowSignsAndNaNPatterns) {
    point_compiler_at_aarch64();
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Aarch64);
    OneOpKernel k(kMath[2]);
    ASSERT_TRUE(k.installed);
    const auto pow2 = [&](double x0, double y0, double x1, double y1) {
        const double x[2] = {x0, x1}, y[2] = {y0, y1};
        double r[2];
        k.run(x, y, r);
        return std::pair<double, double>(r[0], r[1]);
    };
    EXPECT_EQ(pow2(-3.0, 3.0, -3.0, 2.0), std::make_pair(-27.0, 9.0));
    EXPECT_EQ(pow2(-3.0, -1.0, 3.0, 3.0), std::make_pair(-1.0 / 3.0, 27.0));
    // y = NaN and y = +-inf are not odd: the sign of a negative base does not reach the result.
    auto [inf_neg, inf_pos] = pow2(-0.5, INFINITY, -2.0, -INFINITY);
    EXPECT_EQ(bits_of(inf_neg), bits_of(0.0));
    EXPECT_EQ(bits_of(inf_pos), bits_of(0.0));
    auto [third, nan3] = pow2(-8.0, 1.0 / 3.0, NAN, 3.0);
    EXPECT_EQ(bits_of(third), 0x7FF8000000000000ull);
    EXPECT_EQ(bits_of(nan3), ~u64{0});
    auto [one_nan, two_nan] = pow2(1.0, NAN, 2.0, NAN);
    EXPECT_EQ(one_nan, 1.0);
    EXPECT_EQ(bits_of(two_nan), ~u64{0});
    // Rounding of y inside the class test: |y| > 2^52, and halves (-0.5 rounds to -0, not odd).
    auto [big, half] = pow2(-1.0, 0x1p53 + 2.0, -4.0, -0.5);
    EXPECT_EQ(big, 1.0);
    EXPECT_TRUE(std::isnan(half));
    auto [neg_zero_half, odd_big] = pow2(-0.0, -0.5, -1.0, 0x1p52 + 1.0);
    EXPECT_EQ(bits_of(neg_zero_half), bits_of(vexa_pow_impl(-0.0, -0.5)));
    EXPECT_EQ(odd_big, -1.0);
}

// A recording over every printed routine, with abs, compare and select around each: compiled with
// id 7, forward and reverse, it replays as the interpreter of the arm64-f64 workspace.
struct MathRevModel : ReverseModel {
    std::deque<bool> conds;
    MathRevModel() {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_CheckPoint();
        using One = void (*)(const double*, double*);
        using Two = void (*)(const double*, const double*, double*);
        struct R {
            i32 id;
            One one;
            Two two;
        };
        const R fs[] = {{MathExp, VEXAPI_Et, nullptr},       {MathLog, VEXAPI_Lt, nullptr},
                        {MathPow, nullptr, VEXAPI_Powtt},     {MathSin, VEXAPI_Sint, nullptr},
                        {MathCos, VEXAPI_Cost, nullptr},      {MathTan, VEXAPI_Tant, nullptr},
                        {MathAsin, VEXAPI_Asint, nullptr},    {MathAcos, VEXAPI_Acost, nullptr},
                        {MathAtan, VEXAPI_Atant, nullptr},    {MathSinh, VEXAPI_Sinht, nullptr},
                        {MathCosh, VEXAPI_Cosht, nullptr},    {MathTanh, VEXAPI_Tanht, nullptr},
                        {MathAsinh, VEXAPI_Asinht, nullptr},  {MathAcosh, VEXAPI_Acosht, nullptr},
                        {MathAtanh, VEXAPI_Atanht, nullptr},  {MathErf, VEXAPI_Erft, nullptr},
                        {MathErfc, VEXAPI_Erfct, nullptr},    {MathAtan2, nullptr, VEXAPI_Atan2tt},
                        {MathCbrt, VEXAPI_Cbrtt, nullptr}};
        for (const R& f : fs) {
            if (!has_body(f.id)) continue;
            for (double* a : {x, y}) {
                double* r = out();
                if (f.one) {
                    f.one(a, r);
                } else {
                    f.two(a, a == x ? y : x, r);
                }
                double* m = out();
                VEXAPI_Mtt(r, s, m);
                bool* g = &conds.emplace_back(false);
                VEXAPI_CmpGT(r, a, g);
                double* ab = cell();
                VEXAPI_Abst(r, ab);
                VEXAPI_If(g, ab, m, out());
            }
        }
        finish(x, y, s, {});
    }
};

TEST(AsmA64Routines, ModelOfEveryPrintedRoutineForwardAndReverse) {
    point_compiler_at_aarch64();
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Aarch64);
    MathRevModel compiled, plain, fwd;
    ::testing::internal::CaptureStderr();
    // Segment 0 holds the inputs only; segment 1 every call.
    VEXAPI_Ctl_TapeCompile(fwd.tape(), 0, 1, static_cast<VEXAPI_CompileBackend>(7));
    VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(7));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(VEXAPI_Ctl_TapeSegmentCompiled(fwd.tape(), 1)) << err;
    ASSERT_GT(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 0u) << err;
    using K = KindArm64F64;
    for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
        KernelWorkspace<K> want(plain.tape()), got(compiled.tape()), ahead(fwd.tape());
        prepare_reverse(want, plain, run, false);
        prepare_reverse(got, compiled, run, true);
        prepare_reverse(ahead, fwd, run, false);
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
        VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
        ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
        ASSERT_EQ(compare_adjoints(plain, want, got), "") << "run " << run;
        // The forward replay of the compiled tape (its kernels ran in prepare_reverse) leaves every
        // output as the interpreter's.
        for (size_t o = 0; o < plain.out_codes.size(); ++o)
            for (int l = 0; l < K::W; ++l) {
                const double a = want.value(plain.out_codes[o], l), b = ahead.value(fwd.out_codes[o], l);
                ASSERT_TRUE((a != a && b != b) || bits_of(a) == bits_of(b))
                    << "output " << o << " lane " << l << " run " << run << ": " << a << " vs " << b;
            }
    }
}

// A kernel around routine pieces: the routine frame pushed, x8 = v[4], plane 5's slot 0 in slot
// `in` of the frame, then `body`; the caller's lines copy results back through x9 = v[5].
struct FramedKernel {
    KernelArtifact a{};
    bool installed = false;
    std::string err;
    FramedKernel(u32 in, const std::function<void(AsmArm64F64Processor&)>& body) {
        AsmArm64F64Processor p(ProcAsmArm64F64);
        p.begin_kernel("vexa_framed", 32, 15, 0);
        p.text->appendf("    stp     x29, x30, [sp, #-464]!\n    ldr     x8, [x0, #32]\n    ldr     x9, [x0, #40]\n"
                        "    ldr     q0, [x9]\n    str     q0, [sp, #%u]\n    ldr     x9, [x0, #40]\n", 16 * (in + 1));
        p.frame_pushed = 1;
        body(p);
        p.end_kernel();
        if (p.unsupported) return;
        p.take_artifact(&a);
        ::testing::internal::CaptureStderr();
        installed = processor::install(a);
        err = ::testing::internal::GetCapturedStderr();
    }
    ~FramedKernel() { artifact_destroy(&a); }
};

// A kernel whose body is pow's rounding and y classification: lanes of plane 5 slot 0 into S[1],
// emit_rint2 into S[2], emit_pow_yclass into v5 and emit_int_view into S[3], written back to
// slots 1 to 3.
TEST(AsmA64Routines, RoundingAndPowClassificationSubsequences) {
    point_compiler_at_aarch64();
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Aarch64);
    FramedKernel k(1, [](AsmArm64F64Processor& p) {
        Arm64RoutineEmitContext ctx{p.text, kTranscBasePow};
        emit_rint2(ctx, 2, 1);
        emit_pow_yclass(ctx, 5);
        Arm64RoutineEmitContext trig{p.text, kTranscBaseTrig};
        emit_int_view(trig, 3, 1);
        p.text->append("    ldr     x9, [x0, #40]\n    ldr     q0, [sp, #48]\n    str     q0, [x9, #16]\n    str     q5, [x9, #32]\n"
                       "    ldr     q0, [sp, #64]\n    str     q0, [x9, #48]\n");
    });
    ASSERT_TRUE(k.installed) << k.err;
    const KernelArtifact& a = k.a;
    struct Case {
        double y, rounded;
        bool odd;
    };
    const Case cases[] = {{NAN, NAN, false},       {INFINITY, INFINITY, false}, {-INFINITY, -INFINITY, false},
                          {3.0, 3.0, true},        {-1.0, -1.0, true},          {2.0, 2.0, false},
                          {-0.5, -0.0, false},     {0.5, 0.0, false},           {2.5, 2.0, false},
                          {-3.5, -4.0, false},     {0x1p53, 0x1p53, false},     {0x1p52 + 1.0, 0x1p52 + 1.0, true},
                          {0x1p60 + 0x1p9, 0x1p60 + 0x1p9, false}, {1e300, 1e300, false},
                          {0.49999999999999994, 0.0, false}, {-7.0, -7.0, true}};
    void* v[64] = {};
    void* d[16] = {};
    v[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    for (size_t i = 0; i < std::size(cases); i += 2) {
        double plane[8] = {cases[i].y, cases[i + 1].y, 0, 0, 0, 0, 0, 0};
        v[5] = plane;
        a.entry(v, d);
        for (int l = 0; l < 2; ++l) {
            const Case& c = cases[i + l];
            if (std::isnan(c.rounded)) {
                EXPECT_EQ(bits_of(plane[2 + l]), bits_of(c.y)) << "rint2 keeps the NaN";
            } else {
                EXPECT_EQ(bits_of(plane[2 + l]), bits_of(c.rounded)) << "rint2(" << c.y << ")";
            }
            EXPECT_EQ(bits_of(plane[4 + l]), c.odd ? ~u64{0} : u64{0}) << "y-odd mask of " << c.y;
            if (std::fabs(c.y) < 0x1p51 && c.y == std::trunc(c.y)) {
                EXPECT_EQ(static_cast<i64>(bits_of(plane[6 + l])), static_cast<i64>(c.y)) << "integer view of " << c.y;
            }
        }
    }
}

// A kernel built from the shared cores alone, each checked against the lane math's template over
// one lane: emit_rempi (the Payne-Hanek reduction of d, with its rempisub, int view and table
// lookup), emit_rint2_reg on d, emit_dd_sqrt and emit_logk2_core on a dd argument. Plane 5: d in
// slots 0-1, the dd argument in 2-5; results from slot 6 on.
TEST(AsmA64Routines, SharedCoresGiveTheLaneMath) {
    point_compiler_at_aarch64();
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Aarch64);
    FramedKernel k(0, [](AsmArm64F64Processor& p) {
        ByteBuffer& t = *p.text;
        // S[a] to plane slots (2 lanes each) at byte offset `at` of v[5].
        const auto out = [&](u32 slot, u32 at) {
            t.appendf("    ldr     x9, [x0, #40]\n    ldr     q0, [sp, #%u]\n    str     q0, [x9, #%u]\n", 16 * (slot + 1), at);
        };
        Arm64RoutineEmitContext trig{p.text, kTranscBaseTrig};
        Arm64RoutineEmitContext hyp{p.text, kTranscBaseInverseHyperbolic};
        emit_rempi(trig);
        out(6, 48);
        out(7, 64);
        out(8, 80);
        t.append("    ldr     q0, [sp, #16]\n");
        emit_rint2_reg(trig);
        t.append("    ldr     x9, [x0, #40]\n    str     q0, [x9, #96]\n");
        // (S[14], S[15]) = the dd argument; its square root into (S[2], S[3]).
        t.append("    ldr     x9, [x0, #40]\n    ldr     q0, [x9, #16]\n    str     q0, [sp, #240]\n"
                 "    ldr     q0, [x9, #32]\n    str     q0, [sp, #256]\n");
        emit_dd_sqrt(hyp, 2, 3, 14, 15);
        out(2, 112);
        out(3, 128);
        // The log of the same dd: (S[2], S[3]) into (S[11], S[12]).
        t.append("    ldr     q0, [sp, #240]\n    str     q0, [sp, #48]\n    ldr     q0, [sp, #256]\n    str     q0, [sp, #64]\n");
        emit_logk2_core(hyp);
        out(11, 144);
        out(12, 160);
    });
    ASSERT_TRUE(k.installed) << k.err;
    using SP = ScalarPack;
    const double ds[][2] = {{-0.5, 2.5}, {1e300, -7e20}, {0.1, 1e15}, {INFINITY, NAN}, {0x1p52 + 1.0, -3.5}, {DBL_MAX, -0.0}};
    const double dd[][2] = {{2.5, 1e-17}, {1e-300, 0.0}, {1e300, -1e284}, {0.75, 3e-18}, {7.0, 0.0}, {0x1p-1022, 0x1p-1074}};
    void* v[64] = {};
    void* d[16] = {};
    v[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    const auto same = [](double got, double want) { return (got != got && want != want) || bits_of(got) == bits_of(want); };
    for (size_t i = 0; i < std::size(ds); ++i) {
        const size_t j = (i + 1) % std::size(dd);
        double plane[22] = {ds[i][0], ds[i][1], dd[i][0], dd[j][0], dd[i][1], dd[j][1]};
        v[5] = plane;
        k.a.entry(v, d);
        for (int l = 0; l < 2; ++l) {
            const double x = ds[i][l];
            const VexaDDI<SP> r = vexa_rempi(SP::set1(x));
            EXPECT_TRUE(same(plane[6 + l], r.dd.x.v[0])) << "rempi hi of " << x;
            EXPECT_TRUE(same(plane[8 + l], r.dd.y.v[0])) << "rempi lo of " << x;
            if (std::isfinite(x)) {
                EXPECT_EQ(bits_of(plane[10 + l]), static_cast<u64>(r.q.iv[0])) << "rempi quadrant of " << x;
            }
            EXPECT_TRUE(same(plane[12 + l], vexa_rint2(SP::set1(x)).v[0])) << "rint2 of " << x;
            const double hi = plane[2 + l], lo = plane[4 + l];
            const VexaDD<SP> a = vexa_dd(SP::set1(hi), SP::set1(lo));
            const VexaDD<SP> sq = vexa_dd_sqrt(a), lg = vexa_logk2(a);
            EXPECT_TRUE(same(plane[14 + l], sq.x.v[0]) && same(plane[16 + l], sq.y.v[0])) << "dd sqrt of " << hi;
            EXPECT_TRUE(same(plane[18 + l], lg.x.v[0]) && same(plane[20 + l], lg.y.v[0])) << "logk2 of " << hi;
        }
    }
}

// The Payne-Hanek lookup in a kernel: two lane indices into slot 10, the four qwords of each lane's
// table entry back from slots 11 to 14.
TEST(AsmA64Routines, PayneHanekGatherReadsEachLanesEntry) {
    point_compiler_at_aarch64();
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Aarch64);
    FramedKernel k(10, [](AsmArm64F64Processor& p) {
        Arm64RoutineEmitContext ctx{p.text, kTranscBaseTrig};
        emit_payne_hanek_gather(ctx);
        p.text->append("    ldr     x9, [x0, #40]\n");
        for (int i = 0; i < 4; ++i)
            p.text->appendf("    ldr     q0, [sp, #%d]\n    str     q0, [x9, #%d]\n", 16 * (12 + i), 16 * (1 + i));
    });
    ASSERT_TRUE(k.installed) << k.err;
    const KernelArtifact& a = k.a;
    const double* table = VEXAPI_Ctl_TranscConstTable();
    void* v[64] = {};
    void* d[16] = {};
    v[4] = const_cast<double*>(table);
    for (const auto& [i0, i1] : {std::pair<u64, u64>{0, 4}, {3872, 1936}, {968, 12}}) {
        u64 plane[10] = {i0, i1};
        v[5] = plane;
        a.entry(v, d);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(plane[2 + 2 * k], bits_of(table[kTranscBasePayneHanek + i0 + k])) << i0 << " " << k;
            EXPECT_EQ(plane[3 + 2 * k], bits_of(table[kTranscBasePayneHanek + i1 + k])) << i1 << " " << k;
        }
    }
}

#if defined(__aarch64__)
// A kernel that holds values in v7 to v31 across a call of every printed routine keeps them, and
// the caller's d8-d15.
TEST(AsmA64Routines, CallerRegistersSurviveEveryRoutine) {
    point_compiler_at_aarch64();
    AsmArm64F64Processor p(ProcAsmArm64F64);
    for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];
    p.begin_kernel("vexa_survive", 32, 15, 0);
    for (u16 r = 7; r <= 31; ++r) p.set_imm(r, 1000.0 + r);
    for (const MathCase& c : kMath) {
        if (!has_body(c.id)) continue;
        p.set_imm(0, 0.75);
        p.set_imm(1, 1.25);
        if (c.one) {
            (p.*c.one)(0, 0);
        } else {
            (p.*c.two)(0, 0, 1);
        }
    }
    for (u16 r = 7; r <= 31; ++r) p.store_v(r, r - 7, 5);
    p.end_kernel();
    ASSERT_FALSE(p.unsupported);
    KernelArtifact a;
    p.take_artifact(&a);
    ::testing::internal::CaptureStderr();
    const bool installed = processor::install(a);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(installed) << err;
    std::vector<double> plane(50, 0.0);
    void* v[64] = {};
    void* d[16] = {};
    v[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    v[5] = plane.data();
    const double in[8] = {1.5, -2.25, 3.125, 1e300, -0.0, 7.0, 42.0, -1e-300};
    double outv[8] = {};
    call_with_d8_d15(a.entry, v, d, in, outv);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(std::memcmp(&in[i], &outv[i], 8), 0) << "d" << 8 + i;
    for (int r = 7; r <= 31; ++r) {
        EXPECT_EQ(plane[2 * (r - 7)], 1000.0 + r) << "v" << r;
        EXPECT_EQ(plane[2 * (r - 7) + 1], 1000.0 + r) << "v" << r;
    }
    artifact_destroy(&a);
}
#endif

}  // namespace
}  // namespace vexang::test
