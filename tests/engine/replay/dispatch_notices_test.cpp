// The backend-mismatch notices: exact texts, the process-wide cap per direction and workspace
// tag, the environment switch, and names of tags that name no workspace kind. Each test uses
// its own workspace tags, since the counters live as long as the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "replay/dispatch_notices.h"

using namespace vexang;

namespace {

// Captures stderr around one notice call and returns the printed text. The call also advances the
// process-wide count for its direction and workspace tag, so the same arguments give different
// text later and the order of the calls in a test matters.
std::string report(u8 kernel_tag, u8 workspace_tag, u8 direction, bool first) {
    ::testing::internal::CaptureStderr();
    report_backend_mismatch(kernel_tag, workspace_tag, direction, first);
    return ::testing::internal::GetCapturedStderr();
}

// Follows the words "which the" in the expected text, so it has to start with a space.
const char* const kFullTail =
    " kernels already match - or, for a workspace of THIS kind, choose the backend at the tape's FIRST compile";
// Starts with the full stop that closes the sentence after the parenthesised hint, which is why
// the hint is spliced in between these two constants.
const char* const kFullEnd =
    ". Recompiling a tape that is already compiled does NOT help: a segment that is not untried is never re-emitted, "
    "and compile() still returns a non-zero kernel count. Interpreting on a mismatch is defined behaviour, not an "
    "error - only this notice is new. Reported once per (tape, workspace kind); silence it with "
    "VEXANG_QUIET_BACKEND_MISMATCH=1.\n";

// Walks one counter through its whole life: the full notice, three short ones, the suppression
// line as the fifth, then silence. The fourth argument picks the wording of the full notice: true
// says the compile was wasted, false says another drive used the kernels.
TEST(DispatchNotices, FivePerDirectionAndWorkspaceTag) {
    EXPECT_EQ(report(1, 0, kDirectionForward, true),
              std::string("[vexa] this tape has compiled FORWARD kernels for avx2-f64 (VEXAPI_WS_Avx2F64, 4 lanes), "
                          "but this replay drives scalar-f64 (VEXAPI_WS_ScalarF64, 1 lane) - the tags do not match, so "
                          "every segment INTERPRETED: same numbers, and SLOWER than never compiling, because the "
                          "compile ran and its output is unused.\n"
                          "[vexa] Fix either side: replay on the avx2-f64 workspace kind, which the") +
                  kFullTail + " (VEXAPI_Ctl_HostScalarJitBackend() in C++, or compile('jit-scalar') in Python)" +
                  kFullEnd);
    // The kernel tag changes from 1 to 2 here, yet these calls continue the count begun above,
    // because only the direction and the workspace tag select the counter.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(report(2, 0, kDirectionForward, false),
                  "[vexa] again: compiled FORWARD kernels for avx512-f64, replay drives scalar-f64 - interpreting. See "
                  "the first backend-mismatch notice above.\n");
    // One full and three short notices have gone out, so this fifth call announces the
    // suppression.
    EXPECT_EQ(report(1, 0, kDirectionForward, true),
              "[vexa] further FORWARD backend-mismatch notices for the scalar-f64 workspace kind are suppressed for "
              "the rest of this process.\n");
    EXPECT_EQ(report(1, 0, kDirectionForward, true), "");
    EXPECT_EQ(report(1, 0, kDirectionForward, true), "");
    // The other direction and other workspace tags keep their own counts.
    EXPECT_EQ(report(18, 0, kDirectionReverse, false),
              std::string("[vexa] this tape has compiled REVERSE kernels for scalar-f32 (VEXAPI_WS_ScalarF32, 1 "
                          "lane), but this replay drives scalar-f64 (VEXAPI_WS_ScalarF64, 1 lane) - the tags do not "
                          "match, so every segment INTERPRETED: same numbers, at interpreter speed. (Another drive of "
                          "this tape DID dispatch these kernels, so the compile is not wasted - this workspace kind "
                          "simply cannot use it.)\n"
                          "[vexa] Fix either side: replay on the scalar-f32 workspace kind, which the") +
                  kFullTail + " (VEXAPI_Ctl_HostScalarJitBackend() in C++, or compile('jit-scalar') in Python)" +
                  kFullEnd);
    // Workspace tag 20 has not been reported before, so its first notice is the full one even
    // though forward notices for tag 0 are exhausted.
    EXPECT_NE(report(0, 20, kDirectionForward, true).find(
                  "replay drives avx512-f32 (VEXAPI_WS_Avx512F32, 16 lanes)"),
              std::string::npos);
}

