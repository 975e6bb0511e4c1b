// The reverse machinery around the rules: the accumulators' bit-level rules, the walker's flag
// handling (selects, adjoint taps), the whole-tape drive's flag-plane protocol and statistics,
// the range exports, and the per-segment step with hand-made segment lists and fake kernels
// (kernel preparation, precondition violations, dead-adjoint hiding and its allocation failure).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "replay/adjoint_accumulate.h"
#include "replay/model_recorder.h"
#include "replay/public_recording.h"
#include "replay/reverse_drive.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// ---- accumulation ------------------------------------------------------------------------------

// Adjoint and flag planes of banks 3 (scalar) and 7 (per-lane) with two slots each.
template <class K>
struct AdjPlanes {
    using E = typename K::E;
    std::vector<E> scalar = std::vector<E>(3, E(99));
    std::vector<E> lanes = std::vector<E>(3 * K::W, E(99));
    u8 f3[3] = {}, f7[3] = {};
    void* d[16] = {};
    AdjFlagPlanes flags{};
    AdjPlanes() {
        d[3] = scalar.data();
        d[7] = lanes.data();
        flags.planes[3] = f3;
        flags.planes[7] = f7;
    }
    static constexpr u64 s1 = make_code(1, 3), p1 = make_code(1, 7);
    static LanePack<K> pack(E x) { return broadcast<K>(x); }
};

TEST(AdjointAccumulate, FirstContributionAssignsAndSignedZeros) {
    using K = KindAvx2F64;
    AdjPlanes<K> p;
    adj_accumulate<K>(p.d, &p.flags, p.p1, p.pack(-0.0), nullptr);
    adj_accumulate<K>(p.d, &p.flags, p.s1, p.pack(-0.0), nullptr);
    EXPECT_EQ(p.f7[1], 1);
    EXPECT_EQ(p.f3[1], 1);
    for (int l = 0; l < 4; ++l) EXPECT_TRUE(std::signbit(p.lanes[4 + l]));  // per-lane: copied bit for bit
    EXPECT_FALSE(std::signbit(p.scalar[1]));                               // scalar: 0 + x
    // Later contributions add; the lane sum of (1, 2, 3, 4) reaches the scalar cell.
    LanePack<K> c{{1, 2, 3, 4}};
    adj_accumulate<K>(p.d, &p.flags, p.p1, c, nullptr);
    adj_accumulate<K>(p.d, &p.flags, p.s1, c, nullptr);
    EXPECT_EQ(p.lanes[4 + 3], 4.0);
    EXPECT_EQ(p.scalar[1], 10.0);
    EXPECT_EQ(p.scalar[2], 99.0);  // neighbours untouched
}

TEST(AdjointAccumulate, ZeroRuleAndNaNAdjoints) {
    using K = KindArm64F32;
    AdjPlanes<K> p;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    LanePack<K> a{{0.0f, -0.0f, nan, 1.0f}};
    adj_accumulate_fma<K>(p.d, &p.flags, p.p1, a, p.pack(inf), nullptr);
    EXPECT_EQ(p.f7[1], 1);
    EXPECT_EQ(p.lanes[4], 0.0f);
    EXPECT_EQ(p.lanes[5], 0.0f);
    EXPECT_TRUE(std::isnan(p.lanes[6]));
    EXPECT_EQ(p.lanes[7], inf);
    LanePack<K> m = mask_by_adjoint<K>(a, p.pack(nan));
    EXPECT_EQ(m.v[0], 0.0f);
    EXPECT_FALSE(std::signbit(m.v[1]));
    EXPECT_TRUE(std::isnan(m.v[2]));
    // A masked contribution into the scalar bank: the infinite lanes 0 and 1 vanish.
    LanePack<K> c{{inf, -inf, 1.0f, 2.0f}};
    adj_accumulate_masked<K>(p.d, &p.flags, p.s1, a, c, nullptr);
    EXPECT_EQ(p.scalar[1], 3.0f);
}

