// Call-site registry: interning of client CallSiteRecords into fixed-width rows over a
// deduplicating string pool, and the engine-owned records rebuilt from those rows.
#include "recording/call_sites.h"

#include <atomic>
#include <mutex>

namespace vexang {

namespace {

// Ends a chain and fills the heads of empty slots; 0 cannot serve, being the index of the first
// string.
constexpr u32 kNoString = 0xFFFFFFFFu;

// Serialises the (rare) builds of a tape's record cache; readers of a complete cache take no lock.
std::mutex g_site_cache_lock;

// Key of a string: its length, then at most its first 16 bytes.
u64 string_key(const char* s, u64 n) {
    // The length is the seed, so "ab" gives 2, then 2 * 31 + 97 = 159, then 159 * 31 + 98 = 5027.
    // Long strings with equal length and equal first 16 bytes share a key; string_pool_intern
    // tells them apart by comparing all their bytes.
    u64 k = n;
    u64 m = n < 16 ? n : 16;
    for (u64 i = 0; i < m; ++i) k = k * 31 + static_cast<u8>(s[i]);
    return k;
}

// Adds string `index` under key k: an empty slot takes it as its head, a slot holding k makes it
// the newest string of that key's chain. Gives up after one lap of a full table.
void string_index_insert(CallSiteRegistry* r, u64 k, u32 index) {
    // The size must be a power of two for the mask to work, and chain must already have an entry
    // for `index`, since a shared key writes to it.
    u64 size = r->table_size;
    if (size == 0) return;
    u64 mask = size - 1;
    for (u64 probe = 0, i = k & mask; probe < size; ++probe, i = (i + 1) & mask) {
        u64 key = r->hash_keys.data[i];
        if (key == 0) {
            r->hash_keys.data[i] = k;
            r->hash_heads.data[i] = index;
            r->table_used += 1;
            return;
        }
        if (key == k) {
            // The old head is saved in the new string's link before the slot is overwritten; the
            // other order would lose the older strings of this key.
            r->chain.data[index] = r->hash_heads.data[i];
            r->hash_heads.data[i] = index;
            return;
        }
    }
}

// Rebuilds the string index with `size` slots; keeps the old one when an allocation fails.
bool string_hash_rehash(CallSiteRegistry* r, u64 size) {
    // Both new arrays are complete before an old one is freed, so a failed allocation leaves the
    // index usable as it was.
    GrowArray<u64> keys{};
    GrowArray<u32> heads{};
    if (!vec_resize_zero(keys, size) || !vec_resize_fill(heads, size, kNoString)) {
        vec_free(keys);
        vec_free(heads);
        return false;
    }
    vec_free(r->hash_keys);
    vec_free(r->hash_heads);
    r->hash_keys = keys;
    r->hash_heads = heads;
    r->table_size = size;
    r->table_used = 0;
    // The links belong to the old table and are built anew by the inserts below. Going from the
    // oldest string to the newest leaves the newest at the head of each chain again.
    for (u64 i = 0; i < r->chain.size; ++i) r->chain.data[i] = kNoString;
    for (u64 i = 0; i < r->strings.size; ++i) {
        const CallSiteString& e = r->strings.data[i];
        const char* s = reinterpret_cast<const char*>(r->pool.data + e.offset);
        string_index_insert(r, string_key(s, e.length), static_cast<u32>(i));
    }
    // Counts strings rather than occupied slots. Strings sharing a key take one slot, so this is
    // never below the true number and the next growth can only come earlier.
    r->table_used = r->strings.size;
    return true;
}

// Rebuilds an open-addressed table of u64 keys (0 = empty) and u32 values with `size` slots.
bool site_table_rehash(GrowArray<u64>& keys, GrowArray<u32>& values, u64 size) {
    // `size` must be a power of two above the number of stored keys, or the search for an empty
    // slot would not end. Keys are moved without comparing them, because the row table may hold
    // one hash twice for two different rows.
    GrowArray<u64> nk{};
    GrowArray<u32> nv{};
    if (!vec_resize_zero(nk, size) || !vec_resize_zero(nv, size)) {
        vec_free(nk);
        vec_free(nv);
        return false;
    }
    u64 mask = size - 1;
    for (u64 j = 0; j < keys.size; ++j) {
        u64 key = keys.data[j];
        if (key == 0) continue;
        u64 i = key & mask;
        while (nk.data[i] != 0) i = (i + 1) & mask;
        nk.data[i] = key;
        nv.data[i] = values.data[j];
    }
    vec_free(keys);
    vec_free(values);
    // The caller's arrays take over the new storage, so nk and nv must not be freed here.
    keys = nk;
    values = nv;
    return true;
}

// Grows a table before an insert: 16 slots when it has none, doubled above three quarters.
bool site_table_make_room(GrowArray<u64>& keys, GrowArray<u32>& values, u64 used) {
    // With 16 slots and 11 used, 48 < 48 is false and the insert goes ahead; with 12 used, 48 < 52
    // doubles the table to 32. An empty slot therefore remains after each insert, which is what
    // ends the unbounded probe loops.
    u64 size = keys.size;
    if (size == 0) return site_table_rehash(keys, values, 16);
    if (3 * size < 4 * used + 4) return site_table_rehash(keys, values, 2 * size);
    return true;
}

// An address already present keeps its first id. Address 0 would look like an empty slot, so
// callers pass non-null records only.
bool site_pointer_map_insert(CallSiteRegistry* r, u64 address, u32 id) {
    if (!site_table_make_room(r->ptr_keys, r->ptr_values, r->ptr_used)) return false;
    u64 mask = r->ptr_keys.size - 1;
    for (u64 i = address & mask;; i = (i + 1) & mask) {
        u64 key = r->ptr_keys.data[i];
        if (key == address) return true;
        if (key == 0) {
            r->ptr_keys.data[i] = address;
            r->ptr_values.data[i] = id;
            r->ptr_used += 1;
            return true;
        }
    }
}

// A tape with a registry reads the registry's pool, which can move while it grows; without one the
// strings come from the tape's own copy.
const GrowArray<u8>& site_pool(const Tape* t) {
    return t->call_site_registry ? t->call_site_registry->pool : t->call_site_strings;
}

// Count of rows rebuilt (published last, with release) and the pool base they point into.
std::atomic_ref<u64> cache_rows(const Tape* t) { return std::atomic_ref<u64>(const_cast<Tape*>(t)->site_record_cache_key0); }
std::atomic_ref<u64> cache_base(const Tape* t) { return std::atomic_ref<u64>(const_cast<Tape*>(t)->site_record_cache_key1); }

// The row count must be loaded first: its acquire pairs with the release store in cache_rebuild,
// so a reader that sees the new count also sees the base and the records written before it.
bool cache_is_current(const Tape* t, u64 rows, u64 base) {
    return cache_rows(t).load(std::memory_order_acquire) == rows &&
           cache_base(t).load(std::memory_order_relaxed) == base;
}

// Brings the cache up to every row; the caller holds g_site_cache_lock.
bool cache_rebuild(Tape* t) {
    u64 rows = t->call_site_rows.size;
    const GrowArray<u8>& pool = site_pool(t);
    u64 base = reinterpret_cast<u64>(pool.data);
    // Another thread may have finished the rebuild while this one waited for the lock.
    if (cache_is_current(t, rows, base)) return true;
    // The cache holds pointers to separately allocated records, so growing the array moves the
    // pointers but not the records already handed out.
    GrowArray<CallSiteRecord*>& cache = t->site_record_cache;
    while (cache.size < rows) {
        auto* rec = static_cast<CallSiteRecord*>(engine_calloc(1, sizeof(CallSiteRecord)));
        if (!rec) {
            record_failure();
            return false;
        }
        if (!vec_push(cache, rec)) {
            // The record did not get into the cache, so nothing else would free it.
            engine_free(rec);
            return false;
        }
    }
    // With an unchanged pool base only the new rows are filled: 10 built and 12 present means rows
    // 10 and 11. A moved pool leaves the old text pointers stale, so every row is filled again
    // from 0.
    u64 from = cache_base(t).load(std::memory_order_relaxed) == base ? cache_rows(t).load(std::memory_order_relaxed) : 0;
    // Strings are handed out only from a pool that ends with a NUL, so none can run past it.
    const u8* pb = pool.data;
    u64 psize = pool.size;
    bool pool_ok = pb && psize > 0 && pb[psize - 1] == 0;
    auto text = [&](u32 off) -> const char* {
        return (pool_ok && off != 0 && off < psize) ? reinterpret_cast<const char*>(pb + off) : nullptr;
    };
    for (u64 i = from; i < rows; ++i) {
        const CallSiteRow& row = t->call_site_rows.data[i];
        CallSiteRecord* rec = cache.data[i];
        rec->file = text(row.file);
        rec->line = row.line;
        rec->column = row.column;
        rec->function = text(row.function);
        rec->text1 = text(row.text1);
        rec->text2 = text(row.text2);
        rec->text3 = text(row.text3);
        rec->text4 = text(row.text4);
        rec->text5 = text(row.text5);
        rec->text6 = text(row.text6);
        rec->extra = row.extra;
        rec->via = text(row.via);
    }
    // The base goes first and the row count last, since the count is what tells readers without
    // the lock that everything else is in place.
    cache_base(t).store(base, std::memory_order_relaxed);
    cache_rows(t).store(rows, std::memory_order_release);
    return true;
}

}  // namespace

void call_site_registry_init(CallSiteRegistry* r) {
    // The registry's memory may come straight from malloc, so all sizes, pointers and flags are
    // cleared before any array is used.
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    vec_reserve(r->pool, 4096);
    vec_reserve(r->strings, 256);
    // If this allocation fails, table_size stays 0; lookups then skip the index and the next new
    // string tries 16 slots again.
    string_hash_rehash(r, 16);
    vec_push(r->pool, u8{0});
}

// Only the arrays go. The table size, counters and failure flags keep their values, so the
// registry has to pass through call_site_registry_init before it is used again.
void call_site_registry_free_arrays(CallSiteRegistry* r) {
    vec_free(r->pool);
    vec_free(r->strings);
    vec_free(r->hash_keys);
    vec_free(r->hash_heads);
    vec_free(r->chain);
    vec_free(r->ptr_keys);
    vec_free(r->ptr_values);
    vec_free(r->row_keys);
    vec_free(r->row_values);
}

// Clearing the pointer makes a second call harmless and makes site_pool turn to the tape's own
// string copy.
void call_site_registry_destroy(Tape* t) {
    if (!t->call_site_registry) return;
    call_site_registry_free_arrays(t->call_site_registry);
    engine_free(t->call_site_registry);
    t->call_site_registry = nullptr;
}

u64 string_pool_intern(CallSiteRegistry* r, const char* s, u64 n) {
    // A failure is sticky: once string_failed is set every later call gives 0. Since empty input
    // gives 0 as well, callers tell the two apart by the flag.
    if (!s || n == 0 || r->string_failed) return 0;
    // Lengths are stored in 32 bits.
    if (n > 0xFFFFFFFFu) {
        r->string_failed = 1;
        return 0;
    }
    u64 k = string_key(s, n);
    if (r->table_size) {
        u64 mask = r->table_size - 1;
        for (u64 probe = 0, i = k & mask; probe < r->table_size; ++probe, i = (i + 1) & mask) {
            u64 key = r->hash_keys.data[i];
            if (key == 0) break;
            if (key != k) continue;
            u64 steps = 0;
            for (u32 j = r->hash_heads.data[i]; j != kNoString && j < r->strings.size; j = r->chain.data[j]) {
                // A chain cannot be longer than the number of strings, so more steps mean a loop;
                // the search stops and the string is treated as new.
                if (++steps > r->strings.size) {
                    r->chain_anomalies += 1;
                    break;
                }
                const CallSiteString& e = r->strings.data[j];
                if (e.length == n && std::memcmp(r->pool.data + e.offset, s, n) == 0) return e.offset;
            }
            // A key occupies one slot only, so once its chain is searched no later slot can hold
            // the string.
            break;
        }
    }
    // Makes room before the insert. If the growth fails the old table stays, and the string is
    // still stored in the pool.
    if (3 * r->table_size < 4 * r->table_used + 4) string_hash_rehash(r, r->table_size ? 2 * r->table_size : 16);

    // The sizes to return to if one of the appends fails, so that pool, strings and chain keep
    // matching each other. After the leading NUL, "ab" goes to offset 1 and takes three bytes with
    // its NUL, so the next string starts at 4.
    u64 pool_size = r->pool.size, strings_size = r->strings.size, chain_size = r->chain.size;
    u64 offset = pool_size;
    const u8 nul = 0;
    bool ok = vec_append(r->pool, reinterpret_cast<const u8*>(s), n);
    ok = ok && vec_append(r->pool, &nul, 1);
    ok = ok && vec_push(r->strings, CallSiteString{offset, static_cast<u32>(n), 0});
    ok = ok && vec_push(r->chain, kNoString);
    if (!ok || r->pool.failed || r->strings.failed || r->chain.failed) {
        r->pool.size = pool_size;
        r->strings.size = strings_size;
        r->chain.size = chain_size;
        r->string_failed = 1;
        return 0;
    }
    // Comes after the chain entry was pushed, because the insert may write this string's link.
    string_index_insert(r, k, static_cast<u32>(strings_size));
    return offset;
}

u64 call_site_row_hash(const CallSiteRow& row) {
    u8 bytes[sizeof(CallSiteRow)];
    std::memcpy(bytes, &row, sizeof(bytes));
    u64 h = 0x14650fb0739d0383ull;
    for (u8 b : bytes) h = (h ^ b) * 0x100000001b3ull;
    // 0 marks an empty slot in the row table, so a hash of 0 is moved to 1.
    return h == 0 ? 1 : h;
}

// Tries the record's address first, then its content, and adds a row only when both are unknown.
// Once the registry has failed, every later call gives -1, even for sites it already knows.
i32 call_site_intern(Tape* t, const CallSiteRecord* rec) {
    if (!rec) return -1;
    // A loaded tape's rows point into its pool copy; rows of a new registry would not.
    if (!t->call_site_registry && t->call_site_rows.size) return -1;
    if (!t->call_site_registry) {
        auto* r = static_cast<CallSiteRegistry*>(malloc_or_fail(sizeof(CallSiteRegistry)));
        if (!r) return -1;
        call_site_registry_init(r);
        t->call_site_registry = r;
    }
    CallSiteRegistry* r = t->call_site_registry;
    if (r->failed) return -1;

    // A known address returns its id without reading the record again, so a client record must
    // stay in place with unchanged contents while the tape records.
    const u64 address = reinterpret_cast<u64>(rec);
    if (u64 size = r->ptr_keys.size) {
        u64 mask = size - 1;
        for (u64 probe = 0, i = address & mask; probe < size; ++probe, i = (i + 1) & mask) {
            u64 key = r->ptr_keys.data[i];
            if (key == 0) break;
            if (key == address) return static_cast<i32>(r->ptr_values.data[i]);
        }
    }

    CallSiteRow row{};
    // The two arrays pair up by position, so a change to one needs the same change in the other. A
    // null or empty text gets offset 0 and comes back as null in the rebuilt record.
    const char* const fields[9] = {rec->file, rec->function, rec->text5, rec->text6, rec->via,
                                   rec->text1, rec->text2, rec->text3, rec->text4};
    u32* const offsets[9] = {&row.file, &row.function, &row.text5, &row.text6, &row.via,
                             &row.text1, &row.text2, &row.text3, &row.text4};
    for (int f = 0; f < 9; ++f) {
        const char* s = fields[f];
        u64 off = s ? string_pool_intern(r, s, std::strlen(s)) : 0;
        // Rows hold 32-bit offsets, so a string placed beyond 4 GiB in the pool cannot be named
        // and fails the registry.
        if (r->string_failed || off > 0xFFFFFFFFu) {
            r->failed = 1;
            return -1;
        }
        *offsets[f] = static_cast<u32>(off);
    }
    row.line = rec->line;
    row.column = rec->column;
    row.extra = rec->extra;

    // Hashed only after all offsets are set. Equal texts share an offset, so equal content gives
    // equal row bytes whatever the record's address.
    const u64 h = call_site_row_hash(row);
    if (u64 size = r->row_keys.size) {
        u64 mask = size - 1;
        for (u64 probe = 0, i = h & mask; probe < size; ++probe, i = (i + 1) & mask) {
            u64 key = r->row_keys.data[i];
            if (key == 0) break;
            if (key != h) continue;
            u32 index = r->row_values.data[i];
            // An equal hash is only a hint; the bytes decide. On a mismatch the probe goes on, as
            // another row with this hash may follow.
            if (index < t->call_site_rows.size &&
                std::memcmp(&t->call_site_rows.data[index], &row, sizeof(CallSiteRow)) == 0) {
                // Remembers this second address for the short path. A failure here costs only the
                // repeated content lookup, so the result is not checked.
                site_pointer_map_insert(r, address, index);
                return static_cast<i32>(index);
            }
        }
    }

    // Ids up to 0xFFFFFFFE; above 2^31 they travel as negative i32 values other than -1.
    const u64 id = t->call_site_rows.size;
    if (id >= 0xFFFFFFFFu) return -1;
    if (!vec_push(t->call_site_rows, row)) {
        record_failure();
        t->call_site_rows.failed = 1;
        r->failed = 1;
        return -1;
    }
    // The row is already stored and its id valid, so the id is still returned when the index
    // cannot grow; the failed flag stops later sites.
    if (!site_table_make_room(r->row_keys, r->row_values, r->row_used)) {
        r->failed = 1;
        return static_cast<i32>(id);
    }
    u64 mask = r->row_keys.size - 1;
    u64 i = h & mask;
    while (r->row_keys.data[i] != 0) i = (i + 1) & mask;
    r->row_keys.data[i] = h;
    r->row_values.data[i] = static_cast<u32>(id);
    r->row_used += 1;
    if (!site_pointer_map_insert(r, address, static_cast<u32>(id))) r->failed = 1;
    return static_cast<i32>(id);
}

const CallSiteRecord* call_site_record_at(const Tape* t, u32 id) {
    u64 rows = t->call_site_rows.size;
    if (id >= rows) return nullptr;
    u64 base = reinterpret_cast<u64>(site_pool(t).data);
    // The usual case on a finished cache takes no lock; only a stale cache goes on to the rebuild.
    if (!cache_is_current(t, rows, base)) {
        std::lock_guard<std::mutex> g(g_site_cache_lock);
        if (!cache_rebuild(const_cast<Tape*>(t))) return nullptr;
    }
    return t->site_record_cache.data[id];
}

bool call_site_cache_build(Tape* t) {
    // A tape without rows has nothing to build, so it succeeds without taking the lock.
    if (t->call_site_rows.size == 0) return true;
    std::lock_guard<std::mutex> g(g_site_cache_lock);
    return cache_rebuild(t);
}

}  // namespace vexang
