// The forward entry points: argument checks, whole and range replays by segment, the seeding of
// recorded outputs, the flag-plane state, the statistics and their getters, the intermediate
// bump, and the drive's choice between compiled kernels and the interpreter.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "lane_pack/lane_pack.h"
#include "replay/forward_drive.h"
#include "replay/model_recorder.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// Three segments: seg 0 a = x * 2, seg 1 b = a + 1, seg 2 c = b * b, cmp = c < 10.
struct ThreeSegments {
    // Owned by this struct and freed in its destructor, so the struct must not be copied: two
    // copies would free the same tape.
    Tape* tape = nullptr;
    Rec x, a, b, c, cmp;
    // Records with x = 1, which gives a = 2, b = 3, c = 9 and cmp = 1. The two checkpoints are the
    // segment borders, so moving one changes what the range tests below replay.
    ThreeSegments() {
        ModelRecorder m(256);
        x = m.input(1.0);
        a = m.op(MulTT, x, ModelRecorder::passive(2.0), 2.0);
        m.checkpoint();
        b = m.op(AddTT, a, ModelRecorder::passive(1.0), 3.0);
        m.checkpoint();
        c = m.op(MulTT, b, b, 9.0);
        cmp = m.op(CmpLT, c, ModelRecorder::passive(10.0), 1.0);
        tape = m.stop();
    }
    ~ThreeSegments() { VEXAPI_Ctl_FreeTape(tape); }
};

TEST(ForwardDrive, RangesReplayTheirSegmentsOnly) {
    ThreeSegments m;
    ASSERT_NE(m.tape, nullptr);
    // Two checkpoints make three segments, so 0 to 2 are the valid indices and a range includes
    // its last segment.
    ASSERT_EQ(m.tape->checkpoints.size, 2u);
    Workspace<KindAvx2F64> ws(m.tape);
    // Lanes 0 to 3 hold x = 1, 2, 3, 4, so a value from the wrong lane shows up in the results.
    for (int l = 0; l < 4; ++l) ws.set_value(m.x.code, l, 1.0 + l);
    ReplayStats stats{};
    // Neither 7 nor 5 is a value these replays would write, so an untouched field can be told from
    // one that was set.
    stats.forward_used_compiled = 7;
    stats.forward_segs_run = 5;

    // Out-of-range arguments write nothing, not even the statistics.
    VEXAPI_Ctl_ForwardRangeWS(m.tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, 2, 1, &stats);
    // The end of a range is inclusive, so 3 is one past the last segment and the whole call is
    // refused, not cut short.
    VEXAPI_Ctl_ForwardRangeWS(m.tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, 0, 3, &stats);
    VEXAPI_Ctl_ForwardRangeWS(m.tape, ws.v, ws.d, &ws.flags, 8, 0, 2, &stats);
    VEXAPI_Ctl_ForwardRangeWS(nullptr, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, 0, 2, &stats);
    VEXAPI_Ctl_ForwardRangeWS(m.tape, nullptr, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, 0, 2, &stats);
    EXPECT_EQ(stats.forward_used_compiled, 7);
    EXPECT_EQ(ws.value(m.a.code, 3), 0.0);

    // Segment 0 alone, then 1 to 2.
    VEXAPI_Ctl_ForwardRangeWS(m.tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, 0, 0, &stats);
    // No kernels were compiled for this tape, so an accepted replay is interpreted and writes 0
    // over the 7.
    EXPECT_EQ(stats.forward_used_compiled, 0);
    EXPECT_EQ(stats.forward_segs_run, 5u);  // range forwards write only the first field
    // Lane 3 has x = 4, so a = 8; b stays zero because the range ends at the first checkpoint.
    EXPECT_EQ(ws.value(m.a.code, 3), 8.0);
    EXPECT_EQ(ws.value(m.b.code, 3), 0.0);
    // If segment 1 recomputed a, b would be 9. With 0.5 planted, b = 1.5, c = 2.25 and the
    // comparison with 10 is true.
    ws.set_value(m.a.code, 3, 0.5);  // segment 1 reads what is in the plane
    VEXAPI_Ctl_ForwardRangeWS(m.tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, 1, 2, &stats);
    EXPECT_EQ(ws.value(m.b.code, 3), 1.5);
    EXPECT_EQ(ws.value(m.c.code, 3), 2.25);
    EXPECT_EQ(ws.bool_byte(m.cmp.code, 3), 1);
    // Lane 2 was not altered: x = 3 gives a = 6, b = 7 and c = 49, which is not below 10.
    EXPECT_EQ(ws.value(m.c.code, 2), 49.0);
    EXPECT_EQ(ws.bool_byte(m.cmp.code, 2), 0);
    EXPECT_EQ(ws.flags.planes[7][0], VEXAPI_ADJ_CLEAN);  // range forms leave the planes alone

    // The scalar-f64 range form and the whole-tape forms.
    Workspace<KindScalarF64> one(m.tape);
    one.set_value(m.x.code, 0, 3.0);
    VEXAPI_Ctl_ForwardRange(m.tape, one.v, one.d, &one.flags, 0, 1, nullptr);
    EXPECT_EQ(one.value(m.b.code), 7.0);
    EXPECT_EQ(one.value(m.c.code), 0.0);
    // Segment 3 does not exist, so not even the valid segments 1 and 2 are replayed and c keeps
    // its zero.
    VEXAPI_Ctl_ForwardRange(m.tape, one.v, one.d, &one.flags, 1, 3, nullptr);
    EXPECT_EQ(one.value(m.c.code), 0.0);
    // The whole-tape form starts at segment 0 and, unlike the range forms, marks the flag planes
    // stale: x = 3 leads to c = 49.
    VEXAPI_Ctl_Forward(m.tape, one.v, one.d, &one.flags, nullptr);
    EXPECT_EQ(one.value(m.c.code), 49.0);
    EXPECT_EQ(one.flags.planes[7][0], VEXAPI_ADJ_STALE);
}

