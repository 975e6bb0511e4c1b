// lmder and lmdif against Debian's build of the original MINPACK routines on the standard problems,
// from the standard start and from 10x and 100x it: the same outcome and counters, the same sequence
// of callback calls, and (lmder) bit-identical x, fvec, R, pivots, Q^T fvec and scales.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

TEST(MinpackOracleConstants, LibraryEpsilonIsTheDecimalLiteral) {
    // Documents why lmdif is compared to a tolerance: the library's epsmch is not 2^-52.
    EXPECT_NE(ref_dpmpar(1), vexang::kMinpackEpsmch);
    EXPECT_NEAR(ref_dpmpar(1), vexang::kMinpackEpsmch, 1e-26);
}

}  // namespace
