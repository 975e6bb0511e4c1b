// Three levels of nesting on a workspace of several lanes: an LM block "fit" whose body holds a
// Newton block "root" whose body holds an LM block "inner". Every lane reads what the one-lane replay
// of its own inputs reads: its values (a value computed after the fit included), its adjoints and
// whether it is flagged. The fit a exp(-z t_k) to data y_k, z the root of z + c(z) - b, c = q0 the
// exact fit of q0 + w q1 = z, q0 - w q1 = z^2 with w = a y_0 (so z solves z^2 / 2 + 3 z / 2 = b). At
// w = 0 the inner fit's q1 moves no residual: it is singular. A new workspace holds 0 in the fit's
// unknowns, where w is 0: a lane that a solve replays there fails without being asked anything.
// With one lane's y_0 0 its inner fit fails at every point: that lane is flagged, its rows name the
// inner block after the reverse too, and the other lanes read what they read without it. A client
// block in the inner fit's body notes the fit's unknowns on every lane it runs on: a lane meets no
// point there that its one-lane replay does not meet (whatever a solve does with what it found).
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blocks/cb_solver_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr int kK = 6;
constexpr double kA = 2.0, kB = 0.8;

Rec expo(ModelRecorder& m, Rec a) { return m.op(ExpT, a, std::exp(a.value)); }
Rec pas(double x) { return ModelRecorder::passive(x); }
double abscissa(int k) { return 0.5 * k; }
double root_of(double b) { return -1.5 + std::sqrt(2.25 + 2.0 * b); }
double datum(int k) {
    return kA * std::exp(-root_of(kB) * abscissa(k)) * (1.0 + 0.02 * std::sin(1.3 * k + 0.4));
}

// The client block "watch": every (a, b) it ran at, per lane, then its body.
struct Watch {
    ClientLog log;
    u64 a = 0, b = 0;
    std::vector<std::set<std::pair<double, double>>> seen;
};

void* watch_forward(void* user, CBView* view) {
    auto* w = static_cast<Watch*>(user);
    w->seen.resize(view->lanes);
    for (u32 l = 0; l < view->lanes; ++l)
        w->seen[l].insert({VEXAPI_Ctl_CBVal(view, w->a, l), VEXAPI_Ctl_CBVal(view, w->b, l)});
    VEXAPI_Ctl_CBReplaySelfForward(view);
    return nullptr;
}

struct NestedTape {
    Tape* tape = nullptr;
    std::vector<u64> y;
    u64 a = 0, b = 0, q = 0;
    int64_t inner = -1;
    std::shared_ptr<Watch> watch = std::make_shared<Watch>();
};

// after: q = a b is recorded after the fit and is the last output.
NestedTape record(bool after) {
    NestedTape f;
    ModelRecorder m;
    std::vector<Rec> y;
    for (int k = 0; k < kK; ++k) y.push_back(m.input(datum(k))), f.y.push_back(y.back().code);
    const int64_t fit = VEXAPI_Ctl_CBOpenLM("fit");
    const double start[2] = {1.5, 0.5};
    const Rec a = m.input(start[0]), b = m.input(start[1]);
    const Rec guess = mul(m, b, pas(0.5));
    const int64_t root = VEXAPI_Ctl_CBOpenNewton("root");
    const double z0 = root_of(start[1]);
    const Rec z = m.input(z0);
    f.inner = VEXAPI_Ctl_CBOpenLM("inner");
    CBClientTable table = client_table(&f.watch->log);
    table.user = f.watch.get();
    table.forward = watch_forward;
    const int64_t watch = VEXAPI_Ctl_CBOpen("watch", &table);
    const Rec w = mul(m, a, y[0]);
    VEXAPI_Ctl_CBClose(static_cast<u64>(watch));
    f.watch->a = a.code;
    f.watch->b = b.code;
    const double inner_start[2] = {0.3, 0.2};
    const Rec q0 = m.input((z0 + z0 * z0) / 2.0), q1 = m.input((z0 - z0 * z0) / (2.0 * w.value));
    const Rec wq1 = mul(m, w, q1);
    const Rec r0 = sub(m, add(m, q0, wq1), z), r1 = sub(m, sub(m, q0, wq1), mul(m, z, z));
    VEXAPI_Ctl_CBClose(static_cast<u64>(f.inner));
    const u64 qx[2] = {q0.code, q1.code}, qr[2] = {r0.code, r1.code};
    const LMConfig inner_cfg{qx, qr, inner_start, 2, 2, 1e-12, 1e-12, 0.0, 400, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(f.inner), &inner_cfg), 1);
    const Rec g = sub(m, add(m, z, q0), b);
    VEXAPI_Ctl_CBClose(static_cast<u64>(root));
    const NewtonConfig newton{z.code, g.code, guess.code, z0, 1e-13, 60, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(root), &newton), 1);
    std::vector<u64> r;
    for (int k = 0; k < kK; ++k) {
        const Rec e = expo(m, mul(m, z, pas(-abscissa(k))));
        r.push_back(sub(m, mul(m, a, e), y[static_cast<size_t>(k)]).code);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(fit));
    const u64 x[2] = {a.code, b.code};
    const LMConfig cfg{x, r.data(), start, 2, kK, 1e-12, 1e-12, 0.0, 400, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(fit), &cfg), 1);
    mark_output(a);
    mark_output(b);
    f.a = a.code;
    f.b = b.code;
    if (after) {
        const Rec q = mul(m, a, b);
        mark_output(q);
        f.q = q.code;
    }
    f.tape = m.stop();
    return f;
}

