// The tape-free least-squares solve on fits beside their model's domain edge: a critical-point power
// law with Tc fitted and its last datum 1 mK below Tc, an onset a sqrt(t - t0) with its first datum
// 5e-6 above t0, a log singularity a + b log(c - t) with its last datum 1e-4 below c, a model that is
// NaN past b = 1.2 fitted at 1.2 - 1e-7 (and one NaN below 1.2 fitted an ulp or two above it, where
// the judgement's rounding probe crosses the edge too), and sqrt(p - 1) near p = 1, on exact and
// noisy data. At
// the solution the residuals and the derivative are finite, but a central difference step relative
// to the unknown crosses the edge. The oracle is MINPACK's own lmdif (Debian's build) on the same
// function: the solve reads its info, at its x (to the bit against this engine's lmdif, within the
// last digits against Debian's, whose machine epsilon is a decimal literal).
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blocks/minpack/minpack.h"
#include "blocks/minpack_ref_shim.h"
#include "vexaNG/apiNG_blocks.h"

namespace {

using Residual = std::function<double(const double* x, int k)>;

struct Family {
    std::string name;
    Residual r;
    int m;
    std::vector<double> start;
};
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

int residuals(void* user, int m, int, const double* x, double* f) {
    const auto* fam = static_cast<const Family*>(user);
    for (int k = 0; k < m; ++k) f[k] = fam->r(x, k);
    return 0;
}
thread_local const Family* g_family = nullptr;
void fortran_residuals(int* m, int* n, double* x, double* f, int*) { residuals(const_cast<Family*>(g_family), *m, *n, x, f); }

struct Outcome {
    std::vector<double> x;
    int info = -100;
};

// lmdif as the tape-free solve calls it (epsfcn 0, mode 1, factor 100), Debian's or this engine's.
Outcome run_lmdif(const Family& f, bool reference) {
    const int n = static_cast<int>(f.start.size()), m = f.m;
    Outcome o{f.start};
    std::vector<double> fvec(m), fjac(static_cast<size_t>(m * n)), diag(n), qtf(n), wa1(n), wa2(n), wa3(n), wa4(m);
    std::vector<int32_t> ipvt(n);
    int32_t info = 0, nfev = 0;
    g_family = &f;
    if (reference)
        ref_lmdif(fortran_residuals, m, n, o.x.data(), fvec.data(), 1e-8, 1e-8, 1e-8, 200 * n, 0.0, diag.data(), 1,
                  100.0, 0, &info, &nfev, fjac.data(), m, ipvt.data(), qtf.data(), wa1.data(), wa2.data(), wa3.data(),
                  wa4.data());
    else
        vexang::lmdif(fortran_residuals, m, n, o.x.data(), fvec.data(), 1e-8, 1e-8, 1e-8, 200 * n, 0.0, diag.data(), 1,
                      100.0, 0, &info, &nfev, fjac.data(), m, ipvt.data(), qtf.data(), wa1.data(), wa2.data(),
                      wa3.data(), wa4.data());
    g_family = nullptr;
    o.info = info;
    return o;
}

// A small fixed scatter for the noisy rows.
double noise(int k) { return std::sin(7.0 * k + 1.0); }

std::vector<Family> families() {
    std::vector<Family> out;
    // y = A (Tc - T)^beta, A 2, Tc 300, beta 0.35, T from 10 K to 1 mK below Tc; unknowns (A, Tc, beta).
    const std::vector<double> below = {10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001};
    for (double scatter : {0.0, 1e-3, 1e-2})
        out.push_back({"critical point power law, scatter " + std::to_string(scatter),
                       [below, scatter](const double* x, int k) {
                           const double t = 300.0 - below[k];
                           const double y = 2.0 * std::pow(300.0 - t, 0.35) * (1.0 + scatter * noise(k));
                           return x[0] * std::pow(x[1] - t, x[2]) - y;
                       },
                       static_cast<int>(below.size()), {1.5, 300.5, 0.4}});
    // y = a sqrt(t - t0), a 3, t0 1, the first datum 5e-6 above t0; unknowns (a, t0).
    std::vector<double> onset = {1.0 + 5e-6};
    for (int i = 1; i <= 10; ++i) onset.push_back(1.0 + 0.1 * i);
    for (double scatter : {0.0, 1e-3})
        out.push_back({"onset, scatter " + std::to_string(scatter),
                       [onset, scatter](const double* x, int k) {
                           const double y = 3.0 * std::sqrt(onset[k] - 1.0) * (1.0 + scatter * noise(k));
                           return x[0] * std::sqrt(onset[k] - x[1]) - y;
                       },
                       static_cast<int>(onset.size()), {2.0, 0.99}});
    // y = a + b log(c - t), a 1, b 0.5, c 50, the last datum 1e-4 below c; unknowns (a, b, c).
    std::vector<double> log_t;
    for (int i = 0; i < 10; ++i) log_t.push_back(5.0 * i);
    log_t.push_back(50.0 - 1e-4);
    for (double scatter : {0.0, 1e-3})
        out.push_back({"log singularity, scatter " + std::to_string(scatter),
                       [log_t, scatter](const double* x, int k) {
                           const double y = 1.0 + 0.5 * std::log(50.0 - log_t[k]) + scatter * noise(k);
                           return x[0] + x[1] * std::log(x[2] - log_t[k]) - y;
                       },
                       static_cast<int>(log_t.size()), {0.5, 1.0, 50.5}});
    // a exp(-b t), NaN wherever b > 1.2, fitted to its values at b = 1.2 - 1e-7.
    out.push_back({"model NaN past b = 1.2",
                   [](const double* x, int k) {
                       const double t = 0.5 * k;
                       if (x[1] > 1.2) return std::nan("");
                       return x[0] * std::exp(-x[1] * t) - std::exp(-(1.2 - 1e-7) * t);
                   },
                   8, {0.8, 1.0}});
    // The same model NaN wherever b < 1.2, on exact data 1 and 2 ulps above 1.2, solved from the fit:
    // the judgement's rounding probe, which moves b towards 0 by what the residuals' rounding lets it
    // move, crosses the edge and is taken on the other side of b.
    for (int ulps : {1, 2}) {
        double edge = 1.2;
        for (int i = 0; i < ulps; ++i) edge = std::nextafter(edge, 2.0);
        out.push_back({"model NaN below b = 1.2, fitted " + std::to_string(ulps) + " ulps above",
                       [edge](const double* x, int k) {
                           const double t = 0.5 * k;
                           return x[0] * std::exp(-x[1] * t) + 0.0 * std::sqrt(x[1] - 1.2) - std::exp(-edge * t);
                       },
                       8, {1.0, edge}});
    }
    // a + sqrt(p - 1) t, fitted to a = 0.5, p = 1 + e; unknowns (a, p).
    for (double e : {1e-6, 1e-8})
        for (double scatter : {0.0, 1e-3})
            out.push_back({"sqrt(p - 1) at p = 1 + " + std::to_string(e) + ", scatter " + std::to_string(scatter),
                           [e, scatter](const double* x, int k) {
                               const double t = 1.0 + k;
                               return x[0] + std::sqrt(x[1] - 1.0) * t -
                                      (0.5 + std::sqrt(e) * t + scatter * std::sqrt(e) * std::sin(1.0 + 2.0 * k));
                           },
                           6, {1.0, 1.5}});
    return out;
}

bool all_finite(const std::vector<double>& v) {
    for (double d : v)
        if (!std::isfinite(d)) return false;
    return true;
}

class LMDomainEdge : public ::testing::TestWithParam<Family> {};

TEST_P(LMDomainEdge, TheVerdictIsLmdifsWhereLmdifConverges) {
    const Family& f = GetParam();
    const int n = static_cast<int>(f.start.size()), m = f.m;
    const Outcome ref = run_lmdif(f, true), ours = run_lmdif(f, false);
    ASSERT_TRUE(ref.info >= 1 && ref.info <= 4) << "Debian's lmdif: info " << ref.info;
    ASSERT_EQ(ours.info, ref.info);
    // The row shows the fault: at lmdif's solution the residuals are finite, and a central step of
    // eps^1/3 |x_j| leaves them not finite for some unknown.
    std::vector<double> r(m), rs(m), xs = ours.x;
    residuals(const_cast<Family*>(&f), m, n, ours.x.data(), r.data());
    ASSERT_TRUE(all_finite(r));
    bool crosses = false;
    for (int j = 0; j < n; ++j)
        for (double side : {1.0, -1.0}) {
            xs = ours.x;
            xs[j] += side * std::cbrt(2.220446049250313e-16) * std::fabs(xs[j]);
            residuals(const_cast<Family*>(&f), m, n, xs.data(), rs.data());
            crosses = crosses || !all_finite(rs);
        }
    EXPECT_TRUE(crosses) << "no central step crosses the edge";

    Outcome got{f.start};
    std::vector<double> fvec(m);
    int nfev = 0;
    ASSERT_EQ(VEXAPI_Ctl_LMSolveD(residuals, const_cast<Family*>(&f), m, n, got.x.data(), 1e-8, 1e-8, 1e-8, 200 * n,
                                  fvec.data(), &nfev, nullptr, &got.info),
              1);
    EXPECT_EQ(got.info, ref.info);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(std::bit_cast<uint64_t>(got.x[i]), std::bit_cast<uint64_t>(ours.x[i])) << "x" << i;
        EXPECT_NEAR(got.x[i], ref.x[i], 1e-8 * std::fabs(ref.x[i])) << "x" << i << " against Debian's";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, LMDomainEdge, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& i) {
                             std::string s;
                             for (char ch : i.param.name) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return s;
                         });

