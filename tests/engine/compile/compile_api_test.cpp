// The forward compile exports over the tape's kernel table: which segments are attempted and
// counted, argument checks, the once-only attempt, the needs-tables flag, the notice claims, the
// queries, the drivers plugged in per backend id (a fake driver stands for a generator), and that
// freeing a tape releases every installed library and file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "blocks/cb_node.h"
#include "compile/child_process.h"
#include "compile/compiled_kernel_table.h"
#include "compile/forward_drivers.h"
#include "compile/host_gate.h"
#include "compile/reverse_kernel_tables.h"
#include "host_isa.h"
#include "platform/platform.h"
#include "recording/runtime.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;

// The fake generator files under id 15 (tag 7), whose gate the fixture opens on every host.
constexpr u32 kFakeId = 15;

// Segments of one op each: segment s computes x * (s + 1) (or the op the list names).
struct SegmentedTape {
    PublicRecording rec;
    double* x;
    std::vector<u64> codes;
    u64 cx = 0;
    explicit SegmentedTape(int segments, const std::vector<int>& ops = {}) {
        x = rec.cell(1.5);
        VEXAPI_MarkAsInput(x);
        for (int s = 0; s < segments; ++s) {
            if (s) VEXAPI_CheckPoint();
            const int op = s < static_cast<int>(ops.size()) ? ops[s] : 0;
            double* y = nullptr;
            if (op == 1) VEXAPI_Et(x, y = rec.cell(std::exp(*x)));
            else if (op == 2) VEXAPI_Dtt(x, x, y = rec.cell(1.0));
            else VEXAPI_Mtc(x, s + 1.0, y = rec.cell(*x * (s + 1)));
            VEXAPI_MarkAsOutput(y);
            codes.push_back(rec.code(y));
        }
        cx = rec.code(x);
        rec.stop();
    }
    Tape* tape() { return rec.tape; }
};

// What the fake driver saw and does.
struct FakeLog {
    std::vector<u64> segments;
    std::vector<std::pair<u64, u64>> ranges;
    std::vector<std::string> names;
    std::vector<std::pair<u8, u8>> tags_kinds;
    bool fail = false;
    int chunks = 0;  // extra chunks to hand over
    std::vector<int> calls;
};
FakeLog g_fake;

void fake_kernel_0(void* const*, void* const*) { g_fake.calls.push_back(0); }
void fake_kernel_1(void* const*, void* const*) { g_fake.calls.push_back(1); }
void fake_kernel_2(void* const*, void* const*) { g_fake.calls.push_back(2); }

bool fake_driver(CompiledKernelEntry* e, const Tape*, const char* name, u64 start, u64 end, u8 tag, u64 segment,
                 u8 kind) {
    g_fake.segments.push_back(segment);
    g_fake.ranges.emplace_back(start, end);
    g_fake.names.push_back(name);
    EXPECT_EQ(e->state, 0);
    g_fake.tags_kinds.emplace_back(tag, kind);
    if (g_fake.fail) return false;
    e->artifact.kind = kind;
    copy_entry_name(e->artifact.entry_name, name);
    e->artifact.entry = fake_kernel_0;
    e->tag = tag;
    if (g_fake.chunks) {
        const u64 n = g_fake.chunks;
        e->chunk_artifacts = static_cast<KernelArtifact*>(engine_calloc(n, sizeof(KernelArtifact)));
        e->chunk_entries = static_cast<KernelEntryFn*>(engine_calloc(n + 1, sizeof(KernelEntryFn)));
        e->chunk_count = n;
        const KernelEntryFn fns[] = {fake_kernel_0, fake_kernel_1, fake_kernel_2};
        for (u64 i = 0; i <= n; ++i) e->chunk_entries[i] = fns[i];
        for (u64 i = 0; i < n; ++i) {
            e->chunk_artifacts[i].entry = fns[i + 1];
            chunk_entry_name(e->chunk_artifacts[i].entry_name, name, i + 1);
        }
    }
    return true;
}

