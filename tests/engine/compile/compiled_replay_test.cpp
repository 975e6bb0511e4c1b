// Tapes compiled through VEXAPI_Ctl_TapeCompile with the C++ source ids (built by the system
// compiler) replay forward exactly as an uncompiled recording of the same model: every value bank,
// every lane, non-NaN cells bit for bit. Also: a failed build leaves its segment on the
// interpreter for good, and a replay running while another thread compiles the tape sees each
// segment either interpreted or compiled, with equal results.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "compile/compiled_kernel_table.h"
#include "compile/host_gate.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;

// Four segments over per-lane inputs x, y and a scalar input s: every one-operand double
// recorder; every two-operand recorder with variable and constant operands; comparisons,
// classification tests and selects; sums that mix per-lane, scalar and frozen values.
struct Model {
    PublicRecording rec;
    // A deque, because the recorders and conds keep the address of each bool: emplace_back at the
    // end of a deque never moves the elements already there.
    std::deque<bool> bools;
    u64 cx = 0, cy = 0, cs = 0;
    double *x, *y, *s;
    std::vector<double*> outs;
    // Makes a result cell and remembers it in outs, so the loop at the end of the constructor
    // marks it as an output. The index in outs is the order of creation: outs[0] is x + s, outs[1]
    // and outs[2] are the first one-operand function at x and at x + s.
    double* o(double v) {
        outs.push_back(rec.cell(v));
        return outs.back();
    }
    Model() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        s = rec.cell(2.0);
        // Unlike x, y and s, this cell is not marked as an input and set_inputs never writes it,
        // so it keeps the value the workspace starts with.
        double* f = rec.cell(0.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_MarkAsDiff(f);
        // One-operand functions of x, and of the sum x + s.
        double* xs = o(*x + *s);
        VEXAPI_Att(x, s, xs);
// Applied by the recorder list to each of its entries; op is not used here. Each function is
// recorded twice, on an input and on a computed value.
#define ONE(name, op)                  \
    VEXAPI_##name(x, o(0.0));          \
    VEXAPI_##name(xs, o(0.0));
        VEXAPI_DOUBLE_RECORDERS_T(ONE)
#undef ONE
        VEXAPI_CheckPoint();
#define TWO(name, op)                  \
    VEXAPI_##name(x, y, o(0.0));       \
    VEXAPI_##name(y, s, o(0.0));
#define TWO_C(name, op) VEXAPI_##name(y, -1.25, o(0.0));
#define C_TWO(name, op) VEXAPI_##name(0.75, x, o(0.0));
        VEXAPI_DOUBLE_RECORDERS_TT(TWO)
        VEXAPI_DOUBLE_RECORDERS_TC(TWO_C)
        VEXAPI_DOUBLE_RECORDERS_CT(C_TWO)
#undef TWO
#undef TWO_C
#undef C_TWO
        VEXAPI_Mtt(f, x, o(0.0));
        VEXAPI_CheckPoint();
        // Constants at the edge of arithmetic, where a shortcut in a kernel would show. A positive
        // y times -0.0 must give -0.0, which equals 0.0 under == and differs only in the bit
        // comparison of same_value.
        const double inf = std::numeric_limits<double>::infinity();
        VEXAPI_Atc(x, inf, o(0.0));
        VEXAPI_Mtc(y, -0.0, o(0.0));
        VEXAPI_Dtc(x, 0.0, o(0.0));
        std::vector<bool*> conds;
// Adds a new bool for each test and keeps its address in conds, so that the loop below can record
// one select on every condition.
#define CMP(name, op)                          \
    conds.push_back(&bools.emplace_back(false)); \
    VEXAPI_##name(x, y, conds.back());
        VEXAPI_DOUBLE_RECORDERS_TT_BOOL(CMP)
#undef CMP
#define TEST1(name, op)                        \
    conds.push_back(&bools.emplace_back(false)); \
    VEXAPI_##name(x, conds.back());
        VEXAPI_DOUBLE_RECORDERS_T_BOOL(TEST1)
#undef TEST1
        for (bool* c : conds) VEXAPI_If(c, x, y, o(0.0));
        // The third checkpoint. The recording runs on after it, so the tape has one segment more
        // than checkpoints: four.
        VEXAPI_CheckPoint();
        // Values of earlier segments read again.
        double* sum = o(0.0);
        // Both operands were computed before the last checkpoint, so a kernel of an earlier
        // segment must have left them in the workspace for this one to read. The cell sum is
        // already the last entry of outs here, so the middle index cannot pick it.
        VEXAPI_Att(outs[3], outs[outs.size() / 2], sum);
        VEXAPI_Mtt(sum, s, o(0.0));
        VEXAPI_Stt(outs[1], x, o(0.0));
        for (bool& b : bools) VEXAPI_BoolMarkAsOutput(&b);
        for (double* r : outs) VEXAPI_MarkAsOutput(r);
        // The codes name the cells inside a workspace. Each Model keeps its own, and set_inputs
        // writes through them.
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        rec.stop();
    }
    Tape* tape() { return rec.tape; }
};