// Kernel tag 5 has no name and is printed as a number, both in the description and in the advice
// on how to fix the mismatch.
TEST(DispatchNotices, TagsWithoutNamesAndTheNonScalarHint) {
    std::string full = report(5, 19, kDirectionForward, true);
    EXPECT_NE(full.find("compiled FORWARD kernels for backend dispatch tag 5, but this replay drives avx2-f32 "
                        "(VEXAPI_WS_Avx2F32, 8 lanes)"),
              std::string::npos)
        << full;
    EXPECT_NE(full.find("replay on the backend dispatch tag 5 workspace kind"), std::string::npos);
    // Kernel tags 1 and 18 got the scalar JIT hint in the test above; tag 5 gets a pointer to the
    // backend selectors instead.
    EXPECT_NE(full.find("FIRST compile (see VEXAPI_CompileBackend in apiNG for the selectors that store under that "
                        "tag). Recompiling"),
              std::string::npos);
    // The short form comes from the count alone: the last argument is still true here, as in the
    // call that printed the full text.
    EXPECT_EQ(report(5, 19, kDirectionForward, true),
              "[vexa] again: compiled FORWARD kernels for backend dispatch tag 5, replay drives avx2-f32 - "
              "interpreting. See the first backend-mismatch notice above.\n");
    // Workspace tags of 31 and above share one counter and are printed by number.
    EXPECT_NE(report(1, 40, kDirectionReverse, true).find("this replay drives backend dispatch tag 40 - "),
              std::string::npos);
    // Tag 40 has already taken the shared counter's full notice, so tag 31 gets the short one,
    // still under its own number.
    EXPECT_NE(report(1, 31, kDirectionReverse, true).find("[vexa] again: compiled REVERSE kernels for avx2-f64, "
                                                          "replay drives backend dispatch tag 31 - interpreting."),
              std::string::npos);
    EXPECT_EQ(workspace_kind_name(7).short_name, std::string("arm64-f64"));
    EXPECT_EQ(workspace_kind_name(8).long_name, std::string("arm64-f32 (VEXAPI_WS_Arm64F32, 4 lanes)"));
    // A tag without a workspace kind yields a null long name, so code that prints the name has to
    // test it first.
    EXPECT_EQ(workspace_kind_name(3).long_name, nullptr);
}

// The environment is looked up after each successful claim; a silenced claim prints nothing.
TEST(DispatchNotices, QuietSwitchAndClaims) {
    // Passes a fixed mismatch, kernel tag 1 on workspace tag 2 in reverse, and varies only the
    // claim, so differences in output come from the claim, the environment or the count.
    auto claimed = [](bool claim) {
        ::testing::internal::CaptureStderr();
        backend_mismatch_claimed(claim, 1, 2, kDirectionReverse, true);
        return ::testing::internal::GetCapturedStderr();
    };
    // The variable may be set in the shell that runs the tests; clearing it makes the failed claim
    // the reason for the silence.
    unsetenv("VEXANG_QUIET_BACKEND_MISMATCH");
    EXPECT_EQ(claimed(false), "");
    for (const char* quiet : {"1", "yes"}) {
        setenv("VEXANG_QUIET_BACKEND_MISMATCH", quiet, 1);
        EXPECT_TRUE(backend_mismatch_quiet());
        EXPECT_EQ(claimed(true), "") << quiet;
    }
    // A variable that is set but empty counts as not quiet, the same as "0".
    for (const char* loud : {"0", ""}) {
        setenv("VEXANG_QUIET_BACKEND_MISMATCH", loud, 1);
        EXPECT_FALSE(backend_mismatch_quiet());
        EXPECT_NE(claimed(true), "") << loud;
    }
    unsetenv("VEXANG_QUIET_BACKEND_MISMATCH");
    // This is the third printed notice for this counter, after the two loud ones. Had the two
    // silenced claims been counted it would be the fifth and print the suppression line, so the
    // short form shows that quiet claims use up nothing.
    EXPECT_NE(claimed(true).find("[vexa] again: compiled REVERSE kernels for avx2-f64, replay drives avx512-f64"),
              std::string::npos);
    // Without kernel tables nothing is claimed, so the gates print nothing.
    ::testing::internal::CaptureStderr();
    // The quiet switch is off at this point, so the empty output is due to the gates themselves.
    check_backend_mismatch(nullptr, 1, 2);
    check_reverse_backend_mismatch(nullptr, 1, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
