// The rebuild of a tape from raw op records and side arrays: one segment under the root block,
// with the op records checked against the banks and the pool like a loaded stream's.
#include "blocks/cb_node.h"
#include "persist/stream_codes.h"
#include "persist/tape_stream.h"
#include "recording/slots.h"

namespace vexang {

// A null bank_sizes counts as sixteen empty banks, and null pinned or frozen arguments skip their
// step, but null constants or outputs with a nonzero count fail. A failure part-way returns before
// loaded is set and leaves the tape half filled.
bool tape_from_bytes(Tape* t, const u8* ops, u64 length, const u64* constants, u64 constant_count,
                     const u64* bank_sizes, const u64* pinned, u64 pinned_count, const u64* outputs,
                     u64 output_count, const double* const* frozen_planes, const u64* frozen_lengths) {
    if (length % 16 || (length && !ops)) return false;
    if (!t->current_chunk || t->chunks.size != 1 || t->chunk_starts.size != 1) return false;
    // Op records, chunk by chunk at the tape's chunk size.
    t->byte_pos = 0;
    t->fast_limit = 0;
    vec_free(*t->current_chunk);
    // With 64-byte chunks and 160 bytes of records the loop copies 64, 64 and 32 bytes; the first
    // chunk's start is already listed, and the two new ones add 64 and 128.
    for (u64 done = 0; done < length;) {
        TapeChunk* c = t->current_chunk;
        if (c->size >= t->chunk_bytes) {
            auto* fresh = static_cast<TapeChunk*>(malloc_or_fail(sizeof(TapeChunk)));
            if (!fresh) return false;
            *fresh = TapeChunk{};
            // Until the push succeeds no list holds the new chunk, so it is freed here; after that
            // it belongs to the tape.
            if (!vec_push(t->chunks, fresh)) {
                engine_free(fresh);
                return false;
            }
            if (!vec_push(t->chunk_starts, t->byte_pos)) return false;
            t->current_chunk = c = fresh;
        }
        const u64 room = t->chunk_bytes - c->size;
        const u64 n = room < length - done ? room : length - done;
        if (!vec_append(*c, ops + done, n)) return false;
        done += n;
        t->byte_pos += n;
    }

    // Constants: the pool always holds entry 0.
    t->constants.size = 0;
    if (constant_count == 0) {
        if (!vec_push(t->constants, u64{0})) return false;
    } else if (!constants || !vec_append(t->constants, constants, constant_count)) {
        return false;
    }

    for (int b = 0; b < 16; ++b) {
        const u64 n = bank_sizes ? bank_sizes[b] : 0;
        // Slots run from 1 to n, so the counter becomes n + 1 and must not pass kMaxSlot. Bank 0
        // and the table banks must be given as 0.
        if (n >= kMaxSlot || (n && !bank_holds_variables(static_cast<u8>(b)))) return false;
        t->watermark[b] = 1;
        t->next_fresh[b] = n + 1;
        if (n) {
            if (!vec_resize_zero(t->slot_tables[b], n + 1)) return false;
            for (u64 s = 1; s <= n; ++s) t->slot_tables[b].data[s].references = 2;
        }
    }

    for (u64 i = 0; pinned && i < pinned_count; ++i) {
        const u64 code = pinned[i];
        if (code <= 15) continue;
        if (SlotRecord* r = slot_record(t, code)) r->references |= 1;
    }

    t->outputs.size = 0;
    if (output_count && !outputs) return false;
    for (u64 i = 0; i < output_count; ++i) {
        const u64 code = outputs[i];
        // An output's slot lies inside its bank, so its flag array never outgrows the bank.
        if (!valid_operand_code(t, code) || !vec_push(t->outputs, code)) return false;
        // A constant or the code 0 as an output is flagged in bank 0, at its pool slot.
        GrowArray<u8>& flags = t->slot_flags[code_bank(code)];
        const u64 slot = code_slot(code);
        if (slot >= flags.size && !byte_array_resize_zero(flags, slot + 1)) return false;
        flags.data[slot] |= kSlotFlagOutput;
    }

    for (int b = 0; frozen_planes && frozen_lengths && b < 16; ++b) {
        const u64 n = frozen_lengths[b];
        if (!n || !frozen_planes[b]) continue;
        // A plane is indexed by slot with entry 0 included, so a bank of 3 variables takes at most
        // 4 values.
        if (n > t->next_fresh[b]) return false;
        if (!vec_resize_zero(t->frozen_planes[b], n) || !vec_resize_fill(t->frozen_captured[b], n, u8{1}))
            return false;
        std::memcpy(t->frozen_planes[b].data, frozen_planes[b], 8 * n);
    }

    // The codes are checked before anything is derived from the records, and loaded is set only
    // when every step has succeeded.
    if (!validate_op_records(t)) return false;
    derive_value_needed(t);
    cb_open_root(t);
    cb_seal_root(t);
    if (!cb_tree_sealed(t)) return false;
    tape_scan_op_classes(t);
    t->loaded = 1;
    return true;
}

}  // namespace vexang
