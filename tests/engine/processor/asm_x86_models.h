// Models shared by the x86 assembly text kernel tests (AVX2 and AVX-512): a forward model of
// arithmetic, comparisons, masks, selects, integer operations and conversions over every slot kind,
// a reverse model of the arithmetic and select rules, and their bit-for-bit comparisons against
// the interpreter.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "compile/compiled_kernel_table.h"
#include "compile/reverse_kernels_fixture.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_bool.h"
#include "vexaNG/apiNG_compile.h"
#include "vexaNG/apiNG_int.h"

namespace vexang::test::asm_x86 {

using testing_support::PublicRecording;

// Runs the same recorded program twice, once through the interpreter and once through a compiled
// kernel, and compares the memory both leave behind. A caller builds two instances of one model,
// so both tapes share one slot layout. For forward tests it compiles one tape beforehand;
// set_inputs then fills two workspaces with the same edge-case values, and replay_both compares
// the value planes byte by byte. reverse_equal compiles both tapes itself and compares adjoints.
// expect_pairwise_lane_sum covers the lane sum, where kernels are held to an order of their own
// and not to the interpreter's.
constexpr double kTwo63 = 9223372036854775808.0;
// Values where rounding and conversion are easy to get wrong. 0.49999999999999994 is the largest
// double below 0.5: adding 0.5 in the default rounding mode gives 1.0, so a careless round returns
// 1 and not 0. 4503599627370497 is 2^52 + 1, where adding 0.5 ties up to 2^52 + 2. 2^63 and 1e19
// do not fit int64, and 3e9 and 2147483647.5 lie above the int32 maximum. set_inputs picks by
// position, so inserting an entry changes which x meets which y.
const double kGrid[] = {0.3,  -0.0, INFINITY, -INFINITY, NAN,   1e-310, -2.5,   2.5,  3e9,   -3e9,  kTwo63,
                        -kTwo63, 0.49999999999999994, -0.49999999999999994, 1e300, 0.5, 4503599627370497.0,
                        -1.0, 7.0, 0.0, 2147483647.5, -2147483648.5, 1e19, 3.75};
constexpr int kGridSize = sizeof kGrid / sizeof kGrid[0];
const i64 kIntGrid[] = {-1, (i64{1} << 53) + 1, INT64_MIN, INT64_MAX, 3, 0, -(i64{1} << 40) - 7, 4000000000};
constexpr int kIntGridSize = sizeof kIntGrid / sizeof kIntGrid[0];

// Two segments without transcendental or array operations: floating arithmetic, comparisons,
// classifications and selects over per-lane and scalar inputs, frozen leaves and constants; then
// integer and bool operations and the conversions, per lane and scalar.
struct ForwardModel {
    PublicRecording rec;
    double *x, *y, *s;
    int64_t k = 0;
    u64 cx = 0, cy = 0, cs = 0, ck = 0;
    // Operations are recorded through pointers, so cells must not move: emplace_back on a deque
    // leaves earlier elements in place, where a growing vector would relocate them. A deque<bool>
    // also holds real bool objects whose address can be taken, unlike vector<bool>.
    std::deque<int64_t> ints;
    std::deque<bool> bools;
    std::deque<double> dbl;
    int64_t* i(int64_t v) { return &ints.emplace_back(v); }
    bool* b(bool v) { return &bools.emplace_back(v); }
    double* d(double v = 0.0) { return &dbl.emplace_back(v); }
    ForwardModel() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        s = rec.cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_iIntMarkAsInput(&k);
        double* f = rec.cell(1.25);   // frozen, per lane
        double* g = rec.cell(-3.5);   // frozen, scalar
        VEXAPI_MarkAsDiff(f);
        VEXAPI_MarkAsDiffScalar(g);
        // Static, so the address stays valid after the constructor returns. It is marked neither
        // as input nor as diff, which makes it a constant operand, as is five below.
        static const double nan = NAN;
        double* p = d();
        VEXAPI_Mtt(x, y, p);
        VEXAPI_Att(p, s, d());
        VEXAPI_Stt(x, f, d());
        VEXAPI_Dtt(x, y, d());
        VEXAPI_Dct(1.0, s, d());
        VEXAPI_Mtt(g, s, d());  // scalar result
        VEXAPI_Att(f, g, d());
        VEXAPI_Stc(x, -0.0, d());
        VEXAPI_Nt(p, d());
        VEXAPI_Sqrtt(y, d());
        VEXAPI_Abst(x, d());
        VEXAPI_Maxtt(x, y, d());
        VEXAPI_Mintt(x, s, d());
        VEXAPI_Maxtc(x, NAN, d());
        VEXAPI_Floort(x, d());
        VEXAPI_Ceilt(y, d());
        VEXAPI_Trunct(p, d());
        bool* lt = b(true);
        VEXAPI_CmpLT(x, y, lt);
        VEXAPI_CmpLE(x, y, b(false));
        VEXAPI_CmpGT(x, y, b(false));
        VEXAPI_CmpGE(p, y, b(false));
        VEXAPI_CmpEQ(x, y, b(false));
        bool* ne = b(false);
        VEXAPI_CmpNE(x, y, ne);
        VEXAPI_CmpNE(x, &nan, b(true));
        VEXAPI_CmpEQ(s, g, b(false));  // scalar bool
        VEXAPI_IsNan(x, b(false));
        VEXAPI_IsFinite(x, b(false));
        VEXAPI_IsInf(y, b(false));
        VEXAPI_If(lt, x, y, d());
        VEXAPI_If(ne, p, s, d());
        // Ends the first segment. x, y, s, lt and ne are used on both sides, so double and bool
        // values have to carry over from one segment to the next.
        VEXAPI_CheckPoint();
        int64_t* n = i(0);
        VEXAPI_iIntRoundFromDouble(x, n);
        int64_t* m = i(1);
        VEXAPI_iIntTruncFromDouble(y, m);
        VEXAPI_iIntRoundFromDouble(y, i(0));
        VEXAPI_iIntTruncFromDouble(x, i(0));
        int64_t* sr = i(0);
        VEXAPI_iIntRoundFromDouble(s, sr);  // scalar int
        VEXAPI_iIntTruncFromDouble(s, i(0));
        int64_t* sum = i(1);
        VEXAPI_iIntAtt(n, m, sum);
        VEXAPI_iIntStt(n, &k, i(0));
        VEXAPI_iIntMtt(&k, m, i(0));
        VEXAPI_iIntMtt(&k, &k, i(0));
        static const int64_t five = 5;
        VEXAPI_iIntAtt(n, &five, i(0));
        // Both operands are scalar here, while the addition before it mixes the per-lane n with
        // the same constant.
        VEXAPI_iIntAtt(sr, &five, i(0));
        bool* ilt = b(true);
        VEXAPI_iIntCmpLT(n, m, ilt);
        VEXAPI_iIntCmpEQ(n, &k, b(false));
        VEXAPI_iIntCmpGT(&k, m, b(false));
        bool* both = b(true);
        VEXAPI_BoolAnd(lt, ilt, both);
        VEXAPI_BoolOr(ne, ilt, b(false));
        VEXAPI_BoolXor(lt, ne, b(false));
        VEXAPI_BoolNot(both, b(false));
        int64_t* pick = i(0);
        VEXAPI_iIntIf(both, n, &k, pick);
        VEXAPI_iIntToDouble(pick, d());
        VEXAPI_iIntToDouble(&k, d());
        VEXAPI_iIntToDouble(n, d());
        VEXAPI_iIntToDouble(sr, d());
        // Every result cell came from i, b or d, so these three loops reach all of them. A new
        // operation needs no extra marking as long as its result is taken from one of these
        // helpers.
        for (int64_t& v : ints) VEXAPI_iIntMarkAsOutput(&v);
        for (bool& v : bools) VEXAPI_BoolMarkAsOutput(&v);
        for (double& v : dbl) VEXAPI_MarkAsOutput(&v);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        ck = VEXAPI_Ctl_GetVarIdx(&k);
        rec.stop();
    }
};

