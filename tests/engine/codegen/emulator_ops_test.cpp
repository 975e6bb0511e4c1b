// Every emulator operation on every generator profile, over a corpus of edge values that differ
// per lane, against the interpreter's lane vocabulary of the same workspace kind (integer
// operations against the replay rules for integers). A profile that refuses an operation must
// mark the kernel failed instead.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "emu/emu_processor.h"
#include "emu/emu_tables.h"
#include "lane_pack/lane_math_ops.h"
#include "lane_pack/lane_pack.h"

using namespace vexang;
using namespace vexang::emu;

namespace {

// ---- corpora --------------------------------------------------------------------------------------

std::vector<double> corpus_f64() {
    // 0.49999999999999994 lies just below 0.5, so rounding done by adding 0.5 and taking the floor
    // would wrongly give 1. 9223372036854775808.0 is 2^63, the first value above the signed 64-bit
    // range. The two NaNs differ in sign and payload, which the bytewise comparison in sweep can
    // tell apart.
    return {0.0, -0.0, 1.0, -1.0, 0.5, 2.5, -2.5, 1.5, 0.49999999999999994, 0.1, 7.0, -0.75, 100.25,
            4.9e-324, -1e-310, 1e308, -1.7976931348623157e308, 3.0e9, -3.0e9, 9.3e18, 9223372036854775808.0,
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            std::bit_cast<double>(0x7FF8000000000001ull), std::bit_cast<double>(0xFFF8000000000123ull), 2.0};
}
std::vector<float> corpus_f32() {
    // The same kinds of edge as the double corpus, moved to float limits: subnormals, values near
    // the largest float, and 2^31 as the first value above the signed 32-bit range. The literal
    // 16777217.0f is 2^24 + 1, which float cannot hold, so it becomes 16777216.
    return {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.5f, -2.5f, 1.5f, 0.49999997f, 0.1f, 7.0f, -0.75f, 100.25f,
            1e-45f, -1e-40f, 3e38f, -3.4028235e38f, 3.0e9f, -3.0e9f, 2147483648.0f, 16777217.0f,
            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
            std::bit_cast<float>(0x7FC00001u), std::bit_cast<float>(0xFFC00123u), 2.0f};
}
std::vector<i64> corpus_i64() {
    // 2^53 + 1 has no exact double, so it shows how itod rounds. The extremes make iadd, isub and
    // imul wrap, and the values around 2^31 need more than 32 bits.
    return {0, 1, -1, 3, -7, INT64_MAX, INT64_MIN, (i64{1} << 53) + 1, -((i64{1} << 53) + 1),
            i64{1} << 31, -(i64{1} << 31) - 1, 12345678901, INT64_MAX - 1, 2};
}
std::vector<i32> corpus_i32() {
    // 2^24 + 1 plays the part here that 2^53 + 1 plays for 64-bit lanes: float cannot hold it
    // exactly. 65536 squared is 2^32, whose low 32 bits are zero.
    return {0, 1, -1, 3, -7, INT32_MAX, INT32_MIN, (1 << 24) + 1, -((1 << 24) + 1), 65536, INT32_MAX - 1, 2};
}

template <class K>
auto corpus_float() {
    // if constexpr is needed because the two branches return different vector types; only the
    // chosen one takes part in deducing the return type.
    if constexpr (K::single) return corpus_f32();
    else return corpus_f64();
}
template <class K>
auto corpus_int() {
    if constexpr (K::single) return corpus_i32();
    else return corpus_i64();
}

// ---- the operations under test --------------------------------------------------------------------

enum class Shape { F1, F2, F3, C1, C2, M1, M2, Blend, I2, IC2, FtoI, ItoF };

struct OpCase {
    EmuOp op;
    // Selects the input corpus, the banks, the register types and the way sweep compares the
    // result. A wrong shape would feed an operation the wrong kind of operand.
    Shape shape;
};

// A new row also needs a case in call(), which otherwise records a failure, and one in oracle(),
// whose default quietly returns zero lanes.
const OpCase kCases[] = {
    {EmuOp::add, Shape::F2}, {EmuOp::sub, Shape::F2}, {EmuOp::mul, Shape::F2}, {EmuOp::div, Shape::F2},
    {EmuOp::pow_, Shape::F2}, {EmuOp::atan2_, Shape::F2}, {EmuOp::max_, Shape::F2}, {EmuOp::min_, Shape::F2},
    {EmuOp::fma, Shape::F3}, {EmuOp::neg, Shape::F1}, {EmuOp::fabs_, Shape::F1}, {EmuOp::sqrt_, Shape::F1},
    {EmuOp::exp_, Shape::F1}, {EmuOp::log_, Shape::F1}, {EmuOp::sin_, Shape::F1}, {EmuOp::cos_, Shape::F1},
    {EmuOp::tan_, Shape::F1}, {EmuOp::asin_, Shape::F1}, {EmuOp::acos_, Shape::F1}, {EmuOp::atan_, Shape::F1},
    {EmuOp::sinh_, Shape::F1}, {EmuOp::cosh_, Shape::F1}, {EmuOp::tanh_, Shape::F1}, {EmuOp::asinh_, Shape::F1},
    {EmuOp::acosh_, Shape::F1}, {EmuOp::atanh_, Shape::F1}, {EmuOp::erf_, Shape::F1}, {EmuOp::erfc_, Shape::F1},
    {EmuOp::cbrt_, Shape::F1}, {EmuOp::expm1_, Shape::F1}, {EmuOp::log1p_, Shape::F1},
    {EmuOp::floor_, Shape::F1}, {EmuOp::ceil_, Shape::F1}, {EmuOp::trunc_, Shape::F1}, {EmuOp::mov, Shape::F1},
    {EmuOp::cmp_lt, Shape::C2}, {EmuOp::cmp_le, Shape::C2}, {EmuOp::cmp_gt, Shape::C2}, {EmuOp::cmp_ge, Shape::C2},
    {EmuOp::cmp_eq, Shape::C2}, {EmuOp::cmp_ne, Shape::C2}, {EmuOp::is_nan, Shape::C1},
    {EmuOp::is_finite, Shape::C1}, {EmuOp::is_inf, Shape::C1}, {EmuOp::mask_and, Shape::M2},
    {EmuOp::mask_or, Shape::M2}, {EmuOp::mask_xor, Shape::M2}, {EmuOp::mask_not, Shape::M1},
    {EmuOp::blend, Shape::Blend}, {EmuOp::iblend, Shape::Blend}, {EmuOp::iadd, Shape::I2},
    {EmuOp::isub, Shape::I2}, {EmuOp::imul, Shape::I2}, {EmuOp::cmp_ilt, Shape::IC2}, {EmuOp::cmp_igt, Shape::IC2},
    {EmuOp::cmp_ieq, Shape::IC2}, {EmuOp::iround, Shape::FtoI}, {EmuOp::itrunc, Shape::FtoI},
    {EmuOp::itod, Shape::ItoF},
};

// Turns an operation code into the matching member call. Operands that an operation does not take
// are ignored, and callers pass 0 for them. Whether d, a and b name value or mask registers
// depends on the operation, so the caller must choose them to suit.
void call(EmuProcessor& e, EmuOp op, u16 d, u16 a, u16 b, u16 c) {
    switch (op) {
        case EmuOp::add: e.add(d, a, b); break;
        case EmuOp::sub: e.sub(d, a, b); break;
        case EmuOp::mul: e.mul(d, a, b); break;
        case EmuOp::div: e.div(d, a, b); break;
        case EmuOp::pow_: e.pow_(d, a, b); break;
        case EmuOp::atan2_: e.atan2_(d, a, b); break;
        case EmuOp::max_: e.max_(d, a, b); break;
        case EmuOp::min_: e.min_(d, a, b); break;
        case EmuOp::fma: e.fma(d, a, b, c); break;
        case EmuOp::neg: e.neg(d, a); break;
        case EmuOp::fabs_: e.fabs_(d, a); break;
        case EmuOp::sqrt_: e.sqrt_(d, a); break;
        case EmuOp::exp_: e.exp_(d, a); break;
        case EmuOp::log_: e.log_(d, a); break;
        case EmuOp::sin_: e.sin_(d, a); break;
        case EmuOp::cos_: e.cos_(d, a); break;
        case EmuOp::tan_: e.tan_(d, a); break;
        case EmuOp::asin_: e.asin_(d, a); break;
        case EmuOp::acos_: e.acos_(d, a); break;
        case EmuOp::atan_: e.atan_(d, a); break;
        case EmuOp::sinh_: e.sinh_(d, a); break;
        case EmuOp::cosh_: e.cosh_(d, a); break;
        case EmuOp::tanh_: e.tanh_(d, a); break;
        case EmuOp::asinh_: e.asinh_(d, a); break;
        case EmuOp::acosh_: e.acosh_(d, a); break;
        case EmuOp::atanh_: e.atanh_(d, a); break;
        case EmuOp::erf_: e.erf_(d, a); break;
        case EmuOp::erfc_: e.erfc_(d, a); break;
        case EmuOp::cbrt_: e.cbrt_(d, a); break;
        case EmuOp::expm1_: e.expm1_(d, a); break;
        case EmuOp::log1p_: e.log1p_(d, a); break;
        case EmuOp::floor_: e.floor_(d, a); break;
        case EmuOp::ceil_: e.ceil_(d, a); break;
        case EmuOp::trunc_: e.trunc_(d, a); break;
        case EmuOp::mov: e.mov(d, a); break;
        case EmuOp::cmp_lt: e.cmp_lt(d, a, b); break;
        case EmuOp::cmp_le: e.cmp_le(d, a, b); break;
        case EmuOp::cmp_gt: e.cmp_gt(d, a, b); break;
        case EmuOp::cmp_ge: e.cmp_ge(d, a, b); break;
        case EmuOp::cmp_eq: e.cmp_eq(d, a, b); break;
        case EmuOp::cmp_ne: e.cmp_ne(d, a, b); break;
        case EmuOp::is_nan: e.is_nan(d, a); break;
        case EmuOp::is_finite: e.is_finite(d, a); break;
        case EmuOp::is_inf: e.is_inf(d, a); break;
        case EmuOp::mask_and: e.mask_and(d, a, b); break;
        case EmuOp::mask_or: e.mask_or(d, a, b); break;
        case EmuOp::mask_xor: e.mask_xor(d, a, b); break;
        case EmuOp::mask_not: e.mask_not(d, a); break;
        // The mask comes first in a, followed by the two value operands, the same order oracle()
        // expects.
        case EmuOp::blend: e.blend(d, a, b, c); break;
        case EmuOp::iblend: e.iblend(d, a, b, c); break;
        case EmuOp::iadd: e.iadd(d, a, b); break;
        case EmuOp::isub: e.isub(d, a, b); break;
        case EmuOp::imul: e.imul(d, a, b); break;
        case EmuOp::cmp_ilt: e.cmp_ilt(d, a, b); break;
        case EmuOp::cmp_igt: e.cmp_igt(d, a, b); break;
        case EmuOp::cmp_ieq: e.cmp_ieq(d, a, b); break;
        case EmuOp::iround: e.iround(d, a); break;
        case EmuOp::itrunc: e.itrunc(d, a); break;
        case EmuOp::itod: e.itod(d, a); break;
        // FAIL returns from this function only, so the calling sweep continues with the
        // instruction missing from its kernel.
        default: FAIL() << "no call for " << emu_op_name(op);
    }
}

// |x| as the interpreter takes it.
inline double abs_lane(double x) { return std::fabs(x); }
// Widening to double and narrowing back is exact for finite floats, so only the sign changes.
inline float abs_lane(float x) { return static_cast<float>(std::fabs(static_cast<double>(x))); }

// The interpreter's result for one operation: value lanes, integer lanes, or bools as 1.0 / 0.0.
template <class K>
LanePack<K> oracle(EmuOp op, const LanePack<K>& a, const LanePack<K>& b, const LanePack<K>& c) {
    using E = typename K::E;
    using I = typename K::I;
    using U = std::make_unsigned_t<I>;
    LanePack<K> r{};
    switch (op) {
        case EmuOp::add: return lane_map2<K>([](E p, E q) { return p + q; }, a, b);
        case EmuOp::sub: return lane_map2<K>([](E p, E q) { return p - q; }, a, b);
        case EmuOp::mul: return lane_map2<K>([](E p, E q) { return p * q; }, a, b);
        case EmuOp::div: return lane_map2<K>([](E p, E q) { return p / q; }, a, b);
        case EmuOp::pow_: return lane_pow<K>(a, b);
        case EmuOp::atan2_: return lane_atan2<K>(a, b);
        // The order of the comparison fixes the edge cases. When either operand is NaN the test is
        // false and p is returned: (1, NaN) gives 1 and (NaN, 1) gives NaN. For 0.0 and -0.0,
        // which compare equal, the first operand is returned too, sign included.
        case EmuOp::max_: return lane_map2<K>([](E p, E q) { return q > p ? q : p; }, a, b);
        // As for max_, a NaN in either place or a tie returns the first operand.
        case EmuOp::min_: return lane_map2<K>([](E p, E q) { return q < p ? q : p; }, a, b);
        case EmuOp::fma:
            // std::fma rounds once. A separate multiply and add would round twice and could differ
            // in the last bit, which the bytewise comparison reports.
            for (int l = 0; l < K::W; ++l) r.v[l] = std::fma(a.v[l], b.v[l], c.v[l]);
            return r;
        // Negation flips the sign of zero as well; subtracting from 0.0 would turn 0.0 into 0.0
        // instead of -0.0.
        case EmuOp::neg: return lane_map<K>([](E p) { return -p; }, a);
        case EmuOp::fabs_: return lane_map<K>([](E p) { return abs_lane(p); }, a);
        case EmuOp::sqrt_: return lane_map<K>([](E p) { return std::sqrt(p); }, a);
        case EmuOp::exp_: return lane_exp_pack<K>(a);
        case EmuOp::log_: return lane_log<K>(a);
        case EmuOp::sin_: return lane_sin<K>(a);
        case EmuOp::cos_: return lane_cos<K>(a);
        case EmuOp::tan_: return lane_tan<K>(a);
        case EmuOp::asin_: return lane_asin<K>(a);
        case EmuOp::acos_: return lane_acos<K>(a);
        case EmuOp::atan_: return lane_atan<K>(a);
        case EmuOp::sinh_: return lane_sinh<K>(a);
        case EmuOp::cosh_: return lane_cosh<K>(a);
        case EmuOp::tanh_: return lane_tanh<K>(a);
        case EmuOp::asinh_: return lane_asinh<K>(a);
        case EmuOp::acosh_: return lane_acosh<K>(a);
        case EmuOp::atanh_: return lane_atanh<K>(a);
        case EmuOp::erf_: return lane_erf<K>(a);
        case EmuOp::erfc_: return lane_erfc<K>(a);
        case EmuOp::cbrt_: return lane_cbrt<K>(a);
        case EmuOp::expm1_: return lane_map<K>([](E p) { return std::expm1(p); }, a);
        case EmuOp::log1p_: return lane_map<K>([](E p) { return std::log1p(p); }, a);
        case EmuOp::floor_: return lane_map<K>([](E p) { return std::floor(p); }, a);
        case EmuOp::ceil_: return lane_map<K>([](E p) { return std::ceil(p); }, a);
        case EmuOp::trunc_: return lane_map<K>([](E p) { return std::trunc(p); }, a);
        case EmuOp::mov: return a;
        case EmuOp::cmp_lt: return lane_cmp_lt<K>(a, b);
        case EmuOp::cmp_le: return lane_cmp_le<K>(a, b);
        case EmuOp::cmp_gt: return lane_cmp_gt<K>(a, b);
        case EmuOp::cmp_ge: return lane_cmp_ge<K>(a, b);
        case EmuOp::cmp_eq: return lane_cmp_eq<K>(a, b);
        case EmuOp::cmp_ne: return lane_cmp_ne<K>(a, b);
        case EmuOp::is_nan: return lane_is_nan<K>(a);
        case EmuOp::is_finite: return lane_is_finite<K>(a);
        case EmuOp::is_inf: return lane_is_inf<K>(a);
        case EmuOp::mask_and: return lane_and<K>(a, b);
        case EmuOp::mask_or: return lane_or<K>(a, b);
        case EmuOp::mask_xor: return lane_xor<K>(a, b);
        case EmuOp::mask_not: return lane_not<K>(a);
        // Here a is the mask and b and c are the two candidates. Both operations share the rule
        // because selection copies lanes without interpreting them.
        case EmuOp::blend: case EmuOp::iblend: return lane_select<K>(a, b, c);
        // Integer rules of the replay: wrapping arithmetic in the lane width, signed comparisons,
        // llround (f32 kinds: of the float widened, low 32 bits kept), conversion to the element.
        case EmuOp::iadd:
            // The sum is formed in the unsigned type because signed overflow is undefined.
            // INT64_MAX + 1 wraps to INT64_MIN this way.
            for (int l = 0; l < K::W; ++l) set_lane_int(r, l, I(U(lane_int(a, l)) + U(lane_int(b, l))));
            return r;
        case EmuOp::isub:
            for (int l = 0; l < K::W; ++l) set_lane_int(r, l, I(U(lane_int(a, l)) - U(lane_int(b, l))));
            return r;
        case EmuOp::imul:
            for (int l = 0; l < K::W; ++l) set_lane_int(r, l, I(U(lane_int(a, l)) * U(lane_int(b, l))));
            return r;
        case EmuOp::cmp_ilt: return lane_icmp_lt<K>(a, b);
        case EmuOp::cmp_igt: return lane_icmp_gt<K>(a, b);
        case EmuOp::cmp_ieq: return lane_icmp_eq<K>(a, b);
        case EmuOp::iround:
            // llround rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. In a 32-bit
            // lane 3.0e9f first becomes 3000000000, and keeping the low 32 bits leaves
            // -1294967296.
            for (int l = 0; l < K::W; ++l)
                set_lane_int(r, l, I(U(static_cast<uint64_t>(std::llround(static_cast<double>(a.v[l]))))));
            return r;
        case EmuOp::itrunc: return lane_trunc_int<K>(a);
        case EmuOp::itod:
            // The conversion rounds when the integer has too many significant bits: 2^53 + 1
            // becomes 2^53 as a double under the default rounding mode.
            for (int l = 0; l < K::W; ++l) r.v[l] = static_cast<E>(lane_int(a, l));
            return r;
        default: return r;
    }
}

// Whether the profile refuses the operation (the generators' stated refusals).
bool refused(const EmuProfile& p, EmuOp op) {
    const bool cpp = p.family == EmuFamily::CPack;
    // Only the C++ family in double precision takes these two. The test comes before the general
    // routine rule, which would not refuse them for other double profiles.
    if (op == EmuOp::expm1_ || op == EmuOp::log1p_) return !cpp || p.single;
    // A non-negative routine number marks an operation backed by a math routine. In single
    // precision the other families refuse all of these, while the C++ family refuses only atan2_
    // and cbrt_.
    if (emu_op_routine(op) >= 0 && p.single) return !cpp || op == EmuOp::atan2_ || op == EmuOp::cbrt_;
    return false;
}

// Differs from a refusal in how it shows: a lacking operation leaves a report in issues(), a
// refused one sets failed(). sweep therefore checks the two separately, this one first.
bool lacking(const EmuProfile& p, EmuOp op) { return op == EmuOp::iblend && !p.has_iblend; }

// Registers of the sweep: clear of every profile's scratch registers.
constexpr u16 kA = 8, kB = 9, kC = 11, kD = 10;

// Tests one operation on one profile. It fills the input slots, emits a single kernel that handles
// every slot in turn, runs it, then reads the inputs back from the tables and works out the
// expected lanes with oracle(). This relies on results never being stored over an input.
template <class K>
void sweep(const EmuProfile& p, const OpCase& c) {
    using E = typename K::E;
    using I = typename K::I;
    constexpr int W = K::W;
    EmuTables<K> t;
    const auto fl = corpus_float<K>();
    const auto il = corpus_int<K>();
    const bool int_in = c.shape == Shape::I2 || c.shape == Shape::IC2 || c.shape == Shape::ItoF;
    const bool bool_in = c.shape == Shape::M1 || c.shape == Shape::M2;
    const size_t n = int_in ? il.size() : fl.size();
    const bool one = c.shape == Shape::F1 || c.shape == Shape::C1 || c.shape == Shape::M1 || c.shape == Shape::FtoI ||
                     c.shape == Shape::ItoF;
    // Two- and three-operand shapes cover every ordered pair of the corpus: 26 floating values
    // make 676 cases. One-operand shapes need each value once, and masks use four cases per lane.
    const size_t cases = bool_in ? 4 * W : one ? n : n * n;
    // Rounds up, so a last slot that is only partly needed still gets processed.
    const u64 slots = (cases + W - 1) / W;
    // Keeps the slot ranges apart: operand 1 starts at 1 and operand 2 at 800, so 800 slots would
    // make the last of the first range meet the start of the second.
    ASSERT_LT(slots, 800u);
    constexpr u64 kA0 = 1, kB0 = 800, kR0 = 1600, kR1 = 2400;
    // Inputs: operand 1 at slot kA0 + s, operand 2 at kB0 + s, a blend's mask and fma's third
    // operand at kR0 + s of the bool and double banks (the results go elsewhere).
    for (u64 s = 0; s < slots; ++s) {
        for (int l = 0; l < W; ++l) {
            // The remainder wraps around to the first cases and fills the spare lanes of the last
            // slot, so no lane is left without input.
            const size_t i = (s * W + l) % cases;
            // For pairs, i is split like a two-digit number in base n: with n = 26, i = 27 gives
            // ia = 1 and ib = 1. Neighbouring lanes therefore hold different values.
            const size_t ia = (one ? i : i / n) % n, ib = one ? (i * 7 + 3) % n : i % n;
            if (int_in) {
                t.template put<I>(kA0 + s, 15, l, il[ia]);
                t.template put<I>(kB0 + s, 15, l, il[ib]);
            } else {
                t.template put<E>(kA0 + s, 5, l, fl[ia]);
                t.template put<E>(kB0 + s, 7, l, fl[ib]);
                // The multiplier spreads fma's third operand over the corpus independently of the
                // pair: i = 0 takes entry 1 and i = 1 takes entry 6.
                t.template put<E>(kR0 + s, 7, l, fl[(i * 5 + 1) % n]);
            }
            // Bits 0 and 1 of i form the mask pair, so i = 0 to 3 gives (0,0), (1,0), (0,1) and
            // (1,1).
            t.template put<u8>(kA0 + s, 13, l, (i >> 0) & 1);
            t.template put<u8>(kB0 + s, 13, l, (i >> 1) & 1);
            // The blend mask repeats 0, 1, 1, 0 as i counts up: i = 1 gives 3 >> 1 = 1, and i = 3
            // gives 9 >> 1 = 4, whose low bit is 0.
            t.template put<u8>(kR0 + s, 13, l, (i * 3 >> 1) & 1);
        }
    }
    // Profiles with a mask file use mask registers 4 to 6, above the k1-k3 scratch of the AVX-512
    // inline math. The others keep masks in value registers, so 12 to 14 are chosen to stay off
    // the value operands 8 to 11.
    const u16 mA = p.mask_file ? 4 : 12, mB = p.mask_file ? 5 : 13, mD = p.mask_file ? 6 : 14;
    EmuProcessor e(p);
    e.begin_kernel("sweep", 32, 16, 0);
    for (u64 s = 0; s < slots; ++s) {
        switch (c.shape) {
            case Shape::F1: case Shape::FtoI:
                e.load_v(kA, kA0 + s, 5);
                call(e, c.op, kD, kA, 0, 0);
                // iround and itrunc leave integer lanes, which go to the integer bank 15.
                e.store_v(kD, kR0 + s, c.shape == Shape::FtoI ? 15 : 5);
                break;
            case Shape::F2:
                e.load_v(kA, kA0 + s, 5);
                e.load_v(kB, kB0 + s, 7);
                call(e, c.op, kD, kA, kB, 0);
                e.store_v(kD, kR0 + s, 5);
                break;
            case Shape::F3:
                e.load_v(kA, kA0 + s, 5);
                e.load_v(kB, kB0 + s, 7);
                e.load_v(kC, kR0 + s, 7);
                call(e, c.op, kD, kA, kB, kC);
                // The third operand was read from bank 7 of this same slot number; the result goes
                // to bank 5, so the input survives for the comparison.
                e.store_v(kD, kR0 + s, 5);
                break;
            case Shape::C1:
                e.load_v(kA, kA0 + s, 5);
                call(e, c.op, mD, kA, 0, 0);
                e.store_bool(mD, kR1 + s, 13);
                break;
            case Shape::C2: case Shape::IC2: {
                // Integer operands both come from bank 15, while floating operands use bank 5 for
                // the first and bank 7 for the second.
                const int bank_a = c.shape == Shape::IC2 ? 15 : 5, bank_b = c.shape == Shape::IC2 ? 15 : 7;
                e.load_v(kA, kA0 + s, bank_a);
                e.load_v(kB, kB0 + s, bank_b);
                call(e, c.op, mD, kA, kB, 0);
                e.store_bool(mD, kR1 + s, 13);
                break;
            }
            case Shape::M1:
                e.load_bool(mA, kA0 + s, 13);
                call(e, c.op, mD, mA, 0, 0);
                e.store_bool(mD, kR1 + s, 13);
                break;
            case Shape::M2:
                e.load_bool(mA, kA0 + s, 13);
                e.load_bool(mB, kB0 + s, 13);
                call(e, c.op, mD, mA, mB, 0);
                e.store_bool(mD, kR1 + s, 13);
                break;
            case Shape::Blend:
                // The mask lies in bank 13 at the slot number that also receives the result in
                // bank 5; the different banks keep them apart.
                e.load_bool(mA, kR0 + s, 13);
                e.load_v(kA, kA0 + s, 5);
                e.load_v(kB, kB0 + s, 7);
                call(e, c.op, kD, mA, kA, kB);
                e.store_v(kD, kR0 + s, 5);
                break;
            case Shape::I2:
                e.load_v(kA, kA0 + s, 15);
                e.load_v(kB, kB0 + s, 15);
                call(e, c.op, kD, kA, kB, 0);
                e.store_v(kD, kR0 + s, 15);
                break;
            case Shape::ItoF:
                e.load_v(kA, kA0 + s, 15);
                call(e, c.op, kD, kA, 0, 0);
                e.store_v(kD, kR0 + s, 5);
                break;
        }
    }
    e.end_kernel();
    if (lacking(p, c.op)) {
        // The report was made while emitting, so the kernel is not run.
        EXPECT_FALSE(e.issues().empty());
        return;
    }
    if (refused(p, c.op)) {
        // A refusal is also known once the kernel is emitted, and there are no results to compare.
        EXPECT_TRUE(e.failed());
        return;
    }
    ASSERT_FALSE(e.failed());
    ASSERT_TRUE(e.run(t.v, t.d)) << e.issues_text();

    // The interpreter's lanes, slot by slot; bool results are bytes of the per-lane bool bank.
    u64 mismatches = 0;
    // The limit of 5 is tested between slots, so one bad slot still reports all its lanes, while
    // an operation that is wrong everywhere does not flood the log.
    for (u64 s = 0; s < slots && mismatches < 5; ++s) {
        LanePack<K> a, b, x;
        if (bool_in) {
            a = read_lanes<K>(t.v, t.code(kA0 + s, 13));
            b = read_lanes<K>(t.v, t.code(kB0 + s, 13));
        } else if (int_in) {
            a = read_lanes<K>(t.v, t.code(kA0 + s, 15));
            b = read_lanes<K>(t.v, t.code(kB0 + s, 15));
        } else {
            a = read_lanes<K>(t.v, t.code(kA0 + s, 5));
            b = read_lanes<K>(t.v, t.code(kB0 + s, 7));
            x = read_lanes<K>(t.v, t.code(kR0 + s, 7));
        }
        LanePack<K> want;
        // The blend mask takes the first oracle operand and moves a and b one place along. x is
        // only meaningful for floating shapes, where fma uses it.
        if (c.shape == Shape::Blend) want = oracle<K>(c.op, read_lanes<K>(t.v, t.code(kR0 + s, 13)), a, b);
        else want = oracle<K>(c.op, a, b, x);
        const bool bool_out = c.shape == Shape::C1 || c.shape == Shape::C2 || c.shape == Shape::IC2 ||
                              c.shape == Shape::M1 || c.shape == Shape::M2;
        if (bool_out) {
            for (int l = 0; l < W; ++l) {
                const u8 got = t.template get<u8>(kR1 + s, 13, l);
                // The stored byte must be exactly 1 or 0; any other nonzero byte counts as a
                // mismatch even though it would test as true.
                if (got != (truthy(want.v[l]) ? 1 : 0)) {
                    ++mismatches;
                    ADD_FAILURE() << emu_op_name(c.op) << " slot " << s << " lane " << l << ": got " << int(got)
                                  << " (a " << a.v[l] << ", b " << b.v[l] << ")";
                }
            }
            continue;
        }
        const int bank = (c.shape == Shape::FtoI || c.shape == Shape::I2) ? 15 : 5;
        for (int l = 0; l < W; ++l) {
            // Integer results are fetched as E as well. Only their bytes are compared, so the type
            // serves as a container of the right width.
            E got = t.template get<E>(kR0 + s, bank, l);
            // Which of two NaN operands an operation passes on is the compiler's choice of operand
            // order in the interpreter (and the instruction's in a generator): any NaN will do.
            const int nan_operands = std::isnan(a.v[l]) + std::isnan(b.v[l]) + (c.shape == Shape::F3 && std::isnan(x.v[l]));
            // Blend is excluded because it copies a lane, so even a NaN must arrive bit for bit.
            // ItoF is excluded because its inputs are integers: -1 viewed as a floating lane has
            // the bits of a NaN and would be counted by mistake.
            const bool float_out = bank == 5 && c.shape != Shape::ItoF && c.shape != Shape::Blend;
            // With fewer than two NaN operands there is no choice between payloads, so the result
            // must match in every bit.
            if (float_out && nan_operands >= 2 && std::isnan(got) && std::isnan(want.v[l])) continue;
            // Comparing bytes separates -0.0 from 0.0 and checks NaN payloads; == would accept the
            // first and reject every NaN.
            if (std::memcmp(&got, &want.v[l], sizeof(E)) != 0) {
                ++mismatches;
                ADD_FAILURE() << emu_op_name(c.op) << " slot " << s << " lane " << l << ": got " << got << " want "
                              << want.v[l] << " (a " << a.v[l] << ", b " << b.v[l] << ")";
            }
        }
    }
}

// The parameter is the profile's kind number, so each generator profile appears as a test of its
// own.
class EmuOpsByProfile : public ::testing::TestWithParam<u8> {};

TEST_P(EmuOpsByProfile, EveryOperationMatchesTheInterpreterLanes) {
    const EmuProfile p = emu_profile(GetParam());
    // Guards against a lookup that returns another profile, which would make the sweep pass under
    // the wrong kind.
    ASSERT_EQ(p.kind, GetParam());
    for (const OpCase& c : kCases) {
        SCOPED_TRACE(emu_op_name(c.op));
        // Each operation gets fresh tables and a fresh processor inside sweep, so a failed kernel
        // does not affect the next operation.
        with_workspace_kind(p.workspace_kind, [&](auto k) { sweep<decltype(k)>(p, c); });
    }
}

// The name generator makes names such as kind11, so a single profile can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Profiles, EmuOpsByProfile, ::testing::ValuesIn(kEmuKinds),
                         [](const ::testing::TestParamInfo<u8>& i) { return "kind" + std::to_string(i.param); });

}  // namespace
