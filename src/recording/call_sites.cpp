#include "recording/call_sites.h"

namespace vexang {

// Placeholder until the call-site registry lands: nothing is interned, no tape holds rows.

void call_site_registry_init(CallSiteRegistry* r) { std::memset(static_cast<void*>(r), 0, sizeof(*r)); }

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

void call_site_registry_destroy(Tape* t) {
    if (!t->call_site_registry) return;
    call_site_registry_free_arrays(t->call_site_registry);
    engine_free(t->call_site_registry);
    t->call_site_registry = nullptr;
}

i32 call_site_intern(Tape*, const CallSiteRecord*) { return -1; }

const CallSiteRecord* call_site_record_at(const Tape*, u32) { return nullptr; }

}  // namespace vexang
