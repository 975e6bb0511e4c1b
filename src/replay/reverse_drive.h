// The reverse drives: the per-segment step (a compiled reverse kernel after the adjoints it
// expects are zeroed and flagged, or the walker with dead adjoints kept out of the walk), the step
// over a range of segments, and the whole-tape drive with its lazy clear, the zeroing of unseeded
// outputs and adjoint taps, and the statistics.
#pragma once

#include <cstring>

#include "compile/kernel_tables.h"
#include "lane_pack/workspace_kinds.h"
#include "recording/tape.h"
#include "replay/dispatch_notices.h"
#include "replay/forward_drive.h"
#include "replay/reverse_ops.h"
#include "replay/workspace_tables.h"

namespace vexang {

// Where the reverse drives find the tape's segment lists, its reverse kernels and its notice gate.
struct TapeReverseKernels {
    static bool lists(const Tape* t, SegListsView* out) { return seg_lists_view_unlocked(t, out); }
    static bool complete(const Tape* t) { return reverse_table_complete(t); }
    static u64 installed(const Tape* t) { return reverse_table_installed_count(t); }
    static ReverseKernelDispatch* kernel(ReverseKernelDispatch* out, const Tape* t, u64 s) {
        return reverse_kernel_for_segment(out, t, s);
    }
    static void note_dispatched(const Tape* t) { note_reverse_kernel_dispatched(t); }
    static void mismatch(const Tape* t, u8 kernel_tag, u8 workspace_tag) {
        check_reverse_backend_mismatch(const_cast<Tape*>(t), kernel_tag, workspace_tag);
    }
};

// The segment-skipping reverse of a whole tape (replay/reverse_skip.h, which every place that
// instantiates the whole-tape drive includes); false sends the drive to the full walk.
template <class K, class Kernels>
bool reverse_skip_segments(const Tape* tape, const SegListsView* view, void* const* v, void* const* d,
                           AdjFlagPlanes* flags, bool compiled_allowed, u8* used_compiled, u8 tag,
                           ReplayStats* stats);

// +0.0 into the adjoint cells of a variable: W elements in a per-lane bank, one otherwise.
template <class K>
inline void zero_adjoint(void* const* adjoints, u64 code) {
    using E = typename K::E;
    if (E* plane = static_cast<E*>(adjoints[code_bank(code)]))
        std::memset(plane + cell_index<K>(code), 0, sizeof(E) * ((code & 4) ? K::W : 1));
}

// Zero and flag a variable whose bank has a flag plane and whose flag is clear; true when it did.
template <class K>
inline bool zero_and_flag_unflagged(void* const* adjoints, AdjFlagPlanes* flags, u64 code) {
    u8* fp = flags->planes[code_bank(code)];
    if (!fp || fp[code_slot(code)]) return false;
    fp[code_slot(code)] = 1;
    zero_adjoint<K>(adjoints, code);
    return true;
}

// Every adjoint tap whose flag is clear gets a zero adjoint and its flag set.
template <class K>
inline void zero_unflagged_diff_taps(const Tape* tape, void* const* adjoints, AdjFlagPlanes* flags) {
    for (u64 i = 0; i < tape->adjoint_taps.size; ++i) zero_and_flag_unflagged<K>(adjoints, flags, tape->adjoint_taps.data[i]);
}

// The interpretation of segment s, with the flags of its dead-adjoint variables cleared for the
// walk and set again afterwards, so that their defining records are passed over.
template <class K>
void reverse_segment_walk(const Tape* tape, const SegListsView* view, void* const* v, void* const* d,
                          AdjFlagPlanes* flags, u64 s) {
    u64* remembered = nullptr;
    u64 kept = 0;
    bool hide = view->dead_carried_out != nullptr;
    const u64 begin = hide ? view->dead_carried_out_begin[s] : 0;
    const u64 end = hide ? view->dead_carried_out_end[s] : 0;
    if (hide) {
        u64 flagged = 0;
        for (u64 k = begin; k < end; ++k) {
            const u64 c = view->dead_carried_out[k];
            const u8* fp = flags->planes[code_bank(c)];
            if (fp && fp[code_slot(c)] == 1) ++flagged;
        }
        if (flagged) {
            remembered = static_cast<u64*>(engine_malloc(flagged * sizeof(u64)));
            if (!remembered) {
                // Flags that could not be restored would drop adjoints: walk with them as they are.
                record_failure();
                hide = false;
            }
        }
        if (hide) {
            for (u64 k = begin; k < end; ++k) {
                const u64 c = view->dead_carried_out[k];
                u8* fp = flags->planes[code_bank(c)];
                if (!fp) continue;
                if (fp[code_slot(c)] == 1 && remembered && kept < flagged) remembered[kept++] = k;
                fp[code_slot(c)] = 0;
            }
        }
    }
    if (s <= tape->checkpoints.size)
        reverse_ops<K>(tape, v, d, flags, segment_begin_chunk(tape, s), segment_end_chunk(tape, s));
    for (u64 i = 0; i < kept; ++i) {
        const u64 c = view->dead_carried_out[remembered[i]];
        flags->planes[code_bank(c)][code_slot(c)] = 1;
    }
    engine_free(remembered);
}

// Reverses segment s on its compiled reverse kernel when compiled kernels are allowed and one of
// the workspace's tag is usable, otherwise on the walker. *used_compiled becomes 1 when a kernel
// ran; *first_mismatch keeps the first foreign kernel tag met (0xFF: none yet).
template <class K, class Kernels = TapeReverseKernels>
void reverse_segment(const Tape* tape, const SegListsView* view, void* const* v, void* const* d, AdjFlagPlanes* flags,
                     u64 s, bool compiled_allowed, u8 tag, u8* used_compiled, u8* first_mismatch, bool seeded,
                     ReplayStats* stats) {
    if (compiled_allowed) {
        const bool live = view->has_liveness;
        if (!seeded && live) {
            // Adjoints the kernels expect to hold a value: count each missing one and supply a zero.
            for (u64 k = view->carried_out_begin[s]; k < view->carried_out_end[s]; ++k) {
                if (!(view->carried_out_flags[k] & 1)) continue;
                const u64 c = view->carried_out[k];
                u8* fp = flags->planes[code_bank(c)];
                if (fp && fp[code_slot(c)]) continue;
                if (stats) ++stats->reverse_precond_violations;
                if (fp) fp[code_slot(c)] = 1;
                zero_adjoint<K>(d, c);
            }
        }
        if (live)
            for (u64 k = view->live_in_begin[s]; k < view->live_in_end[s]; ++k)
                zero_and_flag_unflagged<K>(d, flags, view->live_in[k]);
        ReverseKernelDispatch k;
        Kernels::kernel(&k, tape, s);
        if (k.entry) {
            if (k.tag != tag) {
                if (*first_mismatch == 0xFF) *first_mismatch = k.tag;
            } else if (transc_tables_present(v, k.needs_tables) &&
                       kernel_planes_present(v, d, k.value_planes, k.adjoint_planes)) {
                if (seeded && live)
                    for (u64 e = view->carried_out_begin[s]; e < view->carried_out_end[s]; ++e)
                        if (view->carried_out_flags[e] & 1) zero_and_flag_unflagged<K>(d, flags, view->carried_out[e]);
                for (u64 i = 0; i < k.carried_count; ++i) zero_and_flag_unflagged<K>(d, flags, k.carried_codes[i]);
                call_kernel_entries(&k, v, d);
                *used_compiled = 1;
                return;
            }
        }
    }
    reverse_segment_walk<K>(tape, view, v, d, flags, s);
}

// Segments last down to first through the per-segment step with compiled kernels allowed; false,
// with nothing done, when the tape has no segment lists with liveness, no complete reverse table
// or no installed reverse kernel.
template <class K, class Kernels = TapeReverseKernels>
bool reverse_segment_range(const Tape* tape, void* const* v, void* const* d, AdjFlagPlanes* flags, u64 first,
                           u64 last, u8 tag, u8* used_compiled, ReplayStats* stats, bool seeded) {
    SegListsView view;
    if (!Kernels::lists(tape, &view) || !view.has_liveness || !Kernels::complete(tape) ||
        Kernels::installed(tape) == 0)
        return false;
    u8 first_mismatch = 0xFF;
    for (u64 s = last + 1; s-- > first;)
        reverse_segment<K, Kernels>(tape, &view, v, d, flags, s, true, tag, used_compiled, &first_mismatch, seeded,
                                    stats);
    if (*used_compiled) {
        Kernels::note_dispatched(tape);
    } else if (first_mismatch != 0xFF) {
        Kernels::mismatch(tape, first_mismatch, tag);
    }
    return true;
}

// Whether the tape has a differentiable double output.
inline bool has_diff_output(const Tape* tape) {
    for (u64 i = 0; i < tape->outputs.size; ++i)
        if (kind_differentiable(code_bank(tape->outputs.data[i]))) return true;
    return false;
}

// Whether every differentiable output is flagged, with at least one such output.
inline bool all_diff_outputs_seeded(const Tape* tape, const AdjFlagPlanes* flags) {
    bool seen = false;
    for (u64 i = 0; i < tape->outputs.size; ++i) {
        const u64 c = tape->outputs.data[i];
        if (!kind_differentiable(code_bank(c))) continue;
        const u8* fp = flags->planes[code_bank(c)];
        if (!fp || !fp[code_slot(c)]) return false;
        seen = true;
    }
    return seen;
}

// The whole-tape reverse of one kind. Callers guarantee non-null tape, v, d and flags.
template <class K, class Kernels = TapeReverseKernels>
void reverse_ws_drive(const Tape* tape, void* const* v, void* const* d, AdjFlagPlanes* flags, u8 tag, bool seeded,
                      ReplayStats* stats) {
    if (adj_flags_state(flags) == VEXAPI_ADJ_STALE) clear_adj_flags(tape, flags);
    const u8 state = adj_flags_state(flags);
    void* adj[16];
    for (int b = 0; b < 16; ++b) adj[b] = d ? d[b] : nullptr;

    if (!seeded && state == VEXAPI_ADJ_SEEDED) {
        // Differentiable outputs the client left unseeded start from a zero adjoint.
        for (u64 i = 0; i < tape->outputs.size; ++i) {
            const u64 c = tape->outputs.data[i];
            if (c == 0 || !kind_differentiable(code_bank(c)) || !adj[code_bank(c)]) continue;
            zero_and_flag_unflagged<K>(adj, flags, c);
        }
    }
    zero_unflagged_diff_taps<K>(tape, adj, flags);
    if (stats) stats->reverse_precond_violations = 0;
    u8 used = 0;

    SegListsView view;
    bool done = false;
    if (Kernels::lists(tape, &view) && view.has_liveness) {
        bool allowed;
        if (seeded) {
            allowed = Kernels::complete(tape) && Kernels::installed(tape) != 0 && all_diff_outputs_seeded(tape, flags);
        } else if (state == VEXAPI_ADJ_SEEDED) {
            allowed = Kernels::complete(tape) && Kernels::installed(tape) != 0 && has_diff_output(tape);
        } else {
            allowed = false;
        }
        done = reverse_skip_segments<K, Kernels>(tape, &view, v, adj, flags, allowed, &used, tag, stats);
    }
    if (!done) {
        if (stats) {
            stats->reverse_segs_run = tape->checkpoints.size + 1;
            stats->reverse_segs_skipped = 0;
        }
        reverse_ops<K>(tape, v, adj, flags, 0, tape->chunks.size);
    }
    if (stats) stats->reverse_used_compiled = used ? 1 : 0;
    mark_adj_flags_stale(flags);
}

// The seeded whole-tape reverse that the compute-block drive runs: the checks and kind dispatch of
// VEXAPI_Ctl_ReverseWS, seeded outputs left as the caller flagged them.
void reverse_ws_seeded(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                       ReplayStats* stats);

}  // namespace vexang
