// The Levenberg-Marquardt block and the tape-free least-squares solve: the tape-free solve against
// scipy's leastsq (scripts/gen_lmsolve_ref.py), an exponential fit whose parameter gradients are
// checked against central differences of re-solves, lanes that run out of evaluations, the
// refusals and their texts, the reverse through rank-deficient Jacobians, unknowns made before the
// block, and solves nested in blocks and in callbacks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <tuple>
#include <vector>

#include "blocks/cb_solver_fixture.h"
#include "blocks/cb_solver_node.h"
#include "blocks/minpack_problems.h"
#include "host_isa.h"
#include "lane_pack/workspace_kinds.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// ---- the tape-free solve ----------------------------------------------------------------------

struct SolveRef {
    std::string name;
    int m, n;
    double ftol, xtol, gtol;
    int maxfev, info, nfev;
    std::vector<double> x;
};

std::vector<SolveRef> solve_refs() {
    std::vector<SolveRef> out;
    std::ifstream in(VEXA_TEST_DATA_DIR "/lmsolve_ref.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        SolveRef r;
        s >> r.name >> r.m >> r.n >> r.ftol >> r.xtol >> r.gtol >> r.maxfev >> r.info >> r.nfev;
        r.x.resize(static_cast<size_t>(r.n));
        for (double& v : r.x) s >> v;
        out.push_back(r);
    }
    return out;
}

// The residuals of a standard problem through its lmder callback.
struct ProblemCall {
    minpack_problems::Fcn fcn;
    int calls = 0;
    int stop_at = -1;  // the call that returns -7
};
int problem_residuals(void* user, int m, int n, const double* x, double* fvec) {
    auto* p = static_cast<ProblemCall*>(user);
    if (++p->calls == p->stop_at) return -7;
    int iflag = 1, ld = m;
    std::vector<double> xs(x, x + n);
    p->fcn(&m, &n, xs.data(), fvec, nullptr, &ld, &iflag);
    return 0;
}

minpack_problems::Fcn problem_fcn(const std::string& name) {
    for (const auto& p : minpack_problems::standard_problems())
        if (name == p.name) return p.fcn;
    return nullptr;
}

TEST(LMSolveD, AgreesWithScipyLeastsq) {
    const std::vector<SolveRef> refs = solve_refs();
    ASSERT_EQ(refs.size(), 10u);
    for (const SolveRef& r : refs) {
        const std::string what = r.name + " ftol " + std::to_string(r.ftol);
        ProblemCall call{problem_fcn(r.name)};
        ASSERT_NE(call.fcn, nullptr) << what;
        std::vector<double> x;
        for (const auto& p : minpack_problems::standard_problems())
            if (r.name == p.name) x = p.x0;
        std::vector<double> fvec(static_cast<size_t>(r.m), -1.0);
        int nfev = -1, njev = -1, info = -1;
        ASSERT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &call, r.m, r.n, x.data(), r.ftol, r.xtol, r.gtol, r.maxfev,
                                      fvec.data(), &nfev, &njev, &info),
                  1);
        EXPECT_EQ(info, r.info) << what;
        EXPECT_EQ(nfev, r.nfev) << what;
        EXPECT_EQ(njev, 0) << what;
        for (int j = 0; j < r.n; ++j)
            EXPECT_LE(std::fabs(x[j] - r.x[j]), 1e-10 * std::max(1.0, std::fabs(r.x[j]))) << what << " x" << j;
        // fvec holds the residuals at the final x.
        std::vector<double> want(static_cast<size_t>(r.m));
        ProblemCall again{call.fcn};
        problem_residuals(&again, r.m, r.n, x.data(), want.data());
        EXPECT_EQ(fvec, want) << what;
        EXPECT_EQ(thread_state().lm_solve_context, nullptr);
    }
}

TEST(LMSolveD, OptionalOutputsRefusalsAndStops) {
    const std::vector<double> x0 = {-1.2, 1.0};
    // All outputs null: the same solve.
    ProblemCall a{minpack_problems::rosenbrock}, b{minpack_problems::rosenbrock};
    std::vector<double> xa = x0, xb = x0;
    int nfev = 0, njev = -1, info = 0;
    ASSERT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &a, 2, 2, xa.data(), 1e-10, 1e-10, 0.0, 600, nullptr, &nfev, &njev,
                                  &info),
              1);
    ASSERT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &b, 2, 2, xb.data(), 1e-10, 1e-10, 0.0, 600, nullptr, nullptr,
                                  nullptr, nullptr),
              1);
    EXPECT_EQ(xa, xb);
    EXPECT_EQ(a.calls, b.calls);
    EXPECT_EQ(njev, 0);
    EXPECT_NEAR(xb[0], 1.0, 1e-9);

    // m < n: MINPACK refuses; the solve ran, x unchanged.
    std::vector<double> x3 = {1.0, 2.0, 3.0};
    info = -1, nfev = -1, njev = -1;
    ProblemCall c{minpack_problems::rosenbrock};
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &c, 2, 3, x3.data(), 1e-10, 1e-10, 0.0, 600, nullptr, &nfev, &njev,
                                  &info),
              1);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(nfev, 0);
    EXPECT_EQ(njev, 0);
    EXPECT_EQ(x3, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(c.calls, 0);

    // Refused arguments write nothing.
    std::vector<double> x = x0;
    info = 99, nfev = 99;
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(nullptr, &c, 2, 2, x.data(), 1e-10, 1e-10, 0.0, 600, nullptr, &nfev, &njev, &info), 0);
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &c, 2, 2, nullptr, 1e-10, 1e-10, 0.0, 600, nullptr, &nfev, &njev,
                                  &info),
              0);
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &c, 0, 2, x.data(), 1e-10, 1e-10, 0.0, 600, nullptr, &nfev, &njev,
                                  &info),
              0);
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &c, 2, -1, x.data(), 1e-10, 1e-10, 0.0, 600, nullptr, &nfev,
                                  &njev, &info),
              0);
    // A tolerance that is NaN or negative asks for nothing a solve can meet, and one of 1 or more (or
    // infinite) lets any point pass, as does an ftol of 0.5 or more (a start whose cost could still
    // halve read info 1): refused likewise.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& [ftol, xtol, gtol] : std::vector<std::tuple<double, double, double>>{
             {nan, 1e-10, 0.0}, {1e-10, nan, 0.0}, {1e-10, 1e-10, nan}, {-1e-10, 1e-10, 0.0}, {1e-10, -1.0, 0.0},
             {1e-10, 1e-10, -1e-8}, {1.0, 1e-10, 0.0}, {10.0, 1e-10, 0.0}, {inf, 1e-10, 0.0}, {1e-10, 1.0, 0.0},
             {1e-10, inf, 0.0}, {1e-10, 1e-10, 1.0}, {1e-10, 1e-10, inf}, {0.5, 1e-10, 0.0}, {0.999999, 1e-10, 0.0},
             {std::nextafter(1.0, 0.0), 1e-10, 0.0}}) {
        EXPECT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &c, 2, 2, x.data(), ftol, xtol, gtol, 600, nullptr, &nfev,
                                      &njev, &info),
                  0)
            << ftol << " " << xtol << " " << gtol;
    }
    EXPECT_EQ(info, 99);
    EXPECT_EQ(nfev, 99);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(c.calls, 0);

    // No memory: 0, nothing written, the failure error set.
    test_fail_nth_allocation(1);
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &c, 2, 2, x.data(), 1e-10, 1e-10, 0.0, 600, nullptr, &nfev, &njev,
                                  &info),
              0);
    test_fail_nth_allocation(0);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    VEXAPI_Ctl_ClearError();
    EXPECT_EQ(info, 99);
    EXPECT_EQ(x, x0);

    // A residual function that stops on its fifth call: info -7, the solve ran.
    ProblemCall s{minpack_problems::rosenbrock};
    s.stop_at = 5;
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &s, 2, 2, x.data(), 1e-10, 1e-10, 0.0, 600, nullptr, &nfev, &njev,
                                  &info),
              1);
    EXPECT_EQ(info, -7);
    EXPECT_EQ(s.calls, 5);
    EXPECT_EQ(thread_state().lm_solve_context, nullptr);
}

// A solve inside the residual function of a solve: the outer residual is x - g(q) where g(q) solves
// u^3 + u = q by an inner solve. The inner slot value is seen inside and the outer's restored after.
struct NestedSolve {
    int inner_solves = 0;
    bool slots_restored = true;
};
int cubic_residual(void* user, int, int, const double* u, double* f) {
    f[0] = u[0] * u[0] * u[0] + u[0] - *static_cast<const double*>(user);
    return 0;
}
int outer_residual(void* user, int, int, const double* x, double* f) {
    auto* s = static_cast<NestedSolve*>(user);
    void* before = thread_state().lm_solve_context;
    double q = 2.0, u = 0.0;
    int info = 0;
    VEXAPI_Ctl_LMSolveD(cubic_residual, &q, 1, 1, &u, 1e-14, 1e-14, 0.0, 200, nullptr, nullptr, nullptr, &info);
    s->inner_solves += 1;
    s->slots_restored &= thread_state().lm_solve_context == before && before != nullptr;
    f[0] = x[0] - u;
    return 0;
}

TEST(LMSolveD, NestsInsideItsOwnResidualFunction) {
    NestedSolve s;
    double x = 5.0;
    int info = 0;
    ASSERT_EQ(VEXAPI_Ctl_LMSolveD(outer_residual, &s, 1, 1, &x, 1e-14, 1e-14, 0.0, 200, nullptr, nullptr, nullptr, &info),
              1);
    EXPECT_GT(info, 0);
    EXPECT_TRUE(s.slots_restored);
    EXPECT_GT(s.inner_solves, 1);
    double q = 2.0, u = 0.0;
    VEXAPI_Ctl_LMSolveD(cubic_residual, &q, 1, 1, &u, 1e-14, 1e-14, 0.0, 200, nullptr, nullptr, nullptr, &info);
    EXPECT_EQ(u, 1.0);  // u^3 + u = 2
    EXPECT_NEAR(x, u, 1e-14);
    EXPECT_EQ(thread_state().lm_solve_context, nullptr);
}

