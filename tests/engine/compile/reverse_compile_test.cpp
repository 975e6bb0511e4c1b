// The reverse compile API and the reverse kernel table: argument checks and their order, the
// last-to-first walk over never-compiled entries through a test member, the dispatch record, the
// notice claims, reinstatement, allocation failures, and compiles racing a replay.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "compile/analyses_fixture.h"
#include "compile/child_process.h"
#include "compile/forward_drivers.h"
#include "compile/host_gate.h"
#include "compile/reverse_kernel_tables.h"
#include "replay/workspace_fixture.h"
#include "host_isa.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

Rec mul(AnalysisRecorder& r, Rec a, Rec b) { return r.op(MulTT, a, b, a.value * b.value); }
Rec add(AnalysisRecorder& r, Rec a, Rec b) { return r.op(AddTT, a, b, a.value + b.value); }
Rec c(double v) { return ModelRecorder::passive(v); }

void kernel_a(void* const*, void* const*) {}
void kernel_b(void* const*, void* const*) {}

// What the test member saw and how it behaves.
struct MemberLog {
    std::mutex m;
    std::vector<u64> order;
    std::set<u64> fail;
    u64 chunked = ~u64{0};          // this segment gets two further chunks
    u8 tag_override = 0xFF;
    std::chrono::microseconds delay{0};
    bool maps_ok = true;            // every call saw both maps allocated and the analysis of the table
};
MemberLog g_log;

// Stands in for a reverse compiler: marks the entry attempted, then installs a do-nothing kernel
// whose carried-state list is {segment + 100}, unless the segment is listed to fail.
bool test_member(Tape* tape, ReverseKernelTable* table, u64 s, BankByteMaps* live, BankByteMaps* carried,
                 const CarriedStateAnalysis* analysis, u64 tape_bytes, u8 tag, u8 kind) {
    std::lock_guard<std::mutex> lock(g_log.m);
    g_log.order.push_back(s);
    for (int k = 0; k < 16; ++k)
        g_log.maps_ok = g_log.maps_ok && live->maps[k] && carried->maps[k] &&
                        live->sizes[k] == analyses::bank_slot_count(tape, static_cast<u8>(k)) &&
                        carried->sizes[k] == live->sizes[k];
    g_log.maps_ok = g_log.maps_ok && analysis == table->carried_state && tape_bytes == tape_position(tape);
    ReverseKernelEntry* e = &reverse_entries(table)[s];
    reverse_entry_publish(e, kReverseAttempted);
    if (g_log.delay.count()) std::this_thread::sleep_for(g_log.delay);
    if (g_log.fail.count(s) || !vec_push(e->carried_codes, s + 100)) return false;
    e->artifact.kind = kind;
    e->artifact.entry = kernel_a;
    if (s == g_log.chunked) {
        e->chunk_artifacts = static_cast<KernelArtifact*>(engine_calloc(2, sizeof(KernelArtifact)));
        e->chunk_entries = static_cast<KernelEntryFn*>(engine_calloc(3, sizeof(KernelEntryFn)));
        if (!e->chunk_artifacts || !e->chunk_entries) return false;
        e->chunk_entries[0] = kernel_a;
        e->chunk_entries[1] = e->chunk_entries[2] = kernel_b;
        e->chunk_count = 2;
    }
    e->tag = g_log.tag_override != 0xFF ? g_log.tag_override : tag;
    e->needs_tables = s & 1;
    reverse_entry_publish(e, kReverseInstalled);
    return true;
}

// The test member serves backend id 0 ("scalar C") while the object lives; id 3 has no reverse compiler.
struct MemberScope {
    explicit MemberScope(std::set<u64> fail = {}, u64 chunked = ~u64{0}) {
        std::lock_guard<std::mutex> lock(g_log.m);
        g_log.order.clear();
        g_log.fail = std::move(fail);
        g_log.chunked = chunked;
        g_log.tag_override = 0xFF;
        g_log.delay = std::chrono::microseconds(0);
        g_log.maps_ok = true;
        test_set_reverse_compiler(0, test_member);
    }
    ~MemberScope() { test_set_reverse_compiler(0, nullptr); }
    std::vector<u64> order() {
        std::lock_guard<std::mutex> lock(g_log.m);
        return g_log.order;
    }
};

