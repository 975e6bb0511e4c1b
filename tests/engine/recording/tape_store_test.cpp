// Op records, chunks, checkpoints and decoding.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "recording/tape.h"

using namespace vexang;

namespace {

// Tests the storage layer below the exported API: how ops are packed into 16-byte records, how
// records fill chunks, and how checkpoints close a chunk and save the slot counters. The fixture
// holds one Tape that each test must set up with init, choosing the chunk size, before TearDown
// destroys it. Tests then write raw records with append and read them back by byte position with
// at. Codes are often written as hex, where the last digit is the bank and the rest the slot, so
// 0x13 is slot 1 in bank 3.
struct TapeFixture : ::testing::Test {
    Tape t;
    void init(u64 chunk_bytes) { tape_init(&t, chunk_bytes); }
    void TearDown() override { tape_destroy(&t); }

    // Reserves room first, which may open a new chunk, then packs the record in place. It
    // allocates no codes, so next_fresh does not move. The ASSERT leaves only this helper, not the
    // calling test.
    void append(u8 op, u64 r, u64 a, u64 b) {
        u8* p = tape_reserve_op(&t);
        ASSERT_NE(p, nullptr);
        op_record_pack(p, op, r, a, b);
    }
    // Takes a byte position, not an op index, and reports no failure, so callers must pass the
    // start of an existing record.
    DecodedEntry at(u64 pos) {
        DecodedEntry e;
        decode_entry_at(&t, &e, pos);
        return e;
    }
};

}  // namespace

TEST(OpRecordTest, PackDecodeRoundTripOnRandom40BitCodes) {
    std::mt19937_64 rng(12345);
    TapeChunk chunk{};
    vec_reserve(chunk, 16);
    // Records are packed straight into the buffer and not pushed, so the size has to be set by
    // hand.
    chunk.size = 16;
    for (int i = 0; i < 20000; ++i) {
        u64 r = rng() & kCodeMask40, a = rng() & kCodeMask40, b = rng() & kCodeMask40;
        // Codes with high bits set would reveal a field that is cut short or spills into its
        // neighbour.
        if (i % 4 == 0) {  // top bits set on all three
            r |= u64{0xF8} << 32;
            a |= u64{0xFF} << 32;
            b |= u64{0x80} << 32;
        }
        u8 op = static_cast<u8>(rng() % kOpcodeCount);
        op_record_pack(chunk.data, op, r, a, b);
        DecodedEntry e;
        decode_record(&e, &chunk, 0);
        ASSERT_EQ(e.opcode, op);
        ASSERT_EQ(e.result, r);
        u8 arity = op_descriptor(op).arity;
        ASSERT_EQ(e.arity, arity);
        ASSERT_EQ(e.operand1, a);
        // An op with fewer than two operands must decode operand 2 as 0, even though the packed
        // record was given random bits there.
        ASSERT_EQ(e.operand2, arity == 2 ? b : 0);
        ASSERT_EQ(e.site, nullptr);
    }
    // Layout of the two words.
    op_record_pack(chunk.data, MulTT, 0x123456789A, 0xABCDEF0123, 0x1122334455);
    u64 w0, w1;
    std::memcpy(&w0, chunk.data, 8);
    std::memcpy(&w1, chunk.data + 8, 8);
    // Word 0 holds the opcode in bits 0 to 7, the result in bits 8 to 47 and the low 16 bits of
    // operand 1 above them. Operand 1 is thus split: 0xABCDEF0123 leaves 0x0123 here and 0xABCDEF
    // at the bottom of word 1, below operand 2.
    EXPECT_EQ(w0, u64{2} | u64{0x123456789A} << 8 | u64{0x0123} << 48);
    EXPECT_EQ(w1, u64{0xABCDEF} | u64{0x1122334455} << 24);

    struct Case {
        u8 op;
        u8 arity;
        bool keeps1, keeps2;
    };
    // Operands the arity does not cover are decoded as 0. Opcode 100 comes back with arity 255 and
    // both operands as stored.
    for (Case c : {Case{AbsT, 1, true, false}, Case{DeallocVar, 0, false, false}, Case{100, 255, true, true}}) {
        op_record_pack(chunk.data, c.op, 0x30, 0x41, 0x52);
        DecodedEntry e;
        decode_record(&e, &chunk, 0);
        EXPECT_EQ(e.arity, c.arity) << int(c.op);
        EXPECT_EQ(e.result, 0x30u);
        EXPECT_EQ(e.operand1, c.keeps1 ? 0x41u : 0u) << int(c.op);
        EXPECT_EQ(e.operand2, c.keeps2 ? 0x52u : 0u) << int(c.op);
    }
    vec_free(chunk);
}

