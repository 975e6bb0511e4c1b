// Kernel blob extraction and reinstatement (see kernel_blobs.h). Extraction copies the installed
// bytes under the forward compile lock. Reinstatement checks the header without a lock, then, with
// the forward compile lock (and the reverse compile lock after it when the blob has reverse
// records), parses every record, regenerates each one from the tape with the blob kind's generator,
// compares, and files the regenerated kernels in the tape's tables.
#include "compile/kernel_blobs.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "compile/compiled_kernel_table.h"
#include "compile/host_gate.h"
#include "compile/reverse_kernel_tables.h"
#include "compile/x64_driver.h"
#include "math/transc_const_table.h"
#include "recording/constant_pool.h"
#include "recording/runtime.h"

namespace vexang {

namespace {

// Printed when the regeneration stage ends with code 4. Records that fail to parse give the same
// code without this notice.
constexpr const char* kMismatchNotice =
    "vexang::processor::install_jit: kernel blob does not match the kernels this engine generates for the tape; "
    "not installed, the segments replay on the interpreter\n";

// Feeds v in low byte first, whatever the host's byte order: 0x0102 goes in as 02, 01 and six zero
// bytes.
u64 fnv_u64(u64 h, u64 v) {
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xFF;
        h *= kFnvPrime;
    }
    return h;
}

// Copies byte by byte because the codes in a blob follow machine code of any length, so their
// address need not be a multiple of 8.
u64 load_u64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// The bytes of an artifact's code: its code buffer, or failing that its executable mapping.
const u8* artifact_bytes(const KernelArtifact* a) {
    if (a->code) return a->code;
    return static_cast<const u8*>(a->module_or_base);
}

// A chunked kernel counts at least two entry functions and is refused, since a record holds a
// single code block. The pointer is tested first, so a may be null.
bool saveable(const KernelArtifact* a, u64 blob_count) {
    return a && blob_count <= 1 && a->code_length != 0 && artifact_bytes(a) != nullptr;
}

// Bit k set: a saveable kernel of processor kind k exists (k < 32).
u32 saveable_kinds(const Tape* tape) {
    u32 mask = 0;
    const u64 n = tape->checkpoints.size + 1;
    for (u64 s = 0; s < n; ++s) {
        const KernelArtifact* f = segment_artifact(tape, s, nullptr);
        if (saveable(f, segment_kernel_blob_count(tape, s)) && f->kind < 32) mask |= u32{1} << f->kind;
        const KernelArtifact* r = reverse_segment_artifact(tape, s, nullptr, nullptr, nullptr);
        if (saveable(r, reverse_segment_kernel_blob_count(tape, s)) && r->kind < 32) mask |= u32{1} << r->kind;
    }
    return mask;
}

// a + b into *sum; false on overflow.
bool add_size(u64* sum, u64 b) {
    // Compares with the room left before adding, so a refused sum is unchanged. With *sum at 2^64
    // - 10, b = 9 fits and b = 10 is refused.
    if (*sum > ~u64{0} - b) return false;
    *sum += b;
    return true;
}

// Reads n bytes at the cursor into out (zeros when they are not there: the cursor turns invalid).
void cursor_read(BlobCursor* c, void* out, u64 n) {
    // Compares n with the bytes left instead of computing pos + n, which could wrap; this relies
    // on pos never exceeding size. An invalid cursor stays invalid, so a caller may read several
    // fields and test once.
    if (!c->valid || n > c->size - c->pos) {
        c->valid = false;
        std::memset(out, 0, n);
        return;
    }
    std::memcpy(out, c->data + c->pos, n);
    c->pos += n;
}

// A kernel regenerated from the tape, installed and waiting to be filed.
struct Regenerated {
    u64 segment;
    KernelArtifact artifact;
    // Carried-state codes taken over from the scratch entry; empty for forward records.
    GrowArray<u64> carried;
    u8 needs_tables;
    u64 value_planes;
    u64 adjoint_planes;
};

// Frees the first n slots and then the array, after success as well as failure. A slot whose build
// failed lies beyond n and owns nothing.
void regenerated_free(Regenerated* r, u64 n) {
    if (!r) return;
    for (u64 i = 0; i < n; ++i) {
        artifact_destroy(&r[i].artifact);
        vec_free(r[i].carried);
    }
    engine_free(r);
}

// The lengths are compared before the bytes, so memcmp stays inside both buffers. Offsets, entry
// name and needs_tables must agree too, because equal code with another entry offset would be
// entered at the wrong place.
bool same_kernel(const BlobRecord& rec, const KernelArtifact& a, u8 needs_tables) {
    const u8* bytes = artifact_bytes(&a);
    return bytes && a.code_length == rec.code_length && std::memcmp(bytes, rec.code, rec.code_length) == 0 &&
           a.reserved_offset == rec.reserved_offset && a.win64_entry_offset == rec.win64_entry_offset &&
           std::strncmp(a.entry_name, rec.name, 64) == 0 && needs_tables == rec.needs_tables;
}

// Compares position by position: the same codes in another order do not match.
bool same_codes(const BlobRecord& rec, const GrowArray<u64>& codes) {
    if (codes.size != rec.carried_count) return false;
    for (u64 i = 0; i < codes.size; ++i)
        if (load_u64(rec.carried + 8 * i) != codes.data[i]) return false;
    return true;
}

// Everything reinstatement does under the locks: steps after the header checks. Returns the code.
int reinstate_locked(Tape* tape, const u8* blob, u64 size, const KernelBlobHeader& h, u8 kind, u8 tag,
                     u32 backend) {
    const u64 segments = h.segment_count;
    // Check pass: every record parses, carries the kind's tag and the cursor ends at the end.
    // Segments ascend within each list, so no segment is named twice.
    BlobCursor cur{blob, size, kBlobHeaderBytes, true};
    // Only noted during the walk and acted on after it, so a blob with a malformed later record
    // gives 4 even when an earlier record names a segment that already has a kernel.
    bool taken = false;
    u64 last_segment = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool reverse = pass == 1;
        const u64 n = reverse ? h.reverse_records : h.forward_records;
        for (u64 i = 0; i < n; ++i) {
            BlobRecord rec;
            const u64 previous = last_segment;
            if (!blob_read_record(&cur, reverse, segments, &rec) || rec.tag != tag) return 4;
            // The first record of each list is exempt because last_segment still holds the end of
            // the previous list. Forward 0, 2 followed by reverse 0 passes; reverse 1, 1 gives 4.
            if (i > 0 && rec.segment <= previous) return 4;
            last_segment = rec.segment;
            taken = taken || !(reverse ? reverse_segment_kernel_absent(tape, rec.segment)
                                       : segment_kernel_absent(tape, rec.segment));
        }
    }
    // Bytes left over after the last record make the blob malformed.
    if (cur.pos != size) return 4;
    if (taken) return 6;
    if (kind == ProcJitAvx2F32 && !ensure_f32_planes(tape)) return 7;
    if (h.reverse_records && !reverse_analyses_ready_locked(tape)) return 5;

