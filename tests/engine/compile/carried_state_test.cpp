// Carried state on small recorded tapes: carried-out runs and flags, birth segments, forward
// reads and state-accessed kinds, dead carried-out writes and escaping variables, with and
// without a usable liveness analysis.
#include "compile/analyses_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

Rec mul(AnalysisRecorder& r, Rec a, Rec b) { return r.op(MulTT, a, b, a.value * b.value); }
Rec add(AnalysisRecorder& r, Rec a, Rec b) { return r.op(AddTT, a, b, a.value + b.value); }
Rec c(double v) { return ModelRecorder::passive(v); }

using Flags = std::vector<u8>;

Codes carried_of(const CarriedStateAnalysis* a, u64 s) {
    return run(a->carried_out, a->carried_out_begin, a->carried_out_end, s);
}
Flags flags_of(const CarriedStateAnalysis* a, u64 s) {
    return run(a->carried_out_flags, a->carried_out_begin, a->carried_out_end, s);
}
Codes fwd_reads_of(const CarriedStateAnalysis* a, u64 s) {
    return run(a->fwd_reads, a->fwd_reads_begin, a->fwd_reads_end, s);
}
Codes accessed_of(const CarriedStateAnalysis* a, u64 s) {
    return run(a->state_accessed, a->state_accessed_begin, a->state_accessed_end, s);
}
Flags access_kinds_of(const CarriedStateAnalysis* a, u64 s) {
    return run(a->state_accessed_kind, a->state_accessed_begin, a->state_accessed_end, s);
}
Codes dead_carried_of(const CarriedStateAnalysis* a, u64 s) {
    return run(a->dead_carried_out, a->dead_carried_out_begin, a->dead_carried_out_end, s);
}
Codes escaping_of(const CarriedStateAnalysis* a) { return Codes(a->escaping.data, a->escaping.data + a->escaping.size); }

// Two segments. Segment 0 creates variables of banks 1, 3 and 7; segment 1 reads some of them.
struct FlagsTape {
    Rec x1, n1, x3, u, x7, t, o, y;
    TapePtr tape;
    FlagsTape() {
        AnalysisRecorder r;
        x7 = r.in(1.0, 7);
        x3 = r.in(2.0, 3);
        x1 = r.in(3.0, 1);
        t = mul(r, x7, x3);                        // read live later, never released: escapes
        o = add(r, x7, c(1.0));                    // differentiable output
        n1 = r.op(NegT, x1, -3.0);                 // random non-differentiable output
        u = mul(r, x3, c(2.0));                    // read live later, released in segment 1
        Rec q = mul(r, x3, c(3.0));                // released in segment 0: not carried
        r.release(q);
        r.out(o);
        r.out(n1);
        r.checkpoint();
        Rec m = add(r, t, u);  // a sum needs no operand value, so u's slot can be released
        r.release(u);
        y = add(r, m, x7);                         // x7 is a marked input: never escapes
        r.release(m);
        r.out(y);
        tape = r.seal();
    }
};

TEST(CarriedState, RunsByBankThenSlotWithTheirFlags) {
    FlagsTape f;
    LivenessPtr l(build_segment_liveness(f.tape.get()));
    ASSERT_TRUE(l);
    ASSERT_EQ(l->failed, 0);
    CarriedPtr a(build_carried_state(f.tape.get(), l.get()));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->carried_out_begin.size, 2u);
    EXPECT_EQ(carried_of(a.get(), 0), (Codes{f.x1.code, f.n1.code, f.x3.code, f.u.code, f.x7.code, f.t.code, f.o.code}));
    EXPECT_EQ(flags_of(a.get(), 0), (Flags{4, 2 | 4, 4, 1, 1 | 4, 1 | 4, 1 | 2 | 4}));
    EXPECT_EQ(carried_of(a.get(), 1), (Codes{f.y.code}));
    EXPECT_EQ(flags_of(a.get(), 1), (Flags{1 | 2 | 4}));
    EXPECT_EQ(a->uses_liveness, 1);
    EXPECT_EQ(escaping_of(a.get()), (Codes{f.t.code}));
    EXPECT_EQ(a->escape_notice_pending, 1);
    // Outputs in marking order: o, n1 born in segment 0, y in segment 1.
    ASSERT_EQ(a->output_birth_seg.size, 3u);
    EXPECT_EQ(a->output_birth_seg.data[0], 0u);
    EXPECT_EQ(a->output_birth_seg.data[1], 0u);
    EXPECT_EQ(a->output_birth_seg.data[2], 1u);
    // Segment 1 reads t, u and x7 both as random operands and as live-in variables.
    EXPECT_EQ(fwd_reads_of(a.get(), 1), (Codes{f.t.code, f.u.code, f.x7.code}));
    EXPECT_EQ(accessed_of(a.get(), 1), (Codes{f.t.code, f.u.code, f.x7.code}));
    EXPECT_EQ(access_kinds_of(a.get(), 1), (Flags{3, 3, 3}));
    EXPECT_TRUE(fwd_reads_of(a.get(), 0).empty());
    EXPECT_EQ(a->live_in_birth_seg.size, l->live_in.size);
    for (u64 i = 0; i < a->live_in_birth_seg.size; ++i) EXPECT_EQ(a->live_in_birth_seg.data[i], 0u);
    // The build consumed the liveness analysis's dead writes.
    EXPECT_EQ(l->dead_writes.size, 0u);
    EXPECT_EQ(l->dead_writes.data, nullptr);
    EXPECT_EQ(l->dead_writes_begin.size, 0u);
    EXPECT_EQ(l->dead_writes_end.size, 0u);
}

