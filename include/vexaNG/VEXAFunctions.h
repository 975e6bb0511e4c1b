// vexaNG::VEXAFunctions: the client SDK's recording session. One object stands for one recording
// and, once it is sealed (or a saved tape is loaded), for the sealed tape it owns: recording
// options, start and stop, the registered error checks, save and load, compilation and the
// queries a client makes on its tape. Header-only; clients compile it in, the engine never
// includes it. Every engine call is an export of vexaNG/apiNG.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    // kHostCleared: a host interpreter let go of the thread's state (as its thread ends, before a
    // join() of it returns, and before this thread's destructors run): to other threads the
    // recording is then lost with its thread, while the thread itself, should it go on (one that
    // leaves and enters the interpreter again), still records through it.
    enum : int { kOpen = 0, kSessionDropped = 1, kThreadEnded = 2, kHostCleared = 3 };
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

// Called by a host interpreter on the thread whose state it clears (see kHostCleared).
inline void noteHostThreadStateCleared() noexcept {
    const std::shared_ptr<RecordingClaim>& claim = threadRecordingSlot().claim;
    if (!claim) return;
    int open = RecordingClaim::kOpen;
    claim->state.compare_exchange_strong(open, RecordingClaim::kHostCleared);
}

// A claim whose session lets go of it without stopping: the recording thread's next start or
// stop discards the recording (a claim whose thread has ended keeps that state).
inline void markClaimDropped(RecordingClaim& claim) noexcept {
    for (int from : {int(RecordingClaim::kOpen), int(RecordingClaim::kHostCleared)}) {
        int expected = from;
        if (claim.state.compare_exchange_strong(expected, RecordingClaim::kSessionDropped)) return;
    }
}

inline std::string threadText(std::thread::id id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

}  // namespace detail

class VEXAFunctions : public std::enable_shared_from_this<VEXAFunctions> {
    struct Token {};

public:
    // Sessions are made through create() only: workspaces keep a shared reference to theirs.
    explicit VEXAFunctions(Token) {}
    static std::shared_ptr<VEXAFunctions> create() { return std::make_shared<VEXAFunctions>(Token{}); }

    VEXAFunctions(const VEXAFunctions&) = delete;
    VEXAFunctions& operator=(const VEXAFunctions&) = delete;

    ~VEXAFunctions() {
        dropRecording();
        setTape(nullptr);
        checks_.releaseBuffers();
    }

    // Where the recording this session opened stands, seen from the calling thread.
    enum class RecordingPlace {
        None,         // the session has no open recording
        ThisThread,   // it records on the calling thread (also while paused)
        OtherThread,  // it records on another thread
        ThreadEnded,  // the thread that recorded ended without stopping: the engine discarded it
    };
    RecordingPlace recordingPlace() const noexcept {
        if (!claim_) return RecordingPlace::None;
        const int state = claim_->state.load();
        const bool here = claim_->thread == std::this_thread::get_id();
        if (state == detail::RecordingClaim::kThreadEnded || (state == detail::RecordingClaim::kHostCleared && !here))
            return RecordingPlace::ThreadEnded;
        return here ? RecordingPlace::ThisThread : RecordingPlace::OtherThread;
    }
    // The thread the session's recording belongs to, as text (the number std::thread::id prints;
    // on Linux the pthread id, which Python's threading.get_ident() reports too).
    std::string recordingThreadText() const { return claim_ ? detail::threadText(claim_->thread) : std::string(); }

    // Lets go of the recording this session opened, as its destructor does: on the recording's
    // own thread the recording is stopped (the sealed tape taken as by stopRecording()); on any
    // other thread it is left open there and marked as dropped, so that the next start or stop
    // of a session on that thread discards it (discardOrphanedRecording()).
    void dropRecording() noexcept {
        if (recordingPlace() == RecordingPlace::ThisThread) {
            try {
                stopRecording();
            } catch (...) {
            }
        }
        forgetRecording();
    }