TEST(AdjointAccumulate, LaneSumOrderAndFusedMultiplyAdd) {
    {
        // avx512-f32: ((0 + 1e8) + 1) + -1e8 in float is 0 (a halving fold would give 1).
        using K = KindAvx512F32;
        AdjPlanes<K> p;
        LanePack<K> c = broadcast<K>(0.0f);
        c.v[0] = 1e8f;
        c.v[1] = 1.0f;
        c.v[2] = -1e8f;
        adj_accumulate<K>(p.d, &p.flags, p.s1, c, nullptr);
        EXPECT_EQ(p.scalar[1], 0.0f);
    }
    {
        // scalar-f64 into a cell holding -1: per-lane gets fma(a, w, -1), scalar ((a*w) + 0) + -1.
        using K = KindScalarF64;
        AdjPlanes<K> p;
        const double a = 1 + std::ldexp(1.0, -30), w = 1 - std::ldexp(1.0, -30);
        p.lanes[1] = -1;
        p.scalar[1] = -1;
        p.f7[1] = p.f3[1] = 1;
        adj_accumulate_fma<K>(p.d, &p.flags, p.p1, p.pack(a), p.pack(w), nullptr);
        adj_accumulate_fma<K>(p.d, &p.flags, p.s1, p.pack(a), p.pack(w), nullptr);
        EXPECT_EQ(p.lanes[1], -std::ldexp(1.0, -60));
        EXPECT_EQ(p.scalar[1], 0.0);
    }
}

// ---- walker and whole-tape drive -----------------------------------------------------------------

// x -> t = x * x, marked as an adjoint tap, y = t * 3; u = sin(x), a second tap that nothing
// reads; z = x + 1. Outputs y and z.
struct TapModel {
    PublicRecording rec;
    u64 x, t, u, y, z;
    TapModel() {
        double* px = rec.cell(2.0);
        x = VEXAPI_MarkAsInput(px);
        double* pt = rec.cell(4.0);
        VEXAPI_Mtt(px, px, pt);
        t = VEXAPI_MarkAdjointTap(pt);
        double* py = rec.cell(12.0);
        VEXAPI_Mtc(pt, 3.0, py);
        double* pu = rec.cell(std::sin(2.0));
        VEXAPI_Sint(px, pu);
        u = VEXAPI_MarkAdjointTap(pu);
        double* pz = rec.cell(3.0);
        VEXAPI_Atc(px, 1.0, pz);
        VEXAPI_MarkAsOutput(py);
        VEXAPI_MarkAsOutput(pz);
        y = rec.code(py);
        z = rec.code(pz);
        rec.stop();
    }
};

template <class K>
void forward(Workspace<K>& ws, const Tape* t) {
    VEXAPI_Ctl_ForwardWS(const_cast<Tape*>(t), ws.v, ws.d, &ws.flags, K::kind, nullptr);
}

