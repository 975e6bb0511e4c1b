// Constant interning, array interning and exact reciprocals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "recording/constant_pool.h"

using namespace vexang;

namespace {
struct PoolFixture : ::testing::Test {
    Tape t;
    void SetUp() override { tape_init(&t, kDefaultChunkBytes); }
    void TearDown() override { tape_destroy(&t); }
    // Copies the bits instead of converting a number, which is the way to get a NaN with a chosen
    // sign and payload.
    static double from_bits(u64 b) {
        double d;
        std::memcpy(&d, &b, 8);
        return d;
    }
};
}  // namespace

TEST_F(PoolFixture, ZerosAndNaNPayloadsAreDistinctConstants) {
    EXPECT_EQ(constant_lookup(&t, 0.0), 1u) << "entry 0 is a placeholder never handed out";
    EXPECT_EQ(constant_lookup(&t, 0.0), 1u);
    // 0.0 == -0.0 holds in floating point, so a pool that compared values would merge them;
    // comparing bits keeps the sign.
    u64 neg_zero = constant_lookup(&t, -0.0);
    EXPECT_EQ(neg_zero, 2u);
    u64 nan1 = constant_lookup(&t, from_bits(0x7FF8000000000000ull));
    u64 nan2 = constant_lookup(&t, from_bits(0x7FF8000000000001ull));
    u64 nan3 = constant_lookup(&t, from_bits(0xFFF8000000000000ull));
    EXPECT_NE(nan1, nan2);
    EXPECT_NE(nan1, nan3);
    EXPECT_EQ(constant_lookup(&t, from_bits(0x7FF8000000000001ull)), nan2) << "NaNs intern by bit pattern";
    EXPECT_EQ(t.constants.data[nan2], 0x7FF8000000000001ull);
    // A constant's code is its index shifted left by four, with bank 0 in the low bits: index 1
    // gives 0x10.
    EXPECT_EQ(constant_code(&t, 0.0), 0x10u);
}

TEST_F(PoolFixture, SameValueSameIndexWithAndWithoutCacheHit) {
    u64 a = constant_lookup(&t, 2.5);
    // Evict 2.5 from its cache slot with other values until the slot changes hands.
    u32 slot = constant_cache_slot(0x4004000000000000ull);
    // The key is the bit pattern of 2.5. New values are interned until one lands in the same cache
    // slot and replaces it.
    for (double v = 100.0; t.constant_cache.keys[slot] == 0x4004000000000000ull; v += 1.0) constant_lookup(&t, v);
    // The first lookup misses the cache and must find the old entry through the index; the second
    // can be answered by the cache again. Neither may add a new constant.
    EXPECT_EQ(constant_lookup(&t, 2.5), a);
    EXPECT_EQ(constant_lookup(&t, 2.5), a);
}

TEST_F(PoolFixture, IndexRehashBoundary) {
    // The index doubles when twice the occupied count plus 2 exceeds its size, tested before each
    // insertion. Seven values leave it at its first size of 16.
    for (int i = 1; i <= 7; ++i) constant_lookup(&t, 1000.0 + i);
    EXPECT_EQ(t.constant_index.size, 16u);
    EXPECT_EQ(t.constant_index_occupied, 7u);
    constant_lookup(&t, 2000.0);  // 7 * 2 + 2 = 16: no rehash before this insertion
    EXPECT_EQ(t.constant_index.size, 16u);
    EXPECT_EQ(t.constant_index_occupied, 8u);
    constant_lookup(&t, 2001.0);  // 8 * 2 + 2 = 18 > 16: doubles before the lookup
    EXPECT_EQ(t.constant_index.size, 32u);
    // Rehashing moves the entries of the index but not the constants, so the values still have
    // indices 1 to 7, counted after the placeholder.
    for (int i = 1; i <= 7; ++i) EXPECT_EQ(constant_lookup(&t, 1000.0 + i), u64(i));
    // Many values: every one keeps its index.
    for (int i = 0; i < 5000; ++i) constant_lookup(&t, i * 0.125);
    for (int i = 0; i < 5000; ++i) {
        u64 idx = constant_lookup(&t, i * 0.125);
        ASSERT_EQ(t.constants.data[idx], [&] { double v = i * 0.125; u64 b; std::memcpy(&b, &v, 8); return b; }());
    }
    // The test for growth precedes the insertion, so one insertion may pass the limit by 2: with
    // size 16 and 8 occupied, 18 <= 18 holds.
    EXPECT_LE(t.constant_index_occupied * 2 + 2, t.constant_index.size + 2);
}

