// The lane vocabulary on every workspace kind: where cells live, how variables travel into and
// out of packs, and that every per-lane operation gives, in each lane, the scalar IEEE result.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "lane_pack/lane_pack.h"
#include "recording/runtime.h"

using namespace vexang;

namespace {

// Runs the same typed tests over eight workspace kinds, scalar and vector, so that each is held to
// the same lane-by-lane results. The fixture owns a table of plane pointers indexed by the low
// nibble of a variable code; the bits above the nibble are the slot. The storage tests write packs
// with store_lanes or put cells into a plane directly, then read them back with read_lanes,
// load_operand or fetch_int_operand. The operation tests use no planes: they build packs, run a
// lane function and compare with the scalar expression. SetUp must fill the table first, and the
// vectors behind it are not resized afterwards, so the pointers stay valid.
template <class K>
struct LanePackTest : ::testing::Test {
    using E = typename K::E;
    using I = typename K::I;
    static constexpr int W = K::W;

    // Planes for slots 0..3 of every bank, laid out as a workspace lays them out.
    std::vector<u8> store[16];
    // Entries 0, 4, 12 and 14 stay null: SetUp gives planes to the odd nibbles and to 2, 6, 8 and
    // 10. Constants, nibble 0, are reached through a separate pool pointer.
    void* table[16] = {};
    std::vector<u64> constants;

    void SetUp() override {
        for (int n = 1; n < 16; n += 2) {
            // The 4 in a nibble marks a per-lane bank with W cells to the slot; the other odd
            // banks have one cell. With W = 8, bank 7 gets 32 cells and bank 3 gets 4.
            u64 cells = (n & 4) ? 4 * W : 4;
            // Nibbles 9 and 13 carry the 8 without the 2: bool banks of one byte a cell. 11 and 15
            // carry both and hold integers as wide as E.
            u64 cell_bytes = (n & 8) && !(n & 2) ? 1 : sizeof(E);
            store[n].assign(cells * cell_bytes, 0xA5);  // a pattern no store writes
            table[n] = store[n].data();
        }
        // Frozen planes hold one 64-bit word per slot whatever W and E are, even bank 6, which
        // carries the 4.
        for (int n : {2, 6, 8, 10}) {
            store[n].assign(4 * 8, 0);
            table[n] = store[n].data();
        }
    }

