// A Newton block whose body holds an LM fit: b with A_fit(b) = T, A_fit the amplitude of
// A (1 - exp(-k t)) fitted from (1, 0.3) to b (1 - exp(-0.3 t_j)) + noise sin(2.1 (j + shift) + 0.4),
// t_j = 0.3 + 0.5 j, as a C++ client records it (guess 1, every fit from (1, 0.3)). Each fit stops
// anywhere within its tolerances of its fit (a few 1e-8 at ftol 1e-13); the block's slope is the
// tape's (the fit's implicit derivative), so that scatter never steers Newton off: every lane
// converges with no error, as near the root brentq finds over SciPy's fits (least_squares at
// tolerances 1e-15, polished by Newton's method; brentq to 1e-14) as the scatter lets it.
#include <cmath>
#include <string>
#include <vector>

#include "blocks/cb_messages.h"
#include "blocks/cb_solver_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

struct Saturation {
    int points;
    double noise;
    int shift;
    double root;  // brentq over SciPy's fits
};

struct RootTape {
    Tape* tape = nullptr;
    u64 target = 0, guess = 0, root = 0;
    int64_t newton = -1, fit = -1;
};

Rec pas(double x) { return ModelRecorder::passive(x); }

RootTape record(const Saturation& s, i32 max_fev = 200) {
    RootTape r;
    ModelRecorder m;
    const Rec target = m.input(1.2292495);
    const Rec guess = m.input(1.0);
    r.newton = VEXAPI_Ctl_CBOpenNewton("root");
    const Rec b = m.input(1.0);
    std::vector<Rec> y;
    for (int j = 0; j < s.points; ++j) {
        const double t = 0.3 + 0.5 * j;
        y.push_back(add(m, mul(m, b, pas(1.0 - std::exp(-0.3 * t))), pas(s.noise * std::sin(2.1 * (j + s.shift) + 0.4))));
    }
    r.fit = VEXAPI_Ctl_CBOpenLM("fit");
    const double start[2] = {1.0, 0.3};
    const Rec a = m.input(start[0]), k = m.input(start[1]);
    std::vector<u64> res;
    for (int j = 0; j < s.points; ++j) {
        const Rec kt = mul(m, k, pas(-(0.3 + 0.5 * j)));
        const Rec e = m.op(ExpT, kt, std::exp(kt.value));
        res.push_back(sub(m, mul(m, a, sub(m, pas(1.0), e)), y[static_cast<size_t>(j)]).code);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(r.fit));
    const u64 x[2] = {a.code, k.code};
    const LMConfig lm{x, res.data(), start, 2, static_cast<i32>(s.points), 1e-13, 1e-13, 1e-8, max_fev, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(r.fit), &lm), 1);
    const Rec g = sub(m, a, target);
    VEXAPI_Ctl_CBClose(static_cast<u64>(r.newton));
    const NewtonConfig c{b.code, g.code, guess.code, 1.0, 1e-15, 100, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(r.newton), &c), 1);
    mark_output(b);
    r.target = target.code;
    r.guess = guess.code;
    r.root = b.code;
    r.tape = m.stop();
    return r;
}

class RootAroundANoisyFit : public ::testing::TestWithParam<Saturation> {};

TEST_P(RootAroundANoisyFit, EveryLaneReachesTheRoot) {
    const Saturation s = GetParam();
    RootTape r = record(s);
    ScopedTape t(r.tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    set_lanes(ws, r.target, {1.2292495});
    set_lanes(ws, r.guess, {1.0});
    forward(e.e, ws);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    for (int l = 0; l < 4; ++l) EXPECT_NEAR(ws.value(r.root, l), s.root, 6e-8) << "lane " << l;
}

// A fit given 3 evaluations fails on every lane at the guess, and its adjoint passes nothing: the
// Newton lane names the failed block in its body rather than a flat objective, beside that block's row.
TEST(RootAroundANoisyFit, ALaneWhoseFitFailsSaysSo) {
    RootTape r = record(Saturation{5, 0.01, 0, 0.0}, 3);
    ScopedTape t(r.tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    set_lanes(ws, r.target, {1.2292495});
    set_lanes(ws, r.guess, {1.0});
    forward(e.e, ws);
    const std::string nested = kCBMsgNewtonNested;
    int newton_rows = 0, fit_rows = 0;
    for (const ErrorRow& row : errors(e)) {
        if (row.block == r.newton) {
            ++newton_rows;
            EXPECT_NE(row.message.find(nested), std::string::npos) << row.message;
        }
        fit_rows += row.block == r.fit;
    }
    EXPECT_EQ(newton_rows, 4);
    EXPECT_GE(fit_rows, 4);
}

INSTANTIATE_TEST_SUITE_P(Saturation, RootAroundANoisyFit,
                         ::testing::Values(Saturation{5, 0.01, 0, 1.1770869041341439},
                                           Saturation{7, 0.05, 0, 1.2527819903766872},
                                           Saturation{7, 0.05, 1, 1.0255538641341637}));

}  // namespace
