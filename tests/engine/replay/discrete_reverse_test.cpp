// The adjoint of array reads by an active index: each lane's adjoint reaches the element that
// lane selected (lane by lane into a scalar cell, in its own lane of a per-lane cell), gradients
// through frozen, random and mixed arrays against central differences of recorded models, and
// reads that route nothing (value arrays, non-differentiable codes, passive elements, the bool,
// integer and conversion ops).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "replay/discrete_model.h"
#include "replay/reverse_drive.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// Four lanes read one unflagged scalar element with adjoints 1, 2, 0, 0: 1 assigned, 2 added,
// the zeros added, flag set; per-lane elements get each lane in its own lane, 0 in the others.
TEST(ArrayGetAdjoint, LanesMeetInAScalarCellAndStayInTheirOwnLanes) {
    ModelRecorder m(256);
    Tape* t = m.tape();
    const u64 p = raw_variable(t, 15);
    Rec s[3] = {m.input(1.0, 3), m.input(2.0, 3), m.input(3.0, 3)};
    Rec a[3] = {m.input(1.0, 7), m.input(2.0, 7), m.input(3.0, 7)};
    const u64 ts = array_constant(t, 3, 3, {s[0].code, s[1].code, s[2].code});
    const u64 ta = array_constant(t, 3, 3, {a[0].code, a[1].code, a[2].code});
    const u64 rs = record_g_op(t, ArrayGetD3, p, ts, 0, 0, 0, nullptr, 3);
    const u64 ra = record_g_op(t, ArrayGetD3, p, ta, 0, 0, 0, nullptr, 7);
    Tape* tape = m.stop();
    ASSERT_NE(tape, nullptr);
    ASSERT_EQ(rs & 15, 7u);  // a per-lane index gives a per-lane result

    Workspace<KindAvx2F64> ws(tape);
    const i64 sel_a[4] = {0, 1, 2, 2};
    for (int l = 0; l < 4; ++l) set_int(ws, p, l, 1);
    for (const Rec& e : s) ws.set_value(e.code, 0, e.value);
    VEXAPI_Ctl_ForwardWS(tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, nullptr);
    EXPECT_EQ(ws.value(rs, 3), 2.0);
    ws.begin_seeds();
    const double g[4] = {1.0, 2.0, 0.0, 0.0};
    for (int l = 0; l < 4; ++l) ws.seed(rs, l, g[l]);
    VEXAPI_Ctl_ReverseWS(tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, nullptr);
    EXPECT_TRUE(ws.flagged(s[1].code));
    EXPECT_EQ(ws.adj_cell(s[1].code), 3.0);
    EXPECT_FALSE(ws.flagged(s[0].code));
    EXPECT_FALSE(ws.flagged(s[2].code));

    for (int l = 0; l < 4; ++l) set_int(ws, p, l, sel_a[l]);
    // Stale adjoint cells: an unflagged per-lane element must not keep them in lanes not read.
    for (int l = 0; l < 4; ++l)
        for (const Rec& e : a) ws.adj_cell(e.code, l) = 99.0;
    VEXAPI_Ctl_ForwardWS(tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, nullptr);
    ws.begin_seeds();
    const double h[4] = {1.0, 2.0, 3.0, 4.0};
    for (int l = 0; l < 4; ++l) ws.seed(ra, l, h[l]);
    VEXAPI_Ctl_ReverseWS(tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, nullptr);
    const double want[3][4] = {{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 4}};
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 4; ++l) EXPECT_EQ(ws.adjoint(a[k].code, l), want[k][l]) << k << " " << l;
    VEXAPI_Ctl_FreeTape(tape);
}

// Reads that give no adjoint: a value array (43), non-differentiable codes (44), the passive
// element of a mixed array (52), and the integer, bool and conversion ops on differentiable
// operands' neighbours. Nothing is flagged but the seeds' own cells.
TEST(ArrayGetAdjoint, InertReadsAndOpsChangeNothing) {
    ModelRecorder m(256);
    Tape* t = m.tape();
    const u64 p = raw_variable(t, 15);
    Rec x = m.input(0.5, 7);
    Rec nd = m.input(4.0, 5);  // random, not differentiable
    const u64 r43 = record_g_op(t, ArrayGetD0, p, array_constant(t, 0, 2, {double_bits(1), double_bits(2)}), 0, 0, 0,
                                nullptr, 0);
    const u64 r44 = record_g_op(t, ArrayGetD1, p, array_constant(t, 1, 1, {nd.code}), 0, 0, 0, nullptr, 5);
    const u64 r52 = record_g_op(t, ArrayGetD4, p, array_constant(t, 4, 2, {0, double_bits(1.5), x.code, double_bits(0.5)}),
                                0, 0, 0, nullptr, 7);
    const u64 ri = emit_op<iIntTrunc>(t, x.code, 0, 0.5, 0, 0, nullptr, 0);
    const u64 rd = emit_op<iIntToDouble>(t, ri, 0, 0, 0, 0, nullptr, 0);
    Tape* tape = m.stop();
    ASSERT_NE(tape, nullptr);
    Workspace<KindAvx2F64> ws(tape);
    for (int l = 0; l < 4; ++l) set_int(ws, p, l, 0);
    VEXAPI_Ctl_ForwardWS(tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, nullptr);
    EXPECT_EQ(ws.value(r52, 2), 1.5);
    ws.begin_seeds();
    for (u64 r : {r43, r44, rd}) EXPECT_FALSE(kind_differentiable(code_bank(r)));
    for (int l = 0; l < 4; ++l) ws.seed(r52, l, 1.0);
    ws.adj_cell(x.code, 1) = 7.0;
    VEXAPI_Ctl_ReverseWS(tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, nullptr);
    EXPECT_FALSE(ws.flagged(x.code));
    EXPECT_EQ(ws.adj_cell(x.code, 1), 7.0);
    EXPECT_FALSE(ws.flagged(nd.code));
    VEXAPI_Ctl_FreeTape(tape);
}

