// The stream reader: validates a "VNGS" stream section by section and rebuilds the sealed tape
// from it. Any violation fails the whole load; nothing outside the caller's span is read, and
// nothing is allocated for a count before the bytes it counts are known to be there.
#include <cstdio>

#include "blocks/cb_node.h"
#include "persist/cb_node_stream.h"
#include "persist/stream_codes.h"
#include "persist/tape_stream.h"
#include "recording/call_sites.h"

namespace vexang {

namespace {

inline constexpr u64 kMaxCounter = kMaxSlot;    // one past the last slot a 40-bit code names
inline constexpr u64 kMaxBlockDepth = 4096;     // block drives recurse once per level
// Cast to i32 this is -1, the same value the site arrays are filled with.
inline constexpr u32 kNoSite = 0xFFFFFFFFu;

// A view into the caller's bytes, not a copy, so those bytes must outlive the load. An absent
// section has length 0, and a cursor over it fails at its first read.
struct Section {
    const u8* data;
    u64 length;
    bool present;
};

// The state shared by the section readers. consumed counts the op bytes already copied into
// chunks, and need_new_chunk makes the next copied byte open a chunk, which is how a checkpoint
// ends the chunk before it.
struct LoadState {
    Tape* t;
    Section sec[kStreamTagCount];
    u64 total_op_bytes;
    u64 consumed;
    bool need_new_chunk;

