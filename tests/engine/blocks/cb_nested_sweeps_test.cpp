// A solver block inside an LM block's body: the reverse's extra sweeps (the curvature check replays
// the body at other points, re-running the inner block) leave the inner block and the body as the
// forward left them. The fit a exp(-z t) to data y, z the root of z^3 + z - b = 0 found by a Newton
// block in the body, gives the same d a / d y and d b / d y as the fit written out with z in Cardano's
// closed form, on
// noisy lanes (where the check runs) and an exact one; no error is reported, and the Newton block's
// rows read after the reverse what they read before it. The sweeps' scope on its own: a forward sweep
// where the inner solve fails on two lanes latches its errors and replaces the inner state, and
// closing the scope names those lanes and leaves the record, the state and every value cell as
// they were.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "blocks/cb_solver_fixture.h"
#include "blocks/cb_sweeps.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr int kK = 8;
const std::string kNestedLMText =
    "LM solve failed on this lane: a block nested in its residual function failed at its solution (that block's "
    "row says how), so its residuals there are not the model's and its values are no fit. Values kept.";
constexpr double kA = 2.0, kZ = 0.5, kB = kZ * kZ * kZ + kZ;

Rec expo(ModelRecorder& m, Rec a) { return m.op(ExpT, a, std::exp(a.value)); }
Rec pas(double x) { return ModelRecorder::passive(x); }
double abscissa(int k) { return 0.5 * k; }
// The real root of z^3 + z - b.
double cardano(double b) {
    const double s = std::sqrt(0.25 * b * b + 1.0 / 27.0);
    return std::cbrt(0.5 * b + s) + std::cbrt(0.5 * b - s);
}

// Lane l's data: the model at (kA, kB) with up to 3 % of noise on lanes 0-2, exact on lane 3.
double datum(int lane, int k) {
    const double exact = kA * std::exp(-kZ * abscissa(k));
    return lane == 3 ? exact : exact * (1.0 + 0.03 * std::sin(1.7 * k + 2.3 * lane));
}

struct FitTape {
    Tape* tape = nullptr;
    std::vector<u64> y;
    u64 a = 0, b = 0;
    int64_t fit = -1, inner = -1;
};

// The data are inputs before the block; the block fits a and b from (1, start_b). inner_newton: z by a
// Newton block in the body (from the guess b / 2), else z written out. witness: a second Newton block
// in the body solves w^2 = 10 - b from 1, which has no root for b > 10, and adds 0 w to each residual.
FitTape record(bool inner_newton, double start_b = 0.5, bool witness = false) {
    FitTape f;
    ModelRecorder m;
    std::vector<Rec> y;
    for (int k = 0; k < kK; ++k) y.push_back(m.input(datum(0, k))), f.y.push_back(y.back().code);
    f.fit = VEXAPI_Ctl_CBOpenLM("fit");
    const double start[2] = {1.0, start_b};
    const Rec a = m.input(start[0]), b = m.input(start[1]);
    Rec z{};
    if (inner_newton) {
        const Rec guess = mul(m, b, pas(0.5));
        f.inner = VEXAPI_Ctl_CBOpenNewton("root");
        z = m.input(cardano(start[1]));
        const Rec g = sub(m, add(m, mul(m, mul(m, z, z), z), z), b);
        VEXAPI_Ctl_CBClose(static_cast<u64>(f.inner));
        const NewtonConfig c{z.code, g.code, guess.code, cardano(start[1]), 1e-14, 60, 0};
        EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(f.inner), &c), 1);
    } else {
        const Rec half = mul(m, b, pas(0.5));
        const Rec q = add(m, mul(m, half, half), pas(1.0 / 27.0));
        const Rec s = m.op(SqrtT, q, std::sqrt(q.value));
        const Rec u = add(m, half, s), v = sub(m, half, s);
        z = add(m, m.op(CbrtT, u, std::cbrt(u.value)), m.op(CbrtT, v, std::cbrt(v.value)));
    }
    Rec nothing{};
    if (witness) {
        const Rec one = add(m, mul(m, b, pas(0.0)), pas(1.0));
        const int64_t block = VEXAPI_Ctl_CBOpenNewton("witness");
        const Rec w = m.input(1.0);
        const Rec g = sub(m, mul(m, w, w), sub(m, pas(10.0), b));
        VEXAPI_Ctl_CBClose(static_cast<u64>(block));
        const NewtonConfig c{w.code, g.code, one.code, 1.0, 1e-14, 60, 0};
        EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(block), &c), 1);
        nothing = mul(m, w, pas(0.0));
    }
    std::vector<u64> r;
    for (int k = 0; k < kK; ++k) {
        const Rec e = expo(m, mul(m, z, pas(-abscissa(k))));
        const Rec rk = sub(m, mul(m, a, e), y[static_cast<size_t>(k)]);
        r.push_back(witness ? add(m, rk, nothing).code : rk.code);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(f.fit));
    const u64 x[2] = {a.code, b.code};
    const LMConfig cfg{x, r.data(), start, 2, kK, 1e-12, 1e-12, 0.0, 400, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(f.fit), &cfg), 1);
    mark_output(a);
    mark_output(b);
    f.a = a.code;
    f.b = b.code;
    f.tape = m.stop();
    return f;
}

