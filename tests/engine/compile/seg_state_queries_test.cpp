// The segment lists view and the exported segment-state queries on recorded tapes: the answers
// of the queries, the view with and without a usable liveness analysis, the lock-free form, and
// the once-per-tape escaping carried-state warning.
#include <future>
#include <string>
#include <thread>

#include "compile/analyses_fixture.h"
#include "compile/reverse_kernel_tables.h"
#include "compile/seg_lists_view.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

Rec mul(AnalysisRecorder& r, Rec a, Rec b) { return r.op(MulTT, a, b, a.value * b.value); }
Rec add(AnalysisRecorder& r, Rec a, Rec b) { return r.op(AddTT, a, b, a.value + b.value); }
Rec c(double v) { return ModelRecorder::passive(v); }

// The index of a code among the recording core's created variables of a segment, or ~0.
u64 created_index(const Tape* t, u64 s, u64 code) {
    for (u64 i = 0, n = VEXAPI_Ctl_TapeSegStateCreatedCount(t, s); i < n; ++i)
        if (VEXAPI_Ctl_TapeSegStateCreatedAt(t, s, i) == code) return i;
    return ~u64{0};
}

struct Accessed {
    u64 code;
    u32 birth;
    u8 kind;
    bool operator==(const Accessed&) const = default;
};
std::vector<Accessed> accessed(const Tape* t, u64 s) {
    std::vector<Accessed> v;
    for (u64 i = 0, n = VEXAPI_Ctl_TapeSegStateAccessedCount(t, s); i < n; ++i)
        v.push_back({VEXAPI_Ctl_TapeSegStateAccessedAt(t, s, i), VEXAPI_Ctl_TapeSegStateAccessedBirthAt(t, s, i),
                     VEXAPI_Ctl_TapeSegStateAccessedKindAt(t, s, i)});
    return v;
}

// Three segments. Segment 0: the random input x, q made and released there, w carried into
// segment 1 where only a dead op reads it before its release; segment 1: that dead op; segment 2:
// the output y = 5x. With unmodelled, segment 2 ends in an op the liveness analysis cannot model.
struct ThreeSegments {
    Rec x, q, w, dead, y;
    TapePtr tape;
    explicit ThreeSegments(bool unmodelled = false) {
        AnalysisRecorder r;
        x = r.in(2.0);
        q = mul(r, x, c(3.0));
        w = add(r, x, c(1.0));
        r.release(q);
        r.checkpoint();
        dead = mul(r, w, c(2.0));
        r.release(w);
        r.checkpoint();
        y = mul(r, x, c(5.0));
        r.out(y);
        if (unmodelled) r.out(r.raw_new(FloorT, 7, x.code));
        tape = r.seal();
    }
};

