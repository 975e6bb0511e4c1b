// A Newton lane is a root only where f's own values show one. The tape's slope is the exact function's, while f's
// computed values can hold: 1 - (1 - exp(-x))^2 - q at q = 1e-100 is exactly -q for every x beyond 37.43, where
// 1 - exp(-x) rounds to 1 and the slope is about 2e-17, so Newton's step q / |f'| falls under any tol there. Such a
// lane fails with its own text ("f holds its value"), holds the point, and every reverse reports it again; a lane
// beside it at q = 0.25 converges at its root as before. A erfc(x / s), walked by Newton's own steps into erfc's
// underflow, is exactly 0 there with no root: that lane fails with the tail's text. On every kind.
#include <cmath>
#include <string>
#include <vector>

#include "blocks/cb_solver_fixture.h"
#include "blocks/cb_solver_node.h"
#include "module_api/vexaNG_module.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr double kFallback = 5.0;

const NewtonState* newton_state(CBExec* e, int64_t block) {
    return static_cast<const NewtonState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)));
}

template <class K>
class NewtonHeld : public ::testing::Test {};
using NewtonHeldKinds = ::testing::Types<KindScalarF64, KindAvx2F64, KindArm64F64>;
TYPED_TEST_SUITE(NewtonHeld, NewtonHeldKinds);

TYPED_TEST(NewtonHeld, ATargetBelowFsRoundingFailsAndARootBesideItConverges) {
    using K = TypeParam;
    constexpr double kTol = 1e-12;
    ModelRecorder m;
    const Rec q = m.input(0.25), guess = m.input(1.0), one = m.input(1.0), minus = m.input(-1.0);
    const int64_t block = VEXAPI_Ctl_CBOpenNewton("newton");
    const Rec x = m.input(2.0);
    const Rec e = m.op(ExpT, mul(m, minus, x), std::exp(-x.value));
    const Rec u = sub(m, one, e);
    const Rec y = sub(m, sub(m, one, mul(m, u, u)), q);
    VEXAPI_Ctl_CBClose(static_cast<u64>(block));
    const NewtonConfig cfg{x.code, y.code, guess.code, kFallback, kTol, 100, 0};
    ASSERT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(block), &cfg), 1);
    mark_output(x);
    ScopedTape t(m.stop());
    ScopedExec ex(t);
    TablesWorkspace<K> ws(t);
    // Even lanes: q = 1e-100, whose exact root 230.95 lies far inside the stretch where f is -q; odd lanes: 0.25.
    std::vector<double> qs;
    for (int l = 0; l < K::W; ++l) qs.push_back(l % 2 ? 0.25 : 1e-100);
    set_lanes(ws, q.code, qs);
    set_lanes(ws, guess.code, {1.0});
    set_lanes(ws, one.code, {1.0});
    set_lanes(ws, minus.code, {-1.0});
    forward(ex.e, ws);
    const NewtonState* s = newton_state(ex, block);
    ASSERT_NE(s, nullptr);
    const std::vector<ErrorRow> rows = errors(ex);
    ASSERT_EQ(rows.size(), static_cast<size_t>((K::W + 1) / 2)) << "one row per held lane";
    const double root = -std::log(1.0 - std::sqrt(0.75));
    size_t row = 0;
    for (int l = 0; l < K::W; ++l) {
        const std::string lane = "lane " + std::to_string(l);
        if (l % 2) {
            EXPECT_EQ(s->converged[l], 1.0) << lane;
            EXPECT_LE(std::fabs(s->solution[l] - root), 1e-12) << lane;
            continue;
        }
        EXPECT_EQ(s->converged[l], 0.0) << lane;
        // the point it held: beyond 37.43, where f on doubles is exactly -q
        const double held = s->solution[l];
        EXPECT_GT(held, 37.0) << lane;
        EXPECT_EQ(1.0 - (1.0 - std::exp(-held)) * (1.0 - std::exp(-held)) - 1e-100, -1e-100) << lane;
        ASSERT_LT(row, rows.size());
        EXPECT_EQ(rows[row].block, block);
        const std::string head = "core Newton: f holds its value 1e-100 bit for bit from here as far as the doubles "
                                 "reach on one side";
        EXPECT_EQ(rows[row].message.substr(0, head.size()), head) << rows[row].message;
        ++row;
    }
    // The reverse reports the held lanes again.
    reverse(ex.e, ws, x.code);
    EXPECT_EQ(errors(ex), rows);
}

TYPED_TEST(NewtonHeld, ATailWalkedIntoItsUnderflowFailsAsATail) {
    using K = TypeParam;
    constexpr double kA = 1e11, kS = 1.57e-5;
    ModelRecorder m;
    const Rec a = m.input(kA), inv = m.input(1.0 / kS), guess = m.input(25.5 * kS);
    const int64_t block = VEXAPI_Ctl_CBOpenNewton("newton");
    const Rec x = m.input(25.5 * kS);
    const Rec u = mul(m, x, inv);
    const Rec y = mul(m, a, m.op(ErfcT, u, std::erfc(u.value)));
    VEXAPI_Ctl_CBClose(static_cast<u64>(block));
    const NewtonConfig cfg{x.code, y.code, guess.code, kFallback, 1e-15, 100, 0};
    ASSERT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(block), &cfg), 1);
    mark_output(x);
    ScopedTape t(m.stop());
    ScopedExec ex(t);
    TablesWorkspace<K> ws(t);
    set_lanes(ws, a.code, {kA});
    set_lanes(ws, inv.code, {1.0 / kS});
    set_lanes(ws, guess.code, {25.5 * kS});
    forward(ex.e, ws);
    const NewtonState* s = newton_state(ex, block);
    ASSERT_NE(s, nullptr);
    const std::vector<ErrorRow> rows = errors(ex);
    ASSERT_EQ(rows.size(), static_cast<size_t>(K::W));
    for (int l = 0; l < K::W; ++l) {
        EXPECT_EQ(s->converged[l], 0.0) << "lane " << l;
        const std::string head = "core Newton: f is exactly 0 here though |df/dx| is ";
        EXPECT_EQ(rows[l].message.substr(0, head.size()), head) << rows[l].message;
        EXPECT_NE(rows[l].message.find("a tail that underflowed or rounded to 0, which is no root"),
                  std::string::npos)
            << rows[l].message;
    }
}

}  // namespace
