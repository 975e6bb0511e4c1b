// Switch registry: for a comparison, max, min or abs whose outcome can change on replay, a switch
// function g (a - b, or x for abs) made an output of the tape, and one CmpSwitch row naming g,
// the switching op and g's record-time value.
#pragma once

#include "recording/recording_context.h"

namespace vexang {

// Switch classes (bits of the recording's switch-class mask).
inline constexpr u8 kSwitchJump = 1;  // comparisons
inline constexpr u8 kSwitchKink = 2;  // max, min, abs

// Subkinds of the switching op.
enum CmpSwitchOp : u32 {
    SwitchLT = 0, SwitchLE = 1, SwitchGT = 2, SwitchGE = 3, SwitchEQ = 4, SwitchNE = 5,
    SwitchMax = 6, SwitchMin = 7, SwitchAbs = 8,
};

// Registers the switch of the op record just appended (the last one on the tape). result is
// that op's result code; a and b are the operand codes in the client's source order, 0 for a
// passive operand, with their record-time values (abs: a only). Does nothing for a result that
// is 0 or not random, or on an empty tape.
void record_switch(RecordingContext* c, u32 origin, u32 op, u64 result, u64 a, double va, u64 b, double vb);

// True when the recording registers switches of the class.
inline bool switch_class_on(const Tape* t, u8 cls) { return (t->opt_switch_classes & cls) != 0; }

}  // namespace vexang