    // Regeneration: each record's segment compiled again, installed, compared; nothing is filed
    // until every record matched. A record count is bounded by the parsed bytes, so the arrays fit.
    const u64 total = h.forward_records + h.reverse_records;
    auto* regen = static_cast<Regenerated*>(engine_calloc(total, sizeof(Regenerated)));
    if (!regen) {
        record_failure();
        return 7;
    }
    // Counts slots that hold a kernel, matching or not, so that cleanup also destroys a
    // mismatching one. When every record matched, slot i belongs to record i, which the filing
    // loop relies on.
    u64 made = 0;
    ReverseKernelTable* scratch = nullptr;
    BankByteMaps live{}, carried{};
    int code = 0;
    const ReverseSegmentCompiler member = reverse_compiler_for(backend);
    const ReverseKernelTable* real = reverse_table_of(tape);
    const CarriedStateAnalysis* analysis = real ? reverse_table_carried(real) : nullptr;
    if (h.reverse_records) {
        // The reverse list is walked last and ascends, so last_segment is now its highest segment.
        // Reverse records for segments 1 and 4 give n = 5, entries 0 to 4. The reverse compiler
        // fills this scratch table, and the tape's own table stays unchanged until filing.
        const u64 n = last_segment + 1;
        scratch = static_cast<ReverseKernelTable*>(
            engine_calloc(1, sizeof(ReverseKernelTable) + n * sizeof(ReverseKernelEntry)));
        if (scratch) scratch->entry_count = n;
        if (!scratch) record_failure();
        if (!scratch || !alloc_bank_maps(&live, tape) || !alloc_bank_maps(&carried, tape)) code = 7;
        else if (!member || !analysis) code = 4;
    }
    // Second walk over the same bytes. The check pass accepted each record, so the result of the
    // read is not tested again.
    cur = BlobCursor{blob, size, kBlobHeaderBytes, true};
    for (u64 i = 0; code == 0 && i < total; ++i) {
        const bool reverse = i >= h.forward_records;
        BlobRecord rec;
        blob_read_record(&cur, reverse, segments, &rec);
        Regenerated* r = &regen[made];
        r->segment = rec.segment;
        bool match = false;
        if (!reverse) {
            u64 start = 0, end = 0;
            segment_byte_range(tape, rec.segment, &start, &end);
            char name[64];
            // Must give the name the forward compile uses, since same_kernel compares it; segment
            // 12 becomes vexang_seg_12.
            std::snprintf(name, sizeof name, "vexang_seg_%llu", static_cast<unsigned long long>(rec.segment));
            X64JitKernel k;
            codegen_planes_reset();
            if (build_segment_x64_jit(&k, tape, name, start, end, kind)) {
                r->needs_tables = segment_needs_kernel_tables(tape, start, end) ? 1 : 0;
                kernel_planes_of_generated(r->needs_tables, &r->value_planes, &r->adjoint_planes);
                // Compared before the move below, which takes the artifact out of k. The
                // regenerated artifact is what gets filed; the blob's code bytes serve only for
                // this comparison.
                match = k.chunk_count == 0 && same_kernel(rec, k.artifact, r->needs_tables);
                artifact_move(&r->artifact, &k.artifact);
                ++made;
            }
            x64_jit_kernel_destroy(&k);
        } else {
            ReverseKernelEntry* e = &reverse_entries(scratch)[rec.segment];
            if (reverse_entry_state(e) == kReverseNeverCompiled &&
                member(tape, scratch, rec.segment, &live, &carried, analysis, tape_position(tape), tag, kind) &&
                reverse_entry_state(e) == kReverseInstalled) {
                match = e->chunk_count == 0 && e->tag == tag && same_kernel(rec, e->artifact, e->needs_tables) &&
                        same_codes(rec, e->carried_codes);
                artifact_move(&r->artifact, &e->artifact);
                r->carried = e->carried_codes;
                // The array now belongs to r. Emptying the scratch entry keeps it from having two
                // owners when both are freed.
                e->carried_codes = GrowArray<u64>{};
                r->needs_tables = e->needs_tables;
                r->value_planes = e->value_planes;
                r->adjoint_planes = e->adjoint_planes;
                ++made;
            }
        }
        // Tested before the match, so a build that failed for lack of memory gives 7 and not a
        // mismatch with its notice.
        if (codegen_allocation_failed()) code = 7;
        else if (!match) code = 4;
    }
    if (code == 4) std::fputs(kMismatchNotice, stderr);