// The client's planes including the math tables and the single-precision copies.
template <class K>
using KernelWorkspace = testing_support::TablesWorkspace<K>;

// 24 inputs: signed zeros, infinities, NaN, a subnormal double (1e-310, which becomes zero in
// single precision), and 709.78 and 709.79, which lie on either side of the point where exp
// overflows a double.
const double kGrid[] = {0.3,   -0.0, INFINITY, -INFINITY, NAN,  1e-310, -2.5, 1e300, 0.5,  1e14, 709.78, 709.79,
                        27.25, 15.0, -1.0,     7.0,       0.0,  3.75,   1.0,  2.0,   -0.5, 0.99, 20.0,   -30.0};
constexpr int kGridSize = sizeof kGrid / sizeof kGrid[0];

// Fills the inputs from kGrid, y seven places after x so that different values meet. With four
// lanes, run 2 and lane 1 give x = kGrid[9] = 1e14 and y = kGrid[16] = 0.0, while s is kGrid[13] =
// 15.0. The modulo wraps indices past the end: with 16 lanes, run 1 goes up to index 31, which is
// entry 7.
template <class K>
void set_inputs(KernelWorkspace<K>& ws, const Model& m, int run) {
    using E = typename K::E;
    for (int l = 0; l < K::W; ++l) {
        ws.set_value(m.cx, l, static_cast<E>(kGrid[(run * K::W + l) % kGridSize]));
        ws.set_value(m.cy, l, static_cast<E>(kGrid[(run * K::W + l + 7) % kGridSize]));
    }
    // A scalar input has one value for all lanes, so only lane 0 is written and the index moves by
    // run alone.
    ws.set_value(m.cs, 0, static_cast<E>(kGrid[(run + 11) % kGridSize]));
}

// Any NaN matches any other NaN, whatever its sign or payload. All else is compared by bytes, so
// 0.0 and -0.0 count as different.
template <class E>
bool same_value(E got, E want) {
    if (want != want) return got != got;
    return std::memcmp(&got, &want, sizeof got) == 0;
}

// Every random value bank of two workspaces: "" when equal, else the first difference.
template <class K>
std::string first_difference(const KernelWorkspace<K>& want, const KernelWorkspace<K>& got) {
    using E = typename K::E;
    for (int b : {1, 3, 5, 7, 9, 11, 13, 15}) {
        // r and a hold the interpreter's side, w and c the kernel's. The sizes are compared first
        // because the loop below is bounded by r alone and reads w at the same offsets.
        const std::vector<u8>& r = want.value_store[b];
        const std::vector<u8>& w = got.value_store[b];
        if (r.size() != w.size()) return "bank " + std::to_string(b) + " size";
        // Banks with bit 8 set hold bool results, which have no NaN case, so their bytes must
        // match exactly.
        if (b & 8) {
            if (r != w) return "bank " + std::to_string(b);
            continue;
        }
        for (size_t at = 0; at + sizeof(E) <= r.size(); at += sizeof(E)) {
            E a, c;
            std::memcpy(&a, r.data() + at, sizeof a);
            std::memcpy(&c, w.data() + at, sizeof c);
            if (!same_value(c, a))
                return "bank " + std::to_string(b) + " cell " + std::to_string(at / sizeof(E)) + ": interpreter " +
                       std::to_string(a) + ", kernel " + std::to_string(c);
        }
    }
    return "";
}