TEST(ReverseWalker, AdjointTapsKeepTheirAdjoint) {
    TapModel m;
    ASSERT_NE(m.rec.tape, nullptr);
    ASSERT_EQ(VEXAPI_Ctl_TapeDiffTapCount(m.rec.tape), 2u);
    using K = KindAvx2F64;
    Workspace<K> ws(m.rec.tape);
    for (int l = 0; l < K::W; ++l) ws.set_value(m.x, l, 1.0 + l);
    forward(ws, m.rec.tape);
    ws.begin_seeds();
    ws.adj_cell(m.u, 2) = 123.0;  // garbage in an unflagged cell
    for (int l = 0; l < K::W; ++l) {
        ws.seed(m.y, l, 1.0);
        ws.seed(m.z, l, 1.0);
    }
    VEXAPI_Ctl_ReverseWS(m.rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    for (int l = 0; l < K::W; ++l) {
        EXPECT_EQ(ws.adjoint(m.x, l), 6.0 * (1.0 + l) + 1.0);
        EXPECT_TRUE(ws.flagged(m.t));
        EXPECT_EQ(ws.adjoint(m.t, l), 3.0);  // kept past its definition
        EXPECT_TRUE(ws.flagged(m.u));
        EXPECT_EQ(ws.adjoint(m.u, l), 0.0);  // an unreached tap reads +0
    }
    EXPECT_FALSE(ws.flagged(m.y));  // ordinary results lose their flag once reversed
}

TEST(ReverseDrive, FlagPlaneProtocolAndStatistics) {
    TapModel m;
    using K = KindScalarF64;
    Workspace<K> ws(m.rec.tape);
    ws.set_value(m.x, 0, 2.0);
    forward(ws, m.rec.tape);
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);

    // Arguments out of range change nothing, statistics included.
    ReplayStats stats{};
    stats.reverse_segs_run = 77;
    VEXAPI_Ctl_ReverseWS(m.rec.tape, ws.v, ws.d, &ws.flags, 8, &stats);
    VEXAPI_Ctl_ReverseWS(m.rec.tape, ws.v, ws.d, &ws.flags, -1, &stats);
    VEXAPI_Ctl_ReverseWS(m.rec.tape, ws.v, nullptr, &ws.flags, 0, &stats);
    VEXAPI_Ctl_Reverse(m.rec.tape, ws.v, ws.d, nullptr, &stats);
    VEXAPI_Ctl_Reverse(nullptr, ws.v, ws.d, &ws.flags, &stats);
    EXPECT_EQ(stats.reverse_segs_run, 77u);
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);

    // Seeds written while the planes read stale, without the clearing step, are lost: the
    // drive clears a stale workspace before it reads anything.
    ws.seed(m.y, 0, 1.0);
    stats.reverse_precond_violations = 5;
    VEXAPI_Ctl_Reverse(m.rec.tape, ws.v, ws.d, &ws.flags, &stats);
    EXPECT_EQ(ws.adjoint(m.x), 0.0);  // only the zeroed taps reached it
    EXPECT_EQ(stats.reverse_precond_violations, 0u);
    EXPECT_EQ(stats.reverse_segs_run, 1u);
    EXPECT_EQ(stats.reverse_segs_skipped, 0u);

    // Seeding one of two outputs: the other starts from a zero adjoint, whatever its cell held.
    ws.begin_seeds();
    ws.adj_cell(m.z) = 1e300;
    ws.seed(m.y, 0, 1.0);
    VEXAPI_Ctl_Reverse(m.rec.tape, ws.v, ws.d, &ws.flags, &stats);
    EXPECT_EQ(ws.adjoint(m.x), 12.0);
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);

    // The seeded entry of the compute-block drive leaves unseeded outputs alone: a z flagged by
    // hand with a value contributes it.
    ws.begin_seeds();
    ws.seed(m.y, 0, 1.0);
    ws.seed(m.z, 0, 0.5);
    reverse_ws_seeded(m.rec.tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, &stats);
    EXPECT_EQ(ws.adjoint(m.x), 12.5);
}

// Three segments: a = x * 2 | b = a * a, tap on b | c = b + x, output c.
struct ThreeSegments {
    PublicRecording rec;
    u64 x, a, b, c;
    ThreeSegments() {
        double* px = rec.cell(1.5);
        x = VEXAPI_MarkAsInput(px);
        double* pa = rec.cell(3.0);
        VEXAPI_Mtc(px, 2.0, pa);
        a = rec.code(pa);
        VEXAPI_CheckPoint();
        double* pb = rec.cell(9.0);
        VEXAPI_Mtt(pa, pa, pb);
        b = VEXAPI_MarkAdjointTap(pb);
        VEXAPI_CheckPoint();
        double* pc = rec.cell(10.5);
        VEXAPI_Att(pb, px, pc);
        VEXAPI_MarkAsOutput(pc);
        c = rec.code(pc);
        rec.stop();
    }
};

