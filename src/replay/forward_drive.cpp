/*
 * Runs the tape forward over a caller's value table, through C entry points that pick the
 * workspace kind and the segment range. Each replay first seeds the random planes with the tape's
 * recorded values and then lets the drive compute segments over them, on compiled kernels or the
 * interpreter. The bump entry point is the exception: it interprets the whole tape. Outcomes are
 * reported through an optional stats record, which the small readers at the end return field by
 * field.
 */
#include "replay/forward_drive.h"

#include <cstring>

#include "lane_pack/lane_pack.h"
#include "replay/workspace_tables.h"

namespace vexang {

// Entries are written in list order, so a code listed twice keeps its last value.
template <class K>
void load_output_values(const Tape* tape, void* const* values) {
    using E = typename K::E;
    using I = typename K::I;
    const GrowArray<OutputValue>& list = tape->output_values;
    for (u64 i = 0; i < list.size; ++i) {
        const u64 code = list.data[i].var;
        const double value = list.data[i].value;
        const u8 n = code_bank(code);
        // Only random planes are written: the constant pool and the frozen planes are the tape's
        // own, and no variable lives in the table entries of the even nibbles 4, 12 and 14.
        if (!values[n] || !kind_random(n)) continue;
        // A per-lane variable owns K::W adjacent cells: with W = 4, slot 3 fills cells 12 to 15. A
        // scalar one fills just the cell at its slot.
        const u64 cells = kind_per_lane(n) ? K::W : 1;
        const u64 at = kind_per_lane(n) ? code_slot(code) * K::W : code_slot(code);
        if (!kind_discrete(n)) {
            E* cell = static_cast<E*>(values[n]) + at;
            for (u64 c = 0; c < cells; ++c) cell[c] = static_cast<E>(value);
        } else if (n & 2) {
            // The double here carries an integer's bit pattern, so its bytes are copied, not
            // converted. An integer 5 held this way is a tiny denormal as a double, and a numeric
            // cast would turn it into 0.
            u64 bits;
            std::memcpy(&bits, &value, 8);
            I* cell = static_cast<I*>(values[n]) + at;
            for (u64 c = 0; c < cells; ++c) cell[c] = int_from_cell<I>(bits);
        } else {
            u8* cell = static_cast<u8*>(values[n]) + at;
            for (u64 c = 0; c < cells; ++c) cell[c] = truthy(value) ? 1 : 0;
        }
    }
}

template void load_output_values<KindScalarF64>(const Tape*, void* const*);
template void load_output_values<KindScalarF32>(const Tape*, void* const*);
template void load_output_values<KindAvx2F64>(const Tape*, void* const*);
template void load_output_values<KindAvx2F32>(const Tape*, void* const*);
template void load_output_values<KindAvx512F64>(const Tape*, void* const*);
template void load_output_values<KindAvx512F32>(const Tape*, void* const*);
template void load_output_values<KindArm64F64>(const Tape*, void* const*);
template void load_output_values<KindArm64F32>(const Tape*, void* const*);

namespace {

// The whole forward of one kind over segments [first, last]; callers have checked the range.
template <class K>
void forward_kind(Tape* tape, void* const* v, void* const* d, u64 first, u64 last, ReplayStats* stats) {
    // Seeding must come first, since afterwards it would overwrite results the records just
    // computed. It covers the whole list even when the range is partial.
    load_output_values<K>(tape, v);
    forward_ws_drive<K>(tape, v, d, first, last, K::tag, stats);
}

}  // namespace

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI void VEXAPI_Ctl_Forward(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, ReplayStats* stats) {
    if (!tape || !v) return;
    // The last segment is inclusive: two checkpoints make segments 0, 1 and 2.
    forward_kind<KindScalarF64>(tape, v, d, 0, tape->checkpoints.size, stats);
    mark_adj_flags_stale(flags);
}

VEXAPI void VEXAPI_Ctl_ForwardWS(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                 ReplayStats* stats) {
    if (!tape || !v) return;
    bool ran = with_workspace_kind(kind, [&](auto k) {
        forward_kind<decltype(k)>(tape, v, d, 0, tape->checkpoints.size, stats);
    });
    // If no kind was dispatched, nothing was replayed and the flags stay as they were.
    if (ran) mark_adj_flags_stale(flags);
}

VEXAPI void VEXAPI_Ctl_ForwardRange(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes*, uint64_t first,
                                    uint64_t last, ReplayStats* stats) {
    // Checked before seeding, so a rejected range leaves the planes untouched. `last` may equal
    // the checkpoint count, which names the final segment.
    if (!tape || !v || first > last || last > tape->checkpoints.size) return;
    forward_kind<KindScalarF64>(tape, v, d, first, last, stats);
}

VEXAPI void VEXAPI_Ctl_ForwardRangeWS(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes*, int32_t kind,
                                      uint64_t first, uint64_t last, ReplayStats* stats) {
    if (!tape || !v || first > last || last > tape->checkpoints.size) return;
    with_workspace_kind(kind, [&](auto k) { forward_kind<decltype(k)>(tape, v, d, first, last, stats); });
}

VEXAPI void VEXAPI_Ctl_ForwardWithIntermediateBump(Tape* tape, ValueTable v, AdjointTable, AdjFlagPlanes* flags,
                                                   uint64_t code, double value, ReplayStats* stats) {
    if (!tape || !v) return;
    load_output_values<KindScalarF64>(tape, v);
    if (stats) stats->forward_used_compiled = 0;
    // The value replaces the result right after the record that computes `code`, so later records
    // read it. A code that no record computes changes nothing, and code 0 means no bump.
    forward_ops<KindScalarF64>(tape, v, 0, tape->chunks.size, code, value);
    mark_adj_flags_stale(flags);
}

// These readers accept a null record and then answer false or 0.
VEXAPI bool VEXAPI_Ctl_WSLastForwardUsedCompiled(const ReplayStats* s) { return s && s->forward_used_compiled; }
VEXAPI bool VEXAPI_Ctl_WSLastReverseUsedCompiled(const ReplayStats* s) { return s && s->reverse_used_compiled; }
VEXAPI uint64_t VEXAPI_Ctl_WSLastReversePrecondViolations(const ReplayStats* s) {
    return s ? s->reverse_precond_violations : 0;
}
VEXAPI uint64_t VEXAPI_Ctl_WSLastReverseSegsRun(const ReplayStats* s) { return s ? s->reverse_segs_run : 0; }
VEXAPI uint64_t VEXAPI_Ctl_WSLastReverseSegsSkipped(const ReplayStats* s) { return s ? s->reverse_segs_skipped : 0; }
VEXAPI uint64_t VEXAPI_Ctl_WSLastForwardSegsRun(const ReplayStats* s) { return s ? s->forward_segs_run : 0; }
VEXAPI uint64_t VEXAPI_Ctl_WSLastForwardSegsSkipped(const ReplayStats* s) { return s ? s->forward_segs_skipped : 0; }

}  // extern "C"
