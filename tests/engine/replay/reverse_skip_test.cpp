// Segment skipping in the whole-tape reverse, on recorded tapes with segment lists written by
// hand: which segments run (statistics, order), gradients and flags bit for bit against the full
// walk of the same tape without lists, the fallback when the working memory cannot be allocated,
// and the reverse backend-mismatch notice of the skip path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "replay/public_recording.h"
#include "replay/reverse_skip.h"
#include "replay/seg_lists_fixture.h"
#include "replay/workspace_fixture.h"

extern char** environ;

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// Four segments. Segments 0-2 each mark an input u_k and compute from it values nothing else
// reads; the last computes out = x * y + sin(x). The inputs x and y are marked in segment 0
// (early) or in the last segment. Lists: out born in segment 3, which reads x and y from segment
// 0 when they were marked early.
struct SkipModel {
    PublicRecording rec;
    std::vector<u64> starts{0};
    u64 x = 0, y = 0, out = 0, u[3] = {};
    explicit SkipModel(bool early) {
        double *px = nullptr, *py = nullptr;
        auto mark_xy = [&] {
            px = rec.cell(1.25);
            py = rec.cell(-0.5);
            x = VEXAPI_MarkAsInput(px);
            y = VEXAPI_MarkAsInput(py);
        };
        if (early) mark_xy();
        for (int k = 0; k < 3; ++k) {
            double* pu = rec.cell(0.5 + k);
            u[k] = VEXAPI_MarkAsInput(pu);
            double* pv = rec.cell(*pu * *pu);
            VEXAPI_Mtt(pu, pu, pv);
            double* pw = rec.cell(std::sin(*pv));
            VEXAPI_Sint(pv, pw);
            VEXAPI_CheckPoint();
            starts.push_back(recording_position());
        }
        if (!early) mark_xy();
        double* pp = rec.cell(*px * *py);
        VEXAPI_Mtt(px, py, pp);
        double* pq = rec.cell(std::sin(*px));
        VEXAPI_Sint(px, pq);
        double* po = rec.cell(*pp + *pq);
        VEXAPI_Att(pp, pq, po);
        VEXAPI_MarkAsOutput(po);
        out = rec.code(po);
        rec.stop();
    }
    void lists(HandLists& l, bool early) const {
        l.output_segment = {3};
        if (early) {
            l.inputs[3] = {{x, 0}, {y, 0}};
            l.escaping[0] = {{x, 1}, {y, 1}};
            l.deps[3] = {0};
        }
        l.escaping[3] = {{out, 3}};
    }
};

template <class K>
void forward_ws(Workspace<K>& ws, Tape* t) {
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
}

template <class K>
void seed_all_lanes(Workspace<K>& ws, u64 code, double g) {
    for (int l = 0; l < K::W; ++l) ws.seed(code, l, static_cast<typename K::E>(g * (1 + l)));
}

// The model's inputs set on every lane, a forward, the output seeded on every lane, a reverse.
template <class K>
void forward_and_reverse(const SkipModel& m, Workspace<K>& ws, ReplayStats* stats) {
    Tape* t = m.rec.tape;
    for (int l = 0; l < K::W; ++l) {
        ws.set_value(m.x, l, static_cast<typename K::E>(1.25 + 0.25 * l));
        ws.set_value(m.y, l, static_cast<typename K::E>(-0.5 + l));
        for (int k = 0; k < 3; ++k) ws.set_value(m.u[k], l, static_cast<typename K::E>(0.5 + k + l));
    }
    forward_ws(ws, t);
    ws.begin_seeds();
    seed_all_lanes(ws, m.out, 1.0);
    VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, stats);
}

// Adjoint and flag planes compared byte for byte.
template <class K>
void expect_same_planes(const Workspace<K>& a, const Workspace<K>& b, const char* what) {
    for (int bank = 0; bank < 16; ++bank) {
        EXPECT_EQ(a.adj_store[bank], b.adj_store[bank]) << what << ": adjoints of bank " << bank;
        EXPECT_EQ(a.flag_store[bank], b.flag_store[bank]) << what << ": flags of bank " << bank;
    }
}

