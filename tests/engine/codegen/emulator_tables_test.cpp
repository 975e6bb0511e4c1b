// The emulator's loads, stores, adjoint cells, immediates and array operations on every profile,
// and the stated facts of the operation set (max and min on NaN and zeros, conversions, aliased
// destinations, the entry name).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "emu/emu_processor.h"
#include "emu/emu_tables.h"
#include "lane_pack/lane_pack.h"

using namespace vexang;
using namespace vexang::emu;

namespace {

// Compares object bytes, not values: 0.0 and -0.0 count as different, and a NaN equals a NaN with
// the same payload. With == the first pair would pass and the second would fail.
template <class E>
bool same_bits(E a, E b) {
    return std::memcmp(&a, &b, sizeof(E)) == 0;
}

// Mask registers of the tests: clear of every profile's scratch registers.
u16 mask_reg(const EmuProfile& p, int i) { return static_cast<u16>(p.mask_file ? 4 + i : 12 + i); }

// Fills the tables, emits one kernel of load and store pairs, runs it over the same tables and
// reads the destination slots back. Loads and stores name a register, a slot and a bank. As used
// here, banks 5, 13, 15 and 7 hold a cell per lane, for values, bools, integers and adjoints;
// banks 1, 9 and 3 hold a single cell.
template <class K>
void loads_and_stores(const EmuProfile& p) {
    using E = typename K::E;
    using I = typename K::I;
    constexpr int W = K::W;
    EmuTables<K> t;
    for (int l = 0; l < W; ++l) {
        t.template put<E>(1, 5, l, E(1.5) + E(l));
        t.template put<u8>(1, 13, l, l % 3 == 0);
        t.template put<I>(1, 15, l, I(-1000) * (l + 1));
        // Multiples of 0.25 this small add exactly in either precision, so the 1e-3 in lane 2 is
        // what can make the rounding of the lane sum depend on the order of its additions.
        t.adjoint(1, 7, l) = E(0.25) * E(l + 1) + E(l == 2 ? 1e-3 : 0);
    }
    t.template put<E>(2, 1, 0, E(-7.25));
    t.template put<u8>(2, 9, 0, 1);
    t.put_frozen(3, 0.1);
    // Negative zero shows whether a constant keeps its sign bit on the way through a register; the
    // check below compares bits because -0.0 == 0.0.
    t.put_pool_double(4, -0.0);
    t.put_pool(5, 0xFFFFFFFF80000001ull);  // int32 copy: -2147483647
    t.adjoint(3, 3) = E(2.5);

    const u16 m = mask_reg(p, 0);
    EmuProcessor e(p);
    e.begin_kernel("memory", 32, 16, 0);
    // Register 8 carries every value in turn, so each store has to stay directly behind the load
    // or immediate whose result it writes out. The mask register m is reused in the same way.
    e.load_v(8, 1, 5);
    e.store_v(8, 10, 5);  // per-lane copy
    e.load_v(8, 2, 1);
    e.store_v(8, 11, 5);  // one cell broadcast
    e.load_v(8, 1, 5);
    e.store_v(8, 12, 1);  // lane 0 into one cell
    e.load_scalar(8, 3, 2);
    e.store_v(8, 13, 5);
    e.load_const(8, 4);
    e.store_v(8, 14, 5);
    e.load_bool(m, 1, 13);
    e.store_bool(m, 10, 13);
    e.load_bool(m, 2, 9);
    e.store_bool(m, 11, 13);
    e.load_bool(m, 1, 13);
    e.store_bool(m, 12, 9);
    if (p.has_int_loads) {
        e.load_int(8, 1, 15);
        e.store_int(8, 10, 15);
    } else {
        // Profiles without integer loads move the same bank 15 lanes through the value load and
        // store, and the expected lanes below are the same for both routes.
        e.load_v(8, 1, 15);
        e.store_v(8, 10, 15);
    }
    e.set_imm(8, 0.1);
    e.store_v(8, 15, 5);
    e.set_int_imm(8, -3);
    e.store_v(8, 11, 15);
    e.mask_imm(m, 1);
    e.store_bool(m, 13, 13);
    e.mask_imm(m, 0);
    e.store_bool(m, 14, 13);
    e.load_d(8, 1, 7);
    e.store_d(8, 2, 7);  // per-lane copy
    e.load_d(8, 3, 3);
    e.store_d(8, 4, 7);  // the one cell into lane 0, zeros elsewhere
    e.load_d(8, 1, 7);
    e.store_d(8, 5, 3);  // the lane sum
    // Slot 12 of bank 15 is written only under this condition, so its check below needs the same
    // one.
    if (p.single) {
        e.load_int_const(8, 5);
        e.store_v(8, 12, 15);
    }
    e.end_kernel();
    // A refused kernel has nothing to run. ASSERT leaves only this helper, not the calling test,
    // so code added after the call in a test body would still execute.
    ASSERT_FALSE(e.failed());
    ASSERT_TRUE(e.run(t.v, t.d)) << e.issues_text();

    // The expected lanes come from the lane pack readers on the same tables, which ties the
    // emitted kernel to how those readers see a per-lane slot, a frozen value and a pool constant.
    const LanePack<K> src = read_lanes<K>(t.v, t.code(1, 5));
    const LanePack<K> frozen = load_operand<K>(t.v[0], t.v, t.code(3, 2));
    const LanePack<K> pool = load_operand<K>(t.v[0], t.v, t.code(4, 0));
    for (int l = 0; l < W; ++l) {
        EXPECT_TRUE(same_bits(t.template get<E>(10, 5, l), src.v[l])) << l;
        EXPECT_EQ(t.template get<E>(11, 5, l), E(-7.25)) << l;
        EXPECT_TRUE(same_bits(t.template get<E>(13, 5, l), frozen.v[l])) << l;
        EXPECT_TRUE(same_bits(t.template get<E>(14, 5, l), pool.v[l])) << l;
        // 0.1 has no exact binary form, so the bit comparison also checks that the immediate was
        // rounded to the kernel's own precision.
        EXPECT_TRUE(same_bits(t.template get<E>(15, 5, l), static_cast<E>(0.1))) << l;
        EXPECT_EQ(t.template get<u8>(10, 13, l), l % 3 == 0) << l;
        EXPECT_EQ(t.template get<u8>(11, 13, l), 1) << l;
        EXPECT_EQ(t.template get<u8>(13, 13, l), 1) << l;
        EXPECT_EQ(t.template get<u8>(14, 13, l), 0) << l;
        EXPECT_EQ(t.template get<I>(10, 15, l), I(-1000) * (l + 1)) << l;
        EXPECT_EQ(t.template get<I>(11, 15, l), I(-3)) << l;
        EXPECT_TRUE(same_bits(t.adjoint(2, 7, l), t.adjoint(1, 7, l))) << l;
        EXPECT_EQ(t.adjoint(4, 7, l), l == 0 ? E(2.5) : E(0)) << l;
        if (p.single) {
            EXPECT_EQ(t.template get<I>(12, 15, l), I(-2147483647)) << l;
        }
    }
    EXPECT_TRUE(same_bits(t.template get<E>(12, 1), src.v[0]));
    EXPECT_EQ(t.template get<u8>(12, 9), 1);
    // store_d of a scalar bank: lane i += lane i + W/2 while W > 1, each sum in the kernel's precision.
    E a[16];
    for (int l = 0; l < W; ++l) a[l] = t.adjoint(1, 7, l);
    E want = a[0];
    if (W == 2) want = a[0] + a[1];
    if (W == 4) want = (a[0] + a[2]) + (a[1] + a[3]);
    // With eight lanes the inputs are 0.25, 0.5, 0.751, 1, 1.25, 1.5, 1.75 and 2. The first fold
    // gives 1.5, 2, 2.501 and 3, and the next two give 4.001 + 5 = 9.001. Adding from left to
    // right may round differently in the last bit.
    if (W == 8) {
        E s[4];
        for (int i = 0; i < 4; ++i) s[i] = a[i] + a[i + 4];
        want = (s[0] + s[2]) + (s[1] + s[3]);
    }
    // The intermediate arrays have type E so that each partial sum is rounded to the kernel's
    // precision, as the comparison by bits requires.
    if (W == 16) {
        E s[8];
        for (int i = 0; i < 8; ++i) s[i] = a[i] + a[i + 8];
        E q[4];
        for (int i = 0; i < 4; ++i) q[i] = s[i] + s[i + 4];
        want = (q[0] + q[2]) + (q[1] + q[3]);
    }
    EXPECT_TRUE(same_bits(t.adjoint(5, 3), want)) << t.adjoint(5, 3) << " " << want;
}

bool refuses_arrays(const EmuProfile& p) { return p.single && p.family != EmuFamily::CPack; }

// Puts seven array operations in one kernel, each storing to its own slot from 40 to 46. Indices
// and keys differ per lane, so a single run covers values below, inside and above the range;
// kernels with fewer than eight lanes see only the leading cases.
template <class K>
void arrays(const EmuProfile& p) {
    using E = typename K::E;
    using I = typename K::I;
    constexpr int W = K::W;
    EmuTables<K> t;
    const i64 index_of_lane[8] = {-5, 0, 1, 2, 3, 4, 100, std::numeric_limits<I>::min()};
    const double key_of_lane[8] = {0.5, 2, 2.5, 10, std::nan(""), -INFINITY, 1, 3};
    // Each entry is the first position in the table 1, 2, 2, 3 whose value is not less than the
    // key. Key 2 gives 1, the first of the duplicates; 2.5 gives 3; 10 gives the count, 4. NaN
    // gives 0 because no entry compares less than it.
    const I bound_of_lane[8] = {0, 1, 3, 4, 0, 0, 0, 3};
    for (int l = 0; l < W; ++l) {
        t.template put<E>(20, 5, l, E(10 + l));
        t.template put<E>(22, 7, l, E(40 + l));
        t.template put<I>(23, 15, l, I(-100 - l));
        t.template put<I>(25, 15, l, I(500 + l));
        t.template put<I>(30, 15, l, static_cast<I>(index_of_lane[l % 8]));
        t.template put<E>(32, 5, l, static_cast<E>(key_of_lane[l % 8]));
        t.template put<E>(33, 5, l, E(2));
    }
    t.template put<E>(21, 1, 0, E(20.5));
    t.template put<I>(24, 11, 0, I(-77));
    t.template put<E>(34, 1, 0, E(2));
    t.put_pool_double(30, 30.25);
    t.put_pool(31, static_cast<u64>(i64{-9}));
    for (int i = 0; i < 5; ++i) t.put_pool_double(40 + i, 100 + i);
    for (int i = 0; i < 3; ++i) {
        // The zeros between the values are filler: a read from entry 51 with stride 2 uses 51, 53
        // and 55, and a wrong stride would land on a zero instead of 200, 201 or 202.
        t.put_pool(50 + 2 * i, 0);
        t.put_pool_double(51 + 2 * i, 200 + i);
    }
    const double table[4] = {1, 2, 2, 3};
    for (int i = 0; i < 4; ++i) {
        // The same table is stored twice, packed from entry 60 and with stride 2 from entry 71, so
        // both searches must return the same positions.
        t.put_pool_double(60 + i, table[i]);
        t.put_pool(70 + 2 * i, 0);
        t.put_pool_double(71 + 2 * i, table[i]);
    }
    // A leading 1 refers to a bank and slot; a leading 0 refers to the pool entry in the last
    // field. Each list mixes per-lane cells, a single cell and a constant, so every element kind
    // is selected from.
    const ArrayElementRef values[4] = {{1, 5, 20, 0}, {1, 1, 21, 0}, {0, 0, 0, 30}, {1, 7, 22, 0}};
    const ArrayElementRef ints[4] = {{1, 15, 23, 0}, {1, 11, 24, 0}, {0, 0, 0, 31}, {1, 15, 25, 0}};
    // These resolve to 1, 2, 2, 3 in every lane, the same sequence as the tables, which is why one
    // set of expected bounds serves all three searches.
    const ArrayElementRef keys[4] = {{0, 0, 0, 60}, {1, 5, 33, 0}, {1, 1, 34, 0}, {0, 0, 0, 63}};

    EmuProcessor e(p);
    e.set_pool_count(EmuTables<K>::kPool);
    e.begin_kernel("arrays", 32, 16, 0);
    e.load_v(8, 30, 15);
    e.select_by_index(10, values, 4, 8);
    e.store_v(10, 40, 5);
    // Register 8 is not reloaded here, so the first select must have left the indices in it
    // unchanged.
    if (p.has_select_by_index_int) e.select_by_index_int(10, ints, 4, 8);
    else e.select_by_index(10, ints, 4, 8);
    e.store_v(10, 41, 15);
    e.load_v(8, 30, 15);
    e.read_table(10, 40, 1, 5, 8);
    e.store_v(10, 42, 5);
    e.load_v(8, 30, 15);
    e.read_table(10, 51, 2, 3, 8);
    e.store_v(10, 43, 5);
    e.load_v(9, 32, 5);
    e.lower_bound_table(10, 60, 1, 4, 9);
    e.store_v(10, 44, 15);
    e.load_v(9, 32, 5);
    e.lower_bound_table(10, 71, 2, 4, 9);
    e.store_v(10, 45, 15);
    e.load_v(9, 32, 5);
    e.lower_bound_vars(10, keys, 4, 9);
    e.store_v(10, 46, 15);
    e.end_kernel();
    // All seven operations share one kernel, so the single refusal of lower_bound_vars fails it
    // for the C++ f32 profile too, and no f32 profile reaches the value checks.
    if (refuses_arrays(p) || (p.single && p.family == EmuFamily::CPack)) {
        // The x86 and AArch64 generators refuse array operations in f32 kernels; the C++ one
        // refuses only lower_bound_vars there.
        EXPECT_TRUE(e.failed());
        return;
    }
    ASSERT_FALSE(e.failed());
    ASSERT_TRUE(e.run(t.v, t.d)) << e.issues_text();
    for (int l = 0; l < W; ++l) {
        const i64 k = std::clamp<i64>(index_of_lane[l % 8], 0, 3);
        const E want_value[4] = {E(10 + l), E(20.5), E(30.25), E(40 + l)};
        const I want_int[4] = {I(-100 - l), I(-77), I(-9), I(500 + l)};
        EXPECT_EQ(t.template get<E>(40, 5, l), want_value[k]) << "lane " << l;
        EXPECT_EQ(t.template get<I>(41, 15, l), want_int[k]) << "lane " << l;
        // The clamp limit follows the element count. Index 100 in lane 6 becomes 3 for the
        // four-element selects, 4 for the five-entry table and 2 for the strided one, giving 104
        // and 202; -5 becomes 0 in all of them.
        const i64 k5 = std::clamp<i64>(index_of_lane[l % 8], 0, 4), k3 = std::clamp<i64>(index_of_lane[l % 8], 0, 2);
        EXPECT_EQ(t.template get<E>(42, 5, l), E(100 + k5)) << "lane " << l;
        EXPECT_EQ(t.template get<E>(43, 5, l), E(200 + k3)) << "lane " << l;
        EXPECT_EQ(t.template get<I>(44, 15, l), bound_of_lane[l % 8]) << "lane " << l;
        EXPECT_EQ(t.template get<I>(45, 15, l), bound_of_lane[l % 8]) << "lane " << l;
        EXPECT_EQ(t.template get<I>(46, 15, l), bound_of_lane[l % 8]) << "lane " << l;
    }
}

template <class K>
void array_refusals(const EmuProfile& p) {
    const ArrayElementRef one[1] = {{0, 0, 0, 1}};
    struct Try {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything; what
        // they need comes in as arguments.
        void (*emit)(EmuProcessor&, const ArrayElementRef*);
    };
    const Try tries[] = {
        {"stride 3", [](EmuProcessor& e, const ArrayElementRef*) { e.read_table(10, 1, 3, 2, 8); }},
        {"stride 0", [](EmuProcessor& e, const ArrayElementRef*) { e.lower_bound_table(10, 1, 0, 2, 8); }},
        {"count 0", [](EmuProcessor& e, const ArrayElementRef* x) { e.select_by_index(10, x, 0, 8); }},
        {"count -1", [](EmuProcessor& e, const ArrayElementRef* x) { e.lower_bound_vars(10, x, -1, 8); }},
    };
    for (const Try& tr : tries) {
        // A new processor per attempt keeps one refusal from carrying over and making the next
        // attempt look refused.
        EmuProcessor e(p);
        e.begin_kernel("refused", 32, 16, 0);
        e.set_imm(8, 1.0);
        tr.emit(e, one);
        e.end_kernel();
        // The C++ generator serves any stride and count, but has no f32 lower_bound_vars.
        const bool cpp_refuses = p.single && std::string(tr.what) == "count -1";
        EXPECT_EQ(e.failed(), p.family != EmuFamily::CPack || cpp_refuses) << tr.what;
        // A refusal shows in failed() alone and must not add an entry to the issue list.
        EXPECT_TRUE(e.issues().empty()) << e.issues_text();
    }
}

class EmuTablesByProfile : public ::testing::TestWithParam<u8> {};

TEST_P(EmuTablesByProfile, LoadsStoresAndAdjointCells) {
    const EmuProfile p = emu_profile(GetParam());
    // The workspace kind is a run-time value; the callback receives a tag object whose type
    // selects the template instance.
    with_workspace_kind(p.workspace_kind, [&](auto k) { loads_and_stores<decltype(k)>(p); });
}

TEST_P(EmuTablesByProfile, ArrayReadsClampAndLowerBoundsSearch) {
    const EmuProfile p = emu_profile(GetParam());
    with_workspace_kind(p.workspace_kind, [&](auto k) { arrays<decltype(k)>(p); });
    with_workspace_kind(p.workspace_kind, [&](auto k) { array_refusals<decltype(k)>(p); });
}

// The name generator puts the kind number in the test name. GoogleTest requires these names to be
// unique, so kEmuKinds must not list a kind twice.
INSTANTIATE_TEST_SUITE_P(Profiles, EmuTablesByProfile, ::testing::ValuesIn(kEmuKinds),
                         [](const ::testing::TestParamInfo<u8>& i) { return "kind" + std::to_string(i.param); });

// ---- stated facts ---------------------------------------------------------------------------------

// Runs a short f64 program on a 4-lane profile over per-lane inputs (bank 5 slots 1-3) and
// returns the lanes it stored to bank 5 slot 9.
struct F64Run {
    // Only the tables live here: each test fills them, builds and runs its own processor, then
    // reads slot 9 through the helpers or other slots through t.
    EmuTables<KindAvx2F64> t;
    double out(int l) { return t.get<double>(9, 5, l); }
    i64 out_int(int l) { return t.get<i64>(9, 15, l); }
};

TEST(EmuFacts, MaxAndMinGiveTheirFirstOperandOnTiesAndNaN) {
    for (u8 kind : {u8{11}, u8{3}, u8{1}, u8{19}}) {
        with_workspace_kind(emu_profile(kind).workspace_kind, [&](auto k) {
            using K = decltype(k);
            // The four operand pairs take lanes 0 to 3 as doubles, so a kind with fewer lanes or
            // f32 values skips the body.
            if constexpr (K::W >= 4 && !K::single) {
                EmuTables<K> t;
                const double nan = std::nan("");
                const double a[4] = {nan, 1.0, 0.0, -0.0}, b[4] = {1.0, nan, -0.0, 0.0};
                for (int l = 0; l < 4; ++l) {
                    t.template put<double>(1, 5, l, a[l]);
                    t.template put<double>(2, 5, l, b[l]);
                }
                EmuProcessor e(kind);
                e.begin_kernel("max", 32, 16, 0);
                e.load_v(8, 1, 5);
                e.load_v(9, 2, 5);
                e.max_(10, 8, 9);
                e.store_v(10, 9, 5);
                e.min_(10, 8, 9);
                e.store_v(10, 10, 5);
                e.end_kernel();
                ASSERT_TRUE(e.run(t.v, t.d)) << e.issues_text();
                // Slot 9 holds the maximum and slot 10 the minimum. Both share one set of
                // expectations, since in each of these pairs the result is the first operand
                // whichever operation ran.
                for (int s : {9, 10}) {
                    EXPECT_TRUE(std::isnan(t.template get<double>(s, 5, 0)));
                    EXPECT_EQ(t.template get<double>(s, 5, 1), 1.0);
                    EXPECT_FALSE(std::signbit(t.template get<double>(s, 5, 2)));
                    EXPECT_TRUE(std::signbit(t.template get<double>(s, 5, 3)));
                }
            }
        });
    }
}

TEST(EmuFacts, ConversionsAndComparisonsFollowTheInterpreter) {
    F64Run r;
    // The halves show rounding away from zero: 2.5 gives 3 and -2.5 gives -3. The last value is
    // just under one half and must give 0; adding 0.5 and truncating would give 1, because that
    // sum rounds up to 1.0.
    const double x[4] = {2.5, -2.5, -2.7, 0.49999999999999994};
    for (int l = 0; l < 4; ++l) r.t.put<double>(1, 5, l, x[l]);
    // 2^53 + 1 lies midway between two doubles and goes to the even one, 2^53. INT64_MIN is a
    // power of two in magnitude and converts exactly.
    r.t.put<i64>(2, 15, 0, (i64{1} << 53) + 1);
    r.t.put<i64>(2, 15, 1, INT64_MIN);
    r.t.put<double>(3, 5, 0, std::nan(""));
    EmuProcessor e(u8{11});
    e.begin_kernel("conv", 15, 15, 0);
    e.load_v(8, 1, 5);
    e.iround(10, 8);
    e.store_v(10, 9, 15);
    e.itrunc(10, 8);
    e.store_v(10, 10, 15);
    e.load_v(8, 2, 15);
    e.itod(10, 8);
    // Slot 9 is used in bank 15 for the rounded integers and in bank 5 here; the banks are
    // separate, so neither store overwrites the other.
    e.store_v(10, 9, 5);
    e.load_v(8, 3, 5);
    e.cmp_ne(12, 8, 8);  // NaN != NaN is true
    e.store_bool(12, 1, 13);
    e.end_kernel();
    ASSERT_TRUE(e.run(r.t.v, r.t.d)) << e.issues_text();
    EXPECT_EQ(r.t.get<i64>(9, 15, 0), 3);
    EXPECT_EQ(r.t.get<i64>(9, 15, 1), -3);
    EXPECT_EQ(r.t.get<i64>(9, 15, 3), 0);
    EXPECT_EQ(r.t.get<i64>(10, 15, 2), -2);
    EXPECT_EQ(r.out(0), 9007199254740992.0);
    EXPECT_EQ(r.out(1), -9223372036854775808.0);
    EXPECT_EQ(r.t.get<u8>(1, 13, 0), 1);
}

TEST(EmuFacts, AliasedDestinationsOfBlendAndFmaGiveTheSameLanes) {
    F64Run r;
    for (int l = 0; l < 4; ++l) {
        r.t.put<double>(1, 5, l, 1.0 + l / 3.0);
        r.t.put<double>(2, 5, l, 1e16 - l);
        // The addend nearly cancels the product, which exposes a multiply and add rounded
        // separately. In lane 1, 1e16 - 1 is stored as 1e16, so separate rounding would leave
        // exactly 0 while a fused operation leaves the product's rounding error.
        r.t.put<double>(3, 5, l, -1e16 * (1.0 + l / 3.0));
        r.t.put<u8>(1, 13, l, l & 1);
    }
    // Destinations: a distinct register, then each source in turn.
    for (int which = 0; which < 4; ++which) {
        EmuProcessor e(u8{11});
        e.begin_kernel("alias", 15, 15, 0);
        e.load_v(8, 1, 5);
        e.load_v(9, 2, 5);
        e.load_v(11, 3, 5);
        e.load_bool(12, 1, 13);
        const u16 d = which == 0 ? 13 : which == 1 ? 8 : which == 2 ? 9 : 11;
        e.fma(d, 8, 9, 11);
        e.store_v(d, 20 + which, 5);
        // The fma may have written its result over register 8 or 9, so both sources are loaded
        // again before the blend.
        e.load_v(8, 1, 5);
        e.load_v(9, 2, 5);
        // The blend has two value sources only, so the last two rounds both alias register 9.
        const u16 bd = which == 0 ? 13 : which == 1 ? 8 : 9;
        e.blend(bd, 12, 8, 9);
        e.store_v(bd, 30 + which, 5);
        e.end_kernel();
        ASSERT_TRUE(e.run(r.t.v, r.t.d)) << e.issues_text();
    }
    // Round 0, with its separate destination, is the reference for the aliased rounds; the loop
    // after this one checks the reference itself against std::fma and the mask.
    for (int which = 1; which < 4; ++which) {
        for (int l = 0; l < 4; ++l) {
            EXPECT_TRUE(same_bits(r.t.get<double>(20 + which, 5, l), r.t.get<double>(20, 5, l))) << which;
            EXPECT_TRUE(same_bits(r.t.get<double>(30 + which, 5, l), r.t.get<double>(30, 5, l))) << which;
        }
    }
    for (int l = 0; l < 4; ++l) {
        const double a = 1.0 + l / 3.0;
        EXPECT_EQ(r.t.get<double>(20, 5, l), std::fma(a, 1e16 - l, -1e16 * a));
        EXPECT_EQ(r.t.get<double>(30, 5, l), (l & 1) ? a : 1e16 - l);
    }
}

TEST(EmuFacts, EntryNameKeepsSixtyThreeCharacters) {
    const std::string name(64, 'k');
    EmuProcessor e(u8{0});
    e.begin_kernel((name + "tail").c_str(), 32, 16, 0);
    e.end_kernel();
    EXPECT_EQ(std::string(e.entry_name()), name.substr(0, 63));
    KernelArtifact a{};
    // The artifact is taken after end_kernel and stays with the caller, who has to release it with
    // artifact_destroy.
    e.take_artifact(&a);
    EXPECT_EQ(std::string(a.entry_name), name.substr(0, 63));
    EXPECT_EQ(a.kind, 0);
    artifact_destroy(&a);
}

}  // namespace

