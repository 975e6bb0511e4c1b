// Which recording a value belongs to. A recording belongs to the thread that started it: the engine
// keeps one recording per thread and binds a value's cell only in the recording of the thread that
// computes with it, so on any other thread the value reads as a constant. The module numbers every
// recording it starts; a value made or bound while its thread records carries that number, and work
// on it from another thread is refused while that recording is open, rather than frozen silently.
// Values of a recording that has stopped, and values made while nothing records, carry no claim.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/py_api.h"
#include "core/recording_flags.h"
#include "vexaNG/apiNG.h"

namespace vexa_py {

// The number of the recording the module started on the calling thread and that is still open,
// 0 when none. Read on every operation that records: one word of static TLS, read without a call.
#define VEXA_STATIC_TLS __attribute__((tls_model("initial-exec")))
extern constinit thread_local uint64_t t_recordingNumber VEXA_STATIC_TLS;

// The owner a value made or bound now carries: the calling thread's open recording while it records,
// or none (a value made while that recording is paused is a constant of it, owned by none). Asked of
// the calling thread: the flag byte, set while any thread records, only spares the query while no
// thread does.
inline uint64_t ownerNow() {
    const uint64_t number = t_recordingNumber;
    return number != 0 && recordFlag && VEXAPI_Ctl_IsRecording() ? number : 0;
}

bool refuseOwnedElsewhereSlow(uint64_t owner, const char* what);
bool isOpenRecording(uint64_t number);

// The same test without the error: a value of a recording open on another thread.
inline bool ownedElsewhere(uint64_t owner) {
    return owner != 0 && openFlag && owner != t_recordingNumber && isOpenRecording(owner);
}

// True, with RuntimeError set, when a value whose owner is `owner` belongs to a recording that is
// open on another thread, paused or not; what names the value ("an idouble", "an ArrayNG", ...). A
// paused recording (vx.passive(), a solver's tape-free solve) still owns its values: its thread goes
// on recording with them once the pause ends, so a write or a read elsewhere in the meantime would
// leave its tape disagreeing with what it computes. The test is the open-recording flag, not the one
// that follows the recordings running now. Costs a compare with the calling thread's recording on the
// hot path; one flag byte while no recording is open.
inline bool refuseOwnedElsewhere(uint64_t owner, const char* what) {
    if (owner == 0 || !openFlag || owner == t_recordingNumber) return false;
    return refuseOwnedElsewhereSlow(owner, what);
}

// A recording the module started on the calling thread has opened; its number becomes the calling
// thread's.
void noteRecordingStarted();
// The calling thread no longer records: its number, if any, is retired, and what its recording held
// back (below) is let go.
void noteRecordingEnded();

// ---- releases a recording does not see ----
// The engine unbinds an address only when the thread of the recording that bound it releases it
// while that recording is active. A value released anywhere else (inside vx.passive() or a solver's
// callback, where its recording is paused; on another thread, by a hand-off, a worker or the cyclic
// collector) would leave its binding behind, and the next value made at that memory would read as
// the dead variable. So such a release is held back: the object (with its cells) goes neither to a
// pool nor to the allocator until its recording's own thread, recording, has unbound it (at the end
// of a passive block, or as it makes new values) or until the recording ends (which drops every
// binding it had).

// How to finish the release of a held item: `unbind` makes the engine calls that unbind its cells
// (on its recording's thread, while it records; no Python call), `release` returns its memory (to a
// pool or the allocator) with the interpreter lock held.
struct HeldKind {
    void (*unbind)(void* item);
    void (*release)(void* item);
};

// The lowest number of the module recordings open (or whose thread may still hold bindings) in the
// process; UINT64_MAX when there is none. Numbers only grow, so a value whose owner is lower belongs
// to a recording that has ended.
extern std::atomic<uint64_t> g_oldestOpen;
// Set when the calling thread's recording has held-back items it can unbind; written by any thread.
extern constinit thread_local uint8_t t_heldPending VEXA_STATIC_TLS;

// Whether a value owned by `owner` released here and now might go unseen by the recording that bound
// it: a compare for a value made while nothing recorded, one engine query for a value of the calling
// thread's own recording, a compare for one of a recording that has ended.
inline bool releaseMayGoUnseen(uint64_t owner) {
    if (owner == 0) [[likely]]
        return false;
    if (owner == t_recordingNumber) [[likely]]
        return !(lifetimeFlag && VEXAPI_Ctl_IsRecording());
    return owner >= g_oldestOpen.load(std::memory_order_relaxed);
}
// Holds item back when its owner's recording is still open: true when held (the caller leaves the
// item alone), false when the caller releases it as usual.
[[gnu::cold]] bool holdBackSlow(void* item, uint64_t owner, const HeldKind& kind);
inline bool holdBack(void* item, uint64_t owner, const HeldKind& kind) {
    return releaseMayGoUnseen(owner) && holdBackSlow(item, owner, kind);
}

// On a thread whose recording has held-back items: unbinds and lets them go, when it records (not
// paused). Called where a passive block ends and where the thread makes values its pools cannot
// serve; whatever is still held when the recording ends is let go then.
[[gnu::cold]] void drainHeldSlow();
inline void drainHeld() {
    if (__atomic_load_n(&t_heldPending, __ATOMIC_RELAXED)) [[unlikely]]
        drainHeldSlow();
}

// The number of items held back in the process (a test seam).
uint64_t heldBackCount();

}  // namespace vexa_py
