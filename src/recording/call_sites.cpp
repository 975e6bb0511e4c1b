#include "recording/call_sites.h"

namespace vexang {

// Interning arrives with the call-site registry; until then no tape holds rows.
const CallSiteRecord* call_site_record_at(const Tape*, i32) { return nullptr; }

void call_site_registry_free(CallSiteRegistry* r) { engine_free(r); }

}  // namespace vexang