TEST_F(TapeFixture, InitialState) {
    init(kDefaultChunkBytes);
    EXPECT_EQ(t.chunks.size, 1u);
    EXPECT_EQ(t.chunk_starts.size, 1u);
    EXPECT_EQ(t.constants.size, 1u);
    // Index 0 of the constants is +0.0 from the start, so the first constant a recording adds gets
    // index 1.
    EXPECT_EQ(t.constants.data[0], 0u);
    EXPECT_EQ(t.opt_slot_reuse, 1);
    for (int b = 0; b < 16; ++b) {
        EXPECT_EQ(t.next_fresh[b], 1u);
        EXPECT_EQ(t.watermark[b], 1u);
    }
    Tape other;
    tape_init(&other, 64);
    EXPECT_GT(other.generation, t.generation) << "generations are unique and increasing";
    tape_destroy(&other);
}

TEST_F(TapeFixture, ChunkRolloverAt32Bytes) {
    // 32 bytes hold exactly two records.
    init(32);
    append(AddTT, 0x13, 0x23, 0x33);
    append(SubTT, 0x43, 0x13, 0x23);
    EXPECT_EQ(t.chunks.size, 1u);
    append(MulTT, 0x53, 0x43, 0x13);  // third record opens chunk 1 at start 32
    ASSERT_EQ(t.chunks.size, 2u);
    EXPECT_EQ(t.chunk_starts.data[1], 32u);
    EXPECT_EQ(tape_position(&t), 48u);
    EXPECT_EQ(op_count(&t), 3u);
    EXPECT_EQ(at(0).opcode, AddTT);
    EXPECT_EQ(at(16).opcode, SubTT);
    DecodedEntry e = at(32);
    EXPECT_EQ(e.opcode, MulTT);
    EXPECT_EQ(e.result, 0x53u);
    DecodedEntry before;
    u64 pos = 0;
    // Position 32 is the start of chunk 1, so the step back has to cross into chunk 0 and find its
    // last record at 16.
    decode_entry_before(&t, &before, 32, &pos);
    EXPECT_EQ(pos, 16u);
    EXPECT_EQ(before.opcode, SubTT);
}

