// Debugger registry: fixed 64-byte records through which debugger tools find the ShadowMap of
// every recording thread.
#pragma once

#include <cstddef>

#include "recording/runtime.h"

namespace vexang {

// Read by debugger tools from outside the process: the layout is fixed.
struct RecordingThreadRecord {
    u64 thread_id;
    u32 version;            // 1
    u32 shard_count;        // 8
    u32 buckets_per_shard;  // 4,096
    u32 page_index_bits;    // 17
    u32 bucket_bytes;       // 16
    u32 page_entry_bytes;   // 8
    u32 address_grain;      // 8: address bits that select the shard
    u32 address_shift;      // 3
    u64 shard_stride;       // 65,560 bytes
    u64 map_address;        // the thread's ShadowMap while it records, else 0
    u64 next;               // list link
};
static_assert(sizeof(RecordingThreadRecord) == 64);
static_assert(offsetof(RecordingThreadRecord, thread_id) == 0);
static_assert(offsetof(RecordingThreadRecord, version) == 8);
static_assert(offsetof(RecordingThreadRecord, shard_count) == 12);
static_assert(offsetof(RecordingThreadRecord, buckets_per_shard) == 16);
static_assert(offsetof(RecordingThreadRecord, page_index_bits) == 20);
static_assert(offsetof(RecordingThreadRecord, bucket_bytes) == 24);
static_assert(offsetof(RecordingThreadRecord, page_entry_bytes) == 28);
static_assert(offsetof(RecordingThreadRecord, address_grain) == 32);
static_assert(offsetof(RecordingThreadRecord, address_shift) == 36);
static_assert(offsetof(RecordingThreadRecord, shard_stride) == 40);
static_assert(offsetof(RecordingThreadRecord, map_address) == 48);
static_assert(offsetof(RecordingThreadRecord, next) == 56);

inline constexpr u32 kDebuggerPoolRecords = 64;

// Address of the context's ShadowMap (defined with the RecordingContext).
const void* context_shadow_map_address(RecordingContext* c);

// Enters the calling thread with the address of its map; start calls it through
// dbg_registry_enter.
void dbg_registry_enter_map(u64 map_address);

inline void dbg_registry_enter(RecordingContext* c) {
    dbg_registry_enter_map(reinterpret_cast<u64>(context_shadow_map_address(c)));
}

void dbg_registry_leave();
void dbg_registry_update_sole();

}  // namespace vexang
