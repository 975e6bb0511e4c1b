// vexaNG::VEXAFunctions: the client SDK's recording session. One object stands for one recording
// and, once it is sealed (or a saved tape is loaded), for the sealed tape it owns: recording
// options, start and stop, the registered error checks, save and load, compilation and the
// queries a client makes on its tape. Header-only; clients compile it in, the engine never
// includes it. Every engine call is an export of vexaNG/apiNG.h.
//
// Threads: every member may be called from several threads at once. Each call works, or is
// refused with its text and changes nothing: the test that refuses a call and the change it
// guards happen under the session's one lock. The lock is never held across a replay, a compile,
// a save, a load's parse, the freeing of a tape or an engine stop (which destroys the blocks of a
// failed or discarded recording: a client block's destructor is user code and may call this
// session); replays read the held tape's identity and its check words without it (a
// sequence-locked copy), so replays of one tape run in parallel. What a replay uses stays alive
// while it runs: a workspace holds its tape by a shared reference.
//
// A C++ client holds the active values of its recording in the value cells of VEXAValues.h
// (included here: vexaNG::NgReal, NgBool, NgInt): a cell clears its address when it is made from
// a constant, shares its source's variable when it is copied and unbinds when it is destroyed, so
// scopes, returns, captures and containers keep the bindings right. The address rules of apiNG.h
// are for C clients and plain doubles.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vexaNG/VEXAValues.h"
#include "vexaNG/apiNG.h"

namespace vexaNG {

template <class K, int Reserved>
class VEXAWorkSpace;

// One row of the tape's switch registry as the session copies it.
struct CmpSwitchRecord {
    uint64_t g = 0;             // varIdx of the switch function
    uint32_t op = 0;            // CmpSwitchOp subkind
    uint32_t origin = 0;        // switch class: 1 jump, 2 kink
    bool a_is_const = false;
    bool b_is_const = false;
    bool is_assert = false;
    double g_record = 0.0;      // value of g at record time
    uint64_t result = 0;        // varIdx of the comparison's result
    uint64_t entry_index = 0;   // tape entry of the switching operation
    bool has_source = false;
    CallSiteRecord source{};
};

// The registered error checks of a tape: the ten words the engine hands over plus the code of the
// tape's compute-block all-ok boolean. The three buffers are engine allocations.
struct CheckBlock {
    uint64_t combined = 0;      // varIdx of the combined error-check boolean, 0 without checks
    uint64_t blockAllOk = 0;    // varIdx of the compute-block all-ok boolean, 0 without one
    uint8_t* records = nullptr;
    uint64_t recordsLength = 0;
    uint64_t recordsCapacity = 0;
    uint64_t count = 0;
    uint8_t* strings = nullptr;
    uint64_t stringsLength = 0;
    uint8_t* contexts = nullptr;
    uint64_t contextsLength = 0;
    uint64_t contextsCapacity = 0;

    // Gives the three buffers back to the engine; the words are left as they are.
    void releaseBuffers() {
        if (records) VEXAPI_Ctl_ReleaseMem(records);
        if (strings) VEXAPI_Ctl_ReleaseMem(strings);
        if (contexts) VEXAPI_Ctl_ReleaseMem(contexts);
    }
};

namespace detail {

// The recording a session opened, as the session and the recording thread both see it. The
// engine keeps one recording per thread; this record says which session opened the one of its
// thread and what became of either side.
struct RecordingClaim {
    // kHostCleared: a host interpreter let go of the thread's state as the thread ends (before a
    // join() of it returns, and before this thread's destructors run): to other threads the
    // recording is then lost with its thread. kHostLeft: a host interpreter let go of the state
    // of a thread that it did not make and that goes on (a thread of C code calling back into it):
    // to other threads the recording is then lost too, while the thread itself, back in the host,
    // still records through it. kSessionDropped: the session let go of the claim (it died on
    // another thread); kSessionMovedOn: the session let go of it on another thread while the
    // thread was out of the host (it recorded anew, loaded, or was stopped there). Either way the
    // thread's next start or stop discards the recording.
    enum : int {
        kOpen = 0,
        kSessionDropped = 1,
        kThreadEnded = 2,
        kHostCleared = 3,
        kHostLeft = 4,
        kSessionMovedOn = 5,
    };
    std::atomic<int> state{kOpen};
    std::thread::id thread;   // the thread that records
    uint64_t generation = 0;  // the engine's recording generation of that thread
};

// The claim of the recording a session opened on the calling thread (null when none). When the
// thread ends, its claim says so: the engine has then discarded the recording.
struct ThreadRecordingSlot {
    std::shared_ptr<RecordingClaim> claim;
    ~ThreadRecordingSlot() {
        if (claim) claim->state.store(RecordingClaim::kThreadEnded);
        claim.reset();
    }
};

inline ThreadRecordingSlot& threadRecordingSlot() {
    thread_local ThreadRecordingSlot slot;
    return slot;
}

// Called by a host interpreter on the thread whose state it clears: `threadGoesOn` when the host
// did not make the thread, which may come back (kHostLeft), else as the thread ends (kHostCleared).
inline void noteHostThreadStateCleared(bool threadGoesOn = false) noexcept {
    const std::shared_ptr<RecordingClaim>& claim = threadRecordingSlot().claim;
    if (!claim) return;
    int open = RecordingClaim::kOpen;
    claim->state.compare_exchange_strong(open, threadGoesOn ? RecordingClaim::kHostLeft : RecordingClaim::kHostCleared);
}

// A claim whose session lets go of it without stopping, marked `to` (kSessionDropped or
// kSessionMovedOn): the recording thread's next start or stop discards the recording. A claim
// whose thread has ended keeps that state.
inline void markClaim(RecordingClaim& claim, int to) noexcept {
    for (int from : {int(RecordingClaim::kOpen), int(RecordingClaim::kHostCleared), int(RecordingClaim::kHostLeft)}) {
        int expected = from;
        if (claim.state.compare_exchange_strong(expected, to)) return;
    }
}

inline std::string threadText(std::thread::id id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

}  // namespace detail

// What holds the calling thread's recording when a start is refused as "already recording".
enum class RecordingHolder {
    ThisSession,   // the session that was asked to start
    OtherSession,  // another session started it on this thread
    CInterface,    // VEXAPI_Ctl_StartRecording without a session
};

// A start refused because a recording is open on the calling thread: what holds it and whether it
// is paused. The text begins with "vexaNG::VEXAFunctions::startRecording called while already
// recording" and says how to go on.
class AlreadyRecordingError : public std::runtime_error {
public:
    AlreadyRecordingError(RecordingHolder holder, bool paused)
        : std::runtime_error(text(holder, paused)), holder_(holder), paused_(paused) {}
    RecordingHolder holder() const noexcept { return holder_; }
    bool paused() const noexcept { return paused_; }