struct FitRun {
    std::vector<double> solution;  // per lane a, b
    std::vector<double> dy;        // per lane, per datum: the adjoint of y_k
    Rows inner_before, inner_after;
    std::vector<ErrorRow> errors;
};

// Forward on the four lanes, then the reverse with `out` (a or b) seeded 1.
FitRun drive_fit(const FitTape& f, bool seed_b) {
    FitRun out;
    ScopedTape t(f.tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    for (int l = 0; l < 4; ++l)
        for (int k = 0; k < kK; ++k) ws.set_value(f.y[static_cast<size_t>(k)], l, datum(l, k));
    forward(e.e, ws);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    for (int l = 0; l < 4; ++l) out.solution.push_back(ws.value(f.a, l)), out.solution.push_back(ws.value(f.b, l));
    if (f.inner >= 0) VEXAPI_Ctl_CBDescribeState(e, static_cast<u64>(f.inner), &out.inner_before, collect_row);
    reverse(e.e, ws, seed_b ? f.b : f.a);
    out.errors = errors(e);
    if (f.inner >= 0) VEXAPI_Ctl_CBDescribeState(e, static_cast<u64>(f.inner), &out.inner_after, collect_row);
    for (int l = 0; l < 4; ++l)
        for (int k = 0; k < kK; ++k) out.dy.push_back(ws.adjoint(f.y[static_cast<size_t>(k)], l));
    t.t = nullptr;
    return out;
}

class NestedNewtonInLM : public ::testing::TestWithParam<bool> {};

TEST_P(NestedNewtonInLM, AdjointsEqualTheFitWrittenOut) {
    const bool seed_b = GetParam();
    FitTape nested = record(true), plain = record(false);
    const FitRun n = drive_fit(nested, seed_b), p = drive_fit(plain, seed_b);
    VEXAPI_Ctl_FreeTape(nested.tape);
    VEXAPI_Ctl_FreeTape(plain.tape);
    EXPECT_TRUE(n.errors.empty()) << n.errors.size() << " errors, first: " << n.errors.front().message;
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(n.inner_before, n.inner_after) << "the Newton block's state after the reverse";
    for (size_t i = 0; i < n.solution.size(); ++i) EXPECT_NEAR(n.solution[i], p.solution[i], 1e-12) << i;
    for (int l = 0; l < 4; ++l) {
        double scale = 0.0;
        for (int k = 0; k < kK; ++k) scale = std::fmax(scale, std::fabs(p.dy[static_cast<size_t>(l * kK + k)]));
        ASSERT_GT(scale, 0.0) << "lane " << l;
        for (int k = 0; k < kK; ++k) {
            const size_t i = static_cast<size_t>(l * kK + k);
            EXPECT_NEAR(n.dy[i], p.dy[i], 1e-6 * scale) << "lane " << l << " datum " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NestedNewtonInLM, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "db_dy" : "da_dy"; });

TEST(ExtraSweeps, AFailedInnerSolveAtAProbePointLeavesNoTrace) {
    FitTape f = record(true);
    ScopedTape t(f.tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    for (int l = 0; l < 4; ++l)
        for (int k = 0; k < kK; ++k) ws.set_value(f.y[static_cast<size_t>(k)], l, datum(l, k));
    forward(e.e, ws);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    const void* inner_state = VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(f.inner));
    ASSERT_NE(inner_state, nullptr);
    Rows before, after;
    VEXAPI_Ctl_CBDescribeState(e, static_cast<u64>(f.inner), &before, collect_row);
    const auto values = ws.value_store;

    const CBDrive drive{e.e, ws.v, ws.d, &ws.flags, KindAvx2F64::kind, 4, 1};
    const CBView view = cb_make_view(cb_node_at(t, static_cast<u64>(f.fit)), &drive);
    CBExtraSweeps sweeps(view);
    ASSERT_TRUE(sweeps.ok());
    // z^3 overflows from the guess b / 2 on lanes 1 and 3: Newton runs out there.
    for (u32 l : {1u, 3u}) VEXAPI_Ctl_CBSetVal(&view, f.b, l, 1e200);
    VEXAPI_Ctl_CBReplaySelfForward(&view);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), -13);
    EXPECT_NE(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(f.inner)), inner_state);
    EXPECT_FALSE(values == ws.value_store);
    EXPECT_EQ(sweeps.close(), 0b1010u);

    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), -1);
    EXPECT_EQ(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(f.inner)), inner_state);
    VEXAPI_Ctl_CBDescribeState(e, static_cast<u64>(f.inner), &after, collect_row);
    EXPECT_EQ(before, after);
    for (int b = 0; b < 16; ++b) EXPECT_TRUE(values[b] == ws.value_store[b]) << "bank " << b;
    EXPECT_EQ(sweeps.close(), 0u) << "closed once";
}

