// Members of a sealed tape built on first query: the segment-state index and the derived planes
// (single-precision and integer copies of the constants and frozen planes).
#pragma once

#include "recording/tape.h"

namespace vexang {

void seg_state_index_free(SegStateIndex* s);
void derived_planes_free(DerivedPlanes* d);

}  // namespace vexang
