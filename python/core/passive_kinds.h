// Names of the passive-warning kinds the engine reports.
#pragma once

#include <cstdint>

namespace vexa_py {

// "IDOUBLE2INT" 0 .. "STALE_NGG_HANDLE" 6, "UNKNOWN" for any other number.
const char* passiveWarningKindName(uint32_t kind);

}  // namespace vexa_py