template <class K>
void set_inputs(testing_support::Workspace<K>& w, const ForwardModel& m, int run) {
    using E = typename K::E;
    using I = typename K::I;
    for (int l = 0; l < K::W; ++l) {
        // Lanes walk through the grid from run to run, with y seven entries ahead of x. With W =
        // 8, run 1 and lane 2, x is kGrid[10] = 2^63 and y is kGrid[17] = -1.0.
        w.set_value(m.cx, l, static_cast<E>(kGrid[(run * K::W + l) % kGridSize]));
        w.set_value(m.cy, l, static_cast<E>(kGrid[(run * K::W + l + 7) % kGridSize]));
        const I v = static_cast<I>(kIntGrid[(run * K::W + l) % kIntGridSize]);
        // The low four bits of the code choose the plane and the rest is the slot, each slot
        // taking W consecutive integers. The size check keeps the copy inside the plane.
        std::vector<u8>& plane = w.value_store[m.ck & 15];
        const u64 at = ((m.ck >> 4) * K::W + l) * sizeof(I);
        if (at + sizeof v <= plane.size()) std::memcpy(plane.data() + at, &v, sizeof v);
    }
    w.set_value(m.cs, 0, static_cast<E>(kGrid[(run + 9) % kGridSize]));
}

// Every value bank, bit for bit.
template <class K>
void expect_same_planes(const testing_support::Workspace<K>& want, const testing_support::Workspace<K>& got,
                        const std::string& what) {
    for (int b : {1, 3, 5, 7, 9, 11, 13, 15}) {
        ASSERT_EQ(want.value_store[b].size(), got.value_store[b].size());
        // Comparing bytes tells -0.0 from 0.0 and one NaN payload from another, which == on
        // floating values could not do.
        for (size_t at = 0; at < want.value_store[b].size(); ++at)
            ASSERT_EQ(want.value_store[b][at], got.value_store[b][at]) << what << " bank " << b << " byte " << at;
    }
}