namespace {

// The profile settings: the divide switch makes the x86 f32 kernels refuse div (and the x86 f64
// divide overwrite registers 1-5, see the checker tests); the transcendental register emulation
// makes the C++ f32 kernels refuse the math functions.
TEST(EmuFacts, SettingsChangeWhatAProfileRefuses) {
    struct Case {
        u8 kind;
        bool divless, reg_emu;
        void (*op)(EmuProcessor&);
        bool refused;
    };
    // Rows that repeat a kind and operation differ in one switch, so a changed outcome can be
    // traced to it: kind 12 accepts div until divless is set, and kind 23 accepts exp_ until
    // reg_emu is set.
    const Case cases[] = {
        {12, false, false, [](EmuProcessor& e) { e.div(3, 1, 2); }, false},
        {12, true, false, [](EmuProcessor& e) { e.div(3, 1, 2); }, true},
        {6, true, false, [](EmuProcessor& e) { e.div(3, 1, 2); }, true},
        {11, true, false, [](EmuProcessor& e) { e.div(3, 1, 2); }, false},
        {14, true, false, [](EmuProcessor& e) { e.div(3, 1, 2); }, false},  // AArch64 ignores the switch
        {23, false, false, [](EmuProcessor& e) { e.exp_(3, 1); }, false},
        {23, false, true, [](EmuProcessor& e) { e.exp_(3, 1); }, true},
        {23, false, false, [](EmuProcessor& e) { e.atan2_(3, 1, 2); }, true},
        {1, false, true, [](EmuProcessor& e) { e.exp_(3, 1); }, false},
        {11, false, false, [](EmuProcessor& e) { e.load_int_const(3, 1); }, true},
        {12, false, false, [](EmuProcessor& e) { e.load_int_const(3, 1); }, false},
        {0, false, false, [](EmuProcessor& e) { e.load_int_const(3, 1); }, false},
    };
    for (const Case& c : cases) {
        // Changes a local copy of the profile, and does so before the processor is built from it,
        // so no case affects the next.
        EmuProfile p = emu_profile(c.kind);
        p.divless = c.divless;
        p.transc_reg_emu = c.reg_emu;
        EmuProcessor e(p);
        e.begin_kernel("settings", 32, 16, 0);
        c.op(e);
        e.end_kernel();
        // Entry 0 of the call log is begin_kernel, so entry 1 names the operation under test.
        EXPECT_EQ(e.failed(), c.refused) << "kind " << int(c.kind) << " " << e.calls()[1];
        EXPECT_EQ(e.program().empty(), c.refused);
    }
}

}  // namespace
