// Call-site registry: the tape's own interned copies of the clients' CallSiteRecords, and the
// string pool with its hash index (also used by the error-check registry for its texts).
#pragma once

#include "recording/tape.h"

namespace vexang {

struct CallSiteString {
    u64 offset;
    u32 length;
    u32 pad;
};

struct CallSiteRegistry {
    GrowArray<u8> pool;                 // each interned string followed by a NUL; byte 0 is a NUL
    GrowArray<CallSiteString> strings;
    GrowArray<u64> hash_keys;           // per table slot, 0 = empty
    GrowArray<u32> hash_heads;          // per slot, newest string with that key
    GrowArray<u32> chain;               // per string, next older string with the same key
    u64 table_size;
    u64 table_used;
    u8 string_failed;
    u64 chain_anomalies;
    GrowArray<u64> ptr_keys;            // client record addresses, 0 = empty
    GrowArray<u32> ptr_values;          // site ids
    u64 ptr_used;
    GrowArray<u64> row_keys;            // row hashes, never 0
    GrowArray<u32> row_values;          // row indices
    u64 row_used;
    u8 failed;
};

// Empties every member, reserves the pool and a 16-slot string index, and writes the pool's
// leading NUL so that offset 0 never names a string.
void call_site_registry_init(CallSiteRegistry* r);
// Frees the arrays of a registry held by value (the recording context's error-check texts).
void call_site_registry_free_arrays(CallSiteRegistry* r);
// Frees the tape's registry and clears the tape's pointer.
void call_site_registry_destroy(Tape* t);

// Pool offset of the n bytes at s (interned once per distinct content); 0 for none or failure.
u64 string_pool_intern(CallSiteRegistry* r, const char* s, u64 n);

// Stored-row hash: FNV-1a over the 48 bytes, never 0.
u64 call_site_row_hash(const CallSiteRow& row);

// Site id of a client record on the tape (interned on first sight), or -1.
i32 call_site_intern(Tape* t, const CallSiteRecord* record);

// The record rebuilt from row `id` of the tape; null for an id at or beyond the row count or
// when the cache cannot grow. Pointers stay valid until the tape is destroyed. Safe to call from
// several threads at once on a sealed or loaded tape.
const CallSiteRecord* call_site_record_at(const Tape* t, u32 id);

// Builds the record cache for every row (stop and the tape loaders call it so that readers of a
// sealed tape only read); false when an allocation failed.
bool call_site_cache_build(Tape* t);

}  // namespace vexang
