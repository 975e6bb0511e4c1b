// The bool, integer, conversion, select and array ops of the forward interpreter on every
// workspace kind: one table of edge rows run through one tape recorded by the exports, one row per
// lane, with the values written out for the f64 and the f32 kinds; the lane kinds against the
// one-lane kind of their precision on mixed rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "recording/shadow_map.h"
#include "replay/discrete_model.h"
#include "replay/forward_ops.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwo63 = 9223372036854775808.0;

enum Res {
    Add, Sub, Mul, CmpLt, CmpGt, CmpEq, Round, Trunc, ToDouble, And, Or, Xor, Not, BoolSel, IntSel,
    GetD, GetI, GetMixed, GetEmpty, Bound, BoundOne, BoundEmpty, kResCount
};

struct DiscreteTape {
    Tape* tape = nullptr;
    u64 p = 0, q = 0, x = 0, c = 0, d = 0, e = 0;  // integer, double and bool inputs (per lane)
    u64 frozen = 0;                                // the frozen element of the mixed array
    u64 res[kResCount] = {};
    ~DiscreteTape() { VEXAPI_Ctl_FreeTape(tape); }
};

// The client's variables of the recording: the exports bind them, the replays write their cells.
struct Client {
    i64 p = 1, q = 2;
    double x = 0.5;
    bool c = true, d = false, e = true;
    i64 iout[kResCount] = {};
    double dout[kResCount] = {};
    bool bout[kResCount] = {};
    double mixed[3] = {1.25, 2.5, 0};
};

// Recorded through the exports, except what no export produces: the bool select pair (the
// address family has no bool select) and a read of an empty array (the recorders refuse it; a
// loaded tape may hold one). Mixed array: {passive 1.25, frozen differentiable (stored 2.5),
// random x}.
void record_discrete(DiscreteTape& o) {
    ModelRecorder m(256);  // small chunks: the ops span several
    Tape* t = m.tape();
    RecordingContext* rc = active_recording_context();
    static Client k;
    k = Client{};
    o.p = VEXAPI_iIntMarkAsInput(&k.p);
    o.q = VEXAPI_iIntMarkAsInput(&k.q);
    o.x = VEXAPI_MarkAsInput(&k.x);
    o.c = VEXAPI_BoolMarkAsInput(&k.c);
    o.d = VEXAPI_BoolMarkAsInput(&k.d);
    o.e = VEXAPI_BoolMarkAsInput(&k.e);
    ASSERT_EQ(o.p & 15, 15u);
    ASSERT_EQ(o.c & 15, 13u);
    o.frozen = VEXAPI_MarkAsDiff(&k.mixed[1]);
    VEXAPI_Assign(&k.x, &k.mixed[2], 0);
    auto lookup = [&](const void* a) { return shadow_lookup(rc, a); };
    VEXAPI_iIntAtt(&k.p, &k.q, &k.iout[Add]);
    VEXAPI_iIntStt(&k.p, &k.q, &k.iout[Sub]);
    VEXAPI_iIntMtt(&k.p, &k.q, &k.iout[Mul]);
    VEXAPI_iIntCmpLT(&k.p, &k.q, &k.bout[CmpLt]);
    VEXAPI_iIntCmpGT(&k.p, &k.q, &k.bout[CmpGt]);
    VEXAPI_iIntCmpEQ(&k.p, &k.q, &k.bout[CmpEq]);
    VEXAPI_iIntRoundFromDouble(&k.x, &k.iout[Round]);
    VEXAPI_iIntTruncFromDouble(&k.x, &k.iout[Trunc]);
    VEXAPI_iIntToDouble(&k.p, &k.dout[ToDouble]);
    VEXAPI_BoolAnd(&k.c, &k.d, &k.bout[And]);
    VEXAPI_BoolOr(&k.c, &k.d, &k.bout[Or]);
    VEXAPI_BoolXor(&k.c, &k.d, &k.bout[Xor]);
    VEXAPI_BoolNot(&k.c, &k.bout[Not]);
    VEXAPI_iIntIf(&k.c, &k.p, &k.q, &k.iout[IntSel]);
    for (Res r : {Add, Sub, Mul, Round, Trunc, IntSel}) o.res[r] = lookup(&k.iout[r]);
    for (Res r : {CmpLt, CmpGt, CmpEq, And, Or, Xor, Not}) o.res[r] = lookup(&k.bout[r]);
    o.res[ToDouble] = lookup(&k.dout[ToDouble]);
    // The bool select pair: one result slot, the true record first.
    o.res[BoolSel] = raw_variable(t, 13);
    op_record_append(t, BoolIfTrue, o.res[BoolSel], o.c, o.d, nullptr);
    op_record_append(t, BoolIfFalse, o.res[BoolSel], o.c, o.e, nullptr);
    static const double tD[3] = {10.5, 20.5, 30.5};
    VEXAPI_iIntArrayGetD(tD, 1, 3, &k.p, &k.dout[GetD]);
    static const i64 tI[3] = {7, (i64{1} << 40) + 3, -9};
    VEXAPI_iIntArrayGetI(tI, 1, 3, &k.p, &k.iout[GetI]);
    VEXAPI_iIntArrayGetD(k.mixed, 1, 3, &k.p, &k.dout[GetMixed]);
    static const double tS[4] = {1, 2, 2, 3};
    VEXAPI_iIntLowerBound(tS, 1, 4, &k.x, &k.iout[Bound]);
    static const double tOne[1] = {0.1};
    VEXAPI_iIntLowerBound(tOne, 1, 1, &k.x, &k.iout[BoundOne]);
    VEXAPI_iIntLowerBound(tS, 1, 0, &k.x, &k.iout[BoundEmpty]);
    for (Res r : {GetD, GetMixed}) o.res[r] = lookup(&k.dout[r]);
    for (Res r : {GetI, Bound, BoundOne, BoundEmpty}) o.res[r] = lookup(&k.iout[r]);
    o.res[GetEmpty] = record_g_op(t, ArrayGetD0, o.p, array_constant(t, 0, 0, {}), 0.0, 0.0, 0.0, nullptr, 0);
    o.tape = m.stop();
    ASSERT_NE(o.tape, nullptr);
    for (u64 r : o.res) ASSERT_NE(r, 0u);
}

