// What both segment analyses share: segment bounds in tape byte positions, cursors that walk a
// segment's op records forwards or backwards over the chunk list, slot counts and birth
// positions, and the bounds check of an array operand's elements in the constant pool.
//
// Every read is bounded by the tape's own structure: a loaded tape's codes, descriptors and
// checkpoints are outside input, so nothing here trusts them to lie inside the tables.
#pragma once

#include "recording/tape.h"
#include "recording/var_codes.h"

namespace vexang::analyses {

inline u64 segment_count(const Tape* t) { return t->checkpoints.size + 1; }

// Tape byte position where chunk c starts; a chunk index beyond the chunk list stands for the
// tape's end.
inline u64 chunk_position(const Tape* t, u64 c) {
    if (c < t->chunks.size && c < t->chunk_starts.size) return t->chunk_starts.data[c];
    return tape_position(t);
}

// Segment s covers [segment_start(s), segment_end(s)).
inline u64 segment_start(const Tape* t, u64 s) {
    return s == 0 ? 0 : chunk_position(t, t->checkpoints.data[s - 1].start_chunk);
}
inline u64 segment_end(const Tape* t, u64 s) {
    return s >= t->checkpoints.size ? tape_position(t) : chunk_position(t, t->checkpoints.data[s].start_chunk);
}

inline u64 chunk_used(const Tape* t, u64 c) {
    const TapeChunk* k = c < t->chunks.size ? t->chunks.data[c] : nullptr;
    return k ? k->size & ~u64{15} : 0;
}

inline u64 chunk_count(const Tape* t) {
    return t->chunks.size < t->chunk_starts.size ? t->chunks.size : t->chunk_starts.size;
}

// Last chunk whose start position is <= pos (chunk 0 when the tape has fewer than two chunks).
inline u64 chunk_at_position(const Tape* t, u64 pos) {
    u64 lo = 0, hi = chunk_count(t);
    if (hi < 2) return 0;
    while (hi - lo > 1) {
        u64 mid = lo + (hi - lo) / 2;
        if (t->chunk_starts.data[mid] > pos) hi = mid; else lo = mid;
    }
    return lo;
}

// The fields of the op record at a chunk offset, as decode_record gives them (operands the
// opcode's arity does not use are 0; DeallocVar has arity 0 and its variable in the result), in
// line for the walks over every record of a tape.
inline void decode_fields(DecodedEntry* e, const TapeChunk* chunk, u64 offset) {
    OpFields f = op_record_unpack(chunk->data + offset);
    e->opcode = f.opcode;
    e->result = f.result;
    if (f.opcode == DeallocVar) {
        e->arity = 0;
        e->operand1 = e->operand2 = 0;
        return;
    }
    e->arity = op_descriptor(f.opcode).arity;
    e->operand1 = e->arity == 0 ? 0 : f.a;
    e->operand2 = e->arity < 2 ? 0 : f.b;
}

// Walks the records of [start, end) from the last to the first.
class BackwardCursor {
public:
    BackwardCursor(const Tape* t, u64 start, u64 end) : t_(t), start_(start) {
        if (end <= start || chunk_count(t) == 0) {
            done_ = true;
            return;
        }
        chunk_ = chunk_at_position(t, end - 1);
        u64 off = end - t->chunk_starts.data[chunk_];
        u64 used = chunk_used(t, chunk_);
        offset_ = (off < used ? off : used) & ~u64{15};
    }

    // The previous record of the segment, or false at the segment's start.
    bool prev(DecodedEntry* e) {
        if (done_) return false;
        while (offset_ == 0) {
            if (chunk_ == 0) return false;
            --chunk_;
            offset_ = chunk_used(t_, chunk_);
        }
        if (t_->chunk_starts.data[chunk_] + offset_ <= start_) {
            done_ = true;
            return false;
        }
        offset_ -= 16;
        decode_fields(e, t_->chunks.data[chunk_], offset_);
        return true;
    }

private:
    const Tape* t_;
    u64 start_;
    u64 chunk_ = 0;
    u64 offset_ = 0;
    bool done_ = false;
};

// Walks the records of [start, end) from the first to the last.
class ForwardCursor {
public:
    ForwardCursor(const Tape* t, u64 start, u64 end) : t_(t), end_(end), chunks_(chunk_count(t)) {
        if (end <= start || chunks_ == 0) {
            chunk_ = chunks_;
            return;
        }
        chunk_ = chunk_at_position(t, start);
        offset_ = start - t->chunk_starts.data[chunk_];
    }

