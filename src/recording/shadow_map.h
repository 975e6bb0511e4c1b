// The address map of a recording (client address -> varIdx), bindings and GHandles.
//
// The layout is fixed: debugger tools read it through the debugger registry. 8 shards chosen by
// address & 7; a shard holds 4,096 buckets {region, page} (region = address >> 20, home bucket
// region & 0xFFF, linear probing, an empty bucket ends a search), a page count and a one-entry
// cache. A page is 1 MiB of u64 codes; the entry of an address is at byte offset
// address & 0xFFFF8 of its region's page.
#pragma once

#include <cstddef>

#include "recording/runtime.h"
#include "vexaNG/apiNG.h"

namespace vexang {

inline constexpr u64 kShadowShards = 8;
inline constexpr u64 kShadowBuckets = 4096;
inline constexpr u64 kShadowPageBytes = u64{1} << 20;
inline constexpr u64 kShadowPageEntries = kShadowPageBytes / 8;

struct ShadowBucket {
    u64 region;
    u64 page;  // page address, 0 = empty
};

struct ShadowShard {
    ShadowBucket buckets[kShadowBuckets];
    u64 page_count;
    u64 cached_region;
    u64 cached_page;
};
static_assert(sizeof(ShadowShard) == 65560);
static_assert(offsetof(ShadowShard, page_count) == 65536);
static_assert(offsetof(ShadowShard, cached_region) == 65544);
static_assert(offsetof(ShadowShard, cached_page) == 65552);

struct ShadowMap {
    ShadowShard shards[kShadowShards];
};
static_assert(sizeof(ShadowMap) == 8 * 65560);

inline ShadowShard& shadow_shard(ShadowMap& m, const void* address) {
    return m.shards[reinterpret_cast<uintptr_t>(address) & 7];
}

// The engine's own bookkeeping of a page, in a 4 KiB block right after its 1 MiB of entries
// (outside what debugger tools read): which 4 KiB parts of the page were reached, where the page
// sits in the map, and the next page made by the same map. The release at stop walks the pages
// a map made and zeroes only the parts that were reached, so that a page can serve again.
struct ShadowPageTail {
    u8 touched[kShadowPageBytes / 4096];
    u64 shard;
    u64 bucket;
    u64 next;  // the page made before this one, 0 at the first
    // The parts reached since the record-time forward of a solver block last read the page (see
    // shadow_touch), and whether any is: that forward reads only those, and the parts whose entries
    // it may still need.
    u8 dirty[kShadowPageBytes / 4096];
    u8 any_dirty;
};
// A page starts 2 KiB into its mapping. The entry of an address then never shares its low 12 bits
// with the address: a load of the entry right after the client stored the double would otherwise
// wait on the store (the processor matches loads to stores on those bits first).
inline constexpr u64 kShadowPageOffset = 2048;
inline constexpr u64 kShadowPageAllocBytes = kShadowPageOffset + kShadowPageBytes + 4096;
static_assert(sizeof(ShadowPageTail) <= 4096);

inline ShadowPageTail* shadow_page_tail(u64 page) { return reinterpret_cast<ShadowPageTail*>(page + kShadowPageBytes); }

// The 4 KiB part of the page that holds the entry of address is marked reached, and reached since the
// last read of the record-time forward. Every write of an entry comes through here or through the
// context's private cache, whose parts came through here when they were filled (the record-time
// forward empties the cache when it has read the map).
inline void shadow_touch(u64 page, uintptr_t address) {
    ShadowPageTail* tail = shadow_page_tail(page);
    const u64 part = (address >> 12) & 255;
    tail->touched[part] = 1;
    tail->dirty[part] = 1;
    tail->any_dirty = 1;
}

inline u64* shadow_entry(u64 page, const void* address) {
    shadow_touch(page, reinterpret_cast<uintptr_t>(address));
    return reinterpret_cast<u64*>(page + (reinterpret_cast<uintptr_t>(address) & 0xFFFF8));
}

// A private lookup cache in front of the map (not part of its published layout): 64 entries,
// each a 4 KiB part of one shard's page. An address's entry index mixes its part number with its
// shard ((a >> 12) + 8 * (a & 7), modulo 64), so stack and heap addresses of one shard no longer
// evict each other; the key is the part number alone (a >> 12): two addresses of one part and
// different shards never meet at one index, so a hit costs one shift and one compare. Filled
// only from pages that exist; emptied when the map is released. An entry keeps the distance
// from its addresses to their entries on the page, the same for every address of its part and
// shard: a hit is one add.
inline constexpr u64 kShadowCacheEntries = 64;
inline constexpr u64 kShadowCacheEmpty = ~u64{0};  // above every a >> 12: no address has this key
struct ShadowCache {
    u64 key[kShadowCacheEntries];
    u64 delta[kShadowCacheEntries];  // entry address - client address
};
inline u64 shadow_cache_key(uintptr_t a) { return a >> 12; }
inline u64 shadow_cache_index(uintptr_t a) { return ((a >> 12) + (a << 3)) & (kShadowCacheEntries - 1); }
// The distance of the addresses of a's part and shard to their entries on the page:
// page + (a & 0xFFFF8) - a, where (a & 0xFFFF8) - a depends only on a >> 12 and a & 7.
inline u64 shadow_cache_delta(u64 page, uintptr_t a) { return page + (a & 0xFFFF8) - a; }
// The entry of address a through cache entry i (its key matched).
inline u64* shadow_cache_entry(const ShadowCache& cache, u64 i, uintptr_t a) {
    return reinterpret_cast<u64*>(a + cache.delta[i]);
}
void shadow_cache_reset(ShadowCache& cache);

// The page of the address's region, or 0. Never allocates.
inline u64 shadow_find_page(ShadowMap& m, const void* address) {
    ShadowShard& s = shadow_shard(m, address);
    u64 region = reinterpret_cast<uintptr_t>(address) >> 20;
    if (s.cached_page && s.cached_region == region) return s.cached_page;
    u64 b = region & (kShadowBuckets - 1);
    for (u64 n = 0; n < kShadowBuckets; ++n) {
        const ShadowBucket& k = s.buckets[b];
        if (k.page == 0) return 0;
        if (k.region == region) {
            s.cached_region = region;
            s.cached_page = k.page;
            return k.page;
        }
        b = (b + 1) & (kShadowBuckets - 1);
    }
    return 0;
}

// The page of the address's region, created when missing. 0 when no page can be had: a page
// allocation failure, or a shard whose 4,096 buckets all hold other regions. Both are recorded
// as a failure of the recording, so an address that cannot be bound is never silently passive.
u64 shadow_find_or_create_page(ShadowMap& m, const void* address);

// One 1 MiB page (with its tail block) all zero, from the pool of released pages when it has
// one; null (failure error, recording paused) when none can be had.
void* shadow_page_alloc();
// Releases every page of the map: each page made by the map is cleared from its bucket, its
// reached parts zeroed, and it goes back to the pool (freed when the pool is full).
void shadow_map_release(ShadowMap& m);
// Sum of the shards' page counts.
u64 shadow_map_page_count(const ShadowMap& m);

struct RecordingContext;

// The entry of address through the context's private cache; null when its region has no page
// (with create, a page is made then; null only when none can be had).
u64* shadow_cached_entry_slow(RecordingContext* c, const void* address, bool create);

u64 shadow_lookup(RecordingContext* c, const void* address);
void shadow_bind_result(RecordingContext* c, void* address, u64 code);
// The binding step of the integer and array recorders: the same contract as shadow_bind_result
// (code 0 unbinds without creating a page; the new code is written, without a reference of its
// own, before the old one is released; a page that cannot be had fails the recording).
inline void shadow_bind_result_int(RecordingContext* c, const void* address, u64 code) {
    shadow_bind_result(c, const_cast<void*>(address), code);
}
void shadow_unbind(RecordingContext* c, void* address);
u64 shadow_mark_input(RecordingContext* c, void* address, u8 kind);
void assign_binding(RecordingContext* c, const void* source, void* destination);

// Stores code at the address and returns the code the entry held before (0 when no page can
// be had: nothing is stored then). Releases nothing.
u64 shadow_exchange(RecordingContext* c, void* address, u64 code);

// GHandles: varIdx | session generation << 40.
inline constexpr u64 kHandleGenShift = 40;
u64 g_handle_make(u64 code);
u64 g_handle_resolve(u64 handle);
// The same code without the warning, for a handle that is only being let go.
u64 g_handle_resolve_quiet(u64 handle);
u64 g_handle_mark_input(RecordingContext* c, u64 handle, u8 kind, u64 code_or_all_ones);

inline constexpr const char* kStaleHandleSite = "idoubleNGG from a previous recording session -> constant";

void input_mark_capture(RecordingContext* c, const CallSiteRecord* site, u64 code, double value);

}  // namespace vexang
