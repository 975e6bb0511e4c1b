// The segment-skipping reverse of a whole tape: from the segments where the flagged
// differentiable outputs were born, the segments reachable backwards through the cross-segment
// input lists are reversed, last to first, through the per-segment step; every other segment is
// skipped. The whole-tape drive takes this path whenever the tape's segment lists exist with
// their liveness part.
#pragma once

#include "replay/reverse_drive.h"

namespace vexang {

// False, with the workspace untouched and the failure error set, when the working memory cannot
// be allocated; the drive then walks the whole tape. Otherwise writes the reverse segments run
// and skipped (they add up to the view's segment count) and returns true. The per-segment step
// runs unseeded whatever mode the drive is in; *used_compiled (cleared by the caller) becomes 1
// when a compiled reverse kernel ran.
template <class K, class Kernels>
bool reverse_skip_segments(const Tape* tape, const SegListsView* view, void* const* v, void* const* d,
                           AdjFlagPlanes* flags, bool compiled_allowed, u8* used_compiled, u8 tag,
                           ReplayStats* stats) {
    const u64 n = view->segment_count;
    u8* reached = static_cast<u8*>(engine_malloc(n ? n : 1));
    u64* stack = static_cast<u64*>(engine_malloc(n ? n * sizeof(u64) : 1));
    if (!reached || !stack) {
        if (!reached) record_failure();
        if (!stack) record_failure();
        engine_free(reached);
        engine_free(stack);
        return false;
    }
    std::memset(reached, 0, n);
    u64 top = 0;

    // Roots: the segments of the flagged differentiable outputs, each pushed once.
    for (u64 j = 0; j < tape->outputs.size; ++j) {
        const u64 c = tape->outputs.data[j];
        if (c == 0 || code_bank(c) == 0 || !kind_differentiable(code_bank(c))) continue;
        const u8* fp = flags->planes[code_bank(c)];
        if (!fp || fp[code_slot(c)] != 1) continue;
        const u32 t = view->output_birth_seg[j];
        if (t >= n || reached[t]) continue;  // all ones: no segment
        reached[t] = 1;
        stack[top++] = t;
    }
    // Closure over the producers of every reached segment's cross-segment inputs.
    while (top) {
        const u64 s = stack[--top];
        for (u64 k = view->live_in_begin[s]; k < view->live_in_end[s]; ++k) {
            const u32 t = view->live_in_birth_seg[k];
            if (t >= n || reached[t]) continue;
            reached[t] = 1;
            stack[top++] = t;
        }
    }

    u8 first_mismatch = 0xFF;
    u64 run = 0, skipped = 0;
    for (u64 s = n; s-- > 0;) {
        if (!reached[s]) {
            ++skipped;
            continue;
        }
        reverse_segment<K, Kernels>(tape, view, v, d, flags, s, compiled_allowed, tag, used_compiled, &first_mismatch,
                                    false, stats);
        ++run;
    }
    if (*used_compiled) {
        Kernels::note_dispatched(tape);
    } else if (first_mismatch != 0xFF) {
        Kernels::mismatch(tape, first_mismatch, tag);
    }
    if (stats) {
        stats->reverse_segs_run = run;
        stats->reverse_segs_skipped = skipped;
    }
    engine_free(reached);
    engine_free(stack);
    return true;
}

}  // namespace vexang