template <class K>
void replay_both(ForwardModel& plain, ForwardModel& compiled, bool expect_compiled, const std::string& what) {
    // Covers 48 lanes, twice the 24 grid entries. With W = 16 that is three runs, and kGrid[0]
    // lands first in lane 0 and then in lane 8 of run 1, since 16 + 8 = 24.
    for (int run = 0; run * K::W < 2 * kGridSize; ++run) {
        KernelWorkspace<K> want(plain.rec.tape), got(compiled.rec.tape);
        set_inputs<K>(want, plain, run);
        set_inputs<K>(got, compiled, run);
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, &ws);
        VEXAPI_Ctl_ForwardWS(compiled.rec.tape, got.v, got.d, &got.flags, K::kind, &gs);
        EXPECT_FALSE(ws.forward_used_compiled);
        // Without this check a kernel that was silently skipped would pass, because the
        // interpreter would be compared with itself. Callers pass false where falling back is the
        // expected result.
        EXPECT_EQ(gs.forward_used_compiled != 0, expect_compiled) << what;
        expect_same_planes<K>(want, got, what + " run " + std::to_string(run));
    }
}

// Reverse rules without routine calls over two segments: products (fused), quotients, selects,
// minimum and maximum, absolute value, square root, frozen leaves and an adjoint tap.
struct ArithModel : ReverseModel {
    std::deque<bool> conds;
    ArithModel() {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        double* f = cell(1.25);
        double* g = cell(-0.75);
        VEXAPI_MarkAsDiff(f);
        VEXAPI_MarkAsDiffScalar(g);
        double *xy = cell(), *q = cell(), *a = cell(), *m = cell(), *r = cell(), *h = cell();
        VEXAPI_Mtt(x, y, xy);
        VEXAPI_Dtt(xy, s, q);
        VEXAPI_MarkAdjointTap(q);
        VEXAPI_Mtt(f, x, h);
        VEXAPI_Att(h, g, out());
        VEXAPI_CheckPoint();
        // q comes from the first segment, so its adjoint has to travel back over the checkpoint.
        // The absolute value also keeps a negative q out of the square root.
        VEXAPI_Abst(q, a);
        VEXAPI_Sqrtt(a, r);
        VEXAPI_Maxtt(x, y, m);
        VEXAPI_Mintt(q, s, out());
        VEXAPI_Stt(m, r, out());
        // Both operands are one cell, so its adjoint must receive two contributions, 2 * x times
        // the seed in total.
        VEXAPI_Mtt(x, x, out());
        VEXAPI_Nt(y, out());
        VEXAPI_Mtc(g, 3.0, out());
        bool* c = &conds.emplace_back(*x < *y);
        VEXAPI_CmpLT(x, y, c);
        VEXAPI_If(c, q, r, out());
        VEXAPI_Dtt(s, y, out());
        finish(x, y, s, {q, h, g});
    }
};

