// Large blocks kept for reuse: tape chunks and slot tables of freed tapes serve later recordings.
//
// A fresh block of megabytes costs a page fault on every 4 KiB that a recording writes (about
// 1-2 us each on virtual machines), and freeing it an unmap. Blocks of at least 64 KiB that a
// tape gives back are kept, at most 32 of them and 256 MiB in all (a full pool frees its oldest
// blocks for the newest); a recording that needs a large block takes the smallest kept one that
// fits. Thread-safe.
#pragma once

#include "recording/runtime.h"

namespace vexang {

// The smallest block the pool keeps.
inline constexpr u64 kBlockPoolMinBytes = u64{1} << 16;

// A kept block of at least min_bytes and at most max_bytes (its size in *bytes), or null: the
// smallest that fits, or with `largest` the largest (a table that grows takes the room of its
// growth at once).
void* block_pool_take(u64 min_bytes, u64 max_bytes, u64* bytes, bool largest = false);

// Gives back a block of `bytes` (at least that many: a block may be given back as smaller than
// it was taken) from the engine's allocator: kept when large, else freed. Null does nothing.
void block_release(void* block, u64 bytes);

}  // namespace vexang
