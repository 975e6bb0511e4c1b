#include "replay/reverse_ops.h"

#include <cstring>

#include "replay/adjoint_rules.h"

namespace vexang {

namespace {

// Whether the result's flag stays set after its rule: the false half of a select pair, and an
// adjoint tap on a tape that has taps.
inline bool keeps_flag(const Tape* tape, bool taps, u8 opcode, u64 result) {
    if (opcode == IfFalse || opcode == BoolIfFalse || opcode == iIntIfFalse) return true;
    if (!taps) return false;
    const GrowArray<u8>& marks = tape->slot_flags[code_bank(result)];
    const u64 s = code_slot(result);
    return s < marks.size && (marks.data[s] & kSlotFlagAdjointTap);
}

}  // namespace

template <class K>
void reverse_ops(const Tape* tape, void* const* values, void* const* adjoints, AdjFlagPlanes* flags, u64 first_chunk,
                 u64 end_chunk) {
    using E = typename K::E;
    void* adj[16];
    for (int b = 0; b < 16; ++b) adj[b] = adjoints ? adjoints[b] : nullptr;
    const void* constants = values[0];
    const bool taps = tape->adjoint_taps.size != 0;
    const bool traced = kAdjointTraces<K> && tape->print_marks.size != 0;
    if (end_chunk > tape->chunks.size) end_chunk = tape->chunks.size;
    while (end_chunk > first_chunk) {
        --end_chunk;
        const TapeChunk* chunk = tape->chunks.data[end_chunk];
        if (!chunk) continue;
        const u8* data = chunk->data;
        for (u64 off = chunk->size; off != 0;) {
            off -= 16;
            const OpFields f = op_record_unpack(data + off);
            const u8 bank = code_bank(f.result);
            u8* fp = flags->planes[bank];
            const u64 slot = code_slot(f.result);
            if (f.opcode == DeallocVar) {
                if (fp) fp[slot] = 0;
                continue;
            }
            if (!fp || !fp[slot]) continue;
            if (const E* cell = static_cast<const E*>(adj[bank])) {
                // A private copy of the result's adjoint; a scalar cell rides in lane 0 only, so
                // that it reaches the operands once and not once per lane.
                LanePack<K> a;
                cell += cell_index<K>(f.result);
                if (f.result & 4) {
                    std::memcpy(a.v, cell, sizeof(E) * K::W);
                } else {
                    a.v[0] = cell[0];
                    for (int i = 1; i < K::W; ++i) a.v[i] = E(0);
                }
                const AdjointRecord rec{f.opcode, f.result, f.a, op_descriptor(f.opcode).arity >= 2 ? f.b : 0, tape};
                if (traced) {
                    const u64 position = tape->chunk_starts.data[end_chunk] + off;
                    const AdjTraceContext ctx{tape, position, op_call_site_at(tape, position), 1};
                    adjoint_op<K>(rec, a, constants, values, adj, flags, &ctx);
                } else {
                    adjoint_op<K>(rec, a, constants, values, adj, flags, nullptr);
                }
            }
            if (!keeps_flag(tape, taps, f.opcode, f.result)) fp[slot] = 0;
        }
    }
}

template void reverse_ops<KindScalarF64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindScalarF32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindAvx2F64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindAvx2F32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindAvx512F64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindAvx512F32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindArm64F64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindArm64F32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);

}  // namespace vexang
