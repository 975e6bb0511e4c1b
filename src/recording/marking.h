// Marking: inputs, diff leaves, adjoint taps, outputs and print marks of a recording.
#pragma once

#include "recording/recording_context.h"

namespace vexang {

// Output marking on an address; the kind hint (1 double, 13 bool, 15 integer) is not used. An
// integer output passes its 64-bit pattern unchanged in the double.
u64 mark_output_address(RecordingContext* c, void* address, u32 kind_hint, double value);
// Output marking on a handle (bool and integer outputs): no copy, no output value.
u64 g_handle_mark_output(RecordingContext* c, const u64* handle, double value);
void record_output_value(RecordingContext* c, u64 code, double value);
void output_list_add(RecordingContext* c, u64 code);

inline bool code_live_random(u64 c) {
    u8 k = c & 15;
    return k != 0 && !(k & 8) && (k & 1);
}

// The double input kinds a caller may ask for by number: r, rd, R, RD.
inline bool input_kind_allowed(u8 k) { return k == 1 || k == 3 || k == 5 || k == 7; }

}  // namespace vexang