    StreamCursor cursor(u32 tag) const { return StreamCursor(sec[tag].data, sec[tag].length); }
};

// Copied with memcpy because the caller's buffer may have any alignment.
u32 load_u32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
u64 load_u64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// Records the chunk's start as the current byte_pos, so byte_pos must already count every byte
// appended before it. The chunk is freed here only when the first push fails; once listed, it
// belongs to the tape, even if the second push then fails.
bool open_chunk(Tape* t) {
    auto* c = static_cast<TapeChunk*>(malloc_or_fail(sizeof(TapeChunk)));
    if (!c) return false;
    *c = TapeChunk{};
    if (!vec_push(t->chunks, c)) {
        engine_free(c);
        return false;
    }
    if (!vec_push(t->chunk_starts, t->byte_pos)) return false;
    t->current_chunk = c;
    return true;
}

// Copies op bytes from section 1 into the tape's chunks until target bytes are consumed.
bool tape_append_op_bytes(LoadState& s, u64 target) {
    Tape* t = s.t;
    // The target is an absolute position in section 1, not a count. With 64-byte chunks, a target
    // of 96 from 0 fills one chunk and puts 32 bytes in the next. A target already reached copies
    // nothing and opens no chunk.
    if (target > s.total_op_bytes) return false;
    while (s.consumed < target) {
        TapeChunk* c = t->current_chunk;
        if (s.need_new_chunk || !c || c->size >= t->chunk_bytes) {
            if (!open_chunk(t)) return false;
            s.need_new_chunk = false;
            c = t->current_chunk;
        }
        const u64 room = t->chunk_bytes - c->size;
        const u64 n = room < target - s.consumed ? room : target - s.consumed;
        if (!vec_append(*c, s.sec[kTagOps].data + s.consumed, n)) return false;
        s.consumed += n;
        t->byte_pos += n;
    }
    return true;
}

// Reads the magic at byte 0, the format at 4, the IR version at 8, a word that must be 0 or 1 at
// 12 and the stream's total length at 16. The two version mismatches also print a message, since
// the remedy is to record again; the other refusals are silent.
bool read_header(const u8* data, u64 length) {
    if (!data || length < kStreamHeaderBytes || load_u32(data) != kStreamMagic) return false;
    const u32 format = load_u32(data + 4);
    if (format != kStreamFormat) {
        std::fprintf(stderr,
                     "[vexa] tape stream REFUSED: it was written with stream format v%u, this build reads only v%u.\n"
                     "[vexa] Stream formats are not migrated (no backward compatibility, by design). Re-record and "
                     "re-save the tape with this build.\n",
                     format, kStreamFormat);
        std::fflush(stderr);
        return false;
    }
    const u32 ir = load_u32(data + 8);
    if (ir != static_cast<u32>(kIRVersion)) {
        std::fprintf(stderr,
                     "[vexa] tape stream REFUSED: it carries tape IR version %u, this build reads only %u.\n"
                     "[vexa] Opcode semantics are not migrated (no backward compatibility, by design). Re-record and "
                     "re-save the tape with this build.\n",
                     ir, static_cast<u32>(kIRVersion));
        std::fflush(stderr);
        return false;
    }
    // The recorded length must equal the caller's exactly, so a cut or extended stream is refused
    // before its sections are looked at.
    return load_u32(data + 12) <= 1 && load_u64(data + 16) == length;
}

// Sections may come in any order, but each tag at most once. A section header takes 16 bytes, with
// the tag at 0 and the payload length at 8.
bool read_section_table(LoadState& s, const u8* data, u64 length) {
    u64 off = kStreamHeaderBytes;
    while (off < length) {
        if (length - off < 16) return false;
        const u32 tag = load_u32(data + off);
        const u64 n = load_u64(data + off + 8);
        // The tag is tested first because it indexes sec. The length is compared with what is left
        // after the header, so no sum with an unchecked n is formed.
        if (tag < 1 || tag > 20 || n > length - off - 16 || s.sec[tag].present) return false;
        s.sec[tag] = Section{data + off + 16, n, true};
        const u64 end = off + 16 + n;  // <= length
        // A header at 32 with a 20-byte payload ends at 68, and the next section starts at 72. The
        // last section needs its padding too: without it off passes length and the test after the
        // loop fails.
        off = end + ((8 - (end & 7)) & 7);
    }
    if (off != length) return false;
    // Tags 1 to 11 must be there even when they hold nothing; the later tags are optional.
    for (u32 tag = 1; tag <= 11; ++tag)
        if (!s.sec[tag].present) return false;
    return true;
}

bool read_constants(LoadState& s) {
    StreamCursor c = s.cursor(kTagConstants);
    const u64 n = c.get_u64();
    if (!c.fits(n, 8)) return false;
    Tape* t = s.t;
    t->constants.size = 0;
    // The pool keeps an entry 0 even when the stream has no constants.
    if (n == 0) return vec_push(t->constants, u64{0});
    if (!vec_reserve(t->constants, n)) return false;
    std::memcpy(t->constants.data, c.take(8 * n), 8 * n);
    t->constants.size = n;
    return true;
}

// Walks the checkpoints in order and copies the op bytes up to each one before storing it, so that
// every segment's records begin in a chunk of their own. A checkpoint takes 18 words: its byte
// position, 16 bank counters and the length of the release log.
bool read_ops_and_checkpoints(LoadState& s) {
    Tape* t = s.t;
    s.total_op_bytes = s.sec[kTagOps].length;
    if (s.total_op_bytes % 16) return false;
    StreamCursor c = s.cursor(kTagCheckpoints);
    const u64 n = c.get_u64();
    // The division bounds n first, so the product in the last test cannot wrap.
    if (!c.ok || n > c.remaining() / (18 * 8) || c.remaining() != n * 18 * 8) return false;
    // The fresh chunk of tape_new gives its memory back: chunks grow as bytes arrive.
    t->byte_pos = 0;
    if (!t->current_chunk || t->chunks.size != 1 || t->chunk_starts.size != 1) return false;
    vec_free(*t->current_chunk);
    t->fast_limit = 0;
    if (!vec_reserve(t->checkpoints, n ? n : 1)) return false;
    u64 previous = 0;
    for (u64 i = 0; i < n; ++i) {
        CheckPointRecord cp{};
        const u64 position = c.get_u64();
        for (int b = 0; b < 16; ++b) cp.next_fresh[b] = c.get_u64();
        cp.release_log_length = c.get_u64();
        if (!c.ok || position % 16 || position < previous) return false;
        if (!tape_append_op_bytes(s, position)) return false;
        // An empty current chunk is kept and used for the next segment. A checkpoint at 0
        // therefore causes no break, while one at 32 does.
        if (t->current_chunk && t->current_chunk->size) s.need_new_chunk = true;
        // The index of the chunk in which the segment's first byte lies or will lie. With 32 bytes
        // in chunk 0 and a checkpoint at 32, it is 1, though chunk 1 is opened only by the next
        // copy. A second checkpoint at 32 gets 1 as well.
        cp.start_chunk = s.need_new_chunk ? t->chunks.size : t->chunks.size - 1;
        cp.zero = 0;
        if (!vec_push(t->checkpoints, cp)) return false;
        // After the loop the watermarks and last_checkpoint_pos are those of the last checkpoint.
        for (int b = 0; b < 16; ++b) t->watermark[b] = cp.next_fresh[b];
        t->last_checkpoint_pos = position;
        previous = position;
    }
    // The bytes after the last checkpoint form the final segment; without checkpoints this call
    // copies all of them.
    return c.at_end() && tape_append_op_bytes(s, s.total_op_bytes);
}

// Each bank gives its counter and its table size n, then four columns for slots 1 to n - 1:
// references, births, deaths and the one-byte reused marks. Slot 0 has no record in the stream and
// stays zero.
bool read_slot_banks(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagSlotBanks);
    for (int b = 0; b < 16; ++b) {
        const u64 counter = c.get_u64();
        const u64 n = c.get_u64();
        if (!c.ok || counter == 0 || counter > kMaxCounter || n > kMaxCounter) return false;
        // Every slot below the counter has its record, so a counter is paid for in stream bytes
        // and workspaces sized from it stay in proportion to the stream.
        if (counter > (n > 1 ? n : 1)) return false;
        // No variable lives in the table banks of a value table.
        if (b != 0 && !bank_holds_variables(static_cast<u8>(b)) && counter != 1) return false;
        t->next_fresh[b] = counter;
        // Three words and a byte make 25 bytes a slot. A bank with n = 4 has three records of 75
        // bytes in all, followed by 5 bytes of padding. The check comes before the table is
        // allocated.
        if (n > 1 && !c.fits(n - 1, 25)) return false;
        GrowArray<SlotRecord>& table = t->slot_tables[b];
        if (n > 0 && !vec_resize_zero(table, n)) return false;
        if (n > 1) {
            for (u64 i = 1; i < n; ++i) table.data[i].references = c.get_u64();
            for (u64 i = 1; i < n; ++i) table.data[i].birth = c.get_u64();
            for (u64 i = 1; i < n; ++i) table.data[i].death = c.get_u64();
            for (u64 i = 1; i < n; ++i) table.data[i].reused = c.get_u8();
        }
        c.skip_pad8();
        if (!c.ok) return false;
    }
    return c.at_end();
}

// Needs the pool size and the bank counters, so it runs after read_constants and read_slot_banks.
// The list of adjoint taps is not taken from the stream as such but rebuilt from the flags.
bool read_slot_flags(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagSlotFlags);
    for (int b = 0; b < 16; ++b) {
        const u64 n = c.get_u64();
        // A flag byte belongs to a slot of the bank's storage: the pool's entries for bank 0 (a
        // constant marked as an output has its flag at its pool slot), the slots below the
        // counter for the others.
        const u64 storage = b == 0 ? t->constants.size : t->next_fresh[b];
        if (!c.fits(n, 1) || n > storage) return false;
        if (!byte_array_resize_zero(t->slot_flags[b], n)) return false;
        if (n) std::memcpy(t->slot_flags[b].data, c.take(n), n);
        c.skip_pad8();
        if (!c.ok) return false;
        // Adjoint taps are read from the adjoint planes: only differentiable double variables
        // have one.
        if (!(b & 8) && (b & 2)) continue;
        // Banks 2, 3, 6 and 7 have skipped this loop; in any other bank a tap flag refuses the
        // stream.
        for (u64 slot = 0; slot < n; ++slot)
            if (t->slot_flags[b].data[slot] & kSlotFlagAdjointTap) return false;
    }
    if (!c.at_end()) return false;
    t->adjoint_taps.size = 0;
    // The taps end up ordered by bank and then by slot, whatever order they were first marked in.
    for (int b = 0; b < 16; ++b)
        for (u64 slot = 0; slot < t->slot_flags[b].size; ++slot)
            if ((t->slot_flags[b].data[slot] & kSlotFlagAdjointTap) &&
                !vec_push(t->adjoint_taps, make_code(slot, static_cast<u8>(b))))
                return false;
    return true;
}

