// Small recorded tapes for the segment analyses: a recorder with raw-record helpers (results
// written twice, DeallocVar records, array reads, ops of any opcode) and readers of the
// analyses' per-segment runs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "compile/analyses/carried_state.h"
#include "compile/analyses/segment_liveness.h"
#include "compile/analyses/segment_walk.h"
#include "recording/constant_pool.h"
#include "recording/emitters.h"
#include "replay/model_recorder.h"

namespace vexang::testing_support {

using Codes = std::vector<u64>;

struct TapeDeleter {
    void operator()(Tape* t) const { VEXAPI_Ctl_FreeTape(t); }
};
using TapePtr = std::unique_ptr<Tape, TapeDeleter>;

class AnalysisRecorder : public ModelRecorder {
public:
    Rec in(double v, int kind = 7) { return input(v, kind); }

    // A fresh result slot of the bank.
    u64 fresh(u8 bank) { return result_slot_take(tape(), bank); }

    // One raw record: opcode, result, operands as given.
    void raw(u8 opcode, u64 result, u64 a = 0, u64 b = 0) {
        ASSERT_TRUE(op_record_append(tape(), opcode, result, a, b, nullptr));
    }
    u64 raw_new(u8 opcode, u8 bank, u64 a = 0, u64 b = 0) {
        u64 r = fresh(bank);
        raw(opcode, r, a, b);
        return r;
    }
    void dealloc(u64 code) { raw(DeallocVar, code); }

    u64 constant(double v) { return constant_code(tape(), v); }

    // The operand-2 code of an array read: a pool entry holding the descriptor index.
    u64 array(u8 kind, const Codes& values) {
        u64 length = (kind == 2 || kind == 4) ? values.size() / 2 : values.size();
        i64 d = array_intern(tape(), kind, length, values.data(), values.size());
        EXPECT_GE(d, 0);
        u64 index = static_cast<u64>(d);
        double bits;
        std::memcpy(&bits, &index, 8);
        return constant_append(tape(), bits) << 4;
    }

    void out(Rec r) {
        GHandle h = g_handle_make(r.code);
        VEXAPI_G_MarkAsOutput(&h, r.value);
    }
    void out(u64 code) { out(Rec{code, 0.0}); }

    TapePtr seal() { return TapePtr(stop()); }
};

template <class T>
std::vector<T> run(const GrowArray<T>& a, const GrowArray<u64>& begin, const GrowArray<u64>& end, u64 s) {
    std::vector<T> v;
    EXPECT_LT(s, begin.size);
    EXPECT_LT(s, end.size);
    if (s >= begin.size || s >= end.size) return v;
    EXPECT_LE(begin.data[s], end.data[s]);
    EXPECT_LE(end.data[s], a.size);
    for (u64 i = begin.data[s]; i < end.data[s] && i < a.size; ++i) v.push_back(a.data[i]);
    return v;
}

inline Codes live_in_of(const SegmentLiveness* l, u64 s) { return run(l->live_in, l->live_in_begin, l->live_in_end, s); }
inline Codes dead_writes_of(const SegmentLiveness* l, u64 s) {
    return run(l->dead_writes, l->dead_writes_begin, l->dead_writes_end, s);
}

struct LivenessDeleter {
    void operator()(SegmentLiveness* l) const { segment_liveness_free(l); }
};
using LivenessPtr = std::unique_ptr<SegmentLiveness, LivenessDeleter>;

struct CarriedDeleter {
    void operator()(CarriedStateAnalysis* a) const {
        carried_state_free(a);
        engine_free(a);
    }
};
using CarriedPtr = std::unique_ptr<CarriedStateAnalysis, CarriedDeleter>;

}  // namespace vexang::testing_support
