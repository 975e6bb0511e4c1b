/*
 * Decides whether a replay may enter compiled kernels and explains on stderr when it may not. Two
 * predicates test the value and adjoint tables for the entries a kernel needs and return false
 * when one is null, printing at most one notice per cause for the whole process. The mismatch path
 * runs from a check function through a claim on the tape and the environment switch to the report,
 * which limits its output per direction and workspace tag. The shared state is atomic, so
 * concurrent replays neither repeat a one-time notice nor exceed the limit.
 */
#include "replay/dispatch_notices.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "compile/kernel_tables.h"
#include "lane_pack/workspace_kinds.h"

namespace vexang {

namespace {

// Separate flags, so that a missing math table does not silence a later notice about a missing
// plane.
std::atomic<u8> g_missing_tables_notice_given{0};
std::atomic<u8> g_missing_plane_notice_given{0};

// Per direction and workspace tag (tags of 31 and above share the last counter).
std::atomic<u32> g_mismatch_notice_counts[2][32];

// Five notices per counter: the full text (count 0), three short reminders (1 to 3), and the line
// announcing suppression (4).
constexpr u32 kNoticeCap = 5;

}  // namespace

// A tag absent from the table yields two null names, so callers must test long_name before
// printing.
WorkspaceKindNames workspace_kind_name(u8 tag) {
    for (const WorkspaceKindInfo& k : kWorkspaceKinds)
        if (k.tag == tag) return {k.long_name, k.short_name};
    return {nullptr, nullptr};
}

void missing_tables_notice() {
    // The exchange returns the previous value, so exactly one of several racing threads sees 0 and
    // prints.
    if (g_missing_tables_notice_given.exchange(1) != 0) return;
    std::fputs(
        "[vexa] compiled transcendental kernels were NOT dispatched: the replay value table carries no bank-4 "
        "constant table / bank-12 scratch plane (v[4]/v[12] null).\n"
        "[vexa] Those segments replay on the interpreter: identical results, slower. Cause: a hand-built bank "
        "table, or a client binary built against vexa-ng headers older than 2.10.0. Rebuild the client, or set "
        "v[4] = VEXAPI_Ctl_TranscConstTable() and allocate VEXAPI_Ctl_TapeTranscScratchRows(tape) rows for "
        "v[12].\n",
        stderr);
}

bool transc_tables_present(void* const* values, bool needs_tables) {
    // The needs_tables test comes first so that values is not indexed for kernels without math
    // tables. One null entry of the two is enough to refuse.
    if (!needs_tables || (values[VEXAPI_VT_TranscConsts] && values[VEXAPI_VT_MathScratch])) return true;
    missing_tables_notice();
    return false;
}

// Bit e of a mask stands for entry e of the matching table. Value entries are examined before
// adjoint entries, lowest first, and the first gap ends the search, so the notice names only that
// one.
bool kernel_planes_present(void* const* values, void* const* adjoints, u64 value_planes, u64 adjoint_planes) {
    // Entries 4 and 12 are the math tables, whose absence transc_tables_present reports.
    value_planes &= ~((u64{1} << VEXAPI_VT_TranscConsts) | (u64{1} << VEXAPI_VT_MathScratch));
    for (u32 side = 0; side < 2; ++side) {
        u64 m = side == 0 ? value_planes : adjoint_planes & 0xFFFF;
        void* const* table = side == 0 ? values : adjoints;
        // Clearing the lowest set bit visits just the required entries: mask 0b1010 gives e = 1,
        // then e = 3. The loop condition also keeps zero away from __builtin_ctzll, whose result
        // is undefined there.
        for (; m; m &= m - 1) {
            const u32 e = static_cast<u32>(__builtin_ctzll(m));
            if (side == 0 && e >= VEXAPI_VT_ClientEntries) continue;
            // A null table counts as missing every entry asked of it, but passes when its mask is
            // empty.
            if (table && table[e]) continue;
            // Both sides share this flag: after a value gap has been printed, an adjoint gap still
            // returns false, but silently.
            if (g_missing_plane_notice_given.exchange(1) == 0)
                std::fprintf(stderr,
                             "[vexa] a compiled kernel was NOT dispatched: the replay %s table carries no plane at "
                             "entry %u, which the kernel reads. Those segments replay on the interpreter: identical "
                             "results, slower. Fill every entry the workspace kind defines (see the value-table "
                             "layout in apiNG.h).\n",
                             side == 0 ? "value" : "adjoint", e);
            return false;
        }
    }
    return true;
}

// Unset, empty, or anything beginning with '0' leaves the notices on; any other text, even
// "false", turns them off.
bool backend_mismatch_quiet() {
    const char* s = std::getenv("VEXANG_QUIET_BACKEND_MISMATCH");
    return s && s[0] != '\0' && s[0] != '0';
}

void report_backend_mismatch(u8 kernel_tag, u8 workspace_tag, u8 direction, bool no_kernel_dispatched_yet) {
    // These buffers back the fallback names, so they must stay in scope until the last fprintf
    // below.
    char kernel_buf[48], workspace_buf[48];
    WorkspaceKindNames k = workspace_kind_name(kernel_tag);
    WorkspaceKindNames w = workspace_kind_name(workspace_tag);
    if (!k.long_name) {
        std::snprintf(kernel_buf, sizeof kernel_buf, "backend dispatch tag %u", unsigned{kernel_tag});
        k = {kernel_buf, kernel_buf};
    }
    if (!w.long_name) {
        std::snprintf(workspace_buf, sizeof workspace_buf, "backend dispatch tag %u", unsigned{workspace_tag});
        w = {workspace_buf, workspace_buf};
    }
    const char* dir = direction == kDirectionForward ? "FORWARD" : "REVERSE";

    // The clamp keeps the index inside the 32 slots: tag 40, for example, counts in slot 31.
    std::atomic<u32>& counter = g_mismatch_notice_counts[direction == kDirectionForward ? 0 : 1]
                                                        [workspace_tag < 31 ? workspace_tag : 31];
    // A plain read first only avoids needless increments; the add decides what is printed.
    if (counter.load(std::memory_order_relaxed) >= kNoticeCap) return;
    // If two threads both load 4, one gets old = 4 and prints the suppression line, while the
    // other gets 5 and returns.
    u32 old = counter.fetch_add(1);
    if (old >= kNoticeCap) return;

    if (old == 0) {
        const char* speed = no_kernel_dispatched_yet
                                ? "and SLOWER than never compiling, because the compile ran and its output is unused."
                                : "at interpreter speed. (Another drive of this tape DID dispatch these kernels, so "
                                  "the compile is not wasted - this workspace kind simply cannot use it.)";
        const char* hint = workspace_tag == 0
                               ? " (VEXAPI_Ctl_HostScalarJitBackend() in C++, or compile('jit-scalar') in Python)"
                               : " (see VEXAPI_CompileBackend in apiNG for the selectors that store under that tag)";
        std::fprintf(stderr,
                     "[vexa] this tape has compiled %s kernels for %s, but this replay drives %s - the tags do not "
                     "match, so every segment INTERPRETED: same numbers, %s\n"
                     "[vexa] Fix either side: replay on the %s workspace kind, which the kernels already match - "
                     "or, for a workspace of THIS kind, choose the backend at the tape's FIRST compile%s. "
                     "Recompiling a tape that is already compiled does NOT help: a segment that is not untried is "
                     "never re-emitted, and compile() still returns a non-zero kernel count. Interpreting on a "
                     "mismatch is defined behaviour, not an error - only this notice is new. Reported once per "
                     "(tape, workspace kind); silence it with VEXANG_QUIET_BACKEND_MISMATCH=1.\n",
                     dir, k.long_name, w.long_name, speed, k.short_name, hint);
    } else if (old < kNoticeCap - 1) {
        std::fprintf(stderr,
                     "[vexa] again: compiled %s kernels for %s, replay drives %s - interpreting. See the first "
                     "backend-mismatch notice above.\n",
                     dir, k.short_name, w.short_name);
    } else {
        std::fprintf(stderr,
                     "[vexa] further %s backend-mismatch notices for the %s workspace kind are suppressed for the "
                     "rest of this process.\n",
                     dir, w.short_name);
    }
    std::fflush(stderr);
}

void backend_mismatch_claimed(bool claimed, u8 kernel_tag, u8 workspace_tag, u8 direction,
                              bool no_kernel_dispatched_yet) {
    // The quiet test precedes the counter, so silenced mismatches use up none of the five notices.
    if (!claimed || backend_mismatch_quiet()) return;
    report_backend_mismatch(kernel_tag, workspace_tag, direction, no_kernel_dispatched_yet);
}

void check_backend_mismatch(Tape* tape, u8 kernel_tag, u8 workspace_tag) {
    bool first = false;
    // The claim also fills first, which selects the wording about wasted compile time; it starts
    // as false so that it has a defined value in any case.
    bool claimed = claim_mismatch_notice(tape, workspace_tag, &first);
    backend_mismatch_claimed(claimed, kernel_tag, workspace_tag, kDirectionForward, first);
}

void check_reverse_backend_mismatch(Tape* tape, u8 kernel_tag, u8 workspace_tag) {
    bool first = false;
    bool claimed = claim_reverse_mismatch_notice(tape, workspace_tag, &first);
    backend_mismatch_claimed(claimed, kernel_tag, workspace_tag, kDirectionReverse, first);
}

}  // namespace vexang
