// The two-operand exports of the handle family, generated from the tables of the public header:
// every form resolves its operands (handle, address or passive value), runs the shared record
// sequence of the address recorders (record_binary_code) and gives back consumed handles.
#include "record/handle/handle_recorders.h"

namespace vexang {
namespace {

// Forms by operand letters. The exports pass the mask of a consuming form: bit 0 the first
// handle, bit 1 the second (a one-handle form consumes its handle with its bit).
template <u8 Op>
inline u64 g2_gg(GHandle a, double va, GHandle b, double vb, int mask, const CallSiteRecord* site) {
    // Without an active context the result is 0 and neither handle is resolved or released,
    // whatever the mask says.
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 ka = g_handle_resolve(a);
    u64 kb = g_handle_resolve(b);
    // Each operand travels as a pair of resolved handle and value. A 0 in the handle place stands
    // for a passive operand, which is how the constant forms below use the same call.
    u64 r = record_binary_g<Op>(c, ka, va, kb, vb, site);
    // Release comes after recording because the record step still uses ka and kb. Mask 3 consumes
    // both handles, 2 just b, and 0 neither.
    handle_release_masked(c, ka, kb, mask);
    return handle_of(r);
}

// Mixes a handle with an address. The handle comes with its value from the caller, while the value
// of b is read through pb, so pb must be valid whenever a recording is active.
template <u8 Op>
inline u64 g2_gt(GHandle a, double va, const double* pb, int mask, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 ka = g_handle_resolve(a);
    double vb = *pb;
    u64 kb = recorder_lookup(c, pb);
    u64 r = record_binary_g<Op>(c, ka, va, kb, vb, site);
    // The address operand is not a handle the caller gives up, so its place is filled with 0 and
    // just bit 0 of the mask matters.
    handle_release_masked(c, ka, 0, mask);
    return handle_of(r);
}

// Mirror of g2_gt with the handle in second place. Operand order is kept through to the record
// call, so an operator that does not commute sees a first.
template <u8 Op>
inline u64 g2_tg(const double* pa, GHandle b, double vb, int mask, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    double va = *pa;
    u64 ka = recorder_lookup(c, pa);
    u64 kb = g_handle_resolve(b);
    u64 r = record_binary_g<Op>(c, ka, va, kb, vb, site);
    // The handle sits in the second place and therefore answers to bit 1. A consuming export has
    // to pass 2 here; 1 would select the empty first place.
    handle_release_masked(c, 0, kb, mask);
    return handle_of(r);
}

// Takes no mask, since neither operand is a handle that could be consumed. The result is still
// returned as a handle and not bound to an address.
template <u8 Op>
inline u64 g2_tt(const double* pa, const double* pb, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    double va = *pa;
    u64 ka = recorder_lookup(c, pa);
    double vb = *pb;
    u64 kb = recorder_lookup(c, pb);
    return handle_of(record_binary_g<Op>(c, ka, va, kb, vb, site));
}

template <u8 Op>
inline u64 g2_gc(GHandle a, double va, double vc, int mask, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 ka = g_handle_resolve(a);
    // The constant goes in as handle 0 with its value. For a = 3.0 and c = 2.0 the operands are
    // (ka, 3.0) and (0, 2.0).
    u64 r = record_binary_g<Op>(c, ka, va, 0, vc, site);
    handle_release_masked(c, ka, 0, mask);
    return handle_of(r);
}

// The constant is the first operand. For c = 5.0 and b = 2.0 the record call gets (0, 5.0) and
// (kb, 2.0), so a subtraction would mean 5.0 - 2.0.
template <u8 Op>
inline u64 g2_cg(double vc, GHandle b, double vb, int mask, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 kb = g_handle_resolve(b);
    u64 r = record_binary_g<Op>(c, 0, vc, kb, vb, site);
    handle_release_masked(c, 0, kb, mask);
    return handle_of(r);
}

}  // namespace
}  // namespace vexang

using namespace vexang;

extern "C" {

// The plain two-handle exports fix the mask at 0, so both handles stay with the caller.
#define G2_GG(n, op)                                                                                           \
    VEXAPI GHandle VEXAPI_G_##n##gg(GHandle a, double va, GHandle b, double vb) {                              \
        return g2_gg<op>(a, va, b, vb, 0, nullptr);                                                            \
    }                                                                                                          \
    VEXAPI GHandle VEXAPI_G_##n##gg_DBG(GHandle a, double va, GHandle b, double vb, const CallSiteRecord* s) { \
        return g2_gg<op>(a, va, b, vb, 0, s);                                                                  \
    }
