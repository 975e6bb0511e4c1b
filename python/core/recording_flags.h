// The module's recording-flag bytes. The engine writes them (1 while any thread of the process
// records, 0 otherwise); the module only reads them to skip engine calls that would do nothing.
#pragma once

#include <cstdint>

namespace vexa_py {

// Tested before releases, masked assignments, construction from constants, activity queries and
// passive-use reports.
extern uint8_t lifetimeFlag;
// Tested before every call that binds or records.
extern uint8_t recordFlag;

}  // namespace vexa_py
