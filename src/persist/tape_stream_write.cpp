// The stream writer: one pass computes the size (no buffer), a second fills the caller's buffer
// up to its capacity; both run the same code over the unchanged tape.
#include <initializer_list>

#include "blocks/cb_node.h"
#include "persist/cb_node_stream.h"
#include "persist/tape_stream.h"
#include "recording/call_sites.h"
#include "vexaNG/apiNG_persist.h"

namespace vexang {

namespace {

struct BlobRef {
    const u8* data;
    u64 length;
    u32 kind;
};

// Picks where call-site text lives: the pool of the attached registry when there is one, otherwise
// the tape's own strings. The result is a reference into that owner, so it is valid only while the
// owner lives.
const GrowArray<u8>& call_site_pool(const Tape* t) {
    return t->call_site_registry ? t->call_site_registry->pool : t->call_site_strings;
}

// Writes the elements as raw memory with no count, so the in-memory layout of T becomes part of
// the format. Callers write the count themselves where one is needed.
template <class T>
void put_array(StreamWriter& w, const GrowArray<T>& a) {
    if (a.size) w.put(a.data, a.size * sizeof(T));
}

// Joins the chunks in index order without a count or boundaries between them. A null chunk adds no
// bytes.
void write_ops(StreamWriter& w, const Tape* t) {
    for (u64 i = 0; i < t->chunks.size; ++i)
        if (const TapeChunk* c = t->chunks.data[i]) put_array(w, *c);
}

void write_slot_banks(StreamWriter& w, const Tape* t) {
    for (int b = 0; b < 16; ++b) {
        const GrowArray<SlotRecord>& table = t->slot_tables[b];
        w.put_u64(t->next_fresh[b]);
        w.put_u64(table.size);
        // Slot 0 is left out although the count above includes it, and the fields go out as
        // columns, not records. With size 3, each column has 2 entries: 48 bytes of u64 values,
        // then 2 reused bytes that pad8 rounds up to 8, if the bank began on an 8-byte boundary.
        // Sizes 0 and 1 write no columns.
        if (table.size > 1) {
            for (u64 s = 1; s < table.size; ++s) w.put_u64(table.data[s].references);
            for (u64 s = 1; s < table.size; ++s) w.put_u64(table.data[s].birth);
            for (u64 s = 1; s < table.size; ++s) w.put_u64(table.data[s].death);
            for (u64 s = 1; s < table.size; ++s) w.put_u8(table.data[s].reused);
        }
        w.pad8();
    }
}

void write_checkpoints(StreamWriter& w, const Tape* t) {
    w.put_u64(t->checkpoints.size);
    for (u64 i = 0; i < t->checkpoints.size; ++i) {
        const CheckPointRecord& cp = t->checkpoints.data[i];
        // Turns a chunk index into a byte offset, because the ops are written without chunk
        // boundaries. With two chunks starting at 0 and 100, start_chunk 1 gives 100, while
        // start_chunk 2 lies past the last chunk and gives the current end, byte_pos.
        const u64 start = cp.start_chunk < t->chunks.size && cp.start_chunk < t->chunk_starts.size
                              ? t->chunk_starts.data[cp.start_chunk]
                              : t->byte_pos;
        w.put_u64(start);
        for (int b = 0; b < 16; ++b) w.put_u64(cp.next_fresh[b]);
        w.put_u64(cp.release_log_length);
    }
}

void write_blocks(StreamWriter& w, const Tape* t) {
    w.put_u64(t->owned_objects.size);
    for (u64 i = 0; i < t->owned_objects.size; ++i) {
        CBNode* node = t->owned_objects.data[i];
        const u32 kind = cb_stream_kind(node);
        w.put_u32(kind);
        // A null name and an empty one both become length 0, so the stream does not tell them
        // apart.
        const u64 name_length = node->name ? std::strlen(node->name) : 0;
        w.put_u32(static_cast<u32>(name_length));
        w.put(node->name, name_length);
        w.pad8();
        w.put_u64(node->seg_begin);
        w.put_u64(node->seg_end);
        w.put_u32(node->supported_kinds);
        // A zero word pairs with the 32-bit value before it to keep the following 64-bit fields
        // aligned.
        w.put_u32(0);
        w.put_u64(node->children.size);
        // Children are stored by their index, since pointers mean nothing outside this process.
        // Each child pointer must be non-null.
        for (u64 k = 0; k < node->children.size; ++k) w.put_u64(static_cast<u64>(node->children.data[k]->index));
        // The node's remaining data depends on its kind, so the same kind value written at the
        // start of the record is passed on here.
        cb_write_node_config(w, node, kind);
    }
}

void write_warnings(StreamWriter& w, const Tape* t) {
    w.put_u64(t->passive_warnings.size);
    for (u64 i = 0; i < t->passive_warnings.size; ++i) {
        const PassiveWarning& p = t->passive_warnings.data[i];
        w.put_u64(p.line);
        w.put_u64(p.column);
        w.put_u64(p.count);
        w.put_u32(p.kind);
        const u64 n = p.site ? std::strlen(p.site) : 0;
        w.put_u32(static_cast<u32>(n));
        w.put(p.site, n);
        w.pad8();
    }
}

void write_checks(StreamWriter& w, const Tape* t) {
    const ErrorCheckState& s = t->checks;
    w.put_u64(s.combined_error_idx);
    w.put_u64(s.cb_all_ok_idx);
    w.put_u64(s.check_count);
    // Each byte array carries its own length and is padded separately, so the next length starts
    // aligned. The order of this list is the order in the stream.
    for (const GrowArray<u8>* a : {&s.check_records, &s.check_strings, &s.context_records}) {
        w.put_u64(a->size);
        put_array(w, *a);
        w.pad8();
    }
}

bool any_nonempty_sites(const Tape* t) {
    for (int b = 0; b < 16; ++b)
        if (t->input_mark_sites[b].size) return true;
    return false;
}
bool any_nonempty_values(const Tape* t) {
    for (int b = 0; b < 16; ++b)
        if (t->input_mark_values[b].size) return true;
    return false;
}

// Runs once for each pass and must write the same number of bytes both times. Of its arguments,
// only the writer and total_size differ between the passes, and total_size fills a fixed-width
// field, so its value cannot change the size. Sections up to the blocks are written even when
// empty; later ones appear only when their condition holds.
void tape_stream_write(StreamWriter& w, const Tape* t, u32 mode, const BlobRef* blob, bool op_sites,
                       u64 total_size) {
    w.put_u32(kStreamMagic);
    w.put_u32(kStreamFormat);
    w.put_u32(static_cast<u32>(kIRVersion));
    w.put_u32(mode);
    w.put_u64(total_size);
    w.put_u64(0);

    StreamSection s = stream_section_begin(w, kTagOps);
    write_ops(w, t);
    stream_section_end(w, s);

    s = stream_section_begin(w, kTagConstants);
    w.put_u64(t->constants.size);
    put_array(w, t->constants);
    stream_section_end(w, s);

    s = stream_section_begin(w, kTagSlotBanks);
    write_slot_banks(w, t);
    stream_section_end(w, s);

    s = stream_section_begin(w, kTagSlotFlags);
    for (int b = 0; b < 16; ++b) {
        w.put_u64(t->slot_flags[b].size);
        put_array(w, t->slot_flags[b]);
        w.pad8();
    }
    stream_section_end(w, s);

    s = stream_section_begin(w, kTagOutputs);
    w.put_u64(t->outputs.size);
    put_array(w, t->outputs);
    stream_section_end(w, s);

    s = stream_section_begin(w, kTagOutputValues);
    w.put_u64(t->output_values.size);
    put_array(w, t->output_values);
    stream_section_end(w, s);

    s = stream_section_begin(w, kTagFrozen);
    for (int b = 0; b < 16; ++b) {
        w.put_u64(t->frozen_planes[b].size);
        put_array(w, t->frozen_planes[b]);
    }
    stream_section_end(w, s);

    s = stream_section_begin(w, kTagArrays);
    w.put_u64(t->array_descriptors.size);
    for (u64 i = 0; i < t->array_descriptors.size; ++i) {
        const ArrayDescriptor& d = t->array_descriptors.data[i];
        w.put_u64(d.kind);
        w.put_u64(d.pool_offset);
        w.put_u64(d.length);
    }
    stream_section_end(w, s);

    s = stream_section_begin(w, kTagCheckpoints);
    write_checkpoints(w, t);
    stream_section_end(w, s);

    s = stream_section_begin(w, kTagReleaseLog);
    w.put_u64(t->release_log.size);
    put_array(w, t->release_log);
    stream_section_end(w, s);

    s = stream_section_begin(w, kTagBlocks);
    write_blocks(w, t);
    stream_section_end(w, s);

    if (blob) {
        s = stream_section_begin(w, kTagKernelBlob);
        w.put_u32(blob->kind);
        w.put_u32(0);
        w.put_u64(blob->length);
        w.put(blob->data, blob->length);
        stream_section_end(w, s);
    }
    if (t->passive_warnings.size) {
        s = stream_section_begin(w, kTagWarnings);
        write_warnings(w, t);
        stream_section_end(w, s);
    }
    // A nonzero index is enough to write this section, even when there are no check records.
    if (t->checks.check_records.size || t->checks.combined_error_idx || t->checks.cb_all_ok_idx) {
        s = stream_section_begin(w, kTagChecks);
        write_checks(w, t);
        stream_section_end(w, s);
    }
    if (t->switch_rows.size) {
        s = stream_section_begin(w, kTagSwitchRows);
        w.put_u64(t->switch_rows.size);
        put_array(w, t->switch_rows);
        stream_section_end(w, s);
    }
    // Without call-site rows, the input mark sites, op sites and call sites are all left out.
    // Input mark values do not depend on rows.
    const bool rows = t->call_site_rows.size != 0;
    if (rows && any_nonempty_sites(t)) {
        s = stream_section_begin(w, kTagInputMarkSites);
        // Once one bank has entries, all 16 are written, the empty ones as a zero count, so a bank
        // is identified by its position.
        for (int b = 0; b < 16; ++b) {
            w.put_u64(t->input_mark_sites[b].size);
            put_array(w, t->input_mark_sites[b]);
            w.pad8();
        }
        stream_section_end(w, s);
    }
    if (any_nonempty_values(t)) {
        s = stream_section_begin(w, kTagInputMarkValues);
        for (int b = 0; b < 16; ++b) {
            w.put_u64(t->input_mark_values[b].size);
            put_array(w, t->input_mark_values[b]);
        }
        stream_section_end(w, s);
    }
    if (rows && op_sites) {
        s = stream_section_begin(w, kTagOpSites);
        w.put_u64(t->per_op_site_ids.size);
        put_array(w, t->per_op_site_ids);
        w.pad8();  // counted in this section's length
        stream_section_end(w, s);
    }
    if (rows) {
        s = stream_section_begin(w, kTagCallSites);
        const GrowArray<u8>& pool = call_site_pool(t);
        w.put_u64(pool.size);
        put_array(w, pool);
        w.pad8();
        w.put_u64(t->call_site_rows.size);
        put_array(w, t->call_site_rows);
        stream_section_end(w, s);
    }
    w.pad8();
}

}  // namespace

// Returns the full stream size whether or not a buffer is given, and 0 for a mode above 1. A
// result larger than capacity means the buffer did not hold the whole stream, so callers must
// compare the two.
u64 tape_stream_save(const Tape* t, u32 mode, u8* buffer, u64 capacity) {
    if (mode > 1) return 0;
    void* blob = nullptr;
    u64 blob_length = 0;
    u32 blob_kind = 0;
    BlobRef ref{};
    const BlobRef* blob_ref = nullptr;
    // If extraction fails or gives no blob, saving continues without the kernel section, though
    // the header still records mode 1.
    if (mode == 1 &&
        VEXAPI_Ctl_TapeExtractBlobs(t, &blob, &blob_length, &blob_kind) == 0 && blob) {
        ref = BlobRef{static_cast<const u8*>(blob), blob_length, blob_kind};
        blob_ref = &ref;
    }
    const bool op_sites = t->per_op_site_ids.size != 0;
    StreamWriter size_pass{nullptr, 0, 0};
    tape_stream_write(size_pass, t, mode, blob_ref, op_sites, 0);
    const u64 total = size_pass.position;
    if (buffer) {
        StreamWriter fill{buffer, capacity, 0};
        tape_stream_write(fill, t, mode, blob_ref, op_sites, total);
    }
    // Released only after both passes, because ref points into this memory. The test is on the
    // pointer itself, so a blob set by a failed extraction is released too.
    if (blob) VEXAPI_Ctl_ReleaseMem(blob);
    return total;
}

}  // namespace vexang