    // Filing, forward records then reverse records, in blob order.
    for (u64 i = 0; code == 0 && i < made; ++i) {
        Regenerated* r = &regen[i];
        // Slots follow blob order, so those below forward_records are forward kernels. An artifact
        // that is refused stays in its slot and is destroyed below.
        const bool ok = i < h.forward_records
                            ? reinstate_segment_kernel(tape, r->segment, &r->artifact, tag, r->needs_tables,
                                                       r->value_planes, r->adjoint_planes)
                            : reinstate_reverse_kernel_locked(tape, r->segment, &r->artifact, tag, r->carried.data,
                                                              r->carried.size, r->needs_tables, r->value_planes,
                                                              r->adjoint_planes);
        if (!ok) code = 7;
    }
    regenerated_free(regen, made);
    free_bank_maps(&live);
    free_bank_maps(&carried);
    free_reverse_table(scratch);
    return code;
}

}  // namespace

// Hashes the op bytes, the 16 bank counts, the constants and the outputs into one running value.
// The chunks are chained through h, so how the op bytes are split into chunks does not change the
// result.
u64 tape_fingerprint(const Tape* tape) {
    u64 h = kFnvOffset;
    for (u64 c = 0; c < tape->chunks.size; ++c) {
        const TapeChunk* chunk = tape->chunks.data[c];
        if (chunk && chunk->size) h = fnv1a64_bytes(chunk->data, chunk->size, h);
    }
    for (u32 b = 0; b < 16; ++b) h = fnv_u64(h, VEXAPI_Ctl_TapeBankCount(tape, b));
    // The count goes in before the elements to keep the lists apart. Constants {5} with no outputs
    // hash as 1, 5, 0, and no constants with outputs {5} as 0, 1, 5; without counts both would be
    // just 5.
    h = fnv_u64(h, tape->constants.size);
    for (u64 i = 0; i < tape->constants.size; ++i) h = fnv_u64(h, tape->constants.data[i]);
    h = fnv_u64(h, tape->outputs.size);
    for (u64 i = 0; i < tape->outputs.size; ++i) h = fnv_u64(h, tape->outputs.data[i]);
    return h;
}