struct In {
    i64 p = 0, q = 0;
    double x = 0;
    bool c = false, d = false, e = false;
};

// One edge row: the result it reads and its value in the f64 and the f32 kinds (an integer
// result compares as an integer, a bool as its byte, a double by its bits).
struct Row {
    Res res;
    In in;
    double want64;
    double want32;
};
struct IntRow {
    Res res;
    In in;
    i64 want64;
    i64 want32;
};

const std::vector<IntRow> kIntRows = {
    {Add, {INT64_MAX, 1}, INT64_MIN, 0},  // f32 lanes hold the low 32 bits: -1 + 1
    {Add, {INT32_MAX, 1}, i64{INT32_MAX} + 1, INT32_MIN},
    {Sub, {INT64_MIN, 1}, INT64_MAX, -1},
    {Mul, {3037000500, 3037000500}, -9223372036709301616, 145474192},
    {Round, {.x = 2.5}, 3, 3},
    {Round, {.x = -2.5}, -3, -3},
    {Round, {.x = 0.49999999999999994}, 0, 1},  // the float nearest to it is 0.5
    {Round, {.x = 3.0e9}, 3000000000, i64{3000000000} - (i64{1} << 32)},
    {Trunc, {.x = -2.9}, -2, -2},
    {Trunc, {.x = kTwo63}, INT64_MIN, INT32_MIN},
    {Trunc, {.x = kNaN}, INT64_MIN, INT32_MIN},
    {Trunc, {.x = 3.0e9}, 3000000000, INT32_MIN},
    {Trunc, {.x = -kTwo63}, INT64_MIN, INT32_MIN},
    {IntSel, {.p = 11, .q = 22, .c = true}, 11, 11},
    {IntSel, {.p = 11, .q = 22, .c = false}, 22, 22},
    {GetI, {.p = 1}, (i64{1} << 40) + 3, 3},
    {GetI, {.p = -5}, 7, 7},
    {GetI, {.p = 3 + 7}, -9, -9},
    {Bound, {.x = 0.5}, 0, 0},
    {Bound, {.x = 2.0}, 1, 1},
    {Bound, {.x = 2.5}, 3, 3},
    {Bound, {.x = 4.0}, 4, 4},
    {Bound, {.x = 10.0}, 4, 4},
    {Bound, {.x = kNaN}, 0, 0},
    {BoundOne, {.x = 0.1}, 0, 1},  // the f32 key, rounded to float, lies above the stored double
    {BoundEmpty, {.x = 1.0}, 0, 0},
};