// Reads two sections, the output codes and then pairs of a code and its value. The codes are
// tested against the counters and the pool set earlier, and 0 or a constant is accepted.
bool read_outputs(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagOutputs);
    const u64 n = c.get_u64();
    if (!c.fits(n, 8)) return false;
    t->outputs.size = 0;
    if (!vec_reserve(t->outputs, n)) return false;
    for (u64 i = 0; i < n; ++i) {
        const u64 code = c.get_u64();
        if (!valid_operand_code(t, code)) return false;
        // Stored without a push because the array was reserved for n entries above.
        t->outputs.data[t->outputs.size++] = code;
    }
    if (!c.at_end()) return false;

    c = s.cursor(kTagOutputValues);
    const u64 m = c.get_u64();
    if (!c.fits(m, 16) || !vec_reserve(t->output_values, m)) return false;
    for (u64 i = 0; i < m; ++i) {
        OutputValue v;
        v.var = c.get_u64();
        v.value = c.get_f64();
        if (!valid_operand_code(t, v.var)) return false;
        t->output_values.data[t->output_values.size++] = v;
    }
    return c.at_end();
}

// Restores the record-time values of each bank, indexed by slot from 0, which is why n may equal
// the counter. A plane may be shorter than its bank; validate_op_records later refuses a record
// whose code lies outside it.
bool read_frozen(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagFrozen);
    for (int b = 0; b < 16; ++b) {
        const u64 n = c.get_u64();
        if (!c.fits(n, 8) || n > t->next_fresh[b]) return false;
        if (n == 0) continue;
        if (!vec_resize_zero(t->frozen_planes[b], n) || !vec_resize_fill(t->frozen_captured[b], n, u8{1})) return false;
        std::memcpy(t->frozen_planes[b].data, c.take(8 * n), 8 * n);
    }
    return c.at_end();
}