// Parses one record and moves the cursor past it. code and carried point into the blob and are not
// copies, so a record is usable only while the blob's bytes exist.
bool blob_read_record(BlobCursor* c, bool reverse, u64 segment_count, BlobRecord* out) {
    std::memset(out, 0, sizeof *out);
    u16 pad = 0;
    cursor_read(c, &out->segment, 8);
    cursor_read(c, &out->tag, 1);
    cursor_read(c, &out->needs_tables, 1);
    cursor_read(c, &pad, 2);
    cursor_read(c, &out->reserved_offset, 4);
    cursor_read(c, &out->win64_entry_offset, 4);
    if (!c->valid || c->size - c->pos < 64) {
        c->valid = false;
        return false;
    }
    cursor_read(c, out->name, 64);
    // A name that fills all 64 bytes would otherwise have no terminator.
    out->name[63] = '\0';
    cursor_read(c, &out->code_length, 8);
    if (c->valid && out->code_length <= c->size - c->pos) {
        out->code = c->data + c->pos;
        c->pos += out->code_length;
    } else {
        c->valid = false;
    }
    if (reverse) {
        cursor_read(c, &out->carried_count, 8);
        // Divides the bytes left instead of multiplying the count: 2^61 codes times 8 would wrap
        // to 0 and pass.
        if (!c->valid || out->carried_count > (c->size - c->pos) / 8) {
            c->valid = false;
            return false;
        }
        out->carried = c->data + c->pos;
        c->pos += 8 * out->carried_count;
    }
    // Both offsets must fall inside the code: with a length of 16, offset 15 passes and 16 fails.
    return c->valid && out->code && out->code_length != 0 && out->segment < segment_count &&
           out->reserved_offset < out->code_length && out->win64_entry_offset < out->code_length &&
           out->name[0] != '\0';
}

// Writes one record in the layout blob_read_record parses and advances *cursor past it. Nothing
// here checks for room: the caller must have sized the buffer for this artifact and its codes.
void blob_write_record(u8** cursor, u64 segment, u8 tag, const KernelArtifact* a, u8 needs_tables, bool reverse,
                       const u64* codes, u64 count) {
    u8* p = *cursor;
    // Zeroing gives the two padding bytes and the unused tail of the name fixed values, so they do
    // not vary the payload hash.
    std::memset(p, 0, kBlobRecordFixedBytes);
    std::memcpy(p, &segment, 8);
    p[8] = tag;
    p[9] = needs_tables;
    std::memcpy(p + 12, &a->reserved_offset, 4);
    std::memcpy(p + 16, &a->win64_entry_offset, 4);
    // At most 63 characters, so byte 83, the last of the name field, stays zero.
    std::memcpy(p + 20, a->entry_name, strnlen(a->entry_name, 63));
    std::memcpy(p + 84, &a->code_length, 8);
    p += kBlobRecordFixedBytes;
    std::memcpy(p, artifact_bytes(a), a->code_length);
    p += a->code_length;
    if (reverse) {
        std::memcpy(p, &count, 8);
        p += 8;
        // codes may be null when there are none, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (count) std::memcpy(p, codes, 8 * count);
        p += 8 * count;
    }
    *cursor = p;
}