TEST(ReverseRange, ExportsOverSegments) {
    ThreeSegments m;
    ASSERT_NE(m.rec.tape, nullptr);
    ASSERT_EQ(m.rec.tape->checkpoints.size, 2u);
    using K = KindAvx2F64;
    Workspace<K> ws(m.rec.tape);
    for (int l = 0; l < K::W; ++l) ws.set_value(m.x, l, 1.0 + l);
    forward(ws, m.rec.tape);
    ReplayStats stats{};

    // Out of range: nothing at all.
    stats.reverse_used_compiled = 3;
    VEXAPI_Ctl_ReverseRangeWS(m.rec.tape, ws.v, ws.d, &ws.flags, K::kind, 2, 1, &stats);
    VEXAPI_Ctl_ReverseRangeWS(m.rec.tape, ws.v, ws.d, &ws.flags, K::kind, 0, 3, &stats);
    VEXAPI_Ctl_ReverseRangeNoClearWS(m.rec.tape, ws.v, ws.d, &ws.flags, 8, 0, 2, &stats);
    EXPECT_EQ(stats.reverse_used_compiled, 3);
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);

    // Segment by segment with the NoClear form (the caller owns the plane state) gives the
    // whole-tape gradient; the unflagged tap b is zeroed and flagged on every kind.
    ws.begin_seeds();
    for (int l = 0; l < K::W; ++l) ws.seed(m.c, l, 1.0);
    stats.reverse_precond_violations = 4;
    VEXAPI_Ctl_ReverseRangeNoClearWS(m.rec.tape, ws.v, ws.d, &ws.flags, K::kind, 2, 2, &stats);
    EXPECT_EQ(stats.reverse_segs_run, 1u);
    EXPECT_EQ(stats.reverse_used_compiled, 0);
    EXPECT_EQ(stats.reverse_precond_violations, 4u);  // never reset by the range forms
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_SEEDED);
    EXPECT_TRUE(ws.flagged(m.b));
    VEXAPI_Ctl_ReverseRangeNoClearWS(m.rec.tape, ws.v, ws.d, &ws.flags, K::kind, 0, 1, &stats);
    EXPECT_EQ(stats.reverse_segs_run, 2u);
    for (int l = 0; l < K::W; ++l) {
        const double xv = 1.0 + l;
        EXPECT_EQ(ws.adjoint(m.x, l), 8 * xv + 1) << l;
        EXPECT_EQ(ws.adjoint(m.b, l), 1.0);
    }

    // ReverseRangeWS: a complete replay of the range. It clears the stale planes it starts on,
    // zeroes the taps, writes 0 as used-compiled and leaves the planes stale.
    mark_adj_flags_stale(&ws.flags);
    stats.reverse_used_compiled = 1;
    VEXAPI_Ctl_ReverseRangeWS(m.rec.tape, ws.v, ws.d, &ws.flags, K::kind, 1, 1, &stats);
    EXPECT_EQ(stats.reverse_used_compiled, 0);
    EXPECT_EQ(stats.reverse_segs_run, 1u);
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);
    EXPECT_TRUE(ws.flagged(m.b));  // the tap, zeroed
    EXPECT_TRUE(ws.flagged(m.a));  // reached from the zero on b
    EXPECT_EQ(ws.adjoint(m.a, 0), 0.0);
    EXPECT_FALSE(ws.flagged(m.x));

    // The Seeded form leaves unflagged taps alone.
    ws.begin_seeds();
    ws.seed(m.c, 0, 1.0);
    VEXAPI_Ctl_ReverseRangeSeededWS(m.rec.tape, ws.v, ws.d, &ws.flags, K::kind, 2, 2, &stats);
    EXPECT_TRUE(ws.flagged(m.b));  // reached from c
    mark_adj_flags_stale(&ws.flags);
    ws.begin_seeds();
    VEXAPI_Ctl_ReverseRangeSeededWS(m.rec.tape, ws.v, ws.d, &ws.flags, K::kind, 2, 2, &stats);
    EXPECT_FALSE(ws.flagged(m.b));

    // The scalar-f64 range forms over the whole tape.
    Workspace<KindScalarF64> one(m.rec.tape);
    one.set_value(m.x, 0, 2.0);
    forward(one, m.rec.tape);
    one.begin_seeds();
    one.seed(m.c, 0, 1.0);
    VEXAPI_Ctl_ReverseRange(m.rec.tape, one.v, one.d, &one.flags, 0, 2, &stats);
    EXPECT_EQ(one.adjoint(m.x), 17.0);
    EXPECT_EQ(stats.reverse_segs_run, 3u);
    one.begin_seeds();
    one.seed(m.c, 0, 1.0);
    VEXAPI_Ctl_ReverseRangeNoClear(m.rec.tape, one.v, one.d, &one.flags, 0, 2, &stats);
    EXPECT_EQ(one.adjoint(m.x), 17.0);
}