TEST_F(TapeFixture, ChunkBytes48HoldThreeRecords) {
    // 48 is not a power of two, so finding a chunk by shifting or masking the position would fail
    // here. Seven records split as 3, 3 and 1.
    init(48);
    for (int i = 0; i < 7; ++i) append(AddTT, make_code(i + 1, 3), 0x13, 0x23);
    ASSERT_EQ(t.chunks.size, 3u);
    EXPECT_EQ(t.chunk_starts.data[1], 48u);
    EXPECT_EQ(t.chunk_starts.data[2], 96u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(at(16 * i).result, make_code(i + 1, 3));
}

TEST_F(TapeFixture, CheckpointsCutSegments) {
    init(kDefaultChunkBytes);
    // A checkpoint on an empty tape: index 0, start chunk 0.
    EXPECT_EQ(record_checkpoint(&t), 0u);
    EXPECT_EQ(t.checkpoints.data[0].start_chunk, 0u);
    // Chunk 0 holds no record yet, so it stays open and the next segment simply begins in it.
    EXPECT_EQ(t.sealed, 0);

    append(AddTT, 0x13, 0x23, 0x33);
    // Set by hand because append hands out no slots; the checkpoint must copy this 5 both into its
    // own record and into the watermark.
    t.next_fresh[3] = 5;
    EXPECT_EQ(record_checkpoint(&t), 1u);
    EXPECT_EQ(t.sealed, 1);
    // A limit of 0 sends the next append off the fast path, and that is where the new chunk is
    // opened.
    EXPECT_EQ(t.fast_limit, 0u);
    // Chunk 1 does not exist yet; the checkpoint names the chunk the next record will open.
    EXPECT_EQ(t.checkpoints.data[1].start_chunk, 1u);
    EXPECT_EQ(t.checkpoints.data[1].next_fresh[3], 5u);
    EXPECT_EQ(t.watermark[3], 5u);
    EXPECT_EQ(t.last_checkpoint_pos, 16u);

    // Back to back: the same start chunk; the next record lands in that chunk.
    EXPECT_EQ(record_checkpoint(&t), 2u);
    EXPECT_EQ(t.checkpoints.data[2].start_chunk, 1u);
    append(SubTT, 0x43, 0x13, 0x23);
    ASSERT_EQ(t.chunks.size, 2u);
    // Chunk 0 was closed after one record, so chunk 1 starts at 16: starts follow the bytes
    // written, not the chunk capacity.
    EXPECT_EQ(t.chunk_starts.data[1], 16u);
    EXPECT_EQ(t.chunks.data[1]->size, 16u);
    EXPECT_EQ(t.sealed, 0);
    EXPECT_EQ(at(16).opcode, SubTT);
    append(MulTT, 0x53, 0x43, 0x13);  // fast path again after the rollover
    EXPECT_EQ(t.chunks.size, 2u);
    EXPECT_EQ(t.chunks.data[1]->size, 32u);
}

TEST_F(TapeFixture, CheckpointEmptiesFreeListsAndKeepsReleaseLogLength) {
    init(kDefaultChunkBytes);
    vec_push(t.free_lists[1], u64{3});
    // 0x31 is slot 3 in bank 1, the same slot as on the free list. The checkpoint drops the list
    // but only notes the length of the log.
    vec_push(t.release_log, u64{0x31});
    record_checkpoint(&t);
    EXPECT_EQ(t.free_lists[1].size, 0u);
    EXPECT_EQ(t.checkpoints.data[0].release_log_length, 1u);
    EXPECT_EQ(t.checkpoints.data[0].zero, 0u);
}

TEST_F(TapeFixture, CopyBytesAndMove) {
    init(32);
    for (int i = 0; i < 5; ++i) append(AddTT, make_code(i + 1, 1), 0x11, 0x21);
    // Five records fill chunks of 32, 32 and 16 bytes. The 40-byte buffer ends halfway through the
    // third record, inside chunk 1.
    std::vector<u8> all(80), part(40, 0xEE);
    EXPECT_EQ(tape_copy_bytes(&t, all.data(), all.size()), 80u);
    EXPECT_EQ(tape_copy_bytes(&t, part.data(), part.size()), 80u);
    EXPECT_EQ(std::memcmp(all.data(), part.data(), 40), 0) << "a short buffer is filled completely";
    EXPECT_EQ(tape_copy_bytes(&t, nullptr, 0), 80u);

    Tape moved;
    tape_move(&moved, &t);
    tape_destroy(&t);  // the emptied source can be destroyed without touching the destination
    // TearDown destroys t again, so it is given a fresh state first; moved is outside the fixture
    // and is destroyed by hand.
    tape_init(&t, 32);
    std::vector<u8> again(80);
    EXPECT_EQ(tape_copy_bytes(&moved, again.data(), again.size()), 80u);
    EXPECT_EQ(again, all);
    tape_destroy(&moved);
}

TEST_F(TapeFixture, PrintMarksCloseAtStop) {
    init(kDefaultChunkBytes);
    // An end with all bits set marks a range that is still open. Closing sets it to the current
    // position, 16 after one record, and leaves the end of 5 alone.
    vec_push(t.print_marks, PrintMark{0x13, 0, ~u64{0}, nullptr, 0});
    vec_push(t.print_marks, PrintMark{0x23, 0, 5, nullptr, 0});
    append(AddTT, 0x33, 0x13, 0x23);
    print_marks_close(&t);
    EXPECT_EQ(t.print_marks.data[0].end, 16u);
    EXPECT_EQ(t.print_marks.data[1].end, 5u);
}

TEST_F(TapeFixture, UsageFlagsFollowOpcodes) {
    init(kDefaultChunkBytes);
    for (u8 op : {AbsT, NegT, CmpLT}) tape_note_opcode(&t, op);
    EXPECT_EQ(t.uses_transc | t.uses_div, 0);
    // Sets only the division flag. ErfcT has to come after it, since it raises the other flag,
    // which is checked to be 0 here.
    tape_note_opcode(&t, Log1pT);
    EXPECT_EQ(t.uses_div, 1);
    EXPECT_EQ(t.uses_transc, 0);
    tape_note_opcode(&t, ErfcT);
    EXPECT_EQ(t.uses_transc, 1);
}