// An unknown blob kind returns false and leaves the three outputs unwritten.
bool blob_kind_info(u32 blob_kind, u8* kind, u8* tag, u32* backend) {
    switch (blob_kind) {
        case kBlobKindAvx2F64: *kind = ProcJitAvx2F64, *tag = 1, *backend = 13; return true;
        case kBlobKindScalarF64: *kind = ProcJitX64ScalarF64, *tag = 0, *backend = 16; return true;
        case kBlobKindAvx2F32: *kind = ProcJitAvx2F32, *tag = 19, *backend = 21; return true;
        default: return false;
    }
}

}  // namespace vexang

using namespace vexang;

extern "C" {

// Sizes the records in a first pass and writes them in a second. Returns 0 on success, 1 when no
// kernel can be saved, 2 for a null argument and 7 when the buffer cannot be had. The outputs are
// cleared first and set only on success.
VEXAPI int VEXAPI_Ctl_TapeExtractBlobs(const Tape* tape, void** blob, uint64_t* size, uint32_t* blob_kind) {
    if (blob) *blob = nullptr;
    if (size) *size = 0;
    if (blob_kind) *blob_kind = 0;
    if (!tape || !blob || !size || !blob_kind) return 2;
    // Held over both passes, so no forward compile can change the forward kernels between sizing
    // and writing.
    std::lock_guard<std::mutex> lock(compile_lock());

    const u32 kinds = saveable_kinds(tape);
    u32 chosen = 0;
    // A blob holds kernels of one processor kind. If a tape has both AVX2 and scalar double
    // kernels, the AVX2 ones are saved and the others left out.
    if (kinds & (u32{1} << ProcJitAvx2F64)) chosen = kBlobKindAvx2F64;
    else if (kinds & (u32{1} << ProcJitX64ScalarF64)) chosen = kBlobKindScalarF64;
    else if (kinds & (u32{1} << ProcJitAvx2F32)) chosen = kBlobKindAvx2F32;
    if (!chosen) return 1;
    u8 kind = 0, tag = 0;
    u32 backend = 0;
    blob_kind_info(chosen, &kind, &tag, &backend);

    const u64 segments = tape->checkpoints.size + 1;
    u64 bytes = kBlobHeaderBytes, forward = 0, reverse = 0;
    bool fits = true;
    for (u64 s = 0; s < segments; ++s) {
        const KernelArtifact* a = segment_artifact(tape, s, nullptr);
        if (saveable(a, segment_kernel_blob_count(tape, s)) && a->kind == kind) {
            fits = fits && add_size(&bytes, kBlobRecordFixedBytes) && add_size(&bytes, a->code_length);
            ++forward;
        }
    }
    for (u64 s = 0; s < segments; ++s) {
        u64 count = 0;
        const KernelArtifact* a = reverse_segment_artifact(tape, s, nullptr, nullptr, &count);
        if (saveable(a, reverse_segment_kernel_blob_count(tape, s)) && a->kind == kind) {
            fits = fits && add_size(&bytes, kBlobReverseFixedBytes) && add_size(&bytes, a->code_length) &&
                   count <= (~u64{0}) / 8 && add_size(&bytes, 8 * count);
            ++reverse;
        }
    }
    // An overflowed sum, a size beyond size_t and a failed allocation all end in code 7.
    u8* out = fits && bytes <= SIZE_MAX ? static_cast<u8*>(engine_malloc(static_cast<size_t>(bytes))) : nullptr;
    if (!out) {
        record_failure();
        return 7;
    }

    KernelBlobHeader h{};
    std::memcpy(h.magic, "NGBL", 4);
    h.version = kBlobFormatVersion;
    h.kind = chosen;
    h.ir_version = static_cast<u32>(VEXAPI_Ctl_IRVersion());
    h.segment_count = segments;
    h.forward_records = forward;
    h.reverse_records = reverse;
    h.tape_fingerprint = tape_fingerprint(tape);
    h.compatibility = kBlobCompatibility;
    h.transc_fingerprint = transc_table_fingerprint();

    u8* p = out + kBlobHeaderBytes;
    for (u64 s = 0; s < segments; ++s) {
        u8 entry_tag = 0;
        const KernelArtifact* a = segment_artifact(tape, s, &entry_tag);
        // Must stay the same test as in the sizing pass; otherwise the records written would not
        // fit the buffer or the counts in the header.
        if (!saveable(a, segment_kernel_blob_count(tape, s)) || a->kind != kind) continue;
        KernelDispatch d;
        compiled_kernel_for_segment(&d, tape, s);
        blob_write_record(&p, s, entry_tag, a, d.needs_tables);
    }
    for (u64 s = 0; s < segments; ++s) {
        u8 entry_tag = 0;
        const u64* codes = nullptr;
        u64 count = 0;
        const KernelArtifact* a = reverse_segment_artifact(tape, s, &entry_tag, &codes, &count);
        if (!saveable(a, reverse_segment_kernel_blob_count(tape, s)) || a->kind != kind) continue;
        ReverseKernelDispatch d;
        reverse_kernel_for_segment(&d, tape, s);
        blob_write_record(&p, s, entry_tag, a, d.needs_tables, true, codes, count);
    }
    // Covers everything after the header, so it can be computed only once the records are written;
    // the header is copied in last.
    h.payload_hash = fnv1a64_bytes(out + kBlobHeaderBytes, bytes - kBlobHeaderBytes);
    std::memcpy(out, &h, sizeof h);
    *blob = out;
    *size = bytes;
    *blob_kind = chosen;
    return 0;
}

// Returns 0 when filed, 2 for bad arguments, 3 for an unknown kind or a host without AVX2, 4 for a
// malformed or mismatching blob, 5 for another tape or reverse analyses that are not ready, 6 when
// a segment is already taken, 7 for lack of memory or planes, and 8 for an incompatible engine.
VEXAPI int VEXAPI_Ctl_TapeReinstateBlobs(Tape* tape, const void* blob, uint64_t size, uint32_t blob_kind) {
    if (!tape || !blob || size < kBlobHeaderBytes) return 2;
    const u8* bytes = static_cast<const u8*>(blob);
    KernelBlobHeader h;
    // Copied out because the caller's blob may have any alignment.
    std::memcpy(&h, bytes, sizeof h);
    if (std::memcmp(h.magic, "NGBL", 4) != 0 || h.version != kBlobFormatVersion || h.kind != blob_kind) return 4;
    u8 kind = 0, tag = 0;
    u32 backend = 0;
    // AVX2 is required for all three kinds, the scalar one included.
    if (!blob_kind_info(blob_kind, &kind, &tag, &backend) || !host_has_avx2()) return 3;
    if (h.ir_version != kBlobIrVersion) return 4;
    if (h.compatibility != kBlobCompatibility || h.transc_fingerprint != transc_table_fingerprint()) return 8;
    // The order of the checks decides the code: a blob that is both incompatible and damaged gives
    // 8, not 4.
    if (h.payload_hash != fnv1a64_bytes(bytes + kBlobHeaderBytes, size - kBlobHeaderBytes)) return 4;
    if (h.segment_count != tape->checkpoints.size + 1 || h.tape_fingerprint != tape_fingerprint(tape)) return 5;
    if (h.forward_records == 0 && h.reverse_records == 0) return 4;

    int code = 0;
    {
        std::lock_guard<std::mutex> forward_lock(compile_lock());
        // Reverse records also exclude reverse compiles and segment-state queries of the tape.
        std::unique_lock<std::mutex> reverse_lock(*reverse_compile_lock(), std::defer_lock);
        if (h.reverse_records) reverse_lock.lock();
        code = reinstate_locked(tape, bytes, size, h, kind, tag, backend);
    }
    // Runs whatever code came back, after the block above has released both locks.
    report_escaping_carried_state(tape);
    return code;
}

}  // extern "C"
