// Kernel blobs: the installed unchunked x86-64 machine-code kernels of a tape, forward and reverse,
// copied into one self-checking byte image ("NGBL", version 3) that a saved tape carries, and the
// checks and reinstatement of such an image into a tape's empty kernel-table entries.
//
// A blob is outside input that would become executable code. Reinstatement therefore never maps
// the blob's bytes: every record is regenerated from the tape with the blob kind's generator and
// accepted only when the regenerated kernel is the record, byte for byte; what is installed is the
// regenerated kernel.
//
// Layout (all integers little-endian, records unaligned and unpadded):
//   header, 72 bytes (KernelBlobHeader);
//   forward records, ascending segments: segment u64, tag u8, needs-tables u8, 0 u16, reserved
//     offset u32, Win64 entry offset u32, name 64 bytes NUL-padded, code length L u64, L code bytes;
//   reverse records, ascending segments: the same, then the carried-state count C u64 and C codes.
#pragma once

#include <cstddef>

#include "codegen/kernel_artifact.h"
#include "recording/tape.h"

namespace vexang {

inline constexpr u32 kBlobFormatVersion = 3;
inline constexpr u32 kBlobIrVersion = 20;
inline constexpr u32 kBlobCompatibility = 1;
inline constexpr u32 kBlobKindAvx2F64 = 65537;     // processor kind 11, tag 1, backend id 13
inline constexpr u32 kBlobKindScalarF64 = 65538;   // processor kind 20, tag 0, backend id 16
inline constexpr u32 kBlobKindAvx2F32 = 65539;     // processor kind 12, tag 19, backend id 21
inline constexpr u64 kBlobHeaderBytes = 72;
inline constexpr u64 kBlobRecordFixedBytes = 92;   // a forward record without its code
inline constexpr u64 kBlobReverseFixedBytes = 100; // a reverse record without its code and codes

struct KernelBlobHeader {
    char magic[4];          // "NGBL"
    u32 version;            // 3
    u32 kind;               // 65537, 65538 or 65539
    u32 ir_version;         // 20
    u64 segment_count;      // checkpoint count + 1
    u64 forward_records;
    u64 reverse_records;
    u64 tape_fingerprint;
    u64 payload_hash;       // FNV-1a-64 of every byte after the header
    u32 compatibility;      // 1
    u32 zero;               // not read back
    u64 transc_fingerprint; // fingerprint of the transcendental constant table
};
static_assert(sizeof(KernelBlobHeader) == 72);
static_assert(offsetof(KernelBlobHeader, magic) == 0 && offsetof(KernelBlobHeader, version) == 4);
static_assert(offsetof(KernelBlobHeader, kind) == 8 && offsetof(KernelBlobHeader, ir_version) == 12);
static_assert(offsetof(KernelBlobHeader, segment_count) == 16 && offsetof(KernelBlobHeader, forward_records) == 24);
static_assert(offsetof(KernelBlobHeader, reverse_records) == 32 && offsetof(KernelBlobHeader, tape_fingerprint) == 40);
static_assert(offsetof(KernelBlobHeader, payload_hash) == 48 && offsetof(KernelBlobHeader, compatibility) == 56);
static_assert(offsetof(KernelBlobHeader, zero) == 60 && offsetof(KernelBlobHeader, transc_fingerprint) == 64);

// A read position over a blob; valid turns false (for good) at the first read past the end.
struct BlobCursor {
    const u8* data;
    u64 size;
    u64 pos;
    bool valid;
};

// One parsed record; code and codes point into the blob.
struct BlobRecord {
    u64 segment;
    u8 tag;
    u8 needs_tables;
    u32 reserved_offset;
    u32 win64_entry_offset;
    char name[64];          // byte 63 always NUL
    u64 code_length;
    const u8* code;
    u64 carried_count;      // reverse records only
    const u8* carried;      // carried_count little-endian u64 codes, unaligned
};

// FNV-1a-64 of the tape: its op-record bytes chunk by chunk, the slot count of each bank, the
// constants and the outputs (counts and values as little-endian u64).
u64 tape_fingerprint(const Tape* tape);

// Parses one record at the cursor (reverse: with its carried-state codes). True when the cursor is
// still valid and the record has code, L > 0, segment < segment_count, both offsets below L and
// a non-empty name. Lengths are compared with the bytes remaining, never through pointer sums.
bool blob_read_record(BlobCursor* cursor, bool reverse, u64 segment_count, BlobRecord* out);

// Appends one record at *cursor and advances it: the artifact's code (its code bytes, or failing
// those its executable mapping), name and offsets; for a reverse record (codes non-null or
// count > 0 with reverse set) the carried-state codes after the code.
void blob_write_record(u8** cursor, u64 segment, u8 tag, const KernelArtifact* artifact, u8 needs_tables,
                       bool reverse = false, const u64* codes = nullptr, u64 count = 0);

// The processor kind, dispatch tag and backend id of a blob kind; false for any other value.
bool blob_kind_info(u32 blob_kind, u8* processor_kind, u8* tag, u32* backend_id);

}  // namespace vexang