// Exact fits started at their solution 1e-4 to 1e-12 (relative) from the model's edge: sqrt(u0 - c) t
// + u1 and log(u0 - c) + u1 t, and the mirror forms sqrt(c - u0) t + u1 and log(c - u0) + u1 t, c = 1,
// 1000, 0.001, -2 and 0 (then 1e-4 to 1e-12 from it). lmdif stops where it started and reads
// converged; so does the tape-free solve, whose judgement's differences from the finite side resolve
// both columns (the edge column to the rounding of u0 itself, a few parts in a thousand at 1e-12).
struct EdgeFit {
    bool log;
    double side, c;
};
void PrintTo(const EdgeFit& e, std::ostream* os) { *os << (e.log ? "log" : "sqrt") << " side " << e.side << " c " << e.c; }
std::vector<EdgeFit> edge_fits() {
    std::vector<EdgeFit> out;
    for (bool log : {false, true})
        for (double side : {1.0, -1.0})
            for (double c : {1.0, 1000.0, 0.001, -2.0, 0.0}) out.push_back({log, side, c});
    return out;
}
class LMExactEdgeFit : public ::testing::TestWithParam<EdgeFit> {};

TEST_P(LMExactEdgeFit, StartedAtItsSolutionReadsLmdifsVerdict) {
    const EdgeFit e = GetParam();
    for (int d = 4; d <= 12; ++d) {
        const double delta = std::pow(10.0, -d);
        const double u0 = e.c + e.side * delta * (e.c != 0.0 ? std::fabs(e.c) : 1.0);
        auto model = [e](const double* x, double t) {
            const double a = e.side * (x[0] - e.c);
            return e.log ? std::log(a) + x[1] * t : std::sqrt(a) * t + x[1];
        };
        const double solution[2] = {u0, 0.7};
        const Family f{"edge", [model, solution](const double* x, int k) {
                           const double t = 0.5 + 0.25 * k;
                           return model(x, t) - model(solution, t);
                       },
                       10, {u0, 0.7}};
        const Outcome ref = run_lmdif(f, true);
        SCOPED_TRACE("delta " + std::to_string(delta) + ", Debian's lmdif info " + std::to_string(ref.info));
        ASSERT_TRUE(ref.info >= 1 && ref.info <= 4);
        std::vector<double> x = f.start;
        int info = 0;
        ASSERT_EQ(VEXAPI_Ctl_LMSolveD(residuals, const_cast<Family*>(&f), f.m, 2, x.data(), 1e-8, 1e-8, 1e-8, 400,
                                      nullptr, nullptr, nullptr, &info),
                  1);
        EXPECT_EQ(info, ref.info);
        EXPECT_EQ(x, ref.x);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, LMExactEdgeFit, ::testing::ValuesIn(edge_fits()),
                         [](const ::testing::TestParamInfo<EdgeFit>& i) {
                             std::string s = std::string(i.param.log ? "log" : "sqrt") +
                                             (i.param.side > 0.0 ? "_above_c_" : "_below_c_") + std::to_string(i.param.c);
                             for (char& ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

// The same forms on data written by formula, as users write theirs: sqrt(d) t + 1 and log(d) + 0.3 t, d
// 1e-4 to 1e-12 of c (of 1 at c = 0) from the edge, u0 = c +- d the nearest double. The residuals at
// the fit are the rounding of u0 and of the data (costs of 1e-31 to 1e-19), not 0, and lie along no
// column in particular: lmdif stops where it started and reads converged, and so does the tape-free
// solve. So too from a warm start 1e-4 and 1e-6 from the edge (the x of a fit from 1.5 d), where lmdif
// goes on or stops as it reads. (Nearer the edge the first fit may stop on its xtol with its residuals
// along u0's column, and a solve started there that never leaves it is the stall beside an edge.)
Family formula_edge_fit(const EdgeFit& e, double delta) {
    const double d = delta * (e.c != 0.0 ? std::fabs(e.c) : 1.0);
    const double u0 = e.c + e.side * d;
    return Family{"edge by formula",
                  [e, d](const double* x, int k) {
                      const double t = 0.5 + 0.25 * k;
                      const double a = e.side * (x[0] - e.c);
                      return e.log ? std::log(a) + x[1] * t - (std::log(d) + 0.3 * t)
                                   : std::sqrt(a) * t + x[1] - (std::sqrt(d) * t + 1.0);
                  },
                  10, {u0, e.log ? 0.3 : 1.0}};
}
class LMFormulaEdgeFit : public ::testing::TestWithParam<EdgeFit> {};

TEST_P(LMFormulaEdgeFit, StartedAtItsFitOrFromAWarmStartReadsLmdifsVerdict) {
    const EdgeFit e = GetParam();
    for (int p = 4; p <= 12; ++p) {
        Family f = formula_edge_fit(e, std::pow(10.0, -p));
        std::vector<std::vector<double>> starts = {f.start};
        if (p <= 6) {
            std::vector<double> warm = {e.c + 1.5 * (f.start[0] - e.c), f.start[1] + 0.1};
            int info = 0;
            ASSERT_EQ(VEXAPI_Ctl_LMSolveD(residuals, &f, f.m, 2, warm.data(), 1e-8, 1e-8, 1e-8, 400, nullptr, nullptr,
                                          nullptr, &info),
                      1);
            ASSERT_TRUE(info >= 1 && info <= 4) << "the first fit, delta 1e-" << p << ": info " << info;
            starts.push_back(warm);
        }
        for (size_t s = 0; s < starts.size(); ++s) {
            f.start = starts[s];
            const Outcome ref = run_lmdif(f, true);
            SCOPED_TRACE("delta 1e-" + std::to_string(p) + (s == 0 ? ", at the fit" : ", warm") +
                         ", Debian's lmdif info " + std::to_string(ref.info));
            ASSERT_TRUE(ref.info >= 1 && ref.info <= 4);
            std::vector<double> x = f.start;
            int got = 0;
            ASSERT_EQ(VEXAPI_Ctl_LMSolveD(residuals, &f, f.m, 2, x.data(), 1e-8, 1e-8, 1e-8, 400, nullptr, nullptr,
                                          nullptr, &got),
                      1);
            EXPECT_EQ(got, ref.info);
            EXPECT_NEAR(x[0], ref.x[0], 1e-15 * std::fabs(ref.x[0]) + 1e-300);
            EXPECT_NEAR(x[1], ref.x[1], 1e-12 * std::fabs(ref.x[1]));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, LMFormulaEdgeFit, ::testing::ValuesIn(edge_fits()),
                         [](const ::testing::TestParamInfo<EdgeFit>& i) {
                             std::string s = std::string(i.param.log ? "log" : "sqrt") +
                                             (i.param.side > 0.0 ? "_above_c_" : "_below_c_") + std::to_string(i.param.c);
                             for (char& ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

// a sqrt(t + s) on 20 data with 1e-4 scatter from d0 (1e-15 to 1e-9) above the onset t = 2, started at
// the onset s = -2: lmdif's steps in s cross the edge, are rejected until its trust region is below
// xtol, and it reads converged where it started, with a gradient in a of 0.6 of the residuals. The
// tape-free solve reads stopped short there, never converged, singular or not finite (the residuals
// are finite above the edge); where the solve moves, it is judged where it stops.
TEST(LMOnsetStall, ASolveThatNeverLeftItsStartReadsStoppedShort) {
    int stalls = 0;
    for (int e = 0; e <= 18; e += 2) {
        const double d0 = 1e-15 * std::pow(10.0, e / 3.0);
        for (int seed = 0; seed < 9; seed += 2) {
            const Family f{"onset",
                           [d0, seed](const double* x, int k) {
                               const double t = 2.0 + d0 + 0.1 * k;
                               const double y = 1.5 * std::sqrt(t - 2.0) + 1e-4 * std::sin(13.0 * k + seed * 3.7 + 1.0);
                               return x[0] * std::sqrt(t + x[1]) - y;
                           },
                           20, {1.5, -2.0}};
            const Outcome ref = run_lmdif(f, true);
            std::vector<double> x = f.start;
            int info = 0;
            ASSERT_EQ(VEXAPI_Ctl_LMSolveD(residuals, const_cast<Family*>(&f), f.m, 2, x.data(), 1e-8, 1e-8, 1e-8, 400,
                                          nullptr, nullptr, nullptr, &info),
                      1);
            if (x != f.start) continue;
            ++stalls;
            EXPECT_EQ(ref.x, f.start) << "Debian's lmdif stalls as this one does";
            EXPECT_TRUE(ref.info >= 1 && ref.info <= 4) << "and reads converged: info " << ref.info;
            EXPECT_EQ(info, VEXAPI_LM_INFO_STOPPED_SHORT) << "d0 " << d0 << " seed " << seed;
        }
    }
    EXPECT_GT(stalls, 10);
}

// log(u0 - 1) + u1 t on exact data whose minimiser is 1e-10 from the edge, tolerances 1e-10: from starts
// above the edge lmdif stops 6e-10 to 7e-10 from the edge with u1 far from the fit (residuals of order 1), its
// Gauss-Newton target past the edge. That is no fit and no lost direction: stopped short.
TEST(LMLogEdgeStop, AStopFarFromTheFitWhoseTargetLiesPastTheEdgeReadsStoppedShort) {
    const Family f{"log edge",
                   [](const double* x, int k) {
                       const double t = 0.5 + 0.25 * k;
                       return std::log(x[0] - 1.0) + x[1] * t - (std::log(1e-10) + 0.7 * t);
                   },
                   10, {}};
    for (const std::vector<double>& start : {std::vector<double>{1.5, 0.0}, {3.0, 1.0}, {10.0, 2.0}}) {
        std::vector<double> x = start, r(10);
        int info = 0;
        ASSERT_EQ(VEXAPI_Ctl_LMSolveD(residuals, const_cast<Family*>(&f), 10, 2, x.data(), 1e-10, 1e-10, 1e-10, 400,
                                      r.data(), nullptr, nullptr, &info),
                  1);
        double worst = 0.0;
        for (double e : r) worst = std::fmax(worst, std::fabs(e));
        if (worst > 1e-3) EXPECT_EQ(info, VEXAPI_LM_INFO_STOPPED_SHORT) << "from " << start[0] << ", " << start[1];
        else EXPECT_TRUE(info >= 1 && info <= 4) << info;
    }
}

// A column that really is not finite still reads not finite: sqrt(p - 1) t fitted where the data
// make p = 1 the fit's point (the slope 1 / 2 sqrt(p - 1) is infinite there: the one-sided quotients
// grow without bound as the step shrinks), and a model that is NaN on both sides of its only finite
// point (no step on either side gives finite residuals).
TEST(LMDomainEdgeNotFinite, AColumnWithNoFiniteSideReadsNotFinite) {
    const Family rows[] = {
        {"sqrt(p - 1) at p = 1",
         [](const double* x, int k) { return std::sqrt(x[0] - 1.0) * (1.0 + k) + x[1] - 1.0; }, 4, {1.0, 1.0}},
        {"finite at one point only",
         [](const double* x, int k) { return x[0] == 2.0 ? (x[1] - 1.0) * (1.0 + k) : std::nan(""); }, 3, {2.0, 1.0}},
    };
    for (const Family& f : rows) {
        SCOPED_TRACE(f.name);
        std::vector<double> x = f.start;
        int info = 0;
        ASSERT_EQ(VEXAPI_Ctl_LMSolveD(residuals, const_cast<Family*>(&f), f.m, 2, x.data(), 1e-8, 1e-8, 1e-8, 400,
                                      nullptr, nullptr, nullptr, &info),
                  1);
        EXPECT_EQ(info, VEXAPI_LM_INFO_NOT_FINITE) << "x " << x[0] << ", " << x[1];
    }
}

}  // namespace
