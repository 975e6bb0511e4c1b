/*
 * Tests the growing byte buffer that collects generated source text and machine code. Appends
 * double the capacity from 256 until the data and a terminating zero fit, and take hands the block
 * to the caller and leaves the buffer empty for reuse. A failed allocation is sticky: it marks the
 * buffer and the thread's codegen context, so the tests reset that context around the failures
 * they provoke.
 */
#include "codegen/byte_buffer.h"
#include "codegen/codegen_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vexang {
namespace {

TEST(ByteBuffer, GrowsFrom256ByDoubling) {
    ByteBuffer empty;
    // Even an empty append allocates, so data is a valid empty string afterwards and not null.
    empty.append("");
    ASSERT_NE(empty.data, nullptr);
    EXPECT_EQ(empty.capacity, 256u);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_STREQ(empty.data, "");

    ByteBuffer b;
    // 300 characters and the terminator need 301 bytes, so 256 doubles once to 512.
    const std::string first(300, 'a');
    EXPECT_EQ(b.append(first.c_str()), b.data);
    EXPECT_EQ(b.capacity, 512u);
    EXPECT_EQ(b.length, 300u);

    // 512 - 300 - 1 = 211 bytes fill the buffer up to the terminator; the single "c" further down
    // then forces the next doubling.
    const std::string fill(b.capacity - b.length - 1, 'b');
    b.append_n(fill.data(), fill.size());
    EXPECT_EQ(b.capacity, 512u) << "the last byte is the terminator's: no growth";
    EXPECT_EQ(b.length, 511u);
    EXPECT_EQ(b.data[511], 0);

    b.append("c");
    EXPECT_EQ(b.capacity, 1024u);
    EXPECT_EQ(std::string(b.data), first + fill + "c");

    // One append far beyond the capacity doubles as often as needed.
    const std::string big(5000, 'd');
    b.append(big.c_str());
    // 512 + 5000 bytes and the terminator need 5513, reached from 1024 by three doublings.
    EXPECT_EQ(b.capacity, 8192u);
    EXPECT_EQ(b.length, 512u + 5000u);
    EXPECT_EQ(std::strlen(b.data), b.length);
}

TEST(ByteBuffer, AppendfFormatsLongLines) {
    ByteBuffer b;
    b.append("head\n");
    // The 700-character name makes the formatted line longer than the whole first block, so
    // appendf has to grow before the text fits.
    const std::string name(700, 'n');
    const int n = b.appendf("    %s = %c[%u]; // %.17g %lld\n", name.c_str(), 'v', 12u, 0.1, -9000000000000000000LL);
    char tail[1024];
    const int expected = std::snprintf(tail, sizeof tail, "    %s = %c[%u]; // %.17g %lld\n", name.c_str(), 'v', 12u,
                                       0.1, -9000000000000000000LL);
    EXPECT_EQ(n, expected);
    EXPECT_EQ(b.length, 5u + static_cast<u64>(expected));
    EXPECT_EQ(std::string(b.data), std::string("head\n") + tail);
    EXPECT_EQ(b.capacity, 1024u);
    EXPECT_EQ(b.appendf("%s", ""), 0);
    EXPECT_EQ(b.length, 5u + static_cast<u64>(expected));
}

TEST(ByteBuffer, MachineCodeWithZeroBytesKeepsTheTerminator) {
    ByteBuffer b;
    const unsigned char code[] = {0x4C, 0x8B, 0x87, 0x00, 0x00, 0x00, 0x00, 0xC3};
    for (int i = 0; i < 40; ++i) b.append_n(code, sizeof code);  // crosses one growth
    ASSERT_EQ(b.length, 40 * sizeof code);
    EXPECT_EQ(b.capacity, 512u);
    // Compared with memcmp because the code holds zero bytes, at which string functions would
    // stop.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(std::memcmp(b.data + i * sizeof code, code, sizeof code), 0);
    EXPECT_EQ(b.data[b.length], 0);
    b.append_n(code, 0);
    EXPECT_EQ(b.length, 40 * sizeof code);

    // take passes ownership of the block on, so the test frees it with engine_free.
    char* block = b.take();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(block[0], 0x4C);
    engine_free(block);
    b.append("again");  // refilled after a hand-over
    EXPECT_STREQ(b.data, "again");
    EXPECT_EQ(b.capacity, 256u);
}

// A failed growth never aborts: the buffer stays failed (later appends do nothing, take() gives
// null and frees the block) and the thread's codegen context records it, so the compile drops the
// kernel.
TEST(ByteBuffer, GrowthFailureFailsTheBufferAndTheKernel) {
    // The three rounds reach the failing growth by three ways in: append, appendf and
    // reserve_tail.
    for (int how = 0; how < 3; ++how) {
        codegen_planes_reset();
        ByteBuffer b;
        b.append("fits");
        // Armed after "fits" is stored, so the allocation that fails is the growth; passing 0
        // afterwards disarms it.
        test_fail_nth_allocation(1);
        const std::string more(300, 'x');
        if (how == 0) b.append(more.c_str());
        else if (how == 1) b.appendf("%s", more.c_str());
        else EXPECT_EQ(b.reserve_tail(300), nullptr);
        test_fail_nth_allocation(0);
        EXPECT_EQ(b.failed, 1) << how;
        EXPECT_TRUE(codegen_allocation_failed()) << how;
        // The old block survives the failed growth with its four bytes, and the later put_u32 and
        // append leave the length at 4.
        EXPECT_STREQ(b.data, "fits");
        b.put_u32(7);
        b.append("more");
        EXPECT_EQ(b.length, 4u);
        EXPECT_EQ(b.take(), nullptr);
        EXPECT_EQ(b.data, nullptr);
    }
    // Clears the thread's failure mark, which would otherwise outlast this test.
    codegen_planes_reset();
    EXPECT_FALSE(codegen_allocation_failed());
    ByteBuffer fresh;
    // Here the very first allocation fails, so there is no earlier block and data stays null.
    test_fail_nth_allocation(1);
    fresh.appendf("%d", 1);
    test_fail_nth_allocation(0);
    EXPECT_EQ(fresh.failed, 1);
    EXPECT_EQ(fresh.data, nullptr);
    EXPECT_EQ(fresh.take(), nullptr);
}

}  // namespace
}  // namespace vexang
