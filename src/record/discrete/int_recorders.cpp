// The integer recorders: arithmetic, comparisons, conversions and selects of the address and
// handle families, assignments, the masked assignments under the branch mask, construction and
// marking. They run the common recorder frame; what is their own is the fold of a passive operand
// (it becomes a constant, interned as its raw 64-bit pattern before the random test) and the
// binding step.
#include <bit>
#include <cstring>

#include "record/discrete/recorder_frame.h"
#include "recording/constant_pool.h"
#include "recording/marking.h"
#include "recording/selects.h"

namespace vexang {

namespace {

// An integer's record-time value as the recording core takes it: its 64-bit pattern, unconverted,
// in a double.
inline double int_value(i64 v) { return std::bit_cast<double>(v); }
inline double int_value_at(const void* p) {
    i64 v;
    std::memcpy(&v, p, 8);
    return int_value(v);
}
inline void int_store(void* p, i64 v) { std::memcpy(p, &v, 8); }

inline FrameOperand frame_operand_int_at(RecordingContext* c, const void* p) {
    return {recorder_lookup(c, p), int_value_at(p)};
}

// Add and multiply record a passive operand as operand 2 whichever side it came from; subtract
// and the comparisons keep every operand in its own position (a comparison is never mirrored).
constexpr bool int_op_commutes(u8 op) { return op == iIntAdd || op == iIntMul; }

// The one-passive workers, one per operand shape: (active, constant) serves record_int_add_c,
// record_int_mul_c and the _tc workers, (constant, active) the _ct workers. The constant is
// interned first, so it enters the pool also when a non-random active operand gives a passive
// result (emit_op takes nothing then).
template <u8 Op, class Result>
void record_int_tc(RecordingContext* c, u64 a, double av, double constant, Result& out, const CallSiteRecord* site) {
    Tape* t = &c->tape;
    u64 k = constant_code(t, constant);
    out.fresh(emit_op<Op>(t, a, k, av, constant, 0.0, site, 0));
}
template <u8 Op, class Result>
void record_int_ct(RecordingContext* c, double constant, u64 b, double bv, Result& out, const CallSiteRecord* site) {
    Tape* t = &c->tape;
    u64 k = constant_code(t, constant);
    out.fresh(emit_op<Op>(t, k, b, constant, bv, 0.0, site, 0));
}

// A two-operand integer op of a and b (steps 3-10): both passive give a passive result and intern
// nothing; both active record {Op, result, a, b} when one is random (a non-random one has its
// value captured); one passive goes to its one-passive worker.
template <u8 Op, class Result>
[[gnu::always_inline]] inline void record_int_binary_frame(RecordingContext* c, FrameOperand a, FrameOperand b,
                                                           Result& out, const CallSiteRecord* site) {
    if (a.code && b.code) {
        out.fresh(emit_op<Op>(&c->tape, a.code, b.code, a.value, b.value, 0.0, site, 0));
    } else if (a.code) {
        record_int_tc<Op>(c, a.code, a.value, b.value, out, site);
    } else if (b.code) {
        if constexpr (int_op_commutes(Op))
            record_int_tc<Op>(c, b.code, b.value, a.value, out, site);
        else
            record_int_ct<Op>(c, a.value, b.code, b.value, out, site);
    } else {
        out.fresh(0);
    }
}

// A conversion of the source code s (42 and 66 from a double, 65 to a double): recorded only for a
// random source, which is never captured.
template <u8 Op, class Result>
void record_int_convert_frame(RecordingContext* c, u64 s, Result& out, const CallSiteRecord* site) {
    out.fresh((s & 1) ? emit_op<Op>(&c->tape, s, 0, 0.0, 0.0, 0.0, site, 0) : 0);
}

// Workers of the address family: operands and result at client addresses; they end by binding
// out. The frame and the workers are forced in line: left to itself the compiler keeps the frame
// out of line, and every export pays a call and the spills of its operands.
template <u8 Op>
[[gnu::always_inline]] inline void record_int_address(RecordingContext* c, const void* a, const void* b, void* out,
                                                      const CallSiteRecord* site) {
    FrameOperand fa = frame_operand_int_at(c, a);
    FrameOperand fb = frame_operand_int_at(c, b);
    AddressResult r{c, out};
    record_int_binary_frame<Op>(c, fa, fb, r, site);
}
[[gnu::always_inline]] inline void record_int_add(RecordingContext* c, const i64* a, const i64* b, void* out,
                                                  const CallSiteRecord* site) {
    record_int_address<iIntAdd>(c, a, b, out, site);
}
[[gnu::always_inline]] inline void record_int_sub(RecordingContext* c, const i64* a, const i64* b, void* out,
                                                  const CallSiteRecord* site) {
    record_int_address<iIntSub>(c, a, b, out, site);
}
[[gnu::always_inline]] inline void record_int_mul(RecordingContext* c, const i64* a, const i64* b, void* out,
                                                  const CallSiteRecord* site) {
    record_int_address<iIntMul>(c, a, b, out, site);
}
[[gnu::always_inline]] inline void record_int_cmp_lt(RecordingContext* c, const i64* a, const i64* b, void* out,
                                                     const CallSiteRecord* site) {
    record_int_address<iIntCmpLT>(c, a, b, out, site);
}
[[gnu::always_inline]] inline void record_int_cmp_gt(RecordingContext* c, const i64* a, const i64* b, void* out,
                                                     const CallSiteRecord* site) {
    record_int_address<iIntCmpGT>(c, a, b, out, site);
}
[[gnu::always_inline]] inline void record_int_cmp_eq(RecordingContext* c, const i64* a, const i64* b, void* out,
                                                     const CallSiteRecord* site) {
    record_int_address<iIntCmpEQ>(c, a, b, out, site);
}

template <u8 Op>
void record_int_convert(RecordingContext* c, const void* src, void* out, const CallSiteRecord* site) {
    AddressResult r{c, out};
    record_int_convert_frame<Op>(c, recorder_lookup(c, src), r, site);
}
void record_int_round(RecordingContext* c, const void* src, void* out, const CallSiteRecord* site) {
    record_int_convert<iIntRound>(c, src, out, site);
}
void record_int_trunc(RecordingContext* c, const void* src, void* out, const CallSiteRecord* site) {
    record_int_convert<iIntTrunc>(c, src, out, site);
}
void record_int_to_double(RecordingContext* c, const void* src, void* out, const CallSiteRecord* site) {
    record_int_convert<iIntToDouble>(c, src, out, site);
}

// The worker of an opcode, for the exports generated from the tables.
template <u8 Op>
constexpr auto* int_address_worker = Op == iIntAdd     ? &record_int_add
                                     : Op == iIntSub   ? &record_int_sub
                                     : Op == iIntMul   ? &record_int_mul
                                     : Op == iIntCmpLT ? &record_int_cmp_lt
                                     : Op == iIntCmpGT ? &record_int_cmp_gt
                                                       : &record_int_cmp_eq;
template <u8 Op>
constexpr auto* int_convert_worker = Op == iIntRound ? &record_int_round
                                     : Op == iIntTrunc ? &record_int_trunc
                                                       : &record_int_to_double;

template <u8 Op>
void int_binary_export(const i64* a, const i64* b, void* out, const CallSiteRecord* site) {
    if (RecordingContext* c = write_gate_for(out)) int_address_worker<Op>(c, a, b, out, site);
}
template <u8 Op>
void int_convert_export(const void* src, void* out, const CallSiteRecord* site) {
    if (RecordingContext* c = write_gate_for(out)) int_convert_worker<Op>(c, src, out, site);
}

// The handle family: resolved operands with their values; the result comes back as a handle.
template <u8 Op>
u64 record_int_gg(u64 a, i64 av, u64 b, i64 bv, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 ka = g_handle_resolve(a);
    u64 kb = g_handle_resolve(b);
    HandleResult r{c};
    record_int_binary_frame<Op>(c, FrameOperand{ka, int_value(av)}, FrameOperand{kb, int_value(bv)}, r, site);
    return handle_of(r.code);
}

template <u8 Op>
u64 record_int_convert_g(u64 a) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    HandleResult r{c};
    record_int_convert_frame<Op>(c, g_handle_resolve(a), r, nullptr);
    return handle_of(r.code);
}

// cond ? a : b on an integer select pair for a random condition (a passive branch enters as the
// constant of its pattern, the true branch interned first).
u64 int_select(Tape* t, u64 cond, double cond_value, FrameOperand a, FrameOperand b, const CallSiteRecord* site) {
    return mask_select(t, kSelectInt, cond, cond_value, a.code, a.value, b.code, b.value, site);
}

// The select on addresses: a condition that is not random picks its branch's binding (one more
// reference) or leaves out passive.
void record_int_if(RecordingContext* c, const bool* cond, const i64* a, const i64* b, i64* out,
                   const CallSiteRecord* site) {
    u64 kc = recorder_lookup(c, cond);
    if (!(kc & 1)) {
        assign_address(c, bool_byte(cond) ? a : b, out, 0);
        return;
    }
    FrameOperand fa = frame_operand_int_at(c, a);
    FrameOperand fb = frame_operand_int_at(c, b);
    shadow_bind_result_int(c, out, int_select(&c->tape, kc, bool_value(bool_byte(cond)), fa, fb, site));
}

// The select on handles; the chosen operand of a condition that is not random comes back with one
// more reference.
u64 record_int_ifg(u64 cond, bool cond_value, u64 a, i64 av, u64 b, i64 bv) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 kc = g_handle_resolve(cond);
    u64 ka = g_handle_resolve(a);
    u64 kb = g_handle_resolve(b);
    Tape* t = &c->tape;
    if (kc & 1)
        return handle_of(int_select(t, kc, bool_value(cond_value), {ka, int_value(av)}, {kb, int_value(bv)}, nullptr));
    u64 r = cond_value ? ka : kb;
    var_add_ref(t, r);
    return handle_of(r);
}