template <class F>
void for_each_kind(F&& f) {
    for (int kind = 0; kind < 8; ++kind) with_workspace_kind(kind, f);
}

TEST(ReverseSkip, OnlyReachedSegmentsRunWithTheFullWalksResults) {
    for (bool early : {false, true}) {
        SkipModel m(early);
        ASSERT_NE(m.rec.tape, nullptr);
        ASSERT_EQ(m.rec.tape->checkpoints.size, 3u);
        for_each_kind([&](auto kind) {
            using K = decltype(kind);
            Tape* t = m.rec.tape;
            auto run = [&](Workspace<K>& ws, ReplayStats* stats) { forward_and_reverse(m, ws, stats); };
            Workspace<K> full(t), skip(t);
            ReplayStats stats{};
            run(full, &stats);
            EXPECT_EQ(stats.reverse_segs_run, 4u);
            EXPECT_EQ(stats.reverse_segs_skipped, 0u);

            HandLists lists(m.starts);
            m.lists(lists, early);
            EXPECT_TRUE(lists.attach(t));
            stats.reverse_precond_violations = 9;
            run(skip, &stats);
            EXPECT_EQ(stats.reverse_segs_run, early ? 2u : 1u) << K::kind;
            EXPECT_EQ(stats.reverse_segs_skipped, early ? 2u : 3u) << K::kind;
            EXPECT_EQ(stats.reverse_precond_violations, 0u);
            EXPECT_EQ(stats.reverse_used_compiled, 0);
            EXPECT_EQ(skip.flag_state(), VEXAPI_ADJ_STALE);
            expect_same_planes(full, skip, early ? "inputs in segment 0" : "inputs in segment 3");
            // The gradient itself: d out / dx = y + cos(x), d out / dy = x.
            const double tol = K::single ? 1e-5 : 1e-14;
            for (int l = 0; l < K::W; ++l) {
                const double xv = 1.25 + 0.25 * l, yv = -0.5 + l;
                EXPECT_NEAR(skip.adjoint(m.x, l), (yv + std::cos(xv)) * (1 + l), tol * (1 + l)) << K::kind;
                EXPECT_NEAR(skip.adjoint(m.y, l), xv * (1 + l), tol * (1 + l)) << K::kind;
            }
        });
    }
}

// The lists the segment analyses build give the skips and results of the hand-written ones.
TEST(ReverseSkip, BuiltListsSkipLikeTheHandWrittenOnes) {
    for (bool early : {false, true}) {
        SkipModel m(early);
        Tape* t = m.rec.tape;
        ASSERT_NE(t, nullptr);
        using K = KindAvx2F64;
        auto run = [&](Workspace<K>& ws, ReplayStats* stats) { forward_and_reverse(m, ws, stats); };
        Workspace<K> full(t), skip(t);
        ReplayStats stats{};
        run(full, &stats);
        EXPECT_EQ(stats.reverse_segs_run, 4u);
        ASSERT_TRUE(VEXAPI_Ctl_TapeBuildSegLists(t));
        SegListsView v;
        ASSERT_TRUE(seg_lists_view_unlocked(t, &v));
        ASSERT_EQ(v.has_liveness, 1);
        EXPECT_EQ(std::vector<u64>(v.seg_start, v.seg_start + v.segment_count), m.starts);
        EXPECT_EQ(v.output_birth_seg[0], 3u);
        const std::vector<u64> live_in(v.live_in + v.live_in_begin[3], v.live_in + v.live_in_end[3]);
        if (early) {
            EXPECT_EQ(std::set<u64>(live_in.begin(), live_in.end()), (std::set<u64>{m.x, m.y}));
            for (u64 k = v.live_in_begin[3]; k < v.live_in_end[3]; ++k) EXPECT_EQ(v.live_in_birth_seg[k], 0u);
        } else {
            EXPECT_TRUE(live_in.empty());
        }
        run(skip, &stats);
        EXPECT_EQ(stats.reverse_segs_run, early ? 2u : 1u);
        EXPECT_EQ(stats.reverse_segs_skipped, early ? 2u : 3u);
        expect_same_planes(full, skip, early ? "built lists, inputs in segment 0" : "built lists, inputs in segment 3");
    }
}