// Five segments: a, b, c born in segment 1; b released in 1, a released in 3, c never.
TEST(CarriedState, ReleaseInALaterSegmentCarriesWithoutAliveAtStop) {
    AnalysisRecorder r;
    Rec x = r.in(2.0);
    Rec w = mul(r, x, c(1.0));
    r.checkpoint();
    Rec a = mul(r, x, c(2.0));
    Rec b = mul(r, x, c(3.0));
    Rec cc = mul(r, x, c(4.0));
    r.release(b);
    r.checkpoint();
    Rec d = add(r, a, c(1.0));
    r.checkpoint();
    r.release(a);
    Rec e = add(r, x, c(5.0));
    r.out(e);
    r.checkpoint();
    TapePtr t = r.seal();
    LivenessPtr l(build_segment_liveness(t.get()));
    ASSERT_TRUE(l);
    CarriedPtr ca(build_carried_state(t.get(), l.get()));
    ASSERT_TRUE(ca);
    ASSERT_EQ(ca->seg_start.size, 5u);
    EXPECT_EQ(ca->seg_start.data[0], 0u);
    EXPECT_EQ(carried_of(ca.get(), 0), (Codes{x.code, w.code}));
    EXPECT_EQ(flags_of(ca.get(), 0), (Flags{1 | 4, 4}));  // x is read live in segment 3
    EXPECT_EQ(carried_of(ca.get(), 1), (Codes{a.code, cc.code}));
    EXPECT_EQ(flags_of(ca.get(), 1), (Flags{0, 4}));
    EXPECT_EQ(carried_of(ca.get(), 2), (Codes{d.code}));
    EXPECT_EQ(carried_of(ca.get(), 3), (Codes{e.code}));
    EXPECT_TRUE(carried_of(ca.get(), 4).empty());
    // Dead writes that are carried out of their own segment (backward order of the walk).
    EXPECT_EQ(dead_carried_of(ca.get(), 0), (Codes{w.code}));
    EXPECT_EQ(dead_carried_of(ca.get(), 1), (Codes{cc.code, a.code}));
    EXPECT_EQ(dead_carried_of(ca.get(), 2), (Codes{d.code}));
    EXPECT_TRUE(dead_carried_of(ca.get(), 3).empty());
    EXPECT_TRUE(escaping_of(ca.get()).empty());
    EXPECT_EQ(ca->escape_notice_pending, 0);
    // Forward reads name the birth segment; x is read in segments 1, 3, a in 2.
    EXPECT_EQ(fwd_reads_of(ca.get(), 1), (Codes{x.code}));
    EXPECT_EQ(fwd_reads_of(ca.get(), 2), (Codes{a.code}));
    ASSERT_EQ(ca->fwd_reads_birth_seg.size, 3u);
    EXPECT_EQ(ca->fwd_reads_birth_seg.data[1], 1u);
}

TEST(CarriedState, NoCheckpointCarriesEveryUnreleasedSlotOutOfSegmentZero) {
    AnalysisRecorder r;
    Rec x = r.in(2.0);
    Rec y = mul(r, x, x);
    Rec z = add(r, y, c(1.0));
    r.release(y);
    r.out(z);
    TapePtr t = r.seal();
    LivenessPtr l(build_segment_liveness(t.get()));
    CarriedPtr a(build_carried_state(t.get(), l.get()));
    ASSERT_TRUE(a);
    EXPECT_EQ(carried_of(a.get(), 0), (Codes{x.code, z.code}));
    EXPECT_EQ(flags_of(a.get(), 0), (Flags{4, 7}));
    EXPECT_TRUE(fwd_reads_of(a.get(), 0).empty());
    EXPECT_TRUE(accessed_of(a.get(), 0).empty());
}

TEST(CarriedState, PassiveAndConstantOutputsHaveNoBirthSegment) {
    AnalysisRecorder r;
    Rec x = r.in(2.0);
    mul(r, x, c(1.0));
    r.checkpoint();
    double passive = 4.0;
    VEXAPI_MarkAsOutput(&passive);  // a passive address: a constant output
    r.out(Rec{0, 3.0});             // a passive handle
    Rec y = mul(r, x, c(2.0));
    r.out(y);
    TapePtr t = r.seal();
    ASSERT_EQ(t->outputs.size, 3u);
    CarriedPtr a(build_carried_state(t.get(), nullptr));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->output_birth_seg.data[0], kNoBirthSegment);
    EXPECT_EQ(a->output_birth_seg.data[1], kNoBirthSegment);
    EXPECT_EQ(a->output_birth_seg.data[2], 1u);
}

