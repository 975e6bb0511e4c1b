// The engine's process-wide locks, each guarding one thing. They are created by static
// initialisation while the engine loads (see recording_flags.cpp for the order).
#pragma once

#include <mutex>

namespace vexang {

extern std::mutex g_debugger_registry_lock;   // list of recording threads for debugger tools
extern std::mutex g_transc_table_lock;        // one-time build of the transcendental constant table
extern std::mutex g_forward_compile_lock;     // forward compiles, blob extraction and reinstatement
extern std::mutex g_reverse_compile_lock;     // reverse compiles and the segment analyses

}  // namespace vexang