// segments + 1 segments; x feeds every segment, each segment adds one product; y is the output.
struct Chain {
    Rec x, y;
    TapePtr tape;
    explicit Chain(u64 checkpoints = 3, bool unmodelled = false) {
        AnalysisRecorder r;
        x = r.in(1.25);
        Rec acc = mul(r, x, c(2.0));
        for (u64 k = 0; k < checkpoints; ++k) {
            r.checkpoint();
            acc = add(r, mul(r, acc, x), c(0.5));
        }
        y = acc;
        r.out(y);
        if (unmodelled) r.out(r.raw_new(FloorT, 7, x.code));
        tape = r.seal();
    }
};

ReverseKernelDispatch dispatch(const Tape* t, u64 s) {
    ReverseKernelDispatch d;
    std::memset(&d, 0xFF, sizeof d);
    reverse_kernel_for_segment(&d, t, s);
    return d;
}
bool is_zero(const ReverseKernelDispatch& d) {
    ReverseKernelDispatch z;
    std::memset(&z, 0, sizeof z);
    return std::memcmp(&d, &z, sizeof z) == 0;
}

TEST(ReverseCompile, MembersRunLastToFirstOnceForEachSegment) {
    MemberScope member;
    Chain m;
    Tape* t = m.tape.get();
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(t, 1, 2, 0), 2u);
    EXPECT_EQ(member.order(), (std::vector<u64>{2, 1}));
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), 2u);
    EXPECT_TRUE(is_zero(dispatch(t, 0)));
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, 0), 2u);  // only the two never compiled
    EXPECT_EQ(member.order(), (std::vector<u64>{2, 1, 3, 0}));
    EXPECT_TRUE(g_log.maps_ok);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), 4u);
    EXPECT_EQ(reverse_table_installed_count(t), 4u);
    EXPECT_TRUE(reverse_table_complete(t));

    std::vector<ReverseKernelDispatch> before;
    for (u64 s = 0; s < 4; ++s) {
        ReverseKernelDispatch d = dispatch(t, s);
        EXPECT_EQ(d.entry, kernel_a);
        ASSERT_EQ(d.carried_count, 1u);
        EXPECT_EQ(d.carried_codes[0], s + 100);
        EXPECT_EQ(d.tag, 0);  // the DispatchTag of id 0
        EXPECT_EQ(d.needs_tables, s & 1);
        EXPECT_EQ(d.entries, nullptr);
        EXPECT_EQ(d.entry_count, 1u);
        before.push_back(d);
    }
    // A second call, with the same id or another one, compiles nothing and changes no entry.
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, 11), 0u);
    EXPECT_EQ(member.order().size(), 4u);
    for (u64 s = 0; s < 4; ++s) {
        const ReverseKernelDispatch d = dispatch(t, s);
        EXPECT_EQ(std::memcmp(&before[s], &d, sizeof d), 0) << s;
    }
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), 4u);
    EXPECT_TRUE(is_zero(dispatch(t, 4)));  // beyond the table
    EXPECT_TRUE(is_zero(dispatch(nullptr, 0)));
}

// An id this host runs whose generator has no reverse compiler yet; 0 when there is none.
u32 id_without_member() {
    for (u32 id = 1; id < kBackendCount; ++id)
        if (id != 9 && id != 10 && !reverse_compiler_for(id) && host_supports_backend(id)) return id;
    return 0;
}

