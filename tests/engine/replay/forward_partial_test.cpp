// The partial forward on recorded tapes with segment lists written by hand: the segments a
// changed input dirties (by its slot's birth) and those that depend on them replay, the others
// keep their values, and the result equals a whole forward bit for bit; the fallbacks to a whole
// forward; the per-segment kernel rule with fake kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "replay/forward_partial.h"
#include "replay/public_recording.h"
#include "replay/seg_lists_fixture.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// seg 0: x0, a0 = exp(x0) * x0 | seg 1: x1, a1 = a0 * x1 | seg 2: x2, a2 = sin(x2) + x2 * x2 |
// seg 3: out = a1 + a2, output. Each input is marked first thing in its segment, so its slot is
// born exactly at the segment's start.
struct PartialModel {
    PublicRecording rec;
    std::vector<u64> starts{0};
    u64 x[3] = {}, a[3] = {}, out = 0;
    explicit PartialModel(bool print_mark = false) {
        double* pa[3];
        for (int k = 0; k < 3; ++k) {
            double* px = rec.cell(0.5 + k);
            x[k] = VEXAPI_MarkAsInput(px);
            if (k == 0) {
                double* pe = rec.cell(std::exp(*px));
                VEXAPI_Et(px, pe);
                pa[0] = rec.cell(*pe * *px);
                VEXAPI_Mtt(pe, px, pa[0]);
            } else if (k == 1) {
                pa[1] = rec.cell(*pa[0] * *px);
                VEXAPI_Mtt(pa[0], px, pa[1]);
            } else {
                double* ps = rec.cell(std::sin(*px));
                VEXAPI_Sint(px, ps);
                double* pq = rec.cell(*px * *px);
                VEXAPI_Mtt(px, px, pq);
                pa[2] = rec.cell(*ps + *pq);
                VEXAPI_Att(ps, pq, pa[2]);
            }
            a[k] = rec.code(pa[k]);
            VEXAPI_CheckPoint();
            starts.push_back(recording_position());
        }
        double* po = rec.cell(*pa[1] + *pa[2]);
        VEXAPI_Att(pa[1], pa[2], po);
        if (print_mark) VEXAPI_MarkAsPrint(po, "out");
        VEXAPI_MarkAsOutput(po);
        out = rec.code(po);
        rec.stop();
    }
    void lists(HandLists& l) const {
        l.deps[1] = {0};
        l.deps[3] = {1, 2};
        l.output_segment = {3};
    }
    template <class K>
    void set_inputs(Workspace<K>& ws, double x2) const {
        for (int l = 0; l < K::W; ++l) {
            ws.set_value(x[0], l, static_cast<typename K::E>(0.5 + 0.125 * l));
            ws.set_value(x[1], l, static_cast<typename K::E>(1.5 - l));
            ws.set_value(x[2], l, static_cast<typename K::E>(x2 + l));
        }
    }
};

template <class K>
void forward_ws(Workspace<K>& ws, Tape* t, ReplayStats* stats = nullptr) {
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, stats);
}

template <class K>
void partial(Workspace<K>& ws, Tape* t, std::vector<u64> changed, ReplayStats* stats) {
    VEXAPI_Ctl_ForwardPartialWS(t, ws.v, ws.d, &ws.flags, K::kind, changed.data(), changed.size(), stats);
}

template <class K>
void expect_same_values(const Workspace<K>& a, const Workspace<K>& b, const char* what) {
    for (int bank = 0; bank < 16; ++bank) EXPECT_EQ(a.value_store[bank], b.value_store[bank]) << what << " " << bank;
}