class CompileApi : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = FakeLog{};
        previous_ = set_forward_driver(kFakeId, fake_driver);
        gate_was_open_ = test_gate_passes_aarch64(true);
    }
    void TearDown() override {
        set_forward_driver(kFakeId, previous_);
        test_gate_passes_aarch64(gate_was_open_);
    }
    ForwardCompileDriver previous_ = nullptr;
    bool gate_was_open_ = false;
};

u8 state_of(const Tape* t, u64 s) { return compiled_table(t)->entries()[s].state; }

TEST_F(CompileApi, SegmentsAreAttemptedOnceAndCountedWithEarlierOnes) {
    SegmentedTape m(7);
    Tape* t = m.tape();
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 2, 4, kFakeId), 3u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 6, kFakeId), 7u);
    EXPECT_EQ(g_fake.segments, (std::vector<u64>{2, 3, 4, 0, 1, 5, 6}));
    EXPECT_EQ(g_fake.names[0], "vexang_seg_2");
    EXPECT_EQ(g_fake.tags_kinds[0], std::make_pair(u8{7}, u8{ProcJitArm64F64}));
    // Each range is the segment's op records: one record per segment, in order, up to the total.
    for (size_t i = 0; i < g_fake.segments.size(); ++i) {
        const u64 s = g_fake.segments[i];
        EXPECT_EQ(g_fake.ranges[i], std::make_pair(16 * s, 16 * s + 16)) << "segment " << s;
    }
    EXPECT_EQ(g_fake.ranges.back().second, VEXAPI_Ctl_TapeBytes(t));
    for (u64 s = 0; s < 7; ++s) {
        EXPECT_TRUE(VEXAPI_Ctl_TapeSegmentCompiled(t, s));
        EXPECT_EQ(segment_kernel_blob_count(t, s), 1u);
        u8 tag = 0xFF;
        const KernelArtifact* a = segment_artifact(t, s, &tag);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(tag, 7);
        EXPECT_EQ(std::string(a->entry_name), "vexang_seg_" + std::to_string(s));
    }
    EXPECT_FALSE(VEXAPI_Ctl_TapeSegmentCompiled(t, 7));
    EXPECT_FALSE(VEXAPI_Ctl_TapeSegmentCompiled(nullptr, 0));
    // Nothing is attempted again.
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 6, kFakeId), 7u);
    EXPECT_EQ(g_fake.segments.size(), 7u);
}

TEST_F(CompileApi, RangeAndIdChecks) {
    SegmentedTape m(4);
    Tape* t = m.tape();
    const u64 c = 3;
    struct Case {
        u64 first, last;
        u32 id;
    };
    for (const Case& k : {Case{0, c + 1, kFakeId}, Case{2, 1, kFakeId}, Case{0, c, 9}, Case{0, c, 10},
                          Case{0, c, 24}, Case{0, c, ~0u}}) {
        EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, k.first, k.last, k.id), 0u) << k.first << " " << k.last << " " << k.id;
        EXPECT_EQ(compiled_table(t), nullptr);
    }
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileAll(t, 9), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileAll(nullptr, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(nullptr, 0, 0, 0), 0u);
    EXPECT_EQ(compiled_table(t), nullptr);
    // The table cannot be allocated: the thread's failure error, no table, nothing attempted.
    VEXAPI_Ctl_ClearError();
    test_fail_nth_allocation(1);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, c, kFakeId), 0u);
    test_fail_nth_allocation(0);
    EXPECT_NE(VEXAPI_Ctl_GetLastError(), 0);
    VEXAPI_Ctl_ClearError();
    EXPECT_EQ(compiled_table(t), nullptr);
    EXPECT_TRUE(g_fake.segments.empty());
    for (u64 s : {0ull, 3ull, 4ull, 100ull}) EXPECT_TRUE(segment_kernel_absent(t, s));

    // The last segment alone; its range ends at the tape's end.
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, c, c, kFakeId), 1u);
    ASSERT_EQ(g_fake.segments, std::vector<u64>{c});
    EXPECT_EQ(g_fake.ranges[0].second, VEXAPI_Ctl_TapeBytes(t));
    EXPECT_TRUE(segment_kernel_absent(t, 0));
    EXPECT_FALSE(segment_kernel_absent(t, c));
    EXPECT_FALSE(segment_kernel_absent(t, c + 1));
    EXPECT_EQ(segment_kernel_blob_count(t, 0), 0u);
    EXPECT_EQ(segment_artifact(t, 0, nullptr), nullptr);
    // All segments: the forward count, no reverse kernels yet.
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileAll(t, kFakeId), 4u);
}