    static std::string text(RecordingHolder holder, bool paused) {
        std::string t = "vexaNG::VEXAFunctions::startRecording called while already recording: ";
        const char* pause = paused ? ", paused (VEXAPI_Ctl_PauseRecording)" : "";
        switch (holder) {
            case RecordingHolder::ThisSession:
                t += std::string("this session records on this thread") + pause +
                     " -- call stopRecording() on it first.";
                break;
            case RecordingHolder::OtherSession:
                t += std::string("another session records on this thread") + pause +
                     " -- call stopRecording() on the session that started it, then start this one.";
                break;
            case RecordingHolder::CInterface:
                t += std::string("a recording started through the C interface (VEXAPI_Ctl_StartRecording) is open "
                                 "on this thread") +
                     pause + " -- end it with VEXAPI_Ctl_StopRecording() and free its tape, then start this one.";
                break;
        }
        return t + " Nothing was started.";
    }

private:
    RecordingHolder holder_;
    bool paused_;
};

class VEXAFunctions : public std::enable_shared_from_this<VEXAFunctions> {
    struct Token {};

public:
    // Sessions are made through create() only: workspaces keep a shared reference to theirs.
    explicit VEXAFunctions(Token) : checks_(emptyChecks()) {}
    static std::shared_ptr<VEXAFunctions> create() { return std::make_shared<VEXAFunctions>(Token{}); }

    VEXAFunctions(const VEXAFunctions&) = delete;
    VEXAFunctions& operator=(const VEXAFunctions&) = delete;

    // The last reference is let go on one thread: nothing else can call the session any more.
    ~VEXAFunctions() { dropRecording(); }

    // The shared reference that holds a session's check block: its buffers go back to the engine
    // when the session and every reader (an open check cursor) have let it go.
    using SharedChecks = std::shared_ptr<const CheckBlock>;

    // Where the recording this session opened stands, seen from the calling thread.
    enum class RecordingPlace {
        None,            // the session has no open recording
        ThisThread,      // it records on the calling thread (also while paused, or while its stop runs)
        OtherThread,     // it records on another thread (or its stop runs there)
        ThreadEnded,     // the thread that recorded ended without stopping: the engine discarded it
        ThreadLeftHost,  // the thread that recorded, one of C code, left the host interpreter without
                         // stopping: lost to the session; that thread discards it at its next start or stop
    };
    RecordingPlace recordingPlace() const noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        return placeLocked();
    }
    // The thread the session's recording belongs to, as text (the number std::thread::id prints;
    // on Linux the pthread id, which Python's threading.get_ident() reports too).
    std::string recordingThreadText() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return threadTextLocked();
    }

