// The handle family's recorders: operands given as GHandles with their current values, as client
// addresses or as passive values; the result comes back as a new GHandle carrying one reference.
//
// They run the same record sequence as the recorders on client addresses (record_unary_code,
// record_binary_code of the recorder skeleton) on resolved handles; where an address recorder
// binds its out address, a handle recorder returns the result's handle and, in its consuming
// (_r) forms, gives back the references of its operand handles after recording.
#pragma once

#include "record/double/recorder_skeleton.h"

namespace vexang {

// The handle of a result code: 0 stays 0, any other code carries the session generation.
inline u64 handle_of(u64 code) {
    return code ? code | thread_state().session_generation << kHandleGenShift : 0;
}

// One-operand recorder on a handle and the client's value of it; consume gives back the
// operand's reference after recording (also when nothing was recorded for an active operand).
template <u8 Op>
inline u64 g_unary_handle(u64 handle, double value, const CallSiteRecord* site, bool consume) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 a = g_handle_resolve(handle);
    if (!a) return 0;
    u64 r = record_unary_code<Op>(c, a, value, site);
    if (consume) var_release_inline(&c->tape, a);
    return handle_of(r);
}

// One-operand recorder on a client address (its value read only where the op needs it).
template <u8 Op>
inline u64 g_unary_address(const double* p, const CallSiteRecord* site) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 a = recorder_lookup(c, p);
    if (!a) return 0;
    double v = 0.0;
    if constexpr (unary_reads_value<Op>()) v = *p;
    return handle_of(record_unary_code<Op>(c, a, v, site));
}

// Two-operand recorder on resolved operands (codes 0 for passive ones, with their values): both
// passive give 0 and record nothing; otherwise the address recorders' sequence.
template <u8 Op>
inline u64 record_binary_g(RecordingContext* c, u64 ka, double va, u64 kb, double vb, const CallSiteRecord* site) {
    if (!ka && !kb) return 0;
    return record_binary_code<Op>(c, ka, va, kb, vb, site);
}

// The release step of the consuming forms, after recording: bit 0 of the mask gives back the
// first operand's reference, bit 1 the second's; passive operands (code 0) hold none.
inline void handle_release_masked(RecordingContext* c, u64 ka, u64 kb, int mask) {
    if ((mask & 1) && ka) var_release_inline(&c->tape, ka);
    if ((mask & 2) && kb) var_release_inline(&c->tape, kb);
}

// cond ? t : f on resolved codes. A random condition records a select pair (a passive branch
// enters as a constant of its value); any other condition picks the branch at record time and
// returns its code with one more reference (0 for a passive branch).
u64 record_if_g(RecordingContext* c, u64 cond, bool cond_value, u64 t, double t_value, u64 f, double f_value,
                const CallSiteRecord* site);

}  // namespace vexang