TEST(ReverseCompile, FailedEntriesStayAttemptedAndIdsWithoutMembersCountNothing) {
    const u32 none = id_without_member();
    if (!none) GTEST_SKIP() << "every id this host runs has a reverse compiler";
    MemberScope member({1}, 2);
    Chain m;
    Tape* t = m.tape.get();
    EXPECT_TRUE(reverse_segment_kernel_absent(t, 0));  // no table yet
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(none)), 0u);  // entries stay
    ASSERT_NE(t->reverse_kernels, nullptr);
    for (u64 s = 0; s < 4; ++s) EXPECT_TRUE(reverse_segment_kernel_absent(t, s));
    EXPECT_FALSE(reverse_segment_kernel_absent(t, 4));  // beyond the table
    EXPECT_TRUE(member.order().empty());

    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, 0), 3u);
    EXPECT_EQ(member.order(), (std::vector<u64>{3, 2, 1, 0}));
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), 3u);
    EXPECT_TRUE(is_zero(dispatch(t, 1)));  // attempted
    EXPECT_FALSE(reverse_segment_kernel_absent(t, 1));
    EXPECT_EQ(reverse_segment_kernel_blob_count(t, 1), 0u);
    EXPECT_EQ(reverse_segment_artifact(t, 1, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, 0), 0u);  // attempted entries are never retried
    EXPECT_EQ(member.order().size(), 4u);

    // The chunked entry: its chunk list in calling order.
    ReverseKernelDispatch d = dispatch(t, 2);
    EXPECT_EQ(d.entry, kernel_a);
    ASSERT_NE(d.entries, nullptr);
    EXPECT_EQ(d.entry_count, 3u);
    EXPECT_EQ(d.entries[0], kernel_a);
    EXPECT_EQ(d.entries[2], kernel_b);
    EXPECT_EQ(reverse_segment_kernel_blob_count(t, 2), 3u);
    EXPECT_EQ(reverse_segment_kernel_blob_count(t, 3), 1u);
    u8 tag = 0xEE;
    const u64* codes = nullptr;
    u64 count = 0;
    const KernelArtifact* a = reverse_segment_artifact(t, 3, &tag, &codes, &count);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->entry, kernel_a);
    EXPECT_EQ(tag, 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(codes[0], 103u);
}

TEST(ReverseCompile, OneSegmentTape) {
    MemberScope member;
    Chain a(0), b(0);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(a.tape.get(), 0), 1u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(b.tape.get(), 0, 1, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(b.tape.get(), 0, 0, 0), 1u);
    EXPECT_EQ(member.order(), (std::vector<u64>{0, 0}));
    EXPECT_EQ(a.tape->reverse_kernels->entry_count, 1u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(b.tape.get()), 1u);
}

TEST(ReverseCompile, RefusedIdsRangesAndNullTapes) {
    MemberScope member;
    for (u32 id : {9u, 10u, 24u, 99u}) test_set_reverse_compiler(id, test_member);
    Chain m;
    Tape* t = m.tape.get();
    for (u32 id : {9u, 10u, 24u, 99u}) {
        EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, id), 0u) << id;
        EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(t, 0, 3, id), 0u) << id;
    }
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(t, 2, 1, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(t, 0, 4, 0), 0u);
    EXPECT_EQ(t->reverse_kernels, nullptr);  // refused before anything was made
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), 0u);
    EXPECT_FALSE(reverse_table_complete(t));
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(nullptr, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(nullptr, 0, 0, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(nullptr), 0u);
    EXPECT_TRUE(member.order().empty());
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(t, 3, 3, 0), 1u);  // last = checkpoint count
    for (u32 id : {9u, 10u, 24u, 99u}) test_set_reverse_compiler(id, nullptr);
}

TEST(ReverseCompile, FailedLivenessCompilesNothing) {
    MemberScope member;
    Chain m(3, true);
    Tape* t = m.tape.get();
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(t, 0, 3, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), 0u);
    EXPECT_TRUE(member.order().empty());
    ASSERT_NE(t->reverse_kernels, nullptr);
    ASSERT_NE(t->reverse_kernels->liveness, nullptr);
    EXPECT_EQ(t->reverse_kernels->liveness->failed, 1);
    EXPECT_NE(t->reverse_kernels->carried_state, nullptr);
    EXPECT_FALSE(reverse_analyses_ready(t));
}

