// Lane math throughput, per lane (items are lanes): exp, log, pow, sin on small (Cody-Waite) and
// huge (Payne-Hanek) arguments, atan2 and erf, for glibc, the engine's one-lane instances (what the
// interpreter calls, one call per lane), and the prelude packs over arrays at one and eight lanes,
// built portably (one library fma per lane) and for hosts with AVX2+FMA / AVX-512 as a generated
// kernel is; the compiler vectorises the latter across lanes and iterations. Every lane runs every
// reduction of sin, so it costs the same on small and huge arguments.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "math/lane_math.h"
#include "math/vexa_pack_engine.h"

using namespace vexang;

namespace {

constexpr int kN = 4096;

enum Fn { Exp, Log, Pow, SinSmall, SinHuge, Atan2, Erf, kFnCount };

// Arguments per function (x) and the second operand of pow and atan2 (y).
struct Inputs {
    std::vector<double> x[kFnCount], y[kFnCount];
    Inputs() {
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        auto in = [&](double lo, double hi) { return lo + (hi - lo) * u(rng); };
        auto sign = [&] { return u(rng) < 0.5 ? -1.0 : 1.0; };
        for (int f = 0; f < kFnCount; ++f) {
            x[f].resize(kN);
            y[f].resize(kN);
        }
        for (int i = 0; i < kN; ++i) {
            x[Exp][i] = in(-700.0, 700.0);
            x[Log][i] = std::pow(10.0, in(-300.0, 300.0));  // positive, over many binades
            x[Pow][i] = std::pow(10.0, in(-300.0, 300.0));
            y[Pow][i] = in(-0.3, 0.3);
            x[SinSmall][i] = in(-15.0, 15.0);
            x[SinHuge][i] = sign() * std::pow(10.0, in(14.0, 300.0));
            x[Atan2][i] = in(-1.0, 1.0) * std::pow(10.0, in(-10.0, 10.0));
            y[Atan2][i] = in(-1.0, 1.0) * std::pow(10.0, in(-10.0, 10.0));
            x[Erf][i] = in(-6.0, 6.0);
        }
    }
};
const Inputs& inputs() {
    static Inputs in;
    return in;
}

template <Fn F>
double glibc_of(double x, double y) {
    if constexpr (F == Exp) return std::exp(x);
    else if constexpr (F == Log) return std::log(x);
    else if constexpr (F == Pow) return std::pow(x, y);
    else if constexpr (F == Atan2) return std::atan2(x, y);
    else if constexpr (F == Erf) return std::erf(x);
    else return std::sin(x);
}

template <Fn F>
double engine_of(double x, double y) {
    if constexpr (F == Exp) return vexa_exp_impl(x);
    else if constexpr (F == Log) return vexa_log_impl(x);
    else if constexpr (F == Pow) return vexa_pow_impl(x, y);
    else if constexpr (F == Atan2) return vexa_atan2_impl(x, y);
    else if constexpr (F == Erf) return vexa_erf_impl(x);
    else return vexa_sin_impl(x);
}

template <Fn F, class P>
inline __attribute__((always_inline)) P pack_of(P x, P y) {
    if constexpr (F == Exp) return vexa_exp(x);
    else if constexpr (F == Log) return vexa_log(x);
    else if constexpr (F == Pow) return vexa_pow(x, y);
    else if constexpr (F == Atan2) return vexa_atan2(x, y);
    else if constexpr (F == Erf) return vexa_erf(x);
    else return vexa_sin(x);
}

template <Fn F, double (*Of)(double, double)>
void run_per_lane(benchmark::State& state) {
    const double* x = inputs().x[F].data();
    const double* y = inputs().y[F].data();
    std::vector<double> out(kN);
    for (auto _ : state) {
        for (int i = 0; i < kN; ++i) out[i] = Of(x[i], y[i]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

template <class P, Fn F>
inline __attribute__((always_inline)) void pack_loop(const double* x, const double* y, double* out) {
    for (int i = 0; i < kN; i += P::W)
        P::storeu(out, i / P::W, pack_of<F>(P::loadu(x, i / P::W), P::loadu(y, i / P::W)));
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
    const double* x = inputs().x[F].data();
    const double* y = inputs().y[F].data();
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
    BENCHMARK(run_per_lane<F, glibc_of<F>>)->Name(name "/glibc");                             \
    BENCHMARK(run_per_lane<F, engine_of<F>>)->Name(name "/engine_one_lane");                  \
    BENCHMARK(run_pack<ScalarPack, F, 0>)->Name(name "/ScalarPack_portable");                 \
    BENCHMARK(run_pack<ScalarPack, F, 1>)->Name(name "/ScalarPack_avx2fma");                  \
    BENCHMARK(run_pack<Avx512Pack, F, 0>)->Name(name "/Avx512Pack_portable");                 \
    BENCHMARK(run_pack<Avx512Pack, F, 2>)->Name(name "/Avx512Pack_avx512");
LANE_BENCH(Exp, "exp")
LANE_BENCH(Log, "log")
LANE_BENCH(Pow, "pow")
LANE_BENCH(SinSmall, "sin_small")
LANE_BENCH(SinHuge, "sin_huge")
LANE_BENCH(Atan2, "atan2")
LANE_BENCH(Erf, "erf")