    // Lets go of the recording this session opened, as its destructor does: on the recording's
    // own thread the recording is stopped (the sealed tape taken as by stopRecording()); on any
    // other thread it is left open there and marked as dropped, so that the next start or stop
    // of a session on that thread discards it (discardOrphanedRecording()). A recording that its
    // thread is stopping meanwhile is left to that stop, which takes its tape.
    void dropRecording() noexcept {
        const std::shared_ptr<const VEXAFunctions> keep = weak_from_this().lock();  // null in the destructor
        std::shared_ptr<CheckBlock> taken;
        try {
            taken = emptyChecks();
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_) return;
            bool stop = false;
            if (taken && placeLocked() == RecordingPlace::ThisThread) {
                try {
                    beginStopLocked();
                    stop = true;
                } catch (...) {
                }
            }
            if (!stop) {
                forgetLocked(detail::RecordingClaim::kSessionDropped);
                return;
            }
        }
        try {
            finishStop(std::move(taken));
        } catch (...) {
        }
    }

    // Whether a recording is open on the calling thread, paused or not, whoever started it.
    static bool recordingOpenOnThisThread() noexcept { return VEXAPI_Ctl_IsRecordingOpen() != 0; }

    // What a session's start or stop found on the calling thread and discarded: a recording whose
    // session was dropped on another thread (Dropped), or one whose session let go of it on
    // another thread while the thread was out of its host (MovedOn).
    enum class Orphan { None, Dropped, MovedOn };

    // Discards the calling thread's recording when the session that opened it let go of it on
    // another thread (no one else could ever stop it), and says which case it was. The recording's
    // tape is freed unseen (its client blocks' destructors run here, on the calling thread). Every
    // start and stop of a session does so first, with no session's lock held while it is freed.
    static Orphan discardOrphanedRecording() noexcept {
        const Orphan orphan = takeOrphanedRecording();
        if (orphan != Orphan::None) discardOpenRecording();
        return orphan;
    }

    void setOption(uint64_t id, uint64_t value) {
        if (!VEXAPI_Ctl_RecordingOptionLegal(id, value)) {
            throw std::invalid_argument(
                "vexaNG::VEXAFunctions::setOption: rejected option id " + std::to_string(id) + " with value " +
                std::to_string(value) +
                " \xe2\x80\x94 unknown option id or illegal value. The option was NOT applied, and the value was never "
                "rounded to the nearest legal size. The policy lives in the library: query "
                "VEXAPI_Ctl_RecordingOptionLegal(id, value) (documented in vexaNG/apiNG).");
        }
        std::lock_guard<std::mutex> hold(mutex_);
        for (RecordingOption& o : options_) {
            if (o.key == id) {
                o.value = value;
                return;
            }
        }
        options_.push_back(RecordingOption{id, value});
    }

    // Opens a recording on the calling thread with the stored options (a held tape is let go).
    // A recording left here by a session that let go of it on another thread is discarded first,
    // with a notice on standard error. Then refused, changing nothing, while the session records
    // on another thread and while the calling thread has a recording open, paused or not
    // (AlreadyRecordingError says what holds it).
    void startRecording() {
        const std::shared_ptr<const VEXAFunctions> keep = weak_from_this().lock();
        for (;;) {
            Orphan orphan = Orphan::None;
            {
                std::shared_ptr<Tape> released;  // freed after the lock
                // Under the lock: this session marks its claims only while it holds it.
                std::lock_guard<std::mutex> hold(mutex_);
                orphan = takeOrphanedRecording();
                if (orphan == Orphan::None) {
                    startLocked(released);
                    return;
                }
            }
            discardOpenRecording();
            std::fputs(orphan == Orphan::Dropped
                           ? "[vexa] startRecording: the recording open on this thread belonged to a session that was "
                             "dropped on another thread; it was discarded (no tape) before the new recording "
                             "started.\n"
                           : "[vexa] startRecording: the recording open on this thread was let go by its session on "
                             "another thread while this thread was out of the host interpreter; it was discarded (no "
                             "tape).\n",
                       stderr);
            // Decided again: the discard ran code of the recording's blocks.
        }
    }

    // Seals the recording this session opened on the calling thread and takes its tape. A
    // recording left here by a session that let go of it on another thread is discarded first, with
    // an error that says so. Refused on any other thread; a recording lost with its thread, and one
    // stopped through the C interface, are let go with an error that says so. The engine's stop
    // runs without the session's lock: meanwhile the session reads as recording on this thread,
    // and a call of its blocks' code back into the session is served or refused as such.
    void stopRecording() {
        const std::shared_ptr<const VEXAFunctions> keep = weak_from_this().lock();
        std::shared_ptr<CheckBlock> taken = emptyChecks();
        Orphan orphan = Orphan::None;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (placeLocked() != RecordingPlace::ThisThread) orphan = takeOrphanedRecording();
            if (orphan == Orphan::None) beginStopLocked();
        }
        if (orphan == Orphan::None) return finishStop(std::move(taken));
        discardOpenRecording();
        throw std::runtime_error(
            orphan == Orphan::Dropped
                ? "vexaNG::VEXAFunctions::stopRecording: the recording open on this thread belonged to a session that "
                  "was dropped on another thread; it was discarded (no tape). This thread can record again: "
                  "startRecording() on a live session."
                : "vexaNG::VEXAFunctions::stopRecording: the recording open on this thread was let go by its session "
                  "on another thread while this thread was out of the host interpreter; it was discarded (no tape). "
                  "This thread can record again: startRecording() on a live session.");
    }

    void resetRegisteredChecks() {
        SharedChecks old;  // given back after the lock
        std::lock_guard<std::mutex> hold(mutex_);
        old = std::move(checks_);
        checks_ = emptyChecks();
        publishLocked();
    }

    std::vector<uint8_t> saveTape() const {
        const std::shared_ptr<Tape> tape = sharedTape();
        const uint64_t n = VEXAPI_Ctl_TapeSaveBytes(tape.get(), 0, nullptr, 0);
        if (n == 0)
            throw std::runtime_error(
                "vexaNG::VEXAFunctions::saveTape: nothing to save \xe2\x80\x94 no sealed tape owned (record + "
                "stopRecording first) or invalid serialize mode");
        std::vector<uint8_t> bytes(n);
        if (VEXAPI_Ctl_TapeSaveBytes(tape.get(), 0, bytes.data(), n) != n)
            throw std::runtime_error(
                "vexaNG::VEXAFunctions::saveTape: fill pass wrote a different byte count than the size pass reported");
        return bytes;
    }

    // Replaces the held tape by one read from a tape stream; refused while the session records.
    // The stream is read without the session's lock; a recording started meanwhile still refuses.
    void loadTape(const void* bytes, uint64_t length) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            refuseLoadWhileRecordingLocked();
        }
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(bytes, length);
        if (!t)
            throw std::runtime_error(
                "vexaNG::VEXAFunctions::loadTape: stream refused (bad magic / stream or IR version mismatch / "
                "truncation / malformed section) - a version mismatch prints the offending and expected versions "
                "on stderr");
        std::shared_ptr<Tape> loaded = ownTape(t);
        std::shared_ptr<CheckBlock> checks = emptyChecks();
        VEXAPI_Ctl_TapeCopyErrorChecks(t, &checks->combined, &checks->records, &checks->recordsLength, &checks->count,
                                       &checks->strings, &checks->stringsLength, &checks->contexts,
                                       &checks->contextsLength);
        checks->blockAllOk = VEXAPI_Ctl_TapeCbAllOkIdx(t);
        std::shared_ptr<Tape> released;  // freed after the lock, with `loaded` when refused
        SharedChecks oldChecks;
        std::lock_guard<std::mutex> hold(mutex_);
        refuseLoadWhileRecordingLocked();
        takeTapeLocked(released);
        tapeOwner_ = std::move(loaded);
        tape_ = t;
        tapeGeneration_ = VEXAPI_Ctl_TapeGeneration(t);
        rootBlockId_ = 0;
        forgetLocked(detail::RecordingClaim::kSessionMovedOn);  // a recording lost with its thread is let go
        oldChecks = std::move(checks_);
        checks_ = std::move(checks);
        publishLocked();
    }

    // Compiles every segment's forward and reverse kernels with one backend id and returns
    // {forward kernel count, reverse kernel count} of the tape. The machine-code ids 13 to 17
    // build the reverse kernels on a second thread beside the forward ones unless
    // VEXANG_SERIAL_COMPILE begins with '1' (read at every call). An id the engine refuses (the
    // host cannot run it, no such id, a block of the tape that does not replay on its workspace
    // kind) compiles nothing and leaves every segment to a later compile; the engine's notice of
    // it goes to standard error once per call (the host's once per id in the process). The tape
    // held at the call is compiled (and kept alive) even when the session records anew meanwhile.
    // Never throws.
    std::pair<uint64_t, uint64_t> compile(uint32_t id) noexcept {
        const std::shared_ptr<Tape> tape = sharedTape();
        return compileTape(tape.get(), id);
    }

    // The same for a tape the caller holds (see sharedTape()), so that a compile that runs
    // beside a new recording of the session keeps working on the tape it started with.
    static std::pair<uint64_t, uint64_t> compileTape(Tape* tape, uint32_t id) noexcept {
        if (!tape) return {0, 0};
        const char* serial = std::getenv("VEXANG_SERIAL_COMPILE");
        // A kind a block refuses takes the serial path, whose forward call alone says so.
        const bool parallel = id - 13u <= 4u && !(serial && serial[0] == '1') && blocksReplayOnKindOf(tape, id);
        if (!parallel) return compileSerialTape(tape, id);
        std::thread reverse;
        try {
            reverse = std::thread([tape, id] { VEXAPI_Ctl_TapeCompileReverse(tape, id); });
        } catch (...) {
            return compileSerialTape(tape, id);
        }
        VEXAPI_Ctl_TapeCompile(tape, 0, VEXAPI_Ctl_TapeCheckPointCount(tape), id);
        try {
            reverse.join();
        } catch (...) {
            // A thread that cannot be joined is left to finish on its own; the engine's compile
            // locks keep the serial compile below from overlapping it.
            if (reverse.joinable()) reverse.detach();
            return compileSerialTape(tape, id);
        }
        return kernelCountsOf(tape);
    }

    // The serial form of compile(): the forward kernels, then the reverse ones (one engine call,
    // which compiles no reverse kernel for an id it refused).
    std::pair<uint64_t, uint64_t> compileSerial(uint32_t id) noexcept {
        const std::shared_ptr<Tape> tape = sharedTape();
        return compileSerialTape(tape.get(), id);
    }
    static std::pair<uint64_t, uint64_t> compileSerialTape(Tape* tape, uint32_t id) noexcept {
        if (tape) VEXAPI_Ctl_TapeCompileAll(tape, id);
        return kernelCountsOf(tape);
    }

    // Whether every compute block of the tape replays on the workspace kind that the kernels of a
    // machine-code id 13 to 17 run on (the engine refuses the id otherwise).
    static bool blocksReplayOnKindOf(const Tape* tape, uint32_t id) noexcept {
        static constexpr int32_t kKinds[] = {VEXAPI_WS_Avx2F64, VEXAPI_WS_Avx512F64, VEXAPI_WS_Arm64F64,
                                             VEXAPI_WS_ScalarF64, VEXAPI_WS_ScalarF64};
        if (id - 13u > 4u) return true;
        return blockRefusingKind(tape, kKinds[id - 13]) < 0;
    }

    // The first node of the sealed tape's block tree (the root, sequential blocks and client blocks
    // included, as the drive refuses any of them) whose supported kinds lack WorkspaceKind `kind`;
    // -1 when every node replays on it, and for a null tape.
    static int64_t blockRefusingKind(const Tape* tape, int32_t kind) noexcept {
        if (!tape || kind < 0 || kind > 31) return -1;  // a null tape would query the thread's recording
        uint32_t mask = 0;
        for (uint64_t node = 0; VEXAPI_Ctl_CBNodeSupportedKinds(tape, node, &mask); ++node)
            if (!((mask >> kind) & 1)) return static_cast<int64_t>(node);
        return -1;
    }

    // Why a workspace of WorkspaceKind `kind` cannot replay the tape: a text naming the first block
    // that does not replay on it, the kinds that block takes and the kinds every block takes; empty
    // when every block replays on the kind. The double-precision kinds are named as the SDK's lane
    // kinds (VEXAScalarF64, ...).
    static std::string kindRefusalText(const Tape* tape, int32_t kind) {
        const int64_t node = blockRefusingKind(tape, kind);
        if (node < 0) return {};
        uint32_t own = 0, common = 0xFFFFFFFFu, mask = 0;
        VEXAPI_Ctl_CBNodeSupportedKinds(tape, static_cast<uint64_t>(node), &own);
        for (uint64_t n = 0; VEXAPI_Ctl_CBNodeSupportedKinds(tape, n, &mask); ++n) common &= mask;
        const char* name = VEXAPI_Ctl_CBNodeName(tape, static_cast<uint64_t>(node));
        return "block '" + std::string(name && *name ? name : "?") + "' (node " + std::to_string(node) +
               ") of this tape does not replay on " + laneKindName(kind) + " workspaces; it replays on " +
               laneKindList(own) + "; every block of the tape replays on " + laneKindList(common);
    }
    // The SDK's name of a double-precision WorkspaceKind ("WorkspaceKind k" for any other).
    static std::string laneKindName(int32_t kind) {
        switch (kind) {
            case VEXAPI_WS_ScalarF64: return "VEXAScalarF64";
            case VEXAPI_WS_Avx2F64: return "VEXAAvx2F64";
            case VEXAPI_WS_Avx512F64: return "VEXAAvx512F64";
            case VEXAPI_WS_Arm64F64: return "VEXAArm64F64";
            default: return "WorkspaceKind " + std::to_string(kind);
        }
    }
    // "VEXAScalarF64, VEXAAvx2F64 and VEXAArm64F64": the double-precision kinds of a kind mask
    // ("no double-precision kind" when it has none).
    static std::string laneKindList(uint32_t mask) {
        std::string list;
        int named = 0, total = 0;
        for (int32_t k : {VEXAPI_WS_ScalarF64, VEXAPI_WS_Avx2F64, VEXAPI_WS_Avx512F64, VEXAPI_WS_Arm64F64})
            total += (mask >> k) & 1;
        for (int32_t k : {VEXAPI_WS_ScalarF64, VEXAPI_WS_Avx2F64, VEXAPI_WS_Avx512F64, VEXAPI_WS_Arm64F64}) {
            if (!((mask >> k) & 1)) continue;
            ++named;
            list += (named == 1 ? "" : named == total ? " and " : ", ") + laneKindName(k);
        }
        return total ? list : "no double-precision kind";
    }

    // {segments with an installed forward kernel, installed reverse kernels} of the tape now.
    std::pair<uint64_t, uint64_t> kernelCounts() const noexcept {
        const std::shared_ptr<Tape> tape = sharedTape();
        return kernelCountsOf(tape.get());
    }
    static std::pair<uint64_t, uint64_t> kernelCountsOf(const Tape* tape) noexcept {
        const uint64_t n = VEXAPI_Ctl_TapeCheckPointCount(tape);
        uint64_t forward = 0;
        for (uint64_t s = 0; tape && s <= n; ++s) forward += VEXAPI_Ctl_TapeSegmentCompiled(tape, s) ? 1 : 0;
        return {forward, tape ? VEXAPI_Ctl_TapeReverseKernelCount(tape) : 0};
    }

    // The passive-warning rows of the held tape, or of the calling thread's live recording while
    // no tape is held. A row's site text lives in the tape (or the recording): it holds while the
    // session keeps that tape.
    std::vector<PassiveWarning> passiveWarnings() const {
        const std::shared_ptr<Tape> tape = sharedTape();
        std::vector<PassiveWarning> rows;
        if (tape) {
            const uint64_t n = VEXAPI_Ctl_GetTapePassiveWarningsCount(tape.get());
            rows.reserve(n);
            for (uint64_t i = 0; i < n; ++i) {
                PassiveWarning row{};
                if (VEXAPI_Ctl_GetTapePassiveWarning(tape.get(), i, &row)) rows.push_back(row);
            }
        } else {
            const uint64_t n = VEXAPI_Ctl_GetPassiveWarningsCount();
            rows.reserve(n);
            for (uint64_t i = 0; i < n; ++i) {
                PassiveWarning row{};
                if (VEXAPI_Ctl_GetPassiveWarning(i, &row)) rows.push_back(row);
            }
        }
        return rows;
    }

    std::vector<CmpSwitchRecord> cmpSwitches() const {
        const std::shared_ptr<Tape> held = sharedTape();
        const Tape* tape = held.get();
        std::vector<CmpSwitchRecord> records;
        if (!tape) return records;
        const uint64_t n = VEXAPI_Ctl_TapeCmpSwitchCount(tape);
        records.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            CmpSwitch row{};
            if (!VEXAPI_Ctl_TapeCmpSwitchAt(tape, i, &row)) continue;
            CmpSwitchRecord r;
            r.g = row.g;
            r.op = row.op;
            r.origin = row.origin;
            r.a_is_const = row.a_is_const != 0;
            r.b_is_const = row.b_is_const != 0;
            r.is_assert = (row.is_assert & 1) != 0;
            r.g_record = row.g_record;
            r.result = row.result;
            r.entry_index = row.entry_index;
            r.has_source = VEXAPI_Ctl_TapeCmpSwitchDbgAt(tape, i, &r.source) != 0;
            records.push_back(r);
        }
        return records;
    }

    // A workspace of lane kind K over this session's tape (defined with the workspace); it holds
    // that tape by a shared reference. Throws std::runtime_error while the session's recording is
    // open (the workspace would be bound to no tape; on another thread the text names that thread
    // and says how to go on) or when that recording was lost with its thread, and
    // std::invalid_argument when a compute block of the tape does not replay on K (a solver block on
    // VEXAAvx512F64: its replays would flag every lane and leave stale values); the text names the
    // block and the kinds it and every block take (kindRefusalText). Made while the session holds
    // no tape, the workspace is bound to none and its setters and readers say so.
    template <class K>
    std::shared_ptr<VEXAWorkSpace<K, 0>> createWorkSpace();
    // Drive the compute-block replay of the root block on a workspace made by this session (or by
    // a replica() of it: the same tape). A workspace made for another tape is refused with
    // std::logic_error; without a sealed tape (none recorded or loaded, or the recording still
    // open) they throw std::runtime_error. Either way nothing is replayed. The replay itself runs
    // without the session's lock, on the tape the workspace holds: a new recording or load of the
    // session meanwhile lets it finish on that tape. One workspace is driven by one thread at a time.
    template <class K>
    void forward(VEXAWorkSpace<K, 0>& ws) const;
    template <class K>
    void reverse(VEXAWorkSpace<K, 0>& ws) const;

    // The held tape (null without one). The pointer holds only while no other thread records anew
    // or loads through this session; sharedTape() is the form that stays valid.
    Tape* tape() const noexcept { return published_.tape.load(std::memory_order_acquire); }
    // A shared reference to the held tape (null without one): the tape is freed with
    // VEXAPI_Ctl_FreeTape when the session and every such reference (workspaces included) have
    // let it go, so a holder keeps using it after the session recorded anew or loaded another tape.
    std::shared_ptr<Tape> sharedTape() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return tapeOwner_;
    }
    // The generation of the held tape at the time the session took it (0 without a tape).
    uint64_t tapeGeneration() const noexcept { return published_.generation.load(std::memory_order_acquire); }
    // A session of its own over the tape held now (by a shared reference), with the root block and
    // the two check words but no check records: workspaces it makes keep replaying that tape while
    // this session records anew or loads another. Never records; throws std::bad_alloc.
    std::shared_ptr<VEXAFunctions> replica() const {
        std::shared_ptr<VEXAFunctions> r = create();
        std::shared_ptr<CheckBlock> words = emptyChecks();
        std::lock_guard<std::mutex> hold(mutex_);
        words->combined = checks_->combined;
        words->blockAllOk = checks_->blockAllOk;
        std::lock_guard<std::mutex> holdReplica(r->mutex_);  // r is not shared yet: no order to keep
        r->tapeOwner_ = tapeOwner_;
        r->tape_ = tape_;
        r->tapeGeneration_ = tapeGeneration_;
        r->rootBlockId_ = rootBlockId_;
        r->checks_ = std::move(words);
        r->publishLocked();
        return r;
    }
    // The check block of the held tape. The reference holds only while no other thread records
    // anew, loads or resets the checks through this session; sharedChecks() stays valid.
    const CheckBlock& checks() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return *checks_;
    }
    SharedChecks sharedChecks() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return checks_;
    }
    uint64_t rootBlockId() const noexcept { return published_.root.load(std::memory_order_acquire); }
    bool ownsRecording() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return claim_ != nullptr;
    }
    std::vector<RecordingOption> options() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return options_;
    }

    // Throws std::logic_error unless a workspace bound to `tape` at `generation` belongs to the
    // tape this session holds: a session drives (`drive`) and reads the checks of only workspaces
    // made for its own tape. `op` names the refusing member in the text.
    void requireOwnTape(const char* op, const Tape* tape, uint64_t generation, bool drive) const {
        (void)ownHeld(op, tape, generation, drive);
    }

    // The words that name the held tape and its checks, read together without the session's lock.
    struct Held {
        Tape* tape = nullptr;
        uint64_t generation = 0;
        uint64_t combined = 0;
        uint64_t blockAllOk = 0;
        uint64_t root = 0;
    };
    Held heldNow() const noexcept {
        for (;;) {
            // A word written by a later write pass carries that pass's odd step with it (acquire),
            // so the second read of the sequence then differs from the first.
            const uint64_t before = published_.sequence.load(std::memory_order_acquire);
            Held h;
            h.tape = published_.tape.load(std::memory_order_acquire);
            h.generation = published_.generation.load(std::memory_order_acquire);
            h.combined = published_.combined.load(std::memory_order_acquire);
            h.blockAllOk = published_.blockAllOk.load(std::memory_order_acquire);
            h.root = published_.root.load(std::memory_order_acquire);
            if ((before & 1) == 0 && published_.sequence.load(std::memory_order_relaxed) == before) return h;
            std::this_thread::yield();  // a write pass is under way (a few stores): let it finish
        }
    }

    // heldNow(), under requireOwnTape()'s test of the workspace bound to `tape` at `generation`.
    Held ownHeld(const char* op, const Tape* tape, uint64_t generation, bool drive) const {
        const Held held = heldNow();
        if (tape != held.tape || generation != held.generation) throwForeignTape(op, drive);
        return held;
    }

    // The check block, under the test that the workspace bound to `tape` at `generation` belongs
    // to the tape this session holds (as requireOwnTape()).
    SharedChecks checksForOwnTape(const char* op, const Tape* tape, uint64_t generation) const {
        std::lock_guard<std::mutex> hold(mutex_);
        if (tape != tape_ || generation != tapeGeneration_) throwForeignTape(op, false);
        return checks_;
    }

