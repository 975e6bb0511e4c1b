// The bool recorders: logical operations of the address and handle families, assignments, the
// masked assignments under the branch mask, passive extraction and marking.
#include "record/discrete/recorder_frame.h"
#include "recording/diagnostics.h"
#include "recording/marking.h"
#include "recording/recording_control.h"
#include "recording/selects.h"

namespace vexang {

namespace {

// Workers of the address family: operands and result at client addresses; they end by binding
// out.
template <u8 Op>
void record_bool_address(const void* a, const void* b, void* out, const CallSiteRecord* site) {
    // The gate is asked before either operand is looked up. When it gives no context the worker is
    // done: no op is recorded and no binding is made here.
    RecordingContext* c = write_gate_for(out);
    if (!c) return;
    // Each operand becomes a code and a value before the frame binds out. An out that is also the
    // address of a or b therefore cannot change which variables the op reads.
    FrameOperand fa = frame_operand_bool_at(c, a);
    FrameOperand fb = frame_operand_bool_at(c, b);
    AddressResult r{c, out};
    record_bool_binary_frame<Op>(c, fa, fb, r, site);
}
// The three named workers have the same signature, so address_worker can pick one of them with a
// conditional expression on the opcode.
void record_bool_and(const void* a, const void* b, void* out, const CallSiteRecord* site) {
    record_bool_address<BoolAnd>(a, b, out, site);
}
void record_bool_or(const void* a, const void* b, void* out, const CallSiteRecord* site) {
    record_bool_address<BoolOr>(a, b, out, site);
}
void record_bool_xor(const void* a, const void* b, void* out, const CallSiteRecord* site) {
    record_bool_address<BoolXor>(a, b, out, site);
}
// Negation has one operand and so a frame of its own. It keeps the order of the binary workers:
// gate, operand, then the binding of out through AddressResult.
void record_bool_not(const void* a, void* out, const CallSiteRecord* site) {
    RecordingContext* c = write_gate_for(out);
    if (!c) return;
    AddressResult r{c, out};
    record_bool_not_frame(c, frame_operand_bool_at(c, a), r, site);
}

// Workers of the handle family: resolved operands (code 0 passive) with their values; they return
// the result code (0 passive), which the export turns into a handle.
template <u8 Op>
u64 record_bool_code(RecordingContext* c, u64 a, u8 va, u64 b, u8 vb, const CallSiteRecord* site) {
    // HandleResult keeps the result code in r.code instead of binding an address. The frame is the
    // same template the address family runs, so a folding rule changed there changes both
    // families.
    HandleResult r{c};
    record_bool_binary_frame<Op>(c, FrameOperand{a, bool_value(va)}, FrameOperand{b, bool_value(vb)}, r, site);
    return r.code;
}
u64 record_bool_and_g(RecordingContext* c, u64 a, u8 va, u64 b, u8 vb, const CallSiteRecord* site) {
    return record_bool_code<BoolAnd>(c, a, va, b, vb, site);
}
u64 record_bool_or_g(RecordingContext* c, u64 a, u8 va, u64 b, u8 vb, const CallSiteRecord* site) {
    return record_bool_code<BoolOr>(c, a, va, b, vb, site);
}
u64 record_bool_xor_g(RecordingContext* c, u64 a, u8 va, u64 b, u8 vb, const CallSiteRecord* site) {
    return record_bool_code<BoolXor>(c, a, va, b, vb, site);
}
// The handle negation passes its operand as a code with the caller's value byte; code 0 makes it a
// passive operand that still has a value to fold on.
u64 record_bool_not_g(RecordingContext* c, u64 a, u8 va, const CallSiteRecord* site) {
    HandleResult r{c};
    record_bool_not_frame(c, FrameOperand{a, bool_value(va)}, r, site);
    return r.code;
}

// The worker of an opcode, for the exports generated from the table.
template <u8 Op>
constexpr auto* address_worker = Op == BoolAnd ? &record_bool_and : Op == BoolOr ? &record_bool_or : &record_bool_xor;
// The last choice takes every opcode other than BoolAnd and BoolOr. An op added to the table needs
// its own case here and in address_worker, or its exports would record a xor.
template <u8 Op>
constexpr auto* handle_worker = Op == BoolAnd ? &record_bool_and_g : Op == BoolOr ? &record_bool_or_g : &record_bool_xor_g;

// The three handle forms: an address and a handle (bg), a handle and an address (gb), two
// handles (gg); operands keep their positions.
template <u8 Op>
u64 record_bool_bg(const void* a, u64 b, u8 bv, const CallSiteRecord* site) {
    // Without an active recording the result is handle 0, and neither operand is resolved or read.
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    // The address operand gets its code from the lookup and its value from the byte at a. The
    // handle operand has no byte to read, so the caller supplies its value in bv.
    u64 ka = recorder_lookup(c, a);
    return handle_of(handle_worker<Op>(c, ka, bool_byte(a), g_handle_resolve(b), bv, site));
}
template <u8 Op>
u64 record_bool_gb(u64 a, u8 av, const void* b, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    // The first operand is resolved in a statement of its own because C++ does not fix the order
    // in which call arguments are evaluated; written inside the call, b could be looked up before
    // a.
    u64 ka = g_handle_resolve(a);
    return handle_of(handle_worker<Op>(c, ka, av, recorder_lookup(c, b), bool_byte(b), site));
}
template <u8 Op>
u64 record_bool_gg(u64 a, u8 av, u64 b, u8 bv, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    // As in the mixed forms, a is resolved before b. Both value bytes come from the caller, so no
    // client memory is read for the operands.
    u64 ka = g_handle_resolve(a);
    return handle_of(handle_worker<Op>(c, ka, av, g_handle_resolve(b), bv, site));
}
u64 record_bool_notg(u64 a, u8 av, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    return handle_of(record_bool_not_g(c, g_handle_resolve(a), av, site));
}

// dst := src under the branch mask (recorder_frame.h); the old value restored is the byte before.
bool bool_masked(RecordingContext* c, u64 s, double sv, void* dst, u8 before) {
    // True tells the caller that the ordinary binding of dst is still to be done:
    // bool_assign_literal then unbinds dst, and bool_mask_assign gives it the binding of src. On
    // false the callers leave dst alone. The restore is passed as a callback because only this
    // side knows that dst is a bool byte.
    return masked_address_assign(c, kSelectBool, s, sv, dst, bool_value(before), [&] { bool_byte_store(dst, before); });
}

void bool_assign_literal(u8 literal, void* dst, u8 before) {
    RecordingContext* c = masked_write_gate_for(kSelectBool, literal != 0, dst, before != 0);
    if (!c) return;
    // A literal has no variable, hence code 0. In the unmasked case dst must be unbound, or the
    // constant would stay tied to the variable dst named before.
    if (bool_masked(c, 0, bool_value(literal), dst, before)) shadow_unbind(c, dst);
}

void bool_mask_assign(const void* src, void* dst, u8 before) {
    RecordingContext* c = active_recording_context();
    // The path without a recording still hands over both addresses and the old value, so a masked
    // assignment is not simply dropped there.
    if (!c) return masked_assigned_outside_recording(kSelectBool, src, dst, before != 0);
    // The final 0 is the move flag: dst takes one more reference to the variable of src, and src
    // keeps its own binding.
    if (bool_masked(c, shadow_lookup(c, src), bool_value(bool_byte(src)), dst, before)) assign_address(c, src, dst, 0);
}

void bool_mask_assign_g(u64 src, u8 src_value, void* dst, u8 consume, u8 before) {
    RecordingContext* c = active_recording_context();
    if (!c) return handle_masked_outside_recording(kSelectBool, src, consume, src_value != 0, dst, before != 0);
    // Unlike in bool_mask_assign, no binding step follows: the helper gets the source handle with
    // its consume flag and completes the assignment itself. The consume flag is passed on in both
    // paths.
    masked_address_assign_handle(c, kSelectBool, src, bool_value(src_value), dst, consume, bool_value(before),
                                 [&] { bool_byte_store(dst, before); });
}

void g_bool_mask_assign(u64 src, u8 src_value, u64* dst, void* dst_value, u8 consume) {
    // The destination is a pair, a handle and its value byte, which have to stay in step. If
    // either pointer is null, nothing is done to the other.
    if (!dst || !dst_value) return;
    RecordingContext* c = active_recording_context();
    if (!c) {
        if (handle_destination_masked_outside_recording(kSelectBool, src, consume, src_value != 0, dst, dst_value))
            bool_byte_store(dst_value, src_value);
        return;
    }
    // The old value is read from dst_value, so the store has to come after the call. With an old
    // false and a source of true, the helper is given false as the old value; the byte becomes
    // true only if it returns true, and otherwise this function leaves it as it was.
    if (handle_mask_assign(c, kSelectBool, src, bool_value(src_value), dst, bool_value(bool_byte(dst_value)), consume))
        bool_byte_store(dst_value, src_value);
}

void bool_extract_passive(const void* b, const char* file, u64 line, u64 column, u8* was_active) {
    RecordingContext* c = active_recording_context();
    // The flag is only ever set to 1 here and never cleared, so a caller that tests it must set it
    // to 0 beforehand.
    if (!was_active || !b || !c) return;
    u64 code = shadow_lookup(c, b);
    // Bit 0 of a code marks a random variable. An unbound bool (code 0) or a frozen one (an even
    // code) is a legitimate passive read and returns without a report.
    if (!(code & 1)) return;
    *was_active = 1;
    diag_fire_bool_read_as_passive(tape_position(&c->tape), bool_byte(b) ? 1 : 0, file, line, column);
    report_active_to_passive(5, file, line, column);
}

// The result is 0 when no recording is active; the kind chosen by the export is passed through
// unchanged.
u64 bool_mark_input(void* b, u8 kind) {
    RecordingContext* c = active_recording_context();
    return c ? shadow_mark_input(c, b, kind) : 0;
}

u64 g_bool_mark_input(u64* h, u8 kind) {
    RecordingContext* c = active_recording_context();
    return c && h ? mark_input_handle(c, h, kind) : 0;
}

u64 bool_mark_output(const void* b) {
    RecordingContext* c = active_recording_context();
    // An output is marked with its current value, read from the byte at the time of the call, so
    // the client must have stored the final value first. The cast only fits the helper's parameter
    // type.
    return c ? mark_output_address(c, const_cast<void*>(b), 13, bool_value(bool_byte(b))) : 0;
}

// A handle has no byte behind it, so the caller passes the output's value. A null h gives 0, just
// as a missing recording does.
u64 g_bool_mark_output(const u64* h, u8 value) {
    RecordingContext* c = active_recording_context();
    return c && h ? g_handle_mark_output(c, h, bool_value(value)) : 0;
}

}  // namespace

}  // namespace vexang