// What one lane read: a, b (and q) after the forward, the adjoints of the data with the last output
// seeded 1, whether it was flagged after the forward and after the reverse, and whether an error
// record of the inner block names it after each.
struct LaneRead {
    std::vector<double> values, dy;
    std::set<std::pair<double, double>> seen;  // where the watch ran on this lane
    bool flagged_forward = false, flagged_reverse = false;
    bool inner_forward = false, inner_reverse = false;
};

bool lane_flagged(CBExec* e, u32 lane) {
    for (u64 i = 0; i < VEXAPI_Ctl_CBExecErrorCount(e); ++i) {
        const int32_t at = VEXAPI_Ctl_CBExecErrorAtLane(e, i);
        if (at < 0 || static_cast<u32>(at) == lane) return true;
    }
    return false;
}

bool inner_named(CBExec* e, int64_t inner, u32 lane) {
    for (u64 i = 0; i < VEXAPI_Ctl_CBExecErrorCount(e); ++i) {
        const int32_t at = VEXAPI_Ctl_CBExecErrorAtLane(e, i);
        if (VEXAPI_Ctl_CBExecErrorAtBlock(e, i) == inner && (at < 0 || static_cast<u32>(at) == lane)) return true;
    }
    return false;
}

// Forward with lane l's data data[l], then the reverse with the last output seeded 1 on every lane.
template <class K>
std::vector<LaneRead> drive(const NestedTape& f, const std::vector<std::vector<double>>& data) {
    Workspace<K> ws(f.tape);
    ScopedExec e(f.tape);
    f.watch->seen.clear();
    for (int l = 0; l < K::W; ++l)
        for (size_t k = 0; k < f.y.size(); ++k) ws.set_value(f.y[k], l, data[static_cast<size_t>(l)][k]);
    forward(e.e, ws);
    std::vector<LaneRead> out(K::W);
    for (int l = 0; l < K::W; ++l) {
        LaneRead& r = out[static_cast<size_t>(l)];
        r.values = {ws.value(f.a, l), ws.value(f.b, l)};
        if (f.q) r.values.push_back(ws.value(f.q, l));
        r.flagged_forward = lane_flagged(e, static_cast<u32>(l));
        r.inner_forward = inner_named(e, f.inner, static_cast<u32>(l));
    }
    reverse(e.e, ws, f.q ? f.q : f.b);
    for (int l = 0; l < K::W; ++l) {
        LaneRead& r = out[static_cast<size_t>(l)];
        for (const u64 y : f.y) r.dy.push_back(ws.adjoint(y, l));
        r.flagged_reverse = lane_flagged(e, static_cast<u32>(l));
        r.inner_reverse = inner_named(e, f.inner, static_cast<u32>(l));
        if (static_cast<size_t>(l) < f.watch->seen.size()) r.seen = f.watch->seen[static_cast<size_t>(l)];
    }
    return out;
}

struct LanesCase {
    const char* name;
    int kind;       // 2: avx2 (4 lanes), 6: arm64 f64 (2 lanes), both run by the interpreter
    bool after;     // q = a b after the fit
    int failing;    // the lane whose y_0 is 0 (its inner fit singular everywhere); -1 none
};

class NestedLanes : public ::testing::TestWithParam<LanesCase> {};

