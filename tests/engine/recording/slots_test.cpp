// Slot allocation, release, reuse, watermarks, needed bits and frozen values.
#include <gtest/gtest.h>

#include "recording/constant_pool.h"
#include "recording/slots.h"

using namespace vexang;

namespace {
// Works on a bare tape with no recording open on the thread, so slot rules are tested apart from
// the address map.
struct SlotFixture : ::testing::Test {
    Tape t;
    void SetUp() override { tape_init(&t, kDefaultChunkBytes); }
    void TearDown() override { tape_destroy(&t); }
    void advance() {  // one op record so that positions differ
        u8* p = tape_reserve_op(&t);
        op_record_pack(p, AddTT, 0, 0, 0);
    }
};
}  // namespace

TEST_F(SlotFixture, FirstVariableOfEveryBankGetsSlotOne) {
    for (u8 bank = 1; bank < 16; ++bank) {
        u64 slot = slot_alloc(&t, bank);
        EXPECT_EQ(slot, 1u);
        u64 code = make_code(slot, bank);
        // A code is slot * 16 + bank, so slot 1 of bank 3 is 19.
        EXPECT_EQ(code, 16u | bank);
        EXPECT_EQ(var_ref_count(&t, code), 1u);
        EXPECT_EQ(t.slot_tables[bank].size, 16u) << "tables grow from 16";
    }
}

TEST_F(SlotFixture, ReleaseReuseAndCheckpointWatermark) {
    u64 s[6];
    for (int i = 1; i <= 5; ++i) s[i] = slot_alloc(&t, 3);
    EXPECT_EQ(s[5], 5u);
    advance();
    var_release(&t, make_code(5, 3));
    const SlotRecord* r5 = slot_record(&t, make_code(5, 3));
    EXPECT_EQ(r5->references, 0u);
    // A death is stored as position + 1: one 16-byte record was written, so 16 + 1 = 17. That
    // leaves 0 to mean alive, the value that reuse puts back below.
    EXPECT_EQ(r5->death, 17u);
    ASSERT_EQ(t.free_lists[3].size, 1u);

    u64 again = slot_alloc(&t, 3);
    EXPECT_EQ(again, 5u);
    EXPECT_TRUE(slot_is_reused(&t, make_code(5, 3)));
    EXPECT_EQ(slot_record(&t, make_code(5, 3))->death, 0u);
    EXPECT_EQ(slot_record(&t, make_code(5, 3))->birth, 16u);

    // LIFO: the last freed slot comes back first.
    var_release(&t, make_code(2, 3));
    var_release(&t, make_code(4, 3));
    EXPECT_EQ(slot_alloc(&t, 3), 4u);
    EXPECT_EQ(slot_alloc(&t, 3), 2u);

    // After a checkpoint the older slots are never reused.
    record_checkpoint(&t);
    // Slot 3 was born before the checkpoint, so its release is logged and the next allocation
    // takes the fresh slot 6 instead of reusing it.
    var_release(&t, make_code(3, 3));
    EXPECT_EQ(slot_alloc(&t, 3), 6u);
    EXPECT_FALSE(slot_is_reused(&t, make_code(6, 3)));
    ASSERT_EQ(t.release_log.size, 1u) << "born before the checkpoint, released after it";
    EXPECT_EQ(t.release_log.data[0], make_code(3, 3));
    // A slot born after the checkpoint is reused freely.
    var_release(&t, make_code(6, 3));
    EXPECT_EQ(slot_alloc(&t, 3), 6u);
}

TEST_F(SlotFixture, SlotReuseOffStillFillsFreeListButNeverTakesFromIt) {
    t.opt_slot_reuse = 0;
    u64 a = slot_alloc(&t, 1);
    var_release(&t, make_code(a, 1));
    EXPECT_EQ(t.free_lists[1].size, 1u);
    // Slot 1 waits on the free list, yet with reuse off the next unused number is handed out.
    EXPECT_EQ(slot_alloc(&t, 1), 2u);
    EXPECT_EQ(slot_alloc_fresh(&t, 1), 3u);
}

