// Checks that decide whether a compiled segment kernel can run on a workspace, and the
// rate-limited notices on standard error that say why a compiled tape ran on the interpreter.
// None of this changes results.
#pragma once

#include "recording/tape.h"

namespace vexang {

struct WorkspaceKindNames {
    const char* long_name;   // null for a tag that names no workspace kind
    const char* short_name;
};

WorkspaceKindNames workspace_kind_name(u8 tag);

inline constexpr u8 kDirectionForward = 0;
inline constexpr u8 kDirectionReverse = 1;

// Prints the missing-tables notice unless it was given before in this process.
void missing_tables_notice();

// True when the kernel needs no tables or v[4] and v[12] are both present; otherwise gives the
// missing-tables notice (once per process) and returns false.
bool transc_tables_present(void* const* values, bool needs_tables);

// Every other table entry a kernel dereferences (bits of value_planes over the value table, of
// adjoint_planes over the adjoint table) is set; otherwise a once-per-process notice names the
// first missing entry and the result is false (the segment is interpreted).
bool kernel_planes_present(void* const* values, void* const* adjoints, u64 value_planes, u64 adjoint_planes);

// Whether VEXANG_QUIET_BACKEND_MISMATCH silences the notices (looked up on every call).
bool backend_mismatch_quiet();

// One backend-mismatch notice under the process-wide cap of five per direction and workspace tag.
void report_backend_mismatch(u8 kernel_tag, u8 workspace_tag, u8 direction, bool no_kernel_dispatched_yet);

// After a tape's notice for (direction, workspace tag) was claimed: the environment switch, then
// the report. Nothing when the claim failed.
void backend_mismatch_claimed(bool claimed, u8 kernel_tag, u8 workspace_tag, u8 direction,
                              bool no_kernel_dispatched_yet);

// The forward and reverse gates: claim the tape's notice, then report unless silenced.
void check_backend_mismatch(Tape* tape, u8 kernel_tag, u8 workspace_tag);
void check_reverse_backend_mismatch(Tape* tape, u8 kernel_tag, u8 workspace_tag);

}  // namespace vexang