// ---- per-segment step with hand-made lists and fake kernels ------------------------------------

// Segment lists of ThreeSegments built by hand, and a reverse kernel table per test.
struct FakeLists {
    static inline SegListsView view{};
    static inline bool complete_table = true;
    static inline std::vector<ReverseKernelDispatch> kernels;
    static inline int notes = 0;
    static inline std::vector<std::pair<u8, u8>> mismatches;
    static bool lists(const Tape*, SegListsView* out) {
        *out = view;
        return true;
    }
    static bool complete(const Tape*) { return complete_table; }
    static u64 installed(const Tape*) { return kernels.size(); }
    static ReverseKernelDispatch* kernel(ReverseKernelDispatch* out, const Tape*, u64 s) {
        *out = s < kernels.size() ? kernels[s] : ReverseKernelDispatch{};
        return out;
    }
    static void note_dispatched(const Tape*) { ++notes; }
    static void mismatch(const Tape*, u8 k, u8 w) { mismatches.push_back({k, w}); }
};

struct ListArrays {
    // Per segment 0, 1, 2: escaping {a} | {b} | {c}; inputs {} | {a} | {b}; dead {} | {b} | {}.
    u64 esc_codes[3], esc_begin[3] = {0, 1, 2}, esc_end[3] = {1, 2, 3};
    u8 esc_flags[3] = {1, 1, 3};
    u64 in_codes[2], in_begin[3] = {0, 0, 1}, in_end[3] = {0, 1, 2};
    u32 in_seg[2] = {0, 1};
    u64 dead_codes[1], dead_begin[3] = {0, 0, 1}, dead_end[3] = {0, 1, 1};
    explicit ListArrays(const ThreeSegments& m) {
        esc_codes[0] = m.a;
        esc_codes[1] = m.b;
        esc_codes[2] = m.c;
        in_codes[0] = m.a;
        in_codes[1] = m.b;
        dead_codes[0] = m.b;
        SegListsView& v = FakeLists::view;
        v = SegListsView{};
        v.segment_count = 3;
        v.carried_out = esc_codes;
        v.carried_out_flags = esc_flags;
        v.carried_out_begin = esc_begin;
        v.carried_out_end = esc_end;
        v.has_liveness = 1;
        v.live_in = in_codes;
        v.live_in_begin = in_begin;
        v.live_in_end = in_end;
        v.live_in_birth_seg = in_seg;
        v.dead_carried_out = dead_codes;
        v.dead_carried_out_begin = dead_begin;
        v.dead_carried_out_end = dead_end;
        FakeLists::complete_table = true;
        FakeLists::kernels.clear();
        FakeLists::notes = 0;
        FakeLists::mismatches.clear();
    }
};

// What the fake kernel of segment 1 saw when it was called.
struct KernelSeen {
    int calls = 0;
    double adj_a = -1, adj_b = -1;
};
KernelSeen g_seen;
u64 g_code_a = 0, g_code_b = 0;
void fake_kernel(void* const*, void* const* d) {
    ++g_seen.calls;
    g_seen.adj_a = static_cast<double*>(d[g_code_a & 15])[(g_code_a >> 4) * 4];
    g_seen.adj_b = static_cast<double*>(d[g_code_b & 15])[(g_code_b >> 4) * 4];
}