TEST(ReverseCompile, MismatchNoticeClaimsAreReArmedByEveryCompile) {
    MemberScope member;
    Chain m;
    Tape* t = m.tape.get();
    bool fresh = true;
    EXPECT_FALSE(claim_reverse_mismatch_notice(t, 1, &fresh));  // no table
    EXPECT_FALSE(fresh);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(t, 3, 3, 0), 1u);
    fresh = true;
    EXPECT_FALSE(claim_reverse_mismatch_notice(t, 31, &fresh));
    EXPECT_FALSE(fresh);
    EXPECT_FALSE(claim_reverse_mismatch_notice(t, 200, nullptr));
    EXPECT_TRUE(claim_reverse_mismatch_notice(t, 1, &fresh));
    EXPECT_TRUE(fresh);  // no reverse kernel has run yet
    EXPECT_FALSE(claim_reverse_mismatch_notice(t, 1, &fresh));
    EXPECT_TRUE(claim_reverse_mismatch_notice(t, 30, nullptr));
    // A refused call never reaches the table; a call past the checks re-arms, even when it
    // compiles nothing.
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(t, 2, 1, 0), 0u);
    EXPECT_FALSE(claim_reverse_mismatch_notice(t, 1, nullptr));
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(t, 3, 3, 0), 0u);
    note_reverse_kernel_dispatched(t);
    EXPECT_TRUE(claim_reverse_mismatch_notice(t, 1, &fresh));
    EXPECT_FALSE(fresh);  // a reverse kernel of this tape has run
    EXPECT_TRUE(claim_reverse_mismatch_notice(t, 30, nullptr));
    EXPECT_TRUE(reverse_analyses_ready(t));
    EXPECT_TRUE(claim_reverse_mismatch_notice(t, 1, &fresh));
    EXPECT_FALSE(fresh);
    EXPECT_EQ(t->reverse_kernels->flags, kReverseDispatchedBit | 2u);
}

TEST(ReverseCompile, ReinstateOnlyIntoNeverCompiledEntries) {
    MemberScope member({2});
    Chain m;
    Tape* t = m.tape.get();
    KernelArtifact a{};
    a.kind = ProcJitAvx2F64;
    a.entry = kernel_b;
    a.source_text = static_cast<char*>(engine_malloc(4));
    ASSERT_NE(a.source_text, nullptr);
    char* owned = a.source_text;
    const u64 codes[3] = {7, 8, 9};
    EXPECT_FALSE(reinstate_reverse_kernel(t, 0, &a, 1, codes, 3, 1));  // no table
    EXPECT_TRUE(reverse_analyses_ready(t));
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(t, 2, 3, 0), 1u);  // 3 installed, 2 attempted
    for (u64 s : {2u, 3u, 4u}) {
        EXPECT_FALSE(reinstate_reverse_kernel(t, s, &a, 1, codes, 3, 1)) << s;
        EXPECT_EQ(a.source_text, owned);  // still the caller's
        EXPECT_EQ(a.entry, kernel_b);
    }
    ASSERT_TRUE(reinstate_reverse_kernel(t, 1, &a, 1, codes, 3, 1));
    EXPECT_EQ(a.source_text, nullptr);  // moved into the entry
    ReverseKernelDispatch d = dispatch(t, 1);
    EXPECT_EQ(d.entry, kernel_b);
    EXPECT_EQ(d.tag, 1);
    EXPECT_EQ(d.needs_tables, 1);
    ASSERT_EQ(d.carried_count, 3u);
    EXPECT_NE(d.carried_codes, codes);
    EXPECT_EQ(std::vector<u64>(d.carried_codes, d.carried_codes + 3), (std::vector<u64>{7, 8, 9}));
    KernelArtifact b{};
    b.entry = kernel_a;
    EXPECT_FALSE(reinstate_reverse_kernel(t, 1, &b, 0, nullptr, 0, 0));
    EXPECT_TRUE(reinstate_reverse_kernel(t, 0, &b, 0, nullptr, 0, 0));  // an empty list
    EXPECT_EQ(dispatch(t, 0).carried_count, 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), 3u);
    artifact_destroy(&a);
}