    // Whether a recording is open on the calling thread, paused or not: an engine recording that
    // records now, or one a session opened here and has not stopped (a paused one included).
    static bool recordingOpenOnThisThread() noexcept {
        if (VEXAPI_Ctl_IsRecording()) return true;
        const std::shared_ptr<detail::RecordingClaim>& claim = detail::threadRecordingSlot().claim;
        if (!claim) return false;
        const int state = claim->state.load();
        return (state == detail::RecordingClaim::kOpen || state == detail::RecordingClaim::kHostCleared) &&
               claim->generation == VEXAPI_Ctl_Test_GetSessionGen();
    }

    // Discards the calling thread's recording when the session that opened it was dropped on
    // another thread (no one else could ever stop it); true when it did. The recording's tape is
    // freed unseen. Every start and stop of a session calls it first.
    static bool discardOrphanedRecording() noexcept {
        std::shared_ptr<detail::RecordingClaim>& claim = detail::threadRecordingSlot().claim;
        if (!claim || claim->state.load() != detail::RecordingClaim::kSessionDropped) return false;
        const bool ours = claim->generation == VEXAPI_Ctl_Test_GetSessionGen();
        claim.reset();
        if (!ours) return false;  // the engine has recorded anew since: not that recording
        const bool recording = VEXAPI_Ctl_IsRecording() != 0;
        Tape* t = VEXAPI_Ctl_StopRecording();
        if (t) VEXAPI_Ctl_FreeTape(t);
        return recording || t;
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
        for (RecordingOption& o : options_) {
            if (o.key == id) {
                o.value = value;
                return;
            }
        }
        options_.push_back(RecordingOption{id, value});
    }

    // Opens a recording on the calling thread with the stored options (a held tape is let go).
    // Refused, changing nothing, while the session records on another thread and while the
    // calling thread has a recording open, paused or not; a recording left here by a session
    // dropped on another thread is discarded first, with a notice on standard error.
    void startRecording() {
        const RecordingPlace place = recordingPlace();
        if (place == RecordingPlace::OtherThread)
            throw std::runtime_error(
                "vexaNG::VEXAFunctions::startRecording: this session is recording on another thread (thread " +
                recordingThreadText() +
                "); a recording belongs to the thread that started it -- stop it there with stopRecording(), or "
                "record on this thread with another session. Nothing was started.");
        if (discardOrphanedRecording())
            std::fputs("[vexa] startRecording: the recording open on this thread belonged to a session that was "
                       "dropped on another thread; it was discarded (no tape) before the new recording started.\n",
                       stderr);
        if (recordingOpenOnThisThread())
            throw std::runtime_error("vexaNG::VEXAFunctions::startRecording called while already recording");
        const uint64_t before = VEXAPI_Ctl_Test_GetSessionGen();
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
        // The engine starts nothing while a recording of the thread is open (a paused one too).
        if (VEXAPI_Ctl_Test_GetSessionGen() == before)
            throw std::runtime_error("vexaNG::VEXAFunctions::startRecording called while already recording");
        if (tape_) setTape(nullptr);
        claim->thread = std::this_thread::get_id();
        claim->generation = VEXAPI_Ctl_Test_GetSessionGen();
        detail::threadRecordingSlot().claim = claim;
        claim_ = std::move(claim);
        rootBlockId_ = 0;
    }

