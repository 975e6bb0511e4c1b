// The export that builds a tape's segment lists on demand, so that later whole-tape reverses skip
// the segments no seeded output reaches.
#include "compile/kernel_tables.h"

using namespace vexang;

extern "C" {

VEXAPI bool VEXAPI_Ctl_TapeBuildSegLists(const Tape* tape) {
    if (!tape) return false;
    SegListsView scratch;
    return seg_lists_view(tape, &scratch);
}

}  // extern "C"