TEST(ReverseSegment, KernelsFindTheirAdjointsZeroedAndFlagged) {
    using K = KindAvx2F64;
    ThreeSegments m;
    ListArrays lists(m);
    FakeLists::view.dead_carried_out = nullptr;
    g_code_a = m.a;
    g_code_b = m.b;
    g_seen = {};
    Workspace<K> ws(m.rec.tape);
    for (int l = 0; l < K::W; ++l) ws.set_value(m.x, l, 1.0);
    forward(ws, m.rec.tape);
    const u64 carried[1] = {m.b};
    FakeLists::kernels = {ReverseKernelDispatch{}, ReverseKernelDispatch{fake_kernel, carried, 1, K::tag, 0, nullptr, 1, 0, 0},
                          ReverseKernelDispatch{fake_kernel, nullptr, 0, 19, 0, nullptr, 1, 0, 0}};
    ws.begin_seeds();
    ws.adj_cell(m.a, 0) = 55.0;
    ws.adj_cell(m.b, 0) = 66.0;
    ReplayStats stats{};
    u8 used = 0;
    // Unseeded: the output c (escaping, needed) is unflagged: one violation, zeroed and flagged.
    ASSERT_TRUE((reverse_segment_range<K, FakeLists>(m.rec.tape, ws.v, ws.d, &ws.flags, 0, 2, K::tag, &used, &stats,
                                                      false)));
    // Only c: the zero given to it reaches b in the walk of segment 2, and a is an input of 1.
    EXPECT_EQ(stats.reverse_precond_violations, 1u);
    EXPECT_EQ(used, 1);
    EXPECT_EQ(g_seen.calls, 1);  // segment 2's kernel has a foreign tag and was interpreted
    EXPECT_EQ(g_seen.adj_a, 0.0);
    EXPECT_EQ(g_seen.adj_b, 0.0);
    EXPECT_EQ(FakeLists::notes, 1);
    EXPECT_TRUE(FakeLists::mismatches.empty());

    // Seeded, with a mismatch only: every segment interpreted, the first foreign tag reported.
    FakeLists::kernels = {ReverseKernelDispatch{fake_kernel, nullptr, 0, 19, 0, nullptr, 1, 0, 0},
                          ReverseKernelDispatch{fake_kernel, nullptr, 0, 20, 0, nullptr, 1, 0, 0}};
    ws.begin_seeds();
    ws.seed(m.c, 0, 1.0);
    used = 0;
    stats = {};
    ASSERT_TRUE((reverse_segment_range<K, FakeLists>(m.rec.tape, ws.v, ws.d, &ws.flags, 0, 2, K::tag, &used, &stats,
                                                      true)));
    EXPECT_EQ(used, 0);
    EXPECT_EQ(stats.reverse_precond_violations, 0u);
    EXPECT_EQ(FakeLists::mismatches, (std::vector<std::pair<u8, u8>>{{20, K::tag}}));
    EXPECT_EQ(ws.adjoint(m.x, 0), 9.0);  // 8 x + 1 at x = 1, from the walk

    // Without a complete table the range step declines and does nothing.
    FakeLists::complete_table = false;
    EXPECT_FALSE((reverse_segment_range<K, FakeLists>(m.rec.tape, ws.v, ws.d, &ws.flags, 0, 2, K::tag, &used, &stats,
                                                       false)));
}