    bool next(DecodedEntry* e) {
        while (chunk_ < chunks_ && offset_ + 16 > chunk_used(t_, chunk_)) {
            ++chunk_;
            offset_ = 0;
        }
        if (chunk_ >= chunks_ || t_->chunk_starts.data[chunk_] + offset_ >= end_) return false;
        decode_fields(e, t_->chunks.data[chunk_], offset_);
        offset_ += 16;
        return true;
    }

private:
    const Tape* t_;
    u64 end_;
    u64 chunks_;
    u64 chunk_ = 0;
    u64 offset_ = 0;
};

// Segment of a position (the last segment whose start is not after it) by binary search over
// ascending starts, answering at once when the position falls in the segment of the previous
// question: positions asked in tape order mostly do.
class SegmentFinder {
public:
    SegmentFinder(const u64* starts, u64 n) : starts_(starts), n_(n) {}
    u64 operator()(u64 pos) {
        if (n_ < 2) return 0;
        if (starts_[last_] <= pos && (last_ + 1 == n_ || pos < starts_[last_ + 1])) return last_;
        u64 lo = 0, hi = n_;
        while (hi - lo > 1) {
            u64 mid = lo + (hi - lo) / 2;
            if (starts_[mid] > pos) hi = mid; else lo = mid;
        }
        return last_ = lo;
    }

private:
    const u64* starts_;
    u64 n_;
    u64 last_ = 0;
};

// Slots of bank k the analyses size their maps by: max(next-fresh counter, 1). Codes naming a
// slot at or above it are skipped.
inline u64 bank_slot_count(const Tape* t, u8 k) { return t->next_fresh[k] > 1 ? t->next_fresh[k] : 1; }

// Birth position of a code's slot; 0 when the slot lies beyond its bank's record table.
inline u64 birth_position(const Tape* t, u64 code) {
    const GrowArray<SlotRecord>& table = t->slot_tables[code_bank(code)];
    u64 slot = code_slot(code);
    return slot < table.size ? table.data[slot].birth : 0;
}

// The byte position just before a slot's release; all ones while the slot is alive.
inline u64 slot_last_alive(const Tape* t, u8 bank, u64 slot) {
    const GrowArray<SlotRecord>& records = t->slot_tables[bank];
    const u64 d = slot < records.size ? records.data[slot].death : 0;
    return d == 0 ? ~u64{0} : d == 1 ? 0 : d - 2;
}

// The pool entries of an array operand: operand 2 of an array read is a nonzero bank-0 code
// whose pool entry is a descriptor index. Null when the code names no descriptor.
inline const ArrayDescriptor* array_operand_descriptor(const Tape* t, u64 operand2) {
    if (operand2 == 0 || code_bank(operand2) != 0) return nullptr;
    u64 entry = code_slot(operand2);
    if (entry >= t->constants.size) return nullptr;
    u64 index = t->constants.data[entry];
    return index < t->array_descriptors.size ? &t->array_descriptors.data[index] : nullptr;
}

// True when the descriptor's `length` elements of `stride` pool entries each lie inside the pool.
inline bool array_elements_in_pool(const Tape* t, const ArrayDescriptor* d, u64 stride) {
    u64 pool = t->constants.size;
    if (d->pool_offset > pool) return false;
    return d->length <= (pool - d->pool_offset) / stride;
}

// Reads the array operand of an array or lookup record: its element codes when the descriptor
// holds codes (kinds 1 and 3: every entry; kind 4: the code word of every pair) and lies inside
// the pool; none otherwise.
template <class F>
void for_each_array_element_code(const Tape* t, const DecodedEntry& e, F&& f) {
    if (e.opcode < ArrayGetD0 || e.opcode > ArrayGetI4) return;
    const ArrayDescriptor* d = array_operand_descriptor(t, e.operand2);
    if (!d) return;
    const u64 stride = d->kind == 4 ? 2 : (d->kind == 1 || d->kind == 3) ? 1 : 0;
    if (stride == 0 || !array_elements_in_pool(t, d, stride)) return;
    const u64* pool = t->constants.data + d->pool_offset;
    for (u64 j = 0; j < d->length; ++j) f(pool[stride * j]);
}

}  // namespace vexang::analyses
