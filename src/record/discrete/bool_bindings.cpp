// Bindings of client bools: assignment, negation and disjunction. The client stores the bytes;
// these make the addresses name the right bool variables.
#include "recording/emitters.h"
#include "recording/lifecycle.h"

using namespace vexang;

extern "C" {

VEXAPI void VEXAPI_BoolAssign(const uint8_t* source, uint8_t* destination, int move) {
    if (RecordingContext* c = active_recording_context()) assign_address(c, source, destination, static_cast<u8>(move));
}

// out = !a: recorded for a random a; any other a leaves out unbound.
VEXAPI void VEXAPI_BoolNot(const uint8_t* a, uint8_t* out) {
    RecordingContext* c = active_recording_context();
    if (!c) return;
    u64 ca = shadow_lookup(c, a);
    u64 r = ca ? emit_op<BoolNot>(&c->tape, ca, 0, 0.0, 0.0, 0.0, nullptr, 0) : 0;
    shadow_bind_result(c, out, r);
}

// out = a || b. A passive operand folds on its current byte: true leaves out unbound (a constant
// true), false gives out the other operand's variable.
VEXAPI void VEXAPI_BoolOr(const uint8_t* a, const uint8_t* b, uint8_t* out) {
    RecordingContext* c = active_recording_context();
    if (!c) return;
    u64 ca = shadow_lookup(c, a);
    u64 cb = shadow_lookup(c, b);
    if (ca && cb) {
        u64 r = emit_op<BoolOr>(&c->tape, ca, cb, *a ? 1.0 : 0.0, *b ? 1.0 : 0.0, 0.0, nullptr, 0);
        shadow_bind_result(c, out, r);
        return;
    }
    u64 other = ca ? ca : cb;
    const uint8_t* passive = ca ? b : a;
    if (!other || *passive) {
        shadow_unbind(c, out);
        return;
    }
    assign_code(c, other, out, 0);
}

}  // extern "C"
