// The exported recorders on client doubles, generated from the tables of the public header.
#include "record/double/recorder_skeleton.h"
#include "recording/lifecycle.h"
#include "recording/selects.h"

namespace vexang {

// Records one of three opcodes picked at run time. The binding of x is read first, before out is
// bound or unbound, so x and out may be the same address. No value is assigned to *out in this
// body.
void record_floor_ceil_trunc(RecordingContext* c, u8 opcode, const double* x, double* out, const CallSiteRecord* site) {
    u64 cx = shadow_lookup(c, x);
    // A lookup of 0 means x has no binding, and a binding with bit 0 clear is not random. In both
    // cases nothing goes on the tape, and out is unbound so that an earlier binding at that
    // address cannot pass for the new result.
    if (!cx || !(cx & 1)) {
        shadow_unbind(c, out);
        return;
    }
    Tape* t = &c->tape;
    u64 result;
    // emit_op takes its opcode as a template argument, so the run-time value has to be branched
    // on. Anything other than FloorT or CeilT is recorded as TruncT, so callers must pass one of
    // these three.
    if (opcode == FloorT) result = emit_op<FloorT>(t, cx, 0, 0.0, 0.0, 0.0, site, 0);
    else if (opcode == CeilT) result = emit_op<CeilT>(t, cx, 0, 0.0, 0.0, 0.0, site, 0);
    else result = emit_op<TruncT>(t, cx, 0, 0.0, 0.0, 0.0, site, 0);
    shadow_bind_result(c, out, result);
}

// out = cond ? a : b. A random condition records a select pair; any other condition lets out take
// the binding of the branch chosen at record time.
void record_if(const bool* cond, const double* a, const double* b, double* out, const CallSiteRecord* site) {
    // The gate is asked about out, the address to be written. Without a context the function
    // returns before it reads any operand.
    RecordingContext* c = write_gate_for(out);
    if (!c) return;
    u64 k = shadow_lookup(c, cond);
    // An unbound condition gives k = 0, whose bit 0 is also clear, so it takes the same path as a
    // bound condition that is not random.
    if (!(k & 1)) {
        assign_address(c, *cond ? a : b, out, 0);
        return;
    }
    Tape* t = &c->tape;
    // Both branches are looked up before out is bound, so out may alias a or b.
    u64 ca = shadow_lookup(c, a);
    u64 cb = shadow_lookup(c, b);
    double cv = *cond ? 1.0 : 0.0;
    u64 r;
    // Here any nonzero binding counts as a tape operand, unlike the condition, where bit 0
    // decides. With ca = 6 and cb = 0 the hc form runs, taking *b as a constant. Two unbound
    // branches are still recorded, because the result depends on the random condition.
    if (ca && cb) r = record_select(t, kSelectDouble, k, ca, cb, cv, *a, *b, 0.0, site);
    else if (ca) r = record_select_double_hc(t, k, ca, *b, cv, *a, site);
    else if (cb) r = record_select_double_ch(t, k, *a, cb, cv, *b, site);
    else r = record_select_double_cc(t, k, *a, *b, cv, site);
    shadow_bind_result(c, out, r);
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
#define VEXA_DEFINE_TT_BOOL(name, op)                                                                           \
    VEXAPI void VEXAPI_##name(const double* a, const double* b, bool* out) { record_tt<op>(a, b, out, nullptr); } \
    VEXAPI void VEXAPI_##name##_DBG(const double* a, const double* b, bool* out, const CallSiteRecord* site) {  \
        record_tt<op>(a, b, out, site);                                                                         \
    }
// The constant arrives by value, so it has no address under which a binding could be looked up.
#define VEXA_DEFINE_TC(name, op)                                                                         \
    VEXAPI void VEXAPI_##name(const double* a, double c, double* out) { record_tc<op>(a, c, out, nullptr); } \
    VEXAPI void VEXAPI_##name##_DBG(const double* a, double c, double* out, const CallSiteRecord* site) {  \
        record_tc<op>(a, c, out, site);                                                                  \
    }
// The constant stays the first operand, which matters for operators that do not commute.
#define VEXA_DEFINE_CT(name, op)                                                                         \
    VEXAPI void VEXAPI_##name(double c, const double* b, double* out) { record_ct<op>(c, b, out, nullptr); } \
    VEXAPI void VEXAPI_##name##_DBG(double c, const double* b, double* out, const CallSiteRecord* site) {  \
        record_ct<op>(c, b, out, site);                                                                  \
    }

// Exports have C linkage and cannot be overloaded, so a name may appear just once across these six
// tables, and name_DBG must not collide either.
VEXAPI_DOUBLE_RECORDERS_T(VEXA_DEFINE_T)
VEXAPI_DOUBLE_RECORDERS_T_BOOL(VEXA_DEFINE_T_BOOL)
VEXAPI_DOUBLE_RECORDERS_TT(VEXA_DEFINE_TT)
VEXAPI_DOUBLE_RECORDERS_TC(VEXA_DEFINE_TC)
VEXAPI_DOUBLE_RECORDERS_CT(VEXA_DEFINE_CT)
VEXAPI_DOUBLE_RECORDERS_TT_BOOL(VEXA_DEFINE_TT_BOOL)

VEXAPI void VEXAPI_If(const bool* cond, const double* a, const double* b, double* out) {
    // A null site marks a call that carries no source location record.
    record_if(cond, a, b, out, nullptr);
}
VEXAPI void VEXAPI_If_DBG(const bool* cond, const double* a, const double* b, double* out, const CallSiteRecord* site) {
    record_if(cond, a, b, out, site);
}

}  // extern "C"
