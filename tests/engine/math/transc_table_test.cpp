// The transcendental constant table: layout anchors, rows, fingerprint, one-time build, and the
// opcode-to-routine map.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "math/lane_math.h"
#include "math/math_routines.h"
#include "math/transc_const_table.h"
#include "recording/constant_pool.h"
#include "vexaNG/apiNG.h"

using namespace vexang;

namespace {

// Takes an index in doubles from the start of the table and returns the stored pattern, so entries
// that hold integers or NaN patterns compare exactly.
uint64_t bits_at(uint64_t index) { return std::bit_cast<uint64_t>(transc_const_table()[index]); }

// Constant k of the group at base, checked to be a row of four equal patterns.
uint64_t row(uint64_t base, uint64_t k) {
    // Constant k fills entries base + 4k to base + 4k + 3. The exp group starts at index 1, so its
    // constant 18 begins at 1 + 72 = 73, the entry the anchor test also reads directly. A mismatch
    // is recorded without stopping, and the first copy is returned.
    uint64_t v = bits_at(base + 4 * k);
    for (uint64_t j = 1; j < 4; ++j) EXPECT_EQ(bits_at(base + 4 * k + j), v) << "base " << base << " k " << k;
    return v;
}

// Here k numbers a constant within its group, not a double in the table; row applies the factor of
// four. An anchor therefore stays valid if its whole group moves, but not if constants are
// inserted ahead of it within the group.
struct Anchor {
    uint64_t base, k, bits;
};

// Patterns the layout contract fixes: group constants that generated routines address.
const Anchor kAnchors[] = {
    {kTranscBaseExp, 0, 0x4338000000000000ull},  {kTranscBaseExp, 1, 0x3FF71547652B82FEull},
    {kTranscBaseExp, 2, 0xBFE62E42FEFA3000ull},  {kTranscBaseExp, 3, 0xBD53DE6AF278ECE6ull},
    {kTranscBaseExp, 4, 0x3E21E0C670AFFF06ull},  {kTranscBaseExp, 16, 1023},
    {kTranscBaseExp, 17, 0x7FF0000000000000ull}, {kTranscBaseExp, 18, 0x40862E42FEFA39EFull},
    {kTranscBaseExp, 19, 0xC08F400000000000ull},
    {kTranscBaseLog, 0, 0x0010000000000000ull},  {kTranscBaseLog, 1, 0x43F0000000000000ull},
    {kTranscBaseLog, 2, 0x3FF5555555555555ull},  {kTranscBaseLog, 3, 2047},
    {kTranscBaseLog, 6, 0x4330000000000800ull},  {kTranscBaseLog, 7, 0x4330000000000800ull},
    {kTranscBaseLog, 11, 0x8000000000000000ull}, {kTranscBaseLog, 19, 0x3FE62E42FEFA39EFull},
    {kTranscBaseLog, 20, 0x3C7ABC9E3B39803Full}, {kTranscBaseLog, 22, 0x7FF8000000000000ull},
    {kTranscBaseLog, 23, 0xFFF0000000000000ull}, {kTranscBaseLog, 24, 0},
    {kTranscBasePow, 19, 0x3FE5555555555555ull}, {kTranscBasePow, 20, 0x3C85F00000000000ull},
    {kTranscBasePow, 42, 0x7FFFFFFFFFFFFFFFull}, {kTranscBasePow, 45, 0xFFFFFFFFFFFFFFFFull},
    {kTranscBasePow, 46, 0x4330000000000000ull}, {kTranscBasePow, 47, 0x40862E42FEFA39EFull},
    {kTranscBaseHyperbolic, 4, 0x3DE60632A887194Cull}, {kTranscBaseHyperbolic, 14, 0x3FC5555555555555ull},
    {kTranscBaseHyperbolic, 24, 0x4032B70887229E90ull},
    {kTranscBaseErf, 39, 0x3FF20DD750429B6Dull}, {kTranscBaseErf, 44, 0xBCE2C3B22506A156ull},
    {kTranscBaseErf, 86, 0x3F83057ADB0D1F3Eull}, {kTranscBaseErf, 87, 0x3C2D407F8E6366F4ull},
    {kTranscBaseErf, 98, 0x3BC00EFEFABE9897ull}, {kTranscBaseErf, 170, 0x3FBCE2F21A042BE2ull},
    {kTranscBaseTrig, 13, 0x3FD45F306DC9C883ull}, {kTranscBaseTrig, 14, 0x3E545F306DC9C883ull},
    {kTranscBaseTrig, 16, 0x3E645F306DC9C883ull}, {kTranscBaseTrig, 17, 0xBE545F306DC9C883ull},
    {kTranscBaseTrig, 20, 0x3FE45F306DC9C883ull}, {kTranscBaseTrig, 21, 0x3E645F306DC9C883ull},
    {kTranscBaseTrig, 22, 0x3FE45F306DC9C883ull}, {kTranscBaseTrig, 24, 0xC00921FB54442D18ull},
    {kTranscBaseTrig, 25, 0xBCA1A62633145C07ull}, {kTranscBaseTrig, 26, 0xC00921FB50000000ull},
    {kTranscBaseTrig, 29, 0xBAF8A2E03707344Aull}, {kTranscBaseTrig, 47, 645},
    {kTranscBaseTrig, 48, 0xFFFFFFFFFFFFFFC0ull}, {kTranscBaseTrig, 61, 0xBFC5555555555555ull},
    {kTranscBaseInverseTrig, 9, 0x3FF921FB54442D18ull}, {kTranscBaseInverseTrig, 10, 0x3C91A62633145C07ull},
    {kTranscBaseInverseTrig, 17, 0x3EE64ADB3E06EE72ull}, {kTranscBaseInverseTrig, 37, 0x3FC55555555552F4ull},
    {kTranscBaseInverseHyperbolic, 9, 0x5FEFFFFFFFFFFFFFull}, {kTranscBaseInverseHyperbolic, 10, 0x3FF5555555555555ull},
    {kTranscBaseInverseHyperbolic, 18, 0x3FC1BDC9AD06D760ull}, {kTranscBaseInverseHyperbolic, 25, 0x3FE5555555555545ull},
    {kTranscBaseAtan2Cbrt, 6, 0x3FD5555555555555ull}, {kTranscBaseAtan2Cbrt, 7, 0xBFE5555555555555ull},
    {kTranscBaseAtan2Cbrt, 14, 0x3FE921FB54442D18ull}, {kTranscBaseAtan2Cbrt, 16, 0x0004000000000001ull},
    {kTranscBaseAtan2Cbrt, 50, 0x3FF428A2F98D728Bull}, {kTranscBaseAtan2Cbrt, 51, 0xBC7DDC22548EA41Eull},
    {kTranscBaseAtan2Cbrt, 52, 0x3FF965FEA53D6E3Dull}, {kTranscBaseAtan2Cbrt, 53, 0xBC9F53E999952F09ull},
    {kTranscBaseDivide, 0, 0x7FDE623822FC16E6ull}, {kTranscBaseDivide, 5, 0x000FFFFFFFFFFFFFull},
    {kTranscBaseDivide, 10, 0x3FD5555555555555ull}, {kTranscBaseDivide, 18, 1},
};

}  // namespace