TEST(SegStateQueries, AnswersOnARecordedTape) {
    ThreeSegments m;
    const Tape* t = m.tape.get();
    EXPECT_EQ(t->reverse_kernels, nullptr);

    // x, born in segment 0, is read by a live op of segment 2: a forward read and live-in.
    EXPECT_EQ(accessed(t, 2), (std::vector<Accessed>{{m.x.code, 0, 3}}));
    EXPECT_NE(t->reverse_kernels, nullptr);  // the first query built the analyses
    // w is read in segment 1 by an op nothing depends on: a forward read only.
    EXPECT_EQ(accessed(t, 1), (std::vector<Accessed>{{m.w.code, 0, 1}}));
    EXPECT_TRUE(accessed(t, 0).empty());

    // Created flags: q lives inside segment 0, w is carried out with no flag, y is a
    // differentiable output alive at stop (reverse-live, output, alive: 1 + 2 * 7).
    const u64 iq = created_index(t, 0, m.q.code), iw = created_index(t, 0, m.w.code),
              iy = created_index(t, 2, m.y.code);
    ASSERT_NE(iq, ~u64{0});
    ASSERT_NE(iw, ~u64{0});
    ASSERT_NE(iy, ~u64{0});
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedFlagsAt(t, 0, iq), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedFlagsAt(t, 0, iw), 1u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedFlagsAt(t, 2, iy), 15u);
    // x is a marked input alive at stop and read live later: reverse-live and alive (1 + 2 * 5).
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedFlagsAt(t, 0, created_index(t, 0, m.x.code)), 11u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegCarriedStateCount(t), 0u);  // x is marked, y an output

    // Out of range: segment 3, an index past a run, a null tape.
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedCount(t, 3), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedAt(t, 3, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedAt(t, 2, 1), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedBirthAt(t, 2, 1), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedKindAt(t, 2, 1), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedFlagsAt(t, 3, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedFlagsAt(t, 0, 1000), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegCarriedStateAt(t, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedCount(nullptr, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedAt(nullptr, 0, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedBirthAt(nullptr, 0, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedKindAt(nullptr, 0, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedFlagsAt(nullptr, 0, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegCarriedStateCount(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegCarriedStateAt(nullptr, 0), 0u);
    SegListsView view;
    EXPECT_FALSE(seg_state_view(nullptr, 0, &view));
    EXPECT_FALSE(seg_state_view(t, 3, &view));
    EXPECT_TRUE(seg_state_view(t, 2, &view));
}

TEST(SegStateQueries, ViewPointsIntoTheTablesAnalyses) {
    ThreeSegments m;
    const Tape* t = m.tape.get();
    SegListsView v;
    ASSERT_TRUE(seg_lists_view(t, &v));
    const ReverseKernelTable* table = t->reverse_kernels;
    ASSERT_NE(table, nullptr);
    const CarriedStateAnalysis* a = table->carried_state;
    const SegmentLiveness* l = table->liveness;
    ASSERT_TRUE(a && l);
    EXPECT_EQ(v.segment_count, 3u);
    EXPECT_EQ(v.has_liveness, 1);
    EXPECT_EQ(v.carried_out, a->carried_out.data);
    EXPECT_EQ(v.carried_out_flags, a->carried_out_flags.data);
    EXPECT_EQ(v.carried_out_begin, a->carried_out_begin.data);
    EXPECT_EQ(v.carried_out_end, a->carried_out_end.data);
    EXPECT_EQ(v.live_in, l->live_in.data);
    EXPECT_EQ(v.live_in_begin, l->live_in_begin.data);
    EXPECT_EQ(v.live_in_end, l->live_in_end.data);
    EXPECT_EQ(v.live_in_birth_seg, a->live_in_birth_seg.data);
    EXPECT_EQ(v.dead_carried_out, a->dead_carried_out.data);
    EXPECT_EQ(v.dead_carried_out_begin, a->dead_carried_out_begin.data);
    EXPECT_EQ(v.dead_carried_out_end, a->dead_carried_out_end.data);
    EXPECT_EQ(v.fwd_reads, a->fwd_reads.data);
    EXPECT_EQ(v.fwd_reads_birth_seg, a->fwd_reads_birth_seg.data);
    EXPECT_EQ(v.fwd_reads_begin, a->fwd_reads_begin.data);
    EXPECT_EQ(v.fwd_reads_end, a->fwd_reads_end.data);
    EXPECT_EQ(v.output_birth_seg, a->output_birth_seg.data);
    EXPECT_EQ(v.seg_start, a->seg_start.data);
    // What the replay relies on: segment 2 reads x, born in segment 0, live; y's birth is 2.
    ASSERT_EQ(v.live_in_end[2] - v.live_in_begin[2], 1u);
    EXPECT_EQ(v.live_in[v.live_in_begin[2]], m.x.code);
    EXPECT_EQ(v.live_in_birth_seg[v.live_in_begin[2]], 0u);
    EXPECT_EQ(v.output_birth_seg[0], 2u);
    EXPECT_EQ(v.seg_start[0], 0u);
    EXPECT_LT(v.seg_start[1], v.seg_start[2]);
    // A second view is built from the same records.
    SegListsView again;
    ASSERT_TRUE(seg_lists_view(t, &again));
    EXPECT_EQ(again.carried_out, v.carried_out);
    EXPECT_EQ(t->reverse_kernels, table);
}

TEST(SegStateQueries, FailedLivenessLeavesForwardReadsOnly) {
    ThreeSegments m(true);
    const Tape* t = m.tape.get();
    SegListsView v;
    ASSERT_TRUE(seg_lists_view(t, &v));
    ASSERT_NE(t->reverse_kernels->liveness, nullptr);
    EXPECT_EQ(t->reverse_kernels->liveness->failed, 1);
    EXPECT_EQ(v.segment_count, 3u);
    EXPECT_EQ(v.has_liveness, 0);
    for (const void* p : {static_cast<const void*>(v.live_in), static_cast<const void*>(v.live_in_begin),
                          static_cast<const void*>(v.live_in_end), static_cast<const void*>(v.live_in_birth_seg),
                          static_cast<const void*>(v.dead_carried_out),
                          static_cast<const void*>(v.dead_carried_out_begin),
                          static_cast<const void*>(v.dead_carried_out_end)})
        EXPECT_EQ(p, nullptr);
    EXPECT_NE(v.fwd_reads_begin, nullptr);
    EXPECT_NE(v.carried_out_begin, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegCarriedStateCount(t), 0u);
    EXPECT_EQ(accessed(t, 2), (std::vector<Accessed>{{m.x.code, 0, 1}}));
    EXPECT_EQ(accessed(t, 1), (std::vector<Accessed>{{m.w.code, 0, 1}}));
}

TEST(SegStateQueries, OneSegmentTape) {
    AnalysisRecorder r;
    Rec x = r.in(1.0);
    r.out(mul(r, x, x));
    TapePtr tape = r.seal();
    SegListsView v;
    ASSERT_TRUE(seg_lists_view(tape.get(), &v));
    EXPECT_EQ(v.segment_count, 1u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedCount(tape.get(), 0), 0u);
    EXPECT_TRUE(seg_state_view(tape.get(), 0, &v));
    EXPECT_FALSE(seg_state_view(tape.get(), 1, &v));
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedFlagsAt(tape.get(), 1, 0), 0u);
}

TEST(SegStateQueries, UnlockedViewReadsWhatAnEarlierBuildLeft) {
    ThreeSegments m;
    const Tape* t = m.tape.get();
    SegListsView v;
    std::memset(&v, 0xAB, sizeof v);
    EXPECT_FALSE(seg_lists_view_unlocked(t, &v));
    EXPECT_EQ(v.segment_count, 0xABABABABABABABABull);  // untouched
    EXPECT_EQ(t->reverse_kernels, nullptr);                // and nothing built

    ASSERT_TRUE(seg_lists_view(t, &v));
    // With the reverse compile lock held elsewhere the unlocked form still answers at once.
    std::mutex* lock = reverse_compile_lock();
    lock->lock();
    auto unlocked = std::async(std::launch::async, [&] {
        SegListsView u;
        return seg_lists_view_unlocked(t, &u) && u.carried_out == v.carried_out && u.has_liveness == 1;
    });
    const bool ready = unlocked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    lock->unlock();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(unlocked.get());
}

TEST(SegStateQueries, AllocationFailureBuildsNothingAndTheNextQueryRetries) {
    ThreeSegments m;
    Tape* t = m.tape.get();
    VEXAPI_Ctl_ClearError();
    test_fail_nth_allocation(1);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedCount(t, 2), 0u);
    test_fail_nth_allocation(0);
    EXPECT_NE(VEXAPI_Ctl_GetLastError(), 0);
    VEXAPI_Ctl_ClearError();
    EXPECT_EQ(t->reverse_kernels, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedCount(t, 2), 1u);
    // A failure inside the analyses leaves the table without them; they are built later.
    for (u64 k = 2; k < 12; ++k) {
        ThreeSegments fresh;
        test_fail_nth_allocation(k);
        VEXAPI_Ctl_TapeSegStateAccessedCount(fresh.tape.get(), 2);
        test_fail_nth_allocation(0);
        VEXAPI_Ctl_ClearError();
        EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedCount(fresh.tape.get(), 2), 1u) << k;
        EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedKindAt(fresh.tape.get(), 2, 0), 3u) << k;
    }
}

// The escaping warning: t is made in segment 0, read by the live op of segment 1, never released
// and never marked.
struct EscapingTape {
    Rec x, t;
    TapePtr tape;
    EscapingTape() {
        AnalysisRecorder r;
        x = r.in(2.0);
        t = mul(r, x, x);
        r.checkpoint();
        r.out(add(r, t, c(1.0)));
        tape = r.seal();
    }
};

struct Captured {
    std::vector<std::string> texts;
    std::vector<u32> codes;
};
void capture(void* user, uint32_t, uint32_t, uint32_t code, uint64_t, uint32_t, uint64_t, uint64_t, uint64_t,
             const char* text) {
    auto* c = static_cast<Captured*>(user);
    c->texts.push_back(text);
    c->codes.push_back(code);
}

// A recording on this thread holds the diagnostics state; channel 11 on with a capturing sink.
struct DiagThread {
    ModelRecorder rec;
    Captured got;
    explicit DiagThread(bool channel_on) {
        if (channel_on) VEXAPI_Ctl_DiagEnable(11, 0);
        DiagSink sink{capture, &got};
        VEXAPI_Ctl_DiagSetSink(&sink);
    }
    ~DiagThread() { VEXAPI_Ctl_DiagSetSink(nullptr); }
};

std::string expected_text(u64 first, u64 segments) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "[seg-replay] 1 carried-state var(s) (escaping, reverse-live, alive at stop, unmarked \xE2\x80\x94 "
                  "likely wanted markAsOutput); first varIdx=0x%llx, segments=%llu",
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(segments));
    return buf;
}

TEST(SegStateQueries, EscapingWarningOnceOnAThreadWithTheChannel) {
    EscapingTape e, other;
    Tape* t = e.tape.get();
    // A thread without a recording, and one whose recording has the channel off: nothing fires,
    // the warning stays pending.
    std::thread([&] { EXPECT_EQ(VEXAPI_Ctl_TapeSegCarriedStateCount(t), 1u); }).join();
    {
        DiagThread off(false);
        EXPECT_EQ(VEXAPI_Ctl_TapeSegCarriedStateAt(t, 0), e.t.code);
        EXPECT_TRUE(off.got.texts.empty());
    }
    ASSERT_NE(t->reverse_kernels, nullptr);
    EXPECT_EQ(t->reverse_kernels->carried_state->escape_notice_pending, 1);

    DiagThread on(true);
    SegListsView v;
    EXPECT_TRUE(seg_lists_view(t, &v));
    ASSERT_EQ(on.got.texts.size(), 1u);
    EXPECT_EQ(on.got.codes[0], 0x030B0000u);
    EXPECT_EQ(on.got.texts[0], expected_text(e.t.code, 2));
    // Never again for this tape, whichever query asks.
    EXPECT_EQ(VEXAPI_Ctl_TapeSegCarriedStateCount(t), 1u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateAccessedCount(t, 1), 1u);
    VEXAPI_Ctl_TapeCompileReverse(t, 3);
    EXPECT_EQ(on.got.texts.size(), 1u);
    EXPECT_EQ(t->reverse_kernels->carried_state->escape_notice_pending, 0);

    // A reverse compile is a first query too.
    VEXAPI_Ctl_TapeCompileReverse(other.tape.get(), 3);
    ASSERT_EQ(on.got.texts.size(), 2u);
    EXPECT_EQ(on.got.texts[1], expected_text(other.t.code, 2));
}

}  // namespace
