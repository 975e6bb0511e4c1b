// Variable lifecycle: bindings copied or moved between client addresses, handles taking and
// dropping references, and the recording's branch mask as masked assignments read it.
#pragma once

#include "recording/recording_context.h"

namespace vexang {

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
