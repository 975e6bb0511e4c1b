// Recording-session generations: a process-wide counter advanced by compare-and-swap at every
// start; generations run from 1 to 16,777,215 (the top 24 bits of a GHandle).
#pragma once

#include <atomic>

#include "recording/runtime.h"

namespace vexang {

inline constexpr u64 kMaxSessionGeneration = 0xFFFFFF;

extern std::atomic<u64> g_session_counter;

}  // namespace vexang