private:
    // The start, under the lock, once no orphan is left on the calling thread: a replaced tape
    // goes to `released`, which the caller lets go after the lock.
    void startLocked(std::shared_ptr<Tape>& released) {
        if (stopping_ && placeLocked() == RecordingPlace::ThisThread)
            throw std::runtime_error(
                "vexaNG::VEXAFunctions::startRecording: this session's recording is being stopped on this thread (the "
                "call came from code that the stop runs, such as a compute block's destructor) -- start again once "
                "stopRecording() has returned. Nothing was started.");
        if (placeLocked() == RecordingPlace::OtherThread)
            throw std::runtime_error(
                "vexaNG::VEXAFunctions::startRecording: this session is recording on another thread (thread " +
                threadTextLocked() +
                "); a recording belongs to the thread that started it -- stop it there with stopRecording(), or "
                "record on this thread with another session. Nothing was started.");
        if (recordingOpenOnThisThread()) throw AlreadyRecordingError(holderLocked(), !VEXAPI_Ctl_IsRecording());
        std::shared_ptr<detail::RecordingClaim> claim = std::make_shared<detail::RecordingClaim>();
        if (options_.empty()) {
            VEXAPI_Ctl_StartRecording();
        } else {
            std::vector<RecordingOption> copy(options_);
            VEXAPI_Ctl_StartRecordingWithOptions(copy.data(), copy.size());
        }
        if (VEXAPI_Ctl_GetLastError() == 3) {
            VEXAPI_Ctl_ClearError();
            throw std::runtime_error(
                "vexaNG: out of idoubleNGG recording-session ids (2^24 per process). Recording was NOT started. "
                "Restart the process.");
        }
        if (!recordingOpenOnThisThread()) throw std::bad_alloc();  // the engine could not allocate one
        // A claim lost with its thread is let go so that the thread, should it come back to its
        // host and go on, discards that recording at its next start or stop.
        forgetLocked(detail::RecordingClaim::kSessionMovedOn);
        takeTapeLocked(released);
        claim->thread = std::this_thread::get_id();
        claim->generation = VEXAPI_Ctl_Test_GetSessionGen();
        detail::threadRecordingSlot().claim = claim;
        claim_ = std::move(claim);
        rootBlockId_ = 0;
        publishLocked();
    }

    // A shared reference that frees t with VEXAPI_Ctl_FreeTape; t is freed also when the reference
    // cannot be made (std::bad_alloc).
    static std::shared_ptr<Tape> ownTape(Tape* t) {
        return std::shared_ptr<Tape>(t, [](Tape* p) { VEXAPI_Ctl_FreeTape(p); });
    }

    static std::shared_ptr<CheckBlock> emptyChecks() {
        return std::shared_ptr<CheckBlock>(new CheckBlock{}, [](CheckBlock* c) {
            c->releaseBuffers();
            delete c;
        });
    }

    [[noreturn]] static void throwForeignTape(const char* op, bool drive) {
        throw std::logic_error(std::string(op) +
                               ": the workspace was made for another tape (a workspace serves only the tape of "
                               "the session that created it, and replica() sessions of that session) -- drive it "
                               "through the session that made it, or create one for this tape with this "
                               "session's createWorkSpace(). " +
                               (drive ? "Nothing was replayed." : "Nothing was read."));
    }

    RecordingPlace placeLocked() const noexcept {
        if (!claim_) return RecordingPlace::None;
        const int state = claim_->state.load();
        const bool here = claim_->thread == std::this_thread::get_id();
        if (stopping_) return here ? RecordingPlace::ThisThread : RecordingPlace::OtherThread;
        if (state == detail::RecordingClaim::kThreadEnded) return RecordingPlace::ThreadEnded;
        if (!here && state == detail::RecordingClaim::kHostCleared) return RecordingPlace::ThreadEnded;
        if (!here && state == detail::RecordingClaim::kHostLeft) return RecordingPlace::ThreadLeftHost;
        return here ? RecordingPlace::ThisThread : RecordingPlace::OtherThread;
    }
    std::string threadTextLocked() const { return claim_ ? detail::threadText(claim_->thread) : std::string(); }

    // What became of a recording lost with its thread (RecordingPlace ThreadEnded or ThreadLeftHost).
    std::string lostTextLocked() const {
        return placeLocked() == RecordingPlace::ThreadEnded
                   ? "the recording of this session was discarded when the thread that started it (thread " +
                         threadTextLocked() + ") ended without stopping it"
                   : "the recording of this session was lost when the thread that started it (thread " +
                         threadTextLocked() + ") left the host interpreter without stopping it";
    }

    // What holds the recording open on the calling thread (one is open).
    RecordingHolder holderLocked() const noexcept {
        const std::shared_ptr<detail::RecordingClaim>& slot = detail::threadRecordingSlot().claim;
        const bool claimed = slot && slot->generation == VEXAPI_Ctl_Test_GetSessionGen() &&
                             slot->state.load() != detail::RecordingClaim::kThreadEnded;
        if (!claimed) return RecordingHolder::CInterface;
        return slot == claim_ ? RecordingHolder::ThisSession : RecordingHolder::OtherSession;
    }

    // Lets go of the recording this session opened without stopping it, marking its claim `to`:
    // a thread that still has it open discards it at its next start or stop.
    void forgetLocked(int to) noexcept {
        if (claim_) detail::markClaim(*claim_, to);
        claim_.reset();
    }

    // Moves the held tape into `out` (the caller frees it after the lock) and holds none.
    void takeTapeLocked(std::shared_ptr<Tape>& out) noexcept {
        out = std::move(tapeOwner_);
        tapeOwner_.reset();
        tape_ = nullptr;
        tapeGeneration_ = 0;
    }

    void refuseLoadWhileRecordingLocked() const {
        // A load replaces the tape a recording of this session would seal: refused while it records.
        switch (placeLocked()) {
            case RecordingPlace::ThisThread:
                throw std::runtime_error(
                    "vexaNG::VEXAFunctions::loadTape: this session is recording -- stop the recording first "
                    "(stopRecording()), then load. Nothing was loaded; the recording goes on.");
            case RecordingPlace::OtherThread:
                throw std::runtime_error(
                    "vexaNG::VEXAFunctions::loadTape: this session is recording on another thread (thread " +
                    threadTextLocked() +
                    ") -- stop the recording first (stopRecording() on that thread), then load. Nothing was "
                    "loaded; the recording goes on.");
            default: break;
        }
    }

    // The decision of a stop, under the lock: refused (with its text) unless this session's
    // recording is the engine's open one on the calling thread; else the claim leaves the thread's
    // slot and the session reads as stopping until finishStop() has run.
    void beginStopLocked() {
        if (stopping_ && placeLocked() == RecordingPlace::ThisThread)
            throw std::runtime_error(
                "vexaNG::VEXAFunctions::stopRecording: this session's recording is already being stopped on this "
                "thread (the call came from code that the stop runs, such as a compute block's destructor); that "
                "stop takes the tape. Nothing was stopped.");
        switch (placeLocked()) {
            case RecordingPlace::ThisThread: break;
            case RecordingPlace::OtherThread:
                throw std::runtime_error(
                    "vexaNG::VEXAFunctions::stopRecording: this session records on another thread (thread " +
                    threadTextLocked() +
                    "); a recording belongs to the thread that started it -- call stopRecording() on that thread. "
                    "Nothing was stopped.");
            case RecordingPlace::ThreadEnded:
            case RecordingPlace::ThreadLeftHost: {
                const std::string lost = lostTextLocked();
                forgetLocked(detail::RecordingClaim::kSessionMovedOn);
                throw std::runtime_error("vexaNG::VEXAFunctions::stopRecording: " + lost +
                                         "; no tape was made -- record again with startRecording() and "
                                         "stopRecording() on one thread.");
            }
            case RecordingPlace::None:
                if (recordingOpenOnThisThread())
                    throw std::runtime_error(
                        "vexaNG::VEXAFunctions::stopRecording called on a kernel that didn't own the active "
                        "recording");
                throw std::runtime_error("vexaNG::VEXAFunctions::stopRecording called while not recording");
        }
        // The recording this session opened must still be the engine's: one stopped through the C
        // interface made no tape here, and a recording started after that is not this session's.
        const bool engines = recordingOpenOnThisThread() && VEXAPI_Ctl_Test_GetSessionGen() == claim_->generation;
        std::shared_ptr<detail::RecordingClaim>& slot = detail::threadRecordingSlot().claim;
        if (slot == claim_) slot.reset();
        if (!engines) {
            const bool other = recordingOpenOnThisThread();
            claim_.reset();
            throw std::runtime_error(
                std::string("vexaNG::VEXAFunctions::stopRecording: the recording of this session was stopped "
                            "through the C interface (VEXAPI_Ctl_StopRecording); no tape was made -- record again "
                            "with startRecording() and stopRecording() on one thread.") +
                (other ? " The recording open on this thread now is not this session's and goes on." : ""));
        }
        stopping_ = true;
    }

    // The stop after beginStopLocked(), on the recording's thread and without the lock: the engine
    // hands over the checks and seals (or, for a failed recording, destroys) the recording, which
    // may run code of its blocks; then the tape and `taken`, the checks, are installed under the
    // lock and the session stops reading as stopping. Throws std::bad_alloc when the engine
    // reported an allocation failure (no tape; the checks stay with the session); the engine's
    // error (1) is left set, as every other failed stop leaves its code, for the caller to read.
    void finishStop(std::shared_ptr<CheckBlock> taken) {
        CheckBlock& checks = *taken;
        VEXAPI_Ctl_GetRegisteredChecks(&checks.combined, &checks.records, &checks.recordsLength,
                                       &checks.recordsCapacity, &checks.count, &checks.strings,
                                       &checks.stringsLength, &checks.contexts, &checks.contextsLength,
                                       &checks.contextsCapacity);
        Tape* t = VEXAPI_Ctl_StopRecording();
        const bool allocationFailed = VEXAPI_Ctl_GetLastError() == 1;
        if (allocationFailed) {
            if (t) VEXAPI_Ctl_FreeTape(t);
            t = nullptr;
        }
        std::shared_ptr<Tape> sealed;
        std::exception_ptr failure;
        if (t) {
            try {
                sealed = ownTape(t);
            } catch (...) {
                failure = std::current_exception();  // t was freed
                t = nullptr;
            }
        }
        checks.blockAllOk = t ? VEXAPI_Ctl_TapeCbAllOkIdx(t) : 0;
        const uint64_t generation = t ? VEXAPI_Ctl_TapeGeneration(t) : 0;
        std::shared_ptr<Tape> released;  // freed after the lock
        SharedChecks oldChecks;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = false;
            claim_.reset();
            takeTapeLocked(released);
            oldChecks = std::move(checks_);
            checks_ = std::move(taken);
            if (sealed) {
                tapeOwner_ = std::move(sealed);
                tape_ = t;
                tapeGeneration_ = generation;
            }
            publishLocked();
        }
        if (failure) std::rethrow_exception(failure);
        if (allocationFailed) throw std::bad_alloc();
    }

    // Takes the calling thread's recording out of its slot when the session that opened it let go
    // of it on another thread, and says which case it was; discardOpenRecording() then frees it.
    static Orphan takeOrphanedRecording() noexcept {
        std::shared_ptr<detail::RecordingClaim>& claim = detail::threadRecordingSlot().claim;
        if (!claim) return Orphan::None;
        const int state = claim->state.load();
        if (state != detail::RecordingClaim::kSessionDropped && state != detail::RecordingClaim::kSessionMovedOn)
            return Orphan::None;
        const bool ours = claim->generation == VEXAPI_Ctl_Test_GetSessionGen();
        claim.reset();
        if (!ours || !VEXAPI_Ctl_IsRecordingOpen()) return Orphan::None;  // not that recording: left alone
        return state == detail::RecordingClaim::kSessionDropped ? Orphan::Dropped : Orphan::MovedOn;
    }
    // Stops the calling thread's recording and frees its tape unseen; no session's lock is held.
    static void discardOpenRecording() noexcept {
        Tape* t = VEXAPI_Ctl_StopRecording();
        if (t) VEXAPI_Ctl_FreeTape(t);
    }

    // Copies the words replays read into the sequence-locked mirror (writers hold the lock).
    void publishLocked() noexcept {
        const uint64_t s = published_.sequence.load(std::memory_order_relaxed);
        published_.sequence.store(s + 1, std::memory_order_relaxed);
        published_.tape.store(tape_, std::memory_order_release);
        published_.generation.store(tapeGeneration_, std::memory_order_release);
        published_.combined.store(checks_->combined, std::memory_order_release);
        published_.blockAllOk.store(checks_->blockAllOk, std::memory_order_release);
        published_.root.store(rootBlockId_, std::memory_order_release);
        published_.sequence.store(s + 2, std::memory_order_release);
    }

    // Throws std::runtime_error while the session records (on any thread), or when its recording
    // was lost with the thread that made it; `op` names the refusing member, `outcome` ends the text.
    void requireNoRecordingLocked(const char* op, const char* outcome) const {
        switch (placeLocked()) {
            case RecordingPlace::ThisThread:
                throw std::runtime_error(std::string("vexaNG::VEXAFunctions::") + op +
                                         ": the recording is still open -- call stopRecording() first; a workspace "
                                         "replays the sealed tape. " +
                                         outcome);
            case RecordingPlace::OtherThread:
                throw std::runtime_error(
                    std::string("vexaNG::VEXAFunctions::") + op + ": this session records on another thread (thread " +
                    threadTextLocked() +
                    ") and holds no sealed tape until that thread's stopRecording() -- wait for that stop, or replay "
                    "through a replica() of this session taken after a stop (a session of its own over the tape held "
                    "then, which a new recording of this session leaves alone). " +
                    outcome);
            case RecordingPlace::ThreadEnded:
            case RecordingPlace::ThreadLeftHost:
                throw std::runtime_error(std::string("vexaNG::VEXAFunctions::") + op + ": " + lostTextLocked() +
                                         "; there is no tape -- record again (startRecording() ... stopRecording() "
                                         "on one thread) or loadTape(). " +
                                         outcome);
            default: break;
        }
    }

    // The root block to replay on the workspace bound to `tape` at `generation`, with the tests of
    // forward() and reverse(): read without the lock when they pass, under it to say why not.
    uint64_t replayRoot(const char* op, const char* name, const Tape* tape, uint64_t generation) const {
        const Held held = heldNow();
        if (held.tape && held.tape == tape && held.generation == generation) return held.root;
        std::lock_guard<std::mutex> hold(mutex_);
        if (tape != tape_ || generation != tapeGeneration_) throwForeignTape(op, true);
        if (tape_) return rootBlockId_;
        requireNoRecordingLocked(name, "Nothing was replayed.");
        throw std::runtime_error(std::string("vexaNG::VEXAFunctions::") + name +
                                 ": the session holds no sealed tape (none was recorded or loaded, or the "
                                 "recording failed) -- record one (startRecording() ... stopRecording()) or "
                                 "loadTape() first. Nothing was replayed.");
    }

    // What replays read without the lock: a copy of the held tape's words, written under the lock
    // between two steps of `sequence` (odd while a write is under way).
    struct Published {
        std::atomic<uint64_t> sequence{0};
        std::atomic<Tape*> tape{nullptr};
        std::atomic<uint64_t> generation{0};
        std::atomic<uint64_t> combined{0};
        std::atomic<uint64_t> blockAllOk{0};
        std::atomic<uint64_t> root{0};
    };

    mutable std::mutex mutex_;  // guards every member below; never held across a replay
    std::shared_ptr<CheckBlock> checks_;  // never null
    Tape* tape_ = nullptr;
    std::shared_ptr<Tape> tapeOwner_;
    std::vector<RecordingOption> options_;
    uint64_t rootBlockId_ = 0;
    uint64_t tapeGeneration_ = 0;
    std::shared_ptr<detail::RecordingClaim> claim_;  // of the recording the session opened, while it owns one
    bool stopping_ = false;  // the claim's thread stops that recording (beginStopLocked() to finishStop())
    Published published_;
};

}  // namespace vexaNG

#include "vexaNG/VEXAWorkSpace.h"