// out := a source under the branch mask (recorder_frame.h); the old value restored is before.
bool int_masked(RecordingContext* c, u64 s, double sv, void* out, i64 before) {
    return masked_address_assign(c, kSelectInt, s, sv, out, int_value(before), [&] { int_store(out, before); });
}

void int_assign(const void* src, void* dst, u8 move) {
    if (RecordingContext* c = active_recording_context()) assign_address(c, src, dst, move);
    else assigned_outside_recording(src, dst);
}

void int_assign_literal(i64 literal, void* out, i64 before) {
    RecordingContext* c = masked_write_gate_for(kSelectInt, static_cast<u64>(literal), out, static_cast<u64>(before));
    if (!c) return;
    if (int_masked(c, 0, int_value(literal), out, before)) shadow_unbind(c, out);
}

// Under a random mask src keeps its binding whatever move says.
void int_mask_assign(const void* src, void* out, u8 move, i64 before) {
    RecordingContext* c = active_recording_context();
    if (!c) return masked_assigned_outside_recording(kSelectInt, src, out, static_cast<u64>(before));
    if (int_masked(c, shadow_lookup(c, src), int_value_at(src), out, before)) assign_address(c, src, out, move);
}

void int_mask_assign_g(u64 src, i64 src_value, void* out, u8 move, i64 before) {
    RecordingContext* c = active_recording_context();
    if (!c)
        return handle_masked_outside_recording(kSelectInt, src, move, static_cast<u64>(src_value), out,
                                               static_cast<u64>(before));
    masked_address_assign_handle(c, kSelectInt, src, int_value(src_value), out, move, int_value(before),
                                 [&] { int_store(out, before); });
}