// ---- the block ----------------------------------------------------------------------------------

Rec expo(ModelRecorder& m, Rec a) { return m.op(ExpT, a, std::exp(a.value)); }

const double kT[5] = {0.0, 0.5, 1.0, 1.5, 2.0};
// Measurement noise the model cannot fit: the residuals at the solution stay nonzero (a zero sum of
// squares would stop on the gradient test) yet small enough for the Gauss-Newton step to be exact to
// far below the differences' accuracy.
const double kNoise[5] = {1e-9, -2e-9, 1.5e-9, -0.5e-9, 0.7e-9};

// Where the fit's unknowns are made (XMade): computed before the block as a = 2 g, b = g - 0.5 from
// an input g = 0.5 that nothing else reads.

// Parameters p0, p1; data d_k = p0 exp(p1 t_k) + noise_k before the block; the block fits a exp(b t) to the
// data from (a, b) = (1, 0); after it the output z = a b + a, or without the tail z = a itself (the
// block is the tape's last step).
struct FitTape {
    Tape* tape = nullptr;
    u64 p0 = 0, p1 = 0, a = 0, b = 0, z = 0, g = 0;
    std::vector<u64> r;
    int64_t block = -1;
};

FitTape fit_tape(double ftol, double xtol, double gtol, int32_t max_fev, bool tail = true,
                 XMade made = XMade::Inside) {
    FitTape ft;
    ModelRecorder m;
    Rec p0 = m.input(2.0), p1 = m.input(0.5);
    std::vector<Rec> d;
    for (int k = 0; k < 5; ++k)
        d.push_back(add(m, mul(m, p0, expo(m, mul(m, p1, ModelRecorder::passive(kT[k])))), ModelRecorder::passive(kNoise[k])));
    Rec a{0, 1.0}, b{0, 0.0};
    if (made == XMade::BeforeInput) a = m.input(1.0), b = m.input(0.0);
    if (made == XMade::BeforeComputed) {
        const Rec g = m.input(0.5);
        ft.g = g.code;
        a = mul(m, g, ModelRecorder::passive(2.0));
        b = sub(m, g, ModelRecorder::passive(0.5));
    }
    ft.block = VEXAPI_Ctl_CBOpenLM("fit");
    if (made == XMade::Inside) a = m.input(1.0), b = m.input(0.0);
    for (size_t k = 0; k < 5; ++k)
        ft.r.push_back(sub(m, mul(m, a, expo(m, mul(m, b, ModelRecorder::passive(kT[k])))), d[k]).code);
    VEXAPI_Ctl_CBClose(static_cast<u64>(ft.block));
    const u64 unknowns[2] = {a.code, b.code};
    const double start[2] = {1.0, 0.0};
    const LMConfig cfg{unknowns, ft.r.data(), start, 2, 5, ftol, xtol, gtol, max_fev, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(ft.block), &cfg), 1);
    Rec z = tail ? add(m, mul(m, a, b), a) : a;
    mark_output(z);
    ft.p0 = p0.code, ft.p1 = p1.code, ft.a = a.code, ft.b = b.code, ft.z = z.code;
    ft.tape = m.stop();
    return ft;
}

const LMState* lm_state(CBExec* e, int64_t block) {
    return static_cast<const LMState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)));
}


const std::string kMaxFevText =
    std::string("LM solve failed on this lane: max_iter hit without converging - bump max_iter, improve the initial "
                "guess, or check conditioning. This lane's outputs are not a solution. Other lanes are unaffected ONLY "
                "when this block is not nested inside another solver: a nested block latches mid-parent-loop, and the "
                "drive aborts on the lane-blind err_code, so every lane the parent solves AFTER this one silently "
                "freezes at its warm start UNFLAGGED. On a nested tape, discard every lane with index >= the lowest "
                "flagged one.")
        .substr(0, 223);
const std::string kUnusableText =
    "LM block is unusable: an exception escaped the residuals body while it was being RECORDED, so the block was left "
    "half-recorded. The tape cannot be repaired - re-record it.";
const std::string kUnconfiguredText =
    "LM block driven unconfigured - call LevenbergMarquardtBlock::configureCore() after the recording scope closes";
const std::string kNoStateText = "LM reverse without a prior forward on this workspace (no cached Jacobian for the IFT)";

const std::vector<double> kP0 = {2.0, 1.5, 3.0, 0.8}, kP1 = {0.5, -0.3, 0.2, 0.7};

template <class K>
class LMFit : public ::testing::Test {};
using LMKinds = ::testing::Types<KindScalarF64, KindAvx2F64>;
TYPED_TEST_SUITE(LMFit, LMKinds);

// The fit recovers (a, b) = (p0, p1) on every lane; the reverse gradient of z = a b + a with respect
// to p matches central differences of re-solves; the state's rows come in order.
TYPED_TEST(LMFit, GradientsMatchCentralDifferencesOfResolves) {
    using K = TypeParam;
    FitTape ft = fit_tape(1e-12, 1e-12, 0.0, 400);
    ScopedTape t(ft.tape);
    ScopedExec e(t);
    Workspace<K> ws(t);
    auto solve = [&](double h0, double h1) {
        std::vector<double> p0, p1, z;
        for (int l = 0; l < K::W; ++l) p0.push_back(kP0[l] + h0), p1.push_back(kP1[l] + h1);
        set_lanes(ws, ft.p0, p0);
        set_lanes(ws, ft.p1, p1);
        forward(e.e, ws);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
        for (int l = 0; l < K::W; ++l) z.push_back(ws.value(ft.z, l));
        return z;
    };
    const double h = 1e-6;
    const auto zp0 = solve(h, 0), zm0 = solve(-h, 0), zp1 = solve(0, h), zm1 = solve(0, -h);
    solve(0, 0);
    const LMState* s = lm_state(e, ft.block);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->NX, 2);
    EXPECT_EQ(s->NY, 5);
    EXPECT_EQ(s->lanes, static_cast<uint32_t>(K::W));
    for (int l = 0; l < K::W; ++l) {
        const std::string lane = "lane " + std::to_string(l);
        EXPECT_NEAR(ws.value(ft.a, l), kP0[l], 1e-8) << lane;
        EXPECT_NEAR(ws.value(ft.b, l), kP1[l], 1e-8) << lane;
        EXPECT_EQ(s->solution[2 * l], ws.value(ft.a, l)) << lane;
        EXPECT_EQ(s->solution[2 * l + 1], ws.value(ft.b, l)) << lane;
        const double st = s->status_per_lane[l];
        EXPECT_TRUE(st == 2.0 || st == 3.0 || st == 4.0) << lane << " status " << st;
        EXPECT_EQ(s->iterations_per_lane[l], s->njev_per_lane[l]) << lane;
        EXPECT_GT(s->cost_per_lane[l], 0.0) << lane;
        EXPECT_LT(s->cost_per_lane[l], 1e-17) << lane;
        // d r_k / d a = exp(b t), d r_k / d b = a t exp(b t) at the solution.
        for (int k = 0; k < 5; ++k) {
            const double a = s->solution[2 * l], b = s->solution[2 * l + 1];
            EXPECT_NEAR(s->jacobian[(l * 5 + k) * 2], std::exp(b * kT[k]), 1e-12) << lane;
            EXPECT_NEAR(s->jacobian[(l * 5 + k) * 2 + 1], a * kT[k] * std::exp(b * kT[k]), 1e-12) << lane;
        }
    }
    EXPECT_EQ(s->status, static_cast<int32_t>(s->status_per_lane[0]));
    EXPECT_EQ(s->nfev, static_cast<int32_t>(s->nfev_per_lane[0]));
    EXPECT_EQ(s->cost, s->cost_per_lane[0]);

    reverse(e.e, ws, ft.z);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    for (int l = 0; l < K::W; ++l) {
        const double fd0 = (zp0[l] - zm0[l]) / (2 * h), fd1 = (zp1[l] - zm1[l]) / (2 * h);
        EXPECT_NEAR(ws.adjoint(ft.p0, l), fd0, 1e-6 * std::max(1.0, std::fabs(fd0))) << "lane " << l;
        EXPECT_NEAR(ws.adjoint(ft.p1, l), fd1, 1e-6 * std::max(1.0, std::fabs(fd1))) << "lane " << l;
        // z = a b + a with (a, b) = (p0, p1): the exact gradient is (b + 1, a).
        EXPECT_NEAR(ws.adjoint(ft.p0, l), kP1[l] + 1.0, 1e-6) << "lane " << l;
        EXPECT_NEAR(ws.adjoint(ft.p1, l), kP0[l], 1e-6) << "lane " << l;
    }

    Rows rows;
    VEXAPI_Ctl_CBDescribeState(e, static_cast<u64>(ft.block), &rows, collect_row);
    const std::vector<std::pair<std::string, size_t>> want = {
        {"iterations", 1}, {"solution", 2}, {"jacobian", 10}, {"cost", 1}, {"nfev", 1}, {"njev", 1}, {"status", 1},
        {"solution_per_lane", 2 * K::W}, {"jacobian_per_lane", 10 * K::W}, {"nfev_per_lane", K::W},
        {"njev_per_lane", K::W}, {"status_per_lane", K::W}, {"iterations_per_lane", K::W}, {"cost_per_lane", K::W}};
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(rows[i].first, want[i].first);
        EXPECT_EQ(rows[i].second.size(), want[i].second) << want[i].first;
    }
    EXPECT_EQ(rows[0].second[0], s->iterations);
    EXPECT_EQ(rows[6].second[0], s->status);
    EXPECT_EQ(rows[8].second, std::vector<double>(s->jacobian, s->jacobian + 10 * K::W));
    rows.clear();
    VEXAPI_Ctl_CBDescribeState(e, static_cast<u64>(ft.block), &rows, nullptr);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(thread_state().lm_block_context, nullptr);
}