using namespace vexang;

extern "C" {

// One use defines eight exports: the address, bg, gb and gg forms, each plain and with _DBG. A row
// with stem And and op BoolAnd would give VEXAPI_BoolAnd, VEXAPI_G_BoolAndbg_DBG and so on. The
// stem is pasted into exported names, so changing it changes the interface.
#define VEXA_DEFINE_BOOL_BINARY(stem, op)                                                                       \
    VEXAPI void VEXAPI_Bool##stem(const bool* a, const bool* b, bool* out) { address_worker<op>(a, b, out, nullptr); } \
    VEXAPI void VEXAPI_Bool##stem##_DBG(const bool* a, const bool* b, bool* out, const CallSiteRecord* site) {     \
        address_worker<op>(a, b, out, site);                                                               \
    }                                                                                                           \
    VEXAPI GHandle VEXAPI_G_Bool##stem##bg(const bool* a, GHandle b, uint8_t bv) {                               \
        return record_bool_bg<op>(a, b, bv, nullptr);                                                           \
    }                                                                                                           \
    VEXAPI GHandle VEXAPI_G_Bool##stem##bg_DBG(const bool* a, GHandle b, uint8_t bv, const CallSiteRecord* site) { \
        return record_bool_bg<op>(a, b, bv, site);                                                              \
    }                                                                                                           \
    VEXAPI GHandle VEXAPI_G_Bool##stem##gb(GHandle a, uint8_t av, const bool* b) {                               \
        return record_bool_gb<op>(a, av, b, nullptr);                                                           \
    }                                                                                                           \
    VEXAPI GHandle VEXAPI_G_Bool##stem##gb_DBG(GHandle a, uint8_t av, const bool* b, const CallSiteRecord* site) { \
        return record_bool_gb<op>(a, av, b, site);                                                              \
    }                                                                                                           \
    VEXAPI GHandle VEXAPI_G_Bool##stem##gg(GHandle a, uint8_t av, GHandle b, uint8_t bv) {                       \
        return record_bool_gg<op>(a, av, b, bv, nullptr);                                                       \
    }                                                                                                           \
    VEXAPI GHandle VEXAPI_G_Bool##stem##gg_DBG(GHandle a, uint8_t av, GHandle b, uint8_t bv,                     \
                                               const CallSiteRecord* site) {                                    \
        return record_bool_gg<op>(a, av, b, bv, site);                                                          \
    }