TEST_F(CompileApi, FailedSegmentStaysFailedForEveryId) {
    SegmentedTape m(3);
    Tape* t = m.tape();
    g_fake.fail = true;
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 1, 1, kFakeId), 0u);
    EXPECT_EQ(state_of(t, 1), kKernelFailed);
    EXPECT_FALSE(segment_kernel_absent(t, 1));
    g_fake.fail = false;
    // Another id of the same driver, and the same id again: segment 1 is not retried.
    const ForwardCompileDriver other = set_forward_driver(17, fake_driver);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 2, 17), 2u);
    set_forward_driver(17, other);
    EXPECT_EQ(g_fake.segments, (std::vector<u64>{1, 0, 2}));
    EXPECT_EQ(g_fake.tags_kinds[1], std::make_pair(u8{0}, u8{ProcJitArm64ScalarF64}));
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 2, kFakeId), 2u);
    EXPECT_EQ(state_of(t, 0), kKernelInstalled);
    EXPECT_EQ(state_of(t, 1), kKernelFailed);
    EXPECT_FALSE(VEXAPI_Ctl_TapeSegmentCompiled(t, 1));
    KernelArtifact spare{};
    spare.entry = fake_kernel_0;
    EXPECT_FALSE(reinstate_segment_kernel(t, 1, &spare, 7, 0));
    EXPECT_FALSE(reinstate_segment_kernel(t, 0, &spare, 7, 0));
    EXPECT_EQ(spare.entry, fake_kernel_0);
}

// A kernel filed from outside (a saved blob) takes a never-attempted segment only, creating the
// table; a later compile counts it and leaves it alone.
// A block that does not replay on the id's workspace kind: every compile export refuses the id,
// says why once per call (TapeCompileAll once for its forward and reverse), and leaves every
// segment untried, so a later compile with a kind the block supports still compiles all of them.
TEST_F(CompileApi, KindABlockDoesNotReplayOnIsRefusedAndKeepsTheSegmentsUntried) {
    SegmentedTape m(3);
    Tape* t = m.tape();
    cb_node_at(t, 0)->supported_kinds = 5;  // scalar and avx2 doubles: not arm64 (tag 7 of the fake id)
    const std::string notice =
        "[vexa] the arm64 NEON JIT backend compiles for the arm64-f64 workspace kind, on which block 'top' (node "
        "0) of this tape does not replay - no kernels were installed for it.\n[vexa] The segments stay untried: "
        "compile them with a backend of a workspace kind that every block of the tape supports.\n";
    const struct {
        const char* call;
        std::function<u64()> compile;
    } rows[] = {
        {"TapeCompile", [&] { return VEXAPI_Ctl_TapeCompile(t, 0, 2, kFakeId); }},
        {"TapeCompileAll", [&] { return VEXAPI_Ctl_TapeCompileAll(t, kFakeId); }},
        {"TapeCompileReverse", [&] { return VEXAPI_Ctl_TapeCompileReverse(t, kFakeId); }},
        {"TapeCompileReverseRange", [&] { return VEXAPI_Ctl_TapeCompileReverseRange(t, 0, 2, kFakeId); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        testing::internal::CaptureStderr();
        EXPECT_EQ(row.compile(), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), notice);
    }
    EXPECT_TRUE(g_fake.segments.empty());
    EXPECT_EQ(compiled_table(t), nullptr);
    EXPECT_EQ(reverse_table_of(t), nullptr);
    for (u64 s = 0; s < 3; ++s) EXPECT_EQ(VEXAPI_Ctl_TapeSegmentKernelState(t, s, 0, kFakeId, nullptr), 0);

    // The scalar kind the block replays on: every segment compiles.
    const ForwardCompileDriver other = set_forward_driver(17, fake_driver);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 2, 17), 3u);
    set_forward_driver(17, other);
    EXPECT_EQ(g_fake.segments, (std::vector<u64>{0, 1, 2}));
}

