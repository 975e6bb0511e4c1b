// Queries on a sealed tape: answers on a recorded tape, and safe answers on null and
// out-of-range arguments.
#include <bit>
#include <cstring>
#include <thread>

#include "recording/slots.h"
#include "recording/tape_lazy.h"
#include "recording_fixture.h"

using namespace vexang;
using vexang::testing_support::RecordingTest;

namespace {

// Checks the read side of the tape API through its exported calls. Most tests share the SealedTape
// fixture, whose SetUp records one fixed program and stops it, so the expected slots, positions
// and segments all follow from that sequence of calls. A variable's code is its slot times 16 plus
// its bank, with slots counted from 1, and a position is a byte offset in steps of 16. Some
// structures are built on first query and kept on the tape, which is why building, failure and
// concurrent first use are tested too. The remaining tests cover null tapes, refused loads and
// queries made while recording is still active.
TEST(TapeQueriesNull, NullTapeGivesZeroFalseOrNull) {
    DecodedEntry e{};
    u64 n = 0;
    u64 cp[17];
    double d;
    CallSiteRecord r{};
    CmpSwitch sw{};
    ArrayDescriptor ad{};
    EXPECT_EQ(VEXAPI_Ctl_TapeSize(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeBytes(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCopyBytes(nullptr, cp, sizeof(cp)), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeChunkBytes(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeChunkCount(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReservedBytes(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeGeneration(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCbAllOkIdx(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeTranscScratchRows(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCheckPointCount(nullptr), 0u);
    EXPECT_FALSE(VEXAPI_Ctl_TapeGetCheckPoint(nullptr, 0, cp));
    EXPECT_EQ(VEXAPI_Ctl_TapeCheckPointVirgin(nullptr, 0, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedCount(nullptr, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedAt(nullptr, 0, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateDestroyedCount(nullptr, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateDestroyedAt(nullptr, 0, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeConstantsCount(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeConstantsData(nullptr), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeF32ConstPlane(nullptr), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeI32ConstPlane(nullptr), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeFrozenValueCount(nullptr, 2), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeFrozenValuePlane(nullptr, 2), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeF32FrozenPlane(nullptr, 2), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeMarkCount(nullptr, 1), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeMarkDbg(nullptr, 17), nullptr);
    // 17 is slot 1 in bank 1, a well-formed code, so the refusal comes from the null tape and not
    // from the argument.
    EXPECT_FALSE(VEXAPI_Ctl_TapeMarkDbgAt(nullptr, 17, &r));
    EXPECT_FALSE(VEXAPI_Ctl_TapeMarkValAt(nullptr, 17, &d));
    EXPECT_FALSE(VEXAPI_Ctl_TapeGetEntry(nullptr, 0, &e));
    EXPECT_FALSE(VEXAPI_Ctl_TapeDecodeAt(nullptr, 0, &e, &n));
    // Position 16 would be valid on a tape with one record, so only the null tape can cause the
    // refusal.
    EXPECT_FALSE(VEXAPI_Ctl_TapeDecodeBefore(nullptr, 16, &e, &n));
    EXPECT_EQ(VEXAPI_Ctl_TapeCmpSwitchCount(nullptr), 0u);
    EXPECT_FALSE(VEXAPI_Ctl_TapeCmpSwitchAt(nullptr, 0, &sw));
    EXPECT_FALSE(VEXAPI_Ctl_TapeCmpSwitchDbgAt(nullptr, 0, &r));
    EXPECT_FALSE(VEXAPI_Ctl_TapeArrayInfo(nullptr, 0, &ad));
    EXPECT_EQ(VEXAPI_Ctl_Diag_CheckCallSiteInlining(nullptr), -1);
    EXPECT_EQ(VEXAPI_Ctl_TapeXsegAdjCount(nullptr), 0u);
    u8* planes[16] = {};
    // The call returns nothing to check; passing means it comes back without touching the tape or
    // the sixteen null planes.
    VEXAPI_Ctl_ScopedResetDiff(nullptr, 0, 0, planes);
    VEXAPI_Ctl_FreeTape(nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeSaveBytes(nullptr, 0, nullptr, 0), 0u);
}

// The error is cleared before each call, so each 4 must come from the call just above it and
// cannot be left over from an earlier one.
TEST(TapeQueriesNull, LoadAndRebuildRefuseWithError4) {
    VEXAPI_Ctl_ClearError();
    // Only the first four bytes are set and the other 60 are zero, so the buffer has a plausible
    // start but no content behind it.
    const u8 bytes[64] = {'V', 'N', 'G', 'S'};
    EXPECT_EQ(VEXAPI_Ctl_TapeLoadBytes(bytes, sizeof(bytes)), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
    VEXAPI_Ctl_ClearError();
    EXPECT_EQ(VEXAPI_Ctl_TapeLoadBytes(nullptr, 0), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
    VEXAPI_Ctl_ClearError();
    u64 sizes[16] = {};
    EXPECT_EQ(VEXAPI_Ctl_TapeFromBytes(nullptr, 0, nullptr, 0, sizes, nullptr, 0, nullptr, 0, nullptr, nullptr, 19),
              nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
    VEXAPI_Ctl_ClearError();
}

// A small recorded tape: 2 checkpoints, frozen values, constants, a division.
class SealedTape : public RecordingTest {
protected:
    // The order of calls here fixes all the numbers the tests expect. An input mark takes a slot
    // but writes no op, so op index 0 already produces RD#2, and the six ops fill positions 0 to
    // 80. The two checkpoints cut them into segments of 3, 2 and 1 ops. Adding, removing or
    // reordering a call shifts codes, positions and constants in nearly all SealedTape tests.
    void SetUp() override {
        RecordingTest::SetUp();
        // Option 1 sets the chunk size to 64 bytes, room for four 16-byte records. No segment here
        // has more than three, so the chunks are cut by the checkpoints and not by running full.
        RecordingOption o[] = {{1, 64}, {3, 1}};
        VEXAPI_Ctl_StartRecordingWithOptions(o, 2);
        CallSiteRecord* s = &site_;
        s->file = "model.cpp";
        s->line = 7;
        VEXAPI_MarkAsInput_DBG(&x_, s);  // RD#1
        VEXAPI_MarkAsDiffScalar(&d_);    // d#1
        // A double whose bits are the integer 7. It lets ConstantsAndPlanes tell a copy of the bit
        // pattern from a numeric conversion, since the value itself is a tiny number near zero.
        double seven = std::bit_cast<double>(u64{7});
        double tenth = 0.1;
        record2<MulTT>(&x_, &d_, &y_);  // RD#2 = x * d (d's value frozen)
        record2<AddTT>(&y_, &tenth, &z_);  // RD#3
        record2<MulTT>(&z_, &seven, &w_);  // RD#4
        cp0_ = VEXAPI_CheckPoint();
        record2<DivTT>(&w_, &x_, &y_);  // RD#5; y's RD#2 released after the checkpoint
        record2<AddTT>(&y_, &y_, &y_);  // RD#6; RD#5 released in the same segment
        VEXAPI_CheckPoint();
        record2<SubTT>(&y_, &x_, &z_);  // RD#7; RD#3 released in segment 2
        VEXAPI_MarkAsOutput(&z_);
        tape_ = stop();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use tape_
        // without checking it again.
        ASSERT_NE(tape_, nullptr);
    }
    double x_ = 2.0, d_ = 3.0, y_ = 0, z_ = 0, w_ = 0;
    CallSiteRecord site_{};
    // Starts at a value no checkpoint here can return, so reading 0 later proves that the first
    // checkpoint call delivered index 0.
    u64 cp0_ = 99;
    Tape* tape_ = nullptr;
};

TEST_F(SealedTape, SizesChunksAndBytes) {
    Tape* t = tape_;
    EXPECT_EQ(cp0_, 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSize(t), 6u);
    // Six ops of 16 bytes each; the input marks and checkpoints add nothing to the byte count.
    EXPECT_EQ(VEXAPI_Ctl_TapeBytes(t), 96u);
    EXPECT_EQ(VEXAPI_Ctl_TapeChunkBytes(t), 64u);
    EXPECT_EQ(VEXAPI_Ctl_TapeChunkCount(t), 3u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReservedBytes(t), 48u + 32u + 16u);  // all shrunk at stop
    u8 all[96], part[40];
    // The return value is the full size whatever the capacity, so a null buffer with capacity 0
    // asks how much room is needed.
    EXPECT_EQ(VEXAPI_Ctl_TapeCopyBytes(t, nullptr, 0), 96u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCopyBytes(t, all, sizeof(all)), 96u);
    std::memset(part, 0xAB, sizeof(part));
    // Capacity 36 ends inside the third record (bytes 32 to 47). The copy must fill exactly 36
    // bytes, so byte 36 still holds the 0xAB pattern, while the result is still the full 96.
    EXPECT_EQ(VEXAPI_Ctl_TapeCopyBytes(t, part, 36), 96u);
    EXPECT_EQ(std::memcmp(part, all, 36), 0);
    EXPECT_EQ(part[36], 0xAB);
    EXPECT_EQ(VEXAPI_Ctl_TapeTranscScratchRows(t), 448u);
    EXPECT_EQ(VEXAPI_Ctl_TapeXsegAdjCount(t), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeXsegAdjAt(t, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCbAllOkIdx(t), 0u);
    // Generations differ from tape to tape.
    VEXAPI_Ctl_StartRecording();
    Tape* other = stop();
    ASSERT_NE(other, nullptr);
    EXPECT_GT(VEXAPI_Ctl_TapeGeneration(other), VEXAPI_Ctl_TapeGeneration(t));
    EXPECT_EQ(VEXAPI_Ctl_TapeTranscScratchRows(other), 0u);
    EXPECT_EQ(VEXAPI_Ctl_Diag_CheckCallSiteInlining(other), -1);  // empty
    EXPECT_EQ(VEXAPI_Ctl_Diag_CheckCallSiteInlining(t), 0);       // AddTT and MulTT repeat
}

TEST_F(SealedTape, DecodingChecksPositions) {
    Tape* t = tape_;
    DecodedEntry e{};
    u64 next = 0, prev = 0;
    ASSERT_TRUE(VEXAPI_Ctl_TapeGetEntry(t, 3, &e));
    EXPECT_EQ(e.opcode, DivTT);
    // Index 3 is the fourth op. Its result is RD#5 and not RD#4 because RD#1 belongs to the input.
    EXPECT_EQ(e.result, make_code(5, 7));
    EXPECT_FALSE(VEXAPI_Ctl_TapeGetEntry(t, 6, &e));
    // This index is 2^61 - 1, and multiplying it by the record size of 16 no longer fits in 64
    // bits. It must be refused as an index, however the product wraps.
    EXPECT_FALSE(VEXAPI_Ctl_TapeGetEntry(t, ~u64{0} / 8, &e));
    EXPECT_FALSE(VEXAPI_Ctl_TapeGetEntry(t, 0, nullptr));
    ASSERT_TRUE(VEXAPI_Ctl_TapeDecodeAt(t, 80, &e, &next));
    EXPECT_EQ(e.opcode, SubTT);
    EXPECT_EQ(next, 96u);
    // 8, 40 and 95 fall inside a record, 96 is the end of the tape where no record starts, and the
    // last two lie beyond it.
    for (u64 bad : {u64{8}, u64{40}, u64{95}, u64{96}, u64{112}, ~u64{0}})
        EXPECT_FALSE(VEXAPI_Ctl_TapeDecodeAt(t, bad, &e, &next)) << bad;
    // Position 0 is valid here, so the missing output pointer alone makes the call fail.
    EXPECT_FALSE(VEXAPI_Ctl_TapeDecodeAt(t, 0, &e, nullptr));
    ASSERT_TRUE(VEXAPI_Ctl_TapeDecodeBefore(t, 16, &e, &prev));
    EXPECT_EQ(e.opcode, MulTT);
    EXPECT_EQ(prev, 0u);
    // Unlike DecodeAt, DecodeBefore accepts the end position 96: it names the boundary after the
    // record, and the record itself starts at 80. This is what lets a backward walk begin at the
    // tape's size.
    ASSERT_TRUE(VEXAPI_Ctl_TapeDecodeBefore(t, 96, &e, &prev));
    EXPECT_EQ(prev, 80u);
    // 0 has no record before it, 8 and 24 are not on a record boundary, and 112 is past the end.
    // The last value, 2^64 - 16, is a multiple of 16, so an alignment test alone would let it
    // through.
    for (u64 bad : {u64{0}, u64{8}, u64{24}, u64{112}, ~u64{0} - 15})
        EXPECT_FALSE(VEXAPI_Ctl_TapeDecodeBefore(t, bad, &e, &prev)) << bad;
    // The first op was recorded with no site, so no later op carries one either.
    ASSERT_TRUE(VEXAPI_Ctl_TapeGetEntry(t, 0, &e));
    EXPECT_EQ(e.site, nullptr);
}

TEST_F(SealedTape, CheckpointsAndSegments) {
    Tape* t = tape_;
    ASSERT_EQ(VEXAPI_Ctl_TapeCheckPointCount(t), 2u);
    // The start chunk followed by one next-fresh-slot counter for each of the 16 banks, so bank b
    // is found at cp[1 + b].
    u64 cp[17];
    ASSERT_TRUE(VEXAPI_Ctl_TapeGetCheckPoint(t, 0, cp));
    EXPECT_EQ(cp[0], 1u);       // segment 1 starts in chunk 1
    EXPECT_EQ(cp[1 + 7], 5u);   // RD#1 .. RD#4 existed
    // Bank 2 has handed out only d#1, so its next slot is 2.
    EXPECT_EQ(cp[1 + 2], 2u);
    EXPECT_FALSE(VEXAPI_Ctl_TapeGetCheckPoint(t, 2, cp));
    EXPECT_FALSE(VEXAPI_Ctl_TapeGetCheckPoint(t, 0, nullptr));
    // At the second checkpoint RD#5 and RD#6 exist too, so the counter of bank 7 has moved from 5
    // to 7.
    EXPECT_EQ(VEXAPI_Ctl_TapeCheckPointVirgin(t, 1, 7), 7u);
    // Banks run from 0 to 15 and checkpoints from 0 to 1 here, so this call and the next are each
    // one past the end.
    EXPECT_EQ(VEXAPI_Ctl_TapeCheckPointVirgin(t, 1, 16), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeCheckPointVirgin(t, 2, 7), 0u);
    // Codes born per segment: d#1, RD#1..RD#4 | RD#5, RD#6 | RD#7; nothing in segment 3.
    std::vector<std::vector<u64>> expect = {
        {make_code(1, 2), make_code(1, 7), make_code(2, 7), make_code(3, 7), make_code(4, 7)},
        {make_code(5, 7), make_code(6, 7)},
        {make_code(7, 7)}};
    u64 total = 0;
    for (u64 s = 0; s < 3; ++s) {
        ASSERT_EQ(VEXAPI_Ctl_TapeSegStateCreatedCount(t, s), expect[s].size()) << s;
        for (u64 i = 0; i < expect[s].size(); ++i) EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedAt(t, s, i), expect[s][i]);
        // One past the last entry gives 0, which cannot be mistaken for a code because slots start
        // at 1.
        EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedAt(t, s, expect[s].size()), 0u);
        total += expect[s].size();
    }
    // Cross-check against the tape's own counters. Each starts at 1, so a bank has used next_fresh
    // - 1 slots: 1 in bank 2 and 7 in bank 7 give 8, matching 5 + 2 + 1 from the segments.
    u64 used = 0;
    for (int b = 0; b < 16; ++b) used += t->next_fresh[b] - 1;
    EXPECT_EQ(total, used);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedCount(t, 3), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedAt(t, 3, 0), 0u);
    // Released in a later segment than their birth: RD#2 in segment 1, RD#3 in segment 2.
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateDestroyedCount(t, 0), 0u);
    // RD#5 was also released in segment 1 but was born there, so it is not listed and the count
    // stays 1.
    ASSERT_EQ(VEXAPI_Ctl_TapeSegStateDestroyedCount(t, 1), 1u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateDestroyedAt(t, 1, 0), make_code(2, 7));
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateDestroyedAt(t, 1, 1), 0u);
    ASSERT_EQ(VEXAPI_Ctl_TapeSegStateDestroyedCount(t, 2), 1u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateDestroyedAt(t, 2, 0), make_code(3, 7));
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateDestroyedCount(t, 3), 0u);
}

TEST_F(SealedTape, ConstantsAndPlanes) {
    Tape* t = tape_;
    ASSERT_EQ(VEXAPI_Ctl_TapeConstantsCount(t), 3u);  // +0.0, 0.1, the pattern 7
    const u64* c = VEXAPI_Ctl_TapeConstantsData(t);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[0], 0u);
    EXPECT_EQ(c[1], std::bit_cast<u64>(0.1));
    EXPECT_EQ(c[2], 7u);
    const float* f = VEXAPI_Ctl_TapeF32ConstPlane(t);
    const i32* i = VEXAPI_Ctl_TapeI32ConstPlane(t);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(f[0], 0.0f);
    // The float plane converts the value, so 0.1 is rounded to the nearest float.
    EXPECT_EQ(f[1], 0.1f);
    // The integer plane keeps the low 32 bits of the stored pattern and does not convert the
    // value; the next check shows the same for 0.1.
    EXPECT_EQ(i[2], 7);
    EXPECT_EQ(i[1], static_cast<i32>(static_cast<u32>(std::bit_cast<u64>(0.1))));
    // d#1's value 3.0 was frozen when MulTT needed it.
    ASSERT_EQ(VEXAPI_Ctl_TapeFrozenValueCount(t, 2), 2u);
    EXPECT_EQ(VEXAPI_Ctl_TapeFrozenValuePlane(t, 2)[1], 3.0);
    ASSERT_NE(VEXAPI_Ctl_TapeF32FrozenPlane(t, 2), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeF32FrozenPlane(t, 2)[1], 3.0f);
    // Bank 6 exists but froze nothing on this tape, while 16 and 99 are not banks at all; all of
    // them give null.
    EXPECT_EQ(VEXAPI_Ctl_TapeFrozenValuePlane(t, 6), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeF32FrozenPlane(t, 6), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeFrozenValueCount(t, 16), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeFrozenValuePlane(t, 16), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeF32FrozenPlane(t, 99), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeF32ConstPlane(t), f);  // built once
}

TEST_F(SealedTape, InputMarksSwitchesAndArrays) {
    Tape* t = tape_;
    EXPECT_EQ(VEXAPI_Ctl_TapeMarkCount(t, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeMarkCount(t, 16), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeMarkDbg(t, 0), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeMarkDbg(t, make_code(2, 7)), nullptr);  // slot beyond the marks
    CallSiteRecord r{};
    double v = 0;
    EXPECT_FALSE(VEXAPI_Ctl_TapeMarkValAt(t, make_code(1, 7), nullptr));
    EXPECT_FALSE(VEXAPI_Ctl_TapeMarkDbgAt(t, make_code(1, 7), nullptr));
    // The value is stored at the variable's slot, so the array must reach index 1 before data[1]
    // is read. This part holds with or without call-site rows.
    ASSERT_GT(t->input_mark_values[7].size, 1u);
    EXPECT_EQ(t->input_mark_values[7].data[1], 2.0);
    // The mark queries depend on the call-site rows: with them the count is 2 (slot 0 and slot 1),
    // without them it is 0 and the value is not reported, although the tape holds it.
    if (t->call_site_rows.size) {  // the call-site registry interns the record
        EXPECT_EQ(VEXAPI_Ctl_TapeMarkCount(t, 7), 2u);
        const CallSiteRecord* m = VEXAPI_Ctl_TapeMarkDbg(t, make_code(1, 7));
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->file, "model.cpp");
        EXPECT_EQ(m->line, 7u);
        ASSERT_TRUE(VEXAPI_Ctl_TapeMarkDbgAt(t, make_code(1, 7), &r));
        EXPECT_EQ(r.line, 7u);
        ASSERT_TRUE(VEXAPI_Ctl_TapeMarkValAt(t, make_code(1, 7), &v));
        EXPECT_EQ(v, 2.0);
    } else {
        EXPECT_EQ(VEXAPI_Ctl_TapeMarkCount(t, 7), 0u);
        EXPECT_FALSE(VEXAPI_Ctl_TapeMarkValAt(t, make_code(1, 7), &v));
    }
    CmpSwitch sw{};
    ArrayDescriptor ad{};
    EXPECT_EQ(VEXAPI_Ctl_TapeCmpSwitchCount(t), 0u);
    EXPECT_FALSE(VEXAPI_Ctl_TapeCmpSwitchAt(t, 0, &sw));
    EXPECT_FALSE(VEXAPI_Ctl_TapeCmpSwitchDbgAt(t, 0, &r));
    EXPECT_FALSE(VEXAPI_Ctl_TapeArrayInfo(t, 0, &ad));
    EXPECT_EQ(VEXAPI_Ctl_GetTapePassiveWarningsCount(t), 0u);
}

// A tap's mark keeps its call site but reports no input value.
TEST_F(RecordingTest, MarkValueOfAnAdjointTapIsNotReported) {
    static CallSiteRecord site{};
    site.file = "tap.cpp";
    RecordingOption o{3, 1};
    VEXAPI_Ctl_StartRecordingWithOptions(&o, 1);
    double x = 1.5;
    VEXAPI_MarkAsInputScalarNoDiff(&x);
    u64 tap = VEXAPI_MarkAdjointTapScalar_DBG(&x, &site);
    // The low four bits of a code are its bank, so the tap landed in bank 3.
    ASSERT_EQ(tap & 15, 3u);
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    ASSERT_GT(t->input_mark_values[3].size, code_slot(tap));
    // The tape does hold 1.5 for the tap. The refusal below is therefore a decision of the query
    // and not a sign of missing data.
    EXPECT_EQ(t->input_mark_values[3].data[code_slot(tap)], 1.5);
    double v = 0;
    EXPECT_FALSE(VEXAPI_Ctl_TapeMarkValAt(t, tap, &v));
    if (t->call_site_rows.size) {
        EXPECT_NE(VEXAPI_Ctl_TapeMarkDbg(t, tap), nullptr);
    }
}

TEST_F(SealedTape, ScopedResetDiffClearsSlotRanges) {
    Tape* t = tape_;
    // One byte per slot. Banks left null in the pointer table must be skipped, and banks 4 and 8
    // get real memory so that a stray write there would show.
    u8 planes_data[16][16];
    u8* planes[16] = {};
    for (int b : {1, 2, 3, 5, 6, 7, 4, 8}) planes[b] = planes_data[b];
    auto fill = [&] { std::memset(planes_data, 1, sizeof(planes_data)); };
    // last 0 (not valid): every slot from 1 up to the counter, in banks 1, 2, 3, 5, 6, 7.
    fill();
    // With last at 0, the first argument of 5 has no effect. Bank 7 has used slots 1 to 7, so
    // bytes 0 to 7 are cleared and byte 8 keeps its 1.
    VEXAPI_Ctl_ScopedResetDiff(t, 5, 0, planes);
    EXPECT_EQ(planes_data[7][0], 0);
    for (int s = 1; s < 8; ++s) EXPECT_EQ(planes_data[7][s], 0) << s;
    EXPECT_EQ(planes_data[7][8], 1);
    EXPECT_EQ(planes_data[2][0], 0);
    EXPECT_EQ(planes_data[2][1], 0);
    EXPECT_EQ(planes_data[2][2], 1);
    EXPECT_EQ(planes_data[1][0], 0);   // state byte cleaned even with no slots
    EXPECT_EQ(planes_data[1][1], 1);
    EXPECT_EQ(planes_data[4][0], 1);   // banks 4 and 8 never touched
    EXPECT_EQ(planes_data[8][1], 1);
    // Segments 1 .. 1 (first 1, last 2): the slots created between checkpoints 0 and 1.
    fill();
    VEXAPI_Ctl_ScopedResetDiff(t, 1, 2, planes);
    // The bank 7 counter is 5 at checkpoint 0 and 7 at checkpoint 1, so slots 5 and 6 are cleared.
    // Byte 0 is cleared with them.
    for (int s = 0; s < 16; ++s) EXPECT_EQ(planes_data[7][s], (s == 0 || s == 5 || s == 6) ? 0 : 1) << s;
    // first after last names no slots and reads nothing past the checkpoints.
    fill();
    VEXAPI_Ctl_ScopedResetDiff(t, 1000, 1, planes);
    // Here even byte 0 stays set, unlike in the two cases above.
    for (int s = 0; s < 16; ++s) EXPECT_EQ(planes_data[7][s], 1) << s;
    VEXAPI_Ctl_ScopedResetDiff(t, 0, 0, nullptr);
}

// The tape is new for this test, so all eight threads may be the first to ask. They must agree on
// one pointer, which must also be the one kept on the tape.
TEST_F(SealedTape, LazyStructuresArePublishedOnceUnderConcurrency) {
    Tape* t = tape_;
    const float* planes[8];
    u64 counts[8];
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Each thread writes only its own array elements, and they are read after the joins,
            // so the test adds no data race of its own.
            planes[i] = VEXAPI_Ctl_TapeF32ConstPlane(t);
            counts[i] = VEXAPI_Ctl_TapeSegStateCreatedCount(t, 0);
        });
    for (auto& th : threads) th.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(planes[i], planes[0]);
        EXPECT_EQ(counts[i], 5u);
    }
    EXPECT_EQ(planes[0], t->derived_planes->f32_constants);
}

// Relies on a tape whose planes and segment index have not been built yet; a query placed before
// the first injected failure would leave nothing to allocate.
TEST_F(SealedTape, LazyBuildFailureIsReportedAndRetried) {
    Tape* t = tape_;
    test_fail_nth_allocation(1);
    EXPECT_EQ(VEXAPI_Ctl_TapeI32ConstPlane(t), nullptr);
    test_fail_nth_allocation(0);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    // A failed build must leave the pointer null, because that is what makes the later call build
    // again.
    EXPECT_EQ(t->derived_planes, nullptr);
    // Fails the first, second, third and fourth allocation of the index build in turn. Wherever it
    // stops, the query answers 0 and no half-built index may stay on the tape.
    for (u64 n = 1; n <= 4; ++n) {
        test_fail_nth_allocation(n);
        EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedCount(t, 0), 0u);
        test_fail_nth_allocation(0);
    }
    EXPECT_EQ(t->seg_state_index, nullptr);
    EXPECT_NE(VEXAPI_Ctl_TapeI32ConstPlane(t), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeSegStateCreatedCount(t, 0), 5u);
}

TEST_F(RecordingTest, QueriesOnTheRecordingThread) {
    double x = 1;
    EXPECT_EQ(VEXAPI_Ctl_GetVarIdx(&x), 0u);
    VEXAPI_Ctl_StartRecording();
    u64 c = VEXAPI_MarkAsInputNoDiff(&x);
    EXPECT_EQ(VEXAPI_Ctl_GetVarIdx(&x), c);
    EXPECT_EQ(VEXAPI_Ctl_BoolGetVarIdx(&x), c);
    EXPECT_TRUE(VEXAPI_Ctl_BoolIsRandom(&x));
    double d = 2;
    u64 leaf = VEXAPI_MarkAsDiff(&d);
    EXPECT_FALSE(VEXAPI_Ctl_BoolIsRandom(&d));
    EXPECT_TRUE(VEXAPI_Ctl_CaptureFrozenValue(leaf, 2.0));
    // Returns true although 5.0 is not stored: success means the leaf has a frozen value, and the
    // check below still finds 2.0.
    EXPECT_TRUE(VEXAPI_Ctl_CaptureFrozenValue(leaf, 5.0));  // first value stays
    EXPECT_EQ(tape()->frozen_planes[6].data[code_slot(leaf)], std::bit_cast<u64>(2.0));
    // Adding 16 moves to the next slot of the same bank, which the counter has not reached.
    EXPECT_FALSE(VEXAPI_Ctl_CaptureFrozenValue(leaf + 16, 1.0));  // not handed out yet
    EXPECT_FALSE(VEXAPI_Ctl_CaptureFrozenValue(c, 1.0));
    EXPECT_EQ(VEXAPI_Ctl_GetVarInfo(leaf), 3u);
    EXPECT_EQ(VEXAPI_Ctl_GetVarInfo(make_code(999, 6)), 0u);
    VEXAPI_Ctl_PauseRecording();
    // x still has its code on the tape, but while recording is paused the lookup answers 0 as it
    // did before the start.
    EXPECT_EQ(VEXAPI_Ctl_GetVarIdx(&x), 0u);
    EXPECT_EQ(VEXAPI_Ctl_GResolveHandle(g_handle_make(c)), 0u);
}

}  // namespace
