// The exported recorders on client doubles, generated from the tables of the public header.
#include "record/double/recorder_skeleton.h"

namespace vexang {

void record_floor_ceil_trunc(RecordingContext* c, u8 opcode, const double* x, double* out, const CallSiteRecord* site) {
    u64 cx = shadow_lookup(c, x);
    if (!cx || !(cx & 1)) {
        shadow_unbind(c, out);
        return;
    }
    Tape* t = &c->tape;
    u64 result;
    if (opcode == FloorT) result = emit_op<FloorT>(t, cx, 0, 0.0, 0.0, 0.0, site, 0);
    else if (opcode == CeilT) result = emit_op<CeilT>(t, cx, 0, 0.0, 0.0, 0.0, site, 0);
    else result = emit_op<TruncT>(t, cx, 0, 0.0, 0.0, 0.0, site, 0);
    shadow_bind_result(c, out, result);
}

}  // namespace vexang

using namespace vexang;

extern "C" {

#define VEXA_DEFINE_T(name, op)                                                                     \
    VEXAPI void VEXAPI_##name(const double* x, double* out) { record_unary<op>(x, out, nullptr); } \
    VEXAPI void VEXAPI_##name##_DBG(const double* x, double* out, const CallSiteRecord* site) {     \
        record_unary<op>(x, out, site);                                                             \
    }
#define VEXA_DEFINE_T_BOOL(name, op)                                                              \
    VEXAPI void VEXAPI_##name(const double* x, bool* out) { record_unary<op>(x, out, nullptr); } \
    VEXAPI void VEXAPI_##name##_DBG(const double* x, bool* out, const CallSiteRecord* site) {     \
        record_unary<op>(x, out, site);                                                           \
    }
#define VEXA_DEFINE_TT(name, op)                                                                                  \
    VEXAPI void VEXAPI_##name(const double* a, const double* b, double* out) { record_tt<op>(a, b, out, nullptr); } \
    VEXAPI void VEXAPI_##name##_DBG(const double* a, const double* b, double* out, const CallSiteRecord* site) {  \
        record_tt<op>(a, b, out, site);                                                                           \
    }
#define VEXA_DEFINE_TC(name, op)                                                                         \
    VEXAPI void VEXAPI_##name(const double* a, double c, double* out) { record_tc<op>(a, c, out, nullptr); } \
    VEXAPI void VEXAPI_##name##_DBG(const double* a, double c, double* out, const CallSiteRecord* site) {  \
        record_tc<op>(a, c, out, site);                                                                  \
    }
#define VEXA_DEFINE_CT(name, op)                                                                         \
    VEXAPI void VEXAPI_##name(double c, const double* b, double* out) { record_ct<op>(c, b, out, nullptr); } \
    VEXAPI void VEXAPI_##name##_DBG(double c, const double* b, double* out, const CallSiteRecord* site) {  \
        record_ct<op>(c, b, out, site);                                                                  \
    }

VEXAPI_DOUBLE_RECORDERS_T(VEXA_DEFINE_T)
VEXAPI_DOUBLE_RECORDERS_T_BOOL(VEXA_DEFINE_T_BOOL)
VEXAPI_DOUBLE_RECORDERS_TT(VEXA_DEFINE_TT)
VEXAPI_DOUBLE_RECORDERS_TC(VEXA_DEFINE_TC)
VEXAPI_DOUBLE_RECORDERS_CT(VEXA_DEFINE_CT)

}  // extern "C"