TEST(ReverseSegment, DeadAdjointsAreHiddenAndRestored) {
    using K = KindScalarF64;
    ThreeSegments m;
    ListArrays lists(m);
    Workspace<K> ws(m.rec.tape);
    ws.set_value(m.x, 0, 2.0);
    forward(ws, m.rec.tape);

    // b is dead in segment 1: its defining record is passed over and its flag comes back.
    ws.begin_seeds();
    ws.seed(m.b, 0, 1.0);
    u8 used = 0, mismatch = 0xFF;
    reverse_segment<K, FakeLists>(m.rec.tape, &FakeLists::view, ws.v, ws.d, &ws.flags, 1, false, K::tag, &used,
                                  &mismatch, false, nullptr);
    EXPECT_TRUE(ws.flagged(m.b));
    EXPECT_FALSE(ws.flagged(m.a));

    // When the list of remembered flags cannot be allocated, the flags are left as they are and
    // the segment is walked with them (before, they were cleared and never restored).
    VEXAPI_Ctl_ClearError();
    test_fail_nth_allocation(1);
    reverse_segment<K, FakeLists>(m.rec.tape, &FakeLists::view, ws.v, ws.d, &ws.flags, 1, false, K::tag, &used,
                                  &mismatch, false, nullptr);
    test_fail_nth_allocation(0);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    VEXAPI_Ctl_ClearError();
    EXPECT_TRUE(ws.flagged(m.b));  // an adjoint tap keeps its flag through the walk
    EXPECT_TRUE(ws.flagged(m.a));
    EXPECT_EQ(ws.adjoint(m.a), 8.0);  // d(a * a)/da at a = 4, with b seeded 1
}

// ---- value trace of adjoint increments -------------------------------------------------------------

struct Increment {
    u64 slot;
    double value, increment;
    u64 position;
    const CallSiteRecord* site;
};
std::vector<Increment> g_increments;
void capture_increment(const PrintRecord* r) {
    if (r->kind == 1) g_increments.push_back({r->slot, r->value, r->increment, r->position, r->call_site});
}

// y = x * x + x with x marked: the scalar-f64 reverse reports every accumulation into x (the
// multiply's two fused contributions as their plain products); other kinds report nothing.
TEST(ReverseTrace, ScalarF64ReportsAdjointIncrements) {
    static const CallSiteRecord site{"model.cpp", 7, 1, "f", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                     nullptr};
    ModelRecorder m(0, true);
    Rec x = m.input(2.0);
    m.print(x, "x", 5);
    Rec a = m.op(MulTT, x, x, 4.0, &site);
    Rec y = m.op(AddTT, a, x, 6.0);
    Tape* t = m.stop();
    ASSERT_NE(t, nullptr);
    VEXAPI_Ctl_SetPrintHandler(capture_increment);
    g_increments.clear();
    Workspace<KindScalarF64> ws(t);
    ws.set_value(x.code, 0, 2.0);
    VEXAPI_Ctl_Forward(t, ws.v, ws.d, &ws.flags, nullptr);
    ws.begin_seeds();
    ws.seed(y.code, 0, 1.0);
    VEXAPI_Ctl_Reverse(t, ws.v, ws.d, &ws.flags, nullptr);
    ASSERT_EQ(g_increments.size(), 3u);
    EXPECT_EQ(g_increments[0].position, 16u);
    EXPECT_EQ(g_increments[0].increment, 1.0);
    EXPECT_EQ(g_increments[0].value, 1.0);
    EXPECT_EQ(g_increments[1].position, 0u);
    EXPECT_EQ(g_increments[1].increment, 2.0);
    EXPECT_EQ(g_increments[1].value, 3.0);
    EXPECT_EQ(g_increments[2].value, 5.0);
    ASSERT_NE(g_increments[1].site, nullptr);  // the tape's own copy of the site
    EXPECT_STREQ(g_increments[1].site->file, "model.cpp");
    EXPECT_EQ(g_increments[1].site->line, 7u);
    EXPECT_EQ(g_increments[0].site, nullptr);
    EXPECT_EQ(g_increments[0].slot, code_slot(x.code));

    g_increments.clear();
    Workspace<KindAvx2F64> wide(t);
    VEXAPI_Ctl_ForwardWS(t, wide.v, wide.d, &wide.flags, VEXAPI_WS_Avx2F64, nullptr);
    wide.begin_seeds();
    wide.seed(y.code, 0, 1.0);
    VEXAPI_Ctl_ReverseWS(t, wide.v, wide.d, &wide.flags, VEXAPI_WS_Avx2F64, nullptr);
    EXPECT_TRUE(g_increments.empty());
    VEXAPI_Ctl_SetPrintHandler(nullptr);
    VEXAPI_Ctl_FreeTape(t);
}