TEST(ReverseSkip, NoFlaggedOutputSkipsEverySegment) {
    SkipModel m(false);
    using K = KindAvx2F64;
    Workspace<K> ws(m.rec.tape);
    forward_ws(ws, m.rec.tape);
    HandLists lists(m.starts);
    m.lists(lists, false);
    EXPECT_TRUE(lists.attach(m.rec.tape));
    for (int b = 0; b < 16; ++b) std::fill(ws.adj_store[b].begin(), ws.adj_store[b].end(), u8{0x5A});
    const auto before = ws.adj_store;
    ReplayStats stats{};
    // The forward left the planes stale: the reverse clears them and finds nothing seeded.
    VEXAPI_Ctl_ReverseWS(m.rec.tape, ws.v, ws.d, &ws.flags, K::kind, &stats);
    EXPECT_EQ(stats.reverse_segs_run, 0u);
    EXPECT_EQ(stats.reverse_segs_skipped, 4u);
    EXPECT_EQ(ws.adj_store, before);
    for (int b = 0; b < 16; ++b)
        for (u64 s = 1; s < ws.flag_store[b].size(); ++s) EXPECT_EQ(ws.flag_store[b][s], 0) << b << " " << s;

    // Outputs without a segment (all ones) or beyond the last are not roots either.
    for (u32 bad : {~0u, 4u}) {
        lists.output_segment = {bad};
        EXPECT_TRUE(lists.attach(m.rec.tape));
        ws.begin_seeds();
        ws.seed(m.out, 0, 1.0);
        VEXAPI_Ctl_ReverseWS(m.rec.tape, ws.v, ws.d, &ws.flags, K::kind, &stats);
        EXPECT_EQ(stats.reverse_segs_run, 0u);
        EXPECT_FALSE(ws.flagged(m.x));
    }
}

// Two outputs born in one segment of a one-segment tape: the segment is pushed once (a second
// push would write past the one-entry stack, which the sanitizer pass catches).
TEST(ReverseSkip, TwoOutputsInOneSegmentPushItOnce) {
    PublicRecording rec;
    double* px = rec.cell(3.0);
    const u64 x = VEXAPI_MarkAsInput(px);
    double* p1 = rec.cell(9.0);
    VEXAPI_Mtt(px, px, p1);
    double* p2 = rec.cell(4.0);
    VEXAPI_Atc(px, 1.0, p2);
    VEXAPI_MarkAsOutput(p1);
    VEXAPI_MarkAsOutput(p2);
    const u64 again = VEXAPI_MarkAsOutput(p1);  // a second client output on y1: the same entry
    const u64 y1 = rec.code(p1), y2 = rec.code(p2);
    Tape* t = rec.stop();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(again, y1);
    ASSERT_EQ(VEXAPI_Ctl_TapeOutputCount(t), 2u);
    HandLists lists({0});
    lists.output_segment = {0, 0};
    EXPECT_TRUE(lists.attach(t));
    Workspace<KindScalarF64> ws(t);
    ws.set_value(x, 0, 3.0);
    forward_ws(ws, t);
    ws.begin_seeds();
    ws.seed(y1, 0, 1.0);
    ws.seed(y2, 0, 10.0);
    ReplayStats stats{};
    VEXAPI_Ctl_Reverse(t, ws.v, ws.d, &ws.flags, &stats);
    EXPECT_EQ(stats.reverse_segs_run, 1u);
    EXPECT_EQ(stats.reverse_segs_skipped, 0u);
    EXPECT_EQ(ws.adjoint(x), 2 * 3.0 + 10.0);
}