// ---- the verdict at the fit holds the body's blocks ------------------------------------------------

// p fitted to the mean of sqrt(y_k), each sqrt the root of s^2 - y_k found by a Newton block in the LM
// body from the guess 1 with at most max_iter iterations. Lane 0's data are 1 (the guess is the root);
// on lanes 1-3 two iterations reach no root.
struct MeanOfRoots {
    Tape* tape = nullptr;
    std::vector<u64> y;
    std::vector<int64_t> roots;
    u64 p = 0, guess = 0;
    int64_t fit = -1;
};

MeanOfRoots record_mean_of_roots(int max_iter) {
    MeanOfRoots f;
    ModelRecorder m;
    std::vector<Rec> y;
    for (double v : {4.0, 9.0, 16.0}) y.push_back(m.input(v)), f.y.push_back(y.back().code);
    const Rec guess = m.input(1.0);
    f.guess = guess.code;
    f.fit = VEXAPI_Ctl_CBOpenLM("fit");
    const double start[1] = {1.0};
    const Rec p = m.input(start[0]);
    Rec sum{};
    for (size_t k = 0; k < y.size(); ++k) {
        f.roots.push_back(VEXAPI_Ctl_CBOpenNewton("sqrt"));
        const Rec s = m.input(std::sqrt(y[k].value));
        const Rec g = sub(m, mul(m, s, s), y[k]);
        VEXAPI_Ctl_CBClose(static_cast<u64>(f.roots.back()));
        const NewtonConfig c{s.code, g.code, guess.code, std::sqrt(y[k].value), 1e-15, max_iter, 0};
        EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(f.roots.back()), &c), 1);
        sum = k == 0 ? s : add(m, sum, s);
    }
    const Rec r = sub(m, p, mul(m, sum, pas(1.0 / 3.0)));
    VEXAPI_Ctl_CBClose(static_cast<u64>(f.fit));
    const u64 x = p.code, rc = r.code;
    const LMConfig cfg{&x, &rc, start, 1, 1, 1e-12, 1e-12, 0.0, 200, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(f.fit), &cfg), 1);
    mark_output(p);
    f.p = p.code;
    f.tape = m.stop();
    return f;
}

class NestedVerdict : public ::testing::TestWithParam<int> {};