// What a segment holds, against the generator of the id asked about.
TEST_F(CompileApi, SegmentKernelStateTellsTheGeneratorAndTag) {
    SegmentedTape m(3);
    Tape* t = m.tape();
    DispatchTag tag = 99;
    EXPECT_EQ(VEXAPI_Ctl_TapeSegmentKernelState(t, 0, 0, kFakeId, &tag), 0);  // no table yet
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, kFakeId), 1u);
    g_fake.fail = true;
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 1, 1, kFakeId), 0u);
    struct Case {
        u64 segment;
        u32 direction, id;
        int state;
        DispatchTag tag;
    };
    for (const Case& c : {Case{0, 0, kFakeId, 3, 7},  // its own generator
                          Case{0, 0, 23, 2, 7},       // the same generator family, another kind (f32)
                          Case{0, 0, 17, 2, 7},       // the arm64 scalar JIT: another kind
                          Case{0, 0, 7, 2, 7},        // arm64 assembly: the same tag, another generator
                          Case{0, 0, 9, 2, 7},        // an id without a generator
                          Case{1, 0, kFakeId, 1, 0},  // attempted, failed
                          Case{2, 0, kFakeId, 0, 0},  // untried
                          Case{0, 1, kFakeId, 0, 0},  // no reverse table
                          Case{3, 0, kFakeId, -1, 0}, Case{0, 2, kFakeId, -1, 0}}) {
        tag = 99;
        EXPECT_EQ(VEXAPI_Ctl_TapeSegmentKernelState(t, c.segment, c.direction, c.id, &tag), c.state)
            << c.segment << " " << c.direction << " " << c.id;
        EXPECT_EQ(tag, c.tag) << c.segment << " " << c.direction << " " << c.id;
    }
    EXPECT_EQ(VEXAPI_Ctl_TapeSegmentKernelState(nullptr, 0, 0, kFakeId, &tag), -1);
}

TEST_F(CompileApi, ReinstatedKernelFillsAnUntriedSegment) {
    SegmentedTape m(2);
    Tape* t = m.tape();
    KernelArtifact a{};
    a.kind = ProcJitArm64F64;
    a.entry = fake_kernel_2;
    {
        std::lock_guard<std::mutex> lock(compile_lock());
        EXPECT_FALSE(reinstate_segment_kernel(t, 2, &a, 7, 1));
        ASSERT_NE(compiled_table(t), nullptr);
        EXPECT_TRUE(reinstate_segment_kernel(t, 1, &a, 7, 1));
        EXPECT_EQ(a.entry, nullptr);
    }
    EXPECT_TRUE(segment_kernel_absent(t, 0));
    KernelDispatch k;
    compiled_kernel_for_segment(&k, t, 1);
    EXPECT_EQ(k.entry, &fake_kernel_2);
    EXPECT_EQ(k.needs_tables, 1);
    EXPECT_EQ(k.entry_count, 1u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 1, kFakeId), 2u);
    EXPECT_EQ(g_fake.segments, std::vector<u64>{0});
    compiled_kernel_for_segment(&k, t, 1);
    EXPECT_EQ(k.entry, &fake_kernel_2);
}

