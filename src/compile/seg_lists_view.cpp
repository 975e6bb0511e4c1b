/*
 * Turns the reverse kernel table's liveness and carried-state analyses into views of borrowed
 * pointers, and answers C queries about the state a segment touches. seg_lists_view first looks
 * for a view attached by a test; otherwise build_and_export creates what is missing under the
 * reverse compile lock, export_seg_lists copies the pointers, and the escape warning goes out once
 * the lock is free. The C functions go past attached views: they run the build and then read the
 * table again without the lock, which works because a finished analysis no longer changes.
 * Attached views are shared state with their own mutex and counter.
 */
#include "compile/seg_lists_view.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "compile/analyses/segment_walk.h"
#include "compile/reverse_kernel_tables.h"
#include "recording/diagnostics.h"

namespace vexang {

namespace {

// Lists attached by the test hook, keyed by tape and recording generation. Views look them up
// only while something is attached.
struct AttachedLists {
    const Tape* tape;
    u64 generation;
    SegListsView view;
};
std::mutex g_attached_mutex;
// A place is free when its tape is null, so at most eight tapes can have a view attached at once.
AttachedLists g_attached[8];
std::atomic<u32> g_attached_count{0};

bool attached_lists(const Tape* tape, SegListsView* out) {
    // With nothing attached the lookup ends here without touching the mutex, so ordinary requests
    // do not contend for it.
    if (!tape || g_attached_count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(g_attached_mutex);
    for (const AttachedLists& a : g_attached) {
        // A tape whose generation has moved on no longer matches, so an old view is not served for
        // a new recording; its place stays taken until a detach or a new attach.
        if (a.tape == tape && a.generation == tape->generation) {
            *out = a.view;
            return true;
        }
    }
    return false;
}

// The build protocol: under the reverse compile lock, the table and each missing analysis; the
// view filled when the carried-state analysis exists. The pending warning goes out after the
// lock is released, unless there was no table or no liveness analysis.
bool build_and_export(const Tape* tape, SegListsView* out) {
    bool filled = false;
    {
        std::lock_guard<std::mutex> lock(*reverse_compile_lock());
        ReverseKernelTable* t = reverse_table_acquire(const_cast<Tape*>(tape));
        if (!t) return false;
        // A liveness build that ran out of memory is retried by the next request; a carried-state
        // analysis built without it now would be final and lack the reverse-live flags that
        // reverse kernels rely on.
        if (!reverse_liveness_build_locked(tape, t)) return false;
        if (const CarriedStateAnalysis* a = reverse_carried_build_locked(tape, t)) {
            export_seg_lists(t, a, out);
            filled = true;
        }
    }
    report_escaping_carried_state(tape);
    return filled;
}

// The tape's carried-state analysis after a successful build protocol; null otherwise.
const CarriedStateAnalysis* built_analysis(const Tape* tape) {
    SegListsView scratch{};
    if (!tape || !build_and_export(tape, &scratch) || scratch.segment_count == 0) return nullptr;
    const ReverseKernelTable* t = reverse_table_of(tape);
    return t ? reverse_table_carried(t) : nullptr;
}

// The state-accessed entry i of segment s: its index in the flat arrays, or false.
bool state_accessed_index(const Tape* tape, u64 s, u64 i, const CarriedStateAnalysis** out, u64* index) {
    SegListsView scratch{};
    if (!seg_state_view(tape, s, &scratch)) return false;
    const ReverseKernelTable* t = reverse_table_of(tape);
    const CarriedStateAnalysis* a = t ? reverse_table_carried(t) : nullptr;
    if (!a || s >= t->entry_count || s >= a->state_accessed_begin.size || s >= a->state_accessed_end.size)
        return false;
    // Comparing end with begin first keeps the unsigned difference from wrapping. A run from 10 to
    // 13 accepts i = 2, which gives index 12, and refuses i = 3.
    const u64 begin = a->state_accessed_begin.data[s], end = a->state_accessed_end.data[s];
    if (end < begin || i >= end - begin || begin + i >= a->state_accessed.size) return false;
    *out = a;
    *index = begin + i;
    return true;
}

}  // namespace

void export_seg_lists(const ReverseKernelTable* table, const CarriedStateAnalysis* a, SegListsView* out) {
    const SegmentLiveness* l = reverse_table_liveness(table);
    std::memset(out, 0, sizeof(*out));
    out->segment_count = table->entry_count;
    out->carried_out = a->carried_out.data;
    out->carried_out_flags = a->carried_out_flags.data;
    out->carried_out_begin = a->carried_out_begin.data;
    out->carried_out_end = a->carried_out_end.data;
    // Liveness pointers go out only if the carried-state analysis was itself built with liveness
    // and that liveness did not fail, because the lists below are drawn from both analyses.
    // Otherwise the memset above leaves all seven null.
    out->has_liveness = a->uses_liveness == 1 && l && l->failed == 0;
    if (out->has_liveness) {
        out->live_in = l->live_in.data;
        out->live_in_begin = l->live_in_begin.data;
        out->live_in_end = l->live_in_end.data;
        out->live_in_birth_seg = a->live_in_birth_seg.data;
        out->dead_carried_out = a->dead_carried_out.data;
        out->dead_carried_out_begin = a->dead_carried_out_begin.data;
        out->dead_carried_out_end = a->dead_carried_out_end.data;
    }
    out->fwd_reads = a->fwd_reads.data;
    out->fwd_reads_birth_seg = a->fwd_reads_birth_seg.data;
    out->fwd_reads_begin = a->fwd_reads_begin.data;
    out->fwd_reads_end = a->fwd_reads_end.data;
    out->output_birth_seg = a->output_birth_seg.data;
    out->seg_start = a->seg_start.data;
}

bool seg_lists_view(const Tape* tape, SegListsView* out) {
    if (!tape) return false;
    if (attached_lists(tape, out)) return true;
    return build_and_export(tape, out);
}

bool seg_lists_view_unlocked(const Tape* tape, SegListsView* out) {
    if (!tape) return false;
    if (attached_lists(tape, out)) return true;
    const ReverseKernelTable* t = reverse_table_of(tape);
    // A table whose entry count differs from the tape's current segment count would describe other
    // segments, so it is treated as absent.
    if (!t || t->entry_count != analyses::segment_count(tape)) return false;
    const CarriedStateAnalysis* a = reverse_table_carried(t);
    if (!a) return false;
    export_seg_lists(t, a, out);
    return true;
}

bool seg_state_view(const Tape* tape, u64 segment, SegListsView* out) {
    if (!tape) return false;
    // Builds directly instead of asking for an attached view, so the result agrees with the
    // analysis that callers go on to read from the table. An out-of-range segment gives false
    // although the view has been filled.
    return build_and_export(tape, out) && segment < out->segment_count;
}

void report_escaping_carried_state(const Tape* tape) {
    const ReverseKernelTable* t = reverse_table_of(tape);
    CarriedStateAnalysis* a = t ? reverse_table_carried(t) : nullptr;
    if (!a) return;
    std::atomic_ref<u8> pending(a->escape_notice_pending);
    if (pending.load(std::memory_order_acquire) != 1) return;
    const DiagState* d = diag_bound_state();
    if (!d || !(d->mask & (1u << kDiagSegReplay))) return;  // stays pending for another thread
    // Several threads can get past the load above; the exchange lets one of them through. With two
    // racing, one gets 1 back and fires, the other gets 0 and leaves.
    if (pending.exchange(0, std::memory_order_acq_rel) == 0) return;
    diag_fire_carried_state(a->escaping.size, a->escaping.size ? a->escaping.data[0] : 0, t->entry_count);
}

bool test_attach_seg_lists(const Tape* tape, const SegListsView* view) {
    if (!tape) return false;
    if (view && view->segment_count != analyses::segment_count(tape)) return false;
    std::lock_guard<std::mutex> lock(g_attached_mutex);
    AttachedLists* place = nullptr;
    for (AttachedLists& a : g_attached) {
        if (a.tape == tape) {
            place = &a;
            break;
        }
        // The tape's own place wins over a free one, so the search goes on after noting the first
        // free place; stopping here could attach the same tape twice.
        if (!a.tape && !place) place = &a;
    }
    if (!view) {
        // Detaching a tape that has no view changes nothing and still reports success.
        if (place && place->tape == tape) {
            *place = AttachedLists{};
            g_attached_count.fetch_sub(1, std::memory_order_release);
        }
        return true;
    }
    if (!place) return false;
    // Only a newly taken place raises the count; replacing a view keeps it. Attach, attach again
    // and detach on one tape leave its share at 1, 1 and 0.
    if (!place->tape) g_attached_count.fetch_add(1, std::memory_order_release);
    *place = AttachedLists{tape, tape->generation, *view};
    return true;
}

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI uint64_t VEXAPI_Ctl_TapeSegCarriedStateCount(const Tape* tape) {
    const CarriedStateAnalysis* a = built_analysis(tape);
    return a ? a->escaping.size : 0;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeSegCarriedStateAt(const Tape* tape, uint64_t i) {
    const CarriedStateAnalysis* a = built_analysis(tape);
    return a && i < a->escaping.size ? a->escaping.data[i] : 0;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateAccessedCount(const Tape* tape, uint64_t segment) {
    SegListsView scratch{};
    if (!seg_state_view(tape, segment, &scratch)) return 0;
    const ReverseKernelTable* t = reverse_table_of(tape);
    const CarriedStateAnalysis* a = t ? reverse_table_carried(t) : nullptr;
    if (!a || segment >= t->entry_count || segment >= a->state_accessed_begin.size ||
        segment >= a->state_accessed_end.size)
        return 0;
    const u64 begin = a->state_accessed_begin.data[segment], end = a->state_accessed_end.data[segment];
    return end > begin ? end - begin : 0;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateAccessedAt(const Tape* tape, uint64_t segment, uint64_t i) {
    const CarriedStateAnalysis* a;
    u64 k;
    // The lookup sets a and k only when it succeeds, so it has to be tested before either is read.
    return state_accessed_index(tape, segment, i, &a, &k) ? a->state_accessed.data[k] : 0;
}

VEXAPI uint32_t VEXAPI_Ctl_TapeSegStateAccessedBirthAt(const Tape* tape, uint64_t segment, uint64_t i) {
    const CarriedStateAnalysis* a;
    u64 k;
    return state_accessed_index(tape, segment, i, &a, &k) && k < a->state_accessed_birth_seg.size
               ? a->state_accessed_birth_seg.data[k]
               : 0;
}

VEXAPI uint8_t VEXAPI_Ctl_TapeSegStateAccessedKindAt(const Tape* tape, uint64_t segment, uint64_t i) {
    const CarriedStateAnalysis* a;
    u64 k;
    return state_accessed_index(tape, segment, i, &a, &k) && k < a->state_accessed_kind.size
               ? a->state_accessed_kind.data[k]
               : 0;
}

VEXAPI uint32_t VEXAPI_Ctl_TapeSegStateCreatedFlagsAt(const Tape* tape, uint64_t segment, uint64_t i) {
    if (!tape) return 0;
    const u64 c = VEXAPI_Ctl_TapeSegStateCreatedAt(tape, segment, i);
    if (c == 0) return 0;
    SegListsView view{};
    if (!seg_state_view(tape, segment, &view)) return 0;
    // The flags are found by searching the segment's carried-out run for the variable. Bit 0 of
    // the answer marks it as found and the three flags move up one place: flags 5 (reverse-live
    // and alive at stop) give 1 | 10 = 11.
    for (u64 k = view.carried_out_begin[segment]; k < view.carried_out_end[segment]; ++k)
        if (view.carried_out[k] == c) return 1u | (view.carried_out_flags[k] & 7u) << 1;
    return 0;
}

}  // extern "C"
