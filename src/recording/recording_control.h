// Recording control: start with options, stop with sealing, the break-on-op position and the
// active-to-passive reports.
#pragma once

#include <atomic>

#include "recording/runtime.h"

namespace vexang {

inline constexpr u64 kBreakUnset = ~u64{0};

// Process-wide break-on-op position; all ones when unset. Set it before recordings start.
extern std::atomic<u64> g_break_on_op_pos [[gnu::visibility("hidden")]];

void start_recording(u64 chunk_bytes, u8 reuse, u8 call_sites, u8 inputs_random, u8 switch_mask);

// The break position as the recorders' common paths read it.
inline u64 break_on_op_pos() { return g_break_on_op_pos.load(std::memory_order_relaxed); }

// Calls the debug stop hook with code 100 when the position is the break position.
void break_on_op_check(u64 position);

// The inline test every recorder makes after writing an op record at position p.
inline void break_on_op_maybe(u64 position) {
    if (g_break_on_op_pos.load(std::memory_order_relaxed) != kBreakUnset) break_on_op_check(position);
}

// Counts `count` conversions at (site, line, column) into the live warnings and calls the thread's
// handler once.
void report_active_to_passive(u32 kind, const char* site, u64 line, u64 column, u64 count = 1);

// Chunk shrink at stop: chunks less than 80% full are cut to their used size.
struct Tape;
void tape_shrink_chunks(Tape* t);

}  // namespace vexang
