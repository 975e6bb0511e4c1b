// Queries on a sealed tape, a few queries on the calling thread's recording, and the tape
// save/load/rebuild wrappers.
#include <cstring>

#include "persist/tape_stream.h"
#include "recording/call_sites.h"
#include "recording/recording_context.h"
#include "recording/shadow_map.h"
#include "recording/slots.h"
#include "recording/tape_lazy.h"

using namespace vexang;

namespace {

// Call site of op number `op` of a tape, found as a decoded entry's is.
const CallSiteRecord* op_site(const Tape* t, u64 op) {
    // When the id list exists it decides alone: -1 or an op past its end means no site, with no
    // fallback to per_op_sites.
    if (t->per_op_site_ids.size) {
        if (op < t->per_op_site_ids.size && t->per_op_site_ids.data[op] != -1)
            return call_site_record_at(t, static_cast<u32>(t->per_op_site_ids.data[op]));
        return nullptr;
    }
    if (t->opt_call_sites && op < t->per_op_sites.size) return t->per_op_sites.data[op];
    return nullptr;
}

// Release-log range [begin, end) of segment s.
bool destroyed_range(const Tape* t, u64 s, u64* begin, u64* end) {
    // Each checkpoint saved the log's length at its cut. With saved lengths 3 and 7 and a log of 9
    // entries, segments 0, 1 and 2 cover [0, 3), [3, 7) and [7, 9).
    u64 n = t->checkpoints.size;
    if (s > n) return false;
    *begin = s == 0 ? 0 : t->checkpoints.data[s - 1].release_log_length;
    *end = s == n ? t->release_log.size : t->checkpoints.data[s].release_log_length;
    // The two clamps keep the range inside the log and never inverted, so callers can subtract
    // begin from end without wrapping.
    if (*end > t->release_log.size) *end = t->release_log.size;
    if (*begin > *end) *begin = *end;
    return true;
}

// Looks the slot up in its bank's list of site ids; code 0, a slot past the list and the id -1 all
// mean that there is no mark.
const CallSiteRecord* mark_site(const Tape* t, u64 code) {
    if (code == 0) return nullptr;
    const GrowArray<i32>& sites = t->input_mark_sites[code_bank(code)];
    u64 slot = code_slot(code);
    if (slot >= sites.size || sites.data[slot] == -1) return nullptr;
    return call_site_record_at(t, static_cast<u32>(sites.data[slot]));
}

}  // namespace

extern "C" {

/* Queries on the calling thread's recording. */

VEXAPI uint64_t VEXAPI_Ctl_GetVarIdx(const void* address) {
    // Returns 0, the passive code, when the thread has no active recording, so callers can't tell
    // that case from a passive variable.
    RecordingContext* c = active_recording_context();
    return c ? shadow_lookup(c, address) : 0;
}

VEXAPI uint64_t VEXAPI_Ctl_BoolGetVarIdx(const void* address) { return VEXAPI_Ctl_GetVarIdx(address); }

VEXAPI int VEXAPI_Ctl_BoolIsRandom(const void* address) {
    u64 code = VEXAPI_Ctl_GetVarIdx(address);
    // Bit 0 of the kind nibble means random, and the passive code 0 has it clear.
    return code != 0 && (code & 1);
}

VEXAPI int VEXAPI_Ctl_CaptureFrozenValue(uint64_t code, double value) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u8 bank = code_bank(code);
    // Accepts only the differentiable, non-random kinds. Banks 8 and 10 are frozen as well, but
    // they are discrete and are refused here.
    if (bank != 2 && bank != 6) return 0;
    return frozen_value_set(&c->tape, code, value);
}

VEXAPI uint64_t VEXAPI_Ctl_GResolveHandle(GHandle handle) {
    if (!active_recording_context()) return 0;
    return g_handle_resolve(handle);
}