TEST(ForwardDrive, WholeTapeKindsAndFlagPlanes) {
    ThreeSegments m;
    // Both kinds are rejected, and a rejected kind leaves the statistics, the values and the flag
    // planes as they were.
    for (int32_t kind : {-1, 8}) {
        Workspace<KindAvx2F32> ws(m.tape);
        ws.set_value(m.x.code, 0, 1.0f);
        ReplayStats stats{};
        stats.forward_used_compiled = 9;
        VEXAPI_Ctl_ForwardWS(m.tape, ws.v, ws.d, &ws.flags, kind, &stats);
        EXPECT_EQ(stats.forward_used_compiled, 9);
        EXPECT_EQ(ws.value(m.c.code, 0), 0.0f);
        EXPECT_EQ(ws.flags.planes[7][0], VEXAPI_ADJ_CLEAN);
    }
    Workspace<KindAvx2F32> ws(m.tape);
    for (int l = 0; l < 8; ++l) ws.set_value(m.x.code, l, float(l));
    ws.flags.planes[3] = nullptr;  // a null plane is passed over
    ReplayStats stats{};
    stats.forward_used_compiled = 1;
    VEXAPI_Ctl_ForwardWS(m.tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F32, &stats);
    EXPECT_EQ(stats.forward_used_compiled, 0);
    // Lane l computes (2l + 1) squared, up to 225 in lane 7; these are small integers that float
    // holds exactly, so plain equality is enough.
    for (int l = 0; l < 8; ++l) EXPECT_EQ(ws.value(m.c.code, l), float((2 * l + 1) * (2 * l + 1)));
    // Bank 3 is absent from the list because its plane was set to null above; the banks after it
    // must still be marked.
    for (int b : {1, 2, 5, 6, 7}) EXPECT_EQ(ws.flags.planes[b][0], VEXAPI_ADJ_STALE) << b;
    // Without flag planes the replay still runs.
    VEXAPI_Ctl_ForwardWS(m.tape, ws.v, ws.d, nullptr, VEXAPI_WS_Avx2F32, nullptr);
}

