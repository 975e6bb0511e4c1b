// Compiled reverse kernels of the x86-64 machine-code ids (13, 16, 21) against the interpreter's
// reverse replay of an identical recording: the adjoints of every input and adjoint tap, lane by
// lane, bit for bit (scalar variables on multi-lane kinds to a tight tolerance, since the kernel
// sums their lanes in its own fixed order). Arithmetic ops over per-lane, scalar and frozen
// variables, with zeros, infinities and NaN among the inputs and zero seeds, so that the zero
// guard, the adjoint register cache (more than four adjoints in play) and first contributions are
// exercised; adjoint planes are poisoned with NaN before the compiled run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "compile/backend_ids.h"
#include "compile/host_gate.h"
#include "compile/reverse_compile/reverse_emit.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;

struct Model {
    PublicRecording rec;
    double *x, *y, *s, *f;
    std::vector<double*> outs;
    u64 cx = 0, cy = 0, cs = 0;
    std::vector<u64> out_codes, checked;  // seeded outputs; inputs and taps compared
    double* o(double v) {
        outs.push_back(rec.cell(v));
        return outs.back();
    }
    double* t(double v) { return rec.cell(v); }
    Model() {
        x = rec.cell(0.5);
        y = rec.cell(1.5);
        s = rec.cell(2.0);
        f = rec.cell(0.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_MarkAsDiff(f);
        // Segment 0: a product of a variable with itself, sums and differences of per-lane and
        // scalar variables, an adjoint tap on each kind.
        double* xx = t(0.0);
        VEXAPI_Mtt(x, x, xx);
        double* xs = t(0.0);
        VEXAPI_Att(x, s, xs);
        double* ss = t(0.0);
        VEXAPI_Mtt(s, s, ss);
        double* c = t(0.0);
        VEXAPI_Stt(xs, y, c);
        VEXAPI_MarkAdjointTap(xs);
        VEXAPI_MarkAdjointTap(ss);
        VEXAPI_CheckPoint();
        // Segment 1: divisions with one or both operands differentiable, a negation, an exp, and
        // a sum over more than four different adjoints.
        double* q = t(0.0);
        VEXAPI_Dct(0.75, x, q);
        double* p = t(0.0);
        VEXAPI_Dtt(xx, y, p);
        double* n = t(0.0);
        VEXAPI_Nt(q, n);
        double* e = t(0.0);
        VEXAPI_Et(c, e);
        double* m = t(0.0);
        VEXAPI_Mtt(f, ss, m);
        double* dy = t(0.0);
        VEXAPI_Dtc(y, 3.0, dy);
        double* acc = t(0.0);
        VEXAPI_Att(n, p, acc);
        for (double* v : {e, m, xs, dy, ss, x, y, s, f, q, c}) {
            double* next = t(0.0);
            VEXAPI_Att(acc, v, next);
            acc = next;
        }
        double* out1 = o(0.0);
        VEXAPI_Stt(acc, xx, out1);
        double* out2 = o(0.0);
        VEXAPI_Mtt(ss, e, out2);
        VEXAPI_CheckPoint();
        // Segment 2: reads of earlier variables only.
        double* out3 = o(0.0);
        VEXAPI_Mtt(p, s, out3);
        double* out4 = o(0.0);
        VEXAPI_Stt(f, x, out4);
        for (double* r : outs) VEXAPI_MarkAsOutput(r);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        for (double* r : outs) out_codes.push_back(rec.code(r));
        for (double* v : {x, y, s, f, xs, ss}) checked.push_back(rec.code(v));
        rec.stop();
    }
    Tape* tape() { return rec.tape; }
};

const double kInputs[] = {0.5, -0.0, INFINITY, 0.0, NAN, 1e-310, -2.5, 1e300, 3.0, -1.0, 7.25, 0.1};
const double kSeeds[] = {1.0, 0.0, -0.0, 2.5, -1.0, NAN, 0.0, 1e-300, 3.0, -0.0, 1.0, 0.5};
constexpr int kN = sizeof kInputs / sizeof kInputs[0];

// The client's planes including the math tables and the single-precision copies.
template <class K>
struct KernelWorkspace : testing_support::Workspace<K> {
    std::vector<double> scratch;
    explicit KernelWorkspace(Tape* t) : testing_support::Workspace<K>(t) {
        this->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        scratch.assign(VEXAPI_Ctl_TapeTranscScratchRows(t) * 16 + 16, 0.0);
        this->v[VEXAPI_VT_MathScratch] = scratch.data();
        this->v[VEXAPI_VT_F32Constants] = const_cast<float*>(VEXAPI_Ctl_TapeF32ConstPlane(t));
        this->v[VEXAPI_VT_I32Constants] = const_cast<int32_t*>(VEXAPI_Ctl_TapeI32ConstPlane(t));
        for (int b : {2, 6, 8, 10})
            this->v[VEXAPI_VT_F32FrozenBase + b] = const_cast<float*>(VEXAPI_Ctl_TapeF32FrozenPlane(t, b));
    }
};

template <class K>
void prepare(testing_support::Workspace<K>& ws, Model& m, int run, bool poison) {
    using E = typename K::E;
    const u64 cx = m.cx, cy = m.cy, cs = m.cs;
    for (int l = 0; l < K::W; ++l) {
        ws.set_value(cx, l, static_cast<E>(kInputs[(run * K::W + l) % kN]));
        ws.set_value(cy, l, static_cast<E>(kInputs[(run * K::W + l + 5) % kN]));
    }
    ws.set_value(cs, 0, static_cast<E>(kInputs[(run + 3) % kN]));
    VEXAPI_Ctl_ForwardWS(m.tape(), ws.v, ws.d, &ws.flags, K::kind, nullptr);
    if (poison)
        for (auto& plane : ws.adj_store) {
            E* p = reinterpret_cast<E*>(plane.data());
            for (size_t i = 0; i < plane.size() / sizeof(E); ++i) p[i] = std::numeric_limits<E>::quiet_NaN();
        }
    ws.begin_seeds();
    int k = run;
    for (const u64 code : m.out_codes) {
        for (int l = 0; l < ((code & 4) ? K::W : 1); ++l) ws.seed(code, l, static_cast<E>(kSeeds[k++ % kN]));
    }
}

template <class E>
bool same_bits(E a, E b) {
    return (a != a && b != b) || std::memcmp(&a, &b, sizeof a) == 0;
}

// "" when every input and tap adjoint agrees, else the first difference.
template <class K>
std::string compare(Model& m, const testing_support::Workspace<K>& want, const testing_support::Workspace<K>& got) {
    using E = typename K::E;
    for (size_t i = 0; i < m.checked.size(); ++i) {
        const u64 code = m.checked[i];
        const bool per_lane = (code & 4) != 0;
        for (int l = 0; l < (per_lane ? K::W : 1); ++l) {
            const E a = want.adjoint(code, l), b = got.adjoint(code, l);
            bool ok = same_bits(a, b);
            if (!ok && !per_lane && K::W > 1 && std::isfinite(a) && std::isfinite(b))
                ok = std::fabs(a - b) <= 1e-12 * std::fmax(std::fabs(a), 1.0);  // lane-sum order
            if (!ok)
                return "cell " + std::to_string(i) + " lane " + std::to_string(l) + ": interpreter " +
                       std::to_string(a) + ", kernel " + std::to_string(b);
        }
    }
    return "";
}

i32 workspace_of(u32 id) { return id == 13 ? VEXAPI_WS_Avx2F64 : id == 16 ? VEXAPI_WS_ScalarF64 : VEXAPI_WS_Avx2F32; }

class ReverseKernelsX64 : public ::testing::TestWithParam<u32> {};

TEST_P(ReverseKernelsX64, EqualTheInterpreter) {
    const u32 id = GetParam();
    if (!host_supports_backend(id)) GTEST_SKIP() << "host lacks AVX2";
    Model compiled, plain;
    // The oracle replays the same segment by segment drive on the interpreter: its tape holds
    // kernels of another workspace family, so every segment falls back to the walker.
    const u32 other = id == 13 ? 16 : 13;
    ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(other)), 3u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(id)), 3u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 3u);
    with_workspace_kind(workspace_of(id), [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run * K::W < 3 * kN; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
            prepare(want, plain, run, false);
            prepare(got, compiled, run, true);
            ReplayStats ws{}, gs{};
            ::testing::internal::CaptureStderr();  // the family mismatch notice
            VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            ::testing::internal::GetCapturedStderr();
            VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
            ASSERT_FALSE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&ws));
            ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
            ASSERT_EQ(compare(plain, want, got), "") << "id " << id << " run " << run;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ids, ReverseKernelsX64, ::testing::Values(13u, 16u, 21u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

}  // namespace
}  // namespace vexang::test