template <class K>
void check_lanes(const LanesCase& c) {
    const NestedTape f = record(c.after);
    ScopedTape owner(f.tape);
    std::vector<double> base;
    for (int k = 0; k < kK; ++k) base.push_back(datum(k));
    std::vector<std::vector<double>> data(K::W, base);
    if (c.failing >= 0) data[static_cast<size_t>(c.failing)][0] = 0.0;
    const std::vector<LaneRead> many = drive<K>(f, data);
    for (int l = 0; l < K::W; ++l) {
        const LaneRead one = drive<KindScalarF64>(f, {data[static_cast<size_t>(l)]})[0];
        const LaneRead& got = many[static_cast<size_t>(l)];
        const bool fails = l == c.failing;
        for (const auto& at : got.seen)
            EXPECT_TRUE(one.seen.count(at)) << "lane " << l << " ran the inner body at (" << at.first << ", "
                                            << at.second << "), where its one-lane replay never goes";
        EXPECT_EQ(one.flagged_forward, fails) << "the one-lane replay of lane " << l;
        EXPECT_EQ(got.flagged_forward, fails) << "lane " << l << " after the forward";
        EXPECT_EQ(got.flagged_reverse, fails) << "lane " << l << " after the reverse";
        if (fails) {
            EXPECT_TRUE(got.inner_forward && got.inner_reverse) << "the inner block's rows of lane " << l;
            continue;
        }
        ASSERT_EQ(got.values.size(), one.values.size());
        for (size_t i = 0; i < one.values.size(); ++i)
            EXPECT_TRUE(same_bits(got.values[i], one.values[i]))
                << "lane " << l << " value " << i << ": " << got.values[i] << " vs " << one.values[i];
        for (int k = 0; k < kK; ++k)
            EXPECT_TRUE(same_bits(got.dy[static_cast<size_t>(k)], one.dy[static_cast<size_t>(k)]))
                << "lane " << l << " d/dy_" << k << ": " << got.dy[static_cast<size_t>(k)] << " vs "
                << one.dy[static_cast<size_t>(k)];
        EXPECT_NE(one.dy[0], 0.0) << "lane " << l;
        // The fit itself: z from b in closed form leaves the residuals the fit left.
        const double z = root_of(got.values[1]);
        double grad_a = 0.0;
        for (int k = 0; k < kK; ++k) {
            const double e = std::exp(-z * abscissa(k));
            grad_a += (got.values[0] * e - data[static_cast<size_t>(l)][k]) * e;
        }
        EXPECT_NEAR(grad_a, 0.0, 1e-10) << "lane " << l;
    }
}

