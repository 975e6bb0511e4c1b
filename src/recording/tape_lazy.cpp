#include "recording/tape_lazy.h"

namespace vexang {

void seg_state_index_free(SegStateIndex* s) { engine_free(s); }
void derived_planes_free(DerivedPlanes* d) { engine_free(d); }

}  // namespace vexang