// The per-segment step as the skip path drives it: segments are observed through the kernel
// lookup, which the step makes for every segment it runs while compiled kernels are permitted.
struct ObservedKernels : TapeReverseKernels {
    static inline std::vector<u64> asked;
    static inline std::vector<ReverseKernelDispatch> kernels;
    static inline int notes = 0;
    static inline std::map<std::pair<const Tape*, u8>, bool> claims;
    static inline int mismatch_calls = 0;
    static void reset() {
        asked.clear();
        claims.clear();
        kernels.clear();
        notes = 0;
        mismatch_calls = 0;
    }
    static bool complete(const Tape*) { return true; }
    static u64 installed(const Tape*) { return 1; }
    static ReverseKernelDispatch* kernel(ReverseKernelDispatch* out, const Tape*, u64 s) {
        asked.push_back(s);
        *out = s < kernels.size() ? kernels[s] : ReverseKernelDispatch{};
        return out;
    }
    static void note_dispatched(const Tape*) { ++notes; }
    // The tape's once-per-tag claim as the kernel tables keep it, then the real switch and report.
    static void mismatch(const Tape* t, u8 kernel_tag, u8 workspace_tag) {
        ++mismatch_calls;
        const bool claimed = !claims[{t, workspace_tag}];
        claims[{t, workspace_tag}] = true;
        backend_mismatch_claimed(claimed, kernel_tag, workspace_tag, kDirectionReverse, notes == 0);
    }
};

// seg 0: x, a = 2x | seg 1: unrelated | seg 2: b = a * a | seg 3: c = b + 1, output.
struct ChainModel {
    PublicRecording rec;
    std::vector<u64> starts{0};
    u64 x, a, b, c, u;
    ChainModel() {
        double* px = rec.cell(1.5);
        x = VEXAPI_MarkAsInput(px);
        double* pa = rec.cell(3.0);
        VEXAPI_Mtc(px, 2.0, pa);
        a = rec.code(pa);
        cut();
        double* pu = rec.cell(2.0);
        u = VEXAPI_MarkAsInput(pu);
        double* pw = rec.cell(4.0);
        VEXAPI_Mtt(pu, pu, pw);
        cut();
        double* pb = rec.cell(9.0);
        VEXAPI_Mtt(pa, pa, pb);
        b = rec.code(pb);
        cut();
        double* pc = rec.cell(10.0);
        VEXAPI_Atc(pb, 1.0, pc);
        VEXAPI_MarkAsOutput(pc);
        c = rec.code(pc);
        rec.stop();
    }
    void cut() {
        VEXAPI_CheckPoint();
        starts.push_back(recording_position());
    }
    void lists(HandLists& l) const {
        l.output_segment = {3};
        l.inputs[3] = {{b, 2}};
        l.inputs[2] = {{a, 0}};
        l.escaping[0] = {{x, 0}, {a, 1}};
        l.escaping[2] = {{b, 1}};
        l.escaping[3] = {{c, 3}};
    }
};

TEST(ReverseSkip, ChainRunsInDescendingOrder) {
    ChainModel m;
    Tape* t = m.rec.tape;
    ASSERT_NE(t, nullptr);
    HandLists lists(m.starts);
    m.lists(lists);
    EXPECT_TRUE(lists.attach(t));
    using K = KindArm64F64;
    Workspace<K> ws(t), full(t);
    for (Workspace<K>* w : {&ws, &full}) {
        for (int l = 0; l < K::W; ++l) w->set_value(m.x, l, 1.5 + l);
        forward_ws(*w, t);
        w->begin_seeds();
        seed_all_lanes(*w, m.c, 1.0);
    }
    ObservedKernels::reset();
    ReplayStats stats{};
    stats.reverse_precond_violations = 3;
    reverse_ws_drive<K, ObservedKernels>(t, ws.v, ws.d, &ws.flags, K::tag, false, &stats);
    EXPECT_EQ(ObservedKernels::asked, (std::vector<u64>{3, 2, 0}));
    EXPECT_EQ(stats.reverse_segs_run, 3u);
    EXPECT_EQ(stats.reverse_segs_skipped, 1u);
    EXPECT_EQ(stats.reverse_precond_violations, 0u);  // c seeded; b and a flagged by the walk first
    EXPECT_EQ(ObservedKernels::mismatch_calls, 0);
    for (int l = 0; l < K::W; ++l) EXPECT_EQ(ws.adjoint(m.x, l), 8.0 * (1.5 + l) * (1 + l));  // d(4x^2)/dx

    lists.detach();
    VEXAPI_Ctl_ReverseWS(t, full.v, full.d, &full.flags, K::kind, &stats);
    expect_same_planes(ws, full, "chain");

    // The seeded drive (compute-block reverse) calls the step unseeded: an escaping variable
    // needed beyond its segment but unflagged on arrival counts as a precondition violation.
    lists.escaping[1] = {{m.u, 1}};  // segment 1 is not reached: no count
    lists.escaping[0] = {{m.x, 1}};  // nothing flags x before segment 0 runs: one count
    EXPECT_TRUE(lists.attach(t));
    ws.begin_seeds();
    seed_all_lanes(ws, m.c, 1.0);
    ObservedKernels::reset();
    reverse_ws_drive<K, ObservedKernels>(t, ws.v, ws.d, &ws.flags, K::tag, true, &stats);
    EXPECT_EQ(stats.reverse_precond_violations, 1u);
    EXPECT_EQ(ObservedKernels::asked, (std::vector<u64>{3, 2, 0}));
    for (int l = 0; l < K::W; ++l) EXPECT_EQ(ws.adjoint(m.x, l), 8.0 * (1.5 + l) * (1 + l));  // from the zero
}