// Lane 2 starts far from its fit and runs out of evaluations: one -12 for that lane, which the reverse
// reports again; the other lanes are bit-identical to a run where no lane fails. The fit's a is the
// output (nothing follows the block).
TEST(LMLanes, ALaneThatRunsOutLeavesTheOthersBitIdentical) {
    using K = KindAvx2F64;
    FitTape ft = fit_tape(1e-12, 1e-12, 0.0, 12, false);
    ScopedTape t(ft.tape);
    struct Run {
        std::vector<double> a, b, status, jac, g0, g1;
        std::vector<ErrorRow> errors;
        std::vector<u8> ok;
    };
    auto run = [&](double p0_lane2, double p1_lane2) {
        ScopedExec e(t);
        Workspace<K> ws(t);
        set_lanes(ws, ft.p0, {2.0, 1.5, p0_lane2, 0.8});
        set_lanes(ws, ft.p1, {0.5, -0.3, p1_lane2, 0.7});
        forward(e.e, ws);
        Run r;
        r.errors = errors(e);
        const LMState* s = lm_state(e, ft.block);
        EXPECT_NE(s, nullptr);
        for (int l = 0; l < 4; ++l) {
            r.a.push_back(ws.value(ft.a, l));
            r.b.push_back(ws.value(ft.b, l));
            r.status.push_back(s->status_per_lane[l]);
            r.ok.push_back(ws.bool_byte(VEXAPI_Ctl_TapeCbAllOkIdx(t), l));
        }
        r.jac.assign(s->jacobian, s->jacobian + 40);
        reverse(e.e, ws, ft.z);
        EXPECT_EQ(errors(e), r.errors);  // the reverse reports the forward's failed lanes again
        for (int l = 0; l < 4; ++l) r.g0.push_back(ws.adjoint(ft.p0, l)), r.g1.push_back(ws.adjoint(ft.p1, l));
        return r;
    };
    const Run good = run(2.0, 0.5), bad = run(40.0, 2.5);
    EXPECT_TRUE(good.errors.empty());
    EXPECT_EQ(bad.errors, (std::vector<ErrorRow>{{-12, ft.block, kMaxFevText}}));
    for (int l : {0, 1, 3}) {
        const std::string lane = "lane " + std::to_string(l);
        EXPECT_EQ(good.a[l], bad.a[l]) << lane;
        EXPECT_EQ(good.b[l], bad.b[l]) << lane;
        EXPECT_EQ(good.status[l], bad.status[l]) << lane;
        EXPECT_GE(bad.status[l], 2.0) << lane;
        for (int i = 0; i < 10; ++i) EXPECT_EQ(good.jac[l * 10 + i], bad.jac[l * 10 + i]) << lane;
        EXPECT_EQ(good.g0[l], bad.g0[l]) << lane;
        EXPECT_EQ(good.g1[l], bad.g1[l]) << lane;
        EXPECT_EQ(bad.ok[l], 1) << lane;
        EXPECT_NEAR(bad.g0[l], 1.0, 1e-6) << lane;  // a follows p0
    }
    EXPECT_EQ(bad.status[2], 0.0);
    EXPECT_EQ(bad.ok[2], 0);
    EXPECT_EQ(bad.jac[20], 0.0);
    for (int i = 20; i < 30; ++i) EXPECT_EQ(bad.jac[i], 0.0);
    EXPECT_EQ(bad.g0[2], 0.0);  // a on lane 2 reaches p only through the solution: nothing passes
    EXPECT_EQ(bad.g1[2], 0.0);
}

// Data that is not finite at replay: a NaN p0 on lane 1 makes every data point NaN, p1 = 800 on lane 3
// overflows the data at t >= 1. Each such lane gets its own -12 (forward and reverse), a zero Jacobian
// and no adjoint; lanes 0 and 2 are bit-identical to a run on finite data. The fit's a is the output.
TEST(LMLanes, NonFiniteDataIsReportedOnItsLane) {
    using K = KindAvx2F64;
    const std::string not_finite =
        "LM solve failed on this lane: a residual or Jacobian entry is not finite at the start or fit (inputs not "
        "finite, residuals that overflow, or a root or power below 1 of a value 0 there: inf slope times 0). Not a "
        "solution.";
    FitTape ft = fit_tape(1e-12, 1e-12, 0.0, 400, false);
    ScopedTape t(ft.tape);
    struct Run {
        std::vector<double> a, g0, g1, jac;
        std::vector<ErrorRow> forward_errors, reverse_errors;
        std::vector<int> ok;
    };
    auto run = [&](const std::vector<double>& p0, const std::vector<double>& p1) {
        ScopedExec e(t);
        Workspace<K> ws(t);
        set_lanes(ws, ft.p0, p0);
        set_lanes(ws, ft.p1, p1);
        forward(e.e, ws);
        Run r;
        r.forward_errors = errors(e);
        const LMState* s = lm_state(e, ft.block);
        EXPECT_NE(s, nullptr);
        r.jac.assign(s->jacobian, s->jacobian + 40);
        reverse(e.e, ws, ft.z);
        r.reverse_errors = errors(e);
        for (int l = 0; l < 4; ++l) {
            r.a.push_back(ws.value(ft.a, l));
            r.g0.push_back(ws.adjoint(ft.p0, l));
            r.g1.push_back(ws.adjoint(ft.p1, l));
            r.ok.push_back(ws.bool_byte(VEXAPI_Ctl_TapeCbAllOkIdx(t), l));
        }
        return r;
    };
    const Run good = run(kP0, kP1), bad = run({2.0, NAN, 3.0, 0.8}, {0.5, -0.3, 0.2, 800.0});
    EXPECT_TRUE(good.forward_errors.empty());
    const std::vector<ErrorRow> want = {{-12, ft.block, not_finite}, {-12, ft.block, not_finite}};
    EXPECT_EQ(bad.forward_errors, want);
    EXPECT_EQ(bad.reverse_errors, want);
    EXPECT_EQ(bad.ok, (std::vector<int>{1, 0, 1, 0}));
    for (int l : {0, 2}) {
        EXPECT_EQ(good.a[l], bad.a[l]) << "lane " << l;
        EXPECT_EQ(good.g0[l], bad.g0[l]) << "lane " << l;
        EXPECT_EQ(good.g1[l], bad.g1[l]) << "lane " << l;
        for (int i = 0; i < 10; ++i) EXPECT_EQ(good.jac[l * 10 + i], bad.jac[l * 10 + i]) << "lane " << l;
    }
    for (int l : {1, 3}) {
        for (int i = 0; i < 10; ++i) EXPECT_EQ(bad.jac[l * 10 + i], 0.0) << "lane " << l;
        EXPECT_EQ(bad.g0[l], 0.0) << "lane " << l;
        EXPECT_EQ(bad.g1[l], 0.0) << "lane " << l;
    }
}

// ---- unknowns made before the block ------------------------------------------------------------


// One run per lane: the errors of the forwards and the reverse, the fit (a, b), z, and the adjoints
// of p0, p1, a, b and g (where the unknowns are computed from it).
struct FitRun {
    std::vector<ErrorRow> errors;
    std::vector<double> a, b, z, dp0, dp1, da, db, dg;
    bool used_compiled = false;
};

// Two forwards (the second over the adjoints the first left) and one reverse with z seeded 1, on a
// fresh workspace with p0 and p1 per lane.
template <class K>
FitRun drive_fit(const FitTape& ft, const std::vector<double>& p0, const std::vector<double>& p1) {
    TablesWorkspace<K> ws(ft.tape);
    ScopedExec e(ft.tape);
    ReplayStats stats{};
    VEXAPI_Ctl_CBExecSetObservables(e, &stats);
    set_lanes(ws, ft.p0, p0);
    set_lanes(ws, ft.p1, p1);
    if (ft.g) set_lanes(ws, ft.g, {0.5});
    FitRun r;
    for (int pass = 0; pass < 2; ++pass) {
        forward(e.e, ws);
        for (const ErrorRow& row : errors(e)) r.errors.push_back(row);
    }
    r.used_compiled = VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats) != 0;
    reverse(e.e, ws, ft.z);
    for (const ErrorRow& row : errors(e)) r.errors.push_back(row);
    r.used_compiled = r.used_compiled && VEXAPI_Ctl_WSLastReverseUsedCompiled(&stats) != 0;
    for (int l = 0; l < K::W; ++l) {
        r.a.push_back(ws.value(ft.a, l));
        r.b.push_back(ws.value(ft.b, l));
        r.z.push_back(ws.value(ft.z, l));
        r.dp0.push_back(ws.adjoint(ft.p0, l));
        r.dp1.push_back(ws.adjoint(ft.p1, l));
        r.da.push_back(ws.adjoint(ft.a, l));
        r.db.push_back(ws.adjoint(ft.b, l));
        r.dg.push_back(ft.g ? ws.adjoint(ft.g, l) : 0.0);
    }
    return r;
}

// (where the unknowns are made, backend id the tapes are compiled with or -1): the exponential fit
// with its unknowns made before the block gives the fit and the gradients of the fit with its
// unknowns made inside it, bit for bit, interpreted and on the kernels (whose workspace kind the
// drives use); the gradients agree with central differences of a re-solve, and nothing flows back
// to the unknowns' own making: their values on entering the block reach nothing after it.
class LMUnknownsMadeBefore : public ::testing::TestWithParam<std::tuple<XMade, int>> {};