// With two handles the suffix _r alone cannot tell which one is consumed, so the mask is a
// run-time argument here, while the one-handle forms have it fixed by the macro.
#define G2_GG_R(n, op)                                                                                         \
    VEXAPI GHandle VEXAPI_G_##n##gg_r(GHandle a, double va, GHandle b, double vb, int mask) {                  \
        return g2_gg<op>(a, va, b, vb, mask, nullptr);                                                         \
    }                                                                                                          \
    VEXAPI GHandle VEXAPI_G_##n##gg_r_DBG(GHandle a, double va, GHandle b, double vb, int mask,                \
                                          const CallSiteRecord* s) {                                           \
        return g2_gg<op>(a, va, b, vb, mask, s);                                                               \
    }
// One-handle forms: r is empty or _r, m the mask that suffix stands for.
#define G2_GT(n, op, r, m)                                                                                     \
    VEXAPI GHandle VEXAPI_G_##n##gt##r(GHandle a, double va, const double* b) {                                \
        return g2_gt<op>(a, va, b, m, nullptr);                                                                \
    }                                                                                                          \
    VEXAPI GHandle VEXAPI_G_##n##gt##r##_DBG(GHandle a, double va, const double* b, const CallSiteRecord* s) { \
        return g2_gt<op>(a, va, b, m, s);                                                                      \
    }
// An empty r pastes to nothing, and _r lands before _DBG. With n = X the consuming debug export is
// VEXAPI_G_Xtg_r_DBG.
#define G2_TG(n, op, r, m)                                                                                     \
    VEXAPI GHandle VEXAPI_G_##n##tg##r(const double* a, GHandle b, double vb) {                                \
        return g2_tg<op>(a, b, vb, m, nullptr);                                                                \
    }                                                                                                          \
    VEXAPI GHandle VEXAPI_G_##n##tg##r##_DBG(const double* a, GHandle b, double vb, const CallSiteRecord* s) { \
        return g2_tg<op>(a, b, vb, m, s);                                                                      \
    }
#define G2_GC(n, op, r, m)                                                                                     \
    VEXAPI GHandle VEXAPI_G_##n##gc##r(GHandle a, double va, double c) { return g2_gc<op>(a, va, c, m, nullptr); } \
    VEXAPI GHandle VEXAPI_G_##n##gc##r##_DBG(GHandle a, double va, double c, const CallSiteRecord* s) {        \
        return g2_gc<op>(a, va, c, m, s);                                                                      \
    }
#define G2_CG(n, op, r, m)                                                                                     \
    VEXAPI GHandle VEXAPI_G_##n##cg##r(double c, GHandle b, double vb) { return g2_cg<op>(c, b, vb, m, nullptr); } \
    VEXAPI GHandle VEXAPI_G_##n##cg##r##_DBG(double c, GHandle b, double vb, const CallSiteRecord* s) {        \
        return g2_cg<op>(c, b, vb, m, s);                                                                      \
    }
#define G2_TT(n, op)                                                                                           \
    VEXAPI GHandle VEXAPI_G_##n##tt(const double* a, const double* b) { return g2_tt<op>(a, b, nullptr); }     \
    VEXAPI GHandle VEXAPI_G_##n##tt_DBG(const double* a, const double* b, const CallSiteRecord* s) {           \
        return g2_tt<op>(a, b, s);                                                                             \
    }

// Eleven forms with two exports each give 22 functions per row. The consuming mask follows the
// position of the handle: 2 for cg and tg, where it is second, and 1 for gc and gt, where it is
// first. A wrong number here would still compile.
#define G2_ARITH(n, op)                                                                                        \
    G2_CG(n, op, , 0) G2_CG(n, op, _r, 2) G2_GC(n, op, , 0) G2_GC(n, op, _r, 1) G2_GG(n, op) G2_GG_R(n, op)    \
    G2_GT(n, op, , 0) G2_GT(n, op, _r, 1) G2_TG(n, op, , 0) G2_TG(n, op, _r, 2) G2_TT(n, op)
// Three forms, six exports per row: no constant, no pair of addresses and no consuming variant.
// The result is a handle here too.
#define G2_CMP(n, op) G2_GG(n, op) G2_GT(n, op, , 0) G2_TG(n, op, , 0)
// Nine forms, 18 exports per row. Unlike the arithmetic set, gt and tg have no consuming variant,
// so a handle paired with an address stays with the caller.
#define G2_FUNC(n, op)                                                                                         \
    G2_CG(n, op, , 0) G2_CG(n, op, _r, 2) G2_GC(n, op, , 0) G2_GC(n, op, _r, 1) G2_GG(n, op) G2_GG_R(n, op)    \
    G2_GT(n, op, , 0) G2_TG(n, op, , 0) G2_TT(n, op)

// All three sets define the gg, gt and tg forms, so the same n in two tables would define those
// exports twice. The op of a row must be a compile-time constant, as it becomes a template
// argument.
VEXAPI_HANDLE_RECORDERS_ARITH(G2_ARITH)
VEXAPI_HANDLE_RECORDERS_CMP(G2_CMP)
VEXAPI_HANDLE_RECORDERS_FUNC(G2_FUNC)

}  // extern "C"
