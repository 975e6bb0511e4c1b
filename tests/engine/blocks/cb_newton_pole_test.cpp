// A Newton lane whose step falls under tol at a pole of f is no root: the inverse of a binding curve,
// y = x / (x + K) - p, from x0 = 3 with K = 2, p = 0.2 and tol 3e-14 steps onto the pole x = -K to
// rounding, where f is about -5.6e14 and f / f' about 4e-15. On every kind, lanes at the pole fail
// with their own text and hold the fallback (with dy/dx there), lanes beside them that start at 1
// converge at the root 0.5 as before, with dx/dp = (x + K)^2 / K = 3.125; every reverse reports the
// pole lanes again and passes the root lanes' adjoints.
#include <cmath>
#include <string>
#include <vector>

#include "blocks/cb_solver_fixture.h"
#include "blocks/cb_solver_node.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr double kK = 2.0, kP = 0.2, kTol = 3e-14, kFallback = 0.25;
constexpr double kPoleStart = 3.0, kRootStart = 1.0, kRoot = 0.5;

struct PoleTape {
    Tape* tape = nullptr;
    int64_t block = -1;
    u64 p = 0, guess = 0, k = 0, x = 0;
};

// Inputs p, guess, K; the Newton block solves x / (x + K) - p = 0 from the guess; its x is the output.
PoleTape record_binding_inverse() {
    PoleTape st;
    ModelRecorder m;
    const Rec p = m.input(kP), guess = m.input(kRootStart), k = m.input(kK);
    st.block = VEXAPI_Ctl_CBOpenNewton("newton");
    const Rec x = m.input(kRoot);
    const Rec b = add(m, x, k);
    const Rec y = sub(m, m.op(DivTT, x, b, x.value / b.value), p);
    VEXAPI_Ctl_CBClose(static_cast<u64>(st.block));
    const NewtonConfig cfg{x.code, y.code, guess.code, kFallback, kTol, 100, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(st.block), &cfg), 1);
    mark_output(x);
    st.p = p.code;
    st.guess = guess.code;
    st.k = k.code;
    st.x = x.code;
    st.tape = m.stop();
    return st;
}

const NewtonState* newton_state(CBExec* e, int64_t block) {
    return static_cast<const NewtonState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)));
}

template <class K>
class NewtonPole : public ::testing::Test {};
using NewtonPoleKinds = ::testing::Types<KindScalarF64, KindAvx2F64, KindArm64F64>;
TYPED_TEST_SUITE(NewtonPole, NewtonPoleKinds);

