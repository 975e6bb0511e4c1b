// Call-site registry: the tape's own interned copies of the clients' CallSiteRecords.
#pragma once

#include "recording/tape.h"

namespace vexang {

// The record rebuilt from row `id` of a sealed or loaded tape; null for -1 or an unknown id.
const CallSiteRecord* call_site_record_at(const Tape* t, i32 id);

void call_site_registry_free(CallSiteRegistry* r);

}  // namespace vexang
