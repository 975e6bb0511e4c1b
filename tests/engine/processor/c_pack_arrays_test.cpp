// Installed C++ kernels of the array blocks, per kind: index clamps per lane, per-lane, one-value,
// frozen and constant elements, strided constant tables, integer elements, lower bounds and an
// empty table, against the rules the interpreter follows.
#include <cmath>
#include <limits>
#include <string>

#include "processor/c_pack_harness.h"

namespace vexang::test {
namespace {

using P = processor::CPackProcessor;

// The fixture holds no state; each listed target type supplies the element type E, integer type I,
// lane count W and kernel kind the test body uses.
template <class T>
class CppArrays : public ::testing::Test {};
using CppTargets = ::testing::Types<CppScalarF64, CppAvx2F64, CppAvx512F64, CppAvx2KmaskF64, CppScalarF32, CppAvx2F32,
                                    CppAvx512F32>;
TYPED_TEST_SUITE(CppArrays, CppTargets);

// Random banks of the element lists (a non-random bank holds one frozen cell per variable).
constexpr u32 kFrozen = 2, kRowIntVar = 15, kCellIntVar = 11;

// One kernel runs every array operation on the same index and key lanes, storing each result in
// its own row slot (20 to 24). After each run the test recomputes every lane in plain C++ and
// compares.
TYPED_TEST(CppArrays, ReadsAndSearchesFollowTheInterpreterRules) {
    using T = TypeParam;
    using E = typename T::E;
    using I = typename T::I;
    if (!host_runs_cpp_kind(T::proc)) GTEST_SKIP() << "host lacks the kind's instruction set";
    const bool f32 = sizeof(E) == 4;
    // Elements: a per-lane variable, a one-value variable, a frozen variable, the constant 0.1.
    const ArrayElementRef dlist[4] = {{1, kRowD, 10, 0}, {1, kCellD, 3, 0}, {1, kFrozen, 4, 0}, {0, 0, 0, 5}};
    const ArrayElementRef ilist[3] = {{1, kRowIntVar, 10, 0}, {1, kCellIntVar, 3, 0}, {0, 0, 0, 6}};
    const ArrayElementRef keys[4] = {{0, 0, 0, 20}, {1, kCellD, 5, 0}, {0, 0, 0, 22}, {0, 0, 0, 23}};
    CppKernel k(T::proc, [&](P& p) {
        // Registers 1 and 2 must stay intact to the end, while register 5 is reused, so each
        // result is stored before the next operation.
        p.load_int(1, 0, kRowI);  // index lanes
        p.load_v(2, 1, kRowD);    // search keys
        p.select_by_index(5, dlist, 4, 1);
        p.store_v(5, 20, kRowD);
        p.select_by_index_int(5, ilist, 3, 1);
        p.store_int(5, 20, kRowI);
        // Stride 2 over three elements reads pool cells 7, 9 and 11, so index 1 gives 3.5, not
        // 2.25.
        p.read_table(5, 7, 2, 3, 1);
        p.store_v(5, 21, kRowD);
        p.read_table_int(5, 7, 1, 3, 1);
        p.store_int(5, 21, kRowI);
        p.lower_bound_table(5, 20, 1, 4, 2);
        p.store_int(5, 22, kRowI);
        if (!f32) {
            p.lower_bound_vars(5, keys, 4, 2);
            p.store_int(5, 23, kRowI);
        }
        p.read_table(5, 7, 1, 0, 1);  // an empty table
        p.store_int(5, 24, kRowI);
    });
    ASSERT_TRUE(k.ready());
    Workspace w;
    double* pool = w.plane<double>(0);
    pool[5] = 0.1;
    // The nonzero upper half would show up if a float kernel read the wrong 32 bits.
    const i64 int_bits = f32 ? (i64{0x7777} << 32 | 77) : 77;  // float kernels keep the low 32 bits
    std::memcpy(&pool[6], &int_bits, 8);
    const double table[5] = {-1.5, 2.25, 3.5, 4.75, 1e300};
    for (int i = 0; i < 5; ++i) pool[7 + i] = table[i];
    const double sorted[4] = {1, 2, 2, 3};
    for (int i = 0; i < 4; ++i) pool[20 + i] = sorted[i];
    w.plane<E>(kCellD)[3] = E(7.5);
    // Equals sorted[1], so the search over variables shares its expected results with the constant
    // table.
    w.plane<E>(kCellD)[5] = E(2);
    if (f32) w.plane<float>(16 + kFrozen)[4] = 8.25f;  // the float copy of the frozen plane
    else w.plane<double>(kFrozen)[4] = 8.25;
    w.plane<I>(kCellIntVar)[3] = I(-9);
    for (int l = 0; l < T::W; ++l) {
        // Values differ by lane, so reading a neighbour's lane is caught.
        w.plane<E>(kRowD)[10 * T::W + l] = E(100 + l);
        w.plane<I>(kRowIntVar)[10 * T::W + l] = I(1000 + l);
    }
    const i64 idx[] = {-3, 0, 1, 2, 3, 4, 9, INT32_MIN, 100};
    const double key[] = {2.0, 0.5, 4.0, NAN, 1.0, 3.0, 2.5, -INFINITY, 1.5};
    const int cases = 9;
    // Nine cases over two passes shift between lanes: at width 4 there are five runs, and case 0
    // lands in lane 0, then in lane 1 at position 9.
    for (int run = 0; run * T::W < cases * 2; ++run) {
        i64 ix[16];
        double kx[16];
        for (int l = 0; l < T::W; ++l) {
            ix[l] = idx[(run * T::W + l) % cases];
            kx[l] = key[(run * T::W + l) % cases];
            w.plane<I>(kRowI)[0 * T::W + l] = I(ix[l]);
            w.plane<E>(kRowD)[1 * T::W + l] = E(kx[l]);
        }
        k(w);
        // With n = 4, index -3 becomes 0 and 9 becomes 3.
        const auto clamp = [](i64 i, i64 n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); };
        // Finds the first element not less than x: 2.0 gives 1 despite the duplicate, and 4.0
        // gives 4, the length. NaN compares false each time, so hi falls to 0.
        const auto lower = [&](double x) {
            i64 lo = 0, hi = 4;
            while (lo < hi) {
                const i64 m = (lo + hi) / 2;
                if (sorted[m] < x) lo = m + 1;
                else hi = m;
            }
            return lo;
        };
        for (int l = 0; l < T::W; ++l) {
            const std::string where = "lane " + std::to_string(l) + " index " + std::to_string(ix[l]) + " key " +
                                      std::to_string(kx[l]);
            const E dwant[4] = {E(100 + l), E(7.5), E(8.25), E(0.1)};
            EXPECT_EQ(w.plane<E>(kRowD)[20 * T::W + l], dwant[clamp(ix[l], 4)]) << where;
            const I iwant[3] = {I(1000 + l), I(-9), I(77)};
            EXPECT_EQ(w.plane<I>(kRowI)[20 * T::W + l], iwant[clamp(ix[l], 3)]) << where;
            EXPECT_EQ(w.plane<E>(kRowD)[21 * T::W + l], E(table[2 * clamp(ix[l], 3)])) << where;
            i64 cell;
            // The integer read takes the double's raw bits, without numeric conversion.
            std::memcpy(&cell, &pool[7 + clamp(ix[l], 3)], 8);
            EXPECT_EQ(w.plane<I>(kRowI)[21 * T::W + l], I(cell)) << where;
            EXPECT_EQ(w.plane<I>(kRowI)[22 * T::W + l], I(lower(E(kx[l])))) << where;
            if (!f32) {
                EXPECT_EQ(w.plane<I>(kRowI)[23 * T::W + l], I(lower(kx[l]))) << where;
            }
            EXPECT_EQ(w.plane<I>(kRowI)[24 * T::W + l], I(0)) << where;
        }
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace vexang::test
