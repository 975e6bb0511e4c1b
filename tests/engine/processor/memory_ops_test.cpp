// Installed kernels of the loads, stores, immediates and integer operations against the
// interpreter's lane layout and lane operations of the matching workspace kind.
#include <cfloat>
#include <cmath>
#include <limits>

#include "processor/kernel_harness.h"

namespace vexang::test {
namespace {

using P = BinAvx2F64Processor;

template <class T>
class MemoryOps : public ::testing::Test {};
using Targets = ::testing::Types<TargetAvx2F64, TargetAvx2F32, TargetScalarF64>;
TYPED_TEST_SUITE(MemoryOps, Targets);

template <class T>
using Pack = LanePack<typename T::Kind>;

// Lanes rise in steps of 1.25, so a swapped or repeated lane shows. From -3.5 they are -3.5,
// -2.25, -1, 0.25, all exact in float as well as in double.
template <class T>
Pack<T> ramp(typename T::E first) {
    Pack<T> p;
    for (int i = 0; i < T::W; ++i) p.v[i] = first + typename T::E(i) * typename T::E(1.25);
    return p;
}

// Bits are compared, not values, so +0 differs from -0 and a NaN equals itself when its payload
// matches.
template <class T>
void expect_pack(const Pack<T>& got, const Pack<T>& want, const char* what) {
    for (int i = 0; i < T::W; ++i) EXPECT_EQ(bits_of(got.v[i]), bits_of(want.v[i])) << what << " lane " << i;
}

// Cells, rows, frozen values and constants read and written where the interpreter keeps them.
TYPED_TEST(MemoryOps, LoadsAndStoresFollowTheInterpreterLayout) {
    using T = TypeParam;
    using K = typename T::Kind;
    using E = typename T::E;
    Workspace w;
    const Pack<T> row = ramp<T>(E(-3.5));
    store_lanes<K>(w.values, code_of(3, kRowD), row);
    store_lanes<K>(w.values, code_of(5, kCellD), broadcast<K>(E(6.25)));
    // Frozen value of bank 2, slot 4 and constant 7: double cells, and their float copies in the
    // float planes (16 + bank) of single-precision kernels.
    w.plane<double>(2)[4] = 0.1;
    // Constants live in plane 0, so their float copies are in plane 16. Both versions are filled
    // in for all targets, and the kernel kind decides which one is read.
    w.plane<double>(0)[7] = -0.3;
    w.plane<float>(18)[4] = 0.1f;
    w.plane<float>(16)[7] = -0.3f;
    // Arguments are register, slot and bank. Results go to slots 10 to 16, apart from the input
    // slots 3 and 5, so no store can overwrite a value that is still to be loaded.
    Kernel k(T::proc, [](P& p) {
        p.load_v(9, 3, kRowD);
        p.store_v(9, 10, kRowD);
        p.load_v(10, 5, kCellD);
        p.store_v(10, 11, kRowD);  // broadcast cell into a row
        p.store_v(9, 12, kCellD);  // lane 0 of a row into a cell
        p.load_scalar(11, 4, 2);
        p.store_v(11, 13, kRowD);
        p.load_const(12, 7);
        p.store_v(12, 14, kRowD);
        p.set_imm(13, 0.1);
        p.store_v(13, 15, kRowD);
        // The lanes hold integer bits from here on, hence the store to an integer bank and the
        // check through lane_int.
        p.set_int_imm(14, -2);
        p.store_v(14, 16, kRowI);
    });
    ASSERT_TRUE(k.ready());
    k(w);
    expect_pack<T>(read_lanes<K>(w.values, code_of(10, kRowD)), row, "row copy");
    expect_pack<T>(read_lanes<K>(w.values, code_of(11, kRowD)), broadcast<K>(E(6.25)), "cell broadcast");
    EXPECT_EQ(bits_of(read_lanes<K>(w.values, code_of(12, kCellD)).v[0]), bits_of(row.v[0]));
    expect_pack<T>(read_lanes<K>(w.values, code_of(13, kRowD)), broadcast<K>(E(0.1)), "frozen");
    expect_pack<T>(read_lanes<K>(w.values, code_of(14, kRowD)), broadcast<K>(E(-0.3)), "constant");
    expect_pack<T>(read_lanes<K>(w.values, code_of(15, kRowD)), broadcast<K>(E(0.1)), "set_imm");
    const Pack<T> ints = read_lanes<K>(w.values, code_of(16, kRowI));
    for (int i = 0; i < T::W; ++i) EXPECT_EQ(lane_int(ints, i), -2);
    // A scalar kernel's per-lane bank is one cell per slot: slot 3 is the fourth double.
    if (T::proc == ProcJitX64ScalarF64) {
        // Slot 10 received the row copy and is the double at index 10 here. In a four-lane double
        // kernel the same slot would begin at index 40.
        EXPECT_EQ(w.plane<double>(kRowD)[10], row.v[0]);
    }
}

TYPED_TEST(MemoryOps, BoolsLoadAndStoreAsBytes) {
    using T = TypeParam;
    using K = typename T::Kind;
    Workspace w;
    u8* row_bytes = w.plane<u8>(kRowB);
    u8* cell_bytes = w.plane<u8>(kCellB);
    // A scalar kernel keeps one bool byte per slot even in the per-lane bank, while a vector
    // kernel keeps T::W of them. This width is therefore also the stride from slot to slot.
    const int row_width = T::proc == ProcJitX64ScalarF64 ? 1 : T::W;
    for (int i = 0; i < row_width; ++i) row_bytes[row_width * 1 + i] = static_cast<u8>(i % 3);  // 0, 1, 2, 0, ...
    // A byte of 2 checks that any nonzero byte counts as true, and that it is stored back as 1.
    cell_bytes[5] = 2;
    Kernel k(T::proc, [](P& p) {
        p.load_bool(9, 1, kRowB);
        p.store_bool(9, 2, kRowB);
        p.load_bool(10, 5, kCellB);
        p.store_bool(10, 3, kRowB);
        p.store_bool(9, 6, kCellB);
        // Writing the mask itself to a double bank exposes its full lane width, which the byte
        // stores reduce to 0 or 1.
        p.store_v(10, 4, kRowD);
    });
    ASSERT_TRUE(k.ready());
    k(w);
    for (int i = 0; i < row_width; ++i) {
        // Slot 2 has the row pattern brought to 0 and 1 (0, 2 and 1 become 0, 1 and 1); slot 3 has
        // the broadcast cell, so all its bytes are 1.
        EXPECT_EQ(row_bytes[row_width * 2 + i], i % 3 ? 1 : 0) << i;
        EXPECT_EQ(row_bytes[row_width * 3 + i], 1) << i;
    }
    EXPECT_EQ(cell_bytes[6], 0);  // lane 0 of the row was false
    // A byte of 2 is true: every lane of the mask is all ones.
    const Pack<T> mask = read_lanes<K>(w.values, code_of(4, kRowD));
    for (int i = 0; i < T::W; ++i) EXPECT_EQ(lane_int(mask, i), -1);
}

TEST(MemoryOpsFacts, StoreBoolWritesOneZeroOneOne) {
    Workspace w;
    double* v = w.plane<double>(kRowD);
    const double lanes[4] = {1, 0, 1, 1};
    std::memcpy(v, lanes, 32);
    Kernel k(ProcJitAvx2F64, [](P& p) {
        p.load_v(9, 0, kRowD);
        p.set_imm(10, 0.0);
        p.cmp_ne(11, 9, 10);
        // The lane mask is 1101 in binary, or 13, with lane 0 as the lowest bit. 13 * 0x00204081 =
        // 0x01A3468D, and masking with 0x01010101 leaves 0x01010001, which lies in memory as 1, 0,
        // 1, 1.
        p.store_bool(11, 3, kRowB);
    });
    ASSERT_TRUE(k.ready());
    k(w);
    // Slot 3 of a four-lane bool row starts at byte 3 * 4 = 12.
    const u8* b = w.plane<u8>(kRowB) + 12;
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(b[3], 1);
}

// The scalar adjoint cell holds the lanes' sum in the generator's fixed order; load_d puts it in
// lane 0 only (kind 20: every lane).
TEST(MemoryOpsFacts, AdjointLaneSumsAndReloads) {
    {
        Workspace w;
        double* row = w.plane<double>(kRowD, true);
        // Two rows of four. The first gives a different sum in each order because 1e16 + 1 rounds
        // back to 1e16; the second gives 10 in any order.
        const double lanes[8] = {1e16, 1, -1e16, 1, 1, 2, 3, 4};
        std::memcpy(row, lanes, 64);
        Kernel k(ProcJitAvx2F64, [](P& p) {
            p.load_d(9, 0, kRowD);
            p.store_d(9, 2, kCellD);
            p.load_d(10, 1, kRowD);
            p.store_d(10, 3, kCellD);
            // The reload fills lane 0 and zeroes the rest. Since store_d to a cell adds up the
            // lanes, a sum copied to all four would count four times when stored to a cell again.
            p.load_d(11, 3, kCellD);
            p.store_d(11, 4, kRowD);
        });
        ASSERT_TRUE(k.ready());
        k(w);
        const double* cells = w.plane<double>(kCellD, true);
        EXPECT_EQ(cells[2], 2.0);  // (1e16 + -1e16) + (1 + 1); in lane order it would be 1
        EXPECT_EQ(cells[3], 10.0);
        EXPECT_EQ(row[16], 10.0);
        EXPECT_EQ(row[17], 0.0);
        EXPECT_EQ(row[18], 0.0);
        EXPECT_EQ(row[19], 0.0);
    }
    {
        Workspace w;
        float* row = w.plane<float>(kRowD, true);
        // The upper half is added to the lower first: 1e8 + 0.5 stays 1e8, and adding -1e8 + 0.25
        // cancels it to 0. The other lanes give (1 + 7) + (3 - 2) = 9, so the sum is 9; adding in
        // lane order would give 8.75.
        const float lanes[8] = {1e8f, 1, -1e8f, 3, 0.5f, 7, 0.25f, -2};
        std::memcpy(row, lanes, 32);
        Kernel k(ProcJitAvx2F32, [](P& p) {
            p.load_d(9, 0, kRowD);
            p.store_d(9, 2, kCellD);
            p.load_d(10, 2, kCellD);
            p.store_d(10, 1, kRowD);
        });
        ASSERT_TRUE(k.ready());
        k(w);
        const float* l = lanes;
        const float want = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
        EXPECT_EQ(w.plane<float>(kCellD, true)[2], want);
        // Slot 1 of an eight-lane row covers floats 8 to 15: the sum in the first, zeros in the
        // other seven.
        EXPECT_EQ(row[8], want);
        for (int i = 9; i < 16; ++i) EXPECT_EQ(row[i], 0.0f);
    }
    {
        Workspace w;
        w.plane<double>(kCellD, true)[1] = 2.5;
        Kernel k(ProcJitX64ScalarF64, [](P& p) {
            p.load_d(9, 1, kCellD);
            // One value per slot in this kind: 2.5 + 2.5 gives 5 in the cell, and slot 3 of the
            // row bank is simply the double at index 3.
            p.add(9, 9, 9);
            p.store_d(9, 2, kCellD);
            p.load_d(10, 1, kCellD);
            p.store_d(10, 3, kRowD);
        });
        ASSERT_TRUE(k.ready());
        k(w);
        EXPECT_EQ(w.plane<double>(kCellD, true)[2], 5.0);
        EXPECT_EQ(w.plane<double>(kRowD, true)[3], 2.5);
    }
}

// ---- integers ------------------------------------------------------------------------------------

template <class I>
std::vector<I> special_ints() {
    using L = std::numeric_limits<I>;
    // Values at the edges of the lane and of its half. 2^32 + 3 and 2^32 + 5 give a product with
    // cross terms between the halves, and 2^53 + 1 has no exact double. The 32-bit list does the
    // same with 2^16 + 3, 2^16 + 5 and 2^24 + 1, the last having no exact float.
    if constexpr (sizeof(I) == 8) {
        return {0, 1, -1, L::max(), L::min(), (I(1) << 32) + 3, (I(1) << 32) + 5, -(I(1) << 31), (I(1) << 31) - 1,
                12345678901234, -987654321, (I(1) << 53) + 1};
    } else {
        return {0, 1, -1, L::max(), L::min(), 65539, 65541, L::min() + 5, 123456789, -98765, 16777217, -16777217};
    }
}

// Builds one kernel that applies op to two integer rows, then runs it on all ordered pairs of
// special_ints, T::W pairs per call. With mask_result set, want returns 0 or 1 and the kernel must
// give 0 or all ones.
template <class T>
void check_int_binary(const char* what, const std::function<void(P&, u16, u16, u16)>& op,
                      const std::function<typename T::I(typename T::I, typename T::I)>& want, bool mask_result) {
    using K = typename T::Kind;
    using I = typename T::I;
    Kernel k(T::proc, [&](P& p) {
        p.load_v(9, 0, kRowI);
        p.load_v(12, 1, kRowI);
        op(p, 3, 9, 12);
        p.store_v(3, 2, kRowI);
    });
    // In a helper, ASSERT_TRUE leaves just the helper, so the caller goes on to its next
    // operation.
    ASSERT_TRUE(k.ready()) << what;
    const std::vector<I> xs = special_ints<I>();
    Workspace w;
    for (size_t at = 0; at < xs.size() * xs.size(); at += T::W) {
        Pack<T> a, b;
        for (int i = 0; i < T::W; ++i) {
            // n numbers the pairs: the remainder picks the left operand and the quotient the
            // right. With 12 values, n = 25 gives xs[1] and xs[2], that is 1 and -1. The outer
            // modulo fills the last pack from the start should the pair count not divide by T::W.
            const size_t n = (at + i) % (xs.size() * xs.size());
            set_lane_int(a, i, xs[n % xs.size()]);
            set_lane_int(b, i, xs[n / xs.size()]);
        }
        store_lanes<K>(w.values, code_of(0, kRowI), a);
        store_lanes<K>(w.values, code_of(1, kRowI), b);
        k(w);
        const Pack<T> got = read_lanes<K>(w.values, code_of(2, kRowI));
        for (int i = 0; i < T::W; ++i) {
            I expected = want(lane_int(a, i), lane_int(b, i));
            if (mask_result) expected = expected ? I(-1) : I(0);
            EXPECT_EQ(lane_int(got, i), expected) << what << " " << lane_int(a, i) << ", " << lane_int(b, i);
        }
    }
}

TYPED_TEST(MemoryOps, IntegerLanesWrapAndCompareSigned) {
    using T = TypeParam;
    using I = typename T::I;
    using U = std::make_unsigned_t<I>;
    // Expected sums, differences and products are computed in the unsigned type, because overflow
    // in the signed one is undefined. Thus max + 1 comes out as min, which is what the lanes must
    // give.
    check_int_binary<T>("iadd", &P::iadd, [](I x, I y) { return I(U(x) + U(y)); }, false);
    check_int_binary<T>("isub", &P::isub, [](I x, I y) { return I(U(x) - U(y)); }, false);
    check_int_binary<T>("imul", &P::imul, [](I x, I y) { return I(U(x) * U(y)); }, false);
    check_int_binary<T>("cmp_ilt", &P::cmp_ilt, [](I x, I y) { return I(x < y); }, true);
    check_int_binary<T>("cmp_igt", &P::cmp_igt, [](I x, I y) { return I(x > y); }, true);
    check_int_binary<T>("cmp_ieq", &P::cmp_ieq, [](I x, I y) { return I(x == y); }, true);
}

// The int64 rounding the interpreter's iIntRound gives: halves away from zero, INT64_MIN for NaN,
// infinities and values outside [-2^63, 2^63).
int64_t round_to_int64(double x) {
    // The negated test also catches NaN, for which both comparisons are false. Both bounds are
    // exact doubles, and the upper one is excluded since 2^63 does not fit in int64. Past this
    // guard llround has a representable result.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return INT64_MIN;
    return std::llround(x);
}

template <class E>
std::vector<E> conversion_values() {
    using L = std::numeric_limits<E>;
    // Halves of both signs, zeros, non-finite values and the limits of int32 and int64. 3 * 2^32 +
    // 5 * 2^16 is exact in float and exceeds 32 bits, so a float kernel's rounding must keep its
    // low half, 327680.
    std::vector<E> v = {E(2.5), E(-2.5), E(0.5), E(-0.5), E(1.5), E(-1.5), E(0), -E(0), L::infinity(), -L::infinity(),
                        L::quiet_NaN(), L::denorm_min(), -L::denorm_min(), E(3e9), E(-3e9), E(1e30), E(-1e30),
                        E(2147483648.0), E(-2147483648.0), E(-2147483904.0), E(4294967296.0 * 3 + 65536 * 5),
                        E(9223372036854775808.0), E(-9223372036854775808.0), L::max(), -L::max()};
    // 0.49999999999999994 is the largest double below 0.5; adding 0.5 to it rounds up to 1, so
    // rounding by floor(x + 0.5) would give 1 instead of 0. 2^52 + 1 goes wrong the same way, to
    // 2^52 + 2. The values near 2^63 are the doubles next to the int64 limits.
    if constexpr (sizeof(E) == 8) {
        v.insert(v.end(), {0.49999999999999994, -0.49999999999999994, 4503599627370497.0, -4503599627370497.0,
                           4503599627370495.5, -4503599627370495.5, 9223372036854774784.0, -9223372036854777856.0,
                           2147483647.5, -2147483648.5, 1e300});
    } else {
        // The float counterparts: the largest float below 0.5, the largest with a fraction of one
        // half (2^23 - 0.5), 2^24, and the largest float below 2^31.
        v.insert(v.end(), {0.49999997f, -0.49999997f, 8388607.5f, -8388607.5f, 16777216.0f, 2147483520.0f});
    }
    return v;
}

TYPED_TEST(MemoryOps, ConversionsEqualInterpreter) {
    using T = TypeParam;
    using K = typename T::Kind;
    using E = typename T::E;
    using I = typename T::I;
    // Register 9 is used by both conversions, so iround must leave its source unchanged when the
    // destination is another register.
    Kernel k(T::proc, [](P& p) {
        p.load_v(9, 0, kRowD);
        p.iround(3, 9);
        p.store_v(3, 1, kRowI);
        p.itrunc(4, 9);
        p.store_v(4, 2, kRowI);
        p.load_v(10, 3, kRowI);
        p.itod(10, 10);  // d may be a
        p.store_v(10, 4, kRowD);
    });
    ASSERT_TRUE(k.ready());
    const std::vector<E> xs = conversion_values<E>();
    const std::vector<I> is = special_ints<I>();
    Workspace w;
    // Both lists are walked together up to the end of the longer, and the shorter repeats. The
    // modulo also fills the last pack: 31 float values in packs of 8 leave one lane, which takes
    // xs[0] again.
    for (size_t at = 0; at < std::max(xs.size(), is.size()); at += T::W) {
        Pack<T> x, n;
        for (int i = 0; i < T::W; ++i) {
            x.v[i] = xs[(at + i) % xs.size()];
            set_lane_int(n, i, is[(at + i) % is.size()]);
        }
        store_lanes<K>(w.values, code_of(0, kRowD), x);
        store_lanes<K>(w.values, code_of(3, kRowI), n);
        k(w);
        const Pack<T> rounded = read_lanes<K>(w.values, code_of(1, kRowI));
        const Pack<T> truncated = read_lanes<K>(w.values, code_of(2, kRowI));
        // Truncation is checked against the interpreter's own lane function, rounding against
        // round_to_int64 above, and itod against the C++ conversion, bit for bit.
        const Pack<T> want_trunc = lane_trunc_int<K>(x);
        const Pack<T> doubled = read_lanes<K>(w.values, code_of(4, kRowD));
        for (int i = 0; i < T::W; ++i) {
            // Float kernels keep the low 32 bits of the int64 rounding.
            const I want_round = static_cast<I>(static_cast<uint64_t>(round_to_int64(double(x.v[i]))));
            EXPECT_EQ(lane_int(rounded, i), want_round) << "iround " << x.v[i];
            EXPECT_EQ(lane_int(truncated, i), lane_int(want_trunc, i)) << "itrunc " << x.v[i];
            EXPECT_EQ(bits_of(doubled.v[i]), bits_of(static_cast<E>(lane_int(n, i)))) << "itod " << lane_int(n, i);
        }
    }
}

TEST(MemoryOpsFacts, IntegerEdgeValues) {
    Workspace w;
    int64_t* ints = w.plane<int64_t>(kRowI);
    // Multiplied lane by lane, the first pair is 2^64 + 8 * 2^32 + 15, of which the low 64 bits
    // remain. The third value of a serves itod, having no exact double.
    const int64_t a[4] = {(int64_t(1) << 32) + 3, -1, (int64_t(1) << 53) + 1, 0};
    const int64_t b[4] = {(int64_t(1) << 32) + 5, -1, 0, 0};
    std::memcpy(ints, a, 32);
    std::memcpy(ints + 4, b, 32);
    double* d = w.plane<double>(kRowD);
    const double x[4] = {3e9, -2.5, 0.49999999999999994, 4503599627370497.0};
    std::memcpy(d, x, 32);
    Kernel k(ProcJitAvx2F64, [](P& p) {
        p.load_v(9, 0, kRowI);
        p.load_v(10, 1, kRowI);
        p.imul(3, 9, 10);
        p.store_v(3, 2, kRowI);
        p.itod(4, 9);
        p.store_v(4, 1, kRowD);
        p.load_v(11, 0, kRowD);
        p.iround(5, 11);
        p.store_v(5, 3, kRowI);
        p.itrunc(5, 11);
        p.store_v(5, 4, kRowI);
        // The in-place form comes last because it destroys the input; its slot 5 must equal slot
        // 3, rounded into a separate register.
        p.iround(11, 11);  // d may be a
        p.store_v(11, 5, kRowI);
    });
    ASSERT_TRUE(k.ready());
    k(w);
    EXPECT_EQ(ints[8], (int64_t(8) << 32) + 15);  // the 2^64 term is lost
    EXPECT_EQ(ints[9], 1);
    EXPECT_EQ(d[4 + 1], -1.0);
    EXPECT_EQ(d[4 + 2], 9007199254740992.0);  // 2^53 + 1 rounds to 2^53
    EXPECT_EQ(ints[12], 3000000000);
    // -2.5 tells the two conversions apart: rounding goes away from zero to -3, truncation toward
    // zero to -2.
    EXPECT_EQ(ints[13], -3);
    EXPECT_EQ(ints[14], 0);
    EXPECT_EQ(ints[15], 4503599627370497);
    EXPECT_EQ(ints[16], 3000000000);
    EXPECT_EQ(ints[17], -2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ints[20 + i], ints[12 + i]);
}

TEST(MemoryOpsFacts, FloatKernelIntegerConstantsAndRoundingWrap) {
    Workspace w;
    // Float kernels read integer constants as int32 from plane 32. The one at index 3 must reach
    // all eight lanes of slot 1.
    w.plane<int32_t>(32)[3] = -77;
    float* f = w.plane<float>(kRowD);
    const float x[8] = {3e9f, -3e9f, 2.5f, -2.5f, 0.49999997f, std::nanf(""), 1e20f, -0.5f};
    std::memcpy(f, x, 32);
    Kernel k(ProcJitAvx2F32, [](P& p) {
        p.load_int_const(9, 3);
        p.store_v(9, 1, kRowI);
        p.load_v(10, 0, kRowD);
        p.iround(11, 10);
        p.store_v(11, 2, kRowI);
    });
    ASSERT_TRUE(k.ready());
    k(w);
    const int32_t* ints = w.plane<int32_t>(kRowI);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(ints[i], -77);
    // Each entry is the low 32 bits of the int64 rounding: 3000000000 - 2^32 = -1294967296, and
    // -3e9 wraps to the opposite sign. NaN gives INT64_MIN, whose low half is 0, and -0.5 rounds
    // away from zero to -1.
    const int32_t want[8] = {-1294967296, 1294967296, 3, -3, 0, 0, 0, -1};
    EXPECT_EQ(ints[16], want[0]);
    EXPECT_EQ(ints[17], want[1]);
    EXPECT_EQ(ints[18], want[2]);
    EXPECT_EQ(ints[19], want[3]);
    EXPECT_EQ(ints[20], want[4]);
    EXPECT_EQ(ints[21], want[5]);
    EXPECT_EQ(ints[22], 0);  // 1e20 is beyond int64: INT64_MIN, whose low half is 0
    EXPECT_EQ(ints[23], want[7]);
}

}  // namespace
}  // namespace vexang::test