    // Seals the recording this session opened on the calling thread and takes its tape. Refused
    // on any other thread; a recording lost with its thread, and one left here by a session
    // dropped on another thread, are let go with an error that says so.
    void stopRecording() {
        switch (recordingPlace()) {
            case RecordingPlace::ThisThread: break;
            case RecordingPlace::OtherThread:
                throw std::runtime_error(
                    "vexaNG::VEXAFunctions::stopRecording: this session records on another thread (thread " +
                    recordingThreadText() +
                    "); a recording belongs to the thread that started it -- call stopRecording() on that thread. "
                    "Nothing was stopped.");
            case RecordingPlace::ThreadEnded: {
                const std::string thread = recordingThreadText();
                forgetRecording();
                throw std::runtime_error(
                    "vexaNG::VEXAFunctions::stopRecording: the recording of this session was discarded when the "
                    "thread that started it (thread " +
                    thread +
                    ") ended without stopping it; no tape was made -- record again with startRecording() and "
                    "stopRecording() on one thread.");
            }
            case RecordingPlace::None:
                if (discardOrphanedRecording())
                    throw std::runtime_error(
                        "vexaNG::VEXAFunctions::stopRecording: the recording open on this thread belonged to a "
                        "session that was dropped on another thread; it was discarded (no tape). This thread can "
                        "record again: startRecording() on a live session.");
                if (recordingOpenOnThisThread())
                    throw std::runtime_error(
                        "vexaNG::VEXAFunctions::stopRecording called on a kernel that didn't own the active "
                        "recording");
                throw std::runtime_error("vexaNG::VEXAFunctions::stopRecording called while not recording");
        }
        {
            std::shared_ptr<detail::RecordingClaim>& slot = detail::threadRecordingSlot().claim;
            if (slot == claim_) slot.reset();
            claim_.reset();
        }
        resetRegisteredChecks();
        VEXAPI_Ctl_GetRegisteredChecks(&checks_.combined, &checks_.records, &checks_.recordsLength,
                                       &checks_.recordsCapacity, &checks_.count, &checks_.strings,
                                       &checks_.stringsLength, &checks_.contexts, &checks_.contextsLength,
                                       &checks_.contextsCapacity);
        Tape* t = VEXAPI_Ctl_StopRecording();
        if (VEXAPI_Ctl_GetLastError() == 1) {
            VEXAPI_Ctl_ClearError();
            if (t) VEXAPI_Ctl_FreeTape(t);
            throw std::bad_alloc();
        }
        setTape(t);
        checks_.blockAllOk = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    }

    void resetRegisteredChecks() {
        checks_.releaseBuffers();
        checks_ = CheckBlock{};
    }

    std::vector<uint8_t> saveTape() const {
        const uint64_t n = VEXAPI_Ctl_TapeSaveBytes(tape_, 0, nullptr, 0);
        if (n == 0)
            throw std::runtime_error(
                "vexaNG::VEXAFunctions::saveTape: nothing to save \xe2\x80\x94 no sealed tape owned (record + "
                "stopRecording first) or invalid serialize mode");
        std::vector<uint8_t> bytes(n);
        if (VEXAPI_Ctl_TapeSaveBytes(tape_, 0, bytes.data(), n) != n)
            throw std::runtime_error(
                "vexaNG::VEXAFunctions::saveTape: fill pass wrote a different byte count than the size pass reported");
        return bytes;
    }

    // Replaces the held tape by one read from a tape stream; refused while the session records.
    void loadTape(const void* bytes, uint64_t length) {
        // A load replaces the tape a recording of this session would seal: refused while it records.
        switch (recordingPlace()) {
            case RecordingPlace::ThisThread:
                throw std::runtime_error(
                    "vexaNG::VEXAFunctions::loadTape: this session is recording -- stop the recording first "
                    "(stopRecording()), then load. Nothing was loaded; the recording goes on.");
            case RecordingPlace::OtherThread:
                throw std::runtime_error(
                    "vexaNG::VEXAFunctions::loadTape: this session is recording on another thread (thread " +
                    recordingThreadText() +
                    ") -- stop the recording first (stopRecording() on that thread), then load. Nothing was "
                    "loaded; the recording goes on.");
            default: break;
        }
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(bytes, length);
        if (!t)
            throw std::runtime_error(
                "vexaNG::VEXAFunctions::loadTape: stream refused (bad magic / stream or IR version mismatch / "
                "truncation / malformed section) - a version mismatch prints the offending and expected versions "
                "on stderr");
        if (t != tape_) setTape(t);
        rootBlockId_ = 0;
        forgetRecording();  // a recording whose thread ended is let go
        resetRegisteredChecks();
        VEXAPI_Ctl_TapeCopyErrorChecks(tape_, &checks_.combined, &checks_.records, &checks_.recordsLength,
                                       &checks_.count, &checks_.strings, &checks_.stringsLength, &checks_.contexts,
                                       &checks_.contextsLength);
        checks_.blockAllOk = VEXAPI_Ctl_TapeCbAllOkIdx(tape_);
    }

