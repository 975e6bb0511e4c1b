// Segment liveness on small recorded tapes, each with its expected live-in and dead-write lists
// per segment written out.
#include <functional>

#include "compile/analyses_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// Checks which codes a segment reads from earlier segments and which of its results go unused, as
// found by build_segment_liveness. A row of kCases records a tape through AnalysisRecorder and
// returns an Expected built from the codes it received on the way; ListsPerSegment then seals the
// tape, runs the analysis and compares the lists segment by segment, order included.
// r.checkpoint() starts a new segment, so a case with k checkpoints must return k + 1 live_in
// entries, even when it expects failure.
struct Expected {
    std::vector<Codes> live_in;      // per segment
    std::vector<Codes> dead_writes;  // per segment
    bool failed = false;
};

// The name becomes part of the GoogleTest name, so it must be unique in kCases and made of
// letters, digits or underscores.
struct LivenessCase {
    const char* name;
    std::function<Expected(AnalysisRecorder&)> record;
};

Rec mul(AnalysisRecorder& r, Rec a, Rec b) { return r.op(MulTT, a, b, a.value * b.value); }
Rec add(AnalysisRecorder& r, Rec a, Rec b) { return r.op(AddTT, a, b, a.value + b.value); }
Rec c(double v) { return ModelRecorder::passive(v); }

// An array read by an active index over `elements` differentiable inputs born in segment 0,
// with a zero entry and a non-differentiable code mixed in.
Expected array_read(AnalysisRecorder& r, int elements, bool random_index) {
    Codes diff;
    Codes values{0};
    values.push_back(r.in(0.5, 1).code);
    for (int i = 0; i < elements; ++i) {
        diff.push_back(r.in(i, 7).code);
        // values gets two entries more than diff, so 128 elements make an array of 130 codes. The
        // accepted limit thus counts differentiable codes, not array entries.
        values.push_back(diff.back());
    }
    Rec dummy = mul(r, Rec{diff[0], 0.0}, c(2.0));  // segment 0 must not be empty
    r.checkpoint();
    u64 index = random_index ? r.in(1.0, 1).code : r.constant(1.0);
    u64 y = r.raw_new(ArrayGetD3, 7, index, r.array(3, values));
    r.out(y);
    return {{{}, diff}, {{dummy.code}, {}}};
}