// Checked adjoints bit for bit (NaN as NaN), scalar cells included.
template <class K>
std::string strict_difference(const ReverseModel& m, const KernelWorkspace<K>& want, const KernelWorkspace<K>& got) {
    using E = typename K::E;
    return first_lane_difference(m.checked, "checked", want, got, adjoint_of<K>,
                                 [](E a, E b, bool) { return same_bits(a, b); });
}

// The compiled model comes first here, while replay_both takes the plain one first.
template <class K, class Model>
void reverse_equal(u32 id, Model& compiled, Model& plain) {
    // The oracle holds kernels of another family, so its replay takes the same segment drive.
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(16));
    ::testing::internal::CaptureStderr();
    VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(id));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // One kernel per segment: a tape with one checkpoint must yield two.
    ASSERT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), compiled.tape()->checkpoints.size + 1);
    for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
        KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
        prepare_reverse(want, plain, run, false);
        prepare_reverse(got, compiled, run, true);
        ReplayStats ws{}, gs{};
        ::testing::internal::CaptureStderr();  // the family mismatch notice
        VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
        ::testing::internal::GetCapturedStderr();
        VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
        ASSERT_FALSE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&ws));
        ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
        ASSERT_EQ(strict_difference(plain, want, got), "") << "id " << id << " run " << run;
    }
}

// y = x * s with x = (big, 1, -big, 1, ...) and every seed 1, reversed by the kernel of backend id
// and by that of peer: the scalar adjoint of s is the lane sum in the fixed halving order
// (l_j + l_(j+W/2) first), W/2 here, and the same from both. (The interpreter adds the lanes in
// lane order, a documented difference: 1 here.)
template <class K>
void expect_pairwise_lane_sum(u32 id, u32 peer) {
    using E = typename K::E;
    // Large enough that adding 1 is lost to rounding: doubles near 1e16 are 2 apart and floats
    // near 1e8 are 8 apart.
    const E big = sizeof(E) == 8 ? E(1e16) : E(1e8);
    const E lanes[4] = {big, E(1), -big, E(1)};
    E result[2] = {0, 0};
    const u32 ids[2] = {id, peer};
    for (int which = 0; which < 2; ++which) {
        PublicRecording rec;
        double *x = rec.cell(1.0), *s = rec.cell(1.0), *yv = rec.cell(0.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_Mtt(x, s, yv);
        VEXAPI_MarkAsOutput(yv);
        const u64 cx = rec.code(x), cs = rec.code(s), cy = rec.code(yv);
        Tape* t = rec.stop();
        ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(ids[which])), 1u);
        KernelWorkspace<K> ws(t);
        for (int l = 0; l < K::W; ++l) ws.set_value(cx, l, lanes[l % 4]);
        ws.set_value(cs, 0, E(1));
        VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l) ws.seed(cy, l, E(1));
        ReplayStats st{};
        VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, &st);
        EXPECT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&st));
        result[which] = ws.adjoint(cs, 0);
    }
    // With W = 8, the first halving gives 2 big, 2, -2 big, 2, the second gives 0 and 4, and the
    // last gives 4 = W / 2. Each step is exact, so plain equality is enough.
    EXPECT_EQ(result[0], E(K::W / 2)) << "id " << id;
    EXPECT_EQ(result[0], result[1]) << "id " << id << " against id " << peer;
}

}  // namespace vexang::test::asm_x86