    // Compiles every segment's forward and reverse kernels with one backend id and returns
    // {forward kernel count, reverse kernel count} of the tape. The machine-code ids 13 to 17
    // build the reverse kernels on a second thread beside the forward ones unless
    // VEXANG_SERIAL_COMPILE begins with '1' (read at every call). An id the engine refuses (the
    // host cannot run it, no such id, a block of the tape that does not replay on its workspace
    // kind) compiles nothing and leaves every segment to a later compile; the engine's notice of
    // it goes to standard error once per call (the host's once per id in the process). Never
    // throws.
    std::pair<uint64_t, uint64_t> compile(uint32_t id) noexcept { return compileTape(tape_, id); }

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
    std::pair<uint64_t, uint64_t> compileSerial(uint32_t id) noexcept { return compileSerialTape(tape_, id); }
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
        uint32_t mask = 0;
        for (uint64_t node = 0; VEXAPI_Ctl_CBNodeSupportedKinds(tape, node, &mask); ++node)
            if (!((mask >> kKinds[id - 13]) & 1)) return false;
        return true;
    }

    // {segments with an installed forward kernel, installed reverse kernels} of the tape now.
    std::pair<uint64_t, uint64_t> kernelCounts() const noexcept { return kernelCountsOf(tape_); }
    static std::pair<uint64_t, uint64_t> kernelCountsOf(const Tape* tape) noexcept {
        const uint64_t n = VEXAPI_Ctl_TapeCheckPointCount(tape);
        uint64_t forward = 0;
        for (uint64_t s = 0; tape && s <= n; ++s) forward += VEXAPI_Ctl_TapeSegmentCompiled(tape, s) ? 1 : 0;
        return {forward, tape ? VEXAPI_Ctl_TapeReverseKernelCount(tape) : 0};
    }

    std::vector<PassiveWarning> passiveWarnings() const {
        std::vector<PassiveWarning> rows;
        if (tape_) {
            const uint64_t n = VEXAPI_Ctl_GetTapePassiveWarningsCount(tape_);
            rows.reserve(n);
            for (uint64_t i = 0; i < n; ++i) {
                PassiveWarning row{};
                if (VEXAPI_Ctl_GetTapePassiveWarning(tape_, i, &row)) rows.push_back(row);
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
        std::vector<CmpSwitchRecord> records;
        if (!tape_) return records;
        const uint64_t n = VEXAPI_Ctl_TapeCmpSwitchCount(tape_);
        records.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            CmpSwitch row{};
            if (!VEXAPI_Ctl_TapeCmpSwitchAt(tape_, i, &row)) continue;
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
            r.has_source = VEXAPI_Ctl_TapeCmpSwitchDbgAt(tape_, i, &r.source) != 0;
            records.push_back(r);
        }
        return records;
    }

    // A workspace of lane kind K over this session's tape (defined with the workspace). Throws
    // std::runtime_error while the session's recording is open (the workspace would be bound to no
    // tape) or when that recording was lost with its thread.
    template <class K>
    std::shared_ptr<VEXAWorkSpace<K, 0>> createWorkSpace();
    // Drive the compute-block replay of the root block on a workspace made by this session (or by
    // a replica() of it: the same tape). A workspace made for another tape is refused with
    // std::logic_error; without a sealed tape (none recorded or loaded, or the recording still
    // open) they throw std::runtime_error. Either way nothing is replayed.
    template <class K>
    void forward(VEXAWorkSpace<K, 0>& ws) const;
    template <class K>
    void reverse(VEXAWorkSpace<K, 0>& ws) const;

    Tape* tape() const { return tape_; }
    // A shared reference to the held tape (null without one): the tape is freed with
    // VEXAPI_Ctl_FreeTape when the session and every such reference have let it go, so a holder
    // keeps using it after the session recorded anew or loaded another tape.
    std::shared_ptr<Tape> sharedTape() const { return tapeOwner_; }
    // The generation of the held tape at the time the session took it (0 without a tape).
    uint64_t tapeGeneration() const { return tapeGeneration_; }
    // A session of its own over the tape held now (by a shared reference), with the root block and
    // the two check words but no check records: workspaces it makes keep replaying that tape while
    // this session records anew or loads another. Never records; throws std::bad_alloc.
    std::shared_ptr<VEXAFunctions> replica() const {
        std::shared_ptr<VEXAFunctions> r = create();
        r->tapeOwner_ = tapeOwner_;
        r->tape_ = tape_;
        r->tapeGeneration_ = tapeGeneration_;
        r->rootBlockId_ = rootBlockId_;
        r->checks_.combined = checks_.combined;
        r->checks_.blockAllOk = checks_.blockAllOk;
        return r;
    }
    const CheckBlock& checks() const { return checks_; }
    uint64_t rootBlockId() const { return rootBlockId_; }
    bool ownsRecording() const { return claim_ != nullptr; }
    const std::vector<RecordingOption>& options() const { return options_; }

    // Throws std::logic_error unless a workspace bound to `tape` at `generation` belongs to the
    // tape this session holds: a session drives (`drive`) and reads the checks of only workspaces
    // made for its own tape. `op` names the refusing member in the text.
    void requireOwnTape(const char* op, const Tape* tape, uint64_t generation, bool drive) const {
        if (tape == tape_ && generation == tapeGeneration_) return;
        throw std::logic_error(std::string(op) +
                               ": the workspace was made for another tape (a workspace serves only the tape of "
                               "the session that created it, and replica() sessions of that session) -- drive it "
                               "through the session that made it, or create one for this tape with this "
                               "session's createWorkSpace(). " +
                               (drive ? "Nothing was replayed." : "Nothing was read."));
    }

private:
    // Lets go of the recording this session opened without stopping it: a thread that still has it
    // open discards it at its next start or stop.
    void forgetRecording() noexcept {
        if (claim_) detail::markClaimDropped(*claim_);
        claim_.reset();
    }

    // Throws std::runtime_error while the session records (on any thread), or when its recording
    // was lost with the thread that made it; `op` names the refusing member, `outcome` ends the text.
    void requireNoRecording(const char* op, const char* outcome) const {
        switch (recordingPlace()) {
            case RecordingPlace::ThisThread:
            case RecordingPlace::OtherThread:
                throw std::runtime_error(std::string("vexaNG::VEXAFunctions::") + op +
                                         ": the recording is still open -- call stopRecording() first; a workspace "
                                         "replays the sealed tape. " +
                                         outcome);
            case RecordingPlace::ThreadEnded:
                throw std::runtime_error(std::string("vexaNG::VEXAFunctions::") + op +
                                         ": the recording of this session was discarded when the thread that "
                                         "started it (thread " +
                                         recordingThreadText() +
                                         ") ended without stopping it; there is no tape -- record again "
                                         "(startRecording() ... stopRecording() on one thread) or loadTape(). " +
                                         outcome);
            default: break;
        }
    }

    // Throws std::runtime_error when the session holds no sealed tape to replay.
    void requireSealedTape(const char* op) const {
        if (tape_) return;
        requireNoRecording(op, "Nothing was replayed.");
        throw std::runtime_error(std::string("vexaNG::VEXAFunctions::") + op +
                                 ": the session holds no sealed tape (none was recorded or loaded, or the "
                                 "recording failed) -- record one (startRecording() ... stopRecording()) or "
                                 "loadTape() first. Nothing was replayed.");
    }

    // Takes over t (null: lets go of the held tape). When the shared reference cannot be made,
    // t is freed and std::bad_alloc thrown, with the session left without a tape.
    void setTape(Tape* t) {
        tape_ = nullptr;
        tapeGeneration_ = 0;
        tapeOwner_.reset();
        if (!t) return;
        tapeOwner_ = std::shared_ptr<Tape>(t, [](Tape* p) { VEXAPI_Ctl_FreeTape(p); });
        tape_ = t;
        tapeGeneration_ = VEXAPI_Ctl_TapeGeneration(t);
    }

    CheckBlock checks_;
    Tape* tape_ = nullptr;
    std::shared_ptr<Tape> tapeOwner_;
    std::vector<RecordingOption> options_;
    uint64_t rootBlockId_ = 0;
    uint64_t tapeGeneration_ = 0;
    std::shared_ptr<detail::RecordingClaim> claim_;  // of the recording the session opened, while it owns one
};

}  // namespace vexaNG

#include "vexaNG/VEXAWorkSpace.h"
