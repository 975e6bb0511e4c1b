// The one-operand exports of the handle family and its select, generated from the tables of the
// public header.
#include "record/handle/handle_recorders.h"
#include "recording/selects.h"

namespace vexang {

// Only an odd condition code is recorded. A condition code of 0 or an even one takes the pick path
// at the end, so the recording then follows the branch that cond_value chose and the other branch
// leaves no trace in it.
u64 record_if_g(RecordingContext* c, u64 cond, bool cond_value, u64 t, double t_value, u64 f, double f_value,
                const CallSiteRecord* site) {
    Tape* tp = &c->tape;
    if (cond & 1) {
        // The select recorders take the condition as a double, so true travels as 1.0 and false as
        // 0.0. Which recorder runs depends on which branch codes are nonzero; a passive branch
        // passes its value where an active one passes its code.
        double cv = cond_value ? 1.0 : 0.0;
        if (t && f) return record_select(tp, kSelectDouble, cond, t, f, cv, t_value, f_value, 0.0, site);
        if (t) return record_select_double_hc(tp, cond, t, f_value, cv, t_value, site);
        if (f) return record_select_double_ch(tp, cond, t_value, f, cv, f_value, site);
        return record_select_double_cc(tp, cond, t_value, f_value, cv, site);
    }
    // The picked code goes back to the caller as a new handle while the operand's own handle stays
    // live, so it needs a reference of its own. Without the added one, releasing either handle
    // would take the reference of the other. A passive pick is 0 and has nothing to count.
    u64 r = cond_value ? t : f;
    if (r) var_add_ref(tp, r);
    return r;
}

namespace {

// Shared body of both select exports. It never gives back operand references, so the caller still
// owns all three handles afterwards. With no active recording the result is 0 before any handle is
// resolved.
u64 g_if(GHandle c, bool cv, GHandle t, double tv, GHandle f, double fv, const CallSiteRecord* site) {
    RecordingContext* ctx = active_recording_context();
    if (!ctx) return 0;
    u64 kf = g_handle_resolve(f);
    u64 kt = g_handle_resolve(t);
    u64 kc = g_handle_resolve(c);
    return handle_of(record_if_g(ctx, kc, cv, kt, tv, kf, fv, site));
}

}  // namespace

}  // namespace vexang

using namespace vexang;

extern "C" {

// Each table row expands to six exports: the handle form, its consuming _r form and the address
// form, each with a _DBG twin that passes the call site on. The forms without a site pass null.
#define VEXA_DEFINE_G_UNARY(stem, op)                                                                        \
    VEXAPI GHandle VEXAPI_G_##stem##g(GHandle a, double va) { return g_unary_handle<op>(a, va, nullptr, false); } \
    VEXAPI GHandle VEXAPI_G_##stem##g_DBG(GHandle a, double va, const CallSiteRecord* site) {                 \
        return g_unary_handle<op>(a, va, site, false);                                                       \
    }                                                                                                        \
    VEXAPI GHandle VEXAPI_G_##stem##g_r(GHandle a, double va) { return g_unary_handle<op>(a, va, nullptr, true); } \
    VEXAPI GHandle VEXAPI_G_##stem##g_r_DBG(GHandle a, double va, const CallSiteRecord* site) {               \
        return g_unary_handle<op>(a, va, site, true);                                                        \
    }                                                                                                        \
    VEXAPI GHandle VEXAPI_G_##stem##t(const double* pa) { return g_unary_address<op>(pa, nullptr); }          \
    VEXAPI GHandle VEXAPI_G_##stem##t_DBG(const double* pa, const CallSiteRecord* site) {                     \
        return g_unary_address<op>(pa, site);                                                                \
    }
// These rows get just the handle form and its _DBG twin, both leaving the operand's reference with
// the caller.
#define VEXA_DEFINE_G_CLASSIFY(stem, op)                                                                     \
    VEXAPI GHandle VEXAPI_G_##stem##g(GHandle a, double va) { return g_unary_handle<op>(a, va, nullptr, false); } \
    VEXAPI GHandle VEXAPI_G_##stem##g_DBG(GHandle a, double va, const CallSiteRecord* site) {                 \
        return g_unary_handle<op>(a, va, site, false);                                                       \
    }

// The header's tables call the macro once for each row, so a new row there yields its exports here
// without further code.
VEXAPI_HANDLE_RECORDERS_UNARY(VEXA_DEFINE_G_UNARY)
VEXAPI_HANDLE_RECORDERS_CLASSIFY(VEXA_DEFINE_G_CLASSIFY)

VEXAPI GHandle VEXAPI_G_Ifg(GHandle c, bool cv, GHandle t, double tv, GHandle f, double fv) {
    return g_if(c, cv, t, tv, f, fv, nullptr);
}
VEXAPI GHandle VEXAPI_G_Ifg_DBG(GHandle c, bool cv, GHandle t, double tv, GHandle f, double fv,
                                const CallSiteRecord* site) {
    return g_if(c, cv, t, tv, f, fv, site);
}

}  // extern "C"