// Picks the workspace layout whose lane count and precision fit the backend id. Of the ids in the
// suite only 20 reaches the default, so a new id with another layout needs its own case.
i32 workspace_kind_of(u32 id) {
    switch (id) {
        case 0: case 11: return VEXAPI_WS_ScalarF64;
        case 1: case 12: return VEXAPI_WS_Avx2F64;
        case 2: return VEXAPI_WS_Avx512F64;
        case 18: return VEXAPI_WS_ScalarF32;
        case 19: return VEXAPI_WS_Avx2F32;
        default: return VEXAPI_WS_Avx512F32;
    }
}

class CompiledReplay : public ::testing::TestWithParam<u32> {};

TEST_P(CompiledReplay, MatchesTheInterpreterOnEveryLane) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    Model compiled, plain;
    Tape* t = compiled.tape();
    const u64 segments = t->checkpoints.size + 1;
    ASSERT_EQ(segments, 4u);
    // The segment range includes both ends, so 0 to segments - 1 is the whole tape.
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 0, segments - 1, id);
    std::string which;
    for (u64 s = 0; s < segments; ++s) which += VEXAPI_Ctl_TapeSegmentCompiled(t, s) ? '1' : '0';
    // Single-precision kernels refuse some one- and two-operand functions: those segments stay
    // interpreted; every other segment has its kernel.
    const bool f32 = backend_is_single_precision(id);
    EXPECT_EQ(which, f32 ? "0011" : "1111");
    EXPECT_EQ(n, f32 ? 2u : 4u);
    with_workspace_kind(workspace_kind_of(id), [&](auto kd) {
        using K = decltype(kd);
        // Enough runs to place every grid value in some lane of x: 24 runs with one lane, three
        // with eight.
        for (int run = 0; run * K::W < kGridSize; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(t);
            set_inputs<K>(want, plain, run);
            set_inputs<K>(got, compiled, run);
            ReplayStats ws{}, gs{};
            VEXAPI_Ctl_ForwardWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
            EXPECT_FALSE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&ws));
            // Without this check a tape that fell back to the interpreter would compare equal and
            // pass. One compiled segment is enough to set it, as the single-precision ids show
            // with two segments interpreted.
            EXPECT_TRUE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&gs));
            const std::string diff = first_difference(want, got);
            ASSERT_EQ(diff, "") << "id " << id << " run " << run;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ids, CompiledReplay, ::testing::Values(0u, 1u, 2u, 11u, 12u, 18u, 19u, 20u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

// A build that fails leaves the segment on the interpreter; no later call tries it again.
TEST(CompiledReplayFailure, FailedBuildStaysInterpreted) {
    Model compiled, plain;
    Tape* t = compiled.tape();
    // The standard command false does nothing and exits with status 1, which is the rc=1 looked
    // for in the captured message.
    setenv("VEXANG_PROC_CXX", "false", 1);
    ::testing::internal::CaptureStderr();
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 1, 1, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("VEXANG_PROC_CXX");
    EXPECT_EQ(n, 0u);
    EXPECT_NE(err.find("toolchain failed (rc=1)"), std::string::npos) << err;
    // The real compiler is back and the id is a different one, yet only three of the four segments
    // are built: the failure of segment 1 holds across ids.
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 3, 11), 3u);
    EXPECT_FALSE(VEXAPI_Ctl_TapeSegmentCompiled(t, 1));
    // The replay now crosses between compiled segments 0, 2 and 3 and the interpreted segment 1.
    // Run 3 gives x = -infinity, y = 709.78 and s = -1.0.
    KernelWorkspace<KindScalarF64> want(plain.tape()), got(t);
    set_inputs(want, plain, 3);
    set_inputs(got, compiled, 3);
    VEXAPI_Ctl_ForwardWS(plain.tape(), want.v, want.d, &want.flags, VEXAPI_WS_ScalarF64, nullptr);
    VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, VEXAPI_WS_ScalarF64, nullptr);
    EXPECT_EQ(first_difference(want, got), "");
}