bool read_arrays(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagArrays);
    const u64 n = c.get_u64();
    if (!c.fits(n, 24) || !vec_reserve(t->array_descriptors, n)) return false;
    const u64 pool = t->constants.size;
    for (u64 i = 0; i < n; ++i) {
        const u64 kind = c.get_u64();
        const u64 offset = c.get_u64();
        const u64 count = c.get_u64();
        if (kind > 4 || offset > pool) return false;
        // Kinds 2 and 4 take two pool words an element. In a pool of 10 words, such an array at
        // offset 4 has 6 words left and may hold 3 elements; dividing the room avoids a product
        // that could wrap.
        const u64 w = (kind == 2 || kind == 4) ? 2 : 1;
        if (count > (pool - offset) / w) return false;
        ArrayDescriptor d{};
        d.kind = static_cast<u8>(kind);
        d.pool_offset = offset;
        d.length = count;
        t->array_descriptors.data[t->array_descriptors.size++] = d;
    }
    // The descriptors now lie inside the pool, so validate_array_codes can follow them to their
    // code words.
    return c.at_end() && validate_array_codes(t);
}

bool read_release_log(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagReleaseLog);
    const u64 n = c.get_u64();
    if (!c.fits(n, 8) || !vec_reserve(t->release_log, n)) return false;
    for (u64 i = 0; i < n; ++i) {
        const u64 code = c.get_u64();
        if (!valid_var_code(t, code)) return false;
        t->release_log.data[t->release_log.size++] = code;
    }
    if (!c.at_end()) return false;
    // The checkpoints were read before the log and the final counters were known, so their bounds
    // are tested here. Each holds a length of the log, which can only stay equal or grow from one
    // checkpoint to the next.
    for (u64 i = 0; i < t->checkpoints.size; ++i) {
        const CheckPointRecord& cp = t->checkpoints.data[i];
        if (cp.release_log_length > t->release_log.size) return false;
        if (i && cp.release_log_length < t->checkpoints.data[i - 1].release_log_length) return false;
        // A checkpoint's counters never pass the bank's final counters.
        for (int b = 0; b < 16; ++b)
            if (cp.next_fresh[b] == 0 || cp.next_fresh[b] > t->next_fresh[b]) return false;
    }
    return true;
}

// The widest set of kinds a node of this class may have. read_blocks intersects the stream's mask
// with it, so a stream can remove kinds but not add them.
u32 class_default_mask(u32 kind) {
    switch (kind) {
        case kNodeNewton: return kMaskNewton;
        case kNodeBrent: return kMaskBrent;
        case kNodeLM: return kMaskLM;
        default: return kMaskOther;
    }
}

// Returns a terminated copy that the caller owns, or null when the allocation fails. The stream's
// name carries no terminator, hence the extra byte.
char* copy_name_bytes(const u8* p, u64 n) {
    char* s = static_cast<char*>(malloc_or_fail(n + 1));
    if (!s) return nullptr;
    std::memcpy(s, p, n);
    s[n] = 0;
    return s;
}