TEST(ForwardPartial, ChangedInputReplaysItsSegmentsOnly) {
    PartialModel m;
    Tape* t = m.rec.tape;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->checkpoints.size, 3u);
    ASSERT_EQ(slot_birth_position(t, m.x[2]), m.starts[2]);  // born exactly at the segment start
    HandLists lists(m.starts);
    m.lists(lists);
    EXPECT_TRUE(lists.attach(t));
    for (int kind : {VEXAPI_WS_ScalarF64, VEXAPI_WS_Avx2F64, VEXAPI_WS_Arm64F64}) {
        with_workspace_kind(kind, [&](auto k) {
            using K = decltype(k);
            Workspace<K> ws(t), whole(t);
            m.set_inputs(ws, 2.5);
            forward_ws(ws, t);
            m.set_inputs(ws, -0.75);  // only x2 changes
            m.set_inputs(whole, -0.75);
            forward_ws(whole, t);
            ws.begin_seeds();
            ReplayStats stats{};
            stats.forward_used_compiled = 1;
            partial(ws, t, {m.x[2]}, &stats);
            EXPECT_EQ(stats.forward_segs_run, 2u) << kind;  // segments 2 and 3
            EXPECT_EQ(stats.forward_segs_skipped, 2u);
            EXPECT_EQ(stats.forward_used_compiled, 0);
            EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);
            expect_same_values(ws, whole, "x2 changed");
            for (int l = 0; l < K::W; ++l) {
                const double x2 = -0.75 + l;
                EXPECT_EQ(ws.value(m.a[2], l), std::sin(x2) + x2 * x2) << kind;
            }

            // A slot beyond its bank counts as born in segment 0: everything but segment 2 reruns.
            // Constants and 0 dirty nothing.
            m.set_inputs(ws, -0.75);
            ws.set_value(m.x[0], 0, 0.25);
            m.set_inputs(whole, -0.75);
            whole.set_value(m.x[0], 0, 0.25);
            forward_ws(whole, t);
            partial(ws, t, {0, make_code(1, 0), make_code(u64{1} << 30, 7)}, &stats);
            EXPECT_EQ(stats.forward_segs_run, 3u);
            EXPECT_EQ(stats.forward_segs_skipped, 1u);
            expect_same_values(ws, whole, "slot out of range");
            partial(ws, t, {0, make_code(1, 0)}, &stats);
            EXPECT_EQ(stats.forward_segs_run, 0u);
            EXPECT_EQ(stats.forward_segs_skipped, 4u);
        });
    }
}

// Without attached lists the partial path builds the segment analyses' lists itself, and they
// make the same segments dirty as the hand-written ones.
TEST(ForwardPartial, BuiltListsDirtyTheSameSegments) {
    PartialModel m;
    Tape* t = m.rec.tape;
    ASSERT_NE(t, nullptr);
    using K = KindScalarF64;
    struct Case {
        int input;
        u64 run;
    };
    for (const Case c : {Case{2, 2}, Case{1, 2}, Case{0, 3}}) {
        Workspace<K> ws(t), whole(t);
        m.set_inputs(ws, 2.5);
        forward_ws(ws, t);
        m.set_inputs(whole, 2.5);
        whole.set_value(m.x[c.input], 0, -3.25);
        forward_ws(whole, t);
        ws.set_value(m.x[c.input], 0, -3.25);
        ReplayStats stats{};
        partial(ws, t, {m.x[c.input]}, &stats);
        EXPECT_EQ(stats.forward_segs_run, c.run) << c.input;
        EXPECT_EQ(stats.forward_segs_skipped, 4 - c.run) << c.input;
        expect_same_values(ws, whole, "built lists");
    }
}

// A null list is an empty one: nothing dirty, yet the recorded output values are written and
// the planes marked stale.
TEST(ForwardPartial, NullChangedListWritesOutputsOnly) {
    PartialModel m;
    Tape* t = m.rec.tape;
    HandLists lists(m.starts);
    m.lists(lists);
    EXPECT_TRUE(lists.attach(t));
    using K = KindAvx2F64;
    Workspace<K> ws(t);
    m.set_inputs(ws, 1.0);
    forward_ws(ws, t);
    const auto before = ws.value_store;
    // A recorded output value in a random plane (a hand-made entry: recorded tapes keep such
    // values for non-random outputs only).
    vec_push(t->output_values, OutputValue{m.x[1], 42.0});
    ws.begin_seeds();
    ReplayStats stats{};
    VEXAPI_Ctl_ForwardPartialWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr, 5, &stats);
    t->output_values.size -= 1;
    EXPECT_EQ(stats.forward_segs_run, 0u);
    EXPECT_EQ(stats.forward_segs_skipped, 4u);
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);
    for (int l = 0; l < K::W; ++l) EXPECT_EQ(ws.value(m.x[1], l), 42.0);
    for (int l = 0; l < K::W; ++l) ws.set_value(m.x[1], l, 1.5 - l);
    EXPECT_EQ(ws.value_store, before);  // nothing else was touched
}

