// The forward drive: seeds the value planes with the tape's recorded outputs and replays a range
// of segments, each on an installed compiled kernel of the workspace's tag or on the interpreter.
#pragma once

#include "compile/kernel_tables.h"
#include "lane_pack/workspace_kinds.h"
#include "recording/tape.h"
#include "replay/dispatch_notices.h"
#include "replay/forward_ops.h"

namespace vexang {

// Chunks [segment_begin_chunk(s), segment_end_chunk(s)) of segment s (0 .. checkpoint count).
inline u64 segment_begin_chunk(const Tape* t, u64 s) {
    u64 c = s == 0 ? 0 : t->checkpoints.data[s - 1].start_chunk;
    return c < t->chunks.size ? c : t->chunks.size;
}
inline u64 segment_end_chunk(const Tape* t, u64 s) {
    u64 c = s >= t->checkpoints.size ? t->chunks.size : t->checkpoints.data[s].start_chunk;
    return c < t->chunks.size ? c : t->chunks.size;
}

// Calls fn(result code) for the result of every record of segments [seg_begin, seg_end) but the
// releases (DeallocVar), in tape order.
template <class Fn>
inline void for_each_record_result(const Tape* t, u64 seg_begin, u64 seg_end, Fn&& fn) {
    if (seg_begin >= seg_end) return;
    const u64 end = segment_end_chunk(t, seg_end - 1);
    for (u64 c = segment_begin_chunk(t, seg_begin); c < end; ++c) {
        const TapeChunk* chunk = t->chunks.data[c];
        if (!chunk) continue;
        for (u64 off = 0; off + 16 <= chunk->size; off += 16) {
            const OpFields f = op_record_unpack(chunk->data + off);
            if (f.opcode != DeallocVar) fn(f.result);
        }
    }
}

// A segment kernel cut into chunks is its list of entries called in order; otherwise the one entry.
template <class Dispatch>
inline void call_kernel_entries(const Dispatch* k, void* const* v, void* const* d) {
    if (k->entries && k->entry_count >= 2) {
        for (u64 i = 0; i < k->entry_count; ++i) k->entries[i](v, d);
    } else {
        k->entry(v, d);
    }
}

// Writes the tape's recorded output values into the random value planes of the kind.
template <class K>
void load_output_values(const Tape* tape, void* const* values);

// Where the drive finds the tape's forward kernels and its notice gate.
struct TapeForwardKernels {
    static bool complete(const Tape* t) { return compiled_table_complete(t); }
    static KernelDispatch* kernel(KernelDispatch* out, const Tape* t, u64 s) {
        return compiled_kernel_for_segment(out, t, s);
    }
    static void note_dispatched(Tape* t) { note_kernel_dispatched(t); }
    static void mismatch(Tape* t, u8 kernel_tag, u8 workspace_tag) {
        check_backend_mismatch(t, kernel_tag, workspace_tag);
    }
};

// Segment s on its compiled kernel when one of the workspace's tag is installed and has the math
// tables it needs; false means: interpret it. The first foreign tag met is kept in *mismatch
// (0xFF: none yet); a kernel that lacks the tables gives the once-per-process notice.
template <class Kernels>
inline bool run_segment_kernel(Tape* tape, void* const* v, void* const* d, u64 s, u8 tag, u8* mismatch) {
    KernelDispatch k;
    Kernels::kernel(&k, tape, s);
    if (!k.entry) return false;
    if (k.tag != tag) {
        if (*mismatch == 0xFF) *mismatch = k.tag;
        return false;
    }
    if (!transc_tables_present(v, k.needs_tables)) return false;
    if (!kernel_planes_present(v, d, k.value_planes, k.adjoint_planes)) return false;
    call_kernel_entries(&k, v, d);
    return true;
}

// Forward of segments [first, last] with the workspace's dispatch tag.
template <class K, class Kernels = TapeForwardKernels>
void forward_ws_drive(Tape* tape, void* const* v, void* const* d, u64 first, u64 last, u8 tag, ReplayStats* stats) {
    const u64 C = tape->checkpoints.size;
    if (tape->print_marks.size || !Kernels::complete(tape)) {
        // The whole range on the interpreter; traces need every op interpreted.
        if (stats) stats->forward_used_compiled = 0;
        if (first > last || last > C) return;
        forward_ops<K>(tape, v, segment_begin_chunk(tape, first), segment_end_chunk(tape, last), 0, 0.0);
        return;
    }
    bool used = false;
    u8 mismatch = 0xFF;
    for (u64 a = first; a <= last && a <= C; ++a) {
        if (run_segment_kernel<Kernels>(tape, v, d, a, tag, &mismatch)) {
            used = true;
            continue;
        }
        forward_ops<K>(tape, v, segment_begin_chunk(tape, a), segment_end_chunk(tape, a), 0, 0.0);
    }
    if (stats) stats->forward_used_compiled = used ? 1 : 0;
    if (used) {
        Kernels::note_dispatched(tape);
    } else if (mismatch != 0xFF) {
        Kernels::mismatch(tape, mismatch, tag);
    }
}

}  // namespace vexang
