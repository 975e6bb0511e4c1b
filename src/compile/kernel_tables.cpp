#include "compile/kernel_tables.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace vexang {

// No reverse compile path creates a reverse kernel table or a segment analysis yet: every tape has
// a null reverse table pointer, so every segment is reversed by the interpreter, and no segment
// lists exist except those a test attaches. The forward table is in compiled_kernel_table.cpp.

void free_reverse_table(ReverseKernelTable* t) { engine_free(t); }

ReverseKernelDispatch* reverse_kernel_for_segment(ReverseKernelDispatch* out, const Tape*, u64) {
    std::memset(out, 0, sizeof(*out));
    return out;
}

bool reverse_table_complete(const Tape*) { return false; }

u64 reverse_table_installed_count(const Tape*) { return 0; }

void note_reverse_kernel_dispatched(const Tape*) {}

bool claim_reverse_mismatch_notice(const Tape*, u8, bool* no_kernel_dispatched_yet) {
    if (no_kernel_dispatched_yet) *no_kernel_dispatched_yet = false;
    return false;
}

namespace {

// Lists attached by the test hook, keyed by tape and recording generation. Replays read them
// without a lock while nothing is attached.
struct AttachedLists {
    const Tape* tape;
    u64 generation;
    SegListsView view;
};
std::mutex g_attached_mutex;
AttachedLists g_attached[8];
std::atomic<u32> g_attached_count{0};

bool attached_lists(const Tape* tape, SegListsView* out) {
    std::memset(out, 0, sizeof(*out));
    if (!tape || g_attached_count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(g_attached_mutex);
    for (const AttachedLists& a : g_attached) {
        if (a.tape == tape && a.generation == tape->generation) {
            *out = a.view;
            return true;
        }
    }
    return false;
}

}  // namespace

bool seg_lists_view(const Tape* tape, SegListsView* out) { return attached_lists(tape, out); }

bool seg_lists_view_unlocked(const Tape* tape, SegListsView* out) { return attached_lists(tape, out); }

bool test_attach_seg_lists(const Tape* tape, const SegListsView* view) {
    if (!tape) return false;
    if (view && view->segment_count != tape->checkpoints.size + 1) return false;
    std::lock_guard<std::mutex> lock(g_attached_mutex);
    AttachedLists* place = nullptr;
    for (AttachedLists& a : g_attached) {
        if (a.tape == tape) {
            place = &a;
            break;
        }
        if (!a.tape && !place) place = &a;
    }
    if (!view) {
        if (place && place->tape == tape) {
            *place = AttachedLists{};
            g_attached_count.fetch_sub(1, std::memory_order_release);
        }
        return true;
    }
    if (!place) return false;
    if (!place->tape) g_attached_count.fetch_add(1, std::memory_order_release);
    *place = AttachedLists{tape, tape->generation, *view};
    return true;
}

}  // namespace vexang
