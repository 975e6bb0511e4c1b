// Reverse kernels of the AArch64 machine-code ids (15, 23, 17) against the interpreter's reverse
// replay of an identical recording: every op with an adjoint rule alone in its segment (functions
// of a per-lane variable and of a per-lane plus a scalar one, two-operand ops with variable and
// constant operands and with both operands the same variable), selects, array reads by an active
// index clamped at both ends, over a mixed array and 128 differentiable elements. On an AArch64
// host (natively or under qemu) the adjoints equal the interpreter's of the same workspace kind in
// the same process and those the native x86-64 interpreter wrote to a results file; segments whose
// rules need a math routine the generator does not place stay interpreted. Elsewhere nothing is
// installed and the replay is the interpreter's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "compile/reverse_kernel_tables.h"
#include "compile/reverse_kernels_fixture.h"
#include "math/math_routines.h"
#include "processor/a64_harness.h"
#include "record/double/opcodes.h"

namespace vexang::test {
namespace {

// The math routine an op's adjoint rule calls when its operand 2 (pow: operand 2) is
// differentiable; "" when it calls none.
const char* routine_needed(Opcode op, bool second_differentiable) {
    switch (op) {
        case PowTT: return second_differentiable ? "log" : "";
        case SinT: return "cos";
        case CosT: return "sin";
        case SinhT: return "cosh";
        case CoshT: return "sinh";
        case ErfT:
        case ErfcT:
        case Expm1T: return "exp";
        default: return "";
    }
}

// The routines the generator places (double-precision kinds only).
bool routine_placed(const std::string& name) {
    if (name.empty()) return true;
    const i32 id = name == "exp" ? MathExp : name == "log" ? MathLog : name == "sinh" ? MathSinh
                 : name == "cosh" ? MathCosh : name == "sin" ? MathSin : name == "cos" ? MathCos : -1;
    return id >= 0 && BinArm64F64Processor::routine_has_body(id);
}

struct A64ReverseModel : ReverseModel {
    std::vector<std::string> needs;  // per segment: the routine its kernel calls, or ""
    std::deque<bool> conds;
    std::vector<double*> taps;
    double elems[128];
    double mixed[5];
    i64 index = 0;
    A64ReverseModel() {
        auto cp = [this](const char* need) {
            needs.push_back(need);
            VEXAPI_CheckPoint();
        };
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_iIntMarkAsInput(&index);
        // Every op reads its own copies of the inputs, each an adjoint tap, so that a wrong
        // contribution shows in that copy's adjoint alone.
        auto copy = [&](double* v) {
            double* c = cell(*v);
            VEXAPI_Atc(v, 0.0, c);
            VEXAPI_MarkAdjointTap(c);
            taps.push_back(c);
            return c;
        };
        auto copy_sum = [&](double* a, double* b) {
            double* c = cell(*a + *b);
            VEXAPI_Att(a, b, c);
            VEXAPI_MarkAdjointTap(c);
            taps.push_back(c);
            return c;
        };
        cp("");
#define ONE(name, op)                             \
    {                                             \
        double *a = copy(x), *b = copy_sum(x, s); \
        cp("");                                   \
        VEXAPI_##name(a, out());                  \
        cp(routine_needed(op, false));            \
        VEXAPI_##name(b, out());                  \
        cp(routine_needed(op, false));            \
    }
        VEXAPI_DOUBLE_RECORDERS_T(ONE)
#undef ONE
#define TWO(name, op)                                                  \
    {                                                                  \
        double *a = copy(x), *b = copy(y), *c = copy(y), *d = copy(x); \
        cp("");                                                        \
        VEXAPI_##name(a, b, out());                                    \
        cp(routine_needed(op, true));                                  \
        VEXAPI_##name(c, s, out());                                    \
        cp(routine_needed(op, true));                                  \
        VEXAPI_##name(d, d, out());                                    \
        cp(routine_needed(op, true));                                  \
    }
#define TWO_C(name, op)                 \
    {                                   \
        double* a = copy(y);            \
        VEXAPI_##name(a, -1.25, out()); \
        cp(routine_needed(op, false));  \
    }
#define C_TWO(name, op)                \
    {                                  \
        double* a = copy(x);           \
        VEXAPI_##name(0.75, a, out()); \
        cp(routine_needed(op, true));  \
    }
        VEXAPI_DOUBLE_RECORDERS_TT(TWO)
        VEXAPI_DOUBLE_RECORDERS_TC(TWO_C)
        VEXAPI_DOUBLE_RECORDERS_CT(C_TWO)
#undef TWO
#undef TWO_C
#undef C_TWO
        double* xs = copy_sum(x, s);
        bool* lt = &conds.emplace_back(*x < *y);
        VEXAPI_CmpLT(x, y, lt);
        double* two = cell(2.0);
        // Copies made in statements of their own: the order of function arguments is the
        // compiler's, and the native results file needs one order of taps on every host.
        double* cx1 = copy(x);
        double* cy1 = copy(y);
        VEXAPI_If(lt, cx1, cy1, out());
        cp("");
        VEXAPI_If(lt, xs, two, out());
        cp("");
        double* cy2 = copy(y);
        VEXAPI_If(lt, two, cy2, out());
        cp("");
        mixed[0] = *x;
        mixed[1] = 4.0;
        mixed[2] = *y;
        mixed[3] = *s;
        mixed[4] = -1.0;
        VEXAPI_Assign(copy(x), &mixed[0], 0);
        VEXAPI_Assign(copy(y), &mixed[2], 0);
        VEXAPI_Assign(copy_sum(s, s), &mixed[3], 0);
        VEXAPI_iIntArrayGetD(mixed, 1, 5, &index, out());
        cp("");
        for (int k = 0; k < 128; ++k) {
            elems[k] = *x * (k + 1);
            VEXAPI_Mtc(x, k + 1.0, &elems[k]);
            VEXAPI_MarkAdjointTap(&elems[k]);
            taps.push_back(&elems[k]);
        }
        cp("");
        VEXAPI_iIntArrayGetD(elems, 1, 128, &index, out());
        needs.push_back("");
        finish(x, y, s, taps, &index);
    }
};

struct A64Id {
    u32 id;
    i32 workspace;
    u32 other;  // an AArch64 id of another workspace family: the oracle tape's kernels never run
};
const A64Id kIds[] = {{15, VEXAPI_WS_Arm64F64, 17}, {23, VEXAPI_WS_Arm64F32, 17}, {17, VEXAPI_WS_ScalarF64, 15}};

// The checked adjoints of a workspace, lane by lane, as bytes.
template <class K>
std::vector<u8> checked_adjoints(const ReverseModel& m, const KernelWorkspace<K>& ws) {
    using E = typename K::E;
    std::vector<u8> out;
    for (const u64 code : m.checked)
        for (int l = 0; l < ((code & 4) ? K::W : 1); ++l) {
            const E a = ws.adjoint(code, l);
            const u8* p = reinterpret_cast<const u8*>(&a);
            out.insert(out.end(), p, p + sizeof a);
        }
    return out;
}

// The interpreter's adjoints of every run: the oracle side of both tests.
template <class K>
std::vector<u8> interpreter_run(A64ReverseModel& plain, int run) {
    KernelWorkspace<K> want(plain.tape());
    prepare_reverse(want, plain, run, false);
    ReplayStats st{};
    ::testing::internal::CaptureStderr();  // the family mismatch notice
    VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &st);
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&st));
    return checked_adjoints<K>(plain, want);
}

