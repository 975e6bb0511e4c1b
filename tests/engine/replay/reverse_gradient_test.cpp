// Gradients of models recorded through the public recorders, replayed forward and in reverse on
// every workspace kind: every differentiable double operation against its derivative (mpmath
// values at the sample points for the transcendental ones), each lane at its own point; a select
// gives each lane the derivative of the branch it takes; scalar-bank inputs receive the lane sum;
// and the zero rule keeps infinite partials out of gradients whose adjoint is zero.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lane_pack/lane_pack.h"
#include "replay/public_recording.h"
#include "replay/reverse_drive.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// Used as the value of an operand in the zero-rule test; the cast to E keeps it infinite in single
// precision too.
constexpr double kInf = std::numeric_limits<double>::infinity();

using Unary = void (*)(const double*, double*);
using Binary = void (*)(const double*, const double*, double*);

// One-operand operations: recorder, the function for the client's own value, four points and
// the derivative at each (mpmath, 20 digits).
struct UnaryRow {
    const char* name;
    // Called with the addresses of the operand and the result, once the result cell already holds
    // the client's value.
    Unary record;
    // Supplies just the value a client would have computed itself. The expected derivatives come
    // from dfdx, so an error here would not move them.
    double (*f)(double);
    // Point 0 is also the value at recording time; the other three are first seen in the replay.
    double x[4];
    // Index for index with x: dfdx[i] belongs to x[i].
    double dfdx[4];
};

