// Reverse entry points: the whole-tape reverse (unseeded exports, seeded entry of the compute-block
// drive) and the five exports that reverse a range of segments.
#include "replay/reverse_drive.h"
#include "replay/reverse_skip.h"

namespace vexang {

namespace {

// Instances differ only in K: the lane type picks the code at compile time, while K::tag hands the
// same choice to the drive as a run-time value.
template <class K>
void reverse_whole(const Tape* tape, void* const* v, void* const* d, AdjFlagPlanes* flags, bool seeded,
                   ReplayStats* stats) {
    reverse_ws_drive<K>(tape, v, d, flags, K::tag, seeded, stats);
}

// Segments number one more than the checkpoints and last is inclusive, so last may equal
// checkpoints.size: with 3 checkpoints, 0..3 are valid and 4 is refused. It reads through tape, so
// callers test args_ok first.
bool range_ok(const Tape* tape, u64 first, u64 last) { return first <= last && last <= tape->checkpoints.size; }

// Relies on range_ok having passed, since last - first + 1 would wrap for a reversed pair.
// Segments 1 to 3 count as 3 run, and a single segment as 1.
void range_counts(ReplayStats* stats, u64 first, u64 last) {
    if (!stats) return;
    stats->reverse_segs_skipped = 0;
    stats->reverse_segs_run = last - first + 1;
}

// A range reversed like a complete replay: clear a stale workspace, give unflagged adjoint taps a
// zero, walk every record of the range, and leave the planes stale. Nothing ran compiled.
template <class K>
void reverse_range_walk(const Tape* tape, void* const* v, void* const* d, AdjFlagPlanes* flags, u64 first, u64 last,
                        ReplayStats* stats) {
    // Must come before the taps are zeroed and the walk starts, because both work from the flags.
    if (adj_flags_state(flags) == VEXAPI_ADJ_STALE) clear_adj_flags(tape, flags);
    // The caller's table is const, so its sixteen plane pointers are copied; the copies still
    // point at the caller's planes, where the adjoints land.
    void* adj[16];
    for (int b = 0; b < 16; ++b) adj[b] = d[b];
    zero_unflagged_diff_taps<K>(tape, adj, flags);
    reverse_ops<K>(tape, v, adj, flags, segment_begin_chunk(tape, first), segment_end_chunk(tape, last));
    range_counts(stats, first, last);
    if (stats) stats->reverse_used_compiled = 0;
    // The next walk finds this state and clears first, so adjoints do not carry over between two
    // calls. A reverse split into pieces needs the NoClear forms, later segments first: 2..3, then
    // 0..1.
    mark_adj_flags_stale(flags);
}

// A range reversed segment by segment where the tape allows it (compiled kernels included), else
// walked; the flag-plane state is the caller's. Unseeded forms give unflagged taps a zero first.
template <class K>
void reverse_range_step(const Tape* tape, void* const* v, void* const* d, AdjFlagPlanes* flags, u64 first, u64 last,
                        bool seeded, ReplayStats* stats) {
    void* adj[16];
    for (int b = 0; b < 16; ++b) adj[b] = d[b];
    if (!seeded) zero_unflagged_diff_taps<K>(tape, adj, flags);
    // Starts at 0 so that a range that falls back to the interpreter is not reported as compiled.
    u8 used = 0;
    // The fallback walks the whole range from its start, so a false return has to mean that no
    // segment was reversed yet; otherwise its adjoints would be accumulated twice.
    if (!reverse_segment_range<K>(tape, v, adj, flags, first, last, K::tag, &used, stats, seeded))
        reverse_ops<K>(tape, v, adj, flags, segment_begin_chunk(tape, first), segment_end_chunk(tape, last));
    // Written after the segment run, so these counts replace whatever that call left in the same
    // two fields.
    range_counts(stats, first, last);
    if (stats) stats->reverse_used_compiled = used;
}

// The stats pointer is not tested because it is optional; the range helpers check it before each
// write.
bool args_ok(const Tape* tape, const void* v, const void* d, const void* flags) { return tape && v && d && flags; }

}  // namespace

void reverse_ws_seeded(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                       ReplayStats* stats) {
    if (!args_ok(tape, v, d, flags)) return;
    // Only the type of k matters: decltype(k) turns the run-time kind into the template instance.
    with_workspace_kind(kind, [&](auto k) { reverse_whole<decltype(k)>(tape, v, d, flags, true, stats); });
}

}  // namespace vexang

using namespace vexang;

extern "C" {

// Takes no kind, so the planes must be laid out for scalar-f64.
VEXAPI void VEXAPI_Ctl_Reverse(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                               ReplayStats* stats) {
    if (!args_ok(tape, v, d, flags)) return;
    reverse_whole<KindScalarF64>(tape, v, d, flags, false, stats);
}

VEXAPI void VEXAPI_Ctl_ReverseWS(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                 ReplayStats* stats) {
    if (!args_ok(tape, v, d, flags)) return;
    with_workspace_kind(kind, [&](auto k) { reverse_whole<decltype(k)>(tape, v, d, flags, false, stats); });
}

VEXAPI void VEXAPI_Ctl_ReverseRange(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                    uint64_t first, uint64_t last, ReplayStats* stats) {
    // The order of the tests matters: range_ok dereferences the tape. A refused call returns
    // silently, with stats left unwritten.
    if (!args_ok(tape, v, d, flags) || !range_ok(tape, first, last)) return;
    reverse_range_walk<KindScalarF64>(tape, v, d, flags, first, last, stats);
}

VEXAPI void VEXAPI_Ctl_ReverseRangeWS(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                      int32_t kind, uint64_t first, uint64_t last, ReplayStats* stats) {
    if (!args_ok(tape, v, d, flags) || !range_ok(tape, first, last)) return;
    with_workspace_kind(kind, [&](auto k) { reverse_range_walk<decltype(k)>(tape, v, d, flags, first, last, stats); });
}

// Neither clears a stale workspace nor marks the planes stale afterwards, so the caller has to
// manage that state between ranges.
VEXAPI void VEXAPI_Ctl_ReverseRangeNoClear(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                           uint64_t first, uint64_t last, ReplayStats* stats) {
    if (!args_ok(tape, v, d, flags) || !range_ok(tape, first, last)) return;
    reverse_range_step<KindScalarF64>(tape, v, d, flags, first, last, false, stats);
}

VEXAPI void VEXAPI_Ctl_ReverseRangeNoClearWS(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                             int32_t kind, uint64_t first, uint64_t last, ReplayStats* stats) {
    if (!args_ok(tape, v, d, flags) || !range_ok(tape, first, last)) return;
    with_workspace_kind(kind, [&](auto k) {
        reverse_range_step<decltype(k)>(tape, v, d, flags, first, last, false, stats);
    });
}

// Differs from the unseeded NoClear form in that unflagged adjoint taps are not zeroed first.
VEXAPI void VEXAPI_Ctl_ReverseRangeSeededWS(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                            int32_t kind, uint64_t first, uint64_t last, ReplayStats* stats) {
    if (!args_ok(tape, v, d, flags) || !range_ok(tape, first, last)) return;
    with_workspace_kind(kind, [&](auto k) {
        reverse_range_step<decltype(k)>(tape, v, d, flags, first, last, true, stats);
    });
}

}  // extern "C"