TEST(ReverseCompile, AllocationFailuresLeaveEntriesCompilableLater) {
    MemberScope member;
    {
        Chain m;
        VEXAPI_Ctl_ClearError();
        test_fail_nth_allocation(1);
        EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(m.tape.get(), 0), 0u);
        test_fail_nth_allocation(0);
        EXPECT_NE(VEXAPI_Ctl_GetLastError(), 0);
        VEXAPI_Ctl_ClearError();
        EXPECT_EQ(m.tape->reverse_kernels, nullptr);
        EXPECT_EQ(VEXAPI_Ctl_TapeCompileReverse(m.tape.get(), 0), 4u);
    }
    // Every later allocation of the call: nothing is lost or left half made; a retry finishes the
    // entries that were never compiled.
    for (u64 k = 2; k < 60; ++k) {
        Chain m;
        Tape* t = m.tape.get();
        test_fail_nth_allocation(k);
        const u64 first = VEXAPI_Ctl_TapeCompileReverse(t, 0);
        test_fail_nth_allocation(0);
        VEXAPI_Ctl_ClearError();
        const u64 second = VEXAPI_Ctl_TapeCompileReverse(t, 0);
        EXPECT_GE(first + second, 3u) << k;
        EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), first + second) << k;
        for (u64 s = 0; s < 4; ++s) EXPECT_FALSE(reverse_segment_kernel_absent(t, s)) << k << " " << s;
    }
}

// Forward and reverse values of the chain through the interpreter, on the scalar-f64 kind.
struct Result {
    double y, dy_dx;
};
Result replay(Tape* t, const Chain& m, double x) {
    Workspace<KindScalarF64> ws(t);
    ws.set_value(m.x.code, 0, x);
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, nullptr);
    ws.begin_seeds();
    ws.seed(m.y.code, 0, 1.0);
    VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, nullptr);
    return {ws.value(m.y.code), ws.adjoint(m.x.code)};
}

// Stands in for a forward driver: a do-nothing kernel for the avx512-f64 family.
bool fake_forward_driver(CompiledKernelEntry* entry, const Tape*, const char*, u64, u64, u8, u64, u8 kind) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    entry->artifact.kind = kind;
    entry->artifact.entry = kernel_b;
    entry->tag = 2;
    return true;
}