// The points stay inside each function's domain: positive for log and sqrt, inside (-1, 1) for
// asin, acos and atanh, above 1 for acosh, above -1 for log1p. Two rows fix a convention rather
// than a limit: abs at 0 expects 1, and the rounding operations expect 0 even at the integer 3.0,
// where they jump.
const UnaryRow kUnary[] = {
    {"exp", VEXAPI_Et, [](double x) { return std::exp(x); }, {0.5, -1.25, 2.0, 0.0},
     {1.6487212707001281468, 0.28650479686019010032, 7.3890560989306502272, 1.0}},
    {"log", VEXAPI_Lt, [](double x) { return std::log(x); }, {0.5, 1.25, 3.0, 0.0625}, {2.0, 0.8, 1.0 / 3.0, 16.0}},
    {"sqrt", VEXAPI_Sqrtt, [](double x) { return std::sqrt(x); }, {0.5, 1.25, 9.0, 0.0625},
     {0.7071067811865475244, 0.44721359549995793928, 0.16666666666666666667, 2.0}},
    {"sin", VEXAPI_Sint, [](double x) { return std::sin(x); }, {0.5, -1.25, 3.0, 10.0},
     {0.87758256189037271612, 0.31532236239526866545, -0.98999249660044545727, -0.83907152907645245226}},
    {"cos", VEXAPI_Cost, [](double x) { return std::cos(x); }, {0.5, -1.25, 3.0, 10.0},
     {-0.47942553860420300027, 0.94898461935558621435, -0.1411200080598672221, 0.5440211108893698134}},
    {"tan", VEXAPI_Tant, [](double x) { return std::tan(x); }, {0.5, -1.25, 1.5, 0.125},
     {1.2984464104095248369, 10.057509621834828685, 199.85004452649245721, 1.0157892133477148163}},
    {"asin", VEXAPI_Asint, [](double x) { return std::asin(x); }, {0.5, -0.75, 0.125, 0.875},
     {1.154700538379251529, 1.5118578920369089089, 1.0079052613579392726, 2.0655911179772890054}},
    {"acos", VEXAPI_Acost, [](double x) { return std::acos(x); }, {0.5, -0.75, 0.125, 0.875},
     {-1.154700538379251529, -1.5118578920369089089, -1.0079052613579392726, -2.0655911179772890054}},
    {"atan", VEXAPI_Atant, [](double x) { return std::atan(x); }, {0.5, -1.25, 3.0, 10.0},
     {0.8, 0.39024390243902439024, 0.1, 0.0099009900990099009901}},
    {"sinh", VEXAPI_Sinht, [](double x) { return std::sinh(x); }, {0.5, -1.25, 3.0, 0.0},
     {1.1276259652063807852, 1.8884238771610157382, 10.067661995777765842, 1.0}},
    {"cosh", VEXAPI_Cosht, [](double x) { return std::cosh(x); }, {0.5, -1.25, 3.0, 0.0},
     {0.52109530549374736162, -1.6019190803008256379, 10.017874927409901899, 0.0}},
    {"tanh", VEXAPI_Tanht, [](double x) { return std::tanh(x); }, {0.5, -1.25, 3.0, 0.0},
     {0.78644773296592741015, 0.28041486618043262773, 0.0098660371654401912732, 1.0}},
    {"asinh", VEXAPI_Asinht, [](double x) { return std::asinh(x); }, {0.5, -1.25, 3.0, 0.0},
     {0.89442719099991587856, 0.6246950475544242621, 0.3162277660168379332, 1.0}},
    {"acosh", VEXAPI_Acosht, [](double x) { return std::acosh(x); }, {1.5, 1.25, 3.0, 10.0},
     {0.89442719099991587856, 1.3333333333333333333, 0.3535533905932737622, 0.10050378152592120755}},
    {"atanh", VEXAPI_Atanht, [](double x) { return std::atanh(x); }, {0.5, -0.75, 0.125, 0.0},
     {1.3333333333333333333, 2.2857142857142857143, 1.015873015873015873, 1.0}},
    {"erf", VEXAPI_Erft, [](double x) { return std::erf(x); }, {0.5, -1.25, 2.0, 0.0},
     {0.87878257893544479409, 0.23652112244729078722, 0.020666985354092053857, 1.1283791670955125739}},
    {"erfc", VEXAPI_Erfct, [](double x) { return std::erfc(x); }, {0.5, -1.25, 2.0, 0.0},
     {-0.87878257893544479409, -0.23652112244729078722, -0.020666985354092053857, -1.1283791670955125739}},
    {"cbrt", VEXAPI_Cbrtt, [](double x) { return std::cbrt(x); }, {0.5, -1.25, 3.0, 27.0},
     {0.52913368398939982492, 0.28725795867091782957, 0.16024995225637870915, 0.037037037037037037037}},
    {"expm1", VEXAPI_Expm1t, [](double x) { return std::expm1(x); }, {0.5, -1.25, 2.0, 0.0},
     {1.6487212707001281468, 0.28650479686019010032, 7.3890560989306502272, 1.0}},
    {"log1p", VEXAPI_Log1pt, [](double x) { return std::log1p(x); }, {0.5, -0.75, 3.0, 0.0},
     {0.66666666666666666667, 4.0, 0.25, 1.0}},
    {"neg", VEXAPI_Nt, [](double x) { return -x; }, {0.5, -1.25, 3.0, 0.0}, {-1, -1, -1, -1}},
    {"abs", VEXAPI_Abst, [](double x) { return std::fabs(x); }, {0.5, -1.25, 3.0, 0.0}, {1, -1, 1, 1}},
    {"floor", VEXAPI_Floort, [](double x) { return std::floor(x); }, {0.5, -1.25, 3.0, 0.0}, {0, 0, 0, 0}},
    {"ceil", VEXAPI_Ceilt, [](double x) { return std::ceil(x); }, {0.5, -1.25, 3.0, 0.0}, {0, 0, 0, 0}},
    {"trunc", VEXAPI_Trunct, [](double x) { return std::trunc(x); }, {0.5, -1.25, 3.0, 0.0}, {0, 0, 0, 0}},
};

// Two-operand operations: derivatives by both operands at four points.
struct BinaryRow {
    const char* name;
    Binary record;
    double (*f)(double, double);
    // Here x is the first argument and y the second, so for atan2 x is the ordinate.
    double x[4], y[4];
    // Partials by the first and the second operand at (x[i], y[i]). For div at (0.5, 1.25) they
    // are 1 / 1.25 = 0.8 and -0.5 / 1.25^2 = -0.32.
    double dfdx[4], dfdy[4];
};

