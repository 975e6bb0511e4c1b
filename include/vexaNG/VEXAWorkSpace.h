// vexaNG::VEXAWorkSpace<K>: the caller-owned storage of one replay of a sealed tape on one lane
// kind: the value, adjoint and flag planes the engine's replay reads and writes, sized from the
// tape's bank counts when the workspace is bound, the execution record of the compute-block
// drive, per-handle setters and readers, adjoint seeds and the per-lane evaluation of error
// checks. Header-only SDK code; the engine never includes it.
//
// A workspace replays the tape it was bound to. It keeps a shared reference to the session that
// made it and one to that tape, which stays alive while the workspace does; every operation first
// checks that the session still holds that very tape (same address and generation): after the
// session recorded anew or loaded another tape, the workspace refuses with std::logic_error. A
// workspace is driven by one thread at a time; several workspaces of one tape replay in parallel. A session drives
// (and reads the checks of) only a workspace bound to the tape it holds itself: a workspace of
// another session's tape is refused with std::logic_error, whatever the two tapes' shapes.
#pragma once

#include "vexaNG/VEXAFunctions.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vexaNG {

// Lane kinds: the WorkspaceKind passed to the engine, the lane count and the plane alignment.
struct VEXAScalarF64 {
    static constexpr int32_t kind = VEXAPI_WS_ScalarF64;
    static constexpr unsigned lanes = 1;
    static constexpr size_t alignment = 16;
};
struct VEXAAvx2F64 {
    static constexpr int32_t kind = VEXAPI_WS_Avx2F64;
    static constexpr unsigned lanes = 4;
    static constexpr size_t alignment = 32;
};
struct VEXAAvx512F64 {
    static constexpr int32_t kind = VEXAPI_WS_Avx512F64;
    static constexpr unsigned lanes = 8;
    static constexpr size_t alignment = 64;
};
struct VEXAArm64F64 {
    static constexpr int32_t kind = VEXAPI_WS_Arm64F64;
    static constexpr unsigned lanes = 2;
    static constexpr size_t alignment = 16;
};

// A failed check that a client of the SDK latched itself: bit j of mask set when lane j failed.
struct CheckLaneMask {
    uint64_t mask = 0;
    std::string message;
};

// A walk over check records: the workspace's own records first, then the session's.
struct CheckCursor {
    const uint8_t* current = nullptr;      // null at the end
    const void* planes[16] = {};           // readable value planes (not bank 0, not frozen, count > 0)
    uint64_t counts[16] = {};              // slots per bank: a readable slot s has 1 <= s <= count
    const double* frozen[16] = {};         // the tape's frozen planes (banks 2, 6, 8, 10)
    uint64_t frozenExtent[16] = {};        // values in each frozen plane
    int32_t lane = -1;                     // -1: any lane
    uint32_t lanes = 1;
    const uint8_t* records = nullptr;      // the session's check records
    uint64_t recordsLength = 0;
    const uint8_t* strings = nullptr;
    uint64_t stringsLength = 0;
    const uint8_t* contexts = nullptr;
    uint64_t contextsLength = 0;
    uint64_t checkCount = 0;
    CBExec* exec = nullptr;
    const uint8_t* wsRecords = nullptr;    // the workspace's own check records
    uint64_t wsRecordsLength = 0;
    bool failedOnly = false;
    std::shared_ptr<const void> keep;      // keeps the session's check records alive while the cursor is
};