const std::vector<Row> kRows = {
    {CmpLt, {-1, 0}, 1, 1},
    {CmpGt, {-1, 0}, 0, 0},
    {CmpEq, {5, 5}, 1, 1},
    {CmpEq, {(i64{1} << 32) + 5, 5}, 0, 1},  // equal in the low 32 bits
    {ToDouble, {.p = (i64{1} << 53) + 1}, 9007199254740992.0, 1.0},
    {ToDouble, {.p = (i64{1} << 24) + 1}, 16777217.0, 16777216.0},
    {ToDouble, {.p = -3}, -3.0, -3.0},
    {And, {.c = true, .d = true}, 1, 1},
    {And, {.c = true, .d = false}, 0, 0},
    {Or, {.c = false, .d = true}, 1, 1},
    {Or, {.c = false, .d = false}, 0, 0},
    {Xor, {.c = true, .d = true}, 0, 0},
    {Xor, {.c = false, .d = true}, 1, 1},
    {Not, {.c = false}, 1, 1},
    {Not, {.c = true}, 0, 0},
    {BoolSel, {.c = true, .d = true, .e = false}, 1, 1},
    {BoolSel, {.c = false, .d = true, .e = false}, 0, 0},
    {BoolSel, {.c = false, .d = false, .e = true}, 1, 1},
    {GetD, {.p = -5}, 10.5, 10.5},
    {GetD, {.p = 3 + 7}, 30.5, 30.5},
    {GetD, {.p = 1}, 20.5, 20.5},
    {GetD, {.p = INT64_MIN}, 10.5, 10.5},
    {GetMixed, {.p = 0}, 1.25, 1.25},
    {GetMixed, {.p = 1}, 2.5, 2.5},  // the stored value, not the overwritten frozen cell
    {GetMixed, {.p = 2, .x = 0.75}, 0.75, 0.75},
    {GetEmpty, {.p = 2}, 0, 0},
};

template <class K>
void write_row(Workspace<K>& ws, const DiscreteTape& o, int lane, const In& in) {
    using E = typename K::E;
    set_int(ws, o.p, lane, in.p);
    set_int(ws, o.q, lane, in.q);
    ws.set_value(o.x, lane, static_cast<E>(in.x));
    set_bool(ws, o.c, lane, in.c);
    set_bool(ws, o.d, lane, in.d);
    set_bool(ws, o.e, lane, in.e);
}

template <class K>
class DiscreteOpsTest : public ::testing::Test {};

using AllKinds = ::testing::Types<KindScalarF64, KindScalarF32, KindAvx2F64, KindAvx2F32, KindAvx512F64,
                                  KindAvx512F32, KindArm64F64, KindArm64F32>;
TYPED_TEST_SUITE(DiscreteOpsTest, AllKinds);