TEST_P(LMUnknownsMadeBefore, FitsAsUnknownsMadeInside) {
    const auto [made, id] = GetParam();
    if (id >= 0) VEXA_REQUIRE_BACKEND(static_cast<u32>(id));
    FitTape before = fit_tape(1e-12, 1e-12, 0.0, 400, true, made), inside = fit_tape(1e-12, 1e-12, 0.0, 400),
            plain = fit_tape(1e-12, 1e-12, 0.0, 400, true, made);
    ScopedTape tb(before.tape), ti(inside.tape), tp(plain.tape);
    compile_for(tb, id);
    compile_for(ti, id);
    with_workspace_kind(workspace_kind_of_id(id), [&](auto k) {
        using K = decltype(k);
        const std::vector<double> p0(kP0.begin(), kP0.begin() + K::W), p1(kP1.begin(), kP1.begin() + K::W);
        // Unknowns made before, against unknowns made inside (compiled alike) and against the same
        // tape never compiled.
        const FitRun got = drive_fit<K>(before, p0, p1), inside_run = drive_fit<K>(inside, p0, p1),
                     interpreted = drive_fit<K>(plain, p0, p1);
        EXPECT_EQ(got.errors, std::vector<ErrorRow>{});
        EXPECT_EQ(got.used_compiled, id >= 0);
        EXPECT_EQ(inside_run.used_compiled, id >= 0);
        EXPECT_FALSE(interpreted.used_compiled);
        for (const FitRun* want : {&inside_run, &interpreted}) {
            EXPECT_EQ(want->errors, std::vector<ErrorRow>{});
            const std::pair<const std::vector<double>*, const std::vector<double>*> same[] = {
                {&got.a, &want->a},     {&got.b, &want->b},   {&got.z, &want->z},  {&got.dp0, &want->dp0},
                {&got.dp1, &want->dp1}, {&got.da, &want->da}, {&got.db, &want->db}};
            for (const auto& [g, w] : same)
                for (int l = 0; l < K::W; ++l)
                    EXPECT_TRUE(same_bits((*g)[l], (*w)[l])) << "lane " << l << ": " << (*g)[l] << " for " << (*w)[l];
        }
        // Central differences of a re-solve, each parameter moved on every lane at once.
        const double h = 1e-6;
        auto moved = [&](std::vector<double> v, double by) {
            for (double& e : v) e += by;
            return v;
        };
        const FitRun p0_up = drive_fit<K>(before, moved(p0, h), p1), p0_down = drive_fit<K>(before, moved(p0, -h), p1),
                     p1_up = drive_fit<K>(before, p0, moved(p1, h)), p1_down = drive_fit<K>(before, p0, moved(p1, -h));
        for (int l = 0; l < K::W; ++l) {
            const std::string lane = "lane " + std::to_string(l);
            EXPECT_NEAR(got.a[l], kP0[l], 1e-8) << lane;
            EXPECT_NEAR(got.b[l], kP1[l], 1e-8) << lane;
            const double fd0 = (p0_up.z[l] - p0_down.z[l]) / (2 * h), fd1 = (p1_up.z[l] - p1_down.z[l]) / (2 * h);
            EXPECT_NEAR(got.dp0[l], fd0, 1e-6 * std::max(1.0, std::fabs(fd0))) << lane;
            EXPECT_NEAR(got.dp1[l], fd1, 1e-6 * std::max(1.0, std::fabs(fd1))) << lane;
            // z = a b + a with (a, b) = (p0, p1): the exact gradient is (b + 1, a).
            EXPECT_NEAR(got.dp0[l], kP1[l] + 1.0, 1e-6) << lane;
            EXPECT_NEAR(got.dp1[l], kP0[l], 1e-6) << lane;
            // The unknowns' values on entering the block move nothing: no adjoint reaches them or g.
            EXPECT_EQ(got.da[l], 0.0) << lane;
            EXPECT_EQ(got.db[l], 0.0) << lane;
            EXPECT_EQ(got.dg[l], 0.0) << lane;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, LMUnknownsMadeBefore,
                         ::testing::Combine(::testing::Values(XMade::BeforeInput, XMade::BeforeComputed),
                                            ::testing::Values(-1, 16, 13, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<XMade, int>>& i) {
                             const int id = std::get<1>(i.param);
                             return std::string(std::get<0>(i.param) == XMade::BeforeInput ? "input" : "computed") +
                                    (id >= 0 ? "_id" + std::to_string(id) : "_interpreted");
                         });

// ---- refusals -----------------------------------------------------------------------------------

// One LM block whose body computes r_k = x_{k mod 2} - p (two unknowns, up to three residuals), driven
// with a configuration chosen per case.
struct SmallTape {
    Tape* tape = nullptr;
    int64_t block = -1;
    u64 p = 0, z = 0;
};
SmallTape small_tape(const std::function<LMConfig(const u64* x, const u64* r)>& config, bool configure = true) {
    SmallTape st;
    ModelRecorder m;
    Rec p = m.input(1.0);
    st.block = VEXAPI_Ctl_CBOpenLM("small");
    Rec x0 = m.input(0.0), x1 = m.input(0.0);
    const Rec xs[2] = {x0, x1};
    u64 x[2] = {x0.code, x1.code}, r[3];
    for (int k = 0; k < 3; ++k) r[k] = sub(m, xs[k % 2], p).code;
    VEXAPI_Ctl_CBClose(static_cast<u64>(st.block));
    if (configure) {
        const LMConfig cfg = config(x, r);
        EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(st.block), &cfg), 1);
    }
    Rec z = add(m, x0, x1);
    mark_output(z);
    st.p = p.code, st.z = z.code;
    st.tape = m.stop();
    return st;
}

TEST(LMRefusals, SizingControlsUnusableUnconfiguredAndNoState) {
    const double start[2] = {0.0, 0.0};
    struct Case {
        const char* what;
        int nx, ny;
        double ftol;
        int32_t max_fev, unusable;
        bool configure;
        ErrorRow want;
    };
    const std::vector<Case> cases = {
        // (Sizes and controls no solve can run with are refused at configure: cb_config_refusals_test.)
        {"unusable", 2, 2, 1e-10, 100, 1, true, {-10, 0, kUnusableText}},
        {"unusable, its body cut short", 2, 0, 1e-10, 0, 1, true, {-10, 0, kUnusableText}},
        {"unconfigured", 2, 2, 1e-10, 100, 0, false, {-10, 0, kUnconfiguredText}},
    };
    for (const Case& c : cases) {
        SmallTape st = small_tape(
            [&](const u64* x, const u64* r) { return LMConfig{x, r, start, c.nx, c.ny, c.ftol, 1e-10, 0.0, c.max_fev, c.unusable}; },
            c.configure);
        ScopedTape t(st.tape);
        ScopedExec e(t);
        Workspace<KindAvx2F64> ws(t);
        set_lanes(ws, st.p, {3.0});
        set_lanes(ws, st.z, {-5.0});
        forward(e.e, ws);
        ErrorRow want = c.want;
        want.block = st.block;
        EXPECT_EQ(errors(e), std::vector<ErrorRow>{want}) << c.what;
        EXPECT_EQ(lm_state(e, st.block), nullptr) << c.what;
        EXPECT_EQ(ws.value(st.z, 0), -5.0) << c.what;  // the drive stopped at the block
        // The z = x0 + x1 after the block was not replayed: the reverse reports the forward's
        // failure again (not a missing state) and reverses nothing.
        reverse(e.e, ws, st.z);
        EXPECT_EQ(errors(e), std::vector<ErrorRow>{want}) << c.what;
    }

    // NY == NX is accepted.
    SmallTape ok = small_tape([&](const u64* x, const u64* r) { return LMConfig{x, r, start, 2, 2, 1e-12, 1e-12, 0.0, 100, 0}; });
    ScopedTape t(ok.tape);
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);
    set_lanes(ws, ok.p, {3.0});
    forward(e.e, ws);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u);
    EXPECT_EQ(ws.value(ok.z, 0), 6.0);
    // A reverse on a fresh record: no state.
    ScopedExec fresh(t);
    reverse(fresh.e, ws, ok.z);
    EXPECT_EQ(errors(fresh), (std::vector<ErrorRow>{{-10, ok.block, kNoStateText}}));
}

TEST(LMRefusals, KindsTheDriveRefuses) {
    const double start[2] = {0.0, 0.0};
    SmallTape st = small_tape([&](const u64* x, const u64* r) { return LMConfig{x, r, start, 2, 3, 1e-12, 1e-12, 0.0, 100, 0}; });
    ScopedTape t(st.tape);
    uint32_t kinds = 0;
    ASSERT_EQ(VEXAPI_Ctl_CBNodeSupportedKinds(t, static_cast<u64>(st.block), &kinds), 1);
    EXPECT_EQ(kinds, 0x45u);
    const std::vector<ErrorRow> refused = {
        {-1, st.block, "block does not support this workspace kind (supported_kinds miss)"}};
    {
        ScopedExec e(t);
        Workspace<KindAvx512F64> ws(t);
        forward(e.e, ws);
        EXPECT_EQ(errors(e), refused);
    }
    {
        ScopedExec e(t);
        Workspace<KindScalarF32> ws(t);
        forward(e.e, ws);
        EXPECT_EQ(errors(e), refused);
    }
    {
        ScopedExec e(t);
        Workspace<KindAvx2F32> ws(t);
        forward(e.e, ws);
        EXPECT_EQ(errors(e), refused);
    }
}

TEST(LMRefusals, AFailedAllocationIsLatched) {
    const double start[2] = {0.0, 0.0};
    SmallTape st = small_tape([&](const u64* x, const u64* r) { return LMConfig{x, r, start, 2, 3, 1e-12, 1e-12, 0.0, 100, 0}; });
    ScopedTape t(st.tape);
    const char* texts[2] = {"core LM per-run state allocation failed", "core LM solver scratch allocation failed"};
    for (u64 n : {1, 2}) {
        ScopedExec e(t);
        Workspace<KindScalarF64> ws(t);
        test_fail_nth_allocation(n);
        forward(e.e, ws);
        test_fail_nth_allocation(0);
        EXPECT_EQ(errors(e), (std::vector<ErrorRow>{{-5, st.block, texts[n - 1]}}));
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
        VEXAPI_Ctl_ClearError();
        EXPECT_EQ(lm_state(e, st.block), nullptr);
    }
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);
    forward(e.e, ws);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u);
    ws.begin_seeds();
    ws.seed(st.z, 0, 1.0);
    test_fail_nth_allocation(1);
    VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, KindScalarF64::kind, 0);
    test_fail_nth_allocation(0);
    EXPECT_EQ(errors(e), (std::vector<ErrorRow>{{-5, st.block, "core LM reverse scratch allocation failed"}}));
    VEXAPI_Ctl_ClearError();
}

