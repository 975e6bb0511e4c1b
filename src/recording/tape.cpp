// Tape store: creation, move and destruction, the op-record chunks, checkpoints and decoding.
#include "recording/tape.h"

#include <atomic>

#include "blocks/cb_node.h"
#include "compile/kernel_tables.h"
#include "recording/block_pool.h"
#include "recording/call_sites.h"
#include "recording/constant_pool.h"
#include "recording/recording_context.h"
#include "recording/tape_lazy.h"
#include "replay/reverse_form.h"

namespace vexang {

namespace {
// Starts at 0, and tape_init stores the old value plus one, so the first tape gets generation 1
// and 0 is left to tapes that are only zeroed, such as the source of a tape_move. Relaxed order is
// enough because the number only has to be unique.
std::atomic<u64> g_tape_generation{0};

// Null is returned only when the chunk's header cannot be allocated. When only the storage is
// lacking, a header still comes back, so a caller has to check failed and capacity before it
// writes.
TapeChunk* chunk_new(u64 chunk_bytes) {
    auto* c = static_cast<TapeChunk*>(malloc_or_fail(sizeof(TapeChunk)));
    if (!c) return nullptr;
    *c = TapeChunk{};
    u64 got = 0;
    if (auto* block = static_cast<u8*>(block_pool_take(chunk_bytes, chunk_bytes, &got))) {
        // Counted as an allocation, like the one it stands for.
        if (engine_alloc_fault_injected()) {
            block_release(block, got);
            record_failure();
            c->failed = 1;
        } else {
            c->data = block;
            c->capacity = chunk_bytes;
        }
        return c;
    }
    vec_reserve(*c, chunk_bytes);
    return c;
}

void chunk_free(TapeChunk* c) {
    if (!c) return;
    block_release(c->data, c->capacity);
    engine_free(c);
}
}  // namespace

// The size 2^62 exceeds any chunk limit, yet adding a record's 16 bytes does not wrap. With all
// ones the sum would wrap to 15 and the room test would pass.
TapeChunk g_chunk_no_room{nullptr, u64{1} << 62, 0, 1};

// Indexed by bank number, the low four bits of a code. Bit 0 adds the r or R of a random value,
// bit 1 the d or D, bit 2 selects capitals and bit 3 the b and i families: bank 7 is RD.
const char* const kBankNames[16] = {"c", "r", "d", "rd", "C", "R", "D", "RD",
                                    "b", "br", "i", "ir", "B", "BR", "I", "IR"};

// Overwrites the tape without freeing anything, so it must not run on one that still owns storage.
// Failure is not returned: it shows as a null current_chunk.
void tape_init(Tape* t, u64 chunk_bytes) {
    std::memset(static_cast<void*>(t), 0, sizeof(Tape));
    t->opt_slot_reuse = 1;
    t->chunk_bytes = chunk_bytes;
    t->generation = g_tape_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    TapeChunk* first = chunk_new(chunk_bytes);
    if (first) {
        // Once pushed, the chunk belongs to the list even if it lacks full storage. It then does
        // not become current, and the first append goes to tape_chunk_rollover.
        if (!vec_push(t->chunks, first)) {
            chunk_free(first);
        } else if (!first->failed && first->capacity >= chunk_bytes) {
            t->current_chunk = first;
            t->fast_limit = chunk_bytes;
        }
    }
    t->fast_chunk = t->current_chunk ? t->current_chunk : &g_chunk_no_room;
    vec_push(t->chunk_starts, u64{0});
    vec_push(t->constants, u64{0});  // pool index 0: +0.0, never handed out by interning
    for (int b = 0; b < 16; ++b) {
        // Slot 0 is never handed out in any bank, because codes below 16 stand for no slot and the
        // reference counting skips them.
        t->next_fresh[b] = 1;
        t->watermark[b] = 1;
    }
}

Tape* tape_new() {
    auto* t = static_cast<Tape*>(malloc_or_fail(sizeof(Tape)));
    if (!t) return nullptr;
    tape_init(t, kDefaultChunkBytes);
    return t;
}

// The destination's old contents are overwritten, not freed. Chunk headers live on the heap, so
// current_chunk stays valid after the byte copy. The zeroed source owns nothing and needs
// tape_init before it can record again.
void tape_move(Tape* dst, Tape* src) {
    std::memcpy(static_cast<void*>(dst), src, sizeof(Tape));
    std::memset(static_cast<void*>(src), 0, sizeof(Tape));
}

bool tape_own_object(Tape* t, CBNode* object) { return vec_push(t->owned_objects, object); }

// The slow path of every append: it opens a new chunk if the last one is sealed or too full, then
// reserves n bytes. It also serves appends that still fit but were sent here by a fast_limit of 0.
void* tape_chunk_rollover(Tape* t, u64 n) {
    TapeChunk* last = (t->chunks.size && !t->chunks.failed) ? t->chunks.data[t->chunks.size - 1] : nullptr;
    if (t->chunk_starts.size == 0) last = nullptr;  // tape_init could not record where chunk 0 starts
    // An empty last chunk is used as it is, even for an n above chunk_bytes, so no empty chunk is
    // left behind in the middle of the tape.
    if (last && (t->sealed || last->size + n > t->chunk_bytes) && last->size != 0) {
        // Each chunk starts where the one before it ends in tape positions. The search in
        // decode_entry_at depends on these starts being in ascending order.
        u64 start = t->chunk_starts.data[t->chunk_starts.size - 1] + last->size;
        TapeChunk* fresh = chunk_new(t->chunk_bytes);
        if (!fresh) goto fail;
        if (!vec_push(t->chunks, fresh)) {
            chunk_free(fresh);
            goto fail;
        }
        // The chunk list already owns the new chunk here, so freeing it on failure would leave a
        // dangling pointer in the list.
        if (!vec_push(t->chunk_starts, start)) goto fail;
        t->current_chunk = fresh;
        t->fast_chunk = fresh;
        // With per-op sites in use, a limit of 0 fails the room test in tape_reserve_op, so each
        // append takes this slow path.
        t->fast_limit = t->per_op_sites.size ? 0 : t->chunk_bytes;
        t->sealed = 0;
        last = fresh;
    }
    if (!last) goto fail;
    {
        u64 need = last->size + n;
        if (need < last->size) goto fail;
        if (last->capacity < need) {
            // Capacity doubles until it covers the need: from nothing, a 16-byte record takes 4,
            // 8, 16.
            u64 c = last->capacity == 0 ? 4 : last->capacity;
            while (c < need) c *= 2;
            if (!vec_reserve(*last, c)) goto fail;
        }
        void* p = last->data + last->size;
        last->size = need;
        t->byte_pos += n;
        return p;
    }
fail:
    t->current_chunk = nullptr;
    t->fast_chunk = &g_chunk_no_room;
    return nullptr;
}

// Ends the current segment on a chunk boundary and returns the new checkpoint's index. The index
// is returned even if the push fails, which is reported through record_failure.
u64 record_checkpoint(Tape* t) {
    if (t->chunks.size == 0 || t->chunks.data[t->chunks.size - 1] == nullptr) return t->checkpoints.size;
    TapeChunk* last = t->chunks.data[t->chunks.size - 1];
    if (last->size != 0 && !t->sealed) {
        t->sealed = 1;
        t->fast_limit = 0;
    }
    CheckPointRecord cp;
    // With three chunks and the last one sealed, the next segment starts in chunk 3, which the
    // next append creates. If the last is still empty, it starts in chunk 2.
    cp.start_chunk = t->sealed ? t->chunks.size : t->chunks.size - 1;
    for (int b = 0; b < 16; ++b) {
        // Raising the watermark and emptying the free lists keeps slots from before the checkpoint
        // out of immediate reuse. With next_fresh at 10, var_release_inline would accept only
        // slots from 10 up.
        t->watermark[b] = t->next_fresh[b];
        t->free_lists[b].size = 0;
        cp.next_fresh[b] = t->next_fresh[b];
    }
    cp.zero = 0;
    cp.release_log_length = t->release_log.size;
    t->last_checkpoint_pos = t->byte_pos;
    u64 index = t->checkpoints.size;
    if (!vec_push(t->checkpoints, cp)) record_failure();
    return index;
}

void decode_record(DecodedEntry* out, const TapeChunk* chunk, u64 offset) {
    OpFields f = op_record_unpack(chunk->data + offset);
    std::memset(out, 0, sizeof(DecodedEntry));
    out->opcode = f.opcode;
    out->result = f.result;
    // A release record names only the slot it frees, in result; its operands stay zero.
    if (out->opcode == DeallocVar) {
        out->arity = 0;
        return;
    }
    out->operand1 = f.a;
    out->operand2 = f.b;
    out->arity = op_descriptor(out->opcode).arity;
    if (out->arity < 2) out->operand2 = 0;
    if (out->arity == 0) out->operand1 = 0;
}

void decode_record_before(DecodedEntry* out, const TapeChunk* chunk, u64 offset, u64* out_offset) {
    decode_record(out, chunk, offset - 16);
    if (out_offset) *out_offset = offset - 16;
}

void decode_entry_at(const Tape* t, DecodedEntry* out, u64 position) {
    // Last chunk whose start is <= position.
    u64 lo = 0, hi = t->chunk_starts.size;
    // The start of chunk lo is at or below position, and hi is either the list's end or a chunk
    // starting above it. With starts 0 and 4194304, position 4194320 gives chunk 1, offset 16.
    while (hi - lo > 1) {
        u64 mid = lo + (hi - lo) / 2;
        if (t->chunk_starts.data[mid] <= position) lo = mid; else hi = mid;
    }
    decode_record(out, t->chunks.data[lo], position - t->chunk_starts.data[lo]);
    if (out->opcode == DeallocVar) return;
    u64 op = position / 16;
    if (t->per_op_site_ids.size) {
        if (op < t->per_op_site_ids.size && t->per_op_site_ids.data[op] != -1)
            out->site = call_site_record_at(t, static_cast<u32>(t->per_op_site_ids.data[op]));
    } else if (t->opt_call_sites && op < t->per_op_sites.size) {
        out->site = t->per_op_sites.data[op];
    }
}

// Position must be at least 16, or the subtraction wraps.
void decode_entry_before(const Tape* t, DecodedEntry* out, u64 position, u64* out_position) {
    decode_entry_at(t, out, position - 16);
    if (out_position) *out_position = position - 16;
}

// The return value is the tape's full length, not the bytes copied, so a null buffer asks for the
// size needed and a larger result than capacity means the copy was cut short.
u64 tape_copy_bytes(const Tape* t, void* buffer, u64 capacity) {
    if (buffer) {
        u64 done = 0;
        for (u64 i = 0; i < t->chunks.size && done < capacity; ++i) {
            const TapeChunk* c = t->chunks.data[i];
            if (!c) continue;
            u64 n = c->size;
            if (n > capacity - done) n = capacity - done;
            if (n == 0) continue;  // an empty chunk may have no storage at all
            std::memcpy(static_cast<u8*>(buffer) + done, c->data, n);
            done += n;
        }
    }
    return t->byte_pos;
}

void print_marks_close(Tape* t) {
    for (u64 i = 0; i < t->print_marks.size; ++i)
        if (t->print_marks.data[i].end == ~u64{0}) t->print_marks.data[i].end = t->byte_pos;
}

void tape_drop_recording_state(Tape* t) {
    constant_index_keep(t);
    for (int b = 0; b < 16; ++b) vec_free(t->frozen_captured[b]);
}

// Frees what the tape owns but not the Tape struct itself, which stays with the caller.
void tape_destroy(Tape* t) {
    if (!t) return;
    for (u64 i = 0; i < t->site_record_cache.size; ++i) engine_free(t->site_record_cache.data[i]);
    vec_free(t->site_record_cache);
    vec_free(t->per_op_site_ids);
    call_site_registry_destroy(t);
    vec_free(t->call_site_strings);
    vec_free(t->call_site_rows);
    for (int b = 15; b >= 0; --b) {
        vec_free(t->input_mark_values[b]);
        vec_free(t->input_mark_sites[b]);
    }
    vec_free(t->per_op_sites);
    vec_free(t->per_op_aux);
    vec_free(t->print_marks);
    for (int b = 0; b < 16; ++b) {
        vec_free(t->frozen_captured[b]);
        vec_free(t->frozen_planes[b]);
    }
    vec_free(t->release_log);
    vec_free(t->checkpoints);
    for (int b = 0; b < 16; ++b) {
        vec_free(t->free_lists[b]);
        // Capacity counts records while block_release takes bytes, hence the factor of 32.
        block_release(t->slot_tables[b].data, t->slot_tables[b].capacity * sizeof(SlotRecord));
        t->slot_tables[b] = GrowArray<SlotRecord>{};
    }
    vec_free(t->chunk_starts);
    for (u64 i = 0; i < t->chunks.size; ++i) chunk_free(t->chunks.data[i]);
    vec_free(t->chunks);
    t->current_chunk = nullptr;
    t->fast_chunk = &g_chunk_no_room;
    vec_free(t->constant_index);
    vec_free(t->array_index);
    vec_free(t->array_hashes);
    vec_free(t->array_descriptors);
    vec_free(t->adjoint_taps);
    for (int b = 0; b < 16; ++b) vec_free(t->slot_flags[b]);
    vec_free(t->switch_rows);
    vec_free(t->warning_text);
    vec_free(t->passive_warnings);
    vec_free(t->outputs);
    vec_free(t->output_values);
    vec_free(t->constants);
    derived_planes_free(t->derived_planes);
    t->derived_planes = nullptr;
    seg_state_index_free(t->seg_state_index);
    t->seg_state_index = nullptr;
    reverse_form_free(t->reverse_form);
    t->reverse_form = nullptr;
    free_reverse_table(t->reverse_kernels);
    t->reverse_kernels = nullptr;
    free_compiled_table(t->forward_kernels);
    t->forward_kernels = nullptr;
    vec_free(t->checks.check_records);
    vec_free(t->checks.check_strings);
    vec_free(t->checks.context_records);
    vec_free(t->open_blocks);
    // The list may hold null entries, which are skipped.
    for (u64 i = 0; i < t->owned_objects.size; ++i)
        if (t->owned_objects.data[i]) t->owned_objects.data[i]->destroy(1);
    vec_free(t->owned_objects);
}


}  // namespace vexang

extern "C" {

VEXAPI uint64_t VEXAPI_CheckPoint(void) {
    vexang::RecordingContext* ctx = vexang::active_recording_context();
    if (!ctx) return 0;
    return vexang::context_checkpoint(ctx);
}

VEXAPI uint64_t VEXAPI_CheckPoint_DBG(const CallSiteRecord*) { return VEXAPI_CheckPoint(); }

}  // extern "C"