TEST_F(SlotFixture, NeededSlotIsNeverReleased) {
    u64 code = make_code(slot_alloc(&t, 3), 3);
    // Marking pins the slot: its count stays at 1 through both releases, so it never reaches the
    // free list and no later variable can take it over.
    var_mark_needed(&t, code, 0);
    EXPECT_TRUE(var_is_needed(&t, code));
    EXPECT_EQ(t.slot_flags[3].data[1] & kSlotFlagValueRead, kSlotFlagValueRead);
    var_release(&t, code);
    EXPECT_EQ(slot_record(&t, code)->references, 1u);
    EXPECT_EQ(t.free_lists[3].size, 0u);
    var_release(&t, code);  // no reference left: ignored, never wraps
    EXPECT_EQ(slot_record(&t, code)->references, 1u);
}

TEST_F(SlotFixture, DoubleReleaseNeverFreesASlotTwice) {
    u64 code = make_code(slot_alloc(&t, 1), 1);
    var_release(&t, code);
    var_release(&t, code);
    EXPECT_EQ(t.free_lists[1].size, 1u);
    EXPECT_EQ(slot_record(&t, code)->references, 0u);
    var_add_ref(&t, 0x10);  // a constant code: bank 0 is never counted
    var_release(&t, 0);
    EXPECT_EQ(t.slot_tables[0].size, 0u);
}

TEST_F(SlotFixture, PrintMarksWithoutCheckpointCloseAndStillFree) {
    u64 code = make_code(slot_alloc(&t, 1), 1);
    // The all-ones end marks an open range. The release closes it at the current position, 16
    // after one record, without the + 1 that a death gets.
    vec_push(t.print_marks, PrintMark{code, 0, ~u64{0}, nullptr, 0});
    advance();
    var_release(&t, code);
    EXPECT_EQ(t.print_marks.data[0].end, 16u);
    EXPECT_EQ(t.free_lists[1].size, 1u);
    EXPECT_EQ(t.release_log.size, 0u);
}

TEST_F(SlotFixture, FrozenValues) {
    u64 d = make_code(slot_alloc(&t, 2), 2);
    EXPECT_TRUE(frozen_store(&t, d, 1.5));
    EXPECT_TRUE(frozen_store(&t, d, 2.5));  // the first stored value wins
    double v;
    std::memcpy(&v, &t.frozen_planes[2].data[1], 8);
    EXPECT_EQ(v, 1.5);

    EXPECT_FALSE(frozen_value_set(&t, make_code(1, 3), 1.0)) << "only banks 2 and 6";
    EXPECT_FALSE(frozen_value_set(&t, make_code(9, 2), 1.0)) << "slot not handed out";
    u64 d2 = make_code(slot_alloc(&t, 2), 2);
    // Unlike frozen_store, this call also marks the slot as needed, which pins it.
    EXPECT_TRUE(frozen_value_set(&t, d2, -4.0));
    EXPECT_TRUE(var_is_needed(&t, d2));

    // A reused frozen slot captures its new value.
    u64 d3 = make_code(slot_alloc(&t, 2), 2);
    frozen_store(&t, d3, 7.0);
    var_release(&t, d3);
    u64 d4 = make_code(slot_alloc(&t, 2), 2);
    // The next check means something only if the same slot came back. Reuse has to clear the
    // captured state, or the first-value-wins rule would keep 7.0.
    ASSERT_EQ(d4, d3);
    frozen_store(&t, d4, 8.0);
    std::memcpy(&v, &t.frozen_planes[2].data[code_slot(d4)], 8);
    EXPECT_EQ(v, 8.0);
}

