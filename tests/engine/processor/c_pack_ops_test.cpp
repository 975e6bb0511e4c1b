// Installed C++ kernels of every register operation, one kernel per kind, against the
// interpreter's lane operations of the matching workspace kind over an edge grid (zeros,
// subnormals, infinities, NaN, 15 +- 1 ulp, 1e14, 1e300, 709.78 / 709.79, 27.2 / 27.3): non-NaN
// lanes bit for bit, NaN lanes NaN; masks through their bool bytes, integers exactly.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lane_pack/lane_math_ops.h"
#include "processor/c_pack_harness.h"

namespace vexang::test {
namespace {

using processor::CPackProcessor;
using P = CPackProcessor;

// Special and boundary inputs, 22 in all, which the main test crosses into 484 ordered pairs. The
// halves -2.5 and 2.5 separate rounding away from zero (-3 and 3) from rounding to even (-2 and
// 2). In float, 0.49999997 + 0.5 rounds up to 1, so rounding by adding a half and flooring gives 1
// where llround gives 0.
template <class E>
std::vector<E> edge_grid() {
    using L = std::numeric_limits<E>;
    return {E(0),       -E(0),          L::infinity(), -L::infinity(),          L::quiet_NaN(),
            E(1),       E(-2.5),        E(2.5),        L::max(),                L::denorm_min(),
            -L::min() / E(2),           E(0.49999997), std::nextafter(E(15), E(0)),
            std::nextafter(E(15), E(30)), E(1e14),     E(1e300),                E(709.78),
            E(709.79),  E(27.2),        E(27.3),       E(-0.75),                E(3)};
}

// Eight integers that make add, subtract and multiply wrap: max + 1 becomes min, and the last
// entry, one bit below the sign bit, becomes min when added to itself.
template <class I>
std::vector<I> int_grid() {
    using L = std::numeric_limits<I>;
    return {I(0), I(1), I(-1), L::max(), L::min(), I(12345), I(-7), I(1) << (sizeof(I) * 8 - 2)};
}

// Kind of result an operation leaves. It selects the scratch register or mask, the store call with
// its bank, and the comparison made afterwards.
enum class Out { Value, Int, Mask };

// One operation seen from both sides: emit writes it into the kernel, and oracle computes the
// expected lanes from the same four inputs. The position in the vector fixes the output slot, so
// building and checking must walk the same list in the same order.
template <class T>
struct OpCase {
    using K = typename T::Kind;
    using Pk = LanePack<K>;
    const char* name;
    Out out;
    // Such cases are skipped when E is four bytes, both while emitting and while checking. Their
    // slots stay reserved, so the numbering is the same for either width.
    bool f64_only;
    std::function<void(P&, u16)> emit;  // writes register 5 or mask 1 from r1 (a), r2 (b), r3, r4 (ints), m2, m3
    std::function<Pk(const Pk&, const Pk&, const Pk&, const Pk&)> oracle;
};

// Rounds to the nearest integer with halves away from zero, and gives INT64_MIN for everything
// that does not fit in an i64.
template <class K>
i64 round_half_away(double x) {
    // The negated form also catches NaN, for which both comparisons are false. The upper bound is
    // strict because 2^63 itself does not fit, while -2^63 does. Without this test llround would
    // have an unspecified result for such inputs.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return INT64_MIN;
    return std::llround(x);
}

// Builds the 59 cases. The helper lambdas pair an emitter method with a reference function and
// capture both by value in the stored closures, because the cases outlive this call.
template <class T>
std::vector<OpCase<T>> op_cases() {
    using K = typename T::Kind;
    using E = typename T::E;
    using I = typename T::I;
    using Pk = LanePack<K>;
    using M = LaneMath<E>;
    std::vector<OpCase<T>> c;
    const auto un = [&](const char* n, void (P::*f)(u16, u16), E (*g)(E), bool f64 = false) {
        c.push_back({n, Out::Value, f64, [f](P& p, u16 d) { (p.*f)(d, 1); },
                     [g](const Pk& a, const Pk&, const Pk&, const Pk&) { return lane_map<K>(g, a); }});
    };
    const auto bin = [&](const char* n, void (P::*f)(u16, u16, u16), E (*g)(E, E), bool f64 = false) {
        c.push_back({n, Out::Value, f64, [f](P& p, u16 d) { (p.*f)(d, 1, 2); },
                     [g](const Pk& a, const Pk& b, const Pk&, const Pk&) { return lane_map2<K>(g, a, b); }});
    };
    // With ints set, both sides switch to the integer inputs: the kernel compares registers 3 and
    // 4, and the oracle gets ia and ib instead of a and b.
    const auto cmp = [&](const char* n, void (P::*f)(u16, u16, u16), Pk (*g)(const Pk&, const Pk&), bool ints = false) {
        c.push_back({n, Out::Mask, false, [f, ints](P& p, u16 m) { ints ? (p.*f)(m, 3, 4) : (p.*f)(m, 1, 2); },
                     [g, ints](const Pk& a, const Pk& b, const Pk& ia, const Pk& ib) { return ints ? g(ia, ib) : g(a, b); }});
    };
    const auto cls = [&](const char* n, void (P::*f)(u16, u16), Pk (*g)(const Pk&)) {
        c.push_back({n, Out::Mask, false, [f](P& p, u16 m) { (p.*f)(m, 1); },
                     [g](const Pk& a, const Pk&, const Pk&, const Pk&) { return g(a); }});
    };
    bin("add", &P::add, [](E a, E b) { return a + b; });
    bin("sub", &P::sub, [](E a, E b) { return a - b; });
    bin("mul", &P::mul, [](E a, E b) { return a * b; });
    bin("div", &P::div, [](E a, E b) { return a / b; });
    // Operand order matters here. When either side is NaN the comparison is false and a is
    // returned, and for equal zeros a also wins, so max(-0, +0) must be -0. The min below follows
    // the same rule.
    bin("max", &P::max_, [](E a, E b) { return a < b ? b : a; });
    bin("min", &P::min_, [](E a, E b) { return b < a ? b : a; });
    bin("pow", &P::pow_, [](E a, E b) { return M::pow(a, b); });
    bin("atan2", &P::atan2_, [](E a, E b) { return M::atan2(a, b); }, true);
    // Computes a * b + a with a single rounding; a separate multiply and add could differ in the
    // last bit. Register 1 is both a factor and the addend.
    c.push_back({"fma", Out::Value, false, [](P& p, u16 d) { p.fma(d, 1, 2, 1); },
                 [](const Pk& a, const Pk& b, const Pk&, const Pk&) {
                     return lane_map2<K>([](E x, E y) { return std::fma(x, y, x); }, a, b);
                 }});
    // Negation must flip the sign of zero too: +0 becomes -0, whereas 0 - a would give +0.
    un("neg", &P::neg, [](E a) { return -a; });
    un("fabs", &P::fabs_, [](E a) { return std::fabs(a); });
    un("sqrt", &P::sqrt_, [](E a) { return std::sqrt(a); });
    un("floor", &P::floor_, [](E a) { return std::floor(a); });
    un("ceil", &P::ceil_, [](E a) { return std::ceil(a); });
    un("trunc", &P::trunc_, [](E a) { return std::trunc(a); });
    un("mov", &P::mov, [](E a) { return a; });
    un("exp", &P::exp_, [](E a) { return M::exp(a); });
    un("log", &P::log_, [](E a) { return M::log(a); });
    un("sin", &P::sin_, [](E a) { return M::sin(a); });
    un("cos", &P::cos_, [](E a) { return M::cos(a); });
    un("tan", &P::tan_, [](E a) { return M::tan(a); });
    un("asin", &P::asin_, [](E a) { return M::asin(a); });
    un("acos", &P::acos_, [](E a) { return M::acos(a); });
    un("atan", &P::atan_, [](E a) { return M::atan(a); });
    un("sinh", &P::sinh_, [](E a) { return M::sinh(a); });
    un("cosh", &P::cosh_, [](E a) { return M::cosh(a); });
    un("tanh", &P::tanh_, [](E a) { return M::tanh(a); });
    un("asinh", &P::asinh_, [](E a) { return M::asinh(a); });
    un("acosh", &P::acosh_, [](E a) { return M::acosh(a); });
    un("atanh", &P::atanh_, [](E a) { return M::atanh(a); });
    un("erf", &P::erf_, [](E a) { return M::erf(a); });
    un("erfc", &P::erfc_, [](E a) { return M::erfc(a); });
    un("cbrt", &P::cbrt_, [](E a) { return M::cbrt(a); }, true);
    un("expm1", &P::expm1_, [](E a) { return std::expm1(a); }, true);
    un("log1p", &P::log1p_, [](E a) { return std::log1p(a); }, true);
    cmp("cmp_lt", &P::cmp_lt, &lane_cmp_lt<K>);
    cmp("cmp_le", &P::cmp_le, &lane_cmp_le<K>);
    cmp("cmp_gt", &P::cmp_gt, &lane_cmp_gt<K>);
    cmp("cmp_ge", &P::cmp_ge, &lane_cmp_ge<K>);
    cmp("cmp_eq", &P::cmp_eq, &lane_cmp_eq<K>);
    cmp("cmp_ne", &P::cmp_ne, &lane_cmp_ne<K>);
    cmp("cmp_ilt", &P::cmp_ilt, &lane_icmp_lt<K>, true);
    cmp("cmp_igt", &P::cmp_igt, &lane_icmp_gt<K>, true);
    cmp("cmp_ieq", &P::cmp_ieq, &lane_icmp_eq<K>, true);
    cls("is_nan", &P::is_nan, &lane_is_nan<K>);
    cls("is_finite", &P::is_finite, &lane_is_finite<K>);
    cls("is_inf", &P::is_inf, &lane_is_inf<K>);
    // Mask logic over m2 = a < b and m3 = a is NaN.
    const auto mlog = [&](const char* n, std::function<void(P&, u16)> e, Pk (*g)(const Pk&, const Pk&)) {
        c.push_back({n, Out::Mask, false, e, [g](const Pk& a, const Pk& b, const Pk&, const Pk&) {
                         return g(lane_cmp_lt<K>(a, b), lane_is_nan<K>(a));
                     }});
    };
    mlog("mask_and", [](P& p, u16 m) { p.mask_and(m, 2, 3); }, &lane_and<K>);
    mlog("mask_or", [](P& p, u16 m) { p.mask_or(m, 2, 3); }, &lane_or<K>);
    mlog("mask_xor", [](P& p, u16 m) { p.mask_xor(m, 2, 3); }, &lane_xor<K>);
    // The inverse of a < b is true where either input is NaN, so it is not the same as a >= b. The
    // second oracle argument goes unused.
    mlog("mask_not", [](P& p, u16 m) { p.mask_not(m, 2); }, [](const Pk& x, const Pk&) { return lane_not<K>(x); });
    // A set mask lane takes the first source: a = 1, b = 3 gives 1. Where a or b is NaN, the mask
    // is clear and b is taken.
    c.push_back({"blend", Out::Value, false, [](P& p, u16 d) { p.blend(d, 2, 1, 2); },
                 [](const Pk& a, const Pk& b, const Pk&, const Pk&) { return lane_select<K>(lane_cmp_lt<K>(a, b), a, b); }});
    // The same blend call on integer registers, still steered by the floating-point mask m2; the
    // lanes must come through with their integer values unchanged.
    c.push_back({"blend_int", Out::Int, false, [](P& p, u16 d) { p.blend(d, 2, 3, 4); },
                 [](const Pk& a, const Pk& b, const Pk& ia, const Pk& ib) {
                     return lane_select<K>(lane_cmp_lt<K>(a, b), ia, ib);
                 }});
    // Integer cases run lane by lane through lane_int and set_lane_int, so the lanes are handled
    // as integers and never pass through floating-point arithmetic.
    const auto ibin = [&](const char* n, void (P::*f)(u16, u16, u16), I (*g)(I, I)) {
        c.push_back({n, Out::Int, false, [f](P& p, u16 d) { (p.*f)(d, 3, 4); },
                     [g](const Pk&, const Pk&, const Pk& ia, const Pk& ib) {
                         Pk r;
                         for (int l = 0; l < K::W; ++l) set_lane_int(r, l, g(lane_int(ia, l), lane_int(ib, l)));
                         return r;
                     }});
    };
    using U = std::make_unsigned_t<I>;
    // The arithmetic goes through the unsigned type because signed overflow is undefined in C++.
    // It wraps instead, so max + 1 gives min.
    ibin("iadd", &P::iadd, [](I a, I b) { return I(U(a) + U(b)); });
    ibin("isub", &P::isub, [](I a, I b) { return I(U(a) - U(b)); });
    ibin("imul", &P::imul, [](I a, I b) { return I(U(a) * U(b)); });
    c.push_back({"iround", Out::Int, false, [](P& p, u16 d) { p.iround(d, 1); },
                 [](const Pk& a, const Pk&, const Pk&, const Pk&) {
                     Pk r;
                     for (int l = 0; l < K::W; ++l)
                         set_lane_int(r, l, I(U(u64(round_half_away<K>(double(a.v[l]))))));
                     return r;
                 }});
    c.push_back({"itrunc", Out::Int, false, [](P& p, u16 d) { p.itrunc(d, 1); },
                 [](const Pk& a, const Pk&, const Pk&, const Pk&) { return lane_trunc_int<K>(a); }});
    c.push_back({"itod", Out::Value, false, [](P& p, u16 d) { p.itod(d, 3); },
                 [](const Pk&, const Pk&, const Pk& ia, const Pk&) {
                     Pk r;
                     for (int l = 0; l < K::W; ++l) r.v[l] = static_cast<E>(lane_int(ia, l));
                     return r;
                 }});
    return c;
}

template <class T>
class CppRegisterOps : public ::testing::Test {};
using CppTargets = ::testing::Types<CppScalarF64, CppAvx2F64, CppAvx512F64, CppScalarKmaskF64, CppAvx2KmaskF64,
                                    CppScalarF32, CppAvx2F32, CppAvx512F32>;
TYPED_TEST_SUITE(CppRegisterOps, CppTargets);

TYPED_TEST(CppRegisterOps, EveryOperationEqualsTheInterpreter) {
    using T = TypeParam;
    using K = typename T::Kind;
    using E = typename T::E;
    using I = typename T::I;
    using Pk = LanePack<K>;
    // Checked before the kernel is built and called, since running instructions the processor
    // lacks would end the whole test program.
    if (!host_runs_cpp_kind(T::proc)) GTEST_SKIP() << "host lacks the kind's instruction set";
    const bool f32 = sizeof(E) == 4;
    std::vector<OpCase<T>> ops = op_cases<T>();
    constexpr size_t kRounds = 4;
    // Registers 1 to 4 and masks 2 and 3 are loaded once and must survive to the end, while
    // register 5 and mask 1 are overwritten by each case. Registers and masks are numbered
    // separately, so cmp_lt(2, 1, 2) sets mask 2 and leaves register 2 alone.
    CppKernel k(T::proc, [&](P& p) {
        p.load_v(1, 0, kRowD);
        p.load_v(2, 1, kRowD);
        p.load_int(3, 0, kRowI);
        p.load_int(4, 1, kRowI);
        p.cmp_lt(2, 1, 2);
        p.is_nan(3, 1);
        // Every operation in four rounds: the later rounds run in later pieces of the kernel, on
        // the registers and masks the first piece loaded.
        for (size_t round = 0; round < kRounds; ++round) {
            for (size_t i = 0; i < ops.size(); ++i) {
                if (ops[i].f64_only && f32) continue;
                // Slots 0 and 1 hold the inputs, so results start at 2. With 59 cases, fma (i = 8)
                // in round 1 goes to slot 2 + 8 + 59 = 69, and the last slot of round 3 is 237.
                const u64 slot = 2 + i + round * ops.size();
                switch (ops[i].out) {
                    case Out::Value: ops[i].emit(p, 5); p.store_v(5, slot, kRowD); break;
                    case Out::Int: ops[i].emit(p, 5); p.store_int(5, slot, kRowI); break;
                    case Out::Mask: ops[i].emit(p, 1); p.store_bool(1, slot, kRowB); break;
                }
            }
        }
    }, 32, 16, "vexang_seg_ops");
    ASSERT_TRUE(k.ready());
    // Requires the source to contain a piece with the _p1 suffix. If the kernel were short enough
    // to stay whole, the later rounds would no longer test that registers and masks carry over
    // between pieces.
    ASSERT_NE(std::strstr(k.artifact().source_text, "vexang_seg_ops_p1("), nullptr);
    const std::vector<E> xs = edge_grid<E>();
    const std::vector<I> is = int_grid<I>();
    std::vector<std::pair<E, E>> pairs;
    for (E a : xs)
        for (E b : xs) pairs.push_back({a, b});
    Workspace w;
    for (size_t at = 0; at < pairs.size(); at += T::W) {
        Pk a, b, ia, ib;
        for (int l = 0; l < T::W; ++l) {
            // The last batch wraps to the start so that each lane has a real input. With W = 8,
            // the batch at 480 uses pairs 480 to 483 and then 0 to 3.
            const size_t j = (at + l) % pairs.size();
            a.v[l] = pairs[j].first;
            b.v[l] = pairs[j].second;
            // The two indices act as the low and high digit of j in base 8, so any 64 consecutive
            // j values cover each pairing of the eight integers. For j = 10, ia is is[2] and ib is
            // is[1].
            set_lane_int(ia, l, is[j % is.size()]);
            set_lane_int(ib, l, is[(j / is.size()) % is.size()]);
        }
        store_lanes<K>(w.values, code_of(0, kRowD), a);
        store_lanes<K>(w.values, code_of(1, kRowD), b);
        store_lanes<K>(w.values, code_of(0, kRowI), ia);
        store_lanes<K>(w.values, code_of(1, kRowI), ib);
        k(w);
        // Here j equals i + round * ops.size(), so 2 + j is the slot used when emitting. Each
        // round is checked against the same oracle, which shows whether a later piece saw a
        // damaged input.
        for (size_t j = 0; j < kRounds * ops.size(); ++j) {
            const size_t i = j % ops.size();
            if (ops[i].f64_only && f32) continue;
            const Pk want = ops[i].oracle(a, b, ia, ib);
            const u64 slot = 2 + j;
            for (int l = 0; l < T::W; ++l) {
                const std::string where = std::string(ops[i].name) + " lane " + std::to_string(l) + " a=" +
                                          std::to_string(double(a.v[l])) + " b=" + std::to_string(double(b.v[l]));
                if (ops[i].out == Out::Mask) {
                    EXPECT_EQ(read_lanes<K>(w.values, code_of(slot, kRowB)).v[l], want.v[l]) << where;
                } else if (ops[i].out == Out::Int) {
                    EXPECT_EQ(lane_int(read_lanes<K>(w.values, code_of(slot, kRowI)), l), lane_int(want, l)) << where;
                } else {
                    const E got = read_lanes<K>(w.values, code_of(slot, kRowD)).v[l];
                    // The helper is needed because EXPECT_EQ would accept -0 for +0 and would
                    // reject NaN even where NaN is expected.
                    EXPECT_TRUE(same_value(got, want.v[l])) << where << ": got " << got << " want " << want.v[l];
                }
            }
        }
        // Stops after the first batch with a failure. That batch is still reported in full, but
        // the remaining pairs do not flood the log with repeats.
        if (::testing::Test::HasFailure()) break;
    }
}

// The one-value stores write one cell and nothing next to it; loads from one-value banks broadcast.
TYPED_TEST(CppRegisterOps, OneValueCellsStayOneCell) {
    using T = TypeParam;
    using E = typename T::E;
    using I = typename T::I;
    if (!host_runs_cpp_kind(T::proc)) GTEST_SKIP();
    // Cell 0 holds 100 and is doubled, so cell 1 should end as 200 in both the integer and the
    // value bank. Source and destination are the same register, which also tests operations in
    // place.
    CppKernel k(T::proc, [](P& p) {
        p.load_int(1, 0, kCellI);
        p.iadd(1, 1, 1);
        p.store_int(1, 1, kCellI);
        p.load_v(2, 0, kCellD);
        p.add(2, 2, 2);
        p.store_v(2, 1, kCellD);
        // x > x is false for the finite value 200, so its inverse is true in each lane and the
        // stored byte must be 1.
        p.cmp_gt(1, 2, 2);
        p.mask_not(1, 1);
        p.store_bool(1, 1, kCellB);
        // Immediates keep their bits: -0, the infinities, NaN.
        const double imms[4] = {-0.0, INFINITY, -INFINITY, NAN};
        for (int i = 0; i < 4; ++i) {
            p.set_imm(3, imms[i]);
            // Cells 30 to 33 lie beyond the 20 cells filled and checked below, so these stores
            // cannot disturb the neighbour checks.
            p.store_v(3, 30 + i, kCellD);
        }
    });
    ASSERT_TRUE(k.ready());
    Workspace w;
    I* ints = w.plane<I>(kCellI);
    E* dbl = w.plane<E>(kCellD);
    u8* bools = w.plane<u8>(kCellB);
    // Each cell gets its own value, so a store that is too wide shows up: cell 2 would read 200
    // instead of 102. The byte 7 is neither 0 nor 1, so a stray bool write is visible whichever
    // value it carries.
    for (int i = 0; i < 20; ++i) {
        ints[i] = I(100 + i);
        dbl[i] = E(100 + i);
        bools[i] = 7;
    }
    k(w);
    EXPECT_EQ(ints[1], I(200));
    EXPECT_EQ(dbl[1], E(200));
    EXPECT_EQ(bools[1], 1);
    for (int i = 2; i < 20; ++i) {
        EXPECT_EQ(ints[i], I(100 + i)) << i;
        EXPECT_EQ(dbl[i], E(100 + i)) << i;
        EXPECT_EQ(bools[i], 7) << i;
    }
    // Compared as bits because -0 == +0 holds, so an ordinary comparison would miss a lost sign.
    EXPECT_EQ(bits_of(dbl[30]), bits_of(-E(0)));
    EXPECT_EQ(dbl[31], std::numeric_limits<E>::infinity());
    EXPECT_EQ(dbl[32], -std::numeric_limits<E>::infinity());
    // Only NaN-ness is required here; the sign and payload bits of the NaN are not compared.
    EXPECT_TRUE(std::isnan(dbl[33]));
}

}  // namespace
}  // namespace vexang::test
