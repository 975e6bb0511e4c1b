// The partial forward: after a few inputs of a workspace changed since its last forward, only the
// segments that depend on them are replayed. A changed code dirties the segment in which its slot
// was born; dirtiness spreads forward along the segment dependency lists, and every segment left
// clean keeps the values it holds.
#pragma once

#include <cstring>

#include "compile/kernel_tables.h"
#include "recording/runtime.h"
#include "replay/forward_drive.h"

namespace vexang {

// Where the partial forward finds the segment lists (built on first use) and the forward kernels.
struct TapePartialKernels : TapeForwardKernels {
    static bool lists(const Tape* t, SegListsView* out) { return seg_lists_view(t, out); }
};

// The tape byte position at which a variable's slot was born; 0 for a slot outside its bank.
inline u64 slot_birth_position(const Tape* tape, u64 code) {
    const u8 bank = code_bank(code);
    const u64 slot = code_slot(code);
    if (slot >= tape->next_fresh[bank] || slot >= tape->slot_tables[bank].size) return 0;
    return tape->slot_tables[bank].data[slot].birth;
}

// The segment whose ops start at or before position p and whose successor starts after it.
inline u64 segment_of_position(const SegListsView* view, u64 p) {
    u64 lo = 0, hi = view->segment_count;
    while (hi - lo > 1) {
        const u64 mid = lo + (hi - lo) / 2;
        if (view->seg_start[mid] > p) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return lo;
}

// Replays the segments that the first n changed codes make dirty, each on a matching compiled
// kernel or on the interpreter, after writing the recorded output values; writes the forward
// statistics. False, with nothing done, when the caller must run a whole forward instead: no
// segment lists, a tape with print marks, or no memory for the dirty set.
template <class K, class Kernels = TapePartialKernels>
bool forward_partial_drive(Tape* tape, void* const* v, void* const* d, const u64* changed, u64 n, u8 tag,
                           ReplayStats* stats) {
    SegListsView view;
    if (!Kernels::lists(tape, &view)) return false;
    if (tape->print_marks.size) return false;  // traced tapes always replay whole
    const u64 S = view.segment_count;
    u8* dirty = static_cast<u8*>(engine_malloc(S ? S : 1));
    if (!dirty) {
        record_failure();
        return false;
    }
    std::memset(dirty, 0, S);

    for (u64 i = 0; i < n && S; ++i) {
        const u64 c = changed[i];
        if (c == 0 || code_bank(c) == 0) continue;
        dirty[segment_of_position(&view, slot_birth_position(tape, c))] = 1;
    }
    // Every entry names an earlier segment, so one pass in increasing order reaches the closure.
    for (u64 s = 0; s < S; ++s) {
        if (dirty[s]) continue;
        for (u64 k = view.fwd_reads_begin[s]; k < view.fwd_reads_end[s]; ++k) {
            const u32 t = view.fwd_reads_birth_seg[k];
            if (t < S && dirty[t]) {
                dirty[s] = 1;
                break;
            }
        }
    }

    load_output_values<K>(tape, v);
    const u64 C = tape->checkpoints.size;
    const bool can_compile = Kernels::complete(tape);
    u64 run = 0, skipped = 0;
    bool used = false;
    u8 mismatch = 0xFF;
    for (u64 s = 0; s < S; ++s) {
        if (!dirty[s]) {
            ++skipped;
            continue;
        }
        ++run;
        if (can_compile && run_segment_kernel<Kernels>(tape, v, d, s, tag, &mismatch)) {
            used = true;
            continue;
        }
        if (s <= C) forward_ops<K>(tape, v, segment_begin_chunk(tape, s), segment_end_chunk(tape, s), 0, 0.0);
    }
    if (stats) {
        stats->forward_segs_skipped = skipped;
        stats->forward_segs_run = run;
        stats->forward_used_compiled = used ? 1 : 0;
    }
    if (used) {
        Kernels::note_dispatched(tape);
    } else if (mismatch != 0xFF) {
        Kernels::mismatch(tape, mismatch, tag);
    }
    engine_free(dirty);
    return true;
}

}  // namespace vexang
