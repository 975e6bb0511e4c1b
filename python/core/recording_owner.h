// Which recording a value belongs to. A recording belongs to the thread that started it: the engine
// keeps one recording per thread and binds a value's cell only in the recording of the thread that
// computes with it, so on any other thread the value reads as a constant. The module numbers every
// recording it starts; a value made or bound while its thread records carries that number, and work
// on it from another thread is refused while that recording is open, rather than frozen silently.
// Values of a recording that has stopped, and values made while nothing records, carry no claim.
#pragma once

#include <cstdint>

#include "core/py_api.h"
#include "core/recording_flags.h"

namespace vexa_py {

// The number of the recording the module started on the calling thread and that is still open,
// 0 when none. Read on every operation that records: one word of static TLS, read without a call.
#define VEXA_STATIC_TLS __attribute__((tls_model("initial-exec")))
extern constinit thread_local uint64_t t_recordingNumber VEXA_STATIC_TLS;

// The owner a value made or bound now carries: the calling thread's open recording, or none.
inline uint64_t ownerNow() { return recordFlag ? t_recordingNumber : 0; }

bool refuseOwnedElsewhereSlow(uint64_t owner, const char* what);
bool isOpenRecording(uint64_t number);

// The same test without the error: a value of a recording open on another thread.
inline bool ownedElsewhere(uint64_t owner) {
    return owner != 0 && recordFlag && owner != t_recordingNumber && isOpenRecording(owner);
}

// True, with RuntimeError set, when a value whose owner is `owner` belongs to a recording that is
// open on another thread; what names the value ("an idouble", "an ArrayNG", ...). Costs a compare
// with the calling thread's recording on the hot path; nothing records once the flag is clear.
inline bool refuseOwnedElsewhere(uint64_t owner, const char* what) {
    if (owner == 0 || !recordFlag || owner == t_recordingNumber) return false;
    return refuseOwnedElsewhereSlow(owner, what);
}

// A recording the module started on the calling thread has opened; its number becomes the calling
// thread's.
void noteRecordingStarted();
// The calling thread no longer records: its number, if any, is retired.
void noteRecordingEnded();

}  // namespace vexa_py