// The pow bases are positive, so the partial by the exponent, x^y * log(x), is finite: at (2, 3)
// it is 8 * log 2 = 5.545. The last max and min points are ties, where operand 1 takes the whole
// derivative and operand 2 gets 0.
const BinaryRow kBinary[] = {
    {"add", VEXAPI_Att, [](double x, double y) { return x + y; }, {0.5, -1.25, 3.0, 2.0}, {1.25, -2.0, 0.5, 3.0},
     {1, 1, 1, 1}, {1, 1, 1, 1}},
    {"sub", VEXAPI_Stt, [](double x, double y) { return x - y; }, {0.5, -1.25, 3.0, 2.0}, {1.25, -2.0, 0.5, 3.0},
     {1, 1, 1, 1}, {-1, -1, -1, -1}},
    {"mul", VEXAPI_Mtt, [](double x, double y) { return x * y; }, {0.5, -1.25, 3.0, 2.0}, {1.25, -2.0, 0.5, 3.0},
     {1.25, -2.0, 0.5, 3.0}, {0.5, -1.25, 3.0, 2.0}},
    {"div", VEXAPI_Dtt, [](double x, double y) { return x / y; }, {0.5, -1.25, 3.0, 2.0}, {1.25, -2.0, 0.5, 4.0},
     {0.8, -0.5, 2.0, 0.25}, {-0.32, 0.3125, -12.0, -0.125}},
    {"pow", VEXAPI_Powtt, [](double x, double y) { return std::pow(x, y); }, {0.5, 1.25, 3.0, 2.0},
     {1.25, -2.0, 0.5, 3.0}, {1.0511205190671431788, -1.024, 0.28867513459481288225, 12.0},
     {-0.29143248968803861173, 0.14281187284109424369, 1.9028523017926919316, 5.5451774444795624753}},
    {"atan2", VEXAPI_Atan2tt, [](double x, double y) { return std::atan2(x, y); }, {0.5, -1.25, 3.0, 0.0},
     {1.25, -2.0, 0.5, 1.0}, {0.68965517241379310345, -0.35955056179775280899, 0.054054054054054054054, 1.0},
     {-0.27586206896551724138, 0.22471910112359550562, -0.32432432432432432432, 0.0}},
    // Ties go to operand 1.
    {"max", VEXAPI_Maxtt, [](double x, double y) { return y > x ? y : x; }, {0.5, -1.25, 3.0, 2.0},
     {1.25, -2.0, 0.5, 2.0}, {0, 1, 1, 1}, {1, 0, 0, 0}},
    {"min", VEXAPI_Mintt, [](double x, double y) { return y < x ? y : x; }, {0.5, -1.25, 3.0, 2.0},
     {1.25, -2.0, 0.5, 2.0}, {1, 0, 0, 1}, {0, 1, 1, 0}},
};

// Cells matter while recording; afterwards the workspace is addressed by these codes. Samples are
// pushed in table order, so un[i] belongs to kUnary[i] and bin[i] to kBinary[i].
struct Sample {
    u64 x, y, out;  // input codes (y 0 for one-operand rows) and the output code
};

template <class K>
bool close(typename K::E got, double want) {
    // Single-precision kinds get a wider bound, since their inputs, partials and sums are all
    // rounded to float while the expected value stays in double.
    const double tol = K::single ? 3e-5 : 2e-14;
    return std::fabs(double(got) - want) <= tol * std::max(1.0, std::fabs(want));
}

// Empty fixture that only carries the type: a test takes its workspace kind from TypeParam.
template <class K>
class ReverseGradient : public ::testing::Test {};
using AllKinds = ::testing::Types<KindScalarF64, KindScalarF32, KindAvx2F64, KindAvx2F32, KindAvx512F64,
                                  KindAvx512F32, KindArm64F64, KindArm64F32>;
// Instantiates each TYPED_TEST below once per kind. None of them looks at the host's instruction
// set before replaying a kind.
TYPED_TEST_SUITE(ReverseGradient, AllKinds);

