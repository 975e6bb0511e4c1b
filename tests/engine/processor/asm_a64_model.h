// A recording for the AArch64 text kernels: four segments without math calls over inputs of every
// slot kind (per-lane and scalar doubles, integers and bools, a frozen double, constants).
//   0  arithmetic, rounding, compares with NaN, classification, masks and selects;
//   1  integers and conversions (inputs at +-2^63, NaN, halves);
//   2  table reads (one of {code, value} pairs, read with stride 2), selections from a list with indices below 0 and at or above n,
//      lower bounds over a table (n = 1, 5, 8), a mixed list and runs of 3 and 9 consecutive slots;
//   3  a lower bound over nine scattered elements (the text kernels refuse it).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

namespace vexang::test {

// The workspace planes plus the single-precision copies that float kernels read.
template <class K>
struct AsmWorkspace : testing_support::Workspace<K> {
    // The plane table holds plain pointers while the tape hands out const ones, so const is cast
    // away. The tape must outlive the workspace, which keeps these pointers. The frozen planes are
    // the even numbers from 2 to 14.
    explicit AsmWorkspace(Tape* t) : testing_support::Workspace<K>(t) {
        this->v[VEXAPI_VT_F32Constants] = const_cast<float*>(VEXAPI_Ctl_TapeF32ConstPlane(t));
        this->v[VEXAPI_VT_I32Constants] = const_cast<int32_t*>(VEXAPI_Ctl_TapeI32ConstPlane(t));
        for (int b = 2; b < 16; b += 2)
            this->v[VEXAPI_VT_F32FrozenBase + b] = const_cast<float*>(VEXAPI_Ctl_TapeF32FrozenPlane(t, b));
    }
    // The low four bits of a code pick the plane and the rest is the slot; bit 2 marks a plane
    // with one cell per lane. Code 61 is plane 13, slot 3, so the cell is 3 * W + lane; code 57 is
    // plane 9, slot 3, a scalar cell, and lane is ignored.
    void set_int(u64 code, int lane, i64 x) {
        using I = typename K::I;
        const I v = static_cast<I>(x);
        u8* cell = this->value_store[code & 15].data() + ((code & 4) ? (code >> 4) * K::W + lane : (code >> 4)) * sizeof(I);
        // The store is an array of bytes, so the value is copied in without assuming alignment for
        // I.
        std::memcpy(cell, &v, sizeof v);
    }
    // A bool takes one byte, so the cell index is the byte offset and needs no scaling as in
    // set_int.
    void set_bool(u64 code, int lane, bool x) {
        this->value_store[code & 15][(code & 4) ? (code >> 4) * K::W + lane : (code >> 4)] = x ? 1 : 0;
    }
};

inline constexpr double kAsmTwo63 = 9223372036854775808.0;
// The values sit on the edges of conversions and rounding: 9.3e18 lies just above 2^63, 2^31 is
// one past the largest 32-bit integer, and 0.49999999999999994 is the largest double below 0.5,
// which a rounding done as floor(x + 0.5) would turn into 1.
inline const double kAsmGrid[] = {0.3,       -0.0,     INFINITY, -INFINITY, NAN,  2.5,  -2.5,   0.5,
                                  kAsmTwo63, -kAsmTwo63, 9.3e18, -9.3e18,   0.49999999999999994, 1e300, 3e9, -3e9,
                                  2147483648.0, -2147483648.0, 1.0, 2.0, 3.0, 7.0, -1.0, 1.5, -0.5, 4.25};
inline constexpr int kAsmGridSize = sizeof kAsmGrid / sizeof kAsmGrid[0];
// As indices these fall below 0, inside and far beyond the lists. (1 << 40) + 3 and (1 << 33) + 1
// look like the valid indices 3 and 1 if just their low 32 bits are read, so a kernel that narrows
// an index gives itself away.
inline const i64 kAsmIntGrid[] = {0, 1, -3, 3, -5, 100, 2, INT64_MAX, INT64_MIN, (i64{1} << 40) + 3, 7, -9, 4, 8,
                                  (i64{1} << 33) + 1, 5};
inline constexpr int kAsmIntGridSize = sizeof kAsmIntGrid / sizeof kAsmIntGrid[0];

struct AsmModel {
    testing_support::PublicRecording rec;
    // The recorder knows a variable by its address, so cells must not move while more are added. A
    // deque keeps its elements in place on emplace_back, and unlike vector<bool> its bools are
    // real objects with addresses.
    std::deque<double> dbl;
    std::deque<int64_t> ints;
    std::deque<bool> bools;
    // Elements 1 and 3 are later assigned from y and x; 0 and 1.5 stay constants, which makes the
    // list a mix of both.
    double mixed[4] = {0, 0, 1.5, 0};
    double run[3] = {0, 0, 0};
    double run9[9] = {};
    double scattered[9] = {};
    double frozen[3] = {0.5, 1.5, 2.5};
    double *x, *y, *s, *f;
    int64_t *n, *ns;
    bool *b, *bs;
    u64 cx = 0, cy = 0, cs = 0, cn = 0, cns = 0, cb = 0, cbs = 0;
    double* d(double v) { return &dbl.emplace_back(v); }
    int64_t* i(int64_t v) { return &ints.emplace_back(v); }
    bool* q(bool v) { return &bools.emplace_back(v); }