TEST_P(NestedLanes, EveryLaneReadsItsOneLaneReplay) {
    const LanesCase& c = GetParam();
    if (c.kind == VEXAPI_WS_Avx2F64) check_lanes<KindAvx2F64>(c);
    else check_lanes<KindArm64F64>(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NestedLanes,
    ::testing::Values(LanesCase{"avx2_equal", VEXAPI_WS_Avx2F64, false, -1},
                      LanesCase{"avx2_equal_value_after", VEXAPI_WS_Avx2F64, true, -1},
                      LanesCase{"avx2_lane2_fails", VEXAPI_WS_Avx2F64, false, 2},
                      LanesCase{"avx2_lane0_fails", VEXAPI_WS_Avx2F64, false, 0},
                      LanesCase{"arm64_equal_value_after", VEXAPI_WS_Arm64F64, true, -1},
                      LanesCase{"arm64_lane1_fails", VEXAPI_WS_Arm64F64, false, 1}),
    [](const ::testing::TestParamInfo<LanesCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A fit of 4 points whose b reaches the data only through a root around an inner fit that reads b, not
// the root's z: near where the inner fit's value turns in b the fit is singular. On these data the
// judgement settles some lanes singular in its first round of probes and takes the others on to their
// Gauss-Newton targets: the settled lanes stay at their solutions in that round, as their one-lane
// replays (which have no second round) do.
constexpr double kSettledT[4] = {0.3, 0.8, 1.3, 1.8};
constexpr double kSettledC[3] = {0.20947441010141957, 0.7490112364240201, 0.5050883126818992};
constexpr double kSettledY[4] = {1.1600928553589225, 0.8224314899256805, 0.5830512208543036, 0.4133459507617025};

NestedTape record_settled() {
    NestedTape f;
    ModelRecorder m;
    std::vector<Rec> y;
    for (int k = 0; k < 4; ++k) y.push_back(m.input(kSettledY[k])), f.y.push_back(y.back().code);
    const int64_t fit = VEXAPI_Ctl_CBOpenLM("fit");
    const double start[2] = {1.0, 0.5};
    const Rec a = m.input(start[0]), b = m.input(start[1]);
    CBClientTable table = client_table(&f.watch->log);
    table.user = f.watch.get();
    table.forward = watch_forward;
    const int64_t watch = VEXAPI_Ctl_CBOpen("watch", &table);
    const Rec inner = add(m, mul(m, b, pas(kSettledC[0])), mul(m, y[0], pas(0.1)));
    VEXAPI_Ctl_CBClose(static_cast<u64>(watch));
    f.watch->a = a.code;
    f.watch->b = b.code;
    const int64_t root = VEXAPI_Ctl_CBOpenNewton("root");
    const Rec z = m.input(0.5);
    f.inner = VEXAPI_Ctl_CBOpenLM("inner");
    const Rec q = m.input(0.4);
    const Rec r0 = sub(m, expo(m, q), add(m, pas(1.0), mul(m, inner, inner)));
    const Rec r1 = mul(m, pas(0.2), sub(m, q, mul(m, y[1], pas(kSettledC[2]))));
    VEXAPI_Ctl_CBClose(static_cast<u64>(f.inner));
    const u64 qx[1] = {q.code}, qr[2] = {r0.code, r1.code};
    const double inner_start[1] = {0.4};
    const LMConfig inner_cfg{qx, qr, inner_start, 1, 2, 1e-12, 1e-12, 0.0, 200, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(f.inner), &inner_cfg), 1);
    const Rec g = sub(m, sub(m, add(m, z, mul(m, mul(m, pas(0.3), z), z)), q), pas(kSettledC[1]));
    VEXAPI_Ctl_CBClose(static_cast<u64>(root));
    const NewtonConfig newton{z.code, g.code, m.input(0.5).code, 0.5, 1e-12, 100, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(root), &newton), 1);
    std::vector<u64> r;
    for (int k = 0; k < 4; ++k)
        r.push_back(sub(m, mul(m, a, expo(m, mul(m, z, pas(-kSettledT[k])))), y[static_cast<size_t>(k)]).code);
    VEXAPI_Ctl_CBClose(static_cast<u64>(fit));
    const u64 x[2] = {a.code, b.code};
    const LMConfig cfg{x, r.data(), start, 2, 4, 1e-12, 1e-12, 0.0, 200, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(fit), &cfg), 1);
    mark_output(a);
    mark_output(b);
    f.a = a.code;
    f.b = b.code;
    f.tape = m.stop();
    return f;
}

TEST(NestedLanes, ALaneTheJudgementSettledIsNotProbedFurther) {
    const NestedTape f = record_settled();
    ScopedTape owner(f.tape);
    // Lane l's data: y_k (1 + spread l cos(k + l + phase)).
    for (const auto& [spread, phase] : {std::pair{0.16, 0.0}, std::pair{0.16, 0.7}}) {
        std::vector<std::vector<double>> data(4);
        for (int l = 0; l < 4; ++l)
            for (int k = 0; k < 4; ++k)
                data[static_cast<size_t>(l)].push_back(kSettledY[k] * (1.0 + spread * l * std::cos(k + l + phase)));
        const std::vector<LaneRead> many = drive<KindAvx2F64>(f, data);
        int flagged = 0;
        for (int l = 0; l < 4; ++l) {
            const LaneRead one = drive<KindScalarF64>(f, {data[static_cast<size_t>(l)]})[0];
            const LaneRead& got = many[static_cast<size_t>(l)];
            flagged += one.flagged_forward;
            EXPECT_EQ(got.flagged_forward, one.flagged_forward) << "lane " << l << ", phase " << phase;
            for (const auto& at : got.seen)
                EXPECT_TRUE(one.seen.count(at)) << "lane " << l << ", phase " << phase << ": ran the body at ("
                                                << at.first << ", " << at.second
                                                << "), where its one-lane replay never goes";
            for (size_t i = 0; i < one.values.size(); ++i) EXPECT_TRUE(same_bits(got.values[i], one.values[i])) << l;
        }
        EXPECT_GT(flagged, 0) << "a lane the judgement settles singular, phase " << phase;
        EXPECT_LT(flagged, 4) << "lanes it takes on to their targets, phase " << phase;
    }
}

}  // namespace
