// Records test models on the calling thread through the recording core's emitters and marking
// exports: every value is a Rec {code, record-time value}; a passive value has code 0 and enters
// an op as a constant. The one place the replay tests and benchmarks record models.
#pragma once


#include <array>
#include <deque>
#include <utility>
#include <vector>

#include "recording/constant_pool.h"
#include "recording/emitters.h"
#include "recording/recording_context.h"
#include "recording/shadow_map.h"
#include "recording/slots.h"
#include "vexaNG/apiNG.h"

namespace vexang::testing_support {

// One-operand emitters by opcode.
using UnaryEmit = u64 (*)(Tape*, u64, double, double, const CallSiteRecord*);
template <u8 Op>
u64 emit_unary(Tape* t, u64 a, double va, double vr, const CallSiteRecord* site) {
    return emit_op<Op>(t, a, 0, va, 0.0, vr, site, 0);
}
template <size_t... I>
constexpr std::array<UnaryEmit, sizeof...(I)> unary_emitters(std::index_sequence<I...>) {
    return {&emit_unary<static_cast<u8>(I)>...};
}
inline constexpr std::array<UnaryEmit, kOpcodeCount> kUnaryEmit = unary_emitters(std::make_index_sequence<kOpcodeCount>{});

struct Rec {
    u64 code;      // 0: passive
    double value;  // record-time value
};

class ModelRecorder {
public:
    // Starts a recording on this thread: chunk bytes (0: the default), call-site tracking.
    explicit ModelRecorder(u64 chunk_bytes = 0, bool call_sites = false) {
        std::vector<RecordingOption> opts;
        if (chunk_bytes) opts.push_back({1, chunk_bytes});
        if (call_sites) opts.push_back({3, 1});
        VEXAPI_Ctl_StartRecordingWithOptions(opts.data(), opts.size());
    }
    ~ModelRecorder() {
        if (thread_state().context) VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
    }

    Tape* tape() { return &active_recording_context()->tape; }

    // A double marked as input of the nibble kind (1, 3, 5 or 7).
    Rec input(double value, int kind = 7) {
        inputs_.push_back(value);
        return {VEXAPI_MarkAsInputWithFlags(&inputs_.back(), kind), value};
    }
    static Rec passive(double value) { return {0, value}; }

    // One op: the operands' codes (constants for passive operands) and the result's record-time
    // value; a result of two passive operands stays passive.
    Rec op(u8 opcode, Rec a, Rec b, double result, const CallSiteRecord* site = nullptr) {
        if (!a.code && !b.code) return {0, result};
        Tape* t = tape();
        u64 ca = a.code ? a.code : constant_code(t, a.value);
        u64 r;
        if (op_descriptor(opcode).arity == 2) {
            u64 cb = b.code ? b.code : constant_code(t, b.value);
            r = record_g_op(t, opcode, ca, cb, a.value, b.value, result, site, 0);
        } else {
            r = kUnaryEmit[opcode](t, ca, a.value, result, site);
        }
        return {r, result};
    }
    Rec op(u8 opcode, Rec a, double result, const CallSiteRecord* site = nullptr) {
        return op(opcode, a, Rec{0, 0.0}, result, site);
    }

    // The select pair on condition c: IfTrue (c, a) then IfFalse (c, b) into one result slot.
    Rec select(Rec c, Rec a, Rec b) {
        Tape* t = tape();
        u64 ca = a.code ? a.code : constant_code(t, a.value);
        u64 cb = b.code ? b.code : constant_code(t, b.value);
        u8 bank = static_cast<u8>((c.code | ca | cb) & 7);
        u64 r = make_code(slot_alloc(t, bank), bank);
        op_record_append(t, IfTrue, r, c.code, ca, nullptr);
        op_record_append(t, IfFalse, r, c.code, cb, nullptr);
        return {r, c.value != 0 ? a.value : b.value};
    }

    void release(Rec r) { var_release(tape(), r.code); }

    u64 print(Rec r, const char* label, u64 dbg = 0) {
        GHandle h = g_handle_make(r.code);
        return VEXAPI_G_MarkAsPrintWithDbg(&h, label, dbg);
    }

    void checkpoint() { VEXAPI_CheckPoint(); }

    // The sealed tape, owned by the caller.
    Tape* stop() { return VEXAPI_Ctl_StopRecording(); }

private:
    std::deque<double> inputs_;  // addresses stay put while the recording binds them
};

}  // namespace vexang::testing_support
