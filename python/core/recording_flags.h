// The module's recording-flag bytes. The engine writes them (1 while any thread of the process
// records, 0 otherwise) from whichever thread starts, pauses, resumes or stops a recording; the
// module only reads them, as relaxed atomic bytes, to skip engine calls that would do nothing.
#pragma once

#include <cstdint>

#include "vexaNG/VEXAValues.h"

namespace vexa_py {

// One registered byte. Tested as a bool: a relaxed atomic load, as the value cells test theirs (one
// byte compare on x86-64). Nothing orders other memory against it: a thread that records wrote it
// itself (or read it set under the engine's lock) before anything it binds.
struct RecordingFlag {
    uint8_t byte;

    explicit operator bool() const noexcept { return vexaNG::detail::flagSet(byte); }
};

// Tested before releases of temporaries, masked assignments into fresh cells, construction from
// constants, activity queries and passive-use reports (the release of an object or an array, and a write
// into a cell that may hold a binding, test openFlag, below).
extern constinit RecordingFlag lifetimeFlag;
// Tested before every call that binds or records.
extern constinit RecordingFlag recordFlag;

// Set while some thread of the process holds an open recording, paused or not: the engine's own cell
// flag (vexaNG/VEXAValues.h). The two bytes above follow the recordings that are not paused, so inside
// passive() they are clear when no other thread records. Tested before a write into a cell that may
// hold a binding (an ArrayNG element set, a masked assignment through the C API, a fresh array cell
// written from a number): a write in a paused stretch still reaches the engine, which leaves the cell
// holding the number written, a constant of the tape. Tested too before the release of an idouble,
// ibool, iint or array that no open recording claims (recording_owner.h), which may still be bound
// through the C API: its cell is unbound in the paused recording before its memory is reused. And it
// gates the thread rule's owner test (recording_owner.h): a paused recording still owns its values.
// One byte compare, like the others, when nothing records.
struct OpenRecordingFlag {
    explicit operator bool() const noexcept { return vexaNG::detail::cellLifetime(); }
};
inline constexpr OpenRecordingFlag openFlag{};

}  // namespace vexa_py
