// Everything a recording has left on its tape, copied out for comparison: op bytes, constants,
// slot records (references with the value-needed bit, birth, death, reuse), captured frozen
// values, slot flags, free lists, outputs, switch rows, call-site entries and usage flags. Two
// recordings of one model through different recorder families must leave equal snapshots.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recording/tape.h"

namespace vexang::testing_support {

struct TapeSnapshot {
    std::vector<u8> ops;
    std::vector<u64> constants;
    std::vector<u64> slots;    // per bank up to next-fresh: references, birth, death, reused
    std::vector<u64> frozen;   // per bank: (slot, value bits) of every captured slot
    std::vector<u8> flags;     // per bank: slot-flag bytes
    std::vector<u64> free;     // per bank: free-list entries
    std::vector<u64> outputs;
    std::vector<u8> switches;
    std::vector<const void*> sites;
    u8 uses_transc = 0, uses_div = 0;

    static TapeSnapshot of(const Tape* t) {
        TapeSnapshot s;
        s.ops.resize(t->byte_pos);
        tape_copy_bytes(t, s.ops.data(), s.ops.size());
        s.constants.assign(t->constants.data, t->constants.data + t->constants.size);
        for (u8 b = 0; b < 16; ++b) {
            s.slots.push_back(0xB000 + b);
            for (u64 i = 0; i < t->next_fresh[b] && i < t->slot_tables[b].size; ++i) {
                const SlotRecord& r = t->slot_tables[b].data[i];
                s.slots.insert(s.slots.end(), {r.references, r.birth, r.death, r.reused});
            }
            s.frozen.push_back(0xB000 + b);
            for (u64 i = 0; i < t->frozen_captured[b].size; ++i)
                if (t->frozen_captured[b].data[i] == 1 && i < t->frozen_planes[b].size)
                    s.frozen.insert(s.frozen.end(), {i, t->frozen_planes[b].data[i]});
            s.flags.push_back(0xF0 | b);
            s.flags.insert(s.flags.end(), t->slot_flags[b].data, t->slot_flags[b].data + t->slot_flags[b].size);
            s.free.push_back(0xB000 + b);
            s.free.insert(s.free.end(), t->free_lists[b].data, t->free_lists[b].data + t->free_lists[b].size);
        }
        s.outputs.assign(t->outputs.data, t->outputs.data + t->outputs.size);
        s.switches.resize(t->switch_rows.size * sizeof(CmpSwitch));
        if (t->switch_rows.size) std::memcpy(s.switches.data(), t->switch_rows.data, s.switches.size());
        s.sites.assign(t->per_op_sites.data, t->per_op_sites.data + t->per_op_sites.size);
        s.uses_transc = t->uses_transc;
        s.uses_div = t->uses_div;
        return s;
    }
};

// The sealed tape carries the op records the live recording held.
inline void expect_sealed_ops(const TapeSnapshot& live, const Tape* sealed) {
    ASSERT_NE(sealed, nullptr);
    std::vector<u8> bytes(VEXAPI_Ctl_TapeBytes(sealed));
    VEXAPI_Ctl_TapeCopyBytes(sealed, bytes.data(), bytes.size());
    EXPECT_EQ(bytes, live.ops);
}

inline void expect_same_tape(const TapeSnapshot& a, const TapeSnapshot& b) {
    EXPECT_EQ(a.ops, b.ops) << "op records";
    EXPECT_EQ(a.constants, b.constants) << "constant pool";
    EXPECT_EQ(a.slots, b.slots) << "slot records";
    EXPECT_EQ(a.frozen, b.frozen) << "captured frozen values";
    EXPECT_EQ(a.flags, b.flags) << "slot flags";
    EXPECT_EQ(a.free, b.free) << "free lists";
    EXPECT_EQ(a.outputs, b.outputs) << "outputs";
    EXPECT_EQ(a.switches, b.switches) << "switch rows";
    EXPECT_EQ(a.sites, b.sites) << "call-site entries";
    EXPECT_EQ(a.uses_transc, b.uses_transc);
    EXPECT_EQ(a.uses_div, b.uses_div);
}

}  // namespace vexang::testing_support
