// The tape stream "VNGS": a sealed tape as one versioned, self-checking little-endian byte stream
// (header, then tagged sections aligned to 8), its writer, its validating reader, and the rebuild
// of a tape from raw op records and side arrays. A stream is outside input: the reader checks
// every length, count, index and code before it is used and refuses anything else.
#pragma once

#include "recording/tape.h"

namespace vexang {

inline constexpr u32 kStreamMagic = 0x53474E56u;  // "VNGS" read as a little-endian u32
inline constexpr u32 kStreamFormat = 6;
inline constexpr u32 kStreamHeaderBytes = 32;
inline constexpr u32 kStreamTagCount = 21;         // tags 1 .. 20; entry 0 unused

// Section tags.
enum StreamTag : u32 {
    kTagOps = 1, kTagConstants = 2, kTagSlotBanks = 3, kTagSlotFlags = 4, kTagOutputs = 5,
    kTagOutputValues = 6, kTagFrozen = 7, kTagArrays = 8, kTagCheckpoints = 9, kTagReleaseLog = 10,
    kTagBlocks = 11, kTagKernelBlob = 12, kTagWarnings = 13, kTagChecks = 14, kTagIgnored = 15,
    kTagInputMarkSites = 16, kTagInputMarkValues = 17, kTagOpSites = 18, kTagCallSites = 19,
    kTagSwitchRows = 20,
};

// The size of the complete stream whatever the capacity (a prefix of at most capacity bytes is
// written when buffer is not null); 0 when mode is above 1.
u64 tape_stream_save(const Tape* t, u32 mode, u8* buffer, u64 capacity);

// Fills a fresh tape from tape_new with a stream; false on any violation (the tape is then only
// fit to be destroyed).
bool tape_stream_load(Tape* t, const u8* data, u64 length);

// Rebuilds a fresh tape from raw 16-byte op records and side arrays as one segment.
bool tape_from_bytes(Tape* t, const u8* ops, u64 length, const u64* constants, u64 constant_count,
                     const u64* bank_sizes, const u64* pinned, u64 pinned_count, const u64* outputs,
                     u64 output_count, const double* const* frozen_planes, const u64* frozen_lengths);

// Recomputes the tape's transcendental and divide-class flags from its op records.
void tape_scan_op_classes(Tape* t);

// The two growable-array helpers of the loader: capacity of the call-site row list raised to n
// (a failed allocation sets the list's failed byte and the failure error), and a byte array
// resized to n with zero new bytes (capacity doubling from the current one, or 4).
bool call_site_rows_reserve(GrowArray<CallSiteRow>& rows, u64 n);
bool byte_array_resize_zero(GrowArray<u8>& bytes, u64 n);

}  // namespace vexang