TEST_P(NestedVerdict, ANewtonBlockThatFailsAtTheFitFailsItsLaneOnEveryReading) {
    const int max_iter = GetParam();
    const bool fails = max_iter < 5;
    MeanOfRoots f = record_mean_of_roots(max_iter);
    ScopedTape t(f.tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    const double scale[4] = {0.25, 1.0, 4.0, 0.5};
    set_lanes(ws, f.guess, {1.0});
    for (int l = 0; l < 4; ++l)
        for (size_t k = 0; k < f.y.size(); ++k) ws.set_value(f.y[k], l, l == 0 ? 1.0 : (4.0 + 5.0 * k + k * k) * scale[l]);
    // The rows a failed lane l reads: each Newton block's, then the fit's.
    auto expected = [&] {
        std::vector<ErrorRow> rows;
        if (!fails) return rows;
        for (int64_t b : f.roots)
            for (int l = 1; l < 4; ++l) rows.push_back({-13, b, newton_ran_out(max_iter, "1e-15")});
        for (int l = 1; l < 4; ++l) rows.push_back({-12, f.fit, kNestedLMText});
        return rows;
    };
    forward(e.e, ws);
    auto sorted = [](std::vector<ErrorRow> v) {
        std::sort(v.begin(), v.end(), [](const ErrorRow& a, const ErrorRow& b) { return a.block < b.block; });
        return v;
    };
    EXPECT_EQ(sorted(errors(e)), sorted(expected()));
    Rows rows;
    VEXAPI_Ctl_CBDescribeState(e, static_cast<u64>(f.fit), &rows, collect_row);
    const auto status = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.first == "status_per_lane"; });
    ASSERT_NE(status, rows.end());
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    for (int l = 0; l < 4; ++l) {
        const bool failed = fails && l > 0;
        EXPECT_EQ(status->second[static_cast<size_t>(l)] == -4.0, failed) << "lane " << l;
        EXPECT_GT(status->second[static_cast<size_t>(l)], failed ? -5.0 : 0.0) << "lane " << l;
        EXPECT_EQ(ws.bool_byte(all_ok, l), failed ? 0 : 1) << "lane " << l;
    }
    EXPECT_NEAR(ws.value(f.p, 0), 1.0, 1e-15);
    // The reverse reports the forward's failures again; lane 0 keeps its derivative, 1 / (3 * 2 sqrt(1)).
    reverse(e.e, ws, f.p);
    EXPECT_EQ(sorted(errors(e)), sorted(expected()));
    for (size_t k = 0; k < f.y.size(); ++k) EXPECT_NEAR(ws.adjoint(f.y[k], 0), 1.0 / 6.0, 1e-12) << k;
    t.t = nullptr;
    VEXAPI_Ctl_FreeTape(f.tape);
}

INSTANTIATE_TEST_SUITE_P(MaxIter, NestedVerdict, ::testing::Values(2, 60),
                         [](const ::testing::TestParamInfo<int>& i) { return "max_iter_" + std::to_string(i.param); });

// From b = 40 the witness has no root and fails; at the fit (b near 0.625) it converges. The fit's
// start is a point the block does not hand out: the lanes read good, with no error, and the fit written
// out's solutions.
TEST(NestedVerdict, AnInnerSolveThatFailsOnlyAwayFromTheFitFailsNothing) {
    FitTape f = record(true, 40.0, true), plain = record(false, 40.0);
    const FitRun n = drive_fit(f, true), p = drive_fit(plain, true);
    EXPECT_TRUE(n.errors.empty()) << n.errors.front().message;
    for (size_t i = 0; i < n.solution.size(); ++i) EXPECT_NEAR(n.solution[i], p.solution[i], 1e-12) << i;

    // The inner block fails at the start on every lane.
    ScopedTape t(f.tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    for (int l = 0; l < 4; ++l)
        for (int k = 0; k < kK; ++k) ws.set_value(f.y[static_cast<size_t>(k)], l, datum(l, k));
    forward(e.e, ws);
    const CBDrive drive{e.e, ws.v, ws.d, &ws.flags, KindAvx2F64::kind, 4, 1};
    const CBView view = cb_make_view(cb_node_at(t, static_cast<u64>(f.fit)), &drive);
    CBExtraSweeps sweeps(view);
    ASSERT_TRUE(sweeps.ok());
    for (u32 l = 0; l < 4; ++l) VEXAPI_Ctl_CBSetVal(&view, f.a, l, 1.0), VEXAPI_Ctl_CBSetVal(&view, f.b, l, 40.0);
    VEXAPI_Ctl_CBReplaySelfForward(&view);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), -13);
    EXPECT_EQ(sweeps.close(), 0b1111u);
    VEXAPI_Ctl_FreeTape(plain.tape);
}

}  // namespace