TEST_F(SlotFixture, OperandAndResultCaptures) {
    u64 random = make_code(slot_alloc(&t, 3), 3);
    u64 leaf = make_code(slot_alloc(&t, 2), 2);
    // The third argument says whether the value is needed: with 0 a random operand is left alone,
    // with 1 it is marked. A frozen operand, such as leaf below, is stored and marked even with 0.
    capture_operand_value(&t, random, 0, 1.0);
    EXPECT_FALSE(var_is_needed(&t, random));
    capture_operand_value(&t, random, 1, 1.0);
    EXPECT_TRUE(var_is_needed(&t, random));
    EXPECT_EQ(t.frozen_planes[3].size, 0u) << "random values are never frozen";
    capture_operand_value(&t, leaf, 0, 3.0);
    EXPECT_TRUE(var_is_needed(&t, leaf));
    double v;
    std::memcpy(&v, &t.frozen_planes[2].data[code_slot(leaf)], 8);
    EXPECT_EQ(v, 3.0);
    capture_operand_value(&t, 0x20, 0, 9.0);  // a constant: untouched
    EXPECT_EQ(t.slot_tables[0].size, 0u);

    u64 res = make_code(slot_alloc(&t, 6), 6);
    // For this frozen result, 1 marks the slot as needed but leaves the plane empty, while the
    // later call with 0 stores the value.
    capture_result_value(&t, res, 1, 5.0);
    EXPECT_TRUE(var_is_needed(&t, res));
    EXPECT_EQ(t.frozen_planes[6].size, 0u);
    capture_result_value(&t, res, 0, 5.0);
    std::memcpy(&v, &t.frozen_planes[6].data[code_slot(res)], 8);
    EXPECT_EQ(v, 5.0);
}

TEST(VarCodes, BanksAndNames) {
    // None of these has the random bit 1. Banks 12 and 14 are absent, in line with op_result_kind,
    // which drops the lane bit from a non-random discrete kind, so 14 becomes 10.
    const u8 frozen[] = {2, 6, 8, 10};
    for (u8 b = 0; b < 16; ++b) {
        bool expect = false;
        for (u8 f : frozen) expect |= f == b;
        EXPECT_EQ(bank_is_frozen(b), expect) << int(b);
    }
    EXPECT_STREQ(kBankNames[0], "c");
    EXPECT_STREQ(kBankNames[7], "RD");
    EXPECT_STREQ(kBankNames[15], "IR");
    EXPECT_TRUE(kind_differentiable(3));
    // 11 is 8 + 2 + 1: the discrete bit 8 overrules the 2 that makes kind 3 differentiable.
    EXPECT_FALSE(kind_differentiable(11));
}

// The stop's check of frozen values also covers the elements an array read takes from their
// planes: an element list naming a frozen slot without a value is refused until the value is
// stored; a pair kind reads a frozen element by the value beside its code and needs none.
TEST_F(SlotFixture, SealRefusesAnArrayReadOfAnUncapturedFrozenElement) {
    struct Case {
        u8 kind;
        u8 opcode;
        bool capture;
        bool sealed;
    };
    const Case cases[] = {
        {3, ArrayGetD3, false, false},
        {3, ArrayGetD3, true, true},
        {1, ArrayGetD1, false, false},
        {2, ArrayGetD2, false, true},
    };
    for (const Case& c : cases) {
        // Each case seals its own tape, so a value stored in one cannot satisfy the next.
        Tape s;
        tape_init(&s, kDefaultChunkBytes);
        const u64 frozen = make_code(slot_alloc(&s, 2), 2);
        const u64 index = make_code(slot_alloc(&s, 11), 11);  // a random integer index
        const u64 result = make_code(slot_alloc(&s, 3), 3);
        // The second word is the bit pattern of 1.0. Only kind 2 passes both words, as one element
        // made of a code and its value; the other kinds pass the code alone.
        const u64 items[2] = {frozen, 0x3FF0000000000000ull};
        const i64 d = array_intern(&s, c.kind, 1, items, c.kind == 2 ? 2 : 1);
        ASSERT_GE(d, 0);
        // Taken before the push, so it is the index the descriptor gets. The op names that entry
        // through a constant code, and the seal has to go from op to constant to element list to
        // find the frozen slot.
        const u64 entry = s.constants.size;
        ASSERT_TRUE(vec_push(s.constants, static_cast<u64>(d)));
        op_record_pack(tape_reserve_op(&s), c.opcode, result, index, make_code(entry, 0));
        if (c.capture) {
            ASSERT_TRUE(frozen_store(&s, frozen, 1.0));
        }
        EXPECT_EQ(frozen_planes_seal(&s), c.sealed) << int(c.kind) << " " << c.capture;
        if (c.sealed) {
            // The kind 2 case stores nothing, yet its plane must reach slot 1 after sealing, so
            // that an index by that slot stays in range.
            EXPECT_GT(s.frozen_planes[2].size, code_slot(frozen));
        }
        tape_destroy(&s);
    }
}