// Works in two passes: the first creates every node and notes where its child list lies, the
// second links children to parents once all of them exist. After the first allocation errors go
// through ok instead of a return, so that the three temporary arrays are freed at the end.
bool read_blocks(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagBlocks);
    const u64 n = c.get_u64();
    // A node takes at least 40 bytes.
    if (!c.fits(n, 40) || n == 0) return false;
    // Checkpoints separate segments, so 2 checkpoints make 3 segments, and an exclusive end may be
    // as high as 3.
    const u64 segments = t->checkpoints.size + 1;
    GrowArray<u64> child_lists{};  // per node: cursor offset of its child indices
    bool ok = vec_reserve(t->owned_objects, n) && vec_resize_zero(child_lists, n);
    for (u64 i = 0; ok && i < n; ++i) {
        const u32 kind = c.get_u32();
        const u32 name_length = c.get_u32();
        const u8* name = c.take(name_length);
        c.skip_pad8();
        const u64 first = c.get_u64();
        const u64 end = c.get_u64();
        const u32 mask = c.get_u32();
        c.get_u32();
        child_lists.data[i] = c.offset;
        const u64 children = c.get_u64();
        if (!c.fits(children, 8)) { ok = false; break; }
        c.take(8 * children);
        // The common fields are followed by data that depends on the kind, which cb_read_node
        // takes from the same cursor; the next node starts where it stops.
        CBNode* node = c.ok ? cb_read_node(c, t, kind) : nullptr;
        if (!node) { ok = false; break; }
        char* copied = nullptr;
        // The name is copied only after the other tests pass, so a failure here leaves just the
        // node to destroy.
        if (!c.ok || first > end || end > segments || (name_length && !(copied = copy_name_bytes(name, name_length)))) {
            node->destroy(1);
            ok = false;
            break;
        }
        node->name = copied;
        node->seg_begin = first;
        node->seg_end = end;
        node->supported_kinds = mask & class_default_mask(kind);
        node->index = static_cast<i64>(i);
        // Stays -1 for the root; the second pass sets it for the others.
        node->parent = -1;
        // Until the tape has taken the node, this function must destroy it on failure.
        if (!tape_own_object(t, node)) {
            node->destroy(1);
            ok = false;
        }
    }
    ok = ok && c.at_end();

    // Child links: each child after its parent, claimed once, inside the parent's span and after
    // the previous child; depth capped for the recursive drives.
    GrowArray<u8> claimed{};
    GrowArray<u32> depth{};
    ok = ok && vec_resize_zero(claimed, n) && vec_resize_zero(depth, n);
    for (u64 p = 0; ok && p < n; ++p) {
        CBNode* parent = t->owned_objects.data[p];
        // A second cursor over the same payload, moved straight to the list whose extent the first
        // pass has already checked.
        StreamCursor list(s.sec[kTagBlocks].data, s.sec[kTagBlocks].length);
        list.offset = child_lists.data[p];
        const u64 count = list.get_u64();
        // Moves forward over the parent's span. Under a parent over 0 to 5, children over 0 to 2
        // and 2 to 5 pass, but one starting at 1 after the first is refused as an overlap. Gaps
        // between children are accepted.
        u64 cursor = parent->seg_begin;
        if (count && !vec_reserve(parent->children, count)) ok = false;
        for (u64 k = 0; ok && k < count; ++k) {
            const u64 ci = list.get_u64();
            // Requiring ci > p rules out cycles and means that a node's own depth is final before
            // its children are linked. The claimed mark gives a node at most one parent. With the
            // root at depth 0, the deepest node allowed is at 4096.
            if (!list.ok || ci >= n || ci <= p || claimed.data[ci] || depth.data[p] + 1 > kMaxBlockDepth) { ok = false; break; }
            CBNode* child = t->owned_objects.data[ci];
            if (child->seg_begin < cursor || child->seg_end > parent->seg_end) { ok = false; break; }
            cursor = child->seg_end;
            claimed.data[ci] = 1;
            depth.data[ci] = depth.data[p] + 1;
            child->parent = static_cast<i64>(p);
            parent->children.data[parent->children.size++] = child;
        }
    }
    if (ok) {
        // Node 0 is the root and must reach the last segment. Every other node must have been
        // claimed, so the nodes form a single tree.
        if (t->owned_objects.data[0]->seg_end != segments) ok = false;
        for (u64 i = 1; ok && i < n; ++i)
            if (!claimed.data[i]) ok = false;
    }
    vec_free(child_lists);
    vec_free(claimed);
    vec_free(depth);
    return ok;
}

