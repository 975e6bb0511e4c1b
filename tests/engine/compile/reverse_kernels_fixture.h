// Compiled reverse kernels against the interpreter's reverse replay of an identical recording.
// The oracle tape holds kernels of another workspace family, so its replay takes the same
// segment by segment drive with every segment on the interpreter. Compared: the adjoints of the
// inputs and taps a model lists, lane by lane, bit for bit (NaN as NaN); scalar variables on
// multi-lane kinds to a tight tolerance, since the kernel sums their lanes in its own fixed order.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "compile/backend_ids.h"
#include "compile/host_gate.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

namespace vexang::test {

// A recording over per-lane inputs x, y, a scalar input s and optionally a per-lane integer i.
struct ReverseModel {
    testing_support::PublicRecording rec;
    std::deque<double> keep;
    std::vector<double*> outs;
    u64 cx = 0, cy = 0, cs = 0, ci = 0;
    std::vector<u64> out_codes, checked;
    double* cell(double v = 0.0) { return rec.cell(v); }
    double* out(double v = 0.0) {
        outs.push_back(rec.cell(v));
        return outs.back();
    }
    // Marks the outputs, keeps the codes and stops the recording.
    void finish(double* x, double* y, double* s, std::vector<double*> also_checked, i64* index = nullptr) {
        for (double* r : outs) VEXAPI_MarkAsOutput(r);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        if (index) ci = VEXAPI_Ctl_GetVarIdx(index);
        for (double* r : outs) out_codes.push_back(rec.code(r));
        checked = {cx, cy, cs};
        for (double* v : also_checked) checked.push_back(rec.code(v));
        rec.stop();
    }
    Tape* tape() { return rec.tape; }
};

// The client's planes including the math tables and the single-precision copies.
template <class K>
using KernelWorkspace = testing_support::TablesWorkspace<K>;

inline const double kRevInputs[] = {0.5, -0.0, INFINITY, 0.0, NAN, 1e-310, -2.5, 1e300, 3.0, -1.0, 7.25, 0.1, 0.5, 0.9};
inline const double kRevSeeds[] = {1.0, 0.0, -0.0, 2.5, -1.0, NAN, 0.0, 1e-300, 3.0, -0.0, 1.0, 0.5, -2.0};
inline const i64 kRevIndices[] = {0, 1, -5, 130, 2, 127, 3, 128, 64, 5, -1};
constexpr int kRevInputCount = sizeof kRevInputs / sizeof kRevInputs[0];

// Inputs of run `run`, a forward replay on the interpreter, adjoint planes poisoned with NaN when
// asked, then the seeds of every output.
template <class K>
void prepare_reverse(KernelWorkspace<K>& ws, ReverseModel& m, int run, bool poison) {
    using E = typename K::E;
    using I = typename K::I;
    for (int l = 0; l < K::W; ++l) {
        ws.set_value(m.cx, l, static_cast<E>(kRevInputs[(run * K::W + l) % kRevInputCount]));
        ws.set_value(m.cy, l, static_cast<E>(kRevInputs[(run * K::W + l + 5) % kRevInputCount]));
        if (m.ci && ((m.ci & 4) || l == 0)) {
            const I idx = static_cast<I>(kRevIndices[(run * K::W + l) % (sizeof kRevIndices / sizeof(i64))]);
            const u64 at = ((m.ci & 4) ? (m.ci >> 4) * K::W + l : (m.ci >> 4)) * sizeof(I);
            std::vector<u8>& plane = ws.value_store[m.ci & 15];
            if (at + sizeof idx <= plane.size()) std::memcpy(plane.data() + at, &idx, sizeof idx);
        }
    }
    ws.set_value(m.cs, 0, static_cast<E>(kRevInputs[(run + 3) % kRevInputCount]));
    VEXAPI_Ctl_ForwardWS(m.tape(), ws.v, ws.d, &ws.flags, K::kind, nullptr);
    if (poison)
        for (auto& plane : ws.adj_store) {
            E* p = reinterpret_cast<E*>(plane.data());
            for (size_t i = 0; i < plane.size() / sizeof(E); ++i) p[i] = std::numeric_limits<E>::quiet_NaN();
        }
    ws.begin_seeds();
    int k = run;
    for (const u64 code : m.out_codes)
        if (code != 0 && !ws.adj_store[code & 15].empty())
            for (int l = 0; l < ((code & 4) ? K::W : 1); ++l)
                ws.seed(code, l, static_cast<E>(kRevSeeds[k++ % (sizeof kRevSeeds / sizeof(double))]));
}

// The first lane, over the codes, where the two workspaces read differently: "" when none, else
// what it is ("checked 2 lane 1: interpreter ..., kernel ..."). read (workspace, code, lane) gives
// a value; same (a, b, per_lane) judges a pair.
template <class K, class Read, class Same>
std::string first_lane_difference(const std::vector<u64>& codes, const char* what, const KernelWorkspace<K>& want,
                                  const KernelWorkspace<K>& got, Read read, Same same) {
    using E = typename K::E;
    for (size_t i = 0; i < codes.size(); ++i) {
        const bool per_lane = (codes[i] & 4) != 0;
        for (int l = 0; l < (per_lane ? K::W : 1); ++l) {
            const E a = read(want, codes[i], l), b = read(got, codes[i], l);
            if (!same(a, b, per_lane))
                return std::string(what) + " " + std::to_string(i) + " lane " + std::to_string(l) +
                       ": interpreter " + std::to_string(a) + ", kernel " + std::to_string(b);
        }
    }
    return "";
}

template <class E>
bool same_bits(E a, E b) {
    return (a != a && b != b) || std::memcmp(&a, &b, sizeof a) == 0;  // NaN as NaN
}

template <class K>
typename K::E adjoint_of(const KernelWorkspace<K>& w, u64 code, int l) {
    return w.adjoint(code, l);
}

// "" when every checked adjoint agrees, else the first difference; zeros of either sign compare
// equal when asked.
template <class K>
std::string compare_adjoints(const ReverseModel& m, const KernelWorkspace<K>& want, const KernelWorkspace<K>& got,
                             bool any_zero_sign = false) {
    using E = typename K::E;
    return first_lane_difference(m.checked, "checked", want, got, adjoint_of<K>, [&](E a, E b, bool per_lane) {
        bool ok = same_bits(a, b) || (any_zero_sign && a == 0 && b == 0);
        if (!ok && !per_lane && K::W > 1 && std::isfinite(a) && std::isfinite(b))
            ok = std::fabs(a - b) <= (sizeof(E) == 4 ? 1e-5 : 1e-12) * std::fmax(std::fabs(a), E(1));
        return ok;
    });
}

// The workspace kind of the family an id's kernels are filed under.
inline i32 workspace_kind_of_id(u32 id) {
    for (const WorkspaceKindInfo& k : kWorkspaceKinds)
        if (k.tag == backend_dispatch_tag(id)) return k.kind;
    return VEXAPI_WS_ScalarF64;
}

// The outputs of two workspaces: "" when equal on every lane bit for bit (NaN as NaN), else the
// first difference. (A kernel need not store a value nothing reads after it.)
template <class K>
std::string output_difference(const ReverseModel& m, const KernelWorkspace<K>& want, const KernelWorkspace<K>& got) {
    using E = typename K::E;
    return first_lane_difference(
        m.out_codes, "output", want, got, [](const KernelWorkspace<K>& w, u64 code, int l) { return w.value(code, l); },
        [](E a, E b, bool) { return same_bits(a, b); });
}

// The workspace kind whose family the kernels of a backend id serve.
inline i32 workspace_of_id(u32 id) {
    switch (id) {
        case 0: case 11: case 16: return VEXAPI_WS_ScalarF64;
        case 1: case 3: case 12: case 13: return VEXAPI_WS_Avx2F64;
        case 2: case 4: return VEXAPI_WS_Avx512F64;
        case 18: return VEXAPI_WS_ScalarF32;
        case 5: case 19: case 21: return VEXAPI_WS_Avx2F32;
        default: return VEXAPI_WS_Avx512F32;
    }
}

// Reverse-compiles `compiled` with id and replays both models over several input runs.
template <class Model>
void expect_reverse_equal(u32 id, Model& compiled, Model& plain, bool any_zero_sign = false) {
    const u32 other = workspace_of_id(id) == VEXAPI_WS_ScalarF64 ? 13 : 16;
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(other));
    VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(id));
    ASSERT_GT(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 0u);
    with_workspace_kind(workspace_of_id(id), [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
            prepare_reverse(want, plain, run, false);
            prepare_reverse(got, compiled, run, true);
            ReplayStats ws{}, gs{};
            ::testing::internal::CaptureStderr();  // the family mismatch notice
            VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            ::testing::internal::GetCapturedStderr();
            VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
            ASSERT_FALSE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&ws));
            ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
            ASSERT_EQ(compare_adjoints(plain, want, got, any_zero_sign), "") << "id " << id << " run " << run;
        }
    });
}

}  // namespace vexang::test