// One thread replays in a loop while another compiles segment after segment.
TEST(CompiledReplayThreads, ReplayDuringCompileSeesEqualResults) {
    Model compiled, plain;
    Tape* t = compiled.tape();
    // Computed before the thread starts and only read afterwards, so the replayer can use it
    // without a lock.
    KernelWorkspace<KindScalarF64> want(plain.tape());
    set_inputs(want, plain, 5);
    VEXAPI_Ctl_ForwardWS(plain.tape(), want.v, want.d, &want.flags, VEXAPI_WS_ScalarF64, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0}, replays{0}, compiled_replays{0};
    std::thread replayer([&] {
        KernelWorkspace<KindScalarF64> got(t);
        while (true) {
            // Read before the replay, not after it. done is set once the last segment is compiled,
            // so the pass that sees it true replays with all kernels in place, and
            // compiled_replays reaches at least 1. Testing done after the replay could end the
            // loop on a pass that began earlier.
            const bool last = done.load();
            set_inputs(got, compiled, 5);
            ReplayStats st{};
            VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, VEXAPI_WS_ScalarF64, &st);
            mismatches += first_difference(want, got) != "";
            ++replays;
            compiled_replays += VEXAPI_Ctl_WSLastForwardUsedCompiled(&st);
            if (last) break;
        }
    });
    u64 n = 0;
    for (u64 s = 0; s < 4; ++s) n += VEXAPI_Ctl_TapeCompile(t, s, s, 0);
    done = true;
    // The thread uses locals of this test by reference, and the counters are final only once it
    // has ended.
    replayer.join();
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GE(replays.load(), 2);
    EXPECT_GE(compiled_replays.load(), 1);
}


// y = x * x, a registered check x < 3, z = sin(y), w = z * x. The combined check starts as a
// double variable that the first fold reads as a bool: the forward segment still gets its kernel,
// and values, adjoints and the check bytes equal the interpreter's, failing lanes included.
struct CheckedModel {
    PublicRecording rec;
    bool ok = false;
    u64 cx = 0, cw = 0, cond = 0, combined = 0;
    CheckedModel() {
        static const double three = 3.0;
        double* x = rec.cell(2.0);
        VEXAPI_MarkAsInput(x);
        double* y = rec.cell(4.0);
        VEXAPI_Mtt(x, x, y);
        // Set by hand to the result at recording time, 2.0 < 3.0, just as the cells of y, z and w
        // are created with their computed values.
        ok = true;
        VEXAPI_CmpLT(x, &three, &ok);
        ErrorCheckEntry e[1] = {};
        e[0].type = 4;
        // The message travels as an integer holding the address of a string literal, which stays
        // valid for the whole program.
        e[0].payload = reinterpret_cast<uint64_t>("x too big");
        ErrorCheckInput in{};
        in.condition = reinterpret_cast<uint64_t>(&ok);
        in.message = reinterpret_cast<uint64_t>("model.cpp");
        in.line = 7;
        VEXAPI_RegisterErrorCheck(&in, 1, e);
        double* z = rec.cell(std::sin(*y));
        VEXAPI_Sint(y, z);
        double* w = rec.cell(*z * *x);
        VEXAPI_Mtt(z, x, w);
        VEXAPI_MarkAsOutput(w);
        cx = rec.code(x);
        cw = rec.code(w);
        cond = VEXAPI_Ctl_GetVarIdx(reinterpret_cast<const double*>(&ok));
        u8 *records = nullptr, *strings = nullptr, *contexts = nullptr;
        // Only the code of the combined check is wanted. The three buffers that come back with it
        // belong to the caller and are released at once.
        VEXAPI_Ctl_GetRegisteredChecks(&combined, &records, nullptr, nullptr, nullptr, &strings, nullptr, &contexts,
                                       nullptr, nullptr);
        VEXAPI_Ctl_ReleaseMem(records);
        VEXAPI_Ctl_ReleaseMem(strings);
        VEXAPI_Ctl_ReleaseMem(contexts);
        rec.stop();
    }
    Tape* tape() { return rec.tape; }
};