// One tape holds every operation on its own inputs; all outputs are seeded with 1 at once, so
// each input's adjoint is the derivative of its own operation. Lane l samples point l % 4.
TYPED_TEST(ReverseGradient, EveryOperationMatchesItsDerivative) {
    using K = TypeParam;
    using E = typename K::E;
    PublicRecording rec;
    std::vector<Sample> un, bin;
    for (const UnaryRow& row : kUnary) {
        double* x = rec.cell(row.x[0]);
        // The input is marked before the operation that uses it is recorded. The output code stays
        // 0 until the operation has been recorded.
        Sample s{VEXAPI_MarkAsInput(x), 0, 0};
        double* out = rec.cell(row.f(*x));
        row.record(x, out);
        VEXAPI_MarkAsOutput(out);
        // Read back after the recorder has run and the cell is marked, because seeding needs the
        // code that the result ended up with.
        s.out = rec.code(out);
        un.push_back(s);
    }
    for (const BinaryRow& row : kBinary) {
        double* x = rec.cell(row.x[0]);
        double* y = rec.cell(row.y[0]);
        // Braced initializers are evaluated left to right, so x is marked as an input before y.
        // Each row has its own two cells; a shared one would mix the derivatives of different
        // rows.
        Sample s{VEXAPI_MarkAsInput(x), VEXAPI_MarkAsInput(y), 0};
        double* out = rec.cell(row.f(*x, *y));
        row.record(x, y, out);
        VEXAPI_MarkAsOutput(out);
        s.out = rec.code(out);
        bin.push_back(s);
    }
    rec.tape = VEXAPI_Ctl_StopRecording();
    ASSERT_NE(rec.tape, nullptr);

    Workspace<K> ws(rec.tape);
    // With eight lanes, lanes 0 and 4 both take point 0. A one-lane kind sees only point 0, so the
    // other columns of the tables are checked by the wider kinds.
    for (int l = 0; l < K::W; ++l) {
        for (size_t i = 0; i < un.size(); ++i) ws.set_value(un[i].x, l, E(kUnary[i].x[l % 4]));
        for (size_t i = 0; i < bin.size(); ++i) {
            ws.set_value(bin[i].x, l, E(kBinary[i].x[l % 4]));
            ws.set_value(bin[i].y, l, E(kBinary[i].y[l % 4]));
        }
    }
    // The tape was recorded at point 0 alone, so the forward replay has to recompute the
    // intermediate values for each lane's point before the reverse replay forms partials from
    // them.
    VEXAPI_Ctl_ForwardWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    // Comes after the forward replay and before the first seed of each reverse replay.
    ws.begin_seeds();
    for (const Sample& s : un) {
        // The inputs of the skipped rows are still compared below, against an expected 0.
        if (!kind_differentiable(code_bank(s.out))) continue;  // rounding: a non-differentiable result
        for (int l = 0; l < K::W; ++l) ws.seed(s.out, l, E(1));
    }
    // No bank test here: each two-operand row is expected to give a differentiable result.
    for (const Sample& s : bin)
        for (int l = 0; l < K::W; ++l) ws.seed(s.out, l, E(1));
    ReplayStats stats{};
    // Preset to 1 so that the 0 expected after the replay shows that the call wrote the field, not
    // that it was zero from the start.
    stats.reverse_used_compiled = 1;
    VEXAPI_Ctl_ReverseWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, &stats);
    EXPECT_EQ(stats.reverse_used_compiled, 0);
    EXPECT_EQ(stats.reverse_segs_run, 1u);
    // A reverse replay leaves the flag planes marked stale, so another one on the same workspace
    // starts with begin_seeds again, as the zero-rule test does.
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);

    for (int l = 0; l < K::W; ++l) {
        for (size_t i = 0; i < un.size(); ++i) {
            const double want = kUnary[i].dfdx[l % 4];
            EXPECT_PRED2(close<K>, ws.adjoint(un[i].x, l), want) << kUnary[i].name << " lane " << l;
        }
        for (size_t i = 0; i < bin.size(); ++i) {
            EXPECT_PRED2(close<K>, ws.adjoint(bin[i].x, l), kBinary[i].dfdx[l % 4]) << kBinary[i].name << " lane " << l;
            EXPECT_PRED2(close<K>, ws.adjoint(bin[i].y, l), kBinary[i].dfdy[l % 4]) << kBinary[i].name << " lane " << l;
        }
    }
}