bool read_warnings(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagWarnings);
    const u64 n = c.get_u64();
    if (!c.fits(n, 40) || !vec_reserve(t->passive_warnings, n)) return false;
    // warning_text may move in memory while it grows, so the texts are kept as offsets and turned
    // into pointers only after the last append.
    GrowArray<u64> offsets{};
    bool ok = vec_resize_zero(offsets, n);
    for (u64 i = 0; ok && i < n; ++i) {
        PassiveWarning w{};
        w.line = c.get_u64();
        w.column = c.get_u64();
        w.count = c.get_u64();
        w.kind = c.get_u32();
        const u32 len = c.get_u32();
        const u8* text = c.take(len);
        c.skip_pad8();
        if (!c.ok) { ok = false; break; }
        if (len) {
            // One is added so that 0 can stand for a warning without text. If the first text has 2
            // bytes, its entry is 1, and with its terminator the pool holds 3 bytes, so the next
            // text's entry is 4.
            offsets.data[i] = t->warning_text.size + 1;
            const u8 nul = 0;
            ok = vec_append(t->warning_text, text, len) && vec_append(t->warning_text, &nul, 1);
        }
        t->passive_warnings.data[t->passive_warnings.size++] = w;
    }
    ok = ok && c.at_end();
    if (ok)
        for (u64 i = 0; i < n; ++i)
            t->passive_warnings.data[i].site =
                offsets.data[i] ? reinterpret_cast<const char*>(t->warning_text.data + offsets.data[i] - 1) : nullptr;
    vec_free(offsets);
    return ok;
}

// The four order comparisons also accept the mirrored opcode, because a < b and b > a are the same
// test with the operands exchanged. The other operations have one opcode each.
bool opcode_matches_switch(u32 op, u8 opcode) {
    switch (op) {
        case 0: return opcode == CmpLT || opcode == CmpGT;
        case 1: return opcode == CmpLE || opcode == CmpGE;
        case 2: return opcode == CmpGT || opcode == CmpLT;
        case 3: return opcode == CmpGE || opcode == CmpLE;
        case 4: return opcode == CmpEQ;
        case 5: return opcode == CmpNE;
        case 6: return opcode == MaxTT;
        case 7: return opcode == MinTT;
        case 8: return opcode == AbsT;
        default: return false;
    }
}

// Ties each switch row to the op record it describes. It runs after the slot flags are read,
// because the row's g must be flagged as an output.
bool read_switch_rows(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagSwitchRows);
    const u64 n = c.get_u64();
    if (!c.ok || n > s.sec[kTagSwitchRows].length / 48 || !c.fits(n, 48) || !vec_reserve(t->switch_rows, n))
        return false;
    const u64 ops = op_count(t);
    for (u64 i = 0; i < n; ++i) {
        CmpSwitch r;
        std::memcpy(&r, c.take(48), 48);
        if (r.entry_index >= ops) return false;
        // Origin 1 goes with the comparisons, op 0 to 5, and origin 2 with max, min and abs, op 6
        // to 8; any other origin is refused.
        if (r.origin == 1 ? r.op > 5 : r.origin == 2 ? (r.op < 6 || r.op > 8) : true) return false;
        const bool g_ok = r.g != 0 && (r.g & 1) && !(r.g & 8) && valid_var_code(t, r.g);
        const bool discrete = (r.result & 8) != 0;
        // A comparison must have a discrete result, and max, min or abs one that is not; both need
        // bit 0 of the code set, as g does.
        const bool res_ok = r.result != 0 && (r.result & 1) && discrete == (r.origin == 1) && valid_var_code(t, r.result);
        if (!g_ok || !res_ok) return false;
        // At most one side may be a constant, and for op 8 neither.
        if (r.a_is_const > 1 || r.b_is_const > 1 || (r.a_is_const && r.b_is_const) || r.is_assert > 1) return false;
        if (r.op == 8 && (r.a_is_const || r.b_is_const)) return false;
        for (u8 z : r.reserved)
            if (z) return false;
        const GrowArray<u8>& flags = t->slot_flags[code_bank(r.g)];
        if (code_slot(r.g) >= flags.size || !(flags.data[code_slot(r.g)] & kSlotFlagOutput)) return false;
        DecodedEntry e;
        decode_entry_at(t, &e, r.entry_index * 16);
        // The record at entry_index must write the row's result with an opcode that fits its op,
        // so a row cannot point at an unrelated record.
        if (e.result != r.result || !opcode_matches_switch(r.op, e.opcode)) return false;
        t->switch_rows.data[t->switch_rows.size++] = r;
    }
    return c.at_end();
}

