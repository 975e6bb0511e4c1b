// Reports of an active value read as a plain Python value, located at the calling Python line.
#pragma once

#include <utility>

#include "core/values.h"

namespace vexa_py {

// The innermost Python frame's (interned file name or null, line); (null, 0) without a frame.
std::pair<const char*, int> callerLocation();

// A process-wide copy of the characters, stable until the process ends.
const char* internFileName(const char* text);

// Registers an active-to-passive conversion of the cell when something records and it is active.
void reportPassiveRead(const NgReal& cell);
// The same without the flag test.
void reportPassiveReadUnchecked(const NgReal& cell);

}  // namespace vexa_py