const LivenessCase kCases[] = {
    {"NoCheckpointHasOneSegmentAndNoLiveIn",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         Rec y = mul(r, x, x);
         Rec z = add(r, x, c(1.0));
         r.out(y);
         return {{{}}, {{z.code}}};
     }},
    {"EmptySegmentsHaveEqualBeginAndEnd",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         Rec a = mul(r, x, c(3.0));
         r.checkpoint();
         r.checkpoint();
         r.out(mul(r, x, c(2.0)));
         // An input counts as live-in too: x comes from segment 0 and is read in segment 2. The
         // empty segment 1 still has its own entries.
         return {{{}, {}, {x.code}}, {{a.code}, {}, {}}};
     }},
    {"ResultWrittenTwiceCountsAtItsLastWrite",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         u64 r1 = r.raw_new(MulTT, 7, x.code, x.code);
         Rec y1 = add(r, Rec{r1, 4.0}, c(1.0));   // reads the first write of r1
         r.raw(AddTT, r1, x.code, x.code);         // last write of r1: dead
         u64 r2 = r.raw_new(MulTT, 7, x.code, x.code);  // overwritten: never listed
         r.raw(AddTT, r2, x.code, x.code);         // last write of r2: live
         Rec y2 = mul(r, Rec{r2, 4.0}, c(2.0));
         r.out(y1);
         r.out(y2);
         // The last write decides: r1 is listed although y1 needed its first value, and r2 is not,
         // although its first value was overwritten unread.
         return {{{}}, {{r1}}};
     }},
    {"VariableReadInSegmentsThreeAndFiveIsListedInEach",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         Rec v = mul(r, x, c(2.0));
         r.checkpoint();
         Rec d1 = add(r, x, c(1.0));
         r.checkpoint();
         Rec d2 = add(r, x, c(2.0));
         r.checkpoint();
         Rec w = mul(r, v, v);  // v read twice, listed once
         r.checkpoint();
         Rec d4 = add(r, x, c(4.0));
         r.checkpoint();
         r.out(add(r, v, w));
         // A list holds what its own segment reads, not what passes through: v and w are alive
         // across segment 4, whose entry is empty. The dead d1, d2 and d4 do not make x live-in.
         return {{{}, {}, {}, {v.code}, {}, {v.code, w.code}}, {{}, {d1.code}, {d2.code}, {}, {d4.code}, {}}};
     }},
    {"DeadOperationListsAndRevivesNothing",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         Rec a = mul(r, x, c(2.0));
         r.checkpoint();
         Rec d = mul(r, a, c(3.0));
         r.out(add(r, x, c(1.0)));
         // d is dead, so its read of a does not count: a is not live-in for segment 1, and its
         // write in segment 0 is dead as well.
         return {{{}, {x.code}}, {{a.code}, {d.code}}};
     }},
    {"SelectPairGathersBothValuesAndNotTheCondition",
     [](AnalysisRecorder& r) -> Expected {
         Rec x1 = r.in(1.0), x2 = r.in(2.0);
         Rec a = mul(r, x1, c(2.0));
         Rec b = mul(r, x2, c(3.0));
         // The select reads cond across the checkpoint, yet cond must show up neither as live-in
         // nor as a dead write.
         Rec cond = r.op(CmpLT, x1, x2, 1.0);
         r.checkpoint();
         Rec s = r.select(cond, a, b);
         r.out(s);
         // Backward: IfFalse gathers b and keeps s live, IfTrue gathers a and ends s.
         return {{{}, {b.code, a.code}}, {{}, {}}};
     }},
    {"SelectFalseAloneKeepsTheEarlierWriteLive",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(1.0);
         Rec cond = r.op(CmpLT, x, c(0.0), 0.0);
         r.checkpoint();
         u64 s = r.raw_new(MulTT, 7, x.code, x.code);
         // IfFalse writes s only when the condition is false, so the multiplication before it may
         // still supply s, and its operand x stays live-in.
         r.raw(IfFalse, s, cond.code, r.constant(5.0));
         r.out(s);
         return {{{}, {x.code}}, {{}, {}}};
     }},
    {"DeallocVarCutsReadsFromEarlierWrites",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         Rec v = mul(r, x, c(2.0));
         r.checkpoint();
         r.dealloc(v.code);
         r.out(add(r, v, c(1.0)));
         // Walking backward, the add makes v live-in for segment 1, then the dealloc ends it
         // before segment 0 is reached. So v is live-in for one segment and a dead write of the
         // other.
         return {{{}, {v.code}}, {{v.code}, {}}};
     }},
    {"WithoutDeallocVarTheEarlierWriteIsLive",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         Rec v = mul(r, x, c(2.0));
         r.checkpoint();
         r.out(add(r, v, c(1.0)));
         return {{{}, {v.code}}, {{}, {}}};
     }},
    {"ArrayOf128DifferentiableCodesIsAccepted", [](AnalysisRecorder& r) { return array_read(r, 128, true); }},
    {"ArrayOf129DifferentiableCodesFails",
     [](AnalysisRecorder& r) {
         // The lists keep their two entries because the segment count is compared even on failure;
         // their contents are not.
         Expected e = array_read(r, 129, true);
         e.failed = true;
         return e;
     }},
    {"ArrayReadByANonRandomIndexFails",
     [](AnalysisRecorder& r) {
         Expected e = array_read(r, 3, false);
         e.failed = true;
         return e;
     }},
    {"ArrayOfPairsGathersTheCodeWords",
     [](AnalysisRecorder& r) -> Expected {
         Rec x1 = r.in(1.0), x2 = r.in(2.0);
         Rec d = mul(r, x1, x2);
         r.checkpoint();
         // Words 0 and 2 are codes, words 1 and 3 the bit patterns of the values 1.0 and 2.0,
         // which must not be gathered.
         u64 arr = r.array(4, {x1.code, 0x3FF0000000000000ull, x2.code, 0x4000000000000000ull});
         r.out(r.raw_new(ArrayGetD4, 7, r.in(0.0, 1).code, arr));
         return {{{}, {x1.code, x2.code}}, {{d.code}, {}}};
     }},
    {"DifferentiableOutputIsNeverADeadWrite",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         Rec y = mul(r, x, c(2.0));
         r.out(y);
         r.checkpoint();
         Rec z = add(r, x, c(1.0));
         return {{{}, {}}, {{}, {z.code}}};
     }},
    {"UnmodelledOperationWithALiveResultFails",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         r.out(r.raw_new(FloorT, 7, x.code));
         return {{{}}, {{}}, true};
     }},
    {"UnknownOpcodeWithALiveResultFails",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         r.out(r.raw_new(100, 7, x.code, x.code));
         return {{{}}, {{}}, true};
     }},
    {"UnmodelledOperationWithADeadResultIsADeadWrite",
     [](AnalysisRecorder& r) -> Expected {
         Rec x = r.in(2.0);
         // No output depends on f, so the analysis lists it without needing a model of FloorT; the
         // same operation fails above because its result is live there.
         u64 f = r.raw_new(FloorT, 7, x.code);
         r.out(mul(r, x, c(2.0)));
         return {{{}}, {{f}}};
     }},
};

