// The partial forward export: the scalar-f64, avx2-f64 and arm64-f64 kinds replay only the
// segments their changed codes reach; every other kind, and every tape the partial path cannot
// serve, gets a whole forward.
#include "replay/forward_partial.h"

#include "replay/workspace_tables.h"

using namespace vexang;

extern "C" {

VEXAPI void VEXAPI_Ctl_ForwardPartialWS(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                        const uint64_t* changed, uint64_t changed_count, ReplayStats* stats) {
    if (!tape || !v) return;
    const u64 n = changed ? changed_count : 0;
    bool done = false;
    switch (kind) {
        case VEXAPI_WS_ScalarF64:
            done = forward_partial_drive<KindScalarF64>(tape, v, d, changed, n, KindScalarF64::tag, stats);
            break;
        case VEXAPI_WS_Avx2F64:
            done = forward_partial_drive<KindAvx2F64>(tape, v, d, changed, n, KindAvx2F64::tag, stats);
            break;
        case VEXAPI_WS_Arm64F64:
            done = forward_partial_drive<KindArm64F64>(tape, v, d, changed, n, KindArm64F64::tag, stats);
            break;
        default:
            break;
    }
    if (done) {
        mark_adj_flags_stale(flags);
        return;
    }
    if (stats) {
        stats->forward_segs_skipped = 0;
        stats->forward_segs_run = tape->checkpoints.size + 1;
    }
    VEXAPI_Ctl_ForwardWS(tape, v, d, flags, kind, stats);
}

}  // extern "C"