    static E lane_value(int i) {  // distinct, non-trivial values per lane
        // Gives 1.5, -2.5, 3.5, -4.5 and so on, exact in float and double, so a comparison by
        // value is enough for these.
        return static_cast<E>(1.5 + i) * static_cast<E>(i % 2 ? -1 : 1);
    }
    static u64 bits_of(double d) { return std::bit_cast<u64>(d); }
    template <class T>
    static auto raw(T x) {
        // Comparing bits tells -0 from +0 and one NaN from another, which == on floating values
        // cannot do.
        if constexpr (sizeof(T) == 8) return std::bit_cast<u64>(x); else return std::bit_cast<u32>(x);
    }
    static E snan() {
        // Exponent bits all ones, top mantissa bit clear and the payload non-zero: a signalling
        // NaN. Setting that top mantissa bit is what turns it quiet.
        if constexpr (sizeof(E) == 8) return std::bit_cast<double>(u64{0x7FF0000000000123});
        else return std::bit_cast<float>(u32{0x7F800123});
    }
    // Packs built by sliding a set of special values across the lanes.
    static std::vector<E> specials() {
        const E inf = std::numeric_limits<E>::infinity();
        // The extremes matter for the arithmetic as well as the comparisons: in float, 1e30
        // squared overflows to infinity and 1e-30 squared underflows to zero, while double
        // represents both.
        return {E(0), -E(0), E(1), E(-1), E(0.5), std::numeric_limits<E>::quiet_NaN(), inf, -inf,
                std::numeric_limits<E>::denorm_min(), std::numeric_limits<E>::max(), E(2), E(-2.25),
                E(1e-30), E(1e30), -std::numeric_limits<E>::quiet_NaN(), E(7)};
    }
    static LanePack<K> pack_from(const std::vector<E>& v, size_t start) {
        LanePack<K> p;
        // The start may lie past the end of v, since the index wraps: start 108 with 16 values
        // begins at element 12.
        for (int i = 0; i < W; ++i) p.v[i] = v[(start + i) % v.size()];
        return p;
    }
    // Bytes of the slots on either side of slot 2 are left as the pattern.
    void expect_neighbours_untouched(int n) {
        // Bytes per slot, by the same rule SetUp sizes with. In bank 7 with four double lanes this
        // is 32, so slot 2 is bytes 64 to 95 and the others must still hold 0xA5.
        u64 per_slot = ((n & 4) ? W : 1) * ((n & 8) && !(n & 2) ? 1 : sizeof(E));
        for (u64 b = 0; b < store[n].size(); ++b) {
            if (b < 2 * per_slot || b >= 3 * per_slot) {
                // A failed ASSERT returns from this helper, not from the test that called it, so
                // the checks after the call still run.
                ASSERT_EQ(store[n][b], 0xA5) << "bank " << n << " byte " << b;
            }
        }
    }
};

using AllKinds = ::testing::Types<KindScalarF64, KindScalarF32, KindAvx2F64, KindAvx2F32, KindAvx512F64,
                                  KindAvx512F32, KindArm64F64, KindArm64F32>;
TYPED_TEST_SUITE(LanePackTest, AllKinds);

TYPED_TEST(LanePackTest, DoubleCellsPerLaneAndScalar) {
    using E = typename TestFixture::E;
    constexpr int W = TestFixture::W;
    LanePack<TypeParam> p;
    for (int i = 0; i < W; ++i) p.v[i] = this->lane_value(i);
    // A signalling NaN and a negative zero are the values that a store going through a conversion
    // or arithmetic could alter; the checks therefore compare bits.
    p.v[0] = this->snan();
    if (W > 1) p.v[1] = -E(0);

    for (u64 bank : {5u, 7u}) {  // per lane: every lane bit for bit, at s*W
        u64 code = 2 << 4 | bank;
        store_lanes<TypeParam>(this->table, code, p);
        this->expect_neighbours_untouched(bank);
        // The plane is looked at directly as well as through read_lanes; otherwise a store and a
        // read that agreed on the wrong cell would pass.
        const E* plane = static_cast<const E*>(this->table[bank]);
        LanePack<TypeParam> r = read_lanes<TypeParam>(this->table, code);
        for (int i = 0; i < W; ++i) {
            EXPECT_EQ(this->raw(plane[2 * W + i]), this->raw(p.v[i])) << i;
            EXPECT_EQ(this->raw(r.v[i]), this->raw(p.v[i])) << i;
        }
    }
    for (u64 bank : {1u, 3u}) {  // scalar: lane 0 stored, read broadcast
        u64 code = 2 << 4 | bank;
        LanePack<TypeParam> q = p;
        // p has a NaN in lane 0, which equals nothing, so this round puts -3.25 there. The other
        // lanes hold different values, so a broadcast from the wrong lane shows up.
        q.v[0] = E(-3.25);
        store_lanes<TypeParam>(this->table, code, q);
        this->expect_neighbours_untouched(bank);
        // A scalar bank has one cell per slot, so slot 2 is element 2 and not 2 * W.
        EXPECT_EQ(static_cast<const E*>(this->table[bank])[2], E(-3.25));
        LanePack<TypeParam> r = read_lanes<TypeParam>(this->table, code);
        for (int i = 0; i < W; ++i) EXPECT_EQ(r.v[i], E(-3.25)) << i;

        // A signalling NaN in a scalar cell comes out quiet in the float kinds, unchanged in the
        // double kinds.
        store_lanes<TypeParam>(this->table, code, p);
        r = read_lanes<TypeParam>(this->table, code);
        auto expected = this->raw(this->snan());
        // Only the quiet bit changes and the payload stays: 0x7F800123 becomes 0x7FC00123.
        if constexpr (TypeParam::single) expected |= 0x00400000u;
        for (int i = 0; i < W; ++i) EXPECT_EQ(this->raw(r.v[i]), expected) << i;
    }
}

TYPED_TEST(LanePackTest, IntegerCellsKeepRawBits) {
    using I = typename TestFixture::I;
    constexpr int W = TestFixture::W;
    LanePack<TypeParam> p;
    // Seen as floating lanes, the minimum is -0, -1 is a NaN and 1 is the smallest denormal. Lanes
    // handled as numbers instead of bits could lose any of these.
    const I samples[] = {std::numeric_limits<I>::min(), -1, 0, 1, std::numeric_limits<I>::max(), 42, -7, 1 << 20};
    for (int i = 0; i < W; ++i) set_lane_int(p, i, samples[i % 8]);

    u64 code = 2 << 4 | 15;
    store_lanes<TypeParam>(this->table, code, p);
    this->expect_neighbours_untouched(15);
    const I* plane = static_cast<const I*>(this->table[15]);
    LanePack<TypeParam> r = read_lanes<TypeParam>(this->table, code);
    for (int i = 0; i < W; ++i) {
        EXPECT_EQ(plane[2 * W + i], samples[i % 8]);
        EXPECT_EQ(lane_int(r, i), samples[i % 8]);
    }
    // Bank 11 is the scalar integer bank: one cell from lane 0, which holds samples[0], the
    // minimum, and every lane reads it back.
    code = 2 << 4 | 11;
    store_lanes<TypeParam>(this->table, code, p);
    this->expect_neighbours_untouched(11);
    EXPECT_EQ(static_cast<const I*>(this->table[11])[2], samples[0]);
    r = read_lanes<TypeParam>(this->table, code);
    for (int i = 0; i < W; ++i) EXPECT_EQ(lane_int(r, i), samples[0]);
}

TYPED_TEST(LanePackTest, BoolCellsAreBytesAndLanesAreOneOrZero) {
    using E = typename TestFixture::E;
    constexpr int W = TestFixture::W;
    // Truth is x != 0, so a NaN and the smallest denormal are true while both zeros are false. The
    // array below lists the byte expected for each of these.
    const E cases[] = {std::numeric_limits<E>::quiet_NaN(), -E(0), E(2), E(0), E(-0.5), E(1),
                       std::numeric_limits<E>::infinity(), std::numeric_limits<E>::denorm_min()};
    const u8 stored[] = {1, 0, 1, 0, 1, 1, 1, 1};
    LanePack<TypeParam> p;
    for (int i = 0; i < W; ++i) p.v[i] = cases[i % 8];

    u64 code = 2 << 4 | 13;
    store_lanes<TypeParam>(this->table, code, p);
    this->expect_neighbours_untouched(13);
    u8* plane = static_cast<u8*>(this->table[13]);
    for (int i = 0; i < W; ++i) EXPECT_EQ(plane[2 * W + i], stored[i % 8]) << i;

    // Any non-zero byte reads as 1.0.
    const u8 bytes[] = {0, 1, 7, 255};
    // Written straight into the plane, because store_lanes leaves just 0 or 1 there and the read
    // must cope with other bytes too.
    for (int i = 0; i < W; ++i) plane[2 * W + i] = bytes[i % 4];
    LanePack<TypeParam> r = read_lanes<TypeParam>(this->table, code);
    for (int i = 0; i < W; ++i) EXPECT_EQ(this->raw(r.v[i]), this->raw(E(bytes[i % 4] ? 1 : 0))) << i;

    // Scalar bank: one byte from lane 0, broadcast on reading.
    code = 2 << 4 | 9;
    store_lanes<TypeParam>(this->table, code, p);  // lane 0 is NaN: true
    this->expect_neighbours_untouched(9);
    EXPECT_EQ(static_cast<u8*>(this->table[9])[2], 1);
    // A 9 in place of the stored 1 shows that the scalar read also turns a non-zero byte into
    // exactly 1.
    static_cast<u8*>(this->table[9])[2] = 9;
    r = read_lanes<TypeParam>(this->table, code);
    for (int i = 0; i < W; ++i) EXPECT_EQ(r.v[i], E(1));
    static_cast<u8*>(this->table[9])[2] = 0;
    r = read_lanes<TypeParam>(this->table, code);
    for (int i = 0; i < W; ++i) EXPECT_EQ(this->raw(r.v[i]), this->raw(E(0)));
}

TYPED_TEST(LanePackTest, OperandsFromConstantsAndFrozenPlanes) {
    using E = typename TestFixture::E;
    using I = typename TestFixture::I;
    constexpr int W = TestFixture::W;
    // Pool words are raw 64-bit patterns, and a constant's code is its index shifted left by 4.
    // Index 1 is a double; 2 and 3 are integers, so the operand reader picks the meaning.
    this->constants = {0, this->bits_of(0.1), 4294967297ull, static_cast<u64>(i64{-5})};
    // One word per slot, so the slot is the index directly: code 3 << 4 | 6 finds this cell in the
    // kinds with several lanes too.
    static_cast<u64*>(this->table[6])[3] = this->bits_of(1.0 / 3.0);
    static_cast<u64*>(this->table[10])[1] = 4294967297ull;
    static_cast<u64*>(this->table[2])[2] = this->bits_of(-1e300);
    // Taken once the pool has its final contents; growing the vector later could move the words
    // away from this pointer.
    const void* pool = this->constants.data();

    struct Case { u64 code; double as_double; };
    // The stored doubles are narrowed to the lane type on loading. In float 0.1 is rounded and
    // -1e300 is out of range; the expected value goes through the same cast.
    for (Case c : {Case{1 << 4, 0.1}, Case{3 << 4 | 6, 1.0 / 3.0}, Case{2 << 4 | 2, -1e300}}) {
        LanePack<TypeParam> r = load_operand<TypeParam>(pool, this->table, c.code);
        for (int i = 0; i < W; ++i) EXPECT_EQ(this->raw(r.v[i]), this->raw(static_cast<E>(c.as_double))) << c.code;
    }
    // 2^32 + 1 as an integer: 1 in the 32-bit lanes, itself in the 64-bit lanes.
    const I wide = sizeof(I) == 8 ? static_cast<I>(4294967297ll) : I(1);
    // The same word is fetched once from the pool, index 2, and once from the frozen integer bank
    // 10, slot 1.
    for (u64 code : {u64{2 << 4}, u64{1 << 4 | 10}}) {
        LanePack<TypeParam> r = fetch_int_operand<TypeParam>(pool, this->table, code);
        for (int i = 0; i < W; ++i) EXPECT_EQ(lane_int(r, i), wide) << code;
    }
    LanePack<TypeParam> r = fetch_int_operand<TypeParam>(pool, this->table, 3 << 4);
    for (int i = 0; i < W; ++i) EXPECT_EQ(lane_int(r, i), I(-5));

    // Odd nibbles read the workspace's own cells.
    LanePack<TypeParam> p;
    for (int i = 0; i < W; ++i) p.v[i] = this->lane_value(i);
    store_lanes<TypeParam>(this->table, 2 << 4 | 7, p);
    r = load_operand<TypeParam>(pool, this->table, 2 << 4 | 7);
    for (int i = 0; i < W; ++i) EXPECT_EQ(r.v[i], p.v[i]);
    LanePack<TypeParam> ints;
    for (int i = 0; i < W; ++i) set_lane_int(ints, i, I(100 - 3 * i));
    store_lanes<TypeParam>(this->table, 1 << 4 | 15, ints);
    r = fetch_int_operand<TypeParam>(pool, this->table, 1 << 4 | 15);
    for (int i = 0; i < W; ++i) EXPECT_EQ(lane_int(r, i), I(100 - 3 * i));
    // Sets lane 0 of slot 3 alone, which is why the check below looks at no other lane.
    static_cast<u8*>(this->table[13])[3 * W] = 1;
    r = fetch_int_operand<TypeParam>(pool, this->table, 3 << 4 | 13);  // a bool operand: the bits of 1.0
    EXPECT_EQ(this->raw(r.v[0]), this->raw(E(1)));
}

TYPED_TEST(LanePackTest, PerLaneOperationsMatchScalarIeee) {
    using E = typename TestFixture::E;
    constexpr int W = TestFixture::W;
    // Scalar models of a condition and of a boolean result: t is the truth of a lane, b its
    // canonical form, exactly 1 or +0.
    auto t = [](E x) { return x != E(0); };
    auto b = [](bool x) { return x ? E(1) : E(0); };
    const std::vector<E> v = this->specials();
    for (size_t s = 0; s < v.size(); ++s) {
        // The strides 1, 7 and 5 share no factor with 16, so over the sixteen values of s each
        // lane of a, c and d meets each special value once, in changing combinations.
        LanePack<TypeParam> a = this->pack_from(v, s), c = this->pack_from(v, s * 7 + 3),
                            d = this->pack_from(v, s * 5 + 1);
        // Pairs a finished pack with its scalar reference. The lambdas capture nothing and so
        // convert to plain function pointers; the references for one-operand operations ignore the
        // second argument.
        struct Op { const char* name; LanePack<TypeParam> got; E (*want)(E, E); };
        Op ops[] = {
            {"lt", lane_cmp_lt(a, c), [](E x, E y) { return E(x < y ? 1 : 0); }},
            {"le", lane_cmp_le(a, c), [](E x, E y) { return E(x <= y ? 1 : 0); }},
            {"gt", lane_cmp_gt(a, c), [](E x, E y) { return E(x > y ? 1 : 0); }},
            {"ge", lane_cmp_ge(a, c), [](E x, E y) { return E(x >= y ? 1 : 0); }},
            {"eq", lane_cmp_eq(a, c), [](E x, E y) { return E(x == y ? 1 : 0); }},
            {"ne", lane_cmp_ne(a, c), [](E x, E y) { return E(x != y ? 1 : 0); }},
            {"and", lane_and(a, c), [](E x, E y) { return E(x != E(0) && y != E(0) ? 1 : 0); }},
            {"or", lane_or(a, c), [](E x, E y) { return E(x != E(0) || y != E(0) ? 1 : 0); }},
            {"xor", lane_xor(a, c), [](E x, E y) { return E((x != E(0)) != (y != E(0)) ? 1 : 0); }},
            {"not", lane_not(a), [](E x, E) { return E(x != E(0) ? 0 : 1); }},
            {"isnan", lane_is_nan(a), [](E x, E) { return E(std::isnan(x) ? 1 : 0); }},
            {"isinf", lane_is_inf(a), [](E x, E) { return E(std::isinf(x) ? 1 : 0); }},
            {"isfinite", lane_is_finite(a), [](E x, E) { return E(std::isfinite(x) ? 1 : 0); }},
        };
        // Bits are compared even for 0 and 1, so a false result that came out as -0 would fail.
        for (const Op& op : ops)
            for (int i = 0; i < W; ++i)
                ASSERT_EQ(this->raw(op.got.v[i]), this->raw(op.want(a.v[i], c.v[i])))
                    << op.name << " lane " << i << " a=" << a.v[i] << " b=" << c.v[i];

        LanePack<TypeParam> sel = lane_select(d, a, c), selb = lane_select_bool(d, a, c);
        for (int i = 0; i < W; ++i) {
            ASSERT_EQ(this->raw(sel.v[i]), this->raw(t(d.v[i]) ? a.v[i] : c.v[i])) << i;
            // The bool select normalizes what it picked: if d is NaN and a is -0, the plain select
            // gives -0 and this one gives +0.
            ASSERT_EQ(this->raw(selb.v[i]), this->raw(b(t(t(d.v[i]) ? a.v[i] : c.v[i])))) << i;
        }
        LanePack<TypeParam> sq = lane_map(
            [](E x) { return x * x - E(1); }, a);
        LanePack<TypeParam> sum = lane_map2([](E x, E y) { return x + y; }, a, c);
        // Which NaN an arithmetic operation passes on is the instruction's choice, not IEEE's.
        auto same = [&](E got, E want) { return std::isnan(want) ? std::isnan(got) : this->raw(got) == this->raw(want); };
        // Infinity plus minus infinity must give some NaN here, while a numeric result still has
        // to match bit for bit.
        for (int i = 0; i < W; ++i) {
            ASSERT_TRUE(same(sq.v[i], E(a.v[i] * a.v[i] - E(1)))) << i;
            ASSERT_TRUE(same(sum.v[i], E(a.v[i] + c.v[i]))) << i;
        }
    }
}

TYPED_TEST(LanePackTest, ConditionAndComparisonEdges) {
    using E = typename TestFixture::E;
    constexpr int W = TestFixture::W;
    const E nan = std::numeric_limits<E>::quiet_NaN();
    auto all = [](E x) { return broadcast<TypeParam>(x); };
    auto lanes_equal = [&](const LanePack<TypeParam>& p, E x) {
        for (int i = 0; i < W; ++i)
            if (this->raw(p.v[i]) != this->raw(x)) return false;
        return true;
    };
    EXPECT_TRUE(lanes_equal(lane_select(all(nan), all(E(1)), all(E(2))), E(1)));    // NaN picks the first
    EXPECT_TRUE(lanes_equal(lane_select(all(-E(0)), all(E(1)), all(E(2))), E(2)));  // -0 picks the second
    EXPECT_TRUE(lanes_equal(lane_select_bool(all(E(1)), all(nan), all(E(0))), E(1)));
    // The false condition picks -0, whose truth is false, and the bitwise comparison demands +0 as
    // the result.
    EXPECT_TRUE(lanes_equal(lane_select_bool(all(E(0)), all(nan), all(-E(0))), E(0)));
    EXPECT_TRUE(lanes_equal(lane_not(all(nan)), E(0)));
    EXPECT_TRUE(lanes_equal(lane_cmp_ne(all(nan), all(nan)), E(1)));
    EXPECT_TRUE(lanes_equal(lane_cmp_eq(all(E(0)), all(-E(0))), E(1)));
    // With a NaN on either side these five must be false. lane_cmp_ne is left out because it is
    // true there, as checked above.
    for (auto cmp : {&lane_cmp_lt<TypeParam>, &lane_cmp_le<TypeParam>, &lane_cmp_gt<TypeParam>,
                     &lane_cmp_ge<TypeParam>, &lane_cmp_eq<TypeParam>}) {
        EXPECT_TRUE(lanes_equal(cmp(all(nan), all(E(1))), E(0)));
        EXPECT_TRUE(lanes_equal(cmp(all(E(1)), all(nan)), E(0)));
    }
}

TYPED_TEST(LanePackTest, IntegerLanesSelectAndCompareAsSignedIntegers) {
    using E = typename TestFixture::E;
    using I = typename TestFixture::I;
    constexpr int W = TestFixture::W;
    const I vals[] = {std::numeric_limits<I>::min(), -1, 0, 1, std::numeric_limits<I>::max(), -2, 5, 5};
    LanePack<TypeParam> a, c, cond;
    for (int i = 0; i < W; ++i) {
        set_lane_int(a, i, vals[i % 8]);
        // c is the same list shifted by three, so lane 0 compares the minimum with 1, which an
        // unsigned comparison would get wrong, and lane 1 compares -1 with the maximum. No lane
        // holds an equal pair.
        set_lane_int(c, i, vals[(i + 3) % 8]);
        // Odd lanes take a and even lanes take c.
        cond.v[i] = E(i % 2);
    }
    LanePack<TypeParam> lt = lane_icmp_lt(a, c), gt = lane_icmp_gt(a, c), eq = lane_icmp_eq(a, c),
                        sel = lane_select(cond, a, c);
    for (int i = 0; i < W; ++i) {
        I x = vals[i % 8], y = vals[(i + 3) % 8];
        EXPECT_EQ(lt.v[i], E(x < y ? 1 : 0)) << i;
        EXPECT_EQ(gt.v[i], E(x > y ? 1 : 0)) << i;
        EXPECT_EQ(eq.v[i], E(x == y ? 1 : 0)) << i;
        // Whole lanes: an integer lane whose bits read as a NaN (-1) survives the select.
        EXPECT_EQ(lane_int(sel, i), i % 2 ? x : y) << i;
    }
    // Supplies the equal pair that the shifted lists never form: 5 against 5 must give the bits of
    // floating 1, not integer 1.
    EXPECT_EQ(lane_int(lane_icmp_eq(broadcast_int<TypeParam>(I(5)), broadcast_int<TypeParam>(I(5))), 0), lane_int(broadcast<TypeParam>(E(1)), 0));
}

TYPED_TEST(LanePackTest, TruncationIntoTheIntegerLane) {
    using E = typename TestFixture::E;
    using I = typename TestFixture::I;
    constexpr int W = TestFixture::W;
    // Expected for NaN, for infinities of both signs and for values out of range. +inf therefore
    // also gives the minimum, where a saturating conversion would give the maximum.
    const I most_negative = std::numeric_limits<I>::min();
    const E inf = std::numeric_limits<E>::infinity();
    struct Case { E x; I want; };
    std::vector<Case> cases = {{E(-0.9), 0}, {E(2.75), 2}, {E(-2.75), -2}, {-E(0), 0}, {inf, most_negative},
                               {-inf, most_negative}, {std::numeric_limits<E>::quiet_NaN(), most_negative},
                               {E(3e9), sizeof(I) == 8 ? static_cast<I>(3000000000ll) : most_negative}};
    if constexpr (sizeof(I) == 4) {
        // Floats just below 2^31 are 128 apart, so the last one in range is 2^31 - 128 =
        // 2147483520.
        cases.push_back({2147483520.0f, 2147483520});      // largest float below 2^31
        cases.push_back({2147483648.0f, most_negative});   // 2^31
        cases.push_back({-2147483648.0f, most_negative});  // -2^31 truncates to itself
    } else {
        cases.push_back({9223372036854774784.0, static_cast<I>(9223372036854774784ll)});  // 2^63 - 1024
        cases.push_back({9223372036854775808.0, most_negative});                           // 2^63
        // In range, yet the result equals the one for a failed conversion, so the result alone
        // cannot tell the two apart.
        cases.push_back({-9223372036854775808.0, most_negative});                          // -2^63 itself
        cases.push_back({1e300, most_negative});
    }
    for (const Case& c : cases) {
        LanePack<TypeParam> a = broadcast<TypeParam>(c.x);
        a.v[W - 1] = c.x;
        LanePack<TypeParam> r = lane_trunc_int(a);
        for (int i = 0; i < W; ++i) EXPECT_EQ(lane_int(r, i), c.want) << "x=" << c.x << " lane " << i;
        // The single-precision kinds also have lane_trunc_i32, which must agree with
        // lane_trunc_int on the same inputs.
        if constexpr (TypeParam::single) {
            EXPECT_EQ(lane_int(lane_trunc_i32(a), 0), c.want);
        }
    }
}

TYPED_TEST(LanePackTest, ScalarBoolBankBroadcastsToEveryLane) {
    constexpr int W = TestFixture::W;
    using E = typename TestFixture::E;
    static_cast<u8*>(this->table[9])[1] = 1;
    LanePack<TypeParam> r = read_lanes<TypeParam>(this->table, 1 << 4 | 9);
    for (int i = 0; i < W; ++i) EXPECT_EQ(r.v[i], E(1));
    // Slot 5 lies beyond the fixture's four-slot planes, but cell_index gets the code alone and
    // touches no memory. With W = 8, bank 7 gives 40 and bank 3 gives 5.
    EXPECT_EQ(cell_index<TypeParam>(5 << 4 | 7), u64(5 * W));
    EXPECT_EQ(cell_index<TypeParam>(5 << 4 | 3), 5u);
}

}  // namespace