// A chain through both bank shapes: s (scalar input) and p (per-lane input),
// f = exp(s * p) / (1 + p * p); a scalar input receives the sum over the lanes.
TYPED_TEST(ReverseGradient, ScalarInputsReceiveTheLaneSum) {
    using K = TypeParam;
    using E = typename K::E;
    PublicRecording rec;
    double* s = rec.cell(0.3);
    double* p = rec.cell(0.7);
    const u64 cs = VEXAPI_MarkAsInputScalar(s), cp = VEXAPI_MarkAsInput(p);
    double* sp = rec.cell(*s * *p);
    VEXAPI_Mtt(s, p, sp);
    double* e = rec.cell(std::exp(*sp));
    VEXAPI_Et(sp, e);
    double* pp = rec.cell(*p * *p);
    // p is both operands, so its adjoint must receive two contributions from this one record,
    // which makes the 2 * pv in the expected value.
    VEXAPI_Mtt(p, p, pp);
    double* den = rec.cell(1 + *pp);
    VEXAPI_Atc(pp, 1.0, den);
    double* f = rec.cell(*e / *den);
    VEXAPI_Dtt(e, den, f);
    VEXAPI_MarkAsOutput(f);
    const u64 cf = rec.code(f);
    rec.tape = VEXAPI_Ctl_StopRecording();
    ASSERT_NE(rec.tape, nullptr);
    // The low four bits of a code are its bank: 3 is the scalar bank, 7 the per-lane home bank.
    // Without this check the test could pass without crossing between the two shapes.
    ASSERT_EQ(cs & 15, 3u);
    ASSERT_EQ(cf & 15, 7u);

    Workspace<K> ws(rec.tape);
    const double sv = 0.3;
    // A scalar-bank input has one value shared by the lanes, so only lane 0 is set.
    ws.set_value(cs, 0, E(sv));
    // Multiples of a quarter are exact in both precisions. Lane 0 gets -0.5 and lane 2 gets 0,
    // where the lane adds nothing to the scalar's sum.
    for (int l = 0; l < K::W; ++l) ws.set_value(cp, l, E(0.25 * l - 0.5));
    VEXAPI_Ctl_ForwardWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    ws.begin_seeds();
    for (int l = 0; l < K::W; ++l) ws.seed(cf, l, E(1));
    VEXAPI_Ctl_ReverseWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    double sum_ds = 0;
    for (int l = 0; l < K::W; ++l) {
        const double pv = double(E(0.25 * l - 0.5));
        const double ex = std::exp(sv * pv), dn = 1 + pv * pv;
        // df/ds = p * exp(s * p) / (1 + p * p). Lane 0, with p = -0.5, adds -0.5 * 0.8607 / 1.25 =
        // -0.344.
        sum_ds += pv * ex / dn;
        // Quotient rule, one term for each path from p: through the exponent and through the
        // denominator. At p = -0.5 it is 0.2066 + 0.5509 = 0.7574.
        const double dp = sv * ex / dn - ex * 2 * pv / (dn * dn);
        EXPECT_PRED2(close<K>, ws.adjoint(cp, l), dp) << "lane " << l;
    }
    // Checked after the loop, once the contributions of all lanes are in; with one lane the sum is
    // that lane's term alone.
    EXPECT_PRED2(close<K>, ws.adjoint(cs, 0), sum_ds);
}

// out = x < c ? x * x : sin(x), recorded as a select pair under a random condition: each lane
// gets the derivative of the branch it takes, and the untaken branch's operand gets nothing.
TYPED_TEST(ReverseGradient, SelectGivesEachLaneItsBranch) {
    using K = TypeParam;
    using E = typename K::E;
    PublicRecording rec;
    double* x = rec.cell(0.5);
    double* c = rec.cell(1.0);
    const u64 cx = VEXAPI_MarkAsInput(x);
    // A per-lane input without a derivative: it takes part in the comparison but is never asked
    // for an adjoint.
    const u64 cthr = VEXAPI_MarkAsInputNoDiff(c);
    bool cond = *x < *c;
    // The address of cond links this comparison to the VEXAPI_If below, which names the same bool
    // as its condition.
    VEXAPI_CmpLT(x, c, &cond);
    double* sq = rec.cell(*x * *x);
    VEXAPI_Mtt(x, x, sq);
    double* sn = rec.cell(std::sin(*x));
    VEXAPI_Sint(x, sn);
    double* out = rec.cell(cond ? *sq : *sn);
    // Both branches are recorded before the select, whichever one cond picks now. The recording
    // takes the x * x side (0.5 < 1), so lanes at 1 and above show that the replay decides again
    // for each lane.
    VEXAPI_If(&cond, sq, sn, out);
    VEXAPI_MarkAsOutput(out);
    const u64 cout = rec.code(out);
    const u64 csn = rec.code(sn);
    rec.tape = VEXAPI_Ctl_StopRecording();
    ASSERT_NE(rec.tape, nullptr);

    Workspace<K> ws(rec.tape);
    for (int l = 0; l < K::W; ++l) ws.set_value(cx, l, E(0.25 * l));  // lanes 0-3 below 1, 4 equal, above
    for (int l = 0; l < K::W; ++l) ws.set_value(cthr, l, E(1.0));
    VEXAPI_Ctl_ForwardWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    ws.begin_seeds();
    // A seed of 2 rather than 1 shows that the adjoint is scaled through the select, not just set
    // to the branch's partial.
    for (int l = 0; l < K::W; ++l) ws.seed(cout, l, E(2));
    VEXAPI_Ctl_ReverseWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    for (int l = 0; l < K::W; ++l) {
        const double xv = 0.25 * l;
        // Lane 2 has x = 0.5 and expects 2 * (2 * 0.5) = 2. Lane 4 has x = 1, where the strict
        // comparison is false, and expects 2 * cos(1) = 1.081.
        const double want = xv < 1.0 ? 2 * (2 * xv) : 2 * std::cos(xv);
        EXPECT_PRED2(close<K>, ws.adjoint(cx, l), want) << "lane " << l;
        // Compared exactly: squares of these quarters have no rounding error in either precision.
        // The other branch is compared with the replay's own sine, whose last bits need not match
        // std::sin.
        EXPECT_EQ(ws.value(cout, l), xv < 1.0 ? E(xv * xv) : ws.value(csn, l)) << "lane " << l;
    }
}