class LivenessCases : public ::testing::TestWithParam<LivenessCase> {};

TEST_P(LivenessCases, ListsPerSegment) {
    Expected e;
    TapePtr tape;
    {
        AnalysisRecorder r;
        e = GetParam().record(r);
        tape = r.seal();
    }
    ASSERT_TRUE(tape);
    LivenessPtr l(build_segment_liveness(tape.get()));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->failed, e.failed ? 1 : 0);
    u64 n = analyses::segment_count(tape.get());
    // A mismatch has to stop the test here, since the loop below indexes the expected lists up to
    // n.
    ASSERT_EQ(n, e.live_in.size());
    EXPECT_EQ(l->live_in_begin.size, n);
    EXPECT_EQ(l->dead_writes_end.size, n);
    if (e.failed) return;
    for (u64 s = 0; s < n; ++s) {
        EXPECT_EQ(live_in_of(l.get(), s), e.live_in[s]) << "segment " << s;
        EXPECT_EQ(dead_writes_of(l.get(), s), e.dead_writes[s]) << "segment " << s;
    }
    // Runs lie last segment first.
    for (u64 s = 0; s + 1 < n; ++s) {
        // Segment s begins where segment s + 1 ends. With live-in sizes 0, 0, 0, 1, 0, 2, the two
        // codes of segment 5 come first, segment 4 is an empty run after them, then comes the code
        // of segment 3.
        EXPECT_EQ(l->live_in_begin.data[s], l->live_in_end.data[s + 1]);
        EXPECT_EQ(l->dead_writes_begin.data[s], l->dead_writes_end.data[s + 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Tapes, LivenessCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentLiveness, EmptySegmentLiesBetweenTwoCheckpoints) {
    AnalysisRecorder r;
    Rec x = r.in(2.0);
    mul(r, x, c(3.0));
    r.checkpoint();
    r.checkpoint();
    r.out(mul(r, x, c(2.0)));
    TapePtr t = r.seal();
    ASSERT_EQ(analyses::segment_count(t.get()), 3u);
    EXPECT_EQ(analyses::segment_start(t.get(), 1), analyses::segment_end(t.get(), 1));
    EXPECT_LT(analyses::segment_start(t.get(), 2), analyses::segment_end(t.get(), 2));
}

}  // namespace