TEST(LMConfigure, RefusesOtherBlocksAndBadConfigurations) {
    const double start[2] = {0.0, 0.0};
    const u64 codes[3] = {0x17, 0x27, 0x37};
    LMConfig cfg{codes, codes, start, 1, 1, 1e-10, 1e-10, 0.0, 10, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(1, &cfg), 0);  // nothing records
    EXPECT_EQ(VEXAPI_Ctl_CBOpenLM("lm"), -1);
    ClientLog log;
    const CBClientTable table = client_table(&log);
    ModelRecorder m;
    Rec p = m.input(1.0);
    const int64_t newton = VEXAPI_Ctl_CBOpenNewton("n");
    VEXAPI_Ctl_CBClose(static_cast<u64>(newton));
    const int64_t brent = VEXAPI_Ctl_CBOpenBrent("b");
    VEXAPI_Ctl_CBClose(static_cast<u64>(brent));
    const int64_t client = VEXAPI_Ctl_CBOpen("c", &table);
    VEXAPI_Ctl_CBClose(static_cast<u64>(client));
    const int64_t seq = VEXAPI_Ctl_CBOpen("s", nullptr);
    VEXAPI_Ctl_CBClose(static_cast<u64>(seq));
    const int64_t lm = VEXAPI_Ctl_CBOpenLM(nullptr);
    Rec x = m.input(0.0);
    Rec r = sub(m, x, p);
    VEXAPI_Ctl_CBClose(static_cast<u64>(lm));
    for (int64_t other : {int64_t{0}, newton, brent, client, seq})
        EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(other), &cfg), 0) << other;
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(~u64{0}, &cfg), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(1000, &cfg), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(lm), nullptr), 0);
    const u64 xc = x.code, rc = r.code;
    const LMConfig bad[] = {
        {&xc, &rc, start, -1, 1, 1e-10, 1e-10, 0.0, 10, 0}, {&xc, &rc, start, 1, -1, 1e-10, 1e-10, 0.0, 10, 0},
        {nullptr, &rc, start, 1, 1, 1e-10, 1e-10, 0.0, 10, 0}, {&xc, &rc, nullptr, 1, 1, 1e-10, 1e-10, 0.0, 10, 0},
        {&xc, nullptr, start, 1, 1, 1e-10, 1e-10, 0.0, 10, 0}};
    for (const LMConfig& b : bad) EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(lm), &b), 0);
    const LMConfig good{&xc, &rc, start, 1, 1, 1e-10, 1e-10, 0.0, 10, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(lm), &good), 1);
    CBNode* node = cb_node_at(context_tape(active_recording_context()), static_cast<u64>(lm));
    ASSERT_NE(node->as_lm(), nullptr);
    EXPECT_EQ(node->as_lm()->configured, 1);
    EXPECT_EQ(node->as_lm()->unknowns.size, 1u);
    EXPECT_EQ(node->as_newton(), nullptr);
    EXPECT_EQ(node->client_table(), nullptr);
    mark_output(r);
    ScopedTape t(m.stop());
}

// ---- the reverse through rank-deficient Jacobians -------------------------------------------------

const std::string kNestedText =
    "LM solve failed on this lane: a block nested in its residual function failed at its "
    "solution (that block's row says how), so its residuals there are not the model's and its values are no fit. "
    "Values kept.";
const std::string kSingularText =
    "LM solve failed on this lane: its Jacobian at the solution is singular or within rounding of singular (an "
    "unknown moves no residual, or unknowns move them together), so no derivative passes through it. Its values "
    "are kept.";

// r0 = x0 + x1 - p and r1 = 2 (x0 + x1) - 2 p: J = [[1, 1], [2, 2]] has rank 1. With z = x0 the
// reverse sees xbar = (1, 0); the minimum-norm y of J^T y = xbar is (0.1, 0.2), so rbar = -(0.1, 0.2)
// and pbar = 0.1 + 2 * 0.2 = 0.5. r = q - 3 (the unknown unused, as a residual function computing
// with plain numbers records it): J = 0 seeds zeros. Each block is its tape's last step, its
// unknown the output. The unknowns are not determined by the residuals at the solution: every lane
// is flagged after the forward and after the reverse, and keeps its values, its Jacobian and the
// minimum-norm adjoints.
TEST(LMReverse, RankDeficientAndZeroJacobiansAreFlaggedAndSeedTheMinimumNormSolution) {
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "zero Jacobian" : "rank 1");
        u64 pc, out;
        int64_t blk;
        Tape* tape;
        {
            ModelRecorder m;
            Rec p = m.input(1.0);
            blk = VEXAPI_Ctl_CBOpenLM(zero ? "zero" : "rank1");
            Rec x0 = m.input(zero ? 1.5 : 0.0), x1 = m.input(0.0);
            std::vector<u64> xs = {x0.code, x1.code}, rs;
            if (zero) {
                xs.pop_back();
                rs.push_back(sub(m, p, ModelRecorder::passive(3.0)).code);
            } else {
                Rec r0 = sub(m, add(m, x0, x1), p);
                rs = {r0.code, mul(m, r0, ModelRecorder::passive(2.0)).code};
            }
            VEXAPI_Ctl_CBClose(static_cast<u64>(blk));
            const double start[2] = {zero ? 1.5 : 0.0, 0.0};
            const i32 n = static_cast<i32>(xs.size());
            const LMConfig cfg{xs.data(), rs.data(), start, n, n, 1e-12, 1e-12, 0.0, 100, 0};
            EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(blk), &cfg), 1);
            mark_output(x0);
            pc = p.code, out = x0.code;
            tape = m.stop();
        }
        ScopedTape t(tape);
        ScopedExec e(t);
        Workspace<KindAvx2F64> ws(t);
        set_lanes(ws, pc, zero ? std::vector<double>{2.0} : std::vector<double>{3.0, 1.0, -2.0, 0.5});
        const std::vector<ErrorRow> flagged(4, ErrorRow{-12, blk, kSingularText});
        const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
        forward(e.e, ws);
        EXPECT_EQ(errors(e), flagged);
        for (int l = 0; l < 4; ++l) EXPECT_EQ(ws.bool_byte(all_ok, l), 0) << "lane " << l;
        const LMState* s = lm_state(e, blk);
        ASSERT_NE(s, nullptr);
        for (int l = 0; l < 4; ++l) {
            if (zero) {
                EXPECT_EQ(s->jacobian[l], 0.0);
                EXPECT_EQ(s->solution[l], 1.5);
            } else {
                for (int k = 0; k < 4; ++k) EXPECT_EQ(s->jacobian[l * 4 + k], k < 2 ? 1.0 : 2.0) << "lane " << l;
            }
        }
        reverse(e.e, ws, out);
        EXPECT_EQ(errors(e), flagged);
        for (int l = 0; l < 4; ++l) {
            EXPECT_EQ(ws.bool_byte(all_ok, l), 0) << "lane " << l;
            EXPECT_NEAR(ws.adjoint(pc, l), zero ? 0.0 : 0.5, 1e-14) << "lane " << l;
        }
    }
}

// ---- the rank test and the reverse's solve, in the problem's terms ------------------------------

// Two unknowns fitted to data y_k through residuals r_k = c_k (f_k(x) - y_k), the y_k inputs and the
// c_k fixed weights. A well-posed fit in any units is not flagged, and d x / d y_k = J^+[:, k] c_k
// (J the Jacobian at the solution, from the state); a zero column and two unknowns that enter only
// as their sum are flagged singular. The pseudo-inverse is computed here from the normal equations
// of J with unit columns, in long double: J^+ = D^-1 (A^T A)^-1 A^T, A = J D^-1.
struct ScaleCase {
    std::string what;
    std::vector<double> y, c, start, solution;
    std::function<Rec(ModelRecorder&, Rec, Rec, size_t)> f;  // f_k(x0, x1)
    bool singular = false;
    double dx0_dy0 = 0.0;  // an expected entry, 0 for none
};