// Checks fixed absolute indices first and then group-relative anchors. The absolute ones catch a
// shift of whole groups, which the relative ones would follow without noticing.
TEST(TranscConstTable, AnchorsMatchBitForBit) {
    const double* t = VEXAPI_Ctl_TranscConstTable();
    // The exported function must hand out the same storage as the internal accessor, not an equal
    // copy.
    ASSERT_EQ(t, transc_const_table());
    // Index 0 belongs to no group, as the first one starts at index 1.
    EXPECT_EQ(bits_at(0), 0u);
    // This is 1.5 times 2^52, the decimal form of the exp group's anchor 0, read from its four
    // copies.
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(t[j], 6755399441055744.0);
    EXPECT_EQ(t[73], 709.782712893384);
    EXPECT_EQ(bits_at(1533), 0x3FC45F306DC9C882ull);  // first value of the Payne-Hanek block
    EXPECT_EQ(t[1533], 0.15915494309189532);
    // The block that starts at 1533 holds 3880 doubles, so it ends at 5412 and these are its last
    // four entries, the zero row.
    for (uint64_t i = 5409; i <= 5412; ++i) EXPECT_EQ(bits_at(i), 0u);
    EXPECT_EQ(bits_at(6028), 1u);
    for (const Anchor& a : kAnchors) EXPECT_EQ(row(a.base, a.k), a.bits) << "base " << a.base << " k " << a.k;
}