// out = g * g * x with g = t[p], recorded through the exports: the elements are frozen leaves
// (kind 2), per-lane and scalar inputs (kind 3), or passive, frozen and random together (kind 4).
// Recorded with the element values given, so that differences of frozen elements re-record.
struct GradModel {
    Tape* tape = nullptr;
    u64 p = 0, x = 0, out = 0;
    u64 elem[4] = {};
    ~GradModel() { VEXAPI_Ctl_FreeTape(tape); }
};

void record_grad(GradModel& gm, int kind, const double (&e)[4]) {
    ModelRecorder m(256);
    static i64 index;
    static double t[4], x, g, gg, out;
    index = 0;  // recorded with index 0: g = e[0]
    gm.p = VEXAPI_iIntMarkAsInput(&index);
    x = 0.75;
    gm.x = VEXAPI_MarkAsInput(&x);
    for (int k = 0; k < 4; ++k) {
        t[k] = e[k];
        const bool leaf = kind == 2 || (kind == 4 && k == 1);
        const bool passive = kind == 4 && k == 0;
        gm.elem[k] = leaf ? VEXAPI_MarkAsDiff(&t[k])
                     : passive ? 0
                     : k % 2 ? VEXAPI_MarkAsInputScalar(&t[k])
                             : VEXAPI_MarkAsInput(&t[k]);
    }
    g = t[0];
    const u64 before = op_count(m.tape());
    VEXAPI_iIntArrayGetD(t, 1, 4, &index, &g);
    ASSERT_EQ(op_count(m.tape()), before + 1);
    gg = g * g;
    VEXAPI_Mtt(&g, &g, &gg);
    out = gg * x;
    VEXAPI_Mtt(&gg, &x, &out);
    gm.out = VEXAPI_Ctl_GetVarIdx(&out);
    gm.tape = m.stop();
    ASSERT_NE(gm.tape, nullptr);
    ASSERT_EQ(gm.out & 3, 3u);
}

template <class K>
void set_inputs(Workspace<K>& ws, const GradModel& gm, const double (&e)[4], int lane, i64 index, double x) {
    using E = typename K::E;
    set_int(ws, gm.p, lane, index);
    ws.set_value(gm.x, lane, static_cast<E>(x));
    for (int k = 0; k < 4; ++k)
        if (gm.elem[k] & 1) {
            ws.set_value(gm.elem[k], (gm.elem[k] & 4) ? lane : 0, static_cast<E>(e[k]));
        }
}

// out of one lane on scalar-f64, recorded with elements e.
double replay_one(int kind, const double (&e)[4], i64 index, double x) {
    GradModel gm;
    record_grad(gm, kind, e);
    Workspace<KindScalarF64> ws(gm.tape);
    set_inputs(ws, gm, e, 0, index, x);
    VEXAPI_Ctl_ForwardWS(gm.tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, nullptr);
    return ws.value(gm.out);
}

template <class K>
class ArrayGetGradient : public ::testing::Test {};
using AllKinds = ::testing::Types<KindScalarF64, KindScalarF32, KindAvx2F64, KindAvx2F32, KindAvx512F64,
                                  KindAvx512F32, KindArm64F64, KindArm64F32>;
TYPED_TEST_SUITE(ArrayGetGradient, AllKinds);

TYPED_TEST(ArrayGetGradient, MatchesCentralDifferences) {
    using K = TypeParam;
    using E = typename K::E;
    const double e[4] = {1.5, -0.75, 2.25, 0.5};
    for (int kind : {2, 3, 4}) {
        GradModel gm;
        record_grad(gm, kind, e);
        Workspace<K> ws(gm.tape);
        // Lane l reads index l - 1 (clamped), l + 1 from lane 4 on: every element, both clamps.
        auto index_of = [](int l) { return i64{l} - 1 + (l >= 4 ? 2 : 0); };
        auto x_of = [](int l) { return 0.75 + 0.125 * l; };
        for (int l = 0; l < K::W; ++l) set_inputs(ws, gm, e, l, index_of(l), x_of(l));
        VEXAPI_Ctl_ForwardWS(gm.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        ws.begin_seeds();
        for (int l = 0; l < ((gm.out & 4) ? K::W : 1); ++l) ws.seed(gm.out, l, E(1));
        VEXAPI_Ctl_ReverseWS(gm.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);

        for (int k = 0; k < 4; ++k) {
            if (!gm.elem[k]) continue;
            // The client's derivative by element k: the lanes' differences, summed for a scalar cell.
            double want_sum = 0;
            for (int l = 0; l < K::W; ++l) {
                const double hstep = 1e-6;
                double up[4], down[4];
                for (int j = 0; j < 4; ++j) up[j] = down[j] = e[j];
                up[k] += hstep;
                down[k] -= hstep;
                const double fd = (replay_one(kind, up, index_of(l), x_of(l)) -
                                   replay_one(kind, down, index_of(l), x_of(l))) / (2 * hstep);
                if (gm.elem[k] & 4) {
                    EXPECT_NEAR(ws.adjoint(gm.elem[k], l), fd, K::single ? 1e-4 : 1e-7)
                        << "kind " << kind << " element " << k << " lane " << l;
                } else {
                    want_sum += fd;
                }
            }
            if (!(gm.elem[k] & 4)) {
                EXPECT_NEAR(ws.adjoint(gm.elem[k]), want_sum, K::single ? 1e-4 * K::W : 1e-7 * K::W)
                    << "kind " << kind << " element " << k;
            }
        }
    }
}

}  // namespace