std::vector<ScaleCase> scale_cases() {
    std::vector<ScaleCase> out;
    auto line = [](size_t n, double from, double step) {
        std::vector<double> t;
        for (size_t k = 0; k < n; ++k) t.push_back(from + step * static_cast<double>(k));
        return t;
    };
    // N0 exp(-lambda t): N0 = 1e8 counts, lambda = 1e-6 /s, 21 exact points over t <= 1e6 s.
    {
        const std::vector<double> t = line(21, 0.0, 5e4);
        ScaleCase c{"decay", {}, std::vector<double>(t.size(), 1.0), {0.9e8, 1.1e-6}, {1e8, 1e-6}, {}, false, 0.26595};
        for (double tk : t) c.y.push_back(1e8 * std::exp(-1e-6 * tk));
        c.f = [t](ModelRecorder& m, Rec a, Rec b, size_t k) {
            return mul(m, a, expo(m, mul(m, b, ModelRecorder::passive(-t[k]))));
        };
        out.push_back(c);
    }
    // Arrhenius: A exp(-Ea / (R T)), A = 1e16 /s, Ea = 1.2e5 J/mol, T from 300 K to 400 K.
    {
        const std::vector<double> t = line(11, 300.0, 10.0);
        ScaleCase c{"arrhenius", {}, std::vector<double>(t.size(), 1.0), {1.2e16, 1.21e5}, {1e16, 1.2e5}, {}, false, 0.0};
        for (double tk : t) c.y.push_back(1e16 * std::exp(-1.2e5 / (8.314 * tk)));
        c.f = [t](ModelRecorder& m, Rec a, Rec b, size_t k) {
            return mul(m, a, expo(m, mul(m, b, ModelRecorder::passive(-1.0 / (8.314 * t[k])))));
        };
        out.push_back(c);
    }
    // A straight line against Unix time stamps, one a day.
    {
        const std::vector<double> t = line(10, 1.7e9, 86400.0);
        ScaleCase c{"unix time line", {}, std::vector<double>(t.size(), 1.0), {0.0, 0.0}, {5.0, 1e-8}, {}, false, 0.0};
        for (double tk : t) c.y.push_back(5.0 + 1e-8 * tk);
        c.f = [t](ModelRecorder& m, Rec a, Rec b, size_t k) { return add(m, a, mul(m, b, ModelRecorder::passive(t[k]))); };
        out.push_back(c);
    }
    // (x0 - p, w (x1 - q)): J = diag(1, w), d x1 / d q = 1 for every w.
    for (double w : {1.0, 1e-6, 1e-12, 1e-13, 1e-20, 1e-100, 1e-300}) {
        char name[32];
        std::snprintf(name, sizeof name, "diag(1, %g)", w);
        ScaleCase c{name, {1.5, -2.0}, {1.0, w}, {0.0, 0.0}, {1.5, -2.0}, {}, false, 1.0};
        c.f = [](ModelRecorder&, Rec a, Rec b, size_t k) { return k == 0 ? a : b; };
        out.push_back(c);
    }
    // The decay with N0 in units far from 1 both ways: N0 = 1e-300 and 1e300, lambda = 1e-6 /s.
    for (const double scale : {1e-300, 1e300}) {
        const double n0 = scale, rate = 1e-6;
        const std::vector<double> t = line(21, 0.0, 5e4);
        ScaleCase c{scale < 1 ? "decay in units of 1e-300" : "decay in units of 1e300", {},
                    std::vector<double>(t.size(), 1.0), {0.9 * n0, 1.1 * rate}, {n0, rate}, {}, false, 0.0};
        for (double tk : t) c.y.push_back(n0 * std::exp(-rate * tk));
        c.f = [t](ModelRecorder& m, Rec a, Rec b, size_t k) {
            return mul(m, a, expo(m, mul(m, b, ModelRecorder::passive(-t[k]))));
        };
        out.push_back(c);
    }
    // a exp(b t) started far from its fit: the column of a shrinks a thousandfold on the way (its
    // largest entry exp(3.95 * 2) = 2.7e3 at the start, exp(0.5 * 2) = 2.7 at the fit).
    {
        const std::vector<double> t = line(9, 0.0, 0.25);
        ScaleCase c{"far start", {}, std::vector<double>(t.size(), 1.0), {1.0, 3.95}, {1.0, 0.5}, {}, false, 0.0};
        for (double tk : t) c.y.push_back(std::exp(0.5 * tk));
        c.f = [t](ModelRecorder& m, Rec a, Rec b, size_t k) {
            return mul(m, a, expo(m, mul(m, b, ModelRecorder::passive(t[k]))));
        };
        out.push_back(c);
    }
    // x1 moves no residual: a zero column.
    {
        ScaleCase c{"zero column", {1.0, 2.0, 3.0}, {1.0, 1.0, 1.0}, {0.0, 0.0}, {1.0, 0.0}, {}, true, 0.0};
        c.f = [](ModelRecorder& m, Rec a, Rec, size_t k) { return mul(m, a, ModelRecorder::passive(k + 1.0)); };
        out.push_back(c);
    }
    // x0 and x1 enter only as their sum.
    {
        ScaleCase c{"sum only", {1.0, 2.0, 3.0}, {1.0, 1.0, 1.0}, {0.0, 0.0}, {0.5, 0.5}, {}, true, 0.0};
        c.f = [](ModelRecorder& m, Rec a, Rec b, size_t k) { return mul(m, add(m, a, b), ModelRecorder::passive(k + 1.0)); };
        out.push_back(c);
    }
    return out;
}

struct ScaleTape {
    Tape* tape = nullptr;
    int64_t block = -1;
    u64 x[2] = {0, 0};
    std::vector<u64> y;
};

ScaleTape scale_tape(const ScaleCase& c) {
    ScaleTape st;
    ModelRecorder m;
    std::vector<Rec> y;
    for (double v : c.y) y.push_back(m.input(v));
    st.block = VEXAPI_Ctl_CBOpenLM("fit");
    Rec x0 = m.input(c.solution[0]), x1 = m.input(c.solution[1]);
    std::vector<u64> r;
    for (size_t k = 0; k < c.y.size(); ++k)
        r.push_back(mul(m, sub(m, c.f(m, x0, x1, k), y[k]), ModelRecorder::passive(c.c[k])).code);
    VEXAPI_Ctl_CBClose(static_cast<u64>(st.block));
    const u64 unknowns[2] = {x0.code, x1.code};
    const LMConfig cfg{unknowns, r.data(), c.start.data(), 2, static_cast<i32>(r.size()), 1e-15, 1e-15, 0.0, 400, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(st.block), &cfg), 1);
    mark_output(x0);
    mark_output(x1);
    for (const Rec& v : y) st.y.push_back(v.code);
    st.x[0] = x0.code, st.x[1] = x1.code;
    st.tape = m.stop();
    return st;
}

// J^+ (2 rows of m) of the m-by-2 J (row-major, as the state keeps it) through its unit columns.
std::vector<long double> scaled_pseudo_inverse(const double* j, size_t m) {
    long double d[2] = {0, 0}, g[2][2] = {{0, 0}, {0, 0}};
    for (size_t k = 0; k < m; ++k)
        for (int i = 0; i < 2; ++i) d[i] = std::max(d[i], std::fabs(static_cast<long double>(j[2 * k + i])));
    std::vector<long double> a(2 * m);
    for (int i = 0; i < 2; ++i) {
        long double s = 0;
        for (size_t k = 0; k < m; ++k) s += (j[2 * k + i] / d[i]) * (j[2 * k + i] / d[i]);
        d[i] *= std::sqrt(s);
        for (size_t k = 0; k < m; ++k) a[2 * k + i] = j[2 * k + i] / d[i];
    }
    for (size_t k = 0; k < m; ++k)
        for (int i = 0; i < 2; ++i)
            for (int h = 0; h < 2; ++h) g[i][h] += a[2 * k + i] * a[2 * k + h];
    const long double det = g[0][0] * g[1][1] - g[0][1] * g[1][0];
    const long double inv[2][2] = {{g[1][1] / det, -g[0][1] / det}, {-g[1][0] / det, g[0][0] / det}};
    std::vector<long double> p(2 * m);
    for (int i = 0; i < 2; ++i)
        for (size_t k = 0; k < m; ++k) p[i * m + k] = (inv[i][0] * a[2 * k] + inv[i][1] * a[2 * k + 1]) / d[i];
    return p;
}

template <class K>
void check_scale_case(const ScaleCase& c) {
    SCOPED_TRACE(c.what + ", workspace kind " + std::to_string(K::kind));
    ScaleTape st = scale_tape(c);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    Workspace<K> ws(t);
    for (size_t k = 0; k < c.y.size(); ++k) set_lanes(ws, st.y[k], {c.y[k]});
    forward(e.e, ws);
    const size_t m = c.y.size();
    if (c.singular) {
        EXPECT_EQ(errors(e), std::vector<ErrorRow>(K::W, ErrorRow{-12, st.block, kSingularText}));
        return;
    }
    ASSERT_EQ(errors(e), std::vector<ErrorRow>{});
    const LMState* s = lm_state(e, st.block);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 2; ++i) {
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l) ws.seed(st.x[i], l, 1.0);
        VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
        ASSERT_EQ(errors(e), std::vector<ErrorRow>{});
        for (int l = 0; l < K::W; ++l) {
            EXPECT_NEAR(ws.value(st.x[i], l), c.solution[i], 1e-7 * std::fabs(c.solution[i])) << "x" << i;
            const std::vector<long double> p = scaled_pseudo_inverse(s->jacobian + l * m * 2, m);
            long double most = 0;
            for (size_t k = 0; k < m; ++k) most = std::max(most, std::fabs(p[i * m + k] * c.c[k]));
            for (size_t k = 0; k < m; ++k) {
                const double want = static_cast<double>(p[i * m + k] * c.c[k]);
                EXPECT_NEAR(ws.adjoint(st.y[k], l), want, 1e-6 * static_cast<double>(most))
                    << "d x" << i << " / d y" << k << " on lane " << l;
            }
        }
    }
    // The case's own figure: d N0 / d y0 of the decay fit, d x1 / d q of the diagonal ones.
    if (c.dx0_dy0 != 0.0) {
        const int i = c.what == "decay" ? 0 : 1;
        const size_t k = c.what == "decay" ? 0 : 1;
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l) ws.seed(st.x[i], l, 1.0);
        VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
        for (int l = 0; l < K::W; ++l) EXPECT_NEAR(ws.adjoint(st.y[k], l), c.dx0_dy0, 1e-5) << "lane " << l;
    }
}

TEST(LMRank, JudgedOnUnitColumnsWithTheAdjointOfThePseudoInverse) {
    for (const ScaleCase& c : scale_cases()) {
        check_scale_case<KindScalarF64>(c);
        check_scale_case<KindAvx2F64>(c);
        check_scale_case<KindArm64F64>(c);
    }
}

}  // namespace