class CompiledErrorCheck : public ::testing::TestWithParam<u32> {};

TEST_P(CompiledErrorCheck, SegmentCompilesAndMatchesTheInterpreter) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    CheckedModel compiled, plain;
    Tape* t = compiled.tape();
    ASSERT_NE(compiled.combined, 0u);
    ASSERT_EQ(compiled.combined & 8, 8u) << "the combined check is the bool result of a fold";
    // The tape has no checkpoint, so its single segment counts twice: one forward and one reverse
    // kernel.
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileAll(t, id), 2u);
    EXPECT_TRUE(VEXAPI_Ctl_TapeSegmentCompiled(t, 0));
    const i32 kind = id == 13 ? VEXAPI_WS_Avx2F64 : id == 2 ? VEXAPI_WS_Avx512F64 : VEXAPI_WS_ScalarF64;
    // Eight values, a multiple of each lane count used. Passing and failing lanes share a vector:
    // with four lanes the first run expects 1, 0, 1, 0. The value 3.0 fails because the comparison
    // is strict, and NaN fails because it compares false.
    const double xs[] = {2.0, 4.0, -1.5, 3.0, 2.9, 7.0, NAN, -3.0};
    with_workspace_kind(kind, [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run * K::W < 8; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(t);
            for (int l = 0; l < K::W; ++l) {
                want.set_value(plain.cx, l, xs[run * K::W + l]);
                got.set_value(compiled.cx, l, xs[run * K::W + l]);
            }
            ReplayStats ws{}, gs{};
            VEXAPI_Ctl_ForwardWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
            EXPECT_TRUE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&gs));
            ASSERT_EQ(first_difference(want, got), "") << "id " << id << " run " << run;
            for (int l = 0; l < K::W; ++l) {
                const double x = xs[run * K::W + l];
                // Worked out here rather than taken from the interpreter, so an error common to
                // both replays would still show. With one registered check, the combined byte
                // equals the check's own.
                const u8 passed = x < 3.0 ? 1 : 0;
                EXPECT_EQ(got.bool_byte(compiled.cond, l), passed) << "x = " << x;
                EXPECT_EQ(got.bool_byte(compiled.combined, l), passed) << "x = " << x;
            }
            want.begin_seeds();
            got.begin_seeds();
            // A seed of 1 on w in each lane makes the adjoint of x the derivative of x * sin(x *
            // x). The reverse pass runs on the same workspaces, after the forward pass has filled
            // in their values.
            for (int l = 0; l < K::W; ++l) {
                want.seed(plain.cw, l, 1.0);
                got.seed(compiled.cw, l, 1.0);
            }
            VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ReverseWS(t, got.v, got.d, &got.flags, K::kind, &gs);
            EXPECT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
            for (int l = 0; l < K::W; ++l)
                EXPECT_TRUE(same_value(got.adjoint(compiled.cx, l), want.adjoint(plain.cx, l)))
                    << "lane " << l << ": " << got.adjoint(compiled.cx, l) << " vs " << want.adjoint(plain.cx, l);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ids, CompiledErrorCheck, ::testing::Values(0u, 2u, 13u, 16u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

}  // namespace
}  // namespace vexang::test