template <class K>
int run_count() {
    return (2 * kRevInputCount + K::W - 1) / K::W;
}

std::string results_path(const char* env) {
    const char* p = std::getenv(env);
    return p ? std::string(p) + ".reverse" : std::string();
}

class A64Reverse : public ::testing::TestWithParam<A64Id> {};

TEST_P(A64Reverse, KernelsEqualTheInterpreter) {
    const A64Id c = GetParam();
    A64ReverseModel compiled, plain;
    Tape* t = compiled.tape();
    ::testing::internal::CaptureStderr();
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(c.other));
    const u64 installed = VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(c.id));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const u64 segments = t->checkpoints.size + 1;
    ASSERT_EQ(compiled.needs.size(), segments);
    if (!kA64Host) {
        // The gate refuses the id before a segment is tried; the replay below is the interpreter's.
        EXPECT_EQ(installed, 0u);
        EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), 0u);
        EXPECT_EQ(err.find("vexang::processor::"), std::string::npos) << err;
        for (u64 s = 0; s < segments; ++s) EXPECT_EQ(VEXAPI_Ctl_TapeSegmentKernelState(t, s, 1, c.id, nullptr), 0) << s;
    } else {
        const bool single = c.id == 23;
        u64 want_installed = 0;
        for (u64 s = 0; s < segments; ++s) {
            const std::string& need = compiled.needs[s];
            const bool expect = need.empty() || (!single && routine_placed(need));
            want_installed += expect;
            EXPECT_EQ(reverse_segment_kernel_blob_count(t, s) != 0, expect) << "segment " << s << " (" << need << ")";
        }
        EXPECT_EQ(installed, want_installed);
    }
    std::map<int, std::vector<u8>> native;
    const std::string in = results_path("VEXA_A64_RESULTS_IN");
    if (!in.empty()) {
        FILE* f = std::fopen(in.c_str(), "rb");
        ASSERT_NE(f, nullptr) << in;
        u32 key[2];
        u64 n;
        while (std::fread(key, sizeof key, 1, f) == 1 && std::fread(&n, sizeof n, 1, f) == 1 && n < (u64{1} << 24)) {
            std::vector<u8> bytes(n);
            if (n && std::fread(bytes.data(), 1, n, f) != n) break;
            if (key[0] == c.id) native[static_cast<int>(key[1])] = std::move(bytes);
        }
        std::fclose(f);
    }
    with_workspace_kind(c.workspace, [&](auto kd) {
        using K = decltype(kd);
        using E = typename K::E;
        for (int run = 0; run < run_count<K>(); ++run) {
            KernelWorkspace<K> want(plain.tape()), got(t);
            prepare_reverse(want, plain, run, false);
            prepare_reverse(got, compiled, run, true);
            ReplayStats ws{}, gs{};
            ::testing::internal::CaptureStderr();
            VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            ::testing::internal::GetCapturedStderr();
            VEXAPI_Ctl_ReverseWS(t, got.v, got.d, &got.flags, K::kind, &gs);
            ASSERT_FALSE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&ws));
            ASSERT_EQ(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs), kA64Host);
            ASSERT_EQ(compare_adjoints(plain, want, got), "") << "id " << c.id << " run " << run;
            if (in.empty()) continue;
            const auto it = native.find(run);
            ASSERT_NE(it, native.end()) << "no native adjoints for id " << c.id << " run " << run;
            const std::vector<u8> mine = checked_adjoints<K>(plain, want);
            ASSERT_EQ(it->second.size(), mine.size());
            for (size_t at = 0; at < mine.size(); at += sizeof(E)) {
                E a, b;
                std::memcpy(&a, mine.data() + at, sizeof a);
                std::memcpy(&b, it->second.data() + at, sizeof b);
                ASSERT_TRUE(same_value(a, b)) << "native x86-64 interpreter, id " << c.id << " run " << run
                                              << " cell " << at / sizeof(E) << ": " << b << " here " << a;
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ids, A64Reverse, ::testing::ValuesIn(kIds),
                         [](const ::testing::TestParamInfo<A64Id>& i) { return "id" + std::to_string(i.param.id); });