namespace {

// ---- nesting --------------------------------------------------------------------------------------

// An outer LM block with unknown x and residual u - q, where u solves u^3 + u - x = 0 by an inner LM
// block in the outer body (from u = 0, at most inner_max_fev evaluations). So x = q^3 + q and
// dx/dq = 3 q^2 + 1.
struct NestedTape {
    Tape* tape = nullptr;
    int64_t outer = -1, inner = -1;
    u64 q = 0, x = 0, u = 0, z = 0;
};
NestedTape nested_lm_tape(int32_t inner_max_fev) {
    NestedTape nt;
    ModelRecorder m;
    Rec q = m.input(1.0);
    nt.outer = VEXAPI_Ctl_CBOpenLM("outer");
    Rec x = m.input(0.0);
    nt.inner = VEXAPI_Ctl_CBOpenLM("inner");
    Rec u = m.input(0.0);
    Rec h = sub(m, add(m, mul(m, mul(m, u, u), u), u), x);
    VEXAPI_Ctl_CBClose(static_cast<u64>(nt.inner));
    const double zero[1] = {0.0};
    const u64 uc = u.code, hc = h.code;
    const LMConfig icfg{&uc, &hc, zero, 1, 1, 1e-14, 1e-14, 0.0, inner_max_fev, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(nt.inner), &icfg), 1);
    Rec r = sub(m, u, q);
    VEXAPI_Ctl_CBClose(static_cast<u64>(nt.outer));
    const u64 xc = x.code, rc = r.code;
    const LMConfig ocfg{&xc, &rc, zero, 1, 1, 1e-14, 1e-14, 0.0, 200, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(nt.outer), &ocfg), 1);
    Rec z = x;  // the outer block is the tape's last step
    mark_output(z);
    nt.q = q.code, nt.x = x.code, nt.u = u.code, nt.z = z.code;
    nt.tape = m.stop();
    return nt;
}

TEST(LMNesting, AnLMBlockInsideAnLMBlockGivesTheUnnestedResults) {
    NestedTape nt = nested_lm_tape(200);
    ScopedTape t(nt.tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    const std::vector<double> q = {0.5, 1.5, 0.8, 1.2};
    set_lanes(ws, nt.q, q);
    forward(e.e, ws);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    EXPECT_EQ(thread_state().lm_block_context, nullptr);
    reverse(e.e, ws, nt.z);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    for (int l = 0; l < 4; ++l) {
        EXPECT_NEAR(ws.value(nt.x, l), q[l] * q[l] * q[l] + q[l], 1e-12) << "lane " << l;
        EXPECT_NEAR(ws.value(nt.u, l), q[l], 1e-12) << "lane " << l;
        EXPECT_NEAR(ws.adjoint(nt.q, l), 3 * q[l] * q[l] + 1, 1e-9) << "lane " << l;
    }
}

// The inner block runs out on lane 1 (its x is far from the start): lane 1 is flagged, and the outer
// lanes solved after it are still solved, not frozen at their start. The inner block failed at the
// outer block's solution on that lane, so the outer lane fails for that cause.
TEST(LMNesting, AnInnerLaneThatRunsOutLeavesTheLaterOuterLanesSolved) {
    NestedTape nt = nested_lm_tape(10);
    ScopedTape t(nt.tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    const std::vector<double> q = {0.5, 8.0, 0.8, 1.2};
    set_lanes(ws, nt.q, q);
    forward(e.e, ws);
    const std::vector<ErrorRow> errs = errors(e);
    ASSERT_FALSE(errs.empty());
    for (const ErrorRow& r : errs) {
        if (r.block != nt.outer) {
            EXPECT_EQ(r, (ErrorRow{-12, nt.inner, kMaxFevText}));
        }
    }
    EXPECT_EQ(std::count(errs.begin(), errs.end(), ErrorRow{-12, nt.outer, kNestedText}), 1);
    const u64 outer_check = cb_node_at(t, static_cast<u64>(nt.outer))->check_code;
    for (int l = 0; l < 4; ++l) EXPECT_EQ(ws.bool_byte(outer_check, l), l == 1 ? 0 : 1) << "lane " << l;
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    EXPECT_EQ(ws.bool_byte(all_ok, 1), 0);
    for (int l : {0, 2, 3}) {
        EXPECT_EQ(ws.bool_byte(all_ok, l), 1) << "lane " << l;
        EXPECT_NEAR(ws.value(nt.x, l), q[l] * q[l] * q[l] + q[l], 1e-12) << "lane " << l;
        EXPECT_NEAR(ws.value(nt.u, l), q[l], 1e-12) << "lane " << l;
    }
    EXPECT_EQ(thread_state().lm_block_context, nullptr);
}

// The same outer block around a client block whose forward solves u^3 + u = x per lane with the
// tape-free solve (and whose reverse adds ubar / (3 u^2 + 1) to xbar): the tape-free solve runs
// inside the outer block's solve, and each slot holds its previous value after every return.
struct CubeClient {
    ClientLog log;
    u64 x = 0, u = 0;
    int solves = 0;
    int inside_block_solve = 0;  // forwards run from the outer block's lmder callback
    bool slots_kept = true;
};
void* cube_forward(void* user, CBView* view) {
    auto* c = static_cast<CubeClient*>(user);
    void* block_before = thread_state().lm_block_context;
    void* solve_before = thread_state().lm_solve_context;
    for (u32 l = 0; l < view->lanes; ++l) {
        double xv = VEXAPI_Ctl_CBVal(view, c->x, l), u = 0.0;
        int info = 0;
        VEXAPI_Ctl_LMSolveD(cubic_residual, &xv, 1, 1, &u, 1e-15, 1e-15, 0.0, 200, nullptr, nullptr, nullptr, &info);
        VEXAPI_Ctl_CBSetVal(view, c->u, l, u);
        c->solves += 1;
    }
    c->inside_block_solve += block_before != nullptr;
    c->slots_kept &= thread_state().lm_block_context == block_before && thread_state().lm_solve_context == solve_before;
    return nullptr;
}
void cube_reverse(void* user, CBView* view, void*) {
    auto* c = static_cast<CubeClient*>(user);
    for (u32 l = 0; l < view->lanes; ++l) {
        const double u = VEXAPI_Ctl_CBVal(view, c->u, l);
        VEXAPI_Ctl_CBSetDiff(view, c->x, l, VEXAPI_Ctl_CBDiff(view, c->x, l) + VEXAPI_Ctl_CBDiff(view, c->u, l) / (3 * u * u + 1));
    }
}

TEST(LMNesting, TheTapeFreeSolveInsideABlockCallback) {
    CubeClient client;
    CBClientTable table = client_table(&client.log);
    table.forward = cube_forward;
    table.reverse = cube_reverse;
    u64 qc, z;
    Tape* tape;
    {
        ModelRecorder m;
        Rec q = m.input(1.0);
        const int64_t outer = VEXAPI_Ctl_CBOpenLM("outer");
        Rec x = m.input(0.0);
        const int64_t cube = VEXAPI_Ctl_CBOpen("cube", &table);
        Rec u = m.input(0.0);
        VEXAPI_Ctl_CBClose(static_cast<u64>(cube));
        Rec r = sub(m, u, q);
        VEXAPI_Ctl_CBClose(static_cast<u64>(outer));
        const double zero[1] = {0.0};
        const u64 xc = x.code, rc = r.code;
        const LMConfig cfg{&xc, &rc, zero, 1, 1, 1e-14, 1e-14, 0.0, 200, 0};
        EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(outer), &cfg), 1);
        Rec z_ = mul(m, x, ModelRecorder::passive(1.0));
        mark_output(z_);
        client.x = x.code, client.u = u.code, qc = q.code, z = z_.code;
        tape = m.stop();
    }
    ScopedTape t(tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    const std::vector<double> q = {0.5, 1.5, 0.8, 1.2};
    set_lanes(ws, qc, q);
    forward(e.e, ws);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    reverse(e.e, ws, z);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    EXPECT_GT(client.solves, 4);
    EXPECT_GT(client.inside_block_solve, 0);
    EXPECT_TRUE(client.slots_kept);
    EXPECT_EQ(thread_state().lm_block_context, nullptr);
    EXPECT_EQ(thread_state().lm_solve_context, nullptr);
    for (int l = 0; l < 4; ++l) {
        EXPECT_NEAR(ws.value(z, l), q[l] * q[l] * q[l] + q[l], 1e-12) << "lane " << l;
        EXPECT_NEAR(ws.adjoint(qc, l), 3 * q[l] * q[l] + 1, 1e-9) << "lane " << l;
    }
}

}  // namespace

namespace {

// ---- unknowns whose effect died at the solution, solves that stopped short ---------------------

const std::string kStoppedShortText =
    "LM solve failed on this lane: it stopped short of a stationary point (its Gauss-Newton step is long, or xtol "
    "stopped it where its Jacobian still changes) - start nearer the solution, or lower ftol and xtol.";

// A yield curve fitted to quotes q_k at maturities t_k, recorded on a curved set and started from
// its fit there (as least_squares records it): a + b exp(-c t), or Nelson-Siegel b0 + b1 g(t) +
// b2 (g(t) - exp(-t / tau)) with g(t) = tau (1 - exp(-t / tau)) / t. Fitted to a flat curve, b (b1
// and b2) end at rounding and c (tau) moves no residual there, though it did on the way. The
// unknowns are the outputs (the block is the tape's last step).
const double kMaturity[7] = {0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0};
struct CurveTape {
    Tape* tape = nullptr;
    int64_t block = -1;
    std::vector<u64> q, x;
    std::vector<double> curved;  // the quotes recorded
};
CurveTape curve_tape(bool nelson_siegel) {
    const std::vector<double> start =
        nelson_siegel ? std::vector<double>{0.04, -0.02, 0.01, 2.0} : std::vector<double>{0.03, 0.02, 0.5};
    auto curve = [&](double t) {
        if (!nelson_siegel) return start[0] + start[1] * std::exp(-start[2] * t);
        const double e = std::exp(-t / start[3]), g = start[3] * (1.0 - e) / t;
        return start[0] + start[1] * g + start[2] * (g - e);
    };
    CurveTape ct;
    ModelRecorder m;
    std::vector<Rec> q;
    for (double t : kMaturity) q.push_back(m.input(curve(t))), ct.curved.push_back(curve(t));
    ct.block = VEXAPI_Ctl_CBOpenLM("curve");
    std::vector<Rec> x;
    for (double s : start) x.push_back(m.input(s));
    std::vector<u64> r;
    for (size_t k = 0; k < 7; ++k) {
        const double t = kMaturity[k];
        Rec y;
        if (!nelson_siegel) {
            y = add(m, x[0], mul(m, x[1], expo(m, mul(m, x[2], ModelRecorder::passive(-t)))));
        } else {
            const Rec u = m.op(DivTT, ModelRecorder::passive(-t), x[3], -t / x[3].value);
            const Rec e = expo(m, u);
            const Rec g = mul(m, mul(m, x[3], m.op(SubTT, ModelRecorder::passive(1.0), e, 1.0 - e.value)),
                              ModelRecorder::passive(1.0 / t));
            y = add(m, add(m, x[0], mul(m, x[1], g)), mul(m, x[2], sub(m, g, e)));
        }
        r.push_back(sub(m, y, q[k]).code);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(ct.block));
    for (const Rec& v : x) ct.x.push_back(v.code);
    const LMConfig cfg{ct.x.data(), r.data(), start.data(), static_cast<i32>(x.size()), 7, 1e-8, 1e-8, 1e-8,
                       100 * static_cast<i32>(x.size()), 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(ct.block), &cfg), 1);
    for (const Rec& v : x) mark_output(v);
    for (const Rec& v : q) ct.q.push_back(v.code);
    ct.tape = m.stop();
    return ct;
}