// Every case the partial path cannot serve is a whole forward with the counts C + 1 and 0.
TEST(ForwardPartial, FallbacksRunAWholeForward) {
    PartialModel plain, traced(true);
    ASSERT_NE(traced.rec.tape, nullptr);
    ASSERT_EQ(traced.rec.tape->print_marks.size, 1u);
    VEXAPI_Ctl_SetPrintEnabled(0);
    struct Case {
        PartialModel* m;
        int kind;
        bool lists;
        u64 fail_allocation;
    };
    const Case cases[] = {
        {&plain, VEXAPI_WS_ScalarF32, true, 0}, {&plain, VEXAPI_WS_Avx2F32, true, 0},
        {&plain, VEXAPI_WS_Avx512F64, true, 0}, {&plain, VEXAPI_WS_Avx512F32, true, 0},
        {&plain, VEXAPI_WS_Arm64F32, true, 0},  {&traced, VEXAPI_WS_ScalarF64, true, 0},
        {&plain, VEXAPI_WS_Avx2F64, false, 1},  {&plain, VEXAPI_WS_Arm64F64, true, 1},
    };
    for (const Case& c : cases) {
        Tape* t = c.m->rec.tape;
        HandLists lists(c.m->starts);
        c.m->lists(lists);
        if (c.lists) {
            EXPECT_TRUE(lists.attach(t));
        }
        with_workspace_kind(c.kind, [&](auto k) {
            using K = decltype(k);
            Workspace<K> ws(t), whole(t);
            c.m->set_inputs(ws, 2.0);
            forward_ws(ws, t);
            for (int l = 0; l < K::W; ++l) ws.set_value(c.m->a[1], l, 1e9f);  // a stale value the whole forward repairs
            c.m->set_inputs(ws, 3.0);
            c.m->set_inputs(whole, 3.0);
            forward_ws(whole, t);
            ReplayStats stats{};
            stats.forward_segs_skipped = 7;
            VEXAPI_Ctl_ClearError();
            test_fail_nth_allocation(c.fail_allocation);
            partial(ws, t, {c.m->x[2]}, &stats);
            test_fail_nth_allocation(0);
            EXPECT_EQ(VEXAPI_Ctl_GetLastError(), c.fail_allocation ? 1 : 0) << c.kind;
            VEXAPI_Ctl_ClearError();
            EXPECT_EQ(stats.forward_segs_run, 4u) << c.kind << " lists " << c.lists;
            EXPECT_EQ(stats.forward_segs_skipped, 0u);
            EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);
            expect_same_values(ws, whole, "fallback");
        });
    }
    VEXAPI_Ctl_SetPrintEnabled(1);

    // A kind outside 0-7 writes the two counts and nothing else.
    Workspace<KindScalarF64> ws(plain.rec.tape);
    ReplayStats stats{};
    VEXAPI_Ctl_ForwardPartialWS(plain.rec.tape, ws.v, ws.d, &ws.flags, 9, nullptr, 0, &stats);
    EXPECT_EQ(stats.forward_segs_run, 4u);
    EXPECT_EQ(ws.flag_state(), 0);
    VEXAPI_Ctl_ForwardPartialWS(nullptr, ws.v, ws.d, &ws.flags, 0, nullptr, 0, &stats);
    VEXAPI_Ctl_ForwardPartialWS(plain.rec.tape, nullptr, ws.d, &ws.flags, 0, nullptr, 0, &stats);
}

// ---- the per-segment rule with fake kernels ---------------------------------------------------------

