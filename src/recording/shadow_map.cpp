// Address map, bindings and handles.
#include "recording/shadow_map.h"

#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "recording/call_sites.h"
#include "recording/recording_context.h"
#include "recording/recording_control.h"
#include "recording/slots.h"

namespace vexang {

namespace {

// Released pages kept for later recordings: a fresh page costs a mapping and a page fault on
// every 4 KiB part it reaches. A pooled page is all zero (its reached parts were zeroed) and
// keeps only those parts resident.
constexpr int kPagePoolSize = 16;
std::mutex g_page_pool_lock;
// Holds page addresses, which lie kShadowPageOffset past the start of their mapping. Only the
// first g_page_pool_count entries are valid.
void* g_page_pool[kPagePoolSize];
int g_page_pool_count = 0;

void* page_pool_take() {
    std::lock_guard<std::mutex> lock(g_page_pool_lock);
    return g_page_pool_count ? g_page_pool[--g_page_pool_count] : nullptr;
}

// On false the page still belongs to the caller, which must free it. On true another thread may
// take it at once, so it must already be zeroed.
bool page_pool_put(void* page) {
    std::lock_guard<std::mutex> lock(g_page_pool_lock);
    if (g_page_pool_count == kPagePoolSize) return false;
    g_page_pool[g_page_pool_count++] = page;
    return true;
}

// Whether a 4 KiB part holds any nonzero entry: 16-byte lanes, two accumulators over 256-byte
// steps, stopping at the first step that holds one.
bool part_nonzero(u64 part_address) {
    typedef u64 Lane __attribute__((vector_size(16)));
    const Lane* part = reinterpret_cast<const Lane*>(part_address);
    for (u64 i = 0; i < 256; i += 16) {
        Lane a0 = part[i] | part[i + 1], a1 = part[i + 2] | part[i + 3];
        // The first four lanes of the step seeded the accumulators; this adds the other twelve,
        // two at a time.
        for (u64 j = i + 4; j < i + 16; j += 2) {
            a0 |= part[j];
            a1 |= part[j + 1];
        }
        Lane a = a0 | a1;
        if (a[0] | a[1]) return true;
    }
    return false;
}

// Zeroes the reached 4 KiB parts of a page and its tail; a part only read is left alone (it is
// still the shared zero page).
void page_clear(u64 page) {
    ShadowPageTail* tail = shadow_page_tail(page);
    for (u64 w = 0; w < sizeof(tail->touched) / 8; ++w) {
        u64 marks;
        // Loads eight marks as one word, so eight unreached parts cost a single test. Word 1
        // covers parts 8 to 15, and part 9 starts at page + 36864.
        std::memcpy(&marks, tail->touched + 8 * w, 8);
        if (!marks) continue;
        for (u64 p = 8 * w; p < 8 * w + 8; ++p) {
            if (!tail->touched[p]) continue;
            if (part_nonzero(page + p * 4096)) std::memset(reinterpret_cast<void*>(page + p * 4096), 0, 4096);
        }
    }
    // The tail goes last because the loop reads its marks. This also wipes shard, bucket and next,
    // so a caller walking the list must read them first.
    std::memset(static_cast<void*>(tail), 0, sizeof(ShadowPageTail));
}

}  // namespace

void* shadow_page_alloc() {
    void* p = nullptr;
    // The injected fault is tested before the pool, so reusing a page can fail just like mapping
    // one.
    if (!engine_alloc_fault_injected()) {
        p = page_pool_take();
        if (!p) {
            p = platform::pages_alloc(kShadowPageAllocBytes);
            if (p) p = static_cast<char*>(p) + kShadowPageOffset;
        }
    }
    if (!p) record_failure();
    return p;
}

void shadow_cache_reset(ShadowCache& cache) {
    for (u64 i = 0; i < kShadowCacheEntries; ++i) {
        // Zero would not do as the empty key: it is the real key of addresses below 4096.
        cache.key[i] = kShadowCacheEmpty;
        cache.delta[i] = 0;
    }
}

u64* shadow_cached_entry_slow(RecordingContext* c, const void* address, bool create) {
    u64 page = create ? shadow_find_or_create_page(c->map, address) : shadow_find_page(c->map, address);
    if (!page) return nullptr;
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    // Must happen when the cache is filled: later hits write entries without marking the part, and
    // page_clear would skip an unmarked part and leave old codes in a pooled page.
    shadow_touch(page, a);
    u64 i = shadow_cache_index(a);
    c->shadow_cache.key[i] = shadow_cache_key(a);
    c->shadow_cache.delta[i] = shadow_cache_delta(page, a);
    // Address 0x12345678 belongs to shard 0 and region 0x123, and its entry lies at page +
    // 0x45678.
    return reinterpret_cast<u64*>(page + (a & 0xFFFF8));
}

u64 shadow_find_or_create_page(ShadowMap& m, const void* address) {
    ShadowShard& s = shadow_shard(m, address);
    u64 region = reinterpret_cast<uintptr_t>(address) >> 20;
    // cached_page is tested too, because 0 is both a real region and the reset value of
    // cached_region.
    if (s.cached_page && s.cached_region == region) return s.cached_page;
    // Within a shard, regions 5 and 0x1005 share home bucket 5; the later one moves on to bucket 6
    // if that is free.
    u64 b = region & (kShadowBuckets - 1);
    for (u64 n = 0; n < kShadowBuckets; ++n) {
        ShadowBucket& k = s.buckets[b];
        if (k.page == 0) {
            // Allocating before the map is changed leaves the bucket empty and the page list
            // intact on failure.
            void* page = shadow_page_alloc();
            if (!page) return 0;
            RecordingContext* owner = context_of_map(m);
            ShadowPageTail* tail = shadow_page_tail(reinterpret_cast<u64>(page));
            // Shard and bucket are kept so that the release can empty the bucket without a search.
            tail->shard = static_cast<u64>(&s - m.shards);
            tail->bucket = b;
            tail->next = owner->made_pages;
            owner->made_pages = reinterpret_cast<u64>(page);
            k.region = region;
            k.page = reinterpret_cast<u64>(page);
            s.page_count += 1;
            s.cached_region = region;
            s.cached_page = k.page;
            return k.page;
        }
        if (k.region == region) {
            s.cached_region = region;
            s.cached_page = k.page;
            return k.page;
        }
        b = (b + 1) & (kShadowBuckets - 1);
    }
    // Every bucket of the shard holds another region: the address cannot be bound. Leaving it
    // passive would record the client's active value as a constant, so the recording fails.
    record_failure();
    return 0;
}

void shadow_map_release(ShadowMap& m) {
    RecordingContext* owner = context_of_map(m);
    for (u64 page = owner->made_pages; page;) {
        ShadowPageTail* tail = shadow_page_tail(page);
        u64 next = tail->next;
        // Emptying buckets one by one breaks probe chains, so nothing may search the map until the
        // walk is done.
        m.shards[tail->shard].buckets[tail->bucket] = ShadowBucket{};
        page_clear(page);
        if (!page_pool_put(reinterpret_cast<void*>(page)))
            platform::pages_free(reinterpret_cast<void*>(page - kShadowPageOffset), kShadowPageAllocBytes);
        page = next;
    }
    owner->made_pages = 0;
    // A cached page left here would still be found by the next lookup, although it was pooled or
    // freed.
    for (ShadowShard& sh : m.shards) {
        sh.page_count = 0;
        sh.cached_region = 0;
        sh.cached_page = 0;
    }
    shadow_cache_reset(owner->shadow_cache);
}

u64 shadow_map_page_count(const ShadowMap& m) {
    u64 n = 0;
    for (const ShadowShard& s : m.shards) n += s.page_count;
    return n;
}

// 0 means either no page or no binding. shadow_entry marks the part as reached even for this read,
// which is why page_clear tests a part before zeroing it.
u64 shadow_lookup(RecordingContext* c, const void* address) {
    u64 page = shadow_find_page(c->map, address);
    return page ? *shadow_entry(page, address) : 0;
}

// The old code's reference passes to the caller, which has to release it.
u64 shadow_exchange(RecordingContext* c, void* address, u64 code) {
    u64* e = shadow_cached_entry(c, address, true);
    if (!e) return 0;
    u64 old = *e;
    *e = code;
    return old;
}

void shadow_unbind(RecordingContext* c, void* address) {
    u64* e = shadow_cached_entry(c, address, false);
    if (!e) return;
    u64 old = *e;
    *e = 0;
    if (old >= 16) var_release_floored(&c->tape, c->release_floor, old);
}

void shadow_bind_result(RecordingContext* c, void* address, u64 code) {
    // Handled apart because the exchange would create a page merely to store 0.
    if (code == 0) {
        shadow_unbind(c, address);
        return;
    }
    u64 old = shadow_exchange(c, address, code);
    if (old >= 16) var_release_floored(&c->tape, c->release_floor, old);
}

u64 shadow_mark_input(RecordingContext* c, void* address, u8 kind) {
    // The plain store below would overwrite an old binding without releasing its reference.
    shadow_unbind(c, address);
    Tape* t = &c->tape;
    u8 bank = kind & 15;
    u64 code = make_code(slot_alloc_fresh(t, bank), bank);
    var_mark_needed(t, code, 0);
    u64 page = shadow_find_or_create_page(c->map, address);
    if (page) *shadow_entry(page, address) = code;
    return code;
}

void assign_binding(RecordingContext* c, const void* source, void* destination) {
    u64 code = shadow_lookup(c, source);
    if (code == 0) {
        shadow_unbind(c, destination);
        return;
    }
    // Taken before the bind because source and destination may be the same address: a count of 1
    // goes to 2 and back to 1, where releasing first would free the slot while it is still bound.
    var_add_ref(&c->tape, code);
    shadow_bind_result(c, destination, code);
}

u64 g_handle_make(u64 code) {
    if (code == 0) return 0;
    // Code 0x25 in generation 3 gives 0x30000000025.
    return code | thread_state().session_generation << kHandleGenShift;
}

u64 g_handle_resolve_quiet(u64 handle) {
    if (handle == 0) return 0;
    const ThreadRecordingState& s = thread_state();
    if ((handle >> kHandleGenShift) == s.session_generation && s.context) {
        // A handle of this session names a variable only when its slot has been handed out in a
        // bank of variables; any other code would index the planes out of bounds on replay.
        u64 code = handle & kCodeMask40;
        u8 bank = code_bank(code);
        u64 slot = code_slot(code);
        // With next_fresh at 5, slots 1 to 4 pass.
        if (bank != 0 && slot != 0 && slot < s.context->tape.next_fresh[bank]) return code;
    }
    return 0;
}

u64 g_handle_resolve(u64 handle) {
    const u64 code = g_handle_resolve_quiet(handle);
    if (handle != 0 && code == 0) report_active_to_passive(6, kStaleHandleSite, 0, 0);
    return code;
}

u64 g_handle_mark_input(RecordingContext* c, u64 handle, u8 kind, u64 code) {
    // All ones means that the caller has not resolved the handle yet. A stale handle resolves to
    // 0, which var_release ignores.
    if (code == ~u64{0}) code = g_handle_resolve(handle);
    Tape* t = &c->tape;
    var_release(t, code);
    u8 bank = kind & 15;
    u64 fresh = make_code(slot_alloc_fresh(t, bank), bank);
    var_mark_needed(t, fresh, 0);
    return fresh;
}

void input_mark_capture(RecordingContext* c, const CallSiteRecord* site, u64 code, double value) {
    Tape* t = &c->tape;
    u8 bank = code_bank(code);
    if (!site || !t->opt_call_sites || bank == 0) return;
    u64 slot = code_slot(code);
    // slot + 1 below would wrap to 0 for this value.
    if (slot == UINT64_MAX) return;
    GrowArray<double>& values = t->input_mark_values[bank];
    if (slot >= values.size && !vec_resize_fill(values, slot + 1, 0.0)) return;
    values.data[slot] = value;
    i32 id = call_site_intern(t, site);
    if (id == -1) return;
    GrowArray<i32>& sites = t->input_mark_sites[bank];
    // Slots skipped by the growth get -1, meaning no site: marking slot 7 in an empty array makes
    // eight entries, of which only the last is set.
    if (slot >= sites.size && !vec_resize_fill(sites, slot + 1, i32{-1})) return;
    sites.data[slot] = id;
}

}  // namespace vexang