// Reads a count, that many bytes and the padding to 8, and appends the bytes to dst. A count of 0
// leaves dst as it was.
bool read_byte_array(StreamCursor& c, GrowArray<u8>& dst) {
    const u64 n = c.get_u64();
    if (!c.fits(n, 1)) return false;
    if (n && !vec_append(dst, c.take(n), n)) return false;
    c.skip_pad8();
    return c.ok;
}

bool read_checks(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagChecks);
    // Room for the three leading words. The records, strings and contexts are only copied here;
    // validate_and_link_checks examines them once all three are in place.
    if (s.sec[kTagChecks].length < 24) return false;
    t->checks.combined_error_idx = c.get_u64();
    t->checks.cb_all_ok_idx = c.get_u64();
    t->checks.check_count = c.get_u64();
    if (!read_byte_array(c, t->checks.check_records) || !read_byte_array(c, t->checks.check_strings) ||
        !read_byte_array(c, t->checks.context_records))
        return false;
    return c.at_end() && validate_and_link_checks(t);
}

// Loads the string pool and then the rows, which name their texts by offset into it. The rows must
// fill the rest of the section exactly.
bool read_call_sites(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagCallSites);
    const u64 p = c.get_u64();
    if (!c.fits(p, 1)) return false;
    const u8* pool = c.take(p);
    c.skip_pad8();
    const u64 rows = c.get_u64();
    if (!c.fits(rows, 48) || c.remaining() != rows * 48) return false;
    // With a zero byte at both ends, offset 0 is the empty text and every offset below p reaches a
    // terminator inside the pool. In the pool 0, a, b, 0, offset 1 reads as ab.
    if (p && (pool[0] != 0 || pool[p - 1] != 0)) return false;
    if (rows && p == 0) return false;
    if (p && !vec_append(t->call_site_strings, pool, p)) return false;
    if (!call_site_rows_reserve(t->call_site_rows, rows)) return false;
    for (u64 i = 0; i < rows; ++i) {
        CallSiteRow r;
        std::memcpy(&r, c.take(48), 48);
        const u32 offs[9] = {r.file, r.function, r.text5, r.text6, r.via, r.text1, r.text2, r.text3, r.text4};
        for (u32 o : offs)
            if (o != 0 && o >= p) return false;
        t->call_site_rows.data[t->call_site_rows.size++] = r;
    }
    return c.at_end();
}

// Compares with the rows already loaded, so read_call_sites has to come before any reader that
// uses this.
bool site_id_ok(const Tape* t, u32 id) { return id == kNoSite || id < t->call_site_rows.size; }

bool read_input_mark_sites(LoadState& s) {
    Tape* t = s.t;
    // The ids index the call-site rows, so this section is refused without them.
    if (!s.sec[kTagCallSites].present) return false;
    StreamCursor c = s.cursor(kTagInputMarkSites);
    for (int b = 0; b < 16; ++b) {
        const u64 n = c.get_u64();
        if (!c.fits(n, 4) || n > t->next_fresh[b]) return false;
        if (n) {
            if (!vec_resize_fill(t->input_mark_sites[b], n, i32{-1})) return false;
            for (u64 i = 0; i < n; ++i) {
                const u32 id = c.get_u32();
                if (!site_id_ok(t, id)) return false;
                t->input_mark_sites[b].data[i] = static_cast<i32>(id);
            }
        }
        // Ids take 4 bytes, so an odd count needs 4 bytes of padding before the next bank's count.
        c.skip_pad8();
        if (!c.ok) return false;
    }
    return c.at_end();
}

// The values take 8 bytes each, so the payload stays aligned without padding between the banks.
bool read_input_mark_values(LoadState& s) {
    Tape* t = s.t;
    StreamCursor c = s.cursor(kTagInputMarkValues);
    for (int b = 0; b < 16; ++b) {
        const u64 n = c.get_u64();
        if (!c.fits(n, 8) || n > t->next_fresh[b]) return false;
        if (n) {
            if (!vec_resize_zero(t->input_mark_values[b], n)) return false;
            std::memcpy(t->input_mark_values[b].data, c.take(8 * n), 8 * n);
        }
    }
    return c.at_end();
}