// A driver that claims success without a callable kernel is a failure; what it allocated is freed.
TEST_F(CompileApi, DriverWithoutEntryIsAFailure) {
    SegmentedTape m(1);
    Tape* t = m.tape();
    const ForwardCompileDriver broken = [](CompiledKernelEntry* e, const Tape*, const char*, u64, u64, u8, u64,
                                           u8) {
        e->chunk_artifacts = static_cast<KernelArtifact*>(engine_calloc(1, sizeof(KernelArtifact)));
        return true;
    };
    set_forward_driver(kFakeId, broken);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, kFakeId), 0u);
    EXPECT_EQ(state_of(t, 0), kKernelFailed);
}

TEST_F(CompileApi, NeedsTablesFollowsTheSegmentsOps) {
    // exp, a divide, a product.
    SegmentedTape m(3, {1, 2, 0});
    Tape* t = m.tape();
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 2, kFakeId), 3u);
    std::string got;
    for (u64 s = 0; s < 3; ++s) {
        KernelDispatch k;
        compiled_kernel_for_segment(&k, t, s);
        EXPECT_EQ(k.entry, &fake_kernel_0);
        EXPECT_EQ(k.entry_count, 1u);
        EXPECT_EQ(k.entries, nullptr);
        EXPECT_EQ(k.tag, 7);
        got += char('0' + k.needs_tables);
    }
    if (running_as_child()) {
        std::printf("needs=%s\n", got.c_str());
        return;
    }
    EXPECT_EQ(got, "100");
    const ChildRun r = run_child("CompileApi.NeedsTablesFollowsTheSegmentsOps", {{"VEXANG_DIVLESS", "1"}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(child_value(r.out, "needs"), "110");
}

TEST_F(CompileApi, MismatchNoticeIsClaimedOncePerTagBetweenCompiles) {
    SegmentedTape m(2);
    Tape* t = m.tape();
    bool first = true;
    EXPECT_FALSE(claim_mismatch_notice(t, 1, &first));  // no table yet
    EXPECT_FALSE(first);
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, kFakeId), 1u);
    EXPECT_TRUE(claim_mismatch_notice(t, 1, &first));
    EXPECT_TRUE(first);
    EXPECT_FALSE(claim_mismatch_notice(t, 1, &first));
    EXPECT_FALSE(first);
    EXPECT_TRUE(claim_mismatch_notice(t, 2, nullptr));
    EXPECT_TRUE(claim_mismatch_notice(t, 30, nullptr));
    EXPECT_FALSE(claim_mismatch_notice(t, 31, nullptr));
    EXPECT_FALSE(claim_mismatch_notice(t, 255, nullptr));
    // A call refused by its checks keeps the claims; one that passes them clears them.
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 1, 0, kFakeId), 0u);
    EXPECT_FALSE(claim_mismatch_notice(t, 1, nullptr));
    note_kernel_dispatched(t);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, kFakeId), 1u);
    EXPECT_TRUE(claim_mismatch_notice(t, 1, &first));
    EXPECT_FALSE(first);  // a kernel of this tape has run
    EXPECT_FALSE(claim_mismatch_notice(t, 31, nullptr));
}

