// lmder and lmdif against Debian's build of the original MINPACK routines on the standard problems,
// from the standard start and from 10x and 100x it: the same outcome and counters, the same sequence
// of callback calls, and (lmder) bit-identical x, fvec, R, pivots, Q^T fvec and scales; then 6,000
// seeded random solves with NaN residuals and callback stops, in both scaling modes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocks/minpack/minpack.h"
#include "blocks/minpack_problems.h"
#include "blocks/minpack_ref_shim.h"

namespace {

using minpack_problems::Fcn;
using minpack_problems::Problem;

// Every callback call: its iflag and the point it was given.
struct Call {
    int iflag;
    std::vector<double> x;
    bool operator==(const Call& o) const {
        return iflag == o.iflag && x.size() == o.x.size() &&
               std::memcmp(x.data(), o.x.data(), x.size() * sizeof(double)) == 0;
    }
};

thread_local Fcn g_fcn = nullptr;
thread_local std::vector<Call>* g_log = nullptr;

void logged_lmder(int* m, int* n, double* x, double* fvec, double* fjac, int* ldfjac, int* iflag) {
    g_log->push_back({*iflag, std::vector<double>(x, x + *n)});
    g_fcn(m, n, x, fvec, fjac, ldfjac, iflag);
}

void logged_lmdif(int* m, int* n, double* x, double* fvec, int* iflag) {
    g_log->push_back({*iflag, std::vector<double>(x, x + *n)});
    int ld = *m, residuals = *iflag != 0 ? 1 : 0;
    g_fcn(m, n, x, fvec, nullptr, &ld, &residuals);
}

struct SolveRun {
    int info = -100, nfev = -1, njev = -1;
    std::vector<double> x, fvec, fjac, diag, qtf;
    std::vector<int> ipvt;
    std::vector<Call> calls;
};

struct SolveSetup {
    const Problem* p;
    double scale;
    int nprint;
    double epsfcn = 0.0;
};

const double kTol = 1.4901161193847656e-08;  // sqrt(2^-52), lmder1's and lmdif1's choice

// A run's arrays for problem s.p from its scaled start; fjac with leading dimension ld.
struct Arrays {
    SolveRun r;
    std::vector<double> wa1, wa2, wa3, wa4;
    Arrays(const SolveSetup& s, int ld)
        : wa1(s.p->n), wa2(s.p->n), wa3(s.p->n), wa4(s.p->m) {
        r.x = s.p->x0;
        for (double& v : r.x) v *= s.scale;
        r.fvec.assign(s.p->m, 0.0);
        r.fjac.assign(static_cast<std::size_t>(ld) * s.p->n, 0.0);
        r.diag.assign(s.p->n, 0.0);
        r.qtf.assign(s.p->n, 0.0);
        r.ipvt.assign(s.p->n, 0);
        g_fcn = s.p->fcn;
        g_log = &r.calls;
    }
};

// lmder with a leading dimension beyond m, as the published test drivers use.
SolveRun run_lmder(const SolveSetup& s, bool reference) {
    const int m = s.p->m, n = s.p->n, ld = m + 1;
    Arrays w(s, ld);
    SolveRun& r = w.r;
    auto* solve = reference ? ref_lmder : vexang::lmder;
    solve(logged_lmder, m, n, r.x.data(), r.fvec.data(), r.fjac.data(), ld, kTol, kTol, 0.0, 100 * (n + 1),
          r.diag.data(), 1, 100.0, s.nprint, &r.info, &r.nfev, &r.njev, r.ipvt.data(), r.qtf.data(), w.wa1.data(),
          w.wa2.data(), w.wa3.data(), w.wa4.data());
    if (reference)
        for (int& v : r.ipvt) v -= 1;
    g_log = nullptr;
    return r;
}

SolveRun run_lmdif(const SolveSetup& s, bool reference) {
    const int m = s.p->m, n = s.p->n, ld = m;
    Arrays w(s, ld);
    SolveRun& r = w.r;
    auto* solve = reference ? ref_lmdif : vexang::lmdif;
    solve(logged_lmdif, m, n, r.x.data(), r.fvec.data(), kTol, kTol, 0.0, 200 * (n + 1), s.epsfcn, r.diag.data(), 1,
          100.0, s.nprint, &r.info, &r.nfev, r.fjac.data(), ld, r.ipvt.data(), r.qtf.data(), w.wa1.data(),
          w.wa2.data(), w.wa3.data(), w.wa4.data());
    if (reference)
        for (int& v : r.ipvt) v -= 1;
    g_log = nullptr;
    return r;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct OracleCase {
    Problem problem;
    double scale;
    int nprint;
};

std::vector<OracleCase> oracle_cases() {
    std::vector<OracleCase> out;
    for (const Problem& p : minpack_problems::standard_problems())
        for (double scale : {1.0, 10.0, 100.0})
            for (int nprint : {0, 3}) out.push_back({p, scale, nprint});
    return out;
}

std::string case_name_of(const OracleCase& c) {
    return std::string(c.problem.name) + "_x" + std::to_string(int(c.scale)) + "_nprint" + std::to_string(c.nprint);
}

std::string case_name(const testing::TestParamInfo<OracleCase>& info) { return case_name_of(info.param); }

void PrintTo(const OracleCase& c, std::ostream* os) { *os << case_name_of(c); }

class MinpackOracle : public testing::TestWithParam<OracleCase> {};

TEST_P(MinpackOracle, LmderMatchesPublishedRoutineBitForBit) {
    const OracleCase& c = GetParam();
    const SolveSetup s{&c.problem, c.scale, c.nprint};
    const SolveRun ref = run_lmder(s, true);
    const SolveRun got = run_lmder(s, false);
    EXPECT_EQ(got.info, ref.info);
    EXPECT_EQ(got.nfev, ref.nfev);
    EXPECT_EQ(got.njev, ref.njev);
    EXPECT_TRUE(got.calls == ref.calls) << "callback sequences differ (" << got.calls.size() << " against "
                                        << ref.calls.size() << " calls)";
    EXPECT_TRUE(same_bits(got.x, ref.x));
    EXPECT_TRUE(same_bits(got.fvec, ref.fvec));
    EXPECT_TRUE(same_bits(got.fjac, ref.fjac)) << "R factor or Householder vectors differ";
    EXPECT_TRUE(same_bits(got.diag, ref.diag));
    EXPECT_TRUE(same_bits(got.qtf, ref.qtf));
    EXPECT_EQ(got.ipvt, ref.ipvt);
}

// lmdif's difference step is sqrt(max(epsfcn, epsmch)) * |x_j|. The published routines take epsmch
// from a decimal literal slightly above 2^-52; passing that literal as epsfcn gives both builds the
// same steps, and then everything agrees bit for bit.
TEST_P(MinpackOracle, LmdifWithTheLibraryStepMatchesBitForBit) {
    const OracleCase& c = GetParam();
    const SolveSetup s{&c.problem, c.scale, c.nprint, ref_dpmpar(1)};
    const SolveRun ref = run_lmdif(s, true);
    const SolveRun got = run_lmdif(s, false);
    EXPECT_EQ(got.info, ref.info);
    EXPECT_EQ(got.nfev, ref.nfev);
    EXPECT_TRUE(got.calls == ref.calls) << "callback sequences differ (" << got.calls.size() << " against "
                                        << ref.calls.size() << " calls)";
    EXPECT_TRUE(same_bits(got.x, ref.x));
    EXPECT_TRUE(same_bits(got.fvec, ref.fvec));
    EXPECT_TRUE(same_bits(got.fjac, ref.fjac));
    EXPECT_TRUE(same_bits(got.diag, ref.diag));
    EXPECT_TRUE(same_bits(got.qtf, ref.qtf));
    EXPECT_EQ(got.ipvt, ref.ipvt);
}

// With epsfcn 0 the steps differ in their last bits, and the difference quotients (whose rounding
// error is about 1e-8 relative) with them: the paths stay close but not identical. Both runs end
// the same way (or both on the x/f tolerance tests) with the same residual norm to 1e-6 (1e-8 absolute).
TEST_P(MinpackOracle, LmdifWithDefaultStepReachesTheSameMinimum) {
    const OracleCase& c = GetParam();
    const SolveSetup s{&c.problem, c.scale, c.nprint, 0.0};
    const SolveRun ref = run_lmdif(s, true);
    const SolveRun got = run_lmdif(s, false);
    const bool tolerance_stop = got.info >= 1 && got.info <= 3 && ref.info >= 1 && ref.info <= 3;
    EXPECT_TRUE(got.info == ref.info || tolerance_stop) << got.info << " against " << ref.info;
    const double f = vexang::enorm(c.problem.m, got.fvec.data()), fref = vexang::enorm(c.problem.m, ref.fvec.data());
    EXPECT_NEAR(f, fref, 1e-6 * fref + 1e-8);  // zero-residual problems end at roundoff level
}

INSTANTIATE_TEST_SUITE_P(StandardProblems, MinpackOracle, testing::ValuesIn(oracle_cases()), case_name);

// ---- seeded random problems ----------------------------------------------------------------------
// Residuals r_i(x) = b_i + sum_j a_ij g_ij(x_j) with g one of x, x^2, exp(x), sin(x), 1/x, sqrt(x)
// (NaN below 0), columns scaled down to subnormal sizes now and then (tiny pivots whose Gauss-Newton
// step overflows), residuals that turn NaN beyond a threshold, and callbacks that stop the solve at
// a chosen call. The solver's path is compared with the published routine's: x and the residual
// norm bit for bit, the counters and the outcome.

struct RandomProblem {
    int m = 1, n = 1;
    std::vector<double> a, b;  // a: m x n, column-major
    std::vector<int> g;        // m x n function choices
    double nan_beyond = 0.0;   // 0: never; else a residual is NaN where |x_0| exceeds it
    bool subnormal_column = false;
    int stop_at = 0;           // 0: never; else the call that returns a negative iflag
};

thread_local const RandomProblem* g_random = nullptr;
thread_local int g_calls = 0;

double g_value(int k, double x, double* dg) {
    switch (k) {
        case 0: *dg = 1.0; return x;
        case 1: *dg = 2.0 * x; return x * x;
        case 2: *dg = std::exp(x); return *dg;
        case 3: *dg = std::cos(x); return std::sin(x);
        case 4: *dg = -1.0 / (x * x); return 1.0 / x;
        default: {
            const double r = std::sqrt(x);
            *dg = 0.5 / r;
            return r;
        }
    }
}

void random_residuals(const RandomProblem& p, const double* x, double* fvec, double* fjac, int ld, int iflag) {
    for (int i = 0; i < p.m; ++i) {
        double sum = p.b[i];
        for (int j = 0; j < p.n; ++j) {
            double dg = 0.0;
            const double a = p.a[static_cast<std::size_t>(j) * p.m + i];
            sum += a * g_value(p.g[static_cast<std::size_t>(j) * p.m + i], x[j], &dg);
            if (iflag == 2) fjac[static_cast<std::size_t>(j) * ld + i] = a * dg;
        }
        if (iflag != 2) fvec[i] = p.nan_beyond != 0.0 && std::fabs(x[0]) > p.nan_beyond ? NAN : sum;
    }
}

void random_lmder_fcn(int*, int*, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    if (++g_calls == g_random->stop_at) *iflag = -3;
    else random_residuals(*g_random, x, fvec, fjac, *ld, *iflag);

}

void random_lmdif_fcn(int*, int*, double* x, double* fvec, int* iflag) {
    if (++g_calls == g_random->stop_at) *iflag = -3;
    else random_residuals(*g_random, x, fvec, nullptr, 0, *iflag == 0 ? 0 : 1);
}

RandomProblem random_problem(std::mt19937_64& rng, std::vector<double>* x0) {
    auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    RandomProblem p;
    p.n = 1 + static_cast<int>(rng() % 4);
    p.m = p.n + static_cast<int>(rng() % 4);
    for (int j = 0; j < p.n; ++j) {
        const double scale = rng() % 6 == 0 ? std::ldexp(1.0, -1060 + static_cast<int>(rng() % 40)) : 1.0;
        p.subnormal_column |= scale < 1.0;
        for (int i = 0; i < p.m; ++i) {
            p.a.push_back(uni(-3.0, 3.0) * scale);
            p.g.push_back(static_cast<int>(rng() % 6));
        }
    }
    for (int i = 0; i < p.m; ++i) p.b.push_back(uni(-5.0, 5.0));
    if (rng() % 4 == 0) p.nan_beyond = uni(0.5, 20.0);
    if (rng() % 5 == 0) p.stop_at = 1 + static_cast<int>(rng() % 30);
    x0->clear();
    for (int j = 0; j < p.n; ++j) x0->push_back(uni(-4.0, 4.0));
    return p;
}

struct RandomOutcome {
    int info = -100, nfev = -1, njev = -1;
    std::vector<double> x;
    double fnorm = 0.0;
};

RandomOutcome solve_random(const RandomProblem& p, const std::vector<double>& x0, bool lmder_kind, int mode,
                           double factor, bool reference) {
    RandomOutcome o;
    o.x = x0;
    const int m = p.m, n = p.n;
    std::vector<double> fvec(m), fjac(static_cast<std::size_t>(m) * n), diag(n), qtf(n), wa1(n), wa2(n), wa3(n),
        wa4(m);
    std::vector<int> ipvt(n);
    for (int j = 0; j < n; ++j) diag[j] = 0.5 + j;
    g_random = &p;
    g_calls = 0;
    if (lmder_kind) {
        auto* solve = reference ? ref_lmder : vexang::lmder;
        solve(random_lmder_fcn, m, n, o.x.data(), fvec.data(), fjac.data(), m, kTol, kTol, 0.0, 100 * (n + 1),
              diag.data(), mode, factor, 0, &o.info, &o.nfev, &o.njev, ipvt.data(), qtf.data(), wa1.data(),
              wa2.data(), wa3.data(), wa4.data());
    } else {
        auto* solve = reference ? ref_lmdif : vexang::lmdif;
        solve(random_lmdif_fcn, m, n, o.x.data(), fvec.data(), kTol, kTol, 0.0, 200 * (n + 1), ref_dpmpar(1),
              diag.data(), mode, factor, 0, &o.info, &o.nfev, fjac.data(), m, ipvt.data(), qtf.data(), wa1.data(),
              wa2.data(), wa3.data(), wa4.data());
    }
    o.fnorm = vexang::enorm(m, fvec.data());
    g_random = nullptr;
    return o;
}

// Bit for bit, except that two NaNs are equal: the sign and payload a NaN picks up depend on the
// order in which the compiler placed the operands of each instruction, not on the algorithm.
bool same_values(const double* a, const double* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    return true;
}

std::string bits(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

// The one documented difference: lmpar's dwarf is 2^-1022 here and the decimal 2.22507385852e-308
// (0x1.0000000006531p-1022) in the library; with a column of subnormal size, paru = dwarf / ... and
// par = max(dwarf, ...) can meet it, and the two paths may part. Such runs are counted, not compared.
TEST(MinpackOracleRandom, SeededProblemsFollowThePublishedRoutinesBitForBit) {
    std::mt19937_64 rng(79001);
    int problems = 0, differing = 0, nan_runs = 0, stopped = 0, dwarf_parted = 0;
    std::string first;
    for (int k = 0; k < 3000; ++k) {
        std::vector<double> x0;
        const RandomProblem p = random_problem(rng, &x0);
        const int mode = 1 + static_cast<int>(rng() % 2);
        const double factor = rng() % 2 ? 100.0 : 0.5;
        for (bool lmder_kind : {true, false}) {
            const RandomOutcome ref = solve_random(p, x0, lmder_kind, mode, factor, true);
            const RandomOutcome got = solve_random(p, x0, lmder_kind, mode, factor, false);
            ++problems;
            nan_runs += std::isnan(ref.fnorm);
            stopped += ref.info < 0;
            const bool same = got.info == ref.info && got.nfev == ref.nfev && (!lmder_kind || got.njev == ref.njev) &&
                              got.x.size() == ref.x.size() && same_values(got.x.data(), ref.x.data(), got.x.size()) &&
                              same_values(&got.fnorm, &ref.fnorm, 1);
            if (same) continue;
            if (p.subnormal_column) {
                ++dwarf_parted;
                continue;
            }
            if (differing++ == 0)
                first = "problem " + std::to_string(k) + (lmder_kind ? " lmder" : " lmdif") + " mode " +
                        std::to_string(mode) + ": info " + std::to_string(got.info) + "/" + std::to_string(ref.info) +
                        " nfev " + std::to_string(got.nfev) + "/" + std::to_string(ref.nfev) + " fnorm " +
                        bits(got.fnorm) + "/" + bits(ref.fnorm);
        }
    }
    std::printf("%d random solves, %d ending on NaN residuals, %d stopped by the callback, %d parted by dwarf\n",
                problems, nan_runs, stopped, dwarf_parted);
    EXPECT_GT(nan_runs, 0);
    EXPECT_GT(stopped, 0);
    EXPECT_LE(dwarf_parted, problems / 500);
    EXPECT_EQ(differing, 0) << "first difference (engine/library): " << first;
}

TEST(MinpackOracleConstants, LibraryEpsilonIsTheDecimalLiteral) {
    // Documents why lmdif is compared to a tolerance: the library's epsmch is not 2^-52.
    EXPECT_NE(ref_dpmpar(1), vexang::kMinpackEpsmch);
    EXPECT_NEAR(ref_dpmpar(1), vexang::kMinpackEpsmch, 1e-26);
    EXPECT_NE(ref_dpmpar(2), vexang::kMinpackDwarf);
    EXPECT_NEAR(ref_dpmpar(2), vexang::kMinpackDwarf, 1e-318);
}

}  // namespace
