// Helpers for the recorder tests: a recording on the test thread, variables of any kind bound to
// fresh client cells, and readers of what a recorder left on the tape.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "recording/slots.h"
#include "recording/switches.h"
#include "recording_fixture.h"

namespace vexang::testing_support {

// The branch masks a masked assignment can meet: none, passive false or true, random false or
// true at record time.
struct MaskCase {
    const char* name;
    int mask;  // -1 none, 0 passive false, 1 passive true, 2 random false, 3 random true
    bool random() const { return mask >= 2; }
    bool passive_false() const { return mask == 0; }
    bool takes_effect() const { return mask == -1 || mask == 1 || mask == 3; }
};
inline constexpr MaskCase kMaskCases[] = {
    {"none", -1}, {"passive-false", 0}, {"passive-true", 1}, {"random-false", 2}, {"random-true", 3}};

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

    // A fresh client int64 and a variable of the kind bound to one (kind 0 leaves it passive).
    int64_t* int_cell(int64_t value) {
        int_cells_.push_back(value);
        return &int_cells_.back();
    }
    int64_t* var_int(u8 kind, int64_t value) {
        int64_t* p = int_cell(value);
        if (kind) shadow_bind_result(ctx(), p, make_code(slot_alloc_fresh(tape(), kind), kind));
        return p;
    }

    // An operand of a recorder table on a client cell: kind 0 passive; otherwise a fresh variable
    // of the kind bound to the cell, or with stale only named by a handle of another recording
    // session. The code is what the engine should see (0 for passive and stale operands).
    struct TableOperand {
        GHandle handle;
        u64 code;
    };
    TableOperand bind_operand(void* cell, u8 kind, bool stale) {
        if (!kind) return {0, 0};
        u64 code = make_code(slot_alloc_fresh(tape(), kind), kind);
        if (stale) return {code | ((VEXAPI_Ctl_Test_GetSessionGen() ^ 1) << 40), 0};
        shadow_bind_result(ctx(), cell, code);
        return {g_handle_make(code), code};
    }

    u64 code_of(const void* p) { return shadow_lookup(ctx(), p); }

    // Puts the recording under the mask case (through the test hook); returns the mask's code.
    u64 set_branch_mask(const MaskCase& mc) {
        if (mc.mask < 0) return 0;
        bool* mb = mc.random() ? var_bool(13, mc.mask == 3) : bool_cell(mc.mask == 1);
        VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(mb), 1);
        return code_of(mb);
    }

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
    std::deque<int64_t> int_cells_;
};

}  // namespace vexang::testing_support