void g_int_mask_assign(u64 src, i64 src_value, u64* dst, i64* dst_value, u8 consume) {
    if (!dst || !dst_value) return;
    RecordingContext* c = active_recording_context();
    if (!c) {
        if (handle_destination_masked_outside_recording(kSelectInt, src, consume, static_cast<u64>(src_value), dst,
                                                        dst_value))
            *dst_value = src_value;
        return;
    }
    if (handle_mask_assign(c, kSelectInt, src, int_value(src_value), dst, int_value(*dst_value), consume))
        *dst_value = src_value;
}

void int_unbind(void* addr) {
    if (RecordingContext* c = lifetime_context()) shadow_unbind(c, addr);
}

u64 int_mark_input(void* addr, u8 kind) {
    RecordingContext* c = active_recording_context();
    return c ? shadow_mark_input(c, addr, kind) : 0;
}

u64 int_mark_output(void* addr) {
    RecordingContext* c = active_recording_context();
    return c ? mark_output_address(c, addr, 15, int_value_at(addr)) : 0;
}

u64 g_int_mark_input(u64* h, u8 kind) {
    RecordingContext* c = active_recording_context();
    return c && h ? mark_input_handle(c, h, kind) : 0;
}

u64 g_int_mark_output(const u64* h, i64 value) {
    RecordingContext* c = active_recording_context();
    return c && h ? g_handle_mark_output(c, h, int_value(value)) : 0;
}

}  // namespace

}  // namespace vexang

