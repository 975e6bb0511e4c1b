// The tape-free solve on near-exact fits at tight tolerances, against the published lmdif (Debian's
// build): u0^2 exp(-u1 t) on 8 data with noise of 1e-11 to 1e-9 (absolute) on values of 0.01 to 100, at
// ftol = xtol = 1e-10, 1e-12 and 1e-13. Where lmdif converged at a point whose Gauss-Newton step (the
// residuals and the normal equations in long double) is under xtol of x, the point is a minimiser to
// within the tolerances: the solve started there (at the same bits, as a replay starts at the recorded
// solution) and the solve that stopped there read converged, never stopped short (info 9). The
// cost's fall along a parameter relative to the cost can exceed ftol there while far below the cost's
// own rounding (residuals of 1e-9 computed from terms of 1), which the rule for a solve that never left
// its start read as a stall.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "blocks/minpack_ref_shim.h"
#include "vexaNG/apiNG_blocks.h"

namespace {

constexpr int kM = 8;

struct Fit {
    double y[kM];
    double start[2];
};

double time_at(int k) { return 0.5 * k; }

// Uniform in [lo, hi) from the generator's top 53 bits (the same numbers on every platform).
double uniform(std::mt19937_64& g, double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(g() >> 11) * 0x1.0p-53);
}

std::vector<Fit> cases(uint64_t seed, int count) {
    std::mt19937_64 g(seed);
    std::vector<Fit> out;
    for (int c = 0; c < count; ++c) {
        Fit f{};
        const double u0 = std::pow(10.0, uniform(g, -1.0, 1.0)), u1 = uniform(g, 0.2, 2.0);
        const double amp = std::pow(10.0, uniform(g, -11.0, -9.0)), phase = uniform(g, 0.0, 6.28);
        for (int k = 0; k < kM; ++k) f.y[k] = u0 * u0 * std::exp(-u1 * time_at(k)) + amp * std::sin(7.0 * k + phase);
        f.start[0] = u0 * uniform(g, 0.3, 1.7);
        f.start[1] = u1 * uniform(g, 0.3, 1.7);
        out.push_back(f);
    }
    return out;
}

int residuals(void* user, int m, int, const double* x, double* fvec) {
    const auto* f = static_cast<const Fit*>(user);
    for (int k = 0; k < m; ++k) fvec[k] = x[0] * x[0] * std::exp(-x[1] * time_at(k)) - f->y[k];
    return 0;
}
thread_local const Fit* g_fit = nullptr;
void fortran_residuals(int* m, int* n, double* x, double* fvec, int*) { residuals(const_cast<Fit*>(g_fit), *m, *n, x, fvec); }

// Debian's lmdif as the tape-free solve calls it (epsfcn 0, mode 1, factor 100): its info.
int reference_lmdif(const Fit& f, double* x, double tol) {
    double fvec[kM], fjac[kM * 2], diag[2], qtf[2], wa1[2], wa2[2], wa3[2], wa4[kM];
    int ipvt[2];
    int info = 0, nfev = 0;
    g_fit = &f;
    ref_lmdif(fortran_residuals, kM, 2, x, fvec, tol, tol, 0.0, 400, 0.0, diag, 1, 100.0, 0, &info, &nfev, fjac, kM,
              ipvt, qtf, wa1, wa2, wa3, wa4);
    g_fit = nullptr;
    return info;
}

// ||p|| / ||x|| for the Gauss-Newton step p from x: residuals, Jacobian and normal equations in long
// double, from the data's doubles.
double gauss_newton_step(const Fit& f, const double* x) {
    long double a = 0, b = 0, c = 0, g0 = 0, g1 = 0;
    const long double u0 = x[0], u1 = x[1];
    for (int k = 0; k < kM; ++k) {
        const long double e = std::exp(-u1 * time_at(k));
        const long double r = u0 * u0 * e - static_cast<long double>(f.y[k]);
        const long double j0 = 2 * u0 * e, j1 = -time_at(k) * u0 * u0 * e;
        a += j0 * j0, b += j0 * j1, c += j1 * j1, g0 += j0 * r, g1 += j1 * r;
    }
    const long double det = a * c - b * b;
    const long double p0 = (c * g0 - b * g1) / det, p1 = (a * g1 - b * g0) / det;
    return static_cast<double>(std::sqrt((p0 * p0 + p1 * p1) / (u0 * u0 + u1 * u1)));
}

int solve(const Fit& f, double* x, double tol) {
    int info = -100;
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(residuals, const_cast<Fit*>(&f), kM, 2, x, tol, tol, 0.0, 400, nullptr, nullptr,
                                  nullptr, &info),
              1);
    return info;
}

bool converged(int info) { return info >= 1 && info <= 4; }

class LMTightTolerance : public ::testing::TestWithParam<double> {};

TEST_P(LMTightTolerance, AMinimiserWithinTheTolerancesReadsConvergedStartedThereOrStoppedThere) {
    const double tol = GetParam();
    int minima = 0;
    const std::vector<Fit> fits = cases(4, 32);
    for (size_t c = 0; c < fits.size(); ++c) {
        const Fit& f = fits[c];
        SCOPED_TRACE("case " + std::to_string(c));
        // lmdif's own stop, and the solve started there.
        double x[2] = {f.start[0], f.start[1]};
        if (converged(reference_lmdif(f, x, tol)) && gauss_newton_step(f, x) < tol) {
            ++minima;
            double again[2] = {x[0], x[1]};
            const int from = solve(f, again, tol);
            EXPECT_TRUE(converged(from)) << "info " << from << " from lmdif's " << x[0] << ", " << x[1];
        }
        // The solve's own stop, where lmdif converges too.
        double y[2] = {f.start[0], f.start[1]};
        const int info = solve(f, y, tol);
        double z[2] = {y[0], y[1]};
        if (converged(reference_lmdif(f, z, tol)) && gauss_newton_step(f, y) < tol) {
            ++minima;
            EXPECT_TRUE(converged(info)) << "info " << info << " at " << y[0] << ", " << y[1];
            double again[2] = {y[0], y[1]};
            const int from = solve(f, again, tol);
            EXPECT_TRUE(converged(from)) << "info " << from << " from its own " << y[0] << ", " << y[1];
        }
    }
    EXPECT_GE(minima, 40);
}

INSTANTIATE_TEST_SUITE_P(Tolerances, LMTightTolerance, ::testing::Values(1e-10, 1e-12, 1e-13),
                         [](const ::testing::TestParamInfo<double>& i) {
                             return "tol_1em" + std::to_string(-static_cast<int>(std::lround(std::log10(i.param))));
                         });

}  // namespace