// A chunked kernel runs as its entry list, in order, when the replay reaches its segment.
TEST_F(CompileApi, ReplayCallsAChunkedKernelsEntriesInOrder) {
    SegmentedTape m(2);
    Tape* t = m.tape();
    g_fake.chunks = 2;
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(t, 1, 1, kFakeId), 1u);
    g_fake.chunks = 0;
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, kFakeId), 1u);
    KernelDispatch k;
    compiled_kernel_for_segment(&k, t, 1);
    EXPECT_EQ(k.entry_count, 3u);
    EXPECT_EQ(segment_kernel_blob_count(t, 1), 3u);
    EXPECT_EQ(std::string(compiled_table(t)->entries()[1].chunk_artifacts[1].entry_name), "vexang_seg_1_c2");
    testing_support::Workspace<KindArm64F64> ws(t);
    ReplayStats stats{};
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, VEXAPI_WS_Arm64F64, &stats);
    EXPECT_EQ(g_fake.calls, (std::vector<int>{0, 0, 1, 2}));
    EXPECT_TRUE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats));
    // Another workspace family interprets.
    g_fake.calls.clear();
    testing_support::Workspace<KindScalarF64> scalar(t);
    scalar.set_value(m.cx, 0, 1.5);
    ::testing::internal::CaptureStderr();
    VEXAPI_Ctl_ForwardWS(t, scalar.v, scalar.d, &scalar.flags, VEXAPI_WS_ScalarF64, &stats);
    VEXAPI_Ctl_ForwardWS(t, scalar.v, scalar.d, &scalar.flags, VEXAPI_WS_ScalarF64, &stats);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The tape's mismatch notice, once.
    const std::string notice = "this tape has compiled FORWARD kernels for arm64-f64";
    const size_t at = err.find(notice);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(notice, at + 1), std::string::npos) << err;
    EXPECT_TRUE(g_fake.calls.empty());
    EXPECT_FALSE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats));
    EXPECT_EQ(scalar.value(m.codes[1]), 3.0);
    EXPECT_EQ(scalar.value(m.codes[0]), 1.5);
}

// An id this host cannot run (the AArch64 ids elsewhere than on AArch64, the AVX-512 ids without
// AVX-512) or no id at all: every compile export refuses it before a segment is tried, and says
// so (the host's notice once per id in the process, the unknown id's at every call, naming it);
// the next compile with an id the host runs then compiles every segment, and the avx2 forward runs
// its kernels. On that compiled tape every export refuses the id again with 0, counting none of the
// kernels the other id installed, and leaves them in place. On a host with AVX-512 the same again
// in a child told the host lacks it.
TEST(CompileRefusal, ARefusedIdLeavesEverySegmentToTheNextCompile) {
    if (!running_as_child() && vexa_test::host_has(vexa_test::HostIsa::Avx512)) {
        const ChildRun r = run_child("CompileRefusal.ARefusedIdLeavesEverySegmentToTheNextCompile",
                                     {{"VEXANG_HOST_ISA_DISABLE", "avx512"}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    }
    const auto host_notice = [](u32 id) {
        const char* isa = backend_required_isa(id) == IsaAvx512 ? "AVX-512 (F+DQ+VL)" : "AArch64 Advanced SIMD";
        return std::string("[vexa] the ") + backend_display_name(id) + " backend needs a CPU with " + isa +
               " and this host does not have it (engine 2.22.1) - no kernels were installed for it.\n[vexa] Those "
               "segments replay on the interpreter: identical results, slower. Ask VEXAPI_Ctl_HostSupportsBackend() "
               "before selecting a vector backend, or VEXAPI_Ctl_HostScalarJitBackend() for the one native to this "
               "host.\n";
    };
    const auto unknown_notice = [](u32 id) {
        return "[vexa] backend id " + std::to_string(id) +
               " is not a backend of this engine (engine 2.22.1 has ids 0 to 23) - no kernels were installed for "
               "it.\n[vexa] Those segments replay on the interpreter and stay untried: compile them with one of the "
               "ids VEXAPI_CompileBackend lists.\n";
    };
    const struct {
        const char* call;
        std::function<u64(Tape*, u32)> compile;
    } calls[] = {
        {"TapeCompile", [](Tape* t, u32 id) { return VEXAPI_Ctl_TapeCompile(t, 0, 2, id); }},
        {"TapeCompileAll", [](Tape* t, u32 id) { return VEXAPI_Ctl_TapeCompileAll(t, id); }},
        {"TapeCompileReverse", [](Tape* t, u32 id) { return VEXAPI_Ctl_TapeCompileReverse(t, id); }},
        {"TapeCompileReverseRange", [](Tape* t, u32 id) { return VEXAPI_Ctl_TapeCompileReverseRange(t, 0, 2, id); }},
    };
    const bool jit = vexa_test::host_runs_backend(13);
    std::set<u32> noticed;
    for (const auto& call : calls)
        for (u32 id : {2u, 7u, 14u, 15u, 17u, 22u, 23u, 99u, 1099u}) {
            SCOPED_TRACE(std::string(call.call) + " with id " + std::to_string(id));
            if (id < kBackendCount && VEXAPI_Ctl_HostSupportsBackend(id)) continue;  // this host runs it
            SegmentedTape m(3);
            Tape* t = m.tape();
            testing::internal::CaptureStderr();
            EXPECT_EQ(call.compile(t, id), 0u);
            const std::string err = testing::internal::GetCapturedStderr();
            if (id >= kBackendCount) {
                EXPECT_EQ(err, unknown_notice(id));
            } else {
                EXPECT_EQ(err, noticed.insert(id).second ? host_notice(id) : "");
            }
            EXPECT_EQ(compiled_table(t), nullptr);
            EXPECT_EQ(reverse_table_of(t), nullptr);
            if (!jit) continue;
            EXPECT_EQ(VEXAPI_Ctl_TapeCompileAll(t, 13), 6u) << "every segment, forward and reverse";
            testing::internal::CaptureStderr();
            EXPECT_EQ(call.compile(t, id), 0u) << "on the compiled tape";
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), 3u);
            for (u64 s = 0; s < 3; ++s) EXPECT_EQ(VEXAPI_Ctl_TapeSegmentKernelState(t, s, 0, 13, nullptr), 3);
            testing_support::Workspace<KindAvx2F64> ws(t);
            for (int l = 0; l < 4; ++l) ws.set_value(m.cx, l, 0.5 + l);
            ReplayStats stats{};
            VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, &stats);
            EXPECT_TRUE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats));
            EXPECT_EQ(ws.value(m.codes[2], 3), 3.5 * 3);
        }
}