using namespace vexang;

extern "C" {

#define VEXA_DEFINE_INT_BINARY(stem, gstem, op, result_t)                                                  \
    VEXAPI void VEXAPI_iInt##stem(const int64_t* a, const int64_t* b, result_t* out) {                      \
        int_binary_export<op>(a, b, out, nullptr);                                                          \
    }                                                                                                       \
    VEXAPI void VEXAPI_iInt##stem##_DBG(const int64_t* a, const int64_t* b, result_t* out,                  \
                                        const CallSiteRecord* site) {                                       \
        int_binary_export<op>(a, b, out, site);                                                             \
    }                                                                                                       \
    VEXAPI GHandle VEXAPI_G_iInt##gstem(GHandle a, int64_t av, GHandle b, int64_t bv) {                     \
        return record_int_gg<op>(a, av, b, bv, nullptr);                                                    \
    }                                                                                                       \
    VEXAPI GHandle VEXAPI_G_iInt##gstem##_DBG(GHandle a, int64_t av, GHandle b, int64_t bv,                 \
                                              const CallSiteRecord* site) {                                 \
        return record_int_gg<op>(a, av, b, bv, site);                                                       \
    }

VEXAPI_INT_RECORDERS_BINARY(VEXA_DEFINE_INT_BINARY)
#undef VEXA_DEFINE_INT_BINARY

#define VEXA_DEFINE_INT_CONVERT(stem, op, source_t, result_t)                                               \
    VEXAPI void VEXAPI_iInt##stem(const source_t* src, result_t* out) { int_convert_export<op>(src, out, nullptr); } \
    VEXAPI void VEXAPI_iInt##stem##_DBG(const source_t* src, result_t* out, const CallSiteRecord* site) {   \
        int_convert_export<op>(src, out, site);                                                             \
    }                                                                                                       \
    VEXAPI GHandle VEXAPI_G_iInt##stem##g(GHandle a, source_t) { return record_int_convert_g<op>(a); }      \
    VEXAPI GHandle VEXAPI_G_iInt##stem##g_DBG(GHandle a, source_t, const CallSiteRecord*) {                 \
        return record_int_convert_g<op>(a);                                                                 \
    }

VEXAPI_INT_RECORDERS_CONVERT(VEXA_DEFINE_INT_CONVERT)
#undef VEXA_DEFINE_INT_CONVERT

VEXAPI void VEXAPI_iIntIf(const bool* cond, const int64_t* a, const int64_t* b, int64_t* out) {
    if (RecordingContext* c = write_gate_for(out)) record_int_if(c, cond, a, b, out, nullptr);
}
VEXAPI void VEXAPI_iIntIf_DBG(const bool* cond, const int64_t* a, const int64_t* b, int64_t* out,
                              const CallSiteRecord* site) {
    if (RecordingContext* c = write_gate_for(out)) record_int_if(c, cond, a, b, out, site);
}
VEXAPI GHandle VEXAPI_G_iIntIfg(GHandle cond, bool cond_value, GHandle a, int64_t av, GHandle b, int64_t bv) {
    return record_int_ifg(cond, cond_value, a, av, b, bv);
}
VEXAPI GHandle VEXAPI_G_iIntIfg_DBG(GHandle cond, bool cond_value, GHandle a, int64_t av, GHandle b, int64_t bv,
                                    const CallSiteRecord*) {
    return record_int_ifg(cond, cond_value, a, av, b, bv);
}

