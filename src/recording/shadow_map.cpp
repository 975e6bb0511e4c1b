// Address map, bindings and handles.
#include "recording/shadow_map.h"

#include "platform/platform.h"
#include "recording/call_sites.h"
#include "recording/recording_context.h"
#include "recording/recording_control.h"
#include "recording/slots.h"

namespace vexang {

void* shadow_page_alloc() {
    void* p = engine_alloc_fault_injected() ? nullptr : platform::pages_alloc(kShadowPageBytes);
    if (!p) record_failure();
    return p;
}

u64 shadow_find_or_create_page(ShadowMap& m, const void* address) {
    ShadowShard& s = shadow_shard(m, address);
    u64 region = reinterpret_cast<uintptr_t>(address) >> 20;
    if (s.cached_page && s.cached_region == region) return s.cached_page;
    u64 b = region & (kShadowBuckets - 1);
    for (u64 n = 0; n < kShadowBuckets; ++n) {
        ShadowBucket& k = s.buckets[b];
        if (k.page == 0) {
            void* page = shadow_page_alloc();
            if (!page) return 0;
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
    for (int s = static_cast<int>(kShadowShards) - 1; s >= 0; --s) {
        ShadowShard& sh = m.shards[s];
        for (u64 b = 0; b < kShadowBuckets; ++b) {
            if (sh.buckets[b].page) {
                platform::pages_free(reinterpret_cast<void*>(sh.buckets[b].page), kShadowPageBytes);
                sh.buckets[b] = ShadowBucket{};
            }
        }
        sh.page_count = 0;
        sh.cached_region = 0;
        sh.cached_page = 0;
    }
}

u64 shadow_map_page_count(const ShadowMap& m) {
    u64 n = 0;
    for (const ShadowShard& s : m.shards) n += s.page_count;
    return n;
}

u64 shadow_lookup(RecordingContext* c, const void* address) {
    u64 page = shadow_find_page(c->map, address);
    return page ? *shadow_entry(page, address) : 0;
}

u64 shadow_exchange(RecordingContext* c, void* address, u64 code) {
    u64 page = shadow_find_or_create_page(c->map, address);
    if (!page) return 0;
    u64* e = shadow_entry(page, address);
    u64 old = *e;
    *e = code;
    return old;
}

void shadow_unbind(RecordingContext* c, void* address) {
    u64 page = shadow_find_page(c->map, address);
    if (!page) return;
    u64* e = shadow_entry(page, address);
    u64 old = *e;
    *e = 0;
    if (old >= 16) var_release(&c->tape, old);
}

void shadow_bind_result(RecordingContext* c, void* address, u64 code) {
    if (code == 0) {
        shadow_unbind(c, address);
        return;
    }
    u64 old = shadow_exchange(c, address, code);
    if (old >= 16) var_release(&c->tape, old);
}

u64 shadow_mark_input(RecordingContext* c, void* address, u8 kind) {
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
    var_add_ref(&c->tape, code);
    shadow_bind_result(c, destination, code);
}

u64 g_handle_make(u64 code) {
    if (code == 0) return 0;
    return code | thread_state().session_generation << kHandleGenShift;
}

u64 g_handle_resolve(u64 handle) {
    if (handle == 0) return 0;
    const ThreadRecordingState& s = thread_state();
    if ((handle >> kHandleGenShift) == s.session_generation && s.context) {
        // A handle of this session names a variable only when its slot has been handed out in a
        // bank of variables; any other code would index the planes out of bounds on replay.
        u64 code = handle & kCodeMask40;
        u8 bank = code_bank(code);
        u64 slot = code_slot(code);
        if (bank != 0 && slot != 0 && slot < s.context->tape.next_fresh[bank]) return code;
    }
    report_active_to_passive(6, kStaleHandleSite, 0, 0);
    return 0;
}

u64 g_handle_mark_input(RecordingContext* c, u64 handle, u8 kind, u64 code) {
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
    if (slot == UINT64_MAX) return;
    GrowArray<double>& values = t->input_mark_values[bank];
    if (slot >= values.size && !vec_resize_fill(values, slot + 1, 0.0)) return;
    values.data[slot] = value;
    i32 id = call_site_intern(t, site);
    if (id == -1) return;
    GrowArray<i32>& sites = t->input_mark_sites[bank];
    if (slot >= sites.size && !vec_resize_fill(sites, slot + 1, i32{-1})) return;
    sites.data[slot] = id;
}

}  // namespace vexang
