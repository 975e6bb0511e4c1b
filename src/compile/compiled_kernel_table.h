// A tape's forward kernels: one entry per segment, filled by the forward compile and by kernel
// reinstatement, read without a lock by replays on any thread, freed with the tape.
//
// Publication: the table pointer is stored (release) only after the table is zero-filled; an
// entry's artifact, chunk arrays, tag and needs_tables are written before its state becomes 1 with
// a release store. Readers load the pointer and the state with acquire and read the rest after.
#pragma once

#include <mutex>

#include "codegen/kernel_artifact.h"
#include "compile/kernel_tables.h"
#include "recording/process_locks.h"
#include "recording/tape.h"

namespace vexang {

// Entry states.
inline constexpr u8 kKernelNotAttempted = 0;
inline constexpr u8 kKernelInstalled = 1;
inline constexpr u8 kKernelFailed = 2;  // attempted; final, never retried

struct CompiledKernelEntry {
    KernelArtifact artifact;          // the installed kernel; a chunked kernel's first chunk
    KernelArtifact* chunk_artifacts;  // chunk_count further chunks (engine_malloc); null unchunked
    KernelEntryFn* chunk_entries;     // chunk_count + 1 entries in calling order (engine_malloc); null unchunked
    u64 chunk_count;
    u8 state;                         // read and written atomically once the table is published
    u8 tag;                           // DispatchTag of the workspace family
    u8 needs_tables;                  // 1: runs only with value planes 4 and 12 present
    u8 pad[5];
    u64 value_planes;                 // value-table entries the kernel reads (bit e: entry e)
    u64 adjoint_planes;               // adjoint-table entries it reads or writes
};

// One allocation: this header, then entry_count entries.
struct CompiledKernelTable {
    u64 entry_count;  // checkpoint count + 1, fixed at creation
    u32 flags;        // atomic: bit t < 31 mismatch notice of tag t claimed; bit 31 a kernel ran
    u32 pad;
    CompiledKernelEntry* entries() { return reinterpret_cast<CompiledKernelEntry*>(this + 1); }
    const CompiledKernelEntry* entries() const { return reinterpret_cast<const CompiledKernelEntry*>(this + 1); }
};
static_assert(sizeof(CompiledKernelTable) % alignof(CompiledKernelEntry) == 0);

inline constexpr u32 kKernelDispatchedFlag = 0x80000000u;

// The process-wide forward compile lock: held by every forward compile for the whole call
// (external compiler runs included) and by kernel blob extraction and reinstatement.
inline std::mutex& compile_lock() { return g_forward_compile_lock; }

// The tape's table (acquire load); null before the first compile or reinstatement.
const CompiledKernelTable* compiled_table(const Tape* tape);

// Under compile_lock: the tape's table, created if absent; null when it cannot be allocated (the
// thread's failure error is set) or was made for another segment count. Clears flag bits 0-30 of
// an existing table.
CompiledKernelTable* compiled_table_acquire(Tape* tape);

// Makes an entry that the caller filled (artifact, chunk fields, tag, needs_tables) visible to
// replays: state 1 with a release store.
void publish_compiled_entry(CompiledKernelEntry* e);
// An entry's state with an acquire load.
u8 compiled_entry_state(const CompiledKernelEntry* e);
void set_compiled_entry_state(CompiledKernelEntry* e, u8 state);

// Destroys what an entry owns (chunk artifacts and arrays, the artifact) and zeroes its kernel
// fields; the state stays.
void compiled_entry_release(CompiledKernelEntry* e);

// The single-precision planes float kernels read: present or buildable for the tape's constants
// and every non-empty frozen plane.
bool ensure_f32_planes(const Tape* tape);

// Byte range [start, end) of segment s's op records (s at most the checkpoint count).
void segment_byte_range(const Tape* tape, u64 s, u64* start, u64* end);

// Range scans over the op records at [start, end); a record that cannot be decoded ends the scan
// with false.
bool segment_uses_transcendentals(const Tape* tape, u64 start, u64 end);
bool segment_needs_kernel_tables(const Tape* tape, u64 start, u64 end);

// The installed entry's artifact (read-only) and its tag; null when the segment has none.
const KernelArtifact* segment_artifact(const Tape* tape, u64 segment, u8* tag);
// True when the tape has no table or the entry was never attempted; false beyond the table.
bool segment_kernel_absent(const Tape* tape, u64 segment);
// Entry functions a saved kernel needs: 0 none, 1 unchunked, chunk count + 1 chunked.
u64 segment_kernel_blob_count(const Tape* tape, u64 segment);
// Under compile_lock: files an installed artifact as a never-attempted segment's kernel (moved
// out of *installed) and returns true; false leaves the artifact to the caller.
bool reinstate_segment_kernel(Tape* tape, u64 segment, KernelArtifact* installed, u8 tag, u8 needs_tables,
                              u64 value_planes = 0, u64 adjoint_planes = 0);

}  // namespace vexang