namespace detail {

inline constexpr uint64_t kRecordHead = 28;
inline constexpr uint64_t kEntryBytes = 9;

// Bank tests on the nibble of a varIdx.
constexpr bool bankPerLane(unsigned bank) { return (bank & 4) != 0; }
constexpr bool bankFrozen(unsigned bank) {
    if (bank == 0 || (bank & 1)) return false;
    return (bank & 8) ? (bank & 4) == 0 : (bank & 2) != 0;
}

inline uint64_t readU64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The byte length of the record at p inside [begin, begin + length), 0 when it does not fit.
inline uint64_t recordBytes(const uint8_t* begin, uint64_t length, const uint8_t* p) {
    const uint64_t offset = static_cast<uint64_t>(p - begin);
    if (offset > length || length - offset < kRecordHead) return 0;
    const uint64_t size = kRecordHead + kEntryBytes * p[27];
    return length - offset < size ? 0 : size;
}

// Whether the bool condition `code` reads false in `lane` (-1: in any lane) of a value plane laid
// out by the bank's rule: per-lane banks hold `lanes` cells per slot, lane-uniform banks one.
inline bool boolCellFailed(const uint8_t* plane, uint64_t count, uint64_t code, int32_t lane, uint32_t lanes) {
    const unsigned bank = code & 15;
    const uint64_t slot = code >> 4;
    if (!plane || slot == 0 || slot > count) return false;
    if (!bankPerLane(bank)) {
        if (lane < -1 || (lane >= 0 && static_cast<uint32_t>(lane) >= lanes)) return false;
        return plane[slot] == 0;
    }
    if (lane == -1) {
        for (uint32_t j = 0; j < lanes; ++j)
            if (plane[slot * lanes + j] == 0) return true;
        return false;
    }
    if (lane < 0 || static_cast<uint32_t>(lane) >= lanes) return false;
    return plane[slot * lanes + static_cast<uint32_t>(lane)] == 0;
}

inline bool maskMatches(uint64_t mask, int32_t lane) {
    if (lane < 0) return mask != 0;
    return lane < 64 && ((mask >> lane) & 1) != 0;
}

// Whether the record at p counts as failed for the cursor's lane.
inline bool recordFailed(const CheckCursor& c, const uint8_t* p) {
    const uint64_t condition = readU64(p + 1);
    if (p[0] == 11) return maskMatches(condition, c.lane);
    const unsigned bank = condition & 15;
    return boolCellFailed(static_cast<const uint8_t*>(c.planes[bank]), c.counts[bank], condition, c.lane, c.lanes);
}

}  // namespace detail

template <class K, int Reserved = 0>
class VEXAWorkSpace {
    static_assert(Reserved == 0, "the second template argument is 0");

public:
    static constexpr unsigned L = K::lanes;
    // What val() and diff() return: one double on the scalar kind, L of them otherwise.
    using Lanes = std::conditional_t<L == 1, double, std::array<double, L>>;

    explicit VEXAWorkSpace(std::shared_ptr<const VEXAFunctions> session) : session_(std::move(session)) {}
    VEXAWorkSpace(const VEXAWorkSpace&) = delete;
    VEXAWorkSpace& operator=(const VEXAWorkSpace&) = delete;
    ~VEXAWorkSpace() { release(); }

