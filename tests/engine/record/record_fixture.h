// Helpers for the recorder tests: a recording on the test thread, variables of any kind bound to
// fresh client cells, and readers of what a recorder left on the tape.
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include "recording/slots.h"
#include "recording/switches.h"
#include "recording_fixture.h"

namespace vexang::testing_support {

class RecorderTest : public RecordingTest {
protected:
    void start(std::initializer_list<RecordingOption> options = {}) {
        VEXAPI_Ctl_StartRecordingWithOptions(options.size() ? options.begin() : nullptr, options.size());
        ASSERT_NE(ctx(), nullptr);
    }

    // A fresh client double (its address is used once per test).
    double* cell(double value) {
        cells_.push_back(value);
        return &cells_.back();
    }
    bool* bool_cell(bool value) {
        bool_cells_.push_back(value);
        return &bool_cells_.back();
    }

    // A variable of the kind bound to a fresh cell; kind 0 leaves the cell passive.
    double* var_cell(u8 kind, double value) {
        double* p = cell(value);
        if (kind) shadow_bind_result(ctx(), p, make_code(slot_alloc_fresh(tape(), kind), kind));
        return p;
    }
    // A variable of the kind bound to a fresh bool cell.
    bool* var_bool(u8 kind, bool value) {
        bool* p = bool_cell(value);
        if (kind) shadow_bind_result(ctx(), p, make_code(slot_alloc_fresh(tape(), kind), kind));
        return p;
    }

    u64 code_of(const void* p) { return shadow_lookup(ctx(), p); }

    DecodedEntry last_entry() {
        DecodedEntry e{};
        decode_entry_at(tape(), &e, tape()->byte_pos - 16);
        return e;
    }

    // The op records from a tape byte position to the end, through the public decoder.
    std::vector<DecodedEntry> ops_since(u64 position) {
        std::vector<DecodedEntry> out;
        for (u64 p = position; p < VEXAPI_Ctl_TapeBytes(tape());) {
            DecodedEntry e{};
            if (!VEXAPI_Ctl_TapeDecodeAt(tape(), p, &e, &p)) break;
            out.push_back(e);
        }
        return out;
    }

    // The bank-0 code of a constant already in the pool, or ~0.
    u64 pooled(double v) {
        u64 b;
        std::memcpy(&b, &v, 8);
        for (u64 i = 1; i < tape()->constants.size; ++i)
            if (tape()->constants.data[i] == b) return i << 4;
        return ~u64{0};
    }

    // The record-time value captured for a variable, when one was.
    bool frozen(u64 code, double* value) {
        Tape* t = tape();
        u8 bank = code_bank(code);
        u64 slot = code_slot(code);
        if (slot >= t->frozen_captured[bank].size || t->frozen_captured[bank].data[slot] != 1) return false;
        std::memcpy(value, &t->frozen_planes[bank].data[slot], 8);
        return true;
    }

    std::deque<double> cells_;
    std::deque<bool> bool_cells_;
};

}  // namespace vexang::testing_support