// The table macro applies the definition above to its rows, so the set of binary exports is
// decided by the table.
VEXAPI_BOOL_RECORDERS_BINARY(VEXA_DEFINE_BOOL_BINARY)
#undef VEXA_DEFINE_BOOL_BINARY

VEXAPI void VEXAPI_BoolNot(const bool* a, bool* out) { record_bool_not(a, out, nullptr); }
// The call site reaches the recording frame here; the plain export passes null in its place.
VEXAPI void VEXAPI_BoolNot_DBG(const bool* a, bool* out, const CallSiteRecord* site) { record_bool_not(a, out, site); }
VEXAPI GHandle VEXAPI_G_BoolNotg(GHandle a, uint8_t av) { return record_bool_notg(a, av, nullptr); }
VEXAPI GHandle VEXAPI_G_BoolNotg_DBG(GHandle a, uint8_t av, const CallSiteRecord* site) {
    return record_bool_notg(a, av, site);
}

VEXAPI void VEXAPI_BoolAssign(const bool* src, bool* dst, uint8_t move) {
    // With no active recording the assignment is still reported with both addresses, and the move
    // flag is not used.
    if (RecordingContext* c = active_recording_context()) assign_address(c, src, dst, move);
    else assigned_outside_recording(src, dst);
}
// Assignments take no call site, so the debug form drops it and forwards to the plain export.
VEXAPI void VEXAPI_BoolAssign_DBG(const bool* src, bool* dst, uint8_t move, const CallSiteRecord*) {
    VEXAPI_BoolAssign(src, dst, move);
}
// The client passes the value dst held before its own store, because by then the byte at dst can
// no longer supply it for the masked case.
VEXAPI void VEXAPI_BoolAssignLiteral(uint8_t literal, bool* dst, uint8_t before) { bool_assign_literal(literal, dst, before); }
VEXAPI void VEXAPI_BoolAssignLiteral_DBG(uint8_t literal, bool* dst, uint8_t before, const CallSiteRecord*) {
    bool_assign_literal(literal, dst, before);
}
VEXAPI void VEXAPI_BoolMaskAssign(const bool* src, bool* dst, uint8_t before) { bool_mask_assign(src, dst, before); }
VEXAPI void VEXAPI_BoolMaskAssign_DBG(const bool* src, bool* dst, uint8_t before, const CallSiteRecord*) {
    bool_mask_assign(src, dst, before);
}
VEXAPI void VEXAPI_BoolMaskAssignG(GHandle src, uint8_t src_value, bool* dst, uint8_t consume, uint8_t before) {
    bool_mask_assign_g(src, src_value, dst, consume, before);
}
VEXAPI void VEXAPI_BoolMaskAssignG_DBG(GHandle src, uint8_t src_value, bool* dst, uint8_t consume, uint8_t before,
                                       const CallSiteRecord*) {
    bool_mask_assign_g(src, src_value, dst, consume, before);
}
// There is no before argument: the worker reads the old value from dst_value, so the client must
// not have stored the new value there.
VEXAPI void VEXAPI_G_BoolMaskAssign(GHandle src, uint8_t src_value, GHandle* dst, bool* dst_value, uint8_t consume) {
    g_bool_mask_assign(src, src_value, dst, dst_value, consume);
}
VEXAPI void VEXAPI_G_BoolMaskAssign_DBG(GHandle src, uint8_t src_value, GHandle* dst, bool* dst_value, uint8_t consume,
                                        const CallSiteRecord*) {
    g_bool_mask_assign(src, src_value, dst, dst_value, consume);
}