// With VEXA_A64_RESULTS_OUT set, the native interpreter writes the adjoints of every run for the
// emulated run to compare (records: id, run, size, bytes).
TEST(A64Native, WritesInterpreterAdjoints) {
    if (kA64Host) GTEST_SKIP() << "the native x86-64 interpreter writes the results";
    const std::string out = results_path("VEXA_A64_RESULTS_OUT");
    if (out.empty()) GTEST_SKIP() << "VEXA_A64_RESULTS_OUT not set";
    FILE* f = std::fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr) << out;
    for (const A64Id& c : kIds) {
        A64ReverseModel plain;
        ::testing::internal::CaptureStderr();
        VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(c.other));
        ::testing::internal::GetCapturedStderr();
        with_workspace_kind(c.workspace, [&](auto kd) {
            using K = decltype(kd);
            for (int run = 0; run < run_count<K>(); ++run) {
                const std::vector<u8> bytes = interpreter_run<K>(plain, run);
                const u32 key[2] = {c.id, static_cast<u32>(run)};
                const u64 n = bytes.size();
                std::fwrite(key, sizeof key, 1, f);
                std::fwrite(&n, sizeof n, 1, f);
                if (n) std::fwrite(bytes.data(), 1, n, f);
            }
        });
    }
    ASSERT_EQ(std::fclose(f), 0);
}

}  // namespace
}  // namespace vexang::test