// The zero rule: a zero adjoint reaching an infinite partial contributes +0, not NaN, so one
// output seeded 0 through x * inf and log(0) does not spoil the gradient of another seeded 1.
TYPED_TEST(ReverseGradient, ZeroAdjointsMaskInfinitePartials) {
    using K = TypeParam;
    using E = typename K::E;
    PublicRecording rec;
    double* x = rec.cell(0.0);
    // With x = 0 the product is 0 * inf, so the recorded values of xz and sum are already NaN. The
    // test is about adjoints, which must stay clean even so.
    double* z = rec.cell(kInf);
    const u64 cx = VEXAPI_MarkAsInput(x), cz = VEXAPI_MarkAsInput(z);
    double* xz = rec.cell(*x * *z);
    VEXAPI_Mtt(x, z, xz);
    double* lx = rec.cell(std::log(*x));
    VEXAPI_Lt(x, lx);
    double* sum = rec.cell(*xz + *lx);
    VEXAPI_Att(xz, lx, sum);
    double* twice = rec.cell(*x * 2);
    // The finite path: seeded with 1, it should be the only thing that contributes to x, giving
    // exactly 2.
    VEXAPI_Mtc(x, 2.0, twice);
    VEXAPI_MarkAsOutput(sum);
    VEXAPI_MarkAsOutput(twice);
    const u64 csum = rec.code(sum), ctwice = rec.code(twice);
    rec.tape = VEXAPI_Ctl_StopRecording();
    ASSERT_NE(rec.tape, nullptr);

    Workspace<K> ws(rec.tape);
    for (int l = 0; l < K::W; ++l) {
        ws.set_value(cx, l, E(0));
        ws.set_value(cz, l, E(kInf));
    }
    VEXAPI_Ctl_ForwardWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    ws.begin_seeds();
    for (int l = 0; l < K::W; ++l) {
        // A zero seed still marks the output as reached, so the walk goes back through the sum,
        // the product and the log with adjoint 0. There the partials by x are inf and 1 / 0, and a
        // plain 0 * inf would turn x's adjoint into NaN.
        ws.seed(csum, l, E(0));
        ws.seed(ctwice, l, E(1));
    }
    VEXAPI_Ctl_ReverseWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    for (int l = 0; l < K::W; ++l) {
        EXPECT_EQ(ws.adjoint(cx, l), E(2)) << "lane " << l;
        // The flag shows that the product's record was propagated to z; without it, the zero below
        // could just mean that z was never reached.
        EXPECT_TRUE(ws.flagged(cz));
        EXPECT_EQ(ws.adjoint(cz, l), E(0)) << "lane " << l;
        // EXPECT_EQ treats -0.0 and +0.0 as equal, so the sign needs its own check.
        EXPECT_FALSE(std::signbit(ws.adjoint(cz, l)));
    }
    // A NaN adjoint is not zero: it reaches the operands.
    ws.begin_seeds();
    // Same workspace and same values as before: only the seeds change, so no second forward replay
    // is needed.
    for (int l = 0; l < K::W; ++l) {
        ws.seed(csum, l, std::numeric_limits<E>::quiet_NaN());
        ws.seed(ctwice, l, E(1));
    }
    VEXAPI_Ctl_ReverseWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    // x receives NaN through the sum as well as 2 from the other output, and the NaN must survive
    // the addition.
    for (int l = 0; l < K::W; ++l) EXPECT_TRUE(std::isnan(ws.adjoint(cx, l))) << "lane " << l;
}