// (Nelson-Siegel or not, backend id or -1): on every flat level from 0.01 to 0.05 each lane is
// flagged singular after the forward and after a reverse, and reads status -2; the same tapes on
// their curved set are not flagged.
class LMDeadUnknown : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(LMDeadUnknown, AFitToAFlatCurveIsFlaggedOnEveryLane) {
    const auto [nelson_siegel, id] = GetParam();
    if (id >= 0) VEXA_REQUIRE_BACKEND(static_cast<u32>(id));
    CurveTape ct = curve_tape(nelson_siegel);
    ScopedTape t(ct.tape);
    compile_for(t, id);
    const std::vector<i32> kinds = id >= 0 ? std::vector<i32>{workspace_kind_of_id(id)}
                                           : std::vector<i32>{VEXAPI_WS_ScalarF64, VEXAPI_WS_Avx2F64, VEXAPI_WS_Arm64F64};
    for (const i32 kind : kinds) {
        with_workspace_kind(kind, [&](auto k) {
            using K = decltype(k);
            SCOPED_TRACE("workspace kind " + std::to_string(K::kind));
            for (double level : {0.01, 0.02, 0.03, 0.04, 0.05}) {
                SCOPED_TRACE("level " + std::to_string(level));
                ScopedExec e(t);
                Workspace<K> ws(t);
                for (u64 q : ct.q) set_lanes(ws, q, {level});
                forward(e.e, ws);
                const std::vector<ErrorRow> flagged(K::W, ErrorRow{-12, ct.block, kSingularText});
                EXPECT_EQ(errors(e), flagged);
                const LMState* s = lm_state(e, ct.block);
                ASSERT_NE(s, nullptr);
                for (int l = 0; l < K::W; ++l) {
                    EXPECT_EQ(s->status_per_lane[l], -2.0) << "lane " << l;
                    EXPECT_NEAR(ws.value(ct.x[0], l), level, 1e-9) << "lane " << l;
                }
                reverse(e.e, ws, ct.x.back());
                EXPECT_EQ(errors(e), flagged);
            }
            // On the curved set they were recorded on, nothing is flagged.
            ScopedExec e(t);
            Workspace<K> ws(t);
            for (size_t k = 0; k < ct.q.size(); ++k) set_lanes(ws, ct.q[k], {ct.curved[k]});
            forward(e.e, ws);
            EXPECT_EQ(errors(e), std::vector<ErrorRow>{});
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LMDeadUnknown,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(-1, 16, 13, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int>>& i) {
                             const int id = std::get<1>(i.param);
                             return std::string(std::get<0>(i.param) ? "nelson_siegel" : "exp_curve") +
                                    (id >= 0 ? "_id" + std::to_string(id) : "_interpreted");
                         });

// r = (u - c, u - 2 c) from u = 0: the minimiser is 1.5 c, d u / d c = 1.5. With c of 1e10 to 1e16 the
// first trust-region step (100 / |J|) lowers the cost by about 1e-12 relatively, so lmder stops on
// the ftol test at u = 70.7: such a lane is flagged stopped short (status -3) after the forward and
// the reverse; a lane that reaches the minimiser is not flagged and passes d u / d c = 1.5.
struct FarTape {
    Tape* tape = nullptr;
    int64_t block = -1;
    u64 c = 0, u = 0;
};
FarTape far_tape(double ftol, double start) {
    FarTape ft;
    ModelRecorder m;
    Rec c = m.input(1.0);
    ft.block = VEXAPI_Ctl_CBOpenLM("far");
    Rec u = m.input(start);
    const u64 r[2] = {sub(m, u, c).code, sub(m, u, mul(m, c, ModelRecorder::passive(2.0))).code};
    VEXAPI_Ctl_CBClose(static_cast<u64>(ft.block));
    const u64 uc = u.code;
    const LMConfig cfg{&uc, r, &start, 1, 2, ftol, 1e-8, 1e-8, 100, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(ft.block), &cfg), 1);
    mark_output(u);
    ft.c = c.code, ft.u = u.code;
    ft.tape = m.stop();
    return ft;
}

TEST(LMStoppedShort, AFarScaleFitIsFlaggedOrSolved) {
    for (double ftol : {1e-8, 1e-12}) {
        SCOPED_TRACE("ftol " + std::to_string(ftol));
        FarTape ft = far_tape(ftol, 0.0);
        ScopedTape t(ft.tape);
        int stopped = 0;
        for (const std::vector<double>& cs : {std::vector<double>{1e10, 1e11, 1e12, 1e13},
                                               std::vector<double>{1e14, 1e15, 1e16, 1e16}}) {
            ScopedExec e(t);
            Workspace<KindAvx2F64> ws(t);
            set_lanes(ws, ft.c, cs);
            forward(e.e, ws);
            const std::vector<ErrorRow> forward_errors = errors(e);
            const LMState* s = lm_state(e, ft.block);
            ASSERT_NE(s, nullptr);
            reverse(e.e, ws, ft.u);
            EXPECT_EQ(errors(e), forward_errors);
            std::vector<ErrorRow> want;
            for (int l = 0; l < 4; ++l) {
                const std::string lane = "c " + std::to_string(cs[l]);
                const double u = ws.value(ft.u, l);
                if (std::fabs(u - 1.5 * cs[l]) <= 1e-7 * 1.5 * cs[l]) {
                    EXPECT_GT(s->status_per_lane[l], 0.0) << lane;
                    EXPECT_NEAR(ws.adjoint(ft.c, l), 1.5, 1e-9) << lane;
                } else {
                    ++stopped;
                    want.push_back({-12, ft.block, kStoppedShortText});
                    EXPECT_EQ(s->status_per_lane[l], -3.0) << lane << " stopped at " << u;
                }
            }
            EXPECT_EQ(forward_errors, want);
        }
        EXPECT_GT(stopped, 0);  // the case the test is about occurs
    }
}

// The tape-free solve holds the same test: MINPACK stops at u = 0 on a forward-difference Jacobian
// that is 0 there (its step lost against residuals of 1e10 and more) and reports the gtol test; the
// solve reports info 9 (stopped short) instead, or reaches the minimiser.
int far_residuals(void* user, int, int, const double* x, double* f) {
    const double c = *static_cast<const double*>(user);
    f[0] = x[0] - c;
    f[1] = x[0] - 2.0 * c;
    return 0;
}

TEST(LMStoppedShort, TheTapeFreeSolveReportsItToo) {
    int stopped = 0;
    for (double ftol : {1e-8, 1e-12}) {
        for (double c = 1e10; c <= 1e16; c *= 10.0) {
            double u = 0.0;
            int info = -1, nfev = -1;
            ASSERT_EQ(VEXAPI_Ctl_LMSolveD(far_residuals, &c, 2, 1, &u, ftol, 1e-8, 1e-8, 100, nullptr, &nfev, nullptr,
                                          &info),
                      1);
            if (std::fabs(u - 1.5 * c) <= 1e-7 * 1.5 * c) {
                EXPECT_NE(info, VEXAPI_LM_INFO_STOPPED_SHORT) << c;
            } else {
                ++stopped;
                EXPECT_EQ(info, VEXAPI_LM_INFO_STOPPED_SHORT) << "c " << c << " stopped at " << u;
            }
        }
    }
    EXPECT_GT(stopped, 0);
    // An exact fit started at its solution, and a noisy one: converged, not flagged.
    for (double c : {1.0, 1e10, 1e-300}) {
        double u = 1.5 * c;
        int info = -1;
        VEXAPI_Ctl_LMSolveD(far_residuals, &c, 2, 1, &u, 1e-8, 1e-8, 1e-8, 100, nullptr, nullptr, nullptr, &info);
        EXPECT_GE(info, 1) << c;
        EXPECT_LE(info, 8) << c;
        EXPECT_NE(info, 5) << c;
    }
    // The standard problems from their standard starts, at loose and tight tolerances: MINPACK's
    // outcome stands (a solve that converges is not flagged).
    for (const auto& p : minpack_problems::standard_problems()) {
        for (double tol : {1.49012e-08, 1e-13}) {
            ProblemCall call{p.fcn};
            std::vector<double> x = p.x0;
            int info = -1;
            ASSERT_EQ(VEXAPI_Ctl_LMSolveD(problem_residuals, &call, p.m, p.n, x.data(), tol, tol, 0.0, 200 * p.n,
                                          nullptr, nullptr, nullptr, &info),
                      1);
            EXPECT_NE(info, VEXAPI_LM_INFO_STOPPED_SHORT) << p.name << " tol " << tol;
        }
    }
}

}  // namespace
