// Lane math throughput, per lane (items are lanes): exp, log and pow for glibc, the engine's
// one-lane instances (what the interpreter calls, one call per lane), and the prelude packs over
// arrays at one and eight lanes, built portably (one library fma per lane) and for hosts with
// AVX2+FMA / AVX-512 as a generated kernel is; the compiler vectorises the latter across lanes
// and iterations.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "math/lane_math.h"
#include "math/vexa_pack_engine.h"

using namespace vexang;

namespace {

constexpr int kN = 4096;

struct Inputs {
    std::vector<double> x, y;
    Inputs() : x(kN), y(kN) {
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> ux(-700.0, 700.0), ul(0.0, 1.0), uy(-30.0, 30.0);
        for (int i = 0; i < kN; ++i) {
            x[i] = ux(rng);
            y[i] = uy(rng);
        }
    }
};
const Inputs& inputs() {
    static Inputs in;
    return in;
}
// log and pow take positive x over many binades.
const std::vector<double>& positive() {
    static std::vector<double> v = [] {
        std::vector<double> r(kN);
        std::mt19937_64 rng(2);
        std::uniform_real_distribution<double> e(-300.0, 300.0);
        for (double& d : r) d = std::pow(10.0, e(rng));
        return r;
    }();
    return v;
}

enum Fn { Exp, Log, Pow };

template <Fn F>
const double* xs() {
    return F == Exp ? inputs().x.data() : positive().data();
}

template <Fn F>
void run_glibc(benchmark::State& state) {
    const double* x = xs<F>();
    const double* y = inputs().y.data();
    std::vector<double> out(kN);
    for (auto _ : state) {
        for (int i = 0; i < kN; ++i) out[i] = F == Exp ? std::exp(x[i]) : F == Log ? std::log(x[i]) : std::pow(x[i], y[i] * 0.01);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

template <Fn F>
void run_engine(benchmark::State& state) {
    const double* x = xs<F>();
    const double* y = inputs().y.data();
    std::vector<double> out(kN);
    for (auto _ : state) {
        for (int i = 0; i < kN; ++i) out[i] = F == Exp ? vexang::vexa_exp_impl(x[i]) : F == Log ? vexang::vexa_log_impl(x[i]) : vexang::vexa_pow_impl(x[i], y[i] * 0.01);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

template <class P, Fn F>
inline __attribute__((always_inline)) void pack_loop(const double* x, const double* y, double* out) {
    const P scale = P::set1(0.01);
    for (int i = 0; i < kN; i += P::W) {
        P a = P::loadu(x, i / P::W);
        P r = F == Exp ? vexa_exp(a) : F == Log ? vexa_log(a) : vexa_pow(a, P::loadu(y, i / P::W) * scale);
        P::storeu(out, i / P::W, r);
    }
}

template <class P, Fn F>
__attribute__((noinline)) void pack_portable(const double* x, const double* y, double* out) {
    pack_loop<P, F>(x, y, out);
}

#if defined(__x86_64__)
template <class P, Fn F>
__attribute__((noinline, target("avx2,fma"))) void pack_avx2(const double* x, const double* y, double* out) {
    pack_loop<P, F>(x, y, out);
}
template <class P, Fn F>
__attribute__((noinline, target("avx512f,avx512dq,avx512vl,avx2,fma"))) void pack_avx512(const double* x, const double* y, double* out) {
    pack_loop<P, F>(x, y, out);
}
#endif

template <class P, Fn F, int Isa>
void run_pack(benchmark::State& state) {
#if defined(__x86_64__)
    if ((Isa == 1 && !__builtin_cpu_supports("fma")) || (Isa == 2 && !__builtin_cpu_supports("avx512f"))) {
        state.SkipWithError("instruction set not available on this host");
        return;
    }
#endif
    const double* x = xs<F>();
    const double* y = inputs().y.data();
    std::vector<double> out(kN);
    for (auto _ : state) {
#if defined(__x86_64__)
        if (Isa == 1)
            pack_avx2<P, F>(x, y, out.data());
        else if (Isa == 2)
            pack_avx512<P, F>(x, y, out.data());
        else
#endif
            pack_portable<P, F>(x, y, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

}  // namespace

#define LANE_BENCH(F, name)                                                                   \
    BENCHMARK(run_glibc<F>)->Name(name "/glibc");                                             \
    BENCHMARK(run_engine<F>)->Name(name "/engine_one_lane");                                  \
    BENCHMARK(run_pack<ScalarPack, F, 0>)->Name(name "/ScalarPack_portable");                 \
    BENCHMARK(run_pack<ScalarPack, F, 1>)->Name(name "/ScalarPack_avx2fma");                      \
    BENCHMARK(run_pack<Avx512Pack, F, 0>)->Name(name "/Avx512Pack_portable");                 \
    BENCHMARK(run_pack<Avx512Pack, F, 2>)->Name(name "/Avx512Pack_avx512");
LANE_BENCH(Exp, "exp")
LANE_BENCH(Log, "log")
LANE_BENCH(Pow, "pow")
