// lmder on 200 residuals in 20 unknowns with an analytic Jacobian: the engine's build against
// Debian's build of the published routine, in the same run. Both take the same path (they agree bit
// for bit), so time per outer iteration (one Jacobian, one QR factorisation, lmpar and the trial
// points) compares the two directly.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "blocks/minpack/minpack.h"
#include "blocks/minpack_ref_shim.h"

namespace {

constexpr int kM = 200, kN = 20;

// r_i = s_i + 0.1 s_i^2 - y_i with s = A x: mildly nonlinear, full rank, nonzero residual at the
// minimum.
struct Model {
    std::vector<double> a, y, x0;
    Model() : a(kM * kN), y(kM), x0(kN) {
        uint64_t state = 0x9E3779B97F4A7C15ull;
        auto uniform = [&] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<double>(state >> 11) * 0x1.0p-53 * 2.0 - 1.0;
        };
        for (double& v : a) v = uniform();
        std::vector<double> xs(kN);
        for (int j = 0; j < kN; ++j) xs[j] = uniform();
        for (int i = 0; i < kM; ++i) {
            double s = 0.0;
            for (int j = 0; j < kN; ++j) s += a[i + j * kM] * xs[j];
            y[i] = s + 0.1 * s * s + 0.05 * uniform();
        }
        for (int j = 0; j < kN; ++j) x0[j] = xs[j] + 0.5 * uniform();
    }
};

const Model& model() {
    static const Model m;
    return m;
}

void residuals(int*, int*, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    const Model& md = model();
    for (int i = 0; i < kM; ++i) {
        double s = 0.0;
        for (int j = 0; j < kN; ++j) s += md.a[i + j * kM] * x[j];
        if (*iflag == 1) fvec[i] = s + 0.1 * s * s - md.y[i];
        if (*iflag == 2) {
            const double d = 1.0 + 0.2 * s;
            for (int j = 0; j < kN; ++j) fjac[i + j * *ld] = d * md.a[i + j * kM];
        }
    }
}

template <bool Debian>
void BM_lmder(benchmark::State& state) {
    std::vector<double> x(kN), fvec(kM), fjac(kM * kN), diag(kN), qtf(kN), wa1(kN), wa2(kN), wa3(kN), wa4(kM);
    std::vector<int> ipvt(kN);
    int info = 0, nfev = 0, njev = 0;
    const double tol = 1.4901161193847656e-08;
    int64_t iterations = 0;
    for (auto _ : state) {
        x = model().x0;
        if (Debian)
            ref_lmder(residuals, kM, kN, x.data(), fvec.data(), fjac.data(), kM, tol, tol, 0.0, 2100, diag.data(), 1,
                      100.0, 0, &info, &nfev, &njev, ipvt.data(), qtf.data(), wa1.data(), wa2.data(), wa3.data(),
                      wa4.data());
        else
            vexang::lmder(residuals, kM, kN, x.data(), fvec.data(), fjac.data(), kM, tol, tol, 0.0, 2100, diag.data(),
                          1, 100.0, 0, &info, &nfev, &njev, ipvt.data(), qtf.data(), wa1.data(), wa2.data(),
                          wa3.data(), wa4.data());
        benchmark::DoNotOptimize(x.data());
        iterations += njev;
    }
    state.counters["info"] = info;
    state.counters["njev"] = njev;
    state.counters["nfev"] = nfev;
    state.counters["s_per_iteration"] =
        benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_lmder<false>)->Name("lmder/vexa")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lmder<true>)->Name("lmder/debian_minpack")->Unit(benchmark::kMicrosecond);

}  // namespace
