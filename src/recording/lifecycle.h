// Variable lifecycle: bindings copied or moved between client addresses, handles taking and
// dropping references, and the recording's branch mask as masked assignments read it.
#pragma once

#include "recording/recording_context.h"
#include "recording/runtime.h"

namespace vexang {

// ---- values written while the thread's recording is not active ----
//
// A paused stretch records nothing, and everything written in it is a constant: an export that
// writes a value at a client address (a recorder's out address, an assignment's destination, a
// masked assignment, a literal) clears that address in its thread's recording when the recording
// is paused, as a value made there does, so that the address holds the number written as a
// constant of the tape (a masked write keeps the branch mask: below). A handle the export consumes
// is released as it would be while recording.
// With no recording open (or a failed one) nothing happens. An export that writes one address
// takes write_gate_for() (a literal masked_write_gate_for()) as its gate (one load and one
// compare, as the plain gate costs); the assignments and handle forms test lifetime_context() once
// their gate is null. The work itself is out of line.

// A masked write (a masked assignment, a literal) keeps the branch mask in a pause: inside an arm
// the recording opened on a random condition the destination names a select on the mask between
// the constant of the number written and the variable it held (recorded as the recording records
// it, the source always entering as a constant); under a passive false mask the write does not
// happen (the old value is put back, the binding kept); else it is a plain paused write. A
// destination assigned from itself is left as it is. Branch scopes opened in a pause leave the
// mask alone, so a paused stretch outside any recorded arm writes plain constants.

// The cold steps, the paused context passed last.
[[gnu::cold, gnu::noinline]] void written_in_pause(const void* address, RecordingContext* c);
// Values in the cell forms of the select codes (kSelectDouble, kSelectBool, kSelectInt): a
// double's or an integer's 64-bit pattern, a bool as 0 or 1. The number written is read from
// source when it is not null (a client cell of the select's type), else it is value_bits.
[[gnu::cold, gnu::noinline]] void masked_written_in_pause(u8 select, const void* source, u64 value_bits,
                                                          void* destination, u64 before_bits, RecordingContext* c);
// The same from a handle (consume's low byte set: its reference is given back).
[[gnu::cold, gnu::noinline]] void handle_masked_in_pause(u8 select, u64 source, u8 consume, u64 value_bits,
                                                         void* destination, u64 before_bits, RecordingContext* c);
// A handle-held destination (*destination, its value at destination_value in the select's cell
// form): true when the caller stores the number written as the destination's value.
[[gnu::cold, gnu::noinline]] bool handle_destination_masked_in_pause(u8 select, u64 source, u8 consume,
                                                                     u64 value_bits, u64* destination,
                                                                     const void* destination_value,
                                                                     RecordingContext* c);
[[gnu::cold, gnu::noinline]] void assigned_in_pause(const void* source, const void* destination, RecordingContext* c);
[[gnu::cold, gnu::noinline]] void handle_assigned_in_pause(u64 source, u8 consume, const void* destination,
                                                           RecordingContext* c);
// The gate of an export that writes a value at address: the thread's context while its recording
// is active; else null, once a paused recording has cleared the address. One load and one
// compare on the common paths (recording, nothing open).
[[gnu::always_inline]] inline RecordingContext* write_gate_for(const void* address) {
    RecordingContext* c = write_gate();
    if (reinterpret_cast<uintptr_t>(c) <= kPausedWriteGate) [[unlikely]] {
        if (c) written_in_pause(address, lifetime_context());
        return nullptr;
    }
    return c;
}

// The gate of a masked write of a literal at destination: as write_gate_for, the paused
// recording's write keeping the mask (masked_written_in_pause).
[[gnu::always_inline]] inline RecordingContext* masked_write_gate_for(u8 select, u64 value_bits, void* destination,
                                                                      u64 before_bits) {
    RecordingContext* c = write_gate();
    if (reinterpret_cast<uintptr_t>(c) <= kPausedWriteGate) [[unlikely]] {
        if (c) masked_written_in_pause(select, nullptr, value_bits, destination, before_bits, lifetime_context());
        return nullptr;
    }
    return c;
}

// destination := source under the branch mask, the recording not active: in a paused one the
// write keeps the mask, unless destination is source (nothing is written then).
[[gnu::always_inline]] inline void masked_assigned_outside_recording(u8 select, const void* source, void* destination,
                                                                     u64 before_bits) {
    if (RecordingContext* c = lifetime_context()) [[unlikely]]
        if (source != destination) masked_written_in_pause(select, source, 0, destination, before_bits, c);
}
// The same from a handle.
[[gnu::always_inline]] inline void handle_masked_outside_recording(u8 select, u64 source, int consume, u64 value_bits,
                                                                   void* destination, u64 before_bits) {
    if (RecordingContext* c = lifetime_context()) [[unlikely]]
        handle_masked_in_pause(select, source, static_cast<u8>(consume), value_bits, destination, before_bits, c);
}
// A handle-held destination: true when the recording is paused and the write takes effect at
// record time (the caller then stores the number written as the destination's value).
[[gnu::always_inline]] inline bool handle_destination_masked_outside_recording(u8 select, u64 source, int consume,
                                                                               u64 value_bits, u64* destination,
                                                                               const void* destination_value) {
    RecordingContext* c = lifetime_context();
    if (!c) [[likely]]
        return false;
    return handle_destination_masked_in_pause(select, source, static_cast<u8>(consume), value_bits, destination,
                                              destination_value, c);
}

// destination := source (a copy or a move from an address): the destination
// becomes passive in a paused recording, unless it is the source itself (nothing is written then).
[[gnu::always_inline]] inline void assigned_outside_recording(const void* source, const void* destination) {
    if (RecordingContext* c = lifetime_context()) [[unlikely]]
        assigned_in_pause(source, destination, c);
}
// destination := a handle's value: the destination becomes passive in a paused recording, and a
// consumed handle (consume's low byte set) is released.
[[gnu::always_inline]] inline void handle_assigned_outside_recording(u64 source, int consume, const void* destination) {
    if (RecordingContext* c = lifetime_context()) [[unlikely]]
        handle_assigned_in_pause(source, static_cast<u8>(consume), destination, c);
}
// The destination names the source's variable: move 0 adds a reference, move 1 hands over the
// source's (the source becomes passive). A passive source unbinds the destination; the same
// address on both sides changes nothing.
void assign_address(RecordingContext* c, const void* source, void* destination, u8 move);

// The destination names the variable code (a reference added unless move hands one over);
// code 0 unbinds the destination.
void assign_code(RecordingContext* c, u64 code, void* destination, u8 move);

// The branch mask as a masked assignment sees it.
enum class MaskState : u8 {
    None,          // no mask in force
    PassiveTrue,   // a mask that cannot change on replay, true at record time
    PassiveFalse,  // ... false at record time
    Random,        // bound to a random bool: assignments record selects on it
};
// The state; for a random mask also its code and record-time value (1.0 / 0.0).
MaskState branch_mask_state(RecordingContext* c, u64* code, double* value);

// m ? x : y for a random mask m, as a select pair of the select code (kSelectDouble, kSelectBool,
// kSelectInt): a side whose code is 0 enters as the constant of its value (x interned first).
// The pair carries the site when one is given.
u64 mask_select(Tape* t, u8 select, u64 m, double mv, u64 x, double xv, u64 y, double yv,
                const CallSiteRecord* site = nullptr);

// The masked assignment of a handle-held destination (*destination, whose value the client holds
// as destination_value): without a mask or under a passive true one *destination becomes the
// source's handle (one more reference unless consume hands the source's over); under a passive
// false one nothing changes but a consumed source is given back; under a random one
// *destination becomes the handle of a select on the mask. The old destination is released.
// True when the destination's value must become the source's value.
bool handle_mask_assign(RecordingContext* c, u8 select, u64 source, double value, u64* destination,
                        double destination_value, u8 consume);

}  // namespace vexang
