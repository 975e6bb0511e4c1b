// Blocks kept for later recordings: a full pool keeps the newest block, and recordings that
// follow freed ones (of the same model and of another) write the same tape bytes and report the
// same sizes while their chunks come from kept blocks.
#include <cstdlib>
#include <vector>

#include "recording/block_pool.h"
#include "recording_fixture.h"

using namespace vexang;
using vexang::testing_support::RecordingTest;

namespace {

// A size no other test gives back: the block taken with it is the one given back here.
constexpr u64 kOddBytes = (u64{4} << 20) + 7 * 4096;

TEST(BlockPool, FullPoolKeepsTheNewestBlock) {
    // More blocks than the pool keeps, of sizes nothing asks for: the oldest leave the pool.
    std::vector<u64> sizes;
    for (int i = 0; i < 40; ++i) {
        const u64 bytes = kBlockPoolMinBytes + (u64(i) + 1) * 16;
        sizes.push_back(bytes);
        block_release(std::malloc(bytes), bytes);
    }
    void* last = std::malloc(kOddBytes);
    block_release(last, kOddBytes);
    u64 got = 0;
    EXPECT_EQ(block_pool_take(kOddBytes, kOddBytes, &got), last);
    EXPECT_EQ(got, kOddBytes);
    std::free(last);
    // The newest of the odd blocks are still kept; the oldest were freed.
    void* newest = block_pool_take(sizes.back(), sizes.back(), &got);
    EXPECT_NE(newest, nullptr);
    std::free(newest);
    EXPECT_EQ(block_pool_take(sizes.front(), sizes.front(), &got), nullptr);
    // A block given back as smaller than it is serves that size.
    void* big = std::malloc(kOddBytes + 4096);
    block_release(big, kOddBytes);
    EXPECT_EQ(block_pool_take(kOddBytes, kOddBytes, &got), big);
    std::free(big);
    for (u64 bytes : sizes)
        if (void* b = block_pool_take(bytes, bytes, &got)) std::free(b);
}

struct Recorded {
    std::vector<u8> bytes;
    u64 reserved = 0, chunks = 0;
    std::vector<u8*> chunk_data;
};

// ops sums of x and y into y with 256 KiB chunks (16,384 records): the last chunk is shrunk at
// stop when it is less than four fifths full.
class PooledRecording : public RecordingTest {
protected:
    Recorded record(int ops) {
        RecordingOption o{1, 1 << 18};
        VEXAPI_Ctl_StartRecordingWithOptions(&o, 1);
        double x = 1.25, y = 0.5;
        VEXAPI_MarkAsInput(&x);
        VEXAPI_MarkAsInput(&y);
        for (int i = 0; i < ops; ++i) {
            y = x + y;
            VEXAPI_Att(&x, &y, &y);
        }
        VEXAPI_MarkAsOutput(&y);
        Tape* t = VEXAPI_Ctl_StopRecording();
        Recorded r;
        EXPECT_NE(t, nullptr);
        if (!t) return r;
        r.bytes.resize(VEXAPI_Ctl_TapeBytes(t));
        VEXAPI_Ctl_TapeCopyBytes(t, r.bytes.data(), r.bytes.size());
        r.reserved = VEXAPI_Ctl_TapeReservedBytes(t);
        r.chunks = VEXAPI_Ctl_TapeChunkCount(t);
        for (u64 i = 0; i < t->chunks.size; ++i) r.chunk_data.push_back(t->chunks.data[i]->data);
        VEXAPI_Ctl_FreeTape(t);
        return r;
    }
};

TEST_F(PooledRecording, RecordingsAfterFreedOnesKeepBytesAndSizes) {
    // Last chunks of about 125 and 94 KiB, shrunk at stop into blocks that are kept when the
    // tapes are freed.
    const int kLong = 16384 * 2 + 8000, kShort = 16384 + 6000;
    const Recorded a = record(kLong);
    const Recorded b = record(kShort);
    const Recorded a2 = record(kLong);
    const Recorded b2 = record(kShort);
    ASSERT_EQ(a.chunks, 3u);
    ASSERT_EQ(b.chunks, 2u);
    EXPECT_LT(a.reserved, 3u << 18) << "the last chunk was shrunk";
    EXPECT_EQ(a2.bytes, a.bytes);
    EXPECT_EQ(a2.reserved, a.reserved);
    EXPECT_EQ(a2.chunks, a.chunks);
    EXPECT_EQ(b2.bytes, b.bytes);
    EXPECT_EQ(b2.reserved, b.reserved);
    // The tapes of another length in between leave the kept blocks usable: the full chunks and
    // the shrunk last chunk of a2 are blocks of the freed tapes.
    for (u64 i = 0; i < a2.chunk_data.size(); ++i) {
        bool kept = false;
        for (const Recorded* r : {&a, &b})
            for (u8* d : r->chunk_data) kept = kept || d == a2.chunk_data[i];
        EXPECT_TRUE(kept) << "chunk " << i;
    }
}

}  // namespace

namespace {

// The constants a recording of n products by distinct values interns (the pool's bit patterns),
// and the size of its index once the first value is interned.
struct Interned {
    std::vector<u64> pool;
    u64 first_index_size = 0;
};

class KeptConstantIndex : public RecordingTest {
protected:
    Interned record(int n) {
        VEXAPI_Ctl_StartRecording();
        double x = 1.5, y = 0.0;
        VEXAPI_MarkAsInput(&x);
        Interned r;
        for (int i = 0; i < n; ++i) {
            const double c = 0.001 * i - 0.5 * (i & 3) + (i % 7 == 0 ? -0.0 : 0.0);
            y = x * c;
            VEXAPI_Mtc(&x, c, &y);
            if (i == 0) r.first_index_size = tape()->constant_index.size;
        }
        VEXAPI_MarkAsOutput(&y);
        Tape* t = stop();
        EXPECT_NE(t, nullptr);
        if (t) r.pool.assign(t->constants.data, t->constants.data + t->constants.size);
        return r;
    }
};

TEST_F(KeptConstantIndex, RecordingsAfterLargerAndSmallerOnesInternTheSame) {
    const Interned big = record(20000), big2 = record(20000), small = record(10), small2 = record(10),
                   small3 = record(10);
    EXPECT_GT(big.pool.size(), 20000u);
    EXPECT_EQ(big2.pool, big.pool);
    EXPECT_EQ(small2.pool, small.pool);
    EXPECT_EQ(small3.pool, small.pool);
    // The index a recording leaves serves the next one at its size; one far larger than its
    // constants need is not kept, so the recording after it starts small again (and the small
    // one it leaves serves the next).
    EXPECT_EQ(big.first_index_size, 16u);
    EXPECT_GE(big2.first_index_size, big.pool.size());
    EXPECT_EQ(small.first_index_size, big2.first_index_size);
    EXPECT_EQ(small2.first_index_size, 16u);
    EXPECT_LE(small3.first_index_size, 64u);
}

}  // namespace