VEXAPI void VEXAPI_iIntAssign(const int64_t* src, int64_t* dst, bool move) { int_assign(src, dst, move); }
VEXAPI void VEXAPI_iIntAssign_DBG(const int64_t* src, int64_t* dst, bool move, const CallSiteRecord*) {
    int_assign(src, dst, move);
}
VEXAPI void VEXAPI_iIntAssignLiteral(int64_t literal, int64_t* out, int64_t before) {
    int_assign_literal(literal, out, before);
}
VEXAPI void VEXAPI_iIntAssignLiteral_DBG(int64_t literal, int64_t* out, int64_t before, const CallSiteRecord*) {
    int_assign_literal(literal, out, before);
}
VEXAPI void VEXAPI_iIntMaskAssign(const int64_t* src, int64_t* out, bool move, int64_t before) {
    int_mask_assign(src, out, move, before);
}
VEXAPI void VEXAPI_iIntMaskAssign_DBG(const int64_t* src, int64_t* out, bool move, int64_t before,
                                      const CallSiteRecord*) {
    int_mask_assign(src, out, move, before);
}
VEXAPI void VEXAPI_iIntMaskAssignG(GHandle src, int64_t src_value, int64_t* out, bool move, int64_t before) {
    int_mask_assign_g(src, src_value, out, move, before);
}
VEXAPI void VEXAPI_iIntMaskAssignG_DBG(GHandle src, int64_t src_value, int64_t* out, bool move, int64_t before,
                                       const CallSiteRecord*) {
    int_mask_assign_g(src, src_value, out, move, before);
}
VEXAPI void VEXAPI_G_iIntMaskAssign(GHandle src, int64_t src_value, GHandle* dst, int64_t* dst_value, bool consume) {
    g_int_mask_assign(src, src_value, dst, dst_value, consume);
}
VEXAPI void VEXAPI_G_iIntMaskAssign_DBG(GHandle src, int64_t src_value, GHandle* dst, int64_t* dst_value,
                                        bool consume, const CallSiteRecord*) {
    g_int_mask_assign(src, src_value, dst, dst_value, consume);
}

VEXAPI void VEXAPI_iIntConstructor(int64_t* addr) { int_unbind(addr); }
VEXAPI void VEXAPI_iIntConstructor_DBG(int64_t* addr, const CallSiteRecord*) { int_unbind(addr); }
VEXAPI void VEXAPI_iIntConstructorConst(int64_t* addr, int64_t) { int_unbind(addr); }
VEXAPI void VEXAPI_iIntConstructorConst_DBG(int64_t* addr, int64_t, const CallSiteRecord*) { int_unbind(addr); }
VEXAPI void VEXAPI_iIntDestructor(int64_t* addr) { int_unbind(addr); }
VEXAPI void VEXAPI_iIntDestructor_DBG(int64_t* addr, const CallSiteRecord*) { int_unbind(addr); }

VEXAPI uint64_t VEXAPI_iIntMarkAsInput(int64_t* addr) { return int_mark_input(addr, 15); }
VEXAPI uint64_t VEXAPI_iIntMarkAsInput_DBG(int64_t* addr, const CallSiteRecord*) { return int_mark_input(addr, 15); }
VEXAPI uint64_t VEXAPI_iIntMarkAsInputScalar(int64_t* addr) { return int_mark_input(addr, 11); }
VEXAPI uint64_t VEXAPI_iIntMarkAsInputScalar_DBG(int64_t* addr, const CallSiteRecord*) {
    return int_mark_input(addr, 11);
}
VEXAPI uint64_t VEXAPI_iIntMarkAsOutput(int64_t* addr) { return int_mark_output(addr); }
VEXAPI uint64_t VEXAPI_iIntMarkAsOutput_DBG(int64_t* addr, const CallSiteRecord*) { return int_mark_output(addr); }
VEXAPI uint64_t VEXAPI_G_iIntMarkAsInput(GHandle* h) { return g_int_mark_input(h, 15); }
VEXAPI uint64_t VEXAPI_G_iIntMarkAsInput_DBG(GHandle* h, const CallSiteRecord*) { return g_int_mark_input(h, 15); }
VEXAPI uint64_t VEXAPI_G_iIntMarkAsInputScalar(GHandle* h) { return g_int_mark_input(h, 11); }
VEXAPI uint64_t VEXAPI_G_iIntMarkAsInputScalar_DBG(GHandle* h, const CallSiteRecord*) {
    return g_int_mark_input(h, 11);
}
VEXAPI uint64_t VEXAPI_G_iIntMarkAsOutput(GHandle* h, int64_t value) { return g_int_mark_output(h, value); }
VEXAPI uint64_t VEXAPI_G_iIntMarkAsOutput_DBG(GHandle* h, int64_t value) { return g_int_mark_output(h, value); }

}  // extern "C"