// Walks the groups in table order with a running index: each must start where the previous one
// ended, so a gap, an overlap or a changed count shows up at the next base.
TEST(TranscConstTable, EveryGroupIsRowsOfFourAndGroupsTile) {
    // init writes the constants of one group once each, without the fourfold copies, and returns
    // how many it wrote.
    struct G {
        uint64_t base, count;
        int (*init)(uint64_t*);
    };
    const G groups[] = {{kTranscBaseExp, kTranscCountExp, transc_group_exp},
                        {kTranscBaseLog, kTranscCountLog, transc_group_log},
                        {kTranscBasePow, kTranscCountPow, transc_group_pow},
                        {kTranscBaseHyperbolic, kTranscCountHyperbolic, transc_group_hyperbolic},
                        {kTranscBaseErf, kTranscCountErf, transc_group_erf},
                        {kTranscBaseTrig, kTranscCountTrig, transc_group_trig},
                        {kTranscBaseInverseTrig, kTranscCountInverseTrig, transc_group_inverse_trig},
                        {kTranscBaseInverseHyperbolic, kTranscCountInverseHyperbolic, transc_group_inverse_hyperbolic},
                        {kTranscBaseAtan2Cbrt, kTranscCountAtan2Cbrt, transc_group_atan2_cbrt},
                        {kTranscBaseDivide, kTranscCountDivide, transc_group_divide}};
    uint64_t next = 1;
    for (const G& g : groups) {
        // The Payne-Hanek block sits just before this group. It is not made of rows of four, so
        // its count is in doubles and is added without the factor of four.
        if (g.base == kTranscBaseInverseTrig) {
            EXPECT_EQ(next, kTranscBasePayneHanek);
            next += kTranscCountPayneHanek;
        }
        EXPECT_EQ(g.base, next);
        // Holds one entry per constant, so a group that grows beyond 256 constants needs a larger
        // buffer here.
        uint64_t buf[256];
        EXPECT_EQ(static_cast<uint64_t>(g.init(buf)), g.count) << "group at " << g.base;
        // Compares the generator's single value with the four copies in the table, which links the
        // generator to the layout.
        for (uint64_t k = 0; k < g.count; ++k) EXPECT_EQ(row(g.base, k), buf[k]) << "group at " << g.base << " k " << k;
        next = g.base + 4 * g.count;
    }
    // The walk must finish exactly at the table size, which rules out unclaimed entries after the
    // last group.
    EXPECT_EQ(next, kTranscTableSize);
    // A byte comparison with the table that the lane-math bodies read, so that both users reduce
    // huge arguments with identical values.
    EXPECT_EQ(0, std::memcmp(transc_const_table() + kTranscBasePayneHanek, lane_rempitab(), 3880 * sizeof(double)));
}

// Values the table shares with the lane-math literals: the table's row equals the literal the
// bodies use, checked through behaviour (exp of the bound is finite, one step above is not).
TEST(TranscConstTable, OverflowBoundAgreesWithExpBody) {
    // Constant 18 of the exp group, scaled by four to reach the first of its copies.
    double bound = transc_const_table()[kTranscBaseExp + 4 * 18];
    EXPECT_TRUE(std::isfinite(vexang::vexa_exp_impl(bound)));
    EXPECT_TRUE(std::isinf(vexang::vexa_exp_impl(std::nextafter(bound, 1e300))));
}

TEST(TranscConstTable, FingerprintIsPinnedAndSensitiveToEveryBit) {
    const uint64_t fp = transc_table_fingerprint();
    EXPECT_EQ(fp, fnv1a64_bytes(transc_const_table(), kTranscTableSize * sizeof(double)));
    // The pinned value covers the bytes of the whole table, so an intended change to a constant
    // has to update it here as well.
    EXPECT_EQ(fp, 0x2860CD90BB6476A4ull) << std::hex << fp;
    std::vector<double> copy(transc_const_table(), transc_const_table() + kTranscTableSize);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(copy.data());
    // Probes the first byte, a byte inside entry 1533 and the last byte, so a hash that stopped
    // short of either end would be noticed.
    for (size_t pos : {size_t{0}, size_t{8 * 1533 + 3}, copy.size() * 8 - 1}) {
        bytes[pos] ^= 0x10;
        EXPECT_NE(fnv1a64_bytes(copy.data(), copy.size() * 8), fp) << pos;
        // The second XOR restores the byte, so each probe differs from the table in one bit only.
        bytes[pos] ^= 0x10;
    }
}

// The vector has its final size before the threads start and each thread writes only its own
// element, so no lock is needed; the joins come before the results are read.
TEST(TranscConstTable, ConcurrentFirstCallersGetOneTable) {
    std::vector<const double*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = VEXAPI_Ctl_TranscConstTable(); });
    for (auto& t : threads) t.join();
    for (const double* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(bits_at(6028), 1u);
}

// Each pair is an opcode and its routine number. The numbers run from 0 to 18 without a gap but do
// not follow opcode order: opcode 26 maps to 11, while 24 and 25 map to 12 and 13.
TEST(MathRoutineId, MapsTheTranscendentalOpcodes) {
    const int expected[][2] = {{5, 0},   {18, 1},  {20, 2},  {27, 3},  {28, 4},  {29, 5},  {33, 6},
                               {34, 7},  {21, 8},  {22, 9},  {23, 10}, {26, 11}, {24, 12}, {25, 13},
                               {30, 14}, {31, 15}, {32, 16}, {60, 17}, {61, 18}};
    int mapped = 0;
    for (const auto& e : expected) EXPECT_EQ(math_routine_id(e[0]), e[1]) << e[0];
    // Counting over the whole byte range shows that no opcode outside the list is mapped: the 19
    // hits are exactly the 19 pairs.
    for (uint32_t op = 0; op < 256; ++op) mapped += math_routine_id(op) >= 0;
    EXPECT_EQ(mapped, 19);
    for (uint32_t op : {19u, 63u, 64u, 0u, 201u}) EXPECT_EQ(math_routine_id(op), -1) << op;
    // Only the low byte selects the routine: 0x05 is opcode 5, which maps to 0, and the higher
    // bits are ignored.
    EXPECT_EQ(math_routine_id(0x12345605u), 0);
}
