// The transcendental constant table: layout, one-time build and fingerprint.
//
// The coefficient runs are those of the SLEEF vectorized math library
// (https://github.com/shibatch/sleef), Copyright Naoki Shibata and contributors 2010 - 2024,
// distributed under the Boost Software License, Version 1.0 (http://www.boost.org/LICENSE_1_0.txt).

#include "math/transc_const_table.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "math/lane_math.h"
#include "math/transc_sleef_data.h"
#include "recording/constant_pool.h"
#include "recording/process_locks.h"
#include "vexaNG/apiNG.h"

namespace vexang {
namespace {

// Written only during the build, under the lock; readers may use it once g_built reads 1.
double g_table[kTranscTableSize];
uint64_t g_fingerprint = 0;
// Goes from 0 to 1 once, after the table and the fingerprint are complete; its release store is
// what publishes both to other threads.
std::atomic<uint32_t> g_built{0};

constexpr uint64_t kSign = 0x8000000000000000ull;
constexpr uint64_t kAbs = 0x7FFFFFFFFFFFFFFFull;
constexpr uint64_t kAllOnes = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kInf = 0x7FF0000000000000ull;
constexpr uint64_t kQNaN = 0x7FF8000000000000ull;
constexpr uint64_t kExpToDouble = 0x4330000000000800ull;  // 2^52 + 2048
// -ln 2 in two parts. The upper part ends in 12 zero bits, so its product with an integer below
// 2^12 in magnitude is exact.
constexpr uint64_t kNegL2U = 0xBFE62E42FEFA3000ull;
constexpr uint64_t kNegL2L = 0xBD53DE6AF278ECE6ull;
// Adding this to a double below 2^51 in magnitude rounds it to an integer held in the low mantissa
// bits: 2.7 + kMagic ends in 3. The factor 1.5 keeps the sum in the same binade for negative
// values too.
constexpr double kMagic = 6755399441055744.0;              // 1.5 * 2^52
constexpr double kLog2E = 1.442695040888963407359924681001892137426645954152985934135449406931;
// ln 2 as an unevaluated sum: the nearest double, then what that rounding left out.
constexpr double kLn2Hi = 0.693147180559945286226764;
constexpr double kLn2Lo = 2.319046813846299558417771e-17;
constexpr double kDblMin = 2.2250738585072014e-308;
// Times 2^64 even the least subnormal, 2^-1074, becomes a normal number, 2^-1010.
constexpr double kTwo64 = 18446744073709551616.0;

// Appends constants to an initialiser's output buffer.
struct GroupWriter {
    // No bounds are checked: the caller's buffer must have room for the whole group.
    uint64_t* out;
    // Both the next free slot and the number of constants written so far, which the initialisers
    // return.
    int n = 0;
    void d(double v) { out[n++] = std::bit_cast<uint64_t>(v); }
    void bits(uint64_t v) { out[n++] = v; }
    // Stores the integer itself, not its value as a double: i(1023) gives 0x3FF, while d(1023.0)
    // gives 0x408FF80000000000.
    void i(int64_t v) { out[n++] = static_cast<uint64_t>(v); }
    void run(const uint64_t* v, int count) {
        for (int k = 0; k < count; ++k) out[n++] = v[k];
    }
    void ds(std::initializer_list<double> v) {
        for (double x : v) d(x);
    }
};

// xexp POLY10, highest degree first.
const double kExpPoly[10] = {0.2081276378237164457e-8, 0.2511210703042288022e-7, 0.2755762628169491192e-6,
                             0.2755723402025388239e-5, 0.2480158687479686264e-4, 0.1984126989855865850e-3,
                             0.1388888888914497797e-2, 0.8333333333314938210e-2, 0.4166666666666602598e-1,
                             0.1666666666666669072e+0};
// logk, highest degree first.
const double kLogkPoly[9] = {0.116255524079935043668677, 0.103239680901072952701192, 0.117754809412463995466069,
                             0.13332981086846273921509,  0.153846227114512262845736, 0.181818180850050775676507,
                             0.222222222230083560345903, 0.285714285714249172087875, 0.400000000000000077715612};
// expk, highest degree first.
const double kExpkPoly[10] = {2.51069683420950419527139e-08, 2.76286166770270649116855e-07,
                              2.75572496725023574143864e-06, 2.48014973989819794114153e-05,
                              0.000198412698809069797676111, 0.0013888888939977128960529,
                              0.00833333333332371417601081,  0.0416666666665409524128449,
                              0.166666666666666740681535,    0.500000000000000999200722};

}  // namespace

// The order of the writes is the layout that readers index, here as in the other groups. kInf is
// constant 17, so its row starts at 1 + 4 * 17 = 69; inserting a constant before it would move it.
int transc_group_exp(uint64_t* out) {
    GroupWriter g{out};
    g.d(kMagic);
    g.d(kLog2E);
    g.bits(kNegL2U);
    g.bits(kNegL2L);
    for (double c : kExpPoly) g.d(c);
    g.ds({0.5, 1.0});
    g.i(1023);
    g.bits(kInf);
    // ln of the largest finite double: above it e^x overflows. The next constant, -1000, lies far
    // below the point near -745 where e^x rounds to 0.
    g.d(709.782712893384);
    g.d(-1000.0);
    return g.n;
}

// Constants 0-7 shared by the log and pow groups.
static void log_head(GroupWriter& g) {
    g.d(kDblMin);
    g.d(kTwo64);
    g.d(1.0 / 0.75);
    g.i(2047);
    g.i(1023);
    g.i(64);
    // Constants 6 and 7 hold the same value; dropping the repeat would shift every later constant
    // of both groups by one row.
    g.bits(kExpToDouble);
    g.bits(kExpToDouble);
}

int transc_group_log(uint64_t* out) {
    GroupWriter g{out};
    log_head(g);
    g.ds({-1.0, 1.0, 2.0});
    g.bits(kSign);
    // xlog_u1 series, lowest degree first
    g.ds({0.6666666666667333541, 0.3999999999635251990, 0.2857142932794299317, 0.2222214519839380009,
          0.1818605932937785996, 0.1525629051003428716, 0.1532076988502701353});
    g.ds({kLn2Hi, kLn2Lo});
    g.bits(kInf);
    g.bits(kQNaN);
    // -infinity: kInf with the sign bit set.
    g.bits(0xFFF0000000000000ull);
    g.d(0.0);
    return g.n;
}

// 8 + 2 + 9 + 2 + 4 + 10 + 6 + 5 + 2 = 48 constants, which must stay equal to kTranscCountPow.
int transc_group_pow(uint64_t* out) {
    GroupWriter g{out};
    log_head(g);
    g.ds({kLn2Hi, kLn2Lo});
    for (double c : kLogkPoly) g.d(c);
    g.ds({0.666666666666666629659233, 3.80554962542412056336616e-17});
    g.d(kMagic);
    g.d(kLog2E);
    g.bits(kNegL2U);
    g.bits(kNegL2L);
    for (double c : kExpkPoly) g.d(c);
    g.ds({-1000.0, -1.0, 1.0, 2.0, 0.5, 0.0});
    g.bits(kSign);
    g.bits(kAbs);
    g.bits(kInf);
    g.bits(kQNaN);
    g.bits(kAllOnes);
    // 2^52: from this magnitude on, every double is an integer.
    g.d(4503599627370496.0);
    g.d(709.782712893384);
    return g.n;
}

int transc_group_hyperbolic(uint64_t* out) {
    GroupWriter g{out};
    g.d(kMagic);
    g.d(kLog2E);
    g.bits(kNegL2U);
    g.bits(kNegL2L);
    g.run(kSleefExpk2, 10);
    // 1/6, 1/2 and 1 carry on the expk2 run above, towards the lowest degree.
    g.ds({0.1666666666666666574, 0.5, 1.0});
    g.i(1023);
    g.d(-1000.0);
    g.bits(kSign);
    g.bits(kAbs);
    g.bits(kInf);
    g.bits(kAllOnes);
    g.ds({710.0, 18.714973875});
    return g.n;
}

// The largest group: 44 constants, then erf's run from constant 44 and erfc's from 98, 194 in all
// out of the 256 slots of the fill buffer.
int transc_group_erf(uint64_t* out) {
    GroupWriter g{out};
    g.ds({0.0, 1.0, 0.5, 2.0});
    g.bits(kSign);
    g.bits(kAbs);
    g.bits(kInf);
    g.bits(kAllOnes);
    g.bits(kQNaN);
    g.d(kMagic);
    g.d(kLog2E);
    g.bits(kNegL2U);
    g.bits(kNegL2L);
    g.i(1023);
    g.ds({-1000.0, 0.1666666666666666574});
    // Two different exponential polynomials follow each other, expk at constants 16 to 25 and
    // expk2 at 26 to 35; they are not interchangeable.
    for (double c : kExpkPoly) g.d(c);
    g.run(kSleefExpk2, 10);
    g.ds({2.5, 6.0, 1e-8, 1.12837916709551262756245475959, 1.0, 2.2, 4.2, 27.3});
    g.run(kSleefErf, 54);
    g.run(kSleefErfc, 96);
    return g.n;
}

int transc_group_trig(uint64_t* out) {
    GroupWriter g{out};
    // Dividing by 16777216 (2^24) below changes only the exponent, so the scaled copies keep every
    // bit of this value.
    const double inv_pi = 0.318309886183790671537767526745028724;
    g.ds({0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5});
    g.bits(kSign);
    g.bits(kAbs);
    g.bits(kInf);
    g.bits(kAllOnes);
    g.ds({4503599627370496.0, kMagic, inv_pi, inv_pi / 16777216.0, 16777216.0, (2.0 * inv_pi) / 16777216.0,
          -(inv_pi / 16777216.0), 8388608.0, -8388608.0, 2.0 * inv_pi, (2.0 * inv_pi) / 16777216.0, 2.0 * inv_pi,
          -3.9357353350364971764e-17});
    g.bits(0xC00921FB54442D18ull);  // -pi, two parts
    g.bits(0xBCA1A62633145C07ull);
    // The first three of the four parts end in at least 28 zero bits, which leaves 25 significant
    // ones: their products with integers up to 2^28 are exact. The last part holds the remaining
    // bits.
    g.bits(0xC00921FB50000000ull);  // -pi, four parts
    g.bits(0xBE6110B460000000ull);
    g.bits(0xBCA1A62630000000ull);
    g.bits(0xBAF8A2E03707344Aull);
    // Halving moves only the exponent field, so these six patterns match those of -pi apart from
    // their leading digits (0xC009 becomes 0xBFF9).
    g.bits(0xBFF921FB54442D18ull);  // -pi/2, two parts
    g.bits(0xBC91A62633145C07ull);
    g.bits(0xBFF921FB50000000ull);  // -pi/2, four parts
    g.bits(0xBE5110B460000000ull);
    g.bits(0xBC91A62630000000ull);
    g.bits(0xBAE8A2E03707344Aull);
    g.bits(0x401921FB54442D18ull);  // 2 pi, two parts
    g.bits(0x3CB1A62633145C07ull);
    g.ds({0.7, 4.0, -0.25, -4.0, 15.0, 1e14});
    // Integer patterns: the 1 and 2 here are not the doubles 1.0 and 2.0 at constants 1 and 3, and
    // cannot replace them.
    for (int64_t v : {2047, 1023, 55, 645, -64, 1, 2, 3, 7, 8}) g.i(v);
    // xsin_u1 series, highest degree first, then -1/6
    g.ds({2.72052416138529567917983e-15, -7.6429259411395447190023e-13, 1.60589370117277896211623e-10,
          -2.5052106814843123359368e-08, 2.75573192104428224777379e-06, -0.000198412698412046454654947,
          0.00833333333333318056201922, -0.166666666666666657414808});
    // xtan_u1 series, highest degree first
    g.ds({0.3245098826639276316e-3, 0.5619219738114323735e-3, 0.1460781502402784494e-2, 0.3591611540792499519e-2,
          0.8863268409563113126e-2, 0.2186948728185535498e-1, 0.5396825399517272970e-1, 0.1333333333330500581e+0,
          0.3333333333333343695e+0});
    return g.n;
}

int transc_group_inverse_trig(uint64_t* out) {
    GroupWriter g{out};
    g.ds({0.0, 1.0, -1.0, 2.0, 0.5, -0.5});
    g.bits(kSign);
    g.bits(kAbs);
    g.bits(kInf);
    // Each angle is a pair, the nearest double and then the rest; using the first part alone loses
    // the extra precision.
    g.bits(0x3FF921FB54442D18ull);  // pi/2
    g.bits(0x3C91A62633145C07ull);
    g.bits(0x3FE921FB54442D18ull);  // pi/4
    g.bits(0x3C81A62633145C07ull);
    // Constants 13 and 14 repeat 9 and 10; they keep their own rows, so pi stays at 15 and 16.
    g.bits(0x3FF921FB54442D18ull);  // pi/2 again
    g.bits(0x3C91A62633145C07ull);
    g.bits(0x400921FB54442D18ull);  // pi
    g.bits(0x3CA1A62633145C07ull);
    g.run(kSleefAtan2k, 20);
    g.run(kSleefAsin, 12);
    return g.n;
}

int transc_group_inverse_hyperbolic(uint64_t* out) {
    GroupWriter g{out};
    g.ds({0.0, 1.0, -1.0, 2.0, 0.5});
    g.bits(kSign);
    g.bits(kAbs);
    g.bits(kInf);
    g.bits(kAllOnes);
    // The square root of the largest double: squaring anything clearly above it overflows.
    g.d(1.3407807929942596355e+154);
    g.d(1.0 / 0.75);
    g.i(2047);
    g.i(1023);
    g.bits(kExpToDouble);
    g.bits(kExpToDouble);
    g.d(kMagic);
    g.ds({kLn2Hi, kLn2Lo});
    g.run(kSleefLogk2, 8);
    return g.n;
}

int transc_group_atan2_cbrt(uint64_t* out) {
    GroupWriter g{out};
    g.ds({0.0, 1.0, 2.0});
    g.bits(kSign);
    g.ds({-2.0, 3.0, 1.0 / 3.0, -2.0 / 3.0});
    g.bits(kSign);
    g.bits(kAbs);
    g.bits(kInf);
    g.bits(kAllOnes);
    g.bits(0x3FF921FB54442D18ull);  // pi/2
    g.bits(0x3C91A62633145C07ull);
    // Division by 4 is exact and gives 0x3FE921FB54442D18, the pattern the inverse trigonometric
    // group spells out.
    g.d(std::bit_cast<double>(0x400921FB54442D18ull) / 4.0);  // pi/4
    g.bits(0x400921FB54442D18ull);  // pi
    g.bits(0x0004000000000001ull);
    g.ds({9007199254740992.0, 1e-200});
    g.run(kSleefAtan2k, 20);
    g.d(kDblMin);
    g.d(kTwo64);
    for (int64_t v : {2047, 1022, 64, 1025}) g.i(v);
    g.bits(kExpToDouble);
    g.bits(kExpToDouble);
    // 6144 is 3 * 2048, so adding it to an integer keeps the remainder by 3 and raises the
    // quotient by 2048.
    g.ds({kMagic, 6144.0, 6143.0});
    // The cube roots of 2 and of 4, each as a high and a low part: the factors left over when a
    // binary exponent is not a multiple of 3.
    g.ds({1.2599210498948731907, -2.5899333753005069177e-17, 1.5874010519681995834, -1.0869008194197822986e-16});
    // xcbrt_u1 start polynomial, Horner order
    g.ds({-0.640245898480692909870982, 2.96155103020039511818595, -5.73353060922947843636166,
          6.03990368989458747961407, -3.85841935510444988821632, 2.2307275302496609725722});
    return g.n;
}

int transc_group_divide(uint64_t* out) {
    GroupWriter g{out};
    g.bits(0x7FDE623822FC16E6ull);
    g.bits(kSign);
    g.bits(kAbs);
    g.d(kDblMin);
    // 2^54, which lifts the least subnormal to 2^-1020, a normal number; the matching exponent
    // correction, 54, is among the integers below.
    g.d(18014398509481984.0);
    // Mask of the 52 stored mantissa bits.
    g.bits(0x000FFFFFFFFFFFFFull);
    g.ds({1.0, kMagic});
    g.bits(kExpToDouble);
    g.bits(kExpToDouble);
    g.ds({0.3333333333333333148, 0.5});
    for (int64_t v : {2047, 1023, 54}) g.i(v);
    g.bits(kInf);
    g.d(0.0);
    g.bits(kQNaN);
    g.i(1);
    return g.n;
}

// count alone decides how much is copied, since init's return value is not used. It must equal
// what init writes: a smaller count drops the last constants, a larger one adds rows of zeros. It
// may not exceed 256. The caller holds the lock.
void transc_fill_group(uint64_t count, TranscGroupInit init, uint64_t base) {
    uint64_t buf[256] = {};
    init(buf);
    for (uint64_t k = 0; k < count; ++k)
        for (uint64_t j = 0; j < 4; ++j) std::memcpy(&g_table[base + 4 * k + j], &buf[k], 8);
}

void build_transc_const_table() {
    // Fast path: once the table is built, the acquire load makes its contents visible without
    // taking the lock.
    if (g_built.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_transc_table_lock);
    // Checked again under the lock, since another thread may have finished the build while this
    // one waited.
    if (g_built.load(std::memory_order_acquire)) return;
    // Index 0 belongs to no group. The groups then follow without gaps, each base being the last
    // base plus 4 * count: 1 + 4 * 20 = 81 for log.
    g_table[0] = 0.0;
    transc_fill_group(kTranscCountExp, transc_group_exp, kTranscBaseExp);
    transc_fill_group(kTranscCountLog, transc_group_log, kTranscBaseLog);
    transc_fill_group(kTranscCountPow, transc_group_pow, kTranscBasePow);
    transc_fill_group(kTranscCountHyperbolic, transc_group_hyperbolic, kTranscBaseHyperbolic);
    transc_fill_group(kTranscCountErf, transc_group_erf, kTranscBaseErf);
    transc_fill_group(kTranscCountTrig, transc_group_trig, kTranscBaseTrig);
    // Copied as consecutive doubles, not rows of four, so this block takes 3880 slots and ends at
    // 1533 + 3880 = 5413, the next base.
    std::memcpy(&g_table[kTranscBasePayneHanek], lane_rempitab(), kTranscCountPayneHanek * sizeof(double));
    transc_fill_group(kTranscCountInverseTrig, transc_group_inverse_trig, kTranscBaseInverseTrig);
    transc_fill_group(kTranscCountInverseHyperbolic, transc_group_inverse_hyperbolic, kTranscBaseInverseHyperbolic);
    transc_fill_group(kTranscCountAtan2Cbrt, transc_group_atan2_cbrt, kTranscBaseAtan2Cbrt);
    transc_fill_group(kTranscCountDivide, transc_group_divide, kTranscBaseDivide);
    // Hashed only after every group is in place, and before the flag is set, so no reader can get
    // a fingerprint of a partial table.
    g_fingerprint = fnv1a64_bytes(g_table, sizeof g_table);
    g_built.store(1, std::memory_order_release);
}

const double* transc_const_table() {
    build_transc_const_table();
    return g_table;
}

// Builds first, because before the build the stored fingerprint is still 0.
uint64_t transc_table_fingerprint() {
    build_transc_const_table();
    return g_fingerprint;
}

}  // namespace vexang

// C entry to the same table: the first call may do the build, and the pointer is to static
// storage, so the caller must not free it.
extern "C" VEXAPI const double* VEXAPI_Ctl_TranscConstTable(void) { return vexang::transc_const_table(); }