// ---- rule edges --------------------------------------------------------------------------------

// Per lane of an avx2-f64 workspace: max and min choose operand 1 on ties and NaN; abs at -0
// passes +a and at NaN -a; pow at (0, 2) gives both operands their limits, +0;
// a select whose false value is a constant still hands only the true lanes to its true value.
TEST(AdjointRules, EdgeLanes) {
    using K = KindAvx2F64;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ModelRecorder m;
    Rec x = m.input(1.0), y = m.input(1.0), c = m.input(1.0, 5);
    Rec mx = m.op(MaxTT, x, y, 1.0);
    Rec ab = m.op(AbsT, x, 1.0);
    Rec pw = m.op(PowTT, y, x, 1.0);
    Rec cond = m.op(CmpLT, c, ModelRecorder::passive(0.5), 0.0);
    Rec sel = m.select(cond, y, ModelRecorder::passive(5.0));
    Tape* t = m.stop();
    ASSERT_NE(t, nullptr);
    struct Lane {
        double x, y, c, seed;
    };
    const Lane lanes[4] = {{nan, 1.0, 0.0, 1.0}, {2.0, 2.0, 1.0, 1.0}, {-0.0, nan, 0.0, 0.0}, {2.0, 0.0, 1.0, 1.0}};
    auto run = [&](Rec out) {
        Workspace<K> ws(t);
        for (int l = 0; l < 4; ++l) {
            ws.set_value(x.code, l, lanes[l].x);
            ws.set_value(y.code, l, lanes[l].y);
            ws.set_value(c.code, l, lanes[l].c);
        }
        VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        ws.begin_seeds();
        for (int l = 0; l < 4; ++l) ws.seed(out.code, l, lanes[l].seed);
        VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        EXPECT_TRUE(ws.flagged(x.code) || out.code == sel.code);
        std::vector<std::pair<double, double>> g;
        for (int l = 0; l < 4; ++l) g.push_back({ws.adjoint(x.code, l), ws.adjoint(y.code, l)});
        return g;
    };
    auto g = run(mx);  // max(x, y): y is never strictly greater here
    EXPECT_EQ(g[0].first, 1.0);  // x NaN: operand 1
    EXPECT_EQ(g[0].second, 0.0);
    EXPECT_EQ(g[1].first, 1.0);  // tie
    EXPECT_EQ(g[2].first, 0.0);  // seed 0
    EXPECT_EQ(g[3].first, 1.0);
    g = run(ab);
    EXPECT_EQ(g[0].first, -1.0);  // abs at NaN
    EXPECT_EQ(g[1].first, 1.0);
    EXPECT_EQ(g[3].first, 1.0);
    g = run(pw);  // pow(y, x)
    EXPECT_EQ(g[1].second, 2.0 * 2.0);  // d/dy y^x = x y^(x-1) at (2, 2)
    EXPECT_EQ(g[3].second, 0.0);  // base 0, exponent 2: the limit of 2 y, not 0/0
    EXPECT_FALSE(std::signbit(g[3].second));
    EXPECT_EQ(g[3].first, 0.0);  // 0^x is 0 near x = 2: not log(0) * 0
    EXPECT_FALSE(std::signbit(g[3].first));
    EXPECT_EQ(g[2].first, 0.0);            // a zero adjoint: +0 whatever the partials
    EXPECT_FALSE(std::signbit(g[2].second));
    g = run(sel);  // c < 0.5 ? y : 5
    EXPECT_EQ(g[0].second, 1.0);
    EXPECT_EQ(g[1].second, 0.0);
    EXPECT_EQ(g[3].second, 0.0);
    VEXAPI_Ctl_FreeTape(t);
}

}  // namespace
