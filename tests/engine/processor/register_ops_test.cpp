// Installed kernels of the register operations against the interpreter's lane operations of the
// matching workspace kind, bit for bit, over special values (zeros, infinities, NaN, subnormals,
// the largest finite values) in registers whose lanes differ.
#include <cfloat>
#include <cmath>
#include <limits>

#include "processor/kernel_harness.h"

namespace vexang::test {
namespace {

using P = BinAvx2F64Processor;

// Sixteen values, so a binary check has 16 * 16 = 256 pairs. The float and double lists differ
// only in what the limits and the rounded literals become in E.
template <class E>
std::vector<E> special_values() {
    using L = std::numeric_limits<E>;
    // Negating E(0) gives a true negative zero, which an integer -0 would lose. Half of the
    // smallest normal is subnormal, so -min / 2 adds a negative subnormal beside the positive
    // denorm_min. As a float, 0.49999997 is the largest value below one half, and 1e7 lies above
    // 2^23, where floats have no fraction bits left.
    return {E(0),          -E(0),      L::infinity(), -L::infinity(), L::quiet_NaN(), E(1), E(-2.5), E(2.5),
            L::max(),      -L::max(),  L::denorm_min(), -L::min() / E(2), E(1e7), E(0.49999997), E(3), E(-7.25)};
}

template <class T>
class RegisterOps : public ::testing::Test {};
using Targets = ::testing::Types<TargetAvx2F64, TargetAvx2F32, TargetScalarF64>;
TYPED_TEST_SUITE(RegisterOps, Targets);

template <class T>
using Pack = LanePack<typename T::Kind>;
// The oracle: it computes the expected lanes from the same packs the kernel reads, without
// touching the workspace.
template <class T>
using Binary = std::function<Pack<T>(const Pack<T>&, const Pack<T>&)>;

// Compares every lane bit for bit; a mask result is compared through its bool byte and its full
// lane (all ones or all zeros).
template <class T>
void expect_lanes(const Pack<T>& got, const Pack<T>& want, const std::string& what) {
    // Comparing bits rather than values lets a NaN match an identical NaN and tells -0 from +0,
    // neither of which a floating-point == would do.
    for (int i = 0; i < T::W; ++i) {
        EXPECT_EQ(bits_of(got.v[i]), bits_of(want.v[i]))
            << what << " lane " << i << ": got " << got.v[i] << " want " << want.v[i];
    }
}

// d = op(a, b) over every pair of special values, W pairs per call. Inputs from rows 0 and 1 of the
// per-lane double bank into ymm9 and ymm12, the result from ymm3 into row 2 (values) or into the
// per-lane bool bank (masks, with the raw mask also stored to row 3).
template <class T>
void check_binary(const char* what, const std::function<void(P&, u16, u16, u16)>& op, const Binary<T>& oracle,
                  bool mask_result) {
    using E = typename T::E;
    using K = typename T::Kind;
    // The kernel is built once, and op only emits into it. The operands come from rows rewritten
    // before each run, so the same code serves all pairs.
    Kernel k(T::proc, [&](P& p) {
        p.load_v(9, 0, kRowD);
        p.load_v(12, 1, kRowD);
        op(p, 3, 9, 12);
        if (mask_result) {
            // Both stores read register 3, so the raw mask in row 3 is the register as it stands
            // after store_bool.
            p.store_bool(3, 2, kRowB);
            p.store_v(3, 3, kRowD);
        } else {
            p.store_v(3, 2, kRowD);
        }
    });
    // A failed ASSERT returns from this helper only, so the calling test goes on to its next
    // operation.
    ASSERT_TRUE(k.ready()) << what;
    const std::vector<E> xs = special_values<E>();
    std::vector<std::pair<E, E>> pairs;
    // The second operand varies fastest. With four lanes the first call gets a = 0 in all lanes
    // and b = 0, -0, inf, -inf.
    for (E a : xs)
        for (E b : xs) pairs.push_back({a, b});
    Workspace w;
    for (size_t at = 0; at < pairs.size(); at += T::W) {
        Pack<T> a, b;
        for (int i = 0; i < T::W; ++i) {
            // The modulo fills a last, partial pack from the start of the list, so every lane
            // holds a real pair. With four lanes, 256 pairs divide evenly into 64 calls and
            // nothing wraps.
            a.v[i] = pairs[(at + i) % pairs.size()].first;
            b.v[i] = pairs[(at + i) % pairs.size()].second;
        }
        store_lanes<K>(w.values, code_of(0, kRowD), a);
        store_lanes<K>(w.values, code_of(1, kRowD), b);
        k(w);
        const Pack<T> want = oracle(a, b);
        if (mask_result) {
            expect_lanes<T>(read_lanes<K>(w.values, code_of(2, kRowB)), want, what);
            const Pack<T> raw = read_lanes<K>(w.values, code_of(3, kRowD));
            using U = std::make_unsigned_t<typename T::I>;
            for (int i = 0; i < T::W; ++i) {
                // The bool byte alone would not show a lane with only some bits set. The unsigned
                // type of the lane's integer makes ~U(0) exactly as wide as the lane.
                const U all = truthy(want.v[i]) ? ~U(0) : U(0);
                EXPECT_EQ(static_cast<U>(lane_int(raw, i)), all) << what << " mask lane " << i;
            }
        } else {
            expect_lanes<T>(read_lanes<K>(w.values, code_of(2, kRowD)), want, what);
        }
    }
}

template <class T>
void check_unary(const char* what, const std::function<void(P&, u16, u16)>& op,
                 const std::function<Pack<T>(const Pack<T>&)>& oracle, bool mask_result) {
    // The unary operation runs through the binary check with its second operand ignored. Register
    // 12 is still loaded, and each special value is tried 16 times, once per unused partner.
    check_binary<T>(
        what, [&](P& p, u16 d, u16 a, u16) { op(p, d, a); },
        [&](const Pack<T>& a, const Pack<T>&) { return oracle(a); }, mask_result);
}

TYPED_TEST(RegisterOps, ArithmeticEqualsInterpreter) {
    using T = TypeParam;
    using K = typename T::Kind;
    using E = typename T::E;
    // A member function pointer fits the std::function because the P& argument becomes the object.
    // The lambda parameters are of type E, so float targets are rounded as floats.
    check_binary<T>("add", &P::add, [](auto& a, auto& b) { return lane_map2<K>([](E p, E q) { return p + q; }, a, b); }, false);
    check_binary<T>("sub", &P::sub, [](auto& a, auto& b) { return lane_map2<K>([](E p, E q) { return p - q; }, a, b); }, false);
    check_binary<T>("mul", &P::mul, [](auto& a, auto& b) { return lane_map2<K>([](E p, E q) { return p * q; }, a, b); }, false);
    check_binary<T>("div", &P::div, [](auto& a, auto& b) { return lane_map2<K>([](E p, E q) { return p / q; }, a, b); }, false);
    // When the comparison is false the first operand is returned, which covers NaN on either side
    // and zeros of opposite sign: (NaN, 1) gives NaN, (1, NaN) gives 1, and (+0, -0) gives +0.
    // Swapping the operands would change all three, and the bit comparison would report it.
    check_binary<T>("max", &P::max_, [](auto& a, auto& b) { return lane_map2<K>([](E p, E q) { return q > p ? q : p; }, a, b); }, false);
    check_binary<T>("min", &P::min_, [](auto& a, auto& b) { return lane_map2<K>([](E p, E q) { return q < p ? q : p; }, a, b); }, false);
    // Negation must flip the sign bit: +0 has to become -0, whereas 0 - p would give +0.
    check_unary<T>("neg", &P::neg, [](auto& a) { return lane_map<K>([](E p) { return -p; }, a); }, false);
    // Widening a float to double and back is exact for finite values, so the detour through double
    // adds no rounding.
    check_unary<T>("fabs", &P::fabs_, [](auto& a) { return lane_map<K>([](E p) { return E(std::fabs(double(p))); }, a); }, false);
    check_unary<T>("sqrt", &P::sqrt_, [](auto& a) { return lane_map<K>([](E p) { return std::sqrt(p); }, a); }, false);
    // The value -2.5 separates floor from the other two roundings: floor gives -3, while ceil and
    // trunc give -2. The value 2.5 separates ceil, which gives 3, from the 2 of floor and trunc.
    check_unary<T>("floor", &P::floor_, [](auto& a) { return lane_map<K>([](E p) { return std::floor(p); }, a); }, false);
    check_unary<T>("ceil", &P::ceil_, [](auto& a) { return lane_map<K>([](E p) { return std::ceil(p); }, a); }, false);
    check_unary<T>("trunc", &P::trunc_, [](auto& a) { return lane_map<K>([](E p) { return std::trunc(p); }, a); }, false);
    check_unary<T>("mov", &P::mov, [](auto& a) { return a; }, false);
}

TYPED_TEST(RegisterOps, ComparisonsAndClassificationsEqualInterpreter) {
    using T = TypeParam;
    using K = typename T::Kind;
    // The true argument selects the mask path of check_binary, so each comparison is checked both
    // as a bool and as a full-width lane. Pairs with NaN and pairs of opposite zeros are the ones
    // where ordering, equality and bit patterns disagree.
    check_binary<T>("cmp_lt", &P::cmp_lt, [](auto& a, auto& b) { return lane_cmp_lt<K>(a, b); }, true);
    check_binary<T>("cmp_le", &P::cmp_le, [](auto& a, auto& b) { return lane_cmp_le<K>(a, b); }, true);
    check_binary<T>("cmp_gt", &P::cmp_gt, [](auto& a, auto& b) { return lane_cmp_gt<K>(a, b); }, true);
    check_binary<T>("cmp_ge", &P::cmp_ge, [](auto& a, auto& b) { return lane_cmp_ge<K>(a, b); }, true);
    check_binary<T>("cmp_eq", &P::cmp_eq, [](auto& a, auto& b) { return lane_cmp_eq<K>(a, b); }, true);
    check_binary<T>("cmp_ne", &P::cmp_ne, [](auto& a, auto& b) { return lane_cmp_ne<K>(a, b); }, true);
    check_unary<T>("is_nan", &P::is_nan, [](auto& a) { return lane_is_nan<K>(a); }, true);
    check_unary<T>("is_finite", &P::is_finite, [](auto& a) { return lane_is_finite<K>(a); }, true);
    check_unary<T>("is_inf", &P::is_inf, [](auto& a) { return lane_is_inf<K>(a); }, true);
}

// fma for every aliasing of d with a, b and c: (d, a, b, c) register choices.
TYPED_TEST(RegisterOps, FmaRoundsOnceForEveryAliasing) {
    using T = TypeParam;
    using K = typename T::Kind;
    using E = typename T::E;
    // In order: d apart from all sources, d equal to c, d equal to a, d equal to b, and all four
    // in one register.
    const u16 layouts[][4] = {{3, 9, 12, 13}, {13, 9, 12, 13}, {9, 9, 12, 13}, {12, 9, 12, 13}, {9, 9, 9, 9}};
    for (const auto& r : layouts) {
        Kernel k(T::proc, [&](P& p) {
            p.load_v(r[1], 0, kRowD);
            // A register shared by two operands is loaded only once, because a second load would
            // replace the value already there. With {9, 9, 9, 9} only row 0 is loaded.
            if (r[2] != r[1]) p.load_v(r[2], 1, kRowD);
            if (r[3] != r[1] && r[3] != r[2]) p.load_v(r[3], 2, kRowD);
            p.fma(r[0], r[1], r[2], r[3]);
            p.store_v(r[0], 3, kRowD);
        });
        ASSERT_TRUE(k.ready());
        const std::vector<E> xs = special_values<E>();
        Workspace w;
        for (size_t at = 0; at < xs.size() * xs.size(); at += T::W) {
            Pack<T> a, b, c;
            for (int i = 0; i < T::W; ++i) {
                // n runs over 0 to 255: its remainder by 16 picks a and its quotient picks b, so
                // every such pair occurs. As 7 and 16 share no factor, c visits all sixteen values
                // in another order. For n = 17, a is xs[1], b is 1/3 + xs[1], and c is xs[119 %
                // 16] = xs[7] = 2.5.
                const size_t n = (at + i) % (xs.size() * xs.size());
                a.v[i] = xs[n % xs.size()];
                // Adding a rounded third fills the low mantissa bits of the moderate values, so
                // products rarely fit in E and a multiply followed by a separate add can round
                // differently from a fused one.
                b.v[i] = E(1) / E(3) + xs[n / xs.size()];
                c.v[i] = xs[(n * 7) % xs.size()];
            }
            store_lanes<K>(w.values, code_of(0, kRowD), a);
            store_lanes<K>(w.values, code_of(1, kRowD), b);
            store_lanes<K>(w.values, code_of(2, kRowD), c);
            k(w);
            // The operands as the kernel saw them after aliasing.
            const Pack<T>* in[3] = {&a, &b, &c};
            const Pack<T>* x = in[0];
            const Pack<T>* y = r[2] == r[1] ? in[0] : in[1];
            // Follows the load rules above: a shared register holds the row of the first operand
            // that used it. For {9, 9, 9, 9} all three pointers end at a, and the expected value
            // is fma(a, a, a); the other layouts use a, b and c.
            const Pack<T>* z = r[3] == r[1] ? in[0] : r[3] == r[2] ? y : in[2];
            Pack<T> want;
            // The overload for E rounds once to E's own precision, which is the property under
            // test.
            for (int i = 0; i < T::W; ++i) want.v[i] = std::fma(x->v[i], y->v[i], z->v[i]);
            expect_lanes<T>(read_lanes<K>(w.values, code_of(3, kRowD)), want, "fma");
        }
    }
}

// Mask logic on masks made by load_bool, blend by such a mask, and the constant masks.
TYPED_TEST(RegisterOps, MaskLogicBlendAndConstantMasks) {
    using T = TypeParam;
    using K = typename T::Kind;
    using E = typename T::E;
    struct MaskOp {
        const char* what;
        std::function<void(P&)> op;  // registers 9 and 12 hold the masks, 3 the result
        // Truth table applied per lane; the one-operand and constant entries ignore what they do
        // not use.
        std::function<bool(bool, bool)> want;
    };
    const MaskOp ops[] = {
        {"and", [](P& p) { p.mask_and(3, 9, 12); }, [](bool x, bool y) { return x && y; }},
        {"or", [](P& p) { p.mask_or(3, 9, 12); }, [](bool x, bool y) { return x || y; }},
        {"xor", [](P& p) { p.mask_xor(3, 9, 12); }, [](bool x, bool y) { return x != y; }},
        {"not", [](P& p) { p.mask_not(3, 9); }, [](bool x, bool) { return !x; }},
        {"true", [](P& p) { p.mask_imm(3, 1); }, [](bool, bool) { return true; }},
        {"false", [](P& p) { p.mask_imm(3, 0); }, [](bool, bool) { return false; }},
    };
    for (const MaskOp& m : ops) {
        Kernel k(T::proc, [&](P& p) {
            p.load_bool(9, 0, kRowB);
            p.load_bool(12, 1, kRowB);
            m.op(p);
            p.store_bool(3, 2, kRowB);
            // blend(mask, row 4, row 5) into row 6
            p.load_v(10, 4, kRowD);
            p.load_v(11, 5, kRowD);
            // The mask is the result just computed in register 3, not one reloaded from a bool
            // row, so blend is also tested on what the logic operations leave behind.
            p.blend(13, 3, 10, 11);
            p.store_v(13, 6, kRowD);
        });
        ASSERT_TRUE(k.ready()) << m.what;
        Workspace w;
        // Bit 0 of i + round drives x and bit 1 drives y, so four rounds take every lane through
        // all four combinations. Lane 0 sees (0,0), (1,0), (0,1), (1,1).
        for (int round = 0; round < 4; ++round) {
            Pack<T> x, y, t, f;
            for (int i = 0; i < T::W; ++i) {
                x.v[i] = E(((i + round) & 1) ? 1 : 0);
                y.v[i] = E(((i + round) & 2) ? 1 : 0);
                // A NaN on the true side and a -0 on the false side, in lane 0 of round 0, show
                // that blend moves bits unchanged.
                t.v[i] = std::numeric_limits<E>::quiet_NaN();
                f.v[i] = -E(i + round);
            }
            store_lanes<K>(w.values, code_of(0, kRowB), x);
            store_lanes<K>(w.values, code_of(1, kRowB), y);
            store_lanes<K>(w.values, code_of(4, kRowD), t);
            store_lanes<K>(w.values, code_of(5, kRowD), f);
            k(w);
            Pack<T> want;
            // The expected mask is held as 1 or 0, the form compared with the bool row, and also
            // serves as the selector for lane_select below.
            for (int i = 0; i < T::W; ++i) want.v[i] = E(m.want(truthy(x.v[i]), truthy(y.v[i])) ? 1 : 0);
            expect_lanes<T>(read_lanes<K>(w.values, code_of(2, kRowB)), want, m.what);
            expect_lanes<T>(read_lanes<K>(w.values, code_of(6, kRowD)), lane_select<K>(want, t, f), m.what);
        }
    }
}

// Every operation leaves the registers outside its destination and its stated scratch registers
// as they were: registers 1-14 are loaded with distinct rows, the operation runs, all are stored.
TYPED_TEST(RegisterOps, OperationsKeepOtherRegisters) {
    using T = TypeParam;
    using K = typename T::Kind;
    using E = typename T::E;
    const bool f32 = T::proc == ProcJitAvx2F32;
    // The table and array operations are added only for the two double targets.
    const bool arrays = !f32;
    // Two of the lambdas below capture this array by reference, so it must outlive ops.
    const ArrayElementRef e[3] = {{0, 0, 0, 2}, {1, kCellD, 60, 0}, {1, kCellD, 61, 0}};
    struct Op {
        const char* what;
        std::function<void(P&)> emit;  // destination 7, sources 9 and 12
        // Scratch registers the operation may overwrite; they are left out of the comparison. An
        // operation that starts using another scratch register fails here until it is listed.
        std::vector<u16> clobbers;
    };
    std::vector<Op> ops = {
        {"add", [](P& p) { p.add(7, 9, 12); }, {}},
        {"fma", [](P& p) { p.fma(7, 9, 12, 13); }, {}},
        {"neg", [](P& p) { p.neg(7, 9); }, {}},
        {"fabs", [](P& p) { p.fabs_(7, 9); }, {}},
        {"is_finite", [](P& p) { p.is_finite(7, 9); }, {}},
        {"is_inf", [](P& p) { p.is_inf(7, 9); }, {}},
        {"mask_not", [](P& p) { p.mask_not(7, 9); }, {}},
        {"blend", [](P& p) { p.blend(7, 9, 12, 13); }, {}},
        {"imul", [](P& p) { p.imul(7, 9, 12); }, {}},
        {"itod", [](P& p) { p.itod(7, 9); }, {}},
        {"iround", [](P& p) { p.iround(7, 9); }, f32 ? std::vector<u16>{1} : std::vector<u16>{}},
        {"itrunc", [](P& p) { p.itrunc(7, 9); }, {}},
        {"load_bool", [](P& p) { p.load_bool(7, 1, kRowB); }, {}},
        {"store_bool", [](P& p) { p.store_bool(9, 1, kRowB); }, {}},
        {"set_imm", [](P& p) { p.set_imm(7, 2.0); }, {}},
    };
    if (arrays) {
        ops.push_back({"select", [&](P& p) { p.select_by_index(7, e, 3, 9); }, {1}});
        ops.push_back({"read_table", [](P& p) { p.read_table(7, 2, 2, 3, 9); }, {1}});
        ops.push_back({"lower_bound_table", [](P& p) { p.lower_bound_table(7, 2, 2, 3, 9); }, {1, 2, 3, 4, 5}});
        ops.push_back({"lower_bound_vars", [&](P& p) { p.lower_bound_vars(7, e, 3, 9); }, {1, 2, 3, 4, 5}});
    }
    for (const Op& op : ops) {
        Kernel k(T::proc, [&](P& p) {
            // Rows 21 to 34 hold the values before the operation and rows 41 to 54 those after it,
            // so the two sets never overlap. Registers 0 and 15 are not covered.
            for (u16 r = 1; r <= 14; ++r) p.load_v(r, 20 + r, kRowD);
            op.emit(p);
            for (u16 r = 1; r <= 14; ++r) p.store_v(r, 40 + r, kRowD);
        });
        ASSERT_TRUE(k.ready()) << op.what;
        Workspace w;
        for (u16 r = 1; r <= 14; ++r) {
            Pack<T> v;
            // Each register and lane gets its own value, so a copy from another register or a swap
            // of lanes shows up. Register 9, lane 3 holds 9.375; eighths are exact in float as
            // well as double.
            for (int i = 0; i < T::W; ++i) v.v[i] = E(r) + E(i) / E(8);
            store_lanes<K>(w.values, code_of(20 + r, kRowD), v);
        }
        k(w);
        for (u16 r = 1; r <= 14; ++r) {
            // Register 7 is the destination. Its result is not checked here, since this test is
            // only about the other registers.
            if (r == 7) continue;
            bool clobbered = false;
            for (u16 c : op.clobbers) clobbered = clobbered || c == r;
            if (clobbered) continue;
            expect_lanes<T>(read_lanes<K>(w.values, code_of(40 + r, kRowD)),
                            read_lanes<K>(w.values, code_of(20 + r, kRowD)), op.what);
        }
    }
}

// Pins the results to written-out constants, so a mistake shared by the emitter and the
// interpreter's lane operations would still be caught.
TEST(RegisterOpsFacts, MaxMinSecondSourceRuleAndRoundingModes) {
    Workspace w;
    Kernel k(ProcJitAvx2F64, [](P& p) {
        p.load_v(9, 0, kRowD);
        p.load_v(12, 1, kRowD);
        // Register 3 is reused for every result, so each must be stored before the next operation.
        // Registers 9 and 12 are loaded once and must survive all four.
        p.max_(3, 9, 12);
        p.store_v(3, 2, kRowD);
        p.min_(3, 9, 12);
        p.store_v(3, 3, kRowD);
        p.floor_(3, 9);
        p.store_v(3, 4, kRowD);
        p.ceil_(3, 9);
        p.store_v(3, 5, kRowD);
    });
    ASSERT_TRUE(k.ready());
    // Rows of four doubles lie one after another, so row r starts at v[4 * r]: inputs at 0 and 4,
    // max at 8, min at 12, floor at 16, ceil at 20.
    double* v = w.plane<double>(kRowD);
    const double nan = std::nan("");
    const double a[4] = {nan, 1.0, 0.0, -2.5}, b[4] = {1.0, nan, -0.0, 7.0};
    std::memcpy(v, a, 32);
    std::memcpy(v + 4, b, 32);
    k(w);
    EXPECT_TRUE(std::isnan(v[8]));       // max(NaN, 1) = NaN
    EXPECT_EQ(v[9], 1.0);                // max(1, NaN) = 1
    // The sign bit is tested because -0.0 == 0.0 holds and an equality check would accept either
    // zero.
    EXPECT_FALSE(std::signbit(v[10]));   // max(+0, -0) = +0
    EXPECT_TRUE(std::isnan(v[12]));      // min(NaN, 1) = NaN
    EXPECT_EQ(v[13], 1.0);
    EXPECT_EQ(v[16 + 3], -3.0);          // floor(-2.5)
    EXPECT_EQ(v[20 + 3], -2.0);          // ceil(-2.5)
}

TEST(RegisterOpsFacts, MaskImmInScalarKindIsTheBroadcast) {
    P p(ProcJitX64ScalarF64);
    p.begin_kernel("k", 15, 0, 0);
    p.mask_imm(4, 1);
    // Only emitted sizes are compared; neither kernel is ended or run. The length counts
    // everything since begin_kernel, so bytes emitted there would change both numbers.
    EXPECT_EQ(p.code->length, 20u);
    P q(ProcJitAvx2F64);
    q.begin_kernel("k", 15, 0, 0);
    q.mask_imm(4, 0);
    EXPECT_EQ(q.code->length, 5u);
}

}  // namespace
}  // namespace vexang::test