TEST(ForwardDrive, StatisticsGetters) {
    // The initialiser is positional, so reordering the fields of ReplayStats changes what it sets.
    // The counts 2 to 6 all differ, which exposes a getter that reads a neighbouring field.
    ReplayStats s{1, 1, {}, 2, 3, 4, 5, 6};
    EXPECT_TRUE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&s));
    EXPECT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&s));
    EXPECT_EQ(VEXAPI_Ctl_WSLastReversePrecondViolations(&s), 2u);
    EXPECT_EQ(VEXAPI_Ctl_WSLastReverseSegsRun(&s), 3u);
    EXPECT_EQ(VEXAPI_Ctl_WSLastReverseSegsSkipped(&s), 4u);
    EXPECT_EQ(VEXAPI_Ctl_WSLastForwardSegsRun(&s), 5u);
    EXPECT_EQ(VEXAPI_Ctl_WSLastForwardSegsSkipped(&s), 6u);
    // Clears the forward flag alone to show that the getter follows the field; a null pointer then
    // has to read as false or zero in each getter.
    s.forward_used_compiled = 0;
    EXPECT_FALSE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&s));
    EXPECT_FALSE(VEXAPI_Ctl_WSLastForwardUsedCompiled(nullptr));
    EXPECT_FALSE(VEXAPI_Ctl_WSLastReverseUsedCompiled(nullptr));
    EXPECT_EQ(VEXAPI_Ctl_WSLastReversePrecondViolations(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_WSLastReverseSegsRun(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_WSLastReverseSegsSkipped(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_WSLastForwardSegsRun(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_WSLastForwardSegsSkipped(nullptr), 0u);
}

// Recorded output values seed the random planes of every kind before the replay; constants and
// frozen planes are never written.
template <class K>
void check_output_seeding(Tape* t) {
    using E = typename K::E;
    using I = typename K::I;
    Workspace<K> ws(t);
    // Copied before the replay so that the comparison at the end catches a write to any cell of
    // the frozen bank, not just to the row named by the output value.
    std::vector<u8> frozen_before = ws.value_store[2];
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    for (int l = 0; l < K::W; ++l) {
        // The output value is stored as a double, so the single-precision kinds must hold 0.1
        // rounded to float.
        EXPECT_EQ(ws.value(make_code(1, 7), l), static_cast<E>(0.1)) << K::kind;
        // The value recorded for this bool cell is NaN, which counts as true, in every lane.
        EXPECT_EQ(ws.bool_byte(make_code(1, 13), l), 1);
        // Row 1 of the integer plane starts at element W. The value is 2^32 + 1: the 64-bit kinds
        // keep it whole, while the single kinds keep the low 32 bits, which are 1.
        EXPECT_EQ(reinterpret_cast<const I*>(ws.value_store[15].data())[K::W + l],
                  K::single ? I(1) : I(4294967297LL));
    }
    // Banks 3 and 9 are scalar, with one element per row, so they are checked outside the lane
    // loop.
    EXPECT_EQ(ws.value(make_code(1, 3)), static_cast<E>(-2.5));
    // Negative zero is false when it becomes a bool, although its sign bit is set.
    EXPECT_EQ(ws.bool_byte(make_code(1, 9)), 0);
    EXPECT_EQ(ws.value_store[2], frozen_before);
}

// The tape is built by hand and has no ops, so whatever the replay changes in the planes comes
// from the seeding.
TEST(ForwardDrive, OutputValuesSeedTheRandomPlanes) {
    Tape* t = tape_new();
    ASSERT_NE(t, nullptr);
    // Makes slot 1 exist in each bank used here; the workspace takes its plane sizes from the
    // tape.
    for (int b : {2, 3, 7, 9, 13, 15}) t->next_fresh[b] = 2;
    // An output value has only a double field, so an integer travels as its raw bits. Converting
    // it to a double instead would seed a different number.
    u64 big = 4294967297ULL;
    double big_bits;
    std::memcpy(&big_bits, &big, 8);
    std::vector<u64> frozen_plane = {0, std::bit_cast<u64>(8.0)};
    for (u64 w : frozen_plane) ASSERT_TRUE(vec_push(t->frozen_planes[2], w));
    // The last two entries aim 99.0 at a frozen bank and at bank 0, and both must be ignored. The
    // NaN and the negative zero go to bool banks.
    for (OutputValue o : {OutputValue{make_code(1, 7), 0.1}, OutputValue{make_code(1, 3), -2.5},
                          OutputValue{make_code(1, 13), std::nan("")}, OutputValue{make_code(1, 9), -0.0},
                          OutputValue{make_code(1, 15), big_bits}, OutputValue{make_code(1, 2), 99.0},
                          OutputValue{make_code(1, 0), 99.0}})
        ASSERT_TRUE(vec_push(t->output_values, o));
    check_output_seeding<KindScalarF64>(t);
    check_output_seeding<KindScalarF32>(t);
    check_output_seeding<KindAvx512F64>(t);
    check_output_seeding<KindAvx512F32>(t);
    check_output_seeding<KindArm64F32>(t);
    VEXAPI_Ctl_FreeTape(t);
}

TEST(ForwardDrive, IntermediateBump) {
    ModelRecorder m(256);
    Rec x = m.input(1.0);
    Rec a = m.op(MulTT, x, ModelRecorder::passive(2.0), 2.0);
    Rec b = m.op(AddTT, a, ModelRecorder::passive(1.0), 3.0);
    // Recorded as false, since b = 3 is not above 5, so the recorded select yields b. The bump of
    // a below has to flip this condition.
    Rec cond = m.op(CmpGT, b, ModelRecorder::passive(5.0), 0.0);
    Rec sel = m.select(cond, a, b);
    Rec after = m.op(MulTT, sel, ModelRecorder::passive(10.0), 30.0);
    m.checkpoint();
    Rec flag = m.op(CmpLT, x, ModelRecorder::passive(0.0), 0.0);
    Tape* t = m.stop();
    ASSERT_NE(t, nullptr);

    // Both workspaces start from the same input; the plain one is replayed without a bump and
    // serves as the reference for calls that must change nothing.
    Workspace<KindScalarF64> plain(t), ws(t);
    plain.set_value(x.code, 0, 1.0);
    ws.set_value(x.code, 0, 1.0);
    ReplayStats stats{};
    stats.forward_used_compiled = 1;
    stats.forward_segs_skipped = 4;
    VEXAPI_Ctl_Forward(t, plain.v, plain.d, &plain.flags, nullptr);
    VEXAPI_Ctl_ForwardWithIntermediateBump(t, ws.v, ws.d, &ws.flags, 0, 123.0, &stats);
    EXPECT_EQ(ws.value_store, plain.value_store);  // code 0 bumps nothing
    EXPECT_EQ(stats.forward_used_compiled, 0);
    // The preset 4 survives because the bump form, like the range forms, leaves this field alone.
    EXPECT_EQ(stats.forward_segs_skipped, 4u);
    EXPECT_EQ(ws.flags.planes[7][0], VEXAPI_ADJ_STALE);

    // An input is produced by no op: nothing changes.
    VEXAPI_Ctl_ForwardWithIntermediateBump(t, ws.v, ws.d, &ws.flags, x.code, 123.0, nullptr);
    EXPECT_EQ(ws.value_store, plain.value_store);

    // An intermediate: every later value follows it.
    VEXAPI_Ctl_ForwardWithIntermediateBump(t, ws.v, ws.d, &ws.flags, a.code, 10.0, nullptr);
    // With a forced to 10, b = 11 exceeds 5, the select switches from b to a, and ten times 10
    // gives 100.
    EXPECT_EQ(ws.value(a.code), 10.0);
    EXPECT_EQ(ws.value(b.code), 11.0);
    EXPECT_EQ(ws.bool_byte(cond.code), 1);
    EXPECT_EQ(ws.value(sel.code), 10.0);
    EXPECT_EQ(ws.value(after.code), 100.0);

    // Both records of a select are bumped: the result ends as the bump value.
    VEXAPI_Ctl_ForwardWithIntermediateBump(t, ws.v, ws.d, &ws.flags, sel.code, -4.0, nullptr);
    // The earlier bump does not linger: the replay recomputes a = 2 from the input and replaces
    // only the select's result before the last multiplication reads it.
    EXPECT_EQ(ws.value(sel.code), -4.0);
    EXPECT_EQ(ws.value(after.code), -40.0);

    // A bool cell takes the truth of the value, NaN included.
    VEXAPI_Ctl_ForwardWithIntermediateBump(t, ws.v, ws.d, &ws.flags, flag.code, std::nan(""), nullptr);
    // The comparison itself gives 0 here, as x = 1 is not negative, so the 1 can only come from
    // the bump.
    EXPECT_EQ(ws.bool_byte(flag.code), 1);
    VEXAPI_Ctl_ForwardWithIntermediateBump(t, ws.v, ws.d, &ws.flags, flag.code, -0.0, nullptr);
    EXPECT_EQ(ws.bool_byte(flag.code), 0);

    // Null tape or value table: nothing.
    VEXAPI_Ctl_ForwardWithIntermediateBump(nullptr, ws.v, ws.d, &ws.flags, a.code, 1.0, &stats);
    VEXAPI_Ctl_ForwardWithIntermediateBump(t, nullptr, ws.d, &ws.flags, a.code, 1.0, &stats);
    VEXAPI_Ctl_FreeTape(t);
}

// ---- the drive's kernel dispatch, on a kernel table stand-in ---------------------------------

struct FakeKernels {
    // The drive takes this type as a template argument and calls its static functions without an
    // object, so the state is static too and outlives a test. Each scenario therefore begins with
    // reset().
    static inline bool complete_table = true;
    static inline std::vector<KernelDispatch> segments;
    static inline int dispatched_notes = 0;
    static inline std::vector<std::pair<u8, u8>> mismatches;
    static bool complete(const Tape*) { return complete_table; }
    // Segments beyond the end of the list get an empty dispatch, meaning no kernel, so a scenario
    // lists only the leading segments it cares about.
    static KernelDispatch* kernel(KernelDispatch* out, const Tape*, u64 s) {
        *out = s < segments.size() ? segments[s] : KernelDispatch{};
        return out;
    }
    static void note_dispatched(Tape*) { ++dispatched_notes; }
    static void mismatch(Tape*, u8 kernel_tag, u8 workspace_tag) { mismatches.push_back({kernel_tag, workspace_tag}); }
    static void reset() {
        complete_table = true;
        segments.clear();
        dispatched_notes = 0;
        mismatches.clear();
    }
};

// Kernel entries are plain function pointers with no context argument, so they log their calls in
// a global.
std::vector<int> g_kernel_calls;
void kernel_a(void* const* v, void* const*) {
    g_kernel_calls.push_back(1);
    // Row 1 times 4 lanes: the index fits only a four-lane double workspace, so the one-lane test
    // further down uses kernel_b.
    static_cast<double*>(v[7])[1 * 4] = -1.0;  // x's lane 0, to show the kernel ran
}
void kernel_b(void* const*, void* const*) { g_kernel_calls.push_back(2); }

TEST(ForwardDrive, KernelsRunWhereTheirTagMatches) {
    ThreeSegments m;
    using K = KindAvx2F64;
    // Drives all three segments. The log is cleared first, so the calls seen afterwards belong to
    // this drive alone.
    auto run = [&](Workspace<K>& ws, ReplayStats* stats) {
        g_kernel_calls.clear();
        forward_ws_drive<K, FakeKernels>(m.tape, ws.v, ws.d, 0, 2, K::tag, stats);
    };
    // A kernel split into chunks, whose entries must run in list order; kernel_a comes first so
    // that the log reads 1, 2, 2.
    static const KernelEntryFn chunked[] = {kernel_a, kernel_b, kernel_b};
    ReplayStats stats{};

    // Segment 0 on a chunked kernel of the workspace's tag, the others interpreted.
    FakeKernels::reset();
    // The fields used here are the entry, its tag, whether it needs the math tables, the chunk
    // list and the length of that list.
    FakeKernels::segments = {KernelDispatch{kernel_a, K::tag, 0, chunked, 3, 0, 0}};
    {
        Workspace<K> ws(m.tape);
        ws.set_value(m.x.code, 0, 1.0);
        run(ws, &stats);
        EXPECT_EQ(g_kernel_calls, (std::vector<int>{1, 2, 2}));
        EXPECT_EQ(stats.forward_used_compiled, 1);
        EXPECT_EQ(FakeKernels::dispatched_notes, 1);
        EXPECT_EQ(ws.value(m.a.code, 0), 0.0);  // segment 0 was the kernel's
        EXPECT_EQ(ws.value(m.b.code, 0), 1.0);  // segment 1 interpreted from the kernel's planes
        EXPECT_TRUE(FakeKernels::mismatches.empty());
    }

    // A single entry (a list of one entry counts as none); a mismatching kernel elsewhere is not
    // reported when any segment used a kernel.
    FakeKernels::reset();
    FakeKernels::segments = {KernelDispatch{kernel_a, 0, 0, chunked, 1, 0, 0}, KernelDispatch{kernel_b, K::tag, 0, nullptr, 1, 0, 0}};
    {
        Workspace<K> ws(m.tape);
        run(ws, &stats);
        // Segment 0 has a kernel with tag 0, which does not match, so kernel_a is absent from the
        // log and only segment 1 is dispatched.
        EXPECT_EQ(g_kernel_calls, (std::vector<int>{2}));
        EXPECT_EQ(stats.forward_used_compiled, 1);
        EXPECT_TRUE(FakeKernels::mismatches.empty());
    }

    // Only mismatching kernels: everything interpreted, the first differing tag reported.
    FakeKernels::reset();
    FakeKernels::segments = {KernelDispatch{}, KernelDispatch{kernel_a, 19, 0, nullptr, 1, 0, 0},
                             KernelDispatch{kernel_a, 0, 0, nullptr, 1, 0, 0}};
    {
        Workspace<K> ws(m.tape);
        ws.set_value(m.x.code, 0, 1.0);
        run(ws, &stats);
        EXPECT_TRUE(g_kernel_calls.empty());
        EXPECT_EQ(stats.forward_used_compiled, 0);
        // Interpreting all segments from x = 1 gives a = 2, b = 3 and c = 9.
        EXPECT_EQ(ws.value(m.c.code, 0), 9.0);
        // Segment 1 has tag 19 and segment 2 has tag 0; a single report goes out for the drive,
        // carrying the tag met first.
        EXPECT_EQ(FakeKernels::mismatches, (std::vector<std::pair<u8, u8>>{{19, K::tag}}));
        EXPECT_EQ(FakeKernels::dispatched_notes, 0);
    }

    // An incomplete table, or print marks, interpret the whole range without looking at kernels.
    FakeKernels::reset();
    FakeKernels::complete_table = false;
    FakeKernels::segments = {KernelDispatch{kernel_a, K::tag, 0, nullptr, 1, 0, 0}};
    {
        Workspace<K> ws(m.tape);
        run(ws, &stats);
        EXPECT_TRUE(g_kernel_calls.empty());
        EXPECT_TRUE(FakeKernels::mismatches.empty());
        // The table is complete again and its kernel matches, so the print mark alone is what
        // keeps the kernel from running.
        FakeKernels::complete_table = true;
        PrintMark mark{m.c.code, 0, ~u64{0}, "c", 0};
        ASSERT_TRUE(vec_push(m.tape->print_marks, mark));
        // Turning printing off keeps the test quiet and shows that the mere presence of a mark
        // forces the interpreter.
        VEXAPI_Ctl_SetPrintEnabled(0);
        stats.forward_used_compiled = 1;
        run(ws, &stats);
        // The switch takes no tape, so leaving it off would affect later tests. The mark is
        // removed as well, since the tape outlives this block.
        VEXAPI_Ctl_SetPrintEnabled(1);
        m.tape->print_marks.size = 0;
        EXPECT_TRUE(g_kernel_calls.empty());
        EXPECT_EQ(stats.forward_used_compiled, 0);
    }
}

// A kernel that needs the math tables runs only with v[4] and v[12]; without them the segment is
// interpreted and the missing-tables notice is printed once per process.
TEST(ForwardDrive, KernelsNeedingTablesWithoutThem) {
    ThreeSegments m;
    using K = KindScalarF64;
    FakeKernels::reset();
    // The third field is 1, so these kernels need the tables; segment 2 has no kernel and is
    // interpreted in both halves of the test.
    FakeKernels::segments = {KernelDispatch{kernel_b, K::tag, 1, nullptr, 1, 0, 0},
                             KernelDispatch{kernel_b, K::tag, 1, nullptr, 1, 0, 0}};
    Workspace<K> ws(m.tape);
    ws.set_value(m.x.code, 0, 1.0);
    ReplayStats stats{};
    std::vector<double> scratch(16);
    // The first round prints the notice and the second must be silent. An earlier drive in the
    // same process that lacked the tables would use up the one notice and fail round 0.
    for (int round = 0; round < 2; ++round) {
        g_kernel_calls.clear();
        ::testing::internal::CaptureStderr();
        forward_ws_drive<K, FakeKernels>(m.tape, ws.v, ws.d, 0, 2, K::tag, &stats);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(g_kernel_calls.empty());
        EXPECT_EQ(stats.forward_used_compiled, 0);
        EXPECT_EQ(ws.value(m.c.code), 9.0);
        if (round == 0) {
            EXPECT_EQ(err,
                      "[vexa] compiled transcendental kernels were NOT dispatched: the replay value table carries no "
                      "bank-4 constant table / bank-12 scratch plane (v[4]/v[12] null).\n"
                      "[vexa] Those segments replay on the interpreter: identical results, slower. Cause: a "
                      "hand-built bank table, or a client binary built against vexa-ng headers older than 2.10.0. "
                      "Rebuild the client, or set v[4] = VEXAPI_Ctl_TranscConstTable() and allocate "
                      "VEXAPI_Ctl_TapeTranscScratchRows(tape) rows for v[12].\n");
        } else {
            EXPECT_EQ(err, "");
        }
        // The tags do match, so the fallback for missing tables must not be reported as a backend
        // mismatch too.
        EXPECT_TRUE(FakeKernels::mismatches.empty());
    }
    EXPECT_FALSE(transc_tables_present(ws.v, true));
    // A kernel that does not need the tables passes the check even with both pointers null.
    EXPECT_TRUE(transc_tables_present(ws.v, false));
    // The workspace's table holds pointers to non-const data, hence the cast. The scratch vector
    // must stay alive while v[12] points into it.
    ws.v[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    ws.v[12] = scratch.data();
    EXPECT_TRUE(transc_tables_present(ws.v, true));
    g_kernel_calls.clear();
    forward_ws_drive<K, FakeKernels>(m.tape, ws.v, ws.d, 0, 2, K::tag, &stats);
    // The same two kernels as before now run, which pins the earlier fallback on the missing
    // pointers.
    EXPECT_EQ(g_kernel_calls, (std::vector<int>{2, 2}));
    EXPECT_EQ(stats.forward_used_compiled, 1);
}

}  // namespace