VEXAPI uint64_t VEXAPI_Ctl_GetVarInfo(uint64_t code) {
    RecordingContext* c = active_recording_context();
    // Codes below 16 have slot 0, which names no variable.
    if (!c || code < 16) return 0;
    const SlotRecord* r = slot_record(&c->tape, code);
    return r ? r->references : 0;
}

/* Queries on a sealed tape. */

VEXAPI void VEXAPI_Ctl_FreeTape(Tape* tape) {
    if (!tape) return;
    // The contents go first, since tape_destroy needs the struct that engine_free then releases.
    // Pointers obtained from the plane queries must not be used after this call.
    tape_destroy(tape);
    engine_free(tape);
}

// Every op record takes 16 bytes, so 48 bytes are 3 records.
VEXAPI uint64_t VEXAPI_Ctl_TapeSize(const Tape* t) { return t ? t->byte_pos / 16 : 0; }
VEXAPI uint64_t VEXAPI_Ctl_TapeBytes(const Tape* t) { return t ? t->byte_pos : 0; }

VEXAPI uint64_t VEXAPI_Ctl_TapeCopyBytes(const Tape* t, void* buffer, uint64_t capacity) {
    return t ? tape_copy_bytes(t, buffer, capacity) : 0;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeChunkBytes(const Tape* t) { return t ? t->chunk_bytes : 0; }
VEXAPI uint64_t VEXAPI_Ctl_TapeChunkCount(const Tape* t) { return t ? t->chunks.size : 0; }

// Sums the capacity of the chunks, not the bytes written to them; null chunk entries are skipped.
VEXAPI uint64_t VEXAPI_Ctl_TapeReservedBytes(const Tape* t) {
    if (!t) return 0;
    u64 n = 0;
    for (u64 i = 0; i < t->chunks.size; ++i)
        if (t->chunks.data[i]) n += t->chunks.data[i]->capacity;
    return n;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeGeneration(const Tape* t) { return t ? t->generation : 0; }
VEXAPI uint64_t VEXAPI_Ctl_TapeCbAllOkIdx(const Tape* t) { return t ? t->checks.cb_all_ok_idx : 0; }

VEXAPI uint64_t VEXAPI_Ctl_TapeTranscScratchRows(const Tape* t) {
    return t && (t->uses_transc || t->uses_div) ? 448 : 0;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeXsegAdjCount(const Tape*) { return 0; }
VEXAPI uint64_t VEXAPI_Ctl_TapeXsegAdjAt(const Tape*, uint64_t) { return 0; }

VEXAPI uint64_t VEXAPI_Ctl_TapeCheckPointCount(const Tape* t) { return t ? t->checkpoints.size : 0; }

VEXAPI int VEXAPI_Ctl_TapeGetCheckPoint(const Tape* t, uint64_t index, uint64_t* out) {
    if (!t || !out || index >= t->checkpoints.size) return 0;
    const CheckPointRecord& cp = t->checkpoints.data[index];
    // The caller's buffer needs one word for the chunk number plus room for the whole next_fresh
    // array.
    out[0] = cp.start_chunk;
    std::memcpy(out + 1, cp.next_fresh, sizeof(cp.next_fresh));
    return 1;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeCheckPointVirgin(const Tape* t, uint64_t index, uint64_t bank) {
    if (!t || bank >= 16 || index >= t->checkpoints.size) return 0;
    // next_fresh is an exclusive bound: 5 means that slots 1 to 4 had been handed out in this bank
    // at the checkpoint.
    return t->checkpoints.data[index].next_fresh[bank];
}

VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateCreatedCount(const Tape* t, uint64_t segment) {
    // A segment equal to the checkpoint count is valid: it is the last one, after the final
    // checkpoint.
    if (!t || segment > t->checkpoints.size) return 0;
    // The first call may build the whole index. If that fails the count is 0, as for an empty
    // segment, and only the thread's failure error tells them apart.
    const SegStateIndex* s = seg_state_index_get(t);
    if (!s || segment >= s->segment_count) return 0;
    return s->offsets[segment + 1] - s->offsets[segment];
}

VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateCreatedAt(const Tape* t, uint64_t segment, uint64_t i) {
    if (!t || segment > t->checkpoints.size) return 0;
    const SegStateIndex* s = seg_state_index_get(t);
    if (!s || segment >= s->segment_count) return 0;
    u64 n = s->offsets[segment + 1] - s->offsets[segment];
    // With offsets 0, 2, 2, 5, segment 2 has n = 3 and i = 1 reads codes[3]. A return of 0 can't
    // be mistaken for an entry, because the index holds only slots from 1 up.
    return i < n ? s->codes[s->offsets[segment] + i] : 0;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateDestroyedCount(const Tape* t, uint64_t segment) {
    u64 b, e;
    if (!t || !destroyed_range(t, segment, &b, &e)) return 0;
    return e - b;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateDestroyedAt(const Tape* t, uint64_t segment, uint64_t i) {
    u64 b, e;
    // The index is compared with the range's length before it is added to the start, so a huge i
    // can't wrap round into the log.
    if (!t || !destroyed_range(t, segment, &b, &e) || i >= e - b) return 0;
    return t->release_log.data[b + i];
}

VEXAPI uint64_t VEXAPI_Ctl_TapeConstantsCount(const Tape* t) { return t ? t->constants.size : 0; }
VEXAPI const uint64_t* VEXAPI_Ctl_TapeConstantsData(const Tape* t) { return t ? t->constants.data : nullptr; }

VEXAPI const float* VEXAPI_Ctl_TapeF32ConstPlane(const Tape* t) {
    // An empty pool returns here, which avoids building the planes only to hand back null.
    if (!t || t->constants.size == 0) return nullptr;
    const DerivedPlanes* d = derived_planes_get(t);
    return d ? d->f32_constants : nullptr;
}

VEXAPI const int32_t* VEXAPI_Ctl_TapeI32ConstPlane(const Tape* t) {
    if (!t || t->constants.size == 0) return nullptr;
    const DerivedPlanes* d = derived_planes_get(t);
    return d ? d->i32_constants : nullptr;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeFrozenValueCount(const Tape* t, uint64_t bank) {
    return t && bank < 16 ? t->frozen_planes[bank].size : 0;
}

VEXAPI const double* VEXAPI_Ctl_TapeFrozenValuePlane(const Tape* t, uint64_t bank) {
    if (!t || bank >= 16 || t->frozen_planes[bank].size == 0) return nullptr;
    // The plane stores each double as its 64-bit pattern, so the pointer is a view of the tape's
    // own memory and no copy is made.
    return reinterpret_cast<const double*>(t->frozen_planes[bank].data);
}

VEXAPI uint64_t VEXAPI_Ctl_TapeInputValueCount(const Tape* t, uint64_t bank) {
    return t && bank < 16 ? t->input_mark_values[bank].size : 0;
}

VEXAPI const double* VEXAPI_Ctl_TapeInputValuePlane(const Tape* t, uint64_t bank) {
    if (!t || bank >= 16 || t->input_mark_values[bank].size == 0) return nullptr;
    return t->input_mark_values[bank].data;
}

// Fills one byte of role bits per slot of a bank. Output and tap bits come straight from the slot
// flags, while the input bit is worked out by walking the op records in tape order. Returns 0 only
// for bad arguments; entries beyond the bank's slots stay 0.
VEXAPI int VEXAPI_Ctl_TapeSlotRoles(const Tape* t, uint64_t bank, uint8_t* out, uint64_t count) {
    if (!t || !out || bank >= 16) return 0;
    std::memset(out, 0, count);
    const u8 k = static_cast<u8>(bank);
    // Bank 0 is the constant pool, whose size is its entry count; for the others next_fresh is one
    // past the last slot.
    const u64 slots = k == 0 ? t->constants.size : t->next_fresh[k];
    const u64 n = count < slots ? count : slots;
    const GrowArray<u8>& flags = t->slot_flags[k];
    for (u64 s = 0; s < n && s < flags.size; ++s) {
        if (flags.data[s] & kSlotFlagOutput) out[s] |= VEXAPI_SlotOutput;
        if (flags.data[s] & kSlotFlagAdjointTap) out[s] |= VEXAPI_SlotAdjointTap;
    }
    // Constants get no input bit, and with n <= 1 there is no slot beyond slot 0 to classify.
    if (k == 0 || n <= 1) return 1;
    // Leaves: every slot first, then the slots whose first event is a record writing them.
    // Bit 7 marks a slot the walk has met, as a result or as an operand.
    for (u64 s = 1; s < n; ++s) out[s] |= VEXAPI_SlotInput;
    // Only a slot's first event counts. If it is a result, the input bit is cleared; if it is an
    // operand, the bit stays, and a later record that writes the slot can't remove it.
    auto meet = [&](u64 code, bool as_result) {
        if (code_bank(code) != k || code_slot(code) == 0 || code_slot(code) >= n) return;
        u8& r = out[code_slot(code)];
        if (r & 0x80) return;
        r |= 0x80;
        if (as_result) r &= static_cast<u8>(~VEXAPI_SlotInput);
    };
    for (u64 ci = 0; ci < t->chunks.size; ++ci) {
        const TapeChunk* c = t->chunks.data[ci];
        if (!c) continue;
        for (u64 off = 0; off + 16 <= c->size; off += 16) {
            const OpFields f = op_record_unpack(c->data + off);
            // A release neither reads nor writes a value, so it must not count as a slot's first
            // event.
            if (f.opcode == DeallocVar) continue;
            // Operands come before the result so that a record that reads and writes the same
            // slot, say slot 3 at its first appearance, leaves it an input.
            meet(f.a, false);
            // For opcodes with fewer than two operands, b is not treated as a variable code.
            if (op_descriptor(f.opcode).arity >= 2) meet(f.b, false);
            meet(f.result, true);
        }
    }
    // Removes the walk's private mark so that callers see only role bits.
    for (u64 s = 1; s < n; ++s) out[s] &= 0x7F;
    return 1;
}

VEXAPI const float* VEXAPI_Ctl_TapeF32FrozenPlane(const Tape* t, uint64_t bank) {
    if (!t || bank >= 16 || t->frozen_planes[bank].size == 0) return nullptr;
    const DerivedPlanes* d = derived_planes_get(t);
    return d ? d->f32_frozen[bank] : nullptr;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeMarkCount(const Tape* t, uint64_t bank) {
    if (!t || bank == 0 || bank >= 16) return 0;
    // This is the length of the site list, including slots whose entry is -1, so it bounds a scan
    // rather than counting the marks.
    return t->input_mark_sites[bank].size;
}

VEXAPI const CallSiteRecord* VEXAPI_Ctl_TapeMarkDbg(const Tape* t, uint64_t code) {
    return t ? mark_site(t, code) : nullptr;
}

VEXAPI int VEXAPI_Ctl_TapeMarkDbgAt(const Tape* t, uint64_t code, CallSiteRecord* out) {
    if (!t || !out) return 0;
    const CallSiteRecord* r = mark_site(t, code);
    if (!r) return 0;
    *out = *r;
    return 1;
}

VEXAPI int VEXAPI_Ctl_TapeMarkValAt(const Tape* t, uint64_t code, double* out) {
    if (!t || !out || code == 0) return 0;
    u8 bank = code_bank(code);
    u64 slot = code_slot(code);
    const GrowArray<u8>& flags = t->slot_flags[bank];
    // Adjoint taps are turned away before the mark lookup, so a tap slot yields no value even if
    // it has a site.
    if (slot < flags.size && (flags.data[slot] & kSlotFlagAdjointTap)) return 0;
    // The site decides whether the slot is marked; without this check an unmarked slot inside the
    // value list would return its stored number as if it were an input.
    if (!mark_site(t, code)) return 0;
    const GrowArray<double>& values = t->input_mark_values[bank];
    if (slot >= values.size) return 0;
    *out = values.data[slot];
    return 1;
}

VEXAPI int VEXAPI_Ctl_TapeGetEntry(const Tape* t, uint64_t index, DecodedEntry* out) {
    if (!t || !out || index >= t->byte_pos / 16) return 0;
    decode_entry_at(t, out, index * 16);
    return 1;
}

// Positions must name a record: a multiple of 16 inside the tape. Anything else would decode
// across two records or past a chunk's end.
VEXAPI int VEXAPI_Ctl_TapeDecodeAt(const Tape* t, uint64_t position, DecodedEntry* out, uint64_t* next) {
    if (!t || !out || !next || (position & 15) || position >= t->byte_pos) return 0;
    decode_entry_at(t, out, position);
    *next = position + 16;
    return 1;
}

VEXAPI int VEXAPI_Ctl_TapeDecodeBefore(const Tape* t, uint64_t position, DecodedEntry* out, uint64_t* previous) {
    // Unlike the forward call, position may equal byte_pos: a backward walk starts there, and 0
    // ends it. With three records it begins at 48.
    if (!t || !out || !previous || position == 0 || (position & 15) || position > t->byte_pos) return 0;
    decode_entry_before(t, out, position, previous);
    return 1;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeCmpSwitchCount(const Tape* t) { return t ? t->switch_rows.size : 0; }

VEXAPI int VEXAPI_Ctl_TapeCmpSwitchAt(const Tape* t, uint64_t index, CmpSwitch* out) {
    if (!t || !out || index >= t->switch_rows.size) return 0;
    *out = t->switch_rows.data[index];
    return 1;
}

VEXAPI int VEXAPI_Ctl_TapeCmpSwitchDbgAt(const Tape* t, uint64_t index, CallSiteRecord* out) {
    if (!t || !out || index >= t->switch_rows.size) return 0;
    // entry_index is the op number of the comparison, which is what op_site expects, not a byte
    // position.
    const CallSiteRecord* r = op_site(t, t->switch_rows.data[index].entry_index);
    if (!r) return 0;
    *out = *r;
    return 1;
}

VEXAPI int VEXAPI_Ctl_TapeArrayInfo(const Tape* t, uint64_t index, ArrayDescriptor* out) {
    if (!t || !out || index >= t->array_descriptors.size) return 0;
    *out = t->array_descriptors.data[index];
    return 1;
}

// Zeroes the flag bytes of slots handed out between two checkpoints, in up to six banks. first and
// last are checkpoint numbers counted from 1. If last is 0 or beyond the list, first is ignored
// too and every slot of the bank is cleared.
VEXAPI void VEXAPI_Ctl_ScopedResetDiff(const Tape* t, uint64_t first, uint64_t last, uint8_t** planes) {
    if (!t || !planes) return;
    u64 n = t->checkpoints.size;
    bool last_valid = last >= 1 && last <= n;
    // A range that starts after it ends names no slots (and first would index past the list).
    if (last_valid && first > last) return;
    static constexpr int kBanks[6] = {1, 2, 3, 5, 6, 7};
    for (int bank : kBanks) {
        u8* p = planes[bank];
        // A null plane skips that bank, so callers pass only the planes they hold.
        if (!p) continue;
        // Slot 0 lies outside every range, so its byte is cleared separately, even when the bank
        // has no slots.
        p[0] = 0;
        // A next_fresh of 0 or 1 means that no slot was handed out, so the range is empty.
        u64 end = t->next_fresh[bank] < 2 ? 0 : t->next_fresh[bank];
        u64 start = 1;
        if (last_valid) {
            // With next_fresh 4 at first, 7 at last and 10 now, bytes 4 to 6 are cleared: the
            // slots created between the two checkpoints.
            u64 at_last = t->checkpoints.data[last - 1].next_fresh[bank];
            if (at_last < end) end = at_last;
            // The early return above guarantees first <= last <= n here, so first - 1 is a valid
            // index. A first of 0 leaves the start at slot 1.
            if (first >= 1) {
                start = t->checkpoints.data[first - 1].next_fresh[bank];
                if (start == 0) start = 1;
            }
        }
        if (end > start) std::memset(p + start, 0, end - start);
    }
}

// Compares the per_op_aux pointers of ops that share an opcode. Returns 1 if some opcode occurs
// with two different pointers, 0 if opcodes repeat but always with the same pointer, and -1 if the
// tape is empty or no opcode repeats, since there is then nothing to compare.
VEXAPI int32_t VEXAPI_Ctl_Diag_CheckCallSiteInlining(const Tape* t) {
    if (!t || t->byte_pos == 0) return -1;
    struct Group {
        u64 count;
        void* first;
        u8 differs;
    };
    Group groups[256] = {};
    u64 ops = t->byte_pos / 16;
    for (u64 i = 0; i < ops; ++i) {
        DecodedEntry e;
        decode_entry_at(t, &e, i * 16);
        // An op without an entry counts as null, and null is compared like any other pointer.
        void* p = i < t->per_op_aux.size ? t->per_op_aux.data[i] : nullptr;
        Group& g = groups[e.opcode];
        if (g.count == 0) {
            // The group's first pointer is the reference. For pointers A, A, B the third sets
            // differs, and a later A does not clear it.
            g.first = p;
        } else if (p != g.first) {
            g.differs = 1;
        }
        g.count += 1;
    }
    bool repeated = false;
    for (const Group& g : groups) {
        if (g.count > 1) {
            repeated = true;
            if (g.differs) return 1;
        }
    }
    return repeated ? 0 : -1;
}

/* Save, load and rebuild: the stream writer and reader, and the raw rebuild. */

VEXAPI uint64_t VEXAPI_Ctl_TapeSaveBytes(const Tape* tape, int mode, void* buffer, uint64_t capacity) {
    // A negative mode is refused before the cast, which would turn -1 into a huge unsigned value.
    if (!tape || mode < 0) return 0;
    return tape_stream_save(tape, static_cast<u32>(mode), static_cast<u8*>(buffer), capacity);
}

// A refused load: the half-built tape is destroyed and the thread's tape-load error set.
static Tape* refuse_load(Tape* t) {
    // Null is accepted, so callers can come here before a tape exists or when tape_new fails, and
    // the error is set in each case.
    if (t) {
        tape_destroy(t);
        engine_free(t);
    }
    thread_state().err_load_failed = 1;
    return nullptr;
}

VEXAPI Tape* VEXAPI_Ctl_TapeLoadBytes(const void* bytes, uint64_t length) {
    if (!bytes || length == 0) return refuse_load(nullptr);
    Tape* t = tape_new();
    // The loader writes into a fresh tape, so a failure halfway affects no tape the caller holds.
    if (!t || !tape_stream_load(t, static_cast<const u8*>(bytes), length)) return refuse_load(t);
    return t;
}

VEXAPI Tape* VEXAPI_Ctl_TapeFromBytes(const void* op_bytes, uint64_t byte_count, const uint64_t* constants,
                                      uint64_t constant_count, const uint64_t* bank_sizes16, const uint64_t* needed,
                                      uint64_t needed_count, const uint64_t* outputs, uint64_t output_count,
                                      const double* const* frozen_planes16, const uint64_t* frozen_lengths16,
                                      int ir_version) {
    // The version is checked before a tape is allocated or an input read, because records of
    // another version can't be relied on to mean the same.
    if (ir_version != kIRVersion) return refuse_load(nullptr);
    Tape* t = tape_new();
    if (!t || !tape_from_bytes(t, static_cast<const u8*>(op_bytes), byte_count, constants, constant_count,
                               bank_sizes16, needed, needed_count, outputs, output_count, frozen_planes16,
                               frozen_lengths16))
        return refuse_load(t);
    return t;
}

}  // extern "C"