bool read_op_sites(LoadState& s) {
    Tape* t = s.t;
    if (!s.sec[kTagCallSites].present) return false;
    StreamCursor c = s.cursor(kTagOpSites);
    const u64 n = c.get_u64();
    // Entry i belongs to op record i. The list may be shorter than the tape, never longer.
    if (!c.ok || n > op_count(t) || !c.fits(n, 4)) return false;
    if (n && !vec_resize_fill(t->per_op_site_ids, n, i32{-1})) return false;
    for (u64 i = 0; i < n; ++i) {
        const u32 id = c.get_u32();
        if (!site_id_ok(t, id)) return false;
        t->per_op_site_ids.data[i] = static_cast<i32>(id);
    }
    c.skip_pad8();
    return c.at_end();
}

// The kind is at byte 0, the blob's size at 8 and its bytes start at 16. A size that does not fit
// the section fails the load, whereas a blob that is merely not accepted does not.
bool reinstate_blob(LoadState& s) {
    const Section& sec = s.sec[kTagKernelBlob];
    if (sec.length < 16) return false;
    const u32 kind = load_u32(sec.data);
    const u64 b = load_u64(sec.data + 8);
    if (b > sec.length - 16) return false;
    // Best effort: a blob this engine, host or tape cannot take leaves the segments interpreted.
    (void)VEXAPI_Ctl_TapeReinstateBlobs(s.t, sec.data + 16, b, kind);
    return true;
}

}  // namespace

bool call_site_rows_reserve(GrowArray<CallSiteRow>& rows, u64 n) { return vec_reserve(rows, n); }

bool byte_array_resize_zero(GrowArray<u8>& bytes, u64 n) { return vec_resize_fill(bytes, n, u8{0}); }

// Starts from cleared flags, so the result depends only on the records. The opcode is the first
// byte of each 16-byte record, and the scan stops as soon as both flags are set.
void tape_scan_op_classes(Tape* t) {
    t->uses_transc = 0;
    t->uses_div = 0;
    for (u64 ci = 0; ci < t->chunks.size; ++ci) {
        const TapeChunk* c = t->chunks.data[ci];
        if (!c) continue;
        for (u64 off = 0; off + 16 <= c->size; off += 16) {
            const u8 op = c->data[off];
            if (opcode_uses_div(op)) t->uses_div = 1;
            if (opcode_uses_transc(op)) t->uses_transc = 1;
            if (t->uses_div && t->uses_transc) return;
        }
    }
}

bool tape_stream_load(Tape* t, const u8* data, u64 length) {
    if (!read_header(data, length)) return false;
    // Zeroed, so every section starts as absent and no op bytes count as consumed.
    LoadState s{};
    s.t = t;
    if (!read_section_table(s, data, length)) return false;
    // The order matters. Codes are tested against the pool size and the bank counters, so
    // constants and slot banks come before flags, outputs, arrays and the log; the log and the
    // blocks also need the checkpoints.
    if (!read_constants(s) || !read_ops_and_checkpoints(s) || !read_slot_banks(s) || !read_slot_flags(s) ||
        !read_outputs(s) || !read_frozen(s) || !read_arrays(s) || !read_release_log(s) || !read_blocks(s))
        return false;
    // Among the optional sections, call sites must precede the two that hold site ids, and the
    // checks must be in place before validate_value_needed, which covers the combined and all-ok
    // checks.
    if (s.sec[kTagWarnings].present && !read_warnings(s)) return false;
    if (s.sec[kTagSwitchRows].present && !read_switch_rows(s)) return false;
    if (s.sec[kTagChecks].present && !read_checks(s)) return false;
    if (s.sec[kTagCallSites].present && !read_call_sites(s)) return false;
    if (s.sec[kTagInputMarkSites].present && !read_input_mark_sites(s)) return false;
    if (s.sec[kTagInputMarkValues].present && !read_input_mark_values(s)) return false;
    if (s.sec[kTagOpSites].present && !read_op_sites(s)) return false;
    // The op records are checked once every bank, the pool and the descriptors are known.
    if (!validate_op_records(t) || !validate_slot_lifetimes(t) || !validate_value_needed(t)) return false;
    if (t->call_site_rows.size && !call_site_record_at(t, 0)) return false;
    tape_scan_op_classes(t);
    t->loaded = 1;
    // Done last, when the tape is validated and marked as loaded.
    if (s.sec[kTagKernelBlob].present && !reinstate_blob(s)) return false;
    return true;
}

}  // namespace vexang