// Segment 1 reads a random bool, a random integer, a random non-differentiable double, a random
// differentiable double and a non-random differentiable double born in segment 0.
struct KindsTape {
    Rec x, s, cond, k;
    u64 d;
    TapePtr tape;
    explicit KindsTape(bool unmodelled_tail = false) {
        AnalysisRecorder r;
        x = r.in(1.0, 7);
        s = r.in(2.0, 1);
        cond = r.op(CmpLT, x, c(0.0), 0.0);
        k = r.op(iIntRound, x, 1.0);
        d = r.raw_new(CopyT, 2, r.constant(5.0));
        frozen_store(r.tape(), d, 5.0);  // a frozen leaf keeps its value, as recordings keep it
        r.checkpoint();
        r.out(r.select(cond, x, Rec{d, 5.0}));
        r.out(r.op(iIntAdd, k, k, 2.0));
        r.out(add(r, s, c(1.0)));
        if (unmodelled_tail) r.out(r.raw_new(FloorT, 7, x.code));
        tape = r.seal();
    }
};

TEST(CarriedState, BoolAndIntegerReadsAreForwardReadsAndLiveInMergesByKind) {
    KindsTape k;
    LivenessPtr l(build_segment_liveness(k.tape.get()));
    ASSERT_TRUE(l);
    ASSERT_EQ(l->failed, 0);
    EXPECT_EQ(live_in_of(l.get(), 1), (Codes{k.d, k.x.code}));
    CarriedPtr a(build_carried_state(k.tape.get(), l.get()));
    ASSERT_TRUE(a);
    EXPECT_EQ(fwd_reads_of(a.get(), 1), (Codes{k.cond.code, k.x.code, k.k.code, k.s.code}));
    EXPECT_EQ(accessed_of(a.get(), 1), (Codes{k.cond.code, k.x.code, k.k.code, k.s.code, k.d}));
    EXPECT_EQ(access_kinds_of(a.get(), 1), (Flags{1, 3, 1, 1, 2}));
    auto births = run(a->state_accessed_birth_seg, a->state_accessed_begin, a->state_accessed_end, 1);
    EXPECT_EQ(births, (std::vector<u32>(5, 0)));
    // d is reverse-live and alive at stop, and nothing marks it: it escapes.
    EXPECT_EQ(escaping_of(a.get()), (Codes{k.d}));
}

// Without a usable liveness analysis only what the tape itself says is kept.
TEST(CarriedState, FailedOrAbsentLivenessGivesForwardReadsOnly) {
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "failed liveness" : "no liveness");
        KindsTape k(failed);
        LivenessPtr l(failed ? build_segment_liveness(k.tape.get()) : nullptr);
        if (failed) {
            ASSERT_TRUE(l);
            ASSERT_EQ(l->failed, 1);
        }
        CarriedPtr a(build_carried_state(k.tape.get(), l.get()));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->uses_liveness, 0);
        EXPECT_EQ(a->live_in_birth_seg.size, 0u);
        EXPECT_EQ(a->dead_carried_out.size, 0u);
        EXPECT_EQ(a->dead_carried_out_begin.size, 0u);
        EXPECT_EQ(accessed_of(a.get(), 1), fwd_reads_of(a.get(), 1));
        EXPECT_EQ(access_kinds_of(a.get(), 1), (Flags{1, 1, 1, 1}));
        EXPECT_TRUE(escaping_of(a.get()).empty());
        EXPECT_EQ(a->escape_notice_pending, 0);
        // Reverse-live only through differentiable outputs.
        for (u64 i = 0; i < a->carried_out.size; ++i) {
            bool diff_output = (a->carried_out_flags.data[i] & 2) && kind_differentiable(code_bank(a->carried_out.data[i]));
            EXPECT_EQ((a->carried_out_flags.data[i] & 1) != 0, diff_output) << std::hex << a->carried_out.data[i];
        }
        if (failed) {
            EXPECT_EQ(l->dead_writes.size, 0u);
        }
    }
}

TEST(CarriedState, SegmentOfPosition) {
    GrowArray<u64> starts{};
    EXPECT_EQ(segment_of_position(starts, 100), 0u);
    for (u64 v : {0, 32, 32, 64}) vec_push(starts, v);
    const std::pair<u64, u64> cases[] = {{0, 0}, {31, 0}, {32, 2}, {63, 2}, {64, 3}, {1000, 3}};
    for (auto [pos, seg] : cases) EXPECT_EQ(segment_of_position(starts, pos), seg) << pos;
    vec_free(starts);
}

}  // namespace