// Failing either allocation of the skip path: error 1, and the drive walks the whole tape.
TEST(ReverseSkip, AllocationFailureWalksTheWholeTape) {
    SkipModel m(true);
    Tape* t = m.rec.tape;
    using K = KindAvx512F64;
    auto run = [&](Workspace<K>& ws, ReplayStats* stats) {
        for (int l = 0; l < K::W; ++l) {
            ws.set_value(m.x, l, 0.5 + l);
            ws.set_value(m.y, l, 2.0 - l);
        }
        forward_ws(ws, t);
        ws.begin_seeds();
        seed_all_lanes(ws, m.out, 1.0);
        VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, stats);
    };
    Workspace<K> full(t);
    run(full, nullptr);
    HandLists lists(m.starts);
    m.lists(lists, true);
    EXPECT_TRUE(lists.attach(t));
    for (u64 nth : {1, 2}) {
        Workspace<K> ws(t);
        ReplayStats stats{};
        VEXAPI_Ctl_ClearError();
        test_fail_nth_allocation(nth);
        run(ws, &stats);
        EXPECT_GE(test_fail_nth_allocation(0), nth);
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1) << nth;
        VEXAPI_Ctl_ClearError();
        EXPECT_EQ(stats.reverse_segs_run, 4u);
        EXPECT_EQ(stats.reverse_segs_skipped, 0u);
        expect_same_planes(full, ws, "allocation failure");
    }
}

// ---- the reverse backend-mismatch notice of the skip path ----------------------------------------

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const char* const kFullNotice = "[vexa] this tape has compiled REVERSE kernels for";

void foreign_kernel(void* const*, void* const*) { ADD_FAILURE() << "a kernel of a foreign tag ran"; }
int g_matching_calls = 0;
void matching_kernel(void* const*, void* const*) { ++g_matching_calls; }

// Replays the early-input model `times` times on avx2-f32 with foreign kernels on every segment
// (segment 3 matching instead when `one_matches`); returns what went to standard error.
std::string replay_with_kernels(int times, bool one_matches) {
    using K = KindAvx2F32;
    SkipModel m(true);
    Tape* t = m.rec.tape;
    HandLists lists(m.starts);
    m.lists(lists, true);
    EXPECT_TRUE(lists.attach(t));
    ObservedKernels::reset();
    const ReverseKernelDispatch foreign{foreign_kernel, nullptr, 0, 1, 0, nullptr, 1, 0, 0};
    ObservedKernels::kernels = {foreign, foreign, foreign, foreign};
    if (one_matches) ObservedKernels::kernels[3] = {matching_kernel, nullptr, 0, K::tag, 0, nullptr, 1, 0, 0};
    Workspace<K> ws(t);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < times; ++i) {
        forward_ws(ws, t);
        ws.begin_seeds();
        seed_all_lanes(ws, m.out, 1.0);
        ReplayStats stats{};
        reverse_ws_drive<K, ObservedKernels>(t, ws.v, ws.d, &ws.flags, K::tag, false, &stats);
        EXPECT_EQ(stats.reverse_used_compiled, one_matches ? 1 : 0);
        EXPECT_EQ(stats.reverse_segs_run, 2u);
    }
    return ::testing::internal::GetCapturedStderr();
}