// Lanes are independent: every lane of a multi-lane kind equals the one-lane kind of its
// precision replayed at that lane's point, bit for bit, for per-lane inputs.
template <class K, class One>
void lanes_match_one_lane() {
    using E = typename K::E;
    // x and y are each used by several records, so their adjoints are sums of contributions;
    // agreeing exactly also needs the same order of accumulation in both kinds.
    PublicRecording rec;
    double* x = rec.cell(0.4);
    double* y = rec.cell(1.3);
    const u64 cx = VEXAPI_MarkAsInput(x), cy = VEXAPI_MarkAsInput(y);
    double* t1 = rec.cell(std::atan2(*x, *y));
    VEXAPI_Atan2tt(x, y, t1);
    double* t2 = rec.cell(std::pow(*y, *t1));
    VEXAPI_Powtt(y, t1, t2);
    double* t3 = rec.cell(std::erf(*t2 * *x));
    // t3 was computed from the same product, but its erf is recorded only after the multiplication
    // that produces its operand t4.
    double* t4 = rec.cell(*t2 * *x);
    VEXAPI_Mtt(t2, x, t4);
    VEXAPI_Erft(t4, t3);
    double* f = rec.cell(*t3 / *y);
    VEXAPI_Dtt(t3, y, f);
    VEXAPI_MarkAsOutput(f);
    const u64 cf = rec.code(f);
    rec.tape = VEXAPI_Ctl_StopRecording();
    // A failed ASSERT returns from this helper alone, which is why it returns void; the calls that
    // follow in the test still run.
    ASSERT_NE(rec.tape, nullptr);
    Workspace<K> ws(rec.tape);
    for (int l = 0; l < K::W; ++l) {
        ws.set_value(cx, l, E(0.1 + 0.07 * l));
        // y falls by 0.05 a lane and is still 0.75 at lane 15, so the base of the pow stays
        // positive.
        ws.set_value(cy, l, E(1.5 - 0.05 * l));
    }
    VEXAPI_Ctl_ForwardWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    ws.begin_seeds();
    // Each lane gets its own seed, so a result taken from a neighbouring lane would not match.
    for (int l = 0; l < K::W; ++l) ws.seed(cf, l, E(1 + l));
    VEXAPI_Ctl_ReverseWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    for (int l = 0; l < K::W; ++l) {
        // A fresh workspace for each lane on the same tape, so nothing carries over from the lane
        // before.
        Workspace<One> one(rec.tape);
        // The same expressions with the same cast as above, so both replays start from identical
        // bits; this needs K and One to share the element type.
        one.set_value(cx, 0, E(0.1 + 0.07 * l));
        one.set_value(cy, 0, E(1.5 - 0.05 * l));
        VEXAPI_Ctl_ForwardWS(rec.tape, one.v, one.d, &one.flags, One::kind, nullptr);
        one.begin_seeds();
        one.seed(cf, 0, E(1 + l));
        VEXAPI_Ctl_ReverseWS(rec.tape, one.v, one.d, &one.flags, One::kind, nullptr);
        // No tolerance here, unlike the derivative checks: the two kinds must agree exactly, not
        // merely both be near the true gradient.
        EXPECT_EQ(ws.adjoint(cx, l), one.adjoint(cx)) << "lane " << l;
        EXPECT_EQ(ws.adjoint(cy, l), one.adjoint(cy)) << "lane " << l;
    }
}

// Each multi-lane kind is paired with the one-lane kind of its own precision; a mixed pair would
// differ by rounding alone.
TEST(ReverseLanes, MultiLaneKindsEqualTheOneLaneKindPerLane) {
    lanes_match_one_lane<KindAvx2F64, KindScalarF64>();
    lanes_match_one_lane<KindAvx512F64, KindScalarF64>();
    lanes_match_one_lane<KindArm64F64, KindScalarF64>();
    lanes_match_one_lane<KindAvx2F32, KindScalarF32>();
    lanes_match_one_lane<KindAvx512F32, KindScalarF32>();
    lanes_match_one_lane<KindArm64F32, KindScalarF32>();
}

}  // namespace