// Every edge row on every lane position: W rows per replay, shifted by one row per replay so that
// each row lands in every lane.
TYPED_TEST(DiscreteOpsTest, EdgeRowsOnEveryLane) {
    using K = TypeParam;
    using E = typename K::E;
    DiscreteTape o;
    record_discrete(o);
    Workspace<K> ws(o.tape);
    // The caller overwrote the frozen element's cell after recording.
    reinterpret_cast<double*>(ws.value_store[o.frozen & 15].data())[o.frozen >> 4] = 99.0;

    const u64 n = kIntRows.size() + kRows.size();
    auto in_of = [&](u64 i) { return i < kIntRows.size() ? kIntRows[i].in : kRows[i - kIntRows.size()].in; };
    for (u64 start = 0; start < n; ++start) {
        for (int l = 0; l < K::W; ++l) write_row(ws, o, l, in_of((start + l) % n));
        VEXAPI_Ctl_ForwardWS(o.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        for (int l = 0; l < K::W; ++l) {
            const u64 i = (start + l) % n;
            if (i < kIntRows.size()) {
                const IntRow& r = kIntRows[i];
                const i64 want = K::single ? r.want32 : r.want64;
                ASSERT_EQ(get_int(ws, o.res[r.res], l), want) << "int row " << i << " lane " << l;
                continue;
            }
            const Row& r = kRows[i - kIntRows.size()];
            const double want = K::single ? r.want32 : r.want64;
            const u64 code = o.res[r.res];
            if ((code & 10) == 8) {
                ASSERT_EQ(ws.bool_byte(code, l), want != 0 ? 1 : 0) << "row " << i << " lane " << l;
            } else {
                const E got = ws.value(code, l), w = static_cast<E>(want);
                ASSERT_EQ(std::memcmp(&got, &w, sizeof(E)), 0) << "row " << i << " lane " << l << " got " << got;
            }
        }
    }
}

// The integer select's second record alone, with a true condition, keeps the cell as it was.
TEST(DiscreteOps, IntFalseRecordAloneKeepsTheCell) {
    ModelRecorder m(256);
    Tape* t = m.tape();
    const u64 c = raw_variable(t, 13), f = raw_variable(t, 15), r = raw_variable(t, 15);
    op_record_append(t, iIntIfFalse, r, c, f, nullptr);
    Tape* tape = m.stop();
    ASSERT_NE(tape, nullptr);
    Workspace<KindAvx2F64> ws(tape);
    for (int l = 0; l < 4; ++l) {
        set_bool(ws, c, l, l % 2 == 0);
        set_int(ws, f, l, -7);
        set_int(ws, r, l, INT64_MAX - l);
    }
    VEXAPI_Ctl_ForwardWS(tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, nullptr);
    EXPECT_EQ(get_int(ws, r, 0), INT64_MAX);
    EXPECT_EQ(get_int(ws, r, 1), -7);
    EXPECT_EQ(get_int(ws, r, 2), INT64_MAX - 2);
    EXPECT_EQ(get_int(ws, r, 3), -7);
    VEXAPI_Ctl_FreeTape(tape);
}

// Lane l of a lane kind is the one-lane kind of its precision run on lane l's inputs, over rows
// that mix every op's operands.
TYPED_TEST(DiscreteOpsTest, LanesMatchTheOneLaneKind) {
    using K = TypeParam;
    using E = typename K::E;
    using One = std::conditional_t<K::single, KindScalarF32, KindScalarF64>;
    if constexpr (K::W > 1) {
        DiscreteTape o;
        record_discrete(o);
        Workspace<K> ws(o.tape);
        std::vector<In> rows;
        for (int l = 0; l < K::W; ++l)
            rows.push_back({l * 7919 - 20, 3 - l, -3.0 + 0.37 * l, l % 2 == 0, l % 3 == 0, l % 5 != 0});
        for (int l = 0; l < K::W; ++l) write_row(ws, o, l, rows[l]);
        VEXAPI_Ctl_ForwardWS(o.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        for (int l = 0; l < K::W; ++l) {
            Workspace<One> one(o.tape);
            write_row(one, o, 0, rows[l]);
            VEXAPI_Ctl_ForwardWS(o.tape, one.v, one.d, &one.flags, One::kind, nullptr);
            for (u64 code : o.res) {
                if ((code & 10) == 10) {
                    ASSERT_EQ(get_int(ws, code, l), get_int(one, code)) << l;
                } else if (code & 8) {
                    ASSERT_EQ(ws.bool_byte(code, l), one.bool_byte(code)) << l;
                } else {
                    const E a = ws.value(code, l), b = one.value(code);
                    ASSERT_EQ(std::memcmp(&a, &b, sizeof(E)), 0) << l;
                }
            }
        }
    }
}

}  // namespace