TEST(ReverseCompile, ForwardAndReverseCompilesWhileAnotherThreadReplays) {
    MemberScope member;
    {
        std::lock_guard<std::mutex> lock(g_log.m);
        g_log.tag_override = 2;  // kernels for another workspace family: the replay interprets
        g_log.delay = std::chrono::microseconds(200);
    }
    Chain m(40);
    Tape* t = m.tape.get();
    std::vector<Result> expected;
    for (int i = 0; i < 8; ++i) expected.push_back(replay(t, m, 0.9 + 0.01 * i));
    // The chain's closed form: acc_0 = 2x, acc_{k+1} = acc_k x + 0.5.
    {
        double x = 0.9, acc = 2 * x, d = 2;
        for (int k = 0; k < 40; ++k) {
            d = d * x + acc;
            acc = acc * x + 0.5;
        }
        EXPECT_NEAR(expected[0].y, acc, 1e-12 * std::fabs(acc));
        EXPECT_NEAR(expected[0].dy_dx, d, 1e-12 * std::fabs(d));
    }
    ASSERT_EQ(t->reverse_kernels, nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread replayer([&] {
        int rounds = 0;
        while (!done.load() || rounds < 3) {
            for (int i = 0; i < 8; ++i) {
                Result r = replay(t, m, 0.9 + 0.01 * i);
                if (std::memcmp(&r, &expected[i], sizeof r) != 0) mismatches.fetch_add(1);
            }
            ++rounds;
        }
    });
    // The forward side through a fake driver of id 13 where the host can run it.
    const bool forward = VEXAPI_Ctl_HostSupportsBackend(13) == 1;
    const ForwardCompileDriver saved = forward ? set_forward_driver(13, fake_forward_driver) : nullptr;
    u64 compiled = 0, forward_compiled = 0, accessed = 0;
    std::thread compiler([&] { compiled = VEXAPI_Ctl_TapeCompileReverse(t, 0); });
    std::thread forward_compiler([&] {
        if (forward) forward_compiled = VEXAPI_Ctl_TapeCompile(t, 0, 40, 13);
    });
    std::thread querier([&] {
        for (u64 s = 0; s <= 40; ++s) accessed += VEXAPI_Ctl_TapeSegStateAccessedCount(t, s);
    });
    compiler.join();
    forward_compiler.join();
    querier.join();
    done.store(true);
    replayer.join();
    if (forward) set_forward_driver(13, saved);
    EXPECT_EQ(compiled, 41u);
    if (forward) {
        EXPECT_EQ(forward_compiled, 41u);
    }
    EXPECT_EQ(accessed, 80u);  // every segment after the first reads x and the previous sum
    EXPECT_EQ(mismatches.load(), 0);
    for (int i = 0; i < 8; ++i) {
        Result r = replay(t, m, 0.9 + 0.01 * i);
        EXPECT_EQ(std::memcmp(&r, &expected[i], sizeof r), 0) << i;
    }
}

// The whole-tape compile adds the segments with a reverse kernel after its reverse compile.
TEST(ReverseCompile, CompileAllCountsForwardAndReverseKernels) {
    VEXA_REQUIRE_BACKEND(13);
    MemberScope member({1});
    test_set_reverse_compiler(13, test_member);
    const ForwardCompileDriver saved = set_forward_driver(13, fake_forward_driver);
    Chain m;
    Tape* t = m.tape.get();
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileAll(t, 13), 4u + 3u);
    EXPECT_EQ(member.order(), (std::vector<u64>{3, 2, 1, 0}));
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileAll(t, 13), 4u + 3u);  // nothing new, the same totals
    EXPECT_EQ(member.order().size(), 4u);
    Chain n;
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileAll(n.tape.get(), 9), 0u);
    EXPECT_EQ(n.tape->reverse_kernels, nullptr);
    set_forward_driver(13, saved);
    test_set_reverse_compiler(13, nullptr);
}

// The gate runs after the null-tape check and before the range check, so a refused id prints its
// notice once for a bad range and never for a null tape.
TEST(ReverseCompileChild, GateBetweenTheNullCheckAndTheRangeCheck) {
    if (test::running_as_child()) {
        Chain m;
        std::fprintf(stderr, "step1\n");
        std::printf("null=%llu\n", static_cast<unsigned long long>(VEXAPI_Ctl_TapeCompileReverse(nullptr, 13)));
        std::fprintf(stderr, "step2\n");
        std::printf("range=%llu\n",
                    static_cast<unsigned long long>(VEXAPI_Ctl_TapeCompileReverseRange(m.tape.get(), 3, 1, 13)));
        std::fprintf(stderr, "step3\n");
        std::printf("whole=%llu\n", static_cast<unsigned long long>(VEXAPI_Ctl_TapeCompileReverse(m.tape.get(), 13)));
        std::printf("table=%d\n", m.tape->reverse_kernels != nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        return;
    }
    test::ChildRun r = test::run_child("ReverseCompileChild.GateBetweenTheNullCheckAndTheRangeCheck",
                                       {{"VEXANG_HOST_ISA_DISABLE", "avx2"}});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(test::child_value(r.out, "null"), "0");
    EXPECT_EQ(test::child_value(r.out, "range"), "0");
    EXPECT_EQ(test::child_value(r.out, "whole"), "0");
    EXPECT_EQ(test::child_value(r.out, "table"), "0");
    const std::string notice = "[vexa] the AVX2 JIT backend needs a CPU with AVX2 and this host does not have it";
    const size_t s2 = r.err.find("step2\n"), s3 = r.err.find("step3\n"), n = r.err.find(notice);
    ASSERT_NE(n, std::string::npos) << r.err;
    EXPECT_LT(r.err.find("step1\n"), s2);
    EXPECT_LT(s2, n);
    EXPECT_LT(n, s3);
    EXPECT_EQ(r.err.find(notice, n + 1), std::string::npos);
}

}  // namespace
