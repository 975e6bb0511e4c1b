// The per-tape table of compiled reverse (adjoint) kernels, one entry per segment, which also
// owns the tape's two segment analyses; the process-wide reverse compile lock; the byte maps the
// reverse compilers work with; and the per-backend-id table of reverse compiler members.
//
// Replays read the table without a lock while another thread may be compiling: the table pointer
// is stored in the tape after every entry has been zeroed, an analysis pointer after its build
// has finished, and an entry's state byte after all of its other fields (release stores, read
// with acquire).
#pragma once

#include <mutex>

#include "codegen/kernel_artifact.h"
#include "compile/analyses/carried_state.h"
#include "compile/analyses/segment_liveness.h"
#include "compile/kernel_tables.h"

namespace vexang {

// Entry states.
inline constexpr u8 kReverseNeverCompiled = 0;
inline constexpr u8 kReverseInstalled = 1;
inline constexpr u8 kReverseAttempted = 2;

// flags bit 31: a reverse kernel of the tape has run in a replay. Bits 0-30: the reverse
// mismatch notice of that DispatchTag has been claimed.
inline constexpr u32 kReverseDispatchedBit = 0x80000000u;

struct ReverseKernelEntry {
    KernelArtifact artifact;            // for a chunked kernel its first chunk
    GrowArray<u64> carried_codes;       // adjoints the kernel adds onto values it did not write
    KernelArtifact* chunk_artifacts;    // the chunk_count further chunks; null when unchunked
    KernelEntryFn* chunk_entries;       // chunk_count + 1 functions in calling order; null when unchunked
    u64 chunk_count;
    u8 state;                           // kReverse*; written last (release)
    u8 tag;                             // DispatchTag
    u8 needs_tables;                    // needs value planes 4 and 12
    u64 value_planes;                   // value-table entries the kernel reads (bit e: entry e)
    u64 adjoint_planes;                 // adjoint-table entries it reads or writes
};

// The header; entry_count entries follow it in the same allocation.
struct ReverseKernelTable {
    u64 entry_count;                         // checkpoint count + 1
    SegmentLiveness* liveness;               // null until built
    CarriedStateAnalysis* carried_state;     // null until built
    u32 flags;                               // changed only atomically
};

inline ReverseKernelEntry* reverse_entries(ReverseKernelTable* t) {
    return reinterpret_cast<ReverseKernelEntry*>(reinterpret_cast<u8*>(t) + sizeof(ReverseKernelTable));
}
inline const ReverseKernelEntry* reverse_entries(const ReverseKernelTable* t) {
    return reinterpret_cast<const ReverseKernelEntry*>(reinterpret_cast<const u8*>(t) + sizeof(ReverseKernelTable));
}
static_assert(sizeof(ReverseKernelTable) % alignof(ReverseKernelEntry) == 0);

// Lock-free reads of what the table publishes.
ReverseKernelTable* reverse_table_of(const Tape* tape);               // acquire
SegmentLiveness* reverse_table_liveness(const ReverseKernelTable* t);    // acquire
CarriedStateAnalysis* reverse_table_carried(const ReverseKernelTable* t);
u8 reverse_entry_state(const ReverseKernelEntry* e);                    // acquire
void reverse_entry_publish(ReverseKernelEntry* e, u8 state);            // release

// The process-wide reverse compile lock, always taken exclusively. It is taken after the forward
// compile lock where both are held.
std::mutex* reverse_compile_lock();

// The table, created zeroed if absent; null on an allocation failure (failure error set) or when
// the existing table was made for another segment count. Does not re-arm the notices.
ReverseKernelTable* reverse_table_acquire(Tape* tape);

// With the reverse compile lock held: build the analysis when the table has none and store it
// (a null build is not stored, so the next request tries again); return what the table holds.
// The carried-state build uses the table's liveness analysis, which may be null or failed.
SegmentLiveness* reverse_liveness_build_locked(const Tape* tape, ReverseKernelTable* table);
CarriedStateAnalysis* reverse_carried_build_locked(const Tape* tape, ReverseKernelTable* table);

// Creates the table and both analyses if missing and re-arms the reverse mismatch notices; true
// when the carried-state analysis exists and the liveness analysis is not failed. Takes the
// reverse compile lock itself.
bool reverse_analyses_ready(Tape* tape);
// The same for a caller that already holds the reverse compile lock.
bool reverse_analyses_ready_locked(Tape* tape);

// Moves an installed artifact and a copy of its carried-state list into entry `segment` when that
// entry was never compiled; false otherwise (no table, segment beyond the table, entry installed
// or attempted, or the copy could not be allocated), and the artifact stays the caller's.
bool reinstate_reverse_kernel(Tape* tape, u64 segment, KernelArtifact* installed, u8 tag, const u64* codes,
                              u64 count, u8 needs_tables);
// The same for a caller that already holds the reverse compile lock.
bool reinstate_reverse_kernel_locked(Tape* tape, u64 segment, KernelArtifact* installed, u8 tag,
                                     const u64* codes, u64 count, u8 needs_tables, u64 value_planes = 0,
                                     u64 adjoint_planes = 0);

// Blob extraction: the installed entry's artifact with its tag and carried-state list (each out
// argument may be null), or null.
const KernelArtifact* reverse_segment_artifact(const Tape* tape, u64 segment, u8* tag, const u64** codes,
                                               u64* count);
// Code pieces of the installed kernel: 0 when not installed or without an entry function, else
// chunk count + 1.
u64 reverse_segment_kernel_blob_count(const Tape* tape, u64 segment);
// True without a table or for an entry never compiled; false beyond the table.
bool reverse_segment_kernel_absent(const Tape* tape, u64 segment);

// One byte per slot of each bank: max(bank's slot counter, 1) bytes. A slot beyond its map reads
// as 0 and is never written.
struct BankByteMaps {
    u8* maps[16];
    u64 sizes[16];
};

// Allocates the 16 zeroed maps; on an allocation failure the failure error is set, that map stays
// null and the result is false (maps already made stay for the caller to release).
bool alloc_bank_maps(BankByteMaps* m, const Tape* tape);
void clear_bank_maps(BankByteMaps* m);
void free_bank_maps(BankByteMaps* m);

// A reverse compiler member: compiles, installs and stores the reverse kernel of one segment;
// true when the entry ends installed. tag and kind are the backend id's DispatchTag and
// ProcessorKind, tape_bytes the tape's byte length. Called with the reverse compile lock held.
using ReverseSegmentCompiler = bool (*)(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                        BankByteMaps* carried, const CarriedStateAnalysis* analysis,
                                        u64 tape_bytes, u8 tag, u8 kind);

// The member of a backend id; null for an id whose generator has no reverse compiler yet (its
// entries stay never compiled).
ReverseSegmentCompiler reverse_compiler_for(u32 backend);

// Test hook: replaces the member of a backend id (null restores it); returns the previous override.
ReverseSegmentCompiler test_set_reverse_compiler(u32 backend, ReverseSegmentCompiler member);

// The walk over segments last down to first with both analyses present and the lock held; returns
// the number of segments whose member installed a kernel.
u64 compile_reverse_segments(Tape* tape, ReverseKernelTable* table, u64 first, u64 last, u8 backend);

// The body of both reverse compile exports, called with valid arguments.
u64 compile_reverse_range(Tape* tape, u64 first, u64 last, u8 backend);

}  // namespace vexang