TYPED_TEST(NewtonPole, APoleLaneFailsWithItsOwnTextAndTheRootLanesBesideItConverge) {
    using K = TypeParam;
    PoleTape st = record_binding_inverse();
    ScopedTape t(st.tape);
    ScopedExec e(t);
    // Even lanes start where the first step lands on the pole, odd lanes at 1 (a lane of one: the pole).
    std::vector<double> starts;
    for (int l = 0; l < K::W; ++l) starts.push_back(l % 2 ? kRootStart : kPoleStart);
    const u64 check = cb_node_at(t, static_cast<u64>(st.block))->check_code;
    for (int pass = 0; pass < 2; ++pass) {  // a second forward over the same workspace reads the same
        TablesWorkspace<K> ws(t);
        set_lanes(ws, st.p, {kP});
        set_lanes(ws, st.k, {kK});
        set_lanes(ws, st.guess, starts);
        forward(e.e, ws);
        const NewtonState* s = newton_state(e, st.block);
        ASSERT_NE(s, nullptr);
        const std::vector<ErrorRow> rows = errors(e);
        ASSERT_EQ(rows.size(), static_cast<size_t>((K::W + 1) / 2)) << "one row per pole lane";
        size_t row = 0;
        for (int l = 0; l < K::W; ++l) {
            const std::string lane = "lane " + std::to_string(l);
            if (l % 2) {
                EXPECT_EQ(s->converged[l], 1.0) << lane;
                EXPECT_LE(std::fabs(s->solution[l] - kRoot), 1e-15) << lane;
                EXPECT_EQ(ws.bool_byte(check, l), 1) << lane;
                continue;
            }
            // At the pole: not converged, the fallback with dy/dx there (K / (x + K)^2), its own text.
            EXPECT_EQ(s->converged[l], 0.0) << lane;
            EXPECT_EQ(s->solution[l], kFallback) << lane;
            EXPECT_EQ(ws.value(st.x, l), kFallback) << lane;
            EXPECT_NEAR(s->dy_dx_at_solution[l], kK / ((kFallback + kK) * (kFallback + kK)), 1e-15) << lane;
            EXPECT_EQ(s->iters_per_lane[l], 1.0) << lane << ": the first step landed on the pole";
            EXPECT_LT(s->accuracy[l], kTol) << lane;
            EXPECT_EQ(ws.bool_byte(check, l), 0) << lane;
            ASSERT_LT(row, rows.size());
            EXPECT_EQ(rows[row].code, -13);
            EXPECT_EQ(rows[row].block, st.block);
            const std::string& text = rows[row].message;
            const std::string head = "core Newton: a pole of f, not a root: at iteration 1 the step fell under tol "
                                     "where |f| (";
            const std::string tail = ") and |df/dx| had both more than doubled over the step before. Its value is the "
                                     "NewtonConfig fallback, not a root.";
            ASSERT_EQ(text.substr(0, head.size()), head) << text;
            ASSERT_GT(text.size(), head.size() + tail.size());
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
            EXPECT_GT(std::stod(text.substr(head.size())), 1e14) << text << ": |f| at the pole";
            ++row;
        }
        // The reverse passes the root lanes' adjoints through the root and reports the pole lanes again.
        reverse(e.e, ws, st.x);
        EXPECT_EQ(errors(e), rows);
        for (int l = 1; l < K::W; l += 2) EXPECT_NEAR(ws.adjoint(st.p, l), 3.125, 1e-12) << "lane " << l;
    }
}

// No pole, but a tol far above the roots' scale: ((x - a) / a) ((x - b) / b) with a = 3e-20, b = 1e-20 from
// 2.1e-20 at tol 1e-15. Every step is under tol; the first lands at 7.05e-20, where |f| and |df/dx| both
// grew over the step (by 25 and 51 times: df/dx by the power 1.22 of f's growth, under the 1.3 that poles of
// order 1 to 3 reach, where it grows as f^2, f^1.5 or f^(4/3)), so the lane
// fails with the text that says no root was reached, never "a pole of f".
TYPED_TEST(NewtonPole, AStopAwayFromTheRootsWithNoPoleSaysNoRootWasReached) {
    using K = TypeParam;
    constexpr double a = 3e-20, b = 1e-20, start = 2.1e-20;
    ModelRecorder m;
    const Rec ra = m.input(a), rb = m.input(b), guess = m.input(start);
    const int64_t block = VEXAPI_Ctl_CBOpenNewton("newton");
    const Rec x = m.input(a);
    const Rec u = m.op(DivTT, sub(m, x, ra), ra, (x.value - a) / a);
    const Rec v = m.op(DivTT, sub(m, x, rb), rb, (x.value - b) / b);
    const Rec y = mul(m, u, v);
    VEXAPI_Ctl_CBClose(static_cast<u64>(block));
    const NewtonConfig cfg{x.code, y.code, guess.code, kFallback, 1e-15, 100, 0};
    ASSERT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(block), &cfg), 1);
    mark_output(x);
    ScopedTape t(m.stop());
    ScopedExec e(t);
    TablesWorkspace<K> ws(t);
    set_lanes(ws, ra.code, {a});
    set_lanes(ws, rb.code, {b});
    set_lanes(ws, guess.code, {start});
    forward(e.e, ws);
    const std::vector<ErrorRow> rows = errors(e);
    ASSERT_EQ(rows.size(), static_cast<size_t>(K::W));
    for (int l = 0; l < K::W; ++l) {
        EXPECT_EQ(rows[l].code, -13);
        const std::string head = "core Newton: no root reached: at iteration ";
        EXPECT_EQ(rows[l].message.substr(0, head.size()), head) << rows[l].message;
        EXPECT_EQ(rows[l].message.find("pole of f"), std::string::npos) << rows[l].message;
        EXPECT_EQ(ws.value(x.code, l), kFallback);
    }
}

}  // namespace