    AsmModel() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        s = rec.cell(2.0);
        f = rec.cell(0.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_MarkAsDiff(f);
        n = i(3);
        ns = i(-2);
        VEXAPI_iIntMarkAsInput(n);
        VEXAPI_iIntMarkAsInputScalar(ns);
        b = q(true);
        bs = q(false);
        VEXAPI_BoolMarkAsInput(b);
        VEXAPI_BoolMarkAsInputScalar(bs);
        const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");

        // Segment 0.
        double* a = d(*x * *y);
        // The result is kept in a because a later product uses it as an operand. Results nobody
        // reads again go to fresh cells of their own, which the loops at the end mark as outputs.
        VEXAPI_Mtt(x, y, a);
        VEXAPI_Att(x, y, d(0));
        VEXAPI_Stc(x, inf, d(0));
        VEXAPI_Mtt(a, f, d(0));
        VEXAPI_Dct(1.0, y, d(0));
        VEXAPI_Dtt(x, y, d(0));
        VEXAPI_Nt(x, d(0));
        VEXAPI_Sqrtt(x, d(0));
        VEXAPI_Floort(x, d(0));
        VEXAPI_Ceilt(y, d(0));
        VEXAPI_Trunct(x, d(0));
        VEXAPI_Abst(y, d(0));
        VEXAPI_Maxtt(x, y, d(0));
        VEXAPI_Mintt(x, y, d(0));
        VEXAPI_Maxtc(x, nan, d(0));
        VEXAPI_Minct(-0.0, x, d(0));
        VEXAPI_Mtt(x, s, d(0));
        VEXAPI_Stt(s, f, d(0));
        VEXAPI_Att(s, s, d(0));
        bool* lt = q(false);
        VEXAPI_CmpLT(x, y, lt);
        VEXAPI_CmpLE(x, y, q(false));
        VEXAPI_CmpGT(x, s, q(false));
        VEXAPI_CmpGE(y, x, q(false));
        VEXAPI_CmpEQ(x, y, q(false));
        bool* ne = q(false);
        VEXAPI_CmpNE(x, y, ne);
        // Comparing x with itself is true in NaN lanes only.
        VEXAPI_CmpNE(x, x, q(false));
        bool* isnan = q(false);
        VEXAPI_IsNan(x, isnan);
        VEXAPI_IsFinite(y, q(false));
        VEXAPI_IsInf(x, q(false));
        VEXAPI_CmpLT(s, s, q(false));
        VEXAPI_BoolAnd(lt, b, q(false));
        VEXAPI_BoolOr(isnan, bs, q(false));
        VEXAPI_BoolXor(ne, b, q(false));
        VEXAPI_BoolNot(bs, q(false));
        VEXAPI_If(lt, x, y, d(0));
        VEXAPI_If(b, y, s, d(0));
        VEXAPI_If(bs, x, y, d(0));
        // Each checkpoint closes a segment, so the three of them divide the recording into four.
        VEXAPI_CheckPoint();

        // Segment 1.
        int64_t* r = i(0);
        VEXAPI_iIntRoundFromDouble(x, r);
        int64_t* t = i(0);
        VEXAPI_iIntTruncFromDouble(y, t);
        VEXAPI_iIntTruncFromDouble(x, i(0));
        VEXAPI_iIntRoundFromDouble(y, i(0));
        VEXAPI_iIntRoundFromDouble(s, i(0));
        int64_t* sum = i(0);
        VEXAPI_iIntAtt(n, r, sum);
        VEXAPI_iIntStt(t, ns, i(0));
        VEXAPI_iIntMtt(n, t, i(0));
        VEXAPI_iIntMtt(n, n, i(0));
        VEXAPI_iIntMtt(ns, n, i(0));
        // A passive integer operand: an integer constant of the pool.
        static const int64_t seven = -7;
        VEXAPI_iIntAtt(n, &seven, i(0));
        VEXAPI_iIntMtt(&seven, ns, i(0));
        VEXAPI_iIntCmpLT(n, r, q(false));
        VEXAPI_iIntCmpGT(n, ns, q(false));
        VEXAPI_iIntCmpEQ(r, t, q(false));
        VEXAPI_iIntIf(b, n, r, i(0));
        VEXAPI_iIntToDouble(sum, d(0));
        VEXAPI_iIntToDouble(n, d(0));
        VEXAPI_iIntToDouble(ns, d(0));
        VEXAPI_CheckPoint();

        // Segment 2: indices n (below 0 and beyond the end in many lanes), keys x and y.
        static const double table[4] = {10.5, -20.25, 30.125, 1e300};
        VEXAPI_iIntArrayGetD(table, 1, 4, n, d(0));
        static const double pairs[8] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
        // Stride 2 with four elements reads pairs[0], [2], [4] and [6]: index 2 gives 5.0, never
        // one of the even numbers in between.
        VEXAPI_iIntArrayGetD(pairs, 2, 4, n, d(0));
        static const int64_t itable[3] = {7, (int64_t{1} << 40) + 3, -9};
        VEXAPI_iIntArrayGetI(itable, 1, 3, n, i(0));
        VEXAPI_Assign(y, &mixed[1], 0);
        VEXAPI_Assign(x, &mixed[3], 0);
        VEXAPI_iIntArrayGetD(mixed, 1, 4, n, d(0));
        static const double sorted[5] = {-1, 1, 2, 2, 3};
        // The value 2 occurs twice, so a key of 2 must give index 2, the first of the equal
        // elements.
        VEXAPI_iIntLowerBound(sorted, 1, 5, x, i(0));
        VEXAPI_iIntLowerBound(sorted, 1, 1, y, i(0));
        static const double sorted8[8] = {-1e300, -3, -1, 0, 0.5, 2.5, 3e9, 1e300};
        VEXAPI_iIntLowerBound(sorted8, 1, 8, y, i(0));
        // With stride 2 the same table is searched as -1e300, -1, 0.5, 3e9.
        VEXAPI_iIntLowerBound(sorted8, 2, 4, x, i(0));
        // Frozen differentiable elements: read from the pool as a table of {code, value} pairs.
        for (double& e : frozen) VEXAPI_MarkAsDiff(&e);
        VEXAPI_iIntArrayGetD(frozen, 1, 3, n, d(0));
        VEXAPI_iIntLowerBound(frozen, 1, 3, y, i(0));
        VEXAPI_iIntLowerBound(mixed, 1, 4, s, i(0));
        // Results born in a row: runs of consecutive slots.
        VEXAPI_Atc(x, -1.0, &run[0]);
        VEXAPI_Atc(x, 0.0, &run[1]);
        VEXAPI_Atc(x, 1.0, &run[2]);
        VEXAPI_iIntLowerBound(run, 1, 3, y, i(0));
        VEXAPI_iIntArrayGetD(run, 1, 3, n, d(0));
        for (int k = 0; k < 9; ++k) VEXAPI_Atc(x, k - 4.0, &run9[k]);
        VEXAPI_iIntLowerBound(run9, 1, 9, y, i(0));
        VEXAPI_CheckPoint();

        // Segment 3: nine elements of which every other is a constant.
        for (int k = 0; k < 9; ++k) {
            // The plain store makes the element a constant; for even k the recorded sum then
            // replaces it. So k = 0 is y - 4 and k = 1 stays -3, which leaves no run of
            // consecutive slots.
            scattered[k] = k - 4.0;
            if (k % 2 == 0) VEXAPI_Atc(y, k - 4.0, &scattered[k]);
        }
        VEXAPI_iIntLowerBound(scattered, 1, 9, x, i(0));

        // The deques also hold n, ns, b and bs, so those inputs become outputs too, while x, y, s
        // and f live in rec and are not marked here.
        for (double& v : dbl) VEXAPI_MarkAsOutput(&v);
        for (int64_t& v : ints) VEXAPI_iIntMarkAsOutput(&v);
        for (bool& v : bools) VEXAPI_BoolMarkAsOutput(&v);
        for (double& v : run) VEXAPI_MarkAsOutput(&v);
        for (double& v : run9) VEXAPI_MarkAsOutput(&v);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        cn = VEXAPI_Ctl_GetVarIdx(n);
        cns = VEXAPI_Ctl_GetVarIdx(ns);
        cb = VEXAPI_Ctl_GetVarIdx(b);
        cbs = VEXAPI_Ctl_GetVarIdx(bs);
        rec.stop();
    }
    Tape* tape() { return rec.tape; }
};

// Byte range [begin, end) of segment s. Checkpoint i starts segment i + 1, so with three
// checkpoints segment 0 begins at 0 and segment 3 runs to the end of the tape. s must not exceed
// the number of checkpoints.
inline std::pair<u64, u64> asm_segment_range(const Tape* t, u64 s) {
    // A checkpoint may name a chunk past the last one when nothing was recorded after it; its
    // position is then the end of the tape.
    const auto pos = [&](u64 c) { return c < t->chunks.size ? t->chunk_starts.data[c] : VEXAPI_Ctl_TapeBytes(t); };
    const u64 b = s == 0 ? 0 : pos(t->checkpoints.data[s - 1].start_chunk);
    const u64 e = s >= t->checkpoints.size ? VEXAPI_Ctl_TapeBytes(t) : pos(t->checkpoints.data[s].start_chunk);
    return {b, e};
}

// Fills the inputs for one run. Lanes walk on through the grids from run to run: with W = 2, run 3
// covers positions 6 and 7, so x is -2.5 and 0.5, and y, five places ahead, is -9.3e18 and
// 0.49999999999999994. The grids have 26 and 16 entries, so the pairing of x and n repeats only
// after 208 positions.
template <class K>
void set_asm_inputs(AsmWorkspace<K>& w, const AsmModel& m, int run) {
    using E = typename K::E;
    for (int l = 0; l < K::W; ++l) {
        const int at = run * K::W + l;
        w.set_value(m.cx, l, static_cast<E>(kAsmGrid[at % kAsmGridSize]));
        w.set_value(m.cy, l, static_cast<E>(kAsmGrid[(at + 5) % kAsmGridSize]));
        w.set_int(m.cn, l, kAsmIntGrid[at % kAsmIntGridSize]);
        w.set_bool(m.cb, l, (at % 3) != 0);
    }
    // Scalar inputs have a single cell, so they change once per run: run 0 uses -2^63, -5 and
    // false.
    w.set_value(m.cs, 0, static_cast<E>(kAsmGrid[(run + 9) % kAsmGridSize]));
    w.set_int(m.cns, 0, kAsmIntGrid[(run + 4) % kAsmIntGridSize]);
    w.set_bool(m.cbs, 0, run % 2);
}

}  // namespace vexang::test