struct FakePartialKernels : TapePartialKernels {
    static inline std::vector<KernelDispatch> segments;
    static inline bool complete_table = true;
    static inline int notes = 0;
    static inline std::vector<std::pair<u8, u8>> mismatches;
    static bool complete(const Tape*) { return complete_table; }
    static KernelDispatch* kernel(KernelDispatch* out, const Tape*, u64 s) {
        *out = s < segments.size() ? segments[s] : KernelDispatch{};
        return out;
    }
    static void note_dispatched(Tape*) { ++notes; }
    static void mismatch(Tape*, u8 k, u8 w) { mismatches.push_back({k, w}); }
};

std::vector<int> g_kernel_calls;
void kernel_seg2(void* const*, void* const*) { g_kernel_calls.push_back(2); }
void kernel_seg3(void* const*, void* const*) { g_kernel_calls.push_back(3); }
void kernel_other(void* const*, void* const*) { g_kernel_calls.push_back(-1); }

TEST(ForwardPartial, KernelsOfDirtySegments) {
    PartialModel m;
    Tape* t = m.rec.tape;
    HandLists lists(m.starts);
    m.lists(lists);
    EXPECT_TRUE(lists.attach(t));
    using K = KindScalarF64;
    Workspace<K> ws(t);
    m.set_inputs(ws, 1.0);
    forward_ws(ws, t);
    auto run = [&](ReplayStats* stats) {
        g_kernel_calls.clear();
        FakePartialKernels::notes = 0;
        FakePartialKernels::mismatches.clear();
        ASSERT_TRUE((forward_partial_drive<K, FakePartialKernels>(t, ws.v, ws.d, &m.x[2], 1, K::tag, stats)));
    };
    ReplayStats stats{};

    // Matching kernels run for the dirty segments only; clean ones are not even looked at.
    FakePartialKernels::segments = {KernelDispatch{kernel_other, K::tag, 0, nullptr, 1, 0, 0},
                                    KernelDispatch{kernel_other, K::tag, 0, nullptr, 1, 0, 0},
                                    KernelDispatch{kernel_seg2, K::tag, 0, nullptr, 1, 0, 0},
                                    KernelDispatch{kernel_seg3, K::tag, 0, nullptr, 1, 0, 0}};
    FakePartialKernels::complete_table = true;
    run(&stats);
    EXPECT_EQ(g_kernel_calls, (std::vector<int>{2, 3}));
    EXPECT_EQ(stats.forward_used_compiled, 1);
    EXPECT_EQ(FakePartialKernels::notes, 1);
    EXPECT_EQ(stats.forward_segs_run, 2u);

    // A foreign tag on segment 2 and a kernel needing the math tables, which the workspace lacks,
    // on segment 3: both interpreted; the first foreign tag goes to the notice gate.
    ws.v[VEXAPI_VT_MathScratch] = nullptr;
    FakePartialKernels::segments[2].tag = 19;
    FakePartialKernels::segments[3].needs_tables = 1;
    ::testing::internal::CaptureStderr();
    run(&stats);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g_kernel_calls.empty());
    EXPECT_EQ(stats.forward_used_compiled, 0);
    EXPECT_EQ(FakePartialKernels::mismatches, (std::vector<std::pair<u8, u8>>{{19, K::tag}}));

    // An incomplete table: the dirty segments are interpreted one by one, with the values of a
    // whole forward.
    FakePartialKernels::segments[2].tag = K::tag;
    FakePartialKernels::segments[3].needs_tables = 0;
    FakePartialKernels::complete_table = false;
    m.set_inputs(ws, 4.0);
    run(&stats);
    EXPECT_TRUE(g_kernel_calls.empty());
    EXPECT_TRUE(FakePartialKernels::mismatches.empty());
    EXPECT_EQ(stats.forward_segs_run, 2u);
    Workspace<K> whole(t);
    m.set_inputs(whole, 4.0);
    forward_ws(whole, t);
    expect_same_values(ws, whole, "incomplete table");
}

}  // namespace