    // (Re)builds every plane over tape (which may be null). Throws std::bad_alloc when a plane
    // cannot be allocated; the workspace is then left released. Every cell a replay can read is
    // defined here, once, not per replay: an input whose record-time value the tape keeps (one
    // marked with a call site while call sites were tracked, the _DBG marks:
    // VEXAPI_Ctl_TapeInputValuePlane) holds that value, so such an input the caller never sets
    // replays as recorded; every other cell, an input whose value the tape does not keep
    // included, holds +0.0 (0 and false in the integer and bool banks). The shared form holds the
    // tape alive while the workspace is bound to it; with the plain pointer the caller keeps it.
    void bindToTape(std::shared_ptr<Tape> tape) {
        bindToTape(tape.get());
        tapeHold_ = std::move(tape);
    }
    void bindToTape(Tape* tape) {
        release();
        boundTape_ = tape;
        boundGeneration_ = tape ? VEXAPI_Ctl_TapeGeneration(tape) : 0;
        values_[0] = const_cast<uint64_t*>(VEXAPI_Ctl_TapeConstantsData(tape));
        for (unsigned k = 0; k < 16; ++k) counts_[k] = tape ? VEXAPI_Ctl_TapeBankCount(tape, k) : 0;
        try {
            for (unsigned k : {1u, 3u}) values_[k] = plane(counts_[k], 8, true);
            for (unsigned k : {5u, 7u}) values_[k] = plane(counts_[k], 8 * L, true);
            for (unsigned k : {2u, 6u, 8u, 10u}) {
                const double* frozen = VEXAPI_Ctl_TapeFrozenValuePlane(tape, k);
                values_[k] = const_cast<double*>(frozen);
                extent_[k] = frozen ? VEXAPI_Ctl_TapeFrozenValueCount(tape, k) : 0;
            }
            values_[9] = plane(counts_[9], 1, true);
            values_[13] = plane(counts_[13], L, true);
            values_[11] = plane(counts_[11], 8, true);
            values_[15] = plane(counts_[15], 8 * L, true);
            for (unsigned k : {1u, 2u, 3u, 5u, 6u, 7u}) {
                adjoints_[k] = plane(counts_[k], detail::bankPerLane(k) ? 8 * L : 8, true);
                flags_.planes[k] = static_cast<uint8_t*>(plane(counts_[k], 1, true));
            }
            values_[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
            const uint64_t rows = VEXAPI_Ctl_TapeTranscScratchRows(tape);
            if (rows > 0) values_[12] = allocate(rows, 8 * L, true);
            for (unsigned k : {1u, 3u, 5u, 7u}) {
                const double* recorded = VEXAPI_Ctl_TapeInputValuePlane(tape, k);
                const uint64_t n = recorded ? VEXAPI_Ctl_TapeInputValueCount(tape, k) : 0;
                for (uint64_t s = 1; s < n && s <= counts_[k]; ++s)
                    if (recorded[s] != 0.0 || std::signbit(recorded[s])) fillSlot<double>(s << 4 | k, recorded[s]);
            }
            const uint64_t constants = tape ? VEXAPI_Ctl_TapeConstantsCount(tape) : 0;
            for (unsigned k = 0; k < 16; ++k) {
                const uint64_t n = k == 0 ? constants : counts_[k] ? counts_[k] + 1 : 0;
                roles_[k].assign(n, 0);
                if (n) VEXAPI_Ctl_TapeSlotRoles(tape, k, roles_[k].data(), n);
            }
        } catch (...) {
            release();
            throw;
        }
    }

    // Frees what the workspace owns and empties it.
    void release() {
        for (unsigned k : {1u, 3u, 5u, 7u, 9u, 11u, 12u, 13u, 14u, 15u}) std::free(values_[k]);
        for (unsigned k = 0; k < 16; ++k) {
            std::free(adjoints_[k]);
            std::free(flags_.planes[k]);
            adjoints_[k] = nullptr;
            flags_.planes[k] = nullptr;
            extent_[k] = 0;
        }
        for (void*& p : values_) p = nullptr;
        for (std::vector<uint8_t>& r : roles_) r.clear();
        if (exec_) VEXAPI_Ctl_CBExecDestroy(exec_);
        exec_ = nullptr;
        execTape_ = nullptr;
        execGeneration_ = 0;
        driveAttempted_ = 0;
        failedChecks_.clear();
        wsCheckRecords_.clear();
        boundTape_ = nullptr;
        boundGeneration_ = 0;
        tapeHold_.reset();  // last: the planes read the tape's constants
    }

    // The execution record to drive tape with (re-made when the tape or its generation changed).
    CBExec* execFor(Tape* tape) {
        uint64_t gen = 0;
        if (tape) {
            driveAttempted_ = 1;
            gen = VEXAPI_Ctl_TapeGeneration(tape);
        }
        if (exec_ && execTape_ == tape && execGeneration_ == gen) return exec_;
        if (exec_) VEXAPI_Ctl_CBExecDestroy(exec_);
        exec_ = nullptr;
        execTape_ = tape;
        execGeneration_ = gen;
        if (tape) {
            exec_ = VEXAPI_Ctl_CBExecCreate(tape);
            if (exec_) {
                VEXAPI_Ctl_CBExecSetSelf(exec_, this);
                VEXAPI_Ctl_CBExecSetObservables(exec_, &stats_);
            }
        }
        return exec_;
    }

    // ---- setters ----
    void setVal(uint64_t code, unsigned lane, double x) {
        checkTape();
        if (detail::bankFrozen(code & 15)) throwFrozen("setVal");
        checkHandle(code, VEXAPI_SlotInput, "setVal", lane);
        cell<double>(code, lane) = x;
    }
    void setVal(uint64_t code, double x) {
        checkTape();
        if (detail::bankFrozen(code & 15)) throwFrozen("setVal");
        checkHandle(code, VEXAPI_SlotInput, "setVal");
        fillSlot<double>(code, x);
    }
    void setVali(uint64_t code, unsigned lane, int64_t n) {
        checkTape();
        if (detail::bankFrozen(code & 15)) throwFrozen("setVali");
        checkHandle(code, VEXAPI_SlotInput, "setVali", lane);
        cell<int64_t>(code, lane) = n;
    }
    void setVali(uint64_t code, int64_t n) {
        checkTape();
        if (detail::bankFrozen(code & 15)) throwFrozen("setVali");
        checkHandle(code, VEXAPI_SlotInput, "setVali");
        fillSlot<int64_t>(code, n);
    }
    void setValb(uint64_t code, unsigned lane, bool flag) {
        checkTape();
        if (detail::bankFrozen(code & 15)) throwFrozen("setValb");
        checkHandle(code, VEXAPI_SlotInput, "setValb", lane);
        cell<uint8_t>(code, lane) = flag ? 1 : 0;
    }
    void setValb(uint64_t code, bool flag) {
        checkTape();
        if (detail::bankFrozen(code & 15)) throwFrozen("setValb");
        checkHandle(code, VEXAPI_SlotInput, "setValb");
        fillSlot<uint8_t>(code, static_cast<uint8_t>(flag ? 1 : 0));
    }

    // ---- readers ----
    Lanes val(uint64_t code) const {
        checkTape();
        const unsigned bank = code & 15;
        const uint64_t slot = code >> 4;
        std::array<double, L> out;
        if (detail::bankFrozen(bank)) {
            const double* plane = static_cast<const double*>(values_[bank]);
            if (!plane || slot >= extent_[bank]) throwFrozenOutOfPlane(bank, slot, extent_[bank]);
            checkHandle(code, kAnyRole, "val");
            out.fill(plane[slot]);
        } else if (bank == 0 || !detail::bankPerLane(bank)) {
            checkHandle(code, kAnyRole, "val");
            const double* plane = static_cast<const double*>(values_[bank]);
            out.fill(plane[slot]);
        } else {
            checkHandle(code, kAnyRole, "val");
            const double* plane = static_cast<const double*>(values_[bank]);
            for (unsigned j = 0; j < L; ++j) out[j] = plane[slot * L + j];
        }
        return toLanes(out);
    }
    int64_t vali(uint64_t code, unsigned lane) const {
        checkTape();
        const unsigned bank = code & 15;
        const uint64_t slot = code >> 4;
        if (detail::bankFrozen(bank)) throwFrozen(detail::bankPerLane(bank) ? "valp" : "vali");
        checkHandle(code, kAnyRole, "vali", lane);
        if (bank == 0) {
            int64_t n;
            std::memcpy(&n, static_cast<const uint64_t*>(values_[0]) + slot, 8);
            return n;
        }
        if (detail::bankPerLane(bank)) {
            if (detail::bankFrozen(bank)) throwFrozen("valp");
            return static_cast<const int64_t*>(values_[bank])[slot * L + lane];
        }
        if (detail::bankFrozen(bank)) throwFrozen("vali");
        return static_cast<const int64_t*>(values_[bank])[slot];
    }
    bool valb(uint64_t code, unsigned lane) const {
        checkTape();
        const unsigned bank = code & 15;
        const uint64_t slot = code >> 4;
        if (detail::bankFrozen(bank)) throwFrozen("valb");
        checkHandle(code, kAnyRole, "valb", lane);
        if (bank == 0) return static_cast<const double*>(values_[0])[slot] != 0.0;
        const uint8_t* plane = static_cast<const uint8_t*>(values_[bank]);
        return plane[detail::bankPerLane(bank) ? slot * L + lane : slot] != 0;
    }

    // ---- adjoint seeds ----
    void wipeStaleAdjoints() {
        checkTape();
        const uint8_t* first = firstFlagPlane();
        if (!first) return;
        if (first[0] == VEXAPI_ADJ_SEEDED) return;
        if (first[0] == VEXAPI_ADJ_STALE) resetDiff();
        for (uint8_t* p : flags_.planes)
            if (p) p[0] = VEXAPI_ADJ_SEEDED;
    }
    void resetDiff() {
        checkTape();
        for (unsigned k = 0; k < 16; ++k)
            if (flags_.planes[k]) std::memset(flags_.planes[k], 0, counts_[k] + 1);
    }
    // Seeds one lane of an output's adjoint; the other lanes read 0.0 until seeded themselves (a
    // client block's reverse may sum per lane: setDiff(x, lane, diff(x)[lane] + contribution)).
    void setDiff(uint64_t code, unsigned lane, double x) {
        checkHandle(code, kAnyRole, "setDiff", lane);
        wipeStaleAdjoints();
        const unsigned bank = code & 15;
        if (!adjoints_[bank]) return;  // no adjoint plane: a seed there reaches nothing
        const uint64_t slot = code >> 4;
        double* plane = static_cast<double*>(adjoints_[bank]);
        if (detail::bankPerLane(bank)) {
            // An unflagged slot reads 0.0 on every lane (diff()); writing one lane flags the whole slot,
            // so the other lanes are set to that 0.0 rather than left at an earlier run's adjoint.
            if (!flags_.planes[bank][slot])
                for (unsigned j = 0; j < L; ++j) plane[slot * L + j] = 0.0;
            plane[slot * L + lane] = x;
        } else {
            plane[slot] = x;
        }
        flags_.planes[bank][slot] = 1;
    }
    void setDiffAllLanes(uint64_t code, double x) {
        checkHandle(code, kAnyRole, "setDiff");
        wipeStaleAdjoints();
        const unsigned bank = code & 15;
        if (!adjoints_[bank]) return;
        const uint64_t slot = code >> 4;
        double* plane = static_cast<double*>(adjoints_[bank]);
        if (detail::bankPerLane(bank)) {
            for (unsigned j = 0; j < L; ++j) plane[slot * L + j] = x;
        } else {
            plane[slot] = x;
        }
        flags_.planes[bank][slot] = 1;
    }
    Lanes diff(uint64_t code) const {
        checkTape();
        checkHandle(code, kAnyRole, "diff");
        const unsigned bank = code & 15;
        const uint64_t slot = code >> 4;
        std::array<double, L> out;
        out.fill(0.0);
        const uint8_t* flags = flags_.planes[bank];
        if (flags && flags[slot]) {
            const double* plane = static_cast<const double*>(adjoints_[bank]);
            if (detail::bankPerLane(bank)) {
                for (unsigned j = 0; j < L; ++j) out[j] = plane[slot * L + j];
            } else {
                out.fill(plane[slot]);
            }
        }
        return toLanes(out);
    }

    // ---- error checks ----
    // Whether the bool `code` reads false in lane (-1: in any lane).
    bool checkFailed(uint64_t code, int32_t lane) const {
        checkTape();
        const unsigned bank = code & 15;
        if (code == 0 || bank == 0 || detail::bankFrozen(bank) || counts_[bank] == 0) return false;
        return detail::boolCellFailed(static_cast<const uint8_t*>(values_[bank]), counts_[bank], code, lane, L);
    }

    static bool isAnyError(const VEXAFunctions& session, const VEXAWorkSpace& ws, int32_t lane) {
        ws.checkTape();
        const VEXAFunctions::Held held =
            session.ownHeld("VEXAWorkSpace::isAnyError", ws.boundTape_, ws.boundGeneration_, false);
        for (const CheckLaneMask& m : ws.failedChecks_)
            if (detail::maskMatches(m.mask, lane)) return true;
        if (!ws.driveAttempted_) return false;
        if (ws.checkFailed(held.combined, lane)) return true;
        if (held.blockAllOk != 0) return ws.checkFailed(held.blockAllOk, lane);
        if (ws.exec_) return VEXAPI_Ctl_CBExecError(ws.exec_) != 0;
        return true;
    }

    static CheckCursor openCheckCursor(const VEXAFunctions& session, const VEXAWorkSpace& ws, int32_t lane,
                                       bool failedOnly) {
        ws.checkTape();
        const VEXAFunctions::SharedChecks held =
            session.checksForOwnTape("VEXAWorkSpace::openCheckCursor", ws.boundTape_, ws.boundGeneration_);
        const CheckBlock& checks = *held;
        CheckCursor c;
        c.keep = held;
        for (unsigned k = 0; k < 16; ++k) {
            c.counts[k] = ws.counts_[k];
            if (k != 0 && !detail::bankFrozen(k) && ws.counts_[k] != 0) c.planes[k] = ws.values_[k];
            if (detail::bankFrozen(k)) {
                c.frozen[k] = static_cast<const double*>(ws.values_[k]);
                c.frozenExtent[k] = ws.extent_[k];
            }
        }
        c.lane = lane;
        c.lanes = L;
        c.records = checks.records;
        c.recordsLength = checks.recordsLength;
        c.strings = checks.strings;
        c.stringsLength = checks.stringsLength;
        c.contexts = checks.contexts;
        c.contextsLength = checks.contextsLength;
        c.checkCount = checks.count;
        c.exec = ws.exec_;
        c.wsRecords = ws.wsCheckRecords_.empty() ? nullptr : ws.wsCheckRecords_.data();
        c.wsRecordsLength = ws.wsCheckRecords_.size();
        c.failedOnly = failedOnly;
        if (detail::recordBytes(c.wsRecords, c.wsRecordsLength, c.wsRecords))
            c.current = c.wsRecords;
        else if (c.records && detail::recordBytes(c.records, c.recordsLength, c.records))
            c.current = c.records;
        if (failedOnly && c.current && !detail::recordFailed(c, c.current)) nextFailedCheck(c);
        return c;
    }

    // Advances the cursor to the next record (the next failed one with failedOnly).
    static void nextFailedCheck(CheckCursor& c) {
        while (c.current) {
            const bool inWorkspace =
                c.wsRecords && c.current >= c.wsRecords && c.current < c.wsRecords + c.wsRecordsLength;
            const uint8_t* begin = inWorkspace ? c.wsRecords : c.records;
            const uint64_t length = inWorkspace ? c.wsRecordsLength : c.recordsLength;
            const uint8_t* next = c.current + detail::recordBytes(begin, length, c.current);
            if (next < begin + length && detail::recordBytes(begin, length, next)) {
                c.current = next;
            } else if (inWorkspace && c.records && detail::recordBytes(c.records, c.recordsLength, c.records)) {
                c.current = c.records;
            } else {
                c.current = nullptr;
                return;
            }
            if (!c.failedOnly || detail::recordFailed(c, c.current)) return;
        }
    }

    [[noreturn]] static void throwFrozen(const char* op) {
        throw std::logic_error(
            std::string("VEXAWorkSpace::") + op +
            " on a frozen (non-Random tracked) handle: frozen values are record-time constants in the tape-owned "
            "shared frozen value plane, not workspace state - read VEXAPI_Ctl_TapeFrozenValuePlane(tape, "
            "bank)[trueIdx] (or mark the leaf Random and re-record); adjoints still flow through diff()/setDiff().");
    }
    [[noreturn]] static void throwFrozenOutOfPlane(uint64_t bank, uint64_t index, uint64_t extent) {
        throw std::logic_error(
            "VEXAWorkSpace::val on a frozen handle whose bank-local index is OUTSIDE this tape's frozen value plane "
            "(bank " + std::to_string(bank) + ", index " + std::to_string(index) + ", plane extent " +
            std::to_string(extent) +
            ") - the handle was almost certainly minted by a DIFFERENT tape (e.g. a compute-block object re-bound "
            "to a later, larger recording and then driven through an earlier kernel); re-bind the block to the "
            "tape you are driving, or re-record");
    }

    // The roles of a slot of the bound tape (VEXAPI_SlotInput, VEXAPI_SlotOutput,
    // VEXAPI_SlotAdjointTap); 0 for a code that names no slot of it.
    uint8_t slotRole(uint64_t code) const {
        const std::vector<uint8_t>& r = roles_[code & 15];
        const uint64_t slot = code >> 4;
        return slot < r.size() ? r[slot] : 0;
    }

    // Throws std::logic_error unless the session still holds the tape this workspace was bound to
    // (read without the session's lock).
    void checkTape() const {
        if (!session_) throwReplacedTape();
        const VEXAFunctions::Held held = session_->heldNow();
        if (held.tape != boundTape_ || held.generation != boundGeneration_) throwReplacedTape();
    }
    // A workspace bound to no tape has no slot for any code: it says so rather than blame the handle.
    [[noreturn]] static void throwUnbound(const char* op) {
        throw std::logic_error(
            std::string("VEXAWorkSpace::") + op +
            ": this workspace is bound to no tape -- it was made while its session held none (nothing recorded or "
            "loaded yet, its recording failed or was discarded, or the session is a replica() taken while its "
            "origin recorded anew), so no code names a slot of it. Make the workspace once the session holds a "
            "sealed tape (after stopRecording() or loadTape(); a replica() taken after the stop keeps that tape).");
    }
    [[noreturn]] static void throwReplacedTape() {
        throw std::logic_error(
            "VEXAWorkSpace: the recording session no longer holds the tape this workspace was bound to (it "
            "recorded anew or loaded another tape) - create a new workspace");
    }

    // The tables the engine's replay reads and writes.
    ValueTable valueTable() const { return values_; }
    AdjointTable adjointTable() const { return adjoints_; }
    AdjFlagPlanes* flagPlanes() { return &flags_; }
    const ReplayStats& stats() const { return stats_; }
    uint64_t bankCount(unsigned bank) const { return counts_[bank & 15]; }
    uint64_t frozenExtent(unsigned bank) const { return extent_[bank & 15]; }
    Tape* boundTape() const { return boundTape_; }
    // The shared reference to the bound tape (null when bound through a plain pointer or to none).
    const std::shared_ptr<Tape>& boundTapeHold() const { return tapeHold_; }
    CBExec* exec() const { return exec_; }
    bool driveAttempted() const { return driveAttempted_ != 0; }
    std::vector<CheckLaneMask>& failedChecks() { return failedChecks_; }
    std::vector<uint8_t>& workspaceCheckRecords() { return wsCheckRecords_; }

private:
    static constexpr uint8_t kAnyRole = VEXAPI_SlotInput | VEXAPI_SlotOutput | VEXAPI_SlotAdjointTap;

    // A handle stays a plain code: it must name a slot of this tape in one of the roles (the
    // setters take inputs; the readers and seeds inputs, outputs and adjoint taps), and a lane
    // below the lane count; anything else is refused before a plane is touched. A workspace bound
    // to no tape refuses every code, with its own text.
    // A lane at or past the lane count is refused with its own message: the handle may be sound.
    void checkHandle(uint64_t code, uint8_t roles, const char* op, unsigned lane = 0) const {
        if (!boundTape_) throwUnbound(op);
        if (!(slotRole(code) & roles)) {
            static const char* const kBanks[16] = {"c", "r", "d", "rd", "C", "R", "D", "RD",
                                                   "b", "br", "i", "ir", "B", "BR", "I", "IR"};
            const unsigned bank = code & 15;
            throw std::invalid_argument(
                std::string("VEXAWorkSpace::") + op + ": code " + std::to_string(code) + " names slot " +
                std::to_string(code >> 4) + " of bank " + kBanks[bank] +
                (roles == VEXAPI_SlotInput ? ", which is no input of this tape"
                                           : ", which is no input, output or adjoint tap of this tape") +
                " -- not a handle this kernel minted");
        }
        if (lane >= L)
            throw std::invalid_argument(std::string("VEXAWorkSpace::") + op + ": lane " + std::to_string(lane) +
                                    " is out of range -- this workspace has " + std::to_string(L) +
                                    (L == 1 ? " lane (lane 0)" : " lanes (0 to " + std::to_string(L - 1) + ")"));
    }

    template <class T>
    T& cell(uint64_t code, unsigned lane) {
        const unsigned bank = code & 15;
        const uint64_t slot = code >> 4;
        T* plane = static_cast<T*>(values_[bank]);
        return plane[detail::bankPerLane(bank) ? slot * L + lane : slot];
    }
    template <class T>
    void fillSlot(uint64_t code, T x) {
        const unsigned bank = code & 15;
        const uint64_t slot = code >> 4;
        T* plane = static_cast<T*>(values_[bank]);
        if (detail::bankPerLane(bank)) {
            for (unsigned j = 0; j < L; ++j) plane[slot * L + j] = x;
        } else {
            plane[slot] = x;
        }
    }

    static Lanes toLanes(const std::array<double, L>& a) {
        if constexpr (L == 1)
            return a[0];
        else
            return a;
    }

    const uint8_t* firstFlagPlane() const {
        for (const uint8_t* p : flags_.planes)
            if (p) return p;
        return nullptr;
    }

    // An aligned plane of `cells` elements of `cellBytes` bytes, zeroed when asked; null for 0.
    static void* allocate(uint64_t cells, uint64_t cellBytes, bool zero) {
        if (cells == 0) return nullptr;
        if (cells > std::numeric_limits<uint64_t>::max() / cellBytes) throw std::bad_alloc();
        uint64_t bytes = cells * cellBytes;
        if (bytes > std::numeric_limits<uint64_t>::max() - K::alignment) throw std::bad_alloc();
        bytes = (bytes + K::alignment - 1) / K::alignment * K::alignment;
        // A plane of several megabytes starts on a 2 MB boundary with the huge-page advice given
        // before its first touch: replays run through it end to end, and on 4 KB pages they would
        // miss the TLB every few cells. A host without huge pages ignores the advice.
        constexpr uint64_t kHuge = uint64_t(2) << 20;
        const bool huge = bytes >= 2 * kHuge && bytes <= std::numeric_limits<uint64_t>::max() - kHuge;
        if (huge) bytes = (bytes + kHuge - 1) / kHuge * kHuge;
        void* p = std::aligned_alloc(huge ? kHuge : K::alignment, bytes);
        if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (huge) madvise(p, bytes, MADV_HUGEPAGE);
#endif
        if (zero) std::memset(p, 0, bytes);
        return p;
    }
    // The plane of a bank with `count` usable slots: count + 1 cells, none for count 0.
    static void* plane(uint64_t count, uint64_t cellBytes, bool zero) {
        if (count == 0) return nullptr;
        if (count == std::numeric_limits<uint64_t>::max()) throw std::bad_alloc();
        return allocate(count + 1, cellBytes, zero);
    }

    void* values_[VEXAPI_VT_ClientEntries] = {};
    void* adjoints_[16] = {};
    AdjFlagPlanes flags_{};
    uint64_t counts_[16] = {};
    uint64_t extent_[16] = {};
    std::vector<uint8_t> roles_[16];
    CBExec* exec_ = nullptr;
    Tape* execTape_ = nullptr;
    uint64_t execGeneration_ = 0;
    uint8_t driveAttempted_ = 0;
    ReplayStats stats_{};
    std::vector<CheckLaneMask> failedChecks_;
    std::vector<uint8_t> wsCheckRecords_;

    std::shared_ptr<const VEXAFunctions> session_;
    Tape* boundTape_ = nullptr;
    uint64_t boundGeneration_ = 0;
    std::shared_ptr<Tape> tapeHold_;  // the bound tape, alive while the planes read it

    friend class VEXAFunctions;
};

template <class K>
std::shared_ptr<VEXAWorkSpace<K, 0>> VEXAFunctions::createWorkSpace() {
    std::shared_ptr<Tape> tape;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        requireNoRecordingLocked("createWorkSpace", "No workspace was made.");
        tape = tapeOwner_;
    }
    const std::string refused = kindRefusalText(tape.get(), K::kind);
    if (!refused.empty())
        throw std::invalid_argument("vexaNG::VEXAFunctions::createWorkSpace: " + refused +
                                    " -- make the workspace of a kind every block replays on. No workspace was made.");
    auto ws = std::make_shared<VEXAWorkSpace<K, 0>>(shared_from_this());
    ws->bindToTape(std::move(tape));
    return ws;
}

template <class K>
void VEXAFunctions::forward(VEXAWorkSpace<K, 0>& ws) const {
    ws.checkTape();
    const uint64_t root = replayRoot("vexaNG::VEXAFunctions::forward", "forward", ws.boundTape_, ws.boundGeneration_);
    CBExec* record = ws.execFor(ws.boundTape_);
    VEXAPI_Ctl_CBForwardBlock(record, ws.values_, ws.adjoints_, &ws.flags_, K::kind, root);
}

template <class K>
void VEXAFunctions::reverse(VEXAWorkSpace<K, 0>& ws) const {
    ws.checkTape();
    const uint64_t root = replayRoot("vexaNG::VEXAFunctions::reverse", "reverse", ws.boundTape_, ws.boundGeneration_);
    CBExec* record = ws.execFor(ws.boundTape_);
    VEXAPI_Ctl_CBReverseBlock(record, ws.values_, ws.adjoints_, &ws.flags_, K::kind, root);
}

}  // namespace vexaNG