TEST(CompileGate, RefusedIdPrintsTheNoticeEvenForANullTape) {
    if (!running_as_child()) {
        const ChildRun r = run_child("CompileGate.RefusedIdPrintsTheNoticeEvenForANullTape",
                                     {{"VEXANG_HOST_ISA_DISABLE", "avx2"}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(child_value(r.out, "count"), "0");
        EXPECT_EQ(r.err.rfind("[vexa] the AVX2 JIT backend needs a CPU with AVX2 and this host does not have it", 0),
                  0u)
            << r.err;
        return;
    }
    std::printf("count=%llu\n", static_cast<unsigned long long>(VEXAPI_Ctl_TapeCompile(nullptr, 0, 0, 13)));
}

// The kernels' own files: the precompiled prelude that a build with a cold cache leaves in the
// directory serves every later build of the process, whatever tape it is for.
int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.' && std::strncmp(e->d_name, "prelude-", 8) != 0;
        closedir(d);
    }
    return n;
}

// Real C++ kernels: their libraries and files live exactly as long as the tape.
TEST(CompileApiFree, FreeingTheTapeReleasesEveryLibraryAndFile) {
    const char* dir = platform::private_temp_directory();
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(count_entries(dir), 0);
    {
        SegmentedTape m(2);
        ASSERT_EQ(VEXAPI_Ctl_TapeCompile(m.tape(), 0, 1, 0), 2u);
        EXPECT_EQ(count_entries(dir), 4);  // a source and a library per kernel
        testing_support::Workspace<KindScalarF64> ws(m.tape());
        ws.set_value(m.cx, 0, 2.5);
        ReplayStats stats{};
        VEXAPI_Ctl_ForwardWS(m.tape(), ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, &stats);
        EXPECT_TRUE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats));
        EXPECT_EQ(ws.value(m.codes[1]), 5.0);
    }
    EXPECT_EQ(count_entries(dir), 0);
}

}  // namespace
}  // namespace vexang::test