VEXAPI void VEXAPI_BoolExtractPassive(const bool* b, const char* file, uint64_t line, uint64_t column,
                                      uint8_t* was_active) {
    bool_extract_passive(b, file, line, column, was_active);
}
VEXAPI void VEXAPI_BoolExtractPassive_DBG(const bool* b, const char* file, uint64_t line, uint64_t column,
                                          uint8_t* was_active, const void*, const CallSiteRecord* site) {
    // File, line and column are replaced together, and only when the site names a file; otherwise
    // the explicit arguments stand.
    if (site && site->file) {
        file = site->file;
        line = site->line;
        column = site->column;
    }
    bool_extract_passive(b, file, line, column, was_active);
}

VEXAPI uint64_t VEXAPI_BoolMarkAsInput(bool* b) { return bool_mark_input(b, 13); }
VEXAPI uint64_t VEXAPI_BoolMarkAsInput_DBG(bool* b) { return bool_mark_input(b, 13); }
// The scalar forms differ from the others only in the kind they pass, 9 instead of 13.
VEXAPI uint64_t VEXAPI_BoolMarkAsInputScalar(bool* b) { return bool_mark_input(b, 9); }
VEXAPI uint64_t VEXAPI_BoolMarkAsInputScalar_DBG(bool* b) { return bool_mark_input(b, 9); }
VEXAPI uint64_t VEXAPI_BoolMarkAsOutput(const bool* b) { return bool_mark_output(b); }
VEXAPI uint64_t VEXAPI_BoolMarkAsOutput_DBG(const bool* b) { return bool_mark_output(b); }
VEXAPI uint64_t VEXAPI_G_BoolMarkAsInput(GHandle* h) { return g_bool_mark_input(h, 13); }
VEXAPI uint64_t VEXAPI_G_BoolMarkAsInput_DBG(GHandle* h) { return g_bool_mark_input(h, 13); }
VEXAPI uint64_t VEXAPI_G_BoolMarkAsInputScalar(GHandle* h) { return g_bool_mark_input(h, 9); }
VEXAPI uint64_t VEXAPI_G_BoolMarkAsInputScalar_DBG(GHandle* h) { return g_bool_mark_input(h, 9); }
VEXAPI uint64_t VEXAPI_G_BoolMarkAsOutput(const GHandle* h, uint8_t value) { return g_bool_mark_output(h, value); }
VEXAPI uint64_t VEXAPI_G_BoolMarkAsOutput_DBG(const GHandle* h, uint8_t value) { return g_bool_mark_output(h, value); }

}  // extern "C"