TEST_F(PoolFixture, ArrayInterningByKind) {
    const u64 vals[6] = {1, 2, 3, 4, 5, 6};
    u64 before = t.constants.size;
    // Kind 2 takes two values per element, so length 3 needs all six. They are appended to the
    // constant pool in one run, and the descriptor records where it starts.
    i64 d = array_intern(&t, 2, 3, vals, 6);
    ASSERT_EQ(d, 0);
    EXPECT_EQ(t.constants.size, before + 6);
    EXPECT_EQ(t.array_descriptors.data[0].pool_offset, before);
    EXPECT_EQ(t.array_descriptors.data[0].length, 3u);
    EXPECT_EQ(array_intern(&t, 2, 3, vals, 6), 0) << "same array, same descriptor";
    EXPECT_EQ(t.constants.size, before + 6);
    EXPECT_EQ(array_intern(&t, 2, 3, vals, 3), -1) << "kind 2 needs 2 x length values";
    // The next descriptor is 1, which also shows that the refused call above used up no number.
    EXPECT_EQ(array_intern(&t, 5, 3, vals, 0), 1) << "unknown kinds intern no values";
    EXPECT_EQ(array_intern(&t, 0, 3, vals, 3), 2);
    EXPECT_EQ(array_intern(&t, 1, 3, vals, 3), 3) << "same values, other kind";
    EXPECT_EQ(array_intern(&t, 0, 2, vals, 2), 4);
    for (int k = 0; k < 40; ++k) {  // crosses the index's growth
        u64 v[2] = {u64(k), u64(k * 7)};
        EXPECT_EQ(array_intern(&t, 4, 1, v, 2), 5 + k);
    }
    // The second pass must return the same descriptors 5 to 44, although the index was rebuilt
    // while they were being added.
    for (int k = 0; k < 40; ++k) {
        u64 v[2] = {u64(k), u64(k * 7)};
        EXPECT_EQ(array_intern(&t, 4, 1, v, 2), 5 + k);
    }
    // The linear search must agree with the indexed one: kind 0 with values 1, 2, 3 is descriptor
    // 2.
    EXPECT_EQ(array_intern_linear(&t, 0, 3, vals, 3, 0), 2);
}

TEST(ExactReciprocal, Table) {
    // Clears both the remembered setting and the variable, so the table runs in exact mode
    // whatever the environment held.
    test_reset_fast_const_div();
    unsetenv("VEXANG_FAST_CONST_DIV");
    struct Case {
        double c;
        bool ok;
        double r;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // In exact mode a divisor passes only if its reciprocal is exact, finite and normal. 2^-1022
    // passes with 2^1022; 2^1023 fails because 2^-1023 is subnormal, and 2^-1074 because its
    // reciprocal overflows.
    const Case cases[] = {
        {4.0, true, 0.25},   {-0.5, true, -2.0},  {1.0, true, 1.0},        {0x1p-1022, true, 0x1p1022},
        {3.0, false, 0},     {0.0, false, 0},     {-0.0, false, 0},        {inf, false, 0},
        {std::nan(""), false, 0}, {0x1p1023, false, 0}, {0x1p-1074, false, 0},
    };
    for (const Case& c : cases) {
        double r = 12345.0;
        EXPECT_EQ(exact_reciprocal(c.c, &r), c.ok) << c.c;
        if (c.ok) {
            EXPECT_EQ(r, c.r) << c.c;
        }
    }
    EXPECT_FALSE(fast_const_div_enabled());

    setenv("VEXANG_FAST_CONST_DIV", "1", 1);
    // The setting is remembered after its first reading, so a changed variable takes effect only
    // after this reset.
    test_reset_fast_const_div();
    double r = 0;
    EXPECT_TRUE(exact_reciprocal(3.0, &r));
    // The fast mode accepts a rounded reciprocal, so multiplying by it can differ from a true
    // division in the last bit.
    EXPECT_EQ(r, 1.0 / 3.0);
    EXPECT_TRUE(exact_reciprocal(0x1p1023, &r)) << "subnormal reciprocal accepted when fast";
    EXPECT_FALSE(exact_reciprocal(0x1p-1074, &r)) << "infinite reciprocal refused";
    EXPECT_FALSE(exact_reciprocal(0.0, &r));
    setenv("VEXANG_FAST_CONST_DIV", "0", 1);  // read once per process: still on
    EXPECT_TRUE(fast_const_div_enabled());
    setenv("VEXANG_FAST_CONST_DIV", "yes", 1);
    test_reset_fast_const_div();
    EXPECT_FALSE(fast_const_div_enabled()) << "only a leading '1' switches it on";
    unsetenv("VEXANG_FAST_CONST_DIV");
    // Leaves the default behind, so that later tests in this process do not inherit the fast mode.
    test_reset_fast_const_div();
}