TEST(ReverseSkipNotices, OncePerTapeAndTagNoneWhenAKernelRan) {
    unsetenv("VEXANG_QUIET_BACKEND_MISMATCH");
    std::string err = replay_with_kernels(4, false);
    EXPECT_EQ(count(err, kFullNotice), 1) << err;
    EXPECT_NE(err.find("compiled REVERSE kernels for avx2-f64 (VEXAPI_WS_Avx2F64, 4 lanes), but this replay drives "
                       "avx2-f32 (VEXAPI_WS_Avx2F32, 8 lanes)"),
              std::string::npos)
        << err;
    EXPECT_EQ(ObservedKernels::mismatch_calls, 4);  // one gate per replay; the tape's claim holds

    g_matching_calls = 0;
    err = replay_with_kernels(3, true);
    EXPECT_EQ(err, "");
    EXPECT_EQ(g_matching_calls, 3);
    EXPECT_EQ(ObservedKernels::notes, 3);
    EXPECT_EQ(ObservedKernels::mismatch_calls, 0);
}

// Child of the next test: replays a mismatching tape three times with standard error as it is.
TEST(ReverseSkipNotices, ChildReplays) {
    if (!std::getenv("VEXA_TEST_SKIP_NOTICE_CHILD")) GTEST_SKIP() << "run by QuietSwitchInAFreshProcess";
    std::string err = replay_with_kernels(3, false);
    std::fputs(err.c_str(), stderr);
}

std::string run_child(bool quiet) {
    std::vector<std::string> env_text;
    for (char** p = environ; *p; ++p)
        if (std::string(*p).rfind("VEXANG_QUIET_BACKEND_MISMATCH=", 0) != 0) env_text.push_back(*p);
    env_text.push_back("VEXA_TEST_SKIP_NOTICE_CHILD=1");
    if (quiet) env_text.push_back("VEXANG_QUIET_BACKEND_MISMATCH=1");
    std::vector<char*> env;
    for (std::string& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* self = "/proc/self/exe";
    const char* argv[] = {self, "--gtest_filter=ReverseSkipNotices.ChildReplays", nullptr};
    pid_t pid;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, const_cast<char* const*>(argv), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    if (spawned != 0) return "spawn failed";
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

TEST(ReverseSkipNotices, QuietSwitchInAFreshProcess) {
    EXPECT_EQ(count(run_child(false), kFullNotice), 1);
    EXPECT_EQ(run_child(true).find("[vexa]"), std::string::npos);
}

TEST(TapeBuildSegLists, NullTapeAttachedAndBuiltLists) {
    EXPECT_FALSE(VEXAPI_Ctl_TapeBuildSegLists(nullptr));
    ChainModel m;
    ASSERT_NE(m.rec.tape, nullptr);
    HandLists lists(m.starts);
    m.lists(lists);
    EXPECT_TRUE(lists.attach(m.rec.tape));
    EXPECT_TRUE(VEXAPI_Ctl_TapeBuildSegLists(m.rec.tape));
    SegListsView view;
    EXPECT_TRUE(seg_lists_view_unlocked(m.rec.tape, &view));  // the attached lists
    lists.detach();
    EXPECT_FALSE(seg_lists_view_unlocked(m.rec.tape, &view));  // nothing built yet
    EXPECT_TRUE(VEXAPI_Ctl_TapeBuildSegLists(m.rec.tape));
    EXPECT_TRUE(seg_lists_view_unlocked(m.rec.tape, &view));
    EXPECT_EQ(view.segment_count, m.starts.size());
    // Lists for another segment count are refused.
    HandLists wrong({0, 16});
    EXPECT_FALSE(test_attach_seg_lists(m.rec.tape, &wrong.view()));
}

}  // namespace
