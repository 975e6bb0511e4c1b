// The least-squares core's edge behaviour: improper input, zero residuals, the evaluation limit,
// callback stops (also inside the difference Jacobian), enorm at the ends of the double range,
// rank-deficient factorisations and solves, and nested solves.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/minpack/minpack.h"
#include "blocks/minpack_problems.h"

namespace {

using vexang::enorm;

// One solve's arrays, sized for m residuals and n unknowns (leading dimension m).
struct Workspace {
    int m, n;
    std::vector<double> x, fvec, fjac, diag, qtf, wa1, wa2, wa3, wa4;
    std::vector<int32_t> ipvt;
    int32_t info = -100, nfev = -1, njev = -1;
    Workspace(int m_, int n_, std::vector<double> x0)
        : m(m_), n(n_), x(std::move(x0)), fvec(std::max(m_, 1)), fjac(std::max(m_ * n_, 1)),
          diag(std::max(n_, 1), 1.0), qtf(std::max(n_, 1)), wa1(std::max(n_, 1)), wa2(std::max(n_, 1)),
          wa3(std::max(n_, 1)), wa4(std::max(m_, 1)), ipvt(std::max(n_, 1)) {}
};

struct Call {
    int iflag;
    std::vector<double> x;
};

// The problem the logged callbacks evaluate, their log, and the call (1-based) on which they stop
// with -7 (0: never).
thread_local minpack_problems::Fcn g_fcn = minpack_problems::rosenbrock;
thread_local std::vector<Call> g_calls;
thread_local int g_stop_at = 0;

void logged_lmder(int* m, int* n, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    g_calls.push_back({*iflag, std::vector<double>(x, x + *n)});
    g_fcn(m, n, x, fvec, fjac, ld, iflag);
    if (static_cast<int>(g_calls.size()) == g_stop_at) *iflag = -7;
}

void logged_lmdif(int* m, int* n, double* x, double* fvec, int* iflag) {
    g_calls.push_back({*iflag, std::vector<double>(x, x + *n)});
    int ld = *m, residuals = *iflag != 0 ? 1 : 0;
    g_fcn(m, n, x, fvec, nullptr, &ld, &residuals);
    if (static_cast<int>(g_calls.size()) == g_stop_at) *iflag = -7;
}

const double kTol = 1.4901161193847656e-08;

struct LmArgs {
    int m = 2, n = 2, ldfjac = 2, maxfev = 300, mode = 1, nprint = 0;
    double ftol = kTol, xtol = kTol, gtol = 0.0, factor = 100.0;
};

void solve_lmder(Workspace& w, const LmArgs& a) {
    vexang::lmder(logged_lmder, a.m, a.n, w.x.data(), w.fvec.data(), w.fjac.data(), a.ldfjac, a.ftol, a.xtol, a.gtol,
                  a.maxfev, w.diag.data(), a.mode, a.factor, a.nprint, &w.info, &w.nfev, &w.njev, w.ipvt.data(),
                  w.qtf.data(), w.wa1.data(), w.wa2.data(), w.wa3.data(), w.wa4.data());
}

void solve_lmdif(Workspace& w, const LmArgs& a) {
    vexang::lmdif(logged_lmdif, a.m, a.n, w.x.data(), w.fvec.data(), a.ftol, a.xtol, a.gtol, a.maxfev, 0.0,
                  w.diag.data(), a.mode, a.factor, a.nprint, &w.info, &w.nfev, w.fjac.data(), a.ldfjac, w.ipvt.data(),
                  w.qtf.data(), w.wa1.data(), w.wa2.data(), w.wa3.data(), w.wa4.data());
}

// ---- improper input ----

struct Improper {
    const char* name;
    void (*spoil)(LmArgs&, Workspace&);
};

const Improper kImproper[] = {
    {"n_zero", [](LmArgs& a, Workspace&) { a.n = 0; }},
    {"m_below_n", [](LmArgs& a, Workspace&) { a.m = 1; }},
    {"ldfjac_below_m", [](LmArgs& a, Workspace&) { a.ldfjac = 1; }},
    {"negative_ftol", [](LmArgs& a, Workspace&) { a.ftol = -1e-300; }},
    {"negative_xtol", [](LmArgs& a, Workspace&) { a.xtol = -1.0; }},
    {"negative_gtol", [](LmArgs& a, Workspace&) { a.gtol = -1.0; }},
    {"maxfev_zero", [](LmArgs& a, Workspace&) { a.maxfev = 0; }},
    {"factor_zero", [](LmArgs& a, Workspace&) { a.factor = 0.0; }},
    {"mode2_zero_scale", [](LmArgs& a, Workspace& w) {
         a.mode = 2;
         w.diag = {1.0, 0.0};
     }},
};

TEST(MinpackImproperInput, InfoZeroWithoutEvaluationAndPrintOnlyOnRequest) {
    for (const Improper& c : kImproper)
        for (bool dif : {false, true})
            for (int nprint : {0, 1}) {
                SCOPED_TRACE(std::string(c.name) + (dif ? " lmdif" : " lmder") + " nprint " + std::to_string(nprint));
                Workspace w(2, 2, {-1.2, 1.0});
                LmArgs a;
                a.nprint = nprint;
                c.spoil(a, w);
                g_fcn = minpack_problems::rosenbrock;
                g_calls.clear();
                g_stop_at = 0;
                w.njev = 5;
                dif ? solve_lmdif(w, a) : solve_lmder(w, a);
                EXPECT_EQ(w.info, 0);
                EXPECT_EQ(w.nfev, 0);
                if (!dif) { EXPECT_EQ(w.njev, 0); }
                EXPECT_EQ(w.x, (std::vector<double>{-1.2, 1.0}));
                ASSERT_EQ(g_calls.size(), nprint > 0 ? 1u : 0u);
                if (nprint > 0) {
                    EXPECT_EQ(g_calls[0].iflag, 0);
                    if (a.n == 2) { EXPECT_EQ(g_calls[0].x, (std::vector<double>{-1.2, 1.0})); }
                }
            }
}

// ---- zero residuals, evaluation limit ----

TEST(MinpackTermination, ZeroResidualStartEndsAfterFirstJacobian) {
    // Rosenbrock's residuals vanish at (1, 1): gnorm is 0, so info 4 before any step.
    for (bool dif : {false, true}) {
        Workspace w(2, 2, {1.0, 1.0});
        g_fcn = minpack_problems::rosenbrock;
        g_calls.clear();
        g_stop_at = 0;
        dif ? solve_lmdif(w, LmArgs{}) : solve_lmder(w, LmArgs{});
        EXPECT_EQ(w.info, 4);
        EXPECT_EQ(w.nfev, dif ? 1 + 2 : 1);
        if (!dif) { EXPECT_EQ(w.njev, 1); }
        EXPECT_EQ(w.x, (std::vector<double>{1.0, 1.0}));
    }
}

TEST(MinpackTermination, MaxfevOneStopsAtTheFirstTrial) {
    Workspace w(2, 2, {-1.2, 1.0});
    LmArgs a;
    a.maxfev = 1;
    g_fcn = minpack_problems::rosenbrock;
    g_calls.clear();
    g_stop_at = 0;
    solve_lmder(w, a);
    EXPECT_EQ(w.info, 5);
    EXPECT_EQ(w.nfev, 2);
    EXPECT_EQ(w.njev, 1);
}

// ---- callback stops ----

// Runs the solve uninterrupted for its call log, then once per call k stopping with -7 on call k.
// The counter of each call's kind includes the stopping call; x holds the last accepted estimate,
// or x_j + h when the stop came inside the difference Jacobian.
TEST(MinpackCallbackStop, EveryCallStopsWithItsCountsAndLastAcceptedPoint) {
    for (bool dif : {false, true}) {
        g_fcn = minpack_problems::bard;
        const std::vector<double> x0{1.0, 1.0, 1.0};
        LmArgs a;
        a.m = a.ldfjac = 15;
        a.n = 3;
        Workspace full(15, 3, x0);
        g_calls.clear();
        g_stop_at = 0;
        dif ? solve_lmdif(full, a) : solve_lmder(full, a);
        ASSERT_GT(full.info, 0);
        const std::vector<Call> log = g_calls;
        ASSERT_GT(log.size(), 10u);
        for (std::size_t k = 1; k <= log.size(); ++k) {
            SCOPED_TRACE((dif ? "lmdif stop at call " : "lmder stop at call ") + std::to_string(k));
            Workspace w(15, 3, x0);
            g_calls.clear();
            g_stop_at = static_cast<int>(k);
            dif ? solve_lmdif(w, a) : solve_lmder(w, a);
            EXPECT_EQ(w.info, -7);
            ASSERT_EQ(g_calls.size(), k);
            // A trial point is accepted exactly when a Jacobian follows it.
            int residual_calls = 0, jacobian_calls = 0;
            std::vector<double> accepted = x0;
            for (std::size_t i = 0; i < k; ++i) {
                if (log[i].iflag == 1) ++residual_calls;
                if (log[i].iflag == 2) ++jacobian_calls;
                if (i + 1 < k && log[i].iflag == 1 && log[i + 1].iflag == 2) accepted = log[i].x;
            }
            if (dif) {
                const int jacobians = (jacobian_calls + 2) / 3;  // n = 3 columns each, a cut one counts whole
                EXPECT_EQ(w.nfev, residual_calls + 3 * jacobians);
                if (log[k - 1].iflag == 2) accepted = log[k - 1].x;  // left at x_j + h
            } else {
                EXPECT_EQ(w.nfev, residual_calls);
                EXPECT_EQ(w.njev, jacobian_calls);
            }
            EXPECT_EQ(w.x, accepted);
        }
    }
    g_stop_at = 0;
}

TEST(MinpackCallbackStop, TerminationPrintFollowsAStopWhenRequested) {
    Workspace w(2, 2, {-1.2, 1.0});
    LmArgs a;
    a.nprint = 1;
    g_fcn = minpack_problems::rosenbrock;
    g_calls.clear();
    g_stop_at = 4;  // start, Jacobian, print, first trial
    solve_lmder(w, a);
    g_stop_at = 0;
    EXPECT_EQ(w.info, -7);
    ASSERT_EQ(g_calls.size(), 5u);
    EXPECT_EQ(g_calls[2].iflag, 0);
    EXPECT_EQ(g_calls[3].iflag, 1);
    EXPECT_EQ(g_calls[4].iflag, 0);
    EXPECT_EQ(g_calls[4].x, (std::vector<double>{-1.2, 1.0}));
}

// ---- enorm ----

double bits_to_double(uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

TEST(MinpackEnorm, ThresholdIsTwoToTheSixtyThreeAndAHalf) {
    EXPECT_EQ(std::pow(2.0, 63.5), bits_to_double(0x43E6A09E667F3BCDull));
}

TEST(MinpackEnorm, MatchesLongDoubleAcrossTheRange) {
    const std::vector<std::vector<double>> cases = {
        {},
        {0.0, 0.0, -0.0},
        {3.0, -4.0},
        {1e300, 1e-300, -3e300, 2e-300},
        {1e-300, -2e-300, 5e-310},
        {1e300, 1.0, 1e-300},
        {1e-20, 3.0, 1e-300},
        {1e19, 1e19, 1e19},
        {1.2e308, -1.2e308, 1.0},
        {4e-20, 3e-20, 1e-25},
    };
    for (const auto& x : cases) {
        long double s = 0.0L;
        for (double v : x) s += static_cast<long double>(v) * v;
        const double want = static_cast<double>(std::sqrt(s));
        const double got = enorm(static_cast<int32_t>(x.size()), x.data());
        ASSERT_TRUE(std::isfinite(got));
        EXPECT_NEAR(got, want, 2.0 * std::fabs(want) * 2.220446049250313e-16) << x.size();
        if (want != 0.0) { EXPECT_GT(got, 0.0); }
    }
    EXPECT_EQ(enorm(-1, nullptr), 0.0);
}

// ---- rank-deficient factorisation and solves ----

TEST(MinpackRankDeficient, ZeroColumnGivesZeroPivotAndZeroComponents) {
    // 4 x 3, column 1 all zero; b chosen so the least-squares solution on columns 0 and 2 is known.
    const int m = 4, n = 3;
    std::vector<double> a = {1, 2, 0, 1, 0, 0, 0, 0, 0, 1, 3, 1};
    const std::vector<double> a0 = a;
    std::vector<int32_t> ipvt(n);
    std::vector<double> rdiag(n), acnorm(n), wa(n);
    vexang::qrfac(m, n, a.data(), m, 1, ipvt.data(), rdiag.data(), acnorm.data(), wa.data());
    EXPECT_EQ(ipvt[2], 1);  // the zero column comes last
    EXPECT_EQ(rdiag[2], 0.0);
    EXPECT_EQ(acnorm[1], 0.0);

    // Q^T b, then R in the upper triangle as lmder leaves it.
    const std::vector<double> b = {1, -1, 2, 0.5};
    std::vector<double> qtb = b;
    for (int j = 0; j < n; ++j) {
        double* aj = &a[j * m];
        if (aj[j] != 0.0) {
            double s = 0.0;
            for (int i = j; i < m; ++i) s += aj[i] * qtb[i];
            const double t = -s / aj[j];
            for (int i = j; i < m; ++i) qtb[i] += aj[i] * t;
        }
        aj[j] = rdiag[j];
    }

    // Normal equations on the two nonzero columns give the expected components.
    auto col = [&](int j, int i) { return a0[j * m + i]; };
    double g00 = 0, g01 = 0, g11 = 0, r0 = 0, r1 = 0;
    for (int i = 0; i < m; ++i) {
        g00 += col(0, i) * col(0, i);
        g01 += col(0, i) * col(2, i);
        g11 += col(2, i) * col(2, i);
        r0 += col(0, i) * b[i];
        r1 += col(2, i) * b[i];
    }
    const double det = g00 * g11 - g01 * g01;
    const double want0 = (g11 * r0 - g01 * r1) / det, want2 = (g00 * r1 - g01 * r0) / det;

    // qrsolv with D = 0 is the plain least-squares solve of the rank-deficient system.
    {
        std::vector<double> r = a, x(n), sdiag(n), w(n);
        const std::vector<double> zero(n, 0.0);
        vexang::qrsolv(n, r.data(), m, ipvt.data(), zero.data(), qtb.data(), x.data(), sdiag.data(), w.data());
        EXPECT_EQ(sdiag[2], 0.0);
        EXPECT_EQ(x[1], 0.0);
        EXPECT_NEAR(x[0], want0, 1e-14);
        EXPECT_NEAR(x[2], want2, 1e-14);
    }
    // lmpar with a generous bound accepts the Gauss-Newton step of the rank-deficient system.
    {
        std::vector<double> r = a, x(n), sdiag(n), w1(n), w2(n);
        const std::vector<double> diag(n, 1.0);
        double par = 0.5;
        vexang::lmpar(n, r.data(), m, ipvt.data(), diag.data(), qtb.data(), 1e6, &par, x.data(), sdiag.data(),
                      w1.data(), w2.data());
        EXPECT_EQ(par, 0.0);
        EXPECT_EQ(x[1], 0.0);
        EXPECT_NEAR(x[0], want0, 1e-14);
        EXPECT_NEAR(x[2], want2, 1e-14);
    }
}

// Residuals that ignore x_1: mode 1 scales that unknown by 1 and lmder still converges on the others.
void ignores_second(int*, int*, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    if (*iflag == 1) {
        fvec[0] = x[0] - 3.0;
        fvec[1] = x[2] + 2.0;
        fvec[2] = x[0] * x[2] + 6.0;
    } else if (*iflag == 2) {
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) fjac[i + j * *ld] = 0.0;
        fjac[0] = 1.0;
        fjac[1 + 2 * *ld] = 1.0;
        fjac[2] = x[2];
        fjac[2 + 2 * *ld] = x[0];
    }
}

TEST(MinpackRankDeficient, ZeroJacobianColumnScalesByOneAndStaysPut) {
    Workspace w(3, 3, {1.0, 7.0, 1.0});
    LmArgs a;
    a.m = a.n = a.ldfjac = 3;
    g_fcn = ignores_second;
    g_calls.clear();
    g_stop_at = 0;
    solve_lmder(w, a);
    EXPECT_GT(w.info, 0);
    EXPECT_LT(w.info, 5);
    EXPECT_EQ(w.diag[1], 1.0);
    EXPECT_EQ(w.x[1], 7.0);
    EXPECT_NEAR(w.x[0], 3.0, 1e-7);
    EXPECT_NEAR(w.x[2], -2.0, 1e-7);
    EXPECT_EQ(w.ipvt[2], 1);
    EXPECT_EQ(w.fjac[2 + 2 * 3], 0.0);  // R's last diagonal entry
}

// ---- nested solves ----

// An outer problem whose every residual call runs a complete inner Rosenbrock solve with lmdif: the
// solves share nothing, so the inner result and the outer run equal their unnested forms.
std::vector<double> g_inner_x;

void rosenbrock_lmdif(int* m, int* n, double* x, double* fvec, int* iflag) {
    int ld = *m, one = 1;
    if (*iflag != 0) minpack_problems::rosenbrock(m, n, x, fvec, nullptr, &ld, &one);
}

std::vector<double> inner_solve() {
    Workspace w(2, 2, {-1.2, 1.0});
    vexang::lmdif(rosenbrock_lmdif, 2, 2, w.x.data(), w.fvec.data(), kTol, kTol, 0.0, 600, 0.0, w.diag.data(), 1,
                  100.0, 0, &w.info, &w.nfev, w.fjac.data(), 2, w.ipvt.data(), w.qtf.data(), w.wa1.data(),
                  w.wa2.data(), w.wa3.data(), w.wa4.data());
    return w.x;
}

void nesting_bard(int* m, int* n, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    if (*iflag == 1) { EXPECT_EQ(inner_solve(), g_inner_x); }
    minpack_problems::bard(m, n, x, fvec, fjac, ld, iflag);
}

TEST(MinpackReentrancy, CallbackMayRunAnotherSolve) {
    g_inner_x = inner_solve();
    EXPECT_NEAR(g_inner_x[0], 1.0, 1e-6);
    LmArgs a;
    a.m = a.ldfjac = 15;
    a.n = 3;
    Workspace plain(15, 3, {1.0, 1.0, 1.0}), nested(15, 3, {1.0, 1.0, 1.0});
    g_stop_at = 0;
    g_fcn = minpack_problems::bard;
    solve_lmder(plain, a);
    g_fcn = nesting_bard;
    solve_lmder(nested, a);
    EXPECT_EQ(nested.info, plain.info);
    EXPECT_EQ(nested.nfev, plain.nfev);
    EXPECT_EQ(nested.x, plain.x);
}

}  // namespace
