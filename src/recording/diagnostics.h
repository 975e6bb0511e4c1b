// Diagnostics channels: a recording's DiagState, bound to its thread while it records, and the
// events delivered as text lines to a client sink or to the file named in VEXANG_DIAG.
#pragma once

#include <cstddef>

#include "recording/runtime.h"
#include "vexaNG/apiNG.h"

namespace vexang {

inline constexpr u32 kDiagChannels = 31;   // channels 0 .. 30 have a mask bit and a floor
inline constexpr size_t kDiagTextBytes = 512;

// Channel numbers.
enum DiagChannel : u32 {
    kDiagRecording = 0,
    kDiagTape = 1,
    kDiagA2P = 2,
    kDiagBool = 3,
    kDiagComputeBlock = 4,
    kDiagLM = 5,
    kDiagFwdReplay = 6,
    kDiagRevReplay = 7,
    kDiagLadder = 8,
    kDiagFdCheck = 9,
    kDiagPrint = 10,
    kDiagSegReplay = 11,
};

// Levels.
enum DiagLevel : u32 { kDiagTrace = 0, kDiagDebug = 1, kDiagInfo = 2, kDiagWarn = 3, kDiagError = 4 };

inline constexpr u32 diag_code(u32 level, u32 channel, u32 sub) {
    return (level & 15) << 24 | (channel & 31) << 16 | (sub & 0xFFFF);
}

struct DiagState {
    u32 mask;          // bit c: channel c enabled (0 .. 30)
    u8 floors[31];     // lowest level delivered, per channel
    DiagSink sink;
    u8 owned;          // the sink is a file opened from the environment
};

void diag_state_init(DiagState* s);
void diag_bind(DiagState* s, DiagState** old_state, const u32** old_mask);
DiagState* diag_bound_state();
void diag_close_owned_sink(DiagState* s);
void diag_unbind();

// Writes the text of an event into buffer (cut to size - 1 characters); returns its length.
size_t diag_format_event(char* buffer, size_t size, u32 code, u64 a0, u64 a1, u64 a2);

// The sink function of file sinks: user is an open FILE*; writes the text and a newline.
void diag_file_sink_write(void* user, u32 channel, u32 level, u32 code, u64 zero64, u32 zero32, u64 a0, u64 a1,
                          u64 a2, const char* text);

// Firing sites inside the engine. Each tests its channel's mask bit (and the a2p site its floor
// before building the text), then delivers through VEXAPI_Ctl_DiagFire.
// An active bool read as a passive bool at tape byte position `position`.
void diag_fire_bool_read_as_passive(u64 position, u64 value, const char* file, u64 line, u64 column);
// Carried-state variables escaping their segments.
void diag_fire_carried_state(u64 count, u64 first_var, u64 segments);

}  // namespace vexang
